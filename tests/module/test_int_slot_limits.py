"""An int slot (a dim, an index, a count, a size given as one int) reads a C
long long: an integer beyond int64 -- Python's, or numpy's uint64 -- is
refused with upstream's ValueError, whichever function reads it (a native
binder, a composite method, the fast path, a one-int size list). A size list
refuses such an item with a TypeError; a number slot (a Scalar) takes up to
2**64 - 1 with its own OverflowError beyond. Both edges of int64 are read as
they are."""
import pytest

from conftest import reproducer_comparison

# Each slot with V where the integer goes.
SLOTS = [
    "X[V]", "X.select(0, V)", "X.sum(V)", "X.sum([V])", "X.roll(V, 0)", "X.roll(1, V)", "X.std(V)",
    "X.softmax(V)", "X.argmax(V)", "X.topk(V)", "X.unsqueeze(V)", "X.transpose(0, V)", "X.cumsum(V)",
    "X.flatten(V)", "X.flatten(0, V)", "X.chunk(V)", "X.chunk(2, V)", "X.split(1, V)", "X.size(V)",
    "X.unfold(0, V, 1)", "X.as_strided((2,), (1,), V)", "torch.cat([X, X], V)", "torch.triu(X, V)",
    "torch.eye(V)", "torch.randperm(V)", "torch.linspace(0, 1, V)", "torch.randint(V, (0,))",
    "torch.nn.functional.one_hot(XI, V)", "torch.nn.functional.avg_pool1d(X[None], V)",
    "torch.nn.functional.conv1d(X[None], X[:, :, None][:, :1], stride=V)", "torch.zeros(V)",
    "torch.zeros([2, V])", "X.view(2, V)", "X.permute(V, 0)", "torch.full((2,), V)", "XI.clone().fill_(V)",
    "torch.clamp(XI, V)", "XI + V", "X * V",
]
VALUES = ["2**63", "-2**63 - 1", "10**30", "np.uint64(2**63)", "2**63 - 1", "-2**63"]
# Not compared: numpy's uint64 beside a tensor operator or as a subscript
# (numpy's own operator answers first; the subscript type is not served), and
# -2**63 as a shift, which upstream's size lists reserve for a symbol.
APART = {("XI + V", "np.uint64(2**63)"), ("X * V", "np.uint64(2**63)"), ("X[V]", "np.uint64(2**63)"),
         ("X.roll(V, 0)", "-2**63")}
REPRODUCERS = ["(lambda X, XI, np: {})(torch.ones(2, 3), torch.tensor([1, 2, 0, 3]), __import__('numpy'))".format(
    s.replace("V", "(%s)" % v)) for s in SLOTS for v in VALUES if (s, v) not in APART]

reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
