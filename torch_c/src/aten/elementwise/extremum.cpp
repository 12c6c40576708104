// Elementwise maximum and minimum of two tensors (maximum, max.other,
// min.other): promoted, broadcast, and NaN wherever either operand is NaN.
#include "aten/elementwise/arith.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "aten/elementwise/special.hpp"
#include "tensor/reduced.hpp"

namespace torch_c::aten {
namespace {

using ondrel::ComparisonOp;
using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

// The rows below carry these in sel, and extremum_other tests its selector as a truth value, so
// kMaximum has to stay 0.
enum : uint32_t { kMaximum = 0, kMinimum = 1 };

PyRef extremum_other(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t minimum) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase other = tensor_arg(op, args, kwargs, 1, "other");
  Tag result =
      operand_dtype(op, self, other);
  ew::refuse_wide_unsigned(minimum ? "minimum_cpu" : "maximum_cpu", result);
  DType storage = ew::storage_of(op, result);
  Tensor a = ew::ok(op, reduced::to_dtype(self.tensor(), storage));
  Tensor b = operand_in(op, other.tensor(), storage);
  Tensor r = ew::ok(op, minimum ? a.broadcast_minimum(b) : a.broadcast_maximum(b));
  // Non-floating results cannot hold a NaN, so the engine's answer is already final.
  if (!is_float_kind(result)) return finish(std::move(r), result);
  if (r.device().is_cpu()) {
    // The CPU kernels keep a NaN of the first operand: only the second
    // operand's NaNs need putting back.
    Tensor nb = ew::ok(op, b.cmp(b, ComparisonOp::NotEqual));
    // The reduction below needs at least one element. The result can be empty while b is not, as
    // with shapes [0] and [1].
    if (r.elem_count() == 0 || b.elem_count() == 0) return finish(std::move(r), result);
    // The largest byte of the mask is non-zero exactly when b holds a NaN, so one scalar read
    // decides whether any patching is needed.
    Tensor any = ew::ok(op, ew::ok(op, nb.flatten_all()).reduce_impl(0, false, ondrel::ReduceOp::Max));
    if (ew::ok(op, any.to_scalar<uint8_t>()) == 0) return finish(std::move(r), result);
    // The mask has b's shape, which may be smaller than the result's: [3] against [2, 3] repeats
    // for both rows.
    Tensor mask = ew::ok(op, nb.broadcast_as(r.shape()));
    return finish(ew::ok(op, mask.where_cond(nan_shaped_like(op, r, result), r)), result);
  }
  // Only a NaN differs from itself. The mask becomes float32 so that the two operands' masks can
  // be added and summed.
  auto nan_count = [&](const Tensor& t) {
    return ew::ok(op, ew::ok(op, t.cmp(t, ComparisonOp::NotEqual)).to_dtype(DType::F32));
  };
  // Each result position counts its NaN operands: a = [NaN, 1] and b = [NaN, 2] give n = [2, 0]
  // and a total of 2.
  Tensor n = ew::ok(op, nan_count(a).broadcast_add(nan_count(b)));
  float total = ew::ok(op, ew::ok(op, n.sum_all()).to_scalar<float>());
  if (total == 0) return finish(std::move(r), result);
  Tensor nan = nan_shaped_like(op, r, result);
  // Compared with 0 rather than 1, because a position where both operands are NaN holds 2.
  Tensor mask = ew::ok(op, n.cmp(0.0, ComparisonOp::NotEqual));
  return finish(ew::ok(op, mask.where_cond(nan, r)), result);
}

}  // namespace

std::span<const OpRow> extremum_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.max.other", .fn = extremum_other,
        .sel = kMaximum, .meta = MetaStride::Elementwise, .float8 = "maximum_cpu", .readback = HostReadback::Refused, .grad_fn = "MaximumBackward0"},
      {.key = "aten.maximum.default", .fn = extremum_other,
        .sel = kMaximum, .meta = MetaStride::Elementwise, .float8 = "maximum_cpu", .readback = HostReadback::Refused},
      {.key = "aten.min.other", .fn = extremum_other,
        .sel = kMinimum, .meta = MetaStride::Elementwise, .float8 = "minimum_cpu", .readback = HostReadback::Refused, .grad_fn = "MinimumBackward0"},
  };
  // The table is static, so the returned span stays valid after the call.
  return kRows;
}

}  // namespace torch_c::aten
