"""Complex tensors held as pairs of real planes, against upstream torch."""
import pytest

from expr_oracle import upstream_table

ENV = """
r = torch.tensor([1., 2.]); i = torch.tensor([3., 4.])
z = torch.complex(r, i)
g = torch.complex(torch.arange(6.).view(2, 3), torch.ones(2, 3))
"""

CASES = [
    pytest.param("z", id="complex-from-pair"),
    pytest.param("torch.complex(torch.ones(3, 1), torch.arange(4.).view(1, 4))", id="complex-broadcast"),
    pytest.param("torch.complex(r.half(), i.half())", id="complex32"),
    pytest.param("torch.complex(r.double(), i.double())", id="complex128"),
    pytest.param("torch.complex(r, i.double())", id="complex-dtype-mismatch"),
    pytest.param("torch.complex(r.bfloat16(), i.bfloat16())", id="complex-bfloat16"),
    pytest.param("torch.complex(r.long(), i.long())", id="complex-long"),
    pytest.param("torch.view_as_real(z)", id="view_as_real"),
    pytest.param("torch.view_as_real(r)", id="view_as_real-real"),
    pytest.param("torch.view_as_complex(torch.arange(8.).view(2, 2, 2))", id="view_as_complex"),
    pytest.param("torch.view_as_complex(torch.arange(4.).view(2, 2).double())", id="view_as_complex-f64"),
    pytest.param("torch.view_as_complex(torch.ones(2, 3))", id="view_as_complex-last-not-2"),
    pytest.param("torch.view_as_complex(torch.ones(2, 2, dtype=torch.bfloat16))", id="view_as_complex-bf16"),
    pytest.param("torch.view_as_complex(torch.ones(2, 2, dtype=torch.long))", id="view_as_complex-long"),
    pytest.param("z.real", id="real"),
    pytest.param("z.imag", id="imag"),
    pytest.param("torch.imag(r)", id="imag-of-real"),
    pytest.param("z * z", id="mul-complex"),
    pytest.param("z * r", id="mul-complex-real"),
    pytest.param("r * z", id="mul-real-complex"),
    pytest.param("z * 2.5", id="mul-scalar"),
    pytest.param("z * torch.tensor([2, 3])", id="mul-complex-int64"),
    pytest.param("torch.tensor([2, 3]) * z", id="mul-int64-complex"),
    pytest.param("z * torch.tensor([True, False])", id="mul-complex-bool"),
    pytest.param("z * torch.complex(r.double(), i.double())", id="mul-complex64-complex128"),
    pytest.param("torch.complex(r.double(), i.double()) * z", id="mul-complex128-complex64"),
    pytest.param("z * r.double()", id="mul-complex64-float64"),
    pytest.param("z * torch.tensor(0.1, dtype=torch.float64)", id="mul-complex64-float64-0d"),
    pytest.param("z * r.half()", id="mul-complex64-half"),
    pytest.param("r * torch.complex(torch.tensor(0.1, dtype=torch.float64), torch.tensor(2.0, dtype=torch.float64))",
                 id="mul-float32-complex128-0d"),
    pytest.param("torch.tensor([2, 3]) * torch.complex(torch.tensor(0.5, dtype=torch.float64), torch.tensor(1.5, "
                 "dtype=torch.float64))", id="mul-int64-complex128-0d"),
    pytest.param("torch.complex(r.double(), i.double()) * torch.tensor(3)", id="mul-complex128-int-0d"),
    pytest.param("z * 1j", id="mul-python-imaginary"),
    pytest.param("z * (1 + 2j)", id="mul-python-complex"),
    pytest.param("torch.complex(r.double(), i.double()) * (0.5 - 0.25j)", id="mul-python-complex-f64"),
    pytest.param("z.abs()", id="abs"),
    pytest.param("torch.polar(r, i)", id="polar"),
    pytest.param("torch.polar(r, i.double())", id="polar-mismatch"),
    pytest.param("z.to(torch.complex128)", id="to-complex128"),
    pytest.param("r.to(torch.complex64)", id="real-to-complex"),
    pytest.param("z.view(2, 1)", id="view"),
    pytest.param("g.view(3, -1)", id="view-infer"),
    pytest.param("g.unsqueeze(0)", id="unsqueeze"),
    pytest.param("g[:, ::2]", id="slice-step"),
    pytest.param("g[:, 1:100]", id="slice-clamped"),
    pytest.param("g[:, 2:1]", id="slice-empty"),
    pytest.param("z.clone()", id="clone"),
    pytest.param("z.detach()", id="detach"),
    pytest.param("torch.complex(torch.ones(2), torch.ones(2)).copy_(z)", id="copy-complex"),
    pytest.param("torch.complex(torch.ones(2, 2), torch.ones(2, 2)).copy_(r)", id="copy-real-broadcast"),
    pytest.param("torch.complex(torch.ones(2).double(), torch.ones(2).double()).copy_(z)", id="copy-converts"),
    # a clone owns its planes; detach, alias and the parts share them, and copy_ writes through them
    pytest.param("(lambda w: (lambda c: (w.real.mul_(10), w.imag.zero_(), c)[2])(w.clone()))(torch.complex(r, i))",
                 id="clone-owns-planes"),
    pytest.param("(lambda w: (lambda c: (w.copy_(torch.complex(i, r)), c)[1])(w.clone()))(torch.complex(r, i))",
                 id="clone-unchanged-by-copy"),
    pytest.param("(lambda w: (lambda d: (w.copy_(torch.complex(i, r)), d)[1])(w.detach()))(torch.complex(r, i))",
                 id="detach-sees-copy"),
    pytest.param("(lambda w: (lambda p: (w.copy_(torch.complex(i, r)), p)[1])(w.real))(torch.complex(r, i))",
                 id="real-sees-copy"),
    pytest.param("(lambda w: (lambda d: (d.real.add_(1), w)[1])(w.detach()))(torch.complex(r, i))",
                 id="write-through-detach"),
    # printing, as upstream prints
    pytest.param("repr(z)", id="repr"),
    pytest.param("str(g)", id="str-2d"),
    pytest.param("repr(torch.complex(torch.tensor(1.5), torch.tensor(-2.)))", id="repr-0d"),
    pytest.param("repr(torch.complex(r.double(), -i.double()))", id="repr-complex128"),
    pytest.param("repr(torch.complex(torch.tensor([1.5e10, 1e-5]), torch.tensor([0., -3.])))", id="repr-sci"),
    pytest.param("repr(torch.complex(torch.arange(2000.), torch.ones(2000)))", id="repr-summarized"),
    pytest.param("repr(torch.complex(torch.ones(0), torch.ones(0)))", id="repr-empty"),
]

# view_as_real and view_as_complex are views both ways: writes through either
# side reach the other, and strides, offsets and contiguity are upstream's.
VIEW_ENV = ENV + """
def lay(t):
    return (tuple(t.shape), t.stride(), t.storage_offset(), t.is_contiguous())
def after(f, t):
    f(t)
    return t
"""

VIEW_CASES = [
    # view_as_real: a write through the result reaches the complex tensor
    pytest.param("after(lambda w: torch.view_as_real(w).__setitem__((0, 1), 9.), torch.complex(r, i))",
                 id="real-view-setitem"),
    pytest.param("after(lambda w: torch.view_as_real(w)[:, 0].fill_(7.), torch.complex(r, i))", id="real-view-fill"),
    pytest.param("after(lambda w: torch.view_as_real(w).mul_(2), torch.complex(r.double(), i.double()))",
                 id="real-view-mul-complex128"),
    pytest.param("after(lambda w: torch.view_as_real(w).add_(1), torch.complex(r.half(), i.half()))",
                 id="real-view-add-complex32"),
    pytest.param("after(lambda w: torch.view_as_real(w).copy_(torch.ones(2, 3, 2)), g.clone())", id="real-view-copy-2d"),
    pytest.param("after(lambda w: torch.view_as_real(w).zero_(), torch.complex(torch.tensor(1.), torch.tensor(2.)))",
                 id="real-view-0d"),
    # ... and a later write into the complex tensor is seen through it
    pytest.param("(lambda w: (lambda v: (w.copy_(torch.complex(i, r)), v)[1])(torch.view_as_real(w)))"
                 "(torch.complex(r, i))", id="real-view-sees-copy"),
    pytest.param("(lambda w: (lambda v: (w.real.mul_(3), v)[1])(torch.view_as_real(w)))(torch.complex(r, i))",
                 id="real-view-sees-part-write"),
    pytest.param("(lambda w: (lambda v: (w.copy_(torch.arange(3.)), v)[1])(torch.view_as_real(w)))(g.clone())",
                 id="real-view-sees-real-copy"),
    # layouts
    pytest.param("lay(torch.view_as_real(g))", id="real-view-layout"),
    pytest.param("(lambda w: (torch.view_as_real(w), lay(w))[1])(g.clone())", id="complex-layout-after-view"),
    pytest.param("lay(torch.view_as_real(torch.complex(torch.ones(0, 3), torch.ones(0, 3))))", id="real-view-empty"),
    pytest.param("torch.view_as_real(torch.complex(torch.ones(0, 3), torch.ones(0, 3))).shape", id="real-view-empty-shape"),
    # view_as_complex: the planes are the columns of the input
    pytest.param("(lambda x: (lambda c: (x.mul_(2), c)[1])(torch.view_as_complex(x)))(torch.arange(8.).view(2, 2, 2))",
                 id="complex-view-sees-write"),
    pytest.param("after(lambda x: torch.view_as_complex(x).copy_(torch.complex(torch.ones(2, 2), -torch.ones(2, 2))), "
                 "torch.arange(8.).view(2, 2, 2))", id="complex-view-copy-reaches-input"),
    pytest.param("after(lambda x: torch.view_as_complex(x).real.fill_(5.), torch.arange(8.).view(2, 2, 2))",
                 id="complex-view-real-write"),
    pytest.param("after(lambda x: torch.view_as_real(torch.view_as_complex(x)).zero_(), torch.arange(4.).view(2, 2))",
                 id="round-trip-is-a-view"),
    pytest.param("(lambda x: lay(torch.view_as_real(torch.view_as_complex(x))))(torch.arange(12.).view(3, 2, 2)[:, 1])",
                 id="round-trip-layout"),
    pytest.param("lay(torch.view_as_complex(torch.arange(8.).view(2, 2, 2)))", id="complex-view-layout"),
    pytest.param("lay(torch.view_as_complex(torch.arange(12.).view(3, 2, 2).transpose(0, 1)))",
                 id="complex-view-transposed"),
    pytest.param("lay(torch.view_as_complex(torch.arange(12.).view(3, 2, 2)[1:]))", id="complex-view-offset"),
    pytest.param("lay(torch.view_as_complex(torch.arange(12.).view(3, 2, 2)[:, 1]))", id="complex-view-column"),
    pytest.param("lay(torch.view_as_complex(torch.zeros(2)))", id="complex-view-0d"),
    pytest.param("lay(torch.view_as_complex(torch.zeros(0, 2)))", id="complex-view-empty"),
    pytest.param("lay(torch.view_as_complex(torch.zeros(1, 1, 2).as_strided((1, 2), (3, 1))))",
                 id="complex-view-size1-odd-stride"),
    pytest.param("torch.view_as_complex(torch.arange(12.).view(3, 2, 2)[:, 1]) * 2", id="complex-view-mul"),
    pytest.param("torch.view_as_complex(torch.arange(12.).view(3, 2, 2).transpose(0, 1)).abs()", id="complex-view-abs"),
    # abs lays its result out in the operand's dimension order, as upstream's elementwise results are
    pytest.param("lay(torch.view_as_complex(torch.arange(24.).view(3, 4, 2).transpose(0, 1)).abs())",
                 id="abs-of-transposed-layout"),
    pytest.param("lay(torch.view_as_complex(torch.arange(24.).view(3, 4, 2).transpose(0, 1))[1:].abs())",
                 id="abs-of-transposed-slice-layout"),
    pytest.param("lay(torch.view_as_complex(torch.arange(48.).view(2, 3, 4, 2).permute(2, 0, 1, 3)).abs())",
                 id="abs-of-permuted-layout"),
    pytest.param("torch.view_as_complex(torch.arange(48.).view(2, 3, 4, 2).permute(2, 0, 1, 3)).abs()",
                 id="abs-of-permuted-values"),
    pytest.param("lay(torch.view_as_complex(torch.arange(16.).view(2, 4, 2))[:, ::2].abs())", id="abs-of-step-slice-layout"),
    # a clone of an interleaved pair is interleaved and owns its storage
    pytest.param("lay(torch.view_as_complex(torch.arange(8.).view(2, 2, 2)).clone())", id="clone-of-complex-view-layout"),
    pytest.param("(lambda x: (lambda c: (x.zero_(), c)[1])(torch.view_as_complex(x).clone()))"
                 "(torch.arange(8.).view(2, 2, 2))", id="clone-of-complex-view-owns"),
    # clone and contiguous of strided pairs: upstream's layouts; contiguous of a contiguous pair is itself
    pytest.param("lay(g.clone()[:, 1::2].clone())", id="clone-of-step-slice-layout"),
    pytest.param("lay(g.clone()[:, 1::2].contiguous())", id="contiguous-of-step-slice-layout"),
    pytest.param("g.clone()[:, 1::2].contiguous()", id="contiguous-of-step-slice-values"),
    pytest.param("lay(torch.view_as_complex(torch.arange(16.).view(2, 4, 2))[:, ::2].clone())",
                 id="clone-of-sliced-complex-view-layout"),
    pytest.param("lay(torch.view_as_complex(torch.arange(16.).view(2, 4, 2))[:, ::2].contiguous())",
                 id="contiguous-of-sliced-complex-view-layout"),
    pytest.param("lay(torch.view_as_real(torch.view_as_complex(torch.arange(16.).view(2, 4, 2))[:, ::2].contiguous()))",
                 id="real-view-of-contiguous-copy"),
    pytest.param("after(lambda w: w.contiguous().copy_(torch.complex(i, r)), torch.complex(r, i))",
                 id="contiguous-of-contiguous-is-itself"),
    # slices, view and unsqueeze of a complex tensor are views of its planes too
    pytest.param("after(lambda w: w[:, 1:].copy_(torch.complex(torch.zeros(2, 2), torch.ones(2, 2))), g.clone())",
                 id="slice-write-reaches-base"),
    pytest.param("after(lambda w: w[:, ::2].copy_(torch.complex(torch.zeros(2, 2), torch.ones(2, 2))), g.clone())",
                 id="step-slice-write-reaches-base"),
    pytest.param("after(lambda x: torch.view_as_complex(x)[1:].copy_(torch.complex(torch.zeros(1, 2), "
                 "torch.ones(1, 2))), torch.arange(12.).view(3, 2, 2))", id="slice-of-complex-view-write"),
    pytest.param("after(lambda x: torch.view_as_complex(x).view(6).copy_(torch.complex(torch.arange(6.), "
                 "torch.zeros(6))), torch.arange(12.).view(3, 2, 2))", id="view-of-complex-view-write"),
    pytest.param("after(lambda w: w.unsqueeze(0).copy_(torch.complex(i, r).unsqueeze(0)), torch.complex(r, i))",
                 id="unsqueeze-write-reaches-base"),
    pytest.param("lay(g.clone()[:, ::2])", id="step-slice-layout"),
    pytest.param("g.clone()[:, ::2]", id="step-slice-values"),
    pytest.param("lay(torch.view_as_complex(torch.arange(12.).view(3, 2, 2))[:, 1:])", id="slice-of-complex-view-layout"),
    pytest.param("lay(torch.view_as_complex(torch.arange(12.).view(3, 2, 2)).view(2, 3))", id="view-of-complex-view-layout"),
    pytest.param("lay(torch.view_as_complex(torch.arange(12.).view(3, 2, 2)).unsqueeze(1))", id="unsqueeze-layout"),
    pytest.param("g.clone()[:, ::2].view(4)", id="view-not-viewable"),
    pytest.param("lay(torch.view_as_real(g.clone()[:, ::2]))", id="real-view-of-step-slice"),
    # upstream's refusals, in its order
    pytest.param("torch.view_as_complex(torch.zeros(()))", id="complex-view-0d-input"),
    pytest.param("torch.view_as_complex(torch.zeros(4, 2).t())", id="complex-view-last-not-2"),
    pytest.param("torch.view_as_complex(torch.zeros(2, 4)[:, ::2])", id="complex-view-last-stride"),
    pytest.param("torch.view_as_complex(torch.arange(6.)[1:5].reshape(2, 2))", id="complex-view-odd-offset"),
    pytest.param("torch.view_as_complex(torch.arange(9.).reshape(3, 3)[:, :2])", id="complex-view-odd-stride"),
    pytest.param("torch.view_as_complex(torch.arange(10.)[1:].as_strided((2, 2), (3, 1), 1))",
                 id="complex-view-odd-stride-and-offset"),
]

upstream, test_against_upstream = upstream_table(VIEW_ENV, CASES + VIEW_CASES)




def test_parts_share_storage_with_the_pair():
    import torch
    z = torch.complex(torch.tensor([1., 2.]), torch.tensor([3., 4.]))
    z.real.mul_(10)
    assert torch.view_as_real(z).tolist() == [[10., 3.], [20., 4.]]


SHARED_VIEW = r"""
import json, torch
z = torch.complex(torch.tensor([1., 2.]), torch.tensor([3., 4.]))
part = z.real
v = torch.view_as_real(z)
got = [v.tolist(), list(v.stride()), list(part.stride())]
v.add_(1); got.append(z.real.tolist() + z.imag.tolist())
v[0] = 5.; got.append(part.tolist())
part.mul_(2); got.append(v.tolist())
z.copy_(torch.complex(torch.zeros(2), torch.ones(2))); got.append([v.tolist(), part.tolist()])
row = v[1]; del v
row.add_(1); got.append(torch.view_as_real(z).tolist())
print(json.dumps(got))
"""


def test_view_as_real_of_shared_planes_is_a_view():
    """A complex tensor whose parts other tensors hold is still one run of
    bytes: view_as_real views it, and writes through the view, a part or
    the complex tensor show on every side, as upstream's do."""
    from conftest import ours_and_oracle_json
    ours, theirs = ours_and_oracle_json(SHARED_VIEW)
    assert ours == theirs


# The magnitude does not overflow or underflow where the squares of the parts
# would (upstream's hypot): exact answers, tiny ones included.
MAGNITUDE_ENV = """
re = [1e-30, 1e30, 3e38, 0., float('inf'), float('nan'), -5., 1e-40, 0.1, 6e4, -0.]
im = [1e-30, 1e30, 3e38, 0., float('nan'), float('inf'), 12., 1e-40, 0.2, 6e4, -0.]
def mag(dtype):
    return torch.complex(torch.tensor(re).to(dtype), torch.tensor(im).to(dtype)).abs()
"""
MAGNITUDE_CASES = [pytest.param(f"mag(torch.{d})", id=d) for d in ("float32", "float64", "float16")] + [
    pytest.param("torch.view_as_complex(torch.tensor([[1e200, -1e200], [1e-200, 1e-200]], dtype=torch.float64)).abs()",
                 id="complex128-view")]

upstream_magnitude, test_magnitude_without_overflow = upstream_table(
    MAGNITUDE_ENV, MAGNITUDE_CASES, rtol=0, atol=0, fixture="upstream_magnitude")


PAIR = "complex64 tensor, held as a pair of real tensors"


@pytest.mark.parametrize("call,text", [
    pytest.param("torch.linalg.vector_norm(z)", PAIR, id="vector_norm"),
    pytest.param("z.norm()", PAIR, id="norm"),
    pytest.param("z.var()", PAIR, id="var"),
    pytest.param("torch.std(z)", PAIR, id="std"),
    pytest.param("torch.var_mean(z)", PAIR, id="var_mean"),
    pytest.param("torch.linalg.qr(torch.complex(torch.ones(3, 3), torch.eye(3)))", PAIR, id="qr"),
])
def test_operators_without_a_complex_kernel_refuse_by_name(call, text):
    """Upstream computes these; here they are refused as not implemented for a
    complex pair, never with an upstream message that a complex operand
    contradicts ("expected a floating point or complex tensor", "for integral
    input tensors")."""
    import torch
    z = torch.complex(torch.tensor([1., 2., 3.]), torch.tensor([0.5, -1., 2.]))
    with pytest.raises(NotImplementedError, match=text):
        eval(call, {"torch": torch, "z": z})
