// arange and linspace: one-dimensional sequences computed by the engine
// (ondrel/cpu_backend/factories/ranges.hpp) in 64-bit arithmetic (linspace in the
// precision of its dtype), converted once to the result's storage type.
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/promotion.hpp"
#include "aten/factories/factory_common.hpp"
#include "aten/dispatch/host_kernel.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "objects/dtype.hpp"
#include "ondrel/cpu_backend/factories/ranges.hpp"
#include "python/err.hpp"
#include "vulkan/vulkan_factory.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;

double as_double(const ScalarArg& s) {
  return std::holds_alternative<int64_t>(s) ? static_cast<double>(std::get<int64_t>(s)) : std::get<double>(s);
}
bool is_int(const ScalarArg& s) { return std::holds_alternative<int64_t>(s); }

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

// The element count; an int64 sequence of integer bounds counts in int64,
// every other one in double.
std::size_t arange_length(const ScalarArg& start, const ScalarArg& end, const ScalarArg& step, Tag dtype) {
  double s = as_double(start), e = as_double(end), d = as_double(step);
  if (!std::isfinite(s) || !std::isfinite(e))
    raise(PyExc_RuntimeError, "unsupported range: " + bound_text(start) + " -> " + bound_text(end));
  if (d == 0.0) raise(PyExc_RuntimeError, "step must be nonzero");
  if ((d > 0 && e < s) || (d < 0 && e > s))
    raise(PyExc_RuntimeError, "upper bound and lower bound inconsistent with step sign");
  if (dtype == tag::kInt64 && is_int(start) && is_int(end) && is_int(step)) {
    // The ceiling of (end - start) / step as upstream counts it: the
    // numerator end - start + step - sign(step) in int64 arithmetic (which
    // wraps), divided by the step. A numerator that wraps into the wrong
    // sign gives a negative count, which upstream refuses in these words.
    const int64_t k = std::get<int64_t>(step);
    const uint64_t wrapped = static_cast<uint64_t>(std::get<int64_t>(end)) -
                             static_cast<uint64_t>(std::get<int64_t>(start)) + static_cast<uint64_t>(k) -
                             static_cast<uint64_t>(k > 0 ? 1 : -1);
    const int64_t numerator = static_cast<int64_t>(wrapped);
    // INT64_MIN / -1 has no int64 quotient: its count is 2**63, too large.
    if (k == -1 && numerator == std::numeric_limits<int64_t>::min())
      raise(PyExc_RuntimeError, "invalid size, possible overflow?");
    const int64_t n = numerator / k;
    if (n < 0) raise(PyExc_RuntimeError, "invalid size, possible overflow?");
    return static_cast<std::size_t>(n);
  }
  double len = std::ceil((e - s) / d);
  if (!(len > 0.0)) return 0;
  if (len >= 9223372036854775808.0) raise(PyExc_RuntimeError, "invalid size, possible overflow?");
  return static_cast<std::size_t>(len);
}

// An integer dtype's start and step, truncated to int64 when given as
// floats: upstream steps integer types in int64 from the truncated start by
// the truncated step (arange(0.5, 10.7, 2.5, dtype=torch.int32) is 0, 2, 4,
// 6, 8), and int64 also counts its elements with the truncated bounds.
struct IntegerRange {
  int64_t start = 0, step = 0;
  std::size_t length = 0;
};

IntegerRange integer_range(const ScalarArg& start, const ScalarArg& end, const ScalarArg& step, Tag dtype) {
  const std::size_t length = arange_length(start, end, step, dtype);
  auto whole = [](const ScalarArg& v) {
    return is_int(v) ? std::get<int64_t>(v) : ondrel::cpu::truncate_saturating_i64(std::get<double>(v));
  };
  IntegerRange r{whole(start), whole(step), length};
  if (dtype == tag::kInt64 && !(is_int(start) && is_int(end) && is_int(step))) {
    if (r.step == 0) raise(PyExc_ValueError, "step must be nonzero");
    const __int128 sign = r.step > 0 ? 1 : -1;
    const __int128 n = (static_cast<__int128>(whole(end)) - r.start + r.step - sign) / r.step;
    r.length = n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  return r;
}

bool integral_tag(Tag t) { return !is_float_kind(t) && !is_complex(t); }

// Refuses a bound that does not fit `dtype` ("value cannot be converted to
// type ... without overflow").
// `alone`: the value is the result's one element (float16 and bfloat16 then
// take any value, as a fill does).
void check_bound(const ScalarArg& s, Tag dtype, bool alone = false) {
  PyRef number = PyRef::steal(is_int(s) ? PyLong_FromLongLong(std::get<int64_t>(s))
                                        : PyFloat_FromDouble(std::get<double>(s)));
  if (!number) throw PyErrSet{};
  checked_convert(number.get(), is_int(s), dtype, alone);
}

// A bound as a value of the integer dtype: a float truncated toward zero,
// then wrapped into the dtype's width (-5 is 251 as uint8); as bool, whether
// it is nonzero.
int64_t integer_bound(const ScalarArg& s, Tag dtype) {
  if (dtype == tag::kBool) return is_int(s) ? std::get<int64_t>(s) != 0 : std::get<double>(s) != 0.0;
  const int64_t v = is_int(s) ? std::get<int64_t>(s) : ondrel::cpu::truncate_saturating_i64(std::get<double>(s));
  switch (dtype) {
    case tag::kUInt8: return static_cast<uint8_t>(v);
    case tag::kInt8: return static_cast<int8_t>(v);
    case tag::kInt16: return static_cast<int16_t>(v);
    case tag::kInt32: return static_cast<int32_t>(v);
    default: return v;
  }
}

// Whether the argument is an int from 2**63 to 2**64: an integer, as far as
// the inferred dtype goes, that int64 does not hold.
bool unsigned_at(PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  PyRef v = optional(args, kwargs, pos, name);
  return v && unsigned_int(v.get());
}

ScalarArg required_scalar(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                          std::string_view name) {
  ScalarArg s = scalar_arg(op, args, kwargs, pos, name);
  if (std::holds_alternative<std::monostate>(s)) throw missing(op, name);
  return s;
}

// A sequence of `length` values the engine writes into a host vector of T
// (fill(T* out)), converted once to the dtype's storage type on the device;
// guarded against sizes that cannot exist.
template <ondrel::HostElement T, class F>
PyRef build_sequence(std::string_view op, std::size_t length, Tag dtype, const ondrel::Device& device, F&& fill) {
  std::vector<std::size_t> shape{length};
  std::size_t nbytes = checked_nbytes(shape, dtype);
  (void)checked_nbytes(shape, tag::kFloat64);
  Tensor t = allocating(nbytes, [&] {
    ondrel::HostVec<T> v(length, T{});
    fill(v.data());
    return host_result(op, red::host_tensor<T>(op, std::move(v), shape), dtype, device);
  });
  return finish(std::move(t), dtype);
}

PyRef arange(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t variant) {
  ScalarArg start = int64_t(0), step = int64_t(1), end;
  Py_ssize_t next = 0;
  bool wide = false;
  auto integer = [&](const ScalarArg& v, std::string_view name) {
    const bool u = unsigned_at(args, kwargs, next - 1, name);
    wide = wide || u;
    return u || is_int(v);
  };
  bool all_int = true;
  if (variant == 0) {
    end = required_scalar(op, args, kwargs, next++, "end");
    all_int = integer(end, "end");
  } else {
    ScalarArg s = scalar_arg(op, args, kwargs, next++, "start");
    if (!std::holds_alternative<std::monostate>(s)) start = s;
    all_int = integer(start, "start");
    end = required_scalar(op, args, kwargs, next++, "end");
    all_int = integer(end, "end") && all_int;
    if (variant == 2) {
      ScalarArg k = scalar_arg(op, args, kwargs, next++, "step");
      if (!std::holds_alternative<std::monostate>(k)) step = k;
      all_int = integer(step, "step") && all_int;
    }
  }
  Tag dtype = dtype_arg(op, args, kwargs, next, "dtype").value_or(all_int ? tag::kInt64 : ew::default_float());
  // The bounds are read as int64 for an int64 sequence; a narrower one takes
  // them as doubles and wraps its values.
  if (wide && dtype == tag::kInt64) conversion_overflow(dtype);
  reject_unsupported(op, args, kwargs, {{next + 1, "layout"}, {next + 3, "pin_memory"}});
  device::PyDevice label = device_arg_or_label(op, args, kwargs, next + 2, "device", device::PyDevice::cpu());
  std::string_view key = op;
  if (is_vulkan_label(label))
    return vulkan::arange_factory(key, arange_length(start, end, step, dtype), dtype, as_double(start), as_double(step));
  if (is_meta_label(label))
    return meta_result({integral_tag(dtype) ? integer_range(start, end, step, dtype).length
                                            : arange_length(start, end, step, dtype)},
                       dtype);
  ondrel::Device device = engine_device_of(label);
  if (is_complex(dtype) && device.is_cpu())
    err::raise(err::not_implemented(std::string("\"arange_cpu\" not implemented for '") + scalar_type_name(dtype) +
                                    "'"));
  (void)storage_for(key, dtype, device.kind());
  if (dtype == tag::kBool || dtype == tag::kUInt16 || dtype == tag::kUInt32 || dtype == tag::kUInt64 ||
      (dtype >= tag::kFloat8E4M3Fn && dtype <= tag::kFloat4E2M1FnX2))
    err::raise(err::not_implemented(std::string("\"arange_cpu\" not implemented for '") + scalar_type_name(dtype) +
                                    "'"));
  // The half types step in float, the integer types in int64: bounds and step must fit it.
  if (dtype == tag::kFloat16 || dtype == tag::kBFloat16 || integral_tag(dtype))
    for (const ScalarArg* v : {&start, &end, &step}) check_bound(*v, integral_tag(dtype) ? tag::kInt64 : tag::kFloat32);
  if (integral_tag(dtype)) {
    const IntegerRange r = integer_range(start, end, step, dtype);
    return build_sequence<int64_t>(key, r.length, dtype, device, [&](int64_t* v) {
      ondrel::cpu::arange_int<int64_t>(r.start, r.step, v, r.length);
    });
  }
  std::size_t length = arange_length(start, end, step, dtype);
  if (dtype == tag::kFloat32 && device.is_cpu()) {
    // Each 64-bit value rounded to float32 as it is made, rather than in a
    // second pass over a 64-bit vector: the same values.
    std::vector<std::size_t> shape{length};
    Tensor t = allocating(checked_nbytes(shape, dtype), [&] {
      ondrel::HostVec<float> v(length);
      ondrel::cpu::arange_float<float>(as_double(start), as_double(step), v.data(), length);
      return ew::ok(key, Tensor::from_vec_impl(std::move(v), ondrel::Shape(shape), device, false));
    });
    return finish(std::move(t), dtype);
  }
  if (dtype == tag::kFloat32)
    return build_sequence<float>(key, length, dtype, device, [&](float* v) {
      ondrel::cpu::arange_float<float>(as_double(start), as_double(step), v, length);
    });
  if (dtype == tag::kFloat64)
    return build_sequence<double>(key, length, dtype, device, [&](double* v) {
      ondrel::cpu::arange_float<double>(as_double(start), as_double(step), v, length);
    });
  return build_sequence<double>(key, length, dtype, device, [&](double* v) {
    ondrel::cpu::arange_half(as_double(start), as_double(step), float_narrower(dtype), v, length);
  });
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
  // One step is the start itself, which any dtype holds; more need the kernel.
  if (steps > 1 && (dtype == tag::kUInt16 || dtype == tag::kUInt32 || dtype == tag::kUInt64 ||
                    dtype == tag::kBool || dtype == tag::kFloat8E4M3Fn))
    err::raise(err::not_implemented(std::string("\"linspace_cpu\" not implemented for '") + scalar_type_name(dtype) +
                                    "'"));
  std::size_t length = static_cast<std::size_t>(steps);
  if (is_meta_label(label)) return meta_result({length}, dtype);
  // An int from 2**63 to 2**64 is checked as given (it fits no integral dtype).
  auto check = [&](const ScalarArg& v, Py_ssize_t pos, std::string_view name, bool alone) {
    PyRef given = optional(args, kwargs, pos, name);
    if (given && unsigned_int(given.get())) return checked_convert(given.get(), false, dtype, alone);
    check_bound(v, dtype, alone);
  };
  if (steps >= 1) check(start, 0, "start", steps == 1);
  if (steps > 1) check(end, 1, "end", false);
  ondrel::Device device = engine_device_of(label);
  (void)dtype::PyDtype::storage(dtype::TorchDType(static_cast<dtype::TorchDType::Code>(dtype)), op);
  const double a = as_double(start), b = as_double(end);
  if (dtype == tag::kFloat32)
    return build_sequence<float>(op, length, dtype, device,
                                 [&](float* v) { ondrel::cpu::linspace_fma<float>(a, b, steps, v); });
  if (dtype == tag::kFloat64)
    return build_sequence<double>(op, length, dtype, device,
                                  [&](double* v) { ondrel::cpu::linspace_fma<double>(a, b, steps, v); });
  if (is_float_kind(dtype))
    return build_sequence<double>(op, length, dtype, device, [&](double* v) {
      ondrel::cpu::linspace_rounded(a, b, steps, float_narrower(dtype), v);
    });
  return build_sequence<int64_t>(op, length, dtype, device, [&](int64_t* v) {
    ondrel::cpu::linspace_int(integer_bound(start, dtype), integer_bound(end, dtype), steps, v);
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
