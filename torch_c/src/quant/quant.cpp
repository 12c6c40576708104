// The module's block-quantisation functions: list the formats, quantise a
// dense tensor, dequantise, report format and size, export and import the
// raw blocks, and multiply activations by a quantised weight.
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/dispatch.hpp"
#include "aten/dispatch/hooks.hpp"
#include "python/err.hpp"
#include "python/py.hpp"
#include "quant/qtensor.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::quant {
namespace {

namespace oq = ondrel::quantized;
using tensor::PyTensorBase;
using tensor::ReprKind;

// These full names prefix the error messages. known_keywords cuts them at the last dot, so
// "torch._C._quantize" becomes "_quantize" there.
constexpr std::string_view kQuantize = "torch._C._quantize";
constexpr std::string_view kDequantize = "torch._C._dequantize";
constexpr std::string_view kFormat = "torch._C._quantized_format";
constexpr std::string_view kNbytes = "torch._C._quantized_nbytes";
constexpr std::string_view kBlob = "torch._C._quantized_blob";
constexpr std::string_view kFromBlob = "torch._C._quantized_from_blob";
constexpr std::string_view kLinear = "torch._C._quantized_linear";

std::string label(std::string_view l) { return std::string(l); }

// Serves error messages only, so a failed lookup gives an empty name instead of replacing the
// error being built.
std::string type_name(PyObject* o) {
  PyRef n = PyRef::steal(PyType_GetName(Py_TYPE(o)));
  if (!n || !PyUnicode_Check(n.get())) {
    PyErr_Clear();
    return "";
  }
  return str_of(n.get());
}

// "[2, 33]".
std::string list_form(const std::vector<std::size_t>& dims) { return ondrel::dims_debug(dims); }

// The name as a string literal: double quotes, with escapes for quotes,
// backslashes and control characters.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string all_names() {
  std::string s;
  // The cast relies on the formats being numbered from 0 without gaps up to kGgmlDTypeCount;
  // m_formats walks them in the same way.
  for (std::size_t i = 0; i < oq::kGgmlDTypeCount; ++i) {
    if (i) s += ", ";
    s += oq::name(static_cast<GgmlDType>(i));
  }
  return s;
}

GgmlDType format_from_name(std::string_view lbl, const std::string& name) {
  if (auto f = oq::from_name(name)) return *f;
  err::raise(err::not_implemented(label(lbl) + ": unknown quantisation format " + literal(name) +
                                  ". This build has: " + all_names()));
}

std::string str_arg(std::string_view lbl, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  PyRef v = aten::required(lbl, args, kwargs, pos, name);
  if (!PyUnicode_Check(v.get()))
    raise(PyExc_TypeError, label(lbl) + ": argument '" + std::string(name) + "' must be str, got " +
                               type_name(v.get()));
  Py_ssize_t len = 0;
  // The text belongs to the str object, so it is copied out while `v` still holds that object. The
  // explicit length keeps embedded NULs, and a str that UTF-8 cannot encode leaves its own error
  // pending.
  const char* s = PyUnicode_AsUTF8AndSize(v.get(), &len);
  if (s == nullptr) throw PyErrSet{};
  return std::string(s, static_cast<std::size_t>(len));
}

std::string_view kind_name(ReprKind k) {
  switch (k) {
    case ReprKind::Dense: return "dense";
    case ReprKind::Meta: return "meta";
    case ReprKind::Quantized: return "quantized";
    case ReprKind::Vulkan: return "vulkan";
    case ReprKind::Complex: return "complex";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is left out.
  return "dense";
}

// Accepts only a tensor of the Quantized kind and returns its shared QTensor, which stays alive
// after the local tensor handle is gone. Flags of the tensor itself, such as requires_grad, are
// not carried along.
std::shared_ptr<const QTensor> quantized_arg(std::string_view lbl, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                                             std::string_view name) {
  PyTensorBase t = aten::tensor_arg(lbl, args, kwargs, pos, name);
  if (t.kind() != ReprKind::Quantized)
    err::raise(err::not_implemented(label(lbl) + ": expected a block-quantised tensor (torch._C._quantize), got a " +
                                    std::string(kind_name(t.kind())) + " one"));
  return std::get<tensor::QuantizedRepr>(t.repr()).q;
}

// Unwraps an engine result: the value is moved out, and a failure is raised as a Python exception
// labelled with the calling function. Each fallible engine call in the functions below goes
// through here.
template <class T>
T engine(std::string_view lbl, ondrel::Result<T> r) {
  if (!r.ok()) err::raise(err::ondrel_err(lbl, std::move(r).error()));
  return std::move(r).value();
}

PyRef wrap_q(std::shared_ptr<const QTensor> q) { return tensor::wrap(PyTensorBase::quantized(std::move(q))); }

// Refuses a keyword the function does not take, in Python's own wording.
void known_keywords(std::string_view lbl, PyObject* kwargs, std::initializer_list<std::string_view> names) {
  // CPython passes null when the call has no keywords.
  if (!kwargs) return;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  // The keys and values are borrowed from the dict, which must not change during the walk.
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    Py_ssize_t len = 0;
    const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
    // Covers both a key that is not a str and one that UTF-8 cannot encode; the latter leaves an
    // error pending, which is cleared before the TypeError is raised.
    if (!text) {
      PyErr_Clear();
      raise(PyExc_TypeError, std::string(lbl.substr(lbl.rfind('.') + 1)) + "() keywords must be strings");
    }
    const std::string_view k(text, static_cast<std::size_t>(len));
    bool known = false;
    for (std::string_view n : names) known = known || n == k;
    if (!known)
      raise(PyExc_TypeError, std::string(lbl.substr(lbl.rfind('.') + 1)) + "() got an unexpected keyword argument '" +
                                 std::string(k) + "'");
  }
}

// A capture region records operator keys only; a function of this module that
// reads a tensor's values would be frozen into the trace at its capture-time
// result, so the region refuses it.
void refuse_in_capture(std::string_view lbl) {
  aten::hooks::refuse_if_capturing(label(lbl) +
                                   " reads tensor values outside the operator keys, so a trace would replay its "
                                   "capture-time result instead of computing it from new inputs");
}

// ---- the functions

PyObject* m_formats(PyObject*, PyObject*, PyObject*) {
  return guarded([]() -> PyRef {
    PyRef list = PyRef::checked(PyList_New(0));
    for (std::size_t i = 0; i < oq::kGgmlDTypeCount; ++i) {
      PyRef s = py_str(std::string(oq::name(static_cast<GgmlDType>(i))));
      // The list takes its own reference, so `s` drops its one at the end of each turn.
      if (PyList_Append(list.get(), s.get()) < 0) throw PyErrSet{};
    }
    return list;
  });
}

PyObject* m_quantize(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyRef {
    known_keywords(kQuantize, kwargs, {"tensor", "format"});
    refuse_in_capture(kQuantize);
    PyTensorBase t = aten::tensor_arg(kQuantize, args, kwargs, 0, "tensor");
    const std::string name = str_arg(kQuantize, args, kwargs, 1, "format");
    const GgmlDType f = format_from_name(kQuantize, name);
    // Both names pass format_from_name, so they have to be turned away here, before anything is
    // quantised.
    if (f == GgmlDType::Q8_1 || f == GgmlDType::Q8K)
      err::raise(err::not_implemented(
          label(kQuantize) + ": " + name +
          " is an activation-side block format -- ondrel quantises the *input* to it inside vec_dot and no weight "
          "format names it as a VecDotType, so a weight stored this way has no matmul. Use q8_0."));
    const ondrel::Tensor& dense = t.tensor();
    // Must come before the last dim is read, since a 0-d tensor has none.
    if (dense.rank() == 0) err::raise(err::not_implemented(label(kQuantize) + ": a 0-d tensor cannot be quantised"));
    const std::size_t B = oq::block_size(f);
    const std::size_t last = dense.dims().back();
    // Blocks run along the last dim, so each row has to fill whole blocks. With q4_0's 32 values
    // per block, shape [2, 64] gives two blocks per row, while [2, 33] leaves 33 % 32 = 1 value
    // over and is refused. A last dim of 0 passes.
    if (last % B != 0)
      err::raise(err::not_implemented(label(kQuantize) + ": " + name + " stores " + std::to_string(B) +
                                      " elements per block, so it must have their last dim divisible by block size "
                                      "-- got " +
                                      std::to_string(last) + ", which is not a multiple of " + std::to_string(B) +
                                      " (shape " + list_form(dense.dims()) + ")"));
    return wrap_q(engine(kQuantize, QTensor::quantize(dense, f)));
  });
}

PyObject* m_dequantize(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyRef {
    known_keywords(kDequantize, kwargs, {"tensor"});
    refuse_in_capture(kDequantize);
    auto q = quantized_arg(kDequantize, args, kwargs, 0, "tensor");
    // The dense result is made on the device that holds the blocks.
    return tensor::wrap_engine(engine(kDequantize, q->dequantize(q->device())));
  });
}

PyObject* m_format(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyRef {
    known_keywords(kFormat, kwargs, {"tensor"});
    // Reads only the format and no values, so it needs no refuse_in_capture; the same goes for the
    // byte count in m_nbytes.
    auto q = quantized_arg(kFormat, args, kwargs, 0, "tensor");
    return py_str(std::string(oq::name(q->dtype())));
  });
}

PyObject* m_nbytes(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyRef {
    known_keywords(kNbytes, kwargs, {"tensor"});
    auto q = quantized_arg(kNbytes, args, kwargs, 0, "tensor");
    return py_int(static_cast<long long>(q->storage_size_in_bytes()));
  });
}

PyObject* m_blob(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyRef {
    known_keywords(kBlob, kwargs, {"tensor"});
    refuse_in_capture(kBlob);
    auto q = quantized_arg(kBlob, args, kwargs, 0, "tensor");
    const std::vector<uint8_t> bytes = engine(kBlob, q->data());
    // The bytes object copies the data, so the vector can go when the function returns.
    return PyRef::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<Py_ssize_t>(bytes.size())));
  });
}

std::vector<std::size_t> sizes_arg(std::string_view lbl, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                                   std::string_view name) {
  PyRef v = aten::required(lbl, args, kwargs, pos, name);
  // Built up front because several checks below share it. It names the type of the whole argument,
  // even when a single item is at fault: [2, -1] reports "got list".
  const std::string bad = label(lbl) + ": argument '" + std::string(name) +
                          "' must be a sequence of non-negative integers, got " + type_name(v.get());
  // str and bytes count as sequences in CPython, and bytes even yields integers: without this test
  // b"\x02\x03" would be read as the shape [2, 3].
  if (PyUnicode_Check(v.get()) || PyBytes_Check(v.get()) || !PySequence_Check(v.get())) raise(PyExc_TypeError, bad);
  const Py_ssize_t n = PySequence_Size(v.get());
  if (n < 0) throw PyErrSet{};
  std::vector<std::size_t> out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::checked(PySequence_GetItem(v.get(), i));
    // bool is a subclass of int, so True would otherwise pass as a dim of 1.
    if (PyBool_Check(item.get()) || !PyLong_Check(item.get())) raise(PyExc_TypeError, bad);
    const unsigned long long x = PyLong_AsUnsignedLongLong(item.get());
    // The largest 64-bit value equals the failure marker, so only a pending error tells them
    // apart. Negative and oversized integers both end up here, and their OverflowError is replaced
    // by the shared TypeError.
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      raise(PyExc_TypeError, bad);
    }
    out.push_back(static_cast<std::size_t>(x));
  }
  return out;
}

// Checks the byte count against the shape and format before the engine sees the data, so a
// mismatch is reported with the numbers involved. It takes no tensor argument and so needs no
// refuse_in_capture.
PyObject* m_from_blob(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyRef {
    known_keywords(kFromBlob, kwargs, {"data", "shape", "format"});
    PyRef data = aten::required(kFromBlob, args, kwargs, 0, "data");
    if (!PyBytes_Check(data.get()))
      raise(PyExc_TypeError, label(kFromBlob) + ": argument 'data' must be bytes, got " + type_name(data.get()));
    const std::vector<std::size_t> shape = sizes_arg(kFromBlob, args, kwargs, 1, "shape");
    const std::string name = str_arg(kFromBlob, args, kwargs, 2, "format");
    const GgmlDType f = format_from_name(kFromBlob, name);
    // Starts at 1, so an empty shape counts as one element: that fits a format with one value per
    // block but fails the whole-block test for larger blocks.
    unsigned long long n = 1;
    for (std::size_t d : shape)
      if (__builtin_mul_overflow(n, static_cast<unsigned long long>(d), &n))
        raise(PyExc_ValueError, label(kFromBlob) + ": shape " + list_form(shape) + " holds more elements than fit in 64 bits");
    const std::size_t B = oq::block_size(f), S = oq::type_size(f);
    const std::size_t have = static_cast<std::size_t>(PyBytes_Size(data.get()));
    unsigned long long want = 0;
    // Whole blocks times bytes per block: for q4_0, shape [2, 64] has 128 values, 128 / 32 = 4
    // blocks and 4 * 18 = 72 bytes. The division rounds down, so `want` is exact only when n % B
    // is 0, which the next condition also demands.
    const bool too_big = __builtin_mul_overflow(n / B, static_cast<unsigned long long>(S), &want);
    if (too_big || n % B != 0 || have != want)
      raise(PyExc_ValueError, label(kFromBlob) + ": " + name + " stores " + std::to_string(B) + " elements in " +
                                  std::to_string(S) + " bytes, so a " + list_form(shape) + " tensor needs " +
                                  (too_big ? std::string("more than 2^64") : std::to_string(want)) +
                                  " bytes; got " + std::to_string(have));
    // Points into the bytes object's own memory, which `data` keeps alive until the function
    // returns.
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(PyBytes_AsString(data.get())), have);
    return wrap_q(engine(kFromBlob, QTensor::from_data(bytes, f, ondrel::Shape(shape))));
  });
}

// input @ dequantize(weight)^T + bias through the operator keys, so that the
// tape records it and the gradients reach the activation and the bias: the
// product against the dequantised weight, which the block product
// approximates.
PyRef differentiable_product(PyObject* args, PyObject* kwargs, const QTensor& q) {
  // Fetches the argument again as a Python object, because aten_dispatch takes tuples of objects.
  // m_linear has already checked types and shapes by the time it calls this.
  PyRef input = aten::tensor_object_arg(kLinear, args, kwargs, 0, "input");
  PyRef weight = tensor::wrap_engine(engine(kLinear, q.dequantize(q.device())));
  // The temporary argument tuple lives until the end of the full expression, so the borrowed
  // pointer lasts for the whole call. The weight goes from [n, k] to [k, n], which turns an input
  // of [..., k] into [..., n].
  PyRef wt = aten::aten_dispatch("aten.t.default", PyRef::checked(PyTuple_Pack(1, weight.get())).get(), nullptr);
  PyRef y =
      aten::aten_dispatch("aten.matmul.default", PyRef::checked(PyTuple_Pack(2, input.get(), wt.get())).get(), nullptr);
  PyRef bias = aten::optional(args, kwargs, 2, "bias");
  // A bias left out and one passed as None mean the same.
  if (!bias || bias.get() == Py_None) return y;
  return aten::aten_dispatch("aten.add.Tensor", PyRef::checked(PyTuple_Pack(2, y.get(), bias.get())).get(), nullptr);
}

// Validates the arguments, then takes one of two routes. When grad mode is on and the input or
// bias is in the graph, the product goes through the operator keys; otherwise the engine
// multiplies by the blocks directly. The block product only approximates the dense one, so equal
// inputs can give slightly different values on the two routes.
PyObject* m_linear(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyRef {
    known_keywords(kLinear, kwargs, {"input", "weight", "bias"});
    refuse_in_capture(kLinear);
    PyTensorBase input = aten::tensor_arg(kLinear, args, kwargs, 0, "input");
    auto q = quantized_arg(kLinear, args, kwargs, 1, "weight");
    std::optional<PyTensorBase> bias = aten::optional_tensor_arg(kLinear, args, kwargs, 2, "bias");
    // The weight is fetched a second time because quantized_arg returns only the QTensor, without
    // the flag. With grad mode off, a weight marked as requiring grad is accepted.
    if (tensor::grad_enabled() && aten::tensor_arg(kLinear, args, kwargs, 1, "weight").requires_grad())
      err::raise(err::not_implemented(label(kLinear) +
                                      ": the quantised weight requires grad, and a block-quantised weight is frozen: "
                                      "its blocks have no gradient. Train a dense adapter beside it instead"));
    // A reference into `input`, which therefore has to stay alive to the end of the function.
    const ondrel::Tensor& x = input.tensor();
    if (!(input.dtype() == dtype::TorchDType::Float32))
      err::raise(err::not_implemented(
          label(kLinear) + ": the activation must be float32, got torch." + std::string(input.dtype().name()) +
          ". ondrel's QMatMul takes f32 or f16 only, and widening here would spend time the caller cannot see. "
          "docs/numerics/DTYPE.md §6.2."));
    const auto& wd = q->shape().dims();
    // Has to come before wd[0] and wd[1] are read.
    if (wd.size() != 2)
      err::raise(err::ondrel_err(kLinear, ondrel::Error::bt(ondrel::Error(
                                              ondrel::Error::RankMismatch{2, wd.size(), q->shape()}))));
    // The weight is stored as [out, in], so n is the output width and k the input width. The
    // message below shows it transposed, as it enters the product: an input of [2, 32] with a
    // weight of [8, 64] reports "[2, 32] and 64x8".
    const std::size_t n = wd[0], k = wd[1];
    // The rank is tested first because a 0-d activation has no last dim to read.
    if (x.rank() == 0 || x.dims().back() != k)
      raise(PyExc_RuntimeError, label(kLinear) + ": mat1 and mat2 shapes cannot be multiplied (" + list_form(x.dims()) +
                                    " and " + std::to_string(k) + "x" + std::to_string(n) + ")");
    if (bias) {
      const ondrel::Tensor& b = bias->tensor();
      if (!(bias->dtype() == dtype::TorchDType::Float32))
        err::raise(err::not_implemented(label(kLinear) + ": the bias must be float32, got torch." +
                                        std::string(bias->dtype().name())));
      // Stricter than broadcasting: a bias of shape [1] is refused unless n is 1. Both routes rely
      // on this check, as it runs before they part.
      if (b.rank() != 1 || b.dims()[0] != n)
        raise(PyExc_RuntimeError, label(kLinear) + ": bias shape " + list_form(b.dims()) +
                                      " does not match out_features " + std::to_string(n));
    }
    // Comes after all the argument checks, so both routes refuse the same inputs with the same
    // messages.
    if (tensor::grad_enabled() && (tensor::in_graph(input) || (bias && tensor::in_graph(*bias))))
      return differentiable_product(args, kwargs, *q);
    // The block product is given activations in one contiguous run; a view that is not, such as a
    // transposed one, is made contiguous first.
    ondrel::Tensor xc = x.is_contiguous() ? x : engine(kLinear, x.contiguous());
    oq::QMatMul mm = engine(kLinear, oq::QMatMul::from_arc(q));
    ondrel::Tensor y = engine(kLinear, mm.forward(xc));
    // A bias of [n] is added along the last dim and broadcast over the leading ones, so y keeps
    // its shape [..., n].
    if (bias) y = engine(kLinear, y.broadcast_add(bias->tensor()));
    return tensor::wrap_engine(std::move(y));
  });
}

// Static because the function objects keep pointers into this table. The null entry at the end is
// what stops PyModule_AddFunctions, so new functions go before it.
PyMethodDef kDefs[] = {
    {"_quantized_formats", kw_fn(m_formats), METH_VARARGS | METH_KEYWORDS,
     "_quantized_formats()\n--\n\nThe names of the block formats."},
    {"_quantize", kw_fn(m_quantize), METH_VARARGS | METH_KEYWORDS,
     "_quantize(tensor, format)\n--\n\nQuantises a dense tensor into a block format."},
    {"_dequantize", kw_fn(m_dequantize), METH_VARARGS | METH_KEYWORDS,
     "_dequantize(tensor)\n--\n\nA dense float32 tensor of the quantised tensor's values."},
    {"_quantized_format", kw_fn(m_format), METH_VARARGS | METH_KEYWORDS,
     "_quantized_format(tensor)\n--\n\nThe block format's name."},
    {"_quantized_nbytes", kw_fn(m_nbytes), METH_VARARGS | METH_KEYWORDS,
     "_quantized_nbytes(tensor)\n--\n\nThe size of the blocks in bytes."},
    {"_quantized_blob", kw_fn(m_blob), METH_VARARGS | METH_KEYWORDS,
     "_quantized_blob(tensor)\n--\n\nThe raw blocks as bytes."},
    {"_quantized_from_blob", kw_fn(m_from_blob), METH_VARARGS | METH_KEYWORDS,
     "_quantized_from_blob(data, shape, format)\n--\n\nA quantised tensor over a copy of raw blocks."},
    {"_quantized_linear", kw_fn(m_linear), METH_VARARGS | METH_KEYWORDS,
     "_quantized_linear(input, weight, bias=None)\n--\n\ninput @ dequantize(weight).T + bias."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Sets the functions as module attributes without touching module.__all__, unlike module_add. It
// throws on failure, so the caller has to run it where C++ exceptions are turned into Python
// errors.
void register_module(PyObject* module) {
  if (PyModule_AddFunctions(module, kDefs) < 0) throw PyErrSet{};
}

}  // namespace torch_c::quant
