"""A fixed-seed generated comparison with upstream over torch.nn's layers
with options and state, used as a user would: LSTM (layers, directions,
projections, no bias, batch-first, unbatched and packed inputs, given or
wrong initial states, dropout in eval) and LSTMCell; MultiheadAttention
(batch-first, key and value widths, no bias, bias and zero attention
positions, bool and float key-padding and attention masks, the weights
averaged or not, the no-gradient path in eval); the transformer encoder and
decoder layers and the encoder stack (pre- and post-norm, activations by name
and by callable, masks); the layer, RMS, group, batch and local-response
normalisation modules (affine or not, running statistics, momentum, the
channels-last layout, non-finite inputs, four float dtypes); and Upsample and
interpolate in each mode.

Each program builds its module under the same seed on both sides and runs
one forward step in train or eval mode; its result, the gradients of the
inputs and parameters through drawn cotangents, and the parameters and
buffers after the step must carry upstream's dtype, shape and strides, values
within a few units in the last place of the dtype, and upstream's exception
type. A refusal by name where upstream computes is counted apart."""
import pytest

from conftest import assert_described_alike, described_on_both, generated_comparison
from layers_programs import programs, script
from program_draws import family_count, size1_strides_only
from test_spatial_generated import classify as classify_result, same as same_described

SEED, COUNT = 20261214, family_count(600)
PROGRAMS = programs(SEED, COUNT)


def same(ours, theirs, gradient=False):
    """Upstream's result up to the strides of dimensions of size 1 (a
    batch-first recurrent result of one sequence is laid out either way)."""
    return same_described(ours, theirs, gradient) or size1_strides_only(
        ours, theirs, lambda x, y: same_described(x, y, gradient))


def classify(ours, theirs):
    """equal | both-refuse | refused-by-name | different: the result, then
    each gradient, then the module's state after the step."""
    (mine, my_grads, my_state), (want, want_grads, want_state) = ours, theirs
    kind = classify_result((mine, my_grads), (want, want_grads), same)
    if kind != "equal":
        return kind
    if len(my_state) != len(want_state) or not all(map(same, my_state, want_state)):
        return "different"
    return "equal"


# Programs whose difference is known and not yet mended (index: why).
KNOWN = {
}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_layers_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, lambda p, a, b: classify(a, b),
    ("equal", "both-refuse", "refused-by-name"),
    COUNT // 4, 10,
    lambda p: p.splitlines()[-1][6:40].replace(" ", ""),
    known=KNOWN)


# The generated programs' faults, shrunk: values, dtype, shape, strides and
# offset, or the exception's type, as upstream's. Each with a reason stays a
# strict expected failure until its mend; a mended one (reason None) passes.
REPRODUCERS = [
    ("F.group_norm(torch.tensor([-1e30, -0.6, -0.2, 1e30, 0.6, 1.0]).view(1, 1, 6).expand(2, 1, 6), 1)",
     None),
    ("(lambda w: torch.autograd.grad(torch.addmm(torch.zeros(4), torch.ones(2, 2), w.t()), w, "
     "torch.ones(4, 2).t())[0])(torch.ones(4, 2, requires_grad=True))",
     None),
    ("(lambda x: torch.autograd.grad(F.linear(x, torch.ones(2, 2), torch.zeros(2)), x, torch.ones(2, 2).t())[0])"
     "(torch.ones(2, 2).t().requires_grad_())", None),
]


@pytest.fixture(scope="module")
def reproducer_answers():
    return described_on_both([e for e, _ in REPRODUCERS])


@pytest.mark.parametrize("index", [
    pytest.param(i, id=e[:80], marks=[pytest.mark.xfail(strict=True, reason=why)] if why else [])
    for i, (e, why) in enumerate(REPRODUCERS)])
def test_shrunk_reproducer_matches_upstream(reproducer_answers, index):
    assert_described_alike(reproducer_answers[0][index], reproducer_answers[1][index])


# Mended reproducers: each must match upstream.
MENDED = [
    # a batch-first LSTM's output over an empty batch: time-major strides seen batch first
    "torch.nn.LSTM(1, 2, batch_first=True)(torch.zeros(0, 3, 1))[0]",
    "torch.nn.LSTM(2, 3, num_layers=2, batch_first=True, bidirectional=True)(torch.zeros(0, 2, 2))[0]",
]


@pytest.fixture(scope="module")
def mended_answers():
    return described_on_both(MENDED)


@pytest.mark.parametrize("index", [pytest.param(i, id=e[:80]) for i, e in enumerate(MENDED)])
def test_mended_reproducer_matches_upstream(mended_answers, index):
    assert_described_alike(mended_answers[0][index], mended_answers[1][index])
