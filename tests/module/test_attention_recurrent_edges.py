"""Edges of attention and recurrent layers against upstream: the layouts their results take (a transposed
query's output keeps the query's layout, so the decoder idiom `y.transpose(1, 2).view(...)` works; a batch-first
LSTM's output is the time-major sequence with two axes swapped), attention with no keys or nothing to carry, and
the recurrent input upstream refuses. The mps attention in half precision keeps its intermediates in float32."""
import json

import pytest

from conftest import ours_and_oracle_json, run_oracle, run_python

PRELUDE = r'''
import json, torch, torch.nn as nn, torch.nn.functional as F
def layout(t):
    return [list(t.shape), list(t.stride()), str(t.dtype)]
def outcome(f):
    try:
        return f()
    except Exception as e:
        return type(e).__name__
def rand(*shape, dtype=torch.float32):
    return torch.randn(*shape, generator=G).to(dtype)
G = torch.Generator().manual_seed(0)
'''

B, H, L, S, E = 2, 3, 4, 5, 8
# Query, key and value layouts: contiguous (B, H, L, E), or heads split off a (B, L, H*E) projection.
SDPA_CASES = [
    "sdpa(qt, kc, vc)", "sdpa(qt, kt, vt)", "sdpa(qc, kt, vt)", "sdpa(qt, kt, vt, is_causal=True)",
    "sdpa(qt, kt, vt, attn_mask=rand(L, S))", "sdpa(qt, kt, vt, attn_mask=rand(L, S) > 0)",
    "sdpa(qt.double(), kt.double(), vt.double())", "sdpa(qt.half(), kt.half(), vt.half())",
    "sdpa(qt.bfloat16(), kt.bfloat16(), vt.bfloat16())", "sdpa(qt, kt, vt, scale=0.3)",
    "sdpa(qt, kt[:, :1], vt[:, :1], enable_gqa=True)", "sdpa(rand(B, 1, H, E).transpose(1, 2), kt, vt)",
    "sdpa(rand(L, B, H, E).permute(1, 2, 0, 3), kc, vc)", "sdpa(rand(1, L, H, E).transpose(1, 2).expand(B, H, L, E), kc, vc)",
    "sdpa(rand(B, L, H, 2 * E).transpose(1, 2)[..., ::2], kc, vc)", "sdpa(qt, kt, rand(B, S, H, 6).transpose(1, 2))",
    "sdpa(rand(B, E, H, L).permute(0, 2, 3, 1), kc, vc)",
    "flash(qt, kc, vc)", "flash(rand(B, E, H, L).permute(0, 2, 3, 1), kc, vc)",
    "flash(rand(1, L, H, E).transpose(1, 2).expand(B, H, L, E), kc, vc)", "flash(rand(1, L, 1, E).transpose(1, 2), kc[:1, :1], vc[:1, :1])",
]

SDPA_SCRIPT = PRELUDE + r'''
B, H, L, S, E = %d, %d, %d, %d, %d
qc, kc, vc = rand(B, H, L, E), rand(B, H, S, E), rand(B, H, S, E)
qt, kt, vt = (rand(B, n, H, E).transpose(1, 2) for n in (L, S, S))
def sdpa(*a, **k):
    y = F.scaled_dot_product_attention(*a, **k)
    return layout(y) + [outcome(lambda: list(y.transpose(1, 2).view(y.shape[0], y.shape[2], -1).shape))]
def flash(*a):
    out, lse = torch.ops.aten._scaled_dot_product_flash_attention_for_cpu(*a)
    return layout(out) + layout(lse)
print(json.dumps({c: outcome(lambda: eval(c)) for c in %r}))
''' % (B, H, L, S, E, SDPA_CASES)


@pytest.fixture(scope="module")
def sdpa_answers():
    return ours_and_oracle_json(SDPA_SCRIPT)


@pytest.mark.parametrize("case", SDPA_CASES)
def test_attention_output_layouts(sdpa_answers, case):
    ours, upstream = sdpa_answers
    assert ours[case] == upstream[case]


# Attention with nothing to attend to or nothing to carry: values, layouts and which operands get a gradient.
EMPTY_CASES = [
    "attend(2, 2, 3, 0, 4, 4)", "attend(2, 2, 3, 0, 4, 4, causal=True)", "attend(2, 2, 3, 0, 4, 4, mask='float')",
    "attend(2, 2, 3, 0, 4, 4, mask='bool')", "attend(1, 2, 3, 0, 4, 5)", "attend(1, 2, 3, 0, 4, 4, dt=torch.float64)",
    "attend(1, 2, 3, 0, 4, 4, dt=torch.float16)", "attend(1, 2, 0, 3, 4, 4)", "attend(1, 2, 3, 4, 4, 0, mask='float')",
    "attend(1, 2, 3, 4, 4, 0)", "attend(1, 2, 3, 4, 0, 4)", "attend(1, 2, 3, 4, 0, 0)",
]

EMPTY_SCRIPT = PRELUDE + r'''
def attend(b, h, l, s, e, ev, mask=None, causal=False, dt=torch.float32):
    q, k, v = rand(b, h, l, e, dtype=dt), rand(b, h, s, e, dtype=dt), rand(b, h, s, ev, dtype=dt)
    m = None if mask is None else rand(l, s, dtype=dt) if mask == "float" else rand(l, s) > 0
    leaves = [q, k, v] + ([m] if mask == "float" else [])
    for t in leaves:
        t.requires_grad_()
    y = F.scaled_dot_product_attention(q, k, v, attn_mask=m, is_causal=causal)
    y.sum().backward()
    grads = [None if t.grad is None else [list(t.grad.shape), round(t.grad.double().abs().sum().item(), 3)]
             for t in leaves]
    return layout(y) + [round(y.detach().double().sum().item(), 4), grads]
print(json.dumps({c: outcome(lambda: eval(c)) for c in %r}))
''' % (EMPTY_CASES,)


@pytest.fixture(scope="module")
def empty_answers():
    return ours_and_oracle_json(EMPTY_SCRIPT)


@pytest.mark.parametrize("case", EMPTY_CASES)
def test_attention_without_keys_or_values(empty_answers, case):
    ours, upstream = empty_answers
    assert ours[case] == upstream[case]


LSTM_CASES = [
    "run(dict(batch_first=True), rand(2, 5, 3))", "run({}, rand(2, 5, 3))",
    "run(dict(batch_first=True, bidirectional=True), rand(2, 5, 3))",
    "run(dict(batch_first=True, num_layers=2), rand(2, 5, 3))", "run(dict(batch_first=True), rand(5, 3))",
    "run(dict(batch_first=True), rand(2, 5, 3).requires_grad_())", "run({}, rand(5, 0, 3))",
    # A sequence of length zero is refused, batched or not.
    "run(dict(batch_first=True), torch.ones(2, 0, 3))", "run({}, torch.ones(0, 2, 3))", "run({}, torch.ones(0, 3))",
    # States of another dtype than the input meet the weights in one product: refused, not converted.
    "run({}, rand(2, 5, 3), (torch.zeros(1, 5, 4, dtype=torch.float64), torch.zeros(1, 5, 4)))",
    "run({}, rand(2, 5, 3), (torch.zeros(1, 5, 4), torch.zeros(1, 5, 4, dtype=torch.float64)))",
    "run({}, rand(2, 5, 3), (torch.zeros(1, 5, 4, dtype=torch.float16), torch.zeros(1, 5, 4)))",
]

LSTM_SCRIPT = PRELUDE + r'''
def run(kw, x, hx=None):
    torch.manual_seed(0)
    m = nn.LSTM(3, 4, **kw)
    out, (h, c) = m(x, hx)
    return [layout(out), layout(h), layout(c), round(out.detach().double().sum().item(), 5),
            outcome(lambda: list(out.view(-1).shape))]
print(json.dumps({c: outcome(lambda: eval(c)) for c in %r}))
''' % (LSTM_CASES,)


@pytest.fixture(scope="module")
def lstm_answers():
    return ours_and_oracle_json(LSTM_SCRIPT)


@pytest.mark.parametrize("case", LSTM_CASES)
def test_lstm_layouts_and_refusals(lstm_answers, case):
    ours, upstream = lstm_answers
    assert ours[case] == upstream[case]


MPS_LAYOUT = PRELUDE + r'''
B, H, L, S, E = 2, 3, 4, 5, 8
dev = "%s"
q, k, v = (rand(B, n, H, E).transpose(1, 2).to(dev) for n in (L, S, S))
out = {}
for name, kw in (("plain", {}), ("causal", {"is_causal": True}), ("mask", {"attn_mask": rand(L, S).to(dev)})):
    y = F.scaled_dot_product_attention(q, k, v, **kw)
    out[name] = [list(y.stride()), list(y.transpose(1, 2).reshape(B, L, H * E).stride()),
                 outcome(lambda: list(y.transpose(1, 2).view(B, L, H * E).shape))]
print(json.dumps(out))
'''


def test_mps_attention_keeps_the_query_layout():
    r = run_python(MPS_LAYOUT % "mps")
    assert r.returncode == 0, r.stderr[-3000:]
    assert json.loads(r.stdout.strip().splitlines()[-1]) == json.loads(run_oracle(MPS_LAYOUT % "cpu").strip().splitlines()[-1])


MPS_HALF = PRELUDE + r'''
out = {}
for dt in (torch.float16, torch.bfloat16):
    q, k, v, m = rand(2, 3, 16, 8), rand(2, 3, 20, 8), rand(2, 3, 20, 12), rand(16, 20)
    exact = F.scaled_dot_product_attention(q.double(), k.double(), v.double(), attn_mask=m.double())
    err = {}
    for dev in ("cpu", "mps"):
        y = F.scaled_dot_product_attention(*(t.to(dt).to(dev) for t in (q, k, v)), attn_mask=m.to(dt).to(dev))
        err[dev] = (y.cpu().double() - exact).abs().max().item()
    out[str(dt)] = err
print(json.dumps(out))
'''


def test_mps_half_precision_attention_is_as_accurate_as_the_cpu():
    # Head sizes that differ (Ev != E) take the composed path; on every device its intermediates stay in float32.
    r = run_python(MPS_HALF)
    assert r.returncode == 0, r.stderr[-3000:]
    for dt, err in json.loads(r.stdout.strip().splitlines()[-1]).items():
        assert err["mps"] <= 1.05 * err["cpu"], (dt, err)
