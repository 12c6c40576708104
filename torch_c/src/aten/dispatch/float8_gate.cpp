#include "aten/dispatch/float8_gate.hpp"

#include <optional>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/promotion.hpp"
#include "aten/dispatch/tensor_tag.hpp"
#include "aten/dispatch/scans.hpp"
#include "python/err.hpp"

namespace torch_c::aten {
namespace {

// Reads an argument for one of the float8 gates; a failure to read it is
// left for the handler to report.
template <class F>
auto float8_quietly(F&& f) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (...) {
    PyErr_Clear();
    return std::nullopt;
  }
}

std::optional<double> float8_scalar_value(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                                          const char* name) {
  auto s = float8_quietly([&] { return scalar_arg(op, args, kwargs, pos, name); });
  if (!s) return std::nullopt;
  if (auto* i = std::get_if<int64_t>(&*s)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&*s)) return *d;
  return std::nullopt;
}

// Whether `other` (position 1) is a zero-dimensional tensor.
bool zero_dim_other(PyObject* args, PyObject* kwargs) {
  PyRef o = optional(args, kwargs, 1, "other");
  return o && tensor::is_tensor(o.get()) && tensor::borrow(o.get())->dims().empty();
}

// A float8 tensor and a tensor of another dtype that are both of dimensions,
// or both zero-dimensional, meet in the promotion, which refuses float8 (the
// in-place forms too, whose result keeps the receiver's dtype); a
// zero-dimensional one beside one with dimensions takes no part in it.
void float8_mixed_refusal(PyObject* args, PyObject* kwargs) {
  PyRef a = optional(args, kwargs, 0, "self");
  PyRef b = optional(args, kwargs, 1, "other");
  if (!a || !b || !tensor::is_tensor(a.get()) || !tensor::is_tensor(b.get())) return;
  if (tensor::borrow(a.get())->dims().empty() != tensor::borrow(b.get())->dims().empty()) return;
  const Tag ta = tag_of_object(a.get()), tb = tag_of_object(b.get());
  if (ta != tb) float8_promotion_refusal(ta, tb);
}

}  // namespace

void float8_refusal(std::string_view kernel) {
  err::raise(err::not_implemented("\"" + std::string(kernel) + "\" not implemented for 'Float8_e4m3fn'"));
}

void float8_pow_scalar(std::string_view op, PyObject* args, PyObject* kwargs, const OperandScan& scan) {
  auto v = float8_scalar_value(op, args, kwargs, 0, "self");
  if (v && *v != 1.0 && scan.float8_only_floats()) float8_refusal("pow");
}

void float8_pow_tensor_scalar(std::string_view op, PyObject* args, PyObject* kwargs, const OperandScan& scan) {
  auto v = float8_scalar_value(op, args, kwargs, 1, "exponent");
  if (v && *v != 0.0 && *v != 1.0 && scan.float8_only_floats()) float8_refusal("pow");
}

void float8_mul_tensor(std::string_view, PyObject* args, PyObject* kwargs, const OperandScan& scan) {
  float8_mixed_refusal(args, kwargs);
  if (zero_dim_other(args, kwargs) && scan.float8_only_floats()) float8_refusal("mul_cpu_reduced_float");
}

void float8_div_tensor(std::string_view, PyObject* args, PyObject* kwargs, const OperandScan& scan) {
  float8_mixed_refusal(args, kwargs);
  if (scan.float8_only_floats()) float8_refusal(zero_dim_other(args, kwargs) ? "div_cpu_reduced_float" : "div_cpu");
}

void float8_matmul(std::string_view, PyObject*, PyObject*, const OperandScan& scan) {
  if (!scan.float8_only_floats()) return;
  if (scan.direct_seen && scan.direct_one_dim) float8_refusal("dot");
}

void float8_adaptive_avg_pool1d(std::string_view op, PyObject* args, PyObject* kwargs, const OperandScan& scan) {
  if (!scan.float8_only_floats()) return;
  auto size = float8_quietly([&] { return shape_arg(op, args, kwargs, 1, "output_size"); });
  if (size && !size->empty()) {
    if ((*size)[0] == 1) float8_refusal("sum_cpu");
    if ((*size)[0] != 0) float8_refusal("adaptive_avg_pool2d");
  }
}

}  // namespace torch_c::aten
