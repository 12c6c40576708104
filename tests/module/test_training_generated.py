"""A fixed-seed generated comparison with upstream of short training runs
(training_programs.py): multilayer perceptrons (Linear with and without
bias, two dozen activations, BatchNorm1d in train and eval mode with and
without affine parameters, running statistics and momentum, LayerNorm with
and without its affine parameters, Dropout at p=0 and in eval mode),
ModuleList residual stacks, one- and two-dimensional convolutions (stride,
padding 'same', 'valid' and numbers, dilation, groups, the four padding
modes) with transposed convolutions, BatchNorm and GroupNorm, Unflatten and
adaptive pools, Embedding (padding_idx, max_norm, norm_type,
scale_grad_by_freq), MultiheadAttention (batch_first, bool and float masks,
key padding masks, need_weights, averaged weights, bias_kv, zero attention)
and TransformerEncoder(Layer) (norm_first, activations), RNN, GRU and LSTM
(layers, bidirectional, batch_first, projections); the losses (cross entropy
with smoothing, weights and ignored classes, nll, binary cross entropy with
logits, mse, l1, smooth l1, huber, kl_div); every torch.optim optimizer with
its options (momentum, dampening, nesterov, amsgrad, betas, eps, weight
decay, maximize, centered, decoupled weight decay, foreach on and off, two
parameter groups), the StepLR, CosineAnnealingLR and LambdaLR schedulers,
gradient clipping by norm and by value, zero_grad with and without
set_to_none, frozen parameters and a head without a gradient every other
step, train and eval mode (and each by turns), the optimizer and scheduler
rebuilt from their state dicts mid-run, parameters in float32, float64 and
bfloat16, and the model reloaded from its state dict.

Each program runs on both sides; every loss, parameter, gradient, buffer,
optimizer state tensor and learning rate, the state dict's keys, shapes and
dtypes and the reloaded model's output must be upstream's: dtype, shape and
strides exactly, values within a tolerance of the dtype scaled by the step
count (the updates feed on each other), or upstream's exception type. Names
our tables do not list refuse by name, and the tape has no derivative rule
for some operators; those are counted apart, and so are strides that differ
from upstream's only at dimensions of size 1 (placed by rules of their
own)."""
import math
import re

import pytest

from conftest import generated_answers, reproducer_comparison
from program_draws import family_count, values_close
from training_programs import programs, script

SEED, COUNT = 20261214, family_count(500)
PROGRAMS = programs(SEED, COUNT)
# This system's wording for a name, an overload or an operator key its tables
# do not serve.
REFUSED_BY_NAME = ("not implemented in torch._C shim", "no matching overload in torch._C shim")
# The tape's wording for an operator (or a form of one) it has no derivative rule for.
NO_RULE = "torch._C tape: "

# Relative tolerance per dtype for one step; a run's tolerance grows with
# its steps.
TOLERANCE = {"torch.float64": 1e-11, "torch.float32": 2e-5, "torch.bfloat16": 2e-2}


def steps_of(program):
    return int(re.search(r"^STEPS = (\d+)$", program, re.M).group(1))


def is_tensor(d):
    return isinstance(d, list) and len(d) == 4 and isinstance(d[0], str) and d[0].startswith("torch.")


def kept_strides(d, size1):
    """A tensor's strides, those of dimensions of size 1 left out with `size1`."""
    return [st for n, st in zip(d[1], d[2]) if n != 1] if size1 else d[2]


def alike(ours, theirs, scale, size1=False):
    """Whether two described values are alike: tensors by dtype, shape and
    strides exactly (with `size1`, but for dimensions of size 1) and values
    within the dtype's tolerance times `scale` (integer tensors exactly),
    numbers within float32's."""
    if is_tensor(theirs):
        return (is_tensor(ours) and ours[:2] == theirs[:2] and kept_strides(ours, size1) == kept_strides(theirs, size1)
                and values_close(ours[3], theirs[3], TOLERANCE.get(theirs[0], 0.0) * scale, gradient=True))
    if isinstance(theirs, list):
        return (isinstance(ours, list) and len(ours) == len(theirs)
                and all(alike(a, b, scale, size1) for a, b in zip(ours, theirs)))
    if isinstance(theirs, float) and isinstance(ours, (int, float)) and not isinstance(ours, bool):
        return values_close([float(ours)], [theirs], 1e-6 * scale)
    return ours == theirs


def classify(ours, theirs, steps):
    """equal | both-refuse | refused-by-name | no-rule | size1-strides | different."""
    if isinstance(ours, list) and ours[:1] == ["exc"]:
        if any(w in ours[2] for w in REFUSED_BY_NAME):
            return "refused-by-name"
        if ours[2].startswith(NO_RULE):
            return "no-rule"
    if isinstance(ours, list) or isinstance(theirs, list):
        return "both-refuse" if isinstance(ours, list) and isinstance(theirs, list) and ours[:2] == theirs[:2] \
            else "different"
    if ours.keys() != theirs.keys():
        return "different"
    scale = 1 + 2 * steps
    if all(alike(ours[k], theirs[k], scale) for k in theirs):
        return "equal"
    # Strides of dimensions of size 1 are placed by rules of their own.
    return "size1-strides" if all(alike(ours[k], theirs[k], scale, True) for k in theirs) else "different"


@pytest.fixture(scope="module")
def answers():
    return generated_answers(script(PROGRAMS), COUNT)


def test_generated_runs_reach_every_class_of_answer(answers):
    kinds = [classify(a, b, steps_of(p)) for a, b, p in zip(*answers, PROGRAMS)]
    assert kinds.count("equal") > COUNT // 2
    assert kinds.count("both-refuse") > 3


@pytest.mark.parametrize("index", [pytest.param(i, id=f"{i}-{p.splitlines()[2][15:50]}")
                                   for i, p in enumerate(PROGRAMS)])
def test_generated_training_run_matches_upstream(answers, index):
    ours, theirs = answers[0][index], answers[1][index]
    kind = classify(ours, theirs, steps_of(PROGRAMS[index]))
    assert kind in ("equal", "both-refuse", "refused-by-name", "no-rule", "size1-strides"), (
        f"{kind}\n{PROGRAMS[index]}\nours:     {ours}\nupstream: {theirs}")


# The generated runs' differences, shrunk: embedding's scale_grad_by_freq,
# which changes only the gradient (each row divided by its index's count
# among the indices), with and without a padding index, and on the meta
# device (in float64 a row's terms are summed in an order of upstream's
# own: the generated runs compare those within tolerance); a convolution's
# weight gradient with one input or one output channel, row-major.
EMB = "torch.tensor([[0, 1, 1], [3, 1, 0]])"
GRAD = "torch.linspace(-1, 2, 18, dtype=torch.{0}).reshape(2, 3, 3)"
REPRODUCERS = [
    f"F.embedding({EMB}, torch.arange(12.).reshape(4, 3), scale_grad_by_freq=True)",
    "F.embedding(torch.zeros(2, 3, dtype=torch.long, device='meta'), torch.empty(4, 3, device='meta'), "
    "scale_grad_by_freq=True)",
    *(f"(lambda w: torch.autograd.grad(F.embedding({EMB}, w, {pad}scale_grad_by_freq=True), w, {GRAD.format(d)})[0])"
      f"(torch.zeros(4, 3, dtype=torch.{d}, requires_grad=True))"
      for d in ("float32",) for pad in ("", "padding_idx=1, ")),
    # An index read more often than a half or bfloat16 count could hold
    # (2048, 256): the counts are integers whatever the table's dtype, each
    # row scaled by its count's reciprocal in that dtype. (In float32 and
    # float64 upstream fuses the scaling into the sum; with counts that are
    # powers of two the scaled rows are exact either way.)
    *(f"(lambda w: torch.autograd.grad(F.embedding(torch.tensor([1] * {n} + [2, 0, 3] * {r}, dtype=torch.{i}), w, "
      f"{pad}scale_grad_by_freq=True), w, torch.linspace(-1, 3, 3 * ({n} + 3 * {r}), dtype=torch.{d}).reshape(-1, 3))[0])"
      f"(torch.zeros(4, 3, dtype=torch.{d}, requires_grad=True))"
      for d, i, n, r, pad in [("bfloat16", "int64", 1000, 7, ""), ("bfloat16", "int32", 5000, 7, "padding_idx=0, "),
                              ("float16", "int64", 2049, 7, "padding_idx=2, "), ("float16", "int32", 5000, 7, ""),
                              ("float32", "int32", 256, 8, "padding_idx=3, "), ("float64", "int64", 4096, 8, ""),
                              ("bfloat16", "int32", 1, 7, ""), ("float16", "int64", 300, 5, "")]),
    f"(lambda w: torch.autograd.grad(torch.nn.Embedding.from_pretrained(w, freeze=False, scale_grad_by_freq=True)"
    f"({EMB}).pow(2).sum(), w)[0])(torch.arange(12.).reshape(4, 3).requires_grad_())",
    *(f"(lambda w: torch.autograd.grad(F.conv{len(ws) - 2}d((torch.arange({n}.) % 5 - 2).reshape({x}), w, "
      f"groups={groups}).sum(), w)[0])((torch.arange({math.prod(ws)}.) % 3 - 1).reshape{ws}.requires_grad_())"
      for ws, x, n, groups in [((1, 2, 3, 3), "2, 2, 4, 5", 80, 1), ((3, 1, 2), "2, 1, 5", 10, 1)]),
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
