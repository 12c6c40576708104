// Signal windows: Hann and Kaiser, computed by the engine
// (ondrel/cpu_backend/factories/signal_windows.hpp) in 64-bit floating point with the
// roundings of the result dtype, then stored once.
#include <cmath>
#include <string>
#include <vector>

#include "aten/elementwise/special.hpp"
#include "aten/dispatch/binding.hpp"
#include "aten/factories/factory_common.hpp"
#include "aten/dispatch/host_kernel.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "objects/dtype.hpp"
#include "ondrel/cpu_backend/factories/signal_windows.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;

struct WindowCall {
  int64_t length;
  Tag dtype;
  device::PyDevice label;
};

// window_length at 0, then dtype at `dtype_pos` with layout, device and
// pin_memory after it; the length and dtype checks come before any device.
WindowCall bind_window(std::string_view op, std::string_view name, PyObject* args, PyObject* kwargs,
                       Py_ssize_t dtype_pos) {
  std::optional<int64_t> length = int_arg(op, args, kwargs, 0, "window_length");
  if (!length) throw missing(op, "window_length");
  Tag dtype = dtype_arg(op, args, kwargs, dtype_pos, "dtype").value_or(ew::default_float());
  reject_unsupported(op, args, kwargs, {{dtype_pos + 1, "layout"}, {dtype_pos + 3, "pin_memory"}});
  device::PyDevice label = device_arg_or_label(op, args, kwargs, dtype_pos + 2, "device", device::PyDevice::cpu());
  if (*length < 0)
    raise(PyExc_RuntimeError, std::string(name) + " requires non-negative window_length, got window_length=" +
                                  std::to_string(*length));
  if (is_complex(dtype)) {
    // A complex window passes the dtype check; past two samples it needs a
    // complex arange, which is not computed (0 and 1 samples are constants).
    if (*length >= 2)
      raise(PyExc_NotImplementedError,
            std::string("\"arange_cpu\" not implemented for '") + scalar_type_name(dtype) + "'");
  } else if (!is_float_kind(dtype)) {
    raise(PyExc_RuntimeError,
          std::string(name) + " expects floating point dtypes, got: " + scalar_type_name(dtype));
  }
  return {*length, dtype, std::move(label)};
}

bool required_bool(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  std::optional<bool> v = bool_arg(op, args, kwargs, pos, name);
  if (!v) throw missing(op, name);
  return *v;
}

// The window of the values `make(double* out)` computes, or the meta
// result; length 1 is [1] and length 0 empty whatever the window.
template <class F>
PyRef build_window(std::string_view op, const WindowCall& call, F&& make) {
  std::vector<std::size_t> shape{static_cast<std::size_t>(call.length)};
  if (is_meta_label(call.label)) return meta_result(shape, call.dtype);
  ondrel::Device device = engine_device_of(call.label);
  ondrel::DType storage =
      dtype::PyDtype::storage(dtype::TorchDType(static_cast<dtype::TorchDType::Code>(call.dtype)), op);
  std::size_t nbytes = checked_nbytes(shape, tag::kFloat64);
  Tensor t = allocating(nbytes, [&] {
    if (call.length == 1) return ew::ok(op, Tensor::ones_impl(ondrel::Shape(shape), storage, device, false));
    if (call.length == 0) return ew::ok(op, Tensor::zeros_impl(ondrel::Shape(shape), storage, device, false));
    ondrel::HostVec<double> v(shape[0], 0.0);
    make(v.data());
    return host_result(op, red::host_tensor<double>(op, std::move(v), shape), call.dtype, device);
  });
  return finish(std::move(t), call.dtype);
}

// The selector of the form with the `periodic` argument.
constexpr uint32_t kPeriodicForm = 1;

PyRef hann_window_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  bool periodic_form = sel == kPeriodicForm;
  bool periodic = periodic_form ? required_bool(op, args, kwargs, 1, "periodic") : true;
  WindowCall call = bind_window(op, "hann_window", args, kwargs, periodic_form ? 2 : 1);
  return build_window(op, call, [&](double* v) {
    ondrel::cpu::hann_window_values(call.length, periodic, float_narrower(call.dtype), v);
  });
}

// kaiser_window.default (sel 0), .periodic (sel 1), .beta (sel 2).
PyRef kaiser_window(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  Py_ssize_t dtype_pos = sel == 0 ? 1 : sel == 1 ? 2 : 3;
  bool periodic = sel == 0 ? true : required_bool(op, args, kwargs, 1, "periodic");
  double beta = 12.0;
  if (sel == 2) {
    ScalarArg b = scalar_arg(op, args, kwargs, 2, "beta");
    if (std::holds_alternative<std::monostate>(b)) throw missing(op, "beta");
    beta = std::holds_alternative<int64_t>(b) ? static_cast<double>(std::get<int64_t>(b)) : std::get<double>(b);
  }
  WindowCall call = bind_window(op, "kaiser_window", args, kwargs, dtype_pos);
  // float64 rounds nothing and evaluates i0 in double; every other dtype
  // rounds each step to float32 and evaluates i0 in float32.
  const bool wide = call.dtype == tag::kFloat64;
  return build_window(op, call, [&](double* v) {
    ondrel::cpu::kaiser_window_values(
        call.length, periodic, beta, wide ? +[](double x) { return x; } : +[](double x) { return static_cast<double>(static_cast<float>(x)); },
        wide ? +[](double x) { return i0_at(tag::kFloat64, x); } : +[](double x) { return i0_at(tag::kFloat32, x); }, v);
  });
}

}  // namespace

std::span<const OpRow> window_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.hann_window.default", .fn = hann_window_default},
      {.key = "aten.hann_window.periodic", .fn = hann_window_default, .sel = kPeriodicForm},
      {.key = "aten.kaiser_window.default", .fn = kaiser_window, .sel = 0},
      {.key = "aten.kaiser_window.periodic", .fn = kaiser_window, .sel = 1},
      {.key = "aten.kaiser_window.beta", .fn = kaiser_window, .sel = 2},
  };
  return kRows;
}

}  // namespace torch_c::aten
