"""Empty tensors whose other dimensions count trillions of rows: every
operator below must finish at once (an empty view is one empty run, whatever
its other sizes), and give upstream's shape where upstream computes.

One child process per side; a walk over the empty rows one by one would not
finish within the timeout."""
from conftest import ours_and_oracle_json

CHILD = r'''
import json, warnings
warnings.simplefilter("ignore")
import torch
I = lambda s: torch.zeros(s, dtype=torch.int64)
OPS = {
  "neg": lambda t: -t, "exp": lambda t: t.exp(), "add": lambda t: t + t, "add_t": lambda t: t.transpose(0, -1) + 1,
  "eq": lambda t: t == t, "where": lambda t: torch.where(t > 0, t, 0.), "masked_fill": lambda t: t.masked_fill(t > 0, 1.),
  "maximum": lambda t: torch.maximum(t, t), "lerp": lambda t: t.lerp(t, 0.5), "clamp": lambda t: t.clamp(0, 1),
  "to_half": lambda t: t.half(), "to_bool": lambda t: t.bool(), "clone": lambda t: t.clone(),
  "contiguous_t": lambda t: t.transpose(0, -1).contiguous(), "copy_": lambda t: t.copy_(t), "fill_": lambda t: t.fill_(3),
  "zero_": lambda t: t.zero_(), "mul_": lambda t: t.mul_(2), "tril": lambda t: t.tril(), "repeat": lambda t: t.repeat(2, *([1] * (t.dim() - 1))),
  "stack": lambda t: torch.stack([t, t]), "cat_last": lambda t: torch.cat([t, t], -1), "softmax_0": lambda t: t.softmax(0),
  "softmax_last": lambda t: t.softmax(-1), "cumsum_0": lambda t: t.cumsum(0), "sum_0": lambda t: t.sum(0), "sum": lambda t: t.sum(),
  "flip": lambda t: t.flip(0), "gather": lambda t: t.gather(0, I(t.shape)), "slice": lambda t: t[1:2].clone(),
  "index_select": lambda t: t.index_select(0, I(0)),
}
out = {}
for shape in [(2**62, 0), (0, 2**62), (3, 0, 2**40), (2**40, 0, 3)]:
    for name, f in OPS.items():
        try:
            r = f(torch.zeros(shape))
            out[f"{shape} {name}"] = list(r.shape)
        except Exception as e:
            out[f"{shape} {name}"] = type(e).__name__
print(json.dumps(out))
'''


def test_operators_on_empty_tensors_of_huge_row_counts_finish_with_upstreams_shapes():
    ours, want = ours_and_oracle_json(CHILD, timeout=120)
    computed = {k: v for k, v in want.items() if isinstance(v, list)}
    assert len(computed) > 80
    assert {k: ours[k] for k in computed} == computed
