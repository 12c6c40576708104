# ---------------------------------------------------------------------------
# What the torch package asks about the dispatcher and the build before it
# traces or runs a model: kernel predicates, the convolution backend, which
# operators let numbers bind to tensor parameters, autocast state and the
# getters and setters behind torch.backends.<name>.flags(). The answers are
# facts of this build: no autocast key, no cuDNN/MKLDNN/NNPACK/oneDNN, one
# convolution path and no memory-format tag on tensors. A setter accepts the
# value its getter reports (so save/restore round trips work) and refuses
# every other value.
# ---------------------------------------------------------------------------
import enum

_SHIM_COMPUTED_KERNEL_KEYS = ("Meta", "CPU")

_CONV_BACKENDS = (
    ("CudaDepthwise2d", 0), ("CudaDepthwise3d", 1), ("Cudnn", 2), ("CudnnTranspose", 3), ("Empty", 4),
    ("Miopen", 5), ("MiopenDepthwise", 6), ("MiopenTranspose", 7), ("Mkldnn", 8), ("MkldnnEmpty", 10),
    ("NnpackSpatial", 11), ("Overrideable", 12), ("Slow2d", 13), ("Slow3d", 14), ("SlowDilated2d", 15),
    ("SlowDilated3d", 16), ("SlowTranspose2d", 17), ("SlowTranspose3d", 18), ("Winograd3x3Depthwise", 19),
    ("Xnnpack2d", 20), ("Mps", 21), ("MpsTranspose,", 22))
_ConvBackend = enum.Enum("_ConvBackend", _CONV_BACKENDS)
_ConvBackend.__str__ = lambda self: "_ConvBackend." + self.name
_ConvBackend.__repr__ = lambda self: f"<_ConvBackend.{self.name}: {self.value}>"
_ConvBackend.__module__ = "torch._C"
_ConvBackend.__qualname__ = "_ConvBackend"


def _install_arg_parser_predicates(module):
    def _should_allow_numbers_as_tensors(name):
        return name in _NUMBERS_AS_TENSORS

    module._should_allow_numbers_as_tensors = _torch_c_named(_should_allow_numbers_as_tensors,
                                                             "_should_allow_numbers_as_tensors")
    module._shim_numbers_as_tensors_names = tuple(sorted(_NUMBERS_AS_TENSORS))


def _install_dispatcher_kernel_predicates(module):
    def _dispatch_has_computed_kernel_for_dispatch_key(name, dispatch_key):
        key = str(dispatch_key)
        if key not in _SHIM_COMPUTED_KERNEL_KEYS:
            raise NotImplementedError(
                f"not implemented in torch._C shim: _dispatch_has_computed_kernel_for_dispatch_key({name!r}, "
                f"{key!r}) -- this shim can answer for Meta and CPU only, because those are the keys its single "
                "dispatcher door serves. It keeps no kernel registry for other keys, so both available answers would "
                "be a claim it cannot support. docs/graph/EXPORT4.md §5")
        return str(name).startswith(("aten::", "prims::", "prim::"))

    module._dispatch_has_computed_kernel_for_dispatch_key = _torch_c_named(
        _dispatch_has_computed_kernel_for_dispatch_key, "_dispatch_has_computed_kernel_for_dispatch_key")
    module._shim_has_computed_kernel_keys = _SHIM_COMPUTED_KERNEL_KEYS


def _install_conv_backend_query(module):
    def _select_conv_backend(*args, **kwargs):
        if len(args) < 2 and not ("input" in kwargs and "weight" in kwargs):
            raise TypeError("torch._C._select_conv_backend(): expected at least an input and a weight")
        return _ConvBackend.Overrideable

    def _conv_determine_backend_memory_format(input, weight, backend):
        return module.contiguous_format

    module._ConvBackend = _ConvBackend
    module._select_conv_backend = _torch_c_named(_select_conv_backend, "_select_conv_backend")
    module._conv_determine_backend_memory_format = _torch_c_named(_conv_determine_backend_memory_format,
                                                                  "_conv_determine_backend_memory_format")


_MEMORY_FORMAT_REFUSAL = (
    "not implemented in torch._C shim: {}(memory_format=torch.{}) -- this build has no channels-last representation "
    "at all (ondrel carries a Layout and no memory-format tag, and no kernel here reads one), so the request cannot "
    "be honoured. It is refused rather than dropped: dropping it returned a contiguous tensor while the caller "
    "believed it had asked for another layout (bootstrap.py, docs/graph/EXPORT5.md §3)")


def _refuse_unrepresentable_memory_format(op, kwargs):
    """Drops `memory_format` from `kwargs`; refuses a format other than contiguous or preserve."""
    fmt = kwargs.pop("memory_format", None)
    if fmt is None:
        return
    name = getattr(fmt, "_shim_name", None) or str(fmt)
    name = name.rpartition(".")[2]
    if name not in ("contiguous_format", "preserve_format"):
        raise NotImplementedError(_MEMORY_FORMAT_REFUSAL.format(op, name))


# --- backend flags -----------------------------------------------------------

_BACKEND_FLAG_REFUSAL = (
    "torch._C._set_{}({}): this build has no such backend -- torch._C._has_{} and the _BUILD_FLAGS table above "
    "both answer that it is absent, so the flag cannot be turned on. Refused rather than accepted and ignored, "
    "which would let torch.backends flags() return having changed nothing (bootstrap.py, docs/graph/EXPORT5.md §4)")


def _install_backend_flag_toggles(module):
    def pair(flag):
        def getter():
            return False

        def setter(value):
            if bool(value) is False:
                return None
            raise NotImplementedError(_BACKEND_FLAG_REFUSAL.format(flag, repr(value), flag.split("_", 1)[0]))

        return getter, setter

    for flag in ("mkldnn_enabled", "mkldnn_deterministic", "nnpack_enabled", "cudnn_benchmark", "cudnn_allow_tf32"):
        getter, setter = pair(flag)
        setattr(module, "_get_" + flag, _torch_c_named(getter, "_get_" + flag))
        setattr(module, "_set_" + flag, _torch_c_named(setter, "_set_" + flag))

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
        setattr(module, fn.__name__, _torch_c_named(fn, fn.__name__))


# --- autocast ----------------------------------------------------------------

_AUTOCAST_DEVICE_TYPES = ("cpu", "cuda", "ipu", "xpu", "mkldnn", "opengl", "opencl", "ideep", "hip", "ve", "fpga",
                          "maia", "xla", "lazy", "vulkan", "mps", "meta", "hpu", "mtia", "privateuseone")
_AUTOCAST_AVAILABLE = frozenset(("cpu", "cuda", "xpu", "hpu", "mtia", "maia", "ipu", "xla", "mps", "privateuseone"))


def _autocast_device(device_type):
    if device_type is None:
        return "cpu"
    if isinstance(device_type, str) and device_type in _AUTOCAST_DEVICE_TYPES:
        return device_type
    raise RuntimeError("Expected one of " + ", ".join(_AUTOCAST_DEVICE_TYPES) +
                       " device type at start of device string: {}".format(device_type))


def _install_autocast(module):
    enabled = {}
    dtypes = {"cpu": module.bfloat16, "cuda": module.float16}
    cache = [True]
    nesting = [0]

    def is_autocast_enabled(device_type=None):
        return enabled.get(_autocast_device(device_type), False)

    def set_autocast_enabled(device_type, value=None):
        if value is None:
            device_type, value = "cuda", device_type
        device_type = _autocast_device(device_type)
        if value:
            raise NotImplementedError(
                f"not implemented in torch._C shim: enabling autocast for {device_type!r}. Autocast is a dispatch "
                "key that casts each op's inputs to a lower precision; this shim has no such key and no kernel casts "
                "anything, so a raised flag would report a reduced-precision run that did not happen. Disabling it "
                "(the False case) is accepted, because it is already true.")
        enabled[device_type] = False

    def get_autocast_dtype(device_type=None):
        device_type = _autocast_device(device_type)
        if device_type not in dtypes:
            raise NotImplementedError(f"not implemented in torch._C shim: torch._C.get_autocast_dtype({device_type!r})"
                                      " -- upstream's default autocast dtype for this device type was not measured")
        return dtypes[device_type]

    def set_autocast_dtype(device_type, dtype):
        dtypes[_autocast_device(device_type)] = dtype

    def _is_autocast_available(device_type):
        if not isinstance(device_type, str):
            raise TypeError("_is_autocast_available(): argument 'device_type' (position 1) must be str, not "
                            f"{type(device_type).__name__}")
        return _autocast_device(device_type) in _AUTOCAST_AVAILABLE

    def is_autocast_cache_enabled():
        return cache[0]

    def set_autocast_cache_enabled(value):
        cache[0] = bool(value)

    def autocast_increment_nesting():
        nesting[0] += 1
        return nesting[0]

    def autocast_decrement_nesting():
        nesting[0] -= 1
        return nesting[0]

    def clear_autocast_cache():
        return None

    def _is_tracing():
        return module._get_tracing_state() is not None

    for fn in (is_autocast_enabled, set_autocast_enabled, get_autocast_dtype, set_autocast_dtype,
               _is_autocast_available, is_autocast_cache_enabled, set_autocast_cache_enabled,
               autocast_increment_nesting, autocast_decrement_nesting, clear_autocast_cache, _is_tracing):
        fn.__qualname__ = fn.__name__
        fn.__module__ = "torch._C"
        setattr(module, fn.__name__, fn)
