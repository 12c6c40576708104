"""A fixed-seed generated comparison with upstream of torch.nn.utils as a
user reaches it (nn_utils_programs.py): gradient clipping and total norms at
their edges, parameters to and from one vector over strided parameters, the
padded and packed sequence helpers and the recurrent layers over them,
registered parametrizations (chained, right inverses, cached, removed),
pruning, weight_norm, spectral_norm and orthogonal, convolution and batch
norm fusion, functional_call and skip_init.

Each program runs on both sides; its result must carry upstream's dtypes,
shapes and strides, values bit for bit in a program marked exact and within
a tolerance of the dtype otherwise, and upstream's identities and flags; or
upstream's exception type. The default generator must stand where
upstream's stands afterwards. Names our tables do not list refuse by name,
and the tape has no derivative rule for some of the operators reached; those
are counted apart, and so are strides that differ from upstream's only at
dimensions of size 1."""
from conftest import generated_comparison, reproducer_comparison
from nn_utils_programs import programs, script
from program_draws import NO_RULE, REFUSED_BY_NAME, answer_class, family_count, values_close
from test_utils_generated import TOLERANCE, alike

SEED, COUNT = 20261217, family_count(600)
PROGRAMS = programs(SEED, COUNT)

# Programs whose difference is known and not yet mended (index: why).
KNOWN = {}


def refused_items(head, their_head):
    """The class of the items of a result (the gradients or a training step a
    program asks for through `attempt`) that ours refuses by name or for want
    of a derivative rule, and upstream's result with those items taken as
    ours: (None, their_head) where there are none."""
    if not (isinstance(head, list) and isinstance(their_head, list) and len(head) == len(their_head)
            and head[:1] != ["exc"] and their_head[:1] != ["exc"]):
        return None, their_head
    kind, kept = None, list(their_head)
    for k, item in enumerate(head):
        if not (isinstance(item, list) and item[:1] == ["exc"] and len(item) == 3 and isinstance(item[2], str)):
            continue
        if item[2].startswith(NO_RULE):
            kind = kind or "no-rule"
        elif any(w in item[2] for w in REFUSED_BY_NAME):
            kind = kind or "refused-by-name"
        else:
            continue
        kept[k] = item
    return kind, kept


def classify(program, ours, theirs):
    """equal | both-refuse | refused-by-name | no-rule | size1-strides |
    different. Where ours refuses only what a program asks for through
    `attempt` (its gradients, a training step), the rest must be upstream's,
    and the program counts as that refusal."""
    settled = answer_class(ours, theirs)
    if settled:
        return settled
    head = ours[0]
    apart, their_head = refused_items(head, theirs[0])
    scale = 0 if program.startswith("# exact") else 4
    if alike(head, their_head, scale):
        return apart or "equal"
    return "size1-strides" if alike(head, their_head, scale, True) else "different"


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_nn_utils_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse", "refused-by-name", "no-rule", "size1-strides"),
    COUNT // 5, 15, lambda p: p.splitlines()[2 if p.startswith("#") else 1][:40], known=KNOWN)


# The generated programs' differences, shrunk: the parameters of no module
# joined into one vector (a join of no tensors refuses with upstream's type);
# weight normalisation of a transposed, permuted or channels-last weight (a
# row-major result), of half-precision weights (the fused kernel, rounded
# once), of a weight and a magnitude of two dtypes at the first or last dim
# (refused), with a magnitude of another shape (its first values read in
# row-major order), and the norm over every dim but a middle one (upstream's
# strides at its dims of size 1).
V = "(torch.arange(24.).reshape({}) / 7 - 1.3)"
REPRODUCERS = [
    "torch.nn.utils.parameters_to_vector([])",
    "torch.cat([])",
    "torch.cat((), 1)",
    "torch.concat([], dim=0)",
    f"torch._weight_norm({V.format('4, 6')}.t(), torch.ones(6, 1) * 2, 0)",
    f"torch._weight_norm({V.format('4, 6')}.t().half(), torch.ones(1, 4).half() * 2, 1)",
    f"torch._weight_norm({V.format('4, 2, 3')}.permute(2, 1, 0), torch.ones(1, 2, 1), 1)",
    f"torch._weight_norm({V.format('4, 2, 3')}.permute(2, 1, 0).double(), torch.ones(()), -1)",
    f"torch._weight_norm({V.format('3, 2, 2, 2')}.contiguous(memory_format=torch.channels_last), torch.ones(3, 1, 1, 1), 0)",
    f"torch._weight_norm({V.format('3, 2, 4')}.half(), torch.arange(1., 4.).reshape(3, 1, 1).half(), 0)",
    f"torch._weight_norm({V.format('3, 2, 4')}.half(), torch.arange(1., 5.).reshape(1, 1, 4).half(), 2)",
    f"torch._weight_norm({V.format('4, 6')}.t().bfloat16(), torch.ones(6, 1).bfloat16(), 0)",
    f"torch._weight_norm({V.format('6, 4')}.half(), torch.ones(6, 1), 0)",
    f"torch._weight_norm({V.format('6, 4')}, torch.ones(1, 4).double(), 1)",
    f"torch._weight_norm({V.format('6, 4')}, torch.arange(24.).reshape(6, 4) / 3, 0)",
    f"torch._weight_norm({V.format('6, 4')}, torch.arange(24.).reshape(4, 6).t() / 3, 0)",
    f"torch._weight_norm({V.format('6, 4')}.half(), torch.arange(6.).half(), 0)",
    f"torch.norm_except_dim({V.format('3, 2, 4')}, 2, 1)",
    f"torch.norm_except_dim({V.format('2, 3, 2, 2')}, 3, -2)",
]
# A tensor a pending graph read, its storage replaced (Tensor.data set, set_;
# prune.remove sets it) and read again by a new graph: the new graph's gradient
# reads the new value. A convolution's input and weight gradients in the
# forward result's layout (channels-last where the input or the weight is),
# as upstream's; so a pruned channels-last weight's original takes one.
CL = "memory_format=torch.channels_last"
PRUNE = "__import__('torch.nn.utils.prune').nn.utils.prune"
GRAD = "(lambda {a}: torch.autograd.grad({y}, {a})[0])({x})"
REPRODUCERS += [
    "(lambda w: ((w * 2).sum(), setattr(w, 'data', torch.full((3,), 5.)), torch.autograd.grad((w * w).sum(), w)[0])[2])"
    "(torch.nn.Parameter(torch.ones(3)))",
    "(lambda w, p: ((w * p).sum(), w.set_(torch.full((3,), 5.)), torch.autograd.grad((w * p).sum(), p)[0])[2])"
    "(torch.ones(3), torch.nn.Parameter(torch.ones(3)))",
    "(lambda w, p: ((w * p).sum(), setattr(w, 'data', torch.full((3,), 5.)), w.mul_(2), "
    "torch.autograd.grad((w * p).sum(), p)[0])[3])(torch.ones(3), torch.nn.Parameter(torch.ones(3)))",
    GRAD.format(a="w", y="F.conv2d(torch.arange(18.).reshape(1, 2, 3, 3), w).pow(2).sum()",
                x=f"torch.ones(3, 2, 2, 2).contiguous({CL}).requires_grad_()"),
    GRAD.format(a="x", y="F.conv2d(x, torch.ones(3, 2, 2, 2)).pow(2).sum()",
                x=f"torch.arange(18.).reshape(1, 2, 3, 3).contiguous({CL}).requires_grad_()"),
    GRAD.format(a="x", y=f"F.conv2d(x, torch.ones(4, 2, 2, 2).contiguous({CL}), groups=2).pow(2).sum()",
                x="torch.arange(36.).reshape(1, 4, 3, 3).requires_grad_()"),
    GRAD.format(a="w", y="F.conv2d(torch.arange(18.).reshape(1, 2, 3, 3).double(), w, padding=1).pow(2).sum()",
                x=f"torch.ones(3, 2, 2, 2, dtype=torch.float64).contiguous({CL}).requires_grad_()"),
    GRAD.format(a="w", y="F.conv1d(torch.arange(12.).reshape(1, 2, 6), w, padding=1).pow(2).sum()",
                x="torch.arange(18.).reshape(3, 3, 2).transpose(1, 2).requires_grad_()"),
    GRAD.format(a="x", y="F.conv1d(x, torch.arange(18.).reshape(3, 3, 2).transpose(1, 2)).pow(2).sum()",
                x="torch.arange(12.).reshape(1, 2, 6).requires_grad_()"),
    "(lambda m: torch.autograd.grad(m(torch.ones(1, 2, 3, 3)).sum(), m.weight_orig)[0])"
    f"({PRUNE}.identity(torch.nn.Conv2d(2, 3, 2).to({CL}), 'weight'))",
]


def reproducer_alike(ours, theirs):
    """An exception by its type; a tensor by its shape, strides, offset, dtype and device exactly and its values
    within the programs' tolerance of its dtype (upstream's float32 reductions round as its processor's vector
    width orders their terms: a norm of 12 terms is 1 ulp from the correctly rounded value here)."""
    if isinstance(theirs[0], str):
        assert ours[0] == theirs[0], (ours, theirs)
        return
    assert ours[:5] == theirs[:5], (ours, theirs)
    assert (ours[5] == theirs[5] if theirs[5] is None else
            values_close(ours[5], theirs[5], TOLERANCE.get(theirs[3], 0.0) * 4, gradient=True)), (ours, theirs)


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS, reproducer_alike)
