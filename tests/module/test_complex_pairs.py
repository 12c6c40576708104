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


upstream, test_against_upstream = upstream_table(ENV, CASES)


def test_parts_share_storage_with_the_pair():
    import torch
    z = torch.complex(torch.tensor([1., 2.]), torch.tensor([3., 4.]))
    z.real.mul_(10)
    assert torch.view_as_real(z).tolist() == [[10., 3.], [20., 4.]]
