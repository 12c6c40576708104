#!/usr/bin/env python3
"""Makes one C++ file from one shader source.

The file embeds the source text exactly as stored (the text the device
compiles) and, for the host build, also compiles that same text against the
host prelude and adds, for every `kernel` function, an adapter that binds the
encoder's arguments by their `[[buffer(n)]]` / `[[threadgroup(n)]]` indices and
the thread attributes, plus a record that registers the source's kernels.

usage: msl_host.py SOURCE PREPROCESSED OUTPUT SYMBOL [--text-only]
"""
import re
import sys

ATTRS = {
    "thread_position_in_grid": "ThreadPositionInGrid",
    "thread_position_in_threadgroup": "ThreadPositionInThreadgroup",
    "threadgroup_position_in_grid": "ThreadgroupPositionInGrid",
    "threads_per_threadgroup": "ThreadsPerThreadgroup",
    "threads_per_grid": "ThreadsPerGrid",
    "threadgroups_per_grid": "ThreadgroupsPerGrid",
    "thread_index_in_threadgroup": "ThreadIndexInThreadgroup",
    "thread_index_in_simdgroup": "ThreadIndexInSimdgroup",
    "simdgroup_index_in_threadgroup": "SimdgroupIndexInThreadgroup",
    "threads_per_simdgroup": "ThreadsPerSimdgroup",
}
COOPERATIVE = re.compile(r"\b(threadgroup_barrier|simdgroup_barrier|simd_\w+)\s*\(")


def split_params(text):
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch in "([<":
            depth += 1
        elif ch in ")]>":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur)
    return [p.strip() for p in parts]


def matching_brace(text, start):
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return i
    raise SystemExit("unbalanced braces in kernel body")


CONTROL = {"if", "for", "while", "switch", "return", "sizeof", "catch"}


def cooperative_functions(pre):
    """Names of the functions that use cooperative operations, directly or
    through other functions of the source (any mention of such a name counts)."""
    bodies = {}
    for m in re.finditer(r"\b(\w+)\s*\(", pre):
        name = m.group(1)
        if name in CONTROL:
            continue
        i, depth = m.end(), 1
        while i < len(pre) and depth:
            depth += {"(": 1, ")": -1}.get(pre[i], 0)
            i += 1
        rest = re.match(r"\s*(?:(?:const|volatile|thread|threadgroup|device|constant)\s*)*\{", pre[i:])
        if not rest:
            continue
        start = i + rest.end() - 1
        bodies.setdefault(name, []).append(pre[start:matching_brace(pre, start) + 1])
    coop = {n for n, bs in bodies.items() if any(COOPERATIVE.search(b) for b in bs)}
    changed = True
    while changed:
        changed = False
        pattern = re.compile(r"\b(" + "|".join(map(re.escape, coop)) + r")\b") if coop else None
        for n, bs in bodies.items():
            if n not in coop and pattern and any(pattern.search(b) for b in bs):
                coop.add(n)
                changed = True
    return coop


SPACES = ("device", "constant", "thread", "threadgroup")


def address_space_fault(attr, ptype):
    """What the device compiler would refuse in the address space of one
    entry-point parameter (the host prelude makes the qualifiers empty, so
    this is where a missing or wrong one is caught), or None.

    A `[[buffer(n)]]` parameter is a pointer or reference into `device` or
    `constant` memory; a `[[threadgroup(n)]]` one a pointer into `threadgroup`
    memory; a thread attribute is a plain value."""
    spaces = [w for w in re.findall(r"\w+", ptype) if w in SPACES]
    indirect = "*" in ptype or "&" in ptype
    if attr == "buffer":
        if not indirect:
            return "a [[buffer(n)]] parameter must be a pointer or reference"
        if len(spaces) != 1 or spaces[0] not in ("device", "constant"):
            return "a [[buffer(n)]] parameter needs exactly one address space, device or constant"
    elif attr == "threadgroup":
        if "*" not in ptype or spaces != ["threadgroup"]:
            return "a [[threadgroup(n)]] parameter must be a threadgroup pointer"
    elif spaces or indirect:
        return f"a [[{attr}]] parameter is a value, without an address space"
    return None


def kernels(pre):
    coop = cooperative_functions(pre)
    calls_coop = re.compile(r"\b(" + "|".join(map(re.escape, coop)) + r")\b") if coop else None
    out = []
    for m in re.finditer(r"\bkernel\s+void\s+(\w+)\s*\(", pre):
        name = m.group(1)
        i, depth = m.end(), 1
        while depth:
            depth += {"(": 1, ")": -1}.get(pre[i], 0)
            i += 1
        params = split_params(pre[m.end():i - 1])
        body_start = pre.index("{", i)
        body = pre[body_start:matching_brace(pre, body_start) + 1]
        args, specs = [], []
        for p in params:
            am = re.search(r"\[\[\s*(\w+)\s*(?:\(\s*(\d+)\s*\))?\s*\]\]", p)
            if not am:
                raise SystemExit(f"{name}: parameter without attribute: {p}")
            decl = p[:am.start()].strip()
            pm = re.match(r"(.*?)(\w+)$", decl)
            ptype = pm.group(1).strip()
            attr, idx = am.group(1), am.group(2)
            fault = address_space_fault(attr, ptype)
            if fault:
                raise SystemExit(f"{name}: {fault}: {p}")
            if attr == "buffer":
                if "*" in ptype:
                    const = re.search(r"\bconst\b", ptype.split("*")[0]) or re.search(r"\bconstant\b", ptype)
                    kind = "ReadBuffer" if const else "WriteBuffer"
                    args.append(f"reinterpret_cast<{ptype}>(b.arg[{idx}])")
                else:
                    kind = "Bytes"
                    args.append(f"*reinterpret_cast<std::remove_reference_t<{ptype}>*>(b.arg[{idx}])")
                specs.append((kind, idx))
            elif attr == "threadgroup":
                args.append(f"reinterpret_cast<{ptype}>(b.group_memory[{idx}])")
                specs.append(("Threadgroup", idx))
            elif attr in ATTRS:
                args.append(f"thread_arg<{ptype}>(t, ::platform::metal::host::Attr::{ATTRS[attr]})")
            else:
                raise SystemExit(f"{name}: attribute [[{attr}]] has no host binding")
        cooperative = bool(COOPERATIVE.search(body)) or bool(calls_coop and calls_coop.search(body))
        out.append((name, args, specs, cooperative))
    return out


def main():
    src, pre, dst, sym = sys.argv[1:5]
    text_only = "--text-only" in sys.argv[5:]
    text = open(src, encoding="utf-8").read()
    if ")ondrel_msl\"" in text:
        raise SystemExit("source contains the raw-string delimiter")
    lines = [
        "// Generated from " + src.rsplit("/", 1)[-1] + "; do not edit.",
        "#include <cstddef>",
        f'extern const char {sym}[] = R"ondrel_msl({text})ondrel_msl";',
        f"extern const std::size_t {sym}_length = sizeof({sym}) - 1;",
    ]
    if not text_only:
        pre_text = open(pre, encoding="utf-8").read()
        ks = kernels(pre_text)
        consts = re.findall(r"\bconstant\s+(\w+)\s+(\w+)\s*\[\[\s*function_constant\s*\(\s*(\d+)\s*\)\s*\]\]\s*;", pre_text)
        lines += [
            "#include <cstring>",
            "#include <type_traits>",
            "#include <metal_stdlib>",
            "namespace ondrel_msl_host {",
            "namespace {",
            f'#include "{src}"',
        ]
        for name, args, specs, coop in ks:
            joined = ",\n      ".join(args)
            lines.append(
                f"void host_{name}(const ::platform::metal::host::Bound& b, "
                f"const ::platform::metal::host::ThreadCtx& t) {{\n  (void)b; (void)t;\n  {name}({joined});\n}}"
            )
            spec = ", ".join(f"{{::platform::metal::host::ArgKind::{k}, {i}}}" for k, i in specs) or "{}"
            lines.append(f"const ::platform::metal::host::ArgSpec args_{name}[] = {{{spec}}};")
        body = "".join(
            f"  if (c.value[{i}]) std::memcpy(&{n}, c.value[{i}], sizeof({n}));\n" for _, n, i in consts
        )
        lines.append(
            "void bind_constants(const ::platform::metal::host::ConstantTable& c) {\n  (void)c;\n" + body + "}"
        )
        lines.append("const ::platform::metal::host::KernelRecord kKernels[] = {")
        for name, args, specs, coop in ks:
            lines.append(f'  {{"{name}", host_{name}, {str(coop).lower()}, args_{name}, {len(specs)}, bind_constants}},')
        lines += [
            "};",
            f"const ::platform::metal::host::SourceRecord kSource{{{sym}, sizeof({sym}) - 1, kKernels, {len(ks)}}};",
            "[[maybe_unused]] const bool kRegistered = ::platform::metal::host::register_source(&kSource);",
            "}  // namespace",
            "}  // namespace ondrel_msl_host",
        ]
    open(dst, "w", encoding="utf-8").write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
