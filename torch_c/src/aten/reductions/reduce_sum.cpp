// Sums and means (engine reductions on the input's device) and products (the
// engine's lane products, rounding or wrapping the running product into the
// result dtype at every step; integer products stay 64-bit integers
// throughout).
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <type_traits>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/reductions/reduce_dims.hpp"
#include "aten/reductions/reduce_logical.hpp"
#include "aten/reductions/reduce_support.hpp"
#include "ondrel/cpu_backend/reductions/lane_products.hpp"
#include "python/gil.hpp"
#include "tensor/reduced.hpp"
#include "tensor/tensor_util.hpp"
#include "autograd/rules/rules.hpp"
#include "vulkan/vk_entries.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten::red {
namespace {

using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

enum SumSel : uint32_t { kMean = 1, kDimForm = 2 };

// Sum and prod keep floating dtypes and give int64 for everything else.
Tag accumulating_default(Tag input) { return is_float_kind(input) ? input : tag::kInt64; }

// A sum (any) or a product (`all`) taken in bool: each element converted to
// bool first. No dims (or an empty list) names them all.
Tensor in_bool(std::string_view op, const Tensor& input, std::optional<std::vector<std::size_t>> dims, bool keepdim,
               bool all) {
  std::vector<std::size_t> ds = dims ? std::move(*dims) : std::vector<std::size_t>{};
  if (ds.empty()) {
    ds.resize(input.rank());
    std::iota(ds.begin(), ds.end(), std::size_t{0});
  }
  if (input.rank() == 0) ds.clear();
  std::sort(ds.begin(), ds.end());
  return nonzero_reduced(op, input, ds, keepdim, all);
}

PyRef sum_or_mean(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  const bool mean = sel & kMean;
  const bool dim_form = sel & kDimForm;
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& input = self.tensor();
  const std::size_t rank = input.rank();
  Tag own = tag_of(self);
  std::optional<Tag> dtype = dtype_arg(op, args, kwargs, dim_form ? 3 : 1, "dtype");
  Tag result = dtype ? *dtype : (mean ? own : accumulating_default(own));
  // A mean is taken in a floating dtype: the input's own, or the one asked
  // for (checked before the dims).
  if (mean && !is_float_kind(result) && !is_complex(result))
    raise(PyExc_RuntimeError, std::string("mean(): could not infer output dtype. ") +
                                  (dtype ? "Optional" : "Input") +
                                  " dtype must be either a floating point or complex dtype. Got: " +
                                  std::string(torch_dtype(result).cpp_name()));
  std::optional<std::vector<std::size_t>> dims;
  bool keepdim = false;
  if (dim_form) {
    dims = reduce_dims_named(op, args, kwargs, 1, "dim", rank);
    if (!dims || !dims->empty()) refuse_unmaskable_rank(rank);
    if (dims) refuse_duplicate_dims(*dims);
    keepdim = bool_arg(op, args, kwargs, 2, "keepdim").value_or(false);
  }
  if (result == tag::kBool) return finish(in_bool(op, input, dims, keepdim, false), result);
  // A float64 result is refused on mps, as a float64 tensor there is.
  DType storage = storage_for(op, result, input.device().kind());
  DType compute = is_half(storage) ? DType::F32 : storage;
  // The input is converted to the result dtype first: a half sum from a
  // wider input rounds each element to it before it is widened again; a
  // half mean takes the input in float32 (its float32 total divided, then
  // rounded to the half dtype).
  Tensor x = !mean && is_half(storage) && input.dtype() != storage
                 ? ok(op, reduced::to_dtype(ok(op, reduced::to_dtype(input, storage)), compute))
                 : ok(op, reduced::to_dtype(input, compute));
  std::optional<Tensor> r;
  if (!dims && !keepdim) {
    r = ok(op, maybe_without_gil(allow_threads_for(x.elem_count(), x), [&] { return mean ? x.mean_all() : x.sum_all(); }));
  } else {
    std::vector<std::size_t> ds;
    if (dims && !dims->empty()) {
      ds = std::move(*dims);
    } else {
      ds.resize(rank);
      std::iota(ds.begin(), ds.end(), std::size_t{0});
    }
    if (rank == 0) {
      // A 0-dim input holds its one element whatever dims (0 or -1) name.
      r = mean ? ok(op, x.mean_all()) : ok(op, tensor::fresh_copy(x));
    } else {
      // x is this call's own handle.
      r = ok(op, maybe_without_gil(allow_threads_for(x.elem_count(), x), [&] {
               return !mean ? x.sum_impl(ds, keepdim) : keepdim ? x.mean_keepdim(ds) : x.mean(ds);
             }));
    }
  }
  return finish(ok(op, reduced::to_dtype(*r, storage)), result);
}

// The products of every lane of `l` (lane_products.hpp) over the input's
// values widened to float64 (a floating input) or int64 (any other), as
// float64 values (a floating result) or int64 ones.
Flat products_of(std::string_view op, const Tensor& input, Tag own, Lanes lanes, Tag result) {
  Tensor wide = input.device().is_cpu() ? input : ok(op, input.to_device(ondrel::Device::cpu()));
  const bool float_in = is_float_kind(own);
  if (float_in) wide = ok(op, reduced::to_dtype(wide, DType::F64));
  else if (wide.dtype() != DType::I64) wide = ok(op, wide.to_dtype(DType::I64));
  wide = ok(op, wide.contiguous());
  const ondrel::cpu::ProductLanes l{lanes.outer, lanes.n, lanes.inner};
  Flat out;
  auto run = [&](auto zero) {
    using In = decltype(zero);
    auto with = [&](auto&& f) {
      if (wide.elem_count() == 0) f(static_cast<const In*>(nullptr));
      else with_elements<In>(op, wide, [&](std::span<const In> s) { f(s.data()); });
    };
    if (is_float_kind(result)) {
      std::vector<double> v(l.outer * l.inner);
      with([&](const In* x) { ondrel::cpu::lane_products(x, l, float_narrower(result), v.data()); });
      out.values = std::move(v);
    } else {
      std::vector<int64_t> v(l.outer * l.inner);
      with([&](const In* x) { ondrel::cpu::lane_products(x, l, int_narrower(result), v.data()); });
      out.values = std::move(v);
    }
  };
  if (float_in) run(double{});
  else run(int64_t{});
  return out;
}

PyRef prod(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  const bool dim_form = (sel & kDimForm) != 0;
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::optional<int64_t> dim;
  bool keepdim = false;
  if (dim_form) {
    dim = dim_arg(op, args, kwargs, 1, "dim");
    if (!dim) throw missing(op, "dim");
    normalise_dim(op, *dim, self.tensor().rank());
    refuse_unmaskable_rank(self.tensor().rank());
    keepdim = bool_arg(op, args, kwargs, 2, "keepdim").value_or(false);
  }
  std::optional<Tag> dtype = dtype_arg(op, args, kwargs, dim_form ? 3 : 1, "dtype");
  Tag own = tag_of(self);
  Tag result = dtype ? *dtype : accumulating_default(own);
  Tensor input = self.tensor();
  if (result == tag::kBool) {
    std::optional<std::vector<std::size_t>> ds;
    if (dim_form) ds = std::vector<std::size_t>{normalise_dim(op, *dim, input.rank())};
    return finish(in_bool(op, input, std::move(ds), keepdim, true), result);
  }
  // A dtype argument converts the input first (out-of-range floats saturate
  // into an integer dtype as every conversion does).
  if (dtype && own != result) {
    input = ok(op, reduced::to_dtype(input, storage_of(op, result)));
    own = result;
  }
  std::vector<std::size_t> sizes = input.dims();

  std::vector<std::size_t> shape;
  Lanes l{1, input.elem_count(), 1};
  if (dim_form) {
    std::size_t d = normalise_dim(op, *dim, sizes.size());
    if (!sizes.empty()) {
      l = lanes_of(sizes, d);
      shape = sizes;
      if (keepdim) shape[d] = 1;
      else shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(d));
    }
  }
  Flat written = products_of(op, input, own, l, result);
  if (written.size() == 0) written = written.empty_like(1);
  return finish(write_flat(op, std::move(written), std::move(shape), input.device(), result), result);
}

}  // namespace

std::span<const OpRow> sum_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.sum.default", .fn = sum_or_mean, .sel = 0, .meta = MetaStride::Kernel, .float8 = "sum_cpu", .refuses_undifferentiable_result = true, .rule = autograd::sum_rule, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::sum, .meta_kernel = meta::kernel::sum},
      {.key = "aten.sum.dim_IntList", .fn = sum_or_mean,
        .sel = kDimForm, .meta = MetaStride::Kernel, .float8 = "sum_cpu", .refuses_undifferentiable_result = true, .rule = autograd::sum_dim_rule, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::sum_dim, .meta_kernel = meta::kernel::sum_dim, .grad_fn = "SumBackward1"},
      {.key = "aten.mean.default", .fn = sum_or_mean, .sel = kMean, .meta = MetaStride::Kernel, .float8 = "sum_cpu", .rule = autograd::mean_rule, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::mean, .meta_kernel = meta::kernel::mean},
      {.key = "aten.mean.dim", .fn = sum_or_mean,
        .sel = kMean | kDimForm, .meta = MetaStride::Kernel, .float8 = "sum_cpu", .rule = autograd::mean_dim_rule, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::mean_dim, .meta_kernel = meta::kernel::mean_dim, .grad_fn = "MeanBackward1"},
      {.key = "aten.prod.default", .fn = prod, .readback = HostReadback::Refused, .refuses_undifferentiable_result = true},
      {.key = "aten.prod.dim_int", .fn = prod, .sel = kDimForm, .readback = HostReadback::Refused, .refuses_undifferentiable_result = true, .grad_fn = "ProdBackward1"},
  };
  return kRows;
}

}  // namespace torch_c::aten::red
