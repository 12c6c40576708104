"""Operands a derivative rule gives no gradient (a loss's class weights,
batch norm's running statistics): upstream refuses a call where one requires
grad while grad mode is on, before its kernel runs, and takes it under
no_grad or inference mode; the operands that do take gradients are
unaffected. Each row runs on both sides: the same exception type, or the
same result's requires_grad."""
import pytest

from conftest import assert_same_value_or_error, described_on_both

X = "torch.arange(6., dtype=torch.float64).reshape(2, 3)"
T = "torch.tensor([1, 0])"
W = "torch.tensor([0.5, 1.5, 2.], dtype=torch.float64, requires_grad=True)"
STATS = "torch.zeros(3, dtype=torch.float64)"
GRAD_STATS = "torch.ones(3, dtype=torch.float64).requires_grad_()"
CASES = {
    "nll-weight": f"F.nll_loss({X}, {T}, weight={W})",
    "nll-weight-sum": f"F.nll_loss({X}.log_softmax(1), {T}, weight={W}, reduction='sum')",
    "nll-weight-positional": f"torch.ops.aten.nll_loss_forward({X}, {T}, {W}, 1, -100)[0]",
    "nll-weight-from-graph": f"F.nll_loss({X}, {T}, weight={W} * 2)",
    "nll-weight-input-too": f"F.nll_loss({X}.requires_grad_(), {T}, weight={W})",
    "nll-weight-detached": f"F.nll_loss({X}.requires_grad_(), {T}, weight={W}.detach())",
    "cross-entropy-weight": f"F.cross_entropy({X}, {T}, weight={W})",
    "cross-entropy-smoothing": f"F.cross_entropy({X}, {T}, weight={W}, label_smoothing=0.25)",
    "batch-norm-mean-eval": f"F.batch_norm({X}, {GRAD_STATS}, {STATS} + 1, training=False)",
    "batch-norm-var-train": f"F.batch_norm({X}, {STATS}, {GRAD_STATS}, training=True)",
    "batch-norm-weight": f"F.batch_norm({X}, {STATS}, {STATS} + 1, weight={W}, training=False)",
    "batch-norm-no-stats": f"F.batch_norm({X}, None, None, weight={W}, training=True)",
}
# The same calls under no_grad and inference mode.
QUIET = {f"{k}-{mode}": f"torch.{mode}()(lambda: {v})()" for k, v in CASES.items()
         for mode in ("no_grad", "inference_mode")}
EXPRS = {k: f"({v}).requires_grad" for k, v in {**CASES, **QUIET}.items()}


@pytest.fixture(scope="module")
def answers():
    return described_on_both(list(EXPRS.values()))


@pytest.mark.parametrize("index", [pytest.param(i, id=k) for i, k in enumerate(EXPRS)])
def test_fixed_operand_requiring_grad_as_upstream(answers, index):
    assert_same_value_or_error(answers[0][index], answers[1][index])
