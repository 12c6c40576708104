"""Subscripts and the index family against upstream, case by case: the index
forms a read and a write share (None before index tensors, 0-dim masks, empty
lists, masks beside None), too many indices, the value of a write with
leading size-1 dimensions, the refusals upstream gives, the layouts of
advanced-index results and of empty views, the tuples of split/chunk/unbind,
and the gradient of a zero-size value. The generated comparison is
test_subscript_generated.py; in-place operands that share memory with their
receiver are test_overlapping_writes.py."""
from views_harness import table_test, statements_case


_case = statements_case


Z = "z = torch.zeros(3, 4); "
X3 = "x = torch.arange(24.).reshape(2, 3, 4); "
M = "m = torch.tensor([[True, False, True], [False, True, True]]); "

CASES = [
    # None before index tensors: the write lands where the read looks
    _case("none-list-write", Z + "z[None, [0]] = 1; res = z"),
    _case("none-tensor-write", Z + "z[None, torch.tensor([2])] = 5; res = z"),
    _case("none-list-slice-write", Z + "z[None, [0], :] = 1; res = z"),
    _case("none-list-read", Z + "res = torch.arange(12.).reshape(3, 4)[None, [2]]"),
    _case("none-two-lists-read", X3 + "res = x[None, [0, 1], [0, 1]]"),
    # more indices than dimensions
    _case("too-many-read", X3 + "res = x[:, 0, 0, :]"),
    _case("too-many-read-2", "res = torch.zeros(2, 3)[1, 2, :]"),
    _case("too-many-write", "t = torch.zeros(2, 3); t[1, 2, :] = 1; res = t"),
    _case("too-many-mask", X3 + M + "res = x[m, 0, 0]"),
    _case("too-many-ellipsis", "res = torch.zeros(2, 3)[1, ..., 2, 0]"),
    _case("none-is-not-counted", "res = torch.zeros(2, 3)[1, 2, None]"),
    # 0-dim masks, empty lists, masks beside None
    _case("0d-mask-of-0d", "t = torch.tensor(1.5); res = t[t > 0]"),
    _case("0d-mask-of-0d-false", "t = torch.tensor(1.5); res = t[t > 2]"),
    _case("0d-mask-write", "t = torch.tensor(1.5); t[t > 0] = 3.; res = t"),
    _case("0d-mask-mixed", X3 + "res = x[0, torch.tensor(True)]"),
    _case("0d-uint8-mask", X3 + "res = x[torch.tensor(1, dtype=torch.uint8)]"),
    _case("empty-list", "res = torch.arange(3.)[[]]"),
    _case("empty-list-2d", X3 + "res = x[[], 0]"),
    _case("empty-list-write", "t = torch.zeros(3); t[[]] = 3.; res = t"),
    _case("mask-none", X3 + M + "res = x[m, None]"),
    _case("mask-none-index", X3 + M + "res = x[m, None, [0, 1, 2, 3]]"),
    _case("mask-none-2d", "x = torch.arange(6.).reshape(2, 3); res = x[x > 4, None]"),
    # the value of a write drops its leading size-1 dimensions
    _case("value-leading-one", "t = torch.zeros(3); t[1] = torch.tensor([7.]); res = t"),
    _case("value-leading-one-slice", "t = torch.zeros(3, 2); t[0:2] = torch.ones(1, 2); res = t"),
    _case("value-leading-ones-index", "t = torch.zeros(3, 2); t[[0, 1]] = torch.ones(1, 1, 2); res = t"),
    _case("value-too-many", "t = torch.zeros(3, 2); t[[0, 1]] = torch.ones(2, 2, 2); res = t"),
    _case("value-not-broadcast", "t = torch.zeros(4); t[0:2] = torch.ones(3); res = t"),
    _case("value-empty-stepped", "t = torch.zeros(4); t[4::2] = torch.ones(3); res = t"),
    # a mask and one value of another dtype: converted; anything else is not
    _case("mask-ellipsis-0d-half", "x = torch.zeros(2); x[torch.tensor([True, False]), ...] = "
                                   "torch.tensor(2.5, dtype=torch.half); res = x"),
    _case("bool-list-0d-half", "x = torch.zeros(2); x[[True, False]] = torch.tensor(2.5, dtype=torch.half); res = x"),
    _case("mask-beside-slice-0d-half", "x = torch.zeros(2, 3); x[:, torch.tensor([True, False, True])] = "
                                       "torch.tensor(1., dtype=torch.half); res = x"),
    _case("mask-vector-half", "x = torch.zeros(3); x[torch.tensor([False, True, True])] = "
                              "torch.tensor([1., 2.], dtype=torch.half); res = x"),
    _case("index-0d-half", "x = torch.zeros(2); x[torch.tensor([0])] = torch.tensor(2.5, dtype=torch.half); res = x"),
    _case("0d-mask-0d-double", "x = torch.zeros(2, 3); x[torch.tensor(True)] = torch.tensor(2.5, dtype=torch.double); "
                               "res = x"),
    # uint8 positions in a write
    _case("uint8-index-write", "a = torch.zeros(3); a[torch.tensor([0, 1, 1], dtype=torch.uint8)] = 7; res = a"),
    _case("uint8-index-write-vector", "a = torch.zeros(3); a[torch.tensor([0, 1, 1], dtype=torch.uint8)] = "
                                      "torch.tensor([1., 2.]); res = a"),
    # indexing that selects nothing is not range checked
    _case("empty-select", "res = torch.zeros(1, 0)[[0, 1]]"),
    _case("empty-select-write", "t = torch.zeros(1, 0); t[[0, 1]] = 3.; res = t"),
    _case("empty-dimension-select", "res = torch.zeros(3, 0, 2)[:, [7]]"),
    _case("index-add-empty-rows", "res = torch.zeros(3, 0).index_add_(0, torch.tensor([7]), torch.zeros(1, 0))"),
    _case("index-copy-empty-rows", "res = torch.zeros(3, 0).index_copy_(0, torch.tensor([7]), torch.zeros(1, 0))"),
    _case("index-put-accumulate-empty-rows", "res = torch.zeros(3, 0).index_put_((torch.tensor([7]),), "
                                             "torch.zeros(1, 0), accumulate=True)"),
    # refusals upstream gives
    _case("index-add-0d-three", "res = torch.tensor(1.).index_add_(0, torch.tensor([0, 0, 0]), torch.tensor(2.))"),
    _case("index-add-0d-none", "res = torch.tensor(1.).index_add_(0, torch.tensor([], dtype=torch.long), "
                               "torch.tensor(2.))"),
    _case("index-add-0d-one", "res = torch.tensor(1.).index_add_(0, torch.tensor([0]), torch.tensor(2.))"),
    _case("index-select-empty-dim", "res = torch.zeros(0, 3).index_select(0, torch.tensor([0]))"),
    _case("index-select-empty-outside", "res = torch.zeros(3, 0).index_select(0, torch.tensor([3]))"),
    _case("index-select-empty-second", "res = torch.zeros(0, 3).index_select(1, torch.tensor([5]))"),
    _case("index-select-empty-1d", "res = torch.zeros(0).index_select(0, torch.tensor([1]))"),
    _case("scatter-reduce-mean-bool", "res = torch.zeros(3, dtype=torch.bool).scatter_reduce(0, torch.tensor([0, 1]), "
                                      "torch.tensor([True, True]), 'mean')"),
    _case("scatter-reduce-sum-bool", "res = torch.zeros(3, dtype=torch.bool).scatter_reduce(0, torch.tensor([0, 1]), "
                                     "torch.tensor([True, True]), 'sum')"),
    # layouts
    _case("permuted-index-strides", "res = torch.arange(24.).reshape(2, 3, 4).permute(2, 1, 0)[[0, 1]].stride()"),
    _case("permuted-index-second", "res = torch.arange(24.).reshape(2, 3, 4).permute(2, 1, 0)[:, [0, 1]]"),
    _case("transposed-index", "res = torch.arange(12.).reshape(3, 4).t()[[0, 1]]"),
    _case("channels-last-mask", "x = torch.arange(24.).reshape(2, 2, 2, 3).contiguous(memory_format="
                                "torch.channels_last); res = x[torch.tensor([True, False])]"),
    _case("channels-last-index", "x = torch.arange(24.).reshape(2, 3, 2, 2).contiguous(memory_format="
                                 "torch.channels_last); res = x[:, [0, 2]]"),
    _case("empty-view-base", "x = torch.zeros(5, 0, 2, 5); v = x[-5:6:2]; res = [v._base is x, v.shape]"),
    _case("view-base-is-root", "x = torch.zeros(4, 3); v = x.t()[1:]; res = [v._base is x, x[None]._base is x]"),
    _case("index-result-has-no-base", "x = torch.zeros(4, 3).t(); res = x[[0, 1]]._base is None"),
    _case("split-no-pieces", "res = [type(torch.zeros(0).split([])).__name__, "
                             "type(torch.zeros(0, 2).unbind()).__name__, type(torch.zeros(0).split(2)).__name__]"),
    _case("split-pieces", "x = torch.zeros(4); res = [type(torch.split(x, 2)).__name__, type(x.split([2, 2])).__name__, "
                          "type(x.unbind(0)).__name__, type(torch.ops.aten.split.Tensor(x, 2)).__name__]"),
    # the gradient of a value with no elements is an empty tensor
    _case("grad-empty-stepped-value", "v = torch.ones(0, requires_grad=True); x = torch.zeros(4, requires_grad=True); "
                                      "y = x * 1; y[5::2] = v; y.sum().backward(); res = [v.grad, x.grad]"),
    _case("grad-empty-list-value", "v = torch.ones(0, requires_grad=True); x = torch.zeros(3, requires_grad=True); "
                                   "y = x * 1; y[[]] = v; y.sum().backward(); res = [v.grad, x.grad]"),
    _case("grad-leading-one-empty", "v = torch.ones(1, 0, requires_grad=True); x = torch.zeros(3, requires_grad=True); "
                                    "y = x * 1; y[2:2] = v; y.sum().backward(); res = [v.grad, x.grad]"),
]

# Refusals whose words differ from upstream's: the exception type is upstream's.
MESSAGES = {
    "value-not-broadcast": "must match the existing size",
    "value-empty-stepped": "must match the existing size",
}

test_case = table_test(CASES, MESSAGES.get)
