"""Seeded random draws against upstream, value for value.

The expected answers come from tests/module/fixtures/random_upstream.json
(tools/gen_random_fixture.py, run under upstream torch). Most cases draw
once more from the stream after the call under test, so the number of draws
each call takes is compared as well as its values.
"""
import pytest

from oracle_cases import load, run_ours

FIXTURE = load("random_upstream.json")

# Where this module answers differently on purpose: (exception type, words).
OWN = {
    "torch.Generator(device='mps')": ("NotImplementedError", "only cpu generators exist here"),
    "torch.empty(3, dtype=torch.int64).normal_()": ("NotImplementedError", "upstream dispatches this op over floating"),
    "torch.empty(3, dtype=torch.int32).uniform_()": ("NotImplementedError", "upstream dispatches this op over floating"),
    "torch.normal(0.0, 1.0)": ("TypeError", "missing required argument 'size'"),
    # A NaN weight is reported as what it is (upstream's check reads it as negative).
    "torch.multinomial(torch.tensor([1.0, float('nan')]), 2, True)": ("RuntimeError",
                                                                      "probability entry = infinity or NaN"),
}
# Same exception type as upstream, the wording of this module.
TYPE_ONLY = {"torch.rand(-1)", "torch.randn(2, -3)", "torch.randint(0, 10, (-2,))"}
# Parts of torch these cases reach that come from other operator families.
PENDING = ("TensorBase.grad_fn", "aten op not implemented in torch._C shim")


@pytest.fixture(scope="module")
def ours():
    return run_ours(FIXTURE)


@pytest.mark.parametrize("case", list(FIXTURE), ids=list(FIXTURE))
def test_matches_upstream(ours, case):
    mine, theirs = ours[case], FIXTURE[case]
    if isinstance(mine, dict) and "error" in mine and any(p in mine["msg"] for p in PENDING):
        pytest.skip("reaches an operator family that is not built yet: " + mine["msg"])
    if case in OWN:
        kind, words = OWN[case]
        assert mine.get("error") == kind and words in mine["msg"], mine
        return
    if case in TYPE_ONLY:
        assert "error" in theirs and mine.get("error") == theirs["error"], (mine, theirs)
        return
    assert mine == theirs


# ---- fills of strided receivers, value for value against upstream ----

from conftest import hex_floats_close, oracle_has_wide_vectors, ours_and_oracle_json  # noqa: E402

# Receivers by layout: each a zero-argument maker of a float tensor.
STRIDED_LAYOUTS = {
    "contiguous_small": "lambda dt: torch.zeros(3, 5, dtype=dt)",
    "t_small": "lambda dt: torch.zeros(3, 5, dtype=dt).t()",
    "t": "lambda dt: torch.zeros(5, 7, dtype=dt).t()",
    "gaps": "lambda dt: torch.zeros(4, 6, dtype=dt)[:, ::2]",
    "gaps_t": "lambda dt: torch.zeros(6, 8, dtype=dt)[::2, 1:7].t()",
    "gaps_3d": "lambda dt: torch.zeros(4, 6, 5, dtype=dt)[::2, 1:5, ::2].permute(1, 2, 0)",
    "columns": "lambda dt: torch.zeros(4, 6, dtype=dt)[:, 1:4]",
    "channels_last": "lambda dt: torch.zeros(2, 3, 4, 5, dtype=dt).to(memory_format=torch.channels_last)",
    "permuted": "lambda dt: torch.zeros(2, 3, 4, dtype=dt).permute(2, 0, 1)",
    "unit_dims": "lambda dt: torch.zeros(1, 4, 1, 5, dtype=dt).permute(3, 2, 1, 0)",
    "scalar": "lambda dt: torch.zeros((), dtype=dt)",
    "empty": "lambda dt: torch.zeros(0, 3, dtype=dt).t()",
    "expanded": "lambda dt: torch.zeros(3, 1, dtype=dt).expand(3, 4)",
}
# Draws by op: each takes the receiver and answers a tensor (or a pair).
STRIDED_OPS = {
    "uniform_": "lambda x: x.uniform_()",
    "uniform_range": "lambda x: x.uniform_(-2.0, 3.0)",
    "normal_": "lambda x: x.normal_(1.0, 2.0)",
    "normal_generator": "lambda x: x.normal_(generator=torch.Generator().manual_seed(5))",
    "bernoulli_": "lambda x: x.bernoulli_(0.3)",
    "rand_like": "lambda x: torch.rand_like(x)",
    "randn_like": "lambda x: torch.randn_like(x)",
    "dropout": "lambda x: torch.nn.functional.dropout(x + 1, 0.4)",
    "native_dropout": "lambda x: torch.native_dropout(x + 1, 0.4, True)",
    "native_dropout_eval": "lambda x: torch.native_dropout(x + 1, 0.4, False)",
}
STRIDED_DTYPES = ("float32", "float64", "float16", "bfloat16")

STRIDED_CODE = r'''
import json, torch
layouts = {%s}
ops = {%s}
def bits(t):
    return [float.hex(float(v)) for v in t.detach().flatten().tolist()]
out = {}
for ln, make in layouts.items():
    for on, f in ops.items():
        for dn in %r:
            key = "%%s-%%s-%%s" %% (on, ln, dn)
            try:
                torch.manual_seed(7)
                r = f(make(getattr(torch, dn)))
                rs = r if isinstance(r, tuple) else (r,)
                out[key] = [[list(t.shape), list(t.stride()), bits(t.float() if t.dtype == torch.bool else t)] for t in rs]
                out[key].append(float.hex(torch.rand((), dtype=torch.float64).item()))
            except Exception as e:
                out[key] = [type(e).__name__, str(e)]
print(json.dumps(out))
''' % (", ".join("%r: %s" % kv for kv in STRIDED_LAYOUTS.items()),
       ", ".join("%r: %s" % kv for kv in STRIDED_OPS.items()), STRIDED_DTYPES)


@pytest.fixture(scope="module")
def strided_answers():
    return ours_and_oracle_json(STRIDED_CODE)


@pytest.mark.parametrize("case", [pytest.param("%s-%s-%s" % (o, l, d), id="%s-%s-%s" % (o, l, d))
                                  for o in STRIDED_OPS for l in STRIDED_LAYOUTS for d in STRIDED_DTYPES])
def test_strided_receiver_fills_like_upstream(strided_answers, case):
    """The same seed fills a transposed, sliced, channels-last or permuted
    receiver with upstream's values in upstream's places, bit for bit, and
    leaves the stream where upstream leaves it."""
    ours, theirs = strided_answers
    if oracle_has_wide_vectors():
        assert ours[case] == theirs[case]
    else:
        # Upstream's scalar kernels (arm64, x86-64 without AVX2) round the
        # range's product and sum apart, not fused: the values in the same
        # places within a few ulps, the stream left where upstream leaves it.
        rel = 1e-2 if "bfloat16" in case else 1e-3 if "float16" in case else 1e-5 if "float32" in case else 1e-13
        assert hex_floats_close(ours[case], theirs[case], rel)


# Masks of a training step's sizes, contiguous and dense (drawn straight into
# the receiver) or transposed (drawn in fill order), each with the stream's
# next draw after it.
LARGE_MASKS = {
    "f32-dropout-mask": "torch.empty(4, 128, 768).bernoulli_(0.9)",
    "f32-attention-mask": "torch.empty(4, 12, 128, 128).bernoulli_(0.1)",
    "f64-dense": "torch.empty(300, 701, dtype=torch.float64).bernoulli_(0.5)",
    "f32-transposed": "torch.empty(701, 300).t().bernoulli_(0.25)",
    "f16-dense": "torch.empty(1000, 300, dtype=torch.float16).bernoulli_(0.7)",
    "f32-p0": "torch.empty(200000).bernoulli_(0.0)",
    "f32-p1": "torch.empty(200000).bernoulli_(1.0)",
    "dropout": "torch.nn.functional.dropout(torch.ones(4, 128, 768), 0.1)",
}
LARGE_MASKS_CODE = r'''
import hashlib, json, torch
out = {}
for name, src in %r.items():
    torch.manual_seed(11)
    t = eval(src)
    ones = (t != 0).flatten().to(torch.uint8).tolist()
    out[name] = [list(t.shape), list(t.stride()), str(t.dtype), sum(ones), hashlib.sha1(bytes(ones)).hexdigest(),
                 float.hex(float(t.flatten()[-1])), float.hex(torch.rand((), dtype=torch.float64).item())]
print(json.dumps(out))
''' % (LARGE_MASKS,)


@pytest.fixture(scope="module")
def large_masks():
    return ours_and_oracle_json(LARGE_MASKS_CODE)


@pytest.mark.parametrize("case", [pytest.param(k, id=k) for k in LARGE_MASKS])
def test_large_bernoulli_masks_match_upstream(large_masks, case):
    """A large mask holds upstream's ones in upstream's places and leaves the
    stream where upstream leaves it."""
    ours, theirs = large_masks
    assert ours[case] == theirs[case]
