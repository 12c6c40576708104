"""Tensor subclasses' __torch_function__.

The operator door raises `_TorchFunctionPending` before it computes anything
when an operand (or a tensor in a list operand) is an instance of a subclass
whose __torch_function__ is not `_disabled_torch_function_impl`, on a thread
where the overrides are enabled; exact torch.Tensor operands cost the door one
type comparison. Every public function and member catches the signal and
hands its own call to `_handle_torch_function`: a torch-function mode first,
then the overriding arguments' types, subclasses before their superclasses,
otherwise left to right; if all of them answer NotImplemented the call is a
TypeError. The native properties of TensorBase hand a read on such an
instance to the same handler, with `TensorBase.<name>.__get__` as the
function. `has_torch_function` and its two forms answer the same question
in Python for torch's own Python functions.
"""
import functools
import inspect
import sys
import types


class _TorchFunctionPending(Exception):
    """An operand's type asks for its __torch_function__ (caught by the public entry that was called)."""


# The module's native state functions, bound by _install_torch_function.
def _is_torch_function_enabled():
    return True


def _is_torch_function_all_disabled():
    return False


def _shim_torch_function_state(*state):
    return 0


def _disabled_torch_function_impl(func, types, args=(), kwargs=None):
    return func(*args, **(kwargs or {}))


# torch.Tensor and torch.nn.Parameter once torch has them: exactly these types never override.
_EXACT_TENSOR_TYPES = [None, None]
# Values of these types never carry an override; the check skips them by type.
_NEVER_OVERRIDING = frozenset((int, float, bool, complex, str, type(None), tuple, list, dict, slice,
                               type(Ellipsis)))
# The operators whose public function (the one the overrides are handed) is the method they spell.
_OPERATOR_METHODS = {
    "__add__": "add", "__radd__": "add", "__iadd__": "add_", "__sub__": "sub", "__isub__": "sub_",
    "__mul__": "mul", "__rmul__": "mul", "__imul__": "mul_", "__truediv__": "div", "__div__": "div",
    "__idiv__": "div_", "__itruediv__": "div_", "__floordiv__": "floor_divide", "__ifloordiv__": "floor_divide_",
    "__mod__": "remainder", "__imod__": "remainder_", "__matmul__": "matmul", "__neg__": "neg", "__abs__": "abs",
    "__lt__": "lt", "__le__": "le", "__gt__": "gt", "__ge__": "ge", "__ne__": "ne",
    "__rand__": "bitwise_and", "__ror__": "bitwise_or", "__rxor__": "bitwise_xor",
    "__long__": "__int__", "__nonzero__": "__bool__"}


def _exact_tensor_types():
    cell = _EXACT_TENSOR_TYPES
    if cell[0] is None:
        torch = sys.modules.get("torch")
        tensor = getattr(torch, "Tensor", None) if torch is not None else None
        parameter = sys.modules.get("torch.nn.parameter")
        parameter = getattr(parameter, "Parameter", None) if parameter is not None else None
        if tensor is None or parameter is None:
            return tensor, parameter
        cell[0], cell[1] = tensor, parameter
    return cell[0], cell[1]


def _overrides(value):
    """Whether `value`'s type overrides __torch_function__ (exact Tensor and Parameter never do)."""
    t = type(value)
    if t in _NEVER_OVERRIDING:
        return False
    tensor, parameter = _exact_tensor_types()
    if t is tensor or t is parameter:
        return False
    return _type_overrides(t)


def _type_overrides(t):
    """Whether instances of `t` ask for its __torch_function__. A class that defines __torch_dispatch__ without
    defining __torch_function__ too has its overrides switched off, as upstream's tensor metaclass switches them
    off when it makes such a class."""
    for c in t.__mro__:
        d = c.__dict__
        if "__torch_function__" in d:
            return getattr(t, "__torch_function__", None) is not _disabled_torch_function_impl
        if "__torch_dispatch__" in d:
            return False
    return False


def _relevant(args, kwargs):
    """The arguments the overrides are looked for in, as a list of runs: each argument alone, and the items of a
    list or tuple one."""
    runs = [a if type(a) in (list, tuple) else (a,) for a in args]
    if kwargs:
        runs += [a if type(a) in (list, tuple) else (a,) for a in kwargs.values()]
    return runs


def _overloaded_args(runs):
    """The overriding values of `runs` (a list of sequences, as `_relevant` gives), one per type, subclasses
    before their superclasses, otherwise in order. The types met are gathered at C speed (a list of a million
    numbers is read once, not walked in Python); only an overriding type's first value is looked for."""
    if not _is_torch_function_enabled():
        return []
    kinds = {}  # every type met, in the order first met: whether one overrides depends on its type alone
    for run in runs:
        kinds.update(dict.fromkeys(map(type, run)))
    tensor, parameter = _exact_tensor_types()
    out = []
    for t in kinds:
        if t in _NEVER_OVERRIDING or t is tensor or t is parameter or not _type_overrides(t):
            continue
        v = next(v for run in runs for v in run if type(v) is t)
        index = len(out)
        for i, old in enumerate(out):
            if issubclass(t, type(old)):
                index = i
                break
        out.insert(index, v)
    return out


def _public_name(public):
    name = getattr(public, "__name__", None) or type(public).__name__
    qual = getattr(public, "__qualname__", "") or ""
    if qual.startswith("TensorBase.") or qual.startswith("Tensor."):
        return "torch.Tensor." + name
    module = getattr(public, "__module__", None)
    if module in (None, "torch._C._VariableFunctions", "torch._C"):
        module = "torch"
    return "{}.{}".format(module, name)


def _handle_torch_function(public, args, kwargs):
    """Calls `public(*args, **kwargs)`'s overrides: the innermost mode, then the overriding arguments' types."""
    kwargs = {} if kwargs is None else kwargs
    overloaded = _overloaded_args(_relevant(args, kwargs))
    types = tuple(type(a) for a in overloaded)
    if _is_torch_function_mode_enabled():
        mode = _MODE_STACK.pop()
        try:
            result = mode.__torch_function__(public, types, args, kwargs)
        finally:
            _MODE_STACK.append(mode)
        if result is not NotImplemented:
            return result
    for a in overloaded:
        result = type(a).__torch_function__(public, types, args, kwargs)
        if result is not NotImplemented:
            return result
    lines = "".join("  - {}{}\n".format("tensor subclass " if _is_tensor_instance(a) else "", type(a))
                    for a in overloaded)
    raise TypeError("Multiple dispatch failed for '{}'; all __torch_function__ handlers returned "
                    "NotImplemented:\n\n{}\nFor more information, try re-running with "
                    "TORCH_LOGS=not_implemented".format(_public_name(public), lines))


def _is_tensor_instance(value):
    base = _C_TENSORBASE[0]
    return base is not None and isinstance(value, base)


def _handle_member(name, args, kwargs):
    """The overrides of the TensorBase member `name` called with `args` (the receiver first)."""
    return _handle_torch_function(getattr(_C_TENSORBASE[0], _OPERATOR_METHODS.get(name, name)), args, kwargs)


def _has_torch_function(args):
    """Whether a torch-function mode is active or a value of `args` overrides __torch_function__."""
    if not isinstance(args, (tuple, list)):
        try:
            args = tuple(args)
        except TypeError:
            raise TypeError("expected a sequence") from None
    if _is_torch_function_mode_enabled():
        return True
    return _is_torch_function_enabled() and any(_overrides(a) for a in args)


def _has_torch_function_unary(value):
    if _is_torch_function_mode_enabled():
        return True
    return _is_torch_function_enabled() and _overrides(value)


def _has_torch_function_variadic(*args):
    if _is_torch_function_mode_enabled():
        return True
    return _is_torch_function_enabled() and any(_overrides(a) for a in args)


def _is_torch_function_mode_enabled():
    return bool(_MODE_STACK) and not _is_torch_function_all_disabled()


def _mode_takes(name, entry, args, kwargs):
    """Whether an active torch-function mode is handed the table call `name(*args, **kwargs)`: a call whose
    arguments bind no overload raises its TypeError (an operator answers NotImplemented) without reaching the
    mode. The binding reads the operands with the modes switched off."""
    old = _shim_torch_function_state(2)
    try:
        entry.resolve(args, _strip_python_only_kwargs(name, kwargs)[0])
    except TypeError:
        return False
    except Exception:
        return True
    finally:
        _shim_torch_function_state(old)
    return True


class DisableTorchFunctionSubclass:
    """Within it, subclasses' __torch_function__ overrides are not consulted on this thread (modes still are)."""

    __slots__ = ("_old",)

    def __enter__(self):
        self._old = _shim_torch_function_state()
        if self._old == 0:
            _shim_torch_function_state(1)
        return self

    def __exit__(self, exc_type, exc, tb):
        _shim_torch_function_state(self._old)
        return False


class DisableTorchFunction:
    """Within it, neither subclasses' __torch_function__ overrides nor torch-function modes are consulted."""

    __slots__ = ("_old",)

    def __enter__(self):
        self._old = _shim_torch_function_state(2)
        return self

    def __exit__(self, exc_type, exc, tb):
        _shim_torch_function_state(self._old)
        return False


def _forwarding_parts(fn):
    """(parameters, call arguments, handler args, handler kwargs) source texts of a wrapper with `fn`'s own
    parameters, so that a call is forwarded without packing its arguments; None when `fn` takes parameters
    another way (positional-only ones)."""
    code = fn.__code__
    if code.co_posonlyargcount:
        return None
    names = code.co_varnames
    n, k = code.co_argcount, code.co_kwonlyargcount
    positional, keyword = list(names[:n]), list(names[n:n + k])
    at = n + k
    star = names[at] if code.co_flags & inspect.CO_VARARGS else None
    at += 1 if star else 0
    double = names[at] if code.co_flags & inspect.CO_VARKEYWORDS else None
    params = positional + (["*" + star] if star else (["*"] if keyword else [])) + keyword
    params += ["**" + double] if double else []
    call = positional + (["*" + star] if star else []) + ["{0}={0}".format(w) for w in keyword]
    call += ["**" + double] if double else []
    args = "({},)".format(", ".join(positional)) if positional else "()"
    if star:
        args = "{} + {}".format(args, star)
    kwargs = "{" + ", ".join("{0!r}: {0}".format(w) for w in keyword) + "}"
    if double:
        kwargs = "{{**{}, **{}}}".format(kwargs, double)
    return ", ".join(params), ", ".join(call), args, kwargs


_GUARD_SOURCE = """
def _make(_tf_fn, _tf_handle, _tf_pending, _tf_first, _tf_exact, _tf_type, _tf_modes, _tf_mode_on, _tf_check):
    def _tf_entry({params}):
        {check}
        if _tf_modes and _tf_mode_on():
            return _tf_handle({args}, {kwargs})
        {first}
        try:
            return _tf_fn({call})
        except _tf_pending:
            return _tf_handle({args}, {kwargs})
    return _tf_entry
"""


def _guarded(fn, handle, first_check):
    """`fn` with the door's signal caught: handle(args, kwargs) answers the call then, and before `fn` runs while
    a torch-function mode is active. With `first_check`, a first argument whose type overrides __torch_function__
    goes to handle() before `fn` runs too. A function with an `_argument_check` (called with the arguments) has
    them checked before anything sees the call: what binds no signature raises there, as upstream's binder does."""
    parts = _forwarding_parts(fn) if isinstance(fn, types.FunctionType) else None
    argument_check = getattr(fn, "_argument_check", None)
    if parts is None or not parts[0]:
        def entry(*args, **kwargs):
            if argument_check is not None:
                argument_check(*args, **kwargs)
            if _MODE_STACK and _is_torch_function_mode_enabled():
                return handle(args, kwargs)
            if first_check and args and _tf_first(args[0]):
                return handle(args, kwargs)
            try:
                return fn(*args, **kwargs)
            except _TorchFunctionPending:
                return handle(args, kwargs)
    else:
        params, call, args, kwargs = parts
        first = fn.__code__.co_varnames[0]
        handle = _as_called(fn, handle)
        check = ("if _tf_type({0}) is not _tf_exact[0] and _tf_first({0}):\n            return _tf_handle({1}, {2})".format(
                 first, args, kwargs)
                 if first_check and fn.__code__.co_argcount else "pass")
        namespace = {}
        arguments = "_tf_check({})".format(call) if argument_check is not None else "pass"
        exec(_GUARD_SOURCE.format(params=params, check=arguments, first=check, call=call, args=args, kwargs=kwargs),
             namespace)
        entry = namespace["_make"](fn, handle, _TorchFunctionPending, _tf_first, _EXACT_TENSOR_TYPES, type,
                                   _MODE_STACK, _is_torch_function_mode_enabled, argument_check)
        entry.__defaults__ = fn.__defaults__
        entry.__kwdefaults__ = fn.__kwdefaults__
    functools.update_wrapper(entry, fn, assigned=("__module__", "__name__", "__qualname__", "__doc__"), updated=())
    return entry


def _as_called(fn, handle):
    """`handle` handed the arguments as the caller spelled them: the wrapper of `fn` forwards every parameter,
    so trailing positional ones and keyword-only ones still holding their default are left out again."""
    code = fn.__code__
    count, defaults, kwdefaults = code.co_argcount, fn.__defaults__ or (), fn.__kwdefaults__ or {}
    first_default = count - len(defaults)

    def trimmed(args, kwargs):
        if len(args) == count:
            n = count
            while n > first_default and args[n - 1] is defaults[n - 1 - first_default]:
                n -= 1
            args = args[:n]
        if kwdefaults:
            kwargs = {k: v for k, v in kwargs.items() if k not in kwdefaults or v is not kwdefaults[k]}
        return handle(args, kwargs)
    return trimmed


def _tf_first(value):
    """Whether a receiver asks for its type's __torch_function__ (exact tensors answer at the first test)."""
    return type(value) is not _EXACT_TENSOR_TYPES[0] and _is_torch_function_enabled() and _overrides(value)


def _with_torch_function(fn, public):
    """`fn` with the door's signal caught: the call goes to the overrides of `public()`."""
    return _guarded(fn, lambda args, kwargs: _handle_torch_function(public(), args, kwargs), False)


def _member_with_torch_function(fn, name):
    """A hand-written TensorBase member: a receiver whose type overrides __torch_function__ hands the call to the
    overrides before the member runs (it may answer without reaching the door), and the door's signal is caught.
    A subscript's index and value are looked at first too: the walk reads them before any door call."""
    def handle(args, kwargs):
        return _handle_member(name, args, kwargs)

    if name not in ("__getitem__", "__setitem__"):
        return _guarded(fn, handle, True)

    def subscript(self, *args):
        if (_MODE_STACK and _is_torch_function_mode_enabled()) or _tf_first(self) or \
                _overloaded_args(_relevant(args, None)):
            return handle((self,) + args, {})
        try:
            return fn(self, *args)
        except _TorchFunctionPending:
            return handle((self,) + args, {})
    functools.update_wrapper(subscript, fn, assigned=("__module__", "__name__", "__qualname__", "__doc__"),
                             updated=())
    return subscript


def _property_with_torch_function(prop, name):
    """A TensorBase property whose getter consults an active torch-function mode and the receiver's override
    first, and whose setter an active mode."""
    getter = prop.fget

    def fget(self):
        if (_MODE_STACK and _is_torch_function_mode_enabled()) or (
                type(self) is not _EXACT_TENSOR_TYPES[0] and _overrides(self) and _is_torch_function_enabled()):
            return _handle_torch_function(getattr(_C_TENSORBASE[0], name).__get__, (self,), {})
        try:
            return getter(self)
        except _TorchFunctionPending:
            return _handle_torch_function(getattr(_C_TENSORBASE[0], name).__get__, (self,), {})
    functools.update_wrapper(fget, getter, updated=())
    setter = prop.fset
    if setter is None:
        return property(fget, None, prop.fdel, prop.__doc__)

    # A write while a torch-function mode is active goes to the mode, with `TensorBase.<name>.__set__`.
    def fset(self, value):
        if _MODE_STACK and _is_torch_function_mode_enabled():
            _handle_torch_function(getattr(_C_TENSORBASE[0], name).__set__, (self, value), {})
            return
        setter(self, value)
    functools.update_wrapper(fset, setter, updated=())
    return property(fget, fset, prop.fdel, prop.__doc__)


# Members Python itself calls while making, copying or dropping a tensor: they stay as they are.
_UNGUARDED_MEMBERS = frozenset(("__new__", "__init__", "__init_subclass__", "__del__", "__getattribute__",
                                "__getattr__", "__setattr__", "__delattr__", "__class_getitem__",
                                "__torch_function__", "__torch_dispatch__"))


def _guard_members(tensorbase):
    """Catches the signal in every hand-written TensorBase member and property (the table members catch it
    themselves)."""
    for name, value in list(vars(tensorbase).items()):
        if name in _UNGUARDED_MEMBERS:
            continue
        if isinstance(value, types.FunctionType) and not getattr(value, "_catches_torch_function", False):
            setattr(tensorbase, name, _member_with_torch_function(value, name))
        elif type(value) is property and isinstance(value.fget, types.FunctionType):
            setattr(tensorbase, name, _property_with_torch_function(value, name))


def _guard_functions(holder):
    """The same for the hand-written functions of a function holder (an object or a submodule)."""
    for name, value in list(vars(holder).items()):
        if name.startswith("__") or not isinstance(value, types.FunctionType):
            continue
        if getattr(value, "_catches_torch_function", False):
            continue
        # A function without parameters (is_grad_enabled) takes no operand
        # that could override it, and stays the very object torch._C holds.
        code = value.__code__
        if not (code.co_argcount or code.co_kwonlyargcount or code.co_flags & (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS)):
            continue
        guarded = _with_torch_function(value, lambda name=name: getattr(holder, name))
        # One attribute dictionary for both: what a mode is handed (`_face`)
        # is the public function, also once a direct one stands in front.
        guarded.__dict__ = value.__dict__
        if value.__dict__.get("_face") is value:
            value._face = guarded
        setattr(holder, name, guarded)


def _install_torch_function(module, varfns, tensorbase):
    """Installs has_torch_function and the Disable contexts, and guards the hand-written entries."""
    global _is_torch_function_enabled, _is_torch_function_all_disabled, _shim_torch_function_state
    global _disabled_torch_function_impl
    _is_torch_function_enabled = module._is_torch_function_enabled
    _is_torch_function_all_disabled = module._is_torch_function_all_disabled
    _shim_torch_function_state = module._shim_torch_function_state
    _disabled_torch_function_impl = module._disabled_torch_function_impl
    for fn in (_has_torch_function, _has_torch_function_unary, _has_torch_function_variadic,
               _is_torch_function_mode_enabled):
        fn.__module__ = "torch._C"
        fn.__qualname__ = fn.__name__
        setattr(module, fn.__name__, fn)
    for cls in (DisableTorchFunctionSubclass, DisableTorchFunction):
        cls.__module__ = "torch._C"
        cls.__qualname__ = cls.__name__
        setattr(module, cls.__name__, cls)
    module._shim_install_torch_function_gate(_TorchFunctionPending, _handle_torch_function, _type_overrides)
    _guard_members(tensorbase)
    _guard_functions(varfns)
    for sub in ("_nn", "_fft", "_linalg", "_special"):
        holder = getattr(module, sub, None)
        if isinstance(holder, types.ModuleType):
            _guard_functions(holder)
