// Raw tensor bytes (little-endian elements, row-major, no header) and host
// values: to_le_bytes / from_le_bytes, the byte module functions, tolist and
// _has_storage.
#include <bit>
#include <cstring>
#include <string>

#include "err.hpp"
#include "reduced.hpp"
#include "tensor.hpp"
#include "tensor_internal.hpp"
#include "tensor_util.hpp"

namespace torch_c::tensor {
namespace {

using ondrel::DType;

// Copies tensor elements out as raw bytes or Python values, and builds tensors from raw bytes.
// Reads go through host_elements, which gives a view's elements in row-major order whatever its
// strides, with the element type picked by a switch on the storage dtype. Engine failures travel
// as a Result out of an immediately called lambda and are raised after it with a label. For tolist
// the values are first made as one flat list, which nest then shapes by the dims.
template <class T>
void append_le(std::vector<uint8_t>& out, const std::vector<T>& v) {
  // The old size is where the new bytes start: two floats appended to 3 bytes go to offset 3 and
  // leave 11 bytes.
  const std::size_t at = out.size();
  out.resize(at + v.size() * sizeof(T));
  // The host is little-endian on every target this module is built for.
  static_assert(std::endian::native == std::endian::little);
  // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!v.empty()) std::memcpy(out.data() + at, v.data(), v.size() * sizeof(T));
}

template <class T>
ondrel::Result<std::vector<uint8_t>> le_bytes_of(const ondrel::Tensor& t) {
  std::vector<T> v = ONDREL_TRY(host_elements<T>(t));
  std::vector<uint8_t> out;
  out.reserve(v.size() * sizeof(T));
  append_le(out, v);
  return out;
}

// Returns a borrowed reference, kept alive by the caller's args or kwargs. The part of `fmt` after
// the colon is the function name Python puts in its argument errors.
PyObject* one_value(PyObject* args, PyObject* kwargs, const char* fmt) {
  static const char* kw[] = {"value", nullptr};
  PyObject* v = nullptr;
  // Python has already set the exception here, so the throw carries no message of its own.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, fmt, const_cast<char**>(kw), &v)) throw PyErrSet{};
  return v;
}

void require_tensor_value(PyObject* v, const char* label) {
  if (!is_tensor(v))
    err::raise(err::not_implemented(std::string(label) + " in torch._C shim: expected a tensor, got " + type_name(v)));
}

PyRef bytes_object(const std::vector<uint8_t>& b) {
  return PyRef::checked(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}

// Nests a flat list of new references by dims (row-major); consumes none of them.
PyRef nest(std::span<const PyRef> objs, std::span<const std::size_t> dims) {
  // No dims left means a single value. The reference is copied, so `objs` keeps its own.
  if (dims.empty()) return objs[0];
  // The number of values under one index of the first dimension: for dims [2, 3, 4] it is 12, so
  // item 1 starts at value 12.
  std::size_t block = 1;
  for (std::size_t k = 1; k < dims.size(); ++k) block *= dims[k];
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(dims[0])));
  for (std::size_t j = 0; j < dims[0]; ++j) {
    // A zero in the later dims makes block 0 and each slice empty: dims [2, 0] give [[], []]. With
    // a first dim of 0 the loop does not run and the list stays empty.
    PyRef item = nest(objs.subspan(std::min(j * block, objs.size()), block == 0 ? 0 : block), dims.subspan(1));
    // PyList_SetItem steals the reference, so the item gives up its ownership here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(j), item.release());
  }
  return list;
}

// `make` turns one element into a new Python reference. The result is flat and row-major, the
// order nest expects.
template <class T, class Make>
ondrel::Result<std::vector<PyRef>> py_values(const ondrel::Tensor& t, Make make) {
  std::vector<T> v = ONDREL_TRY(host_elements<T>(t));
  std::vector<PyRef> out;
  out.reserve(v.size());
  for (const T& x : v) out.push_back(make(x));
  return out;
}

}  // namespace

// Goes by the storage dtype and not by the torch tag, so a bool tensor held as U8 gives one byte
// per element.
std::vector<uint8_t> to_le_bytes(std::string_view label, const ondrel::Tensor& t) {
  ondrel::Result<std::vector<uint8_t>> r = [&]() -> ondrel::Result<std::vector<uint8_t>> {
    switch (t.dtype()) {
      case DType::U8: return le_bytes_of<uint8_t>(t);
      case DType::U32: return le_bytes_of<uint32_t>(t);
      case DType::I16: return le_bytes_of<int16_t>(t);
      case DType::I8: return le_bytes_of<int8_t>(t);
      case DType::I32: return le_bytes_of<int32_t>(t);
      case DType::I64: return le_bytes_of<int64_t>(t);
      case DType::F32: return le_bytes_of<float>(t);
      case DType::F64: return le_bytes_of<double>(t);
      // This refusal is raised straight out of the lambda and does not pass through `r`.
      default:
        err::raise(err::not_implemented(
            std::string(label) + ": torch._C shim cannot read the raw bytes of ondrel dtype " +
            ondrel::dtype_debug_name(t.dtype()) +
            ". Reaching the bit pattern of these float types would need a 16-bit float library that this module does "
            "not use here (see tensor::to_le_bytes). Reading a checkpoint *into* this dtype goes the other way, "
            "through `from_le_bytes`, and works"));
    }
  }();
  if (!r.ok()) err::raise(err::ondrel_err(label, std::move(r).error()));
  return std::move(r).value();
}

PyTensorBase from_le_bytes(std::string_view label, std::span<const uint8_t> bytes, std::span<const std::size_t> dims,
                           TorchDType tag) {
  ondrel::Shape shape = ondrel::Shape::from_dims(dims);
  // Bool has its own path because its elements are stored as U8 and must be 0 or 1: the input
  // bytes 0, 2, 255 become 0, 1, 1. A plain raw copy would keep the 2 and the 255.
  if (tag == TorchDType::Bool) {
    ondrel::HostVec<uint8_t> v(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) v[i] = bytes[i] ? 1 : 0;
    ondrel::Result<ondrel::Tensor> t =
        ondrel::Tensor::from_vec_impl(std::move(v), std::move(shape), ondrel::Device::cpu(), false);
    if (!t.ok()) err::raise(err::ondrel_err(label, std::move(t).error()));
    return PyTensorBase::boolean(std::move(t).value());
  }
  // Empty when the engine has no storage type for the tag; the call is then refused before the
  // bytes are read.
  std::optional<DType> et = tag.storage_type();
  if (!et)
    err::raise(err::not_implemented(std::string(label) + ": dtype not storable by the ondrel backend in torch._C shim: torch." +
                                    std::string(tag.name())));
  ondrel::Result<ondrel::Tensor> t = ondrel::Tensor::from_raw_buffer(bytes, *et, dims, ondrel::Device::cpu());
  if (!t.ok()) err::raise(err::ondrel_err(label, std::move(t).error()));
  return PyTensorBase::new_(std::move(t).value());
}

PyObject* fn_shim_tensor_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    PyObject* v = one_value(args, kwargs, "O:_shim_tensor_bytes");
    const char* label = "torch._C._shim_tensor_bytes";
    require_tensor_value(v, label);
    // Held until the bytes object is built, since b->tensor() is a reference into the borrowed
    // object.
    SharedBorrow b = borrow(v);
    return bytes_object(to_le_bytes(label, b->tensor()));
  });
}

// Works in three steps: refuse integer storage, gather the view into a flat tensor of its own
// type, then convert once to F16 and write out each element's bits.
PyObject* fn_shim_f16_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    PyObject* v = one_value(args, kwargs, "O:_shim_f16_bytes");
    const char* label = "torch._C._shim_f16_bytes";
    require_tensor_value(v, label);
    SharedBorrow b = borrow(v);
    const ondrel::Tensor& t = b->tensor();
    switch (t.dtype()) {
      // Bool tensors are caught here too, through their U8 storage; the message names the torch
      // dtype so that the caller sees bool and not the storage type.
      case DType::U8: case DType::U32: case DType::I16: case DType::I8: case DType::I32: case DType::I64:
        err::raise(err::not_implemented(
            std::string(label) + ": torch._C shim will not reinterpret a torch." + std::string(b->dtype().name()) +
            " tensor as float16 bytes. This is the encoder for an f16 device blob; an integer or boolean tensor has "
            "to be converted deliberately, by the caller, so that the conversion is visible where it is decided"));
      default:
        break;
    }
    ondrel::Result<std::vector<uint8_t>> r = [&]() -> ondrel::Result<std::vector<uint8_t>> {
      ondrel::Tensor flat = t;
      // A contiguous rank 1 tensor goes to the conversion as it is. Anything else is flattened: a
      // transposed 2x3 view becomes 6 elements in row-major order, and a rank 0 tensor becomes 1
      // element.
      if (!t.is_contiguous() || t.rank() != 1) {
        // Gather the view in row-major order first, in its own type.
        switch (t.dtype()) {
          case DType::F32: {
            std::vector<float> v = ONDREL_TRY(host_elements<float>(t));
            // The gathered values go back to the tensor's own device with their type unchanged, so
            // the rounding to 16 bits happens once, in the conversion below.
            flat = ONDREL_TRY(ondrel::Tensor::from_vec(std::move(v), ondrel::Shape(t.elem_count()), t.device()));
            break;
          }
          case DType::F64: {
            std::vector<double> v = ONDREL_TRY(host_elements<double>(t));
            flat = ONDREL_TRY(ondrel::Tensor::from_vec(std::move(v), ondrel::Shape(t.elem_count()), t.device()));
            break;
          }
          case DType::F16: {
            std::vector<ondrel::f16> v = ONDREL_TRY(host_elements<ondrel::f16>(t));
            flat = ONDREL_TRY(ondrel::Tensor::from_vec(std::move(v), ondrel::Shape(t.elem_count()), t.device()));
            break;
          }
          case DType::BF16: {
            std::vector<ondrel::bf16> v = ONDREL_TRY(host_elements<ondrel::bf16>(t));
            flat = ONDREL_TRY(ondrel::Tensor::from_vec(std::move(v), ondrel::Shape(t.elem_count()), t.device()));
            break;
          }
          // Integer types were refused above and the other floats have their own cases, so what
          // arrives here is read as f8e4m3. Another engine dtype would need a case of its own.
          default: {
            std::vector<ondrel::f8e4m3> v = ONDREL_TRY(host_elements<ondrel::f8e4m3>(t));
            flat = ONDREL_TRY(ondrel::Tensor::from_vec(std::move(v), ondrel::Shape(t.elem_count()), t.device()));
            break;
          }
        }
      }
      ondrel::Tensor h = ONDREL_TRY(reduced::to_dtype(flat, DType::F16));
      std::vector<ondrel::f16> v = ONDREL_TRY(host_elements<ondrel::f16>(h));
      std::vector<uint8_t> out;
      out.reserve(v.size() * 2);
      for (ondrel::f16 x : v) {
        // Low byte first, whatever the host's order: 1.0 has the bits 0x3C00 and is written as 00
        // 3C.
        out.push_back(uint8_t(x.bits & 0xFF));
        out.push_back(uint8_t(x.bits >> 8));
      }
      return out;
    }();
    if (!r.ok()) err::raise(err::ondrel_err(label, std::move(r).error()));
    return bytes_object(r.value());
  });
}

PyObject* meth_tolist(PyObject* self, PyObject*) {
  return guarded([&] {
    SharedBorrow b = borrow(self);
    const ondrel::Tensor& t = b->tensor();
    const bool is_bool = b->dtype() == TorchDType::Bool;
    ondrel::Result<std::vector<PyRef>> r = [&]() -> ondrel::Result<std::vector<PyRef>> {
      // Decided by the torch tag before the dtype switch, because the U8 case would turn True and
      // False into 1 and 0.
      if (is_bool) return py_values<uint8_t>(t, [](uint8_t x) { return py_bool(x != 0); });
      switch (t.dtype()) {
        case DType::U8: return py_values<uint8_t>(t, [](uint8_t x) { return py_int(x); });
        case DType::U32: return py_values<uint32_t>(t, [](uint32_t x) { return py_int(x); });
        case DType::I16: return py_values<int16_t>(t, [](int16_t x) { return py_int(x); });
        case DType::I8: return py_values<int8_t>(t, [](int8_t x) { return py_int(x); });
        case DType::I32: return py_values<int32_t>(t, [](int32_t x) { return py_int(x); });
        case DType::I64: return py_values<int64_t>(t, [](int64_t x) { return py_int(x); });
        case DType::F64: return py_values<double>(t, [](double x) { return py_float(x); });
        // Python floats are 64-bit, so the widened value shows what was really stored: an F32 made
        // from 0.1 lists as 0.10000000149011612.
        default: {
          // Every other float type widens exactly to f64 first.
          ondrel::Tensor flat = t;
          // A strided view or a tensor on another device is first gathered into a contiguous CPU
          // tensor, so the widening to F64 runs on the CPU; Metal has no 64-bit floats.
          if (!t.is_contiguous() || !t.device().is_cpu()) {
            switch (t.dtype()) {
              case DType::F32: {
                std::vector<float> v = ONDREL_TRY(host_elements<float>(t));
                flat = ONDREL_TRY(ondrel::Tensor::from_vec(std::move(v), t.shape(), ondrel::Device::cpu()));
                break;
              }
              case DType::F16: {
                std::vector<ondrel::f16> v = ONDREL_TRY(host_elements<ondrel::f16>(t));
                flat = ONDREL_TRY(ondrel::Tensor::from_vec(std::move(v), t.shape(), ondrel::Device::cpu()));
                break;
              }
              case DType::BF16: {
                std::vector<ondrel::bf16> v = ONDREL_TRY(host_elements<ondrel::bf16>(t));
                flat = ONDREL_TRY(ondrel::Tensor::from_vec(std::move(v), t.shape(), ondrel::Device::cpu()));
                break;
              }
              // Reached by the types that have no case in either switch, and read as f8e4m3.
              default: {
                std::vector<ondrel::f8e4m3> v = ONDREL_TRY(host_elements<ondrel::f8e4m3>(t));
                flat = ONDREL_TRY(ondrel::Tensor::from_vec(std::move(v), t.shape(), ondrel::Device::cpu()));
                break;
              }
            }
          }
          ondrel::Tensor w = ONDREL_TRY(reduced::to_dtype(flat, DType::F64));
          return py_values<double>(w, [](double x) { return py_float(x); });
        }
      }
    }();
    if (!r.ok()) err::raise(err::ondrel_err("tolist", std::move(r).error()));
    // The nesting comes from the tensor's dims, so a rank 0 tensor returns the bare value and not
    // a list.
    return nest(r.value(), b->dims());
  });
}

// Answers from the representation kind alone and reads no elements: a meta tensor has no storage,
// the other listed kinds do.
PyObject* fn_has_storage(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    PyObject* v = one_value(args, kwargs, "O:_has_storage");
    if (!is_tensor(v))
      err::raise(err::not_implemented("torch._C._has_storage in torch._C shim: expected a tensor, got " + type_name(v)));
    SharedBorrow b = borrow(v);
    switch (b->kind()) {
      case ReprKind::Meta: return py_bool(false);
      case ReprKind::Dense: case ReprKind::Quantized: case ReprKind::Vulkan: case ReprKind::Complex:
        return py_bool(true);
    }
    // A kind outside the cases above counts as having storage.
    return py_bool(true);
  });
}

}  // namespace torch_c::tensor
