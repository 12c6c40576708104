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
