// The dense matrix products: mm, bmm, addmm, baddbmm and matmul, with
// upstream's argument checks and messages. Operands compute in the product's
// compute type (float32 for the reduced floats) and the result is converted
// back once.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/handler_util.hpp"
#include "ondrel/cpu_backend/products/bias_in_place.hpp"
#include "aten/linalg/matmul_support.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "objects/dtype.hpp"
#include "python/err.hpp"
#include "python/gil.hpp"
#include "tensor/reduced.hpp"
#include "autograd/rules/rules.hpp"
#include "vulkan/vk_entries.hpp"
#include "aten/dispatch/float8_gate.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Result;
using ondrel::Shape;
using ondrel::Tensor;
using tensor::PyTensorBase;

std::string sz(std::size_t v) { return std::to_string(v); }

// "mat1 and mat2 shapes cannot be multiplied (2x3 and 4x5)".
void check_mm_shapes(std::size_t m, std::size_t k, std::size_t k2, std::size_t n) {
  if (k != k2)
    runtime("mat1 and mat2 shapes cannot be multiplied (" + sz(m) + "x" + sz(k) + " and " + sz(k2) + "x" + sz(n) +
            ")");
}

void check_mm_dtypes(Tag a, Tag b) {
  if (a != b)
    runtime("expected m1 and m2 to have the same dtype, but got: " + std::string(c10_name(a)) + " != " +
            c10_name(b));
}

void check_bmm_sizes(std::size_t b, std::size_t k, std::size_t b2, std::size_t k2) {
  if (b != b2 || k != k2)
    runtime("Expected size for first two dimensions of batch2 tensor to be: [" + sz(b) + ", " + sz(k) +
            "] but got: [" + sz(b2) + ", " + sz(k2) + "].");
}

void check_bmm_dtypes(Tag a, Tag b) {
  if (a != b)
    runtime("expected scalar type " + std::string(scalar_type_name(a)) + " but found " + scalar_type_name(b));
}

// The storage and compute types of a product, after the dtype refusals.
struct Types {
  DType storage;
  DType compute;
};

Types product_types(std::string_view op, std::string_view kernel, Tag dtype, const Tensor& first) {
  reject_bool_gemm(kernel, dtype);
  reject_unsigned_gemm(kernel, dtype);
  DType storage = storage_of(op, dtype);
  reject_device_int_gemm(op, dtype, storage, first.device());
  return {storage, gemm_compute_type(storage)};
}

// A product with no work to do: an empty result, or zeros of `dtype` where
// the inner dimension is empty.
std::optional<Tensor> zeros_without_work(std::string_view op, Tag dtype, const Tensor& first,
                                         std::vector<std::size_t> shape, std::size_t k) {
  std::size_t n = 1;
  for (std::size_t s : shape) n *= s;
  if (n != 0 && k != 0) return std::nullopt;
  return take(op, Tensor::zeros_impl(Shape(std::move(shape)), storage_of(op, dtype), first.device(), false));
}

// upstream's products return such a result before their kernels refuse
// bool: a bool product with no work to do is served.
std::optional<Tensor> bool_without_work(std::string_view op, Tag dtype, const Tensor& first,
                                        std::vector<std::size_t> shape, std::size_t k) {
  if (dtype != tag::kBool) return std::nullopt;
  return zeros_without_work(op, dtype, first, std::move(shape), k);
}

// Both operands widened to the compute type.
std::pair<Tensor, Tensor> widened(std::string_view op, const Tensor& a, const Tensor& b, DType compute) {
  Tensor x = take(op, widen_gemm_operand(a, compute));
  Tensor y = take(op, widen_gemm_operand(b, compute));
  return {std::move(x), std::move(y)};
}

// The product of two operands of equal batch sizes, in the compute type.
Tensor product(std::string_view op, const Tensor& a, const Tensor& b, DType compute) {
  const auto w = widened(op, a, b, compute);
  const bool release = allow_threads_for(w.first.elem_count() * w.second.dims().back(), w.first, w.second);
  return take(op, maybe_without_gil(release, [&] { return gemm_with_layout_fallback(gemm_multiply, w.first, w.second); }));
}

PyRef finish_in(std::string_view op, const Tensor& t, DType storage, Tag dtype) {
  return finish(take(op, reduced::to_dtype(t, storage)), dtype);
}

// Matrix times matrix with the mm messages, in the storage type.
Tensor mm(std::string_view op, const Tensor& a, Tag a_tag, const Tensor& b, Tag b_tag) {
  check_mm_shapes(a.dims()[0], a.dims()[1], b.dims()[0], b.dims()[1]);
  check_mm_dtypes(a_tag, b_tag);
  if (auto z = bool_without_work(op, a_tag, a, {a.dims()[0], b.dims()[1]}, a.dims()[1])) return std::move(*z);
  Types ty = product_types(op, "addmm_impl_cpu_", a_tag, a);
  return take(op, reduced::to_dtype(product(op, a, b, ty.compute), ty.storage));
}

PyRef mm_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase mat2 = tensor_arg(op, args, kwargs, 1, "mat2");
  const Tensor& a = self.tensor();
  const Tensor& b = mat2.tensor();
  if (a.rank() != 2) runtime("self must be a matrix");
  if (b.rank() != 2) runtime("mat2 must be a matrix");
  return finish(mm(op, a, tag_of(self), b, tag_of(mat2)), tag_of(self));
}

PyRef bmm_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase mat2 = tensor_arg(op, args, kwargs, 1, "mat2");
  const Tensor& a = self.tensor();
  const Tensor& b = mat2.tensor();
  if (a.rank() != 3) runtime("batch1 must be a 3D tensor");
  if (b.rank() != 3) runtime("batch2 must be a 3D tensor");
  check_bmm_sizes(a.dims()[0], a.dims()[2], b.dims()[0], b.dims()[1]);
  // Operands of two dtypes with no work to do give mat2's dtype, as upstream's.
  const Tag t = tag_of(self) != tag_of(mat2) ? tag_of(mat2) : tag_of(self);
  if (tag_of(self) != tag_of(mat2) || t == tag::kBool)
    if (auto z = zeros_without_work(op, t, a, {a.dims()[0], a.dims()[1], b.dims()[2]}, a.dims()[2]))
      return finish(*z, t);
  check_bmm_dtypes(tag_of(self), tag_of(mat2));
  Types ty = product_types(op, "bmm", tag_of(self), a);
  return finish_in(op, product(op, a, b, ty.compute), ty.storage, tag_of(self));
}

// ---- matmul ----

// Whether upstream folds the larger operand into a matrix: rank >= 3
// against rank <= 2, when the fold needs no copy (or the smaller operand
// records gradients).
bool should_fold(const PyTensorBase& pa, const PyTensorBase& pb) {
  const Tensor& a = pa.tensor();
  const Tensor& b = pb.tensor();
  const bool a_larger = a.rank() >= b.rank();
  const Tensor& big = a_larger ? a : b;
  const std::size_t small_rank = a_larger ? b.rank() : a.rank();
  if (!(big.rank() >= 3 && small_rank <= 2)) return false;
  if ((a_larger ? pb : pa).requires_grad()) return true;
  if (a.rank() == 2) return false;
  if (big.elem_count() == 0) return true;
  // The larger operand as seen by the fold (transposed when it is b).
  std::vector<std::size_t> dims = big.dims();
  std::vector<std::size_t> st = big.layout().stride();
  if (!a_larger) {
    std::swap(dims[dims.size() - 1], dims[dims.size() - 2]);
    std::swap(st[st.size() - 1], st[st.size() - 2]);
  }
  for (std::size_t i = 0; i + 1 < dims.size(); ++i)
    if (st[i] != st[i + 1] * dims[i + 1]) return false;
  return true;
}

// Matrix times vector: (m, k) . (k,) -> (m,), in the storage type.
Tensor mv(std::string_view op, const Tensor& mat, Tag mat_tag, const Tensor& vec, Tag vec_tag) {
  const std::size_t m = mat.dims()[0], k = mat.dims()[1];
  if (vec.dims()[0] != k)
    runtime("size mismatch, got input (" + sz(m) + "), mat (" + sz(m) + "x" + sz(k) + "), vec (" +
            sz(vec.dims()[0]) + ")");
  if (mat_tag != vec_tag)
    runtime("addmv input tensors must have the same dtype, but got " + std::string(scalar_type_name(vec_tag)) + ", " +
            scalar_type_name(mat_tag) + ", and " + scalar_type_name(vec_tag));
  if (auto z = bool_without_work(op, mat_tag, mat, {m}, k)) return std::move(*z);
  Types ty = product_types(op, "addmv_impl_cpu", mat_tag, mat);
  Tensor col = take(op, vec.unsqueeze(1));
  Tensor r = take(op, product(op, mat, col, ty.compute).squeeze(1));
  return take(op, reduced::to_dtype(r, ty.storage));
}

Tensor matmul_fold(std::string_view op, const PyTensorBase& pa, const PyTensorBase& pb) {
  const Tensor& a = pa.tensor();
  const Tensor& b = pb.tensor();
  const bool transpose = b.rank() > a.rank();
  Tensor t1 = transpose ? take(op, b.transpose(b.rank() - 2, b.rank() - 1)) : a;
  Tensor t2 = !transpose ? b : a.rank() == 2 ? take(op, a.t()) : a;
  const Tag t1_tag = tag_of(transpose ? pb : pa), t2_tag = tag_of(transpose ? pa : pb);
  std::vector<std::size_t> out = t1.dims();
  out.pop_back();
  std::size_t rows = 1;
  for (std::size_t d : out) rows *= d;
  Tensor folded = take(op, t1.reshape(Shape({rows, t1.dims().back()})));
  Tensor r = t2.rank() == 2 ? mm(op, folded, t1_tag, t2, t2_tag) : mv(op, folded, t1_tag, t2, t2_tag);
  if (t2.rank() == 2) out.push_back(t2.dims()[1]);
  r = take(op, r.reshape(Shape(std::move(out))));
  // Only a matrix product was taken transposed; a vector product already has the result's order.
  if (transpose && t2.rank() == 2) r = take(op, take(op, r.transpose(r.rank() - 2, r.rank() - 1)).contiguous());
  return r;
}

// The broadcast of two batch shapes, with upstream's message.
std::vector<std::size_t> batch_shape(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
  const std::size_t n = std::max(a.size(), b.size());
  std::vector<std::size_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = i + a.size() >= n ? a[i + a.size() - n] : 1;
    const std::size_t q = i + b.size() >= n ? b[i + b.size() - n] : 1;
    if (p != q && p != 1 && q != 1)
      runtime("The size of tensor a (" + sz(p) + ") must match the size of tensor b (" + sz(q) +
              ") at non-singleton dimension " + sz(i));
    out[i] = p == 1 ? q : p;
  }
  return out;
}

// The batched product; `tag` is the result's dtype (the second operand's
// where the two differ and there is no work to do, as upstream's).
Tensor matmul_batched(std::string_view op, const PyTensorBase& pa, const PyTensorBase& pb, Tag& tag) {
  const Tensor& a = pa.tensor();
  const Tensor& b = pb.tensor();
  const std::size_t d1 = a.rank(), d2 = b.rank();
  const std::size_t n = d1 > 1 ? a.dims()[d1 - 2] : 1, m1 = a.dims()[d1 - 1];
  const std::size_t m2 = d2 > 1 ? b.dims()[d2 - 2] : b.dims()[0], p = d2 > 1 ? b.dims()[d2 - 1] : 1;
  std::vector<std::size_t> batch1(a.dims().begin(), a.dims().begin() + (d1 > 2 ? d1 - 2 : 0));
  std::vector<std::size_t> batch2(b.dims().begin(), b.dims().begin() + (d2 > 2 ? d2 - 2 : 0));
  std::vector<std::size_t> batch = batch_shape(batch1, batch2);
  std::size_t count = 1;
  for (std::size_t d : batch) count *= d;
  check_bmm_sizes(count, m1, count, m2);
  std::vector<std::size_t> shape = batch;
  if (d1 > 1) shape.push_back(n);
  if (d2 > 1) shape.push_back(p);
  tag = tag_of(pb);
  if (tag_of(pa) != tag_of(pb) || tag == tag::kBool)
    if (auto z = zeros_without_work(op, tag, a, shape, m1)) return std::move(*z);
  check_bmm_dtypes(tag_of(pa), tag_of(pb));
  Types ty = product_types(op, "bmm", tag_of(pa), a);
  Tensor x = d1 == 1 ? take(op, a.unsqueeze(0)) : a;
  Tensor y = d2 == 1 ? take(op, b.unsqueeze(1)) : b;
  const auto [wx, wy] = widened(op, x, y, ty.compute);
  const Tensor &ux = wx, &uy = wy;
  const bool release = allow_threads_for(std::max(ux.elem_count(), uy.elem_count()) * p, ux, uy);
  Result<Tensor> r = maybe_without_gil(release, [&]() -> Result<Tensor> {
    Result<Tensor> q = gemm_broadcast_multiply(ux, uy);
    if (q.ok() || !is_matmul_striding_refusal(q.error())) return q;
    Tensor cx = ONDREL_TRY(ux.contiguous()), cy = ONDREL_TRY(uy.contiguous());
    q = gemm_broadcast_multiply(cx, cy);
    if (!q.ok() && is_matmul_striding_refusal(q.error())) q = fold_batch_axes_matmul(cx, cy, std::move(q).error());
    return q;
  });
  Tensor out = take(op, reduced::to_dtype(take(op, std::move(r)), ty.storage));
  return take(op, out.reshape(Shape(std::move(shape))));
}

PyRef matmul_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase other = tensor_arg(op, args, kwargs, 1, "other");
  const Tensor& a = self.tensor();
  const Tensor& b = other.tensor();
  const std::size_t d1 = a.rank(), d2 = b.rank();
  const Tag ta = tag_of(self), tb = tag_of(other);
  if (d1 == 0 || d2 == 0)
    runtime("both arguments to matmul need to be at least 1D, but they are " + sz(d1) + "D and " + sz(d2) + "D");
  std::optional<Tensor> r;
  Tag result = ta;
  if (d1 == 1 && d2 == 1) {
    if (ta != tb)
      runtime("dot : expected both vectors to have same dtype, but found " + std::string(scalar_type_name(ta)) +
              " and " + scalar_type_name(tb));
    if (a.dims()[0] != b.dims()[0])
      runtime("inconsistent tensor size, expected tensor [" + sz(a.dims()[0]) + "] and src [" + sz(b.dims()[0]) +
              "] to have the same number of elements, but got " + sz(a.dims()[0]) + " and " + sz(b.dims()[0]) +
              " elements respectively");
    Types ty = product_types(op, "dot", ta, a);
    Tensor row = take(op, a.unsqueeze(0)), col = take(op, b.unsqueeze(1));
    Tensor prod = take(op, reduced::to_dtype(product(op, row, col, ty.compute), ty.storage));
    r = take(op, prod.reshape(Shape()));
  } else if (d1 == 2 && d2 == 1) {
    r = mv(op, a, ta, b, tb);
  } else if (d1 == 1 && d2 == 2) {
    r = take(op, mm(op, take(op, a.unsqueeze(0)), ta, b, tb).squeeze(0));
  } else if (d1 == 2 && d2 == 2) {
    r = mm(op, a, ta, b, tb);
  } else if (should_fold(self, other)) {
    r = matmul_fold(op, self, other);
  } else {
    r = matmul_batched(op, self, other, result);
  }
  return finish(std::move(*r), result);
}

// ---- the fused forms ----

bool is_zero(const ScalarArg& s, DType storage) {
  const bool floating = storage == DType::BF16 || storage == DType::F16 || storage == DType::F32 ||
                        storage == DType::F64 || storage == DType::F8E4M3;
  if (const auto* i = std::get_if<int64_t>(&s)) return *i == 0;
  const double d = std::get<double>(s);
  if (floating) return d == 0.0;
  return static_cast<int64_t>(d) == 0;
}

bool is_one(const ScalarArg& s) {
  if (const auto* i = std::get_if<int64_t>(&s)) return *i == 1;
  const auto* d = std::get_if<double>(&s);
  return d != nullptr && *d == 1.0;
}

// A factor (beta, alpha) of a sum with a product. An integral result takes
// it converted to its dtype, which refuses a value out of the dtype's range.
ScalarArg factor_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name,
                     Tag result) {
  ScalarArg s = scalar_arg(op, args, kwargs, pos, name);
  if (PyRef given = optional(args, kwargs, pos, name);
      given && given.get() != Py_None && !tensor::is_tensor(given.get()) && result != tag::kBool &&
      !is_float_kind(result) && !is_complex(result))
    checked_convert(given.get(), PyLong_Check(given.get()) != 0, result, true);
  if (std::holds_alternative<std::monostate>(s)) return int64_t{1};
  return s;
}

// t times the scalar, in the compute type.
Tensor addmm_scale(std::string_view op, const Tensor& t, const ScalarArg& s, DType compute) {
  const bool floating = compute >= DType::BF16;
  if (floating) {
    const double f = std::holds_alternative<int64_t>(s) ? static_cast<double>(std::get<int64_t>(s)) : std::get<double>(s);
    if (f == 1.0) return t;
    return take(op, t.affine(f, 0.0));
  }
  const int64_t v = std::holds_alternative<int64_t>(s) ? std::get<int64_t>(s) : static_cast<int64_t>(std::get<double>(s));
  if (v == 1) return t;
  DType chain[] = {compute};
  Tensor c = take(op, host_const(v, chain, t.device()));
  return take(op, t.broadcast_mul(c));
}

// upstream's expand of `self` to the target sizes, with its messages.
void check_expand(const PyTensorBase& self, const std::vector<std::size_t>& target) {
  const auto& s = self.tensor().dims();
  const Tag t = tag_of(self);
  if (s.size() > target.size())
    runtime("expand(" + std::string(legacy_tensor_type_name(t)) + "{" + sizes(s) + "}, size=" +
            sizes(target) + "): the number of sizes provided (" + sz(target.size()) +
            ") must be greater or equal to the number of dimensions in the tensor (" + sz(s.size()) + ")");
  const std::size_t off = target.size() - s.size();
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] != 1 && s[i] != target[off + i])
      runtime("The expanded size of the tensor (" + sz(target[off + i]) + ") must match the existing size (" +
              sz(s[i]) + ") at non-singleton dimension " + sz(off + i) + ".  Target sizes: " + sizes(target) +
              ".  Tensor sizes: " + sizes(s));
}

// beta * self (broadcast to the target) + alpha * product; `skip_zero_alpha`
// leaves the product out when alpha is zero.
Tensor fused(std::string_view op, const PyTensorBase& self, const Tensor& m1, const Tensor& m2,
             const std::vector<std::size_t>& target, const ScalarArg& beta, const ScalarArg& alpha, Types ty,
             bool skip_zero_alpha) {
  std::size_t count = 1;
  for (std::size_t d : target) count *= d;
  // An empty result is a fresh one, laid out row-major as upstream's.
  if (count == 0) return take(op, Tensor::zeros_impl(Shape(std::vector<std::size_t>(target)), ty.storage, m1.device(), false));
  std::optional<Tensor> prod;
  // The plain sum of bias and product: the product is added onto the bias.
  if (is_one(beta) && is_one(alpha) && ty.storage == ty.compute && m1.rank() == 2)
    if (auto r = ondrel::cpu::product_onto_bias(self.tensor(), m1, m2)) return std::move(*r);
  // bfloat16/float16: the same in float32 on the widened operands, each sum
  // rounded once to the storage type.
  if (is_one(beta) && is_one(alpha) && ty.storage != ty.compute && ty.compute == DType::F32 && m1.rank() == 2 &&
      self.tensor().dtype() == ty.storage) {
    const auto w = widened(op, m1, m2, ty.compute);
    Tensor s = take(op, reduced::to_dtype(self.tensor(), ty.compute));
    if (auto r = ondrel::cpu::product_onto_bias(s, w.first, w.second)) return take(op, reduced::to_dtype(*r, ty.storage));
  }
  if (!(skip_zero_alpha && is_zero(alpha, ty.storage)))
    prod = addmm_scale(op, product(op, m1, m2, ty.compute), alpha, ty.compute);
  std::optional<Tensor> base;
  if (!is_zero(beta, ty.storage)) {
    Tensor s = take(op, reduced::to_dtype(self.tensor(), ty.compute));
    if (prod && is_one(beta)) {
      // A bfloat16 or float16 result takes the sums narrowed as they are made.
      auto narrowed = on_own_handles(
          prod->elem_count(),
          [&](const Tensor& p, const Tensor& b) { return ondrel::cpu::add_bias_narrowed(p, b, ty.storage); }, *prod, s);
      if (narrowed) return std::move(*narrowed);
      // The product is ours alone: the bias goes straight into it.
      if (ondrel::cpu::add_bias_in_place(*prod, s)) return take(op, reduced::to_dtype(*prod, ty.storage));
    }
    s = take(op, take(op, s.broadcast_as(Shape(std::vector<std::size_t>(target)))).contiguous());
    base = addmm_scale(op, s, beta, ty.compute);
  }
  if (!prod && !base)
    return take(op, Tensor::zeros_impl(Shape(std::vector<std::size_t>(target)), ty.storage, m1.device(), false));
  Tensor r = prod && base ? take(op, prod->add(*base)) : prod ? *prod : *base;
  return take(op, reduced::to_dtype(r, ty.storage));
}

void check_addmm_kind(std::string_view kernel, Tag t, bool all_after_bool) {
  const bool refused = t == tag::kUInt16 || t == tag::kUInt32 || t == tag::kUInt64 || t == tag::kBool ||
                       (all_after_bool && t > tag::kBool);
  if (refused)
    err::raise(err::not_implemented("\"" + std::string(kernel) + "\" not implemented for '" + scalar_type_name(t) +
                                    "'"));
}

// A bool addmm or baddbmm with no work to do, as upstream serves it: an
// empty result, or with an empty inner dimension beta times self, which a
// bool result takes only for beta False, True or zero (a number beta's
// product is of its kind: "result type Long can't be cast ...").
std::optional<Tensor> bool_fused_without_work(std::string_view op, const PyTensorBase& self, Tag t,
                                              const std::vector<std::size_t>& target, std::size_t k, PyObject* args,
                                              PyObject* kwargs) {
  std::size_t n = 1;
  for (std::size_t s : target) n *= s;
  if (t != tag::kBool || (n != 0 && k != 0)) return std::nullopt;
  const DType storage = storage_of(op, t);
  const Shape shape{std::vector<std::size_t>(target)};
  PyRef given = optional(args, kwargs, 3, "beta");
  bool keep = false;
  if (n != 0) {
    if (given && PyBool_Check(given.get())) {
      keep = given.get() == Py_True;
    } else if (given && PyFloat_Check(given.get())) {
      if (PyFloat_AsDouble(given.get()) != 0.0) inplace_cast_check(tag::kFloat32, t);
    } else if (!given || PyLong_AsLongLong(given.get()) != 0) {
      inplace_cast_check(tag::kInt64, t);
    }
  }
  if (!keep) return take(op, Tensor::zeros_impl(shape, storage, self.tensor().device(), false));
  return take(op, take(op, self.tensor().broadcast_as(shape)).contiguous());
}

// With no inner dimension a non-empty result is self times beta alone: a
// non-zero float beta makes that a float, which an integer result cannot take.
void refuse_float_beta_alone(const std::vector<std::size_t>& target, std::size_t k, Tag t, PyObject* args,
                             PyObject* kwargs) {
  std::size_t n = 1;
  for (std::size_t s : target) n *= s;
  if (k != 0 || n == 0 || is_float_kind(t) || is_complex(t)) return;
  PyRef given = optional(args, kwargs, 3, "beta");
  if (given && PyFloat_Check(given.get()) && PyFloat_AsDouble(given.get()) != 0.0)
    inplace_cast_check(tag::kFloat32, t);
}

PyRef addmm_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase mat1 = tensor_arg(op, args, kwargs, 1, "mat1");
  PyTensorBase mat2 = tensor_arg(op, args, kwargs, 2, "mat2");
  const Tensor& a = mat1.tensor();
  const Tensor& b = mat2.tensor();
  if (a.rank() != 2) runtime("mat1 must be a matrix, got " + sz(a.rank()) + "-D tensor");
  if (b.rank() != 2) runtime("mat2 must be a matrix, got " + sz(b.rank()) + "-D tensor");
  if (tag_of(self) != tag_of(mat2))
    runtime("self and mat2 must have the same dtype, but got " + std::string(scalar_type_name(tag_of(self))) +
            " and " + scalar_type_name(tag_of(mat2)));
  if (tag_of(mat1) != tag_of(mat2))
    runtime("mat1 and mat2 must have the same dtype, but got " + std::string(scalar_type_name(tag_of(mat1))) +
            " and " + scalar_type_name(tag_of(mat2)));
  const Tag t = tag_of(self);
  check_mm_shapes(a.dims()[0], a.dims()[1], b.dims()[0], b.dims()[1]);
  const std::vector<std::size_t> target{a.dims()[0], b.dims()[1]};
  check_expand(self, target);
  if (auto z = bool_fused_without_work(op, self, t, target, a.dims()[1], args, kwargs)) return finish(*z, t);
  check_addmm_kind("addmm_impl_cpu_", t, true);
  DType storage = storage_of(op, t);
  reject_device_int_gemm(op, t, storage, a.device());
  ScalarArg beta = factor_arg(op, args, kwargs, 3, "beta", t);
  ScalarArg alpha = factor_arg(op, args, kwargs, 4, "alpha", t);
  refuse_float_beta_alone(target, a.dims()[1], t, args, kwargs);
  Types ty{storage, gemm_compute_type(storage)};
  // Only the BLAS types leave the product out when alpha is zero (NaN and
  // infinity in the operands then do not reach the result); upstream's own
  // kernel for the reduced floats multiplies the product by zero.
  const bool blas = storage == DType::F32 || storage == DType::F64;
  return finish(fused(op, self, a, b, target, beta, alpha, ty, blas), t);
}

PyRef baddbmm_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase b1 = tensor_arg(op, args, kwargs, 1, "batch1");
  PyTensorBase b2 = tensor_arg(op, args, kwargs, 2, "batch2");
  const Tensor& a = b1.tensor();
  const Tensor& b = b2.tensor();
  if (a.rank() != 3) runtime("batch1 must be a 3D tensor");
  if (b.rank() != 3) runtime("batch2 must be a 3D tensor");
  check_bmm_dtypes(tag_of(b1), tag_of(b2));
  if (tag_of(self) != tag_of(b1))
    runtime("Input dtypes must be the same, got: input " + std::string(c10_name(tag_of(self))) + ", batch1: " +
            c10_name(tag_of(b1)) + ", batch2: " + c10_name(tag_of(b2)));
  const Tag t = tag_of(self);
  check_bmm_sizes(a.dims()[0], a.dims()[2], b.dims()[0], b.dims()[1]);
  const std::vector<std::size_t> target{a.dims()[0], a.dims()[1], b.dims()[2]};
  check_expand(self, target);
  if (auto z = bool_fused_without_work(op, self, t, target, a.dims()[2], args, kwargs)) return finish(*z, t);
  check_addmm_kind("baddbmm", t, false);
  DType storage = storage_of(op, t);
  reject_device_int_gemm(op, t, storage, a.device());
  ScalarArg beta = factor_arg(op, args, kwargs, 3, "beta", t);
  ScalarArg alpha = factor_arg(op, args, kwargs, 4, "alpha", t);
  refuse_float_beta_alone(target, a.dims()[2], t, args, kwargs);
  Types ty{storage, gemm_compute_type(storage)};
  return finish(fused(op, self, a, b, target, beta, alpha, ty, false), t);
}

}  // namespace

std::span<const OpRow> matmul_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.mm.default", .fn = mm_default, .meta = MetaStride::Kernel, .rule = autograd::mm_rule, .reads = autograd::Reads::Operands, .operand_reads = autograd::OperandReads::EachOther, .vulkan = vulkan::entry::mm, .meta_kernel = meta::kernel::mm},
      {.key = "aten.bmm.default", .fn = bmm_default, .meta = MetaStride::Kernel, .float8 = "bmm", .rule = autograd::bmm_rule, .reads = autograd::Reads::Operands, .operand_reads = autograd::OperandReads::EachOther, .vulkan = vulkan::entry::bmm, .meta_kernel = meta::kernel::bmm},
      {.key = "aten.matmul.default", .fn = matmul_default, .meta = MetaStride::Kernel, .rule = autograd::matmul_rule, .reads = autograd::Reads::Operands, .operand_reads = autograd::OperandReads::EachOther, .vulkan = vulkan::entry::matmul, .float8_gate = float8_matmul, .meta_kernel = meta::kernel::matmul, .grad_fn = "MmBackward0"},
      {.key = "aten.addmm.default", .fn = addmm_default, .meta = MetaStride::Kernel, .rule = autograd::addmm_rule, .reads = autograd::Reads::Operands, .operand_reads = autograd::OperandReads::Factors, .vulkan = vulkan::entry::addmm, .meta_kernel = meta::kernel::addmm},
      {.key = "aten.baddbmm.default", .fn = baddbmm_default, .float8 = "baddbmm"},
  };
  return kRows;
}

}  // namespace torch_c::aten
