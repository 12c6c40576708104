"""The ways a tensor's values, or a new tensor, can enter a capture region:
each one is recorded (a replay on new inputs equals eager on them) or refused,
so that no replay returns a value computed at capture time."""
import json
import textwrap

import pytest

from conftest import run_python

SETUP = """
import copy, json
import torch
from torch import nn
C = torch._C
q = C._quantize(torch.linspace(-1, 1, 128).reshape(4, 32), "q8_0")
"""

# Each case: the region's body as a function of its input x, the captured
# input, the replayed input, and None (recorded: replay must equal eager) or
# the start of the refusal reason.
CASES = [
    pytest.param("x * x.tolist()[0]", "[1., 2., 3.]", "[10., 20., 30.]",
                 "tolist reads a tensor's values onto the host", id="tolist"),
    pytest.param("x.data * 2", "[1., 2., 3.]", "[10., 20., 30.]", "a tensor was re-wrapped", id="data"),
    pytest.param("nn.Parameter(x) * 2", "[1., 2., 3.]", "[10., 20., 30.]", "a tensor was re-wrapped",
                 id="parameter"),
    pytest.param("torch.frombuffer(bytearray(bytes(x.untyped_storage())), dtype=torch.float32) * 2",
                 "[1., 2., 3.]", "[10., 20., 30.]", "a storage's bytes were read or copied", id="frombuffer"),
    pytest.param("copy.deepcopy(x) * 2", "[1., 2., 3.]", "[10., 20., 30.]", "a storage's bytes were read or copied",
                 id="deepcopy"),
    pytest.param("x[x > 1].sum() / len(x[x > 1])", "[1., 2., 3.]", "[10., 20., 30.]",
                 "aten.index.Tensor produces an output shape that depends on tensor values", id="bool-mask-index"),
    pytest.param("torch.masked_select(x, x > 1)", "[1., 2., 3.]", "[10., 20., 30.]",
                 "aten.masked_select.default produces an output shape", id="masked-select"),
    pytest.param("torch.zeros(len(torch.unique(x)) + 1)", "[1., 1., 3.]", "[1., 2., 3.]",
                 "aten._unique2.default produces an output shape", id="unique"),
    pytest.param("C._quantized_linear(x, q) * 2", "[[0.5] * 32]", "[[2.0] * 32]",
                 "torch._C._quantized_linear reads tensor values outside the operator keys", id="quantized-linear"),
    pytest.param("C._dequantize(C._quantize(x, 'q8_0')) * 2", "[[0.5] * 32]", "[[2.0] * 32]",
                 "torch._C._quantize reads tensor values outside the operator keys", id="quantize"),
    pytest.param("C._dequantize(q) + x", "[[0.5] * 32] * 4", "[[2.0] * 32] * 4",
                 "torch._C._dequantize reads tensor values outside the operator keys", id="dequantize"),
    # recorded paths stay capturable
    pytest.param("x[torch.tensor([0, 2])] * 2", "[1., 2., 3.]", "[10., 20., 30.]", None, id="integer-index"),
    pytest.param("x.detach() * 2", "[1., 2., 3.]", "[10., 20., 30.]", None, id="detach"),
    pytest.param("x.clone() * x", "[1., 2., 3.]", "[10., 20., 30.]", None, id="clone"),
]


@pytest.mark.parametrize("body, captured, replayed, refusal", CASES)
def test_every_entry_is_recorded_or_refused(body, captured, replayed, refusal):
    r = run_python(SETUP + textwrap.dedent(f"""
        f = lambda x: {body}
        xa, xb = torch.tensor({captured}), torch.tensor({replayed})
        C._capture_begin([xa])
        try:
            y = f(xa)
        finally:
            reason = C._capture_reason()
        if reason is not None:
            C._capture_abandon()
            print(json.dumps({{"reason": reason}}))
        else:
            (out,) = C._capture_end(y).replay([xb])
            print(json.dumps({{"replay": out.tolist(), "eager": f(xb).tolist()}}))
    """))
    assert r.returncode == 0, r.stderr[-4000:]
    got = json.loads(r.stdout.strip().splitlines()[-1])
    if refusal is None:
        assert "reason" not in got, got
        assert got["replay"] == got["eager"]
    else:
        assert got.get("reason", "").startswith(refusal), got


def test_refused_region_raises_at_end_and_leaves_no_region():
    r = run_python(SETUP + textwrap.dedent("""
        x = torch.tensor([1., 2., 3.])
        C._capture_begin([x])
        y = x * x.tolist()[0]
        try:
            C._capture_end(y)
        except NotImplementedError as e:
            print(str(e).startswith("torch._C capture: cannot capture this region -- tolist"), C._capture_active())
        # outside a region the same calls are ordinary
        print(x.tolist(), (x.data * 2).tolist(), copy.deepcopy(x).tolist(), x[x > 1].tolist())
    """))
    assert r.returncode == 0, r.stderr[-4000:]
    assert r.stdout.strip().splitlines()[-2:] == ["True False", "[1.0, 2.0, 3.0] [2.0, 4.0, 6.0] [1.0, 2.0, 3.0] [2.0, 3.0]"]
