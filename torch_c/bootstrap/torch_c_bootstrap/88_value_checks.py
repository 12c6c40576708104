# ---------------------------------------------------------------------------
# Value and dtype checks of torch._C._VariableFunctions and TensorBase that
# the optimizers and numeric code reach: is_complex, isnan, nan_to_num(_),
# argmin, and the lerp/addcmul/addcdiv members (in place and not) the
# optimizers' update steps use. Each is written over operator keys.
# ---------------------------------------------------------------------------

import struct as _struct

_NAN_TO_NUM_OUT_REFUSAL = (
    "not implemented in torch._C shim: torch.nan_to_num(out=...) -- write into a fresh tensor instead")
_ARGMIN_OUT_REFUSAL = (
    "not implemented in torch._C shim: torch.argmin(out=...) -- write into a fresh tensor instead")


def _argmin(module, dispatch, input, dim, keepdim):
    """The first position of the minimum (a NaN where it comes first), from the
    indices of min along one dimension."""
    if input.dtype == module.bool:
        raise RuntimeError("argmin(): does not support bool input")
    if input.is_complex():
        raise RuntimeError("argmin(): does not support complex input")
    rank = input.dim()
    # Upstream's meta kernel is argmax's, and words its refusals so.
    meta = input.device.type == "meta"
    if dim is None:
        if input.numel() == 0:
            if meta:
                raise RuntimeError("argmax: Expected reduction dim to be specified for input.numel() == 0.")
            raise IndexError("argmin(): Expected reduction dim to be specified for input.numel() == 0.")
        _refuse_wide_unsigned_argmin(module, input)
        flat = dispatch("aten.reshape.default", input, [-1])
        index = dispatch("aten.min.dim", flat, 0)[1]
        return dispatch("aten.reshape.default", index, [1] * rank if keepdim else [])
    extent = max(rank, 1)
    if not -extent <= dim < extent:
        raise IndexError("Dimension out of range (expected to be in range of [{}, {}], but got {})".format(
            -extent, extent - 1, dim))
    if rank > 0 and input.shape[dim] == 0:
        raise IndexError("{}: Expected reduction dim {} to have non-zero size.".format(
            "argmax" if meta else "argmin()", dim % rank))
    if rank > 0 and input.shape[dim] == 1 and input.dtype in (module.uint16, module.uint32, module.uint64):
        # Along a single element every position is the first: upstream answers
        # without its kernel, which has no wide unsigned form.
        shape = list(input.shape)
        if keepdim:
            shape[dim] = 1
        else:
            del shape[dim]
        return dispatch("aten.zeros.default", shape, dtype=module.int64, device=input.device)
    if input.numel() > 0:
        _refuse_wide_unsigned_argmin(module, input)
    return dispatch("aten.min.dim", input, dim, keepdim)[1]


def _refuse_wide_unsigned_argmin(module, input):
    """Upstream's argmin kernel has no uint16, uint32 or uint64."""
    names = {module.uint16: "UInt16", module.uint32: "UInt32", module.uint64: "UInt64"}
    if input.dtype in names:
        raise NotImplementedError("\"argmin_cpu\" not implemented for '{}'".format(names[input.dtype]))


# The element-type names upstream's dtype checks print, and its kernel refusals'.
_ELEMENT_TYPE_NAMES = {
    "float32": ("float", "Float"), "float64": ("double", "Double"), "float16": ("c10::Half", "Half"),
    "bfloat16": ("c10::BFloat16", "BFloat16"), "int64": ("long int", "Long"), "int32": ("int", "Int"),
    "int16": ("short int", "Short"), "int8": ("signed char", "Char"), "uint8": ("unsigned char", "Byte"),
    "bool": ("bool", "Bool"), "complex64": ("c10::complex<float>", "ComplexFloat"),
    "complex128": ("c10::complex<double>", "ComplexDouble"),
}
# The type a floating or complex tensor's kernels compute in, which a number
# given to them (lerp's weight, addcmul's and addcdiv's value) must fit part
# by part: float16/bfloat16 compute in float32, complex32 in complex64; with
# the largest finite magnitude of a part (None: any double fits).
_COMPUTING_TYPES = {"float32": ("float32", 3.4028234663852886e38), "float16": ("float32", 3.4028234663852886e38),
                    "bfloat16": ("float32", 3.4028234663852886e38), "float64": ("float64", None),
                    "complex64": ("complex64", 3.4028234663852886e38),
                    "complex32": ("complex64", 3.4028234663852886e38), "complex128": ("complex128", None)}
_REDUCED_DTYPE_NAMES = ("torch.float16", "torch.bfloat16")
# Per thread: whether _fused_update's in-place member call is running.
_FUSED_UPDATE_STATE = threading.local()
# The module, set when the members are installed: its bool is the dtype of a layout's condition.
_LAYOUT_MODULE = [None]


def _element_type_name(dtype, which):
    """The dtype as upstream's checks name it (which=0: "long int") or its kernel refusals do (1: "Long")."""
    name = str(dtype).replace("torch.", "")
    return _ELEMENT_TYPE_NAMES.get(name, (name, name))[which]


def _check_int_range(value):
    """An integer number must be an int64 or, from 2**63 up, an unsigned 64-bit one."""
    if isinstance(value, numbers.Integral) and not -2 ** 63 <= int(value) < 2 ** 64:
        raise OverflowError("int too big to convert")


def _computing_scalar(dtype, value):
    """A number (numpy's and a 0-dim tensor's too) as a kernel of a floating or
    complex `dtype` reads it, refused past the range of the dtype's computing
    type part by part (_check_computing_scalar). A float comes back as a
    float, a complex number as a complex one for a complex dtype and as its
    real part otherwise; other dtypes and bools take it as it is."""
    value = _read_computing_scalar(dtype, value)
    _check_computing_scalar(dtype, value)
    return value


def _read_computing_scalar(dtype, value):
    """The number `value` as _computing_scalar reads it, unchecked."""
    if str(dtype).replace("torch.", "") not in _COMPUTING_TYPES or isinstance(value, bool) or _is_numpy_bool(value):
        return value
    if hasattr(value, "dim"):
        value = value.item()
    _check_int_range(value)
    if isinstance(value, numbers.Integral):
        if not isinstance(value, int) and int(value) >= 2 ** 63:
            # numpy's uint64 from 2**63 up is no int64, which its reading asks for.
            raise TypeError("an integer is required")
        return int(value)
    if isinstance(value, numbers.Real):
        return float(value)
    if not isinstance(value, complex):
        # numpy's complex64 is read through its float conversion: its real part.
        return float(value.real)
    value = complex(value)
    if dtype.is_complex:
        return value
    if value.imag != 0:
        # Only a number without an imaginary part converts to a real type.
        _conversion_refusal(dtype)
    return value.real


def _check_computing_scalar(dtype, value):
    """Refuses a number read by _read_computing_scalar with a part past the
    range of the computing type of `dtype` (a float or complex one), as
    upstream refuses its conversion."""
    computing, limit = _COMPUTING_TYPES.get(str(dtype).replace("torch.", ""), (None, None))
    if limit is None or isinstance(value, bool) or not isinstance(value, numbers.Number):
        return
    parts = (value.real, value.imag) if isinstance(value, complex) else (float(value), 0.0)
    if any(math.isfinite(p) and abs(p) > limit for p in parts):
        _conversion_refusal(dtype)


def _conversion_refusal(dtype):
    computing = _COMPUTING_TYPES[str(dtype).replace("torch.", "")][0]
    raise RuntimeError("value cannot be converted to type {} without overflow".format(
        _ELEMENT_TYPE_NAMES[computing][0]))


def _lerp_operands(dispatch, input, end, weight, float32, in_place=False):
    """Checks a lerp's operands as upstream does and reads its weight: a number
    (numpy's too, and a zero-dimensional tensor of any dtype) as a float, range-
    checked against the input's dtype; a tensor of the input's dtype as it is.
    float16/bfloat16 operands are computed in float32, to be rounded once."""
    number = not hasattr(weight, "dim") and (isinstance(weight, numbers.Number) or _is_numpy_bool(weight))
    zero_dim = not number and weight.dim() == 0
    dtype = input.dtype
    if end.dtype != dtype:
        raise RuntimeError("expected dtype {} for `end` but got dtype {}".format(
            _element_type_name(dtype, 0), _element_type_name(end.dtype, 0)))
    if not number and not zero_dim and weight.dtype != dtype:
        raise RuntimeError("expected dtype {} for `weight` but got dtype {}".format(
            _element_type_name(dtype, 0), _element_type_name(weight.dtype, 0)))
    # The shapes are checked next, an in-place receiver's against theirs,
    # and only then the dtype the kernel takes.
    shape = _broadcast_shape_of(input.shape, end.shape)
    if not number:
        shape = _broadcast_shape_of(shape, weight.shape)
    if in_place and shape != list(input.shape):
        raise RuntimeError("output with shape {} doesn't match the broadcast shape {}".format(list(input.shape), shape))
    if not (dtype.is_floating_point or dtype.is_complex):
        kernel = "lerp_kernel_scalar" if number else "lerp_kernel_tensor"
        raise NotImplementedError('"{}" not implemented for \'{}\''.format(kernel, _element_type_name(dtype, 1)))
    if number:
        weight = _computing_scalar(dtype, weight)
        if isinstance(weight, complex):
            raise NotImplementedError(
                "aten.lerp.Scalar: a complex weight is not implemented in torch._C shim (got {})".format(weight))
        weight = float(weight)
    elif zero_dim:
        # A 0-dim weight takes the input's dtype first, as its other operands
        # have it; one that wants a gradient stays a tensor.
        if weight.dtype != dtype and dtype.is_floating_point:
            weight = dispatch("aten._to_copy.default", weight, dtype=dtype)
        if not weight.requires_grad:
            weight = float(weight.item())
    if str(dtype) in _REDUCED_DTYPE_NAMES:
        input = dispatch("aten._to_copy.default", input, dtype=float32)
        end = dispatch("aten._to_copy.default", end, dtype=float32)
        if not isinstance(weight, float):
            weight = dispatch("aten._to_copy.default", weight, dtype=float32)
    return input, end, weight


def _fused_update(dispatch, float32, input, member, tensors, scalar, keyword, recording=None, laid_out_by=None):
    """input.<member>(*tensors, keyword=scalar) out of place, as upstream's
    fused kernel computes it: a copy of a float32/float64 input updated by
    the in-place member (whose direct engine pass rounds as upstream's kernel
    does); float16/bfloat16 operands computed so in float32 and rounded once.
    None unless every operand is a plain CPU tensor of the input's dtype and
    shape that wants no gradient and the scalar is a number (or None, for a
    member that takes none); `recording` says whether the input's update would
    be recorded (by default: whether it wants a gradient). The result is laid
    out over the operands `laid_out_by` (by default the input and the
    tensors), the input first."""
    dtype = input.dtype
    name = str(dtype)
    # The member's own fallback (no direct pass) lands here again: it is not fused.
    if getattr(_FUSED_UPDATE_STATE, "active", False):
        return None
    if name not in ("torch.float32", "torch.float64") + _REDUCED_DTYPE_NAMES or input.device.type != "cpu":
        return None
    if input.requires_grad if recording is None else recording:
        return None
    if hasattr(scalar, "dim"):
        if scalar.dim() != 0 or scalar.requires_grad or scalar.dtype.is_complex:
            return None
        scalar = scalar.item()
    if scalar is not None:
        if isinstance(scalar, bool) or not isinstance(scalar, numbers.Real):
            return None
        # numpy's numbers as the Python number they hold.
        scalar = int(scalar) if isinstance(scalar, numbers.Integral) else float(scalar)
    shape = input.shape
    for t in tensors:
        if (not hasattr(t, "dim") or t.dtype != dtype or t.shape != shape or t.device.type != "cpu"
                or t.requires_grad):
            return None
    if name in _REDUCED_DTYPE_NAMES:
        work = dispatch("aten._to_copy.default", input, dtype=float32)
        tensors = [dispatch("aten._to_copy.default", t, dtype=float32) for t in tensors]
    else:
        work = dispatch("aten.clone.default", input)
    work = _in_operands_layout(dispatch, work, (input, *tensors) if laid_out_by is None else laid_out_by)
    # The direct pass reads row-major operands only: other layouts are
    # computed over row-major copies (upstream's kernel rounds alike in every
    # layout) and the result written back into the laid-out tensor.
    dense = work if work.is_contiguous() else dispatch("aten.contiguous.default", work)
    tensors = [t if t.is_contiguous() else dispatch("aten.contiguous.default", t) for t in tensors]
    _FUSED_UPDATE_STATE.active = True
    try:
        if scalar is None:
            getattr(dense, member)(*tensors)
        elif keyword is None:
            getattr(dense, member)(*tensors, scalar)
        else:
            getattr(dense, member)(*tensors, **{keyword: scalar})
    finally:
        _FUSED_UPDATE_STATE.active = False
    if dense is not work:
        dispatch("aten.copy_.default", work, dense)
    return work if work.dtype == dtype else dispatch("aten._to_copy.default", work, dtype=dtype)


def _in_operands_layout(dispatch, work, operands):
    """`work`, a copy of the input operands[0], laid out as an element-wise
    result over `operands` (which broadcast to the input's shape) is: where's
    layout rule, over a condition of the input's strides and the other
    operands, gives the layout (itself when all share the input's shape and
    strides)."""
    input = operands[0]
    shape, strides = list(input.shape), list(input.stride())
    if all(t.shape == input.shape and t.stride() == input.stride() for t in operands[1:]):
        return work
    extent = 0 if 0 in shape else 1 + sum((n - 1) * st for n, st in zip(shape, strides))
    cond = dispatch("aten.as_strided.default", dispatch("aten.zeros.default", [extent], dtype=_LAYOUT_MODULE[0].bool),
                    shape, strides)
    laid = dispatch("aten.where.self", cond, operands[1], operands[-1])
    if laid.dtype != work.dtype:
        laid = dispatch("aten.empty_like.default", laid, dtype=work.dtype)
    return dispatch("aten.copy_.default", laid, work)


def _lerp(dispatch, input, end, weight, float32, in_place=False):
    """input + weight * (end - input) for |weight| < 0.5, else end - (end - input) * (1 - weight): each
    form is exact at its own end."""
    dtype = input.dtype
    given = (input, end) if not hasattr(weight, "dim") else (input, end, weight)
    input, end, weight = _lerp_operands(dispatch, input, end, weight, float32, in_place)
    if isinstance(weight, float):
        fused = _fused_update(dispatch, float32, input, "lerp_", (end,), weight, None, laid_out_by=given[:2])
    else:
        # A weight tensor of the input's dtype and shape goes through the same pass.
        fused = _fused_update(dispatch, float32, input, "lerp_", (end, weight), None, None, laid_out_by=given)
    if fused is not None:
        return fused if fused.dtype == dtype else dispatch("aten._to_copy.default", fused, dtype=dtype)
    result = _lerp_computed(dispatch, input, end, weight)
    if result.dtype != dtype:
        result = dispatch("aten._to_copy.default", result, dtype=dtype)
    return result


def _lerp_computed(dispatch, input, end, weight):
    """The lerp of checked operands (a Python float or a tensor weight). Each
    step takes first the operand laid out over the input, then the end, then
    the weight (end - a as -a + end, the same number), so that the result is
    laid out as upstream's one kernel over (input, end, weight) lays it out."""
    if input.dtype.is_complex and isinstance(weight, (int, float)):
        return _complex_lerp(dispatch, input, end, weight)
    diff = dispatch("aten.add.Tensor", dispatch("aten.neg.default", input), end)

    if isinstance(weight, (int, float)):
        if abs(weight) < 0.5:
            return dispatch("aten.add.Tensor", input, dispatch("aten.mul.Scalar", diff, weight))
        return dispatch("aten.add.Tensor", dispatch("aten.neg.default", dispatch("aten.mul.Scalar", diff, 1 - weight)),
                        end)
    # base + c * diff with base, c = input, weight where |weight| < 0.5 and
    # end, weight - 1 elsewhere, as the engine's fused pass (and upstream's
    # vectorised kernel) forms it, signed zeros included: the weight read
    # once, so that its gradient is the one product grad * diff, and neither
    # form's gradient reaches the operands where the other is chosen (0 times
    # an infinite diff would add a NaN).
    small = dispatch("aten.lt.Scalar", dispatch("aten.abs.default", weight), 0.5)
    # The choice laid out as diff, over the input first.
    chosen = dispatch("aten.copy_.default", dispatch("aten.empty_like.default", diff, dtype=small.dtype), small)
    shift = dispatch("aten._to_copy.default", dispatch("aten.logical_not.default", small), dtype=weight.dtype)
    factor = dispatch("aten.sub.Tensor", weight, shift)
    base = dispatch("aten.where.self", chosen, input, end)
    return dispatch("aten.add.Tensor", base, dispatch("aten.mul.Tensor", diff, factor))


def _complex_lerp(dispatch, input, end, weight):
    """The lerp of complex operands and a real weight in the planes' type:
    input + w * (end - input) for |w| < 0.5, else end - (end - input) * (1 - w),
    the sums part by part (no factor of one multiplies them, so an infinity
    in one part leaves the other as it is), as upstream's kernel forms them."""
    if input.dtype == _LAYOUT_MODULE[0].complex64:
        weight = _struct.unpack("f", _struct.pack("f", weight))[0]
        scale = _struct.unpack("f", _struct.pack("f", 1.0 - weight))[0]
    else:
        scale = 1.0 - weight
    diff = _part_sum(dispatch, end, input, True)
    if abs(weight) < 0.5:
        return _part_sum(dispatch, input, dispatch("aten.mul.Scalar", diff, weight), False)
    return _part_sum(dispatch, end, dispatch("aten.mul.Scalar", diff, scale), True)


def _part_sum(dispatch, a, b, subtract):
    """a + b (a - b) of tensors, one of them complex at least, formed part by
    part as a complex kernel adds: a real operand's imaginary part is a zero."""
    op = "aten.sub.Tensor" if subtract else "aten.add.Tensor"
    if not (a.dtype.is_complex or b.dtype.is_complex):
        return dispatch(op, a, b)

    def parts(t):
        if t.dtype.is_complex:
            return dispatch("aten.real.default", t), dispatch("aten.imag.default", t)
        return t, None
    (ar, ai), (br, bi) = parts(a), parts(b)
    real = dispatch(op, ar, br)
    if ai is not None and bi is not None:
        imag = dispatch(op, ai, bi)
    elif ai is not None:
        imag = dispatch("aten.sub.Scalar" if subtract else "aten.add.Scalar", ai, 0.0)
    else:
        imag = dispatch("aten.rsub.Scalar" if subtract else "aten.add.Scalar", bi, 0.0)
    if imag.dtype != real.dtype:
        imag = dispatch("aten._to_copy.default", imag, dtype=real.dtype)
    return dispatch("aten.complex.default", real, imag)


def _refuse_number_end(name, end, weight):
    """The member's argument error when `end` is not a tensor or `weight` is
    neither a tensor nor a number, in upstream's words."""
    if hasattr(end, "dim") and (hasattr(weight, "dim") or isinstance(weight, numbers.Number)
                                or _is_numpy_bool(weight)):
        return
    e, w = _upstream_type_name(end), _upstream_type_name(weight)
    marked_e = e if e == "Tensor" else "!{}!".format(e)
    marked_w = w if w == "Tensor" else "!{}!".format(w)
    raise TypeError(
        "{0}() received an invalid combination of arguments - got ({1}, {2}), but expected one of:\n"
        " * (Tensor end, Tensor weight)\n"
        "      didn't match because some of the arguments have invalid types: ({3}, {4})\n"
        " * (Tensor end, Number weight)\n"
        "      didn't match because some of the arguments have invalid types: ({3}, {5})\n".format(
            name, e, w, marked_e, marked_w, "!{}!".format(w)))


def _refuse_non_number(name, value):
    """The argument error of a value that is neither a number nor a tensor, in upstream's words."""
    if not (hasattr(value, "dim") or isinstance(value, numbers.Number) or _is_numpy_bool(value)):
        raise TypeError("{}(): argument 'value' must be Number, not {}".format(name, _upstream_type_name(value)))


def _addc_term(dispatch, tensor1, tensor2, value, divide):
    """value * tensor1 * tensor2 (or / tensor2), the scalar applied to tensor1 first."""
    scaled = tensor1 if value == 1 else dispatch("aten.mul.Scalar", tensor1, value)
    return dispatch("aten.div.Tensor" if divide else "aten.mul.Tensor", scaled, tensor2)


def _integer_product(input, tensor1, tensor2, value, divide):
    """Whether the update is an integer value times tensor1 * tensor2 over integers: the
    value is then add's alpha, range-checked against the result's dtype as upstream
    checks it."""
    def integral(t):
        return hasattr(t, "dtype") and not (t.dtype.is_floating_point or t.dtype.is_complex or str(t.dtype) == "torch.bool")
    return (not divide and isinstance(value, numbers.Integral) and integral(input) and integral(tensor1)
            and integral(tensor2))


def _into_receiver(dispatch, self, term, alpha=1):
    """self += alpha * term, refused as upstream when term does not broadcast to self's shape."""
    if tuple(term.shape) != tuple(self.shape):
        a, b = list(self.shape), list(term.shape)
        n = max(len(a), len(b))
        a, b = [1] * (n - len(a)) + a, [1] * (n - len(b)) + b
        joint = [x if y == 1 else y for x, y in zip(a, b)]
        if joint != a and all(x == y or x == 1 or y == 1 for x, y in zip(a, b)):
            raise RuntimeError("output with shape {} doesn't match the broadcast shape {}".format(
                list(self.shape), joint))
    if self.dtype.is_complex and alpha == 1:
        # Part by part, as the out-of-place form adds.
        return dispatch("aten.copy_.default", self, _part_sum(dispatch, self, term, False))
    return dispatch("aten.add_.Tensor", self, term, alpha=alpha)


def _addc_value(dtype, value):
    """The value as upstream's kernel reads it for a result of `dtype`: an integer
    result takes a float value truncated to an integer, so it keeps its dtype."""
    if dtype.is_floating_point or dtype.is_complex or str(dtype) == "torch.bool":
        return value
    if hasattr(value, "dim") and value.dim() == 0:
        value = value.item()
    if isinstance(value, numbers.Real) and not isinstance(value, numbers.Integral):
        name = str(dtype).replace("torch.", "")
        if name in _INTEGER_RANGES:
            lo, hi, c10 = _INTEGER_RANGES[name]
            # NaN and the infinities fail the comparison too.
            if not lo <= float(value) <= hi:
                raise RuntimeError("value cannot be converted to type {} without overflow".format(c10))
            return int(value)
    return value


# The range a float value must fall in to convert to an integral dtype, and
# the type's name in the refusal.
_INTEGER_RANGES = {"uint8": (0.0, 255.0, "uint8_t"), "int8": (-128.0, 127.0, "int8_t"),
                   "int16": (-32768.0, 32767.0, "int16_t"), "int32": (-2147483648.0, 2147483647.0, "int"),
                   "int64": (-9223372036854775808.0, 9223372036854775808.0, "int64_t")}


_ADDCDIV_INTEGER_REFUSAL = (
    "Integer division with addcdiv is no longer supported, and in a future  release addcdiv will perform a true "
    "division of tensor1 and tensor2. The historic addcdiv behavior can be implemented as (input + value * "
    "torch.trunc(tensor1 / tensor2)).to(input.dtype) for integer inputs and as (input + value * tensor1 / tensor2) "
    "for float inputs. The future addcdiv behavior is just the latter implementation: (input + value * tensor1 / "
    "tensor2), for all dtypes.")


def _refuse_integer_addcdiv(tensor1, tensor2):
    """addcdiv of two integer (or bool) tensors is refused, as upstream refuses it."""
    def integral(t):
        return hasattr(t, "dtype") and not (t.dtype.is_floating_point or t.dtype.is_complex)
    if integral(tensor1) and integral(tensor2):
        raise RuntimeError(_ADDCDIV_INTEGER_REFUSAL)


def _refuse_bool_addcmul(input, tensor1, tensor2):
    """addcmul of three bool tensors has no kernel upstream."""
    if all(str(getattr(t, "dtype", "")) == "torch.bool" for t in (input, tensor1, tensor2)):
        raise NotImplementedError("\"addcmul_cpu_out\" not implemented for 'Bool'")


def _addc(dispatch, float32, input, tensor1, tensor2, value, divide):
    """input + value * tensor1 * tensor2 (or / tensor2): upstream's fused kernel where its
    operands allow (_fused_update), else the scalar applied to tensor1 first."""
    _refuse_non_number("addcdiv" if divide else "addcmul", value)
    _check_int_range(value)
    if divide:
        _refuse_integer_addcdiv(tensor1, tensor2)
    else:
        _refuse_bool_addcmul(input, tensor1, tensor2)
    read_as = _addc_read_dtype(input, tensor1, tensor2)
    value = _addc_value(read_as, _read_computing_scalar(read_as, value))
    if _integer_product(input, tensor1, tensor2, value, divide):
        return dispatch("aten.add.Tensor", input, dispatch("aten.mul.Tensor", tensor1, tensor2), alpha=int(value))
    if all(getattr(t, "dtype", None) == input.dtype for t in (tensor1, tensor2)):
        _check_computing_scalar(input.dtype, value)
    if read_as.is_complex:
        # A complex result's product is formed of complex factors: a real one is x + 0i.
        tensor1, tensor2 = (_as_complex(dispatch, t, (input, tensor1, tensor2)) for t in (tensor1, tensor2))
    fused = _fused_update(dispatch, float32, input, "addcdiv_" if divide else "addcmul_",
                          _spread(dispatch, tuple(input.shape), (tensor1, tensor2)), value, "value",
                          laid_out_by=(input, tensor1, tensor2))
    if fused is not None:
        return fused
    result = _part_sum(dispatch, input, _addc_term(dispatch, tensor1, tensor2, value, divide), False)
    # The value is checked against the result's dtype, which the operands promote to.
    _check_computing_scalar(result.dtype, value)
    return result


def _as_complex(dispatch, t, operands):
    """A real tensor among complex `operands` as the complex dtype they make:
    complex128 beside a double-precision operand, complex64 otherwise."""
    if not hasattr(t, "dtype") or t.dtype.is_complex:
        return t
    module = _LAYOUT_MODULE[0]
    wide = any(getattr(o, "dtype", None) in (module.float64, module.complex128) for o in operands)
    return dispatch("aten._to_copy.default", t, dtype=module.complex128 if wide else module.complex64)


def _addc_read_dtype(input, tensor1, tensor2):
    """The dtype whose kind (integral, floating or complex) an addcmul's or
    addcdiv's value is read as: a complex operand's, else a floating one's,
    else the input's."""
    dtypes = [t.dtype for t in (input, tensor1, tensor2) if getattr(t, "dtype", None) is not None]
    return (next((d for d in dtypes if d.is_complex), None) or next((d for d in dtypes if d.is_floating_point), None)
            or input.dtype)


def _spread(dispatch, shape, tensors):
    """The operands as dense row-major tensors of `shape` when they broadcast to
    it (numbers and other shapes as they are), for the fused pass; as they are
    when one of them is in the graph (the fused pass does not serve those)."""
    if any(getattr(t, "requires_grad", False) for t in tensors):
        return list(tensors)
    out = []
    for t in tensors:
        if hasattr(t, "dim") and t.dim() <= len(shape) and all(
                a == b or a == 1 for a, b in zip(reversed(tuple(t.shape)), reversed(shape))):
            if tuple(t.shape) != shape:
                t = dispatch("aten.expand.default", t, list(shape))
            t = dispatch("aten.contiguous.default", t)
        out.append(t)
    return out


def _addc_(dispatch, float32, self, tensor1, tensor2, value, divide, grad_enabled, refuse_overlap):
    """The in-place form, computed by the fused pass over dense operands of the
    receiver's shape and rounded once, as upstream's kernel does (float16 and
    bfloat16 in float32); the direct members serve dense float32/float64
    operands of the receiver's shape before this. An operand sharing part of
    the receiver's memory (`refuse_overlap(receiver, operand)`) is refused:
    the update would read elements it has already written."""
    _refuse_non_number(("addcdiv" if divide else "addcmul") + "_", value)
    _check_int_range(value)
    if divide:
        _refuse_integer_addcdiv(tensor1, tensor2)
    else:
        _refuse_bool_addcmul(self, tensor1, tensor2)
    for operand in (tensor1, tensor2):
        if operand is not self and hasattr(operand, "dim"):
            refuse_overlap(self, operand)
    value = _addc_value(self.dtype, _computing_scalar(self.dtype, value))
    if _integer_product(self, tensor1, tensor2, value, divide):
        return _into_receiver(dispatch, self, dispatch("aten.mul.Tensor", tensor1, tensor2), int(value))
    shape = tuple(self.shape)
    # A receiver whose elements share memory (an expanded one) is refused by the write below.
    overlapping = any(st == 0 and n > 1 for st, n in zip(self.stride(), shape))
    # A receiver that wants a gradient (a parameter under no_grad) records nothing either.
    recording = self.requires_grad and grad_enabled()
    if not recording and not overlapping:
        receiver = self if self.is_contiguous() else dispatch("aten.contiguous.default", self)
        fused = _fused_update(dispatch, float32, receiver, "addcdiv_" if divide else "addcmul_",
                              _spread(dispatch, shape, (tensor1, tensor2)), value, "value", recording)
        if fused is not None:
            return dispatch("aten.copy_.default", self, fused)
    return _into_receiver(dispatch, self, _addc_term(dispatch, tensor1, tensor2, value, divide))


def _value_check_functions(module, dispatch):
    tensorbase = module.TensorBase

    def _tensor_input(fname, input):
        if not isinstance(input, tensorbase):
            raise TypeError("{}(): argument 'input' (position 1) must be Tensor, not {}".format(
                fname, type(input).__name__))

    def is_complex(input):
        _tensor_input("is_complex", input)
        return bool(input.dtype.is_complex)

    def isnan(input):
        _tensor_input("isnan", input)
        # Integers are never NaN: their comparison is false throughout, laid out by the element-wise rule as
        # upstream lays out every isnan.
        return dispatch("aten.ne.Tensor", input, input)

    def _nan_to_num(input, nan, posinf, neginf):
        if not input.dtype.is_floating_point:
            if input.dtype.is_complex:
                raise NotImplementedError(
                    "not implemented in torch._C shim: torch.nan_to_num on a complex tensor ({})".format(input.dtype))
            return dispatch("aten.clone.default", input)
        info = module.finfo(input.dtype)
        nan = 0.0 if nan is None else nan
        posinf = info.max if posinf is None else posinf
        neginf = info.min if neginf is None else neginf
        nan, posinf, neginf = (_rounded_replacement(v, input.dtype, info) for v in (nan, posinf, neginf))
        out = dispatch("aten.masked_fill.Scalar", input, dispatch("aten.ne.Tensor", input, input), nan)
        out = dispatch("aten.masked_fill.Scalar", out, dispatch("aten.eq.Scalar", input, float("inf")), posinf)
        return dispatch("aten.masked_fill.Scalar", out, dispatch("aten.eq.Scalar", input, float("-inf")), neginf)

    def _rounded_replacement(value, dtype, info):
        """A replacement past the dtype's largest finite value, rounded into
        the dtype as a cast rounds it (through float32 for the half-precision
        types): its largest finite value or an infinity, never refused."""
        if not isinstance(value, float) or not abs(value) > info.max or value != value or abs(value) == float("inf"):
            return value
        t = dispatch("aten.scalar_tensor.default", value, dtype=module.float64)
        t = dispatch("aten._to_copy.default", t, dtype=module.float32)
        return dispatch("aten._to_copy.default", t, dtype=dtype).item()

    def nan_to_num(input, nan=0.0, posinf=None, neginf=None, *, out=None):
        _tensor_input("nan_to_num", input)
        if out is not None:
            raise NotImplementedError(_NAN_TO_NUM_OUT_REFUSAL)
        out = _nan_to_num(input, nan, posinf, neginf)
        if not input.dtype.is_floating_point or (input.dim() < 2 and input.numel() != 0):
            return out
        # An element-wise result: laid out after its input, as empty_like lays it
        # out (an empty input's strides kept as they are).
        laid = dispatch("aten.empty_like.default", input)
        dispatch("aten.copy_.default", laid, out)
        return laid

    def nan_to_num_(input, nan=0.0, posinf=None, neginf=None):
        _tensor_input("nan_to_num_", input)
        if input.dtype.is_floating_point:
            dispatch("aten.copy_.default", input, _nan_to_num(input, nan, posinf, neginf))
        elif input.dtype.is_complex:
            _nan_to_num(input, nan, posinf, neginf)
        return input

    def argmin(input, dim=None, keepdim=False, *, out=None):
        _tensor_input("argmin", input)
        if out is not None:
            raise NotImplementedError(_ARGMIN_OUT_REFUSAL)
        return _argmin(module, dispatch, input, dim, keepdim)

    return (is_complex, isnan, nan_to_num, nan_to_num_, argmin)


def _install_value_check_members(module, dispatch, varfns):
    tensorbase = module.TensorBase
    _LAYOUT_MODULE[0] = module

    def isnan(self):
        return varfns.isnan(self)

    def nan_to_num(self, nan=0.0, posinf=None, neginf=None):
        return varfns.nan_to_num(self, nan, posinf, neginf)

    def nan_to_num_(self, nan=0.0, posinf=None, neginf=None):
        return varfns.nan_to_num_(self, nan, posinf, neginf)

    def argmin(self, dim=None, keepdim=False):
        return _argmin(module, dispatch, self, dim, keepdim)

    def lerp(self, end, weight):
        _refuse_number_end("lerp", end, weight)
        return _lerp(dispatch, self, end, weight, module.float32)

    def lerp_(self, end, weight):
        _refuse_number_end("lerp_", end, weight)
        return dispatch("aten.copy_.default", self, _lerp(dispatch, self, end, weight, module.float32, True))

    def addcmul(self, tensor1, tensor2, *, value=1):
        return _addc(dispatch, module.float32, self, tensor1, tensor2, value, False)

    def addcmul_(self, tensor1, tensor2, *, value=1):
        return _addc_(dispatch, module.float32, self, tensor1, tensor2, value, False, module._shim_grad_enabled_flag,
                      module._shim_refuse_overlap)

    def addcdiv(self, tensor1, tensor2, *, value=1):
        return _addc(dispatch, module.float32, self, tensor1, tensor2, value, True)

    def addcdiv_(self, tensor1, tensor2, *, value=1):
        return _addc_(dispatch, module.float32, self, tensor1, tensor2, value, True, module._shim_grad_enabled_flag,
                      module._shim_refuse_overlap)

    for fn in (isnan, nan_to_num, nan_to_num_, argmin, lerp, lerp_, addcmul, addcmul_, addcdiv, addcdiv_):
        fn.__qualname__ = "TensorBase." + fn.__name__
        setattr(tensorbase, fn.__name__, fn)
