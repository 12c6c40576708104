// multinomial: category indices drawn from rows of non-negative weights.
// Several samples with replacement use inverse-CDF sampling; everything else
// an exponential race (each weight over an exponential draw, the largest
// quotients win). Both take their draws in a fixed order (the race's in the
// memory order of a tensor laid out like the weights); the sampling runs
// in the engine (ondrel/cpu_backend/factories/multinomial.hpp), the draws come from
// the generator's stream here.
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/factories/factory_common.hpp"
#include "aten/dispatch/host_kernel.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "objects/dtype.hpp"
#include "ondrel/cpu_backend/factories/multinomial.hpp"
#include "ondrel/cpu_backend/memory/row_major_values.hpp"
#include "ondrel/cpu_backend/random/fill_order.hpp"
#include "python/err.hpp"
#include "tensor/reduced.hpp"
#include "ondrel/cpu_backend/random/samplers.hpp"
#include "random/rng.hpp"
#include "tensor/strides.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Tensor;

[[noreturn]] void invalid(const char* what) { raise(PyExc_RuntimeError, what); }

constexpr const char* kSumRefusal = "invalid multinomial distribution (sum of probabilities <= 0)";

// The tensor's elements in row-major order as 64-bit floats.
std::vector<double> values_f64(std::string_view op, const Tensor& t) {
  return red::ok(op, ondrel::cpu::row_major_values<double>(t));
}

// The values rounded through the storage type and back.
std::vector<double> narrow_through(std::string_view op, std::vector<double> v, DType storage,
                                   const ondrel::Device& device) {
  if (storage == DType::F64 || v.empty()) return v;
  std::size_t n = v.size();
  Tensor t = ew::ok(op, Tensor::from_vec(std::move(v), ondrel::Shape({n}), device));
  return values_f64(op, ew::ok(op, reduced::to_dtype(t, storage)));
}

void raise_fault(ondrel::cpu::MultinomialFault f) {
  switch (f) {
    case ondrel::cpu::MultinomialFault::None: return;
    case ondrel::cpu::MultinomialFault::NegativeEntry:
      invalid("invalid multinomial distribution (encountering probability entry < 0)");
    case ondrel::cpu::MultinomialFault::NonFinite:
      invalid("invalid multinomial distribution (encountering probability entry = infinity or NaN)");
    case ondrel::cpu::MultinomialFault::Invalid: invalid("probability tensor contains either `inf`, `nan` or element < 0");
    case ondrel::cpu::MultinomialFault::SumNotPositive: invalid(kSumRefusal);
  }
}

// Inverse-CDF sampling of `samples` indices per row, the stream locked throughout.
std::vector<int64_t> by_cumulative(const std::vector<double>& p, std::size_t rows, std::size_t c,
                                   std::size_t samples, bool wide, std::optional<uint64_t> gen) {
  std::vector<int64_t> out(rows * samples);
  rng::StreamGuard g = rng::stream(gen);
  auto draw = [](void* stream) { return ondrel::cpu::uniform_sample_f64(*static_cast<rng::Mt19937*>(stream), 0.0, 1.0); };
  raise_fault(ondrel::cpu::multinomial_by_cumulative(p.data(), rows, c, samples, wide, draw, &g->engine, out.data()));
  return out;
}

// The exponentials of the race fill a tensor laid out like the weights (by
// the preserve-format rule), so they are drawn in that layout's memory
// order; `dims` and `strides` are the weights'.
std::vector<int64_t> by_race(std::string_view op, const std::vector<double>& p, std::size_t rows, std::size_t c,
                             std::size_t samples, DType storage, const ondrel::Device& device,
                             std::optional<uint64_t> gen, const std::vector<std::size_t>& dims,
                             const std::vector<std::size_t>& strides) {
  raise_fault(ondrel::cpu::multinomial_race_check(p.data(), rows, c));
  std::vector<double> q(p.size());
  ondrel::cpu::exponential_serial(rng::stream(gen)->engine, q.data(), q.size(), 1.0);
  const strides::Dims laid = strides::preserve_format_stride(strides::Dims(dims.begin(), dims.end()),
                                                             strides::Dims(strides.begin(), strides.end()));
  ondrel::cpu::fill_order_to_row_major(std::span<double>(q), dims, std::vector<std::size_t>(laid.begin(), laid.end()));
  q = narrow_through(op, std::move(q), storage, device);
  std::vector<double> ratio(p.size());
  ondrel::cpu::multinomial_race_ratio(p.data(), q.data(), p.size(), storage == DType::F64, ratio.data());
  ratio = narrow_through(op, std::move(ratio), storage, device);
  std::vector<int64_t> out(rows * samples);
  ondrel::cpu::multinomial_race_pick(ratio.data(), rows, c, samples, out.data());
  return out;
}

PyRef multinomial_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::optional<int64_t> num = int_arg(op, args, kwargs, 1, "num_samples");
  if (!num) throw missing(op, "num_samples");
  bool replacement = bool_arg(op, args, kwargs, 2, "replacement").value_or(false);
  std::optional<uint64_t> gen = generator_arg(op, args, kwargs, 3);
  Tag dtype = static_cast<Tag>(self.dtype().code());
  if (!is_float_kind(dtype))
    raise(PyExc_RuntimeError,
          std::string("multinomial only supports floating-point dtypes for input, got: ") + scalar_type_name(dtype));
  std::span<const std::size_t> dims = self.dims();
  if (dims.size() != 1 && dims.size() != 2) raise(PyExc_RuntimeError, "prob_dist must be 1 or 2 dim");
  std::size_t c = dims.back(), rows = dims.size() == 2 ? dims[0] : 1;
  if (*num < 1) raise(PyExc_RuntimeError, "cannot sample n_sample <= 0 samples");
  std::size_t samples = static_cast<std::size_t>(*num);
  if (!replacement && samples > c)
    raise(PyExc_RuntimeError, "cannot sample n_sample > prob_dist.size(-1) samples without replacement");
  DType storage = dtype::PyDtype::storage(dtype::TorchDType(static_cast<dtype::TorchDType::Code>(dtype)), op);
  const Tensor& t = self.tensor();
  ondrel::Device device = t.device();
  std::vector<std::size_t> shape = dims.size() == 2 ? std::vector<std::size_t>{rows, samples}
                                                    : std::vector<std::size_t>{samples};
  std::size_t nbytes = checked_nbytes(shape, tag::kInt64);
  Tensor out = allocating(nbytes, [&] {
    const std::vector<double> p = values_f64(op, t);
    std::vector<int64_t> idx = replacement && samples > 1
                                   ? by_cumulative(p, rows, c, samples, storage == DType::F64, gen)
                                   : by_race(op, p, rows, c, samples, storage, device, gen, t.dims(),
                                             t.layout().stride());
    return ew::ok(op, Tensor::from_vec(std::move(idx), ondrel::Shape(shape), device));
  });
  return finish(std::move(out), tag::kInt64);
}

}  // namespace

std::span<const OpRow> multinomial_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.multinomial.default", .fn = multinomial_default,
        .float8 = "aminmax_cpu", .readback = HostReadback::Refused, .grad = GradMark::Unmarked, .capture = CaptureRefusal::Random},
  };
  return kRows;
}

}  // namespace torch_c::aten
