// arange and linspace: one-dimensional sequences computed on the host in
// 64-bit arithmetic (linspace in the precision of its dtype), converted once
// to the result's storage type.
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/factories/factory_common.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "objects/dtype.hpp"
#include "python/err.hpp"
#include "vulkan/vulkan_factory.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;

double as_double(const ScalarArg& s) {
  return std::holds_alternative<int64_t>(s) ? static_cast<double>(std::get<int64_t>(s)) : std::get<double>(s);
}
bool is_int(const ScalarArg& s) { return std::holds_alternative<int64_t>(s); }

// Toward zero, saturating; NaN gives 0.
int64_t truncate_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// A bound as upstream prints it in the range refusal.
std::string bound_text(const ScalarArg& s) {
  if (is_int(s)) return std::to_string(std::get<int64_t>(s));
  double d = std::get<double>(s);
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::ostringstream o;
  o << d;
  return o.str();
}

std::size_t arange_length(const ScalarArg& start, const ScalarArg& end, const ScalarArg& step) {
  double s = as_double(start), e = as_double(end), d = as_double(step);
  if (!std::isfinite(s) || !std::isfinite(e))
    raise(PyExc_RuntimeError, "unsupported range: " + bound_text(start) + " -> " + bound_text(end));
  if (d == 0.0) raise(PyExc_RuntimeError, "step must be nonzero");
  if ((d > 0 && e < s) || (d < 0 && e > s))
    raise(PyExc_RuntimeError, "upper bound and lower bound inconsistent with step sign");
  if (is_int(start) && is_int(end) && is_int(step)) {
    uint64_t a = static_cast<uint64_t>(std::get<int64_t>(start)), b = static_cast<uint64_t>(std::get<int64_t>(end));
    int64_t k = std::get<int64_t>(step);
    int64_t n;
    if (k > 0) {
      n = static_cast<int64_t>(b - a + static_cast<uint64_t>(k) - 1) / k;
    } else {
      int64_t num = static_cast<int64_t>(a - b - static_cast<uint64_t>(k) - 1);
      uint64_t den = static_cast<uint64_t>(0) - static_cast<uint64_t>(k);
      // Euclidean quotient: the remainder is never negative.
      if (den > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        n = num < 0 ? 1 : 0;
      } else {
        int64_t q = num / static_cast<int64_t>(den), r = num % static_cast<int64_t>(den);
        n = r < 0 ? q - 1 : q;
      }
    }
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }
  double len = std::ceil((e - s) / d);
  if (!(len > 0.0)) return 0;
  if (len >= 9223372036854775808.0) raise(PyExc_RuntimeError, "invalid size, possible overflow?");
  return static_cast<std::size_t>(len);
}

ScalarArg required_scalar(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                          std::string_view name) {
  ScalarArg s = scalar_arg(op, args, kwargs, pos, name);
  if (std::holds_alternative<std::monostate>(s)) throw missing(op, name);
  return s;
}

// The host values of a sequence, guarded against sizes that cannot exist.
template <class F>
PyRef build_sequence(std::string_view op, std::size_t length, Tag dtype, const ondrel::Device& device, F&& values) {
  std::vector<std::size_t> shape{length};
  std::size_t nbytes = checked_nbytes(shape, dtype);
  (void)checked_nbytes(shape, tag::kFloat64);
  Tensor t = allocating(nbytes, [&] { return write_flat(op, values(), shape, device, dtype); });
  return finish(std::move(t), dtype);
}

constexpr const char* kArangeKeys[] = {"aten.arange.default", "aten.arange.start", "aten.arange.start_step"};

PyRef arange(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t variant) {
  ScalarArg start = int64_t(0), step = int64_t(1), end;
  Py_ssize_t next = 0;
  if (variant == 0) {
    end = required_scalar(op, args, kwargs, next++, "end");
  } else {
    ScalarArg s = scalar_arg(op, args, kwargs, next++, "start");
    if (!std::holds_alternative<std::monostate>(s)) start = s;
    end = required_scalar(op, args, kwargs, next++, "end");
    if (variant == 2) {
      ScalarArg k = scalar_arg(op, args, kwargs, next++, "step");
      if (!std::holds_alternative<std::monostate>(k)) step = k;
    }
  }
  bool all_int = is_int(start) && is_int(end) && is_int(step);
  Tag dtype = dtype_arg(op, args, kwargs, next, "dtype").value_or(all_int ? tag::kInt64 : ew::default_float());
  reject_unsupported(op, args, kwargs, {{next + 1, "layout"}, {next + 3, "pin_memory"}});
  device::PyDevice label = device_arg_or_label(op, args, kwargs, next + 2, "device", device::PyDevice::cpu());
  std::string_view key = kArangeKeys[variant < 3 ? variant : 0];
  if (is_vulkan_label(label))
    return vulkan::arange_factory(key, arange_length(start, end, step), dtype, as_double(start), as_double(step));
  if (is_meta_label(label)) return meta_result({arange_length(start, end, step)}, dtype);
  ondrel::Device device = engine_device_of(label);
  (void)storage_for(key, dtype, device.kind());
  if (dtype == tag::kBool || (dtype >= tag::kFloat8E4M3Fn && dtype <= tag::kFloat4E2M1FnX2))
    err::raise(err::not_implemented(std::string("\"arange_cpu\" not implemented for '") + scalar_type_name(dtype) +
                                    "'"));
  std::size_t length = arange_length(start, end, step);
  if (dtype == tag::kFloat32 && device.is_cpu()) {
    // Each 64-bit value rounded to float32 as it is made, rather than in a
    // second pass over a 64-bit vector: the same values.
    std::vector<std::size_t> shape{length};
    Tensor t = allocating(checked_nbytes(shape, dtype), [&] {
      ondrel::HostVec<float> v(length);
      if (all_int) {
        uint64_t a = static_cast<uint64_t>(std::get<int64_t>(start)), k = static_cast<uint64_t>(std::get<int64_t>(step));
        for (std::size_t i = 0; i < length; ++i)
          v[i] = static_cast<float>(static_cast<int64_t>(a + static_cast<uint64_t>(i) * k));
      } else {
        double a = as_double(start), k = as_double(step);
        for (std::size_t i = 0; i < length; ++i) {
          double product = static_cast<double>(i) * k;
          v[i] = static_cast<float>(a + product);
        }
      }
      return ew::ok(key, Tensor::from_vec_impl(std::move(v), ondrel::Shape(shape), device, false));
    });
    return finish(std::move(t), dtype);
  }
  return build_sequence(key, length, dtype, device, [&] {
    if (all_int) {
      uint64_t a = static_cast<uint64_t>(std::get<int64_t>(start)), k = static_cast<uint64_t>(std::get<int64_t>(step));
      std::vector<int64_t> v(length);
      for (std::size_t i = 0; i < length; ++i) v[i] = static_cast<int64_t>(a + static_cast<uint64_t>(i) * k);
      return Flat{std::move(v)};
    }
    double a = as_double(start), k = as_double(step);
    std::vector<double> v(length);
    for (std::size_t i = 0; i < length; ++i) {
      double product = static_cast<double>(i) * k;
      v[i] = a + product;
    }
    return Flat{std::move(v)};
  });
}

std::vector<double> linspace_float_values(Tag dtype, int64_t steps, double start, double end) {
  std::vector<double> v;
  if (steps <= 0) return v;
  FloatNarrower r = float_narrower(dtype);
  if (steps == 1) return {r(start)};
  v.resize(static_cast<std::size_t>(steps));
  int64_t halfway = steps / 2;
  if (dtype == tag::kFloat64) {
    double step = (end - start) / (static_cast<double>(steps) - 1.0);
    for (int64_t i = 0; i < steps; ++i)
      v[i] = i < halfway ? std::fma(step, static_cast<double>(i), start)
                         : std::fma(-step, static_cast<double>(steps - 1 - i), end);
  } else if (dtype == tag::kFloat32) {
    float s = static_cast<float>(start), e = static_cast<float>(end);
    float step = (e - s) / (static_cast<float>(steps) - 1.0f);
    for (int64_t i = 0; i < steps; ++i)
      v[i] = i < halfway ? std::fmaf(step, static_cast<float>(i), s)
                         : std::fmaf(-step, static_cast<float>(steps - 1 - i), e);
  } else {
    double s = r(start), e = r(end);
    double step = r(r(e - s) / r(static_cast<double>(steps) - 1.0));
    for (int64_t i = 0; i < steps; ++i)
      v[i] = i < halfway ? r(s + r(step * static_cast<double>(i)))
                         : r(e - r(step * static_cast<double>(steps - 1 - i)));
  }
  return v;
}

std::vector<int64_t> linspace_int_values(int64_t steps, int64_t start, int64_t end) {
  std::vector<int64_t> v;
  if (steps <= 0) return v;
  if (steps == 1) return {start};
  v.resize(static_cast<std::size_t>(steps));
  double step = (static_cast<double>(end) - static_cast<double>(start)) / (static_cast<double>(steps) - 1.0);
  for (int64_t i = 0; i < steps; ++i)
    v[i] = i < steps / 2 ? truncate_i64(std::fma(step, static_cast<double>(i), static_cast<double>(start)))
                         : truncate_i64(std::fma(-step, static_cast<double>(steps - 1 - i), static_cast<double>(end)));
  return v;
}

PyRef linspace_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  ScalarArg start = required_scalar(op, args, kwargs, 0, "start");
  ScalarArg end = required_scalar(op, args, kwargs, 1, "end");
  std::optional<int64_t> steps_arg = int_arg(op, args, kwargs, 2, "steps");
  if (!steps_arg) throw missing(op, "steps");
  int64_t steps = *steps_arg;
  Tag dtype = dtype_arg(op, args, kwargs, 3, "dtype").value_or(ew::default_float());
  reject_unsupported(op, args, kwargs, {{4, "layout"}, {6, "pin_memory"}});
  device::PyDevice label = device_arg_or_label(op, args, kwargs, 5, "device", device::PyDevice::cpu());
  if (steps < 0) raise(PyExc_RuntimeError, "number of steps must be non-negative");
  if (dtype == tag::kUInt16 || dtype == tag::kUInt32 || dtype == tag::kUInt64 || dtype == tag::kBool ||
      dtype == tag::kFloat8E4M3Fn)
    err::raise(err::not_implemented(std::string("\"linspace_cpu\" not implemented for '") + scalar_type_name(dtype) +
                                    "'"));
  std::size_t length = static_cast<std::size_t>(steps);
  if (is_meta_label(label)) return meta_result({length}, dtype);
  ondrel::Device device = engine_device_of(label);
  (void)dtype::PyDtype::storage(dtype::TorchDType(static_cast<dtype::TorchDType::Code>(dtype)), op);
  return build_sequence(op, length, dtype, device, [&] {
    if (is_float_kind(dtype)) return Flat{linspace_float_values(dtype, steps, as_double(start), as_double(end))};
    auto as_i64 = [](const ScalarArg& s) { return is_int(s) ? std::get<int64_t>(s) : truncate_i64(std::get<double>(s)); };
    return Flat{linspace_int_values(steps, as_i64(start), as_i64(end))};
  });
}

}  // namespace

std::span<const OpRow> range_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.arange.default", .fn = arange, .sel = 0},
      {.key = "aten.arange.start", .fn = arange, .sel = 1},
      {.key = "aten.arange.start_step", .fn = arange, .sel = 2},
      {.key = "aten.linspace.default", .fn = linspace_default},
  };
  return kRows;
}

}  // namespace torch_c::aten
