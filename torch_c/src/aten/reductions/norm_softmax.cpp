// Softmax, softmax that zeroes fully masked slices, and log-softmax along one
// dimension. Half and 8-bit floats are computed in float32 and rounded once;
// float64 in double.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/elementwise/lane_scan.hpp"
#include "aten/reductions/norm_rows.hpp"
#include "aten/reductions/reduce_support.hpp"
#include "platform/vecmath.hpp"
#include "tensor/reduced.hpp"

namespace torch_c::aten::red {
namespace {

using ondrel::DType;
using ondrel::Tensor;

enum SoftmaxKind : uint32_t { kSoftmax = 0, kSafe = 1, kLog = 2 };

// exp of n contiguous values in place, through the platform's vector maths.
inline void exp_in_place(float* v, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    int count = static_cast<int>(std::min<std::size_t>(n - done, 1u << 30));
    vvexpf(v + done, v + done, &count);
    done += static_cast<std::size_t>(count);
  }
}
inline void exp_in_place(double* v, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    int count = static_cast<int>(std::min<std::size_t>(n - done, 1u << 30));
    vvexp(v + done, v + done, &count);
    done += static_cast<std::size_t>(count);
  }
}

// The sum of a row of exponentials: the engine's blocked order for float32,
// eight float64 accumulators for float64.
inline double exp_sum(const float* v, std::size_t n) { return ondrel::cpu::blocked_sum(v, n); }
inline double exp_sum(const double* v, std::size_t n) { return row_sum(v, n); }

// Softmax of one contiguous slice of n values into `out`.
template <class T>
void softmax_row(const T* p, std::size_t n, T* out, bool safe) {
  bool nan = false;
  const T m = extremum_value<T, false>(p, n, nan);
  // Every element -inf: the safe form gives zeros.
  if (safe && !nan && m == -std::numeric_limits<T>::infinity()) {
    std::fill(out, out + n, T(0));
    return;
  }
  shift_scale_row(p, n, m, T(1), out);
  exp_in_place(out, n);
  shift_scale_row(out, n, T(0), static_cast<T>(exp_sum(out, n)), out);
}

// Log-softmax of one contiguous slice; `round` (half types along the last
// dimension) rounds the sum and its logarithm to the result dtype. `tmp`
// holds n values.
template <class T>
void log_softmax_row(const T* p, std::size_t n, T* out, FloatNarrower round) {
  if (n == 0) return;
  // The row's maximum by the lane scan. A NaN anywhere makes the sum, and so
  // every result, NaN whichever value the scan settles on.
  bool nan = false;
  const T c = extremum_value<T, false>(p, n, nan);
  shift_scale_row(p, n, c, T(1), out);
  exp_in_place(out, n);
  const double sum = exp_sum(out, n);
  T e = round ? static_cast<T>(round(static_cast<double>(std::log(static_cast<T>(round(sum))))))
              : std::log(static_cast<T>(sum));
  for (std::size_t k = 0; k < n; ++k) out[k] = (p[k] - c) - e;
}

// Every slice along the dimension; the outer positions are shared out over
// the worker pool (each slice is computed alone, so the split changes nothing).
template <class T>
ondrel::HostVec<T> run_slices(std::span<const T> x, Lanes l, uint32_t kind, FloatNarrower round) {
  ondrel::HostVec<T> out = ondrel::host_vec_uninit<T>(x.size());
  auto row = [&](const T* p, T* q) {
    if (kind == kLog) log_softmax_row(p, l.n, q, round);
    else softmax_row(p, l.n, q, kind == kSafe);
  };
  // Exponentials, a sum and a scale per element.
  ondrel::cpu::parallel_rows(l.outer, 4 * l.n * l.inner, [&](std::size_t first, std::size_t end) {
    std::vector<T> in_buf, out_buf;
    if (l.inner > 1) {
      in_buf.resize(l.n);
      out_buf.resize(l.n);
    }
    for (std::size_t o = first; o < end; ++o) {
      if (l.inner == 1) {
        row(x.data() + o * l.n, out.data() + o * l.n);
        continue;
      }
      for (std::size_t i = 0; i < l.inner; ++i) {
        const std::size_t base = o * l.n * l.inner + i;
        for (std::size_t k = 0; k < l.n; ++k) in_buf[k] = x[base + k * l.inner];
        row(in_buf.data(), out_buf.data());
        for (std::size_t k = 0; k < l.n; ++k) out[base + k * l.inner] = out_buf[k];
      }
    }
  });
  return out;
}

// Softmax of a Metal tensor as a chain of device operations in float32 (the
// device has no float64), rounded once to `storage`. In the safe form a slice
// whose elements are all -inf gives zeros.
Tensor softmax_on_metal(std::string_view op, const Tensor& input, std::size_t dim, DType storage, bool safe) {
  const ondrel::Device& dev = input.device();
  const DType f32[] = {DType::F32};
  if (input.rank() == 0) {
    const DType chain[] = {storage};
    return ok(op, host_const(1.0, chain, dev));
  }
  if (input.elem_count() == 0) return ok(op, reduced::to_dtype(input, storage));
  const std::size_t dims[] = {dim};
  Tensor t = ok(op, reduced::to_dtype(input, DType::F32));
  Tensor m = ok(op, t.reduce_impl(dim, true, ondrel::ReduceOp::Max));
  Tensor e = ok(op, ok(op, t.broadcast_sub(m)).exp());
  Tensor r = ok(op, e.broadcast_div(ok(op, e.sum_impl(dims, true))));
  if (safe) {
    Tensor ninf = ok(op, host_const(-std::numeric_limits<double>::infinity(), f32, dev));
    Tensor mask = ok(op, reduced::to_dtype(ok(op, t.broadcast_eq(ninf)), DType::F32));
    Tensor size = ok(op, host_const(static_cast<double>(t.dims()[dim]), f32, dev));
    Tensor full = ok(op, ok(op, ok(op, mask.sum_impl(dims, true)).broadcast_eq(size)).broadcast_as(r.shape()));
    Tensor zero = ok(op, ok(op, host_const(0.0, f32, dev)).broadcast_as(r.shape()));
    r = ok(op, full.where_cond(zero, r));
  }
  return ok(op, reduced::to_dtype(r, storage));
}

// The normalised tensor in `storage` on the input's device.
Tensor softmax_on_host(std::string_view op, const Tensor& input, std::size_t dim, DType storage, uint32_t kind,
                       FloatNarrower round) {
  if (input.device().is_metal() && kind != kLog) return softmax_on_metal(op, input, dim, storage, kind == kSafe);
  if (input.elem_count() == 0) return ok(op, reduced::to_dtype(input, storage));
  Tensor x = host_compute_copy(op, ok(op, reduced::to_dtype(input, storage)));
  Lanes l = input.rank() == 0 ? Lanes{} : lanes_of(x.dims(), dim);
  std::optional<Tensor> r;
  auto run = [&](auto zero) {
    using T = decltype(zero);
    with_elements<T>(op, x, [&](std::span<const T> s) { r = host_tensor(op, run_slices(s, l, kind, round), x.dims()); });
  };
  if (x.dtype() == DType::F64) run(double{});
  else run(float{});
  if (!input.device().is_cpu()) r = ok(op, r->to_device(input.device()));
  return ok(op, reduced::to_dtype(*r, storage));
}

void refuse_half_to_float(std::string_view op, PyObject* args, PyObject* kwargs) {
  std::optional<bool> h = bool_arg(op, args, kwargs, 2, "half_to_float");
  if (!h) throw missing(op, "half_to_float");
  if (*h) raise(PyExc_RuntimeError, "softmax with half to float conversion is not supported on CPU");
}

// Whether `dim` names the last dimension (a 0-dim input has only that one).
bool along_last(const Tensor& t, int64_t dim) {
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
  if (!is_float_kind(own)) refuse_dtype(along_last(t, dim) ? "softmax_lastdim_kernel_impl" : "softmax_kernel_impl", own);
  std::size_t d = normalise_dim(op, dim, t.rank());
  return finish(softmax_on_host(op, t, d, storage_of(op, own), kSoftmax, nullptr), own);
}

PyRef safe_softmax_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  int64_t dim = required_dim(op, args, kwargs);
  std::optional<Tag> dtype = dtype_arg(op, args, kwargs, 2, "dtype");
  Tensor t = self.tensor();
  Tag work = tag_of(self);
  if (dtype) {
    t = ok(op, reduced::to_dtype(t, storage_of(op, *dtype)));
    work = *dtype;
  }
  if (!is_float_kind(work)) refuse_dtype(along_last(t, dim) ? "softmax_lastdim_kernel_impl" : "softmax_kernel_impl", work);
  std::size_t d = normalise_dim(op, dim, t.rank());
  return finish(softmax_on_host(op, t, d, storage_of(op, work), kSafe, nullptr), work);
}

PyRef log_softmax_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  int64_t dim = required_dim(op, args, kwargs);
  refuse_half_to_float(op, args, kwargs);
  const Tensor& t = self.tensor();
  std::size_t d = normalise_dim(op, dim, t.rank());
  bool last = t.rank() == 0 || d + 1 == t.rank();
  Tag own = tag_of(self);
  if (!is_float_kind(own)) refuse_dtype(last ? "log_softmax_lastdim_kernel_impl" : "log_softmax_kernel_impl", own);
  DType storage = storage_of(op, own);
  FloatNarrower round = last && is_half(storage) ? float_narrower(own) : nullptr;
  return finish(softmax_on_host(op, t, d, storage, kLog, round), own);
}

}  // namespace

std::span<const OpRow> softmax_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten._softmax.default", .fn = softmax_default, .float8 = "softmax_lastdim_kernel_impl"},
      {.key = "aten._safe_softmax.default", .fn = safe_softmax_default, .float8 = "softmax_lastdim_kernel_impl"},
      {.key = "aten._log_softmax.default", .fn = log_softmax_default,
        .float8 = "log_softmax_lastdim_kernel_impl", .readback = HostReadback::Refused},
  };
  return kRows;
}

}  // namespace torch_c::aten::red
