"""a + alpha * b and a - alpha * b of float32/float64 CPU tensors against
upstream: values to the last bit (one fused multiply-add per element), shape,
strides, storage offset and storage size of the result, for dense operands,
views at an offset, broadcasts, transposes, empty, one-element and
zero-dimensional operands, and an operand given twice."""
import pytest

from conftest import DESCRIBE_RESULT, ours_and_oracle_json, requires_wide_vector_oracle

ENV = r'''
x = torch.linspace(-3.1, 4.7, 37)
y = torch.linspace(0.1, 7.3, 37) / 3
xd, yd = x.double() / 7, y.double() * 1.1
m = torch.arange(12.).reshape(4, 3) / 3
row = torch.tensor([0.2, -1.7, 3.3])
'''

CASES = [
    "torch.ops.aten.add.Tensor(x, y, alpha=0.7)",
    "torch.ops.aten.add.Tensor(xd, yd, alpha=-1.3)",
    "torch.add(x, y, alpha=2)",
    "torch.sub(x, y, alpha=0.3)",
    "torch.sub(xd, yd, alpha=2.5)",
    "x.add(y, alpha=1e-3)",
    "torch.add(x, x, alpha=0.7)",
    "torch.ops.aten.add.Tensor(m[1], row, alpha=2)",
    "torch.add(m[2], m[3], alpha=-0.6)",
    "torch.add(m, row, alpha=2.5)",
    "torch.add(row, m, alpha=2.5)",
    "torch.add(m.t(), m.t(), alpha=0.1)",
    "torch.add(m[:, 1], row, alpha=3)",
    "torch.add(torch.ones(0), torch.ones(0), alpha=2)",
    "torch.add(torch.ones(2, 0), torch.ones(0), alpha=2)",
    "torch.add(torch.tensor([1.5]), torch.tensor([2.25]), alpha=3)",
    "torch.add(torch.tensor(1.5), torch.tensor(2.25), alpha=0.3)",
    "torch.add(x, torch.tensor(0.37), alpha=0.3)",
    "torch.add(torch.tensor(0.37), x, alpha=0.3)",
    "torch.add(x[5:], y[:32], alpha=0.9)",
]
# The storage behind each result: upstream's is its own and holds exactly its elements.
STORAGE = [f"torch.tensor([r.untyped_storage().nbytes(), r.storage_offset()]) if (r := {c}) is not None else None"
           for c in CASES if "ones(" not in c]

SCRIPT = DESCRIBE_RESULT + ENV + "print(json.dumps([describe(lambda: eval(e)) for e in %r]))\n" % (CASES + STORAGE)


@pytest.fixture(scope="module")
def answers():
    return ours_and_oracle_json(SCRIPT)


@pytest.mark.parametrize("index", [pytest.param(i, id=e[:90]) for i, e in enumerate(CASES + STORAGE)])
def test_alpha_sum_matches_upstream_bit_for_bit(answers, index):
    requires_wide_vector_oracle()
    ours, theirs = answers[0][index], answers[1][index]
    assert ours == theirs, (ours, theirs)


# A complex result converts alpha part by part to its parts' type: past that
# type's range the call is refused (c10's names in the message), as upstream's.
COMPLEX_ENV = r'''
c = torch.complex(torch.tensor([1.0, -2.0]), torch.tensor([0.5, 3.0]))
cd = c.to(torch.complex128)
'''
COMPLEX_CASES = [
    "c.add(c, alpha=1e308)", "c.sub(c, alpha=-3.5e38)", "c.add(c, alpha=1e308j)", "c.add(c, alpha=3.4e38)",
    "c.add(c, alpha=float('inf'))", "c.sub(c, alpha=float('nan'))", "c.add(c, alpha=2**63)", "c.sub(c, alpha=2**64 - 1)",
    "c.sub(c, alpha=2**63)", "c.sub(c, alpha=-2**63)", "c.sub(c, alpha=2**63 - 1)", "cd.sub(cd, alpha=2**64 - 2)",
    "cd.add(cd, alpha=1e308)", "torch.add(c, 2.0, alpha=1e308)",
    "torch.scalar_tensor(1e308, dtype=torch.complex64)",
]
# The values are read through their real views.
COMPLEX_SCRIPT = (DESCRIBE_RESULT + COMPLEX_ENV +
                  "print(json.dumps([describe(lambda: torch.view_as_real(eval(e))) for e in %r]))\n" % COMPLEX_CASES)


@pytest.fixture(scope="module")
def complex_answers():
    return ours_and_oracle_json(COMPLEX_SCRIPT)


@pytest.mark.parametrize("index", [pytest.param(i, id=e) for i, e in enumerate(COMPLEX_CASES)])
def test_complex_alpha_past_the_parts_range_is_refused(complex_answers, index):
    ours, theirs = complex_answers[0][index], complex_answers[1][index]
    assert ours == theirs, (ours, theirs)
