"""Edge calls compared with upstream, one table per kind of answer: calls
upstream refuses (the exception's type and message must be upstream's),
calls upstream computes that once met a spurious refusal, and calls whose
answer once differed (values, dtype, shape, strides and offset, or the
exception's type and message)."""
import pytest

from conftest import described_on_both, ours_and_oracle_json

# Calls upstream refuses.
REFUSED = [
    # A mask write of a value the receiver's dtype cannot hold.
    "(lambda x: x.__setitem__(torch.tensor([True, False, True]), torch.tensor(300.)) or x)"
    "(torch.zeros(3, dtype=torch.uint8))",
    "(lambda x: x.__setitem__(torch.tensor([True, False, True]), torch.tensor(-3.25)) or x)"
    "(torch.zeros(3, dtype=torch.uint8))",
    "(lambda x: x.__setitem__((slice(None), torch.tensor([True, False, True])), torch.tensor(256)) or x)"
    "(torch.zeros(2, 3, dtype=torch.uint8))",
    "(lambda x: x.__setitem__(torch.tensor([True, False, True]), torch.tensor(1e6)) or x)"
    "(torch.zeros(3, dtype=torch.float16))",
    "torch.ops.aten.index_put_(torch.zeros(2, 3, dtype=torch.int8), [None, torch.tensor([True, False, True])], "
    "torch.tensor(float('nan')))",
    # An integer einsum whose matrix product meets two dtypes.
    "torch.einsum('cb,ab,cd,->a', torch.ones(2, 3, dtype=torch.uint8), torch.ones(4, 3, dtype=torch.uint8), "
    "torch.ones(2, 5, dtype=torch.uint8), torch.tensor(2, dtype=torch.uint8))",
    "torch.einsum('ab,bc->a', torch.ones(2, 3, dtype=torch.uint8), torch.ones(3, 2, dtype=torch.uint8))",
    "torch.einsum('ab,bc->ac', torch.ones(2, 3, dtype=torch.uint8), torch.ones(3, 2, dtype=torch.int64))",
    "torch.einsum('ab,bc->ac', torch.ones(2, 3), torch.ones(3, 2, dtype=torch.float64))",
    "torch.einsum('abd,bc->ac', torch.ones(2, 3, 4, dtype=torch.int32), torch.ones(3, 2, dtype=torch.int32))",
    # An integer product with no inner dimension and a float beta.
    "torch.baddbmm(torch.ones(2, 3, 4, dtype=torch.int64), torch.ones(2, 3, 0, dtype=torch.int64), "
    "torch.ones(2, 0, 4, dtype=torch.int64), beta=0.5, alpha=2)",
    "torch.baddbmm(torch.ones(4, dtype=torch.int32), torch.ones(2, 3, 0, dtype=torch.int32), "
    "torch.ones(2, 0, 4, dtype=torch.int32), beta=2.5)",
    # A transposed convolution with no output to give.
    "F.conv_transpose2d(torch.ones(1, 2, 4, 3), torch.ones(2, 2, 2, 2), padding=2)",
    "F.conv_transpose2d(torch.ones(2, 4, 3), torch.ones(2, 2, 2, 2), padding=3)",
    "F.conv_transpose1d(torch.ones(1, 2, 1), torch.ones(2, 2, 1), padding=1)",
    "F.conv_transpose2d(torch.ones(1, 2, 4, 3), torch.ones(2, 0, 2, 2))",
    "F.conv_transpose1d(torch.ones(1, 2, 4, dtype=torch.float64), torch.ones(2, 0, 2, dtype=torch.float64))",
    "F.conv_transpose2d(torch.ones(0, 2, 4, 3), torch.ones(2, 0, 2, 2))",
    # A transposed convolution's padding is a number or numbers.
    "F.conv_transpose1d(torch.ones(1, 2, 4), torch.ones(2, 2, 2), padding='same')",
    "F.conv_transpose2d(torch.ones(1, 2, 4, 4), torch.ones(2, 2, 2, 2), padding='valid')",
    # An update reading what it writes.
    "(lambda x: x.addcmul_(x, x.t()))(torch.arange(16.).view(4, 4))",
    "(lambda x: x.addcdiv_(x.t(), x))(torch.arange(16.).view(4, 4))",
    "(lambda x: x.addcmul_(x[0], x))(torch.arange(16.).view(4, 4))",
    # A batched value has no storage to read.
    "torch.vmap(lambda x: torch.tensor(x.tolist()))(torch.ones(3))",
    # index_copy_'s counts and ranks are checked before its dtypes.
    "torch.tensor(True).index_copy_(-1, torch.tensor([], dtype=torch.int32), torch.tensor(True))",
    "torch.zeros(3).index_copy_(0, torch.tensor([0, 1], dtype=torch.int32), torch.tensor(1.))",
    "torch.zeros(2, 3).index_copy_(0, torch.tensor([0], dtype=torch.int16), torch.ones(3))",
    "torch.zeros(2, 3).index_copy_(1, torch.tensor([0]), torch.ones(2, 1, 1, dtype=torch.float64))",
    "torch.zeros(2, 3).index_copy_(0, torch.tensor([[0]]), torch.ones(1, 3, dtype=torch.float64))",
]

# Calls upstream computes.
COMPUTED = [
    "(lambda x: x.__setitem__(torch.tensor([True, False, True]), torch.tensor(2.5)) or x)"
    "(torch.zeros(3, dtype=torch.uint8))",
    "(lambda x: x.__setitem__(torch.tensor([True, False, True]), torch.tensor(-1)) or x)"
    "(torch.zeros(3, dtype=torch.uint8))",
    "torch.ops.aten.index_put_(torch.zeros(2, 3, dtype=torch.uint8), [None, torch.tensor([True, False, True])], "
    "torch.tensor(3.5))",
    "torch.einsum('cb,ab,cd,->a', torch.ones(2, 3, dtype=torch.uint8), torch.ones(4, 3, dtype=torch.uint8), "
    "torch.ones(2, 1, dtype=torch.uint8), torch.tensor(2, dtype=torch.uint8))",
    "torch.einsum('ab,bc->ac', torch.ones(2, 1, dtype=torch.uint8), torch.ones(1, 2, dtype=torch.int64))",
    "torch.einsum('ab,cd->ac', torch.ones(2, 3, dtype=torch.uint8), torch.ones(2, 4, dtype=torch.uint8))",
    "torch.einsum('ab,bc,cd->ad', torch.ones(2, 3, dtype=torch.uint8), torch.ones(3, 2, dtype=torch.uint8), "
    "torch.ones(2, 2, dtype=torch.uint8))",
    "torch.baddbmm(torch.ones(2, 3, 4, dtype=torch.int64), torch.ones(2, 3, 0, dtype=torch.int64), "
    "torch.ones(2, 0, 4, dtype=torch.int64), beta=0.0, alpha=2.5)",
    "torch.baddbmm(torch.ones(2, 0, 4, dtype=torch.int64), torch.ones(2, 0, 0, dtype=torch.int64), "
    "torch.ones(2, 0, 4, dtype=torch.int64), beta=0.5)",
    "torch.addmm(torch.ones(0, 4, dtype=torch.int64), torch.ones(0, 0, dtype=torch.int64), "
    "torch.ones(0, 4, dtype=torch.int64), beta=0.5)",
    "F.conv_transpose2d(torch.ones(0, 2, 4, 3), torch.ones(2, 2, 2, 2), padding=2)",
    "F.conv2d(torch.ones(1, 0, 4, 4), torch.ones(3, 0, 1, 5), torch.arange(3.), padding=1, groups=3)",
    "F.conv1d(torch.ones(2, 0, 4), torch.ones(3, 0, 2), torch.arange(3.), groups=3)",
    "torch.nan_to_num(torch.tensor([float('inf'), float('-inf'), float('nan'), 1.], dtype=torch.float16), "
    "0.5, 1e30, -1e30)",
    "torch.nan_to_num(torch.tensor([float('inf'), float('-inf'), float('nan'), 1.], dtype=torch.float16), 1e30)",
    "torch.nan_to_num(torch.tensor([float('inf'), float('-inf'), float('nan'), 1.], dtype=torch.float16), "
    "0.5, 65519., -70000.)",
    "torch.tensor([float('inf'), float('-inf'), float('nan'), 1.], dtype=torch.bfloat16).nan_to_num_(1e300, 1e39)",
    "torch.nan_to_num(torch.tensor([float('inf'), float('-inf'), float('nan'), 1.]), 1e300, 1e39, -1e39)",
    "torch.tensor([[3, 1, 4, 1, 5]], dtype=torch.uint32).argmin(0)",
    "torch.ones(2, 1, 3, dtype=torch.uint32).transpose(0, 2).argmin(1)",
    "torch.ones(2, 1, 3, dtype=torch.uint32).argmin(-2, True)",
    "torch.ones(0, 1, 3, dtype=torch.uint32).argmin(1)",
    "torch.ones(2, 1, 3, dtype=torch.uint32).transpose(0, 2).argmax(1)",
    "torch.einsum('ab,bc,->a', torch.ones(2, 3, dtype=torch.uint8), torch.ones(3, 1, dtype=torch.uint8), "
    "torch.tensor(2, dtype=torch.uint8))",
    "(lambda x: x.addcmul_(x, x))(torch.arange(16.).view(4, 4))",
    "torch.zeros(3).index_copy_(0, torch.tensor([2, 0]), torch.tensor([1., 2.]))",
    # vmap calls its closure once: the number of calls, after the answer.
    "(lambda calls: torch.cat([torch.vmap(lambda x: calls.append(1) or x * 2 + 1)(torch.arange(4.)), "
    "torch.tensor([float(len(calls))])]))([])",
    "(lambda calls: torch.cat([torch.vmap(torch.vmap(lambda a, b: calls.append(1) or (a >= b) & (a - b < 2), "
    "in_dims=(None, 0)), in_dims=(0, None))(torch.arange(3), torch.arange(4)).flatten().long(), "
    "torch.tensor([len(calls)])]))([])",
]

# Layouts: attention with a float mask that wants a gradient is composed,
# its output row-major whatever the query's layout.
LAYOUTS = [
    "F.scaled_dot_product_attention(torch.arange(120.).sin().view(2, 10, 3, 2).transpose(1, 2), "
    "torch.arange(120.).cos().view(2, 3, 10, 2), torch.arange(120.).view(2, 3, 10, 2), "
    "attn_mask=torch.arange(100.).sin().view(10, 10).requires_grad_()).detach()",
    "F.scaled_dot_product_attention(torch.arange(120.).sin().view(2, 10, 3, 2).transpose(1, 2), "
    "torch.arange(120.).cos().view(2, 3, 10, 2), torch.arange(120.).view(2, 3, 10, 2), "
    "attn_mask=torch.arange(100.).sin().view(10, 10)).detach()",
]

ALL = REFUSED + COMPUTED + LAYOUTS


@pytest.fixture(scope="module")
def answers():
    ours, theirs = described_on_both(ALL)
    return dict(zip(ALL, ours)), dict(zip(ALL, theirs))


def close(a, b):
    """Descriptions alike, the values of floats within a few units of float32."""
    if a[:5] != b[:5] or (a[5] is None) != (b[5] is None):
        return False
    return a[5] is None or all(x == y or abs(x - y) <= 1e-5 * max(1.0, abs(y)) for x, y in zip(a[5], b[5]))


@pytest.mark.parametrize("expr", [pytest.param(e, id=e[:90]) for e in REFUSED])
def test_refused_as_upstream_refuses(answers, expr):
    ours, theirs = answers[0][expr], answers[1][expr]
    assert isinstance(theirs[0], str) and theirs[0].endswith("Error"), theirs
    assert ours == theirs


@pytest.mark.parametrize("expr", [pytest.param(e, id=e[:90]) for e in COMPUTED])
def test_computed_as_upstream_computes(answers, expr):
    ours, theirs = answers[0][expr], answers[1][expr]
    assert isinstance(theirs[0], list), theirs
    assert ours == theirs


@pytest.mark.parametrize("expr", [pytest.param(e, id=e[:90]) for e in LAYOUTS])
def test_attention_layout_is_upstreams(answers, expr):
    ours, theirs = answers[0][expr], answers[1][expr]
    assert close(ours, theirs), (ours, theirs)


# index_copy_, index_copy, index_add_ and index_add over receivers, index
# dtypes and shapes, sources and dims that break one or more of their rules
# at once.
INDEX_SWEEP = r'''
import itertools, json, torch
selfs = [((), torch.bool), ((), torch.float32), ((3,), torch.float32), ((2, 3), torch.float32),
         ((0, 3), torch.float32)]
idxs = [((0,), torch.int32), ((0,), torch.int64), ((1,), torch.int64), ((1,), torch.int32), ((2,), torch.int64),
        ((2,), torch.float32), ((), torch.int64), ((1, 1), torch.int64), ((1, 1), torch.int32), ((2,), torch.int16)]
srcs = [((), None), ((), torch.float64), ((1,), None), ((2,), None), ((2, 3), None), ((3, 2), None),
        ((1, 3), torch.int64), ((2, 3, 1), None), ((0,), None)]
answers = []
for op, (ss, sd), (ish, idt), (qs, qd), dim in itertools.product(
        ["index_copy_", "index_copy", "index_add_", "index_add"], selfs, idxs, srcs, [0, -1, 1, 2]):
    n = 1
    for s in ish:
        n *= s
    ix = torch.tensor([0, 1, 0][:n]).to(idt).reshape(ish) if n else torch.zeros(ish, dtype=idt)
    x, src = torch.zeros(ss, dtype=sd), torch.ones(qs, dtype=qd or sd)
    try:
        r = getattr(x, op)(dim, ix, src)
        answers.append([str(r.dtype), list(r.shape), r.tolist()])
    except Exception as e:
        answers.append([type(e).__name__, str(e).split("\n")[0]])
print(json.dumps(answers))
'''


def test_index_copy_and_add_check_in_upstreams_order():
    """The first rule a call breaks is upstream's first: the same exception
    type, and message where upstream's own checks word it."""
    ours, theirs = ours_and_oracle_json(INDEX_SWEEP)
    assert len(ours) == len(theirs) == 7200
    worded = ("index_copy_():", "index_add_():", "Dimension", "source tensor shape")
    differ = [(i, o, t) for i, (o, t) in enumerate(zip(ours, theirs))
              if o[0] != t[0] or (o[1] != t[1] and t[1].startswith(worded) if isinstance(t[1], str) else o != t)]
    assert not differ, (len(differ), differ[:5])
