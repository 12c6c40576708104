// Tensors from buffers and storages: `_frombuffer` (torch.frombuffer) and
// `_asarray` (torch.asarray over an untyped storage). Both copy the bytes: the
// new tensor owns its storage and never aliases what it was read from.
#include <cstring>
#include <string>
#include <vector>

#include "tensor/construct_internal.hpp"
#include "python/err.hpp"
#include "objects/storage.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tensor_internal.hpp"

namespace torch_c::construct {
namespace {

using dtype::TorchDType;

// Assigns requires_grad = True through the tensor's own setter when asked.
PyRef carry_requires_grad(PyRef t, bool flag) {
  // A false flag leaves the attribute alone. If the setter fails, its own Python exception is
  // passed on and the tensor reference is dropped during unwinding.
  if (flag && PyObject_SetAttrString(t.get(), "requires_grad", Py_True) < 0) throw PyErrSet{};
  return t;
}

bool read_flag(PyObject* o, const char* fname, const char* argname) {
  // Strict on purpose: 1, 0 and None are refused rather than judged by their truth value. Since
  // True and False are singletons, the identity test below is enough.
  if (!PyBool_Check(o))
    raise(PyExc_TypeError, std::string(fname) + "(): argument '" + argname + "' must be bool, not " +
                               tensor::type_name(o));
  return o == Py_True;
}

// The buffer's bytes, whatever its item format (they are read as `dtype`).
std::vector<uint8_t> read_buffer(PyObject* buffer) {
  BufferView view;
  if (!view.acquire(buffer)) throw PyErrSet{};
  // Upstream takes the buffer as one run of bytes and refuses any other.
  if (!view.contiguous()) raise(PyExc_RuntimeError, "could not retrieve buffer from object");
  // Returned by value, so the caller's bytes no longer depend on the Python object or on the view.
  return view.bytes();
}

PyObject* frombuffer(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kw[] = {"buffer", "dtype", "count", "offset", "requires_grad", nullptr};
    PyObject *buffer = nullptr, *dt = nullptr, *count_obj = nullptr, *offset_obj = nullptr, *rg = Py_False;
    // Everything after `$` is keyword-only, and the parser can make such arguments required only
    // if they precede `|`. A missing dtype is therefore caught by hand just below.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOO:_frombuffer", const_cast<char**>(kw), &buffer, &dt,
                                     &count_obj, &offset_obj, &rg))
      throw PyErrSet{};
    if (!dt) raise(PyExc_TypeError, "_frombuffer() missing required keyword-only argument: 'dtype'");
    if (!dtype::PyDtype::check(dt))
      raise(PyExc_TypeError, "_frombuffer(): argument 'dtype' must be torch.dtype, not " + tensor::type_name(dt));
    const TorchDType tag = dtype::PyDtype::code(dt);
    auto read_int = [](PyObject* o, const char* name) -> int64_t {
      // bool is a subclass of int, so True passes as 1. A value outside int64 leaves Python's
      // OverflowError set, which the -1 test passes on.
      if (!PyLong_Check(o))
        raise(PyExc_TypeError, std::string("_frombuffer(): argument '") + name + "' must be int, not " +
                                   tensor::type_name(o));
      long long v = PyLong_AsLongLong(o);
      if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
      return v;
    };
    // An omitted count becomes -1, and any negative count given by the caller means the same: read
    // everything after the offset.
    int64_t count = count_obj ? read_int(count_obj, "count") : -1;
    const int64_t offset = offset_obj ? read_int(offset_obj, "offset") : 0;
    const bool requires_grad = read_flag(rg, "_frombuffer", "requires_grad");

    const std::vector<uint8_t> src = read_buffer(buffer);
    const int64_t len = static_cast<int64_t>(src.size());
    const int64_t elsize = static_cast<int64_t>(tensor::element_size(tag));
    // The offset must point at an existing byte: 8 bytes allow 0 to 7. An empty buffer allows 0
    // here only so that the next check can report the emptiness instead.
    if (offset < 0 || offset > (len == 0 ? 0 : len - 1))
      raise(PyExc_ValueError, "offset (" + std::to_string(offset) +
                                  " bytes) must be non-negative and no greater than buffer length (" +
                                  std::to_string(len) + " bytes) minus 1");
    if (len == 0 || count == 0)
      raise(PyExc_ValueError, "both buffer length (" + std::to_string(len) + ") and count (" + std::to_string(count) +
                                  ") must not be 0");
    if (count < 0) {
      // Without a count the rest must divide evenly. With 10 bytes, offset 2 and 4-byte elements,
      // 8 bytes remain and count becomes 2; offset 3 would leave 7 and is refused.
      if ((len - offset) % elsize != 0)
        raise(PyExc_ValueError, "buffer length (" + std::to_string(len - offset) + " bytes) after offset (" +
                                    std::to_string(offset) + " bytes) must be a multiple of element size (" +
                                    std::to_string(elsize) + ")");
      count = (len - offset) / elsize;
    } else {
      int64_t need;
      // The size is computed with overflow checks because a huge count could wrap to a small
      // number and pass the comparison. Unlike the branch above, leftover bytes are allowed: 10
      // bytes with offset 2 and one 4-byte element need only 6.
      if (__builtin_mul_overflow(count, elsize, &need) || __builtin_add_overflow(need, offset, &need) || need > len)
        raise(PyExc_ValueError, "requested buffer length (" + std::to_string(count) + " * " + std::to_string(elsize) +
                                    " bytes) after offset (" + std::to_string(offset) +
                                    " bytes) must not be greater than actual buffer length (" + std::to_string(len) +
                                    " bytes)");
    }
    const std::size_t dims[1] = {static_cast<std::size_t>(count)};
    // Points into `src`, which stays alive until the tensor is built. The checks above guarantee
    // that the product fits and that the range ends within the buffer.
    std::span<const uint8_t> bytes(src.data() + offset, static_cast<std::size_t>(count * elsize));
    PyRef t = tensor::wrap(tensor::from_le_bytes("torch.frombuffer", bytes, dims, tag));
    return carry_requires_grad(std::move(t), requires_grad);
  });
}

// The text of a device argument in double quotes, escaped.
std::string quoted(const std::string& s) {
  // Only the quote, the backslash, newline, tab and carriage return are escaped; other bytes pass
  // through. UTF-8 text survives the byte-by-byte loop, since the bytes of its multi-byte
  // characters never equal these ASCII ones.
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

PyObject* asarray(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kw[] = {"obj", "dtype", "device", "copy", "requires_grad", nullptr};
    // Starting from None makes an omitted dtype, device or copy equal to an explicit None. In
    // `_frombuffer`, by contrast, an explicit dtype=None is a type error.
    PyObject *obj = nullptr, *dt = Py_None, *dev = Py_None, *copy = Py_None, *rg = Py_False;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOO:_asarray", const_cast<char**>(kw), &obj, &dt, &dev, &copy,
                                     &rg))
      throw PyErrSet{};
    std::optional<TorchDType> tag = optional_dtype(dt, "_asarray");
    // Called only for its type check, so the result is dropped: True and None both go on to the
    // copying path.
    if (copy != Py_None) read_flag(copy, "_asarray", "copy");
    const bool requires_grad = read_flag(rg, "_asarray", "requires_grad");
    const char* label = "torch.asarray";
    if (copy == Py_False)
      err::raise(err::not_implemented(
          "not implemented in torch._C shim: " + std::string(label) +
          "(copy=False) -- upstream would alias the source's memory, and this shim's tensors own theirs (see "
          "`_frombuffer`). Refusing rather than copying, because a caller that asked for no copy asked for the "
          "aliasing, not for the values"));
    if (dev != Py_None) {
      PyRef s = PyRef::checked(PyObject_Str(dev));
      std::string text = str_of(s.get());
      // Compares the whole text of str(device), so "cpu:0" is refused although it also names the
      // CPU.
      if (text != "cpu")
        err::raise(err::not_implemented(std::string(label) + "(device=" + quoted(text) +
                                        ") -- storages in this shim are CPU byte buffers, so there is nothing to read "
                                        "on another device"));
    }
    // The order matters: is_meta is asked only about an object already known to be a storage.
    if (!storage::is_storage(obj) || storage::is_meta(obj))
      err::raise(err::not_implemented(
          std::string(label) +
          ": torch._C shim implements this only for a torch.UntypedStorage, which is the form safetensors calls it "
          "with; got " + tensor::type_name(obj) +
          ". For a buffer use torch.frombuffer, for a sequence or scalar use torch.tensor"));
    // Tested after the object itself, so a list passed without a dtype is told about its type, not
    // about the dtype.
    if (!tag)
      err::raise(err::not_implemented(std::string(label) +
                                      "(storage) without dtype -- an untyped storage is bytes, so there is no dtype "
                                      "to infer. safetensors always passes one"));
    // The span below refers to the storage's memory without owning it; this extra reference keeps
    // the storage object alive until the function returns.
    PyRef keep = PyRef::borrow(obj);
    std::span<const uint8_t> bytes = storage::bytes(obj);
    const std::size_t elsize = tensor::element_size(*tag);
    // The whole storage is read, as there is no count or offset: 10 bytes with 4-byte elements are
    // refused. Zero bytes pass and give a length of 0, where `_frombuffer` refuses an empty
    // buffer.
    if (bytes.size() % elsize != 0)
      raise(PyExc_ValueError, std::string(label) + ": storage of " + std::to_string(bytes.size()) +
                                  " bytes is not a whole number of torch." + std::string(tag->name()) + " elements (" +
                                  std::to_string(elsize) + " bytes each)");
    const std::size_t dims[1] = {bytes.size() / elsize};
    PyRef t = tensor::wrap(tensor::from_le_bytes(label, bytes, dims, *tag));
    return carry_requires_grad(std::move(t), requires_grad);
  });
}

// Has static storage because the function object made from it keeps a pointer to it.
PyMethodDef kFromBuffer = {"_frombuffer", kw_fn(frombuffer), METH_VARARGS | METH_KEYWORDS,
                           "_frombuffer(buffer, *, dtype, count=..., offset=0, requires_grad=False)\n--\n\n"
                           "A one-dimensional CPU tensor holding a copy of a buffer's bytes read as `dtype`."};
PyMethodDef kAsArray = {"_asarray", kw_fn(asarray), METH_VARARGS | METH_KEYWORDS,
                        "_asarray(obj, *, dtype=None, device=None, copy=None, requires_grad=False)\n--\n\n"
                        "A one-dimensional CPU tensor holding a copy of an untyped storage's bytes read as `dtype`."};

}  // namespace

void add_buffer_functions(PyObject* module) {
  module_add(module, "_frombuffer", make_function(&kFromBuffer, module));
  module_add(module, "_asarray", make_function(&kAsArray, module));
}

}  // namespace torch_c::construct
