"""Functions this system answers in its bootstrap that upstream also serves
with out=: the Fourier transforms, torch.softmax / log_softmax and the
torch._C._nn members. out=None computes as without it (as upstream's does),
and a tensor given there is refused by name before anything is written: the
tensor keeps its shape and values (not answered beside it, nor refused for
an unknown keyword)."""
import pytest

from conftest import described_on_both

CASES = [
    pytest.param("torch.fft.fft(x[0])", id="fft"),
    pytest.param("torch.fft.ifft(torch.fft.fft(x[0]))", id="ifft"),
    pytest.param("torch.fft.rfft(x[0])", id="rfft"),
    pytest.param("torch.fft.irfft(torch.fft.rfft(x[0]))", id="irfft"),
    pytest.param("torch.fft.fftn(x)", id="fftn"),
    pytest.param("torch.fft.fft2(x)", id="fft2"),
    pytest.param("torch.softmax(x, 1)", id="softmax"),
    pytest.param("torch.log_softmax(x.double(), 0)", id="log_softmax"),
    pytest.param("torch._C._nn.gelu(x)", id="gelu"),
    pytest.param("torch._C._nn.linear(x, torch.ones(2, 4))", id="linear"),
    pytest.param("torch._C._nn.silu(x)", id="silu"),
    pytest.param("torch._C._nn.softplus(x)", id="softplus"),
    pytest.param("torch._C._nn.elu(x)", id="elu"),
    pytest.param("torch._C._nn.hardtanh(x)", id="hardtanh"),
    pytest.param("torch._C._nn.leaky_relu(x)", id="leaky_relu"),
    pytest.param("torch._C._nn.mse_loss(x, x.flip(0), 1)", id="mse_loss"),
    pytest.param("torch._C._nn.glu(x, 1)", id="glu"),
    pytest.param("torch._C._nn.avg_pool2d(x[None], 2)", id="avg_pool2d"),
    pytest.param("torch._C._nn.adaptive_avg_pool2d(x[None], 1)", id="adaptive_avg_pool2d"),
    pytest.param("torch._C._nn.upsample_nearest2d(x[None, None], [4, 8])", id="upsample_nearest2d"),
]
X = "x = torch.arange(8.).reshape(2, 4).sin()\n"


def with_out(expr, out):
    return expr[:-1] + (", " if not expr.endswith("(") else "") + f"out={out})"


def readable(p):
    """A case's call with out=None, a complex transform read as its real pairs."""
    call = with_out(p.values[0], "None")
    return f"torch.view_as_real({call})" if p.id in ("fft", "ifft", "rfft", "fftn", "fft2") else call


@pytest.fixture(scope="module")
def answers():
    return described_on_both([f"(lambda x: {readable(p)})(torch.arange(8.).reshape(2, 4).sin())" for p in CASES])


@pytest.mark.parametrize("index", range(len(CASES)), ids=[p.id for p in CASES])
def test_out_none_computes_as_upstream(answers, index):
    ours, theirs = answers[0][index], answers[1][index]
    assert ours[:5] == theirs[:5]
    assert ours[5] == pytest.approx(theirs[5], rel=1e-5, abs=1e-6) if ours[4] == "cpu" and ours[3] in (
        "torch.float32", "torch.float64") else True


@pytest.mark.parametrize("expr", CASES)
def test_out_tensor_is_refused_by_name_and_left_alone(expr):
    import torch
    ns = {"torch": torch}
    exec(X, ns)
    o = ns["o"] = torch.full((3, 1), -7.0)
    with pytest.raises(NotImplementedError, match=r"not implemented in torch\._C shim: .*\(out=\.\.\.\)"):
        eval(with_out(expr, "o"), ns)
    assert o.shape == (3, 1) and o.stride() == (1, 1) and torch.equal(o, torch.full((3, 1), -7.0))
