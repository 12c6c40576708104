"""Programs over the narrow and the unsigned integer dtypes (int8, int16,
uint16, uint32, uint64, with uint8, int32 and int64 beside them) at their
edges, for test_int_order_generated.py: ordering (sort, argsort, topk,
kthvalue, median, mode, unique, searchsorted, bucketize, isin), comparisons
with numbers and tensors outside the dtype's range, selection and indexing
(gather, scatter, index_select, take, masked_fill, where, nonzero, indexing
by tensors and masks, index_put_), reshuffles and joins (flip, roll, tril,
repeat, cat and stack of mixed dtypes), construction (full, arange, tensor,
fill_, new_full), reading values back (item, tolist, int, view as another
width) and printing. int_bits_programs.py holds the arithmetic, bitwise,
division and cast programs over the same dtypes; these share its draws and
its runner.

A program is a few lines of source: its leaves (`mk(values, dtype, shape,
layout)`), then `r = ...`."""
from int_bits_programs import INTS, IntDraws, bounds, script  # noqa: F401  (script: the shared runner)
from program_draws import draw_programs

# Operators left out of the draws, because our tables do not list them and
# they only ever answer by name: searchsorted, msort, kthvalue, median,
# nanmedian, mode, unique_consecutive, unique(dim=), cummax, cummin, aminmax,
# take, put_, index_fill_, take_along_dim, scatter_add_, masked_fill_ with a
# tensor value, masked_scatter_, argwhere, hstack, vstack, rot90,
# block_diag, diagonal, ravel, isclose, isinf, isposinf, isreal,
# is_nonzero, logical_or, logical_xor, count_nonzero, eq_/lt_, isin with a
# number, promote_types and can_cast.

# The dtypes this family is about, drawn most; the common ones beside them.
# Our tensors do not hold uint16 and uint64 (refused by name), so those are
# drawn seldom: enough to see every road refuse them.
RARE = ["int8", "int16", "uint32"]


class OrderDraws(IntDraws):
    def dtype(self, uncommon=0.75):
        r = self.rng.random()
        if r < 0.06:
            return self.pick("uint16", "uint64")
        return self.pick(*RARE) if r < uncommon else self.pick("uint8", "int32", "int64")

    def edge(self, dtype):
        """An edge of `dtype` or just past it, as Python source."""
        lo, hi = bounds(dtype)
        return repr(self.pick(lo, hi, lo - 1, hi + 1, 0, -1, 1 << 31, 1 << 63, (1 << 64) - 1, hi // 2 + 1))

    def sorted_leaf(self, name, dtype, n):
        """A line binding `name` to an ascending 1-d tensor of `dtype` with `n` values (ties likely)."""
        vals = sorted(self.value(dtype) for _ in range(n))
        return f"{name} = mk({vals!r}, '{dtype}', ({n},), 'c')"


def ordering(d):
    dt = d.dtype()
    shape = d.pick((5,), (2, 3), (3, 2), (4,), (0,), ())
    a = d.leaf("a", dt, shape)
    dim = d.pick(0, -1)
    k = d.pick(1, 2) if shape and 0 not in shape else 0
    op = d.pick("torch.sort(a)", "a.sort({dim}, descending=True)", "torch.sort(a, stable=True, dim={dim})",
                "a.argsort()", "torch.argsort(a, {dim}, descending=True)", "a.sort(-1, True)[1]",
                "torch.topk(a, {k})", "a.topk({k}, {dim}, largest=False)", "a.topk({k}, sorted=False)",
                "torch.unique(a)", "torch.unique(a, return_inverse=True, return_counts=True)",
                "a.unique(sorted=True)", "a.max({dim})", "a.min({dim})", "a.amax({dim})", "a.min()",
                "a.argmax({dim})", "a.argmin()", "torch.max(a)", "a.max({dim}, keepdim=True)")
    return "\n".join([a, "r = " + op.format(dim=dim, k=k)])


def searching(d):
    dt = d.dtype()
    n = d.pick(1, 4, 6, 0)
    seq = d.sorted_leaf("s", dt, n)
    vdt = dt if d.chance(0.7) else d.dtype()
    v = d.leaf("v", vdt, d.pick((3,), (2, 2), ()))
    num = d.edge(dt)
    op = d.pick("torch.bucketize(v, s)", "torch.bucketize(v, s, right=True)", "torch.bucketize({n}, s)",
                "torch.bucketize(v, s, out_int32=True)", "torch.bucketize(v.flatten()[:1].reshape(()), s)",
                "torch.isin(v, s)", "torch.isin(v, s, invert=True)", "torch.isin(s, v)", "torch.isin(v, s[:1])",
                "torch.isin(v, s, assume_unique=True)", "torch.isin(v.flatten()[:1].reshape(()), s)")
    return "\n".join([seq, v, "r = " + op.format(n=num)])


def comparing(d):
    dt = d.dtype()
    shape = d.shape()
    a = d.leaf("a", dt, shape)
    odt = d.dtype() if d.chance(0.5) else dt
    b = d.leaf("b", odt, d.other_shape(shape))
    n = d.pick(d.edge(dt), d.edge(dt), "-0.5", "0.5", "1e20", "-1e20", "float('nan')", "True", "float(2**64)")
    op = d.pick("a == {n}", "a != {n}", "a < {n}", "a <= {n}", "a > {n}", "a >= {n}", "{n} > a", "torch.eq(a, {n})",
                "torch.lt(a, {n})", "a.ge({n})", "a == b", "a < b", "torch.gt(a, b)", "a.le(b)", "torch.ne(a, b)",
                "torch.equal(a, b)", "torch.allclose(a, b)", "a.ne({n})", "torch.ge(a, {n})", "torch.le(a, b)",
                "a.any()", "a.all(-1)" if shape else "a.all()", "torch.logical_and(a, b)", "a.logical_not()",
                "a.eq(b)", "(a > b).sum()", "torch.isfinite(a)", "torch.isnan(a)", "a.bool()", "torch.maximum(a, b)")
    return "\n".join([a, b, "r = " + op.format(n=n)])


def selecting(d):
    dt = d.dtype()
    shape = d.pick((4,), (2, 3), (3, 2), (3, 3))
    a = d.leaf("a", dt, shape)
    size = shape[-1]
    idx = d.leaf("i", "int64", (2,), lambda: d.rng.randrange(-size, size))
    pos = d.leaf("p", "int64", shape, lambda: d.rng.randrange(0, shape[0]))
    src = d.leaf("b", d.pick(dt, dt, dt, d.dtype()), shape)
    m = d.leaf("m", "bool", shape)
    n = d.edge(dt)
    op = d.pick("a[i]", "a[..., i]", "a[m]", "a[a > 0]", "torch.index_select(a, -1, i.abs())",
                "a.index_select(0, i.abs() % a.shape[0])", "torch.masked_select(a, m)", "a.masked_fill(m, {n})",
                "a.masked_fill(m, b.flatten()[0])", "torch.where(m, a, b)", "torch.where(m, a, {n})",
                "torch.where(m, {n}, a)", "torch.nonzero(a)", "a.nonzero(as_tuple=True)", "torch.where(a)",
                "torch.gather(a, 0, p)", "a.clone().scatter_(0, p, b)", "a.scatter(0, p, {n})",
                "torch.scatter_reduce(a, 0, p, b, 'sum')", "torch.scatter_reduce(a, 0, p, b, 'amax')",
                "torch.scatter_reduce(a, 0, p, b, 'amin', include_self=False)",
                "a.clone().index_put_((i.abs(),), b.flatten()[0])", "a.clone().index_put_((m,), b.flatten()[0])",
                "a.clone().index_put_((i.abs(),), b.flatten()[:1], accumulate=True)",
                "a.clone().index_add_(0, p[:, 0].flatten(), b)", "a.index_add(-1, i.abs(), b[..., :2], alpha=2)",
                "a.masked_scatter(m, b)", "a.index_copy(0, torch.arange(a.shape[0]).flip(0), b)")
    return "\n".join([a, idx, pos, src, m, "r = " + op.format(n=n)])


def reshuffling(d):
    dt = d.dtype()
    shape = d.pick((4,), (2, 3), (3, 2), (3, 3), (0, 2), ())
    a = d.leaf("a", dt, shape)
    odt = d.pick(dt, dt, d.dtype(), "bool", "float32")
    b = d.leaf("b", odt, shape, (lambda: d.rng.randint(-100, 100)) if odt == "float32" else None)
    if not shape:
        op = d.pick("torch.stack([a, b])", "a.flatten()", "a.repeat(3)", "a.reshape(1)", "a.expand(2).clone()")
    else:
        op = d.pick("a.flip(0)", "a.flip(-1)", "torch.roll(a, 1, 0)", "a.roll(-1)", "torch.cat([a, b])",
                    "torch.cat([a, b], -1)", "torch.stack([a, b], -1)", "a.flip(0, -1)", "torch.stack([a, b])",
                    "a.repeat(2, 1) if a.dim() == 1 else a.repeat(1, 2)", "a.tile((2,))", "a.repeat_interleave(2)",
                    "a.tril()" if len(shape) == 2 else "a.diag()", "a.triu(1)" if len(shape) == 2 else "a.diag(1)",
                    "a.t().contiguous()" if len(shape) == 2 else "a.contiguous()", "a.clone()", "a.diff()",
                    "a.t().flip(0)" if len(shape) == 2 else "a.flipud()",
                    "a.unfold(-1, 2, 1)", "a.reshape(-1)", "a.chunk(2, -1)", "a.split(1)",
                    "a[0]",
                    "torch.cat([a.flatten(), torch.tensor([], dtype=torch.float32)])")
    return "\n".join([a, b, "r = " + op])


def constructing(d):
    dt = d.dtype()
    n = d.edge(dt)
    shape = d.pick((2,), (2, 2), ())
    lo, hi = bounds(dt)
    start, end = d.pick((0, 5), (lo, lo + 3), (hi - 3, hi), (5, 0), (0, 1 << 33), (lo, hi))
    step = d.pick(1, 2, -1, 3)
    if (end - start) * step < 0 or abs(end - start) // abs(step) > 8:
        end = start + 4 * step
    a = d.leaf("a", dt, shape)
    op = d.pick(f"torch.full({shape!r}, {n}, dtype=torch.{dt})", f"torch.arange({start}, {end}, {step}, dtype=torch.{dt})",
                f"torch.tensor([{n}, 0], dtype=torch.{dt})", f"torch.tensor({n}, dtype=torch.{dt})",
                "a.clone().fill_({n})", f"a.new_full((2,), {n})", f"torch.zeros(3, dtype=torch.{dt}) + 0",
                f"torch.ones(2, 2, dtype=torch.{dt})", f"torch.full_like(a, {n})", f"torch.ones_like(a) * 3",
                f"torch.empty(0, dtype=torch.{dt})", f"torch.linspace(0, 10, 4, dtype=torch.{dt})",
                f"torch.eye(2, dtype=torch.{dt})", "a.new_tensor([1, 2])", f"torch.scalar_tensor({n}, dtype=torch.{dt})",
                f"torch.tensor([1, 2]).to(torch.{dt}).fill_(torch.tensor({n}))")
    return "\n".join([a, "r = " + op.format(n=n)])


def reading(d):
    dt = d.dtype()
    shape = d.pick((4,), (2, 2), ())
    a = d.leaf("a", dt, shape)
    one = d.leaf("o", dt, ())
    wid = d.pick("int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float32", "bool")
    op = d.pick("o.item()", "int(o)", "float(o)", "bool(o)", "a.tolist()", "o.tolist()", "a.view(torch.{w})",
                "a.contiguous().view(torch.{w})", "a.element_size()", "a.dtype.is_signed", "torch.iinfo(a.dtype).max",
                "a.abs()", "-a", "a.neg()", "[int(x) for x in a.flatten()]", "a.bincount() if a.dim() == 1 else a",
                "torch.histc(a.float(), 4)", "a.sum(dtype=torch.float64)", "a.histc(3)", "a.diff()",
                "o.__index__()", "list(a.flatten())", "a.dtype.itemsize", "hash(a.dtype) == hash(torch.{w})",
                "a.numel()", "torch.tril(a.reshape(2, -1))" if shape != () else "a.clone()")
    return "\n".join([a, one, "r = " + op.format(w=wid)])


def printing(d):
    dt = d.dtype()
    shape = d.pick((4,), (2, 3), (), (0,), (1, 1), (3,))
    a = d.leaf("a", dt, shape)
    op = d.pick("repr(a)", "str(a)", "repr(a.t() if a.dim() == 2 else a)", "f'{a}'", "repr(a[:1])", "a.__repr__()",
                "repr(a.unsqueeze(0))", "format(a.flatten()[0]) if a.numel() else repr(a)", "repr(a.dtype)",
                "repr(a.expand(2, *a.shape))", "str(a.dtype)")
    return "\n".join([a, "r = " + op])


GENERATORS = [(ordering, 8), (searching, 4), (comparing, 6), (selecting, 7), (reshuffling, 5), (constructing, 4),
              (reading, 4), (printing, 3)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, OrderDraws)
