"""Calls where upstream refuses, or answers with a layout of its own: each
gives upstream's exception type, or upstream's dtype, shape, strides (and
values, where they are defined), or -- where this build does not have what
the call needs -- a refusal by name."""
import json

import pytest

from conftest import run_oracle, run_python
from oracle_table import our_answers, upstream_answers

PRELUDE = r'''
import io

def run(code):
    try:
        r = eval(code, globals())
    except Exception as e:
        return {"error": type(e).__name__, "msg": str(e).split("\n")[0]}
    if not isinstance(r, torch.Tensor):
        return {"value": type(r).__name__}
    if r.is_complex():
        r = torch.view_as_real(r)
    return [str(r.dtype), list(r.shape), list(r.stride()), r.cpu().tolist()]

def C(*shape):
    return torch.complex(torch.zeros(shape), torch.zeros(shape))

def saved(t):
    b = io.BytesIO()
    torch.save(t, b)
    b.seek(0)
    return b
'''

# (expression, what ours must give): "upstream" -- upstream's exception type,
# or its dtype, shape, strides and values; "layout" -- its dtype, shape and
# strides (the values are not defined); "named" -- a refusal by name;
# anything else -- that exception type (upstream cannot run it here).
EMPTY_BATCHES = [((0, 4), ""), ((2, 0, 4), ""), ((0, 4), ", n=6"), ((4, 0), ", dim=0"), ((3, 0), ", dim=0, n=4"),
                 ((0, 4), ", norm='ortho'")]
CASES = (
    [(f"torch.fft.{fn}({make}{shape}{kw})", "upstream")
     for fn, make in (("fft", "C"), ("ifft", "C"), ("rfft", "torch.zeros"), ("irfft", "C"))
     for shape, kw in EMPTY_BATCHES]
    + [(f"torch.fft.{fn}({arg})", "upstream") for fn, arg in (
        ("fft2", "C(0, 4, 4)"), ("fft2", "C(2, 0, 4, 4)"), ("fft2", "C(0, 4, 4), s=(6, 6)"),
        ("fft2", "C(4, 4, 0), dim=(0, 1)"), ("fft2", "C(0, 4, 4), dim=(1, 2)"), ("fftn", "C(0, 4, 4), s=(6, 6)"),
        ("fftn", "C(4, 4, 0), dim=(0, 1)"), ("fftn", "C(0, 4, 4), dim=(1, 2)"), ("fftn", "C(0, 4)"),
        ("fft", "torch.zeros(0)"), ("rfft", "torch.arange(8.0).reshape(2, 4)"), ("fft", "C(3, 0), dim=1, n=2"))]
    + [(e, "upstream") for e in (
        "torch.bucketize(torch.tensor([True, False]), torch.tensor([False, True]))",
        "torch.bucketize(True, torch.tensor([False, True]))",
        "torch.bucketize(torch.tensor([True, False]), torch.tensor([0, 1]))",
        "torch.bucketize(torch.tensor([1, 0]), torch.tensor([False, True]))",
        "torch.bucketize(1, torch.tensor([False, True]))",
        "torch.addmm(torch.ones(2, 3, dtype=torch.int64), torch.ones(2, 0, dtype=torch.int64), "
        "torch.ones(0, 3, dtype=torch.int64), beta=0.5)",
        "torch.addmm(torch.ones(2, 3, dtype=torch.int32), torch.ones(2, 0, dtype=torch.int32), "
        "torch.ones(0, 3, dtype=torch.int32), beta=2.5)",
        "torch.addmm(torch.ones(2, 3, dtype=torch.uint8), torch.ones(2, 0, dtype=torch.uint8), "
        "torch.ones(0, 3, dtype=torch.uint8), beta=0.5, alpha=2)",
        "torch.addmm(torch.ones(2, 3, dtype=torch.int64), torch.ones(2, 0, dtype=torch.int64), "
        "torch.ones(0, 3, dtype=torch.int64), beta=2)",
        "torch.addmm(torch.ones(2, 3, dtype=torch.int64), torch.ones(2, 0, dtype=torch.int64), "
        "torch.ones(0, 3, dtype=torch.int64), beta=0.0)",
        "torch.addmm(torch.ones(2, 3, dtype=torch.int64), torch.ones(2, 1, dtype=torch.int64), "
        "torch.ones(1, 3, dtype=torch.int64), beta=0.5)",
        "torch.addmm(torch.ones(2, 3), torch.ones(2, 0), torch.ones(0, 3), beta=0.5)",
        "torch.load(saved(torch.ones(2)), map_location='cuda')",
        "torch.load(saved(torch.ones(2)), map_location='xpu')",
        "torch.load(saved(torch.ones(2)), map_location='cuda:0')",
        "torch.load(saved(torch.ones(2)), map_location=torch.device('cuda'))",
        "torch.load(saved(torch.ones(2)), map_location='cpu')",
        "torch.empty_strided((2, 2), (2, 1)).fill_(1.5)",
        "torch.empty_strided((0, 3), (1, 5))",
        "torch.empty_strided((2, 3), (1, 2), dtype=torch.int16).fill_(7)",
        "torch.empty_strided((2, 3), (1, 2)).fill_(2.0) + 1",
        "torch.empty_strided((2, 3), (1, 2)).fill_(2.0).t().contiguous()",
        "torch.empty_strided((2, 3), (-1, 2))")]
    + [(e, "layout") for e in (
        "torch.empty_strided((2, 2), (1, 2))",
        "torch.empty_strided((2, 3), (0, 0))",
        "torch.empty_strided((3, 3), (1, 1))",
        "torch.empty_strided((2, 3, 4), (1, 2, 6), dtype=torch.float64)",
        "torch.empty_strided((2, 3), (1, 2), dtype=torch.bool)")]
    + [(e, "named") for e in (
        "torch.nn.Linear(2, 2).share_memory()",
        "torch.ones(2).share_memory_()",
        "torch.UntypedStorage.from_buffer(b'abcd', dtype=torch.uint8)")]
    + [(e, "TypeError") for e in (
        "torch.ones(2, 3, device='mps').sum(0, dtype=torch.float64)",
        "torch.ones(2, 3, device='mps').sum(dtype=torch.float64)",
        "torch.ones(2, 3, device='mps').mean(1, dtype=torch.float64)")]
)

NAMED = "not implemented in torch._C shim: "


@pytest.fixture(scope="module")
def answers():
    codes = [c for c, _ in CASES]
    theirs = upstream_answers(PRELUDE, "", [c for c, want in CASES if want in ("upstream", "layout", "named")])
    return our_answers(PRELUDE, "", codes), theirs


@pytest.mark.parametrize("code, want", [pytest.param(c, w, id=c[:100]) for c, w in CASES])
def test_as_upstream_or_refused_by_name(answers, code, want):
    ours, theirs = answers
    got = ours[code]
    assert not (isinstance(got, dict) and got.get("error") in ("SyntaxError", "NameError")), got
    if want == "named":
        assert isinstance(got, dict) and got.get("error") == "NotImplementedError", got
        assert got["msg"].startswith(NAMED), got
        return
    if want not in ("upstream", "layout"):
        assert isinstance(got, dict) and got.get("error") == want, got
        return
    expected = theirs[code]
    if isinstance(expected, dict):
        assert isinstance(got, dict) and got.get("error") == expected.get("error"), (got, expected)
        if "value" not in expected and expected["error"] == "RuntimeError" and "cuda" in code + got["msg"].lower():
            assert got["msg"] == expected["msg"]
        return
    assert isinstance(got, list), got
    assert got[:3] == expected[:3]
    if want == "upstream":
        assert got[3] == expected[3]


def test_a_legacy_checkpoint_is_refused_by_name(tmp_path):
    """A checkpoint upstream wrote in the legacy (non-zip) container: refused
    by name on load (mmap=True gets upstream's own RuntimeError)."""
    path = str(tmp_path / "legacy.pt")
    run_oracle(f"""
import torch
base = torch.arange(12.0)
torch.save({{"w": base.view(3, 4).t(), "part": base[2:5], "i": torch.tensor([1, 2])}}, {path!r},
           _use_new_zipfile_serialization=False)
""")
    r = run_python(f"""
import json, torch
out = []
for kw in ({{}}, {{"weights_only": False}}, {{"mmap": True}}):
    try:
        torch.load({path!r}, **kw)
        out.append(None)
    except Exception as e:
        out.append([type(e).__name__, str(e)])
print(json.dumps(out))
""")
    assert r.returncode == 0, r.stderr[-3000:]
    plain, unsafe, mapped = json.loads(r.stdout.strip().splitlines()[-1])
    for got in (plain, unsafe):
        assert got[0] == "NotImplementedError"
        assert got[1].startswith(NAMED + "torch.load of a legacy (non-zip) checkpoint"), got
    assert mapped[0] == "RuntimeError" and mapped[1].startswith("mmap can only be used with files saved with")
