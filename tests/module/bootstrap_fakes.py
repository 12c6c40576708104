"""Stand-ins for the native classes the bootstrap's pure-Python pieces test against.

They let the resolver, fast path and surface helpers run on the bootstrap
loaded alone (tools/load_bootstrap.py), without the extension module.
"""
import math
import os
import sys
import types

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
from load_bootstrap import load_bootstrap  # noqa: E402

FLOATING = ("float32", "float64", "float16", "bfloat16")
COMPLEX = ("complex64", "complex128")
INTEGRAL = ("uint8", "int8", "int16", "int32", "int64")


class FakeDtype:
    def __init__(self, name):
        self.name = name
        self.is_floating_point = name in FLOATING
        self.is_complex = name in COMPLEX

    def __repr__(self):
        return "torch." + self.name


class FakeDevice:
    def __init__(self, type_):
        self.type = type_


class FakeLayout:
    pass


class FakeMemoryFormat:
    pass


class FakeGenerator:
    pass


def make_module(name="torch._C"):
    """A module object with the classes and dtype objects the resolver reads."""
    module = types.ModuleType(name)
    dtypes = {n: FakeDtype(n) for n in FLOATING + COMPLEX + INTEGRAL + ("bool",)}
    for n, d in dtypes.items():
        setattr(module, n, d)

    class TensorBase:
        def __init__(self, shape=(), dtype="float32", value=0, device="cpu"):
            self.shape = tuple(shape)
            self.dtype = dtypes[dtype] if isinstance(dtype, str) else dtype
            self.value = value
            self.device = FakeDevice(device)
            self.requires_grad = False

        def dim(self):
            return len(self.shape)

        def numel(self):
            return math.prod(self.shape)

        def __int__(self):
            return int(self.value)

        def __repr__(self):
            return "T{}".format(list(self.shape))

    module.TensorBase = TensorBase
    module.dtype = FakeDtype
    module.device = FakeDevice
    module.layout = FakeLayout
    module.memory_format = FakeMemoryFormat
    module.Generator = FakeGenerator
    module.calls = []

    def _aten_dispatch(key, *args, **kwargs):
        module.calls.append((key, args, kwargs))
        if key == "aten.scalar_tensor.default":
            return TensorBase((), kwargs.get("dtype", "float32"), args[0])
        return ("result", key)

    module._aten_dispatch = _aten_dispatch
    return module


def fresh_bootstrap(module):
    """The bootstrap loaded anew, its cells filled from `module` as install fills them."""
    boot = load_bootstrap()
    boot._fill_resolver_cells(module)
    return boot
