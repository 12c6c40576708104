"""torch.<name> functions, their compiled positional fast path, and the torch-function mode stack.

On its first call each table-driven function generates a specialised Python
function that tests the call's positional arguments against the overload
table's candidates with precomputed predicates and calls the operator door
positionally; calls with keywords, calls during a capture and calls the fast
path declines take the general resolver.
"""

# The torch-function mode stack, innermost last: until install a list, then
# the module's sequence whose every operation reads the calling thread's own
# stack (upstream's stack is per thread too).
_MODE_STACK = []


def _capture_inactive():
    return False


# Whether the calling thread records a capture; install rebinds it to the module's query.
_CAPTURE_ACTIVE = _capture_inactive

_OVERLOAD_TABLE_SOURCE = "torch_c/bootstrap/overloads.json"


def _through_torch_function_modes(func, args, kwargs):
    """Calls the innermost mode's __torch_function__ with that mode popped for the duration."""
    mode = _MODE_STACK.pop()
    try:
        return mode.__torch_function__(func, (), args, kwargs if kwargs is not None else {})
    finally:
        _MODE_STACK.append(mode)


def _fast_symint_coerce(value):
    tensor_base = _C_TENSORBASE[0]
    if tensor_base is not None and isinstance(value, tensor_base):
        return _symint_from_tensor(value)
    return value


def _fast_symint_list_coerce(value, bool_tensors=False):
    if isinstance(value, (list, tuple)):
        return _coerce_symint_list(value, bool_tensors)
    return value


def _fast_int_list_coerce(value):
    """An int (not SymInt) list: a bool tensor in it reads as 0 or 1."""
    return _fast_symint_list_coerce(value, True)


def _fast_sized_list_coerce(value):
    if type(value) is int:
        return (_int64(value),)
    return _fast_symint_list_coerce(value)


def _fast_sized_int_list_coerce(value):
    if type(value) is int:
        return (_int64(value),)
    return _fast_int_list_coerce(value)


def _arm_entry(entry):
    if not entry._armed:
        entry._arm()


def _returns_tensor_list(entry):
    """Whether an overload of the entry returns a list of tensors: the Python
    functions and methods hand it back as a tuple, as upstream's do (the
    operator overloads under torch.ops keep the list)."""
    return any(str(r.type).startswith("Tensor") and str(r.type).endswith("[]")
               for s in entry.schemas for r in s.returns)


def _as_tuple(result):
    return tuple(result) if type(result) is list else result


def _fast_coerce_expr(plan, expr):
    ints = "I" if plan.base == "int" else ""
    if plan.sized_int_list:
        return "(({0},) if type({0}) is int and -_L <= {0} < _L else _SLC{1}({0}))".format(expr, ints)
    if plan.int_list:
        return "_LC{}({})".format(ints, expr)
    if plan.scalar_int:
        return "({0} if type({0}) is int else _SC({0}))".format(expr)
    return expr


def _current_door():
    """The operator door of the module being built (`_C` while it initialises) or of torch._C; None before it exists."""
    for name in ("_C", "torch._C"):
        m = sys.modules.get(name)
        door = getattr(m, "_aten_dispatch", None) if m is not None else None
        if door is not None:
            return door
    return None


def _predicate_tests(entry, namespace):
    """`test(plan, expr)`: the source of the test of `expr` against an argument plan of `entry`, with each
    predicate it uses put in `namespace` once."""
    checker = entry._checker_source()
    namespace["_TB"] = checker.tensor_base
    predicate_names = {}

    def test(plan, expr):
        if plan.base == "Tensor" and not plan.is_list and not plan.optional:
            return "isinstance({}, _TB)".format(expr)
        if not plan.is_list and (plan.base == "bool" or checker.classes.get(plan.base) is not None):
            # A single value of a bool or label type: the predicate's own test, written out.
            if plan.base == "bool":
                inner = "{0} is True or {0} is False".format(expr)
            else:
                class_name = "_C" + plan.base
                namespace[class_name] = checker.classes[plan.base]
                inner = ("isinstance({0}, ({1}, str))" if plan.base == "Device" else "isinstance({0}, {1})").format(
                    expr, class_name)
            return "({} is None or {})".format(expr, inner) if plan.optional else "({})".format(inner)
        name = predicate_names.get(id(plan.predicate))
        if name is None:
            name = predicate_names[id(plan.predicate)] = "_P{}".format(len(predicate_names))
            namespace[name] = plan.predicate
        if plan.scalar_int or plan.sized_int_list:
            # A plain int passes either predicate without the call.
            return "(type({0}) is int or {1}({0}))".format(expr, name)
        return "{}({})".format(name, expr)
    return test


def _fast_path_source(entry, is_method, namespace):
    """The source of `_fast(args)` for `entry`; fills `namespace` with the globals it uses."""
    skip = 1 if is_method else 0
    test = _predicate_tests(entry, namespace)

    door = _current_door()
    if door is not None:
        # The module is complete by the first call: the door is bound once, not looked up per call.
        namespace["door"] = door
        lines = ["def _fast(args):"]
    else:
        lines = [
            "def _fast(args):",
            "    door = _current_door()",
            "    if door is None:",
            "        return _NI",
        ]
    lines.append("    n = len(args){}".format(" - 1" if is_method else ""))
    wrap = ""
    if _returns_tensor_list(entry):
        namespace["_TU"] = _as_tuple
        wrap = "_TU("
    for index, (plan, key) in enumerate(entry._candidates):
        if any(p.kwarg_only and not p.has_default for p in plan.arguments):
            continue
        key_name = "_K{}".format(index)
        namespace[key_name] = key
        if is_method and key in _WRAPPED_NUMBER_KEY_ALIAS:
            namespace["_WK"] = _wrapped_number_key
            key_name = "_WK({}, args)".format(key_name)
        if plan.varargs_intlist:
            if is_method:
                lines.append("    if n > 1 and type(args[1]) is int:")
                lines.append("        return {}door({}, args[0], tuple(args[1:])){}".format(wrap, key_name, wrap and ")"))
            else:
                lines.append("    if n > 0 and type(args[0]) is int:")
                lines.append("        return {}door({}, tuple(args)){}".format(wrap, key_name, wrap and ")"))
        for count in range(plan.n_positional - skip, -1, -1):
            if any(not p.has_default for p in plan.positional[skip + count:]):
                break
            tests = ["n == {}".format(count)]
            if key in _UNBOUNDED_CLAMP_KEY_ALIAS:
                # A clamp without a bound is the scalar overload's, further down.
                unbounded = ["args[{}] is None".format(i) for i in range(1, skip + count)] or ["True"]
                tests.append("not ({})".format(" and ".join(unbounded)))
            values = []
            for i in range(skip + count):
                expr = "args[{}]".format(i)
                tests.append(test(plan.positional[i], expr))
                values.append(_fast_coerce_expr(plan.positional[i], expr))
            lines.append("    if {}:".format(" and ".join(tests)))
            lines.append("        return {}door({}){}".format(wrap, ", ".join([key_name] + values), wrap and ")"))
    lines.append("    return _NI")
    return "\n".join(lines) + "\n"


def _compile_fast_path(fn, name, entry, dispatch, is_method):
    """Generates `fn._fast`, the positional fast path of `entry`, and sets `fn._compiled`."""
    _arm_entry(entry)
    namespace = {
        "_current_door": _current_door,
        "_NI": NotImplemented,
        "_SC": _fast_symint_coerce,
        "_LC": _fast_symint_list_coerce,
        "_SLC": _fast_sized_list_coerce,
        "_LCI": _fast_int_list_coerce,
        "_SLCI": _fast_sized_int_list_coerce,
        "_L": _INT64_LIMIT,
    }
    source = _fast_path_source(entry, is_method, namespace)
    exec(compile(source, "<fast path of {}>".format(name), "exec"), namespace)
    fn._fast = namespace["_fast"]
    fn._tuple = _returns_tensor_list(entry)
    fn._compiled = True


def _torch_level_function(name, dispatch, overloads):
    """The torch.<name> function: resolves the call to an operator key and dispatches it."""
    entry = overloads.get(name)
    if entry is None:
        message = ("not implemented in torch._C shim: torch.{}(...) -- overload resolution has no table entry "
                   "for this op ({}); call torch.ops.aten.{}.<overload>, which carries the overload and reaches "
                   "the same dispatcher".format(name, _OVERLOAD_TABLE_SOURCE, name))

        def function(*args, **kwargs):
            if _MODE_STACK and not _is_torch_function_all_disabled():
                return _through_torch_function_modes(function, args, kwargs)
            raise NotImplementedError(message)
    else:
        keyword_paths = _KeywordPaths(name, entry, False)

        def function(*args, **kwargs):
            if _MODE_STACK and not _is_torch_function_all_disabled() and _mode_takes(name, entry, args, kwargs):
                return _handle_torch_function(function._face, args, kwargs)
            # The door raises _TorchFunctionPending before computing when an
            # operand's type overrides __torch_function__.
            try:
                if not function._compiled:
                    _compile_fast_path(function, name, entry, dispatch, False)
                if kwargs:
                    if not _CAPTURE_ACTIVE():
                        result = keyword_paths[tuple(kwargs)](args, kwargs)
                        if result is not NotImplemented:
                            return result
                    bound_kwargs, requires_grad = _strip_python_only_kwargs(name, kwargs)
                else:
                    if not _CAPTURE_ACTIVE():
                        result = function._fast(args)
                        if result is not NotImplemented:
                            return result
                    bound_kwargs, requires_grad = kwargs, False
                key, bound = entry.resolve(args, bound_kwargs)
                out = dispatch(key, **bound)
            except _TorchFunctionPending:
                return _handle_torch_function(function._face, args, kwargs)
            except TypeError:
                # A value of another type that overrides __torch_function__ binds to no overload.
                if _overloaded_args(_relevant(args, kwargs)):
                    return _handle_torch_function(function._face, args, kwargs)
                raise
            if function._tuple:
                out = _as_tuple(out)
            if requires_grad:
                return _apply_requires_grad(out)
            return out

        function._compiled = False
        function._fast = None
        function._keyword_paths = keyword_paths
        function._catches_torch_function = True
        # What a torch-function mode is handed as the function: this one, or
        # the direct function installed in front of it.
        function._face = function
    function.__name__ = name
    function.__qualname__ = name
    return function


def _push_on_torch_function_stack(mode):
    _MODE_STACK.append(mode)


def _pop_torch_function_stack():
    if not _MODE_STACK:
        raise RuntimeError("torch._C shim: pop from an empty torch function mode stack")
    return _MODE_STACK.pop()


def _len_torch_function_stack():
    return len(_MODE_STACK)


def _get_function_stack_at(index):
    return _MODE_STACK[index]


def _install_torch_function_modes(module):
    """Installs the torch-function mode stack functions."""
    global _MODE_STACK
    # (A module without the native stack keeps the list.)
    _MODE_STACK = getattr(module, "_shim_function_mode_stack", _MODE_STACK)
    for fn in (_push_on_torch_function_stack, _pop_torch_function_stack, _len_torch_function_stack,
               _get_function_stack_at):
        fn.__module__ = "torch._C"
        fn.__qualname__ = fn.__name__
        setattr(module, fn.__name__, fn)
    module._shim_profiler_markers = sorted(globals().get("_PROFILER_MARKERS", ()))
