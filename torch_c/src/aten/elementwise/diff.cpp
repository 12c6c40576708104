// Finite differences: the n-th forward difference along one dimension, after
// concatenating the optional prepend and append tensors along it.
#include <string>
#include <vector>

#include "aten/elementwise/arith.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "aten/shape/memory_format.hpp"
#include "tensor/reduced.hpp"
#include "tensor/strides.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

// The dtype of `current` joined by `other` (ahead of it when `other_first`,
// as the prepended tensor is in upstream's concatenation).
Tag promote_step(std::string_view op, Tag current, Tag other, bool other_first) {
  if (current == other) return current;
  Tag t = promote_types(current, other);
  if (t == tag::kNoRule) other_first ? unsigned_promotion_refusal(other, current) : unsigned_promotion_refusal(current, other);
  if (t == tag::kNoRule)
    err::raise(err::not_implemented(std::string(op) + ": dtype promotion not implemented in torch._C shim: " +
                                    torch_name(current) + " vs " + torch_name(other)));
  return t;
}

// prepend and append must match the input outside the differencing dim.
void check_joinable(const Tensor& input, const Tensor& part, std::size_t dim) {
  if (part.rank() != input.rank())
    raise(PyExc_RuntimeError, "diff expects prepend or append to be the same dimension as input");
  for (std::size_t d = 0; d < input.rank(); ++d) {
    if (d == dim || part.dims()[d] == input.dims()[d]) continue;
    raise(PyExc_RuntimeError,
          "diff expects the shape of tensor to prepend or append to match that of input except along the "
          "differencing dimension; input.size(" +
              std::to_string(d) + ") = " + std::to_string(input.dims()[d]) + ", but got tensor.size(" +
              std::to_string(d) + ") = " + std::to_string(part.dims()[d]));
  }
}

PyRef diff_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  int64_t n = int_arg(op, args, kwargs, 1, "n").value_or(1);
  if (self.tensor().rank() == 0) raise(PyExc_RuntimeError, "diff expects input to be at least one-dimensional");
  if (n < 0) raise(PyExc_RuntimeError, "order must be non-negative but got " + std::to_string(n));
  const Tensor& x0 = self.tensor();
  auto prepend = optional_tensor_arg(op, args, kwargs, 3, "prepend");
  auto append = optional_tensor_arg(op, args, kwargs, 4, "append");
  // No difference at all is the input itself; given prepend or append
  // tensors are still checked against it (along a valid dim) first.
  if (n == 0 && !prepend && !append) return finish(own_storage(op, x0, x0), ew::tag_of(self));
  std::size_t dim = normalise_dim(op, dim_arg(op, args, kwargs, 2, "dim").value_or(-1), x0.rank());
  if (prepend) check_joinable(x0, prepend->tensor(), dim);
  if (append) check_joinable(x0, append->tensor(), dim);
  if (n == 0) return finish(own_storage(op, x0, x0), ew::tag_of(self));
  Tag result = ew::tag_of(self);
  if (prepend) result = promote_step(op, result, ew::tag_of(*prepend), true);
  if (append) result = promote_step(op, result, ew::tag_of(*append), false);
  DType storage = ew::storage_of(op, result);
  std::vector<Tensor> parts;
  if (prepend) parts.push_back(ew::ok(op, reduced::to_dtype(prepend->tensor(), storage)));
  parts.push_back(ew::ok(op, reduced::to_dtype(x0, storage)));
  if (append) parts.push_back(ew::ok(op, reduced::to_dtype(append->tensor(), storage)));
  Tensor x = parts.size() == 1 ? parts[0] : ew::ok(op, Tensor::cat(parts, dim));
  // Each step's layout is the element-wise one of its two slices, which keep
  // the previous step's strides; the last one is the result's.
  strides::Dims layout(x.layout().stride().begin(), x.layout().stride().end());
  // A bool difference is "not equal", as upstream's exclusive or.
  for (int64_t step = 0; step < n; ++step) {
    std::size_t size = x.dims()[dim];
    if (size == 0) break;
    // Upstream subtracts even slices with no elements, in a kernel with no
    // wide unsigned form.
    ew::refuse_wide_unsigned("add_stub", result);
    std::size_t len = size - 1;
    Tensor hi = ew::ok(op, x.narrow(dim, 1, len));
    Tensor lo = ew::ok(op, x.narrow(dim, 0, len));
    x = result == tag::kBool ? ew::ok(op, hi.broadcast_ne(lo)) : apply_arith(op, kArithSub, hi, lo);
    const strides::Dims shape(x.dims().begin(), x.dims().end());
    const strides::Dims slices[] = {layout, layout};
    layout = strides::elementwise_stride(shape, slices);
  }
  if (x.rank() >= 2) x = with_strides(op, std::move(x), layout);
  return finish(std::move(x), result);
}

}  // namespace

std::span<const OpRow> diff_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.diff.default", .fn = diff_default, .grad_fn = "SubBackward0"},
  };
  return kRows;
}

}  // namespace torch_c::aten
