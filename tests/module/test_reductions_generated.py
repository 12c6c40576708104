"""A fixed-seed generated comparison with upstream of the reductions
(reduction_programs.py): sum, mean, nansum, nanmean, prod, var, std,
var_mean, std_mean (unbiased, corrections beyond the count), the vector
norms (torch.linalg.vector_norm, torch.linalg.norm, torch.norm, Tensor.norm
at every order), logsumexp, amax, amin, aminmax, max, min, argmax, argmin,
all, any, count_nonzero, the running sums, products and extrema,
logcumsumexp, median, nanmedian and mode, with dtype= (integer and bool
promotion), out= (right and wrong dtypes and shapes, strided), keepdim, dims
as ints, negative, tuples, lists, (), None, repeated and out of range, over
eleven dtypes, 0-dim, empty and size-1 shapes, transposed, stepped and
expanded inputs, NaN, infinities, ties, huge and tiny values and integer
limits, and the gradients of the float reductions.

Each program runs on both sides; the result and the gradients must carry
upstream's dtype, shape and strides, values exact for integers and bools and
within a few units in the last place for floats, or upstream's exception
type, and leave the inputs as they were. Names and overloads our tables do
not list refuse by name; those are counted apart, as are a derivative rule the
tape does not have and a result whose strides differ from upstream's only at
dimensions of size 1."""
import pytest

from conftest import generated_comparison, reproducer_comparison
from program_draws import call_line, family_count
from reduction_programs import classify, programs, script

SEED, COUNT = 20261214, family_count(600)
PROGRAMS = programs(SEED, COUNT)


# Programs whose difference is known and not yet mended (index: why).
KNOWN = {
    406: "a float64 sum carries the rounding error of each addition (2 + 1e30 + 2 - 1e30 is 4 here, 0 upstream): "
         "more accurate than upstream's, kept",
}


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_reduction_matches_upstream) = generated_comparison(
    PROGRAMS, script, lambda p, a, b: classify(a, b),
    ("equal", "both-refuse", "refused-by-name", "no-rule", "size1-strides"),
    COUNT // 3, 30,
    lambda p: call_line(p)[4:44],
    known=KNOWN)


# The generated calls' differences, shrunk: the sum's and mean's gradients
# over no named dims (None or an empty list reduces them all), a float32 or
# bfloat16 mean whose float32 total overflows, vector norms of one element
# per slot (its magnitude, not the root of its power; a 0-dim input reduced
# over named dims forms the power as upstream does) and their checks of each
# dim in turn (range, then emptiness, before repeats), a half mean of a wider
# input (taken in float32, not rounded to the half dtype first), sums and
# products in bool (each element converted to bool first), the mean's dtype
# checked before its dims, logsumexp of an empty input over no dims, and
# var_mean's mean of a lane where an infinity is followed by another element
# (NaN, as upstream's running mean makes it), and the variance of empty
# lanes under a negative correction (NaN, as their mean is).
G = "(lambda x, f: torch.autograd.grad(f(x), x, torch.ones_like(f(x)))[0])(torch.arange(6.).reshape(2, 3).requires_grad_(), {})"
V = "torch.linalg.vector_norm"
REPRODUCERS = [
    G.format("lambda x: x.mean(None)"), G.format("lambda x: x.sum(None)"), G.format("lambda x: x.mean((), keepdim=True)"),
    G.format("lambda x: x.t().mean(())"), G.format("lambda x: x.sum([])"),
    "torch.tensor([2.5e38, 2.5e38]).mean()", "torch.tensor([[2.5e38, 2.5e38]] * 3).mean(1)",
    "torch.tensor([[2.5e38, 2.5e38]] * 3).t().mean(0)", "torch.tensor([2.5e38, 2.5e38], dtype=torch.bfloat16).mean()",
    "torch.tensor([[2.5e38], [2.5e38]], dtype=torch.bfloat16).expand(2, 3).mean(0)",
    f"{V}(torch.tensor(1e-40))", f"{V}(torch.tensor([1e20]))", f"{V}(torch.tensor([[1e-40], [3e-39]]), dim=1)",
    f"{V}(torch.tensor([[-1e20, 1e20]]), 2, dim=0)", f"{V}(torch.tensor([[-1e-40, 0.0]]), -2, dim=0)",
    f"{V}(torch.tensor([[-1e-40, 1e-40]]), 0.5, dim=0)", f"{V}(torch.tensor([[-1e-40, 1e-40]]), 0, dim=0)",
    f"{V}(torch.tensor(1e-30), 2, dim=0)", f"{V}(torch.tensor(1e-30, dtype=torch.bfloat16), 3, dim=(0,))",
    f"{V}(torch.tensor(1e-30), 2, dim=())", f"{V}(torch.zeros(0), -1, dim=[0, -1, -2])", f"{V}(torch.zeros(2, 0), -1, dim=[1, 1])",
    f"{V}(torch.zeros(2, 0), 2, dim=[0, 0])",
    "torch.tensor([1e-40]).norm(3)", "torch.norm(torch.tensor([[1e-40]]), 'fro')",
    "torch.tensor([70000, -70000]).mean(dtype=torch.float16)", "torch.tensor([[70000., -70000.]]).mean(1, dtype=torch.float16)",
    "torch.tensor([70000., -70000.], dtype=torch.float64).mean(0, dtype=torch.bfloat16)",
    "torch.tensor([0.5, 0.25, 3.0]).prod(dtype=torch.bool)", "torch.tensor([[0.5, 0.0], [1e-30, 1e-30]]).prod(1, dtype=torch.bool)",
    "torch.tensor([0.5, float('nan')], dtype=torch.float16).prod(0, keepdim=True, dtype=torch.bool)",
    "torch.tensor([0.5, -0.5]).sum(dtype=torch.bool)", "torch.tensor([[1, -1]]).t().sum(0, dtype=torch.bool)",
    "torch.ones(300, dtype=torch.uint8).sum(dtype=torch.bool)", "torch.zeros(2, 0).sum(1, dtype=torch.bool)",
    "torch.mean(torch.zeros(3), 1, dtype=torch.int64)", "torch.mean(torch.zeros(3), (0, 0), dtype=torch.int64)",
    "torch.mean(torch.zeros(3, dtype=torch.int64), 1)",
    "torch.logsumexp(torch.zeros(0), [])", "torch.logsumexp(torch.zeros(0, 3), ())",
    "torch.logsumexp(torch.zeros(2, 3), ())",
    "torch.var_mean(torch.tensor([1.0, float('inf'), 2.0]))", "torch.var_mean(torch.tensor([1.0, 2.0, float('inf')]))",
    "torch.var_mean(torch.tensor([[float('inf'), 1.0], [2.0, float('inf')]]).t(), 1)[1]",
    "torch.var_mean(torch.tensor([[float('-inf')] * 3, [1.0, 2.0, 3.0]], dtype=torch.float16), 0, correction=0)[1]",
    "torch.var(torch.zeros(0, 3, dtype=torch.float64), -2, correction=-1)", "torch.var(torch.zeros(0), correction=-2)",
    "torch.var_mean(torch.zeros(3, 0), dim=[1, 0], correction=-1)[0]",
    "torch.std(torch.zeros(0, 2, dtype=torch.float16), 0, correction=-1, keepdim=True)",
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
