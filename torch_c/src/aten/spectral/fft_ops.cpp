// The FFT operators: complex-to-complex, real-to-complex (optionally
// one-sided) and complex-to-real transforms over chosen axes. Each axis is one
// engine pass (ondrel/cpu_backend/spectral/fft_passes.hpp); this file checks
// the arguments, chooses the passes and lays out the result. Like upstream's,
// a pass's result keeps the transformed axis innermost in memory.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/spectral/complex_support.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/spectral/fft.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/shape/view_support.hpp"
#include "ondrel/cpu_backend/spectral/fft_passes.hpp"
#include "python/err.hpp"

namespace torch_c::aten {

using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;
using ew::ok;


double fft_norm_factor(std::string_view label, int64_t code, std::size_t n) {
  // An empty axis counts as one point, so codes 1 and 2 never divide by zero. For n = 16 they give
  // 0.25 and 0.0625.
  const double m = static_cast<double>(n < 1 ? 1 : n);
  switch (code) {
    case 0: return 1.0;
    case 1: return 1.0 / std::sqrt(m);
    case 2: return 1.0 / m;
    default:
      raise(PyExc_RuntimeError, std::string(label) + ": unknown normalization code " + std::to_string(code) +
                                    " (upstream uses 0 = none, 1 = 1/sqrt(n), 2 = 1/n)");
  }
}

std::string fft_reduced_float_refusal(Tag t) {
  return std::string("expected scalar type Double but found ") + scalar_type_name(t);
}

namespace {

// Upstream's layout of a transform's result, outermost first: the other axes
// in the order of the input's strides (largest first, ties by index), then the
// transformed axes in increasing index.
std::vector<std::size_t> fft_layout_order(const Tensor& input, std::vector<std::size_t> axes) {
  // Only the input's strides matter here, not the result's sizes, so the order also fits a result
  // whose transformed axis changed length. Strides 12, 4, 1 with axis 0 transformed give the order
  // 1, 2, 0.
  const std::vector<std::size_t>& stride = input.layout().stride();
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < stride.size(); ++i)
    if (std::find(axes.begin(), axes.end(), i) == axes.end()) order.push_back(i);
  // The axes were pushed by increasing index, so a stable sort is what settles equal strides by
  // index.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return stride[a] > stride[b]; });
  std::sort(axes.begin(), axes.end());
  // `axes` is a by-value copy, so sorting it leaves the caller's pass order alone. Repeats must go
  // because the order has to be a permutation, naming each dimension once.
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  order.insert(order.end(), axes.begin(), axes.end());
  return order;
}

// The plane laid out in `order` (a copy only when it is laid out otherwise).
Tensor in_fft_layout(std::string_view op, const Tensor& plane, const std::vector<std::size_t>& order) {
  const std::vector<std::size_t>& dims = plane.dims();
  const std::vector<std::size_t>& stride = plane.layout().stride();
  std::size_t expect = 1;
  bool laid = true;
  // Walks from the innermost axis outwards, with `expect` as the stride a dense plane would have
  // there. A dimension of size 1 is never stepped along, so its stride is ignored.
  for (std::size_t k = order.size(); k-- > 0;) {
    const std::size_t d = order[k];
    if (dims[d] != 1 && stride[d] != expect) laid = false;
    expect *= dims[d];
  }
  if (laid) return plane;
  std::vector<std::size_t> inverse(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) inverse[order[i]] = i;
  // Permuting to `order` and making that contiguous fixes the memory layout; the inverse
  // permutation then restores the dimension order callers see without undoing it. Order 1, 2, 0
  // has the inverse 2, 0, 1.
  return ok(op, ok(op, ok(op, plane.permute(order)).contiguous()).permute(inverse));
}

// An axis for a pass; a 0-dim operand has none.
std::size_t fft_axis(std::string_view op, int64_t d, std::size_t rank) {
  if (rank == 0)
    raise(PyExc_IndexError, "Dimension specified as " + std::to_string(d) + " but tensor has no dimensions");
  return normalise_dim(op, d, rank);
}

// An empty result from int_arg becomes the missing-argument error, so the handlers work with a
// plain integer.
int64_t required_int_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  std::optional<int64_t> v = int_arg(op, args, kwargs, pos, name);
  if (!v) err::raise(missing(op, name));
  return *v;
}

bool required_bool_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  std::optional<bool> v = bool_arg(op, args, kwargs, pos, name);
  if (!v) err::raise(missing(op, name));
  return *v;
}

struct FftArgs {
  PyTensorBase self;
  std::vector<int64_t> dim;
  int64_t code;
  PyRef last;  // forward / onesided / last_dim_size, read by the handler
};

// Binds the three arguments the transforms share. Position 3 means something different in each
// operator, so each handler reads it itself. An empty `dim` list gets through here and is refused
// by the handlers.
FftArgs bind_fft(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  if (!optional(args, kwargs, 1, "dim")) err::raise(missing(op, "dim"));
  std::vector<int64_t> dim = int_list_arg(op, args, kwargs, 1, "dim");
  int64_t code = required_int_arg(op, args, kwargs, 2, "normalization");
  return {std::move(self), std::move(dim), code, PyRef()};
}

[[noreturn]] void only_complex(Tag t) {
  raise(PyExc_RuntimeError, std::string("Only supports complex dtypes, but found: ") + scalar_type_name(t));
}

[[noreturn]] void no_axes(std::string_view op) {
  raise(PyExc_RuntimeError, std::string(op) + ": dim must name at least one axis");
}

// A transform whose input has an empty dimension it does not transform (a
// batch of no rows) is refused, as upstream's transforms refuse it.
void refuse_empty_batch(std::string_view op, const std::vector<std::size_t>& dims,
                        const std::vector<std::size_t>& axes) {
  // `axes` must already be normalised, since they are compared with plain indices. For shape [0,
  // 8], transforming axis 1 is refused, while transforming axis 0 passes this check.
  for (std::size_t d = 0; d < dims.size(); ++d) {
    if (dims[d] != 0 || std::find(axes.begin(), axes.end(), d) != axes.end()) continue;
    std::vector<int64_t> shape(dims.begin(), dims.end());
    raise(PyExc_RuntimeError, std::string(op) + ": the input of shape " + python_list(shape) + " has the empty batch "
                              "dimension " + std::to_string(d) + "; a transform over a batch of no rows is refused, "
                              "as upstream refuses it");
  }
}

std::pair<Tensor, Tensor> c2c_pass(std::string_view op, const Tensor& re, const Tensor& im, std::size_t axis,
                                   bool forward, int64_t code) {
  // The factor comes from this axis alone, so scales multiply over several passes: code 2 over
  // axes of 4 and 8 points gives 1/32 in total.
  const double factor = fft_norm_factor(op, code, re.dims()[axis]);
  ondrel::cpu::FftPlanes out = ok(op, ondrel::cpu::fft_pass_c2c(re, im, axis, !forward, factor));
  return {std::move(out.re), std::move(out.im)};
}

// Runs one complex pass per entry of `dim`, in the order given, each pass reading the planes the
// previous one produced. Arguments are bound before the dtype is checked, so a missing `forward`
// is reported ahead of a wrong dtype.
PyRef fft_c2c_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  FftArgs a = bind_fft(op, args, kwargs);
  bool forward = required_bool_arg(op, args, kwargs, 3, "forward");
  if (a.self.kind() != tensor::ReprKind::Complex) only_complex(tag_of(a.self));
  auto [re0, im0] = a.self.complex_parts(op);
  if (a.dim.empty()) no_axes(op);
  std::vector<std::size_t> axes;
  for (int64_t d : a.dim) axes.push_back(fft_axis(op, d, re0.rank()));
  refuse_empty_batch(op, re0.dims(), axes);
  // re0 and im0 stay untouched because the result's layout is taken from the input's strides after
  // the loop has replaced re and im.
  Tensor re = re0, im = im0;
  for (std::size_t axis : axes) {
    auto next = c2c_pass(op, re, im, axis, forward, a.code);
    re = std::move(next.first);
    im = std::move(next.second);
  }
  const std::vector<std::size_t> order = fft_layout_order(re0, axes);
  return finish_complex(in_fft_layout(op, re, order), in_fft_layout(op, im, order));
}

// Makes a real-to-complex pass over the last entry of `dim`, then forward complex passes over the
// others. Only that first pass can shorten an axis: shape [4, 6] with dim [0, 1], one-sided, gives
// [4, 4].
PyRef fft_r2c_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  FftArgs a = bind_fft(op, args, kwargs);
  bool onesided = required_bool_arg(op, args, kwargs, 3, "onesided");
  Tag t = tag_of(a.self);
  if (a.self.kind() == tensor::ReprKind::Complex || !is_float_kind(t))
    raise(PyExc_RuntimeError, std::string("Only supports floating-point dtypes, but found: ") + scalar_type_name(t));
  DType storage = ew::storage_of(op, t);
  // Passes run in single or double precision only; a floating dtype with any other storage is
  // refused and not widened.
  if (storage != DType::F32 && storage != DType::F64) raise(PyExc_RuntimeError, fft_reduced_float_refusal(t));
  // Has to come before the passes are chosen, because axes.back() needs at least one axis.
  if (a.dim.empty()) no_axes(op);
  const Tensor& x = a.self.tensor();
  std::vector<std::size_t> axes;
  for (int64_t d : a.dim) axes.push_back(fft_axis(op, d, x.rank()));
  refuse_empty_batch(op, x.dims(), axes);
  auto [re, im] = fft_pass_r2c(op, x, axes.back(), onesided, a.code, storage);
  for (std::size_t k = 0; k + 1 < axes.size(); ++k) {
    auto next = c2c_pass(op, re, im, axes[k], true, a.code);
    re = std::move(next.first);
    im = std::move(next.second);
  }
  // One order serves both planes, so the real and imaginary parts end up laid out alike.
  const std::vector<std::size_t> order = fft_layout_order(x, axes);
  return finish_complex(in_fft_layout(op, re, order), in_fft_layout(op, im, order));
}

// Takes the output length from the caller, because a one-sided spectrum cannot tell it: 5
// coefficients may stand for 8 or 9 real points.
PyRef fft_c2r_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  FftArgs a = bind_fft(op, args, kwargs);
  int64_t last = required_int_arg(op, args, kwargs, 3, "last_dim_size");
  if (a.self.kind() != tensor::ReprKind::Complex) only_complex(tag_of(a.self));
  if (a.dim.size() != 1)
    err::raise(err::not_implemented(
        std::string(op) + ": only a single transformed axis is implemented, got dim=" + python_list(a.dim) +
        " -- upstream does a c2c over the leading axes first; call _fft_c2c on those and _fft_c2r on the last "
        "(docs/kernels/FFT.md §3)"));
  // Checked while still signed; a negative length would turn into a huge one in the conversion to
  // size_t below.
  if (last < 1) raise(PyExc_RuntimeError, "Invalid number of data points (" + std::to_string(last) + ") specified");
  auto [re, im] = a.self.complex_parts(op);
  std::size_t axis = fft_axis(op, a.dim[0], re.rank());
  refuse_empty_batch(op, re.dims(), {axis});
  const std::size_t n = static_cast<std::size_t>(last);
  // The scale uses the real output length n, not the number of stored coefficients: n = 8 with
  // code 2 gives 1/8, even though a one-sided input holds 5.
  Tensor result = ok(op, ondrel::cpu::fft_pass_c2r(re, im, axis, n, fft_norm_factor(op, a.code, n)));
  result = in_fft_layout(op, result, fft_layout_order(re, {axis}));
  // The result is a single real plane, so it is finished under the partner of the input's complex
  // dtype and does not go through finish_complex.
  return finish(std::move(result), complex_partner(tag_of(a.self)));
}

}  // namespace

std::pair<Tensor, Tensor> fft_pass_r2c(std::string_view label, const Tensor& x, std::size_t axis, bool onesided,
                                       int64_t code, DType dtype) {
  const std::size_t n = x.dims()[axis];
  // n = 6 gives 4 coefficients one-sided and 6 otherwise; n = 5 gives 3 and 5. An empty axis gives
  // one either way. The scale still follows n, not f.
  const std::size_t f = onesided ? n / 2 + 1 : std::max<std::size_t>(n, 1);
  ondrel::cpu::FftPlanes out = ok(label, ondrel::cpu::fft_pass_r2c(x, axis, f, fft_norm_factor(label, code, n), dtype));
  return {std::move(out.re), std::move(out.im)};
}

// The rows are static, so the returned span stays valid after the call.
std::span<const OpRow> fft_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten._fft_c2c.default", .fn = fft_c2c_default, .readback = HostReadback::Refused},
      {.key = "aten._fft_r2c.default", .fn = fft_r2c_default, .readback = HostReadback::Refused},
      {.key = "aten._fft_c2r.default", .fn = fft_c2r_default, .readback = HostReadback::Refused},
  };
  return kRows;
}

}  // namespace torch_c::aten
