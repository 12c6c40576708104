"""A fixed-seed generated comparison with upstream of in-place writes whose
operands are views of the receiver's own storage. Each program takes a
receiver view and an operand view of one root tensor (the whole tensor, rows,
columns, transposes, single elements, stepped slices, flattened and
reshaped views, overlapping windows and expansions, or an unrelated tensor)
and applies one in-place form (arithmetic, copy_, fill_, the index family,
subscript assignment). The root after the write and the exception type must
be upstream's.

Two classes are not compared value for value. A receiver whose own elements
share memory through windows is refused by name here (upstream updates the
windows one after another in its kernels' order). And where receiver and
operand share memory but are not both dense, upstream does not look at the
overlap and its kernels read some elements after writing them, in an order
of their own: there only the exception type is compared."""
import json

from conftest import ours_and_oracle_json
from program_draws import family_count

SEED = 20261215
COUNT = family_count(500)

GENERATOR = r'''
import random
random.seed(SEED)
VIEWS = ["whole", "row0", "rows12", "rows01", "col0", "col1", "t", "elem", "elem11", "step", "flat", "reshape",
         "windows", "expand", "other", "rowsT"]
FORMS = ["add_", "sub_", "mul_", "div_", "copy_", "fill_", "index_add_", "index_copy_", "scatter_", "index_put_",
         "setitem", "setitem_index", "add_scalar", "sigmoid_", "iadd"]
programs = [{"receiver": random.choice(VIEWS), "operand": random.choice(VIEWS), "form": random.choice(FORMS)}
            for _ in range(COUNT)]
'''

RUNNER = r'''
import json, warnings
import torch
warnings.simplefilter("ignore")

def view(x, kind):
    return {
        "whole": lambda: x, "row0": lambda: x[0], "rows12": lambda: x[1:3], "rows01": lambda: x[0:2],
        "col0": lambda: x[:, 0], "col1": lambda: x[:, 1], "t": lambda: x.t(), "elem": lambda: x[0, 0],
        "elem11": lambda: x[1, 1], "step": lambda: x[::2], "flat": lambda: x.view(16)[:4].view(2, 2),
        "reshape": lambda: x.view(2, 8)[:, :4], "windows": lambda: x.view(16).unfold(0, 4, 2)[:4],
        "expand": lambda: x[0:1].expand(4, 4), "other": lambda: torch.arange(16.).reshape(4, 4) + 100,
        "rowsT": lambda: x[1:3].t(),
    }[kind]()

def dense(t):
    if t.numel() == 0:
        return True
    pairs = sorted((s, n) for s, n in zip(t.stride(), t.shape) if n != 1)
    expected = 1
    for s, n in pairs:
        if s != expected:
            return False
        expected *= n
    return True

def base_ptr(t):
    return t.untyped_storage().data_ptr()

class Skip(Exception):
    """A form that does not apply to these operands: the same on both sides."""

def apply(form, r, o):
    idx = torch.tensor([0, 1])
    if form in ("add_", "sub_", "mul_", "div_", "copy_"):
        return getattr(r, form)(o)
    if form == "fill_":
        return r.fill_(o.flatten()[0])
    if form == "add_scalar":
        return r.add_(o.flatten()[0])
    if form == "sigmoid_":
        return r.sigmoid_()
    if form == "iadd":
        r += o
        return r
    if form == "setitem":
        r[...] = o
        return r
    if r.dim() != 2 or o.dim() != 2:
        raise Skip()
    if form == "index_add_":
        return r.index_add_(0, idx, o[:2])
    if form == "index_copy_":
        return r.index_copy_(0, idx, o[:2])
    if form == "scatter_":
        return r.scatter_(0, torch.zeros(1, min(r.shape[1], o.shape[1]), dtype=torch.long), o[:1])
    if form == "index_put_":
        return r.index_put_((idx,), o[:2])
    r[[0, 1]] = o[:2]
    return r

def values(t):
    return [repr(v) for v in t.flatten().tolist()]

out = []
for p in programs:
    root = torch.arange(16.).reshape(4, 4)
    r, whole = view(root, p["receiver"]), view(root, p["operand"])
    o = whole
    # The part of the operand the form reads.
    if p["form"] in ("fill_", "add_scalar"):
        o = whole.flatten()[0]
    elif p["form"] == "sigmoid_":
        o = torch.zeros(0)
    elif p["form"] in ("index_add_", "index_copy_", "index_put_", "setitem_index") and o.dim() == 2:
        o = o[:2]
    elif p["form"] == "scatter_" and o.dim() == 2:
        o = o[:1]
    shared = o.numel() > 0 and base_ptr(r) == base_ptr(o)
    # A value spread over the selection by subscript assignment is an
    # expansion by the time it is copied.
    spread = p["form"].startswith("setitem") and tuple(o.shape) != tuple(r.shape)
    unknown = shared and not (dense(r) and dense(o) and not spread)
    try:
        apply(p["form"], r, whole)
        out.append(["ok", values(root), unknown])
    except Exception as e:
        named = isinstance(e, NotImplementedError) and "torch._C shim" in str(e)
        out.append(["refused" if named else "raises", type(e).__name__, unknown])
print(json.dumps([programs, out]))
'''


def compare():
    code = "SEED = %d\nCOUNT = %d\n" % (SEED, COUNT) + GENERATOR + RUNNER
    (programs, ours), (_, theirs) = ours_and_oracle_json(code)
    differ, refused, unknown = [], [], 0
    for p, mine, want in zip(programs, ours, theirs):
        if mine == want:
            continue
        if mine[0] == "refused" and p["receiver"] == "windows":
            refused.append(p)
            continue
        if want[2] and mine[0] == want[0] == "ok":
            unknown += 1
            continue
        differ.append((p, mine, want))
    return programs, refused, unknown, differ


def test_generated_overlapping_writes_match_upstream():
    programs, refused, unknown, differ = compare()
    assert len(programs) == COUNT
    assert len(refused) < COUNT // 5
    assert not differ, "%d of %d differ:\n%s" % (len(differ), COUNT, "\n".join(json.dumps(d) for d in differ[:20]))
