# ---------------------------------------------------------------------------
# Tensors from Python data: torch.tensor, the legacy typed constructors
# (torch.FloatTensor and its siblings) and the legacy torch.Tensor(...)
# constructor. The native data door `_tensor_new_from_data` walks nested
# sequences of bool, int and float (and one-element tensors inside them);
# this section adds array-likes and other iterables, copies a whole tensor,
# and chooses between the data, size and re-wrap forms.
# ---------------------------------------------------------------------------
import inspect as _inspect
import numbers as _numbers

# Array dtype name -> torch dtype name. Everything else is refused by name.
_NUMPY_DTYPE_TO_TORCH = {
    "bool": "bool", "uint8": "uint8", "int8": "int8", "int16": "int16", "int32": "int32", "int64": "int64",
    "float16": "float16", "float32": "float32", "float64": "float64",
}

# Legacy constructor name -> dtype name, in this order.
_LEGACY_TENSOR_DTYPES = (
    ("ByteTensor", "uint8"), ("CharTensor", "int8"), ("ShortTensor", "int16"), ("IntTensor", "int32"),
    ("LongTensor", "int64"), ("BoolTensor", "bool"), ("HalfTensor", "float16"), ("BFloat16Tensor", "bfloat16"),
    ("FloatTensor", "float32"), ("DoubleTensor", "float64"),
)

# Upstream's element-type names, each of which names a legacy tensor type
# ("torch.<name>Tensor"); the ones _LEGACY_TENSOR_DTYPES does not hold are
# refused by name, any other name is an invalid type.
_UPSTREAM_SCALAR_TYPE_NAMES = frozenset(
    "Byte Char Short Int Long Half Float Double BFloat16 Bool ComplexHalf ComplexFloat ComplexDouble QInt8 QUInt8 "
    "QInt32 QUInt4x2 QUInt2x4 UInt16 UInt32 UInt64 UInt1 UInt2 UInt3 UInt4 UInt5 UInt6 UInt7 Int1 Int2 Int3 Int4 "
    "Int5 Int6 Int7 Float8_e4m3fn Float8_e4m3fnuz Float8_e5m2 Float8_e5m2fnuz Float8_e8m0fnu Float4_e2m1fn_x2 "
    "Bits1x8 Bits2x4 Bits4x2 Bits8 Bits16".split())

_ARRAY_DTYPE_REFUSAL = (
    "not implemented in torch._C shim: building a tensor from an array of dtype {} -- this shim reads an array "
    "through .tolist(), and only {} have a storage behind them here. See bootstrap::_array_like_data")

# An array is read as upstream reads its memory: not backwards, nor with
# its bytes in another order than the machine's.
_NEGATIVE_ARRAY_STRIDE = (
    "At least one stride in the given numpy array is negative, and tensors with negative strides are not "
    "currently supported. (You can probably work around this by making a copy of your array  with array.copy().) ")
_FOREIGN_BYTE_ORDER = ("given numpy array has byte order different from the native byte order. Conversion between "
                       "byte orders is currently not supported.")

_COPY_CONSTRUCT_WARNING = (
    "To copy construct from a tensor, it is recommended to use sourceTensor.detach().clone() or "
    "sourceTensor.detach().clone().requires_grad_(True), rather than torch.tensor(sourceTensor).")

_PIN_REFUSAL = ("not implemented in torch._C shim: torch.tensor(pin_memory=True) on a non-cpu device -- there is "
                "no pinned allocator, and upstream refuses a non-cpu pin too")

_TENSOR_NEW_CANDIDATES = (
    "new() received an invalid combination of arguments - got ({}), but expected one of:\n"
    " * (*, torch.device device)\n"
    " * (torch.Storage storage)\n"
    " * (Tensor other)\n"
    " * (tuple of ints size, *, torch.device device)\n"
    " * (object data, *, torch.device device)")

_TENSOR_NEW_DOC = (
    "torch._C shim: the legacy torch.Tensor(...) constructor. Accepts the re-wrap form Tensor(existing), the size "
    "forms Tensor(), Tensor(2, 3) and Tensor(torch.Size(...)), and the data forms Tensor(sequence) and "
    "Tensor(ndarray) -- the last two at the default dtype, as upstream does. See docs/bindings/CTOR.md.")


def _is_tensorbase(module, value):
    base = getattr(module, "TensorBase", None)
    return isinstance(base, type) and isinstance(value, base)


def _is_size_integer(value):
    """Whether a legacy constructor reads `value` as a size: an integer by
    __index__ (a Python or numpy integer, a 0-dim integer array) that is no
    numpy bool and no tensor. A Python bool is a size here (upstream
    refuses it as data)."""
    if isinstance(value, int):
        return True
    if _is_numpy_bool(value):
        return False
    if not _is_index_like(value):
        return False
    try:
        operator.index(value)
    except TypeError:
        return False
    return True


def _sizes_read(args):
    """A legacy constructor's size arguments as ints."""
    return tuple(operator.index(a) if _is_size_integer(a) else a for a in args)


def _array_like_data(module, data):
    """(nested list, torch dtype) for an array-like, or None."""
    # numpy's scalars (its bool is no numbers.Number) are leaves of the data walk.
    if _is_tensorbase(module, data) or isinstance(data, (str, bytes, bytearray, _numbers.Number)) or \
            _is_numpy_bool(data):
        return None
    if not all(hasattr(data, attr) for attr in ("__array__", "tolist", "shape")):
        return None
    name = getattr(getattr(data, "dtype", None), "name", None)
    if name is None:
        return None
    if name not in _NUMPY_DTYPE_TO_TORCH:
        raise NotImplementedError(_ARRAY_DTYPE_REFUSAL.format(repr(name), sorted(_NUMPY_DTYPE_TO_TORCH)))
    strides = getattr(data, "strides", None)
    if strides is not None and any(s < 0 for s in strides):
        raise ValueError(_NEGATIVE_ARRAY_STRIDE)
    if not getattr(data.dtype, "isnative", True):
        raise ValueError(_FOREIGN_BYTE_ORDER)
    return data.tolist(), getattr(module, _NUMPY_DTYPE_TO_TORCH[name]), tuple(data.shape)


def _array_element_strides(data):
    """An array's strides counted in elements, or None where it has none."""
    strides, width = getattr(data, "strides", None), getattr(data, "itemsize", None)
    if strides is None or not width or any(s % width for s in strides):
        return None
    return [s // width for s in strides]


def _dense_strides(shape):
    strides, step = [], 1
    for n in reversed(shape):
        strides.append(step)
        step *= max(n, 1)
    return strides[::-1]


def _laid_out_as_array(module, values, shape, strides, keep):
    """`values` (a contiguous tensor) laid out as an array of `strides` is:
    with `keep`, in those very strides, as a tensor viewing the array's
    memory would be; else as a preserve-format copy of that. Strides that
    overlap other than by repeating (a zero stride) leave the values as
    they are."""
    dispatch = module._aten_dispatch
    numel = 1
    for n in shape:
        numel *= n
    laid = dispatch("aten.empty_strided.default", list(shape), strides, dtype=values.dtype)
    if numel:
        target, source = laid, values
        for d, (n, st) in enumerate(zip(shape, strides)):
            if st == 0 and n > 1:
                # A repeated dimension: its one slice written once.
                target = dispatch("aten.slice.Tensor", target, d, 0, 1)
                source = dispatch("aten.slice.Tensor", source, d, 0, 1)
        spans = sorted((st, n) for n, st in zip(target.shape, strides) if n > 1)
        reach = 1
        for st, n in spans:
            if st < reach:
                return values
            reach = st * n
        dispatch("aten.copy_.default", target, source)
    return laid if keep else dispatch("aten.clone.default", laid, memory_format=module.preserve_format)


def _new_from_data(module, data, dtype, device, keep_array_layout=False):
    """A new tensor from Python data, array-likes and iterables included. An
    array's layout is kept as upstream keeps it: a tensor of the array's own
    dtype made with `keep_array_layout` has the array's strides, any other a
    preserve-format copy of such a tensor."""
    array = _array_like_data(module, data)
    if array is not None:
        values, array_dtype, shape = array
        keep = keep_array_layout and (dtype is None or dtype == array_dtype)
        dtype = dtype if dtype is not None else array_dtype
        if 0 in shape:
            # A list cannot spell the dimensions after a zero-sized one; the array carries them.
            made = module._tensor_from_flat([], list(shape), dtype, device)
        else:
            made = module._tensor_new_from_data(values, dtype, device)
        strides = _array_element_strides(data)
        if strides is None or strides == _dense_strides(shape) or made.device.type != "cpu":
            return made
        return _laid_out_as_array(module, made, shape, strides, keep)
    if (not isinstance(data, (list, tuple, str, bytes, bytearray, _numbers.Number, dict))
            and not _is_tensorbase(module, data) and not _is_numpy_bool(data)
            and hasattr(type(data), "__getitem__")):
        # Any other sequence (a range, a deque, an array) is read as a list of
        # its items. An iterator, a generator or a set is not a sequence: the
        # data door refuses it as upstream does, without consuming it.
        data = list(data)
    return module._tensor_new_from_data(data, dtype, device)


def _fresh_from_data(module, dispatch, data, dtype, device):
    """A new tensor from Python data; from a tensor, a copy of its values out
    of any graph, laid out as a preserved-format copy (with upstream's
    warning)."""
    if _is_tensorbase(module, data):
        import warnings
        warnings.warn(_COPY_CONSTRUCT_WARNING, UserWarning, stacklevel=3)
        return dispatch("aten._to_copy.default", data.detach(), dtype=dtype, device=device)
    return dispatch("aten.lift_fresh.default", _new_from_data(module, data, dtype, device))


def _device_object(module, device):
    return module.device(device) if isinstance(device, str) else device


def _on_device(tensor, device):
    """Whether `tensor` is on `device` (None: wherever it is; a device without an index: any of its kind)."""
    if device is None:
        return True
    here = tensor.device
    return here.type == device.type and (device.index is None or device.index == here.index)


def _tensor_factory(module, dispatch):
    """The torch.tensor function."""

    def tensor(data, *, dtype=None, device=None, requires_grad=False, pin_memory=False):
        requires_grad = _requires_grad_flag("tensor", requires_grad)
        if _MODE_STACK and not _is_torch_function_all_disabled():
            return _through_torch_function_modes(
                tensor, (data,), {"dtype": dtype, "device": device, "requires_grad": requires_grad,
                                  "pin_memory": pin_memory})
        if pin_memory and not _pin_memory_is_cpu({"device": device}):
            raise NotImplementedError(_PIN_REFUSAL)
        device = _device_object(module, device)
        result = _fresh_from_data(module, dispatch, data, dtype, device)
        if requires_grad:
            _apply_requires_grad(result)
        return result

    tensor.__name__ = "tensor"
    tensor.__qualname__ = "torch._C._VariableFunctions.tensor"
    return tensor


def _is_size(module, value):
    size = getattr(module, "Size", None)
    return isinstance(size, type) and isinstance(value, size)


def _fills_uninitialized(module):
    """Whether deterministic mode asks new memory to be filled (the empty factory then fills it)."""
    algorithms = getattr(module, "_get_deterministic_algorithms", None)
    fill = getattr(module, "_get_deterministic_fill_uninitialized_memory", None)
    return bool(algorithms and fill and algorithms() and fill())


def _sized_tensor(module, base, sizes, device, empty_is_scalar=False, dtype=None):
    """A tensor of the given sizes: zeros from the native constructor on cpu, else the empty factory."""
    sizes = tuple(sizes)
    on_cpu = device is None or getattr(device, "type", "cpu") == "cpu"
    if on_cpu and dtype is None and not (empty_is_scalar and not sizes) and not _fills_uninitialized(module):
        return base(*sizes)
    if dtype is None:
        return module._VariableFunctions.empty(list(sizes), device=device)
    return module._VariableFunctions.empty(list(sizes), device=device, dtype=dtype)


def _torch_tensor_function(module, dispatch):
    """torch.tensor as installed on the function namespace, else a fresh one."""
    holder = getattr(module, "_VariableFunctions", None)
    function = getattr(holder, "tensor", None) if holder is not None else None
    return function if callable(function) else _tensor_factory(module, dispatch)


def _legacy_tensor_type(module, dispatch, name, dtype_name):
    dtype = getattr(module, dtype_name)
    base = module.TensorBase

    def __new__(cls, *args, **kwargs):
        device = kwargs.get("device")
        if len(args) == 1:
            arg = args[0]
            if _is_tensorbase(module, arg):
                return dispatch("aten._to_copy.default", arg, dtype=dtype)
            if _is_size(module, arg):
                if _fills_uninitialized(module):
                    return _sized_tensor(module, base, arg, device, empty_is_scalar=True, dtype=dtype)
                sized = _sized_tensor(module, base, arg, device, empty_is_scalar=True)
                return dispatch("aten._to_copy.default", sized, dtype=dtype)
            if _is_numpy_bool(arg):
                raise TypeError("new(): data must be a sequence (got {})".format(_upstream_type_name(arg)))
            if not _is_size_integer(arg) and (
                    isinstance(arg, (list, tuple)) or _array_like_data(module, arg) is not None):
                return _torch_tensor_function(module, dispatch)(arg, dtype=dtype)
        args = _sizes_read(args)
        if _fills_uninitialized(module):
            return _sized_tensor(module, base, args, device, dtype=dtype)
        sized = _sized_tensor(module, base, args, device)
        return dispatch("aten._to_copy.default", sized, dtype=dtype)

    doc = "torch._C shim: the legacy {} constructor ({}). Returns a TensorBase, as upstream returns a torch.Tensor."
    def instancecheck(obj):
        # A tensor is an instance when it is a CPU tensor of this dtype, as
        # upstream answers (libraries branch on isinstance(x, torch.ByteTensor)).
        return isinstance(obj, base) and obj.dtype == dtype and obj.device.type == "cpu"

    return _ShimMeta(name, (), {"__module__": "torch", "__doc__": doc.format(name, dtype_name),
                                "__new__": __new__, "dtype": dtype, "_shim_instancecheck": instancecheck})


def _invalid_combination(args, kwargs):
    got = [_upstream_type_name(a) for a in args]
    got.extend(k + "=" + _upstream_type_name(v) for k, v in kwargs.items())
    return TypeError(_TENSOR_NEW_CANDIDATES.format(", ".join(got)))


def _make_tensor_class_new(module, dispatch):
    """The legacy torch.Tensor(...) constructor, installed as the tensor class's __new__."""
    base = module.TensorBase

    def __new__(cls, *args, **kwargs):
        kwargs = dict(kwargs)
        device = kwargs.pop("device", None)
        if kwargs:
            raise _invalid_combination(args, kwargs)
        device = _device_object(module, device)
        if len(args) == 1:
            arg = args[0]
            if _is_tensorbase(module, arg):
                if type(arg) is base:
                    return base.__new__(cls, arg)
                # A user's torch.Tensor(t): an alias of t, in the graph when t is.
                alias = dispatch("aten.alias.default", arg)
                if type(alias) is not cls:
                    try:
                        alias.__class__ = cls
                    except TypeError:  # a subclass laid out differently: re-wrapped
                        return base.__new__(cls, alias)
                return alias
            if _is_size(module, arg):
                return base.__new__(cls, _sized_tensor(module, base, arg, device, empty_is_scalar=True))
            if _is_size_integer(arg):
                return base.__new__(cls, _sized_tensor(module, base, (operator.index(arg),), device))
            if isinstance(arg, (str, bytes, bytearray)):
                raise TypeError("new(): invalid data type '{}'".format(type(arg).__name__))
            if arg is None or isinstance(arg, _numbers.Number) or _is_numpy_bool(arg):
                raise TypeError("new(): data must be a sequence (got {})".format(_upstream_type_name(arg)))
            if ((isinstance(arg, dict) or not hasattr(type(arg), "__getitem__"))
                    and _array_like_data(module, arg) is None):
                raise TypeError("new(): data must be a sequence (got {})".format(_upstream_type_name(arg)))
            data = _new_from_data(module, arg, module.get_default_dtype(), device, keep_array_layout=True)
            return base.__new__(cls, dispatch("aten.lift_fresh.default", data))
        if args and not _is_size_integer(args[0]):
            raise _invalid_combination(args, {})
        for pos, arg in enumerate(args, 1):
            if not _is_size_integer(arg):
                raise TypeError("new(): argument 'size' failed to unpack the object at pos {} with error \"type must "
                                "be tuple of ints,but got {}\"".format(pos, _upstream_type_name(arg)))
        return base.__new__(cls, _sized_tensor(module, base, _sizes_read(args), device))

    __new__.__name__ = "__new__"
    __new__.__qualname__ = "Tensor.__new__"
    __new__.__doc__ = _TENSOR_NEW_DOC
    # Tells the native re-classing step that a call with one plain TensorBase and no
    # keywords is the native re-wrap (the first rule above), so it may make
    # that call itself.
    __new__._shim_rewraps_tensorbase = True
    __new__.__signature__ = _inspect.Signature([
        _inspect.Parameter("args", _inspect.Parameter.VAR_POSITIONAL),
        _inspect.Parameter("kwargs", _inspect.Parameter.VAR_KEYWORD)])
    return staticmethod(__new__)


def _install_legacy_tensor_types(module, dispatch):
    """The ten legacy typed constructors and the legacy torch.Tensor constructor."""
    installed = []
    for name, dtype_name in _LEGACY_TENSOR_DTYPES:
        if hasattr(module, dtype_name):
            setattr(module, name, _legacy_tensor_type(module, dispatch, name, dtype_name))
            installed.append(name)
    module._shim_legacy_tensor_types = sorted(installed)
    module._shim_tensor_new = _make_tensor_class_new(module, dispatch)
