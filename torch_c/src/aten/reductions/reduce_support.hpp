// What the reduction, normalisation and loss handlers share: engine results
// raised under the operator key, dtype tags of operands, storage types, and
// the registration of each of their files.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aten/dispatch/dtype_tags.hpp"
#include "aten/dispatch/tensor_tag.hpp"
#include "aten/dispatch/op_table.hpp"
#include "objects/dtype.hpp"
#include "python/err.hpp"
#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/panic.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten::red {

// The value, or the engine error raised as "{op}: ondrel: {}".
template <class T>
T ok(std::string_view op, ondrel::Result<T> r) {
  if (!r.ok()) err::raise(err::ondrel_err(op, std::move(r).error()));
  return std::move(r).value();
}

inline void ok(std::string_view op, ondrel::Status s) {
  if (!s.ok()) err::raise(err::ondrel_err(op, std::move(s).error()));
}

inline bool is_half(ondrel::DType d) { return d == ondrel::DType::BF16 || d == ondrel::DType::F16; }

// Removes the listed dims (any order, no repeats) from the highest to the lowest.
ondrel::Tensor squeeze_desc(std::string_view op, ondrel::Tensor t, std::vector<std::size_t> dims);

// A 2-tuple of two result objects, each re-classed.
PyRef pair_result(PyRef a, PyRef b);


}  // namespace torch_c::aten::red

namespace torch_c::aten::red {

// Calls f(T{}) with the host type of a plain numeric element type (U8, U32,
// I8, I16, I32, I64, F32, F64); false for any other type.
template <class F>
bool visit_numeric(ondrel::DType d, F&& f) {
  switch (d) {
    case ondrel::DType::U8: f(uint8_t{}); return true;
    case ondrel::DType::U32: f(uint32_t{}); return true;
    case ondrel::DType::I8: f(int8_t{}); return true;
    case ondrel::DType::I16: f(int16_t{}); return true;
    case ondrel::DType::I32: f(int32_t{}); return true;
    case ondrel::DType::I64: f(int64_t{}); return true;
    case ondrel::DType::F32: f(float{}); return true;
    case ondrel::DType::F64: f(double{}); return true;
    default: return false;
  }
}

// Calls f(span) over the elements of a contiguous CPU tensor of host type T,
// under its storage's read lock.
template <ondrel::HostElement T, class F>
void with_elements(std::string_view op, const ondrel::Tensor& t, F&& f) {
  ondrel::StorageReadGuard guard = t.storage();
  const ondrel::CpuStorage* cpu = guard->as_cpu();
  auto range = t.layout().contiguous_offsets();
  if (!cpu || !range) ondrel::panic("torch._C shim: host elements of a non-contiguous or non-CPU tensor");
  std::span<const T> s = ok(op, cpu->as_slice<T>());
  if (range->second > s.size()) ondrel::panic("torch._C shim: a view reaches past its storage");
  f(s.subspan(range->first, range->second - range->first));
}

// A CPU tensor over a host vector of its own element type (no copy).
template <ondrel::HostElement T>
ondrel::Tensor host_tensor(std::string_view op, ondrel::HostVec<T> v, std::vector<std::size_t> shape) {
  return ok(op, ondrel::Tensor::from_vec_impl(std::move(v), ondrel::Shape(std::move(shape)), ondrel::Device::cpu(), false));
}

// (outer, size, inner) of a row-major shape around one dimension.
struct Lanes {
  std::size_t outer = 1, n = 1, inner = 1;
};
inline Lanes lanes_of(const std::vector<std::size_t>& dims, std::size_t d) {
  Lanes l;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i < d) l.outer *= dims[i];
    else if (i == d) l.n = dims[i];
    else l.inner *= dims[i];
  }
  return l;
}

}  // namespace torch_c::aten::red

namespace torch_c::aten::red {

// The values of a floating tensor as a contiguous CPU tensor of its compute
// type: F64 stays F64, every other floating type is widened to F32.
ondrel::Tensor host_compute_copy(std::string_view op, const ondrel::Tensor& t);

// The float dtypes the normalisation and loss handlers accept.
inline bool accepted_float(Tag t) { return is_float_kind(t); }

// A required number argument as a 64-bit float (an int is converted).
double required_number(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name);

// NotImplementedError "\"{kernel}\" not implemented for '{ScalarType}'".
[[noreturn]] void refuse_dtype(const char* kernel, Tag t);

// RuntimeError of an empty normalized_shape.
void refuse_empty_normalized_shape(const std::vector<int64_t>& ns);

// "[2, 3]".
std::string bracketed(const std::vector<std::size_t>& dims);
std::string bracketed(const std::vector<int64_t>& dims);

}  // namespace torch_c::aten::red
