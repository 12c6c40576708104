# ---------------------------------------------------------------------------
# Installers whose subsystems this build does not carry yet. Each does the
# least the install sequence needs of it (most do nothing, so the names they
# own stay manifest placeholders that raise NotImplementedError naming
# themselves; the dispatch-key vocabulary, the library recorder and the
# backend flags are needed by `import torch` itself). A section that
# implements one of them defines it before this one and is kept; every other
# name here carries a _pending prefix so that it shadows nothing.
# ---------------------------------------------------------------------------


def _pending_installer(name, body=None):
    if name in globals():
        return

    def installer(module, *args):
        if body is not None:
            body(module, *args)
        return None

    installer.__name__ = installer.__qualname__ = name
    globals()[name] = installer


def _pending_tensor_methods(module, tensorbase, dispatch, methods):
    # The table-driven members only; the hand-written ones come with the tensor sections.
    for name, entry in methods.items():
        setattr(tensorbase, name, _tensor_method(name, dispatch, entry))


# --- dispatch keys: the vocabulary torch's Python files need at import ---------

def _pending_key_name(key):
    return getattr(key, "name", key)


class _PendingDispatchKeySet:
    """An immutable set of DispatchKey members."""

    __slots__ = ("_keys",)

    def __init__(self, key=None):
        if key is None:
            keys = frozenset()
        elif isinstance(key, _PendingDispatchKeySet):
            keys = key._keys
        else:
            keys = frozenset((key,))
        object.__setattr__(self, "_keys", keys)

    @classmethod
    def _of(cls, keys):
        out = cls.__new__(cls)
        object.__setattr__(out, "_keys", frozenset(keys))
        return out

    @staticmethod
    def _members(other):
        return other._keys if isinstance(other, _PendingDispatchKeySet) else frozenset((other,))

    def add(self, key):
        return _PendingDispatchKeySet._of(self._keys | {key})

    def remove(self, key):
        return _PendingDispatchKeySet._of(self._keys - {key})

    def __or__(self, other):
        return _PendingDispatchKeySet._of(self._keys | self._members(other))

    def __and__(self, other):
        return _PendingDispatchKeySet._of(self._keys & self._members(other))

    def __sub__(self, other):
        return _PendingDispatchKeySet._of(self._keys - self._members(other))

    def has(self, key):
        return key in self._keys

    __contains__ = has

    def __len__(self):
        return len(self._keys)

    def __bool__(self):
        return bool(self._keys)

    def __eq__(self, other):
        return isinstance(other, _PendingDispatchKeySet) and self._keys == other._keys

    def __hash__(self):
        return hash(self._keys)

    def __iter__(self):
        return iter(sorted(self._keys, key=lambda k: k.name))

    def highestPriorityTypeId(self):
        order = _PENDING_KEY_ORDER[0]
        return max(self._keys, key=lambda k: order[k])

    def raw_repr(self):
        order = _PENDING_KEY_ORDER[0]
        return sum(1 << order[k] for k in self._keys)

    def __repr__(self):
        return "DispatchKeySet(" + ", ".join(k.name for k in self) + ")"


_PendingDispatchKeySet.__module__ = "torch._C"
_PendingDispatchKeySet.__name__ = _PendingDispatchKeySet.__qualname__ = "DispatchKeySet"
_PENDING_KEY_ORDER = [{}]


def _pending_dispatch_keys(module):
    key_enum = getattr(module, "DispatchKey", None)
    members = list(key_enum) if key_enum is not None and hasattr(key_enum, "__members__") else []
    _PENDING_KEY_ORDER[0] = {k: i for i, k in enumerate(members)}
    full = _PendingDispatchKeySet._of(members)

    def lookup(key):
        name = _pending_key_name(key)
        return key_enum.__members__.get(name) if key_enum is not None else None

    def _dispatch_keyset_full():
        return full

    def _dispatch_keyset_full_after(key):
        order = _PENDING_KEY_ORDER[0]
        k = lookup(key)
        start = order[k] + 1 if k is not None else len(members)
        return _PendingDispatchKeySet._of(members[start:])

    def _dispatch_keyset_to_string(keyset):
        return repr(keyset)

    def _dispatch_has_kernel(*args, **kwargs):
        return True

    def _dispatch_has_kernel_for_dispatch_key(*args, **kwargs):
        return False

    def _dispatch_has_kernel_for_any_dispatch_key(*args, **kwargs):
        return False

    def _dispatch_get_registrations_for_dispatch_key(key=None):
        return _dispatch_registrations(key)

    def _dispatch_is_included_in_alias(k, alias):
        k, alias = _pending_key_name(k), _pending_key_name(alias)
        if alias == "Undefined":
            if k == "Undefined":
                return False
            raise RuntimeError("t != DispatchKey::Undefined INTERNAL ASSERT FAILED: _dispatch_is_included_in_alias "
                               "was asked about the Undefined alias")
        if k == "Undefined":
            return False
        return k == alias or k in _ALIAS_EXPANSION.get(alias, ())

    def _dispatch_get_backend_keyset_from_autograd(k):
        names = _AUTOGRAD_BACKEND_KEYSET.get(_pending_key_name(k), ())
        return _PendingDispatchKeySet._of(m for m in members if m.name in names)

    def _dispatch_is_alias_key(k):
        return _pending_key_name(k) in _ALIAS_EXPANSION

    def _dispatch_has_backend_fallback(k):
        return _pending_key_name(k) in _SHIM_BACKEND_FALLBACKS

    def _shim_backend_fallbacks():
        return sorted(_SHIM_BACKEND_FALLBACKS)

    def _parse_dispatch_key(name):
        return lookup(name)

    module.DispatchKeySet = _PendingDispatchKeySet
    for fn in (_dispatch_keyset_full, _dispatch_keyset_full_after, _dispatch_keyset_to_string, _dispatch_has_kernel,
               _dispatch_has_kernel_for_dispatch_key, _dispatch_has_kernel_for_any_dispatch_key,
               _dispatch_get_registrations_for_dispatch_key, _dispatch_is_included_in_alias,
               _dispatch_get_backend_keyset_from_autograd, _dispatch_is_alias_key, _dispatch_has_backend_fallback,
               _shim_backend_fallbacks, _parse_dispatch_key):
        fn.__qualname__ = "torch._C." + fn.__name__
        setattr(module, fn.__name__, fn)
    module._dispatch_key_parse = _parse_dispatch_key
    module._additional_keys_to_prop_for_wrapper_tensors = _PendingDispatchKeySet()




# --- the operator library recorder -------------------------------------------

def _pending_library(module, schemas):
    log = []

    class _DispatchLibrary:
        def __init__(self, kind, ns, dispatch_key, filename="", lineno=0):
            self.kind = kind
            self.ns = ns
            self.dispatch_key = dispatch_key

        def define(self, schema, alias_analysis="", tags=()):
            name = schema.split("(", 1)[0].strip()
            log.append(("define", self.ns, name, schema))
            try:
                parsed = _Schema.parse(self.ns + "::" + schema)
            except Exception:
                parsed = None
            if parsed is not None:
                schemas[(parsed.name, parsed.overload_name)] = parsed
            return name

        def impl(self, name, dispatch_key, fn, with_keyset=False):
            log.append(("impl", self.ns, name, dispatch_key))

        def impl_with_aoti_compile(self, ns, name, dispatch_key):
            log.append(("impl_with_aoti_compile", ns, name, dispatch_key))

        def fallback(self, dispatch_key, fn, with_keyset=False):
            log.append(("fallback", self.ns, dispatch_key, None))

        def reset(self):
            return None

        def __getattr__(self, attr):
            if attr.startswith("__") and attr.endswith("__"):
                raise AttributeError(attr)
            ns = self.ns

            def record(*args, **kwargs):
                log.append((attr, ns, args[0] if args else args, None))
                return None

            record.__name__ = attr
            return record

    _DispatchLibrary.__module__ = "torch._C"
    module._dispatch_library = _DispatchLibrary
    module._shim_registrations = log


# --- backend flags: getters report what this build is, setters accept only that ---

_PENDING_BACKEND_FLAG_REFUSAL = (
    "torch._C._set_{}({}): this build has no such backend -- torch._C._has_{} and the _BUILD_FLAGS table above "
    "both answer that it is absent, so the flag cannot be turned on. Refused rather than accepted and ignored, "
    "which would let torch.backends flags() return having changed nothing (bootstrap.py, docs/graph/EXPORT5.md §4)")


def _pending_backend_flag_toggles(module):
    def pair(flag):
        def getter():
            return False

        def setter(value):
            if bool(value) is False:
                return None
            raise NotImplementedError(_PENDING_BACKEND_FLAG_REFUSAL.format(flag, repr(value), flag.split("_", 1)[0]))

        return getter, setter

    for flag in ("mkldnn_enabled", "mkldnn_deterministic", "nnpack_enabled", "cudnn_benchmark", "cudnn_allow_tf32"):
        getter, setter = pair(flag)
        for fn, name in ((getter, "_get_" + flag), (setter, "_set_" + flag)):
            fn.__name__ = name
            fn.__qualname__ = "torch._C." + name
            setattr(module, name, fn)

    def _get_onednn_allow_tf32():
        return None

    def _set_onednn_allow_tf32(value):
        if value:
            raise NotImplementedError(
                "torch._C._set_onednn_allow_tf32(True): there is no oneDNN in this build, so there is no tf32 path "
                "to allow. The getter answers None -- not applicable -- which is upstream's own answer on a build "
                "without oneDNN (bootstrap.py, docs/graph/EXPORT5.md §4)")

    def _get_cudnn_depthwise_kernel():
        return "auto"

    def _set_cudnn_depthwise_kernel(value):
        if value != "auto":
            raise NotImplementedError(
                f"torch._C._set_cudnn_depthwise_kernel({value!r}): there is no cuDNN in this build, so there is no "
                "depthwise kernel to select. Only 'auto' -- the value the getter reports, so that torch.backends' "
                "save/restore round trip does not raise -- is accepted (bootstrap.py, docs/graph/EXPORT5.md §4)")

    def _get_fp32_precision_getter(backend, op):
        return "none"

    def _set_fp32_precision_setter(backend, op, precision):
        if precision != "none":
            raise NotImplementedError(
                f"torch._C._set_fp32_precision_setter({backend!r}, {op!r}, {precision!r}): every kernel in this shim "
                "computes fp32 in fp32 -- there is no tf32, bf16-accumulation or other reduced-precision path to "
                "select -- so only 'none' can be honoured. Refused rather than accepted and ignored, which would "
                "silently promise a precision change that never happens (bootstrap.py, docs/graph/EXPORT5.md §4)")

    for fn in (_get_onednn_allow_tf32, _set_onednn_allow_tf32, _get_cudnn_depthwise_kernel,
               _set_cudnn_depthwise_kernel, _get_fp32_precision_getter, _set_fp32_precision_setter):
        fn.__qualname__ = "torch._C." + fn.__name__
        setattr(module, fn.__name__, fn)


# --- dispatch keys of functionalities and tensors ------------------------------

_PENDING_FUNCTIONALITY_BACKENDS = ("CPU", "CUDA", "HIP", "XLA", "MPS", "IPU", "XPU", "HPU", "VE", "Lazy", "MTIA",
                                   "MAIA", "PrivateUse1", "PrivateUse2", "PrivateUse3", "Meta")

_PENDING_DISPATCH_KEY_SET_REFUSAL = (
    "torch._C._dispatch_key_set: this shim can describe the dispatch keys of a cpu or meta tensor and this one is "
    "on {}. The answer is used to decide whether two tensors dispatch alike, so a guess here would be a silently "
    "wrong fake-tensor cache entry rather than an error (bootstrap.py, docs/graph/EXPORT5.md §4)")


def _pending_functionality_to_backend_keys(module):
    def _functionality_to_backend_keys(key):
        key_enum = getattr(module, "DispatchKey", None)
        name = getattr(key, "name", None)
        prefixes = {"Dense": "", "Quantized": "Quantized", "Sparse": "Sparse", "SparseCsr": "SparseCsr",
                    "NestedTensor": "NestedTensor", "AutogradFunctionality": "Autograd"}
        if key_enum is None or name not in prefixes:
            return [key]
        members = key_enum.__members__
        return [members[prefixes[name] + b] for b in _PENDING_FUNCTIONALITY_BACKENDS if prefixes[name] + b in members]

    _functionality_to_backend_keys.__qualname__ = "torch._C._functionality_to_backend_keys"
    module._functionality_to_backend_keys = _functionality_to_backend_keys


def _pending_dispatch_key_set(module):
    def _dispatch_key_set(tensor):
        device = getattr(tensor, "device", None)
        kind = getattr(device, "type", None)
        if kind == "cpu":
            return "DispatchKeySet(CPU, ADInplaceOrView, AutogradCPU, AutocastCPU)"
        if kind == "meta":
            return "DispatchKeySet(Meta, ADInplaceOrView, AutogradMeta)"
        raise NotImplementedError(_PENDING_DISPATCH_KEY_SET_REFUSAL.format(repr(kind)))

    _dispatch_key_set.__qualname__ = "torch._C._dispatch_key_set"
    module._dispatch_key_set = _dispatch_key_set

# --- registration: an installer defined by an earlier section is kept ---------

_PENDING_BODIES = {
    "_install_tensor_methods": _pending_tensor_methods,
    "_install_dispatch_keys": _pending_dispatch_keys,
    "_install_library": _pending_library,
    "_install_backend_flag_toggles": _pending_backend_flag_toggles,
    "_install_functionality_to_backend_keys": _pending_functionality_to_backend_keys,
    "_install_dispatch_key_set": _pending_dispatch_key_set,
}

for _name in ("_install_tensor_methods", "_install_device", "_install_repr_surface",
              "_install_serialization", "_install_tensor_predicates", "_install_functorch", "_install_profiler",
              "_install_dispatch_keys", "_install_arg_parser_predicates", "_install_dispatcher_kernel_predicates",
              "_install_conv_backend_query", "_install_fx_node_base",
              "_install_library", "_install_autocast", "_install_generator_streams", "_install_default_generator",
              "_install_mps_backend", "_install_backend_flag_toggles", "_install_functionality_to_backend_keys",
              "_install_dispatch_key_set"):
    _pending_installer(_name, _PENDING_BODIES.get(_name))
del _name
