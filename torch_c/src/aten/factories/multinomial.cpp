// multinomial: category indices drawn from rows of non-negative weights.
// Several samples with replacement use inverse-CDF sampling; everything else
// an exponential race (each weight over an exponential draw, the largest
// quotients win). Both take their draws in a fixed order.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/factories/factory_common.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "objects/dtype.hpp"
#include "python/err.hpp"
#include "tensor/reduced.hpp"
#include "random/rng_samplers.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Tensor;

[[noreturn]] void invalid(const char* what) { raise(PyExc_RuntimeError, what); }

constexpr const char* kSumRefusal = "invalid multinomial distribution (sum of probabilities <= 0)";

// The values rounded through the storage type and back.
std::vector<double> narrow_through(std::string_view op, std::vector<double> v, DType storage,
                                   const ondrel::Device& device) {
  if (storage == DType::F64 || v.empty()) return v;
  std::size_t n = v.size();
  Tensor t = ew::ok(op, Tensor::from_vec(std::move(v), ondrel::Shape({n}), device));
  Tensor back = ew::ok(op, reduced::to_dtype(ew::ok(op, reduced::to_dtype(t, storage)), DType::F64));
  Flat f = read_flat(op, back, tag::kFloat64);
  return std::get<std::vector<double>>(std::move(f.values));
}

// Inverse-CDF sampling of `samples` indices per row, the stream locked throughout.
std::vector<int64_t> by_cumulative(const std::vector<double>& p, std::size_t rows, std::size_t c,
                                   std::size_t samples, bool wide, std::optional<uint64_t> gen) {
  std::vector<int64_t> out;
  out.reserve(rows * samples);
  rng::StreamGuard g = rng::stream(gen);
  std::vector<double> cumulative(c);
  for (std::size_t r = 0; r < rows; ++r) {
    const double* row = p.data() + r * c;
    double sum64 = 0.0;
    float sum32 = 0.0f;
    for (std::size_t j = 0; j < c; ++j) {
      if (row[j] < 0) invalid("invalid multinomial distribution (encountering probability entry < 0)");
      if (!std::isfinite(row[j]))
        invalid("invalid multinomial distribution (encountering probability entry = infinity or NaN)");
      if (wide) {
        sum64 += row[j];
        cumulative[j] = sum64;
      } else {
        sum32 += static_cast<float>(row[j]);
        cumulative[j] = sum32;
      }
    }
    double total = wide ? sum64 : static_cast<double>(sum32);
    if (!(total > 0)) invalid(kSumRefusal);
    for (double& v : cumulative)
      v = wide ? v / total : static_cast<double>(static_cast<float>(v) / sum32);
    cumulative[c - 1] = 1.0;
    for (std::size_t s = 0; s < samples; ++s) {
      double u = rng::uniform_sample_f64(*g, 0.0, 1.0);
      std::size_t lo = 0, hi = c;
      while (lo != hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (cumulative[mid] < u) lo = mid + 1;
        else hi = mid;
      }
      out.push_back(static_cast<int64_t>(lo));
    }
  }
  return out;
}

// a ranks before b: a is NaN and b is not, or a is greater.
bool ranks_before(double a, double b) { return !std::isnan(b) && (std::isnan(a) || a > b); }

std::vector<int64_t> by_race(std::string_view op, const std::vector<double>& p, std::size_t rows, std::size_t c,
                             std::size_t samples, DType storage, const ondrel::Device& device,
                             std::optional<uint64_t> gen) {
  for (double v : p)
    if (!std::isfinite(v) || v < 0) invalid("probability tensor contains either `inf`, `nan` or element < 0");
  for (std::size_t r = 0; r < rows; ++r) {
    double sum = -0.0;
    for (std::size_t j = 0; j < c; ++j) sum += p[r * c + j];
    if (sum == 0.0) invalid(kSumRefusal);
  }
  std::vector<double> q = rng::exponential_serial(*rng::stream(gen), p.size(), 1.0);
  q = narrow_through(op, std::move(q), storage, device);
  std::vector<double> ratio(p.size());
  for (std::size_t i = 0; i < p.size(); ++i)
    ratio[i] = storage == DType::F64 ? p[i] / q[i]
                                     : static_cast<double>(static_cast<float>(p[i]) / static_cast<float>(q[i]));
  ratio = narrow_through(op, std::move(ratio), storage, device);
  std::vector<int64_t> out;
  out.reserve(rows * samples);
  std::vector<int64_t> order(c);
  for (std::size_t r = 0; r < rows; ++r) {
    const double* row = ratio.data() + r * c;
    if (samples == 1) {
      std::size_t best = 0;
      for (std::size_t j = 1; j < c; ++j)
        if ((std::isnan(row[j]) && !std::isnan(row[best])) || row[j] > row[best]) best = j;
      out.push_back(static_cast<int64_t>(best));
      continue;
    }
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return ranks_before(row[a], row[b]); });
    out.insert(out.end(), order.begin(), order.begin() + static_cast<std::ptrdiff_t>(samples));
  }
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
    Flat flat = read_flat(op, t, tag::kFloat64);
    const std::vector<double>& p = std::get<std::vector<double>>(flat.values);
    std::vector<int64_t> idx = replacement && samples > 1
                                   ? by_cumulative(p, rows, c, samples, storage == DType::F64, gen)
                                   : by_race(op, p, rows, c, samples, storage, device, gen);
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
