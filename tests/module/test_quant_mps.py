"""Block-quantised tensors on the mps device (the emulated Metal device):
blocks byte for byte and dequantised values bit for bit against the same
tensor quantised on the CPU, and quantised linear layers (one-row and
several-row inputs) against the dequantised weight. One child process."""
import json

import pytest

from conftest import run_python

FORMATS = ["f32", "f16", "bf16", "q4_0", "q4_1", "q5_0", "q5_1", "q8_0", "q2_k", "q3_k", "q4_k", "q5_k", "q6_k"]

CHILD = r"""
import json, torch
torch.manual_seed(0)
w = torch.randn(13, 512)
w[1] = 0.3
w[2, 100] = 1e4
x = torch.randn(2, 7, 512)
out = {}
for f in FORMATS:
    qc = torch._C._quantize(w, f)
    qm = torch._C._quantize(w.to("mps"), f)
    dc = torch._C._dequantize(qc)
    dm = torch._C._dequantize(qm)
    r = {"device": str(dm.device), "nbytes": [torch._C._quantized_nbytes(qc), torch._C._quantized_nbytes(qm)],
         "blob": torch._C._quantized_blob(qc) == torch._C._quantized_blob(qm),
         "values": bool(torch.equal(dc, dm.cpu()))}
    # Quantised weights only: float formats become dense before the product.
    for name, xs in (("rows", x), ("one_row", x[:, :1])):
        ref = xs.double() @ dc.double().T
        scale = xs.double().abs() @ dc.double().abs().T
        y = torch._C._quantized_linear(xs.to("mps"), qm)
        r[name] = [str(y.device), list(y.shape), float(((y.cpu().double() - ref).abs() / (scale + 1e-3)).max())]
    out[f] = r
try:
    torch._C._quantized_linear(x.to("mps"), torch._C._quantize(w, "q4_0"))
    out["mixed"] = "no error"
except RuntimeError as e:
    out["mixed"] = str(e)
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def results():
    r = run_python("FORMATS = %r\n" % FORMATS + CHILD, timeout=300)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("fmt", FORMATS)
def test_mps_blocks_match_the_cpu(results, fmt):
    r = results[fmt]
    assert r["device"] == "mps:0"
    assert r["nbytes"][0] == r["nbytes"][1]
    assert r["blob"] and r["values"]


@pytest.mark.parametrize("fmt", FORMATS)
def test_mps_quantized_linear(results, fmt):
    r = results[fmt]
    assert r["rows"][:2] == ["mps:0", [2, 7, 13]]
    assert r["one_row"][:2] == ["mps:0", [2, 1, 13]]
    # Matrix-vector sums in float32; the tiled kernel rounds weights to half.
    assert r["one_row"][2] < 1e-5
    assert r["rows"][2] < 1e-3


def test_mps_input_with_a_cpu_weight_is_refused(results):
    assert results["mixed"].startswith("torch._C._quantized_linear: ondrel: Cannot call metal matmul on non metal QTensor")
