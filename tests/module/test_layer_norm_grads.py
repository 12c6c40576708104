"""The gradients of layer normalisation (input, weight, bias) against upstream
torch, at row counts around the kernel's blocks of eight rows and at sizes
where the weight and bias sums split over blocks of columns; and the same
bits at one and at four threads."""
import pytest

from reduce_cases import PRELUDE, compare, evaluate, run_python

# g(shape, d, affine, dtype): the three gradients of layer_norm over the last
# d elements with R-made inputs and output gradient.
G = ("g = lambda shape, d, affine, dtype='float32': (lambda x, w, b, go: "
     "torch.autograd.grad(torch.nn.functional.layer_norm(x, [d], w, b), [x] + ([w, b] if affine else []), go))"
     "(R(*shape, dtype=dtype).requires_grad_(), R(d, seed=1, dtype=dtype).requires_grad_() if affine else None, "
     "R(d, seed=2, dtype=dtype).requires_grad_() if affine else None, R(*shape, seed=3, dtype=dtype)); ")

SHAPES = [
    pytest.param((1, 5), 5, id="one-row"),
    pytest.param((7, 33), 33, id="seven-rows"),
    pytest.param((8, 40), 40, id="one-block"),
    pytest.param((3, 3, 17), 17, id="nine-rows"),
    pytest.param((2, 7, 64), 64, id="fourteen-rows"),
    pytest.param((4, 96, 768), 768, id="column-blocks"),
    pytest.param((300, 977), 977, id="column-blocks-partial"),
]


@pytest.mark.parametrize("shape,d", SHAPES)
@pytest.mark.parametrize("affine", [True, False], ids=["affine", "plain"])
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_gradients_answer_as_upstream(shape, d, affine, dtype):
    codes = [G + f"g({shape!r}, {d}, {affine}, '{dtype}')"]
    assert compare(codes, evaluate(codes), evaluate(codes, oracle=True), rtol=1e-4, atol=1e-4) == []


def test_gradients_same_bits_at_one_and_four_threads():
    program = (PRELUDE + "\nexec(" + repr(G) + ")\n"
               "def bits():\n"
               "    return [t.view(torch.int32).tolist() for s, d in [((4, 96, 768), 768), ((300, 977), 977), "
               "((3, 3, 17), 17)] for a in (True, False) for t in g(s, d, a)]\n"
               "torch.set_num_threads(1); one = bits()\n"
               "torch.set_num_threads(4); four = bits()\n"
               "print(one == four)\n")
    r = run_python(program)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().splitlines()[-1] == "True"
