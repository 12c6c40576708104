"""Writes a C++ source that embeds files as byte arrays.

Usage: embed_resources.py OUT.cpp PATH...

Each file becomes one entry of `torch_c::embedded_resources()`, keyed by its
base name, so the module can find "surface.json". A directory NAME becomes
one entry "NAME.py": its *.py files joined in file-name order, so the
bootstrap can be kept as small section files but runs as one module.
Such a directory also yields "NAME.code": the interpreter's bytecode magic
number followed by the marshalled code object of the joined source, compiled
as the module compiles it ("NAME.py", whole file, no optimisation), so an
interpreter with the same magic number loads it instead of compiling again.
"""
import importlib.util
import marshal
import os
import sys
import warnings


def read(path: str) -> bytes:
    if not os.path.isdir(path):
        with open(path, "rb") as f:
            return f.read()
    parts = []
    for name in sorted(n for n in os.listdir(path) if n.endswith(".py")):
        with open(os.path.join(path, name), "rb") as f:
            parts.append(b"# ---- " + name.encode() + b" ----\n" + f.read().rstrip(b"\n") + b"\n\n")
    return b"".join(parts)


def entry_name(path: str) -> str:
    base = os.path.basename(path.rstrip("/"))
    return base + ".py" if os.path.isdir(path) else base


def compiled(name: str, source: bytes):
    """Magic number + marshalled code; None when the source does not compile
    cleanly (the module then compiles it at import, which raises the error or
    emits the warning there as it always did)."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            code = compile(source, name, "exec", dont_inherit=True, optimize=0)
        except (SyntaxError, ValueError, Warning):
            return None
    return importlib.util.MAGIC_NUMBER + marshal.dumps(code)


def main() -> None:
    out, paths = sys.argv[1], sys.argv[2:]
    entries = {entry_name(p): read(p) for p in paths}
    for p in paths:
        if os.path.isdir(p):
            name = entry_name(p)
            code = compiled(name, entries[name])
            if code is not None:
                entries[name[:-len(".py")] + ".code"] = code
    files = sorted(entries)
    blobs = [entries[n] for n in files]
    lines = ['#include "python/resources.hpp"', "", "namespace torch_c {", "namespace {"]
    for i, data in enumerate(blobs):
        lines.append(f"alignas(8) const unsigned char res_{i}[] = {{")
        for off in range(0, len(data), 32):
            lines.append(",".join(str(b) for b in data[off:off + 32]) + ",")
        lines.append("0};")
    lines.append("const Resource table[] = {")
    for i, name in enumerate(files):
        size = len(blobs[i])
        lines.append(f'  {{"{name}", reinterpret_cast<const char*>(res_{i}), {size}u}},')
    lines.append("  {nullptr, nullptr, 0u}};")
    lines.append("}  // namespace")
    lines.append("const Resource* embedded_resources() { return table; }")
    lines.append("}  // namespace torch_c")
    text = "\n".join(lines) + "\n"
    try:
        with open(out) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
