"""A fixed-seed generated comparison with upstream of second and third
derivatives: torch.autograd.grad with create_graph=True and a grad of its
result, backward(create_graph=True), the functional hessian, hvp, vhp,
jacobian(create_graph=True), jvp and vjp, over small functions of the served
operator families (elementwise maps at their kinks, broadcasting binaries,
reductions with ties and zeros, products, softmax and the normalisations,
losses, activations, indexing and reshaping chains, convolutions) in float32
and float64 (float16, bfloat16 and complex rarely), 0-dim, size-1, empty,
transposed, stepped and expanded inputs; and the first-order calls that
meet them: a second grad through a gradient without a graph, a graph asked
for again after it was freed, roots and inputs that do not require grad,
unused inputs, a leaf as its own root, a seed that requires grad.

Each program's result must be upstream's: values within the dtype's
tolerance, dtype, shape, strides and the requires_grad flag of every tensor
in it, or the exception's type. A refusal by name where upstream computes is
counted apart."""
from conftest import generated_comparison, reproducer_comparison
from higher_grad_programs import FIRST, programs, script
from program_draws import NO_RULE, REFUSED_BY_NAME, family_count, size1_strides_only, values_close

SEED, COUNT = 20261214, family_count(600)
PROGRAMS = programs(SEED, COUNT)

# Relative tolerance per dtype: second derivatives compose two rules'
# roundings, and their terms cancel.
TOLERANCE = {"torch.float64": 1e-10, "torch.float32": 2e-5, "torch.float16": 8e-3, "torch.bfloat16": 6e-2,
             "torch.complex64": 2e-5, "torch.complex128": 1e-10}


def is_tensor(r):
    return isinstance(r, list) and len(r) == 4 and isinstance(r[0], str) and r[0].startswith("torch.")


def same(ours, theirs, unless_refused=False):
    """Nested descriptions alike: tensors ([dtype, shape, strides, values])
    by dtype, shape, strides and values within the dtype's tolerance,
    exceptions inside a result by type; with `unless_refused`, a refusal by
    name of ours stands for anything."""
    if unless_refused and isinstance(ours, list) and ours[:1] == ["exc"] and refused_by_name(ours):
        return True
    if is_tensor(ours):
        return (isinstance(theirs, list) and ours[:3] == theirs[:3]
                and values_close(ours[3], theirs[3], TOLERANCE.get(ours[0], 0.0), 0.0, True))
    if isinstance(ours, list) and ours[:1] == ["exc"]:
        return isinstance(theirs, list) and ours[:2] == theirs[:2]
    if isinstance(ours, list) and isinstance(theirs, list):
        return len(ours) == len(theirs) and all(same(x, y, unless_refused) for x, y in zip(ours, theirs))
    return ours == theirs


def refused_by_name(r):
    return r[0] == "exc" and r[1] == "NotImplementedError" and any(w in r[2] for w in REFUSED_BY_NAME)


def types_only(r):
    """A description with each exception inside it told by its type alone."""
    if isinstance(r, list) and r[:1] == ["exc"]:
        return r[:2]
    return [types_only(x) for x in r] if isinstance(r, list) and not is_tensor(r) else r


# The tape's refusal of a gradient rule it serves for some arguments only.
PARTIAL_RULE = "torch._C tape: "


def classify(program, ours, theirs):
    """equal | both-refuse | refused-by-name | no-rule | size1-strides |
    different. Where upstream refuses a program before it differentiates
    (marked FIRST), the refusal of create_graph of ours does not count
    apart."""
    if ours[0] == "harness" or theirs[0] == "harness":
        return "different"
    if ours[0] == "exc" and ours[:2] != theirs[:2] and not (FIRST in program and "create_graph" in ours[2]):
        if ours[2].startswith((NO_RULE, PARTIAL_RULE)):
            return "no-rule"
        if refused_by_name(ours):
            return "refused-by-name"
    if theirs[0] == "exc" or ours[0] == "exc":
        return "both-refuse" if ours[:2] == theirs[:2] else "different"
    if same(ours, theirs):
        return "equal"
    if size1_strides_only(types_only(ours), types_only(theirs), same):
        return "size1-strides"
    # A later step of the program refused by name, what came before it alike.
    return "refused-by-name" if same(ours, theirs, unless_refused=True) else "different"


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_higher_grad_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify,
    ("equal", "both-refuse", "refused-by-name", "no-rule", "size1-strides"),
    COUNT // 15, COUNT // 30,
    lambda p: p.splitlines()[-1][6:50])


# The generated calls' differences, shrunk: create_graph=True asked of a
# root or an input that does not require grad (refused as upstream refuses
# it, before the refusal of create_graph), and the gradient of an einsum
# operand whose summed labels include one of a single element (the sum's
# expansion, as upstream's).
X = "torch.linspace(-1, 2, 6).reshape(2, 3).requires_grad_()"
REPRODUCERS = [
    f"(lambda x: torch.autograd.grad(x.sin().detach().sum(), x, create_graph=True))({X})",
    f"(lambda x: torch.autograd.grad(torch.ones(()), [x], create_graph=True))({X})",
    f"(lambda x: torch.autograd.grad(x.sin().sum(), [x, torch.ones(2)], create_graph=True))({X})",
    f"(lambda x: torch.autograd.grad(x.sin().sum(), [torch.ones(2), x], create_graph=True, allow_unused=True))({X})",
    "torch.ones(3).sum().backward(create_graph=True)",
    f"(lambda x: x.exp().sum().backward(inputs=[torch.ones(2)], create_graph=True))({X})",
    *(f"(lambda a, b: torch.autograd.grad(torch.einsum('{eq}', a, b) * 2, {wrt})[0])"
      f"(torch.linspace(-1, 1, 2).reshape(2, 1).requires_grad_(), torch.linspace(1, 2, 3).reshape(1, 3).requires_grad_())"
      for eq in ("ij,jk->", "ij,jk->i", "ij,jk->k") for wrt in ("a", "b")),
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
