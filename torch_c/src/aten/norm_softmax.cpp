// Softmax, softmax that zeroes fully masked slices, and log-softmax along one
// dimension. Half and 8-bit floats are computed in float32 and rounded once;
// float64 in double.
#include <cmath>
#include <limits>
#include <string>

#include "aten/binding.hpp"
#include "aten/host_values.hpp"
#include "aten/promotion_rules.hpp"
#include "aten/reduce_support.hpp"
#include "reduced.hpp"

namespace torch_c::aten::red {
namespace {

using ondrel::DType;
using ondrel::Tensor;

// Normalises a tensor along one dimension by softmax or log-softmax. Each handler reads its
// arguments, settles the dtype and dimension, and calls softmax_on_host with one of these kinds.
// That function makes a CPU copy in float or double, run_slices walks every slice along the
// dimension, and the result goes back to the input's device and the storage dtype. Empty tensors
// must leave before the slice loops, because softmax_slice reads its first element
// unconditionally.
enum SoftmaxKind : uint32_t { kSoftmax = 0, kSafe = 1, kLog = 2 };

// One slice of n values, `stride` apart, into `out` at the same positions.
template <class T>
void softmax_slice(const T* p, std::size_t stride, std::size_t n, T* out, bool safe) {
  T m = p[0];
  std::size_t masked = 0;
  for (std::size_t k = 0; k < n; ++k) {
    T v = p[k * stride];
    if (v > m) m = v;
    if (v == -std::numeric_limits<T>::infinity()) ++masked;
  }
  // With every value at -infinity the maximum is too, and -inf - (-inf) is NaN. The safe kind
  // writes zeros instead; the plain kind lets the NaN through.
  if (safe && masked == n) {
    for (std::size_t k = 0; k < n; ++k) out[k * stride] = T(0);
    return;
  }
  T s = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // Subtracting the maximum keeps finite exponents at or below zero, so exp can't overflow. For
    // [1000, 1000] both terms are exp(0) = 1, the sum is 2 and each result is 0.5.
    T e = std::exp(p[k * stride] - m);
    out[k * stride] = e;
    s += e;
  }
  for (std::size_t k = 0; k < n; ++k) out[k * stride] = out[k * stride] / s;
}

// Log-softmax of one slice; `round` (half types along the last dimension)
// rounds the sum and its logarithm to the result dtype.
template <class T>
void log_softmax_slice(const T* p, std::size_t stride, std::size_t n, T* out, FloatNarrower round) {
  T c = -std::numeric_limits<T>::infinity();
  for (std::size_t k = 0; k < n; ++k) {
    T v = p[k * stride];
    // Written as a negation so that a NaN on either side also takes v. A later value may replace
    // the NaN here, but it still enters the sum below and makes the whole slice NaN.
    if (!(c >= v)) c = v;
  }
  T s = 0;
  for (std::size_t k = 0; k < n; ++k) s += std::exp(p[k * stride] - c);
  // The sum is rounded before its logarithm is taken, and the logarithm is then rounded again. A
  // null `round` means a plain log.
  T e = round ? static_cast<T>(round(static_cast<double>(std::log(static_cast<T>(round(static_cast<double>(s)))))))
              : std::log(s);
  // The maximum comes off first because c + e could swallow e: in float32, 1e8 + 0.69 is still
  // 1e8. For two equal values this order gives 0 - 0.69 = -0.69.
  for (std::size_t k = 0; k < n; ++k) out[k * stride] = (p[k * stride] - c) - e;
}

// Each element belongs to exactly one slice, so `out` ends up fully written in the input's layout.
// `round` is used by the log kind only.
template <class T>
std::vector<T> run_slices(std::span<const T> x, Lanes l, uint32_t kind, FloatNarrower round) {
  std::vector<T> out(x.size());
  for (std::size_t o = 0; o < l.outer; ++o)
    for (std::size_t i = 0; i < l.inner; ++i) {
      // With n = 3 and inner = 4, o = 1 and i = 2 give base 14, and the slice sits at 14, 18 and
      // 22.
      std::size_t base = o * l.n * l.inner + i;
      if (kind == kLog) log_softmax_slice(x.data() + base, l.inner, l.n, out.data() + base, round);
      else softmax_slice(x.data() + base, l.inner, l.n, out.data() + base, kind == kSafe);
    }
  return out;
}

// The normalised tensor in `storage` on the input's device.
Tensor softmax_on_host(std::string_view op, const Tensor& input, std::size_t dim, DType storage, uint32_t kind,
                       FloatNarrower round) {
  if (input.elem_count() == 0) return ok(op, reduced::to_dtype(input, storage));
  // The input is converted to the storage dtype first, so the computation starts from values
  // already rounded to it.
  Tensor x = host_compute_copy(op, ok(op, reduced::to_dtype(input, storage)));
  // A 0-dim input has no dimension to split by, so it uses the default Lanes.
  Lanes l = input.rank() == 0 ? Lanes{} : lanes_of(x.dims(), dim);
  Tensor r = x;
  if (x.dtype() == DType::F64) {
    with_elements<double>(op, x, [&](std::span<const double> s) {
      r = ok(op, Tensor::from_vec(run_slices(s, l, kind, round), x.shape(), ondrel::Device::cpu()));
    });
  } else {
    with_elements<float>(op, x, [&](std::span<const float> s) {
      r = ok(op, Tensor::from_vec(run_slices(s, l, kind, round), x.shape(), ondrel::Device::cpu()));
    });
  }
  if (!input.device().is_cpu()) r = ok(op, r.to_device(input.device()));
  return ok(op, reduced::to_dtype(r, storage));
}

[[noreturn]] void not_for(const char* kernel, Tag t) {
  err::raise(err::not_implemented("\"" + std::string(kernel) + "\" not implemented for '" + scalar_type_name(t) + "'"));
}

// Position 2 is shared by softmax and log-softmax. The flag has no default: leaving it out is an
// error, and so is passing true.
void refuse_half_to_float(std::string_view op, PyObject* args, PyObject* kwargs) {
  std::optional<bool> h = bool_arg(op, args, kwargs, 2, "half_to_float");
  if (!h) throw missing(op, "half_to_float");
  if (*h) raise(PyExc_RuntimeError, "softmax with half to float conversion is not supported on CPU");
}

// Whether `dim` names the last dimension (a 0-dim input has only that one).
bool along_last(const Tensor& t, int64_t dim) {
  // Takes `dim` as the caller gave it, hence the test for -1. An out-of-range value just yields
  // false.
  const int64_t r = static_cast<int64_t>(t.rank());
  return r == 0 || dim == r - 1 || dim == -1;
}

int64_t required_dim(std::string_view op, PyObject* args, PyObject* kwargs) {
  std::optional<int64_t> d = dim_arg(op, args, kwargs, 1, "dim");
  if (!d) throw missing(op, "dim");
  return *d;
}

PyRef softmax_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  int64_t dim = required_dim(op, args, kwargs);
  refuse_half_to_float(op, args, kwargs);
  Tag own = tag_of(self);
  const Tensor& t = self.tensor();
  // The dtype is checked before the dimension, so an integer tensor with a bad `dim` reports its
  // dtype.
  if (!is_float_kind(own)) not_for(along_last(t, dim) ? "softmax_lastdim_kernel_impl" : "softmax_kernel_impl", own);
  std::size_t d = normalise_dim(op, dim, t.rank());
  return finish(softmax_on_host(op, t, d, storage_of(op, own), kSoftmax, nullptr), own);
}

PyRef safe_softmax_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  int64_t dim = required_dim(op, args, kwargs);
  std::optional<Tag> dtype = dtype_arg(op, args, kwargs, 2, "dtype");
  Tensor t = self.tensor();
  Tag work = tag_of(self);
  // The cast happens before the dtype check, so an integer input is accepted when a float dtype is
  // requested.
  if (dtype) {
    t = ok(op, reduced::to_dtype(t, storage_of(op, *dtype)));
    work = *dtype;
  }
  if (!is_float_kind(work)) not_for(along_last(t, dim) ? "softmax_lastdim_kernel_impl" : "softmax_kernel_impl", work);
  std::size_t d = normalise_dim(op, dim, t.rank());
  return finish(softmax_on_host(op, t, d, storage_of(op, work), kSafe, nullptr), work);
}

PyRef log_softmax_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  int64_t dim = required_dim(op, args, kwargs);
  refuse_half_to_float(op, args, kwargs);
  const Tensor& t = self.tensor();
  // Unlike the other two handlers, this one validates the dimension before the dtype, so a bad
  // `dim` is reported first.
  std::size_t d = normalise_dim(op, dim, t.rank());
  bool last = t.rank() == 0 || d + 1 == t.rank();
  Tag own = tag_of(self);
  if (!is_float_kind(own)) not_for(last ? "log_softmax_lastdim_kernel_impl" : "log_softmax_kernel_impl", own);
  DType storage = storage_of(op, own);
  // Intermediate rounding applies only to half storage along the last dimension; otherwise the
  // null pointer turns it off.
  FloatNarrower round = last && is_half(storage) ? float_narrower(own) : nullptr;
  return finish(softmax_on_host(op, t, d, storage, kLog, round), own);
}

}  // namespace

void register_softmax_ops(OpTable& table) {
  table.add("aten._softmax.default", softmax_default);
  table.add("aten._safe_softmax.default", safe_softmax_default);
  table.add("aten._log_softmax.default", log_softmax_default);
}

}  // namespace torch_c::aten::red
