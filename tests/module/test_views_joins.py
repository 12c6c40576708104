"""Concatenation, splitting, broadcasting, flip/roll/repeat/diagonals,
triangles and padding against upstream torch."""
import pytest

from views_harness import check, run_both

M = "T([[1., 2., 3.], [4., 5., 6.]])"
M3 = "op('aten.view.default', T(list(range(24)), 'float32'), [2, 3, 4])"
E0 = "T([], 'int64')"

CASES = [
    # cat
    ("cat_rows", f"op('aten.cat.default', [{M}, {M}])"),
    ("cat_cols_neg", f"op('aten.cat.default', [{M}, op('aten.t.default', T([[7., 8.]]))], -1)"),
    ("cat_skip_empty", f"op('aten.cat.default', [T([]), {M}], 1)"),
    ("cat_promote_skipped", f"op('aten.cat.default', [{E0}, T([1., 2., 3.])])"),
    ("cat_bool", "op('aten.cat.default', [T([True]), T([False])])"),
    ("cat_i32_f16", "op('aten.cat.default', [T([1], 'int32'), T([2.5], 'float16')])"),
    ("cat_u8_i8", "op('aten.cat.default', [T([200], 'uint8'), T([-1], 'int8')])"),
    ("cat_all_empty", f"op('aten.cat.default', [{E0}, T([], 'int32')], 5)"),
    ("cat_single_shares", f"seq(x := {M}, c := op('aten.cat.default', [x]), shares(c, x))"),
    ("cat_single_cast", "op('aten.cat.default', [T([1, 2], 'int32'), T([], 'float64')])"),
    ("cat_transposed", f"op('aten.cat.default', [op('aten.t.default', {M}), op('aten.t.default', {M})], 1)"),
    ("cat_3d_mid", f"op('aten.cat.default', [{M3}, {M3}], 1)"),
    ("cat_empty_list", "op('aten.cat.default', [])"),
    ("cat_bad_dim", f"op('aten.cat.default', [{M}, {M}], 2)"),
    ("cat_str", "op('aten.cat.default', 'ab')"),
    # stack
    ("stack_dim2", f"op('aten.stack.default', [{M}, {M}], 2)"),
    ("stack_neg", f"op('aten.stack.default', [{M}, {M}], -1)"),
    ("stack_bad_dim", f"op('aten.stack.default', [{M}, {M}], 3)"),
    ("stack_sizes", f"op('aten.stack.default', [{M}, T([1., 2., 3.])])"),
    ("stack_0d", "op('aten.stack.default', [T(1.), T(2, 'int64')])"),
    ("stack_empty", "op('aten.stack.default', [])"),
    ("stack_t", f"op('aten.stack.default', [op('aten.t.default', {M}), op('aten.t.default', {M})], 1)"),
    # split / chunk
    ("split_5_2", "op('aten.split.Tensor', T([1, 2, 3, 4, 5]), 2)"),
    ("split_4_10", "op('aten.split.Tensor', T([1, 2, 3, 4]), 10)"),
    ("split_empty0", "op('aten.split.Tensor', T([]), 0)"),
    ("split_empty3", "op('aten.split.Tensor', T([]), 3)"),
    ("split_neg", "op('aten.split.Tensor', T([1, 2]), -1)"),
    ("split_zero", "op('aten.split.Tensor', T([1, 2]), 0)"),
    ("split_dim1", f"op('aten.split.Tensor', {M}, 2, 1)"),
    ("split_0d", "op('aten.split.Tensor', T(1.), 1)"),
    ("split_views", f"seq(x := {M}, p := op('aten.split.Tensor', x, 1), op('aten.add_.Tensor', p[1], T(10.)), x)"),
    ("sws", "op('aten.split_with_sizes.default', T([1, 2, 3, 4, 5]), [2, 0, 3])"),
    ("sws_empty", "op('aten.split_with_sizes.default', T([]), [])"),
    ("sws_sum", "op('aten.split_with_sizes.default', T([1, 2, 3, 4, 5]), [3, 3])"),
    ("sws_neg", "op('aten.split_with_sizes.default', T([1, 2, 3, 4, 5]), [-1, 6])"),
    ("chunk_5_4", "op('aten.chunk.default', T([1, 2, 3, 4, 5]), 4)"),
    ("chunk_6_4", "op('aten.chunk.default', T([1, 2, 3, 4, 5, 6]), 4)"),
    ("chunk_0_3", "op('aten.chunk.default', T([]), 3)"),
    ("chunk_zero", "op('aten.chunk.default', T([1, 2]), 0)"),
    ("chunk_dim1", f"op('aten.chunk.default', {M}, 2, -1)"),
    ("chunk_0d", "op('aten.chunk.default', T(1), 1)"),
    ("split_dim", "op('prims.split_dim.default', op('aten.view.default', T(list(range(24))), [6, 4]), 0, 2)"),
    ("split_dim_neg", "op('prims.split_dim.default', op('aten.view.default', T(list(range(24))), [6, 4]), -1, 2)"),
    ("split_dim_rem", "op('prims.split_dim.default', op('aten.view.default', T(list(range(24))), [6, 4]), 0, 4)"),
    ("split_dim_zero", "op('prims.split_dim.default', T([1, 2]), 0, 0)"),
    ("split_dim_0d", "op('prims.split_dim.default', T(3.), 0, 1)"),
    # broadcasting and prims transposes
    ("bt_three", "op('aten.broadcast_tensors.default', [T([[1.], [2.], [3.]]), T([1, 2, 3, 4]), T(True)])"),
    ("bt_empty", "op('aten.broadcast_tensors.default', [])"),
    ("bt_one", f"op('aten.broadcast_tensors.default', [{M}])"),
    ("bt_bad", f"op('aten.broadcast_tensors.default', [{M}, op('aten.view.default', T(list(range(12)), 'float32'), [4, 3])])"),
    ("bt_writes", "seq(x := T([[1.], [2.]]), r := op('aten.broadcast_tensors.default', [x, T([1., 2., 3.])]), shares(r[0], x))"),
    ("bid_row", "op('prims.broadcast_in_dim.default', T([1., 2., 3.]), [2, 3], [1])"),
    ("bid_bad", "op('prims.broadcast_in_dim.default', T([1., 2., 3.]), [2, 3], [0])"),
    ("bid_mid", "op('prims.broadcast_in_dim.default', T([[1, 2, 3]]), [4, 5, 3], [0, 2])"),
    ("bid_order", "op('prims.broadcast_in_dim.default', T([[1, 2, 3]]), [4, 5, 3], [2, 0])"),
    ("bid_oob", "op('prims.broadcast_in_dim.default', T([[1, 2, 3]]), [4, 5, 3], [0, 3])"),
    ("bid_0d", "op('prims.broadcast_in_dim.default', T(7), [2, 2], [])"),
    ("bid_ndim", "op('prims.broadcast_in_dim.default', T([1, 2]), [2, 2], [])"),
    ("bid_short", "op('prims.broadcast_in_dim.default', T([[1, 2]]), [2], [0, 1])"),
    ("ptranspose", f"op('prims.transpose.default', {M3}, [2, 0, 1])"),
    ("ptranspose_dup", f"op('prims.transpose.default', {M3}, [0, 0, 1])"),
    ("ptranspose_len", f"op('prims.transpose.default', {M3}, [1, 0])"),
    ("ptranspose_neg", f"op('prims.transpose.default', {M3}, [-1, 0, 1])"),
    # flip / roll / repeat
    ("flip_both", "op('aten.flip.default', T([[1, 2], [3, 4]]), [0, 1])"),
    ("flip_last", "op('aten.flip.default', T([[1, 2], [3, 4]]), [-1])"),
    ("flip_dup", "op('aten.flip.default', T([[1, 2], [3, 4]]), [0, -2])"),
    ("flip_none", "seq(x := T([[1, 2], [3, 4]]), f := op('aten.flip.default', x, []), shares(f, x))"),
    ("flip_t", f"op('aten.flip.default', op('aten.t.default', {M}), [0])"),
    ("flip_bool", "op('aten.flip.default', T([True, False, False]), [0])"),
    ("roll_2", "op('aten.roll.default', T([1, 2, 3, 4, 5]), [2])"),
    ("roll_m1", "op('aten.roll.default', T([1, 2, 3, 4, 5]), [-1])"),
    ("roll_7", "op('aten.roll.default', T([1, 2, 3, 4, 5]), [7])"),
    ("roll_flat", "op('aten.roll.default', T([[1, 2], [3, 4]]), [1])"),
    ("roll_dims", "op('aten.roll.default', T([[1, 2], [3, 4]]), [1, 1], [0, 1])"),
    ("roll_dims_twice", "op('aten.roll.default', T([[1, 2], [3, 4], [5, 6]]), [1, 1], [0, 0])"),
    ("roll_align0", "op('aten.roll.default', T([[1, 2], [3, 4]]), [1, 1])"),
    ("roll_align", "op('aten.roll.default', T([[1, 2], [3, 4]]), [1], [0, 1])"),
    ("roll_empty_dim", "op('aten.roll.default', op('aten.view.default', T([]), [0, 2]), [1], [0])"),
    ("roll_t", f"op('aten.roll.default', op('aten.t.default', {M}), [1])"),
    ("repeat_lead", f"op('aten.repeat.default', {M}, [2, 1, 2])"),
    ("repeat_few", f"op('aten.repeat.default', {M}, [2])"),
    ("repeat_zero", f"op('aten.repeat.default', {M}, [0, 2])"),
    ("repeat_neg", f"op('aten.repeat.default', {M}, [-1, 2])"),
    ("repeat_ones_copy", f"seq(x := {M}, r := op('aten.repeat.default', x, [1, 1]), shares(r, x))"),
    ("repeat_0d", "op('aten.repeat.default', T(5, 'int8'), [3])"),
    ("repeat_bool_t", "op('aten.repeat.default', op('aten.t.default', T([[True, False]])), [1, 2])"),
    # diag / tril / triu
    ("diag_vec_up", "op('aten.diag.default', T([1, 2, 3]), 1)"),
    ("diag_vec_down", "op('aten.diag.default', T([1., 2., 3.]), -1)"),
    ("diag_mat", "op('aten.diag.default', op('aten.view.default', T(list(range(12))), [3, 4]), 1)"),
    ("diag_mat_m2", "op('aten.diag.default', op('aten.view.default', T(list(range(12))), [3, 4]), -2)"),
    ("diag_mat_out", "op('aten.diag.default', op('aten.view.default', T(list(range(12))), [3, 4]), 5)"),
    ("diag_mat_t", "op('aten.diag.default', op('aten.t.default', op('aten.view.default', T(list(range(12))), [3, 4])))"),
    ("diag_0d", "op('aten.diag.default', T(1))"),
    ("diag_3d", f"op('aten.diag.default', {M3})"),
    ("diag_bool", "op('aten.diag.default', T([True, False]))"),
    ("tril", "op('aten.tril.default', op('aten.view.default', T([1.] * 9), [3, 3]))"),
    ("tril_m1", "op('aten.tril.default', op('aten.view.default', T([1.] * 9), [3, 3]), -1)"),
    ("tril_3", "op('aten.tril.default', op('aten.view.default', T([1.] * 9), [3, 3]), 3)"),
    ("triu_1", "op('aten.triu.default', op('aten.view.default', T([1.] * 9), [3, 3]), 1)"),
    ("triu_batch", f"op('aten.triu.default', {M3})"),
    ("triu_t", f"op('aten.triu.default', op('aten.t.default', {M}))"),
    ("tril_bool", "op('aten.tril.default', op('aten.view.default', T([True] * 4), [2, 2]))"),
    ("tril_1d", "op('aten.tril.default', T([1.]))"),
    ("triu_1d", "op('aten.triu.default', T([1.]))"),
    # constant padding
    ("pad_value", "op('aten.constant_pad_nd.default', T([1, 2, 3]), [1, 2], 9)"),
    ("pad_crop", "op('aten.constant_pad_nd.default', T([1, 2, 3]), [-1, 1])"),
    ("pad_crop_all", "op('aten.constant_pad_nd.default', T([1, 2, 3]), [-2, -2])"),
    ("pad_odd", "op('aten.constant_pad_nd.default', T([1, 2, 3]), [1])"),
    ("pad_border", f"op('aten.constant_pad_nd.default', {M}, [1, 1, 1, 1], 0.5)"),
    ("pad_too_long", f"op('aten.constant_pad_nd.default', {M}, [1, 1, 1, 1, 1, 1])"),
    ("pad_int8_overflow", "op('aten.constant_pad_nd.default', T([1], 'int8'), [1, 1], 300)"),
    ("pad_f16_overflow", "op('aten.constant_pad_nd.default', T([1.], 'float16'), [1, 0], 1e6)"),
    ("pad_bool", "op('aten.constant_pad_nd.default', T([False]), [1, 1], 5)"),
    ("pad_tensor_value", "op('aten.constant_pad_nd.default', T([1., 2.]), [1, 0], T(2.5))"),
    ("pad_float_into_int", "op('aten.constant_pad_nd.default', T([1, 2]), [1, 0], 2.7)"),
    ("pad_none_shares", "seq(x := T([1, 2]), p := op('aten.constant_pad_nd.default', x, [0, 0]), shares(p, x))"),
    ("pad_t", f"op('aten.constant_pad_nd.default', op('aten.t.default', {M}), [0, 1, 1, 0])"),
    ("pad_str", "op('aten.constant_pad_nd.default', T([1, 2]), 'ab')"),
    # reflection / replication padding
    ("reflect1d", "op('aten.reflection_pad1d.default', T([[1., 2., 3., 4.]]), [2, 2])"),
    ("replicate1d", "op('aten.replication_pad1d.default', T([[1., 2., 3., 4.]]), [2, 2])"),
    ("reflect1d_too_big", "op('aten.reflection_pad1d.default', T([[1., 2., 3., 4.]]), [4, 0])"),
    ("replicate1d_big", "op('aten.replication_pad1d.default', T([[1., 2., 3., 4.]]), [4, 0])"),
    ("reflect1d_crop", "op('aten.reflection_pad1d.default', T([[1., 2., 3., 4.]]), [-1, 0])"),
    ("replicate1d_small", "op('aten.replication_pad1d.default', T([[1., 2., 3., 4.]]), [-4, 0])"),
    ("replicate2d", "op('aten.replication_pad2d.default', T([[[[1., 2.], [3., 4.]]]]), [1, 1, 1, 1])"),
    ("replicate2d_neg", "op('aten.replication_pad2d.default', T([[[[1., 2.], [3., 4.]]]]), [-3, 0, 0, 0])"),
    ("reflect2d_neg", "op('aten.reflection_pad2d.default', T([[[[1., 2.], [3., 4.]]]]), [-3, 0, 0, 0])"),
    ("reflect2d_nobatch", "op('aten.reflection_pad2d.default', T([[[1., 2.], [3., 4.]]]), [1, 1, 1, 0])"),
    ("reflect2d_empty_batch", "op('aten.reflection_pad2d.default', op('aten.view.default', T([]), [0, 1, 2, 2]), [1, 1, 1, 1])"),
    ("reflect2d_zero_dim", "op('aten.reflection_pad2d.default', op('aten.view.default', T([]), [1, 0, 2, 2]), [1, 1, 1, 1])"),
    ("reflect2d_bool", "op('aten.reflection_pad2d.default', T([[[[True]]]]), [0, 0, 0, 0])"),
    ("reflect2d_len", "op('aten.reflection_pad2d.default', T([[[[1.]]]]), [1, 1, 1])"),
    ("replicate2d_len", "op('aten.replication_pad2d.default', T([[[[1.]]]]), [1, 1, 1])"),
    ("reflect3d", "op('aten.reflection_pad3d.default', op('aten.view.default', T(list(range(8)), 'float64'), [1, 2, 2, 2]), [1, 0, 0, 1, 1, 1])"),
    ("replicate3d_int", "op('aten.replication_pad3d.default', op('aten.view.default', T(list(range(8))), [1, 1, 2, 2, 2]), [1, 1, 1, 1, 1, 1])"),
]

MESSAGES = {
    "cat_bad_dim": "Dimension out of range (expected to be in range of [-2, 1], but got 2)",
    "cat_str": ("TypeError", "Can't extract `str` to `Vec`"),
    "pad_str": ("TypeError", "Can't extract `str` to `Vec`"),
    "stack_bad_dim": "Dimension out of range (expected to be in range of [-3, 2], but got 3)",
    "bt_bad": "The size of tensor a (2) must match the size of tensor b (4) at non-singleton dimension 0",
    "split_0d": "split expects at least a 1-dimensional tensor",
    "chunk_0d": "chunk expects at least a 1-dimensional tensor",
    "cat_empty_list": "torch.cat(): expected a non-empty list of Tensors",
}

# Cases answered differently from upstream's operator on purpose: chunk
# returns a tuple (as torch.chunk does), prims.split_dim of a rank-0 tensor
# keeps it, and a zero-dimensional tensor serves as a pad value.
ANSWERED = {
    "split_dim_0d": lambda ours: ours["values"] == 3.0 and ours["shape"] == [],
    "pad_tensor_value": lambda ours: ours["values"] == [2.5, 1.0, 2.0],
}
# Results laid out row-major where upstream keeps the input's stride order.
ROW_MAJOR = ("flip_t",)
TUPLES = ("chunk_5_4", "chunk_6_4", "chunk_0_3", "chunk_dim1")


@pytest.fixture(scope="module")
def results():
    return run_both(CASES)


@pytest.mark.parametrize("cid", [c for c, _ in CASES])
def test_case(results, cid):
    ours, theirs = results[cid]
    if cid in ANSWERED:
        assert ANSWERED[cid](ours), ours
        return
    if cid in ROW_MAJOR:
        for d in (ours, theirs):
            d.pop("stride")
    if cid in TUPLES:
        assert ours["seq"] == "tuple" and theirs["seq"] == "list"
        ours, theirs = ours["items"], theirs["items"]
    check(ours, theirs, MESSAGES.get(cid))


HUGE = [
    ("chunk", "op('aten.chunk.default', T([]), 2**62)"),
    ("constant_pad", "op('aten.constant_pad_nd.default', T([1.]), [1, 2**62])"),
    ("diag", "op('aten.diag.default', T([1.]), 2**31)"),
    ("replication_pad", "op('aten.replication_pad1d.default', T([[1.]]), [1, 2**62])"),
    ("replication_pad_max", "op('aten.replication_pad1d.default', T([[1.]]), [2**63 - 1, 2**63 - 1])"),
    ("repeat", "op('aten.repeat.default', T([1.]), [2**62])"),
    ("one_hot", "op('aten.one_hot.default', T([2**63 - 1]))"),
]


def test_results_too_large_to_allocate_are_refused():
    from views_harness import _run
    got = _run(HUGE, False)
    # A repeat whose bytes no signed 64-bit count holds is refused in upstream's words.
    words = {"repeat": ("Storage size calculation overflowed with sizes=[4611686018427387904]",)}
    for cid, _ in HUGE:
        assert got[cid].get("error") == "RuntimeError", (cid, got[cid])
        assert any(w in got[cid]["msg"] for w in words.get(cid, ("too large", "too many"))), (cid, got[cid])
