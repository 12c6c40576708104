// Shared routines of the reduction files; each file declares its own operator rows.
#include <algorithm>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/reductions/reduce_support.hpp"
#include "tensor/reduced.hpp"

namespace torch_c::aten {

namespace red {

// Squeezes from the highest dim down so the remaining indices stay valid: [1, 5, 1] with dims {0,
// 2} becomes [1, 5], then [5]. The list is taken by value, so the caller's order is untouched.
ondrel::Tensor squeeze_desc(std::string_view op, ondrel::Tensor t, std::vector<std::size_t> dims) {
  std::sort(dims.begin(), dims.end());
  for (auto it = dims.rbegin(); it != dims.rend(); ++it) t = ok(op, t.squeeze(*it));
  return t;
}

// Gives contiguous CPU data in one of two types: F64 stays F64 and everything else becomes F32,
// where integers beyond 2^24 may be rounded.
ondrel::Tensor host_compute_copy(std::string_view op, const ondrel::Tensor& t) {
  ondrel::Tensor x = t;
  if (!x.device().is_cpu()) x = ok(op, x.to_device(ondrel::Device::cpu()));
  ondrel::DType want = x.dtype() == ondrel::DType::F64 ? ondrel::DType::F64 : ondrel::DType::F32;
  return ok(op, ok(op, reduced::to_dtype(x, want)).contiguous());
}

// Integers are widened to double, exact up to 2^53. An argument holding neither an integer nor a
// float is reported as missing.
double required_number(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  ScalarArg v = scalar_arg(op, args, kwargs, pos, name);
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto* f = std::get_if<double>(&v)) return *f;
  throw missing(op, name);
}

void refuse_dtype(const char* kernel, Tag t) {
  err::raise(err::not_implemented("\"" + std::string(kernel) + "\" not implemented for '" + scalar_type_name(t) + "'"));
}

void refuse_empty_normalized_shape(const std::vector<int64_t>& ns) {
  if (ns.empty())
    raise(PyExc_RuntimeError,
          "Expected normalized_shape to be at least 1-dimensional, i.e., containing at least one element, but got "
          "normalized_shape = []");
}

// The separator precedes every entry but the first: {2, 3} gives "[2, 3]" and an empty list "[]".
std::string bracketed(const std::vector<std::size_t>& dims) {
  std::string s = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + "]";
}

std::string bracketed(const std::vector<int64_t>& dims) { return python_list(dims); }

// PyTuple_Pack takes its own references, so both handles can release theirs on return.
PyRef pair_result(PyRef a, PyRef b) {
  PyRef pa = tensor::promote(std::move(a));
  PyRef pb = tensor::promote(std::move(b));
  return PyRef::checked(PyTuple_Pack(2, pa.get(), pb.get()));
}

}  // namespace red

}  // namespace torch_c::aten
