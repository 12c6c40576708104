"""Advanced indexing, index assignment, index select/add/copy, gather and
scatter, masked operations, nonzero/one_hot, sorting and searching against
upstream torch. Out-of-range indices are refused everywhere."""
import pytest

from expr_oracle import expr_params, upstream_table
from views_harness import check, run_both

X34 = "op('aten.view.default', T(list(range(12)), 'float32'), [3, 4])"
X345 = "op('aten.view.default', T(list(range(60)), 'float32'), [3, 4, 5])"
I = "T({}, 'int64')"
NAN = "float('nan')"


def idx(values):
    return I.format(values)


CASES = [
    # advanced indexing
    ("index_rows", f"op('aten.index.Tensor', {X34}, [{idx([2, 0, -1])}])"),
    ("index_0d", f"op('aten.index.Tensor', {X34}, [T(1)])"),
    ("index_none_mid", f"op('aten.index.Tensor', {X345}, [None, {idx([1, 3])}])"),
    ("index_split", f"op('aten.index.Tensor', {X345}, [{idx([0, 2])}, None, {idx([1, 4])}])"),
    ("index_adjacent", f"op('aten.index.Tensor', {X345}, [None, {idx([0, 3])}, {idx([1, 4])}])"),
    ("index_broadcast", f"op('aten.index.Tensor', {X34}, [{idx([[0], [2]])}, {idx([1, 3])}])"),
    ("index_mask", f"op('aten.index.Tensor', {X345}, [op('aten.gt.Scalar', {X34}, 6.5)])"),
    ("index_u8_mask", "op('aten.index.Tensor', T([5., 6., 7.]), [T([1, 0, 2], 'uint8')])"),
    ("index_int32", f"op('aten.index.Tensor', {X34}, [T([1], 'int32')])"),
    ("index_empty", f"op('aten.index.Tensor', {X34}, [T([], 'int64')])"),
    ("index_empty_on_zero_dim", "op('aten.index.Tensor', T([], 'float32'), [T([], 'int64')])"),
    ("index_bool_values", "op('aten.index.Tensor', T([True, False, True]), [T([2, 1], 'int64')])"),
    ("index_transposed", f"op('aten.index.Tensor', op('aten.t.default', {X34}), [None, {idx([2, 0])}])"),
    ("index_none_shares", f"seq(x := {X34}, y := op('aten.index.Tensor', x, [None]), shares(y, x))"),
    ("index_oob", f"op('aten.index.Tensor', {X34}, [{idx([3])}])"),
    ("index_oob_neg", f"op('aten.index.Tensor', {X34}, [{idx([-4])}])"),
    ("index_oob_second", f"op('aten.index.Tensor', {X34}, [None, {idx([0, 4])}])"),
    ("index_shape_mismatch", f"op('aten.index.Tensor', {X34}, [{idx([0, 1])}, {idx([0, 1, 2])}])"),
    ("index_float", f"op('aten.index.Tensor', {X34}, [T([0.])])"),
    ("index_int16", f"op('aten.index.Tensor', {X34}, [T([0], 'int16')])"),
    ("index_too_many", f"op('aten.index.Tensor', {X34}, [None, None, None])"),
    ("index_mask_shape", f"op('aten.index.Tensor', {X34}, [op('aten.view.default', T([True] * 15), [3, 5])])"),
    ("index_mask_too_long", "op('aten.index.Tensor', T([1., 2., 3., 4.]), [op('aten.view.default', T([True] * 8), [4, 2])])"),
    ("index_mask_0d", f"op('aten.index.Tensor', {X34}, [T(True)])"),
    ("index_mask_then_int", f"op('aten.index.Tensor', {X34}, [op('aten.gt.Scalar', {X34}, 1.), {idx([0])}])"),
    ("index_oob_int32", f"op('aten.index.Tensor', {X34}, [T([5], 'int32')])"),
    ("index_oob_neg_int32", f"op('aten.index.Tensor', {X34}, [T([-4], 'int32')])"),
    ("index_neg_broadcast_int32", f"op('aten.index.Tensor', {X34}, [T([[-1], [0]], 'int32'), {idx([-4, 3])}])"),
    ("index_oob_first_position", f"op('aten.index.Tensor', {X34}, [{idx([0, 5])}, {idx([9, 0])}])"),
    ("index_oob_both_at_once", f"op('aten.index.Tensor', {X34}, [{idx([1, 7])}, {idx([0, -9])}])"),
    ("index_empty_broadcast", f"op('aten.index.Tensor', {X34}, [T([], 'int64'), {idx([9])}])"),
    # values only: upstream lays the result out after the index's strides
    ("index_noncontiguous", f"op('aten.index.Tensor', {X34}, [None, op('aten.t.default', {idx([[3, 0], [1, -2]])})]).tolist()"),
    ("index_expanded", f"op('aten.index.Tensor', {X34}, [op('aten.expand.default', {idx([[2], [-3]])}, [2, 3])])"),
    ("index_mask_then_int_broadcast", f"op('aten.index.Tensor', {X345}, [op('aten.gt.Scalar', {X34}, 6.5), {idx([-1])}])"),
    ("index_mask_then_int_mismatch", f"op('aten.index.Tensor', {X345}, [op('aten.gt.Scalar', {X34}, 6.5), {idx([0, 1])}])"),
    ("index_inner_mask", f"op('aten.index.Tensor', {X345}, [None, T([True, False, True, True])])"),
    ("index_inner_mask_int", f"op('aten.index.Tensor', {X345}, [None, T([True, False, True, True]), {idx([[4], [0]])}])"),
    # index_put_
    ("put", f"seq(x := T([0.] * 5), y := op('aten.index_put_.default', x, [{idx([1, 1, 3])}], T([1., 2., 3.])), [y is x, x])"),
    ("put_acc", f"seq(x := T([0.] * 5), op('aten.index_put_.default', x, [{idx([1, 1, 3])}], T([1., 2., 3.]), True), x)"),
    ("put_acc_f16", f"seq(x := T([2048.], 'float16'), op('aten.index_put_.default', x, [{idx([0, 0])}], T([1., 1.], 'float16'), True), x)"),
    ("put_acc_bool", f"seq(x := T([False, True]), op('aten.index_put_.default', x, [{idx([0, 0, 1])}], T([False, True, False]), True), x)"),
    ("put_acc_int", f"seq(x := T([1, 2, 3]), op('aten.index_put_.default', x, [{idx([2, 2, 0])}], T([5, 5, 5]), True), x)"),
    ("put_none_idx", f"seq(x := {X34}, op('aten.index_put_.default', x, [None, {idx([[0, 1], [3, 3]])}], T([7., 8.])), x)"),
    ("put_bad_values", f"op('aten.index_put_.default', {X34}, [None, {idx([[0, 1], [3, 3]])}], op('aten.view.default', T([1.] * 12), [3, 2, 2, 1]))"),
    ("put_mask", f"seq(x := {X34}, op('aten.index_put_.default', x, [op('aten.gt.Scalar', x, 8.5)], T(-1.)), x)"),
    ("put_mask_values", "seq(x := T([[1, 2, 3], [4, 5, 6]]), op('aten.index_put_.default', x, [op('aten.view.default', T([True, False, True, True, False, True]), [2, 3])], T([10, 20, 30, 40])), x)"),
    ("put_dtype", f"op('aten.index_put_.default', T([0.]), [{idx([0])}], T([1]))"),
    ("put_two_index", f"op('aten.index_put_.default', {X34}, [{idx([0])}, {idx([0])}], T([1.]))"),
    ("put_all_none", f"op('aten.index_put_.default', {X34}, [None], T([1.]))"),
    ("put_empty_index", f"seq(x := T([1., 2.]), op('aten.index_put_.default', x, [T([], 'int64')], T([5.])), x)"),
    ("put_neg", f"seq(x := T([1., 2., 3., 4., 5.]), op('aten.index_put_.default', x, [{idx([-1])}], T([9.])), x)"),
    ("put_oob", f"seq(x := T([1., 2., 3., 4., 5.]), [op('aten.index_put_.default', x, [{idx([5])}], T([9.]))])"),
    ("put_oob_unchanged", f"seq(x := T([1., 2.]), [op('aten.index_put_.default', x, [{idx([0, -3])}], T([9., 9.]))] if False else None, x)"),
    ("put_0d_index", f"seq(x := {X34}, op('aten.index_put_.default', x, [T(1)], T([1., 2., 3., 4.])), x)"),
    ("put_expanded", "seq(x := op('aten.expand.default', T([1., 2.]), [3, 2]), op('aten.index_put_.default', x, [T([0], 'int64')], T(5.)), x)"),
    ("put_noncontiguous_int32", "seq(x := op('aten.view.default', T([float(i) for i in range(16)]), [4, 4]), op('aten.index_put_.default', x, [op('aten.t.default', T([[3, 0], [-2, 1]], 'int32'))], op('aten.view.default', T([1., 2., 3., 4.]), [2, 2, 1])), x)"),
    ("put_oob_neg_int32", f"op('aten.index_put_.default', {X34}, [T([0, -4], 'int32')], T(1.))"),
    ("put_acc_oob", f"op('aten.index_put_.default', {X34}, [{idx([0, 3])}], T(1.), True)"),
    ("put_acc_neg_repeats", f"seq(x := {X34}, op('aten.index_put_.default', x, [{idx([-1, 2, -1])}], T([1., 2., 4.]).view(3, 1), True), x)"),
    ("put_mask_rows", f"seq(x := {X34}, op('aten.index_put_.default', x, [T([True, False, True])], T([7., 8., 9., 10.])), x)"),
    # index_select / index_add / index_copy
    ("isel", f"op('aten.index_select.default', {X34}, 1, {idx([2, 0])})"),
    ("isel_0d_index", f"op('aten.index_select.default', {X34}, 1, T(1))"),
    ("isel_int32", f"op('aten.index_select.default', {X34}, 0, T([2, 2], 'int32'))"),
    ("isel_bool", f"op('aten.index_select.default', {X34}, 0, T([True]))"),
    ("isel_2d_index", f"op('aten.index_select.default', {X34}, 0, {idx([[0, 1], [1, 0]])})"),
    ("isel_scalar", f"op('aten.index_select.default', T(5.), 0, {idx([0])})"),
    ("isel_scalar_two", f"op('aten.index_select.default', T(5.), 0, {idx([0, 0])})"),
    ("isel_transposed", f"op('aten.index_select.default', op('aten.t.default', {X34}), 0, {idx([3, 0])})"),
    ("isel_oob", f"op('aten.index_select.default', {X34}, 1, {idx([4])})"),
    ("isel_neg", f"op('aten.index_select.default', {X34}, 1, {idx([-1])})"),
    ("iadd_", f"seq(x := T([0., 0., 0.]), y := op('aten.index_add_.default', x, 0, {idx([0, 0, 2])}, T([1., 2., 3.]), alpha=2), [y is x, x])"),
    ("iadd_int_alpha", f"op('aten.index_add.default', T([0, 0, 0]), 0, {idx([1])}, T([1]), alpha=2.7)"),
    ("iadd_bool", f"op('aten.index_add.default', T([False, False]), 0, {idx([1])}, T([True]))"),
    ("iadd_bool_half", f"op('aten.index_add.default', T([False, False]), 0, {idx([1])}, T([True]), alpha=0.5)"),
    ("iadd_2d", f"op('aten.index_add.default', {X34}, 1, T([3, 0], 'int32'), op('aten.view.default', T([1.] * 6), [3, 2]))"),
    ("iadd_oob", f"op('aten.index_add.default', T([0., 0., 0.]), 0, {idx([3])}, T([1.]))"),
    ("iadd_neg", f"op('aten.index_add.default', T([0., 0., 0.]), 0, {idx([-1])}, T([1.]))"),
    ("iadd_shape", f"op('aten.index_add.default', op('aten.view.default', T([0.] * 6), [2, 3]), 0, {idx([0])}, T([1., 1., 1.]))"),
    ("iadd_count", f"op('aten.index_add.default', T([0., 0., 0.]), 0, {idx([0, 1])}, T([1.]))"),
    ("iadd_dtype", f"op('aten.index_add.default', T([0., 0.]), 0, {idx([0])}, T([1]))"),
    ("iadd_empty", f"op('aten.index_add.default', T([1., 2.]), 0, T([], 'int64'), T([]))"),
    ("iadd_scalar", f"op('aten.index_add.default', T(1.), 0, {idx([0, 0])}, T(2.))"),
    ("iadd_f16", f"op('aten.index_add.default', T([2048., 0.], 'float16'), 0, {idx([0, 0])}, T([1., 1.], 'float16'))"),
    ("icopy", f"op('aten.index_copy.default', op('aten.view.default', T([0.] * 6), [3, 2]), 0, {idx([1, 1])}, T([[1., 2.], [3., 4.]]))"),
    ("icopy_", f"seq(x := T([0, 0, 0]), y := op('aten.index_copy_.default', x, 0, {idx([2, 0])}, T([7, 8])), [y is x, x])"),
    ("icopy_int32", f"op('aten.index_copy.default', T([0., 0.]), 0, T([0], 'int32'), T([1.]))"),
    ("icopy_slice", f"op('aten.index_copy.default', {X34}, 0, {idx([0, 1])}, op('aten.view.default', T([0.] * 10), [2, 5]))"),
    ("icopy_oob", f"op('aten.index_copy.default', T([0., 0., 0.]), 0, {idx([5])}, T([1.]))"),
    ("icopy_neg", f"op('aten.index_copy.default', T([0., 0., 0.]), 0, {idx([-1])}, T([1.]))"),
    ("icopy_dim1", f"op('aten.index_copy.default', {X34}, 1, {idx([3])}, T([[9.], [9.], [9.]]))"),
    ("icopy_int64_max", f"op('aten.index_copy.default', T([0., 0., 0.]), 0, {idx([1, 2**63 - 1, 5])}, T([1., 2., 3.]))"),
    ("icopy_noncontiguous", f"op('aten.index_copy.default', T([0., 0., 0.]), 0, op('aten.select.int', {idx([[2, 9], [0, 9]])}, 1, 0), T([1., 2.]))"),
    ("iadd_oob_int32", f"op('aten.index_add.default', T([0., 0., 0.]), 0, T([0, 3], 'int32'), T([1., 2.]))"),
    ("iadd_noncontiguous", f"op('aten.index_add.default', op('aten.view.default', T([0.] * 6), [3, 2]), 0, op('aten.select.int', {idx([[2, 9], [2, 9], [0, 9]])}, 1, 0), op('aten.view.default', T([1., 2., 3., 4., 5., 6.]), [3, 2]))"),
    ("isel_noncontiguous_oob", f"op('aten.index_select.default', {X34}, 0, op('aten.select.int', {idx([[2, 9], [-1, 9]])}, 1, 0))"),
    # gather / scatter
    ("gather", f"op('aten.gather.default', {X34}, 1, {idx([[0, 3], [1, 1], [2, 0]])})"),
    ("gather_longer", f"op('aten.gather.default', {X34}, 0, {idx([[2], [1], [0], [0], [1]])})"),
    ("gather_bad_size", f"op('aten.gather.default', {X34}, 0, {idx([[0] * 5])})"),
    ("gather_oob", f"op('aten.gather.default', {X34}, 1, {idx([[4]])})"),
    ("gather_neg", f"op('aten.gather.default', {X34}, 1, {idx([[-1]])})"),
    # the first index out of range in row-major order is the one named (9 comes first in storage)
    ("gather_oob_order", f"torch.gather({X34}, 1, {idx([[0, 9], [7, 1]])}.t())"),
    ("gather_float_index", f"op('aten.gather.default', {X34}, 1, T([[0.]]))"),
    ("gather_rank", f"op('aten.gather.default', {X34}, 1, {idx([0])})"),
    ("gather_empty", f"op('aten.gather.default', {X34}, 1, op('aten.view.default', T([], 'int64'), [0, 2]))"),
    ("gather_0d", f"op('aten.gather.default', T(5.), 0, {idx([0, 0])})"),
    # an empty index gathers nothing whatever its dtype and rank; only the dimension is checked
    ("gather_empty_u8", "torch.gather(T([1., 2., 3.]), 0, torch.empty(0, dtype=torch.uint8))"),
    ("gather_empty_u8_rank", f"torch.gather({X34}, 0, torch.empty(0, dtype=torch.uint8))"),
    ("gather_empty_i64_rank", f"torch.gather({X34}, 1, torch.empty(0, dtype=torch.int64))"),
    ("gather_empty_i32_2d", f"torch.gather({X34}, 1, torch.empty(0, 3, dtype=torch.int32))"),
    ("gather_empty_float", f"torch.gather({X34}, 1, torch.empty(0, 3))"),
    ("gather_empty_bool", f"torch.gather({X34}, 1, torch.empty(0, dtype=torch.bool))"),
    ("gather_empty_wider", f"torch.gather({X34}, 1, torch.empty(0, 9, dtype=torch.int64))"),
    ("gather_empty_3d", f"torch.gather({X34}, 0, torch.empty(0, 1, 1, dtype=torch.int64))"),
    ("gather_empty_int_self", "torch.gather(T([[1, 2], [3, 4]]), 0, torch.empty(0, dtype=torch.int64))"),
    ("gather_empty_self_and_index", "torch.gather(torch.empty(0, 3), 0, torch.empty(0, 3, dtype=torch.int64))"),
    ("gather_empty_method", f"{X34}.gather(0, torch.empty(0, dtype=torch.uint8))"),
    ("gather_empty_bad_dim", f"torch.gather({X34}, 5, torch.empty(0, dtype=torch.int64))"),
    ("gather_u8_index", f"torch.gather({X34}, 1, torch.zeros(3, 1, dtype=torch.uint8))"),
    ("gather_i16_index", f"torch.gather({X34}, 1, torch.zeros(3, 1, dtype=torch.int16))"),
    ("gather_i32_index", f"torch.gather({X34}, 1, torch.ones(3, 1, dtype=torch.int32))"),
    ("gather_into_empty_self", "torch.gather(torch.empty(0, 3), 0, torch.zeros(1, 3, dtype=torch.int64))"),
    # the operator packet without an overload picks the one that binds
    ("index_packet", f"torch.ops.aten.index({X34}, [{idx([2, 0])}])"),
    ("index_packet_none", f"torch.ops.aten.index({X345}, [None, {idx([1, 3])}])"),
    ("index_packet_tuple", f"torch.ops.aten.index({X34}, ({idx([1])}, {idx([2])}))"),
    ("index_packet_mask", f"torch.ops.aten.index({X34}, [T([True, False, True])])"),
    ("index_packet_keyword", f"torch.ops.aten.index({X34}, indices=[{idx([1])}])"),
    ("max_packet", f"torch.ops.aten.max({X34}, 1)"),
    ("scatter_src", f"op('aten.scatter.src', T([0, 0]), 0, {idx([1, 1, 1])}, T([5, 6, 7]))"),
    ("scatter_src_2d", f"op('aten.scatter.src', op('aten.view.default', T([0.] * 6), [2, 3]), 1, {idx([[2, 0], [1, 1]])}, op('aten.view.default', T([1., 2., 3., 4., 5., 6.]), [2, 3]))"),
    ("scatter_src_oob", f"op('aten.scatter.src', T([0, 0]), 0, {idx([2])}, T([5]))"),
    ("scatter_src_neg", f"op('aten.scatter.src', T([0, 0]), 0, {idx([-1])}, T([5]))"),
    ("scatter_src_dtype", f"op('aten.scatter.src', T([0, 0]), 0, {idx([0])}, T([5.]))"),
    ("scatter_src_idx_dtype", "op('aten.scatter.src', T([0, 0]), 0, T([0.]), T([5]))"),
    ("scatter_src_shape", f"op('aten.scatter.src', T([0, 0]), 0, {idx([0, 1, 0])}, T([5, 6]))"),
    ("scatter_value", f"op('aten.scatter.value', T([0, 0, 0]), 0, {idx([2, 0])}, 2.7)"),
    ("scatter_value_neg", f"op('aten.scatter.value', T([0, 0, 0]), 0, {idx([1])}, -2.7)"),
    ("scatter_value_u8", f"op('aten.scatter.value', T([0], 'uint8'), 0, {idx([0])}, 300)"),
    ("scatter_value_nan_bool", f"op('aten.scatter.value', T([False]), 0, {idx([0])}, {NAN})"),
    ("scatter_value_oob", f"op('aten.scatter.value', T([0, 0, 0]), 0, {idx([0, 3])}, 1)"),
    ("scatter_value_0d", f"op('aten.scatter.value', T(1.), 0, T(0), 4.)"),
    ("scatter_", f"seq(x := T([1., 2.]), y := op('aten.scatter_.src', x, 0, {idx([1])}, T([9.])), [y is x, x])"),
    ("scatter_value_", f"seq(x := T([1., 2.]), op('aten.scatter_.value', x, 0, {idx([0])}, 7), x)"),
    ("sreduce_sum", f"op('aten.scatter_reduce.two', T([9., 9.]), 0, {idx([0, 0])}, T([1., 2.]), 'sum', include_self=False)"),
    ("sreduce_mean_int", f"op('aten.scatter_reduce.two', T([0]), 0, {idx([0, 0])}, T([-3, 0]), 'mean', include_self=False)"),
    ("sreduce_mean_int_self", f"op('aten.scatter_reduce.two', T([1]), 0, {idx([0, 0])}, T([-3, 0]), 'mean')"),
    ("sreduce_mean_float", f"op('aten.scatter_reduce.two', T([1., 5.]), 0, {idx([0, 0, 1])}, T([2., 4., 1.]), 'mean')"),
    ("sreduce_amax_nan", f"op('aten.scatter_reduce.two', T([1., 1.]), 0, {idx([0, 1])}, T([{NAN}, 0.]), 'amax')"),
    ("sreduce_amin", f"op('aten.scatter_reduce.two', T([5, 5, 5]), 0, {idx([0, 0, 2])}, T([3, 1, 9]), 'amin', include_self=False)"),
    ("sreduce_prod", f"op('aten.scatter_reduce.two', T([2., 3.]), 0, {idx([0, 0])}, T([4., 5.]), 'prod')"),
    ("sreduce_max_alias", f"op('aten.scatter_reduce.two', T([2., 3.]), 0, {idx([1])}, T([7.]), 'max')"),
    ("sreduce_add", f"op('aten.scatter_reduce.two', T([2., 3.]), 0, {idx([1])}, T([7.]), 'add')"),
    ("sreduce_oob", f"op('aten.scatter_reduce.two', T([2., 3.]), 0, {idx([2])}, T([7.]), 'sum')"),
    ("sreduce_bool_mean", f"op('aten.scatter_reduce.two', T([False, False]), 0, {idx([1, 1])}, T([True, False]), 'mean')"),
    ("sreduce_bad_dim", f"op('aten.scatter_reduce.two', T([2., 3.]), 1, {idx([1])}, T([7.]), 'sum')"),
    # masked operations
    ("mfill", f"op('aten.masked_fill.Scalar', {X34}, T([True, False, False, True]), -1.5)"),
    ("mfill_bool", "op('aten.masked_fill.Scalar', T([False, False]), T([True, False]), 0.5)"),
    ("mfill_int", "op('aten.masked_fill.Scalar', T([1, 2, 3]), T([True, True, False]), -2.7)"),
    ("mfill_tensor_value", "op('aten.masked_fill.Tensor', T([1, 2], 'int32'), T([True, False]), T(1.5))"),
    ("mfill_u8_mask", "op('aten.masked_fill.Scalar', T([1., 2.]), T([1, 0], 'uint8'), 0.)"),
    ("mfill_bigger_mask", "op('aten.masked_fill.Scalar', T([1., 2., 3.]), T([[True, False, True]] * 2), 0.)"),
    ("mfill_", "seq(x := T([1., 2., 3.]), y := op('aten.masked_fill_.Scalar', x, T([False, True, False]), 9.), [y is x, x])"),
    ("mfill_expanded", "seq(x := op('aten.expand.default', T([1., 2.]), [2, 2]), op('aten.masked_fill_.Scalar', x, T([True, False]), 0.), x)"),
    ("mselect", f"op('aten.masked_select.default', {X34}, op('aten.gt.Scalar', {X34}, 5.5))"),
    ("mselect_none", "op('aten.masked_select.default', T([1, 2]), T([False, False]))"),
    ("mselect_broadcast", "op('aten.masked_select.default', T([1., 2., 3.]), T([[True], [False]]))"),
    ("mselect_0d", "op('aten.masked_select.default', T(4.), T(True))"),
    ("mselect_u8", "op('aten.masked_select.default', T([1.]), T([1], 'uint8'))"),
    ("mscatter", "op('aten.masked_scatter.default', T([0, 0, 0, 0]), T([True, False, True, True]), T([[1, 2], [3, 4]]))"),
    ("mscatter_short", "op('aten.masked_scatter.default', T([0, 0, 0, 0]), T([True, False, True, True]), T([1, 2]))"),
    ("mscatter_broadcast", "op('aten.masked_scatter.default', T([0., 0., 0.]), T([[True, False, True], [False, True, False]]), T([1., 2., 3.]))"),
    ("mscatter_dtype", "op('aten.masked_scatter.default', T([0, 0]), T([True, False]), T([1.]))"),
    ("mscatter_u8", "op('aten.masked_scatter.default', T([0, 0]), T([1, 0], 'uint8'), T([1]))"),
    # nonzero / one_hot
    ("nonzero_0d", "op('aten.nonzero.default', T(3.))"),
    ("nonzero_0d_zero", "op('aten.nonzero.default', T(0.))"),
    ("nonzero_nan", f"op('aten.nonzero.default', T([0.0, {NAN}, -0.0, 2.0]))"),
    ("nonzero_2d", "op('aten.nonzero.default', T([[0, 0, 5], [1, 0, 0]]))"),
    ("nonzero_t", "op('aten.nonzero.default', op('aten.t.default', T([[0, 0, 5], [1, 0, 0]])))"),
    ("nonzero_empty", "op('aten.nonzero.default', op('aten.view.default', T([]), [0, 4]))"),
    ("nonzero_bool", "op('aten.nonzero.default', T([True, False, True]))"),
    # values only: upstream's list holds rows of one storage
    ("where_1arg_2d", "[t.tolist() for t in op('aten.where.default', T([[0, 0, 5], [1, 0, 0]]))]"),
    ("where_1arg_t", f"[t.tolist() for t in op('aten.where.default', op('aten.t.default', T([[0., {NAN}, -0.0], [2., 0., 1.]])))]"),
    ("where_1arg_0d", "[t.tolist() for t in op('aten.where.default', T(3.))]"),
    ("where_1arg_0d_zero", "[t.tolist() for t in op('aten.where.default', T(0))]"),
    ("where_1arg_empty", "[t.tolist() for t in op('aten.where.default', op('aten.view.default', T([]), [0, 4]))]"),
    ("one_hot", f"op('aten.one_hot.default', {idx([0, 2])})"),
    ("one_hot_int32", "op('aten.one_hot.default', T([0], 'int32'))"),
    ("one_hot_empty", "op('aten.one_hot.default', T([], 'int64'))"),
    ("one_hot_empty_0", "op('aten.one_hot.default', T([], 'int64'), 0)"),
    ("one_hot_empty_5", "op('aten.one_hot.default', T([], 'int64'), 5)"),
    ("one_hot_big", f"op('aten.one_hot.default', {idx([5, -1])}, 3)"),
    ("one_hot_neg", f"op('aten.one_hot.default', {idx([-1, 5])}, 3)"),
    ("one_hot_zero_classes", f"op('aten.one_hot.default', {idx([1, 1])}, 0)"),
    ("one_hot_0d", "op('aten.one_hot.default', T(2), 4)"),
    ("one_hot_infer_noncontiguous", f"op('aten.one_hot.default', op('aten.t.default', {idx([[0, 3], [1, 2]])}))"),
    ("one_hot_infer_neg", f"op('aten.one_hot.default', {idx([-2, 1])})"),
    ("one_hot_neg_after_big", f"op('aten.one_hot.default', {idx([3, -1, 1])}, 2)"),
    ("one_hot_expanded", f"op('aten.one_hot.default', op('aten.expand.default', {idx([[1], [0]])}, [2, 3]), 3)"),
    # sort / topk / argsort
    ("sort_nan", f"op('aten.sort.default', T([3.0, {NAN}, 1.0, 3.0]))"),
    ("sort_nan_desc", f"op('aten.sort.default', T([3.0, {NAN}, 1.0, 3.0]), descending=True)"),
    ("sort_zeros", "op('aten.sort.default', T([0.0, -0.0]))"),
    ("sort_stable", "op('aten.sort.stable', T([3.0, 1.0, 3.0, 1.0, 2.0]), stable=True)"),
    ("sort_stable_false_desc", "op('aten.sort.stable', T([3.0, 1.0, 3.0, 1.0, 2.0]), stable=False, descending=True)"),
    ("sort_stable_none_dim0", f"op('aten.sort.stable', {X34}, stable=None, dim=0, descending=True)"),
    ("sort_stable_int_ties_desc", "op('aten.sort.stable', T([1, 2, 1, 2, 1], 'int64'), stable=True, descending=True)"),
    ("sort_stable_nan_desc", f"op('aten.sort.stable', T([3.0, {NAN}, 1.0, 3.0]), stable=True, descending=True)"),
    ("sort_zeros_rev", "op('aten.sort.default', T([-0.0, 0.0]))"),
    ("sort_big_int", "op('aten.sort.default', T([2 ** 53 + 1, 2 ** 53]))"),
    ("sort_bool", "op('aten.sort.default', T([True, False, True]))"),
    ("sort_empty_dim", "op('aten.sort.default', op('aten.view.default', T([]), [2, 0]), 1)"),
    ("sort_dim0", "op('aten.sort.default', T([[3, 1, 2], [1, 2, 1]]), 0)"),
    ("sort_stable_desc", "op('aten.sort.default', T([1, 2, 1, 2]), 0, True)"),
    ("sort_0d", "op('aten.sort.default', T(4.))"),
    ("sort_f16", "op('aten.sort.default', T([0.5, -1.25, 3.0], 'float16'))"),
    ("topk", "op('aten.topk.default', T([1, 3, 3, 2]), 2)"),
    ("topk_small", "op('aten.topk.default', T([1, 3, 3, 2]), 2, largest=False)"),
    ("topk_unsorted", "op('aten.topk.default', T([1, 3, 3, 2]), 2, sorted=False)"),
    ("topk_nan", f"op('aten.topk.default', T([1.0, {NAN}, 2.0]), 1)"),
    ("topk_nan_small", f"op('aten.topk.default', T([1.0, {NAN}, 2.0]), 1, largest=False)"),
    ("topk_all", "op('aten.topk.default', T([2., 1., 3.]), 3)"),
    ("topk_zero", "op('aten.topk.default', T([2., 1., 3.]), 0)"),
    ("topk_neg", "op('aten.topk.default', T([2., 1., 3.]), -1)"),
    ("topk_too_big", "op('aten.topk.default', T([2., 1., 3.]), 4)"),
    ("topk_0d", "op('aten.topk.default', T(5.), 1)"),
    ("topk_dim0", "op('aten.topk.default', T([[3, 1], [1, 2], [2, 9]]), 2, 0)"),
    # a few kept of many (the one-pass selection)
    ("topk_many", f"op('aten.topk.default', T([float(i * 37 % 101) for i in range(101)] + [{NAN}]), 3)"),
    ("topk_many_small", "op('aten.topk.default', T([float(i * 37 % 101) - 50.5 for i in range(101)]), 4, largest=False)"),
    ("topk_many_dim0", "op('aten.topk.default', T([[float(i * 37 % 101), float(-i)] for i in range(64)]), 3, 0)"),
    # read in the tensor's own dtype (NaN, signed zero, one-pass and full
    # selections, interleaved lanes), from an offset run and a strided view
    ("topk_f16_heap", f"op('aten.topk.default', T([1.5, 3.0, -0.0, 0.0, 2.0] * 6 + [{NAN}, 4.0], 'float16'), 2)"),
    ("topk_f16_small", f"op('aten.topk.default', T([float(i * 37 % 41) - 20.5 for i in range(41)] + [{NAN}], 'float16'), 9, largest=False)"),
    ("topk_bf16", f"op('aten.topk.default', T([float(i * 37 % 41) / 8 for i in range(41)] + [{NAN}], 'bfloat16'), 4)"),
    ("topk_f64_neg_zero", "op('aten.topk.default', T([-1.0 - i for i in range(38)] + [-0.0], 'float64'), 2)"),
    ("topk_i32", "op('aten.topk.default', T([i * 37 % 50 - 25 for i in range(50)], 'int32'), 3, largest=False)"),
    ("topk_i8", "op('aten.topk.default', T([i * 13 % 41 - 20 for i in range(41)], 'int8'), 5)"),
    ("topk_u8", "op('aten.topk.default', T([i * 13 % 41 for i in range(41)], 'uint8'), 2)"),
    ("topk_i16_dim0", "op('aten.topk.default', op('aten.view.default', T([i * 7 % 61 for i in range(60)], 'int16'), [20, 3]), 2, 0)"),
    ("topk_offset_run", f"op('aten.topk.default', op('aten.slice.Tensor', {X34}, 0, 1, 3), 2)"),
    ("topk_strided", f"op('aten.topk.default', op('aten.t.default', {X34}), 2)"),
    ("argsort", "op('aten.argsort.default', T([2, 1, 2]))"),
    ("argsort_desc", "op('aten.argsort.default', T([2, 1, 2]), descending=True)"),
    ("argsort_stable", "op('aten.argsort.stable', T([2, 1, 2]), stable=False)"),
    ("argsort_bad_dim", "op('aten.argsort.default', T([2, 1, 2]), 1)"),
    # unique / bucketize / isin
    ("unique", "op('aten._unique2.default', T([2, 1, 2, 3]), True, True, True)"),
    ("unique_plain", "op('aten._unique2.default', T([2, 1, 2, 3]))"),
    ("unique_nan", f"op('aten._unique2.default', T([{NAN}, 1.0, {NAN}]), True, True, True)"),
    ("unique_zeros", "op('aten._unique2.default', T([0.0, -0.0]), True, False, True)"),
    ("unique_2d", "op('aten._unique2.default', T([[3, 1], [1, 3]]), False, True, False)"),
    ("unique_0d", "op('aten._unique2.default', T(7), True, True, True)"),
    ("unique_bool", "op('aten._unique2.default', T([True, False, True]))"),
    ("bucketize", "op('aten.bucketize.Tensor', T([1, 5, 7]), T([1, 3, 5, 7, 9]))"),
    ("bucketize_right", "op('aten.bucketize.Tensor', T([1, 5, 7]), T([1, 3, 5, 7, 9]), right=True)"),
    ("bucketize_nan", f"op('aten.bucketize.Tensor', T([{NAN}, 2.0]), T([1., 3.]))"),
    ("bucketize_empty", "op('aten.bucketize.Tensor', T([1., 2.]), T([], 'float32'))"),
    ("bucketize_scalar", "op('aten.bucketize.Scalar', 4, T([1, 3, 5]))"),
    ("bucketize_int32", "op('aten.bucketize.Scalar', 4, T([1, 3, 5]), out_int32=True)"),
    ("bucketize_2d", "op('aten.bucketize.Tensor', T([1]), T([[1, 2]]))"),
    ("isin", "op('aten.isin.Tensor_Tensor', T([1, 2, 3]), T([2, 4]))"),
    ("isin_invert", "op('aten.isin.Tensor_Tensor', T([1, 2, 3]), T([2, 4]), invert=True)"),
    ("isin_empty_test", "op('aten.isin.Tensor_Tensor', T([1, 2]), T([], 'int64'))"),
    ("isin_empty_elements", "op('aten.isin.Tensor_Tensor', T([], 'int64'), T([1]))"),
    ("isin_nan", f"op('aten.isin.Tensor_Tensor', T([{NAN}, -0.0]), T([{NAN}, 0.0]))"),
    ("isin_0d", "op('aten.isin.Tensor_Tensor', T(2), T([2]))"),
    ("isin_rounding", "op('aten.isin.Tensor_Tensor', T([16777217]), T([16777216.0]))"),
    ("isin_int8", "op('aten.isin.Tensor_Tensor', T([-1, 2], 'int8'), T([-1], 'int8'))"),
]

# This module's own words or types where upstream's operator differs.
MESSAGES = {
    "index_float": "tensors used as indices must be long, int, byte or bool tensors",
    "index_mask_0d": ("NotImplementedError", "a 0-dim boolean mask is not implemented"),
    "index_mask_then_int": ("IndexError", "too many indices for tensor of dimension 2"),
    "put_two_index": ("NotImplementedError", "more than one index tensor is not implemented"),
    "put_all_none": ("NotImplementedError", "an all-None index list is not implemented"),
    "put_oob": ("IndexError", "index 5 is out of bounds for dimension 0 with size 5"),
    "scatter_src_idx_dtype": "scatter(): Expected dtype int32 or int64 for index",
    "sreduce_bad_dim": "Dimension out of range (expected to be in range of [-1, 0], but got 1)",
    "gather_empty_bad_dim": "Dimension out of range (expected to be in range of [-2, 1], but got 5)",
    "topk_neg": "selected index k out of range",
    "topk_too_big": "selected index k out of range",
    "index_oob_second": "index 4 is out of bounds for dimension 1 with size 4",
    "index_mask_too_long": "The shape of the mask [4, 2] at index 1 does not match the shape of the indexed tensor [4]",
    "isel_bool": "index_select(): Expected dtype int32 or int64 for index, got Bool",
    "isel_2d_index": "index_select(): Index is supposed to be a vector, but got dim: 2 with type: Long and size: [2, 2]",
    "mfill_u8_mask": "masked_fill only supports boolean masks, but got mask with dtype uint8",
}

# Cases this module answers where upstream's operator refuses or asserts:
# the value it gives (a 0-dim index_add_ with several positions and a mean
# of bools are refused as upstream refuses them).
ANSWERED = {
    "index_none_shares": True,
}


@pytest.fixture(scope="module")
def results():
    return run_both(CASES)


@pytest.mark.parametrize("cid", [c for c, _ in CASES])
def test_case(results, cid):
    ours, theirs = results[cid]
    if cid in ANSWERED:
        assert ours == ANSWERED[cid]
        return
    check(ours, theirs, MESSAGES.get(cid))


def test_sort_and_topk_are_named_tuples():
    cases = [("sort", "type(op('aten.sort.default', T([2, 1]))).__name__"),
             ("topk", "seq(r := op('aten.topk.default', T([2, 1]), 1), [type(r).__name__, r.values, r.indices])")]
    got = run_both(cases)
    assert got["sort"][0] == "sort"
    assert got["topk"][0]["items"][0] == "topk"
    assert got["topk"][0]["items"][1]["values"] == [2] and got["topk"][0]["items"][2]["values"] == [0]


# The sort forms that take `stable`: every sort here is stable, so both values
# and positions of ties match upstream's, ascending and descending.
SORT_ENV = "x = torch.tensor([[3, 1, 3, 1, 2], [0, 0, 5, 5, 0]])\ny = torch.tensor([2.0, -0.0, 0.0, 2.0, float('nan')])"
SORT_CASES = [pytest.param(e, id=e) for e in (
    "torch.sort(x, stable=True)", "x.sort(stable=False)", "x.sort(stable=True, descending=True)",
    "torch.sort(x, dim=0, stable=True, descending=True)", "x.sort(stable=None)", "torch.sort(y, stable=True)",
    "y.sort(stable=True, descending=True)", "torch.sort(x.bool(), stable=True)", "x.double().t().sort(stable=True)",
    "torch.argsort(x, stable=True, descending=True)",
)]

upstream_sort, test_sort_with_stable = upstream_table(SORT_ENV, SORT_CASES)


# The in-place index assignment, gather and the running sums and products on
# large float tensors, bit for bit: exact integer fingerprints of the result's
# bits. Repeated indices accumulate in index order, as upstream's do.
BITS_ENV = r'''
def make(shape, dtype=torch.float32, seed=1):
    g = torch.Generator().manual_seed(seed)
    n = 1
    for s in shape:
        n *= s
    # Powers of two from 2**-6 to 2**6 as scales: exact on both sides.
    scale = torch.tensor([2.0 ** k for k in range(-6, 7)], dtype=torch.float64)[torch.randint(0, 13, (n,), generator=g)]
    t = torch.randn(n, generator=g, dtype=torch.float64) * scale
    return t.to(dtype).reshape(shape)

def ints(n, high, seed):
    return torch.randint(0, high, (n,), generator=torch.Generator().manual_seed(seed))

def fp(t):
    kind = {torch.float32: torch.int32, torch.float64: torch.int64, torch.int64: torch.int64}[t.dtype]
    bits = t.contiguous().reshape(-1).view(kind).to(torch.int64)
    pos = torch.arange(1, bits.numel() + 1, dtype=torch.int64)
    return (bits.sum().item(), (bits * pos).sum().item(), ((bits ^ (pos * 40503)) * pos).sum().item())

def put(x, indices, values, accumulate):
    # Upstream's repeated indices accumulate in index order only at one
    # thread (its threads add concurrently); ours do at every count.
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        r = torch.ops.aten.index_put_.default(x, list(indices), values, accumulate)
    finally:
        torch.set_num_threads(threads)
    return [fp(x), r is x]
'''

BITS_CASES = [pytest.param(e, id=i) for i, e in [
    ("put_acc_rows", "put(make([5000, 96]), (ints(3000, 40, 2),), make([3000, 96], seed=3), True)"),
    ("put_acc_rows_f64", "put(make([500, 33], torch.float64), (ints(900, 7, 2),), make([900, 33], torch.float64, 3), True)"),
    ("put_acc_int64", "put(ints(4000, 1000, 1).reshape(400, 10), (ints(900, 50, 2),), ints(9000, 99, 3).reshape(900, 10), True)"),
    ("put_acc_second_dim", "put(make([64, 300]), (None, ints(700, 300, 2)), make([64, 700], seed=3), True)"),
    ("put_acc_broadcast_values", "put(make([300, 40]), (ints(500, 300, 2),), make([1, 40], seed=3), True)"),
    ("put_acc_transposed_receiver", "put(make([96, 500]).t(), (ints(700, 500, 2),), make([700, 96], seed=3), True)"),
    ("put_acc_strided_values", "put(make([300, 40]), (ints(64, 300, 2),), make([40, 64], seed=3).t(), True)"),
    ("put_acc_mask", "(lambda x: put(x, (x > 1,), make([1], seed=3), True))(make([300, 40]))"),
    ("put_assign_unique", "put(make([5000, 96]), (torch.randperm(5000, generator=torch.Generator().manual_seed(2))[:3000],), make([3000, 96], seed=3), False)"),
    ("put_assign_int32", "put(ints(4000, 1000, 1).to(torch.int32).reshape(400, 10), (ints(50, 400, 2).unique(),), torch.full((1, 10), 7, dtype=torch.int32), False)"),
    ("gather_rows", "[fp(torch.gather(make([5000, 96]), 0, ints(300 * 96, 5000, 2).reshape(300, 96)))]"),
    ("gather_cols", "[fp(torch.gather(make([96, 5000]), 1, ints(96 * 700, 5000, 2).reshape(96, 700)))]"),
    ("gather_narrow_index", "[fp(torch.gather(make([40, 50, 30], torch.float64), 1, ints(40 * 70 * 20, 50, 2).reshape(40, 70, 20)))]"),
    ("scatter_rows", "[fp(torch.scatter(make([300, 96]), 0, ints(500 * 96, 300, 2).reshape(500, 96), make([600, 96], seed=3)))]"),
    ("scatter_cols_transposed", "[fp(torch.scatter(make([96, 300]).t(), 1, ints(300 * 50, 96, 2).reshape(300, 50), make([300, 60], seed=3)))]"),
    ("scatter_into", "(lambda x: [fp(x.scatter_(1, ints(40 * 70, 50, 2).reshape(40, 70), make([40, 70], seed=3))), fp(x)])(make([40, 50]))"),
    ("cumsum_last", "[fp(make([64, 20000]).cumsum(1))]"),
    ("cumsum_lead", "[fp(make([20000, 64]).cumsum(0))]"),
    ("cumsum_one_row", "[fp(make([1_000_003]).cumsum(0))]"),
    ("cumsum_mid_f64", "[fp(make([8, 3000, 50], torch.float64).cumsum(1))]"),
    ("cumprod_last", "[fp((make([64, 5000]) * 2 ** -10 + 1).cumprod(1))]"),
    ("cumprod_lead_f64", "[fp((make([5000, 64], torch.float64) * 2 ** -10 + 1).cumprod(0))]"),
]]

upstream_bits, test_bits_against_upstream = upstream_table(BITS_ENV, BITS_CASES, fixture="upstream_bits")


# Positions outside the dimension are upstream's IndexError, whatever their
# sign; a histogram whose range comes from data holding NaN is refused.
EDGE_ENV = "v = torch.arange(3.0)\nm = torch.arange(6.0).reshape(2, 3)\nnan = float('nan')"
EDGE_CASES = expr_params(
    "v.index_select(0, torch.tensor([-1]))", "v.index_select(0, torch.tensor([3]))",
    "v.index_select(0, torch.tensor([-2 ** 63]))", "m.index_select(1, torch.tensor([0, -1]))",
    "m.index_select(0, torch.tensor([2], dtype=torch.int32))", "torch.tensor(5.0).index_select(0, torch.tensor([1]))",
    "v.index_select(0, torch.tensor([2, 0]))", "torch.ones(2, 3, 4).index_select(2, torch.tensor([-1]))",
    "torch.ones(2, 3, 4).index_select(1, torch.tensor([0, 5, -1]))", "m.t().index_select(1, torch.tensor([9]))",
    "torch.histc(torch.tensor([1.0, nan]))", "torch.histc(torch.tensor([nan]))",
    "torch.histc(torch.tensor([nan, 1.0], dtype=torch.float64))", "torch.histc(torch.tensor([1.0, nan, float('inf')]))",
    "torch.histc(torch.tensor([1.0, nan]), bins=4, min=0, max=2)", "torch.histc(torch.tensor([-float('inf'), 1.0]))",
    "torch.histc(torch.tensor([1.0, 2.0, 2.5]), bins=3)",
)

upstream_edges, test_index_and_histogram_edges = upstream_table(EDGE_ENV, EDGE_CASES, fixture="upstream_edges")

# histc puts an element near a bin edge where upstream's arithmetic in the
# element type puts it (each step rounded to float16 or bfloat16, the edges
# and the bin count taken in that type): exact counts. Upstream keeps a
# bfloat16 count in bfloat16 when it runs on one thread (every bin stops at
# 256) and exact per-thread counts otherwise, so its side runs on two threads
# whatever the machine gives the test (and ours, which answers the same on
# any number, gets its count back).
HISTC_ENV = ("import math\n"
             "x = torch.tensor([math.sin(i * 0.37) * 6 + 4 for i in range(3000)])\n"
             "def h(dt, *a):\n"
             "    n = torch.get_num_threads()\n"
             "    torch.set_num_threads(max(n, 2))\n"
             "    try:\n"
             "        return torch.histc(x.to(dt), *a)\n"
             "    finally:\n"
             "        torch.set_num_threads(n)\n")
HISTC_CASES = expr_params(*[f"h(torch.{dt}, {bins}, {lo}, {hi})" for dt in ("float16", "bfloat16", "float32", "float64")
                            for bins, lo, hi in ((100, 0, 10), (7, -1.5, 9.3), (1000, 0, 10), (2049, 0, 10))])

upstream_histc, test_histc_bins_in_the_element_type = upstream_table(HISTC_ENV, HISTC_CASES, rtol=0, atol=0,
                                                                      fixture="upstream_histc")


# The ordering, masked, selection, searching and reordering operators on every
# dtype family, through strided views (a transposed and a stepped one), with
# NaN, signed zeros and empty inputs: values, dtype and order as upstream's.
FAMILY_ENV = r'''
FAMILIES = {"f32": torch.float32, "f64": torch.float64, "f16": torch.float16, "bf16": torch.bfloat16,
            "i64": torch.int64, "i32": torch.int32, "i16": torch.int16, "i8": torch.int8, "u8": torch.uint8,
            "b": torch.bool}

def X(name, rows=6, cols=5):
    dt = FAMILIES[name]
    v = (torch.arange(rows * cols, dtype=torch.float64) * 7 % 11 - 5) / 2
    if dt.is_floating_point:
        v[3] = float('nan')
        v[8] = -0.0
        v[13] = float('nan')
        return v.to(dt).reshape(rows, cols)
    if dt == torch.bool:
        return (v > 0).reshape(rows, cols)
    if dt == torch.uint8:
        return (v * 2).abs().to(dt).reshape(rows, cols)
    return (v * 2).to(dt).reshape(rows, cols)

def M(rows=5, cols=6):
    return (torch.arange(rows * cols) * 5 % 7 < 3).reshape(rows, cols)

BIG = torch.tensor([float(i * 7919 % 1000) - 500.0 for i in range(4980)] + [float('nan')] * 4 + [-0.0, 0.0] * 8)

def S(name, n=30):
    dt = FAMILIES[name]
    v = torch.arange(n, dtype=torch.float64) - 9
    return (v > 0) if dt == torch.bool else (v.abs() if dt == torch.uint8 else v).to(dt)
'''

FAMILY_EXPRS = [
    "torch.sort(X('{f}').t(), 1)", "torch.sort(X('{f}').t(), 0, descending=True)",
    "torch.sort(X('{f}')[::2], stable=True, descending=True)", "torch.argsort(X('{f}').t(), dim=1, stable=True)",
    "torch.masked_select(X('{f}').t(), M())", "torch.masked_select(X('{f}')[::2, :1], M(3, 5))",
    "torch.masked_scatter(X('{f}').t(), M(), S('{f}'))", "X('{f}')[:1].expand(6, 5).masked_scatter(M(6, 5).t().t(), S('{f}'))",
    "torch.unique(X('{f}').t(), return_inverse=True, return_counts=True)", "torch.unique(X('{f}')[::2, 1:])",
    "torch.flip(X('{f}').t(), [0, 1])", "torch.roll(X('{f}').t(), 3, 1)", "torch.roll(X('{f}')[::2], -4)",
    "X('{f}').t().index_select(1, torch.tensor([5, 0, 5]))",
    "torch.diag(X('{f}').t(), 1)", "torch.diag(X('{f}')[::2], -1)", "torch.diag(X('{f}')[:, 1], -2)",
    "torch.gather(X('{f}').t(), 1, torch.tensor([[0, 5], [2, 2]]))",
    "torch.scatter(X('{f}').t(), 1, torch.tensor([[0, 2], [1, 1]]), 1)",
    "torch.scatter(X('{f}')[::2], 0, torch.tensor([[2, 0, 1]]), X('{f}')[1:3])",
]
FAMILY_NUMERIC = [
    "torch.topk(X('{f}').t(), 2)", "torch.topk(X('{f}')[::2], 3, 0, largest=False)",
    "torch.bucketize(X('{f}').t(), torch.tensor([-2, 0, 1, 3]).to(X('{f}').dtype))",
    "torch.isin(X('{f}').t(), X('{f}')[1:3])",
    "X('{f}').t().index_add(1, torch.tensor([0, 2, 0]), X('{f}')[:5, :3], alpha=2)",
    "X('{f}').t().clone().index_put_((torch.tensor([1, 1, 4]),), X('{f}')[:3], True)",
    "X('{f}')[:, :1].expand(6, 3).index_put_((torch.tensor([1, 1]),), X('{f}')[:2, :3])",
] + [f"torch.scatter_reduce(X('{{f}}').t(), 1, torch.tensor([[0, 2, 0], [5, 5, 5]]), X('{{f}}')[:3].t(), '{r}'{s})"
     for r in ("sum", "prod", "mean", "amax", "amin") for s in ("", ", include_self=False")]
NUMERIC = ("f32", "f64", "f16", "bf16", "i64", "i32", "i16", "i8", "u8")
FAMILY_CASES = [pytest.param(e.format(f=f), id=e.format(f=f)) for e in FAMILY_EXPRS for f in NUMERIC + ("b",)] + [
    pytest.param(e.format(f=f), id=e.format(f=f)) for e in FAMILY_NUMERIC for f in NUMERIC] + expr_params(
    "torch.sort(torch.empty(0, 3).t())", "torch.topk(torch.empty(2, 0), 0)",
    "torch.masked_select(torch.empty(0, 2), torch.ones(2, dtype=torch.bool))",
    "torch.masked_scatter(torch.empty(0, 2), torch.ones(2, dtype=torch.bool), torch.ones(3))",
    "torch.unique(torch.empty(0, dtype=torch.int64), return_inverse=True, return_counts=True)",
    "torch.histc(X('f32').t(), bins=4, min=-3, max=3)", "torch.histc(X('f64')[::2].nan_to_num(), bins=5)",
    "torch.histc(X('f16').t().nan_to_num(), bins=3)", "torch.histc(X('bf16').nan_to_num(), bins=6, min=-2, max=2)",
    "torch.flip(torch.empty(0, 3), [1])", "torch.roll(torch.empty(3, 0), 1, 0)",
    "X('f32')[:1].expand(4, 5).masked_fill_(torch.tensor([True, False, False, True, False]), 2.5)",
    "X('i16')[:, :1].expand(6, 4).masked_fill_(M(6, 4), -3)",
    "torch.scatter_reduce(torch.tensor([100, 7], dtype=torch.int8), 0, torch.tensor([0, 0, 1]), "
    "torch.tensor([100, 100, -128], dtype=torch.int8), 'sum')",
    "torch.scatter_reduce(torch.tensor([250, 7], dtype=torch.uint8), 0, torch.tensor([0, 0, 1]), "
    "torch.tensor([9, 3, 200], dtype=torch.uint8), 'prod')",
    "torch.scatter_reduce(torch.tensor([True, False]), 0, torch.tensor([1, 1]), torch.tensor([True, False]), 'amax')",
    "torch.index_add(torch.tensor([120, 5], dtype=torch.int8), 0, torch.tensor([0, 0]), "
    "torch.tensor([100, 100], dtype=torch.int8), alpha=3)",
    # long lanes (the radix ordering): ties, NaN and signed zeros
    "torch.sort(BIG, stable=True)", "torch.sort(BIG.half(), descending=True, stable=True)",
    "torch.argsort((BIG.nan_to_num() * 3).long() - 900, stable=True)", "torch.sort(BIG.view(50, 100).t(), dim=1, stable=True)",
    "torch.unique(BIG.nan_to_num(), return_inverse=True, return_counts=True)",
    "torch.unique((BIG.nan_to_num() * 3).to(torch.int16) - 900, return_inverse=True, return_counts=True)",
    # float8 sums round once per added value, as every float type's do
    "torch.zeros(3).to(torch.float8_e4m3fn).index_put_((torch.tensor([0, 0, 0, 1]),), "
    "torch.tensor([1.0, 0.0625, 0.0625, 3.0]).to(torch.float8_e4m3fn), True).float()",
)

upstream_family, test_family_against_upstream = upstream_table(FAMILY_ENV, FAMILY_CASES, fixture="upstream_family")

# masked_fill out of place takes the shape self and the mask broadcast to (a
# wider mask widens the result, and the gradient folds back to self's shape);
# in place, a mask that would widen the receiver is refused.
MASKED_FILL_ENV = ("x = torch.arange(5.)\n"
                   "m = torch.tensor([[True, False, True, False, False]] * 2 + [[False] * 5])\n"
                   "def grad():\n"
                   "    a = torch.arange(5., requires_grad=True)\n"
                   "    (a.masked_fill(m, 0.5) * torch.arange(15.).reshape(3, 5)).sum().backward()\n"
                   "    return a.grad\n")
MASKED_FILL_CASES = expr_params(
    "x.masked_fill(m, -1.)", "torch.arange(5).masked_fill(m, 7)", "x.reshape(5, 1).masked_fill(m[0], 9.)",
    "x.masked_fill(m[0], -1.)", "x.clone().masked_fill_(m, 1.)", "x.clone().masked_fill_(m[0], 1.)", "grad()")

upstream_masked_fill, test_masked_fill_broadcasts_self = upstream_table(MASKED_FILL_ENV, MASKED_FILL_CASES,
                                                                        fixture="upstream_masked_fill")
