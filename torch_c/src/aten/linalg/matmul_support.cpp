#include "aten/linalg/matmul_support.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "python/err.hpp"
#include "tensor/reduced.hpp"

namespace torch_c::aten {

using ondrel::DType;
using ondrel::Error;
using ondrel::Result;
using ondrel::Shape;
using ondrel::Tensor;

Tensor take(std::string_view op, Result<Tensor> r) {
  if (!r.ok()) err::raise(err::ondrel_err(op, std::move(r).error()));
  return std::move(r).value();
}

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

bool is_exact_int_gemm(DType t) {
  return t == DType::I8 || t == DType::I16 || t == DType::I32 || t == DType::I64 || t == DType::U8;
}

Result<Tensor> widen_gemm_operand(const Tensor& t, DType target) {
  if (t.dtype() == target || t.is_contiguous() || t.rank() < 2) return reduced::to_dtype(t, target);
  const std::size_t r = t.rank();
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

std::string dims_text(const std::vector<std::size_t>& d) {
  std::vector<int64_t> v(d.begin(), d.end());
  return python_list(v);
}

}  // namespace

void reject_bool_gemm(std::string_view kernel, Tag dtype) {
  if (dtype == tag::kBool) kernel_refusal(kernel, dtype);
}

void reject_unsigned_gemm(std::string_view kernel, Tag dtype) {
  if (dtype == tag::kUInt16 || dtype == tag::kUInt32 || dtype == tag::kUInt64) kernel_refusal(kernel, dtype);
}

void reject_device_int_gemm(std::string_view op, Tag dtype, DType storage, const ondrel::Device& device) {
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
  if (is_exact_int_gemm(a.dtype())) return exact_int_matmul(a, b);
  return a.matmul(b);
}

bool is_matmul_striding_refusal(const Error& e) {
  const Error& inner = e.without_backtrace();
  if (inner.is<Error::MatMulStriding>()) return true;
  if (const auto* m = inner.get_if<Error::Metal>())
    return m->error.message().find("Invalid matmul arguments") != std::string::npos;
  return false;
}

Result<Tensor> gemm_with_layout_fallback(GemmProduct product, const Tensor& a, const Tensor& b) {
  Result<Tensor> r = product(a, b);
  if (r.ok() || !is_matmul_striding_refusal(r.error())) return r;
  Tensor ac = ONDREL_TRY(a.contiguous());
  Tensor bc = ONDREL_TRY(b.contiguous());
  return product(ac, bc);
}

namespace {

// The elements as 64-bit integers in row-major order.
Result<std::vector<int64_t>> host_i64(const Tensor& t) {
  Tensor c = ONDREL_TRY(ONDREL_TRY(t.contiguous()).flatten_all());
  if (c.dtype() != DType::I64) c = ONDREL_TRY(c.to_dtype(DType::I64));
  return c.to_vec1<int64_t>();
}

template <class T>
Result<Tensor> narrowed(const std::vector<uint64_t>& v, Shape shape) {
  ondrel::HostVec<T> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<T>(v[i]);
  return Tensor::from_vec_impl<T>(std::move(out), std::move(shape), ondrel::Device::cpu(), false);
}

}  // namespace

Result<Tensor> exact_int_matmul(const Tensor& a, const Tensor& b) {
  if (!a.device().is_cpu() || !b.device().is_cpu())
    return Error::bt(Error::msg(
        "torch._C shim: the exact integer matmul is a host kernel and was reached with a non-host operand"));
  const auto& da = a.dims();
  const auto& db = b.dims();
  const std::size_t r = da.size();
  if (r < 2 || db.size() != r || !std::equal(da.begin(), da.end() - 2, db.begin()))
    return Error::bt(Error::msg(
        "torch._C shim: the exact integer matmul takes two operands of equal rank >= 2 with equal batch extents, "
        "got " + dims_text(da) + " and " + dims_text(db)));
  const std::size_t m = da[r - 2], k = da[r - 1], n = db[r - 1];
  if (db[r - 2] != k)
    return Error::bt(Error::msg("torch._C shim: the exact integer matmul got inner extents " + std::to_string(k) +
                                " and " + std::to_string(db[r - 2])));
  std::size_t batch = 1;
  for (std::size_t i = 0; i + 2 < r; ++i) batch *= da[i];
  std::vector<std::size_t> out_dims(da.begin(), da.end() - 2);
  out_dims.push_back(m);
  out_dims.push_back(n);
  Shape shape(std::move(out_dims));
  if (!shape.checked_elem_count())
    return Error::bt(Error::msg("matmul: the element count of shape " + shape.debug() + " overflows"));
  const DType t = a.dtype();
  if (!is_exact_int_gemm(t))
    return Error::bt(Error::msg("torch._C shim: the exact integer matmul was reached with " +
                                std::string(ondrel::dtype_debug_name(t))));
  // Unsigned arithmetic wraps in 64 bits, as the signed product does in
  // two's complement.
  std::vector<uint64_t> out(batch * m * n, 0);
  if (batch != 0 && m != 0 && n != 0 && k != 0) {
    std::vector<int64_t> av = ONDREL_TRY(host_i64(a));
    std::vector<int64_t> bv = ONDREL_TRY(host_i64(b));
    for (std::size_t i = 0; i < batch; ++i)
      for (std::size_t j = 0; j < m; ++j) {
        uint64_t* row = out.data() + (i * m + j) * n;
        for (std::size_t t2 = 0; t2 < k; ++t2) {
          const uint64_t x = static_cast<uint64_t>(av[(i * m + j) * k + t2]);
          const int64_t* brow = bv.data() + (i * k + t2) * n;
          for (std::size_t l = 0; l < n; ++l) row[l] += x * static_cast<uint64_t>(brow[l]);
        }
      }
  }
  switch (t) {
    case DType::I8: return narrowed<int8_t>(out, std::move(shape));
    case DType::I16: return narrowed<int16_t>(out, std::move(shape));
    case DType::I32: return narrowed<int32_t>(out, std::move(shape));
    case DType::U8: return narrowed<uint8_t>(out, std::move(shape));
    default: return narrowed<int64_t>(out, std::move(shape));
  }
}

namespace {

// The operand with leading axes of size 1 up to `rank`.
Result<Tensor> lift_rank(const Tensor& t, std::size_t rank) {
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
  Tensor x = ONDREL_TRY(lift_rank(a, r));
  Tensor y = ONDREL_TRY(lift_rank(b, r));
  std::vector<std::size_t> batch(r - 2);
  for (std::size_t i = 0; i + 2 < r; ++i) {
    const std::size_t p = x.dims()[i], q = y.dims()[i];
    if (p != q && p != 1 && q != 1)
      return Error::bt(Error::msg("The size of tensor a (" + std::to_string(p) + ") must match the size of tensor b (" +
                                  std::to_string(q) + ") at non-singleton dimension " + std::to_string(i)));
    batch[i] = p == 1 ? q : p;
  }
  x = ONDREL_TRY(to_batch(x, batch));
  y = ONDREL_TRY(to_batch(y, batch));
  return exact_int_matmul(x, y);
}

namespace {

Result<Tensor> plain_product(const Tensor& a, const Tensor& b) { return a.matmul(b); }

}  // namespace

Result<Tensor> fold_batch_axes_matmul(const Tensor& a, const Tensor& b, Error prev) {
  const std::size_t ra = a.rank(), rb = b.rank(), r = std::max(ra, rb);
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
  x = ONDREL_TRY(ONDREL_TRY(to_batch(x, batch)).reshape(Shape({total, m, k})));
  y = ONDREL_TRY(ONDREL_TRY(to_batch(y, batch)).reshape(Shape({total, k, n})));
  Tensor out = ONDREL_TRY(gemm_with_layout_fallback(plain_product, x, y));
  batch.push_back(m);
  batch.push_back(n);
  return out.reshape(Shape(std::move(batch)));
}

}  // namespace torch_c::aten
