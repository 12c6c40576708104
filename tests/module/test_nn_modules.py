"""Whole torch.nn modules and the functions behind them, against upstream.

Upstream builds each module, runs it and hands over its state dict as plain
lists; our side builds the same module, loads those values and runs the same
input. Functional cases (einsum, meshgrid, repeat_interleave, padding,
interpolation, losses, refusals) run the same expression on both sides.
Results compare by dtype, shape and values (within the dtype's precision),
refusals by exception type and message.
"""
import json
import math
import os
import tempfile

import pytest

from conftest import run_oracle, run_python
from sine_inputs import SINE_INPUTS

PRELUDE = r'''
import json, math, sys, warnings
warnings.simplefilter("ignore")
import torch
import torch.nn as nn
import torch.nn.functional as F
torch.backends.mha.set_fastpath_enabled(False)

''' + SINE_INPUTS + r'''

def T(data, dtype=None):
    return torch.tensor(data, dtype=None if dtype is None else getattr(torch, dtype))

def enc(v):
    if isinstance(v, torch.Tensor):
        return {"dtype": str(v.dtype), "shape": list(v.shape), "values": v.tolist()}
    if isinstance(v, (tuple, list)):
        return [enc(x) for x in v]
    return v

REFUSED = "aten op not implemented in torch._C shim: "

def err(e):
    return {"error": type(e).__name__, "msg": str(e).split("\n")[0]}

PLACEHOLDER = "not implemented in torch._C shim: torch._C."

def pending(e):
    """What a case waits for: an operator key listed as implemented but refused by the door, or a
    torch._C function that is still a placeholder."""
    msg = str(e)
    if isinstance(e, NotImplementedError) and msg.startswith(PLACEHOLDER) and msg[len(PLACEHOLDER):].isidentifier():
        return {"pending": msg[len(PLACEHOLDER) - 9:]}
    if isinstance(e, NotImplementedError) and msg.startswith(REFUSED) and hasattr(torch._C, "_aten_all_implemented"):
        key = msg[len(REFUSED):]
        if key in torch._C._aten_all_implemented():
            return {"pending": key}
    return {}
'''

RUNNER = r'''
ORACLE = sys.argv[1] == "oracle"
cases = json.loads(sys.argv[2])
given = {} if ORACLE else json.load(open(sys.argv[3]))
out = {}
for cid, (kind, build, call, mode) in cases.items():
    try:
        if kind == "fn":
            out[cid] = {"result": enc(eval(call))}
            continue
        m = eval(build)
        if ORACLE:
            state = {k: [str(v.dtype), v.tolist()] for k, v in m.state_dict().items()}
        else:
            state = given[cid]["state"]
            m.load_state_dict({k: torch.tensor(v, dtype=getattr(torch, d.split(".")[1])) for k, (d, v) in
                               state.items()}, assign=True)
        m.train(mode == "train")
        with torch.no_grad():
            res = eval(call)
        after = {k: v.tolist() for k, v in m.state_dict().items() if "running" in k}
        out[cid] = {"state": state, "result": enc(res), "after": after}
    except Exception as e:
        out[cid] = {"result": err(e), **pending(e)}
print(json.dumps(out))
'''

M = "module"


def mod(build, call, mode="eval"):
    return ("module", build, call, mode)


def fn(call):
    return ("fn", None, call, None)


CASES = {
    # modules
    "linear_rank3": mod("nn.Linear(4, 3)", "m(R(2, 5, 4))"),
    "linear_rank2_nobias": mod("nn.Linear(4, 3, bias=False)", "m(R(3, 4))"),
    "linear_rank1": mod("nn.Linear(4, 2)", "m(R(4))"),
    "linear_noncontig": mod("nn.Linear(5, 3)", "m(R(2, 5, 4).transpose(1, 2))"),
    "conv1d": mod("nn.Conv1d(2, 3, 3, padding=1)", "m(R(2, 2, 7))"),
    "conv1d_same_even": mod("nn.Conv1d(2, 3, 4, padding='same')", "m(R(1, 2, 9))"),
    "conv2d": mod("nn.Conv2d(2, 4, 3, stride=2, padding=1)", "m(R(2, 2, 7, 6))"),
    "conv2d_groups_same": mod("nn.Conv2d(4, 4, 3, padding='same', groups=2, bias=False)", "m(R(1, 4, 5, 5))"),
    "conv_transpose2d": mod("nn.ConvTranspose2d(2, 3, 3, stride=2, padding=1, output_padding=1)",
                            "m(R(1, 2, 4, 5))"),
    "conv_transpose1d": mod("nn.ConvTranspose1d(3, 2, 3, stride=2)", "m(R(2, 3, 5))"),
    "batchnorm2d_train": mod("nn.BatchNorm2d(3)", "m(R(4, 3, 2, 3))", "train"),
    "batchnorm2d_eval": mod("nn.BatchNorm2d(3)", "m(R(4, 3, 2, 3))"),
    "batchnorm1d_train": mod("nn.BatchNorm1d(5, momentum=0.3)", "m(R(6, 5))", "train"),
    "layernorm": mod("nn.LayerNorm(4)", "m(R(2, 3, 4))"),
    "layernorm_2d_noaffine": mod("nn.LayerNorm([3, 4], elementwise_affine=False)", "m(R(2, 3, 4))"),
    "groupnorm": mod("nn.GroupNorm(2, 4)", "m(R(2, 4, 3, 3))"),
    "embedding": mod("nn.Embedding(10, 4, padding_idx=0)", "m(T([[1, 0, 9], [3, 3, 2]]))"),
    "lstm": mod("nn.LSTM(4, 5, num_layers=2, batch_first=True)", "m(R(2, 3, 4))"),
    "mha_weights": mod("nn.MultiheadAttention(8, 2, batch_first=True)", "m(R(2, 5, 8), R(2, 4, 8, seed=1), "
                       "R(2, 4, 8, seed=2))"),
    "mha_no_weights_causal": mod("nn.MultiheadAttention(8, 2)",
                                 "m(R(5, 2, 8), R(5, 2, 8, seed=1), R(5, 2, 8, seed=2), need_weights=False, "
                                 "attn_mask=nn.Transformer.generate_square_subsequent_mask(5))"),
    "transformer_encoder_layer": mod("nn.TransformerEncoderLayer(8, 2, dim_feedforward=16, dropout=0.1, "
                                     "batch_first=True)", "m(R(2, 5, 8))"),
    "transformer_encoder_layer_gelu_prenorm": mod(
        "nn.TransformerEncoderLayer(8, 2, dim_feedforward=16, activation='gelu', norm_first=True)",
        "m(R(5, 2, 8), src_key_padding_mask=T([[False, False, False, True, True], [False] * 5]))"),
    "maxpool2d": mod("nn.MaxPool2d(3, stride=2, padding=1)", "m(R(1, 2, 7, 6))"),
    "adaptive_avgpool2d": mod("nn.AdaptiveAvgPool2d((2, None))", "m(R(1, 2, 5, 6))"),
    "avgpool1d": mod("nn.AvgPool1d(3)", "m(R(2, 3, 7))"),
    "upsample_nearest": mod("nn.Upsample(scale_factor=2, mode='nearest')", "m(R(1, 2, 3, 4))"),
    "upsample_bilinear": mod("nn.Upsample(size=(5, 7), mode='bilinear', align_corners=False)",
                             "m(R(1, 2, 3, 4))"),
    "dropout_eval": mod("nn.Dropout(0.5)", "m(R(3, 4))"),
    "small_cnn": mod("nn.Sequential(nn.Conv2d(1, 4, 3, padding=1), nn.BatchNorm2d(4), nn.ReLU(), "
                     "nn.MaxPool2d(2), nn.Conv2d(4, 8, 3), nn.AdaptiveAvgPool2d(1), nn.Flatten(), "
                     "nn.Linear(8, 3))", "m(R(2, 1, 8, 8))"),
    "cross_entropy": mod("nn.CrossEntropyLoss()", "m(R(5, 4), T([0, 3, 1, 1, 2]))"),
    "cross_entropy_weight_ignore": mod("nn.CrossEntropyLoss(weight=T([1.0, 2.0, 0.5, 3.0]), ignore_index=1)",
                                       "m(R(5, 4), T([0, 3, 1, 1, 2]))"),
    "cross_entropy_smoothing": mod("nn.CrossEntropyLoss(label_smoothing=0.2)", "m(R(5, 4), T([0, 3, 1, 1, 2]))"),
    "cross_entropy_smoothing_all": mod("nn.CrossEntropyLoss(weight=T([1.0, 2.0, 0.5, 3.0]), ignore_index=1, "
                                       "label_smoothing=0.1)", "m(R(5, 4), T([0, 3, 1, 1, 2]))"),
    "cross_entropy_smoothing_sum": mod("nn.CrossEntropyLoss(reduction='sum', label_smoothing=0.3)",
                                       "m(R(5, 4), T([0, 3, 1, 1, 2]))"),
    "cross_entropy_smoothing_none": mod("nn.CrossEntropyLoss(reduction='none', ignore_index=3, "
                                        "label_smoothing=0.3)", "m(R(5, 4), T([0, 3, 1, 1, 2]))"),
    "cross_entropy_rank1": mod("nn.CrossEntropyLoss()", "m(R(4), T(2))"),
    "nll_loss_sum": mod("nn.NLLLoss(reduction='sum')", "m(R(3, 4), T([1, 0, 3]))"),
    "mse": mod("nn.MSELoss()", "m(R(3, 4), R(3, 4, seed=1))"),
    "mse_sum_broadcast": mod("nn.MSELoss(reduction='sum')", "m(R(3, 4), R(4, seed=1))"),
    "mse_none": mod("nn.MSELoss(reduction='none')", "m(R(2, 3), R(2, 3, seed=1))"),
    # functions: einsum
    "einsum_matmul": fn("torch.einsum('ij,jk->ik', R(2, 3), R(3, 4, seed=1))"),
    "einsum_implicit": fn("torch.einsum('ij,jk', R(2, 3), R(3, 4, seed=1))"),
    "einsum_bqc": fn("torch.einsum('bqc,bchw->bqhw', R(2, 3, 4), R(2, 4, 2, 3, seed=1))"),
    "einsum_outer": fn("torch.einsum('i,j->ij', R(3), R(4, seed=1))"),
    "einsum_dot": fn("torch.einsum('i,i', R(5), R(5, seed=1))"),
    "einsum_sum_all": fn("torch.einsum('ij->', R(3, 4))"),
    "einsum_transpose": fn("torch.einsum('ij->ji', R(3, 4))"),
    "einsum_ellipsis": fn("torch.einsum('...qhd,...khd->...hqk', R(2, 3, 2, 4), R(2, 5, 2, 4, seed=1))"),
    "einsum_ellipsis_implicit": fn("torch.einsum('...ij,...jk', R(2, 2, 3), R(2, 3, 2, seed=1))"),
    "einsum_three": fn("torch.einsum('ab,bc,cd->ad', R(2, 3), R(3, 4, seed=1), R(4, 2, seed=2))"),
    "einsum_three_sum_first": fn("torch.einsum('abx,bc,cd->ad', R(2, 3, 2), R(3, 4, seed=1), R(4, 2, seed=2))"),
    "einsum_broadcast_one": fn("torch.einsum('bij,bjk->bik', R(1, 2, 3), R(4, 3, 2, seed=1))"),
    "einsum_list": fn("torch.einsum('ij,j->i', [R(3, 4), R(4, seed=1)])"),
    "einsum_spaces": fn("torch.einsum('i j , j k -> i k', R(2, 3), R(3, 2, seed=1))"),
    "einsum_int": fn("torch.einsum('ij,jk->ik', T([[1, 2], [3, 4]]), T([[5, 6], [7, 8]]))"),
    "einsum_batch_free": fn("torch.einsum('bn,bm->bnm', R(2, 3), R(2, 4, seed=1))"),
    "einsum_no_operands": fn("torch.einsum('i')"),
    "einsum_missing_out": fn("torch.einsum('ij->ik', R(2, 3))"),
    "einsum_size_mismatch": fn("torch.einsum('ij,jk', R(2, 3), R(2, 2))"),
    # meshgrid
    "meshgrid_ij": fn("torch.meshgrid(R(3), R(4, seed=1), indexing='ij')"),
    "meshgrid_xy": fn("torch.meshgrid(R(3), R(4, seed=1), indexing='xy')"),
    "meshgrid_list_three": fn("torch.meshgrid([R(2), R(3, seed=1), R(4, seed=2)], indexing='xy')"),
    "meshgrid_scalar": fn("torch.meshgrid(R(), R(3), indexing='ij')"),
    "meshgrid_bad_indexing": fn("torch.meshgrid(R(3), R(2), indexing='ab')"),
    # repeat_interleave
    "repeat_interleave_dim1": fn("torch.repeat_interleave(T([[0, 1, 2], [3, 4, 5]]), 2, dim=1)"),
    "repeat_interleave_dim0": fn("T([[0, 1, 2], [3, 4, 5]]).repeat_interleave(2, dim=0)"),
    "repeat_interleave_flat": fn("torch.repeat_interleave(T([[0, 1], [2, 3]]), 3)"),
    "repeat_interleave_strided_flat": fn("torch.repeat_interleave(R(3, 2).t(), 2)"),
    "repeat_interleave_one": fn("torch.repeat_interleave(T([2, 0, 3]))"),
    "repeat_interleave_tensor": fn("torch.repeat_interleave(R(3, 2), T([1, 0, 2]), dim=0)"),
    "repeat_interleave_broadcast": fn("torch.repeat_interleave(R(3), T([2]), dim=0)"),
    "repeat_interleave_zero": fn("torch.repeat_interleave(R(3, 2), 0, dim=1)"),
    "repeat_interleave_negative": fn("torch.repeat_interleave(R(3), -1)"),
    "repeat_interleave_bad_dim": fn("torch.repeat_interleave(R(3), 2, dim=1)"),
    "repeat_interleave_bad_len": fn("torch.repeat_interleave(R(3), T([1, 2]), dim=0)"),
    "repeat_interleave_output_size": fn("torch.repeat_interleave(R(3), 2, dim=0, output_size=5)"),
    # other composite tensor functions
    "outer_int": fn("torch.outer(T([1, 2]), T([3, 4]))"),
    "outer_bad": fn("torch.outer(T([[1, 2]]), T([3, 4]))"),
    "isfinite_float": fn("torch.isfinite(T([1.0, math.inf, -math.inf, math.nan]))"),
    "isfinite_int": fn("torch.isfinite(T([1, 2]))"),
    "square_int": fn("torch.square(T([2, 3]))"),
    "square_member": fn("R(3).square()"),
    "concat": fn("torch.concat([R(2, 2), R(1, 2)], dim=0)"),
    "flatten": fn("torch.flatten(R(2, 3, 4), 1)"),
    "softmax": fn("torch.softmax(R(2, 5), 1)"),
    "log_softmax_dtype": fn("torch.log_softmax(R(2, 5), -1, dtype=torch.float64)"),
    "tile": fn("torch.tile(T([1, 2]), (2, 2))"),
    "nonzero": fn("torch.nonzero(T([[1, 0], [0, 3]]))"),
    "nonzero_tuple": fn("torch.nonzero(T([[1, 0], [0, 3]]), as_tuple=True)"),
    "nonzero_member_tuple": fn("T([0, 4, 5]).nonzero(as_tuple=True)"),
    "as_tensor_copy": fn("torch.as_tensor(R(3), dtype=torch.float64)"),
    "as_tensor_list": fn("torch.as_tensor([1, 2, 3], dtype=torch.int32)"),
    # layer functions
    "dropout_p1": fn("F.dropout(T([-0.0, math.inf, 1.0]), 1.0, True)"),
    "dropout_bad_p": fn("F.dropout(R(3), 1.5, False)"),
    "group_norm_rank1": fn("F.group_norm(R(4), 2)"),
    "group_norm_rank2": fn("F.group_norm(R(3, 4), 2)"),
    "batch_norm_eval_missing": fn("torch.batch_norm(R(2, 3), None, None, None, R(3), False, 0.1, 1e-5, False)"),
    "batch_norm_wrong_len": fn("torch.batch_norm(R(2, 3), R(2), None, R(2), R(3), True, 0.1, 1e-5, False)"),
    "batch_norm_empty": fn("F.batch_norm(R(0, 3), None, None, weight=R(4), training=True)"),
    "conv2d_same_strided": fn("F.conv2d(R(1, 1, 4, 4), R(1, 1, 3, 3), padding='same', stride=2)"),
    "conv2d_valid": fn("F.conv2d(R(1, 1, 4, 4), R(1, 1, 3, 3), padding='valid')"),
    "conv_transpose2d_groups_dilation": fn("F.conv_transpose2d(R(1, 2, 3, 3), R(2, 1, 2, 2), None, 1, 0, 0, 1, 2)"),
    "avg_pool1d": fn("F.avg_pool1d(R(1, 2, 7), 3)"),
    "norm_except_dim": fn("torch.norm_except_dim(R(3, 4), 2, 0)"),
    "norm_except_dim_all": fn("torch.norm_except_dim(R(4), 2, -1)"),
    "weight_norm": fn("torch._weight_norm(R(3, 4), R(3, 1, seed=1), 0)"),
    # _nn functions
    "pad_constant": fn("F.pad(R(2, 3), (1, 2))"),
    "pad_value": fn("F.pad(R(2, 3), (1, 0, 0, 1), value=7.0)"),
    "pad_reflect": fn("F.pad(R(1, 2, 4), (1, 1), mode='reflect')"),
    "pad_replicate2d": fn("F.pad(R(1, 1, 3, 3), (1, 2, 2, 1), mode='replicate')"),
    "interpolate_bilinear_scale": fn("F.interpolate(R(1, 1, 3, 5), scale_factor=1.5, mode='bilinear')"),
    "interpolate_bicubic": fn("F.interpolate(R(1, 1, 3, 4), size=(5, 6), mode='bicubic', align_corners=True)"),
    "interpolate_nearest1d": fn("F.interpolate(R(1, 2, 4), scale_factor=1.5)"),
    "interpolate_linear1d": fn("F.interpolate(R(1, 2, 4), size=7, mode='linear')"),
    "unfold": fn("F.unfold(R(1, 2, 4, 4), 2)"),
    "fold": fn("F.fold(R(1, 8, 9), (4, 4), 2)"),
    "one_hot": fn("F.one_hot(T([0, 2, 1]))"),
    "adaptive_avg_pool2d_int": fn("F.adaptive_avg_pool2d(R(1, 2, 5, 6), 2)"),
    "avg_pool2d": fn("F.avg_pool2d(R(1, 1, 5, 5), 3, padding=1, count_include_pad=False)"),
    "elu": fn("F.elu(T([-2.0, -0.5, 0.0, 1.5]), 0.7)"),
    "gelu_tanh": fn("F.gelu(R(5), approximate='tanh')"),
    "softplus": fn("F.softplus(R(5), beta=2, threshold=1)"),
    "hardtanh": fn("F.hardtanh(R(5), -0.5, 0.5)"),
    "glu": fn("F.glu(R(2, 4))"),
    "sdpa_bool_mask": fn("F.scaled_dot_product_attention(R(1, 2, 3, 4), R(1, 2, 5, 4, seed=1), R(1, 2, 5, 4, seed=2), "
                         "attn_mask=T([[True, False, True, True, False]] * 3))"),
    "sdpa_gqa": fn("F.scaled_dot_product_attention(R(1, 4, 3, 4), R(1, 2, 3, 4, seed=1), R(1, 2, 3, 4, seed=2), "
                   "is_causal=True, enable_gqa=True)"),
    "sdpa_heads_mismatch": fn("F.scaled_dot_product_attention(R(1, 8, 3, 4), R(1, 2, 3, 4), R(1, 2, 3, 4))"),
    "upsample_nearest1d_leaf": fn("torch._C._nn.upsample_nearest1d(R(1, 1, 4), [7], 1.5)"),
    "upsample_bilinear2d_factors": fn("torch._C._nn.upsample_bilinear2d(R(1, 1, 3, 5), None, False, [1.5, 1.5])"),
    "upsample_nearest2d_leaf": fn("torch._C._nn.upsample_nearest2d(R(1, 1, 2, 3), [4, 5], None, None)"),
    "upsample_bicubic2d_leaf": fn("torch._C._nn.upsample_bicubic2d(R(1, 1, 3, 3), [5, 4], False, None, None)"),
    "upsample_linear1d_factors": fn("torch._C._nn.upsample_linear1d(R(1, 2, 4), None, True, [2.5])"),
    "im2col_bare": fn("torch._C._nn.im2col(R(1, 2, 4, 4), 2, 1, 0, 1)"),
    "col2im_bare": fn("torch._C._nn.col2im(R(1, 8, 9), 4, 2, 1, 0, 1)"),
    "nll_loss_nd_rank1": fn("torch._C._nn.nll_loss_nd(R(4).log_softmax(0), T(2))"),
    # Called directly, the losses reduce nothing unless told to.
    "nll_loss_default_reduction": fn("torch._C._nn.nll_loss(R(3, 4).log_softmax(1), T([0, 3, 1]))"),
    "nll_loss_nd_default_reduction": fn("torch._C._nn.nll_loss_nd(R(3, 4).log_softmax(1), T([2, 0, 1]))"),
    "cross_entropy_loss_default_reduction": fn("torch._C._nn.cross_entropy_loss(R(3, 4), T([1, 1, 3]))"),
    "cross_entropy_loss_mean": fn("torch._C._nn.cross_entropy_loss(R(3, 4), T([1, 1, 3]), None, 1)"),
    "mse_loss_default_reduction": fn("torch._C._nn.mse_loss(R(2, 4), R(2, 4, seed=1))"),
    "mse_loss_sum": fn("torch._C._nn.mse_loss(R(2, 4), R(2, 4, seed=1), 2)"),
    "nll_loss_weight_none": fn("F.nll_loss(R(4, 3), T([0, 2, 1, 2]), weight=T([0.5, 1.0, 2.0]), reduction='none')"),
    "nll_loss_batch_mismatch": fn("F.nll_loss(R(3, 4), T([1, 0]))"),
    "nll_loss_rank0": fn("F.nll_loss(R(), T(1))"),
}

# Cases whose upstream answer this module deliberately does not give.
OURS_ONLY = {
    "sdpa_rank3": ("F.scaled_dot_product_attention(R(2, 3, 4), R(2, 3, 4), R(2, 3, 4))", "NotImplementedError",
                   "not implemented in torch._C shim: scaled_dot_product_attention on a 3-D query"),
    "sdpa_dropout_math": ("F.scaled_dot_product_attention(R(1, 1, 2, 3), R(1, 1, 2, 3), R(1, 1, 2, 3), "
                          "dropout_p=1.0).tolist()", None, [[[[0.0] * 3] * 2]]),
    "pad_circular": ("F.pad(R(1, 2, 4), (1, 1), mode='circular')", "NotImplementedError",
                     "not implemented in torch._C shim: torch._C._nn.pad(mode='circular')"),
    "einsum_diagonal": ("torch.einsum('ii->i', R(3, 3))", "NotImplementedError",
                        "not implemented in torch._C shim: torch.einsum with a label repeated inside one operand"),
    "einsum_path": ("torch._C._VariableFunctions.einsum('i,i', R(2), R(2), path=[(0, 1)])", "NotImplementedError",
                    "not implemented in torch._C shim: torch.einsum(..., path=...)"),
    "nll_loss_rank4": ("F.cross_entropy(R(2, 3, 2, 2), T([[[0, 1], [2, 0]], [[1, 1], [0, 2]]]))",
                       "NotImplementedError", "not implemented in torch._C shim: torch._C._nn.nll_loss_nd"),
    "prob_targets": ("F.cross_entropy(R(2, 3), R(2, 3).softmax(1))", "NotImplementedError",
                     "not implemented in torch._C shim: torch._C._nn.cross_entropy_loss(probability targets)"),
    "einsum_count": ("torch.einsum('i,j', R(3))", "RuntimeError",
                     "einsum(): the equation has 2 operand(s) but 1 were given"),
    "einsum_rank": ("torch.einsum('ij', R(3))", "RuntimeError",
                    "einsum(): the subscript 'ij' has 2 label(s) but the operand has 1 dimension(s)"),
    "einsum_ellipsis_long": ("torch.einsum('...ijk', R(3))", "RuntimeError",
                             "einsum(): the subscript '...ijk' has more labels than the operand has dimensions"),
    "einsum_ellipsis_spans": ("torch.einsum('...i,...i', R(2, 3), R(3))", "NotImplementedError",
                              "not implemented in torch._C shim: torch.einsum(...) with an ellipsis standing for"),
    "conv1d_bad_padding": ("F.conv1d(R(1, 1, 4), R(1, 1, 3), padding='full')", "RuntimeError",
                           "Invalid padding string: 'full'"),
    "conv_transpose2d_string": ("F.conv_transpose2d(R(1, 1, 4, 4), R(1, 1, 3, 3), padding='same')", "TypeError",
                                "conv_transpose2d(): argument 'padding' must be tuple of ints, not str"),
    "conv2d_same_odd": ("F.conv2d(R(1, 1, 4, 4), R(1, 1, 2, 2), padding='same')", "NotImplementedError",
                        "not implemented in torch._C shim: torch.conv2d(padding='same') where"),
    "upsample_both_given": ("torch._C._nn.upsample_nearest1d(R(1, 1, 4), [7], [1.5])", "RuntimeError",
                            "Must specify exactly one of output_size and scale_factors"),
    "upsample_leaf_no_size": ("torch._C._nn.upsample_nearest2d(R(1, 1, 2, 2), None, None, None)", "RuntimeError",
                              "It is expected output_size equals to 2, but got size 0"),
    "gelu_positional": ("torch._C._nn.gelu(R(3), 'tanh')", "TypeError", "gelu() takes 1 positional argument"),
    "adaptive_avg_pool2d_keep_height": ("list(torch._C._nn.adaptive_avg_pool2d(R(1, 2, 5, 6), (None, 4)).shape)",
                                        None, [1, 2, 5, 4]),
    "elu_inplace": ("torch._C._nn.elu(R(3), 1.0, True)", "NotImplementedError", "elu inplace"),
    "dropout_train_values": ("sorted(set(F.dropout(torch.ones(200), 0.25, True).tolist()))", None, [0.0, 1.3333333730697632]),
    "dropout_inplace_same_object": ("(lambda x: (F.dropout(x, 0.5, True, inplace=True) is x, "
                                    "set(x.tolist()) <= {0.0, 2.0}))(torch.ones(50))", None, [True, True]),
    "dropout_p0_identity": ("(lambda x: F.dropout(x, 0.0, True) is x)(R(3))", None, True),
    "nn_names": ("(torch._C._nn.linear.__module__, torch._C._nn.linear.__qualname__, torch._C._VariableFunctions.einsum.__module__, "
                 "'linear' in torch._C._shim_nn_implemented)", None, ["torch._C._nn", "linear", "torch", True]),
    "meshgrid_rank2": ("torch.meshgrid(T([[1, 2]]), T([1]), indexing='ij')", "RuntimeError",
                       "torch.meshgrid: Expected 0D or 1D tensor in the tensor list but got: "),
}

OURS_ONLY_RUNNER = r'''
out = {}
for cid, code in json.loads(sys.argv[1]).items():
    try:
        out[cid] = {"value": enc(eval(code))}
    except Exception as e:
        out[cid] = {**err(e), **pending(e)}
print(json.dumps(out))
'''


def _run_ours(code, *args):
    r = run_python("import sys\nsys.argv = [''] + " + repr(list(args)) + "\n" + code, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def results():
    oracle_args = ["oracle", json.dumps(CASES)]
    oracle = json.loads(run_oracle("import sys\nsys.argv = [''] + " + repr(oracle_args) + "\n" + PRELUDE + RUNNER)
                        .strip().splitlines()[-1])
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(oracle, f)
        path = f.name
    try:
        ours = _run_ours(PRELUDE + RUNNER, "ours", json.dumps(CASES), path)
    finally:
        os.unlink(path)
    return oracle, ours


def _tolerance(dtype):
    return 1e-9 if dtype == "torch.float64" else 2e-5


def _close(a, b, tol):
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(_close(a[k], b[k], tol) for k in a)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(_close(x, y, tol) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        if math.isinf(a) or math.isinf(b):
            return a == b
        return abs(a - b) <= tol * max(1.0, abs(a), abs(b))
    return a == b


def _same(expected, got):
    if isinstance(expected, dict) and "dtype" in expected:
        assert isinstance(got, dict) and "dtype" in got, got
        assert (got["dtype"], got["shape"]) == (expected["dtype"], expected["shape"])
        assert _close(expected["values"], got["values"], _tolerance(expected["dtype"])), (expected, got)
    elif isinstance(expected, list):
        assert isinstance(got, list) and len(got) == len(expected), got
        for e, g in zip(expected, got):
            _same(e, g)
    else:
        assert got == expected


@pytest.mark.parametrize("cid", [pytest.param(c, id=c) for c in CASES])
def test_matches_upstream(results, cid):
    oracle, ours = results
    expected, got = oracle[cid], ours[cid]
    if "pending" in got:
        pytest.skip(got["pending"] + " is not built yet")
    if "error" in expected["result"]:
        assert got["result"] == expected["result"]
        return
    assert "error" not in (got["result"] if isinstance(got["result"], dict) else {}), got["result"]
    _same(expected["result"], got["result"])
    if "after" in expected:
        assert _close(expected["after"], got["after"], 2e-5), (expected["after"], got["after"])


@pytest.fixture(scope="module")
def ours_only():
    return _run_ours(PRELUDE + OURS_ONLY_RUNNER, json.dumps({k: v[0] for k, v in OURS_ONLY.items()}))


@pytest.mark.parametrize("cid", [pytest.param(c, id=c) for c in OURS_ONLY])
def test_refusals_and_identities(ours_only, cid):
    _, error, expected = OURS_ONLY[cid]
    got = ours_only[cid]
    if "pending" in got:
        pytest.skip(got["pending"] + " is not built yet")
    if error is None:
        assert got == {"value": expected}
    else:
        assert got["error"] == error and got["msg"].startswith(expected), got


# The operator keys each composite sends through the door, in order.
SEQUENCES = {
    "linear_no_bias": ("torch._C._nn.linear, (R(2, 3, 4), R(5, 4))", ["aten.t.default", "aten.matmul.default"]),
    "linear_rank2": ("torch._C._nn.linear, (R(3, 4), R(5, 4), R(5))", ["aten.t.default", "aten.addmm.default"]),
    "linear_rank3": ("torch._C._nn.linear, (R(2, 3, 4), R(5, 4), R(5))",
                     ["aten.t.default", "aten.view.default", "aten.addmm.default", "aten.view.default"]),
    "linear_noncontig": ("torch._C._nn.linear, (R(2, 4, 3).transpose(1, 2), R(5, 4), R(5))",
                         ["aten.t.default", "aten.matmul.default", "aten.add.Tensor"]),
    "sdpa_plain": ("torch._C._nn.scaled_dot_product_attention, (R(1, 2, 3, 4), R(1, 2, 3, 4), R(1, 2, 3, 4))",
                   ["aten._scaled_dot_product_flash_attention_for_cpu.default"]),
    "sdpa_bool_mask": ("torch._C._nn.scaled_dot_product_attention, (R(1, 1, 2, 4), R(1, 1, 3, 4), R(1, 1, 3, 4), "
                       "T([[True, False, True]] * 2))",
                       ["aten.scalar_tensor.default", "aten.scalar_tensor.default", "aten.where.self",
                        "aten._scaled_dot_product_flash_attention_for_cpu.default"]),
    "pad_reflect": ("torch._C._nn.pad, (R(1, 2, 4), (1, 1), 'reflect')", ["aten.reflection_pad1d.default"]),
    "dropout_train": ("torch.dropout, (R(3, 4), 0.5, True)",
                      ["aten.empty_like.default", "aten.bernoulli_.float", "aten.div_.Scalar", "aten.mul.Tensor"]),
    "dropout_p1": ("torch.dropout, (R(3), 1.0, True)", ["aten.zeros.default", "aten.mul.Tensor"]),
    "einsum_bmm": ("torch.einsum, ('bqc,bchw->bqhw', R(2, 3, 4), R(2, 4, 2, 3))",
                   ["aten.reshape.default", "aten.reshape.default", "aten.bmm.default", "aten.reshape.default"]),
    "einsum_sum_first": ("torch.einsum, ('ax,ab->b', R(2, 3), R(2, 4))",
                         ["aten.sum.dim_IntList", "aten.reshape.default", "aten.reshape.default",
                          "aten.bmm.default", "aten.reshape.default"]),
    "einsum_permute": ("torch.einsum, ('ij,kj->ik', R(2, 3), R(4, 3))",
                       ["aten.permute.default", "aten.reshape.default", "aten.reshape.default", "aten.bmm.default",
                        "aten.reshape.default"]),
    "avg_pool1d": ("torch.avg_pool1d, (R(1, 2, 7), 3)",
                   ["aten.unsqueeze.default", "aten.avg_pool2d.default", "aten.squeeze.dim"]),
    "conv1d_same_even": ("torch.conv1d, (R(1, 1, 6), R(1, 1, 4), None, 1, 'same')",
                         ["aten.constant_pad_nd.default", "aten.convolution.default"]),
    "isfinite": ("torch.isfinite, (R(3),)",
                 ["aten.abs.default", "aten.ne.Scalar", "aten.eq.Tensor", "aten.mul.Tensor"]),
    "meshgrid": ("torch._C._VariableFunctions.meshgrid, ((R(2), R(3)), 'xy')",
                 ["aten.view.default", "aten.expand.default", "aten.view.default", "aten.expand.default"]),
    "repeat_interleave_int": ("torch.repeat_interleave, (R(2, 3), 2, 1)",
                              ["aten.unsqueeze.default", "aten.expand.default", "aten.clone.default",
                               "aten.view.default"]),
    "cross_entropy": ("torch._C._nn.cross_entropy_loss, (R(3, 4), T([0, 1, 3]))",
                      ["aten._log_softmax.default", "aten.nll_loss_forward.default"]),
}

SEQUENCE_RUNNER = r'''
from torch.utils._python_dispatch import TorchDispatchMode

class Log(TorchDispatchMode):
    def __init__(self):
        super().__init__()
        self.ops = []

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        self.ops.append(str(func))
        return func(*args, **(kwargs or {}))

out = {}
for cid, code in json.loads(sys.argv[1]).items():
    try:
        fn, args = eval(code)
        with Log() as log:
            fn(*args)
        out[cid] = {"value": log.ops}
    except Exception as e:
        out[cid] = {**err(e), **pending(e)}
print(json.dumps(out))
'''


@pytest.fixture(scope="module")
def sequences():
    return _run_ours(PRELUDE + SEQUENCE_RUNNER, json.dumps({k: v[0] for k, v in SEQUENCES.items()}))


@pytest.mark.parametrize("cid", [pytest.param(c, id=c) for c in SEQUENCES])
def test_dispatch_sequence(sequences, cid):
    got = sequences[cid]
    if "pending" in got:
        pytest.skip(got["pending"] + " is not built yet")
    assert got == {"value": SEQUENCES[cid][1]}
