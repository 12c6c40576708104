# ---------------------------------------------------------------------------
# Schema source: upstream's operator declaration file native_functions.yaml,
# found beside torch/ (torchgen ships it) and read line by line at run time.
# Entries are indexed by a line scan and parsed one at a time on demand; the
# same file gives each operator's tags and the operators registered under the
# four composite dispatch keys. Also here: the dispatch-key tables, the rule
# that refuses names that cannot be operators, the two profiler markers and
# the operator callables handed out by torch.ops.
# ---------------------------------------------------------------------------
import os
import sys

_NATIVE_FUNCTIONS_RELPATH = os.path.join("torchgen", "packaged", "ATen", "native", "native_functions.yaml")
_NATIVE_FUNCTIONS_MISSING = (
    "no native_functions.yaml on this path: looked for torchgen/packaged/ATen/native/native_functions.yaml "
    "beside torch/ and along sys.path. Every aten schema is a placeholder in this process (docs/bindings/SCHEMA.md)")

_SCHEMA_SOURCE_CELL = [None, None]
_ATEN_SCHEMA_INDEX = {}
_ATEN_SCHEMA_NAMES = set()
_ATEN_OVERLOADS_BY_NAME = {}
_ATEN_SCHEMA_CACHE = {}
_ATEN_TAGS = {}
_ATEN_TAGS_BUILT = [False]
_UNKNOWN_TAGS = set()
_DISPATCH_REGISTRATIONS = {}
_DISPATCH_REGISTRATIONS_BUILT = [False]

_FILE_DECLARED_DISPATCH_KEYS = ("CompositeImplicitAutograd", "CompositeImplicitAutogradNestedTensor",
                                "CompositeExplicitAutograd", "CompositeExplicitAutogradNonFunctional")

ATEN_DUNDER_OPS = frozenset(("__and__", "__iand__", "__ilshift__", "__ior__", "__irshift__", "__ixor__",
                             "__lshift__", "__or__", "__rshift__", "__xor__"))

_AUGMENTED_ASSIGNMENT_NAMES = frozenset(("add", "sub", "mul", "div", "mod", "pow", "lshift", "rshift", "and",
                                         "xor", "or"))


def _build_dispatch_key_tables():
    backends = ("CPU", "CUDA", "HIP", "HPU", "IPU", "Lazy", "MPS", "MTIA", "Meta", "PrivateUse1", "PrivateUse2",
                "PrivateUse3", "VE", "XLA", "XPU")

    def plus(prefix, exclude=()):
        return [prefix + b for b in backends if b not in exclude]

    composite = ["CompositeExplicitAutograd", "CompositeExplicitAutogradNonFunctional",
                 "CompositeImplicitAutograd", "CompositeImplicitAutogradNestedTensor"]
    explicit = (["Autograd"] + composite + ["FuncTorchBatchedDecomposition", "Dense", "MAIA"] + list(backends)
                + plus("Quantized") + ["Sparse"] + plus("Sparse") + ["SparseCsr"] + plus("SparseCsr"))
    nonfunctional = (["Autograd"] + composite + ["FuncTorchBatchedDecomposition", "Dense", "MAIA"]
                     + [b for b in backends if b not in ("Lazy", "XLA")] + plus("Quantized", ("Lazy", "XLA"))
                     + ["SparseCsr"] + plus("SparseCsr", ("Lazy", "XLA")))
    implicit = explicit + ["AutogradFunctionality", "AutogradNestedTensor", "AutogradOther"] + plus("Autograd") \
        + ["NestedTensor"] + plus("NestedTensor")
    alias = {
        "Autograd": ["Autograd", "AutogradFunctionality", "AutogradNestedTensor", "AutogradOther"]
        + plus("Autograd") + composite + ["FuncTorchBatchedDecomposition"],
        "CompositeExplicitAutograd": explicit,
        "CompositeExplicitAutogradNonFunctional": nonfunctional,
        "CompositeImplicitAutograd": implicit,
        "CompositeImplicitAutogradNestedTensor": ["Autograd", "AutogradNestedTensor"] + composite
        + ["FuncTorchBatchedDecomposition", "NestedTensor"] + plus("NestedTensor"),
        "FuncTorchBatchedDecomposition": ["Autograd"] + composite + ["FuncTorchBatched",
                                                                     "FuncTorchBatchedDecomposition"],
    }
    autograd = {}
    for b in ("CPU", "CUDA", "HPU", "IPU", "Lazy", "MPS", "Meta", "PrivateUse1", "PrivateUse2", "PrivateUse3",
              "XLA", "XPU"):
        autograd["Autograd" + b] = [b, "Dense"]
    autograd["AutogradNestedTensor"] = ["NestedTensor"] + plus("NestedTensor")
    autograd["AutogradOther"] = plus("Quantized") + ["Sparse"] + plus("Sparse") + ["SparseCsr"] + plus("SparseCsr")
    return ({k: frozenset(v) for k, v in alias.items()}, {k: frozenset(v) for k, v in autograd.items()})


_ALIAS_EXPANSION, _AUTOGRAD_BACKEND_KEYSET = _build_dispatch_key_tables()
_SHIM_BACKEND_FALLBACKS = frozenset()


# --- finding the file ------------------------------------------------------

def _native_functions_roots():
    roots = []
    for name in ("torch", "torch._C", "_C"):
        mod = sys.modules.get(name)
        path = getattr(mod, "__file__", None) if mod is not None else None
        if path:
            root = os.path.dirname(os.path.dirname(os.path.abspath(path)))
            if root not in roots:
                roots.append(root)
    roots.extend(p for p in sys.path if p)
    return tuple(roots)


def _native_functions_source():
    try:
        roots = _native_functions_roots()
        answer, cached_roots = _SCHEMA_SOURCE_CELL
        if answer is not None and (os.path.isabs(answer) or cached_roots == roots):
            return answer
        answer = _NATIVE_FUNCTIONS_MISSING
        for root in roots:
            candidate = os.path.join(root, _NATIVE_FUNCTIONS_RELPATH)
            if os.path.isfile(candidate):
                answer = os.path.abspath(candidate)
                break
        _SCHEMA_SOURCE_CELL[0] = answer
        _SCHEMA_SOURCE_CELL[1] = roots
        return answer
    except Exception as exc:  # never raises
        return f"{_NATIVE_FUNCTIONS_MISSING} ({type(exc).__name__}: {exc})"


def _native_functions_lines():
    path = _native_functions_source()
    if not os.path.isabs(path):
        return None
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except OSError:
        return None


# --- the index ---------------------------------------------------------------

def _entry_head(text):
    head = text.split("(", 1)[0]
    name, _, overload = head.partition(".")
    return name, overload


def _aten_schema_index():
    if _ATEN_SCHEMA_INDEX:
        return _ATEN_SCHEMA_INDEX
    lines = _native_functions_lines()
    if lines is None:
        return _ATEN_SCHEMA_INDEX
    for line in lines:
        if line.startswith("- func:"):
            text = line[len("- func:"):].strip()
            name, overload = _entry_head(text)
            qual = "aten::" + name
            _ATEN_SCHEMA_INDEX[(qual, overload)] = "aten::" + text
            _ATEN_SCHEMA_NAMES.add(name)
            _ATEN_OVERLOADS_BY_NAME.setdefault(qual, []).append(overload)
    return _ATEN_SCHEMA_INDEX


def _aten_overload_names(qualname):
    _aten_schema_index()
    return list(_ATEN_OVERLOADS_BY_NAME.get(qualname, ()))


def _aten_schema(qualname, overload):
    if overload == "default":
        overload = ""
    key = (qualname, overload)
    if key in _ATEN_SCHEMA_CACHE:
        return _ATEN_SCHEMA_CACHE[key]
    index = _aten_schema_index()
    raw = index.get(key)
    result = None
    if raw is not None:
        try:
            result = _Schema.parse(_normalise_schema_text(raw))
        except Exception:
            result = None
    if index or raw is not None:
        _ATEN_SCHEMA_CACHE[key] = result
    return result


# --- tags --------------------------------------------------------------------

def _is_inplace_name(name):
    if name.startswith("__") and name.endswith("__") and len(name) > 4:
        word = name[2:-2]
        return word.startswith("i") and word[1:] in _AUGMENTED_ASSIGNMENT_NAMES
    return name.endswith("_")


def _has_out_argument(signature):
    # an out argument is a keyword-only one written to: "*" and "!)" both appear
    if "!)" not in signature or "*" not in signature:
        return False
    start = signature.find("(")
    if start < 0:
        return False
    end = _matching_paren(signature, start)
    if end < 0:
        return False
    chunks = [c.strip() for c in signature[start + 1:end].split(",")]
    if "*" not in chunks:
        return False
    for chunk in chunks[chunks.index("*") + 1:]:
        if "!)" in chunk.split("=", 1)[0]:
            return True
    return False


def _scan_aten_tags():
    if _ATEN_TAGS_BUILT[0]:
        return _ATEN_TAGS
    lines = _native_functions_lines()
    if lines is None:
        return _ATEN_TAGS
    key = None
    implicit = []
    for line in lines:
        first = line[:1]
        if first == " ":  # most lines: an entry's indented properties
            if key is not None and line.startswith("  tags:"):
                written = line[len("  tags:"):].split("#", 1)[0].strip().replace("[", "").replace("]", "")
                tags = [t.strip() for t in written.split(",") if t.strip()]
                _ATEN_TAGS[key] = tags + implicit
            continue
        if line.startswith("- func:"):
            text = line[len("- func:"):].strip()
            name, overload = _entry_head(text)
            key = ("aten::" + name, overload)
            implicit = ["pt2_compliant_tag"]
            if _has_out_argument(text):
                implicit.append("out")
            if _is_inplace_name(name):
                implicit.append("inplace")
            _ATEN_TAGS[key] = list(implicit)
            continue
        if key is None or first == "#":
            continue
        if first and not first.isspace():
            key = None
    _ATEN_TAGS_BUILT[0] = True
    return _ATEN_TAGS


def _aten_tags(module, qualname, overload):
    tag_type = getattr(module, "Tag", None)
    if tag_type is None:
        return []
    if overload == "default":
        overload = ""
    out = []
    for name in _scan_aten_tags().get((qualname, overload), ()):
        member = getattr(tag_type, name, None) if name in getattr(tag_type, "__members__", {}) else None
        if member is None:
            _UNKNOWN_TAGS.add(name)
            continue
        out.append(member)
    return out


# --- registrations under the composite keys ------------------------------------

def _scan_dispatch_registrations():
    if _DISPATCH_REGISTRATIONS_BUILT[0]:
        return _DISPATCH_REGISTRATIONS
    for k in _FILE_DECLARED_DISPATCH_KEYS:
        _DISPATCH_REGISTRATIONS.setdefault(k, [])
    lines = _native_functions_lines()
    if lines is None:
        return _DISPATCH_REGISTRATIONS
    entry = None

    def flush(e):
        if e is None:
            return
        keys = e["keys"]
        if not e["dispatch"] and not e["structured"] and not e["delegate"]:
            keys = ["CompositeImplicitAutograd"]
        for k in keys:
            if k in _DISPATCH_REGISTRATIONS:
                _DISPATCH_REGISTRATIONS[k].append("aten::" + e["name"])

    for line in lines:
        if line.startswith("- func:"):
            flush(entry)
            text = line[len("- func:"):].strip()
            entry = {"name": text.split("(", 1)[0], "keys": [], "dispatch": False, "structured": False,
                     "delegate": False, "in_block": False}
            continue
        if entry is None:
            continue
        if line.startswith("#"):
            continue
        if line and not line[0].isspace():
            flush(entry)
            entry = None
            continue
        stripped = line.strip()
        if not stripped:
            continue
        indent = len(line) - len(line.lstrip(" "))
        if indent == 2:
            entry["in_block"] = False
            prop, _, value = stripped.partition(":")
            prop = prop.strip()
            if prop == "dispatch":
                entry["dispatch"] = True
                entry["in_block"] = True
            elif prop == "structured":
                if value.split("#", 1)[0].strip() == "True":
                    entry["structured"] = True
            elif prop == "structured_delegate":
                entry["delegate"] = True
            continue
        if entry["in_block"] and indent > 2 and not stripped.startswith("#"):
            keys = stripped.split(":", 1)[0]
            entry["keys"].extend(k.strip() for k in keys.split(",") if k.strip())
    flush(entry)
    _DISPATCH_REGISTRATIONS_BUILT[0] = True
    return _DISPATCH_REGISTRATIONS


def _dispatch_registrations(key):
    name = getattr(key, "name", key)
    if name not in _FILE_DECLARED_DISPATCH_KEYS:
        raise NotImplementedError(
            f"not implemented in torch._C shim: _dispatch_get_registrations_for_dispatch_key('{name}'). "
            "native_functions.yaml is authoritative for the alias keys CompositeImplicitAutograd, "
            "CompositeImplicitAutogradNestedTensor, CompositeExplicitAutograd, "
            "CompositeExplicitAutogradNonFunctional, and answering for a backend key from the same file would "
            "claim kernels this build does not have")
    return list(_scan_dispatch_registrations().get(name, ()))


# --- names that cannot be operators ------------------------------------------------

def _is_absent_inplace_variant(qualname):
    ns, sep, name = qualname.partition("::")
    if not sep or ns != "aten" or not name.endswith("_") or name.endswith("__"):
        return False
    if not _aten_schema_index():
        return False
    return name not in _ATEN_SCHEMA_NAMES and name[:-1] in _ATEN_SCHEMA_NAMES


def _is_refused_op_name(name):
    return name.startswith("__") and name.endswith("__") and name not in ATEN_DUNDER_OPS


# --- profiler markers and operator callables ---------------------------------------

class _RecordFunction:
    __slots__ = ("name", "args")

    def __init__(self, name, args):
        self.name = name
        self.args = args

    def __repr__(self):
        return f"ScriptObject <__torch__.torch.classes.profiler._RecordFunction {self.name!r}>"


_RecordFunction.__module__ = "torch.classes.profiler"


def _record_function_enter_new(name, args=None):
    return _RecordFunction(name, args)


def _record_function_exit(record):
    return None


_PROFILER_MARKERS = {
    "profiler._record_function_enter_new.default": _record_function_enter_new,
    "profiler._record_function_exit._RecordFunction": _record_function_exit,
    "profiler._record_function_exit.default": _record_function_exit,
}


def _op_callable(dispatch, qualname, overload, schema_of=None):
    """The callable of one overload. With `schema_of` (qualname, overload -> schema) every call is bound
    strictly against the schema first (_DoorBinding, _door_callable)."""
    ns, _, name = qualname.partition("::")
    ov = overload or "default"
    key = f"{ns}.{name}.{ov}"
    marker = _PROFILER_MARKERS.get(key)
    if marker is not None:
        marker._shim_aten_key = key
        return marker

    binding = _door_binding(schema_of(qualname, overload)) if schema_of is not None else None
    if binding is not None:
        op = _door_callable(dispatch, key, binding)
    else:
        def op(*args, **kwargs):
            return dispatch(key, *args, **kwargs)

    op.__name__ = op.__qualname__ = f"{name}.{ov}"
    op._shim_aten_key = key
    return op
