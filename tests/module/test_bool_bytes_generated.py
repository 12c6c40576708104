"""A fixed-seed generated comparison with upstream: bool tensors whose bytes
are not all 0 or 1 (a uint8 tensor viewed as bool) as operands of unary,
binary, reduction, indexing, join and in-place calls, in several layouts.
Upstream reads any nonzero byte as True wherever it computes from values and
moves the bytes unchanged where it only moves them; the values, dtype and
shape of every result (the bytes, for bool results) and the exception type
must be the same. Where this system refuses the call by name for a plain
bool operand too (bool arithmetic, placeholders), the bytes must give the
same refusal."""
from conftest import ours_and_oracle_json

GENERATED = r'''
import json, random, warnings
import torch
warnings.simplefilter("ignore")
random.seed(20261214)

def describe(f):
    try:
        r = f()
    except Exception as e:
        return ["exc", type(e).__name__]
    if isinstance(r, tuple):
        return [describe(lambda x=x: x) for x in r]
    if isinstance(r, torch.Tensor):
        v = r.detach()
        if v.dtype == torch.bool:
            v = v.contiguous().view(torch.uint8)
        return [str(r.dtype), list(r.shape), [repr(float(x)) for x in v.double().flatten().tolist()]]
    return ["py", repr(r)]

def raw(shape):
    n = 1
    for s in shape:
        n *= s
    return torch.tensor([random.choice([0, 1, 2, 3, 128, 255]) for _ in range(n)], dtype=torch.uint8).view(shape)

layouts = {
    "dense": lambda u: u.view(torch.bool),
    "transposed": lambda u: u.view(torch.bool).t() if u.dim() == 2 else u.view(torch.bool),
    "sliced": lambda u: u.view(torch.bool)[..., 1:],
    "flipped-copy": lambda u: u.flip(-1).view(torch.bool),
}
f32 = lambda s: torch.arange(float(s[0] * s[-1])).view(s[0], s[-1]) if len(s) == 2 else torch.arange(float(s[0]))
forms = {
    "sum": lambda b, o: b.sum(), "sum-dim": lambda b, o: b.sum(-1), "int": lambda b, o: b.int(),
    "float": lambda b, o: b.float(), "to-u8": lambda b, o: b.to(torch.uint8), "double": lambda b, o: b.double(),
    "eq-true": lambda b, o: b == True, "ne-false": lambda b, o: b != False, "eq-other": lambda b, o: b == o,
    "invert": lambda b, o: ~b, "logical_not": lambda b, o: torch.logical_not(b),
    "logical_and": lambda b, o: torch.logical_and(b, o), "logical_or": lambda b, o: torch.logical_or(b, o),
    "logical_xor": lambda b, o: torch.logical_xor(b, o), "and": lambda b, o: b & o, "or": lambda b, o: b | o,
    "xor": lambda b, o: b ^ o, "any": lambda b, o: b.any(), "all": lambda b, o: b.all(), "all-dim": lambda b, o: b.all(-1),
    "max": lambda b, o: b.max(), "min": lambda b, o: b.min(), "argmax-int": lambda b, o: b.int().argmax(),
    "cumsum": lambda b, o: b.cumsum(-1), "sum-float": lambda b, o: b.float().sum(), "clone": lambda b, o: b.clone(),
    "contiguous": lambda b, o: b.contiguous(), "where-cond": lambda b, o: torch.where(b, 1.0, 0.0),
    "where-values": lambda b, o: torch.where(o, b, o), "mask-select": lambda b, o: f32(b.shape)[b],
    "masked_fill": lambda b, o: f32(b.shape).masked_fill(b, -1.0), "mul-float": lambda b, o: b * 1.5,
    "add-int": lambda b, o: b + 1, "add-bool": lambda b, o: b + o, "mul-tensor": lambda b, o: b * f32(b.shape),
    "sort": lambda b, o: b.int().sort(-1)[0], "unique": lambda b, o: torch.unique(b),
    "count": lambda b, o: b.count_nonzero() if hasattr(b, "count_nonzero") else b.sum(),
    "nonzero": lambda b, o: b.nonzero(), "cat": lambda b, o: torch.cat([b, o]).int(),
    "stack-sum": lambda b, o: torch.stack([b, o]).sum(0), "gt": lambda b, o: b > o, "lt": lambda b, o: b < o,
    "bool-of-bool": lambda b, o: b.bool().int(), "index": lambda b, o: b[0].int(),
    "iand_": lambda b, o: o.clone().logical_and_(b) if hasattr(o, "logical_and_") else o & b,
    "copy_": lambda b, o: o.clone().copy_(b).int(), "item": lambda b, o: torch.tensor([b.flatten()[-1].item()]),
}
shapes = [(4,), (3, 4), (2, 5), (1, 3)]
rows = []
for _ in range(400):
    shape, layout, form = random.choice(shapes), random.choice(list(layouts)), random.choice(list(forms))
    u = raw(shape)
    other = torch.tensor([random.choice([True, False]) for _ in range(u.numel())]).view(shape)
    b = layouts[layout](u)
    o = other if layout == "dense" or layout == "flipped-copy" else layouts[layout](other.view(torch.uint8))
    plain = b.view(torch.uint8).ne(0)
    rows.append([[str(shape), layout, form], describe(lambda: forms[form](b, o)),
                 describe(lambda: forms[form](plain, o))])
print(json.dumps(rows))
'''


def test_generated_bool_byte_operands_match_upstream():
    ours, theirs = ours_and_oracle_json(GENERATED)
    assert len(ours) == len(theirs) == 400
    refused = ["exc", "NotImplementedError"]
    served = [(case, mine, want) for (case, mine, plain), (_, want, _) in zip(ours, theirs) if plain != refused]
    assert len(served) > 200
    differ = [(case, mine, want) for case, mine, want in served if mine != want]
    differ += [(case, mine, plain) for (case, mine, plain) in ours if plain == refused and mine != refused]
    assert not differ, f"{len(differ)} differ:\n" + "\n".join(str(d) for d in differ[:20])
