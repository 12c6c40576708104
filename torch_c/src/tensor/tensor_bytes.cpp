// Raw tensor bytes (little-endian elements, row-major, no header) and host
// values: to_le_bytes / from_le_bytes, the byte module functions, tolist and
// _has_storage.
#include <bit>
#include <cstring>
#include <string>

#include "aten/dispatch/hooks.hpp"
#include "ondrel/cpu_backend/memory/bool_bytes.hpp"
#include "python/err.hpp"
#include "tensor/reduced.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tensor_internal.hpp"
#include "tensor/tensor_util.hpp"

namespace torch_c::tensor {
namespace {

using ondrel::DType;

// The host is little-endian on every target this module is built for, so an
// element's little-endian bytes are its bytes in memory.
static_assert(std::endian::native == std::endian::little);

// Copies a view's elements, in row-major order, to `out` (count * sizeof(T) bytes).
template <class T>
ondrel::Status write_le(const ondrel::Tensor& t, uint8_t* out) {
  // The lambda holds `out` by reference and moves it past each run, so runs land back to back
  // whatever gaps the view has in storage. With two runs of 3 floats, the first fills bytes 0 to
  // 11 and the second bytes 12 to 23.
  return for_each_run<T>(t, [&](std::span<const T> run) {
    std::memcpy(out, run.data(), run.size() * sizeof(T));
    out += run.size() * sizeof(T);
  });
}

// The element width of the types whose raw bytes are readable; 0 for the refused ones.
std::size_t readable_width(DType t) {
  // Zero doubles as the refusal signal, so callers test it before sizing a buffer. The non-zero
  // cases must stay the same set as in write_le_any, which panics on a type that passes here and
  // has no case there.
  switch (t) {
    case DType::U8: case DType::I8: return 1;
    case DType::I16: return 2;
    case DType::U32: case DType::I32: case DType::F32: return 4;
    case DType::I64: case DType::F64: return 8;
    default: return 0;
  }
}

// `out` must have room for elem_count() * readable_width(dtype) bytes. Callers refuse width 0
// first, so the default branch is an internal error and not a user error.
ondrel::Status write_le_any(const ondrel::Tensor& t, uint8_t* out) {
  switch (t.dtype()) {
    case DType::U8: return write_le<uint8_t>(t, out);
    case DType::U32: return write_le<uint32_t>(t, out);
    case DType::I16: return write_le<int16_t>(t, out);
    case DType::I8: return write_le<int8_t>(t, out);
    case DType::I32: return write_le<int32_t>(t, out);
    case DType::I64: return write_le<int64_t>(t, out);
    case DType::F32: return write_le<float>(t, out);
    case DType::F64: return write_le<double>(t, out);
    default: ondrel::panic("write_le_any: unreadable element type");
  }
}

// Callers carry on without a return after this call, so they depend on err::raise not coming back.
void refuse_unreadable(std::string_view label, DType t) {
  err::raise(err::not_implemented(
      std::string(label) + ": torch._C shim cannot read the raw bytes of ondrel dtype " + ondrel::dtype_debug_name(t) +
      ". Reaching the bit pattern of these float types would need a 16-bit float library that this module does not "
      "use here (see tensor::to_le_bytes). Reading a checkpoint *into* this dtype goes the other way, through "
      "`from_le_bytes`, and works"));
}

// Takes one argument, positional or as keyword `value`. The result is a borrowed reference, kept
// alive by args or kwargs. A failed parse has already set the Python error, hence the bare
// PyErrSet.
PyObject* one_value(PyObject* args, PyObject* kwargs, const char* fmt) {
  static const char* kw[] = {"value", nullptr};
  PyObject* v = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, fmt, const_cast<char**>(kw), &v)) throw PyErrSet{};
  return v;
}

void require_tensor_value(PyObject* v, const char* label) {
  if (!is_tensor(v))
    err::raise(err::not_implemented(std::string(label) + " in torch._C shim: expected a tensor, got " + type_name(v)));
}


// Nests a flat row-major list of objects by dims, innermost dimension first
// (no recursion, whatever the rank). Rank 0 gives the one object itself.
PyRef nest(std::span<const PyRef> objs, std::span<const std::size_t> dims) {
  if (dims.empty()) return objs[0];
  // A working copy with its own references: the loop releases entries out of `level`, while the
  // caller's span stays intact.
  std::vector<PyRef> level(objs.begin(), objs.end());
  // Each pass groups the current level into `outer` lists of d items. For dims {2, 3}, six objects
  // become two lists of 3, then one list of 2. A zero dimension works too: {2, 0} gives [[], []],
  // and {0, 3} gives [], since its first pass makes no lists and its last makes one empty list.
  for (std::size_t k = dims.size(); k-- > 0;) {
    std::size_t outer = 1;
    for (std::size_t i = 0; i < k; ++i) outer *= dims[i];
    const std::size_t d = dims[k];
    std::vector<PyRef> next;
    next.reserve(outer);
    for (std::size_t i = 0; i < outer; ++i) {
      PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(d)));
      // PyList_SetItem takes over the reference it is given, so release() hands ownership to the
      // list and leaves the slot in `level` empty.
      for (std::size_t j = 0; j < d; ++j)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(j), level[i * d + j].release());
      next.push_back(std::move(list));
    }
    level = std::move(next);
  }
  // The last pass has k = 0, where `outer` is the empty product 1, so exactly one list is left.
  return level[0];
}

// One new Python object per element of the view, in row-major order. The
// values are copied out first: no Python object is made under the storage lock.
template <class T, class Make>
ondrel::Result<std::vector<PyRef>> py_values(const ondrel::Tensor& t, Make make) {
  std::vector<T> values = ONDREL_TRY(host_elements<T>(t));
  std::vector<PyRef> out;
  out.reserve(values.size());
  for (const T& x : values) out.push_back(make(x));
  return out;
}

}  // namespace

// A new bytes object of n bytes for the caller to fill.
std::pair<PyRef, uint8_t*> new_bytes(std::size_t n) {
  // A null source leaves the contents uninitialised, so all n bytes must be written before the
  // object reaches Python code.
  PyRef b = PyRef::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
  char* p = PyBytes_AsString(b.get());
  if (!p) throw PyErrSet{};
  // The pointer leads into the bytes object itself. Moving the PyRef does not move that buffer,
  // but the pointer is valid only while a reference is held.
  return {std::move(b), reinterpret_cast<uint8_t*>(p)};
}

std::vector<uint8_t> to_le_bytes(std::string_view label, const ondrel::Tensor& t) {
  const std::size_t w = readable_width(t.dtype());
  // Refusing comes before the buffer is sized: width 0 would give an empty vector and then a panic
  // in write_le_any. A 2x3 I16 tensor has width 2 and yields 12 bytes.
  if (!w) refuse_unreadable(label, t.dtype());
  std::vector<uint8_t> out(t.elem_count() * w);
  ondrel::Status st = write_le_any(t, out.data());
  if (!st.ok()) err::raise(err::ondrel_err(label, std::move(st).error()));
  return out;
}

PyTensorBase from_le_bytes(std::string_view label, std::span<const uint8_t> bytes, std::span<const std::size_t> dims,
                           TorchDType tag) {
  ondrel::Shape shape = ondrel::Shape::from_dims(dims);
  // Bool is handled before the storage type is looked up, because its elements are held as bytes
  // like U8. The wrapper made by boolean() is what keeps the two apart later, for example in
  // tolist.
  if (tag == TorchDType::Bool) {
    ondrel::Result<ondrel::Tensor> t = ondrel::cpu::bool_tensor_from_bytes(bytes, std::move(shape), ondrel::Device::cpu());
    if (!t.ok()) err::raise(err::ondrel_err(label, std::move(t).error()));
    return PyTensorBase::boolean(std::move(t).value());
  }
  // An empty result means the backend has no element type for this tag. It is refused by its torch
  // name before the bytes are used.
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
    // `t` below refers into the borrowed object, so the borrow has to last until the bytes are
    // written.
    SharedBorrow b = borrow(v);
    const ondrel::Tensor& t = b->tensor();
    const std::size_t w = readable_width(t.dtype());
    if (!w) refuse_unreadable(label, t.dtype());
    // One Python object, each element copied once into it.
    auto [bytes, out] = new_bytes(t.elem_count() * w);
    ondrel::Status st = write_le_any(t, out);
    if (!st.ok()) err::raise(err::ondrel_err(label, std::move(st).error()));
    return bytes;
  });
}

PyObject* fn_shim_f16_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    PyObject* v = one_value(args, kwargs, "O:_shim_f16_bytes");
    const char* label = "torch._C._shim_f16_bytes";
    require_tensor_value(v, label);
    SharedBorrow b = borrow(v);
    const ondrel::Tensor& t = b->tensor();
    // A bool tensor is stopped here as well, through its U8 storage; the message takes its name
    // from the wrapper's dtype and not from the storage type. Only float types go on.
    switch (t.dtype()) {
      case DType::U8: case DType::U32: case DType::I16: case DType::I8: case DType::I32: case DType::I64:
        err::raise(err::not_implemented(
            std::string(label) + ": torch._C shim will not reinterpret a torch." + std::string(b->dtype().name()) +
            " tensor as float16 bytes. This is the encoder for an f16 device blob; an integer or boolean tensor has "
            "to be converted deliberately, by the caller, so that the conversion is visible where it is decided"));
      default:
        break;
    }
    auto [bytes, out] = new_bytes(t.elem_count() * 2);
    // An inner function returning Status gives ONDREL_TRY somewhere to return to, since the outer
    // lambda returns the Python object. It works on its own mutable copy of `out`, which the F32
    // branch advances by 2 bytes per element.
    ondrel::Status st = [&, out = out]() mutable -> ondrel::Status {
      if (t.dtype() == DType::F32) {
        // The narrowing kernel's rounding, run by run straight into the result.
        return for_each_run<float>(t, [&](std::span<const float> run) {
          // The host is little-endian: each half's bits are its two result bytes.
          reduced::narrow_f16_run(run.data(), reinterpret_cast<uint16_t*>(out), run.size());
          out += 2 * run.size();
        });
      }
      // These elements are halves already, so their bits are copied without any conversion or
      // rounding.
      if (t.dtype() == DType::F16) return write_le<ondrel::f16>(t, out);
      // Other float types: gather the view, convert, copy out.
      ondrel::Tensor flat = t;
      // Rebuilds the view as a rank-1 CPU tensor in row-major order, so the conversion that
      // follows no longer depends on the view's strides or offset.
      auto gather = [&]<class T>() -> ondrel::Status {
        std::vector<T> v = ONDREL_TRY(host_elements<T>(t));
        flat = ONDREL_TRY(ondrel::Tensor::from_vec(std::move(v), ondrel::Shape(t.elem_count()), ondrel::Device::cpu()));
        return {};
      };
      // F32 and F16 have returned and the integer types were refused, so the default stands for
      // F8E4M3. A new element type needs its own case, or its elements would be read as f8e4m3.
      switch (t.dtype()) {
        case DType::F64: ONDREL_TRY(gather.template operator()<double>()); break;
        case DType::BF16: ONDREL_TRY(gather.template operator()<ondrel::bf16>()); break;
        default: ONDREL_TRY(gather.template operator()<ondrel::f8e4m3>()); break;
      }
      ondrel::Tensor h = ONDREL_TRY(reduced::to_dtype(flat, DType::F16));
      return write_le<ondrel::f16>(h, out);
    }();
    if (!st.ok()) err::raise(err::ondrel_err(label, std::move(st).error()));
    return bytes;
  });
}

namespace {

// The elements of a dense tensor as Python numbers, in row-major order.
ondrel::Result<std::vector<PyRef>> python_values(const ondrel::Tensor& t, bool is_bool) {
  // The storage type cannot tell bool from uint8, so the caller passes the answer in. A non-zero
  // byte such as 2 becomes True.
  if (is_bool) return py_values<uint8_t>(t, [](uint8_t x) { return py_bool(x != 0); });
  switch (t.dtype()) {
    case DType::U8: return py_values<uint8_t>(t, [](uint8_t x) { return py_int(x); });
    case DType::U32: return py_values<uint32_t>(t, [](uint32_t x) { return py_int(x); });
    case DType::I16: return py_values<int16_t>(t, [](int16_t x) { return py_int(x); });
    case DType::I8: return py_values<int8_t>(t, [](int8_t x) { return py_int(x); });
    case DType::I32: return py_values<int32_t>(t, [](int32_t x) { return py_int(x); });
    case DType::I64: return py_values<int64_t>(t, [](int64_t x) { return py_int(x); });
    // Float types widen exactly to a Python float (f64).
    case DType::F64: return py_values<double>(t, [](double x) { return py_float(x); });
    // Widening shows the stored value and not the decimal once typed: 0.1 held as F32 comes out as
    // 0.10000000149011612.
    case DType::F32: return py_values<float>(t, [](float x) { return py_float(x); });
    case DType::F16: return py_values<ondrel::f16>(t, [](ondrel::f16 x) { return py_float(x.to_f32()); });
    case DType::BF16: return py_values<ondrel::bf16>(t, [](ondrel::bf16 x) { return py_float(x.to_f32()); });
    case DType::F8E4M3:
      return py_values<ondrel::f8e4m3>(t, [](ondrel::f8e4m3 x) { return py_float(x.to_f32()); });
    default:
      ondrel::panic("tolist: a dense tensor of a storage-only element type");
  }
}

}  // namespace

PyObject* meth_tolist(PyObject* self, PyObject*) {
  return guarded([&] {
    aten::hooks::refuse_if_capturing(
        "tolist reads a tensor's values onto the host; a Python value computed from them is not in the record, so a "
        "replay would use the capture-time values");
    SharedBorrow b = borrow(self);
    auto checked = [](ondrel::Result<std::vector<PyRef>> r) {
      if (!r.ok()) err::raise(err::ondrel_err("tolist", std::move(r).error()));
      return std::move(r).value();
    };
    // Each plane is read as a plain float tensor and paired by index, so both must have the same
    // element count and order. Real parts 1, 3 with imaginary parts 2, 4 give (1+2j), (3+4j).
    if (b->kind() == ReprKind::Complex) {
      // Python complex numbers from the two planes.
      auto [re, im] = b->complex_parts("tolist");
      std::vector<PyRef> real = checked(python_values(re, false));
      std::vector<PyRef> imag = checked(python_values(im, false));
      std::vector<PyRef> out;
      out.reserve(real.size());
      for (std::size_t i = 0; i < real.size(); ++i)
        out.push_back(PyRef::checked(
            PyComplex_FromDoubles(PyFloat_AsDouble(real[i].get()), PyFloat_AsDouble(imag[i].get()))));
      return nest(out, b->dims());
    }
    // Bool is decided by the wrapper's dtype. The flat list must hold as many objects as the
    // product of the dims, because nest indexes it by them.
    return nest(checked(python_values(b->tensor(), b->dtype() == TorchDType::Bool)), b->dims());
  });
}

PyObject* fn_has_storage(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    PyObject* v = one_value(args, kwargs, "O:_has_storage");
    if (!is_tensor(v))
      err::raise(err::not_implemented("torch._C._has_storage in torch._C shim: expected a tensor, got " + type_name(v)));
    SharedBorrow b = borrow(v);
    // Only a meta tensor answers False. The switch has no default, so a compiler that warns about
    // unhandled enumerators can point out a new kind here.
    switch (b->kind()) {
      case ReprKind::Meta: return py_bool(false);
      case ReprKind::Dense: case ReprKind::Quantized: case ReprKind::Vulkan: case ReprKind::Complex:
        return py_bool(true);
    }
    // Reached only by a kind value the switch does not list, which counts as having storage.
    return py_bool(true);
  });
}

}  // namespace torch_c::tensor
