// Small helpers the elementwise operator families share: engine results
// under the operator's label, dtype tags of tensor objects, storage types,
// the floating result rule and scalar reads.
#pragma once
#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/dtype_tags.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/dispatch/tensor_tag.hpp"
#include "objects/dtype.hpp"
#include "python/err.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten::ew {

// The value, or the engine error as RuntimeError "{label}: ondrel: {}".
template <class T>
T ok(std::string_view label, ondrel::Result<T> r) {
  if (!r.ok()) err::raise(err::ondrel_err(label, std::move(r).error()));
  return std::move(r).value();
}

// The tensor in host memory for an engine CPU kernel (itself on the CPU).
inline ondrel::Tensor on_host(std::string_view label, const ondrel::Tensor& t) {
  return t.device().is_cpu() ? t : ok(label, t.to_device(ondrel::Device::cpu()));
}
// A CPU kernel's result moved to `device` (itself for the CPU).
inline ondrel::Tensor placed(std::string_view label, ondrel::Tensor t, const ondrel::Device& device) {
  return device.is_cpu() ? t : ok(label, t.to_device(device));
}

using aten::storage_of;
using aten::tag_of;
using aten::tag_of_object;
using aten::torch_dtype;

inline Tag default_float() { return static_cast<Tag>(dtype::default_float().code()); }

// A floating dtype keeps itself; every other gets the default float dtype.
inline Tag float_result(Tag t) { return is_float_kind(t) ? t : default_float(); }

inline bool is_reduced(ondrel::DType d) { return d == ondrel::DType::BF16 || d == ondrel::DType::F16; }

inline bool is_int_storage(ondrel::DType d) {
  switch (d) {
    case ondrel::DType::U8:
    case ondrel::DType::U32:
    case ondrel::DType::I16:
    case ondrel::DType::I8:
    case ondrel::DType::I32:
    case ondrel::DType::I64: return true;
    default: return false;
  }
}

inline double scalar_f64(const ScalarArg& s) {
  if (auto* i = std::get_if<int64_t>(&s)) return static_cast<double>(*i);
  return std::get<double>(s);
}

inline bool has_value(const ScalarArg& s) { return !std::holds_alternative<std::monostate>(s); }
inline bool is_float_scalar(const ScalarArg& s) { return std::holds_alternative<double>(s); }

// The name of the object's type ("int"); empty when it cannot be read.
inline std::string type_name(PyObject* o) {
  PyRef n = PyRef::steal(PyType_GetName(Py_TYPE(o)));
  if (!n || !PyUnicode_Check(n.get())) {
    PyErr_Clear();
    return "";
  }
  return str_of(n.get());
}

// NotImplementedError "\"{kernel}\" not implemented for '{scalar type}'"
// (ComplexFloat, UInt16: the scalar type's name, not the dtype's).
[[noreturn]] inline void kernel_refusal(std::string_view kernel, Tag t) {
  err::raise(err::not_implemented("\"" + std::string(kernel) + "\" not implemented for '" +
                                  std::string(scalar_type_name(t)) + "'"));
}

inline bool is_wide_unsigned(Tag t) { return t == tag::kUInt16 || t == tag::kUInt32 || t == tag::kUInt64; }

// Refuses a computation in uint16, uint32 or uint64 where upstream's
// `kernel` is built for none of them.
inline void refuse_wide_unsigned(std::string_view kernel, Tag t) {
  if (is_wide_unsigned(t)) kernel_refusal(kernel, t);
}

}  // namespace torch_c::aten::ew
