// The derivative rules, one function per rule, named on the operator rows
// of the keys they differentiate (`.rule = autograd::softmax_rule`): the
// tape reads a key's rule and what it reads off its row.
#pragma once

#include "autograd/rules/rule_row.hpp"

namespace torch_c::autograd {

// rules_elementwise.cpp
Grads add_scalar(const RuleCtx& c);
// RuleCtx and Grads are only forward-declared here, which is enough to declare a rule or take its
// address; defining or calling one needs the full types. The signature must stay exactly that of
// Rule, or a row can't hold the function.
Grads add_tensor(const RuleCtx& c);
Grads clamp_rule(const RuleCtx& c);
Grads cos_rule(const RuleCtx& c);
Grads detach_rule(const RuleCtx& c);
Grads div_scalar(const RuleCtx& c);
Grads div_tensor(const RuleCtx& c);
Grads dropout_rule(const RuleCtx& c);
Grads exp_rule(const RuleCtx& c);
Grads gelu_rule(const RuleCtx& c);
Grads identity(const RuleCtx& c);
Grads identity_mf(const RuleCtx& c);
Grads log_rule(const RuleCtx& c);
Grads masked_fill_rule(const RuleCtx& c);
Grads mul_scalar(const RuleCtx& c);
Grads mul_tensor(const RuleCtx& c);
Grads neg_rule(const RuleCtx& c);
Grads pow_rule(const RuleCtx& c);
Grads relu_rule(const RuleCtx& c);
Grads rsqrt_rule(const RuleCtx& c);
Grads rsub_scalar(const RuleCtx& c);
Grads sigmoid_rule(const RuleCtx& c);
Grads silu_rule(const RuleCtx& c);
Grads sin_rule(const RuleCtx& c);
Grads sqrt_rule(const RuleCtx& c);
Grads sub_tensor(const RuleCtx& c);
Grads tanh_rule(const RuleCtx& c);
Grads to_copy_rule(const RuleCtx& c);
Grads where_rule(const RuleCtx& c);

// rules_complex.cpp
Grads abs_rule(const RuleCtx& c);
// Either operand may have been broadcast: with real [3,1] and imag [1,4], g is [3,4], and its real
// part is summed over axis 1, its imaginary part over axis 0.
Grads complex_rule(const RuleCtx& c);
// Doesn't check that self is complex, unlike real_rule: g = 3 becomes 0 + 3i.
Grads imag_rule(const RuleCtx& c);
// Works from the result w, using the operands only for their shapes. For w = 2 (abs 2, angle 0)
// and g = 1 + 3i, conj(g) is 1 - 3i, so abs gets 1 and angle gets Re((1 - 3i) * 2i) = 6. Where w
// is 0 both gradients are 0 for finite g.
Grads polar_rule(const RuleCtx& c);
// Looks at self only to see whether it is complex; a real self gets g back unchanged, so its
// gradient stays real.
Grads real_rule(const RuleCtx& c);
// The complex gradient gains a last axis of size 2: shape [4] becomes [4,2], with 5 + 7i read as
// (5, 7).
Grads view_as_complex_rule(const RuleCtx& c);
// The gradient is made contiguous first because view_as_complex needs the two numbers of each pair
// adjacent in memory, which a permuted gradient doesn't guarantee.
Grads view_as_real_rule(const RuleCtx& c);

// rules_shape.cpp
Grads broadcast_tensors_rule(const RuleCtx& c);
Grads cat_rule(const RuleCtx& c);
Grads expand_rule(const RuleCtx& c);
Grads flip_rule(const RuleCtx& c);
Grads pad_rule(const RuleCtx& c);
Grads permute_rule(const RuleCtx& c);
Grads select_rule(const RuleCtx& c);
Grads slice_rule(const RuleCtx& c);
Grads split_rule(const RuleCtx& c);
Grads stack_rule(const RuleCtx& c);
Grads t_rule(const RuleCtx& c);
Grads transpose_rule(const RuleCtx& c);
Grads unbind_rule(const RuleCtx& c);
Grads view_rule(const RuleCtx& c);

// rules_sum.cpp
Grads mean_dim_rule(const RuleCtx& c);
Grads mean_rule(const RuleCtx& c);
Grads sum_dim_rule(const RuleCtx& c);
Grads sum_rule(const RuleCtx& c);

// rules_matmul.cpp
Grads addmm_rule(const RuleCtx& c);
Grads mm_rule(const RuleCtx& c);
Grads bmm_rule(const RuleCtx& c);
Grads matmul_rule(const RuleCtx& c);

// rules_convolution.cpp
Grads convolution_backward(const RuleCtx& c);

// rules_attention.cpp
Grads sdpa_backward(const RuleCtx& c);

// rules_pooling.cpp
Grads adaptive_avg_pool2d(const RuleCtx& c);
Grads avg_pool2d(const RuleCtx& c);

// rules_batch_norm.cpp
Grads batch_norm_backward(const RuleCtx& c);

// rules_layer_norm.cpp
Grads layer_norm_backward(const RuleCtx& c);

// rules_nll_loss.cpp
Grads nll_loss_backward(const RuleCtx& c);

// rules_embedding.cpp
Grads embedding_backward(const RuleCtx& c);

// rules_inplace.cpp
Grads copy_rule(const RuleCtx& c);
Grads fill_rule(const RuleCtx& c);
Grads index_add_rule(const RuleCtx& c);
Grads index_put_rule(const RuleCtx& c);
Grads index_rule(const RuleCtx& c);
Grads zero_rule(const RuleCtx& c);

// rules_softmax.cpp
Grads log_softmax_rule(const RuleCtx& c);
Grads safe_softmax_rule(const RuleCtx& c);
Grads softmax_rule(const RuleCtx& c);

}  // namespace torch_c::autograd
