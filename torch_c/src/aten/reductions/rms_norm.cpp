// RMS normalisation: rows of a two-dimensional view scaled by
// 1/sqrt(mean square + eps), then the optional weight; the rows are the
// engine's. Half and 8-bit floats compute in float32.
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/reductions/norm_params.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/reductions/reduce_support.hpp"
#include "aten/shape/memory_format.hpp"
#include "ondrel/cpu_backend/memory/row_major_values.hpp"
#include "ondrel/cpu_backend/reductions/rms_norm.hpp"
#include "tensor/reduced.hpp"
#include "tensor/strides.hpp"

namespace torch_c::aten::red {
namespace {

using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

// Upstream's result keeps the input's strides when the input is contiguous
// in its suggested memory format (row-major, or channels-last for 4 and 5
// dimensions) and is row-major otherwise; a weight then multiplies it as an
// element-wise product does, which lays its result out over both.
Tensor in_rms_layout(std::string_view op, Tensor y, const Tensor& input, const PyTensorBase* weight) {
  // The layout is worked out from strides alone, in two steps: first the input's own layout where
  // it qualifies, then the product layout with the weight. The values of y stay the same
  // throughout.
  const std::vector<std::size_t>& d = input.dims();
  const std::vector<std::size_t>& st = input.layout().stride();
  const strides::Dims sizes(d.begin(), d.end()), given(st.begin(), st.end());
  const int rank = static_cast<int>(d.size());
  // The channels-last test applies to rank 4 and 5 only. A transposed rank 2 input meets neither
  // condition, so y keeps the layout it came with.
  const bool keeps = strides::is_contiguous(sizes, given) ||
                     ((rank == 4 || rank == 5) && strides::strides_like_channels_last(sizes, given) &&
                      strides::is_channels_last(sizes, given, rank));
  if (keeps) y = in_input_layout(op, std::move(y), input);
  if (!weight || rank == 0) return y;
  const std::span<const std::size_t> wd = weight->dims();
  const tensor::Dims ws = weight->layout_stride();
  const strides::Dims wsizes(wd.begin(), wd.end()), wst(ws.begin(), ws.end());
  const std::vector<std::size_t>& yst = y.layout().stride();
  // The weight covers just the trailing dimensions, so its strides are first expanded to the
  // input's full shape. The last argument below is true only when normalized_shape spans the whole
  // input.
  const strides::Dims operands[] = {strides::Dims(yst.begin(), yst.end()),
                                    strides::expand_stride(wsizes, wst, sizes)};
  const strides::Dims wanted = strides::elementwise_stride(sizes, operands, wsizes == sizes);
  // Strides that would overlap or leave gaps are not applied; y is then returned as it stands.
  return strides::is_non_overlapping_and_dense(sizes, wanted) ? with_strides(op, std::move(y), wanted) : y;
}

// Shape errors are raised before the dtype refusal, so an integer input of the wrong shape reports
// its shape.
PyRef rms_norm_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase input = tensor_arg(op, args, kwargs, 0, "input");
  std::vector<int64_t> ns = shape_arg(op, args, kwargs, 1, "normalized_shape");
  std::optional<PyTensorBase> weight = optional_tensor_arg(op, args, kwargs, 2, "weight");
  ScalarArg eps_arg = scalar_arg(op, args, kwargs, 3, "eps");
  refuse_empty_normalized_shape(ns);
  const Tensor& t = input.tensor();
  const std::vector<std::size_t>& dims = t.dims();
  const std::size_t r = dims.size(), k = ns.size();
  // This must precede the loop: r - k is unsigned and would wrap if r were smaller.
  if (r < k)
    raise(PyExc_ValueError, "Input tensor must have at least " + std::to_string(k) + " dimensions, but got " +
                                std::to_string(r));
  // Matches normalized_shape against the trailing dimensions: for dims [2, 3, 4] and [3, 4], k is
  // 2 and r - k is 1, so dims[1] and dims[2] are compared. The sign is tested before the cast,
  // which would turn a negative size into a huge one.
  for (std::size_t i = 0; i < k; ++i)
    if (ns[i] < 0 || static_cast<std::size_t>(ns[i]) != dims[r - k + i]) {
      std::string joined;
      for (std::size_t j = 0; j < k; ++j) joined += (j ? ", " : "") + std::to_string(ns[j]);
      raise(PyExc_RuntimeError, "Given normalized_shape=" + bracketed(ns) + ", expected input with shape [*" + joined +
                                    "], but got input of size" + bracketed(dims));
    }
  Tag own = tag_of(input);
  if (!is_float_kind(own)) refuse_dtype("rms_norm", own);
  if (weight) {
    std::vector<std::size_t> ws(weight->dims().begin(), weight->dims().end());
    std::vector<std::size_t> want(ns.begin(), ns.end());
    if (ws != want)
      raise(PyExc_RuntimeError, "Expected weight to be of same shape as normalized_shape, but got weight of shape " +
                                    bracketed(ws) + " and normalized_shape = " + bracketed(ns));
  }
  DType storage = storage_of(op, own);
  // m is the number of rows and d the length of each: dims [2, 3, 4] with normalized_shape [3, 4]
  // give m = 2 and d = 12.
  const std::size_t m = norm_extent_product(dims, 0, r - k), d = norm_extent_product(dims, r - k, r);
  // With no elements the kernel is skipped, but the result still passes through the same layout
  // step and tag.
  if (m == 0 || d == 0) return finish(in_rms_layout(op, norm_zeros(op, dims, storage, t.device()), t, weight ? &*weight : nullptr), own);
  Tensor x = host_compute_copy(op, t);
  // The default follows the compute type, not the input's, so a half input takes the float32
  // value. It stands only when eps holds neither an int nor a float.
  double eps = x.dtype() == DType::F64 ? 2.220446049250313e-16 : 1.1920928955078125e-07;
  if (auto* i = std::get_if<int64_t>(&eps_arg)) eps = static_cast<double>(*i);
  else if (auto* f = std::get_if<double>(&eps_arg)) eps = *f;
  std::optional<Tensor> w;
  // Brought to x's dtype because the kernel reads rows and weight as the same T.
  if (weight) w = norm_parameter_in(op, weight, x.dtype());
  // Only a starting value: run replaces y with the computed tensor.
  Tensor y = x;
  auto run = [&](auto zero) {
    using T = decltype(zero);
    ondrel::HostVec<T> out(m * d);
    std::vector<T> wv;
    if (w) wv = ok(op, ondrel::cpu::row_major_values<T>(*w));
    with_elements<T>(op, x, [&](std::span<const T> s) {
      ondrel::cpu::rms_normalise_rows(s.data(), m, d, eps, w ? wv.data() : nullptr, out.data());
    });
    y = host_tensor(op, std::move(out), x.dims());
  };
  // The GIL may be released here, so the Python arguments are all read beforehand.
  maybe_without_gil(allow_threads_for(x.elem_count(), x), [&] {
    if (x.dtype() == DType::F64) run(double{});
    else run(float{});
  });
  // The result is brought to the storage type and device first, and laid out last, so the strides
  // chosen are those of the tensor handed back.
  return finish(in_rms_layout(op, norm_result_on(op, y, storage, dims, t.device()), t, weight ? &*weight : nullptr), own);
}

}  // namespace

std::span<const OpRow> rms_norm_rows() {
  // Static storage keeps the returned span valid after the call.
  static constexpr OpRow kRows[] = {
      {.key = "aten.rms_norm.default", .fn = rms_norm_default, .readback = HostReadback::Refused},
  };
  return kRows;
}

}  // namespace torch_c::aten::red
