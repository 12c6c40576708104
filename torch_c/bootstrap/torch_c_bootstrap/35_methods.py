"""Table-driven TensorBase methods and operator dunders.

Each member binds its call against its method-table entry (the receiver is
argument 0 and binds to each schema's `self`) and sends the chosen operator
key through the operator door. An operator dunder whose call binds nothing
returns NotImplemented, so Python falls back to the reflected operation or,
for comparisons, to identity; `==` first reads a NumPy array as a tensor.
"""


def _is_numeric_array(value):
    """Whether `value` is a NumPy array of numbers (not of text or objects)."""
    t = type(value)
    return t.__module__ == "numpy" and t.__name__ == "ndarray" and value.dtype.kind not in "USOV"


def _tensor_method(name, dispatch, entry):
    """The TensorBase member `name` served by the method-table entry `entry`."""
    is_dunder = name.startswith("__") and name.endswith("__")
    keyword_paths = _KeywordPaths(name, entry, True)

    def method(self, *args, **kwargs):
        call = (self,) + args
        if _MODE_STACK and _is_torch_function_mode_enabled() and _mode_takes(name, entry, call, kwargs):
            return _member_overrides(name, is_dunder, call, kwargs)
        # The door raises _TorchFunctionPending before computing when an
        # operand's type overrides __torch_function__.
        try:
            if not method._compiled:
                _compile_fast_path(method, name, entry, dispatch, True)
            if kwargs:
                if not is_dunder and not _CAPTURE_ACTIVE():
                    result = keyword_paths[tuple(kwargs)](call, kwargs)
                    if result is not NotImplemented:
                        return result
                if "out" in kwargs and not is_dunder:
                    # A member writes no out= tensor, not even out=None.
                    raise TypeError("{}() got an unexpected keyword argument 'out'".format(name))
                bound_kwargs, requires_grad = _strip_python_only_kwargs(name, kwargs)
            else:
                if not _CAPTURE_ACTIVE():
                    result = method._fast(call)
                    if result is not NotImplemented:
                        return result
                bound_kwargs, requires_grad = kwargs, False
            try:
                key, bound = entry.resolve(call, bound_kwargs)
            except TypeError:
                if name == "__eq__" and len(args) == 1 and _is_numeric_array(args[0]):
                    # `==` reads a NumPy array as a tensor (upstream's other
                    # operators leave an array to NumPy).
                    return method(self, _new_from_data(_PY_DTYPE_MODULE[0], args[0], None, None,
                                                       keep_array_layout=True))
                if _overloaded_args(_relevant(call, kwargs)):
                    raise _TorchFunctionPending() from None
                if is_dunder:
                    return NotImplemented
                raise
            out = dispatch(key, **bound)
        except _TorchFunctionPending:
            return _member_overrides(name, is_dunder, call, kwargs)
        if method._tuple:
            out = _as_tuple(out)
        if requires_grad:
            return _apply_requires_grad(out)
        return out

    method._catches_torch_function = True
    method._compiled = False
    method._fast = None
    method._keyword_paths = keyword_paths
    method.__name__ = name
    method.__qualname__ = "TensorBase." + name
    return method


def _member_overrides(name, is_dunder, call, kwargs):
    """The overrides of a table member's call; an operator whose overrides all decline answers
    NotImplemented, so Python tries the reflected operation."""
    if not is_dunder:
        return _handle_member(name, call, kwargs)
    try:
        return _handle_member(name, call, kwargs)
    except TypeError:
        return NotImplemented
