"""Arithmetic of complex tensors against upstream torch, bit for bit over a grid
of special values (signs of zero, infinities, NaN, huge and subnormal parts):
sums, differences and products with complex, real, bool and integer tensors and
Python numbers, in place and not; the part setters; mps magnitudes against
upstream's CPU; and the forms that are refused by name here."""
import pytest

from expr_oracle import check_raises, upstream_table

ENV = """
import torch.nn.functional as F
S = [0., -0., 1., -2.5, float('inf'), -float('inf'), float('nan'), 3e38, 1e-40]
re = torch.tensor([a for a in S for b in S]); im = torch.tensor([b for a in S for b in S])
Z = torch.complex(re, im)
W = torch.complex(im.flip(0), re)
X = torch.tensor(S * 9)
B = torch.tensor([False, True, True] * 27)
N = torch.tensor([0, -1, 2] * 27)
def bits(t):
    flat = torch.view_as_real(t) if t.is_complex() else t
    return (str(t.dtype), tuple(t.shape), t.stride(), repr(flat.double().reshape(-1).tolist()))
def lay(t):
    return (str(t.dtype), tuple(t.shape), t.stride(), t.storage_offset())
def after(f, t):
    f(t)
    return t
r = torch.tensor([1., 2.]); i = torch.tensor([3., 4.])
"""

ARITH = [
    # sums and differences: a + alpha * b with alpha a complex factor, 1 included
    pytest.param("bits(Z + W)", id="add"),
    pytest.param("bits(Z - W)", id="sub"),
    pytest.param("bits(torch.add(Z, W, alpha=2 - 1j))", id="add-complex-alpha"),
    pytest.param("bits(torch.sub(Z, W, alpha=1 + 0j))", id="sub-complex-alpha-zero-imag"),
    pytest.param("bits(torch.sub(Z, W, alpha=0.5))", id="sub-float-alpha"),
    pytest.param("bits(torch.add(Z, W, alpha=2))", id="add-int-alpha"),
    pytest.param("bits(Z + X)", id="add-real"),
    pytest.param("bits(X + Z)", id="real-add"),
    pytest.param("bits(X - Z)", id="real-sub"),
    pytest.param("bits(Z - X)", id="sub-real"),
    pytest.param("bits(Z + N)", id="add-int64"),
    pytest.param("bits(Z + 2.5)", id="add-float"),
    pytest.param("bits(Z - 1j)", id="sub-imaginary"),
    pytest.param("bits(Z + -0.0)", id="add-negative-zero"),
    pytest.param("bits(Z - 0.0)", id="sub-zero"),
    pytest.param("bits(Z + torch.tensor(-0.))", id="add-0d"),
    pytest.param("bits(Z.to(torch.complex128) + W)", id="add-complex128-complex64"),
    pytest.param("bits(torch.add(Z, W.to(torch.complex128), alpha=1 + 1j))", id="add-mixed-complex-alpha"),
    pytest.param("bits(Z.view(9, 9) + W[:9].view(9, 1))", id="add-broadcast"),
    pytest.param("torch.add(Z, W, alpha=True)", id="add-bool-alpha"),
    # products: a real operand or number is x + 0i
    pytest.param("bits(Z * W)", id="mul"),
    pytest.param("bits(Z * X)", id="mul-real"),
    pytest.param("bits(X * Z)", id="real-mul"),
    pytest.param("bits(B * Z)", id="bool-mul"),
    pytest.param("bits(N * Z)", id="int64-mul"),
    pytest.param("bits(torch.tensor([False]) * torch.complex(torch.tensor(-0.), torch.tensor(-0.5)))", id="bool-0d"),
    pytest.param("bits(Z * 2.0)", id="mul-float"),
    pytest.param("bits(Z * -0.0)", id="mul-negative-zero"),
    pytest.param("bits(Z * 3)", id="mul-int"),
    pytest.param("bits(Z * (1 + 2j))", id="mul-complex-number"),
    pytest.param("bits(Z * 1j)", id="mul-imaginary"),
    pytest.param("bits(Z * torch.tensor(-0.))", id="mul-0d-real"),
    pytest.param("bits(Z * X.double())", id="mul-complex64-float64"),
    # in place: as out of place, written through the receiver
    pytest.param("bits(Z.clone().add_(W))", id="add_"),
    pytest.param("bits(Z.clone().add_(W, alpha=-1j))", id="add_-complex-alpha"),
    pytest.param("bits(Z.clone().sub_(X))", id="sub_-real"),
    pytest.param("bits(Z.clone().add_(2.5))", id="add_-float"),
    pytest.param("bits(Z.clone().sub_(1j))", id="sub_-imaginary"),
    pytest.param("bits(Z.clone().mul_(W))", id="mul_"),
    pytest.param("bits(Z.clone().mul_(2))", id="mul_-int"),
    pytest.param("bits(Z.clone().mul_(1j))", id="mul_-imaginary"),
    pytest.param("bits(Z.clone().add_(W.to(torch.complex128)))", id="add_-complex128-into-complex64"),
    pytest.param("(lambda z: (z.add_(W), bits(torch.view_as_real(z)))[1])(Z.clone())", id="add_-seen-through-view"),
    pytest.param("(lambda z: (z.real.add_(1), bits(z))[1])(Z.clone().mul_(2))", id="mul_-planes-shared"),
    pytest.param("Z.clone()[:2].add_(W[:4].view(2, 2))", id="add_-no-broadcast-into-receiver"),
    pytest.param("X.clone().add_(Z)", id="real-receiver-complex-operand"),
    pytest.param("X.clone().mul_(Z)", id="real-receiver-mul_-complex"),
    pytest.param("Z.clone().abs_()", id="abs_"),
]

upstream_arith, test_arithmetic_against_upstream = upstream_table(ENV, ARITH, fixture="upstream_arith")

OTHER = [
    # the parts' setters write through the part
    pytest.param("after(lambda z: setattr(z, 'real', torch.tensor([5., 6.])), torch.complex(r, i))", id="set-real"),
    pytest.param("after(lambda z: setattr(z, 'imag', 7.), torch.complex(r, i))", id="set-imag-number"),
    pytest.param("after(lambda z: setattr(z, 'real', torch.tensor(1)), torch.complex(r, i))", id="set-real-broadcast"),
    pytest.param("after(lambda z: setattr(z, 'real', torch.tensor([1., 2., 3.])), torch.complex(r, i))",
                 id="set-real-bad-shape"),
    pytest.param("after(lambda z: setattr(z, 'real', 1 + 2j), torch.complex(r, i))", id="set-real-complex-number"),
    pytest.param("after(lambda x: setattr(x, 'real', torch.tensor([3., 4.])), r.clone())", id="set-real-of-real"),
    pytest.param("after(lambda x: setattr(x, 'imag', torch.tensor([3., 4.])), r.clone())", id="set-imag-of-real"),
    pytest.param("(lambda z: (setattr(z[1:], 'imag', -0.), bits(z))[1])(torch.complex(r, i))", id="set-imag-of-slice"),
    # polar takes float32 and float64 parts only
    pytest.param("torch.polar(r.half(), i.half())", id="polar-half"),
    pytest.param("torch.polar(r.bfloat16(), i.bfloat16())", id="polar-bfloat16"),
    pytest.param("torch.polar(r.long(), i.long())", id="polar-long"),
    # padding that only crops gives a fresh dense tensor
    pytest.param("lay(F.pad(torch.view_as_complex(torch.ones(2, 5, 2)), (-1, -2)))", id="pad-crop-layout"),
    pytest.param("lay(F.pad(torch.view_as_complex(torch.ones(2, 5, 2)), (0, 0, -1, 0)))", id="pad-crop-rows-layout"),
    pytest.param("lay(F.pad(torch.view_as_complex(torch.ones(2, 5, 2)), (-1, 1)))", id="pad-crop-and-pad-layout"),
    pytest.param("bits(F.pad(torch.view_as_complex(torch.arange(20.).view(2, 5, 2)), (-1, -2)))",
                 id="pad-crop-values"),
]

upstream_other, test_other_against_upstream = upstream_table(ENV, OTHER, fixture="upstream_other")

# mps against upstream's CPU: DEV is mps here and cpu upstream.
MPS_ENV = ENV + """
DEV = 'mps' if hasattr(torch._C, '_metal_counters') else 'cpu'
G = torch.complex(torch.tensor([0., 0., float('inf'), 3., 1e-30, -0., 2e38, float('nan'), 1e-38, 6e4, -5.]),
                  torch.tensor([3e38, 1e-38, float('nan'), 4., 1e-30, -0., 2e38, float('inf'), 1e-38, 6e4, 12.]))
"""

MPS = [
    pytest.param("Z.to(DEV).abs().cpu()", id="abs-grid"),
    pytest.param("G.to(DEV).abs().cpu()", id="abs-extremes"),
    pytest.param("G.to(torch.complex32).to(DEV).abs().cpu()", id="abs-complex32"),
    pytest.param("(Z.to(DEV) + W.to(DEV)).cpu()", id="add"),
    pytest.param("(Z.to(DEV) * X.to(DEV)).cpu()", id="mul-real"),
    pytest.param("(Z.to(DEV) * (1 - 2j)).cpu()", id="mul-number"),
    pytest.param("Z.to(DEV).add_(W.to(DEV), alpha=2).cpu()", id="add_"),
]

upstream_mps, test_mps_against_upstream_cpu = upstream_table(MPS_ENV, MPS, rtol=1e-6, atol=0, fixture="upstream_mps")

PAIR = "held as a pair of real tensors"


@pytest.mark.parametrize("expr,kind,text", [
    pytest.param("Z.clone().sqrt_()", NotImplementedError, PAIR, id="sqrt_"),
    pytest.param("Z.clone().exp_()", NotImplementedError, PAIR, id="exp_"),
    pytest.param("Z.clone().sin_()", NotImplementedError, PAIR, id="sin_"),
    pytest.param("Z.clone().sigmoid_()", NotImplementedError, PAIR, id="sigmoid_"),
    pytest.param("Z.clone().div_(2)", NotImplementedError, PAIR, id="div_"),
    pytest.param("Z.clone().neg_()", NotImplementedError, "complex64", id="neg_"),
    pytest.param("torch.mean(torch.tensor([1, 2]), dtype=torch.complex64)", NotImplementedError,
                 "aten.mean.default: dtype not storable", id="mean-int-to-complex"),
    pytest.param("Z.to(torch.complex128).to('mps')", TypeError, "ComplexDouble to the MPS backend", id="complex128-to-mps"),
    pytest.param("Z.to('mps', torch.complex128)", TypeError, "ComplexDouble to the MPS backend", id="to-mps-complex128"),
    pytest.param("Z.to('vulkan')", NotImplementedError, "vulkan", id="complex-to-vulkan"),
])
def test_refused_by_name(expr, kind, text):
    """Upstream computes these (or, for mps and vulkan, runs no such device);
    here each is refused by name, never with a message about a real dtype."""
    check_raises(ENV, expr, kind, text)
