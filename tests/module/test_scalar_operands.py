"""Python scalars, numpy scalars and zero-dimensional tensors as operands,
against upstream: float16/bfloat16 results computed in float32 and rounded
once, alpha range checks and its fused rounding, the kinds numpy's scalars
read as, lerp's weights, fill values, index assignment, integer floor
division by a big scalar, bool tensors holding bytes other than 0 and 1, the
sign of a complex zero and the layouts of a few layers on transposed input;
Python ints from 2**63 to 2**64 against every integer and bool dtype, float8
products and quotients by a scalar, addcmul's value range and einsum on
narrow integers and bools."""
import functools
import json

import pytest

from conftest import ours_and_oracle_json, requires_wide_vector_oracle, run_python

PRELUDE = r'''
import json, warnings
import numpy as np
import torch
warnings.simplefilter("ignore")

def describe(f):
    try:
        r = f()
    except Exception as e:
        return ["exc", type(e).__name__]
    if isinstance(r, torch.Tensor):
        r = r.detach()
        if r.dtype.is_floating_point or r.dtype.is_complex:
            return [str(r.dtype), list(r.shape), [repr(float(x)) for x in r.double().flatten().tolist()]]
        # Integers exactly: int64 values beyond 2**53 differ in their last bits.
        return [str(r.dtype), list(r.shape), [int(x) for x in r.flatten().tolist()]]
    return ["py", type(r).__name__]

def setitem(t, index, value):
    t[index] = value
    return t

h = lambda: torch.tensor([.33, -2.5, 3., 1000.], dtype=torch.float16)
b = lambda: torch.tensor([3., .33, -2.5, 7.], dtype=torch.bfloat16)
f = lambda: torch.tensor([1., 2., 3.])
u8 = lambda: torch.tensor([1, 2, 3], dtype=torch.uint8)
mask = torch.tensor([True, False])
# A bool tensor whose bytes are 0, 1, 2 and 255: any nonzero byte is True.
B = lambda: torch.tensor([0, 1, 2, 255], dtype=torch.uint8).view(torch.bool)
bytes_of = lambda t: t.view(torch.uint8)
cpx = lambda re, im: torch.complex(torch.tensor(re), torch.tensor(im))
e4 = lambda: torch.arange(-4, 4).to(torch.float8_e4m3fn)
'''

CASES = [
    # float16/bfloat16 meeting a scalar: computed in float32, rounded once
    pytest.param("b() * torch.tensor(1.00390625)", id="bf16-times-0d-f32"),
    pytest.param("h() * torch.tensor(-70000.)", id="f16-times-0d-f32-beyond-range"),
    pytest.param("torch.tensor(-70000.) * h()", id="0d-f32-times-f16-left"),
    pytest.param("h() * torch.tensor(-70000., dtype=torch.float64)", id="f16-times-0d-f64"),
    pytest.param("torch.tensor(.1, dtype=torch.float16) * torch.tensor(70000, dtype=torch.int32)", id="0d-f16-times-0d-i32"),
    pytest.param("h() / torch.tensor(70000.)", id="f16-over-0d-f32"),
    pytest.param("torch.tensor([1000.], dtype=torch.float16).div_(torch.tensor(70000.))", id="f16-div_-0d-f32"),
    pytest.param("h().mul_(torch.tensor(1.0009765625 * 1.0005))", id="f16-mul_-0d-f32"),
    pytest.param("b().mul(1.00390625)", id="bf16-mul-python"),
    pytest.param("torch.tensor([1e-38], dtype=torch.bfloat16) / 1e-40", id="bf16-over-subnormal"),
    pytest.param("b() / 0.3", id="bf16-over-0.3"),
    pytest.param("h().div_(0.3)", id="f16-div_-0.3"),
    # alpha
    pytest.param("torch.tensor([1.], dtype=torch.float16).add(h()[:1], alpha=70000.)", id="alpha-beyond-f16"),
    pytest.param("torch.add(u8(), u8(), alpha=-1)", id="alpha-negative-u8"),
    pytest.param("torch.sub(u8(), u8(), alpha=-3)", id="alpha-negative-u8-sub"),
    pytest.param("torch.add(u8(), u8(), alpha=300)", id="alpha-beyond-u8"),
    pytest.param("torch.add(u8(), 2, alpha=-1)", id="alpha-negative-u8-scalar"),
    pytest.param("torch.tensor([1, 2], dtype=torch.int32).sub(torch.tensor(3., dtype=torch.float16), alpha=70000)", id="alpha-beyond-promoted-f16"),
    # numpy scalars as operands
    pytest.param("torch.tensor([True, False]) == np.bool_(True)", id="np-bool-eq-bool"),
    pytest.param("f() != np.bool_(True)", id="np-bool-ne-float"),
    pytest.param("f() + np.bool_(True)", id="np-bool-add"),
    pytest.param("torch.tensor([1, 2], dtype=torch.int32) + np.bool_(True)", id="np-bool-add-int"),
    pytest.param("f() < np.bool_(True)", id="np-bool-lt"),
    pytest.param("b() - np.bool_(True)", id="np-bool-sub-bf16"),
    pytest.param("torch.where(mask, torch.tensor([1, 2], dtype=torch.int32), np.int8(-3))", id="where-np-int8"),
    pytest.param("torch.where(mask, np.int64(7), np.int64(8))", id="where-np-int64-pair"),
    pytest.param("torch.where(mask, torch.tensor([1, 2], dtype=torch.int32), np.bool_(True))", id="where-np-bool"),
    pytest.param("torch.full((2,), np.bool_(True))", id="full-np-bool"),
    # index assignment and fills
    pytest.param("setitem(torch.zeros(3, dtype=torch.int32), 0, np.float32(2.7))", id="assign-np-f32-into-int"),
    pytest.param("setitem(torch.zeros(3, dtype=torch.float16), 1, np.float16(.5))", id="assign-np-f16-into-f16"),
    pytest.param("setitem(torch.zeros(3), 1, np.bool_(True))", id="assign-np-bool"),
    pytest.param("setitem(torch.zeros(3), 1, np.complex64(.5))", id="assign-np-c64"),
    pytest.param("setitem(torch.zeros(3, dtype=torch.float64), 1, np.float64(.5))", id="assign-np-f64"),
    pytest.param("setitem(torch.zeros(2, dtype=torch.uint8), 0, np.int8(-3))", id="assign-np-int8-wraps"),
    pytest.param("torch.zeros(2, dtype=torch.uint8).fill_(np.int8(-3))", id="fill-np-int8-wraps"),
    pytest.param("setitem(torch.zeros(3), torch.tensor([True, False, True]), torch.tensor(7))", id="mask-assign-0d-int"),
    pytest.param("setitem(torch.zeros(3), torch.tensor([True, False, True]), torch.tensor([7.], dtype=torch.float64))", id="mask-assign-f64"),
    pytest.param("setitem(torch.zeros(3), torch.tensor([0, 2]), torch.tensor(7))", id="index-assign-other-dtype"),
    pytest.param("setitem(torch.zeros(3, 2), 1, torch.tensor([7.]))", id="assign-drops-leading-ones"),
    pytest.param("setitem(torch.zeros(3, 2), slice(0, 2), torch.ones(1, 2))", id="assign-slice-broadcast"),
    pytest.param("torch.empty(3, 0).view(torch.float64)", id="view-empty-as-wider"),
    pytest.param("torch.empty(0, 4).view(torch.float64)", id="view-empty-rows-as-wider"),
    # a bool divisor promotes
    pytest.param("torch.tensor([1.5, 2.]) % torch.tensor(True)", id="remainder-bool-0d"),
    pytest.param("torch.fmod(torch.tensor([1.5, 2.]), torch.tensor([True, True]))", id="fmod-bool"),
    pytest.param("torch.div(torch.tensor([1.5, 2.]), torch.tensor([True]), rounding_mode='floor')", id="div-floor-bool"),
    pytest.param("torch.div(torch.tensor([3, 2]), torch.tensor([True]), rounding_mode='trunc')", id="div-trunc-int-bool"),
    pytest.param("torch.tensor([True, False]) % torch.tensor([True, True])", id="remainder-bool-bool"),
    pytest.param("torch.full((2,), torch.tensor(3))", id="full-0d-int"),
    pytest.param("torch.full((2,), torch.tensor(True))", id="full-0d-bool"),
    pytest.param("torch.full((2,), torch.tensor(2.5, dtype=torch.float64))", id="full-0d-f64"),
    pytest.param("torch.full((2,), 2**63, dtype=torch.float64)", id="full-big-int-f64"),
    pytest.param("torch.tensor(np.bool_(True), dtype=torch.int8)", id="tensor-np-bool-as-int8"),
    pytest.param("torch.tensor([1]).new_tensor(np.bool_(True))", id="new_tensor-np-bool"),
    pytest.param("torch.tensor(np.bool_(True), dtype=torch.float32)", id="tensor-np-bool-as-float"),
    # losses' value and dtype checks
    pytest.param("torch.nn.CrossEntropyLoss(label_smoothing=1.5)(torch.tensor([[1., 2., 3.]]), torch.tensor([2]))", id="ce-smoothing-above-1"),
    pytest.param("torch.nn.CrossEntropyLoss(label_smoothing=-0.5)(torch.tensor([[1., 2., 3.]]), torch.tensor([2]))", id="ce-smoothing-negative"),
    pytest.param("torch.nn.functional.mse_loss(torch.tensor([1, 2]), torch.tensor([1, 3]))", id="mse-int64"),
    pytest.param("torch.nn.functional.mse_loss(torch.tensor([True]), torch.tensor([False]))", id="mse-bool"),
    # Python ints beyond int64
    pytest.param("torch.full((2,), 2**63)", id="full-2**63"),
    pytest.param("torch.full((2,), 2**63, dtype=torch.bool)", id="full-2**63-bool"),
    pytest.param("torch.full((2,), 2**64, dtype=torch.float32)", id="full-2**64"),
    pytest.param("torch.full_like(torch.tensor([1, 2]), -2**63 - 1)", id="full_like-below-int64"),
    pytest.param("torch.tensor([1, 2]).new_full((2,), -2**63 - 1)", id="new_full-below-int64"),
    pytest.param("torch.tensor([1, 2]).fill_(2**63)", id="fill_-int-2**63"),
    pytest.param("torch.tensor([1.]).fill_(2**63)", id="fill_-float-2**63"),
    pytest.param("torch.where(torch.tensor([True]), torch.tensor([1]), 2**63)", id="where-2**63"),
    # Python ints from 2**63 to 2**64 against upstream's reading (the generated
    # comparison below covers the operator forms)
    pytest.param("torch.tensor([2**63], dtype=torch.uint32)", id="tensor-uint32-beyond"),
    pytest.param("setitem(f(), 0, np.uint64(2**64 - 1))", id="assign-np-uint64-beyond-int64"),
    pytest.param("setitem(f(), 0, np.uint64(2**63 - 1))", id="assign-np-uint64-within-int64"),
    pytest.param("setitem(f(), slice(None), 2**63)", id="assign-slice-beyond-int64"),
    pytest.param("setitem(f(), torch.tensor([True, False, True]), -2**63 - 1)", id="assign-mask-below-int64"),
    pytest.param("setitem(torch.tensor([True, False]), 1, 2**63)", id="assign-bool-beyond-int64"),
    pytest.param("torch.tensor([1, 2], dtype=torch.int32).add(1, alpha=2**63)", id="alpha-unsigned-int32"),
    pytest.param("torch.tensor([1, 2]).add(1, alpha=2**63)", id="alpha-unsigned-int64"),
    pytest.param("torch.tensor([1, 2]).sub(1, alpha=2**64 - 5)", id="sub-alpha-unsigned-negates-int64"),
    pytest.param("torch.tensor([1, 2]).sub(torch.tensor([1, 2]), alpha=2**63)", id="sub-alpha-2**63-int64"),
    pytest.param("f().sub(1, alpha=-2**63)", id="sub-alpha-int64-min-float"),
    pytest.param("torch.tensor([1, 2]).sub_(1, alpha=-2**63)", id="sub_-alpha-int64-min"),
    pytest.param("torch.linspace(0, 300, 3, dtype=torch.uint8)", id="linspace-bound-beyond-u8"),
    pytest.param("torch.linspace(0, 70000., 3, dtype=torch.float16)", id="linspace-bound-beyond-f16"),
    pytest.param("torch.linspace(0, 2**63, 3)", id="linspace-unsigned-float"),
    pytest.param("torch.linspace(-1, 3, 3, dtype=torch.int8)", id="linspace-int8"),
    pytest.param("u8().sub(1, alpha=2**64 - 1)", id="sub-alpha-unsigned-negates-u8"),
    pytest.param("u8().sub_(u8(), alpha=2**63)", id="sub_-alpha-unsigned-u8"),
    pytest.param("f().sub(1, alpha=2**63 + 1)", id="sub-alpha-unsigned-float"),
    pytest.param("f().sub_(f(), alpha=2**63 + 5)", id="sub_-alpha-unsigned-float"),
    pytest.param("torch.rsub(f(), 1, alpha=2**63 + 1)", id="rsub-alpha-unsigned-float"),
    pytest.param("h().sub(1, alpha=2**63 + 1)", id="sub-alpha-unsigned-f16"),
    pytest.param("f().add(1, alpha=2**64 - 1)", id="alpha-unsigned-float"),
    pytest.param("torch.pow(2**63, torch.tensor([1, 2]))", id="pow-unsigned-base-wraps"),
    pytest.param("torch.tensor([3]) ** (2**63 - 1)", id="pow-int64-max-exponent"),
    pytest.param("torch.tensor([1, 2]).clamp(max=-2**63)", id="clamp-int64-min"),
    pytest.param("torch.bucketize(-1, u8())", id="bucketize-wraps-into-u8"),
    pytest.param("torch.bucketize(300, u8())", id="bucketize-wraps-300-into-u8"),
    pytest.param("torch.bucketize(2**40 + 2, u8().int())", id="bucketize-wraps-into-i32"),
    pytest.param("torch.bucketize(2**64 - 1, u8(), right=True)", id="bucketize-unsigned-into-u8"),
    # addcmul's value must fit an integer result, as alpha must
    pytest.param("u8().addcmul_(u8(), u8(), value=300)", id="addcmul_-value-beyond-u8"),
    pytest.param("u8().addcmul(u8(), u8(), value=256)", id="addcmul-value-beyond-u8"),
    pytest.param("u8().addcmul(u8(), u8(), value=-1)", id="addcmul-value-negative-u8"),
    pytest.param("u8().addcmul(u8(), u8(), value=True)", id="addcmul-value-bool-u8"),
    pytest.param("torch.tensor([1, 2], dtype=torch.int8).addcmul_(torch.tensor(3, dtype=torch.int8), torch.tensor([1, 2], dtype=torch.int8), value=-129)", id="addcmul_-value-beyond-i8"),
    pytest.param("u8().addcmul(torch.tensor([1, 2, 3]), torch.tensor([1, 2, 3]), value=300)", id="addcmul-value-fits-promoted"),
    pytest.param("torch.tensor([1, 2]).addcmul(torch.tensor([1, 2]), torch.tensor([1, 2]), value=2**62)", id="addcmul-value-int64-wraps"),
    pytest.param("torch.tensor([True, False]).addcmul(torch.tensor([True, True]), torch.tensor([True, False]))", id="addcmul-bool"),
    pytest.param("torch.tensor([True, False]).addcmul_(torch.tensor([True, True]), torch.tensor([True, False]), value=2)", id="addcmul_-bool"),
    pytest.param("torch.tensor([True, False]).addcmul(torch.tensor([1, 2]), torch.tensor([3, 4]))", id="addcmul-bool-input-int-operands"),
    # float8 products, quotients and sums by a number or a 0-dim tensor
    pytest.param("e4().div(3)", id="f8-div-number"),
    pytest.param("e4() / torch.tensor(3.)", id="f8-div-0d-f32"),
    pytest.param("e4() / torch.tensor(3)", id="f8-div-0d-int"),
    pytest.param("e4() / e4()[1]", id="f8-div-0d-f8"),
    pytest.param("e4() / (e4() + 0.)", id="f8-div-f32-tensor"),
    pytest.param("e4()[1] / e4()", id="f8-0d-div-f8"),
    pytest.param("e4().div_(3)", id="f8-div_-number"),
    pytest.param("e4().div_(e4()[1])", id="f8-div_-0d"),
    pytest.param("e4() * torch.tensor(3.)", id="f8-mul-0d-f32"),
    pytest.param("e4() * e4()", id="f8-mul-f8-computes"),
    pytest.param("e4()[1] * e4()", id="f8-0d-mul-f8-computes"),
    pytest.param("e4().mul_(3)", id="f8-mul_-number"),
    pytest.param("e4().mul_(torch.tensor(2.))", id="f8-mul_-0d"),
    pytest.param("e4() + torch.tensor(3.)", id="f8-add-0d-f32"),
    pytest.param("e4().float() * e4()[0]", id="f32-mul-0d-f8-computes"),
    # einsum on narrow integers and bools
    pytest.param("torch.einsum('i,j->i', torch.tensor([1, 2, 3], dtype=torch.int32), torch.tensor([4, 5], dtype=torch.int32))", id="einsum-i32-summed-inside"),
    pytest.param("torch.einsum('i,jk->ij', u8(), torch.tensor([[1, 2], [3, 4]], dtype=torch.uint8))", id="einsum-u8-summed-inside-second"),
    pytest.param("torch.einsum('ij,j->i', torch.tensor([[1, 2], [3, 4]], dtype=torch.int8), torch.tensor([5, 6], dtype=torch.int8))", id="einsum-i8-contraction"),
    pytest.param("torch.einsum('i,j->ij', mask, mask)", id="einsum-bool-outer"),
    pytest.param("torch.einsum('i,j,k->ijk', mask, mask, mask)", id="einsum-bool-outer-three"),
    pytest.param("torch.einsum('ij,kj->ik', mask[:, None], mask[:, None])", id="einsum-bool-summed-size-one"),
    pytest.param("torch.einsum('i,j->i', mask, torch.tensor([True, True, False]))", id="einsum-bool-summed-inside"),
    pytest.param("torch.einsum('i,i->', mask, mask)", id="einsum-bool-contraction"),
    # integer floor division by a scalar beyond the type
    pytest.param("torch.tensor([-7, 0, 100], dtype=torch.int8) // 300", id="floordiv-wraps"),
    pytest.param("torch.tensor([-7, 0, 100], dtype=torch.int8) // 2**40", id="floordiv-wraps-to-zero"),
    pytest.param("torch.tensor([-7, 0, 100], dtype=torch.int16) // -70000", id="floordiv-i16"),
    # lerp
    pytest.param("f().lerp_(f() * 2, torch.tensor(3, dtype=torch.uint8))", id="lerp_-0d-u8-weight"),
    pytest.param("f().lerp(f() * 2, torch.tensor(0.3, dtype=torch.float64))", id="lerp-0d-f64-weight"),
    pytest.param("f().lerp_(f() * 2, torch.tensor([.5, .5, .5], dtype=torch.float64))", id="lerp_-weight-dtype"),
    pytest.param("f().lerp(f().double(), .5)", id="lerp-end-dtype"),
    pytest.param("torch.tensor([1, 2]).lerp_(torch.tensor([3, 4]), .5)", id="lerp_-int"),
    pytest.param("torch.tensor([1, 2]).lerp(torch.tensor([3, 4]), torch.tensor([1, 1]))", id="lerp-int-tensor-weight"),
    pytest.param("f().lerp_(f() * 2, 1e300)", id="lerp_-weight-beyond-f32"),
    pytest.param("f().lerp(f() * 2, 2**70)", id="lerp-weight-beyond-int64"),
    pytest.param("f().lerp_(f() * 2, np.float32(.75))", id="lerp_-np-weight"),
    pytest.param("b().lerp_(b() * 3, .3)", id="lerp_-bf16-small"),
    pytest.param("b().lerp(b() * 3, .7)", id="lerp-bf16-large"),
    pytest.param("h().lerp(h() * 3, torch.tensor([.2, .7, .4, .9], dtype=torch.float16))", id="lerp-f16-tensor-weight"),
    pytest.param("h().lerp(h() * 3, torch.tensor(.3))", id="lerp-f16-0d-f32-weight-takes-f16"),
    pytest.param("b().lerp_(b() * 3, torch.tensor(.7, dtype=torch.float64))", id="lerp_-bf16-0d-f64-weight"),
    pytest.param("h().lerp(h() * 3, 70000.)", id="lerp-f16-weight-read-as-float32"),
    pytest.param("b().lerp(b() * 3, 1e39)", id="lerp-bf16-weight-beyond-float32"),
    # a number multiplied into a float16/bfloat16 tensor in place from Python
    pytest.param("torch.tensor([.33, 1000., 3.], dtype=torch.float16).mul_(0.1)", id="f16-mul_-python"),
    pytest.param("torch.tensor([.33, 1000., 3.], dtype=torch.bfloat16).mul_(0.1)", id="bf16-mul_-python"),
    pytest.param("h().mul_(np.float64(0.1))", id="f16-mul_-numpy"),
    pytest.param("h().__imul__(0.3)", id="f16-imul"),
    pytest.param("torch.ops.aten.mul_.Scalar(h(), 0.1)", id="mul_.Scalar-key-rounds-its-scalar"),
    pytest.param("torch.ops.aten.mul_.Tensor(h(), 0.1)", id="mul_.Tensor-key-takes-a-number"),
    pytest.param("torch.ops.aten.add_.Tensor(torch.tensor([1, 2]), 2, alpha=3)", id="add_.Tensor-key-takes-a-number"),
    # addcmul/addcdiv's value on float16/bfloat16: computed in float32, rounded once
    pytest.param("h().addcmul(h() * .3, b().half(), value=0.3)", id="addcmul-f16-value"),
    pytest.param("b().addcdiv_(b() * .7, b().abs() + 1, value=1.7)", id="addcdiv_-bf16-value"),
    pytest.param("h().addcmul_(h(), h(), value=torch.tensor(0.1))", id="addcmul_-f16-0d-value"),
    pytest.param("h().addcdiv(h(), h().abs() + 1, value=np.float32(0.3))", id="addcdiv-f16-numpy-value"),
    # an integer tensor's addcmul value is truncated; integer addcdiv is refused
    pytest.param("torch.tensor([1, 2, 3], dtype=torch.int32).addcmul(torch.tensor([1, 2, 3], dtype=torch.int32), torch.tensor([1, 2, 3], dtype=torch.int32), value=-2.7)", id="addcmul-int-value-truncated"),
    pytest.param("torch.tensor([1, 2, 3]).addcmul_(torch.tensor([1, 2, 3]), torch.tensor([1, 2, 3]), value=np.float64(1.5))", id="addcmul_-int-numpy-value"),
    pytest.param("torch.tensor([1., 2.]).addcdiv(torch.tensor([1, 2]), torch.tensor([2, 2]))", id="addcdiv-integer-operands-refused"),
    pytest.param("torch.tensor([1., 2.]).addcdiv(torch.tensor([1, 2]), torch.tensor([2., 2.]))", id="addcdiv-one-float-operand"),
    # range checks of a scalar converted to the tensor's type
    pytest.param("h().pow(70000.)", id="pow-f16-exponent-beyond"),
    pytest.param("h().pow(65504.)", id="pow-f16-exponent-at-max"),
    pytest.param("b().pow(3.4e38)", id="pow-bf16-exponent-beyond"),
    pytest.param("torch.nn.functional.hardtanh(h(), -1., 70000.)", id="hardtanh-f16-bound-beyond"),
    pytest.param("torch.full((2,), torch.tensor(70000.), dtype=torch.float16)", id="full-0d-beyond-f16"),
    pytest.param("torch.full((1,), torch.tensor(70000.), dtype=torch.float16)", id="full-one-element-0d-beyond-f16"),
    pytest.param("torch.full((2,), torch.tensor(300), dtype=torch.uint8)", id="full-0d-beyond-u8"),
    pytest.param("torch.full((2,), torch.tensor(-3), dtype=torch.uint8)", id="full-0d-negative-u8-wraps"),
    pytest.param("torch.full_like(h(), torch.tensor(70000.))", id="full_like-0d-beyond-f16"),
    # float16 division with a rounding mode by a 0-dim tensor: by its float32 value
    pytest.param("h() // torch.tensor(0.1)", id="f16-floordiv-0d-f32"),
    pytest.param("torch.div(h() * 80, torch.tensor(0.1, dtype=torch.float64), rounding_mode='floor')", id="f16-div-floor-0d-f64"),
    pytest.param("torch.div(h() * 80, torch.tensor(0.1), rounding_mode='trunc')", id="f16-div-trunc-0d-f32"),
    # numpy's uint64 beyond int64 is no scalar: the dunders leave it to numpy
    pytest.param("f() == np.uint64(2**64 - 1)", id="eq-np-uint64-beyond-int64"),
    pytest.param("torch.eq(f(), np.uint64(2**63))", id="torch.eq-np-uint64-beyond-int64"),
    pytest.param("f() == np.uint64(2**63 - 1)", id="eq-np-uint64-within-int64"),
    # bool tensors holding other bytes than 0 and 1
    pytest.param("B().sum()", id="bool-bytes-sum"),
    pytest.param("B().int()", id="bool-bytes-int"),
    pytest.param("B().float()", id="bool-bytes-float"),
    pytest.param("B().to(torch.float16)", id="bool-bytes-to-f16"),
    pytest.param("B() == True", id="bool-bytes-eq-true"),
    pytest.param("B() != torch.tensor(True)", id="bool-bytes-ne-0d"),
    pytest.param("B() == torch.ones(4, dtype=torch.bool)", id="bool-bytes-eq-tensor"),
    pytest.param("bytes_of(~B())", id="bool-bytes-invert"),
    pytest.param("bytes_of(B().logical_not())", id="bool-bytes-logical-not"),
    pytest.param("bytes_of(B() | torch.zeros(4, dtype=torch.bool))", id="bool-bytes-or"),
    pytest.param("B() ^ torch.ones(4, dtype=torch.bool)", id="bool-bytes-xor"),
    pytest.param("torch.logical_and(B(), B())", id="bool-bytes-logical-and"),
    pytest.param("B().any()", id="bool-bytes-any"),
    pytest.param("B()[1:].all()", id="bool-bytes-all"),
    pytest.param("bytes_of(B().max())", id="bool-bytes-max"),
    pytest.param("B().cumsum(0)", id="bool-bytes-cumsum"),
    pytest.param("B().mean(dtype=torch.float32)", id="bool-bytes-mean"),
    pytest.param("torch.where(B(), 1., 0.)", id="bool-bytes-where-condition"),
    pytest.param("torch.arange(4.)[B()]", id="bool-bytes-mask-index"),
    pytest.param("torch.zeros(4).masked_fill(B(), 5.)", id="bool-bytes-masked-fill"),
    pytest.param("bytes_of(B().clone())", id="bool-bytes-clone"),
    pytest.param("bytes_of(B().flip(0))", id="bool-bytes-flip"),
    pytest.param("bytes_of(B().sort().values)", id="bool-bytes-sort"),
    pytest.param("B().unique()", id="bool-bytes-unique"),
    pytest.param("bytes_of(B().reshape(2, 2).t().contiguous())", id="bool-bytes-contiguous-copy"),
    # kept bytes: views, contiguous() of a contiguous tensor and upstream's byte copies
    pytest.param("bytes_of(B()[1:])", id="bool-bytes-slice-view"),
    pytest.param("bytes_of(B().contiguous())", id="bool-bytes-contiguous-itself"),
    pytest.param("bytes_of(B().roll(1))", id="bool-bytes-roll"),
    pytest.param("bytes_of(torch.cat([B(), B()]))", id="bool-bytes-cat"),
    pytest.param("bytes_of(torch.where(torch.ones(4, dtype=torch.bool), B(), torch.zeros(4, dtype=torch.bool)))", id="bool-bytes-where-value"),
    pytest.param("bytes_of(torch.zeros(4, dtype=torch.bool).copy_(B()))", id="bool-bytes-copy-into"),
    # the sign of a complex zero
    pytest.param("torch.view_as_real(cpx([-0.], [-0.]))", id="complex-negative-zeros"),
    pytest.param("torch.view_as_real(cpx([-0., 0., -0.], [0., -0., 1.]))", id="complex-signed-zeros"),
    pytest.param("cpx([-0.], [-0.]).imag", id="complex-imag-negative-zero"),
    pytest.param("torch.view_as_real(torch.complex(torch.tensor([-0.]), torch.tensor([[-0.], [0.]])))", id="complex-broadcast-keeps-sign"),
    pytest.param("torch.view_as_real(torch.complex(torch.tensor([-0.], dtype=torch.float64), torch.tensor([-0.], dtype=torch.float64)))", id="complex128-negative-zeros"),
    # a tensor read as an index: one integer or bool element, else a
    # TypeError (Python's sequence repetition then refuses the operands)
    *(pytest.param(e, id=e) for e in [
        "torch.tensor([3]).__index__()", "torch.tensor(True).__index__()", "torch.tensor([[4]], dtype=torch.uint8).__index__()",
        "torch.tensor([1, 2]).__index__()", "torch.tensor([], dtype=torch.long).__index__()",
        "torch.tensor(2.0).__index__()", "torch.tensor([1., 2.]) * 'a'", "'a' * torch.tensor([1., 2.])",
        "torch.tensor([1, 2]) * [1]", "[1] * torch.tensor(2)", "[0] * torch.tensor([2])", "(1,) * torch.zeros(0, dtype=torch.long)",
        "torch.tensor([1., 2.]) * torch.float32", "torch.full((2,), torch.int32)", "torch.tensor([1., 2.]).fill_(torch.float)",
        "torch.tensor([1., 2.]).add(torch.float32)"]),
    # a number in a tensor slot of an arithmetic overload called directly
    # (or through its packet) is a 0-dim tensor of it; elsewhere it is refused
    *(pytest.param("torch.ops.aten.{}({}, {})".format(op, x, y), id="{}({}, {})".format(op, x, y))
      for op in ["add.Tensor", "sub.Tensor", "mul.Tensor", "div.Tensor", "mul", "sub"]
      for x, y in [("3", "f()"), ("f()", "2.5"), ("2.5", "u8()"), ("0.1", "h()"), ("b()", "0.1"), ("0.1", "f().double()"),
                   ("True", "u8()"), ("2**63", "torch.tensor([1, 2])"), ("2**63", "f()"), ("3", "4"), ("3", "4.5"),
                   ("np.int64(2)", "f()"), ("f()", "np.float32(0.1)"), ("f()", "'a'")]),
    *(pytest.param(e, id=e) for e in [
        "torch.ops.aten.floor_divide.default(7, u8())", "torch.ops.aten.div.Tensor_mode(3, f(), rounding_mode='floor')",
        "torch.ops.aten.add_.Tensor(f(), 3)", "torch.ops.aten.add_.Tensor(3, f())", "torch.ops.aten.sub.Tensor(f(), 3, alpha=2)",
        "torch.ops.aten.mul.Tensor(other=3, self=4)", "torch.ops.aten.where.self(mask, 3, f()[:2])",
        "torch.ops.aten.where.self(mask, f()[:2], 2.5)", "torch.ops.aten.eq.Tensor(u8(), 2)", "torch.ops.aten.lt.Tensor(2, u8())",
        "torch.ops.aten.pow.Tensor_Tensor(2, f())", "torch.ops.aten.maximum.default(f(), None)",
        "torch.ops.aten.addcmul.default(f(), 2, f())", "torch.ops.aten.remainder.Tensor(f(), 3)",
        "torch.ops.aten.add.Tensor(f(), [1.])", "torch.ops.aten.add(3, 4)", "torch.ops.aten.eq(2, u8())",
        "torch.ops.aten.floor_divide(mask, other=2**63)", "torch.ops.aten.add.Tensor(2**63, mask)",
        "torch.add(2**63, mask)",
        # a subtraction adds the negated alpha, an int64 beyond a double's precision
        "torch.tensor([1, 2]).sub(1, alpha=2**63 + 5)", "torch.tensor([1, 2]).sub(torch.tensor([1, 3]), alpha=2**63 + 5)"]),
]


@functools.lru_cache(maxsize=1)
def _answers():
    codes = [p.values[0] for p in CASES]
    code = PRELUDE + "codes = " + json.dumps(codes) + "\n" + \
        "print(json.dumps([describe(lambda c=c: eval(c)) for c in codes]))\n"
    ours, theirs = ours_and_oracle_json(code)
    return dict(zip(codes, zip(ours, theirs)))


@pytest.mark.parametrize("expr", CASES)
def test_scalar_operand_matches_upstream(expr):
    ours, theirs = _answers()[expr]
    assert ours == theirs, expr


@pytest.mark.parametrize("form", [
    pytest.param("f() * {}", id="mul"),
    pytest.param("f().add_({})", id="add_"),
    pytest.param("f() == {}", id="eq"),
])
def test_numpy_complex_scalar_is_refused_as_a_complex_one(form):
    # Complex scalars are refused as unserved calls; numpy's complex128 (a
    # complex) alike. numpy's complex64 is no Python complex: upstream reads
    # it through its float conversion, as its real part, and so does ours.
    code = PRELUDE + "print(json.dumps([describe(lambda: {}) for value in ((1 - 2j), np.complex128(1 - 2j))]))".format(form.format("value"))
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-2000:]
    assert json.loads(r.stdout.strip().splitlines()[-1]) == [["exc", "NotImplementedError"]] * 2
    single = PRELUDE + "import warnings\nwarnings.simplefilter('ignore')\nprint(json.dumps(describe(lambda: {})))".format(
        form.format("np.complex64(1 - 2j)"))
    ours, theirs = ours_and_oracle_json(single)
    assert ours == theirs and ours[0] != "exc", (ours, theirs)


@pytest.mark.parametrize("expr", [
    # the value is checked against the dtype before the storage is refused
    pytest.param("torch.tensor([2**63], dtype=torch.uint64)", id="uint64-storage"),
])
def test_unsigned_int_refused_by_name(expr):
    code = PRELUDE + "try:\n    {}\nexcept Exception as e:\n    print(json.dumps([type(e).__name__, str(e)]))\n".format(expr)
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-2000:]
    kind, message = json.loads(r.stdout.strip().splitlines()[-1])
    assert kind == "NotImplementedError" and "torch._C shim" in message, message


# A fixed-seed generated comparison: tensor dtypes x scalar kinds x operator
# forms, value bits, dtype and exception type against upstream.
GENERATED = PRELUDE + r'''
import random
random.seed(20261214)
dtypes = [torch.float16, torch.bfloat16, torch.float32, torch.float64, torch.uint8, torch.int8, torch.int32, torch.int64]
values = [0.33, -2.5, 3.0, 1000.0, 1e-3, 7.0]
scalars = [1.00390625, -70000.0, 70000.0, 3, -3, 300, 0.1, 1e-40, True, 2, 65536.0, 0.3]
makers = {
    "py": lambda v: v,
    "t-f32": lambda v: torch.tensor(v, dtype=torch.float32),
    "t-f64": lambda v: torch.tensor(v, dtype=torch.float64),
    "t-i32": lambda v: torch.tensor(int(v), dtype=torch.int32),
    "t-i64": lambda v: torch.tensor(int(v)),
    "t-f16": lambda v: torch.tensor(v, dtype=torch.float16),
    "np-f64": lambda v: np.float64(v),
    "np-f32": lambda v: np.float32(v),
    "np-i64": lambda v: np.int64(int(v)),
    "np-i8": lambda v: np.int8(int(v) % 100),
    "np-bool": lambda v: np.bool_(v),
}
forms = {
    "add": lambda t, s, a: t + s, "sub": lambda t, s, a: t - s, "mul": lambda t, s, a: t * s,
    "div": lambda t, s, a: t / s, "radd": lambda t, s, a: s + t, "rmul": lambda t, s, a: s * t,
    "rsub": lambda t, s, a: s - t, "rdiv": lambda t, s, a: s / t,
    "add_": lambda t, s, a: t.add_(s), "sub_": lambda t, s, a: t.sub_(s), "div_": lambda t, s, a: t.div_(s),
    "add-alpha": lambda t, s, a: torch.add(t, s, alpha=a), "sub_-alpha": lambda t, s, a: t.sub_(s, alpha=a),
    "eq": lambda t, s, a: t == s, "lt": lambda t, s, a: t < s, "rem": lambda t, s, a: t % s,
    "mul_": lambda t, s, a: t.mul_(s), "imul": lambda t, s, a: t.__imul__(s), "add_-alpha": lambda t, s, a: t.add_(s, alpha=a),
    "addcmul": lambda t, s, a: t.addcmul(t, t, value=s), "addcdiv_": lambda t, s, a: t.addcdiv_(t, t.abs() + 1, value=s),
    "lerp": lambda t, s, a: t.lerp(t * 2, s) if t.dtype.is_floating_point else t,
    "clamp-min": lambda t, s, a: t.clamp(min=s) if not isinstance(s, torch.Tensor) else t,
    "where": lambda t, s, a: torch.where(t > 1, t, s), "fill_": lambda t, s, a: t.fill_(s),
    "masked_fill": lambda t, s, a: t.masked_fill(t > 1, s), "floordiv": lambda t, s, a: t // s,
    "bool-bytes-eq": lambda t, s, a: t.ne(0).view(torch.uint8).mul(77).view(torch.bool) == s,
}
rows = []
for _ in range(450):
    dt, kind, v, form, alpha = (random.choice(dtypes), random.choice(list(makers)), random.choice(scalars),
                                random.choice(list(forms)), random.choice([1, 2, -3, 0.5, 70000.0, 300]))
    case = [str(dt), kind, repr(v), form, repr(alpha)]
    rows.append([case, describe(lambda: forms[form](torch.tensor(values, dtype=dt), makers[kind](v), alpha))])

# Python ints at and beyond the int64 range against every integer and bool
# dtype (and floats): upstream wraps those from 2**63 to 2**64 into an
# integral operand's dtype, takes their float value for a float one, refuses
# them beside bool and wherever a value is range-checked, and refuses wider
# ones. A refusal of ours by name is recorded as such.
random.seed(20261215)
wide_dtypes = [torch.bool, torch.uint8, torch.int8, torch.int16, torch.int32, torch.int64,
               torch.float32, torch.float64, torch.float16]
wide_values = [2**63 - 1, 2**63, 2**63 + 1, 2**63 + 5, 2**63 + 300, 2**64 - 1, 2**64 - 255, 2**64, -2**63, -2**63 - 1,
               3 * 2**62 + 7] + [random.randrange(2**63, 2**64) for _ in range(4)]
wide_forms = dict(forms, **{
    "fmod": lambda t, s, a: torch.fmod(t, s), "pow": lambda t, s, a: t ** s, "rpow": lambda t, s, a: s ** t,
    "and": lambda t, s, a: t & s, "or": lambda t, s, a: t | s, "xor": lambda t, s, a: t ^ s,
    "ne": lambda t, s, a: t != s, "le": lambda t, s, a: t <= s, "gt": lambda t, s, a: t > s,
    "ge": lambda t, s, a: t >= s, "req": lambda t, s, a: s == t, "torch.rsub": lambda t, s, a: torch.rsub(t, s),
    "torch.eq": lambda t, s, a: torch.eq(t, s), "alpha-unsigned": lambda t, s, a: torch.add(t, 1, alpha=s),
    "div-floor": lambda t, s, a: torch.div(t, s, rounding_mode="floor"),
    "div-trunc": lambda t, s, a: torch.div(t, s, rounding_mode="trunc"),
    "clamp-max": lambda t, s, a: torch.clamp(t, max=s), "full": lambda t, s, a: torch.full((2,), s, dtype=t.dtype),
    "sub-alpha-unsigned": lambda t, s, a: torch.sub(t, a, alpha=s),
    "setitem": lambda t, s, a: setitem(t, 1, s), "hardtanh": lambda t, s, a: torch.nn.functional.hardtanh(t, 0, s),
    "bucketize": lambda t, s, a: torch.bucketize(s, t), "arange": lambda t, s, a: torch.arange(0, s, 2**62, dtype=t.dtype),
    "arange-inferred": lambda t, s, a: torch.arange(0, s, 2**62), "linspace": lambda t, s, a: torch.linspace(0, s, 3, dtype=t.dtype),
    "setitem-np": lambda t, s, a: setitem(t, 1, np.uint64(s)) if 0 <= s < 2**64 else t,
})
def outcome(f):
    try:
        r = f()
    except Exception as e:
        return ["exc", type(e).__name__, "torch._C shim" in str(e)]
    return describe(lambda: r)
for _ in range(500):
    dt, v, form, alpha = (random.choice(wide_dtypes), random.choice(wide_values), random.choice(list(wide_forms)),
                          random.choice([1, 2, -3]))
    case = ["wide", str(dt), str(v), form, alpha]
    rows.append([case, outcome(lambda: wide_forms[form](torch.tensor([0, 1, 5, 100, 127]).to(dt), v, alpha))])
print(json.dumps(rows))
'''


def _agrees(case, mine, want):
    # Beyond int64 a refusal by name is an answer of ours; anywhere else only
    # upstream's own answer is.
    if case[0] == "wide" and mine[0] == "exc" and mine[2]:
        return True
    return mine == want


def test_generated_scalar_operands_match_upstream():
    ours, theirs = ours_and_oracle_json(GENERATED)
    differ = [(case, mine, want) for (case, mine), (_, want) in zip(ours, theirs) if not _agrees(case, mine, want)]
    assert not differ, "\n".join(str(d) for d in differ[:20])


# Fused roundings over many values, bit for bit: add/sub with alpha on
# float32/float64 (one fused multiply-add, in and out of place, a 0-dim
# operand broadcast first), on float16/bfloat16 (alpha rounded to the type,
# the sum in float32 rounded once), and addcmul/addcdiv/lerp (a number, 0-dim
# or tensor weight) out of place and
# on float16/bfloat16 (computed in float32 and rounded once). 300 elements:
# upstream's float16/bfloat16 sums with alpha take the last 300 % 32 on their
# scalar path, which rounds alpha * y to the type before the sum.
FUSED = PRELUDE + r'''
import random
random.seed(20261214)
n = 300
rows = []
for dt in (torch.float32, torch.float64, torch.float16, torch.bfloat16):
    wide = torch.float64 if dt == torch.float64 else torch.float32
    x = torch.tensor([random.uniform(-10, 10) for _ in range(n)], dtype=wide).to(dt)
    y = torch.tensor([random.uniform(-2, 2) for _ in range(n)], dtype=wide).to(dt)
    z = torch.tensor([random.uniform(0.5, 2) for _ in range(n)], dtype=wide).to(dt)
    for s in (0.1, 1.7, -2.3):
        forms = {
            "add": lambda: torch.add(x, y, alpha=s), "sub": lambda: torch.sub(x, y, alpha=s),
            "add_": lambda: x.clone().add_(y, alpha=s), "sub_": lambda: x.clone().sub_(y, alpha=s),
            "add-0d-left": lambda: torch.add(torch.tensor(0.7, dtype=dt), y, alpha=s),
            "add-number": lambda: torch.add(x, 0.7, alpha=s) if dt in (torch.float16, torch.bfloat16) else x,
            "sub_-number": lambda: x.clone().sub_(0.7, alpha=s) if dt in (torch.float16, torch.bfloat16) else x,
            "add-short": lambda: torch.add(x[:20], y[:20], alpha=s), "add-0d-right": lambda: torch.add(x, y[3], alpha=s),
            "addcmul": lambda: x.addcmul(y, z, value=s), "addcdiv": lambda: x.addcdiv(y, z, value=s),
            "addcmul_": lambda: x.clone().addcmul_(y, z, value=s), "addcdiv_": lambda: x.clone().addcdiv_(y, z, value=s),
            "lerp": lambda: x.lerp(y, s), "lerp_": lambda: x.clone().lerp_(y, s),
            "lerp-0d": lambda: x.lerp(y, torch.tensor(s)),
            "lerp-tensor": lambda: x.lerp(y, z - 0.5), "lerp_-tensor": lambda: x.clone().lerp_(y, z - 0.5),
        }
        for name, form in forms.items():
            rows.append([[str(dt), s, name], describe(form)])
print(json.dumps(rows))
'''


def test_fused_roundings_match_upstream_bit_for_bit():
    requires_wide_vector_oracle()  # upstream's roundings follow its processor's kernels
    ours, theirs = ours_and_oracle_json(FUSED)
    differ = [(case, mine, want) for (case, mine), (_, want) in zip(ours, theirs) if mine != want]
    assert not differ, "\n".join(str(d)[:300] for d in differ[:10])


# Strides of layers and copies on transposed and channels-last inputs.
LAYOUTS = PRELUDE + r'''
torch.manual_seed(0)
xl = torch.randn(2, 3, 5, 6).contiguous(memory_format=torch.channels_last)
def conv(mode):
    torch.manual_seed(1)
    return torch.nn.Conv2d(3, 4, 3, padding=1, padding_mode=mode)(xl)
cases = {
    "conv-reflect": lambda: conv("reflect"), "conv-replicate": lambda: conv("replicate"), "conv-zeros": lambda: conv("zeros"),
    "adaptive-avg-pool1d-transposed": lambda: torch.nn.AdaptiveAvgPool1d(4)(torch.randn(2, 10, 3).transpose(1, 2)),
    "adaptive-avg-pool1d-one-batch": lambda: torch.nn.AdaptiveAvgPool1d(4)(torch.randn(3, 8).t().unsqueeze(0)),
    "adaptive-avg-pool1d-2d": lambda: torch.nn.AdaptiveAvgPool1d(2)(torch.randn(6, 3).t()),
    "glu-transposed": lambda: torch.nn.GLU(1)(torch.randn(3, 4, 5).transpose(0, 2)),
    "glu-2d-transposed": lambda: torch.nn.GLU(1)(torch.randn(5, 4).t()),
    "glu-last-dim": lambda: torch.nn.GLU(-1)(torch.randn(4, 6).t()),
}
def strides(f):
    try:
        r = f()
        return [str(r.dtype), list(r.shape), list(r.stride())]
    except Exception as e:
        return ["exc", type(e).__name__]
print(json.dumps({k: strides(f) for k, f in cases.items()}))
'''


def test_layer_layouts_match_upstream():
    ours, theirs = ours_and_oracle_json(LAYOUTS)
    assert ours == theirs
