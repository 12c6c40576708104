"""Short-time Fourier transform of real signals against upstream torch."""
import pytest

from expr_oracle import check_raises, upstream_table

ENV = """
x = torch.arange(64.).mul(0.3).sin()
B = torch.stack([x, x.flip(0)])
w = torch.hann_window(16)
S = torch.ops.aten.stft.center
"""

CASES = [
    pytest.param("S(x, 16, return_complex=True)", id="center-no-window"),
    pytest.param("S(x, 16, 4, window=w, return_complex=True)", id="center-window"),
    pytest.param("S(x, 16, 4, 10, torch.hann_window(10), return_complex=True)", id="short-window-centred"),
    pytest.param("S(B, 16, 5, window=w, return_complex=True)", id="batch"),
    pytest.param("S(x, 16, window=w, return_complex=False)", id="real-output"),
    pytest.param("S(x, 16, window=w, onesided=False, return_complex=True)", id="twosided"),
    pytest.param('S(x.double(), 16, window=w.double(), pad_mode="replicate", return_complex=True)', id="replicate-f64"),
    pytest.param("S(x[:10], 8, 3, return_complex=True)", id="reflect-short-signal"),
    pytest.param("torch.stft(B, 16, 5, window=w, center=False, return_complex=True)", id="no-center-batch"),
    pytest.param("torch.stft(x, 13, 3, window=torch.hann_window(13), center=False, normalized=True, "
                 "return_complex=True)", id="normalized-odd-nfft"),
    pytest.param("torch.stft(x, 64, center=False, return_complex=True)", id="nfft-equals-length"),
    pytest.param("torch.stft(B.t().contiguous().t(), 16, 5, window=w, center=False, return_complex=True)",
                 id="transposed-batch"),
    pytest.param("torch.stft(torch.stack([x, x, x.flip(0)])[1:, 3:], 12, 7, center=False, return_complex=True)",
                 id="sliced-rows-gapped-frames"),
    pytest.param("torch.stft(x[::2], 8, 2, window=torch.hann_window(8), center=False, return_complex=True)",
                 id="stepped-signal"),
    pytest.param("torch.stft(x, 16, center=False, window=w, align_to_window=True, return_complex=True)",
                 id="align-no-center"),
    pytest.param("torch.stft(torch.arange(8.), 4, hop_length=4, win_length=2, center=False, return_complex=True)",
                 id="no-window-short-win-length"),
    pytest.param("torch.stft(x, 16, 3, win_length=9, center=False, return_complex=True)",
                 id="no-window-odd-win-length"),
    pytest.param("S(B.double(), 12, 4, 5, return_complex=True)", id="no-window-short-centred-f64"),
    pytest.param("torch.stft(x, 16, 4, win_length=7, onesided=False, center=False, return_complex=False)",
                 id="no-window-twosided-real"),
    pytest.param("S(x, 16, window=w, align_to_window=True, return_complex=True)", id="err-align-center"),
    pytest.param("torch.stft(x, 16, center=False)", id="err-return-complex-missing"),
    pytest.param("torch.stft(x, 16, window=torch.ones(10), center=False, return_complex=True)", id="err-window-size"),
    pytest.param("torch.stft(x, 100, center=False, return_complex=True)", id="err-nfft-too-long"),
    pytest.param("torch.stft(x, 16, hop_length=0, center=False, return_complex=True)", id="err-hop"),
    pytest.param("torch.stft(x, 16, win_length=20, center=False, return_complex=True)", id="err-win-length"),
    pytest.param("torch.stft(x.long(), 16, center=False, return_complex=True)", id="err-integer"),
    pytest.param("torch.stft(x.view(2, 2, 16), 16, center=False, return_complex=True)", id="err-rank3"),
]


upstream, test_against_upstream = upstream_table(ENV, CASES, rtol=1e-4, atol=2e-4)


@pytest.mark.parametrize("expr, kind, text", [
    pytest.param("torch.stft(torch.complex(x, x), 16, center=False, return_complex=True)", NotImplementedError,
                 "aten.stft.default: a complex input", id="complex-signal"),
    pytest.param('S(x, 16, pad_mode="constant", return_complex=True)', NotImplementedError,
                 'aten.stft.center: pad_mode="constant"', id="constant-pad"),
    pytest.param("torch.stft(x.half(), 16, center=False, return_complex=True)", RuntimeError,
                 "expected scalar type Double but found Half", id="half"),
])
def test_refusals(expr, kind, text):
    check_raises(ENV, expr, kind, text)


def test_one_sample_signal_is_padded_by_repetition():
    import torch
    out = torch.ops.aten.stft.center(torch.tensor([2.0]), 4, return_complex=True)
    assert out.shape == (3, 2)
    assert torch.view_as_real(out)[0, :, 0].tolist() == [8.0, 8.0]
