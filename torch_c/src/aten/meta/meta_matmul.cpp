// Meta kernels of the matrix products: mm, bmm, addmm and matmul.
#include <algorithm>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/meta/meta.hpp"
#include "aten/reductions/norm_params.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/reductions/reduce_dims.hpp"
#include "python/err.hpp"
#include "tensor/strides.hpp"

namespace torch_c::aten::meta {

using tensor::PyTensorBase;

namespace {

// Prints the last two extents of each shape, so both must have rank 2 or more: with one entry, the
// unsigned size() - 2 would wrap. Every caller settles the rank first. Shapes [5, 2, 3] and [4, 6]
// read "(2x3 and 4x6)".
[[noreturn]] void mm_shape_refusal(const Dims& a, const Dims& b) {
  auto last2 = [](const Dims& s) {
    return std::to_string(s[s.size() - 2]) + "x" + std::to_string(s.back());
  };
  runtime("mat1 and mat2 shapes cannot be multiplied (" + last2(a) + " and " + last2(b) + ")");
}

// Returns only when both ranks equal rank, which lets callers index the shapes freely afterwards.
// The text in what must end just before the first number, as in "but they are 2D and 3D".
void need_ranks(std::string_view op, const Dims& a, const Dims& b, std::size_t rank, const std::string& what) {
  if (a.size() != rank || b.size() != rank)
    runtime(std::string(op) + ": " + what + std::to_string(a.size()) + "D and " + std::to_string(b.size()) + "D");
}


// mm and bmm: two 2-D operands, or two 3-D batches of them.
PyRef mm_shape(std::string_view op, PyObject* args, PyObject* kwargs, bool batched) {
  PyTensorBase a = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase b = tensor_arg(op, args, kwargs, 1, "mat2");
  Dims x = shape_of(a), y = shape_of(b);
  need_ranks(op, x, y, batched ? 3 : 2,
             batched ? "both arguments to bmm need to be 3D, but they are " : "both arguments to mm need to be 2D, but they are ");
  if (!batched) {
    if (x[1] != y[0]) mm_shape_refusal(x, y);
    return fresh({x[0], y[1]}, ew::tag_of(a));
  }
  // The batch extents must be equal here; unlike matmul, a batch of 1 is not broadcast.
  if (x[0] != y[0] || x[2] != y[1])
    runtime("Expected size for first two dimensions of batch2 tensor to be: [" + std::to_string(x[0]) + ", " +
            std::to_string(x[2]) + "] but got: [" + std::to_string(y[0]) + ", " + std::to_string(y[1]) + "].");
  return fresh({x[0], x[1], y[2]}, ew::tag_of(a));
}

}  // namespace

namespace kernel {

PyRef mm(std::string_view op, PyObject* args, PyObject* kwargs) { return mm_shape(op, args, kwargs, false); }
PyRef bmm(std::string_view op, PyObject* args, PyObject* kwargs) { return mm_shape(op, args, kwargs, true); }

// The factors sit at positions 1 and 2. Position 0 is not read, so the result's shape and dtype
// come from the two matrices alone.
PyRef addmm(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyTensorBase a = tensor_arg(op, args, kwargs, 1, "mat1");
  PyTensorBase b = tensor_arg(op, args, kwargs, 2, "mat2");
  Dims x = shape_of(a), y = shape_of(b);
  need_ranks(op, x, y, 2, "mat1 and mat2 must both be 2D, but they are ");
  if (x[1] != y[0]) mm_shape_refusal(x, y);
  return fresh({x[0], y[1]}, ew::tag_of(a));
}

PyRef matmul(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyTensorBase a = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase b = tensor_arg(op, args, kwargs, 1, "other");
  Dims x = shape_of(a), y = shape_of(b);
  // Must precede the size() - 2 index and the end() - 2 iterators below, which need two entries in
  // each shape.
  if (x.size() < 2 || y.size() < 2)
    err::raise(err::not_implemented(std::string(op) + ": matmul with a 1-D operand (" + std::to_string(x.size()) +
                                    "D x " + std::to_string(y.size()) +
                                    "D) is not implemented in torch._C shim -- torch's vector rules were not measured"));
  if (x.back() != y[y.size() - 2]) mm_shape_refusal(x, y);
  // Only the leading batch extents broadcast; the matrix extents are appended afterwards. For [5,
  // 1, 2, 3] and [7, 3, 4], the batches [5, 1] and [7] give [5, 7], and the result is [5, 7, 2,
  // 4].
  Dims out = broadcast_shape(op, Dims(x.begin(), x.end() - 2), Dims(y.begin(), y.end() - 2));
  out.push_back(x[x.size() - 2]);
  out.push_back(y.back());
  return fresh(out, ew::tag_of(a));
}

}  // namespace kernel

}  // namespace torch_c::aten::meta
