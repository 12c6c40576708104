"""Sums, means, products, extrema, any/all, running sums and products,
log-sum-exp and variances against upstream torch (one batched process per side)."""
import json

import pytest

from conftest import run_python
from reduce_cases import compare, evaluate

X = "x = T([[1.0, 5.0, 3.0], [-2.0, 2.0, 2.0]])"
N = "x = T([[1.0, nan, 5.0, nan], [3.0, 3.0, -inf, 0.0]])"
GROUPS = {
    "dims": [
        X + "; x.sum(1)", X + "; x.sum([1])", X + "; x.sum((1,))", X + "; x.sum(-1)", X + "; x.sum(())",
        X + "; x.sum([])", X + "; x.sum(None, keepdim=True)", X + "; x.sum((), keepdim=True)",
        X + "; x.sum([-1, 3])", X + "; x.sum([1, -1])",
        X + "; x.sum((0, 0))", X + "; x.sum(2)", "T(5.0).sum(0)", "T(5.0).sum(-1)", "T(5.0).sum(1)",
        "T(5.0).sum(0, keepdim=True)", X + "; x.mean([0, 1], keepdim=True)", X + "; x.sum(dim=[-2, 1])",
    ],
    "sum": [
        X + "; x.sum()", X + "; x.sum(0)", X + "; x.sum(1, keepdim=True)", X + "; x.sum(dtype=torch.float64)",
        "T([True, False, True]).sum()", "T([200, 100], 'uint8').sum()", "T([200, 100], 'uint8').sum(dtype=torch.uint8)",
        "T([1, 2, 3], 'int32').sum(0)", "T([1, 2, 3], 'int8').sum(0, dtype=torch.int16)",
        "T([1.5, 2.25], 'float16').sum()", "T([1.5, 2.25, 3.0], 'bfloat16').sum(0)",
        "T([[1, 2], [3, 4]]).sum(1, dtype=torch.float32)", "T([]).sum()", "T([[], []]).sum(1)",
        "torch.zeros(0, 3, dtype=torch.int64).sum(0)", "R(4, 5, 6).sum((0, 2))", "R(4, 5, 6).sum((2, 0), keepdim=True)",
        "torch.sum(R(3, 4), 1)", "R(3, 4).sum(1, True)",
    ],
    "mean": [
        X + "; x.mean()", X + "; x.mean(0)", X + "; x.mean(1, keepdim=True)", X + "; x.mean(dtype=torch.float64)",
        "T([1, 2]).mean()", "T([1, 2]).mean(dtype=torch.float32)", "T([True]).mean()", "T([]).mean()",
        "T([[], []]).mean(1)", "T([1.5, 2.25, 3.0], 'bfloat16').mean()", "T([1.5, 2.5]).mean(dtype=torch.int64)",
        "R(4, 5, 6).mean((0, 2))", "torch.mean(R(3, 4), dim=0, keepdim=True)", "T([1.0, nan]).mean()",
    ],
    "prod": [
        X + "; x.prod()", X + "; x.prod(1)", X + "; x.prod(0, keepdim=True)", X + "; x.prod(-1, dtype=torch.float64)",
        "T([65536, 65536], 'int32').prod(dtype=torch.int32)", "T([65536, 65536], 'int32').prod()",
        "T([100, 3], 'int8').prod(dtype=torch.int8)", "T([100, 3], 'int8').prod(dtype=torch.bool)",
        "T([1.5, 3.3, 7.7], 'float16').prod()", "T([1.0, nan]).prod()", "T([1.0, nan]).prod(dtype=torch.int64)",
        "T([]).prod()", "T([], 'int32').prod()", "T([[], []]).prod(1)",
        "T(3.0).prod(0)", "T(3.0).prod(1)", "T([True, True]).prod()",
        "R(2, 3, 4).prod(1)",
    ],
    "extrema": [
        "T([1, 3, 3, 2]).max(0)", "T([2, 1, 1]).min(0)", "T([1.0, nan, 5.0, nan]).max(0)", "T([1.0, nan, 5.0, nan]).max()",
        "T([1.0, nan, 5.0, nan]).argmax()", "T([False, True, True]).argmax()", N + "; x.max(1)", N + "; x.min(1)",
        N + "; x.max(0, keepdim=True)", N + "; x.amax(1)", N + "; x.amax()", N + "; x.amax((0, 1), keepdim=True)",
        N + "; x.argmax(1)", N + "; x.argmax(0, keepdim=True)", N + "; x.argmax(keepdim=True)", N + "; x.min()",
        "T([[], []]).max(0)", "T([[], []]).max(0, True)", "T([[], []]).max(1)", "T([]).max()",
        "T([]).min()", "T([]).amax()", "T([[], []]).amax(1)", "T([]).argmax()",
        "R(3, 4).amax()", "R(3, 4).amax(keepdim=True)", "R(3, 4).amax([1, -1])", "T(5.0).max()", "T(5.0).argmax()",
        "T(5.0).max(0)", "T(5.0).amax()", "T([[1, 9], [9, 1]], 'int16').max(1)", "T([3, 1, 2], 'uint8').min(0)",
        "T([1.5, -2.0], 'bfloat16').max(0)", "T([1.5, -2.0], 'float16').amax(0)", "T([-0.0, 0.0]).max(0)", "R(2, 3, 4).max(1).indices", "R(2, 3, 4).min(-1)", "R(2, 3, 4).argmax(2)",
        "type(T([1, 2]).max(0)).__name__", "type(T([1, 2]).max(0)) is type(T([3]).max(0))",
        "T([1, 2]).max(0).values",
        # Rows long enough for the lane-parallel scan, with ties, NaN and a tail.
        "L = [[3.0] * 5 + [7.0, 1.0, 7.0] + [0.0] * 11, [1.0] * 10 + [nan] + [9.0] * 8, [-0.0] * 9 + [0.0] * 10]; "
        "[T(L).max(1), T(L).min(1), T(L).argmax(1), T(L).amax(1), T(L, 'float64').max(1), T(L, 'float64').min(-1)]",
        "[R(5, 37).max(1), R(5, 37).min(1), R(37, 5).max(0), R(3, 37, dtype='float64').min(-1), R(4, 40).argmax(1)]",
        "[R(5, 37, dtype='int32').max(1), R(5, 37, dtype='int64').min(1), R(300).max(), R(300).argmax()]",
        "[T([nan] + [1.0] * 20).max(0), T([1.0] * 20 + [nan]).min(0), T([2.0] * 17).max(0), T([1.0] * 16 + [5.0]).argmax()]",
        # Equal zeros of both signs in a 32-element row: the sign of the maximum.
        "L = [-1.0] * 32; L[2] = 0.0; L[17] = -0.0; [math.copysign(1.0, v) for v in (T(L).amax().item(), "
        "T(L).amax(0).item(), T([L, L]).amax(1)[0].item(), T([L, L]).t().amax(0)[1].item())]",
    ],
    "logical": [
        "T([0.0, nan]).any()", "T([1, 2, 3]).all()", "T([0, 7], 'uint8').any()", "T([]).all()",
        "T([]).any()", "T([[], []]).all(1)", "T([[], []]).all(1, keepdim=True)",
        "R(2, 3, 4).gt(0).any((2, 0))", "R(2, 3, 4).gt(0).any((0, 2))", "R(2, 3, 4).gt(0).any((0, 0))",
        "R(2, 3, 4).any(dim=None)", "R(2, 3, 4).all(dim=())", "T([[0, 1], [2, 0]]).any(1)", "T([[0, 1], [2, 0]]).all(0, True)",
        "T(0.0).any(0)", "T([0, 3], 'uint8').all(0)", "torch.all(T([True, True]))", "T([1.0, 0.0]).all()",
    ],
    "cumulative": [
        "T([1, 2, 3], 'int32').cumsum(0)", "T([100, 100], 'int32').cumsum(0, dtype=torch.int8)",
        "T([16777216.0, 1.0, 1.0]).cumsum(0)", "T([16, 16], 'int8').cumprod(0, dtype=torch.int8)",
        "T([16, 16], 'int8').cumprod(0)", "T([1.5, 2.5, 3.5], 'bfloat16').cumprod(0)", "T([[], []]).cumsum(1)",
        "T([[1.5], [2.0]]).cumprod(1)", "R(3, 4).cumsum(0)", "R(3, 4).cumsum(-1)", "R(2, 3, 4).cumprod(1)",
        "T([1.0, nan, 2.0]).cumsum(0)", "T([True, True]).cumsum(0)", "T(2.0).cumsum(0)",
        "R(3, 4).cumsum(2)", "T([1.0, 2.0], 'float16').cumsum(0)",
    ],
    "logsumexp": [
        "T([-inf, -inf]).logsumexp(0)", "T([1.0, inf]).logsumexp(0)", "T([1.0, nan]).logsumexp(0)",
        "T([1000.0, 1000.0]).logsumexp(0)", "T([1, 2]).logsumexp(0)", "T([1.0, 2.0], 'float16').logsumexp(0)",
        "T(2.0).logsumexp(0)", "T(2.0).logsumexp(1)", "R(3, 4).logsumexp([0, -2])", "R(3, 4).logsumexp([])",
        "R(3, 4).logsumexp([], keepdim=True)", "T([[], [], []]).logsumexp(1)", "T([[], [], []]).logsumexp(0)",
        "R(2, 3, 4).logsumexp((0, 2), keepdim=True)", "R(2, 3, 4).logsumexp(1)",
    ],
    "variance": [
        "T([2.0]).var()", "T([2.0]).var(unbiased=False)", "T([1.0, 2.0, 4.0]).var(correction=5)",
        "T([2.0, 2.0, 2.0]).var(correction=5)", "T([1.0, 2.0, 4.0, 8.0]).var(correction=0.5)",
        "T([1.0, 2.0, 4.0, 8.0]).var(correction=-1)", "T([[], []]).var(1)", "T([[], []]).var(0)",
        "T([]).var()", "R(3, 4).var(None, keepdim=True)", "R(3, 4).var([], keepdim=True)",
        "R(3, 4).var([0, -2])", "R(3, 4).var(2)", "T(3.0).var()", "T(3.0).var(unbiased=False)", "T(3.0).var(0)",
        "T([1.0, 2.0, 3.0], 'float16').var()", "T([1.0, 2.0, 3.0], 'bfloat16').std()", "T([1, 2]).var()",
        "T([True]).std()", "torch.var_mean(R(3, 4), 1)", "torch.var_mean(R(3, 4), 1, unbiased=False)",
        "torch.var_mean(R(3, 4), dim=0, correction=0, keepdim=True)", "torch.var_mean(T([1, 2]))",
        "R(2, 3, 4).std((0, 2))", "R(2, 3, 4).std(1, keepdim=True)", "R(2, 3, 4).var(dim=(2, 0), correction=2)",
        "T([1.0, nan]).var()", "T([1.0, inf]).var()", "torch.std(R(3, 4))", "type(torch.var_mean(R(3))).__name__",
        "R(3, 4).var([1, -1])",
    ],
    "strided": [
        "R(3, 4).t().sum(0)", "R(3, 4).t().max(1)", "R(3, 4).t().var(1)", "R(3, 4).t().cumsum(1)",
        "R(3, 4).t().prod(0)", "T([1.0, 2.0]).expand(3, 2).sum(0)", "T([1.0, 2.0]).expand(3, 2).argmax(1)",
        "R(4, 6)[:, 1::2].mean(0)", "R(4, 6)[1:3].logsumexp(1)", "R(3, 4).t().any(0)",
    ],
    # Integer products and bucket boundaries stay exact 64-bit integers past
    # 2**53, and wrap at 64 bits (or in the asked dtype) as upstream's do.
    "integer_products": [
        "T([3**20, 3**19]).prod()", "T([[3**20, 3**19], [2, 3]]).prod(0)",
        "T([[3**20, 3**19], [2, 3]]).prod(1, keepdim=True)", "T([[3**20, 3**19]]).prod(0)",
        "T([2**53 + 1, 3]).prod()", "T([2**40, 2**30]).prod()", "T([2**62, 3]).prod()", "T([-(3**20), 3**19]).prod(0)",
        "T([3**20, 3**19]).prod(dtype=torch.int32)", "T([200, 3], 'uint8').prod()",
        "T([200, 3], 'uint8').prod(dtype=torch.uint8)", "T([100, 3], 'int8').prod(0, dtype=torch.int8)",
        "T([2.5, -3.5]).prod(dtype=torch.int64)", "T([3**20, 3**19]).prod(dtype=torch.float64)",
        "T([True, False]).prod()", "T([], 'int64').prod()", "torch.zeros(0, 3, dtype=torch.int64).prod(0)",
        "torch.ones(3, 0, dtype=torch.int64).prod(1)", "T(3**39).prod(0)",
        "T([3**20, 3**19, 3]).cumprod(0)", "T([[3**20, 2], [3**19, 2**62]]).cumprod(0)",
        "torch.bucketize(T([2**53 + 1, 2**53 + 2, 2**53 + 3]), T([2**53 + 2]))",
        "torch.bucketize(T([2**53 + 1, 2**53 + 2, 2**53 + 3]), T([2**53 + 2]), right=True)",
        "torch.bucketize(2**53 + 1, T([2**53, 2**53 + 2]))", "torch.bucketize(2**53 + 3, T([2**53, 2**53 + 2]), right=True)",
        "torch.bucketize(T([1, 2, 3]), T([1.5, 2.5]))", "torch.bucketize(T([1.0, 2.0, 3.0]), T([1, 2]))",
        "torch.bucketize(2.5, T([2, 3]))", "torch.bucketize(T([2**62 + 1], 'int64'), T([2**62, 2**62 + 2]), out_int32=True)",
    ],
    # Strided, half, float64 and non-finite inputs of the engine's variance,
    # product, extremum and running kernels.
    "layouts_and_dtypes": [
        "R(2, 3, 4, dtype='float64').var((0, 2), keepdim=True)", "R(3, 4, dtype='bfloat16').t().var(0)",
        "T([[1.0, inf], [nan, 2.0]]).var(1)", "R(4, 6)[:, ::2].std(1, correction=0)",
        "torch.var_mean(R(2, 3, 4, dtype='float16'), (0, 1))", "R(2, 3, 4).transpose(0, 2).var(1)",
        "R(3, 4, dtype='float64').t().prod(1, keepdim=True)", "R(3, 4, dtype='bfloat16').prod(0)",
        "T([[1.0, inf], [0.0, inf]]).prod(1)", "R(2, 3, 4, dtype='int16').prod(1)", "R(3, 4, dtype='float16').t().prod()",
        "R(3, 5, dtype='int8').t().max(1)", "R(3, 4, 5, dtype='float64').min(1)", "R(3, 4, 5, dtype='int32').max(0, True)",
        "R(3, 4, dtype='int16').cumsum(0)", "R(3, 4, dtype='float16').t().cumprod(1)", "R(3, 4, dtype='int8').cumprod(1)",
        "R(3, 4, dtype='bfloat16').cumsum(0, dtype=torch.float64)",
    ],
}

# Where this module answers differently on purpose: (exception type, text in its message).
OWN = {
    # A NaN narrowed into an integer product counts as 0 (upstream's cast is undefined).
    "T([1.0, nan]).prod(dtype=torch.int64)": ("value", {"dtype": "torch.int64", "shape": [], "values": 0}),
}

ALL = [c for cases in GROUPS.values() for c in cases]


@pytest.fixture(scope="module")
def answers():
    return evaluate(ALL), evaluate(ALL, oracle=True)


@pytest.mark.parametrize("group", list(GROUPS))
def test_matches_upstream(answers, group):
    ours, theirs = answers
    failures = compare(GROUPS[group], ours, theirs, own=OWN)
    assert not failures, "\n".join(failures)


def test_named_tuple_type_is_cached_and_named():
    ours = evaluate(["type(T([1, 2]).max(0)).__name__", "type(T([1, 2]).min(0)).__name__"])
    assert list(ours.values()) == ["max", "min"]


def test_results_do_not_depend_on_the_thread_count():
    code = ("import math, torch\n"
            "v = [math.sin(i * 0.7311) for i in range(1 << 20)]\n"
            "x = torch.tensor(v)\n"
            "y = torch.tensor([v[i:i + 1024] for i in range(0, 1 << 20, 1024)])\n"
            "vals = [x.sum(), y.sum(0), y.sum(1), y.mean(), x.var(), y.logsumexp(1), y.cumsum(1), y.std(0)]\n"
            "print([t.tolist() for t in vals])\n")
    outs = []
    for n in (1, 4):
        r = run_python(code.format(n=n), env={"OMP_NUM_THREADS": str(n)})
        assert r.returncode == 0, r.stderr
        outs.append(r.stdout.strip().splitlines()[-1])
    assert outs[0] == outs[1]
