// Variance, standard deviation and var_mean: argument checks and the output
// plan here, the engine's float64 two-pass kernel (cpu_backend/variance.hpp)
// on the input's values, written back in the input's dtype on its device.
#include <algorithm>
#include <cmath>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/reductions/reduce_dims.hpp"
#include "aten/reductions/reduce_support.hpp"
#include "aten/meta/meta.hpp"
#include "ondrel/cpu_backend/reductions/variance.hpp"

namespace torch_c::aten::red {
namespace {

using ondrel::Tensor;

enum VarSel : uint32_t {
  kRoot = 1,       // standard deviation
  kWithMean = 2,   // var_mean
  kVarDim = 4,    // dim, unbiased, keepdim
  kCorrection = 8  // dim, correction, keepdim
};

struct Plan {
  std::vector<bool> reduced;
  std::vector<std::size_t> out_shape;
  std::size_t slots = 1;
  double count = 1;
};

Plan plan_for(std::string_view op, const std::vector<std::size_t>& sizes,
              const std::optional<std::vector<int64_t>>& dims, bool keepdim) {
  const std::size_t r = sizes.size();
  Plan p;
  p.reduced.assign(r, false);
  if (!dims || dims->empty()) {
    p.reduced.assign(r, true);
  } else {
    refuse_unmaskable_rank(r);
    for (std::size_t n : unrepeated_dims(op, *dims, r))
      if (r > 0) p.reduced[n] = true;
  }
  std::size_t kept = 1, count = 1;
  for (std::size_t i = 0; i < r; ++i) {
    if (p.reduced[i]) {
      count *= sizes[i];
      if (keepdim) p.out_shape.push_back(1);
    } else {
      kept *= sizes[i];
      p.out_shape.push_back(sizes[i]);
    }
  }
  p.slots = kept == 0 ? 1 : kept;
  p.count = static_cast<double>(count);
  return p;
}

struct VarResult {
  std::vector<double> var, mean;
  std::vector<std::size_t> shape;
};

VarResult var_reduce_values(std::string_view op, const std::vector<std::size_t>& sizes, const Tensor& x,
                            const std::optional<std::vector<int64_t>>& dims, bool keepdim, bool root,
                            double correction) {
  Plan p = plan_for(op, sizes, dims, keepdim);
  VarResult out;
  out.var.assign(p.slots, 0.0);
  out.mean.assign(p.slots, 0.0);
  const ondrel::cpu::VarianceShape shape{&sizes, &p.reduced, p.slots, p.count};
  auto run = [&](auto zero) {
    using T = decltype(zero);
    if (x.elem_count() == 0) {
      ondrel::cpu::variance_slots<T>(nullptr, 0, shape, correction, root, out.var.data(), out.mean.data());
      return;
    }
    with_elements<T>(op, x, [&](std::span<const T> v) {
      ondrel::cpu::variance_slots<T>(v.data(), v.size(), shape, correction, root, out.var.data(), out.mean.data());
    });
  };
  if (x.dtype() == ondrel::DType::F64) run(double{});
  else run(float{});
  out.shape = std::move(p.out_shape);
  return out;
}

// The meta result of var or std, planned as a real one: upstream reads
// every dim (refusing one out of range) before it looks for repeats, and its
// variance with keepdim is the one without it viewed with the reduced dims
// put back (an empty result keeps the strides those views give it); the
// standard deviation, its root taken element-wise, is dense.
PyRef variance_meta_result(std::string_view op, const tensor::PyTensorBase& self,
                           const std::optional<std::vector<int64_t>>& dims, bool keepdim, bool root, Tag own) {
  const auto d = self.dims();
  const std::vector<std::size_t> sizes(d.begin(), d.end());
  if (dims)
    for (int64_t k : *dims) normalise_dim(op, k, sizes.size());
  if (root) return meta::fresh(plan_for(op, sizes, dims, keepdim).out_shape, own);
  const Plan p = plan_for(op, sizes, dims, false);
  meta::Dims shape = p.out_shape, stride(shape.size(), 1);
  for (std::size_t i = shape.size(); i-- > 1;) stride[i - 1] = stride[i] * std::max<std::size_t>(shape[i], 1);
  if (keepdim)
    for (std::size_t j = 0; j < sizes.size(); ++j)
      if (p.reduced[j]) {
        const std::size_t at = j < shape.size() ? shape[j] * stride[j] : 1;
        shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(j), 1);
        stride.insert(stride.begin() + static_cast<std::ptrdiff_t>(j), at);
      }
  return meta::fresh_strided(std::move(shape), std::move(stride), own);
}

// A meta input is read, checked and planned as any other, and answered with
// the planned shape and dtype: the one rule for both.
PyRef variance(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const bool meta_input = self.kind() == tensor::ReprKind::Meta;
  // Upstream's meta reductions refuse an input past 64 dims before anything else.
  if (meta_input) refuse_meta_reduction_rank(self.dims().size());
  std::optional<std::vector<int64_t>> dims;
  bool keepdim = false;
  double correction = 1.0;
  if (sel & kCorrection) {
    dims = optional_shape(op, args, kwargs);
    ScalarArg c = scalar_arg(op, args, kwargs, 2, "correction");
    if (auto* i = std::get_if<int64_t>(&c)) correction = static_cast<double>(*i);
    else if (auto* f = std::get_if<double>(&c)) correction = *f;
    keepdim = bool_arg(op, args, kwargs, 3, "keepdim").value_or(false);
  } else if (sel & kVarDim) {
    dims = optional_shape(op, args, kwargs);
    correction = bool_arg(op, args, kwargs, 2, "unbiased").value_or(true) ? 1.0 : 0.0;
    keepdim = bool_arg(op, args, kwargs, 3, "keepdim").value_or(false);
  } else {
    correction = bool_arg(op, args, kwargs, 1, "unbiased").value_or(true) ? 1.0 : 0.0;
  }
  Tag own = tag_of(self);
  if (is_complex(own)) err::raise(tensor::no_real_storage(self.dtype()));
  // Upstream's meta kernel of var and std takes any dtype.
  if (meta_input && !(sel & kWithMean)) return variance_meta_result(op, self, dims, keepdim, sel & kRoot, own);
  if (!is_float_kind(own))
    raise(PyExc_RuntimeError, (sel & kWithMean) ? "var_mean only support floating point and complex dtypes"
                                                : "std and var only support floating point and complex dtypes");
  const Tensor& input = self.tensor();
  Tensor x = host_compute_copy(op, input);
  VarResult r = var_reduce_values(op, input.dims(), x, dims, keepdim, sel & kRoot, correction);
  Tensor var = write_flat(op, Flat{std::move(r.var)}, r.shape, input.device(), own);
  if (!(sel & kWithMean)) return finish(std::move(var), own);
  Tensor mean = write_flat(op, Flat{std::move(r.mean)}, r.shape, input.device(), own);
  return pair_result(finish(std::move(var), own), finish(std::move(mean), own));
}

// The meta kernel of var and std: the handler itself, under the row's selector.
PyRef variance_meta(std::string_view op, PyObject* args, PyObject* kwargs) {
  const OpRow* row = op_row(op);
  return variance(op, args, kwargs, row ? row->sel : 0);
}

}  // namespace

std::span<const OpRow> variance_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.var.default", .fn = variance, .sel = 0, .meta = MetaStride::Kernel,
        .readback = HostReadback::Refused, .meta_kernel = variance_meta},
      {.key = "aten.std.default", .fn = variance, .sel = kRoot, .meta = MetaStride::Kernel,
        .readback = HostReadback::Refused, .meta_kernel = variance_meta},
      {.key = "aten.var.dim", .fn = variance, .sel = kVarDim, .meta = MetaStride::Kernel,
        .readback = HostReadback::Refused, .meta_kernel = variance_meta},
      {.key = "aten.std.dim", .fn = variance, .sel = kRoot | kVarDim, .meta = MetaStride::Kernel,
        .readback = HostReadback::Refused, .meta_kernel = variance_meta},
      {.key = "aten.var.correction", .fn = variance, .sel = kCorrection, .meta = MetaStride::Kernel,
        .readback = HostReadback::Refused, .meta_kernel = variance_meta},
      {.key = "aten.std.correction", .fn = variance, .sel = kRoot | kCorrection, .meta = MetaStride::Kernel,
        .readback = HostReadback::Refused, .meta_kernel = variance_meta},
      {.key = "aten.var_mean.default", .fn = variance,
        .sel = kWithMean, .meta = MetaStride::Kernel, .readback = HostReadback::Refused, .meta_kernel = meta::kernel::var_mean},
      {.key = "aten.var_mean.dim", .fn = variance,
        .sel = kWithMean | kVarDim, .meta = MetaStride::Kernel, .readback = HostReadback::Refused, .meta_kernel = meta::kernel::var_mean_dim},
      {.key = "aten.var_mean.correction", .fn = variance,
        .sel = kWithMean | kCorrection, .meta = MetaStride::Kernel, .readback = HostReadback::Refused, .meta_kernel = meta::kernel::var_mean_dim},
  };
  return kRows;
}

}  // namespace torch_c::aten::red
