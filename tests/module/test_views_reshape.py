"""Aliases, strided views, reshapes, windows and slices against upstream
torch: values, dtype, shape, strides, storage sharing and refusals."""
import pytest

from expr_oracle import check_raises, expr_params, upstream_table
from views_harness import check, run_both

M = "T([[1., 2., 3.], [4., 5., 6.]])"
R7 = "T([0., 1., 2., 3., 4., 5., 6.])"
M3 = "op('aten.view.default', T(list(range(24)), 'float32'), [2, 3, 4])"

CASES = [
    # aliases
    ("alias", f"seq(x := {M}, a := op('aten.alias.default', x), [shares(a, x), a])"),
    ("detach_grad", "seq(x := torch.tensor([1., 2.], requires_grad=True), d := op('aten.detach.default', x), [d.requires_grad, shares(d, x)])"),
    ("view_of", "seq(x := T([1, 2]), v := op('prims.view_of.default', x), shares(v, x))"),
    ("lift_fresh_copy", f"seq(x := {M}, c := op('aten.lift_fresh_copy.default', x), op('aten.add_.Tensor', c, T(1.)), [shares(c, x), x, c])"),
    ("lift_fresh_copy_t", f"op('aten.lift_fresh_copy.default', op('aten.t.default', {M}))"),
    # as_strided: a view of the storage
    ("as_strided_t", f"op('aten.as_strided.default', {M}, [3, 2], [1, 3])"),
    ("as_strided_shares", f"seq(x := {M}, v := op('aten.as_strided.default', x, [3, 2], [1, 3]), op('aten.add_.Tensor', v, T(1.)), [shares(v, x), x])"),
    ("as_strided_stride0", "op('aten.as_strided.default', T([5., 6.]), [4], [0])"),
    ("as_strided_fits", "op('aten.as_strided.default', T([1., 2., 3., 4.]), [2], [3])"),
    ("as_strided_oob", "op('aten.as_strided.default', T([1., 2., 3., 4.]), [2], [4])"),
    ("as_strided_empty", "op('aten.as_strided.default', T([1., 2.]), [0], [7])"),
    ("as_strided_offset", "op('aten.as_strided.default', T([1., 2., 3., 4.]), [2], [1], 2)"),
    ("as_strided_view_offset", "op('aten.as_strided.default', op('aten.slice.Tensor', T([1., 2., 3., 4., 5.]), 0, 2), [2], [1])"),
    ("as_strided_on_t", f"op('aten.as_strided.default', op('aten.t.default', {M}), [2], [2])"),
    ("as_strided_neg_stride", "op('aten.as_strided.default', T([1., 2.]), [1], [-1])"),
    ("as_strided_neg_size", "op('aten.as_strided.default', T([1., 2.]), [-1], [1])"),
    ("as_strided_lengths", "op('aten.as_strided.default', T([1., 2.]), [1, 1], [1])"),
    ("as_strided_neg_offset", "op('aten.as_strided.default', T([1., 2.]), [1], [1], -1)"),
    ("as_strided_int64", "op('aten.as_strided.default', T([1, 2, 3], 'int64'), [2, 2], [1, 1])"),
    ("detach_inplace", "op('aten.detach_.default', T([1.]))"),
    # view / reshape
    ("view", f"seq(x := {M}, v := op('aten.view.default', x, [3, -1]), [shares(v, x), v])"),
    ("view_t_refused", f"op('aten.view.default', op('aten.t.default', {M}), [6])"),
    ("view_t_ok", f"op('aten.view.default', op('aten.t.default', {M}), [3, 1, 2])"),
    ("view_sliced_rows", f"seq(x := {M3}, v := op('aten.view.default', op('aten.slice.Tensor', x, 1, 1, 3), [2, 8]), [shares(v, x), v])"),
    ("view_infer_bad", "op('aten.view.default', T([1., 2., 3., 4., 5., 6.]), [4, -1])"),
    ("view_two_infer", "op('aten.view.default', T([1., 2., 3., 4., 5., 6.]), [-1, -1])"),
    ("view_zero_infer", "op('aten.view.default', T([1., 2., 3., 4., 5., 6.]), [0, -1])"),
    ("view_count", "op('aten.view.default', T([1., 2., 3., 4., 5., 6.]), [4])"),
    ("view_neg", "op('aten.view.default', T([1., 2., 3., 4., 5., 6.]), [-2, 3])"),
    ("view_scalar", "op('aten.view.default', T([7]), [])"),
    ("view_empty", "op('aten.view.default', T([]), [0, 3, -1])"),
    ("view_bool", "op('aten.view.default', T([True, False, True, True]), [2, 2])"),
    ("view_expanded", "op('aten.view.default', op('aten.expand.default', T([1., 2.]), [3, 2]), [3, 2, 1])"),
    ("reshape_t_copies", f"seq(x := {M}, r := op('aten.reshape.default', op('aten.t.default', x), [6]), op('aten.add_.Tensor', r, T(1.)), [shares(r, x), x, r])"),
    ("reshape_views", f"seq(x := {M}, r := op('aten.reshape.default', op('aten.t.default', x), [3, 2, 1]), shares(r, x))"),
    ("reshape_expanded", "op('aten.reshape.default', op('aten.expand.default', T([1., 2.]), [3, 2]), [6])"),
    ("reshape_keyword", f"op('aten.reshape.default', {M}, shape=[6])"),
    ("unsafe_view", f"op('aten._unsafe_view.default', {M}, [6])"),
    ("view_as", f"op('aten.view_as.default', {M}, T([[0.], [0.], [0.], [0.], [0.], [0.]]))"),
    ("reshape_as_t", f"op('aten.reshape_as.default', op('aten.t.default', {M}), T([0, 0, 0, 0, 0, 0]))"),
    # unflatten
    ("unflatten", "op('aten.unflatten.int', op('aten.view.default', T(list(range(12)), 'int32'), [2, 6]), 1, [3, -1])"),
    ("unflatten_bad", "op('aten.unflatten.int', op('aten.view.default', T(list(range(12)), 'int32'), [2, 6]), 1, [4, -1])"),
    ("unflatten_exact_bad", "op('aten.unflatten.int', T([1, 2, 3, 4]), 0, [3, 1])"),
    ("unflatten_empty", "op('aten.unflatten.int', T([1, 2]), 0, [])"),
    ("unflatten_neg_dim", f"op('aten.unflatten.int', {M3}, -1, [2, 2])"),
    ("unflatten_t", f"op('aten.unflatten.int', op('aten.t.default', {M}), 1, [2, 1])"),
    # unfold: a view
    ("unfold", f"op('aten.unfold.default', {R7}, 0, 3, 2)"),
    ("unfold_shares", f"seq(x := {R7}, u := op('aten.unfold.default', x, 0, 3, 2), op('aten.add_.Tensor', x, T(1.)), u)"),
    ("unfold_2d", f"op('aten.unfold.default', {M}, 1, 2, 1)"),
    ("unfold_too_big", f"op('aten.unfold.default', {R7}, 0, 8, 1)"),
    ("unfold_neg_size", f"op('aten.unfold.default', {R7}, 0, -1, 1)"),
    ("unfold_step0", f"op('aten.unfold.default', {R7}, 0, 2, 0)"),
    ("unfold_bad_dim", f"op('aten.unfold.default', {R7}, 1, 2, 1)"),
    ("unfold_0d", "op('aten.unfold.default', T(5.), 0, 1, 1)"),
    ("unfold_0d_empty", "op('aten.unfold.default', T(5.), 0, 0, 1)"),
    # slice
    ("slice_neg_start", "op('aten.slice.Tensor', T([1, 2, 3, 4, 5]), 0, -2)"),
    ("slice_start_past", "op('aten.slice.Tensor', T([1, 2, 3, 4, 5]), 0, 7)"),
    ("slice_end_neg", "op('aten.slice.Tensor', T([1, 2, 3, 4, 5]), 0, 0, -1)"),
    ("slice_end_big", "op('aten.slice.Tensor', T([1, 2, 3, 4, 5]), 0, 0, 100)"),
    ("slice_step", "op('aten.slice.Tensor', T([1, 2, 3, 4, 5]), 0, 0, None, 2)"),
    ("slice_step_view", "seq(x := T([1, 2, 3, 4, 5]), s := op('aten.slice.Tensor', x, 0, 1, None, 3), op('aten.add_.Tensor', s, T(10)), [shares(s, x), x, s])"),
    ("slice_dim1_step", f"op('aten.slice.Tensor', {M3}, 2, 1, 4, 2)"),
    ("slice_start_after_end", "op('aten.slice.Tensor', T([1, 2, 3, 4, 5]), 0, 4, 2)"),
    ("slice_0d", "op('aten.slice.Tensor', T(1.), 0)"),
    ("slice_step0", "op('aten.slice.Tensor', T([1, 2]), 0, 0, 2, 0)"),
    ("slice_keywords", f"op('aten.slice.Tensor', {M}, dim=1, start=1)"),
    # view.dtype: a new tensor from the bytes
    ("view_dtype_u8_i32", "op('aten.view.dtype', T([[1, 0, 0, 0, 2, 0, 0, 0]], 'uint8'), torch.int32)"),
    ("view_dtype_bad_div", "op('aten.view.dtype', T([[1, 2, 3], [4, 5, 6]], 'uint8'), torch.int32)"),
    ("view_dtype_i32_u8", "op('aten.view.dtype', T([[1, 256], [-1, 0]], 'int32'), torch.uint8)"),
    ("view_dtype_i8_bool", "op('aten.view.dtype', T([0, 1, 0, 1], 'int8'), torch.bool)"),
    ("view_dtype_f32_i32", "op('aten.view.dtype', T([1.0, -2.0]), torch.int32)"),
    ("view_dtype_0d", "op('aten.view.dtype', T(1, 'int32'), torch.uint8)"),
    ("view_dtype_stride", "op('aten.view.dtype', op('aten.t.default', T([[1, 2], [3, 4]], 'int16')), torch.int32)"),
]

MESSAGES = {
    "detach_inplace": ("NotImplementedError", "refuses this op by name"),
    "view_count": "shape '[4]' is invalid for input of size 6",
    "view_neg": "invalid shape dimension -2",
    "unflatten_empty": "unflatten: sizes must be non-empty",
    "unfold_bad_dim": "Dimension out of range (expected to be in range of [-1, 0], but got 1)",
    "view_empty": "shape '[0, 3, -1]' is invalid for input of size 0",
    "slice_step0": ("ValueError", "step must be greater than zero, got 0"),
}


@pytest.fixture(scope="module")
def results():
    return run_both(CASES)


@pytest.mark.parametrize("cid", [c for c, _ in CASES])
def test_case(results, cid):
    ours, theirs = results[cid]
    check(ours, theirs, MESSAGES.get(cid))


# Views of no elements whose storage offset lies past their (empty) storage:
# the offset is kept and never read, and every operation gives upstream's
# empty result.
EMPTY_ENV = """
E = torch.empty(0, 2)[:, 1:]
V = torch.empty(0, 2)[:, 1]
D = torch.empty(2, 0, 2).unbind(-1)[1]
I = torch.empty(0, 3, dtype=torch.int64)[:, 2:]
"""
EMPTY_CASES = expr_params(
    "E.storage_offset()", "V.storage_offset()", "D.storage_offset()", "E.stride()",
    "E.sum()", "E.sum(0)", "E.sum(1)", "E.mean(0)", "E.prod()", "E.amax(1)", "E.argmax(1)", "E.max(1)",
    "E.any()", "E.all()", "E.norm()", "E.cumsum(0)", "E.cumprod(1)", "E.softmax(1)", "E.nonzero()",
    "V.reshape(-1)", "V.view(-1)", "V.sum()", "V + 1", "V.contiguous()", "V.tolist()",
    "torch.diff(torch.empty(0, 2)).reshape(-1)", "torch.diff(torch.empty(0, 2)).sum()",
    "D.reshape(-1)", "D.view(-1)", "D.sum()", "D.contiguous()", "D.t().contiguous()", "D.flatten()",
    "E.reshape(-1)", "E.view(0)", "E.contiguous()", "E.clone()", "E.flatten()", "E.t().reshape(-1)",
    "E.transpose(0, 1).contiguous()", "E.unsqueeze(0).reshape(-1)", "E.squeeze(1)", "E.expand(0, 4).clone()",
    "E + 1", "E * E", "-E", "E.exp()", "E.abs()", "E.clamp(0, 1)", "E.pow(2)", "E.eq(E)", "E > 0",
    "torch.where(E > 0, E, E)", "E.to(torch.float64)", "E.to(torch.int64)", "E.half()", "E.bool()",
    "E.sort(0)", "E.argsort(1)", "E.flip(0)", "E.roll(1, 0)", "E.repeat(2, 3)", "E[:, :1]",
    "E.split(1, 1)", "E.chunk(2, 0)", "torch.cat([E, E])", "torch.cat([E, E], 1)", "torch.stack([E, E])",
    "E.matmul(torch.ones(1, 3))", "E.index_select(1, torch.tensor([0]))", "E.masked_fill(E > 0, 1.0)",
    "E.clone().fill_(1)", "E.fill_(1)", "E.zero_()", "E.add_(1)", "E.copy_(torch.empty(0, 1))",
    "E.unique()", "E.tril()", "E.as_strided([0], [1])", "E.as_strided([0], [1], 5)", "E.detach().reshape(-1)",
    "I.sum()", "I.reshape(-1)", "I + 1", "I.float()",
)

upstream_empty, test_empty_views_with_an_offset = upstream_table(EMPTY_ENV, EMPTY_CASES)


# Extreme integer arguments: the most negative and the largest int64 as
# offsets, pads and shifts are checked before they are negated, and huge
# allocations are refused with upstream's RuntimeError.
EXTREME_ENV = "M = -2 ** 63\nX = 2 ** 63 - 1\nv = torch.ones(3)\nm = torch.arange(6.0).reshape(2, 3)"
EXTREME_CASES = expr_params(
    "torch.diag(m, M)", "torch.diag(m, X)", "torch.diag(m, -1)", "torch.diag(m, 2)", "torch.diag(m, -2)",
    "torch.tril(m, M)", "torch.triu(m, M)", "torch.triu(m, X)", "torch.tril(m, X)", "torch.roll(v, X)",
    "torch.nn.functional.pad(m, (-1, 0))", "torch.nn.functional.pad(m, (0, -3))",
    "v.split(M)", "v.topk(M)", "v[M:]", "v[:M]", "v.unfold(0, 1, X)",
    "torch.arange(0, 10, M)",
    "torch.nn.functional.pad(torch.ones(1, 1, 4), (-1, 2), mode='replicate')",
    "torch.nn.functional.max_pool1d(torch.ones(1, 1, 4), 2, padding=-1)",
    "torch.nn.functional.max_pool1d(torch.ones(1, 1, 8), 3, padding=M)",
    "torch.nn.functional.max_pool1d(torch.ones(1, 1, 8), 3, padding=2)",
    "torch.nn.functional.max_pool2d(torch.ones(1, 1, 8, 8), 2, padding=(2, 0), dilation=2)",
    "torch.nn.functional.max_pool2d(torch.ones(1, 1, 8, 8), 3, padding=(0, 2))",
    "torch.nn.functional.max_pool2d(torch.ones(1, 1, 8, 8), 3, padding=(-1, 5))",
    "torch.nn.functional.conv1d(torch.ones(1, 1, 4), torch.ones(1, 1, 2), padding=2 ** 62)",
    "torch.nn.functional.conv1d(torch.ones(1, 1, 4), torch.ones(1, 1, 2), padding=X)",
)

upstream_extreme, test_extreme_integer_arguments = upstream_table(EXTREME_ENV, EXTREME_CASES, fixture="upstream_extreme")


# Where upstream's own message shows a wrapped or internal figure, the type
# and the reason are what is matched.
@pytest.mark.parametrize("expr, kind, text", [
    ("torch.diag(torch.ones(1), M)", RuntimeError, "too large to allocate"),
    ("torch.diag(torch.ones(1), X)", RuntimeError, "too large to allocate"),
    ("torch.diag(torch.ones(1), 2 ** 40)", RuntimeError, "too large to allocate"),
    ("torch.nn.functional.pad(m, (M, 0))", RuntimeError, "narrow(): length must be non-negative."),
    ("torch.nn.functional.pad(m, (0, M))", RuntimeError, "narrow(): length must be non-negative."),
    ("torch.nn.functional.pad(m, (X, 0))", RuntimeError, "a result of shape [2, 9223372036854775810] is too large"),
    ("torch.tensor([1.]).expand(2 ** 62).contiguous()", RuntimeError,
     "Storage size calculation overflowed with sizes=[4611686018427387904]"),
    ("torch.tensor([1.]).expand(2 ** 62).clone()", RuntimeError, "Storage size calculation overflowed"),
    ("torch.tensor([1.]).expand(2 ** 62) + 1", RuntimeError, "Storage size calculation overflowed"),
    ("torch.tensor([1.]).expand(2 ** 40).contiguous()", RuntimeError,
     "DefaultCPUAllocator: can't allocate memory: you tried to allocate 4398046511104 bytes"),
    ("v.sum(M)", IndexError, "Dimension out of range (expected to be in range of [-1, 0], but got -9223372036854775808)"),
    ("m.transpose(M, 0)", IndexError,
     "Dimension out of range (expected to be in range of [-2, 1], but got -9223372036854775808)"),
    ("v.unsqueeze(M)", IndexError,
     "Dimension out of range (expected to be in range of [-2, 1], but got -9223372036854775808)"),
    ("v.flip(M)", IndexError, "Dimension out of range (expected to be in range of [-1, 0], but got -9223372036854775808)"),
    ("v.select(0, M)", IndexError, "index -9223372036854775808 is out of bounds for dimension 0 with size 3"),
])
def test_extreme_sizes_are_refused_clearly(expr, kind, text):
    check_raises(EXTREME_ENV, expr, kind, text)
