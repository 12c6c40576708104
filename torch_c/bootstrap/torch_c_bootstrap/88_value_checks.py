# ---------------------------------------------------------------------------
# Value and dtype checks of torch._C._VariableFunctions and TensorBase that
# the optimizers and numeric code reach: is_complex, isnan, nan_to_num(_),
# argmin, and the lerp/addcmul/addcdiv members (in place and not) the
# optimizers' update steps use. Each is written over operator keys.
# ---------------------------------------------------------------------------

_NAN_TO_NUM_OUT_REFUSAL = (
    "not implemented in torch._C shim: torch.nan_to_num(out=...) -- write into a fresh tensor instead")
_ARGMIN_OUT_REFUSAL = (
    "not implemented in torch._C shim: torch.argmin(out=...) -- write into a fresh tensor instead")


def _argmin(module, dispatch, input, dim, keepdim):
    """The first position of the minimum (a NaN where it comes first), from the
    indices of min along one dimension."""
    if input.dtype == module.bool:
        raise RuntimeError("argmin(): does not support bool input")
    rank = input.dim()
    # Upstream's meta kernel is argmax's, and words its refusals so.
    meta = input.device.type == "meta"
    if dim is None:
        if input.numel() == 0:
            if meta:
                raise RuntimeError("argmax: Expected reduction dim to be specified for input.numel() == 0.")
            raise IndexError("argmin(): Expected reduction dim to be specified for input.numel() == 0.")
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
    return dispatch("aten.min.dim", input, dim, keepdim)[1]


# The element-type names upstream's dtype checks print, and its kernel refusals'.
_ELEMENT_TYPE_NAMES = {
    "float32": ("float", "Float"), "float64": ("double", "Double"), "float16": ("c10::Half", "Half"),
    "bfloat16": ("c10::BFloat16", "BFloat16"), "int64": ("long int", "Long"), "int32": ("int", "Int"),
    "int16": ("short int", "Short"), "int8": ("signed char", "Char"), "uint8": ("unsigned char", "Byte"),
    "bool": ("bool", "Bool"), "complex64": ("c10::complex<float>", "ComplexFloat"),
    "complex128": ("c10::complex<double>", "ComplexDouble"),
}
# Largest finite magnitude of the float types a Python weight must fit.
_LERP_WEIGHT_LIMITS = {"float32": 3.4028234663852886e38, "float16": 65504.0, "bfloat16": 3.3895313892515355e38}


def _element_type_name(dtype, which):
    """The dtype as upstream's checks name it (which=0: "long int") or its kernel refusals do (1: "Long")."""
    name = str(dtype).replace("torch.", "")
    return _ELEMENT_TYPE_NAMES.get(name, (name, name))[which]


def _lerp_operands(dispatch, input, end, weight, float32):
    """Checks a lerp's operands as upstream does and reads its weight: a number
    (numpy's too, and a zero-dimensional tensor of any dtype) as a float, range-
    checked against the input's dtype; a tensor of the input's dtype as it is.
    float16/bfloat16 operands are computed in float32, to be rounded once."""
    number = not hasattr(weight, "dim") and (isinstance(weight, numbers.Number) or _is_numpy_bool(weight))
    zero_dim = not number and weight.dim() == 0
    dtype = input.dtype
    if not (dtype.is_floating_point or dtype.is_complex):
        kernel = "lerp_kernel_scalar" if number else "lerp_kernel_tensor"
        raise NotImplementedError('"{}" not implemented for \'{}\''.format(kernel, _element_type_name(dtype, 1)))
    if end.dtype != dtype:
        raise RuntimeError("expected dtype {} for `end` but got dtype {}".format(
            _element_type_name(dtype, 0), _element_type_name(end.dtype, 0)))
    if not number and not zero_dim and weight.dtype != dtype:
        raise RuntimeError("expected dtype {} for `weight` but got dtype {}".format(
            _element_type_name(dtype, 0), _element_type_name(weight.dtype, 0)))
    if number:
        if isinstance(weight, numbers.Integral) and not -2 ** 63 <= int(weight) < 2 ** 63:
            raise OverflowError("int too big to convert")
        if isinstance(weight, numbers.Complex) and not isinstance(weight, numbers.Real):
            # Read into the input's real dtype as upstream reads it: only a
            # number without an imaginary part converts.
            if dtype.is_complex:
                raise NotImplementedError(
                    "aten.lerp.Scalar: a complex weight is not implemented in torch._C shim (got {})".format(weight))
            if weight.imag != 0:
                raise RuntimeError("value cannot be converted to type {} without overflow".format(
                    _element_type_name(dtype, 0)))
            weight = weight.real
        weight = float(weight)
        limit = _LERP_WEIGHT_LIMITS.get(str(dtype).replace("torch.", ""))
        if limit is not None and math.isfinite(weight) and abs(weight) > limit:
            raise RuntimeError("value cannot be converted to type {} without overflow".format(
                _element_type_name(dtype, 0)))
    elif zero_dim:
        weight = float(weight.item())
    if str(dtype) in ("torch.float16", "torch.bfloat16"):
        input = dispatch("aten._to_copy.default", input, dtype=float32)
        end = dispatch("aten._to_copy.default", end, dtype=float32)
        if not isinstance(weight, float):
            weight = dispatch("aten._to_copy.default", weight, dtype=float32)
    return input, end, weight


def _lerp(dispatch, input, end, weight, float32):
    """input + weight * (end - input) for |weight| < 0.5, else end - (end - input) * (1 - weight): each
    form is exact at its own end."""
    dtype = input.dtype
    input, end, weight = _lerp_operands(dispatch, input, end, weight, float32)
    result = _lerp_computed(dispatch, input, end, weight)
    if result.dtype != dtype:
        result = dispatch("aten._to_copy.default", result, dtype=dtype)
    return result


def _lerp_computed(dispatch, input, end, weight):
    """The lerp of checked operands (a Python float or a tensor weight)."""
    diff = dispatch("aten.sub.Tensor", end, input)
    if isinstance(weight, (int, float)):
        if abs(weight) < 0.5:
            return dispatch("aten.add.Tensor", input, dispatch("aten.mul.Scalar", diff, weight))
        return dispatch("aten.sub.Tensor", end, dispatch("aten.mul.Scalar", diff, 1 - weight))
    low = dispatch("aten.add.Tensor", input, dispatch("aten.mul.Tensor", weight, diff))
    high = dispatch("aten.sub.Tensor", end, dispatch("aten.mul.Tensor", diff, dispatch("aten.rsub.Scalar", weight, 1)))
    small = dispatch("aten.lt.Scalar", dispatch("aten.abs.default", weight), 0.5)
    return dispatch("aten.where.self", small, low, high)


def _addc_term(dispatch, tensor1, tensor2, value, divide):
    """value * tensor1 * tensor2 (or / tensor2), the scalar applied to tensor1 first."""
    scaled = tensor1 if value == 1 else dispatch("aten.mul.Scalar", tensor1, value)
    return dispatch("aten.div.Tensor" if divide else "aten.mul.Tensor", scaled, tensor2)


def _into_receiver(dispatch, self, term):
    """self += term, refused as upstream when term does not broadcast to self's shape."""
    if tuple(term.shape) != tuple(self.shape):
        a, b = list(self.shape), list(term.shape)
        n = max(len(a), len(b))
        a, b = [1] * (n - len(a)) + a, [1] * (n - len(b)) + b
        joint = [x if y == 1 else y for x, y in zip(a, b)]
        if joint != a and all(x == y or x == 1 or y == 1 for x, y in zip(a, b)):
            raise RuntimeError("output with shape {} doesn't match the broadcast shape {}".format(
                list(self.shape), joint))
    return dispatch("aten.add_.Tensor", self, term)


def _addc(dispatch, input, tensor1, tensor2, value, divide):
    """input + value * tensor1 * tensor2 (or / tensor2), the scalar applied to tensor1 first."""
    return dispatch("aten.add.Tensor", input, _addc_term(dispatch, tensor1, tensor2, value, divide))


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
        if input.dtype.is_floating_point or input.dtype.is_complex:
            return dispatch("aten.ne.Tensor", input, input)
        return dispatch("aten.full.default", list(input.shape), False, dtype=module.bool, device=input.device)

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
        out = dispatch("aten.masked_fill.Scalar", input, dispatch("aten.ne.Tensor", input, input), nan)
        out = dispatch("aten.masked_fill.Scalar", out, dispatch("aten.eq.Scalar", input, float("inf")), posinf)
        return dispatch("aten.masked_fill.Scalar", out, dispatch("aten.eq.Scalar", input, float("-inf")), neginf)

    def nan_to_num(input, nan=0.0, posinf=None, neginf=None, *, out=None):
        _tensor_input("nan_to_num", input)
        if out is not None:
            raise NotImplementedError(_NAN_TO_NUM_OUT_REFUSAL)
        out = _nan_to_num(input, nan, posinf, neginf)
        if not input.dtype.is_floating_point or input.dim() < 2:
            return out
        # An element-wise result: laid out after its input, as empty_like lays it out.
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

    def isnan(self):
        return varfns.isnan(self)

    def nan_to_num(self, nan=0.0, posinf=None, neginf=None):
        return varfns.nan_to_num(self, nan, posinf, neginf)

    def nan_to_num_(self, nan=0.0, posinf=None, neginf=None):
        return varfns.nan_to_num_(self, nan, posinf, neginf)

    def argmin(self, dim=None, keepdim=False):
        return _argmin(module, dispatch, self, dim, keepdim)

    def lerp(self, end, weight):
        return _lerp(dispatch, self, end, weight, module.float32)

    def lerp_(self, end, weight):
        if self.dtype in (module.float32, module.float64) and isinstance(weight, (int, float)) and abs(weight) < 0.5:
            _lerp_operands(dispatch, self, end, weight, module.float32)
            # self + weight * (end - self), the sum written straight into self
            step = dispatch("aten.mul_.Scalar", dispatch("aten.sub.Tensor", end, self), weight)
            return _into_receiver(dispatch, self, step)
        return dispatch("aten.copy_.default", self, _lerp(dispatch, self, end, weight, module.float32))

    def addcmul(self, tensor1, tensor2, *, value=1):
        return _addc(dispatch, self, tensor1, tensor2, value, False)

    def addcmul_(self, tensor1, tensor2, *, value=1):
        return _into_receiver(dispatch, self, _addc_term(dispatch, tensor1, tensor2, value, False))

    def addcdiv(self, tensor1, tensor2, *, value=1):
        return _addc(dispatch, self, tensor1, tensor2, value, True)

    def addcdiv_(self, tensor1, tensor2, *, value=1):
        return _into_receiver(dispatch, self, _addc_term(dispatch, tensor1, tensor2, value, True))

    for fn in (isnan, nan_to_num, nan_to_num_, argmin, lerp, lerp_, addcmul, addcmul_, addcdiv, addcdiv_):
        fn.__qualname__ = "TensorBase." + fn.__name__
        setattr(tensorbase, fn.__name__, fn)
