# ---------------------------------------------------------------------------
# Upstream's dispatcher vocabulary as plain data: DispatchKey members, immutable
# DispatchKeySet values, the _dispatch_* queries answered from fixed tables,
# and the operator library recorder behind torch.library, which logs
# registrations (and keeps the schemas `define` parses) without making them
# callable. Nothing here routes a call: every computation goes through the
# one operator door.
# ---------------------------------------------------------------------------


# --- dispatch keys: the vocabulary torch's Python files need at import ---------

def _key_name(key):
    return getattr(key, "name", key)


class DispatchKeySet:
    """An immutable set of DispatchKey members."""

    __slots__ = ("_keys",)

    def __init__(self, key=None):
        if key is None:
            keys = frozenset()
        elif isinstance(key, DispatchKeySet):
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
        return other._keys if isinstance(other, DispatchKeySet) else frozenset((other,))

    def add(self, key):
        return DispatchKeySet._of(self._keys | {key})

    def remove(self, key):
        return DispatchKeySet._of(self._keys - {key})

    def __or__(self, other):
        return DispatchKeySet._of(self._keys | self._members(other))

    def __and__(self, other):
        return DispatchKeySet._of(self._keys & self._members(other))

    def __sub__(self, other):
        return DispatchKeySet._of(self._keys - self._members(other))

    def has(self, key):
        return key in self._keys

    __contains__ = has

    def __len__(self):
        return len(self._keys)

    def __bool__(self):
        return bool(self._keys)

    def __eq__(self, other):
        return isinstance(other, DispatchKeySet) and self._keys == other._keys

    def __hash__(self):
        return hash(self._keys)

    def __iter__(self):
        return iter(sorted(self._keys, key=lambda k: k.name))

    def highestPriorityTypeId(self):
        order = _KEY_ORDER[0]
        return max(self._keys, key=lambda k: order[k])

    def raw_repr(self):
        order = _KEY_ORDER[0]
        return sum(1 << order[k] for k in self._keys)

    def __repr__(self):
        return "DispatchKeySet(" + ", ".join(k.name for k in self) + ")"


DispatchKeySet.__module__ = "torch._C"
_KEY_ORDER = [{}]


def _install_dispatch_keys(module):
    key_enum = getattr(module, "DispatchKey", None)
    members = list(key_enum) if key_enum is not None and hasattr(key_enum, "__members__") else []
    _KEY_ORDER[0] = {k: i for i, k in enumerate(members)}
    full = DispatchKeySet._of(members)

    def lookup(key):
        name = _key_name(key)
        return key_enum.__members__.get(name) if key_enum is not None else None

    def _dispatch_keyset_full():
        return full

    def _dispatch_keyset_full_after(key):
        order = _KEY_ORDER[0]
        k = lookup(key)
        start = order[k] + 1 if k is not None else len(members)
        return DispatchKeySet._of(members[start:])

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
        k, alias = _key_name(k), _key_name(alias)
        if alias == "Undefined":
            if k == "Undefined":
                return False
            raise RuntimeError("t != DispatchKey::Undefined INTERNAL ASSERT FAILED: _dispatch_is_included_in_alias "
                               "was asked about the Undefined alias")
        if k == "Undefined":
            return False
        return k == alias or k in _ALIAS_EXPANSION.get(alias, ())

    def _dispatch_get_backend_keyset_from_autograd(k):
        names = _AUTOGRAD_BACKEND_KEYSET.get(_key_name(k), ())
        return DispatchKeySet._of(m for m in members if m.name in names)

    def _dispatch_is_alias_key(k):
        return _key_name(k) in _ALIAS_EXPANSION

    def _dispatch_has_backend_fallback(k):
        return _key_name(k) in _SHIM_BACKEND_FALLBACKS

    def _shim_backend_fallbacks():
        return sorted(_SHIM_BACKEND_FALLBACKS)

    def _parse_dispatch_key(name):
        return lookup(name)

    module.DispatchKeySet = DispatchKeySet
    for fn in (_dispatch_keyset_full, _dispatch_keyset_full_after, _dispatch_keyset_to_string, _dispatch_has_kernel,
               _dispatch_has_kernel_for_dispatch_key, _dispatch_has_kernel_for_any_dispatch_key,
               _dispatch_get_registrations_for_dispatch_key, _dispatch_is_included_in_alias,
               _dispatch_get_backend_keyset_from_autograd, _dispatch_is_alias_key, _dispatch_has_backend_fallback,
               _shim_backend_fallbacks, _parse_dispatch_key):
        fn.__qualname__ = "torch._C." + fn.__name__
        setattr(module, fn.__name__, fn)
    module._dispatch_key_parse = _parse_dispatch_key
    module._additional_keys_to_prop_for_wrapper_tensors = DispatchKeySet()




# --- the operator library recorder -------------------------------------------

def _install_library(module, schemas):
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


# --- dispatch keys of functionalities and tensors ------------------------------

_FUNCTIONALITY_BACKENDS = ("CPU", "CUDA", "HIP", "XLA", "MPS", "IPU", "XPU", "HPU", "VE", "Lazy", "MTIA",
                                   "MAIA", "PrivateUse1", "PrivateUse2", "PrivateUse3", "Meta")

_DISPATCH_KEY_SET_REFUSAL = (
    "torch._C._dispatch_key_set: this shim can describe the dispatch keys of a cpu or meta tensor and this one is "
    "on {}. The answer is used to decide whether two tensors dispatch alike, so a guess here would be a silently "
    "wrong fake-tensor cache entry rather than an error (bootstrap.py, docs/graph/EXPORT5.md §4)")


def _install_functionality_to_backend_keys(module):
    def _functionality_to_backend_keys(key):
        key_enum = getattr(module, "DispatchKey", None)
        name = getattr(key, "name", None)
        prefixes = {"Dense": "", "Quantized": "Quantized", "Sparse": "Sparse", "SparseCsr": "SparseCsr",
                    "NestedTensor": "NestedTensor", "AutogradFunctionality": "Autograd"}
        if key_enum is None or name not in prefixes:
            return [key]
        members = key_enum.__members__
        return [members[prefixes[name] + b] for b in _FUNCTIONALITY_BACKENDS if prefixes[name] + b in members]

    _functionality_to_backend_keys.__qualname__ = "torch._C._functionality_to_backend_keys"
    module._functionality_to_backend_keys = _functionality_to_backend_keys


def _install_dispatch_key_set(module):
    def _dispatch_key_set(tensor):
        device = getattr(tensor, "device", None)
        kind = getattr(device, "type", None)
        if kind == "cpu":
            return "DispatchKeySet(CPU, ADInplaceOrView, AutogradCPU, AutocastCPU)"
        if kind == "meta":
            return "DispatchKeySet(Meta, ADInplaceOrView, AutogradMeta)"
        raise NotImplementedError(_DISPATCH_KEY_SET_REFUSAL.format(repr(kind)))

    _dispatch_key_set.__qualname__ = "torch._C._dispatch_key_set"
    module._dispatch_key_set = _dispatch_key_set
