// Running sums (accumulated in 64 bits, rounded once to the result dtype;
// float32 for the half types) and running products (in the result's storage
// type, float32 for the half types) along one dimension, element by element
// in increasing index. A running sum starts from +0.
// float32 and float64 inputs of the result's dtype run on the engine's scan
// in their own type, products accumulated in float64 there as upstream's
// are; the rest on a widened copy, scanned by the engine in that type.
#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/reductions/reduce_support.hpp"
#include "aten/shape/memory_format.hpp"
#include "ondrel/cpu_backend/reductions/cumulative.hpp"
#include "tensor/reduced.hpp"
#include "tensor/tensor_util.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten::red {
namespace {

using ondrel::DType;
using ondrel::Tensor;

enum : uint32_t { kSum = 0, kProd = 1 };

bool is_float_storage(DType d) {
  return d == DType::F32 || d == DType::F64 || d == DType::F16 || d == DType::BF16 || d == DType::F8E4M3;
}

// float32 and float64 CPU inputs of the result's dtype: the engine's scan
// reads the input in its own type and writes a new result of that type (sums
// and products accumulated in float64, each output rounded once).
std::optional<Tensor> in_own_type(std::string_view op, const Tensor& input, std::size_t d, Tag own, Tag result,
                                  DType storage, bool product) {
  const bool f32 = own == tag::kFloat32 && storage == DType::F32, f64 = own == tag::kFloat64 && storage == DType::F64;
  if (result != own || (!f32 && !f64) || input.dtype() != storage || !input.device().is_cpu() || input.rank() == 0 ||
      input.elem_count() == 0)
    return std::nullopt;
  const Tensor x = ok(op, input.contiguous());
  const Lanes l = lanes_of(x.dims(), d);
  auto run = [&](auto zero) {
    using T = decltype(zero);
    ondrel::HostVec<T> out = ondrel::host_vec_uninit<T>(x.elem_count());
    with_elements<T>(op, x, [&](std::span<const T> s) {
      if (product) ondrel::cpu::running_product<T>(s.data(), out.data(), l.outer, l.n, l.inner);
      else ondrel::cpu::running_sum<T>(s.data(), out.data(), l.outer, l.n, l.inner);
    });
    return host_tensor<T>(op, std::move(out), x.dims());
  };
  return f32 ? run(float{}) : run(double{});
}

PyRef cumulative(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  const bool product = sel == kProd;
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::optional<int64_t> dim = dim_arg(op, args, kwargs, 1, "dim");
  if (!dim) throw missing(op, "dim");
  Tensor input = self.tensor();
  std::size_t d = normalise_dim(op, *dim, input.rank());
  std::optional<Tag> dtype = dtype_arg(op, args, kwargs, 2, "dtype");
  Tag own = tag_of(self);
  Tag result = dtype ? *dtype : (is_float_kind(own) ? own : tag::kInt64);
  DType storage = storage_of(op, result);
  // A dtype argument converts the input first (out-of-range floats saturate
  // into an integer dtype as every conversion does), then the scan runs in it.
  if (dtype && own != result && result != tag::kBool) {
    input = ok(op, reduced::to_dtype(input, storage));
    own = result;
  }
  // Upstream's running kernels have no bool form; a zero-dimensional or empty
  // input is copied without one.
  if (result == tag::kBool && input.rank() > 0 && input.elem_count() > 0)
    err::raise(err::not_implemented(std::string(product ? "\"cumprod_out_cpu\"" : "\"cumsum_out_cpu\"") +
                                    " not implemented for 'Bool'"));
  if (result == tag::kBool) {
    // Zero-dimensional or empty: each element read as a bool (nonzero, NaN included, is true).
    const Tensor wide = input.device().is_metal() ? input : ok(op, reduced::to_dtype(input, DType::F64));
    const Tensor b = ok(op, wide.cmp(0.0, ondrel::ComparisonOp::NotEqual));
    return finish(format_copy(op, b, MemoryFormat::Contiguous), result);
  }
  if (auto r = in_own_type(op, input, d, own, result, storage, product)) return finish(std::move(*r), result);
  // Half results run in float32 (rounded after every step, as upstream's
  // running sums of them accumulate), other floating ones in float64.
  DType work = is_half(storage)            ? DType::F32
               : product                   ? storage
               : is_float_storage(storage) ? DType::F64
                                           : DType::I64;
  Tensor x = ok(op, reduced::to_dtype(input, work));
  // An empty result is row-major whatever the input's strides, as upstream's is.
  if (input.rank() == 0 || input.elem_count() == 0)
    return finish(ok(op, reduced::to_dtype(format_copy(op, x, MemoryFormat::Contiguous), storage)), result);
  const ondrel::Device device = x.device();
  if (!device.is_cpu()) x = ok(op, x.to_device(ondrel::Device::cpu()));
  x = ok(op, x.contiguous());
  Lanes l = lanes_of(x.dims(), d);
  std::optional<Tensor> r;
  bool served = visit_numeric(work, [&](auto zero) {
    using T = decltype(zero);
    std::vector<T> out(x.elem_count());
    with_elements<T>(op, x, [&](std::span<const T> s) {
      ondrel::cpu::running_scan_in_type<T>(s.data(), out.data(), l.outer, l.n, l.inner, product);
    });
    r = ok(op, Tensor::from_vec(std::move(out), x.shape(), ondrel::Device::cpu()));
  });
  if (!served) err::raise(err::not_implemented(std::string(op) + ": no running kernel for this dtype in torch._C shim"));
  if (!device.is_cpu()) r = ok(op, r->to_device(device));
  return finish(ok(op, reduced::to_dtype(*r, storage)), result);
}

}  // namespace

std::span<const OpRow> cumulative_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.cumsum.default", .fn = cumulative,
        .sel = kSum, .meta = MetaStride::Kernel, .float8 = "cumsum_out_cpu", .readback = HostReadback::Refused, .refuses_undifferentiable_result = true, .meta_kernel = meta::kernel::cumsum},
      {.key = "aten.cumprod.default", .fn = cumulative, .sel = kProd, .readback = HostReadback::Refused, .refuses_undifferentiable_result = true},
  };
  return kRows;
}

}  // namespace torch_c::aten::red
