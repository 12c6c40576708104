"""Generates torch_c/bootstrap/surface.json, the name-surface manifest.

The manifest lists the names torch 2.13.0's Python files reach on torch._C,
taken from upstream's stub files (torch/_C/*.pyi) and from a text scan of the
package's Python files:

  "module"     name -> kind ("function", "value", "type", "module", "bool")
  "namespace"  name -> label kind ("dtype", "layout", "qscheme", "memory_format")
  "probes"     names the package only probes for (hasattr / getattr default)
  "submodules" name -> {"functions", "types", "values"[, "submodules"]}
  "tensorbase" {"methods", "attrs"} of the TensorBase stub class, plus the
               members torch/_tensor_docs.py documents
  "types"      module-level type records {"attrs", "bases", "metaclass", "methods"}
  "varfns"     the function names of _VariableFunctions

Usage:
  gen_surface.py [--host build/host] [--out torch_c/bootstrap/surface.json]
  gen_surface.py --check      regenerate in memory and compare with --out
  gen_surface.py --report     list names the package uses that the manifest lacks
"""
import argparse
import ast
import json
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))

# Names the package only asks about with hasattr/getattr-with-default; each
# answered "no" keeps a subsystem (CUDA, XPU, MTIA, RPC, GDS, ...) switched off.
PROBES = (
    "_CUDAGreenContext", "_CudaDeviceProperties", "_CudaStreamBase", "_MemPool", "_XpuStreamBase",
    "_c10d_init", "_cuda_CUDAAllocator", "_cuda_exchangeDevice", "_cuda_getDeviceCount",
    "_cuda_isInBadFork", "_cuda_maybeExchangeDevice", "_dist_autograd_init", "_faulty_agent_init",
    "_gds_deregister_buffer", "_gds_deregister_handle", "_gds_load_storage", "_gds_register_buffer",
    "_gds_register_handle", "_gds_save_storage", "_jit_pass_", "_mps_compileShader",
    "_mps_is_in_bad_fork", "_mps_loadMetallibFromPath", "_mps_loadMetalllib", "_mps_releaseEvent",
    "_mtia_exchangeDevice", "_mtia_maybeExchangeDevice", "_nccl_all_reduce", "_rpc_init",
    "_xpu_isInBadFork",
)

# Names whose stub annotation makes them a label object of the torch namespace.
NAMESPACE_KINDS = ("dtype", "layout", "qscheme", "memory_format")

# Stub-only typing constructs; they do not exist on the runtime module.
TYPING_CALLS = ("TypeVar", "ParamSpec")

USE = re.compile(r"(?<![\w.])(?:torch\._C|_C)\.([A-Za-z_]\w*)")
FROM_IMPORT = re.compile(r"from\s+torch\._C\s+import\s+(\([^)]*\)|[^\n]*)")
SUBMODULE_IMPORT = re.compile(r"(?:from|import)\s+torch\._C\.([A-Za-z_]\w*)")
SUBMODULE_USE = re.compile(r"(?<![\w.])(?:torch\._C|_C)\.(_[A-Za-z]\w*)\.([A-Za-z_]\w*)")
IDENT = re.compile(r"^[A-Za-z_]\w*$")


def _is_dunder(name):
    return name.startswith("__") and name.endswith("__")


def _unique(seq):
    out = []
    seen = set()
    for x in seq:
        if x not in seen:
            seen.add(x)
            out.append(x)
    return out


def _base_name(node):
    """The name a base class is written with: `Generic[T]` -> Generic, `a.b.C` -> C."""
    if isinstance(node, ast.Subscript):
        node = node.value
    if isinstance(node, ast.Attribute):
        return node.attr
    if isinstance(node, ast.Name):
        return node.id
    return ast.unparse(node)


def _is_property(fn):
    for d in fn.decorator_list:
        text = ast.unparse(d)
        if text == "property" or text.endswith(".setter") or text.endswith(".deleter"):
            return True
    return False


def _class_record(cls, with_metaclass):
    attrs, methods = [], []
    for node in cls.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            (attrs if _is_property(node) else methods).append(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            attrs.append(node.target.id)
        elif isinstance(node, ast.Assign):
            attrs.extend(t.id for t in node.targets if isinstance(t, ast.Name))
    methods = _unique(methods)
    attrs = [a for a in _unique(attrs) if a not in methods]
    rec = {"attrs": attrs, "bases": [_base_name(b) for b in cls.bases], "methods": methods}
    if with_metaclass:
        rec["metaclass"] = None
    return rec


def _typing_construct(node):
    value = node.value
    if isinstance(node, ast.AnnAssign) and ast.unparse(node.annotation) == "TypeAlias":
        return True
    return (isinstance(value, ast.Call) and isinstance(value.func, ast.Name)
            and value.func.id in TYPING_CALLS)


def parse_stub(path):
    """Top-level declarations of one stub file, in declaration order."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), filename=path)
    functions, classes, values, annotated = [], {}, [], {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            functions.append(node.name)
        elif isinstance(node, ast.ClassDef):
            classes.setdefault(node.name, node)
        elif isinstance(node, (ast.AnnAssign, ast.Assign)):
            if _typing_construct(node):
                continue
            targets = [node.target] if isinstance(node, ast.AnnAssign) else node.targets
            for t in targets:
                if isinstance(t, ast.Name):
                    values.append(t.id)
                    if isinstance(node, ast.AnnAssign):
                        annotated.setdefault(t.id, ast.unparse(node.annotation))
    return _unique(functions), classes, _unique(values), annotated


def submodule_record(path, nested_dir=None):
    functions, classes, values, _ = parse_stub(path)
    rec = {
        "functions": functions,
        "types": {name: _class_record(c, False) for name, c in classes.items()},
        "values": [v for v in values if v not in classes],
    }
    if nested_dir:
        nested = {}
        for fname in sorted(os.listdir(nested_dir)):
            if fname.endswith(".pyi") and fname != "__init__.pyi":
                nested[fname[:-4]] = submodule_record(os.path.join(nested_dir, fname))
        if nested:
            rec["submodules"] = nested
    return rec


def package_files(host):
    for root, dirs, files in os.walk(os.path.join(host, "torch")):
        dirs.sort()
        for fname in sorted(files):
            if fname.endswith((".py", ".pyi")):
                yield os.path.join(root, fname)


def scan_uses(host):
    """Names reached on torch._C by the package's Python files (text scan)."""
    used = {}
    sub_used = {}
    for path in package_files(host):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for m in USE.finditer(text):
            used.setdefault(m.group(1), path)
        for m in FROM_IMPORT.finditer(text):
            body = re.sub(r"#[^\n]*", "", m.group(1).strip("()")).replace("\\", "")
            for part in body.split(","):
                words = part.split()
                if words and IDENT.match(words[0]):
                    used.setdefault(words[0], path)
        for m in SUBMODULE_IMPORT.finditer(text):
            used.setdefault(m.group(1), path)
        for m in SUBMODULE_USE.finditer(text):
            sub_used.setdefault(m.group(1), {}).setdefault(m.group(2), path)
    return used, sub_used


DOCUMENTED = re.compile(r'add_docstr_all\(\s*"(\w+)"')


def documented_tensor_members(host):
    with open(os.path.join(host, "torch", "_tensor_docs.py"), encoding="utf-8") as f:
        return DOCUMENTED.findall(f.read())


def generate(host):
    stubdir = os.path.join(host, "torch", "_C")
    functions, classes, values, annotated = parse_stub(os.path.join(stubdir, "__init__.pyi"))

    submodules = {}
    for entry in sorted(os.listdir(stubdir)):
        full = os.path.join(stubdir, entry)
        if entry.endswith(".pyi") and entry not in ("__init__.pyi", "_VariableFunctions.pyi"):
            submodules[entry[:-4]] = submodule_record(full)
        elif os.path.isdir(full) and os.path.exists(os.path.join(full, "__init__.pyi")):
            submodules[entry] = submodule_record(os.path.join(full, "__init__.pyi"), full)

    varfns = parse_stub(os.path.join(stubdir, "_VariableFunctions.pyi"))[0]

    module = {}
    types = {}
    for name in functions:
        module.setdefault(name, "function")
    for name, cls in classes.items():
        if name in module:
            continue
        if cls.keywords:
            # A class declared with a metaclass is native (TensorBase): only its name is listed.
            module[name] = "value"
        else:
            module[name] = "type"
            types[name] = _class_record(cls, True)
    namespace = {}
    for name in values:
        ann = annotated.get(name)
        if ann in NAMESPACE_KINDS:
            namespace[name] = ann
        if name not in module:
            module[name] = "bool" if ann == "_bool" else "value"
    for name in submodules:
        module[name] = "module"

    used, _ = scan_uses(host)
    for name in list(used) + [p for p in PROBES if IDENT.match(p) and not p.endswith("_")]:
        if name not in module and not _is_dunder(name):
            module[name] = "value"

    tensorbase = _class_record(classes["TensorBase"], False)
    # torch/_tensor_docs.py attaches a docstring to each member it documents, so
    # those members must exist even where the stub class does not declare them.
    declared = set(tensorbase["methods"]) | set(tensorbase["attrs"])
    for name in documented_tensor_members(host):
        if name not in declared:
            declared.add(name)
            tensorbase["methods"].append(name)
    manifest = {
        "module": dict(sorted(module.items())),
        "namespace": dict(sorted(namespace.items())),
        "probes": sorted(PROBES),
        "submodules": dict(sorted(submodules.items())),
        "tensorbase": {"attrs": tensorbase["attrs"], "methods": tensorbase["methods"]},
        "types": dict(sorted(types.items())),
        "varfns": sorted(varfns),
    }
    return manifest


def dumps(manifest):
    return json.dumps(manifest, separators=(",", ":"), sort_keys=True, ensure_ascii=True) + "\n"


def report(manifest, host):
    used, sub_used = scan_uses(host)
    module = manifest["module"]
    missing = sorted(n for n in used if n not in module and not _is_dunder(n))
    print(f"module names used by the package: {len(used)}; missing from the manifest: {len(missing)}")
    for n in missing:
        print("  torch._C." + n, "(" + os.path.relpath(used[n], host) + ")")
    subs = manifest["submodules"]
    total = 0
    for sub, names in sorted(sub_used.items()):
        rec = subs.get(sub)
        if rec is None:
            continue
        known = set(rec["functions"]) | set(rec["types"]) | set(rec["values"]) | set(rec.get("submodules", {}))
        lack = sorted(n for n in names if n not in known and not _is_dunder(n))
        if lack:
            total += len(lack)
            print(f"  torch._C.{sub}: used but not declared (answered by the catch-all): {', '.join(lack)}")
    print(f"submodule members used but not declared: {total}")
    return missing


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default=os.path.join(ROOT, "build", "host"))
    ap.add_argument("--out", default=os.path.join(ROOT, "torch_c", "bootstrap", "surface.json"))
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--report", action="store_true")
    args = ap.parse_args(argv)
    manifest = generate(args.host)
    text = dumps(manifest)
    if args.report:
        report(manifest, args.host)
        return 0
    if args.check:
        with open(args.out, encoding="utf-8") as f:
            if f.read() != text:
                print(f"{args.out} differs from a fresh generation; run tools/gen_surface.py", file=sys.stderr)
                return 1
        return 0
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    counts = {}
    for kind in manifest["module"].values():
        counts[kind] = counts.get(kind, 0) + 1
    print(f"wrote {args.out}: module {len(manifest['module'])} {counts}, namespace {len(manifest['namespace'])}, "
          f"submodules {len(manifest['submodules'])}, types {len(manifest['types'])}, "
          f"tensorbase methods {len(manifest['tensorbase']['methods'])} attrs {len(manifest['tensorbase']['attrs'])}, "
          f"varfns {len(manifest['varfns'])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
