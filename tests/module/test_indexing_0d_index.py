"""A 0-dim integer tensor as an index, against upstream torch: alone or among
other items it reads as the integer it holds (a select, so a view), in reads,
in writes, in every in-place form through the result and under autograd. A
0-dim bool, uint8 (a mask) or floating tensor is another matter."""
from views_harness import table_test, statements_case


_case = statements_case


X = "x = torch.arange(6.).view(2, 3); t = torch.tensor(1); "
X3 = "x = torch.arange(24.).view(2, 3, 4); t = torch.tensor(1); "
V = "x = torch.arange(5.); t = torch.tensor(3); "
W = "w = torch.arange(1., 7.).view(2, 3).requires_grad_(); y = w * 2; t = torch.tensor(1); "

CASES = [
    # reads: the reproducers, and the view they give
    _case("fill", X + "x[t].fill_(-1); res = x"),
    _case("zero_argmax", X + "x[x.argmax() // 3].zero_(); res = x"),
    _case("view", X + "v = x[t]; res = [v, shares(v, x), v._is_view()]"),
    _case("view_later_write", X + "v = x[t]; x[1, 2] = 9.; res = v"),
    _case("negative", X + "x[torch.tensor(-2)].fill_(7); res = x"),
    _case("vector", V + "v = x[t]; x[3] = 9.; res = [v, v._is_view()]"),
    _case("out_of_range", X + "res = x[torch.tensor(2)]"),
    _case("out_of_range_negative", X + "res = x[torch.tensor(-3)]"),
    _case("second_position", X + "x[:, t].fill_(-1); res = x"),
    _case("ellipsis", X3 + "x[..., t].fill_(-1); res = x"),
    _case("none", X + "v = x[None, t]; v.fill_(-1); res = [v, x]"),
    _case("with_slice", X + "x[t, 1:].fill_(-1); res = x"),
    _case("with_int", X + "x[t, 2].fill_(-1); res = x"),
    _case("two", X + "x[t, torch.tensor(0)].fill_(-1); res = x"),
    _case("with_list", X + "res = x[t, [0, 2]]"),
    _case("with_tensor", X + "res = x[torch.tensor([1, 0]), t]"),
    _case("split_advanced", X3 + "res = x[t, :, [0, 1]]"),
    _case("split_advanced_last", X3 + "res = x[[0, 1], :, t]"),
    # index dtypes: every integer one selects; uint8 and bool are masks
    _case("int8", X + "x[torch.tensor(1, dtype=torch.int8)].fill_(-1); res = x"),
    _case("int16", X + "x[torch.tensor(1, dtype=torch.int16)].fill_(-1); res = x"),
    _case("int32", X + "x[torch.tensor(-1, dtype=torch.int32)].fill_(-1); res = x"),
    _case("uint32", X + "x[torch.tensor(1, dtype=torch.uint32)].fill_(-1); res = x"),
    _case("uint8_mask", X + "res = x[torch.tensor(1, dtype=torch.uint8)]"),
    _case("bool_mask", X + "res = x[torch.tensor(True)]"),
    _case("float", X + "res = x[torch.tensor(1.)]"),
    # every in-place form through the result
    _case("chained_setitem", X + "x[t][2] = -1.; res = x"),
    _case("chained_slice_setitem", X + "x[t][1:] = -1.; res = x"),
    _case("add_", X + "x[t].add_(10); res = x"),
    _case("mul_", X + "x[t].mul_(2); res = x"),
    _case("copy_", X + "x[t].copy_(torch.tensor([7., 8., 9.])); res = x"),
    _case("clamp_", X + "x[t].clamp_(max=4.); res = x"),
    _case("iadd", X + "x[t] += 10; res = x"),
    _case("imul_vector", V + "x[t] *= 10; res = x"),
    _case("iadd_with_int", X + "x[t, 0] += 10; res = x"),
    # writes
    _case("setitem", X + "x[t] = -1.; res = x"),
    _case("setitem_row", X + "x[t] = torch.tensor([7., 8., 9.]); res = x"),
    _case("setitem_vector", V + "x[t] = -1.; res = x"),
    _case("setitem_negative", X + "x[torch.tensor(-1)] = -1.; res = x"),
    _case("setitem_out_of_range", X + "x[torch.tensor(5)] = -1.; res = x"),
    _case("setitem_with_slice", X + "x[t, 1:] = -1.; res = x"),
    _case("setitem_with_list", X + "x[t, [0, 2]] = -1.; res = x"),
    _case("setitem_int_and_list", X + "x[0, [0, 2]] = -1.; res = x"),
    _case("setitem_with_list_values", X + "x[t, [0, 2]] = torch.tensor([7., 8.]); res = x"),
    _case("setitem_split_advanced", X3 + "x[t, :, [0, 1]] = torch.arange(6.).view(3, 2); res = x"),
    _case("setitem_int32", X + "x[torch.tensor(0, dtype=torch.int32)] = -1.; res = x"),
    _case("setitem_float", X + "x[torch.tensor(1.)] = -1.; res = x"),
    # autograd through the view
    _case("grad_read", W + "(w[t] * torch.tensor([1., 2., 3.])).sum().backward(); res = w.grad"),
    _case("grad_mul_", W + "y[t].mul_(3); (y * y).sum().backward(); res = [y, w.grad]"),
    _case("grad_iadd", W + "s = torch.ones(3, requires_grad=True); y[t] += s * 5; (y * y).sum().backward(); "
                           "res = [y, w.grad, s.grad]"),
    _case("grad_setitem", W + "y[t] = 0.; (y * y).sum().backward(); res = [y, w.grad]"),
    _case("grad_setitem_tensor", W + "s = torch.ones(3, requires_grad=True); y[t] = s * 4; (y * y).sum().backward(); "
                                     "res = [y, w.grad, s.grad]"),
    _case("grad_chained", W + "y[t][0] = 5.; (y * y).sum().backward(); res = [y, w.grad]"),
    _case("grad_with_list", W + "y[t, [0, 2]] = 0.; (y * y).sum().backward(); res = [y, w.grad]"),
    _case("leaf_write", W + "w[t] = 0.; res = w"),
    _case("leaf_write_with_list", W + "w[t, [0, 2]] = 0.; res = w"),
]

# A 0-dim bool or uint8 index is a new dimension of size 1, all of it or
# none of it, as upstream's.
REFUSED = {}


test_case = table_test(CASES, REFUSED.get)
