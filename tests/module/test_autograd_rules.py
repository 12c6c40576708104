"""Derivative rules against upstream: the gradients of each differentiated
operator (wrt every differentiable input, with a fixed seed gradient) over the
shapes and options of its forward, float64 central differences for a few
cases of each rule, and the rules' refusals."""
import pytest

from autograd_cases import close, run_cases, skip_if_not_built, skip_unless_implemented

# name, source (sets `result`), operator keys it needs beyond the arithmetic
EW = ["aten.zeros_like.default"]
RED = ["aten.sum.dim_IntList", "aten.reshape.default"]
MM = ["aten.matmul.default", "aten.transpose.int"]
CASES = [
    # elementwise
    ("neg", "result = check(lambda x: -x, V(2, 3))", ["aten.neg.default"]),
    ("exp", "result = check(torch.exp, V(2, 3))", ["aten.exp.default"]),
    ("log", "result = check(torch.log, V(2, 3, lo=0.5, hi=3.0))", ["aten.log.default"]),
    ("sin", "result = check(torch.sin, V(5))", ["aten.sin.default", "aten.cos.default"]),
    ("cos", "result = check(torch.cos, V(5))", ["aten.cos.default", "aten.sin.default", "aten.neg.default"]),
    ("sqrt", "result = check(torch.sqrt, V(5, lo=0.5, hi=4.0))", ["aten.sqrt.default"]),
    ("rsqrt", "result = check(torch.rsqrt, V(5, lo=0.5, hi=4.0))", ["aten.rsqrt.default", "aten.pow.Tensor_Scalar"]),
    ("pow", "result = check(lambda x: x ** 3.0, V(5))", ["aten.pow.Tensor_Scalar"]),
    ("tanh", "result = check(torch.tanh, V(5))", ["aten.tanh.default", "aten.rsub.Scalar"]),
    ("sigmoid", "result = check(torch.sigmoid, V(5))", ["aten.sigmoid.default"]),
    ("relu", "result = check(torch.relu, torch.tensor([-1., 0., 2., 3.]))",
     ["aten.relu.default", "aten.le.Scalar", "aten.where.ScalarSelf"]),
    ("relu_nan_and_zeros", "result = check(torch.relu, torch.tensor([float('nan'), -0., 0., -2., 1e-30]))",
     ["aten.relu.default", "aten.le.Scalar", "aten.where.ScalarSelf"]),
    ("relu_float64_matrix", "result = check(torch.relu, V(6, 7, dtype=torch.float64))",
     ["aten.relu.default", "aten.le.Scalar", "aten.where.ScalarSelf"]),
    ("relu_strided", "result = check(lambda a: torch.relu(a.t()), V(5, 4))",
     ["aten.relu.default", "aten.le.Scalar", "aten.where.ScalarSelf", "aten.t.default"]),
    ("silu", "result = check(torch.ops.aten.silu.default, V(6))", ["aten.silu.default", "aten.sigmoid.default"]),
    ("gelu", "result = check(torch.ops.aten.gelu.default, V(6))", ["aten.gelu.default", "aten.erf.default", "aten.exp.default"]),
    ("gelu_tanh", "result = check(lambda x: torch.ops.aten.gelu.default(x, approximate='tanh'), V(6))", ["aten.gelu.default"]),
    ("where", "result = check(lambda a, b: torch.where(torch.tensor([True, False, True]), a, b), V(2, 3), V(3, seed=1))",
     ["aten.where.self"] + EW + RED),
    ("masked_fill", "result = check(lambda a: a.masked_fill(torch.tensor([True, False, True]), 0.0), V(2, 3))",
     ["aten.masked_fill.Scalar"]),
    ("to_copy", "result = check(lambda a: a.to(torch.float64) * 2.0, V(2, 3))", ["aten._to_copy.default"]),
    ("clone_contig", "result = check(lambda a: a.clone() * a.t().contiguous().t(), V(2, 3))",
     ["aten.clone.default", "aten.contiguous.default", "aten.t.default"]),
    ("detach", "result = check(lambda a: a.detach() * a, V(4))", ["aten.detach.default"]),
    ("broadcast_mul", "result = check(lambda a, b: a * b, V(3, 1), V(4, seed=2))", RED),
    ("broadcast_add_sub", "result = check(lambda a, b: a + b - 2.0 * b, V(2, 3, 4), V(3, 1, seed=2))", RED),
    ("broadcast_div", "result = check(lambda a, b: a / b, V(2, 3), V(3, lo=1.0, hi=2.0))",
     RED + ["aten.neg.default"]),
    # reductions and the softmax family
    ("sum", "result = check(lambda a: a.sum() * 1.0, V(2, 3))",
     ["aten.sum.default", "aten.reshape.default", "aten.expand.default"]),
    ("sum_dim", "result = check(lambda a: a.sum(-1), V(2, 3))", RED + ["aten.expand.default"]),
    ("sum_dim_keep", "result = check(lambda a: a.sum((0, 2), keepdim=True), V(2, 3, 4))",
     RED + ["aten.expand.default"]),
    ("mean", "result = check(lambda a: a.mean() * 1.0, V(2, 3))",
     ["aten.mean.default", "aten.reshape.default", "aten.expand.default"]),
    ("mean_dim", "result = check(lambda a: a.mean((0, 2)), V(2, 3, 4))", ["aten.mean.dim"] + RED),
    ("softmax", "result = check(lambda a: torch.softmax(a, -1), V(2, 5))", ["aten._softmax.default"] + RED),
    ("softmax_dim0", "result = check(lambda a: torch.softmax(a, 0), V(3, 2))", ["aten._softmax.default"] + RED),
    ("log_softmax", "result = check(lambda a: torch.log_softmax(a, 1), V(2, 5))",
     ["aten._log_softmax.default", "aten.exp.default"] + RED),
    # shape
    ("reshape", "result = check(lambda a: a.reshape(3, 2) * V(3, 2, seed=3), V(2, 3))", ["aten.reshape.default"]),
    ("view", "result = check(lambda a: a.view(6), V(2, 3))", ["aten.view.default", "aten.reshape.default"]),
    ("unsqueeze_squeeze", "result = check(lambda a: a.unsqueeze(1).squeeze(1), V(2, 3))",
     ["aten.unsqueeze.default", "aten.squeeze.dim", "aten.reshape.default"]),
    ("expand", "result = check(lambda a: a.expand(4, 2, 3), V(2, 1))", ["aten.expand.default"] + RED),
    ("t", "result = check(lambda a: a.t(), V(2, 3))", ["aten.t.default"]),
    ("transpose", "result = check(lambda a: a.transpose(0, 2), V(2, 3, 4))", ["aten.transpose.int"]),
    ("permute", "result = check(lambda a: a.permute(2, 0, 1), V(2, 3, 4))", ["aten.permute.default"]),
    ("select", "result = check(lambda a: a[:, -1], V(2, 5))",
     ["aten.select.int", "aten.unsqueeze.default", "aten.constant_pad_nd.default"]),
    ("slice", "result = check(lambda a: a[:, 1:3], V(2, 5))", ["aten.slice.Tensor", "aten.constant_pad_nd.default"]),
    ("split", "result = check(lambda a: torch.split(a, 2, 1)[1], V(2, 5))",
     ["aten.split.Tensor", "aten.zeros_like.default", "aten.cat.default"]),
    ("cat", "result = check(lambda a, b: torch.cat([a, b, a], 0), V(2, 3), V(4, 3, seed=1))",
     ["aten.cat.default", "aten.slice.Tensor"]),
    ("pad", "result = check(lambda a: F.pad(a, [1, 2, 0, 1]), V(3, 4))",
     ["aten.constant_pad_nd.default", "aten.slice.Tensor", "torch._C._nn.pad"]),
    # matrix products
    ("mm", "result = check(torch.mm, V(2, 3), V(3, 4, seed=1))", ["aten.mm.default"] + MM),
    ("bmm", "result = check(torch.bmm, V(2, 2, 3), V(2, 3, 4, seed=1))", ["aten.bmm.default"] + MM),
    ("matmul_broadcast", "result = check(torch.matmul, V(5, 3, 4), V(4, 2, seed=1))", MM + RED),
    ("addmm", "result = check(lambda b, m1, m2: torch.addmm(b, m1, m2, beta=0.5, alpha=2.0), V(4), V(2, 3, seed=1), "
              "V(3, 4, seed=2))", ["aten.addmm.default", "aten.mm.default", "aten.transpose.int"] + RED),
    ("linear", "result = check(F.linear, V(2, 3), V(4, 3, seed=1), V(4, seed=2))",
     ["aten.addmm.default", "aten.mm.default", "aten.t.default", "torch._C._nn.linear"] + RED),
    # network operators
    ("conv2d", "result = check(lambda x, w, b: F.conv2d(x, w, b, stride=2, padding=1), V(1, 2, 5, 5), "
               "V(3, 2, 3, 3, seed=1), V(3, seed=2))", ["aten.convolution.default", "aten.slice.Tensor", "torch.conv2d"] + RED),
    ("conv2d_groups", "result = check(lambda x, w: F.conv2d(x, w, groups=2), V(2, 4, 4, 4), V(6, 2, 2, 2, seed=1))",
     ["aten.convolution.default", "aten.slice.Tensor", "aten.cat.default", "aten.contiguous.default", "torch.conv2d"]),
    ("conv1d_tail", "result = check(lambda x, w: F.conv1d(x, w, stride=2), V(1, 1, 5), V(1, 1, 2, seed=1))",
     ["aten.convolution.default", "aten.constant_pad_nd.default", "torch.conv1d"]),
    ("sdpa_causal", "result = check(lambda q, k, v: F.scaled_dot_product_attention(q, k, v, is_causal=True), "
                    "V(1, 2, 3, 4), V(1, 2, 3, 4, seed=1), V(1, 2, 3, 4, seed=2))",
     ["aten._scaled_dot_product_flash_attention_for_cpu.default", "aten._safe_softmax.default", "aten.tril.default",
      "aten.ones.default", "aten.masked_fill.Scalar", "torch._C._nn.scaled_dot_product_attention"] + MM + RED),
    ("sdpa_gqa", "result = check(lambda q, k, v: F.scaled_dot_product_attention(q, k, v, enable_gqa=True), "
                 "V(1, 4, 3, 2), V(1, 2, 3, 2, seed=1), V(1, 2, 3, 2, seed=2))",
     ["aten._scaled_dot_product_flash_attention_for_cpu.default", "aten._safe_softmax.default",
      "torch._C._nn.scaled_dot_product_attention"] + MM + RED),
    ("avg_pool2d", "result = check(lambda x: F.avg_pool2d(x, 2), V(1, 2, 4, 4))",
     ["aten.avg_pool2d.default", "aten.contiguous.default", "aten.expand.default", "torch._C._nn.avg_pool2d"]),
    ("adaptive_avg_pool2d", "result = check(lambda x: F.adaptive_avg_pool2d(x, 1), V(2, 3, 4, 6))",
     ["aten.adaptive_avg_pool2d.default", "aten.contiguous.default", "aten.expand.default",
      "torch._C._nn.adaptive_avg_pool2d"]),
    ("batch_norm_train", "result = check(lambda x, w, b: F.batch_norm(x, None, None, w, b, training=True), "
                         "V(4, 3, 2, 2), V(3, seed=1), V(3, seed=2))", ["aten.native_batch_norm.default"] + RED),
    ("batch_norm_eval", "result = check(lambda x, w, b: F.batch_norm(x, V(3, seed=5), V(3, seed=6, lo=0.5, hi=2.0), "
                        "w, b, training=False), V(4, 3), V(3, seed=1), V(3, seed=2))",
     ["aten.native_batch_norm.default", "aten.rsqrt.default"] + RED),
    ("layer_norm", "result = check(lambda x, w, b: F.layer_norm(x, [4], w, b), V(2, 3, 4), V(4, seed=1), V(4, seed=2))",
     ["aten.native_layer_norm.default"] + RED),
    ("layer_norm_2d", "result = check(lambda x: F.layer_norm(x, [3, 4]), V(2, 3, 4))",
     ["aten.native_layer_norm.default"] + RED),
    ("nll_mean_ignore", "result = check(lambda x: F.nll_loss(x, torch.tensor([1, -100, 0])), V(3, 4))",
     ["aten.nll_loss_forward.default", "aten.ne.Scalar", "aten.where.ScalarOther", "aten.scatter.src"]),
    ("nll_weight_sum", "result = check(lambda x: F.nll_loss(x, torch.tensor([1, 2, 0]), weight=torch.tensor("
                       "[1., 2., 0.5, 3.]), reduction='sum'), V(3, 4))",
     ["aten.nll_loss_forward.default", "aten.index.Tensor", "aten.clamp.default", "aten.scatter.src"]),
    ("cross_entropy", "result = check(lambda x: F.cross_entropy(x, torch.tensor([1, 2, 0])), V(3, 4))",
     ["aten.nll_loss_forward.default", "aten._log_softmax.default", "aten.scatter.src"] + RED),
    ("embedding", "result = check(lambda w: F.embedding(torch.tensor([[1, 1], [3, 0]]), w), V(5, 2))",
     ["aten.embedding.default", "aten.index_put_.default", "aten.zeros.default"]),
    ("embedding_padding", "result = check(lambda w: F.embedding(torch.tensor([[1, 0], [3, 0]]), w, padding_idx=0), "
                          "V(5, 2))", ["aten.embedding.default", "aten.index_put_.default", "aten.ne.Scalar"]),
]

# The same rules reached through their operator keys directly, so that they
# are tested whatever the composite bindings above them do.
A = "torch.ops.aten."
CASES += [
    ("op_softmax", f"result = check(lambda a: {A}_softmax.default(a, 1, False), V(2, 5))", ["aten._softmax.default"]),
    ("op_log_softmax", f"result = check(lambda a: {A}_log_softmax.default(a, 0, False), V(3, 2))",
     ["aten._log_softmax.default"]),
    ("op_safe_softmax", f"result = check(lambda a: {A}_safe_softmax.default(a, -1), V(2, 4))",
     ["aten._safe_softmax.default"]),
    ("op_pad", f"result = check(lambda a: {A}constant_pad_nd.default(a, [1, 2, 0, 1], 0.0), V(3, 4))",
     ["aten.constant_pad_nd.default", "aten.slice.Tensor"]),
    ("op_conv2d", f"result = check(lambda x, w, b: {A}convolution.default(x, w, b, [2, 2], [1, 1], [1, 1], False, "
                  f"[0, 0], 1), V(1, 2, 5, 5), V(3, 2, 3, 3, seed=1), V(3, seed=2))",
     ["aten.convolution.default", "aten.slice.Tensor"]),
    ("op_conv2d_groups_dilation", f"result = check(lambda x, w: {A}convolution.default(x, w, None, [1], [2], [2], "
                                  f"False, [0], 2), V(2, 4, 6, 6), V(6, 2, 3, 3, seed=1))",
     ["aten.convolution.default", "aten.slice.Tensor", "aten.cat.default"]),
    ("op_conv1d_tail", f"result = check(lambda x, w: {A}convolution.default(x, w, None, [2], [0], [1], False, [0], 1), "
                       f"V(1, 1, 5), V(1, 1, 2, seed=1))", ["aten.convolution.default", "aten.constant_pad_nd.default"]),
    ("op_conv_transposed", f"result = check(lambda x, w: {A}convolution.default(x, w, None, [1], [0], [1], True, [0], 1),"
                           f" V(1, 2, 4), V(2, 1, 2, seed=1))", ["aten.convolution.default"]),
    ("op_sdpa_causal", f"result = check(lambda q, k, v: {A}_scaled_dot_product_flash_attention_for_cpu.default(q, k, v,"
                       f" 0.0, True), V(1, 2, 3, 4), V(1, 2, 3, 4, seed=1), V(1, 2, 3, 4, seed=2))",
     ["aten._scaled_dot_product_flash_attention_for_cpu.default", "aten._safe_softmax.default", "aten.tril.default"]),
    ("op_sdpa_mask_scale", f"result = check(lambda q, k, v: {A}_scaled_dot_product_flash_attention_for_cpu.default(q, "
                           f"k, v, attn_mask=V(3, 5, seed=4), scale=0.3), V(2, 1, 3, 4), V(2, 1, 5, 4, seed=1), "
                           f"V(2, 1, 5, 4, seed=2))",
     ["aten._scaled_dot_product_flash_attention_for_cpu.default", "aten._safe_softmax.default"]),
    ("op_batch_norm_train", f"result = check(lambda x, w, b: {A}native_batch_norm.default(x, w, b, None, None, True, "
                            f"0.1, 1e-5), V(4, 3, 2, 2), V(3, seed=1), V(3, seed=2))",
     ["aten.native_batch_norm.default"]),
    ("op_batch_norm_running", f"result = check(lambda x: {A}native_batch_norm.default(x, None, None, V(3, seed=5), "
                              f"V(3, seed=6, lo=0.5, hi=2.0), True, 0.1, 1e-5), V(4, 3))",
     ["aten.native_batch_norm.default"]),
    ("op_batch_norm_eval", f"result = check(lambda x, w: {A}native_batch_norm.default(x, w, None, V(3, seed=5), "
                           f"V(3, seed=6, lo=0.5, hi=2.0), False, 0.1, 1e-5), V(4, 3), V(3, seed=1))",
     ["aten.native_batch_norm.default", "aten.rsqrt.default"]),
    ("op_layer_norm", f"result = check(lambda x, w, b: {A}native_layer_norm.default(x, [4], w, b, 1e-5), V(2, 3, 4), "
                      f"V(4, seed=1), V(4, seed=2))", ["aten.native_layer_norm.default"]),
    ("op_layer_norm_2d", f"result = check(lambda x, w: {A}native_layer_norm.default(x, [3, 4], w, None, 1e-5), "
                         f"V(2, 3, 4), V(3, 4, seed=1))", ["aten.native_layer_norm.default"]),
    ("op_nll_mean_ignore", f"result = check(lambda x: {A}nll_loss_forward.default(x, torch.tensor([1, -100, 0]), None, "
                           f"1, -100), V(3, 4))", ["aten.nll_loss_forward.default", "aten.scatter.src"]),
    ("op_nll_weight_sum", f"result = check(lambda x: {A}nll_loss_forward.default(x, torch.tensor([1, 2, 0]), "
                          f"torch.tensor([1., 2., 0.5, 3.]), 2, -100), V(3, 4))",
     ["aten.nll_loss_forward.default", "aten.index.Tensor", "aten.clamp.default", "aten.scatter.src"]),
    ("op_nll_ignore_class", f"result = check(lambda x: {A}nll_loss_forward.default(x, torch.tensor([1, 2, 2]), None, "
                            f"1, 2), V(3, 4))", ["aten.nll_loss_forward.default", "aten.scatter.src"]),
    ("op_avg_pool2d", f"result = check(lambda x: {A}avg_pool2d.default(x, [2]), V(1, 2, 4, 6))",
     ["aten.avg_pool2d.default"]),
    ("op_avg_pool2d_overlap", f"result = check(lambda x: {A}avg_pool2d.default(x, [2, 2], [1, 1]), V(1, 1, 4, 4))",
     ["aten.avg_pool2d.default"]),
    ("op_adaptive_avg_pool2d", f"result = check(lambda x: {A}adaptive_avg_pool2d.default(x, [1, 3]), V(2, 3, 4, 6))",
     ["aten.adaptive_avg_pool2d.default"]),
    ("op_adaptive_uneven", f"result = check(lambda x: {A}adaptive_avg_pool2d.default(x, [4, 4]), V(1, 1, 6, 4))",
     ["aten.adaptive_avg_pool2d.default"]),
    ("op_dropout_eval", f"result = check(lambda x: {A}native_dropout.default(x, 0.5, False), V(2, 3))",
     ["aten.native_dropout.default"]),
    ("op_dropout_p0", f"result = check(lambda x: {A}native_dropout.default(x, 0.0, True), V(2, 3))",
     ["aten.native_dropout.default"]),
]

# Where ours refuses a case upstream differentiates: the refusal's type.
OWN = {"gelu_tanh": "NotImplementedError", "op_conv_transposed": "NotImplementedError",
       "op_adaptive_uneven": "NotImplementedError"}

FD_CASES = [
    ("fd_tanh_mul", "result = fd_check(lambda a, b: torch.tanh(a * b), V(2, 3), V(3, seed=1)) < 1e-6",
     ["aten.tanh.default"] + RED),
    ("fd_softmax", "result = fd_check(lambda a: torch.softmax(a, -1), V(2, 4)) < 1e-6", ["aten._softmax.default"] + RED),
    ("fd_matmul", "result = fd_check(torch.matmul, V(2, 3, 4), V(4, 2, seed=1)) < 1e-6", MM + RED),
    ("fd_conv", "result = fd_check(lambda x, w: F.conv2d(x, w, padding=1), V(1, 2, 4, 4), V(2, 2, 3, 3, seed=1)) < 1e-6",
     ["aten.convolution.default", "aten.slice.Tensor", "torch.conv2d"]),
    ("fd_layer_norm", "result = fd_check(lambda x, w: F.layer_norm(x, [3], w), V(2, 3), V(3, seed=1)) < 1e-6",
     ["aten.native_layer_norm.default"] + RED),
    ("fd_batch_norm", "result = fd_check(lambda x: F.batch_norm(x, None, None, training=True), V(4, 2)) < 1e-6",
     ["aten.native_batch_norm.default"] + RED),
    # Through the two operators themselves: torch.log_softmax and F.nll_loss are composites of the bootstrap.
    ("fd_log_softmax_nll", "A = torch.ops.aten; result = fd_check(lambda x: A.nll_loss_forward(A._log_softmax(x, 1, "
                           "False), torch.tensor([0, 2]), None, 1, -100)[0], V(2, 3)) < 1e-6",
     ["aten.nll_loss_forward.default", "aten._log_softmax.default"] + RED),
    ("fd_pool", "result = fd_check(lambda x: F.avg_pool2d(x, 2), V(1, 1, 4, 4)) < 1e-6",
     ["aten.avg_pool2d.default", "torch._C._nn.avg_pool2d"]),
]

FD_CASES += [
    ("fd_op_softmax", f"result = fd_check(lambda a: {A}_softmax.default(a, -1, False), V(2, 4)) < 1e-6",
     ["aten._softmax.default"]),
    ("fd_op_pool", f"result = fd_check(lambda x: {A}avg_pool2d.default(x, [2, 2]), V(1, 2, 4, 4)) < 1e-6",
     ["aten.avg_pool2d.default"]),
    ("fd_op_embedding", f"result = fd_check(lambda w: {A}embedding.default(w, torch.tensor([[1, 1], [3, 0]])), "
                        f"V(4, 3)) < 1e-6", ["aten.embedding.default", "aten.index_put_.default"]),
    ("fd_op_conv", f"result = fd_check(lambda x, w: {A}convolution.default(x, w, None, [2], [1], [1], False, [0], 1), "
                   f"V(1, 2, 5, 5), V(2, 2, 3, 3, seed=1)) < 1e-6", ["aten.convolution.default", "aten.slice.Tensor"]),
    ("fd_op_layer_norm", f"result = fd_check(lambda x, w: {A}native_layer_norm.default(x, [3], w, None, 1e-5), "
                         f"V(2, 3), V(3, seed=1)) < 1e-6", ["aten.native_layer_norm.default"]),
    ("fd_op_batch_norm", f"result = fd_check(lambda x: {A}native_batch_norm.default(x, None, None, None, None, True, "
                         f"0.1, 1e-5), V(4, 2)) < 1e-6", ["aten.native_batch_norm.default"]),
    ("fd_op_nll", f"result = fd_check(lambda x: {A}nll_loss_forward.default({A}_log_softmax.default(x, 1, False), "
                  f"torch.tensor([0, 2]), None, 1, -100), V(2, 3)) < 1e-6",
     ["aten.nll_loss_forward.default", "aten._log_softmax.default"]),
    ("fd_op_sdpa", f"result = fd_check(lambda q, k, v: {A}_scaled_dot_product_flash_attention_for_cpu.default(q, k, v, "
                   f"0.0, True), V(1, 1, 3, 2), V(1, 1, 3, 2, seed=1), V(1, 1, 3, 2, seed=2)) < 1e-6",
     ["aten._scaled_dot_product_flash_attention_for_cpu.default", "aten._safe_softmax.default"]),
]

NEEDS = {name: needs for name, _, needs in CASES + FD_CASES}


@pytest.fixture(scope="module")
def answers():
    return run_cases([(n, s) for n, s, _ in CASES])


@pytest.fixture(scope="module")
def fd_answers():
    return run_cases([(n, s) for n, s, _ in FD_CASES], oracle=False)[0]


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n, _, _ in CASES])
def test_rule_gradients_match_upstream(answers, name):
    ours, theirs = answers
    skip_unless_implemented(ours, NEEDS[name])
    a, b = ours[name], theirs[name]
    if name in OWN:
        assert a.get("error", [None])[0] == OWN[name], a
        return
    skip_if_not_built(a)
    assert "ok" in a, a
    assert "ok" in b, b
    assert close(a["ok"], b["ok"], rtol=1e-4, atol=1e-5), (a, b)


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n, _, _ in FD_CASES])
def test_rule_gradients_match_central_differences(fd_answers, name):
    skip_unless_implemented(fd_answers, NEEDS[name])
    skip_if_not_built(fd_answers[name])
    assert fd_answers[name] == {"ok": True}, fd_answers[name]
