// Comparisons (a new bool tensor), whole-tensor equality and closeness (a
// Python bool). Both operands are first brought to their promoted dtype, then
// compared in a working type: int64 for integral dtypes; float32, float16
// and bfloat16 in place; other float dtypes in float64.
#include <cmath>
#include <string>
#include <vector>

#include "aten/elementwise/arith.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/tensor_tag.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "objects/dtype.hpp"
#include "ondrel/cpu_backend/reductions/all_close.hpp"
#include "python/err.hpp"
#include "tensor/reduced.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Result;
using ondrel::Tensor;
using tensor::PyTensorBase;

enum CmpCode : uint32_t { kEq = 0, kNe = 1, kLt = 2, kLe = 3, kGe = 4, kGt = 5 };

using ew::ok;

// Whether a float comparison can stay in the tensor's own dtype: widening
// changes no value, so float32, float16 and bfloat16 compare exactly in
// place (the engine compares the two narrow ones with IEEE rules on their
// bits), and Metal, which has no F64, always does.
bool compares_in_place(const Tensor& t) {
  const DType d = t.dtype();
  return t.device().is_metal() || d == DType::F32 || d == DType::F16 || d == DType::BF16;
}

// The tensor in the working type: F64 when floating, else I64; a float
// tensor that compares exactly in its own dtype stays in it, which saves two
// widening passes over large operands. Both operands reach here in one
// dtype, and two integers of one type compare exactly in it: on the CPU an
// integer tensor is never widened (a uint8 comparison costs its bytes, not
// eight times them).
Tensor compare_common(std::string_view label, const Tensor& t, bool floating) {
  if (floating) return compares_in_place(t) ? t : ok(label, reduced::to_dtype(t, DType::F64));
  if (t.dtype() == DType::I64 || t.device().is_cpu()) return t;
  return ok(label, t.to_dtype(DType::I64));
}

Tensor apply_cmp(std::string_view label, uint32_t code, const Tensor& l, const Tensor& r) {
  switch (code) {
    case kEq: return ok(label, l.broadcast_eq(r));
    case kNe: return ok(label, l.broadcast_ne(r));
    case kLt: return ok(label, l.broadcast_lt(r));
    case kLe: return ok(label, l.broadcast_le(r));
    case kGe: return ok(label, l.broadcast_ge(r));
    default: return ok(label, l.broadcast_gt(r));
  }
}

// Upstream's kernel of an ordering comparison, which has no wide unsigned
// dtype (equality has them all): refuses one.
void refuse_unordered(uint32_t code, Tag promoted) {
  if (code == kEq || code == kNe) return;
  ew::refuse_wide_unsigned(code == kLt ? "lt_cpu" : code == kLe ? "le_cpu" : code == kGe ? "ge_cpu" : "gt_cpu", promoted);
}

// Both operands in the promoted dtype, then in the working type.
std::pair<Tensor, Tensor> promoted_pair(std::string_view op, const PyTensorBase& a, const PyTensorBase& b,
                                        uint32_t code = kEq) {
  Tag promoted = operand_dtype(op, a, b);
  refuse_unordered(code, promoted);
  DType storage = storage_of(op, promoted);
  bool floating = is_float_kind(promoted);
  Tensor x = compare_common(op, ok(op, reduced::to_dtype(a.tensor(), storage)), floating);
  Tensor y = compare_common(op, operand_in(op, b.tensor(), storage), floating);
  return {std::move(x), std::move(y)};
}

// The scalar as an element of the float dtype: a double (or an integer) is
// first made a float, then rounded to the dtype's precision, as a number
// converted into a tensor of that dtype would be.
double scalar_in_float(const ScalarArg& s, Tag dtype) {
  if (dtype == tag::kFloat64)
    return std::holds_alternative<double>(s) ? std::get<double>(s) : static_cast<double>(std::get<int64_t>(s));
  float f = std::holds_alternative<double>(s) ? static_cast<float>(std::get<double>(s))
                                              : static_cast<float>(std::get<int64_t>(s));
  return float_narrower(dtype)(static_cast<double>(f));
}

// Compared in the dtype the tensor and the scalar promote to: the tensor's
// own dtype for a scalar of the same kind or a lower one, the default float
// dtype for a float scalar with an integral or bool tensor, int64 for an
// integer scalar with a bool tensor. The scalar is converted to that dtype
// first (wrapping for integers, rounding for floats), the values are then
// widened to the working type, where the comparison is exact.
PyRef compare_scalar(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t code) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag own = tag_of(self);
  ScalarArg other = scalar_meeting(op, args, kwargs, 1, "other", own);
  if (std::holds_alternative<std::monostate>(other)) throw missing(op, "other");
  bool float_scalar = std::holds_alternative<double>(other);
  Tag promoted = own;
  if (float_scalar && !is_float_kind(own)) promoted = static_cast<Tag>(dtype::default_float().code());
  else if (own == tag::kBool) promoted = tag::kInt64;
  refuse_unordered(code, promoted);
  bool floating = is_float_kind(promoted);
  DType storage = storage_of(op, promoted);
  Tensor x = self.tensor();
  if (promoted != own) x = ok(op, reduced::to_dtype(x, storage));
  x = compare_common(op, x, floating);
  Result<Tensor> c = [&]() -> Result<Tensor> {
    if (floating) {
      DType chain[] = {storage, DType::F64};
      std::span<const DType> steps(chain, x.dtype() == DType::F64 ? 2 : 1);
      return host_const(scalar_in_float(other, promoted), steps, x.device());
    }
    // The scalar, wrapped to the promoted dtype, in the tensor's working type.
    const DType own_type[] = {x.dtype()};
    std::span<const DType> step(own_type, x.dtype() == DType::I64 ? 0 : 1);
    return host_const(int_narrower(promoted)(std::get<int64_t>(other)), step, x.device());
  }();
  return finish(apply_cmp(op, code, x, ok(op, std::move(c))), tag::kBool);
}

PyRef compare_tensor(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t code) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase other = tensor_arg(op, args, kwargs, 1, "other");
  auto [x, y] = promoted_pair(op, self, other, code);
  return finish(apply_cmp(op, code, x, y), tag::kBool);
}

PyRef py_bool(bool v) { return PyRef::borrow(v ? Py_True : Py_False); }

PyRef equal_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase other = tensor_arg(op, args, kwargs, 1, "other");
  if (self.tensor().dims() != other.tensor().dims()) return py_bool(false);
  // Of one shape, the two are compared in their promoted dtype: a pair
  // without one is refused as upstream refuses it, even with no elements.
  unsigned_promotion_refusal(tag_of(self), tag_of(other));
  if (self.tensor().elem_count() == 0) return py_bool(true);
  auto [x, y] = promoted_pair(op, self, other);
  Tensor eq = ok(op, ok(op, apply_cmp(op, kEq, x, y).flatten_all()).reduce_impl(0, false, ondrel::ReduceOp::Min));
  Result<std::vector<uint8_t>> v = ok(op, eq.reshape(ondrel::Shape({1}))).to_vec1<uint8_t>();
  if (!v.ok()) err::raise(err::ondrel_err(op, std::move(v).error()));
  return py_bool(v.value()[0] != 0);
}

PyRef allclose_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase other = tensor_arg(op, args, kwargs, 1, "other");
  double rtol = float_arg(op, args, kwargs, 2, "rtol", 1e-05);
  double atol = float_arg(op, args, kwargs, 3, "atol", 1e-08);
  bool equal_nan = bool_arg(op, args, kwargs, 4, "equal_nan").value_or(false);
  if (self.dtype() != other.dtype())
    raise(PyExc_RuntimeError,
          std::string(self.dtype().cpp_name()) + " did not match " + std::string(other.dtype().cpp_name()));
  const Tensor& a = self.tensor();
  const Tensor& b = other.tensor();
  std::vector<std::size_t> shape = broadcast_shape(op, a.dims(), b.dims());
  return py_bool(ok(op, ondrel::cpu::all_close(a, b, ondrel::Shape(std::move(shape)), rtol, atol, equal_nan)));
}

}  // namespace

std::span<const OpRow> compare_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.eq.Scalar", .fn = compare_scalar, .sel = kEq, .meta = MetaStride::Elementwise, .meta_kernel = meta::kernel::compare_scalar, .layout_numbers = true},
      {.key = "aten.eq.Tensor", .fn = compare_tensor, .sel = kEq, .meta = MetaStride::Elementwise, .meta_kernel = meta::kernel::compare_tensor, .layout_numbers = true},
      {.key = "aten.ne.Scalar", .fn = compare_scalar, .sel = kNe, .meta = MetaStride::Elementwise, .meta_kernel = meta::kernel::compare_scalar, .layout_numbers = true},
      {.key = "aten.ne.Tensor", .fn = compare_tensor, .sel = kNe, .meta = MetaStride::Elementwise, .meta_kernel = meta::kernel::compare_tensor, .layout_numbers = true},
      {.key = "aten.lt.Scalar", .fn = compare_scalar, .sel = kLt, .meta = MetaStride::Elementwise, .float8 = "lt_cpu", .meta_kernel = meta::kernel::compare_scalar, .layout_numbers = true},
      {.key = "aten.lt.Tensor", .fn = compare_tensor, .sel = kLt, .meta = MetaStride::Elementwise, .float8 = "lt_cpu", .meta_kernel = meta::kernel::compare_tensor, .layout_numbers = true},
      {.key = "aten.le.Scalar", .fn = compare_scalar, .sel = kLe, .meta = MetaStride::Elementwise, .float8 = "le_cpu", .meta_kernel = meta::kernel::compare_scalar, .layout_numbers = true},
      {.key = "aten.le.Tensor", .fn = compare_tensor, .sel = kLe, .meta = MetaStride::Elementwise, .float8 = "le_cpu", .meta_kernel = meta::kernel::compare_tensor, .layout_numbers = true},
      {.key = "aten.ge.Scalar", .fn = compare_scalar, .sel = kGe, .meta = MetaStride::Elementwise, .float8 = "ge_cpu", .meta_kernel = meta::kernel::compare_scalar, .layout_numbers = true},
      {.key = "aten.ge.Tensor", .fn = compare_tensor, .sel = kGe, .meta = MetaStride::Elementwise, .float8 = "ge_cpu", .meta_kernel = meta::kernel::compare_tensor, .layout_numbers = true},
      {.key = "aten.gt.Scalar", .fn = compare_scalar, .sel = kGt, .meta = MetaStride::Elementwise, .float8 = "gt_cpu", .meta_kernel = meta::kernel::compare_scalar, .layout_numbers = true},
      {.key = "aten.gt.Tensor", .fn = compare_tensor, .sel = kGt, .meta = MetaStride::Elementwise, .float8 = "gt_cpu", .meta_kernel = meta::kernel::compare_tensor, .layout_numbers = true},
      {.key = "aten.greater.Scalar", .fn = compare_scalar, .sel = kGt, .meta = MetaStride::Elementwise, .layout_numbers = true},
      {.key = "aten.greater.Tensor", .fn = compare_tensor, .sel = kGt, .meta = MetaStride::Elementwise, .layout_numbers = true},
      {.key = "aten.equal.default", .fn = equal_default, .readback = HostReadback::Refused},
      {.key = "aten.allclose.default", .fn = allclose_default, .readback = HostReadback::Refused},
  };
  return kRows;
}

}  // namespace torch_c::aten
