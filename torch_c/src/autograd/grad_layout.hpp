// The layout of a gradient the reverse sweep hands an operand.
#pragma once
#include <span>

#include "autograd/ops.hpp"
#include "python/py.hpp"

namespace torch_c::autograd {

// `g`, a gradient the rule of `node` formed for one of its operands, in the
// layout upstream's formulas give it. A view of one of the node's incoming
// gradients (views, sums, additions pass their gradient on) stays as it is.
// A gradient the rule made itself is made contiguous when it is not dense (an
// expanded or padded view: no such view a rule formed on its own reaches a
// user), or when the key computes its gradient from values by a kernel of its
// own (neither elementwise nor free of values) and the gradient merely took
// the incoming gradient's layout: upstream's kernels write those into
// tensors of their own. The matrix products' rules lay out their gradients
// themselves (a transposed product of square operands may share the incoming
// gradient's layout without having taken it), and polar's are the real parts
// of complex products, strided views of them as upstream's are.
PyRef in_layout_for(const Node& node, std::span<const PyRef> incoming, PyRef g);

}  // namespace torch_c::autograd
