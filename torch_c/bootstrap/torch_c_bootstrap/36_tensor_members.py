# ---------------------------------------------------------------------------
# Hand-written TensorBase members: conversions, scalars, softmax, where,
# chunk, flatten and the rest whose upstream binding reads its arguments and
# chooses among several operator calls. None of them computes values: each
# ends at the operator door with a named key, or answers its receiver when
# nothing needs to change.
# ---------------------------------------------------------------------------
import math as _math
import sys

# Conversion method name -> dtype name.
_DTYPE_METHODS = (
    ("float", "float32"), ("double", "float64"), ("half", "float16"), ("bfloat16", "bfloat16"),
    ("long", "int64"), ("int", "int32"), ("short", "int16"), ("char", "int8"), ("byte", "uint8"),
    ("bool", "bool"),
)

_MEMORY_FORMAT_REFUSAL = (
    "not implemented in torch._C shim: {}(memory_format=torch.{}) -- this build has no channels-last "
    "representation at all (ondrel carries a Layout and no memory-format tag, and no kernel here reads one), so "
    "the request cannot be honoured. It is refused rather than dropped: dropping it returned a contiguous tensor "
    "while the caller believed it had asked for another layout (bootstrap, docs/graph/EXPORT5.md §3)")

_WHERE_REFUSAL = (
    "where() received an invalid combination of arguments - got (Tensor, {}), but expected one of:\n"
    " * (Tensor condition, Tensor other)\n"
    " * (Tensor condition, Number other)\n")

def _label_name(value):
    name = getattr(value, "_shim_name", None)
    if isinstance(name, str):
        return name
    return str(value).rsplit(".", 1)[-1]


def _refuse_unrepresentable_memory_format(op, kwargs):
    """Removes memory_format from `kwargs`; refuses the formats this build cannot represent."""
    fmt = kwargs.pop("memory_format", None)
    if fmt is None:
        return
    name = _label_name(fmt)
    if name not in ("contiguous_format", "preserve_format"):
        raise NotImplementedError(_MEMORY_FORMAT_REFUSAL.format(op, name))


def _legacy_names_text():
    return ", ".join(sorted("torch." + name for name, _ in _LEGACY_TENSOR_DTYPES))


def _index_put_arguments(tensorbase, indices, accumulate, position):
    """The index list and the flag of Tensor.index_put_ / torch.index_put_, read as their Python
    signature reads them: a tuple or list of tensors only (None, which the operator itself takes for
    a whole dimension, is a TypeError here) and a bool. `position`: the place of `indices` among the
    arguments, counted from 1."""
    if not isinstance(indices, (tuple, list)):
        raise TypeError("index_put_(): argument 'indices' (position {}) must be tuple of Tensors, not {}".format(
            position, type(indices).__name__))
    for i, item in enumerate(indices):
        if not isinstance(item, tensorbase):
            raise TypeError("expected Tensor as element {} in argument {}, but got {}".format(
                i, position - 1, type(item).__name__))
    if accumulate is not True and accumulate is not False:
        raise TypeError("index_put_(): argument 'accumulate' (position {}) must be bool, not {}".format(
            position + 2, type(accumulate).__name__))
    return list(indices)


def _tensor_member(tensorbase, name, fn):
    fn.__name__ = name
    fn.__qualname__ = "TensorBase." + name
    setattr(tensorbase, name, fn)
    return fn


def _dense_channels_last(tensor):
    """Whether a rank-4 (rank-5) tensor is dense in channels-last order and not row-major."""
    for rank, name in ((4, "channels_last"), (5, "channels_last_3d")):
        if tensor.dim() == rank and not tensor.is_contiguous():
            return tensor.is_contiguous(memory_format=getattr(sys.modules["torch"], name))
    return False


def _suggested_memory_format(tensor):
    """The memory format upstream suggests for a tensor: channels-last for a
    rank-4 (rank-5) tensor whose strides grow in channels-last order (the
    channels' first, then the spatial dims' from the last, the batch's last;
    each at least the extent of the one before, no dim empty, the channels'
    stride not 0 and the batch's not equal to it), row-major otherwise. A
    tensor dense in channels-last order whose dims of size 1 break that order
    suggests row-major."""
    order = {4: (1, 3, 2, 0), 5: (1, 4, 3, 2, 0)}.get(tensor.dim())
    if order is None:
        return "contiguous_format"
    sizes, strides = tensor.shape, tensor.stride()
    if strides[1] == 0:
        return "contiguous_format"
    least = 0
    for d in order:
        if sizes[d] == 0 or strides[d] < least or (d == 0 and least == strides[1]):
            return "contiguous_format"
        least = strides[d] * sizes[d]
    return "channels_last" if tensor.dim() == 4 else "channels_last_3d"


def _install_conversions(module, tensorbase, dispatch):
    def convert(self, dtype=None, device=None, copy=False, memory_format=None):
        if isinstance(device, str):
            device = module.device(device)
        wants_dtype = dtype is not None and dtype != self.dtype
        # A device named without an index is the tensor's own when the types
        # agree ("mps" for a tensor on mps:0), as upstream resolves it.
        wants_device = device is not None and (device.type != self.device.type or (
            device.index is not None and device.index != self.device.index))
        fmt = None if memory_format is None else _label_name(memory_format)
        # The tensor itself answers when nothing changes: the same dtype and
        # device, no copy asked for, and its layout already the format asked for.
        wants_format = fmt not in (None, "preserve_format") and _suggested_memory_format(self) != fmt
        if not (wants_dtype or wants_device or copy or wants_format):
            return self
        extra = {} if memory_format is None else {"memory_format": memory_format}
        return dispatch("aten._to_copy.default", self, dtype=dtype if wants_dtype else None,
                        device=device if wants_device else None, **extra)

    def dtype_method(dtype_name):
        def method(self, *, memory_format=None):
            return convert(self, getattr(module, dtype_name), memory_format=memory_format)
        return method

    for name, dtype_name in _DTYPE_METHODS:
        _tensor_member(tensorbase, name, dtype_method(dtype_name))

    def to(self, *args, **kwargs):
        # Upstream's three forms: to(device=None, dtype=None, non_blocking=False,
        # copy=False), to(dtype, non_blocking=False, copy=False) and
        # to(other, non_blocking=False, copy=False), each with a keyword-only
        # memory_format; the first positional argument picks the form.
        if args and (isinstance(args[0], module.dtype) or _dtype_of(args[0]) is not args[0]):
            names = ("dtype", "non_blocking", "copy")
        elif args and isinstance(args[0], tensorbase):
            names = ("other", "non_blocking", "copy")
        else:
            names = ("device", "dtype", "non_blocking", "copy")
        bound = dict(zip(names, args))
        duplicated = [k for k in kwargs if k in bound]
        unknown = [k for k in kwargs if k not in names + ("memory_format",) or k == "other"]
        bound.update(kwargs)
        device, dtype, other = bound.get("device"), _dtype_of(bound.get("dtype")), bound.get("other")
        flags = [bound.get(k, False) for k in ("non_blocking", "copy")]
        if isinstance(device, int) and not isinstance(device, bool):
            # An accelerator's index upstream: there is none to name here.
            raise TypeError("Tensor.to(): torch._C shim does not understand argument {!r} of type int".format(device))
        if (len(args) > len(names) or duplicated or unknown or not all(isinstance(f, bool) for f in flags)
                or not (dtype is None or isinstance(dtype, module.dtype))
                or not (device is None or isinstance(device, (module.device, str)))):
            given = [type(a).__name__ for a in args] + ["{}={}".format(k, type(v).__name__) for k, v in kwargs.items()]
            raise TypeError("to() received an invalid combination of arguments - got ({})".format(", ".join(given)))
        if other is not None:
            dtype, device = other.dtype, other.device
        return convert(self, dtype, device, flags[1], bound.get("memory_format"))

    def type_as(self, other):
        if not isinstance(other, tensorbase):
            raise TypeError("type_as(): argument 'other' (position 1) must be Tensor, not " + type(other).__name__)
        return convert(self, other.dtype)

    def type_(self, dtype=None, non_blocking=False, **kwargs):
        kwargs = dict(kwargs)
        _refuse_unrepresentable_memory_format("TensorBase.type", kwargs)
        kwargs.pop("async", None)
        if not isinstance(non_blocking, bool):
            raise TypeError("type(): argument 'non_blocking' must be bool, not " + type(non_blocking).__name__)
        if kwargs:
            raise TypeError("TensorBase.type(): unexpected keyword argument(s) {} in torch._C shim".format(
                sorted(kwargs)))
        if dtype is None:
            for name, dtype_name in _LEGACY_TENSOR_DTYPES:
                if getattr(module, dtype_name) == self.dtype:
                    return "torch." + name
            raise NotImplementedError(
                "not implemented in torch._C shim: TensorBase.type() has no legacy tensor-type name for {} -- the "
                "ten this build can hold are {}".format(self.dtype, _legacy_names_text()))
        if isinstance(dtype, module.dtype):
            return convert(self, dtype)
        if isinstance(dtype, str):
            name = dtype
        elif isinstance(dtype, type):
            owner = getattr(dtype, "__module__", None)
            name = dtype.__name__ if owner in (None, "builtins") else owner + "." + dtype.__name__
        else:
            raise TypeError("dtype must be a type, str, or dtype object")
        parts = name.split(".")
        if len(parts) < 2 or parts[0] != "torch" or len(parts) > 3:
            raise ValueError("invalid type: '{}'".format(name))
        device = None
        if len(parts) == 3:
            if parts[1] == "sparse":
                raise NotImplementedError(
                    "not implemented in torch._C shim: TensorBase.type('{}') asks for the sparse layout, and this "
                    "build has only `torch.strided`".format(name))
            device = module.device(parts[1])
        last = parts[-1]
        legacy = dict(_LEGACY_TENSOR_DTYPES)
        if last == "Tensor":
            target = module.get_default_dtype()
        elif last in legacy:
            target = getattr(module, legacy[last])
        elif last[:-len("Tensor")] in _UPSTREAM_SCALAR_TYPE_NAMES and last.endswith("Tensor"):
            raise NotImplementedError(
                "not implemented in torch._C shim: TensorBase.type('{}') -- the ten legacy tensor types this build "
                "can hold are {}".format(name, _legacy_names_text()))
        else:
            raise ValueError("invalid type: '{}'".format(name))
        return convert(self, target, device)

    def expand_as(self, other):
        return self.expand(list(other.shape))

    def tile(self, *dims):
        if len(dims) == 1 and isinstance(dims[0], (list, tuple)):
            dims = dims[0]
        dims = [int(d) for d in dims]
        if len(dims) < self.dim():
            dims = [1] * (self.dim() - len(dims)) + dims
        return self.repeat(dims)

    def outer(self, vec2):
        return module._VariableFunctions.outer(self, vec2)

    # Upstream's new_tensor takes no pin_memory (nor layout) keyword.
    def new_tensor(self, data, *, dtype=None, device=None, requires_grad=False):
        dtype = self.dtype if dtype is None else dtype
        device = self.device if device is None else _device_object(module, device)
        out = _fresh_from_data(module, dispatch, data, dtype, device)
        if requires_grad:
            _apply_requires_grad(out)
        return out

    def is_pinned(self, device=None):
        return False

    def is_floating_point(self):
        return self.dtype.is_floating_point

    def is_complex(self):
        return self.dtype.is_complex

    def cpu(self, *args, **kwargs):
        return convert(self, None, module.device("cpu"))

    def cuda(self, device=None, non_blocking=False, memory_format=None):
        return convert(self, None, module.device("cuda") if device is None else module.device(device))

    def get_device(self):
        index = self.device.index
        return -1 if index is None else index

    for name, fn in (("to", to), ("type", type_), ("expand_as", expand_as), ("tile", tile), ("outer", outer),
                     ("new_tensor", new_tensor), ("is_pinned", is_pinned), ("is_floating_point", is_floating_point),
                     ("is_complex", is_complex), ("cpu", cpu), ("cuda", cuda), ("get_device", get_device)):
        _tensor_member(tensorbase, name, fn)
    tensorbase.type_as = lambda self, other: type_as(self, other)
    return convert


def _install_scalar_members(tensorbase, dispatch):
    def item(self):
        n = self.numel()
        if n != 1:
            raise RuntimeError("a Tensor with {} elements cannot be converted to Scalar".format(n))
        return dispatch("aten._local_scalar_dense.default", self)

    def bool_(self):
        n = self.numel()
        if n == 0:
            raise RuntimeError("Boolean value of Tensor with no values is ambiguous")
        if n > 1:
            raise RuntimeError("Boolean value of Tensor with more than one value is ambiguous")
        return bool(dispatch("aten._local_scalar_dense.default", self))

    # Python's conversions refuse a tensor of other than one element with
    # their own exception types, not item's RuntimeError.
    def python_scalar(self):
        if self.numel() != 1:
            raise ValueError("only one element tensors can be converted to Python scalars")
        return item(self)

    def float_(self):
        return float(python_scalar(self))

    def int_(self):
        return int(python_scalar(self))

    def index(self):
        if self.numel() != 1 or self.dtype.is_floating_point or self.dtype.is_complex:
            raise TypeError("only integer tensors of a single element can be converted to an index")
        return int(item(self))

    for name, fn in (("item", item), ("__bool__", bool_), ("__float__", float_), ("__int__", int_),
                     ("__index__", index)):
        _tensor_member(tensorbase, name, fn)


def _install_shape_members(module, tensorbase, dispatch, convert):
    def softmax_like(key):
        name = key.split(".")[1].lstrip("_")

        # Catches the torch-function signal itself (a hot member: no guard around it).
        def method(self, dim, dtype=None):
            if type(dim) is not int:
                # An int parameter takes no bool, before the overrides see the call.
                _refuse_non_int(dim, name, "dim")
            if (_MODE_STACK and _is_torch_function_mode_enabled()) or (
                    type(self) is not _EXACT_TENSOR_TYPES[0] and _tf_first(self)):
                return _handle_member(name, (self, dim) if dtype is None else (self, dim, dtype), {})
            source = self
            try:
                if dtype is not None:
                    dtype = _dtype_of(dtype)
                    if dtype != self.dtype:
                        source = dispatch("aten._to_copy.default", self, dtype=dtype)
                return dispatch(key, source, dim, False)
            except _TorchFunctionPending:
                return _handle_member(name, (self, dim) if dtype is None else (self, dim, dtype), {})
        method._catches_torch_function = True
        return method

    _tensor_member(tensorbase, "softmax", softmax_like("aten._softmax.default"))
    _tensor_member(tensorbase, "log_softmax", softmax_like("aten._log_softmax.default"))

    def where(self, condition, other):
        if isinstance(other, tensorbase):
            return dispatch("aten.where.self", condition, self, other)
        if isinstance(other, (bool, int, float, complex)):
            return dispatch("aten.where.ScalarOther", condition, self, other)
        raise TypeError(_WHERE_REFUSAL.format(type(other).__name__))

    def index_put_(self, indices, values, accumulate=False):
        indices = _index_put_arguments(tensorbase, indices, accumulate, 1)
        return dispatch("aten.index_put_.default", self, indices, values, accumulate)

    def chunk(self, chunks, dim=0):
        chunks, dim = _int_argument(chunks, "chunk", "chunks"), _int_argument(dim, "chunk", "dim")
        if self.dim() == 0:
            raise RuntimeError("chunk expects at least a 1-dimensional tensor")
        if chunks <= 0:
            raise RuntimeError("chunk expects `chunks` to be greater than 0, got: {}".format(chunks))
        n = self.shape[dim]
        # In int64, as upstream sums: near its top the sum wraps, and the
        # quotient is truncated toward zero.
        total = (n + chunks - 1 + _INT64_LIMIT) % (2 * _INT64_LIMIT) - _INT64_LIMIT
        split = abs(total) // chunks * (1 if total >= 0 else -1)
        if split == 0 and n == 0:
            return tuple(dispatch("aten.split_with_sizes.default", self, [0] * chunks, dim))
        return tuple(dispatch("aten.split.Tensor", self, split, dim))

    def flatten(self, start_dim=0, end_dim=-1):
        rank = self.dim()
        extent = max(rank, 1)

        def wrap(d):
            w = d + extent if d < 0 else d
            if not 0 <= w < extent:
                raise IndexError("Dimension out of range (expected to be in range of [{}, {}], but got {})".format(
                    -extent, extent - 1, d))
            return w

        start, end = wrap(_int_argument(start_dim, "flatten", "start_dim")), wrap(_int_argument(end_dim, "flatten", "end_dim"))
        if start > end:
            raise RuntimeError("flatten() has invalid args: start_dim cannot come after end_dim")
        if rank == 0:
            return dispatch("aten.reshape.default", self, [1])
        if start == end:
            return self
        shape = list(self.shape)
        return dispatch("aten.reshape.default", self,
                        shape[:start] + [_math.prod(shape[start:end + 1])] + shape[end + 1:])

    def chunk_arguments(self, chunks, dim=0):
        _refuse_non_int(chunks, "chunk", "chunks")
        _refuse_non_int(dim, "chunk", "dim")

    def flatten_arguments(self, start_dim=0, end_dim=-1):
        _refuse_non_int(start_dim, "flatten", "start_dim")
        _refuse_non_int(end_dim, "flatten", "end_dim")

    chunk._argument_check, flatten._argument_check = chunk_arguments, flatten_arguments
    for name, fn in (("where", where), ("index_put_", index_put_), ("chunk", chunk), ("flatten", flatten)):
        _tensor_member(tensorbase, name, fn)


def _install_tensor_methods(module, tensorbase, dispatch, methods):
    """Installs every implemented TensorBase member, in an order where a later step replaces an earlier one."""
    # 1. table-driven members
    for name, entry in methods.items():
        setattr(tensorbase, name, _tensor_method(name, dispatch, entry))

    # 2. new_zeros coerces single-element tensors in its size list
    table_new_zeros = getattr(tensorbase, "new_zeros", None)
    if table_new_zeros is not None:
        def new_zeros(self, *args, **kwargs):
            if args:
                args = (_coerce_symint_size_tensors(module, "new_zeros", args[0]),) + args[1:]
            return table_new_zeros(self, *args, **kwargs)
        # The table member hands the call to the overrides once it binds, as upstream's binder does first.
        new_zeros._catches_torch_function = True
        _tensor_member(tensorbase, "new_zeros", new_zeros)

    # 2b. ~ refuses floating and complex tensors with a TypeError before reaching bitwise_not
    table_invert = getattr(tensorbase, "__invert__", None)
    if table_invert is not None:
        def __invert__(self):
            if self.dtype.is_floating_point or self.dtype.is_complex:
                raise TypeError("~ (operator.invert) is only implemented on integer and Boolean-type tensors")
            return table_invert(self)
        _tensor_member(tensorbase, "__invert__", __invert__)

    # 3-4. T, real, imag
    tensorbase.T = property(lambda self: self.permute(*range(self.dim() - 1, -1, -1)))
    def part_property(key):
        # Assigning to a part writes the value (a tensor, broadcast, or a
        # number) through it, as upstream's setters do.
        def write(self, value):
            part = dispatch(key, self)
            if isinstance(value, tensorbase):
                part.copy_(value)
            else:
                part.fill_(value)
        return property(lambda self: dispatch(key, self), write)

    tensorbase.real = part_property("aten.real.default")
    tensorbase.imag = part_property("aten.imag.default")

    # 5-11. (the autograd-shaped members are installed by their own section)
    convert = _install_conversions(module, tensorbase, dispatch)
    _install_scalar_members(tensorbase, dispatch)
    _install_subscripting(module, tensorbase, dispatch)
    _install_shape_members(module, tensorbase, dispatch, convert)
