"""A fixed-seed generated comparison with upstream of the functions of
torch.nn.functional that the other comparisons leave out
(functional_programs.py): one_hot, normalize, the distances (cosine
similarity, pairwise distance, pdist, cdist), embedding and embedding_bag,
glu, bilinear and linear, the softmaxes with dtype= and the implicit dim,
gumbel_softmax after a seed, local response normalisation, grid_sample and
affine_grid, the channel shuffles, the dropouts in evaluation, the
activations with parameters at their edges and their in-place forms, prelu
and scaled_dot_product_attention; over the float dtypes (integer, bool and
complex ones now and then), 0-dim, empty and size-1 shapes, transposed,
stepped and expanded operands and values at the edges; with gradients from
torch.autograd.grad.

Each program runs on both sides; the result must carry upstream's dtype,
shape, strides and values (within a few units in the last place of the
dtype, integers and bools exactly), hand back the receiver or out= tensor as
upstream does, and give upstream's gradients; or both sides refuse with the
same exception type. Names and overloads our tables do not list refuse by
name, the tape has no derivative rule for some functions, and some results
differ from upstream's only in strides that address nothing (of dimensions
of size one, of empty tensors, of zeros upstream expands from one element):
those are counted apart."""
import pytest

from conftest import generated_comparison, reproducer_comparison
from elementwise_programs import answer_kind
from functional_programs import programs, script
from program_draws import REFUSED_BY_NAME, family_count, size1_strides_only, values_close

SEED, COUNT = 20261214, family_count(600)
PROGRAMS = programs(SEED, COUNT)
# The tape's wording for a derivative it has no rule for.
NO_RULE = ("torch._C tape: no derivative rule for",)
# Relative tolerance per dtype, and an absolute one of that many units of an
# eighth of the result's largest magnitude (sums of products and normalised
# rows cancel; their rounding shows in what is left).
TOLERANCE = {"torch.float64": 1e-12, "torch.float32": 4e-6, "torch.float16": 4e-3, "torch.bfloat16": 3e-2,
             "torch.complex64": 4e-6}


def same_tensor(a, b, gradient=False, through=None):
    """Two described results alike: dtype, shape, strides, values within the
    dtype's tolerance (for a gradient, within that of the result's dtype
    `through` where that is looser: the gradient passed through it)."""
    if a is None or b is None:
        return a is b
    if a[0] in ("py", "seq") or b[0] in ("py", "seq"):
        if a[0] == "seq" and b[0] == "seq":
            return len(a[2]) == len(b[2]) and all(same_tensor(x, y, gradient, through) for x, y in zip(a[2], b[2]))
        return a == b
    if a[:3] != b[:3]:
        return False
    if a[3] == b[3]:
        return True
    floats = [[float(x) if isinstance(x, str) else x for x in v] for v in (a[3], b[3])]
    rel = max(TOLERANCE.get(a[0], 0.0), TOLERANCE.get(through, 0.0))
    return a[0] in TOLERANCE and values_close(*floats, rel, 0.0, gradient)


def named(r):
    return isinstance(r, list) and r[:1] in (["exc"], ["harness"]) and any(w in r[2] for w in REFUSED_BY_NAME)


def degenerate_strides(a, b):
    """Whether two described tensors differ only in strides that address
    nothing: those of a tensor with no elements, or upstream's zeros expanded
    from one element (the gradients of attention over an empty sequence)."""
    if a[0] in ("py", "seq") or b[0] in ("py", "seq") or a[:2] != b[:2]:
        return False
    return 0 in a[1] or (all(s == 0 for s in b[2]) and all(float(x) == 0 == float(y) for x, y in zip(a[3], b[3])))


def alike(a, b, gradient=False, through=None):
    """"equal", "size1-strides", "degenerate-strides" or "different" for two described results."""
    if same_tensor(a, b, gradient, through):
        return "equal"
    if size1_strides_only(a, b, lambda x, y: same_tensor(x, y, gradient, through)):
        return "size1-strides"
    return "degenerate-strides" if degenerate_strides(a, b) else "different"


def classify(program, mine, want):
    """equal | both-refuse | refused-by-name | no-rule | size1-strides | degenerate-strides | different."""
    head = mine[0]
    through = head[0] if head and head[0] in TOLERANCE else None
    return answer_kind(mine, want, lambda a, b, gradient: alike(a, b, gradient, through if gradient else None),
                       named, NO_RULE)


# The kinds of answer a program may give, and a program's label: its call.
ACCEPTED = ("equal", "both-refuse", "refused-by-name", "no-rule", "size1-strides", "degenerate-strides")


def call_label(program):
    return program.splitlines()[-1][6:46]


# Programs whose difference is known and not yet mended (index: why).
KNOWN = {}


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_functional_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ACCEPTED, COUNT // 4, 20, call_label, known=KNOWN)


# The generated calls' differences, shrunk: embedding's bounds check over
# rows of no columns, the dimension checked before the dtype in softmax and
# glu, linear's bias joining the product (a vector input, a dense batch, a
# bias of other ranks added into the product), and attention's mask of too
# few dimensions, its choice of the composed path for a strided last axis
# of size one, heads of one query broadcast, and empty sequences answered
# before any check, with gradients of zeros expanded from one element.
SDPA = "F.scaled_dot_product_attention"
EMPTY_KEYS = "(lambda q: torch.autograd.grad({}(q, torch.ones(2, 2, 0, 2), torch.ones(2, 2, 0, 3)).sum(), q)[0])" \
    "(torch.ones(2, 2, 4, 2, requires_grad=True))".format(SDPA)
REPRODUCERS = [
    "F.embedding(torch.tensor([4]), torch.ones(4, 0))",
    "F.embedding(torch.tensor([0, -1], dtype=torch.int32), torch.ones(3, 0))",
    "F.softmax(torch.ones(2, 2, dtype=torch.int64), 2)",
    "F.softmax(torch.ones(2, 2), 2, dtype=torch.int64)",
    "F.glu(torch.ones(4, dtype=torch.int16), 1)",
    "F.glu(torch.ones(3, dtype=torch.int8), 0)",
    "F.linear(torch.ones(3), torch.ones(3), torch.ones(1))",
    "F.linear(torch.ones(3), torch.ones(2, 3), torch.ones(2, 2))",
    "F.linear(torch.ones(2, 2, 3), torch.ones(3), torch.ones(2))",
    "F.linear(torch.ones(2, 0, 3), torch.ones(3), torch.ones(1))",
    "F.linear(torch.arange(12.).reshape(2, 2, 3), torch.ones(2, 3), torch.arange(4.).reshape(2, 2))",
    f"{SDPA}(torch.ones(1, 1, 3, 2), torch.ones(1, 1, 5, 2), torch.ones(1, 1, 5, 1), attn_mask=torch.ones(5))",
    f"{SDPA}(torch.ones(1, 1, 3, 2), torch.ones(1, 1, 5, 2), torch.ones(1, 1, 5, 2), "
    "attn_mask=torch.ones((), dtype=torch.bool))",
    f"{SDPA}(torch.ones(1, 1, 3, 2), torch.ones(1, 1, 5, 2), torch.ones(1, 1, 5, 1), "
    "attn_mask=torch.ones(5, dtype=torch.bool), is_causal=True)",
    f"{SDPA}(torch.ones(1, 1, 1, 3).transpose(-1, -2), torch.ones(1, 1, 5, 1), torch.ones(1, 1, 5, 1), "
    "attn_mask=torch.ones(3, 5), is_causal=True)",
    f"{SDPA}(torch.arange(8.).reshape(1, 2, 4, 1).contiguous(memory_format=torch.channels_last), "
    "torch.ones(1, 2, 1, 1), torch.ones(1, 2, 1, 1))",
    f"{SDPA}(torch.arange(6.).reshape(1, 1, 3, 2), torch.ones(1, 2, 5, 2), torch.arange(10.).reshape(1, 2, 5, 1))",
    f"{SDPA}(torch.ones(1, 4, 0, 2), torch.ones(1, 2, 5, 2), torch.ones(1, 2, 5, 3))",
    f"{SDPA}(torch.ones(1, 1, 3, 2), torch.ones(1, 2, 0, 2), torch.ones(1, 2, 0, 3), enable_gqa=True)",
    f"{SDPA}(torch.ones(1, 1, 0, 2), torch.ones(1, 1, 5, 2), torch.ones(1, 1, 5, 3), "
    "attn_mask=torch.ones(0, 5), is_causal=True)",
    EMPTY_KEYS,
] + [
    # A zero scale zeroes the scaled products (scores, the query's and the
    # key's gradients) whatever the operands and the mask hold, unless the
    # mask itself takes a gradient.
    "(lambda q, k, m, c: torch.autograd.grad({}(q, k, torch.arange(10., dtype=q.dtype).reshape(2, 1, 5, 1), "
    "scale=0.0, attn_mask=m, is_causal=c).sum(), {})[{}]{})({}, {}, {})".format(SDPA, wrt, at, tail, q, k, rest)
    for wrt, at, tail in [("[q, k]", 0, ""), ("[q, k]", 1, "")]
    for q, k, rest in [
        ("torch.ones(2, 1, 1, 2, requires_grad=True)", "torch.ones(2, 1, 5, 2, requires_grad=True)",
         "torch.tensor([[0., float('inf'), -float('inf'), 1e38, 2.]]), False"),
        ("torch.ones(2, 1, 3, 2, dtype=torch.float64, requires_grad=True)",
         "torch.ones(2, 1, 5, 2, dtype=torch.float64, requires_grad=True)",
         "torch.tensor([[float('nan'), 0., 1., 2., 3.]], dtype=torch.float64), False"),
        ("torch.tensor([[[[float('inf'), 1.], [2., 3.], [4., 5.]]]] * 2, requires_grad=True)",
         "torch.ones(2, 1, 5, 2, requires_grad=True)", "None, False"),
        ("torch.tensor([[[[float('inf'), 1.], [2., 3.], [4., 5.]]]] * 2, dtype=torch.float64, requires_grad=True)",
         "torch.ones(2, 1, 5, 2, dtype=torch.float64, requires_grad=True)", "None, True"),
    ]
] + [
    "(lambda q, k, m: torch.autograd.grad({}(q, k, torch.ones(1, 1, 5, 1), scale=0.0, attn_mask=m).sum(), k)[0]"
    ".isnan())(torch.ones(1, 1, 3, 1, requires_grad=True), torch.ones(1, 1, 5, 1, requires_grad=True), "
    "torch.tensor([[0., float('inf'), 1., 2., 3.]], requires_grad=True))".format(SDPA),
]
reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
