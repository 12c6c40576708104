/*
 * Prepares operands for matrix products, picks the routine that multiplies them, and turns
 * failures into Python errors. Integer storage goes to an exact host kernel, and other storage
 * goes to the engine's matmul. Products with batch axes first have both operands lifted to one
 * rank and broadcast, either directly for integers or folded into a single 3-D product for high
 * ranks. Failures travel as Result values until take raises them, while the reject functions raise
 * at once and so belong before any multiplication.
 */
#include "aten/linalg/matmul_support.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "ondrel/cpu_backend/products/int_matmul.hpp"
#include "python/err.hpp"
#include "tensor/reduced.hpp"

namespace torch_c::aten {

using ondrel::DType;
using ondrel::Error;
using ondrel::Result;
using ondrel::Shape;
using ondrel::Tensor;

// The error or the value is moved out of r, so each Result can be unwrapped only once.
Tensor take(std::string_view op, Result<Tensor> r) {
  if (!r.ok()) err::raise(err::ondrel_err(op, std::move(r).error()));
  return std::move(r).value();
}

// Getting the storage type back means no conversion is needed, which holds for integers as well as
// for F32.
DType gemm_compute_type(DType storage) {
  switch (storage) {
    case DType::BF16:
    case DType::F16:
    case DType::F8E4M3:
      return DType::F32;
    default:
      return storage;
  }
}

// U8 fits here because the low bits of a product do not depend on signedness: 200 * 2 = 400 is
// kept as 144.
bool is_exact_int_gemm(DType t) {
  return t == DType::I8 || t == DType::I16 || t == DType::I32 || t == DType::I64 || t == DType::U8;
}

Result<Tensor> widen_gemm_operand(const Tensor& t, DType target) {
  // Only a non-contiguous matrix that really changes type is worth the transpose test below.
  if (t.dtype() == target || t.is_contiguous() || t.rank() < 2) return reduced::to_dtype(t, target);
  const std::size_t r = t.rank();
  // Swapping the last two axes shows whether t is a plain transpose: shape {2,3} with strides
  // {1,2} becomes {3,2} with strides {2,1}, which is contiguous. Converting in that order and
  // swapping back keeps the strides in a form the engine can multiply without a copy.
  Result<Tensor> u = t.transpose(r - 2, r - 1);
  if (!u.ok() || !u.value().is_contiguous()) return reduced::to_dtype(t, target);
  Tensor w = ONDREL_TRY(reduced::to_dtype(u.value(), target));
  return w.transpose(r - 2, r - 1);
}

namespace {

[[noreturn]] void kernel_refusal(std::string_view kernel, Tag dtype) {
  err::raise(err::not_implemented("\"" + std::string(kernel) + "\" not implemented for '" +
                                  scalar_type_name(dtype) + "'"));
}

}  // namespace

void reject_bool_gemm(std::string_view kernel, Tag dtype) {
  if (dtype == tag::kBool) kernel_refusal(kernel, dtype);
}

void reject_unsigned_gemm(std::string_view kernel, Tag dtype) {
  if (dtype == tag::kUInt16 || dtype == tag::kUInt32 || dtype == tag::kUInt64) kernel_refusal(kernel, dtype);
}

void reject_device_int_gemm(std::string_view op, Tag dtype, DType storage, const ondrel::Device& device) {
  // CPU operands and non-integer storage pass through without an error.
  if (device.is_cpu() || !is_exact_int_gemm(storage)) return;
  const std::string label = device.is_metal() ? "mps" : "cuda";
  const std::string name = torch_name(dtype);
  err::raise(err::not_implemented(
      std::string(op) + ": not implemented for " + name + " tensors on the " + label +
      " device. ondrel has no integer matmul kernel on any backend, and this shim computes integer matmul "
      "exactly on the host instead -- torch's integer matmul wraps in the storage width, so a widened float "
      "multiply would be a different answer rather than a slower one. Running that host kernel for a " +
      label + " tensor would return a value the GPU did not compute, under a " + label +
      " label, so it is refused rather than done silently. Move the tensor with .cpu() to get the exact " + name +
      " answer, or cast to a float dtype before .to(\"" + label +
      "\") to keep the multiply on the GPU (docs/devices/matrix.md §4.3a)."));
}

Result<Tensor> gemm_multiply(const Tensor& a, const Tensor& b) {
  // Only a's type is examined, so both operands must already share one type.
  if (is_exact_int_gemm(a.dtype())) return ondrel::cpu::exact_int_matmul(a, b);
  return a.matmul(b);
}

bool is_matmul_striding_refusal(const Error& e) {
  const Error& inner = e.without_backtrace();
  if (inner.is<Error::MatMulStriding>()) return true;
  // The Metal refusal is recognised by its message text, so a change in that wording would turn
  // off the retry on contiguous copies.
  if (const auto* m = inner.get_if<Error::Metal>())
    return m->error.message().find("Invalid matmul arguments") != std::string::npos;
  return false;
}

Result<Tensor> gemm_with_layout_fallback(GemmProduct product, const Tensor& a, const Tensor& b) {
  Result<Tensor> r = product(a, b);
  // Any other error is returned as it is, because copying the operands could not cure it.
  if (r.ok() || !is_matmul_striding_refusal(r.error())) return r;
  Tensor ac = ONDREL_TRY(a.contiguous());
  Tensor bc = ONDREL_TRY(b.contiguous());
  return product(ac, bc);
}

namespace {

// The operand with leading axes of size 1 up to `rank`.
Result<Tensor> lift_rank(const Tensor& t, std::size_t rank) {
  // Shape {3,4} lifted to rank 4 becomes {1,1,3,4}; a tensor already at the rank is returned
  // unchanged.
  Tensor u = t;
  while (u.rank() < rank) u = ONDREL_TRY(u.unsqueeze(0));
  return u;
}

// The operand broadcast to `batch` followed by its own matrix sizes, made
// contiguous when that changes its shape.
Result<Tensor> to_batch(const Tensor& t, const std::vector<std::size_t>& batch) {
  std::vector<std::size_t> dims = batch;
  dims.push_back(t.dims()[t.rank() - 2]);
  dims.push_back(t.dims()[t.rank() - 1]);
  // A tensor that already has the target shape keeps its layout, so the result may still be
  // non-contiguous.
  if (dims == t.dims()) return t;
  Tensor v = ONDREL_TRY(t.broadcast_as(Shape(std::move(dims))));
  return v.contiguous();
}

}  // namespace

Result<Tensor> gemm_broadcast_multiply(const Tensor& a, const Tensor& b) {
  if (!is_exact_int_gemm(a.dtype())) return a.broadcast_matmul(b);
  // Integer operands: the lower rank gains leading axes, then the batch
  // axes broadcast by the usual rules.
  const std::size_t r = std::max(a.rank(), b.rank());
  // With a {5,2,3} and b {4,1,3,6}, a is lifted to {1,5,2,3} and batch becomes {4,5}. At least one
  // operand needs rank 2 or more, or r - 2 would wrap around.
  Tensor x = ONDREL_TRY(lift_rank(a, r));
  Tensor y = ONDREL_TRY(lift_rank(b, r));
  std::vector<std::size_t> batch(r - 2);
  for (std::size_t i = 0; i + 2 < r; ++i) {
    const std::size_t p = x.dims()[i], q = y.dims()[i];
    if (p != q && p != 1 && q != 1)
      return Error::bt(Error::msg("The size of tensor a (" + std::to_string(p) + ") must match the size of tensor b (" +
                                  std::to_string(q) + ") at non-singleton dimension " + std::to_string(i)));
    // Taking q when p is 1 also lets an empty axis win: sizes 1 and 0 give 0.
    batch[i] = p == 1 ? q : p;
  }
  x = ONDREL_TRY(to_batch(x, batch));
  y = ONDREL_TRY(to_batch(y, batch));
  return ondrel::cpu::exact_int_matmul(x, y);
}

namespace {

// Gives the member function the plain pointer type that gemm_with_layout_fallback takes; unlike
// gemm_multiply it never picks the integer kernel.
Result<Tensor> plain_product(const Tensor& a, const Tensor& b) { return a.matmul(b); }

}  // namespace

Result<Tensor> fold_batch_axes_matmul(const Tensor& a, const Tensor& b, Error prev) {
  const std::size_t ra = a.rank(), rb = b.rank(), r = std::max(ra, rb);
  // Operands this route cannot serve get the caller's earlier error back, so the user sees the
  // original complaint. Failures after the shape checks return their own error.
  if (ra < 2 || rb < 2 || r < 5) return prev;
  Tensor x = ONDREL_TRY(lift_rank(a, r));
  Tensor y = ONDREL_TRY(lift_rank(b, r));
  const std::size_t m = x.dims()[r - 2], k = x.dims()[r - 1], n = y.dims()[r - 1];
  if (y.dims()[r - 2] != k) return prev;
  std::vector<std::size_t> batch(r - 2);
  std::size_t total = 1;
  for (std::size_t i = 0; i + 2 < r; ++i) {
    const std::size_t p = x.dims()[i], q = y.dims()[i];
    if (p != q && p != 1 && q != 1) return prev;
    batch[i] = p == 1 ? q : p;
    total *= batch[i];
  }
  // For {2,1,3,4,5} times {7,3,5,6}, batch is {2,7,3} and total is 42, so {42,4,5} times {42,5,6}
  // gives {42,4,6}, reshaped at the end to {2,7,3,4,6}.
  x = ONDREL_TRY(ONDREL_TRY(to_batch(x, batch)).reshape(Shape({total, m, k})));
  y = ONDREL_TRY(ONDREL_TRY(to_batch(y, batch)).reshape(Shape({total, k, n})));
  Tensor out = ONDREL_TRY(gemm_with_layout_fallback(plain_product, x, y));
  // batch turns into the output shape here, so both to_batch calls must come first.
  batch.push_back(m);
  batch.push_back(n);
  return out.reshape(Shape(std::move(batch)));
}

}  // namespace torch_c::aten
