// Clamping with scalar bounds: clamp (and its alias clip), clamp_min,
// hardtanh and the in-place forms clamp_ and clamp_min_.
#include "aten/elementwise/clamp.hpp"

#include <cmath>
#include <string>

#include "aten/dispatch/key_lists.hpp"
#include "aten/elementwise/arith.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "ondrel/cpu_backend/unary/clamp_round.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "aten/elementwise/special.hpp"
#include "tensor/reduced.hpp"
#include "aten/meta/meta.hpp"
#include "aten/shape/memory_format.hpp"
#include "autograd/rules/rules.hpp"

namespace torch_c::aten {

using ondrel::ComparisonOp;
using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

namespace {

constexpr const char* kNoBound = "torch.clamp: At least one of 'min' or 'max' must not be None";

// Complex numbers have no order: every clamp refuses them once its bounds are read.
void refuse_complex(Tag input) {
  if (is_complex(input)) raise(PyExc_NotImplementedError, "clamp is not supported for complex types");
}

// Each scalar bound must fit the type the clamp computes in: upstream's
// conversion lets an integer wrap into an unsigned type only within the
// type's magnitude, and refuses a float beyond a floating type's range.
// A NaN bound of a floating clamp makes every element NaN: the other bound
// is never converted, so it is not checked.
void check_bounds_fit(Tag result, const ScalarArg& lo, const ScalarArg& hi) {
  if (convert_unchecked(result, false)) return;
  auto is_nan = [](const ScalarArg& b) { return ew::is_float_scalar(b) && std::isnan(std::get<double>(b)); };
  if (is_float_kind(result) && (is_nan(lo) || is_nan(hi))) return;
  for (const ScalarArg* b : {&lo, &hi}) {
    bool fits = true;
    if (const auto* i = std::get_if<int64_t>(b)) fits = int_fits(*i, result);
    else if (const auto* d = std::get_if<double>(b)) fits = double_fits(*d, result);
    if (!fits)
      raise(PyExc_RuntimeError, std::string("value cannot be converted to type ") + c10_name(result) +
                                    " without overflow");
  }
}

// Upstream's kernel of a clamp by scalar bounds: one bound takes its own.
const char* one_sided_kernel(const ScalarArg& lo, const ScalarArg& hi) {
  if (!ew::has_value(hi)) return kClampMinKernel;
  return ew::has_value(lo) ? kClampKernel : "clamp_max_scalar_cpu";
}

bool exact_bool(PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  PyRef o = optional(args, kwargs, pos, name);
  return o && PyBool_Check(o.get());
}

}  // namespace

Tag clamp_result_tag(const char* bool_kernel, PyObject* args, PyObject* kwargs, Tag input, const ScalarArg& lo,
                     const ScalarArg& hi) {
  if (!ew::has_value(lo) && !ew::has_value(hi)) raise(PyExc_RuntimeError, kNoBound);
  refuse_complex(input);
  bool float_bound = ew::is_float_scalar(lo) || ew::is_float_scalar(hi);
  if (input == tag::kBool) {
    bool all_bool = (!ew::has_value(lo) || exact_bool(args, kwargs, 1, "min")) &&
                    (!ew::has_value(hi) || exact_bool(args, kwargs, 2, "max"));
    if (all_bool) ew::kernel_refusal(bool_kernel, tag::kBool);
    return float_bound ? ew::default_float() : tag::kInt64;
  }
  return float_bound && !is_float_kind(input) ? ew::default_float() : input;
}

Tensor clamp_values(std::string_view label, const Tensor& input, Tag result, const ScalarArg& lo, const ScalarArg& hi) {
  bool floating = is_float_kind(result);
  auto bound = [&](const Tensor& x, const ScalarArg& b, bool lower) {
    if (floating) {
      double v = ew::scalar_f64(b);
      return ew::ok(label, lower ? x.maximum(v) : x.minimum(v));
    }
    int64_t v = std::get<int64_t>(b);
    return ew::ok(label, lower ? x.maximum(v) : x.minimum(v));
  };
  // A NaN bound makes every element NaN.
  auto is_nan = [](const ScalarArg& b) { return ew::is_float_scalar(b) && std::isnan(std::get<double>(b)); };
  if (floating && (is_nan(lo) || is_nan(hi))) return nan_shaped_like(label, input, result);
  if (floating) {
    // One pass with the engine's maximum and minimum rules (a NaN element
    // stays NaN), the bounds in the element type.
    std::optional<double> l, h;
    if (ew::has_value(lo)) l = ew::scalar_f64(lo);
    if (ew::has_value(hi)) h = ew::scalar_f64(hi);
    if (auto r = ondrel::cpu::clamp_map(input, l, h)) return std::move(*r);
  }
  Tensor x = input;
  if (ew::has_value(lo)) x = bound(x, lo, true);
  if (ew::has_value(hi)) x = bound(x, hi, false);
  if (floating && !input.device().is_cpu()) {
    Tensor nan = ew::ok(label, input.cmp(input, ComparisonOp::NotEqual));
    x = ew::ok(label, nan.where_cond(input, x));
  }
  return x;
}

namespace {

// A bound, converted to the tensor's dtype with a range check.
ScalarArg bound(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name, Tag own) {
  return scalar_meeting(op, args, kwargs, pos, name, own, Meeting::Checked);
}

PyRef clamp_common(std::string_view op, PyObject* args, PyObject* kwargs, const ScalarArg& lo, const ScalarArg& hi) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const char* kernel = one_sided_kernel(lo, hi);
  Tag result = clamp_result_tag(kernel, args, kwargs, ew::tag_of(self), lo, hi);
  ew::refuse_wide_unsigned(kernel, result);
  check_bounds_fit(result, lo, hi);
  DType storage = ew::storage_of(op, result);
  Tensor x = ew::ok(op, reduced::to_dtype(self.tensor(), storage));
  return finish(clamp_values(op, x, result, lo, hi), result);
}

PyRef clamp_default(std::string_view, PyObject* args, PyObject* kwargs, uint32_t) {
  constexpr std::string_view op = keys::clamp;
  const Tag own = ew::tag_of(tensor_arg(op, args, kwargs, 0, "self"));
  // Both bounds are read before either is converted: an int beyond the
  // uint64 range in either is refused first.
  for (const Slot s : {Slot{1, "min"}, Slot{2, "max"}})
    if (PyRef b = optional(args, kwargs, s.pos, s.name)) unsigned_int(b.get());
  ScalarArg lo = bound(op, args, kwargs, 1, "min", own);
  ScalarArg hi = bound(op, args, kwargs, 2, "max", own);
  return clamp_common(op, args, kwargs, lo, hi);
}

ScalarArg required_min(std::string_view op, PyObject* args, PyObject* kwargs, Tag own) {
  ScalarArg lo = bound(op, args, kwargs, 1, "min", own);
  if (!ew::has_value(lo)) throw missing(op, "min");
  return lo;
}

PyRef clamp_min_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  const Tag own = ew::tag_of(tensor_arg(op, args, kwargs, 0, "self"));
  ScalarArg lo = required_min(op, args, kwargs, own);
  return clamp_common(op, args, kwargs, lo, std::monostate{});
}

// hardtanh keeps the input's dtype. For integer inputs each bound is first
// read as an int64 (truncated toward zero; a NaN, an infinity or a value
// beyond int64 is refused), unsigned inputs then refuse negative bounds, and
// each bound must fit the input's dtype.
PyRef hardtanh_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag t = ew::tag_of(self);
  // A complex input is refused before its bounds are read (they would be
  // read as an integer input's).
  refuse_complex(t);
  const bool floating = is_float_kind(t);
  auto read = [&](Py_ssize_t pos, std::string_view name, double fallback) -> ScalarArg {
    ScalarArg b = floating ? bound(op, args, kwargs, pos, name, t) : scalar_arg(op, args, kwargs, pos, name);
    return ew::has_value(b) ? b : ScalarArg{fallback};
  };
  ScalarArg lo = read(1, "min_val", -1.0);
  ScalarArg hi = read(2, "max_val", 1.0);
  if (t == tag::kBool) raise(PyExc_RuntimeError, "Bool inputs not supported for hardtanh");
  if (!floating) {
    auto as_int64 = [](const ScalarArg& b) -> int64_t {
      if (const auto* d = std::get_if<double>(&b)) {
        if (!(*d >= -9223372036854775808.0 && *d < 9223372036854775808.0)) conversion_overflow(tag::kInt64);
        return static_cast<int64_t>(std::trunc(*d));
      }
      return std::get<int64_t>(b);
    };
    lo = as_int64(lo);
    hi = as_int64(hi);
    bool is_unsigned = t == tag::kUInt8 || t == tag::kUInt16 || t == tag::kUInt32 || t == tag::kUInt64;
    if (is_unsigned && (std::get<int64_t>(lo) < 0 || std::get<int64_t>(hi) < 0))
      raise(PyExc_RuntimeError, "cannot do hardtanh on an unsigned type with negative limits");
  }
  check_bounds_fit(t, lo, hi);
  ew::storage_of(op, t);
  // The result is laid out as a clone of the input is (upstream allocates it
  // like the input rather than by the element-wise rule): a dense input's
  // strides are kept, a size-1 dimension's too.
  if (self.tensor().elem_count() == 0) return finish(format_copy(op, self.tensor(), MemoryFormat::Preserve), t);
  return finish(in_input_layout(op, clamp_values(op, self.tensor(), t, lo, hi), self.tensor()), t);
}

// The receiver's element type as upstream's message spells it.
const char* cpp_type_name(Tag t) {
  switch (t) {
    case tag::kBool: return "bool";
    case tag::kUInt8: return "unsigned char";
    case tag::kInt8: return "signed char";
    case tag::kInt16: return "short int";
    case tag::kInt32: return "int";
    case tag::kInt64: return "long int";
    case tag::kUInt16: return "unsigned short";
    case tag::kUInt32: return "unsigned int";
    case tag::kUInt64: return "unsigned long";
    default: return c10_name(t);
  }
}

[[noreturn]] void cast_refusal(const char* from, Tag to) {
  raise(PyExc_RuntimeError,
        std::string("result type ") + from + " can't be cast to the desired output type " + cpp_type_name(to));
}

PyRef clamp_into(std::string_view op, PyRef receiver, Tag own, const ScalarArg& lo, const ScalarArg& hi) {
  check_bounds_fit(own, lo, hi);
  Tensor r = clamp_values(op, tensor::borrow(receiver.get())->tensor(), own, lo, hi);
  write_back(op, receiver.get(), PyTensorBase::new_(std::move(r)));
  return receiver;
}

PyRef clamp_inplace_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  Tag own = ew::tag_of_object(receiver.get());
  ScalarArg lo = bound(op, args, kwargs, 1, "min", own);
  ScalarArg hi = bound(op, args, kwargs, 2, "max", own);
  if (!ew::has_value(lo) && !ew::has_value(hi)) raise(PyExc_RuntimeError, kNoBound);
  refuse_complex(own);
  bool float_bound = ew::is_float_scalar(lo) || ew::is_float_scalar(hi);
  if (!is_float_kind(own)) {
    if (own == tag::kBool) {
      // Bool bounds alone reach the kernel, which has no bool.
      if ((!ew::has_value(lo) || exact_bool(args, kwargs, 1, "min")) &&
          (!ew::has_value(hi) || exact_bool(args, kwargs, 2, "max")))
        ew::kernel_refusal(one_sided_kernel(lo, hi), tag::kBool);
      cast_refusal(float_bound ? "Float" : "Long", own);
    }
    if (float_bound) cast_refusal("Float", own);
  }
  ew::refuse_wide_unsigned(one_sided_kernel(lo, hi), own);
  return clamp_into(op, std::move(receiver), own, lo, hi);
}

PyRef clamp_min_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  Tag own = ew::tag_of_object(receiver.get());
  ScalarArg lo = required_min(op, args, kwargs, own);
  refuse_complex(own);
  bool float_bound = ew::is_float_scalar(lo);
  if (!is_float_kind(own)) {
    if (own == tag::kBool) {
      if (exact_bool(args, kwargs, 1, "min")) ew::kernel_refusal(kClampMinKernel, tag::kBool);
      cast_refusal(float_bound ? "Float" : "Long", own);
    }
    if (float_bound) cast_refusal("Float", own);
  }
  ew::refuse_wide_unsigned(kClampMinKernel, own);
  return clamp_into(op, std::move(receiver), own, lo, std::monostate{});
}

}  // namespace

std::span<const OpRow> clamp_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.clamp.default", .fn = clamp_default, .meta = MetaStride::Elementwise, .float8 = "clamp_scalar_cpu", .rule = autograd::clamp_rule, .reads = autograd::Reads::Operands, .meta_kernel = meta::kernel::clamp,
        .grad_fn = "ClampBackward1"},
      {.key = "aten.clip.default", .fn = clamp_default, .meta = MetaStride::Elementwise, .rule = autograd::clamp_rule,
        .reads = autograd::Reads::Operands, .meta_kernel = meta::kernel::clamp, .grad_fn = "ClampBackward1"},
      {.key = "aten.clamp_min.default", .fn = clamp_min_default,
        .meta = MetaStride::Elementwise, .float8 = "clamp_min_scalar_cpu", .rule = autograd::clamp_rule, .reads = autograd::Reads::Operands,
        .meta_kernel = meta::kernel::clamp_min},
      {.key = "aten.hardtanh.default", .fn = hardtanh_default, .meta = MetaStride::Elementwise, .float8 = "clamp_scalar_cpu"},
      {.key = "aten.clamp_.default", .fn = clamp_inplace_default, .float8 = "clamp_scalar_cpu", .out_of_place = keys::clamp,
        .grad_fn = "ClampBackward1"},
      {.key = "aten.clamp_min_.default", .fn = clamp_min_inplace, .float8 = "clamp_min_scalar_cpu", .out_of_place = keys::clamp_min},
  };
  return kRows;
}

}  // namespace torch_c::aten
