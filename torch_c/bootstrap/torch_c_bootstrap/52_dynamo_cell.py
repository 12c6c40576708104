# ---------------------------------------------------------------------------
# The dynamo cell: torch._C._dynamo.guards carries one process-wide flag,
# whether any active mode does not ignore compile internals. Upstream's
# TorchDispatchMode writes it on every enter and exit.
# ---------------------------------------------------------------------------
import sys
import types


def _install_dynamo_bool(module, put=None):
    name = module.__name__ + "._dynamo.guards"
    guards = sys.modules.get(name)
    if guards is None:
        guards = types.ModuleType(name)
        guards.__path__ = []
        _attach_module_catchall(guards)
        sys.modules[name] = guards
    dynamo = getattr(module, "_dynamo", None)
    if dynamo is not None:
        dynamo.guards = guards
    cell = [False]

    def set_is_in_mode_without_ignore_compile_internals(value):
        cell[0] = bool(value)

    def is_in_mode_without_ignore_compile_internals():
        return cell[0]

    for fn in (set_is_in_mode_without_ignore_compile_internals, is_in_mode_without_ignore_compile_internals):
        fn.__qualname__ = name + "." + fn.__name__
        setattr(guards, fn.__name__, fn)


_COMPILED_AUTOGRAD_UNAVAILABLE = (
    "compiled autograd is not available in this build: it compiles the backward graph with torch.compile, "
    "which this build does not have (see torch.compile). Backward runs on the eager tape.")


def _install_compiled_autograd(module, put=None):
    """The compiled-autograd and saved-tensor tracing switches, which hold their 'off' state: no compiler can be
    installed (refused by name), so there is never a cache to clear. What torch._dynamo.reset() touches is then a
    harmless no-op, as it is upstream in a process that never compiled."""
    dynamo = getattr(module, "_dynamo", None)
    autograd = getattr(module, "_autograd", None)
    compiled = getattr(dynamo, "compiled_autograd", None) if dynamo is not None else None
    if compiled is not None:
        dynamic_cell = [False]
        name = compiled.__name__

        def set_autograd_compiler(autograd_compiler, dynamic):
            if autograd_compiler is not None:
                raise NotImplementedError(_COMPILED_AUTOGRAD_UNAVAILABLE)
            previous = dynamic_cell[0]
            dynamic_cell[0] = bool(dynamic)
            return (None, previous)

        def set_verbose_logger(verbose_logger):
            return True

        def clear_cache():
            return None

        def is_cache_empty():
            return True

        for fn in (set_autograd_compiler, set_verbose_logger, clear_cache, is_cache_empty):
            fn.__qualname__ = name + "." + fn.__name__
            setattr(compiled, fn.__name__, fn)
    if autograd is not None:
        tracing_cell = [False]

        def _saved_tensors_hooks_set_tracing(is_tracing):
            previous = tracing_cell[0]
            tracing_cell[0] = bool(is_tracing)
            return previous

        _saved_tensors_hooks_set_tracing.__qualname__ = autograd.__name__ + "._saved_tensors_hooks_set_tracing"
        autograd._saved_tensors_hooks_set_tracing = _saved_tensors_hooks_set_tracing
