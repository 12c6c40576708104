# ---------------------------------------------------------------------------
# Accelerator and default-device functions, the `.to()` argument parser of
# torch._C._nn, and the MPS backend functions behind
# torch.backends.mps.is_built()/is_available() and torch.manual_seed.
# ---------------------------------------------------------------------------

_TO_COPY_REFUSAL = ".to() does not accept copy argument"


def _nn_parse_to(module, tensorbase):
    def _parse_to(*args, **kwargs):
        if len(args) > 4:
            raise TypeError("to() takes from 0 to 4 positional arguments but {} were given".format(len(args)))
        device, dtype, non_blocking, memory_format = None, None, False, None
        seen_bool = False
        for arg in args:
            if arg is None:
                continue
            if isinstance(arg, bool):
                if seen_bool:
                    raise RuntimeError(_TO_COPY_REFUSAL)
                seen_bool = True
                non_blocking = arg
            elif isinstance(arg, module.dtype):
                dtype = arg
            elif isinstance(arg, tensorbase):
                device, dtype = arg.device, arg.dtype
            elif isinstance(arg, (str, module.device)):
                device = module.device(arg)
            else:
                raise TypeError("to() received an invalid combination of arguments - got ({}) in torch._C "
                                "shim".format(type(arg).__name__))
        for name, value in kwargs.items():
            if name == "device":
                device = None if value is None else module.device(value)
            elif name == "dtype":
                dtype = value
            elif name == "memory_format":
                memory_format = value
            elif name == "non_blocking":
                non_blocking = bool(value)
            elif name == "copy":
                raise RuntimeError(_TO_COPY_REFUSAL)
            else:
                raise TypeError("to() got an unexpected keyword argument '{}' in torch._C shim".format(name))
        return device, dtype, non_blocking, memory_format

    _parse_to.__module__ = "torch._C._nn"
    return _parse_to


# The devices whose dense tensors hold the same kind of payload: a tensor on
# one may take the data of a tensor on another (a module moved between them
# keeps its Parameter objects).
_DENSE_DEVICE_TYPES = frozenset(("cpu", "mps"))


def _shallow_copy_compatible(a, b):
    """Whether tensor `a` may take `b`'s payload (Tensor.data = b): both quantized or both not, on the same kind
    of device or both on devices of dense tensors."""
    if bool(a.is_quantized) != bool(b.is_quantized):
        return False
    kind, other = a.device.type, b.device.type
    return kind == other or (kind in _DENSE_DEVICE_TYPES and other in _DENSE_DEVICE_TYPES)


# Swapping tensor objects (torch.utils.swap_tensors, which module conversion
# and load_state_dict use once torch.__future__'s swap flag is set) counts the
# owners of each tensor's payload and exchanges the payloads of two objects;
# this build has neither.
_SWAP_REFUSAL = (
    "not implemented in torch._C shim: {} -- swapping two tensor objects (torch.utils.swap_tensors, used by module "
    "conversion and load_state_dict after torch.__future__.set_swap_module_params_on_conversion(True)) needs "
    "TensorBase._use_count and torch._C._swap_tensor_impl, which this build does not have; leave the swap flag off "
    "and a module's parameters keep their objects as their data moves")


def _swap_flag_set():
    """Whether torch.__future__ asks module conversion to swap parameter objects."""
    future = sys.modules.get("torch.__future__")
    flag = getattr(future, "get_swap_module_params_on_conversion", None)
    return bool(flag()) if callable(flag) else False


def _install_swap_refusal(tensorbase):
    def _use_count(self):
        raise NotImplementedError(_SWAP_REFUSAL.format("TensorBase._use_count"))

    _use_count.__qualname__ = "TensorBase._use_count"
    _use_count._catches_torch_function = True
    if "_use_count" not in vars(tensorbase):
        tensorbase._use_count = _use_count


def _install_device(module, varfns, tensorbase):
    if not isinstance(getattr(module, "device", None), type):
        return
    cpu = module.device("cpu")
    module._get_default_device = _constant_function("torch._C._get_default_device", "cpu")
    module._get_accelerator = _constant_function("torch._C._get_accelerator", cpu)
    module._accelerator_getAccelerator = _constant_function("torch._C._accelerator_getAccelerator", None)

    def _has_compatible_shallow_copy_type(input, from_):
        if isinstance(input, tensorbase) and isinstance(from_, tensorbase):
            # Module conversion asks this of every parameter before it swaps
            # it: with the swap flag set, the conversion is refused here, by
            # name, rather than as the cause of a failed swap.
            if _swap_flag_set():
                raise NotImplementedError(_SWAP_REFUSAL.format("converting a module's parameters by swapping them"))
            return _shallow_copy_compatible(input, from_)
        raise NotImplementedError(
            "not implemented in torch._C shim: torch._has_compatible_shallow_copy_type on something that is not a "
            "TensorBase ({}, {}) -- upstream answers from the DispatchKeySet, which this shim does not have".format(
                type(input).__name__, type(from_).__name__))

    _has_compatible_shallow_copy_type.__module__ = "torch._C"
    _install_swap_refusal(tensorbase)
    if varfns is not None:
        setattr(varfns, "_has_compatible_shallow_copy_type", _has_compatible_shallow_copy_type)

    nn = getattr(module, "_nn", None)
    if nn is not None:
        nn._parse_to = _nn_parse_to(module, tensorbase)
        implemented = getattr(module, "_shim_nn_implemented", None)
        if not isinstance(implemented, list):
            implemented = module._shim_nn_implemented = []
        if "_parse_to" not in implemented:
            implemented.append("_parse_to")
            implemented.sort()

    generator = getattr(module, "Generator", None)
    if isinstance(generator, type):
        generator.device = property(lambda self: cpu)


def _install_mps_backend(module):
    module._has_mps = bool(module._mps_probe()["built"])

    def _mps_is_available():
        return bool(module._mps_probe()["available"])

    def _mps_get_default_generator(index=0):
        if not module._has_mps:
            raise NotImplementedError(
                "torch._C shim: _mps_get_default_generator on a build with no Metal -- torch._C._has_mps is False, "
                "so there is no mps device to have a generator for")
        if index != 0:
            raise NotImplementedError(
                "torch._C shim: _mps_get_default_generator(index={}) -- this build has one RNG stream (rng) and it "
                "is not indexed by device, so there is no per-device generator to return".format(index))
        return module.default_generator

    for fn in (_mps_is_available, _mps_get_default_generator):
        fn.__qualname__ = fn.__name__
        fn.__module__ = "torch._C"
        setattr(module, fn.__name__, fn)
