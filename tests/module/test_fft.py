"""Fourier transforms against upstream torch: lengths, axes, norms, padding."""
import pytest

from expr_oracle import check_raises, upstream_table

ENV = """
x = torch.arange(1000.).mul(0.37).sin()
X = torch.arange(24.).cos().view(4, 6)
z = torch.complex(x[:12], x[:12].flip(0))
Z = torch.complex(X, X.t().reshape(4, 6))
d = x.double()
"""

CASES = [pytest.param(f"torch.fft.fft(x[:{n}])", id=f"fft-len{n}") for n in (1, 2, 3, 7, 13, 16, 64, 100, 1000)]
CASES += [pytest.param(f"torch.fft.rfft(x[:{n}])", id=f"rfft-len{n}") for n in (1, 2, 7, 8, 97, 1000)]
CASES += [pytest.param(f'torch.fft.{f}(Z, norm={norm!r})', id=f"{f}-{norm}")
          for f in ("fft", "ifft") for norm in (None, "backward", "ortho", "forward")]
CASES += [pytest.param(f'torch.fft.rfft(x[:30], norm={norm!r})', id=f"rfft-{norm}")
          for norm in ("backward", "ortho", "forward")]
CASES += [pytest.param(f'torch.fft.irfft(torch.fft.rfft(x[:30]), norm={norm!r})', id=f"irfft-{norm}")
          for norm in ("backward", "ortho", "forward")]
CASES += [
    pytest.param("torch.fft.fft(d[:50])", id="fft-f64"),
    pytest.param("torch.fft.fft(torch.arange(5))", id="fft-int"),
    pytest.param("torch.fft.fft(x[:10], n=16)", id="fft-pad"),
    pytest.param("torch.fft.fft(x[:10], n=5)", id="fft-crop"),
    pytest.param("torch.fft.rfft(x[:10], n=13)", id="rfft-pad"),
    pytest.param("torch.fft.fft(X, dim=0)", id="fft-dim0"),
    pytest.param("torch.fft.rfft(X, dim=0)", id="rfft-dim0"),
    pytest.param("torch.fft.fft2(X)", id="fft2"),
    pytest.param("torch.fft.rfft(X.t(), dim=0)", id="rfft-transposed-inner"),
    pytest.param("torch.fft.irfft(Z[:, 1::2], n=9, dim=0)", id="irfft-sliced-odd"),
    pytest.param("torch.fft.ifft(Z[::2], n=7, dim=1)", id="ifft-stepped-pad"),
    pytest.param("torch.fft.fftn(Z, dim=(0, 1))", id="fftn"),
    pytest.param("torch.fft.ifft(torch.fft.fft(z))", id="roundtrip-c2c"),
    pytest.param("torch.fft.irfft(torch.fft.rfft(x[:7]), n=7)", id="roundtrip-odd"),
    pytest.param("torch.fft.irfft(torch.fft.rfft(x[:16]))", id="roundtrip-even"),
    pytest.param("torch.fft.irfft(torch.fft.rfft(x[:16])[:4], n=16)", id="irfft-missing-bins"),
    pytest.param("torch.fft.irfft(z, dim=0)", id="irfft-complex-in"),
    pytest.param("torch.ops.aten._fft_r2c(X, [0, 1], 0, True)", id="r2c-two-axes"),
    pytest.param("torch.ops.aten._fft_r2c(x[:8], [0], 0, False)", id="r2c-twosided"),
    pytest.param("torch.ops.aten._fft_c2c(Z, [1], 1, False)", id="c2c-last-axis"),
    pytest.param("torch.fft.fftn(torch.complex(d[:1], torch.zeros(1, dtype=torch.float64)))", id="fftn-c128"),
    pytest.param("torch.fft.fft2(torch.complex(d[:12], d[12:24]).view(3, 4), s=(5, 3))", id="fft2-c128-s"),
    pytest.param("torch.fft.fft2(d[:6].view(2, 3), s=(2, -1))", id="fft2-s-keep"),
    pytest.param("torch.fft.fftn(X, s=(-1, 4))", id="fftn-s-keep-first"),
    pytest.param("torch.fft.fftn(X, s=3)", id="fftn-s-int"),
    pytest.param("torch.fft.fftn(X, dim=1)", id="fftn-dim-int"),
    pytest.param("torch.fft.fftn(X, dim=())", id="fftn-no-dims"),
    pytest.param("torch.fft.fftn(torch.tensor(2.5))", id="fftn-0d"),
    pytest.param("torch.fft.fftn(X, dim=(0, 0))", id="err-fftn-repeated-dims"),
    pytest.param("torch.fft.fftn(X, dim=(1, -1))", id="err-fftn-repeated-negative-dims"),
    pytest.param("torch.fft.fft2(x[:5], s=(3, 4))", id="err-fft2-s-longer-than-dims"),
    pytest.param("torch.fft.fftn(x[:4], s=(2, 4))", id="err-fftn-s-longer-than-dims"),
    pytest.param("torch.fft.fft2(Z.view(2, 3, 4), dim=(1, 2), s=(1, 8, 11))", id="err-fft2-s-dim-lengths"),
    pytest.param("torch.fft.fftn(X, s=(2,), dim=(0, 1))", id="err-fftn-s-dim-lengths"),
    pytest.param("torch.fft.fft2(X, s=3)", id="err-fft2-s-int"),
    pytest.param("torch.fft.fftn(X, s=(0, 3))", id="err-fftn-s-zero"),
    pytest.param("torch.fft.fftn(X, s=(-2, 3))", id="err-fftn-s-negative"),
    pytest.param("torch.fft.fftn(X, dim=(0, 2))", id="err-fftn-dim-range"),
    pytest.param("torch.fft.fftn(torch.tensor(1.), dim=0)", id="err-fftn-0d-dim"),
    pytest.param("torch.fft.fftn(x[:0].view(0, 1))", id="err-fftn-empty-axis"),
    pytest.param("torch.fft.rfft(x[:0])", id="err-rfft-empty"),
    pytest.param("torch.fft.fft(x[:0])", id="err-fft-empty"),
    pytest.param("torch.fft.ifft(z[:0])", id="err-ifft-empty"),
    pytest.param("torch.fft.irfft(z[:0])", id="err-irfft-empty"),
    pytest.param("torch.fft.fft(x[:4].half())", id="err-fft-half"),
    pytest.param("torch.fft.rfft(x[:4].bfloat16())", id="err-rfft-bfloat16"),
    pytest.param("torch.fft.fftn(X.half())", id="err-fftn-half"),
    pytest.param("torch.fft.fft(x, n=0)", id="err-zero-length"),
    pytest.param('torch.fft.fft(x, norm="bad")', id="err-norm"),
    pytest.param("torch.fft.rfft(z)", id="err-rfft-complex"),
    pytest.param("torch.fft.fft(x, dim=2)", id="err-dim"),
    pytest.param("torch.ops.aten._fft_c2c(x, [0], 0, True)", id="err-c2c-real"),
]


upstream, test_against_upstream = upstream_table(ENV, CASES, rtol=1e-4, atol=2e-4)


@pytest.mark.parametrize("expr, kind, text", [
    pytest.param("torch.ops.aten._fft_c2c(z, [], 0, True)", RuntimeError,
                 "aten._fft_c2c.default: dim must name at least one axis", id="empty-dim"),
    pytest.param("torch.ops.aten._fft_c2c(z, [0], 3, True)", RuntimeError,
                 "aten._fft_c2c.default: unknown normalization code 3", id="bad-code"),
    pytest.param("torch.ops.aten._fft_r2c(x.half(), [0], 0, True)", RuntimeError,
                 "expected scalar type Double but found Half", id="half"),
    pytest.param("torch.ops.aten._fft_c2r(z, [0], 0, 0)", RuntimeError,
                 "Invalid number of data points (0) specified", id="c2r-zero"),
    pytest.param("torch.ops.aten._fft_c2r(Z, [0, 1], 0, 6)", NotImplementedError,
                 "only a single transformed axis is implemented, got dim=[0, 1]", id="c2r-two-axes"),
    pytest.param("torch.fft.fft(torch.tensor(1.))", IndexError,
                 "Dimension specified as -1 but tensor has no dimensions", id="rank0"),
])
def test_refusals(expr, kind, text):
    check_raises(ENV, expr, kind, text)


def test_empty_axis_and_half_precision():
    import torch
    r = torch.ops.aten._fft_r2c(torch.zeros(3, 0), [1], 0, True)
    assert r.shape == (3, 1) and r.dtype == torch.complex64 and torch.view_as_real(r).abs().sum().item() == 0
    c = torch.complex(torch.tensor([1., 0, 0, 0]).half(), torch.zeros(4).half())
    out = torch.ops.aten._fft_c2c(c, [0], 0, True)
    assert out.dtype == torch.complex32
    assert torch.view_as_real(out).float().tolist() == [[1., 0.]] * 4


def test_repeated_and_negative_axes():
    import torch
    env = {"torch": torch}
    exec(ENV, env)
    z, Z = env["z"], env["Z"]
    twice = torch.ops.aten._fft_c2c(z, [0, 0], 0, True)
    assert torch.allclose(torch.view_as_real(twice), torch.view_as_real(torch.fft.fft(torch.fft.fft(z))), atol=1e-4)
    last = torch.ops.aten._fft_c2c(Z, [-1], 1, False)
    same = torch.ops.aten._fft_c2c(Z, [1], 1, False)
    assert torch.view_as_real(last).tolist() == torch.view_as_real(same).tolist()


LAYOUT_CASES = [
    pytest.param("torch.fft.fft(A, dim=0)", id="fft-dim0"),
    pytest.param("torch.fft.fft(A, dim=1)", id="fft-dim1"),
    pytest.param("torch.fft.ifft(C, dim=1)", id="ifft-dim1"),
    pytest.param("torch.fft.rfft(A, dim=0)", id="rfft-dim0"),
    pytest.param("torch.fft.irfft(C, n=6, dim=0)", id="irfft-dim0"),
    pytest.param("torch.fft.fft2(A, dim=(0, 1))", id="fft2-01"),
    pytest.param("torch.fft.fft2(A, dim=(1, 0))", id="fft2-10"),
    pytest.param("torch.fft.fft2(A, dim=(0, 2))", id="fft2-02"),
    pytest.param("torch.fft.fftn(A)", id="fftn"),
    pytest.param("torch.fft.fft(A, n=8, dim=0)", id="fft-pad-dim0"),
    pytest.param("torch.fft.fft(A.transpose(0, 2), dim=1)", id="strided-input"),
    pytest.param("torch.ops.aten._fft_r2c(A, [0, 2], 0, True)", id="r2c-two-axes"),
    pytest.param("torch.stft(torch.arange(128.).sin().view(2, 64), 16, window=torch.ones(16), return_complex=True)",
                 id="stft"),
]


@pytest.mark.parametrize("expr", LAYOUT_CASES)
def test_result_layout_matches_upstream(expr):
    # The transformed axes are innermost in memory, the others keep the
    # order of the input's strides; the strides are observable.
    from conftest import ours_and_oracle_json
    code = f"""
import json, torch
A = torch.arange(60.).mul(0.3).sin().view(3, 4, 5)
C = torch.complex(A, A.cos())
r = {expr}
print(json.dumps([list(r.shape), list(r.stride()), str(r.dtype)]))
"""
    ours, oracle = ours_and_oracle_json(code)
    assert ours == oracle
