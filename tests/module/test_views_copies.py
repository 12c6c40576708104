"""Copies, conversions and dimension views against upstream torch: values,
dtype, shape, strides, storage offsets, storage sharing (write-through) and
refusals."""
import pytest

from views_harness import check, run_both

M = "T([[1., 2., 3.], [4., 5., 6.]])"
E = "T([[1., 2.], [3., 4.], [5., 6.]])"
M3 = "op('aten.view.default', T(list(range(24)), 'float32'), [2, 3, 4])"

CASES = [
    # clone keeps dense strides, gives compact storage otherwise
    ("clone_contig", f"op('aten.clone.default', {M})"),
    ("clone_t", f"op('aten.clone.default', op('aten.t.default', {M}))"),
    ("clone_narrow", f"op('aten.clone.default', op('aten.select.int', {M}, 0, 1))"),
    ("clone_expanded", "op('aten.clone.default', op('aten.expand.default', T([1., 2., 3.]), [4, 3]))"),
    ("clone_permuted_slice", f"op('aten.clone.default', op('aten.transpose.int', op('aten.slice.Tensor', {M3}, 1, 0, 2), 0, 2))"),
    ("clone_new_storage", f"seq(x := {M}, c := op('aten.clone.default', x), op('aten.add_.Tensor', c, T(1.)), x)"),
    ("clone_bool", "op('aten.clone.default', T([True, False]))"),
    ("clone_0d", "op('aten.clone.default', T(3, 'int16'))"),
    ("clone_channels_last", "op('aten.clone.default', T([1.]), memory_format=torch.channels_last)"),
    ("prims_clone", "op('prims.clone.default', T([1, 2], 'int64'))"),
    # contiguous
    ("contig_shares", f"seq(x := {M}, c := op('aten.contiguous.default', x), shares(c, x))"),
    ("contig_t", f"op('aten.contiguous.default', op('aten.t.default', {M}))"),
    ("contig_t_int8", "op('aten.contiguous.default', op('aten.t.default', T([[1, 2, 3], [4, 5, 6]], 'int8')))"),
    ("contig_batched_t", f"op('aten.contiguous.default', op('aten.transpose.int', {M3}, 1, 2))"),
    ("contig_permuted", f"op('aten.contiguous.default', op('aten.permute.default', {M3}, [2, 0, 1]))"),
    ("contig_t_copy", f"seq(x := {M}, c := op('aten.contiguous.default', op('aten.t.default', x)), shares(c, x))"),
    # copy_
    ("copy_broadcast_cast", "seq(r := T([[0, 0, 0], [0, 0, 0]], 'int64'), y := op('aten.copy_.default', r, T([1.5, -2.7, 3.])), [y is r, r])"),
    ("copy_bool", "seq(r := T([True, True, True]), op('aten.copy_.default', r, T([0.5, -0.0, float('nan')])), r)"),
    ("copy_into_view", f"seq(x := {M}, v := op('aten.select.int', x, 1, 1), op('aten.copy_.default', v, T([9., 8.])), x)"),
    ("copy_into_t", f"seq(x := {M}, op('aten.copy_.default', op('aten.t.default', x), T([[1., 2.], [3., 4.], [5., 6.]])), x)"),
    ("copy_self_overlap", f"seq(x := {M}, op('aten.copy_.default', x, op('aten.flip.default', x, [1]) if False else op('aten.select.int', x, 0, 0)), x)"),
    ("copy_expanded_receiver", "op('aten.copy_.default', op('aten.expand.default', T([1., 2.]), [3, 2]), T([1., 2.]))"),
    ("copy_not_broadcastable", "op('aten.copy_.default', T([1., 2.]), T([1., 2., 3.]))"),
    ("copy_to_f16", "seq(r := T([0., 0.], 'float16'), op('aten.copy_.default', r, T([0.1, 70000.])), r)"),
    ("copy_to_bf16", "seq(r := T([0., 0.], 'bfloat16'), op('aten.copy_.default', r, T([1, 3], 'int32')), r)"),
    ("copy_u8_wrap", "seq(r := T([0, 0], 'uint8'), op('aten.copy_.default', r, T([300, -1], 'int64')), r)"),
    # _to_copy
    ("to_copy_same", f"seq(x := {M}, c := op('aten._to_copy.default', x), [shares(c, x), c])"),
    ("to_copy_int", "op('aten._to_copy.default', T([1.7, -1.7, 0.]), dtype=torch.int32)"),
    ("to_copy_bool_f", "op('aten._to_copy.default', T([0.5, -0.0, float('nan'), 0.]), dtype=torch.bool)"),
    ("to_copy_bool_i", "op('aten._to_copy.default', T([3, 0, -1], 'int8'), dtype=torch.bool)"),
    ("to_copy_from_bool", "op('aten._to_copy.default', T([True, False]), dtype=torch.float16)"),
    ("to_copy_t_keeps_strides", f"op('aten._to_copy.default', op('aten.t.default', {M}))"),
    ("to_copy_t_dtype", f"op('aten._to_copy.default', op('aten.t.default', {M}), dtype=torch.float64)"),
    ("to_copy_meta", f"seq(c := op('aten._to_copy.default', op('aten.t.default', {M}), device='meta'), [c.shape, c.stride(), c.device.type])"),
    ("to_copy_f16_round", "op('aten._to_copy.default', T([0.1, 65519., 65520.], 'float64'), dtype=torch.float16)"),
    ("to_copy_bf16", "op('aten._to_copy.default', T([1.00390625, 3.0e38]), dtype=torch.bfloat16)"),
    ("to_copy_pin", "op('aten._to_copy.default', T([1.]), pin_memory=True)"),
    # item
    ("item_f16", "op('aten._local_scalar_dense.default', T(0.1, 'float16'))"),
    ("item_int8", "op('aten._local_scalar_dense.default', T([-3], 'int8'))"),
    ("item_bool", "op('aten._local_scalar_dense.default', T([[True]]))"),
    ("item_u8", "op('aten._local_scalar_dense.default', T(200, 'uint8'))"),
    ("item_two", "op('aten._local_scalar_dense.default', T([1, 2]))"),
    ("item_empty", "op('aten._local_scalar_dense.default', T([]))"),
    # select / unbind
    ("select_last_row", f"op('aten.select.int', {M}, 0, -1)"),
    ("select_col", f"op('aten.select.int', {M}, 1, 2)"),
    ("select_write_through", f"seq(x := {M}, v := op('aten.select.int', x, 0, -1), op('aten.add_.Tensor', x, T(10.)), v)"),
    ("select_oob", f"op('aten.select.int', {M}, 0, 2)"),
    ("select_neg_oob", f"op('aten.select.int', {M}, 1, -4)"),
    ("select_0d", "op('aten.select.int', T(1.), 0, 0)"),
    ("select_bad_dim", f"op('aten.select.int', {M}, 2, 0)"),
    ("select_bool", "op('aten.select.int', T([[True, False]]), 1, 1)"),
    ("unbind_dim1", f"op('aten.unbind.int', {M}, 1)"),
    ("unbind_default", f"op('aten.unbind.int', {M})"),
    ("unbind_empty", "op('aten.unbind.int', op('aten.view.default', T([]), [0, 2]))"),
    ("unbind_0d", "op('aten.unbind.int', T(1.))"),
    # squeeze / unsqueeze
    ("squeeze_dim", "op('aten.squeeze.dim', T([[1., 2.]]), 0)"),
    ("squeeze_dim_not1", "op('aten.squeeze.dim', T([[1., 2.]]), 1)"),
    ("squeeze_dim_0d", "op('aten.squeeze.dim', T(1.), -1)"),
    ("squeeze_dim_0d_bad", "op('aten.squeeze.dim', T(1.), 1)"),
    ("squeeze_dims", "op('aten.squeeze.dims', op('aten.view.default', T([1., 2., 3.]), [1, 3, 1]), [-1, 0])"),
    ("squeeze_dims_dup", "op('aten.squeeze.dims', op('aten.view.default', T([1., 2., 3.]), [1, 3]), [0, 0])"),
    ("squeeze_default", "op('aten.squeeze.default', op('aten.view.default', T([1., 2., 3.]), [1, 3, 1, 1]))"),
    ("unsqueeze_neg", f"op('aten.unsqueeze.default', {M}, -1)"),
    ("unsqueeze_front", f"op('aten.unsqueeze.default', op('aten.t.default', {M}), 0)"),
    ("unsqueeze_bad", f"op('aten.unsqueeze.default', {M}, 3)"),
    ("unsqueeze_bad_neg", f"op('aten.unsqueeze.default', {M}, -4)"),
    # transpose / permute / t
    ("transpose", f"op('aten.transpose.int', {M3}, 0, -1)"),
    ("transpose_same", f"op('aten.transpose.int', {M}, 1, 1)"),
    ("transpose_bad", f"op('aten.transpose.int', {M}, 0, 2)"),
    ("permute", f"op('aten.permute.default', {M3}, [2, 0, 1])"),
    ("permute_neg", f"op('aten.permute.default', {M}, [1, -2])"),
    ("permute_dup", f"op('aten.permute.default', {M}, [1, -1])"),
    ("permute_len", f"op('aten.permute.default', {M}, [0])"),
    ("t_2d", f"op('aten.t.default', {M})"),
    ("t_1d", "op('aten.t.default', T([1., 2.]))"),
    ("t_3d", f"op('aten.t.default', {M3})"),
    ("t_inplace", f"seq(x := {M}, y := op('aten.t_.default', x), [y is x, x])"),
    ("t_inplace_3d", f"op('aten.t_.default', {M3})"),
    # expand
    ("expand", "op('aten.expand.default', T([[1., 2., 3.]]), [2, -1])"),
    ("expand_new_dims", "op('aten.expand.default', T([1, 2, 3], 'int32'), [2, 2, 3])"),
    ("expand_0d", "op('aten.expand.default', T(True), [3])"),
    ("expand_leading_neg", "op('aten.expand.default', T([1., 2., 3.]), [-1, 3])"),
    ("expand_few", "op('aten.expand.default', T([[1., 2., 3.]]), [3])"),
    # sizes a [3, 2] tensor cannot take: upstream's words
    ("expand_wider", f"op('aten.expand.default', {E}, [3, 4])"),
    ("expand_new_dim_mismatch", f"op('aten.expand.default', {E}, [2, 4, 2])"),
    ("expand_innermost_first", f"op('aten.expand.default', {E}, [3, 2, 1])"),
    ("expand_new_dims_inner", f"op('aten.expand.default', {E}, [5, 3, 4])"),
    ("expand_negative", f"op('aten.expand.default', {E}, [3, -2])"),
    ("expand_negative_outer", f"op('aten.expand.default', {E}, [-3, -1])"),
    ("expand_zero", f"op('aten.expand.default', {E}, [3, 0])"),
    ("expand_keep_then_bad", f"op('aten.expand.default', {E}, [-1, 4])"),
    ("expand_new_then_bad", f"op('aten.expand.default', {E}, [2, -1, 3])"),
    ("expand_bad_then_keep", f"op('aten.expand.default', {E}, [4, -1])"),
    ("expand_leading_neg_inner", f"op('aten.expand.default', {E}, [-1, 3, 2])"),
    ("expand_leading_neg_after_mismatch", f"op('aten.expand.default', {E}, [-1, 3, 4])"),
    ("expand_negative_new", f"op('aten.expand.default', {E}, [-2, 3, 2])"),
]

# Conversions keep the input's stride order under preserve_format (the
# default): every dtype pair from a transposed matrix, and the common targets
# from permuted, sliced, stepped and expanded views.
_DTYPES = ("float32", "float64", "float16", "bfloat16", "uint8", "int8", "int16", "int32", "int64", "bool")
_LAYOUTS = {
    "t": "T([[1, 0, 3], [0, 5, 6]], '{}').t()",
    "permuted": "T(list(range(24)), '{}').reshape(2, 3, 4).permute(2, 0, 1)",
    "sliced": "T([[1, 0, 3, 4], [0, 5, 6, 0]], '{}')[:, 1:]",
    "stepped": "T([[1, 0, 3, 4], [0, 5, 6, 0]], '{}').t()[::2]",
    "expanded": "T([[1], [0]], '{}').expand(2, 3)",
}
CASES += [(f"convert_t_{a}_{b}", f"{_LAYOUTS['t'].format(a)}.to(torch.{b})") for a in _DTYPES for b in _DTYPES]
CASES += [(f"convert_{lay}_{a}_{b}", f"{_LAYOUTS[lay].format(a)}.to(torch.{b})")
          for lay in ("permuted", "sliced", "stepped", "expanded") for a in _DTYPES
          for b in ("bool", "float32", "int64", "float16")]
CASES += [
    ("convert_bool_method", f"{_LAYOUTS['t'].format('float32')}.bool()"),
    ("convert_bool_preserve", f"{_LAYOUTS['t'].format('int64')}.to(torch.bool, memory_format=torch.preserve_format)"),
    ("convert_bool_contiguous", f"{_LAYOUTS['t'].format('int64')}.to(torch.bool, memory_format=torch.contiguous_format)"),
    ("to_copy_bool_t", f"op('aten._to_copy.default', op('aten.t.default', {M}), dtype=torch.bool)"),
]

# Where the words differ from upstream on purpose (this module names the
# operator and keeps the engine's text): a part of our message.
MESSAGES = {
    "to_copy_pin": ("NotImplementedError", "argument 'pin_memory' not implemented"),
    # the words of upstream's subscript assignment (x[...] = src)
    "select_oob": "index 2 is out of bounds for dimension 0 with size 2",
    "select_neg_oob": "index -4 is out of bounds for dimension 1 with size 3",
    "transpose_bad": "Dimension out of range (expected to be in range of [-2, 1], but got 2)",
    # upstream's operator reads the first element of any non-empty tensor;
    # item() itself refuses, with these words
    "item_two": ("RuntimeError", "a Tensor with 2 elements cannot be converted to Scalar"),
    "item_empty": "a Tensor with 0 elements cannot be converted to Scalar",
    "select_0d": "invalid index of a 0-dim tensor. Use `tensor.item()`",
    "expand_few": "size=[3]): the number of sizes provided (1) must be greater or equal to the number of dimensions",
}

# Cases this module answers where upstream refuses (none: a source that
# overlaps its receiver in part is refused with upstream's words).
ANSWERED = {}


@pytest.fixture(scope="module")
def results():
    return run_both(CASES)


@pytest.mark.parametrize("cid", [c for c, _ in CASES])
def test_case(results, cid):
    ours, theirs = results[cid]
    if cid in ANSWERED:
        assert ours["values"] == ANSWERED[cid]
        return
    check(ours, theirs, MESSAGES.get(cid))
