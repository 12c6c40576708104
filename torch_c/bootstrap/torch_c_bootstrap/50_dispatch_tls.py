# ---------------------------------------------------------------------------
# Per-thread dispatcher state: the locally included / excluded dispatch-key
# sets, the torch-dispatch mode stack with its three infrastructure slots,
# the dispatch-suppression depth behind no_dispatch(), inference mode and
# the RAII guard classes that change this state for a `with` block. The
# operator door reads the suppression depth and the mode stack on every
# call. Everything is per Python thread (threading.local) and runs under
# the interpreter lock.
# ---------------------------------------------------------------------------
import threading


# --- installation helpers ----------------------------------------------------

# The code objects every placeholder function and property getter of the
# synthesiser shares (their messages sit in closure cells, not in constants).
_STUB_CODES = (_make_function("torch._C._placeholder", "_placeholder").__code__,
               _make_property("torch._C._placeholder").fget.__code__)


def _is_stub(obj):
    """Whether `obj` stands for a missing name. Never calls it."""
    if obj is None or type(obj).__name__ == "_Unimplemented":
        return True
    if isinstance(obj, property):
        return obj.fget is not None and _is_stub(obj.fget)
    try:
        code = obj.__code__
    except Exception:
        return False
    if any(code is c for c in _STUB_CODES):
        return True
    return any(isinstance(c, str) and "not implemented in torch._C shim" in c for c in code.co_consts)


def _put(owner, name, value, qual=None, only_if_stub=False):
    if only_if_stub and hasattr(owner, name) and not _is_stub(getattr(owner, name)):
        return
    setattr(owner, name, value)


def _c_function(fn, name=None):
    name = name or fn.__name__
    fn.__name__ = name
    fn.__qualname__ = "torch._C." + name
    return fn


def _c_class(cls, doc=None):
    cls.__module__ = "torch._C"
    if doc is not None:
        cls.__doc__ = doc
    return cls


# --- dispatch suppression ----------------------------------------------------

class _SuppressionDepth(threading.local):
    def __init__(self):
        self.depth = 0


_SUPPRESSION = _SuppressionDepth()


def _install_dispatch_suppression(module):
    def _shim_dispatch_suppressed():
        return _SUPPRESSION.depth > 0

    def _shim_push_dispatch_suppression():
        _SUPPRESSION.depth += 1
        return _SUPPRESSION.depth

    def _shim_pop_dispatch_suppression():
        if _SUPPRESSION.depth <= 0:
            _SUPPRESSION.depth = 0
            raise RuntimeError("torch._C._shim_pop_dispatch_suppression: popped with depth 0 -- a "
                               "dispatch-suppression guard exited without entering")
        _SUPPRESSION.depth -= 1
        return _SUPPRESSION.depth

    for fn in (_shim_dispatch_suppressed, _shim_push_dispatch_suppression, _shim_pop_dispatch_suppression):
        setattr(module, fn.__name__, _c_function(fn))


# --- the thread's dispatcher state -------------------------------------------

class _Tls(threading.local):
    def __init__(self):
        self.included = None
        self.excluded = None
        self.mode_stack = []
        self.infra_modes = {}
        # Whether this thread's PreDispatch switch counts as a held mode.
        self.pre_dispatch_counted = False
        self.only_lift_cpu_tensors = False
        self.reapply_views = False
        self.meta_in_tls_dispatch_include = False
        self.inference_mode = False


_TLS = _Tls()
_KEYSET_CLASS = [None]


def _empty_keyset():
    return _KEYSET_CLASS[0]()


def _tls_included():
    if _TLS.included is None:
        _TLS.included = _empty_keyset()
    return _TLS.included


def _tls_excluded():
    if _TLS.excluded is None:
        _TLS.excluded = _empty_keyset()
    return _TLS.excluded


def _as_keyset(value):
    """A DispatchKeySet from a key set, one key, or an iterable of keys."""
    keyset = _KEYSET_CLASS[0]
    if isinstance(value, keyset):
        return value
    if isinstance(value, (list, tuple, set, frozenset)):
        out = keyset()
        for key in value:
            out = out | _as_keyset(key)
        return out
    return keyset(value)


def _install_tls(module, put=_put):
    _KEYSET_CLASS[0] = module.DispatchKeySet

    def _dispatch_tls_local_include_set():
        return _tls_included()

    def _dispatch_tls_local_exclude_set():
        return _tls_excluded()

    def _dispatch_tls_is_dispatch_key_included(key):
        return _tls_included().has(key)

    def _dispatch_tls_is_dispatch_key_excluded(key):
        return _tls_excluded().has(key)

    def _dispatch_tls_set_dispatch_key_included(key, included):
        current = _tls_included()
        _TLS.included = current.add(key) if included else current.remove(key)
        # The pre-dispatch modes switch this key on with the first and off with the last;
        # the switch counts once per thread, whatever guards do to the set meanwhile.
        pre = getattr(getattr(module, "DispatchKey", None), "PreDispatch", None)
        if pre is not None and key == pre and bool(included) != _TLS.pre_dispatch_counted:
            _TLS.pre_dispatch_counted = bool(included)
            module._shim_note_dispatch_mode(1 if included else -1)

    def _functionalization_reapply_views_tls():
        return _TLS.reapply_views

    def _meta_in_tls_dispatch_include():
        return _TLS.meta_in_tls_dispatch_include

    def _set_meta_in_tls_dispatch_include(value):
        _TLS.meta_in_tls_dispatch_include = bool(value)

    for fn in (_dispatch_tls_local_include_set, _dispatch_tls_local_exclude_set,
               _dispatch_tls_is_dispatch_key_included, _dispatch_tls_is_dispatch_key_excluded,
               _dispatch_tls_set_dispatch_key_included, _functionalization_reapply_views_tls,
               _meta_in_tls_dispatch_include, _set_meta_in_tls_dispatch_include):
        put(module, fn.__name__, _c_function(fn))

    # Each guard keeps its saved state on a per-instance stack, so one guard
    # object entered twice (nested) still restores in last-in first-out order.
    class _ForceDispatchKeyGuard:
        def __init__(self, include=None, exclude=None):
            self._include = include
            self._exclude = exclude
            self._saved = []

        def __enter__(self):
            self._saved.append((_TLS.included, _TLS.excluded))
            if self._include is not None:
                _TLS.included = _as_keyset(self._include)
            if self._exclude is not None:
                _TLS.excluded = _as_keyset(self._exclude)
            return self

        def __exit__(self, *exc):
            _TLS.included, _TLS.excluded = self._saved.pop()
            return False

    class _ExcludeDispatchKeyGuard:
        def __init__(self, keys):
            self._keys = _as_keyset(keys)
            self._saved = []

        def __enter__(self):
            self._saved.append(_TLS.excluded)
            _TLS.excluded = _tls_excluded() | self._keys
            return self

        def __exit__(self, *exc):
            _TLS.excluded = self._saved.pop()
            return False

    class _IncludeDispatchKeyGuard:
        def __init__(self, keys):
            self._keys = _as_keyset(keys)
            self._saved = []

        def __enter__(self):
            self._saved.append(_TLS.included)
            _TLS.included = _tls_included() | self._keys
            return self

        def __exit__(self, *exc):
            _TLS.included = self._saved.pop()
            return False

    for cls in (_ForceDispatchKeyGuard, _ExcludeDispatchKeyGuard, _IncludeDispatchKeyGuard):
        put(module, cls.__name__, _c_class(cls))


# --- the torch-dispatch mode stack -------------------------------------------

def _infra_key(mode):
    return getattr(mode, "_mode_key", None)


def _mode_already_set(key):
    return RuntimeError("torch dispatch mode for {} is already set".format(str(key)))


def _install_mode_stack(module, put=_put):
    def _push_on_torch_dispatch_stack(mode):
        key = _infra_key(mode)
        if key is not None:
            if _TLS.infra_modes.get(key) is not None:
                raise _mode_already_set(key)
            _TLS.infra_modes[key] = mode
        else:
            _TLS.mode_stack.append(mode)
        module._shim_note_dispatch_mode(1)

    # The stack as upstream counts it: the infrastructure modes set, by key from FAKE up, below the user's
    # modes. Popping without a key takes the user's top mode, then the highest infrastructure one.
    def _infra_in_order():
        return [m for _k, m in sorted(_TLS.infra_modes.items(), key=lambda km: km[0].value) if m is not None]

    def _pop_torch_dispatch_stack(mode_key=None):
        if mode_key is None:
            if _TLS.mode_stack:
                mode = _TLS.mode_stack.pop()
                module._shim_note_dispatch_mode(-1)
                return mode
            infra = _infra_in_order()
            if not infra:
                raise RuntimeError("trying to pop from empty mode stack")
            mode_key = _infra_key(infra[-1])
        mode = _TLS.infra_modes.pop(mode_key, None)
        if mode is None:
            raise AssertionError("no torch dispatch mode set for {}".format(str(mode_key)))
        module._shim_note_dispatch_mode(-1)
        return mode

    def _len_torch_dispatch_stack():
        return len(_infra_in_order()) + len(_TLS.mode_stack)

    def _get_dispatch_stack_at(idx):
        infra = _infra_in_order()
        n = len(infra) + len(_TLS.mode_stack)
        if idx < 0:
            # Counted from the top, as a Python sequence is.
            idx += n
        if not 0 <= idx < n:
            raise RuntimeError("Tried to get stack at idx that's too big")
        return infra[idx] if idx < len(infra) else _TLS.mode_stack[idx - len(infra)]

    def _set_dispatch_mode(mode):
        key = _infra_key(mode)
        if key is None:
            raise AssertionError("_set_dispatch_mode is for infra modes; this one has no _mode_key")
        if _TLS.infra_modes.get(key) is not None:
            raise _mode_already_set(key)
        _TLS.infra_modes[key] = mode
        module._shim_note_dispatch_mode(1)

    def _get_dispatch_mode(mode_key):
        return _TLS.infra_modes.get(mode_key)

    def _unset_dispatch_mode(mode_key):
        mode = _TLS.infra_modes.pop(mode_key, None)
        if mode is not None:
            module._shim_note_dispatch_mode(-1)
        return mode

    def _only_lift_cpu_tensors():
        return _TLS.only_lift_cpu_tensors

    def _set_only_lift_cpu_tensors(value):
        _TLS.only_lift_cpu_tensors = bool(value)

    def _ensureCUDADeviceGuardSet():
        return None

    for fn in (_push_on_torch_dispatch_stack, _pop_torch_dispatch_stack, _len_torch_dispatch_stack,
               _get_dispatch_stack_at, _set_dispatch_mode, _get_dispatch_mode, _unset_dispatch_mode,
               _only_lift_cpu_tensors, _set_only_lift_cpu_tensors, _ensureCUDADeviceGuardSet):
        put(module, fn.__name__, _c_function(fn))


# --- inference mode ----------------------------------------------------------

def _install_inference_mode(module, put=_put):
    def read():
        query = getattr(module, "is_inference_mode_enabled", None)
        if query is not None and not _is_stub(query):
            return bool(query())
        return _TLS.inference_mode

    def write(value):
        _TLS.inference_mode = value
        setter = getattr(module, "_set_inference_mode_enabled", None)
        if setter is not None and not _is_stub(setter):
            setter(value)

    def grad_mode(value=None):
        query, setter = getattr(module, "is_grad_enabled", None), getattr(module, "_shim_set_grad_enabled", None)
        if query is None or setter is None or _is_stub(query) or _is_stub(setter):
            return None
        if value is None:
            return bool(query())
        setter(value)
        return None

    class _InferenceMode:
        # Entering sets inference mode to `mode` and grad mode to its
        # opposite (so inference_mode(False) turns grad mode on, even inside
        # no_grad); leaving restores both.
        def __init__(self, mode=True):
            self._mode = bool(mode)
            self._saved = []

        def __enter__(self):
            self._saved.append((read(), grad_mode()))
            write(self._mode)
            grad_mode(not self._mode)
            return self

        def __exit__(self, *exc):
            inference, grad = self._saved.pop()
            write(inference)
            if grad is not None:
                grad_mode(grad)
            return False

    def _is_inference_mode_enabled():
        return read()

    put(module, "_InferenceMode", _c_class(_InferenceMode))
    put(module, "_is_inference_mode_enabled", _c_function(_is_inference_mode_enabled))


# --- RAII guards -------------------------------------------------------------

_RAII_GUARDS = {
    "_DisableTorchDispatch": "suppresses the torch-dispatch mode stack for the block",
    "_DisableFuncTorch": "pops the functorch interpreter stack; there is none here",
    "_DisableAutocast": "turns off autocast; this build has no autocast dispatch key",
    "_AutoDispatchBelowAutograd": "excludes the autograd keys so a call lands on the backend directly",
    "_RestorePythonTLSSnapshot": "restores a saved dispatcher TLS snapshot",
    "_DisablePythonDispatcher": "turns off the Python dispatcher",
    "_EnablePythonDispatcher": "turns on the Python dispatcher",
    "_EnablePreDispatch": "routes through the PreDispatch key",
    "_PreserveDispatchKeyGuard": "saves and restores the whole TLS key state",
    "_SetExcludeDispatchKeyGuard": "sets one key's excluded bit for the block",
}

_KEY_STATE_GUARDS = ("_PreserveDispatchKeyGuard", "_ForceDispatchKeyGuard", "_ExcludeDispatchKeyGuard",
                     "_IncludeDispatchKeyGuard", "_SetExcludeDispatchKeyGuard")


def _guard_counts():
    counts = getattr(_TLS, "guards", None)
    if counts is None:
        counts = _TLS.guards = {}
    return counts


def _key_state_stack():
    stack = getattr(_TLS, "key_state", None)
    if stack is None:
        stack = _TLS.key_state = []
    return stack


def _raii_guard_class(module, name, role):
    key_state = name in _KEY_STATE_GUARDS
    suppresses = name == "_DisableTorchDispatch"

    def __init__(self, *args, **kwargs):
        pass

    def __enter__(self):
        counts = _guard_counts()
        counts[name] = counts.get(name, 0) + 1
        if key_state:
            _key_state_stack().append((_TLS.included, _TLS.excluded, _TLS.meta_in_tls_dispatch_include))
        if suppresses:
            push = getattr(module, "_shim_push_dispatch_suppression", None)
            if push is not None:
                push()
        return self

    def __exit__(self, *exc):
        counts = _guard_counts()
        if counts.get(name, 0) <= 0:
            raise RuntimeError("torch._C.{}: __exit__ without a matching __enter__ on this thread".format(name))
        counts[name] -= 1
        if key_state:
            _TLS.included, _TLS.excluded, _TLS.meta_in_tls_dispatch_include = _key_state_stack().pop()
        if suppresses:
            pop = getattr(module, "_shim_pop_dispatch_suppression", None)
            if pop is not None:
                pop()
        return False

    cls = type(name, (), {"__init__": __init__, "__enter__": __enter__, "__exit__": __exit__})
    return _c_class(cls, "torch._C.{} -- upstream {}.".format(name, role))


def _install_raii_guards(module, put=_put):
    for name, role in _RAII_GUARDS.items():
        put(module, name, _raii_guard_class(module, name, role))
