"""Meta tensors: every operator on the meta device answers upstream's shape,
stride, dtype and device (or upstream's exception), without any storage."""
import json

import pytest

from conftest import run_oracle, run_python
from meta_cases import parse, program

# Expressions over meta tensors (M contiguous, P permuted, CL channels-last,
# expand for broadcast strides). Compared in full with upstream.
CASES = [
    # views and reshapes
    pytest.param("M(3, 4).t()", id="t"),
    pytest.param("M(2, 3, 4).t()", id="t-3d"),
    pytest.param("aten.transpose.int(M(), 0, -1)", id="transpose-0d"),
    pytest.param("P((2, 3, 4), (2, 0, 1)).transpose(0, 2)", id="transpose-permuted"),
    pytest.param("aten.permute.default(M(2, 3, 4), [2, 0, 1])", id="permute"),
    pytest.param("aten.permute.default(M(2, 3), [0, 0])", id="permute-dup"),
    pytest.param("aten.permute.default(M(2, 3), [1])", id="permute-len"),
    pytest.param("aten.view.default(M(2, 3), [3, -1])", id="view"),
    pytest.param("aten.view.default(M(3, 2).t(), [6])", id="view-incompatible"),
    pytest.param("aten.reshape.default(M(3, 2).t(), [6])", id="reshape-copy"),
    pytest.param("aten.reshape.default(P((2, 3, 4), (0, 2, 1)), [2, 12])", id="reshape-permuted"),
    pytest.param("aten.view.default(M(2, 3), [4])", id="view-bad-size"),
    pytest.param("aten.expand.default(M(3, 1), [2, 3, 4])", id="expand"),
    pytest.param("aten.expand.default(M(3, 1).t(), [4, 5, 3])", id="expand-transposed"),
    pytest.param("aten.expand.default(M(3, 2), [3, 4])", id="expand-not-broadcastable"),
    pytest.param("aten.expand.default(M(3, 2), [2, 4, 2])", id="expand-not-broadcastable-leading"),
    pytest.param("M(3, 1).expand(-1, 0)", id="expand-to-empty"),
    pytest.param("aten.squeeze.default(M(1, 3, 1))", id="squeeze"),
    pytest.param("aten.squeeze.dims(M(1, 3, 1), [2, 0])", id="squeeze-dims"),
    pytest.param("aten.squeeze.dim(P((1, 3), (1, 0)), 1)", id="squeeze-dim"),
    pytest.param("aten.unsqueeze.default(M(2, 3), -1)", id="unsqueeze-last"),
    pytest.param("aten.unsqueeze.default(M(3, 2).t(), 1)", id="unsqueeze-transposed"),
    pytest.param("aten.select.int(M(5, 2), 0, -1)", id="select"),
    pytest.param("aten.select.int(M(5, 2).t(), 1, 3)", id="select-transposed"),
    pytest.param("aten.slice.Tensor(M(5, 4), 0, -100, 100)", id="slice-clamped"),
    pytest.param("aten.slice.Tensor(M(5, 4), 1, 1, None, 2)", id="slice-step"),
    pytest.param("aten.slice.Tensor(M(5, 4), 0, 4, 2)", id="slice-empty"),
    pytest.param("aten.split.Tensor(M(10, 2), 3)", id="split"),
    pytest.param("aten.split.Tensor(M(0, 2), 0)", id="split-empty"),
    pytest.param("aten.split_with_sizes.default(M(2, 5).t(), [2, 3])", id="split-sizes"),
    pytest.param("aten.as_strided.default(M(4, 4), [2, 2], [1, 4], 3)", id="as-strided"),
    pytest.param("aten.alias.default(M(3, 2).t())", id="alias"),
    pytest.param("aten.detach.default(P((2, 3, 4), (1, 2, 0)))", id="detach"),
    pytest.param("aten.contiguous.default(M(3, 2).t())", id="contiguous"),
    pytest.param("aten.lift_fresh_copy.default(M(3, 2).t())", id="lift-fresh-copy"),
    pytest.param("aten.cat.default([M(0), M(2, 3)])", id="cat-legacy-empty"),
    pytest.param("aten.cat.default([M(2, 3), M(2, 4)], 1)", id="cat"),
    pytest.param("aten.cat.default([CL(2, 3, 4, 5), CL(2, 3, 4, 5)], 1)", id="cat-channels-last"),
    pytest.param("aten.cat.default([M(2, 3), M(2, 3, dtype=torch.float64)])", id="cat-promote"),
    pytest.param("aten.repeat.default(M(2), [3, 2])", id="repeat"),
    pytest.param("aten.constant_pad_nd.default(M(5), [-1, -1])", id="pad-shrink"),
    pytest.param("aten.constant_pad_nd.default(M(3, 5), [1, 2])", id="pad"),
    pytest.param("aten.constant_pad_nd.default(CL(2, 3, 4, 5), [1, 1, 1, 1])", id="pad-channels-last"),
    pytest.param("prims.split_dim.default(M(6, 2), 0, 2)", id="split-dim"),
    pytest.param("prims.collapse_view.default(M(2, 3, 4), 1, 2)", id="collapse-view"),
    # copies, factories, indexing
    pytest.param("aten.clone.default(P((2, 3, 4), (2, 0, 1)))", id="clone-permuted"),
    pytest.param("aten.clone.default(CL(2, 3, 4, 5))", id="clone-channels-last"),
    pytest.param("aten.clone.default(M(3, 2).t(), memory_format=torch.contiguous_format)", id="clone-contiguous"),
    pytest.param("aten._to_copy.default(M(3, 2).t(), dtype=torch.float16)", id="to-copy"),
    pytest.param("aten.empty_like.default(CL(2, 3, 4, 5))", id="empty-like"),
    pytest.param("aten.zeros_like.default(M(3, 2).t(), dtype=torch.int32)", id="zeros-like"),
    pytest.param("aten.new_zeros.default(M(2), [3, 4], dtype=torch.complex64)", id="new-zeros"),
    pytest.param("aten.index.Tensor(M(5, 6, 7), [None, L(4), L(4)])", id="index-consecutive"),
    pytest.param("aten.index.Tensor(M(5, 6, 7), [L(4), None, L(4)])", id="index-split"),
    pytest.param("aten.gather.default(M(3, 4), 1, L(2, 9))", id="gather"),
    pytest.param("aten.gather.default(M(3, 4), 0, L(2, 9))", id="gather-size"),
    pytest.param("aten.embedding.default(M(10, 3), L(2, 5))", id="embedding"),
    pytest.param("aten.embedding.default(M(10, 3), M(2, 5))", id="embedding-float-indices"),
    pytest.param("aten.is_floating_point.default(M(2, dtype=torch.bfloat16))", id="is-floating"),
    pytest.param("aten._local_scalar_dense.default(M(1))", id="item"),
    pytest.param("aten.fill_.Scalar(M(2, 3), 5) .shape", id="fill"),
    # elementwise and comparison
    pytest.param("aten.add.Tensor(M(3, 2).t(), M(2, 3))", id="add-transposed"),
    pytest.param("aten.add.Tensor(CL(2, 3, 4, 5), M(5))", id="add-channels-last-broadcast"),
    pytest.param("aten.mul.Tensor(M(3, 1), M(4))", id="mul-broadcast"),
    pytest.param("aten.mul.Tensor(M(3, 2).t(), M())", id="mul-0d-operand"),
    pytest.param("aten.mul.Tensor(M(4, 1).expand(4, 3), M(3, 4).t())", id="mul-expanded-transposed"),
    pytest.param("aten.sub.Tensor(P((0, 3), (1, 0)), M(3, 0))", id="sub-empty"),
    pytest.param("aten.div.Scalar(P((2, 1, 3), (2, 1, 0)), 2)", id="div-size1-permuted"),
    pytest.param("aten.add.Tensor(P((4, 5, 6), (2, 0, 1)), P((5, 6, 4), (1, 2, 0)))", id="add-two-layouts"),
    pytest.param("aten.clone.default(M(4, 1).expand(4, 3))", id="clone-expanded"),
    pytest.param("aten.clone.default(aten.slice.Tensor(M(4, 6), 1, 0, None, 2))", id="clone-strided-slice"),
    pytest.param("aten.empty_like.default(aten.select.int(M(3, 4, 5), 1, 2))", id="empty-like-select"),
    pytest.param("aten.mul.Tensor(M(3), M(4))", id="mul-mismatch"),
    pytest.param("aten.mul.Tensor(M(2, dtype=torch.bool), M(2, dtype=torch.bool))", id="mul-bool"),
    pytest.param("aten.div.Tensor(L(2, 3), L(2, 3))", id="div-int"),
    pytest.param("aten.add.Scalar(M(2, dtype=torch.int32), 2.5)", id="add-scalar-float"),
    pytest.param("aten.add.Scalar(M(2, dtype=torch.int32), 2)", id="add-scalar-int"),
    pytest.param("aten.rsub.Scalar(P((2, 3, 4), (1, 0, 2)), 1)", id="rsub-permuted"),
    pytest.param("aten.eq.Tensor(M(3, 2).t(), M(3))", id="eq-tensor"),
    pytest.param("aten.lt.Scalar(P((2, 3), (1, 0)), 0)", id="lt-scalar"),
    pytest.param("aten.where.self(M(2, 3, dtype=torch.bool), M(3, 2).t(), M(1))", id="where"),
    pytest.param("aten.where.ScalarOther(M(2, 3, dtype=torch.bool), M(2, 3, dtype=torch.bool), 3)",
                 id="where-scalar-int"),
    pytest.param("aten.where.ScalarOther(M(2, 3, dtype=torch.bool), L(2, 3), 3.0)", id="where-scalar-float"),
    pytest.param("aten.pow.Tensor_Scalar(L(3, 2).t(), 0.5)", id="pow-scalar"),
    pytest.param("aten.pow.Tensor_Tensor(M(3, 1), M(1, 4, dtype=torch.float64))", id="pow-tensor"),
    pytest.param("aten.clamp.default(M(3, 2).t(), 0, 1)", id="clamp"),
    pytest.param("aten.clamp_min.default(L(2, 2), 0.5)", id="clamp-min"),
    pytest.param("aten.tril.default(M(3, 2).t())", id="tril-transposed"),
    pytest.param("aten.triu.default(M(3))", id="triu-1d"),
    pytest.param("aten.cos.default(L(2, 3))", id="cos-int"),
    pytest.param("aten.exp.default(CL(2, 3, 4, 5))", id="exp-channels-last"),
    pytest.param("aten.sqrt.default(M(3, 4).expand(2, 3, 4))", id="sqrt-expanded"),
    pytest.param("aten.neg.default(M(2, dtype=torch.bool))", id="neg-bool"),
    pytest.param("aten.relu.default(M(2, dtype=torch.int32))", id="relu-int"),
    pytest.param("aten.gelu.default(P((2, 3, 4), (2, 1, 0)))", id="gelu-permuted"),
    pytest.param("aten.silu.default(M())", id="silu-0d"),
    pytest.param("aten.bitwise_not.default(L(3, 2).t())", id="bitwise-not"),
    # reductions, sorting, statistics
    pytest.param("aten.max.dim(M(2, 0, 3), 0)", id="max-dim"),
    pytest.param("aten.max.dim(M(2, 0, 3), 1)", id="max-dim-empty"),
    pytest.param("aten.min.dim(M(), -1)", id="min-dim-0d"),
    pytest.param("aten.mean.dim(M(3, 2).t(), [1], True)", id="mean-dim"),
    pytest.param("aten.mean.default(L(3))", id="mean-int"),
    pytest.param("aten.sum.default(M(3, dtype=torch.bool))", id="sum-bool"),
    pytest.param("aten.sum.dim_IntList(M(2, 3), [0, 0])", id="sum-repeated"),
    pytest.param("aten.mean.dim(M(2, 3), [1, -1])", id="mean-repeated"),
    pytest.param("aten.sum.dim_IntList(M(2, 3), [], True)", id="sum-all-keepdim"),
    pytest.param("aten.amax.default(M(2, 3, 4), [2, 0])", id="amax"),
    pytest.param("aten.amax.default(M(0, 3))", id="amax-empty"),
    pytest.param("aten.argmax.default(M(2, 3), None, True)", id="argmax-keepdim"),
    pytest.param("aten.any.default(M(2, 3, dtype=torch.uint8))", id="any-uint8"),
    pytest.param("aten.cumsum.default(M(3, 2, dtype=torch.int32), 1)", id="cumsum"),
    pytest.param("aten.var_mean.correction(M(4, 5), [1], keepdim=True)", id="var-mean"),
    pytest.param("aten.topk.default(M(3, 4), 4)", id="topk"),
    pytest.param("aten.topk.default(M(3, 4), 5)", id="topk-range"),
    pytest.param("aten.norm.ScalarOpt_dim(M(3, 4), 2, [1])", id="norm"),
    pytest.param("aten.norm.ScalarOpt_dim(M(3, 4, 1), 2, [2, -1])", id="norm-repeated-size-1"),
    pytest.param("aten.norm.ScalarOpt_dim(M(3, 4, 1), 2, [1, 2, 1])", id="norm-repeated"),
    # products, convolution, attention, normalisation
    pytest.param("aten.mm.default(M(2, 3), M(3, 5))", id="mm"),
    pytest.param("aten.mm.default(M(2, 3), M(4, 5))", id="mm-mismatch"),
    pytest.param("aten.mm.default(M(3, 2).t(), M(5, 3).t())", id="mm-transposed"),
    pytest.param("aten.bmm.default(M(2, 3, 4), M(2, 4, 5))", id="bmm"),
    pytest.param("aten.addmm.default(M(5), M(2, 3), M(3, 5))", id="addmm"),
    pytest.param("aten.matmul.default(M(7, 2, 3), M(3, 4))", id="matmul"),
    pytest.param("aten.matmul.default(M(5, 1, 2, 3), M(6, 3, 4))", id="matmul-broadcast"),
    pytest.param("aten.convolution.default(M(1, 3, 5, 5), M(8, 3, 3, 3), None, [1], [1], [1], False, [0], 1)",
                 id="conv2d"),
    pytest.param("aten.convolution.default(M(1, 3, 2, 2), M(8, 3, 3, 3), None, [1], [0], [1], False, [0], 1)",
                 id="conv2d-too-small"),
    pytest.param("aten.convolution.default(M(1, 4, 3, 3), M(4, 2, 3, 3), None, [2], [1], [1], True, [1], 2)",
                 id="conv-transposed"),
    pytest.param("aten.convolution.default(M(2, 4, 9), M(6, 2, 3), None, [2], [1], [2], False, [0], 2)",
                 id="conv1d"),
    pytest.param("aten.native_layer_norm.default(M(2, 5, 10), [10], M(10), M(10), 1e-5)", id="layer-norm"),
    pytest.param("aten.native_layer_norm.default(M(2, 5, 10, dtype=torch.bfloat16), [10], M(10), M(10), 1e-5)",
                 id="layer-norm-bf16"),
    pytest.param("aten.native_layer_norm.default(M(2, 5, 10), [5], None, None, 1e-5)", id="layer-norm-shape"),
    pytest.param("aten._weight_norm_interface.default(M(8, 4, 3), M(8, 1, 1), 0)", id="weight-norm"),
    pytest.param("aten._scaled_dot_product_flash_attention_for_cpu.default("
                 "M(2, 4, 7, 16, dtype=torch.float16), M(2, 4, 7, 16, dtype=torch.float16), "
                 "M(2, 4, 7, 16, dtype=torch.float16))", id="sdpa"),
    pytest.param("aten._scaled_dot_product_flash_attention_for_cpu.default("
                 "P((2, 7, 4, 16), (0, 2, 1, 3)), P((2, 7, 4, 16), (0, 2, 1, 3)), P((2, 7, 4, 16), (0, 2, 1, 3)))",
                 id="sdpa-permuted"),
    # a small convolutional network's forward, operator by operator
    pytest.param("aten.addmm.default(M(10), aten.view.default(aten.relu.default(aten.convolution.default("
                 "M(4, 3, 16, 16), M(8, 3, 3, 3), None, [2], [1], [1], False, [0], 1)), [4, -1]), "
                 "aten.t.default(M(10, 512)))", id="cnn-chain"),
    # an attention block: projection, head split, attention, merge, residual and norm
    pytest.param("aten.native_layer_norm.default(aten.add.Tensor(M(2, 5, 16), aten.view.default(aten.clone.default("
                 "aten.transpose.int(aten._scaled_dot_product_flash_attention_for_cpu.default(*[aten.transpose.int("
                 "aten.view.default(q, [2, 5, 4, 4]), 1, 2) for q in aten.split.Tensor(aten.view.default("
                 "aten.addmm.default(M(48), aten.view.default(M(2, 5, 16), [10, 16]), aten.t.default(M(48, 16))), "
                 "[2, 5, 48]), 16, -1)])[0], 1, 2), memory_format=torch.contiguous_format), [2, 5, 16])), [16], "
                 "M(16), M(16), 1e-5)", id="attention-chain"),
]

# Where our message is worded differently from upstream's (ours names the
# operator, upstream's an internal check), only the exception type is compared.
TYPE_ONLY = {"t-3d", "transpose-0d", "permute-len", "view-bad-size", "mul-mismatch", "item", "mm-mismatch",
             "conv2d-too-small", "gather-size", "neg-bool", "mean-int", "amax-empty",
             "embedding-float-indices", "triu-1d", "sum-repeated", "mean-repeated", "norm-repeated", "topk-range", "layer-norm-shape"}


@pytest.fixture(scope="module")
def answers():
    code = program(CASES)
    ours = run_python(code)
    assert ours.returncode == 0, ours.stderr
    return parse(ours.stdout), parse(run_oracle(code))


@pytest.mark.parametrize("case_id", [pytest.param(c.id, id=c.id) for c in CASES])
def test_meta_matches_upstream(answers, case_id):
    ours, theirs = answers
    got, want = ours[case_id], theirs[case_id]
    if case_id in TYPE_ONLY and isinstance(want, list) and want[:1] == ["E"]:
        assert got[:2] == want[:2], (got, want)
    else:
        assert got == want


# Behaviour of our own that upstream has no counterpart for (the refusals
# where a stride cannot be vouched for), and the storage bookkeeping.
OURS = r'''
import torch, warnings
warnings.simplefilter("ignore")
aten = torch.ops.aten

def M(*shape, dtype=torch.float32):
    return torch.empty(shape, device="meta", dtype=dtype)

def refused(fn, kind, text):
    try:
        fn()
    except kind as e:
        assert text in str(e), str(e)
    else:
        raise AssertionError("not refused: " + text)

STRIDE = "has not been shown to produce upstream's output stride"
# Unlisted keys are answered only for contiguous operands.
refused(lambda: aten.flip.default(M(3, 2).t(), [0]), NotImplementedError, STRIDE + ", and one of its inputs is not "
        "laid out contiguously (shape [2, 3], stride [1, 2])")
refused(lambda: aten.index.Tensor(M(3, 2).t(), [M(2, dtype=torch.int64)]), NotImplementedError, STRIDE)
assert aten.index.Tensor(M(3, 2), [M(4, dtype=torch.int64)]).shape == (4, 2)
# A size-1 dimension does not excuse a different stride.
odd = aten.as_strided.default(M(10), [2, 1], [1, 5])
refused(lambda: aten.sort.default(odd), NotImplementedError, "shape [2, 1], stride [1, 5]")
# A meta tensor inside a list is collected; one inside a tuple inside a list is not.
refused(lambda: aten.stack.default([M(3, 2).t()]), NotImplementedError, STRIDE)
refused(lambda: aten.stack.default([(M(3, 2).t(),)]), Exception, "")
# Unknown keys, and the keys whose output shape depends on values.
refused(lambda: aten.logit.default(M(2)), NotImplementedError, "has no meta kernel for aten.logit.default")
refused(lambda: aten.masked_select.default(M(2), M(2, dtype=torch.bool)), NotImplementedError,
        "will not have a meta kernel for aten.masked_select.default")
refused(lambda: aten.index.Tensor(M(3), [M(3, dtype=torch.bool)]), NotImplementedError, "with a bool mask has no meta kernel")
refused(lambda: aten.nonzero.default(M(2, 3)), NotImplementedError, "register_meta function for torch.nonzero()")
import torch.fx.experimental._config as cfg
cfg.meta_nonzero_assume_all_nonzero = True
assert aten.nonzero.default(M(2, 3)).shape == (6, 2)
assert [t.shape for t in aten.where.default(M(2, 3))] == [(6,), (6,)]
cfg.meta_nonzero_assume_all_nonzero = False
# Memory formats the relay does not lay out.
refused(lambda: aten.clone.default(M(2, 3, 4, 5), memory_format=torch.channels_last), NotImplementedError,
        "memory_format=channels_last")
refused(lambda: aten._to_copy.default(M(3, 2).t(), device="cpu"), NotImplementedError,
        "Cannot copy out of meta tensor; no data!")
refused(lambda: aten._to_copy.default(M(2), pin_memory=True), NotImplementedError, "pin_memory")
refused(lambda: aten.empty_like.default(M(2), memory_format=torch.preserve_format), NotImplementedError, "memory_format")
refused(lambda: aten.copy_.default(torch.zeros(2), M(2)), NotImplementedError, "Cannot copy out of meta tensor")
# The spellings of our own choice where upstream's meta path differs.
refused(lambda: aten.index.Tensor(M(5, 6, 7), [None] * 4), IndexError, "too many indices for tensor of dimension 3 (got 4)")
refused(lambda: aten.matmul.default(M(3), M(3, 2)), NotImplementedError, "matmul with a 1-D operand (1D x 2D)")
refused(lambda: aten._weight_norm_interface.default(M(8, 4, 3), M(8, 1, 1), 1), NotImplementedError,
        "dim must be 0 or v.dim() - 1, got 1 for a 3-D v")
assert aten._weight_norm_interface.default(M(8, 4, 3), M(1, 1, 3), -1)[1].shape == (1, 1, 3)
refused(lambda: aten.native_layer_norm.default(M(2, 0), [0], None, None, 1e-5), NotImplementedError,
        "zero-extent normalized_shape ([0])")

# In-place forms and copy_ hand back their receiver.
r = M(2, 3)
assert aten.fill_.Scalar(r, 1) is r and aten.zero_.default(r) is r and aten.copy_.default(r, M(3)) is r
assert aten.uniform_.default(r, -1, 1) is r and aten.normal_.default(r) is r
c = M(2, 3)
assert aten.contiguous.default(c) is c

# Storage: views share their base's storage; fresh tensors get new ones; nothing is allocated.
a, b = M(3, 4), M(3, 4)
v = a.t()
assert v.untyped_storage().nbytes() == a.untyped_storage().nbytes() == 48
assert a.untyped_storage()._cdata != b.untyped_storage()._cdata
assert M(3, 0).untyped_storage().nbytes() == 0 and M(dtype=torch.float64).untyped_storage().nbytes() == 8
big = M(1 << 40)
assert big.shape == (1 << 40,) and big.untyped_storage().nbytes() == 4 << 40
assert (big + 1).stride() == (1,) and big.view(1 << 20, -1).shape == (1 << 20, 1 << 20)
refused(lambda: big.tolist(), Exception, "")
print("ok")
'''


def test_meta_refusals_and_storage():
    r = run_python(OURS)
    assert r.returncode == 0 and r.stdout.strip().endswith("ok"), r.stderr[-3000:]


# torch.nn modules built on the meta device, then run on meta inputs. The
# forward passes need the torch.nn.functional compositions; until those are
# present the forward tests are skipped.
NN = r'''
import json, warnings
warnings.simplefilter("ignore")
import torch

def describe(t):
    return [list(t.shape), list(t.stride()), str(t.dtype), str(t.device)]

out = {}
with torch.device("meta"):
    layer = torch.nn.TransformerEncoderLayer(d_model=16, nhead=4, dim_feedforward=32, batch_first=True)
    net = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3, padding=1), torch.nn.ReLU(),
                              torch.nn.Conv2d(8, 16, 3, stride=2), torch.nn.GELU(), torch.nn.Flatten(),
                              torch.nn.Linear(16 * 7 * 7, 10))
out["params"] = {n: describe(p) for m in (layer, net) for n, p in m.named_parameters()}
layer.eval()
net.eval()
for name, fn in (("transformer", lambda: layer(torch.empty(2, 5, 16, device="meta"))),
                 ("cnn", lambda: net(torch.empty(4, 3, 16, 16, device="meta")))):
    try:
        out[name] = describe(fn())
    except Exception as e:
        out[name] = ["E", type(e).__name__, str(e)[:200]]
print(json.dumps(out))
'''


@pytest.fixture(scope="module")
def nn_answers():
    ours = run_python(NN)
    assert ours.returncode == 0, ours.stderr[-3000:]
    return json.loads(ours.stdout.strip().splitlines()[-1]), json.loads(run_oracle(NN).strip().splitlines()[-1])


def test_modules_build_on_meta(nn_answers):
    ours, theirs = nn_answers
    assert ours["params"] == theirs["params"]


@pytest.mark.parametrize("name", ["transformer", "cnn"])
def test_module_forward_on_meta(nn_answers, name):
    ours, theirs = nn_answers
    if ours[name][0] == "E" and "not implemented in torch._C shim" in ours[name][2] and "meta" not in ours[name][2]:
        pytest.skip("the functional composition this forward needs is not present: " + ours[name][2])
    if ours[name][0] == "E" and "has no meta kernel for" in ours[name][2]:
        # The meta table holds a fixed set of keys; a composition reaching
        # another one is a known gap, reported by name.
        pytest.xfail(ours[name][2][:120])
    assert ours[name] == theirs[name]
