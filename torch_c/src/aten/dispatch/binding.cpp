/*
 * Turns the positional tuple and keyword dict of an operator call into C++ values such as tensors,
 * scalars, dtypes, shapes and devices, and raises a Python exception when an argument does not
 * fit. The argument readers go through one lookup that tries the position first and then the
 * keyword under an interned name; most of them then treat None like an absent argument. Failures
 * leave as C++ exceptions, with PyErrSet thrown where Python's error indicator is already set.
 * Further helpers normalise dimensions and indices, infer a -1 size, and work out expand and
 * broadcast shapes. The keyword strings and memory-format labels are cached in process-wide
 * statics, and the code calls the Python API throughout, so callers must hold the GIL.
 */
#include "aten/dispatch/binding.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "aten/dispatch/host_values.hpp"
#include "aten/shape/memory_format.hpp"
#include "aten/shape/view_support.hpp"
#include "aten/dispatch/promotion.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "objects/dtype.hpp"
#include "python/err.hpp"

namespace torch_c::aten {
namespace {

// Keyword names looked up on every call, interned once.
constexpr std::string_view kInterned[] = {
    "s", "k", "a", "to", "dim", "src", "min", "max", "end", "eps", "key", "low", "std", "self", "size", "mat1", "mat2",
    "beta", "step", "mask", "bias", "dim0", "dim1", "dims", "bins", "from", "high", "mean", "shape", "other", "dtype",
    "value", "alpha", "index", "start", "input", "query", "scale", "weight", "device", "layout", "batch1", "batch2",
    "groups", "invert", "sorted", "stride", "values", "keepdim", "indices", "tensors", "largest", "padding",
    "exponent", "dilation", "elements", "generator", "condition", "attn_mask", "dropout_p", "is_causal", "threshold",
    "fill_value", "accumulate", "descending", "split_size", "transposed", "permutation", "num_samples",
    "replacement", "sparse_grad", "split_sizes", "outer_length", "memory_format", "half_to_float", "test_elements",
    "output_padding", "normalized_shape", "broadcast_dimensions", "out", "pin_memory",
};
constexpr size_t kInternedCount = std::size(kInterned);

// Looks for the name in three steps: the slot remembered for the text's address, then a scan of
// the table, then a fresh Python string for a name the table lacks. Table names share one interned
// object, which lets the dict lookup succeed on identity instead of comparing characters.
PyRef keyword(std::string_view name) {
  static std::array<PyObject*, kInternedCount> cache{};
  // Callers name their keywords by literals: the place of the last name read
  // from the same text, kept by the text's address and checked against it.
  struct Seen {
    const char* text = nullptr;
    size_t index = 0;
  };
  static std::array<Seen, 64> seen{};
  // Addresses that differ only in their low three bits share a slot, and so do those 512 bytes
  // apart: 4096 and 4608 both give slot 0. A collision merely overwrites the slot and costs
  // another scan.
  Seen& last = seen[(reinterpret_cast<std::uintptr_t>(name.data()) >> 3) % seen.size()];
  // The contents are compared too, because an address alone fixes neither the length nor the
  // characters of a string_view.
  if (last.text == name.data() && cache[last.index] && kInterned[last.index] == name)
    return PyRef::borrow(cache[last.index]);
  for (size_t i = 0; i < kInternedCount; ++i) {
    if (kInterned[i].size() != name.size() || kInterned[i] != name) continue;
    last = {name.data(), i};
    if (!cache[i]) {
      PyObject* s = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
      if (!s) throw PyErrSet{};
      // Interning may replace s by an equal string that already exists, so the pointer is stored
      // only afterwards. The cache keeps that reference for the life of the process.
      PyUnicode_InternInPlace(&s);
      cache[i] = s;
    }
    return PyRef::borrow(cache[i]);
  }
  return py_str(std::string(name));
}

// Serves error messages, so a failure here is cleared and gives an empty name; the caller's own
// exception is then the one that gets raised.
std::string type_name_of(PyObject* o) {
  PyRef n = PyRef::steal(PyType_GetName(Py_TYPE(o)));
  if (!n || !PyUnicode_Check(n.get())) {
    PyErr_Clear();
    return "";
  }
  return str_of(n.get());
}

std::string str_or_empty(PyObject* o) {
  PyRef s = PyRef::steal(PyObject_Str(o));
  if (!s || !PyUnicode_Check(s.get())) {
    PyErr_Clear();
    return "";
  }
  return str_of(s.get());
}

std::string prefix(std::string_view op) { return std::string(op) + ": "; }

int64_t as_long(PyObject* o) { return int64_of(o); }

// Whether `o` has the attribute; a lookup that fails counts as absent, silently.
bool has_attr(PyObject* o, const char* name) {
  int r = PyObject_HasAttrStringWithError(o, name);
  if (r < 0) PyErr_Clear();
  return r > 0;
}

// A sequence of integers, or none (no exception set) when `o` is not one.
std::optional<std::vector<int64_t>> int_sequence(PyObject* o) {
  // Strings and bytes also pass PySequence_Check; without this test b"\x01\x02" would be read as
  // the sizes [1, 2].
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) return std::nullopt;
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return PyErr_Clear(), std::nullopt;
  // No argument list of any operator comes near this length.
  if (n > (Py_ssize_t{1} << 20)) return std::nullopt;
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef x = PyRef::steal(PySequence_GetItem(o, i));
    if (!x) return PyErr_Clear(), std::nullopt;
    long long v = PyLong_AsLongLong(x.get());
    // -1 is both a legal size and the error return, so the error indicator decides.
    if (v == -1 && PyErr_Occurred()) return PyErr_Clear(), std::nullopt;
    out.push_back(v);
  }
  return out;
}

// Accepts a sequence or a lone number: [2, 3] stays as it is and 3 becomes [3]. If any item cannot
// be read as an integer, the whole object goes to as_long, so the outcome is then decided there
// and not by the item.
std::vector<int64_t> int_list(PyObject* o) {
  if (auto seq = int_sequence(o)) return *seq;
  return {as_long(o)};
}

// An unsigned 64-bit number beside a bool tensor: the pair would promote to uint64.
[[noreturn]] void unsigned_bool_refusal() {
  raise(PyExc_RuntimeError,
        "Promotion for uint16, uint32, uint64 types is not supported, attempted to promote Bool and UInt64");
}

std::string size_list(const std::vector<std::size_t>& v) {
  std::vector<int64_t> s(v.begin(), v.end());
  return python_list(s);
}

}  // namespace

// The type's name depends on the numpy release, hence the two spellings.
bool is_numpy_bool(PyObject* o) {
  const std::optional<std::string> n = numpy_type_name(o);
  return n && (*n == "bool_" || *n == "bool");
}

// Must agree with how scalar_arg reads the same object: numpy's bool counts as Float because it is
// read there as 0.0 or 1.0. Python's bool is a subclass of int, so it has to be tested before the
// int checks.
ScalarKind scalar_kind(PyObject* o) {
  if (PyBool_Check(o)) return ScalarKind::Bool;
  // An exact int or float is no numpy type: its kind is read without the name.
  if (PyLong_CheckExact(o)) return ScalarKind::Int;
  if (PyFloat_CheckExact(o)) return ScalarKind::Float;
  if (is_numpy_bool(o)) return ScalarKind::Float;
  if (PyLong_Check(o)) return ScalarKind::Int;
  if (PyFloat_Check(o)) return ScalarKind::Float;
  if (PyComplex_Check(o)) return ScalarKind::Complex;
  if (tensor::is_tensor(o)) {
    // A tensor is classed by its dtype alone; neither its value nor its rank is looked at.
    const Tag t = static_cast<Tag>(tensor::borrow(o)->dtype().code());
    if (t == tag::kBool) return ScalarKind::Bool;
    if (is_complex(t)) return ScalarKind::Complex;
    return is_float_kind(t) ? ScalarKind::Float : ScalarKind::Int;
  }
  // numpy's complex64 is no Python complex: it is read through its float
  // conversion, as its real part (numpy's complex128 is a Python complex).
  return PyIndex_Check(o) ? ScalarKind::Int : ScalarKind::Float;
}

// A value at the position wins over a keyword, and a negative pos means the argument can come by
// keyword only. An absent argument gives an empty reference without an exception, while an
// explicit None is returned as the None object, so callers must test for both.
PyRef optional(PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  if (pos >= 0 && pos < PyTuple_Size(args)) return PyRef::borrow(PyTuple_GetItem(args, pos));
  if (!kwargs || kwargs == Py_None) return PyRef();
  PyRef key = keyword(name);
  PyObject* v = PyDict_GetItemWithError(kwargs, key.get());
  // A null result means either that the key is not there or that the lookup failed; only the
  // second sets an error.
  if (!v && PyErr_Occurred()) throw PyErrSet{};
  return PyRef::borrow(v);
}

PyError missing(std::string_view op, std::string_view name) {
  return PyError{PyExc_TypeError, prefix(op) + "missing required argument '" + std::string(name) + "'"};
}

// Refuses absence only. An explicit None passes and is left to the caller's own type check.
PyRef required(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  PyRef v = optional(args, kwargs, pos, name);
  if (!v) throw missing(op, name);
  return v;
}

PyRef tensor_object_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                        std::string_view name) {
  PyRef v = required(op, args, kwargs, pos, name);
  if (!tensor::is_tensor(v.get()))
    raise(PyExc_TypeError, prefix(op) + "argument '" + std::string(name) + "' must be a torch._C.TensorBase, got " +
                               type_name_of(v.get()));
  return v;
}

tensor::PyTensorBase tensor_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                                std::string_view name) {
  // The temporary reference lives until the end of the full expression, so the Python object
  // outlasts the copy taken from it.
  return tensor::borrow(tensor_object_arg(op, args, kwargs, pos, name).get())->payload_copy();
}

tensor::ReprKind tensor_arg_kind(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                                 std::string_view name) {
  return tensor::borrow(tensor_object_arg(op, args, kwargs, pos, name).get())->kind();
}

// Absent and None both give nullopt, but any other object that is not a tensor still raises.
std::optional<tensor::PyTensorBase> optional_tensor_arg(std::string_view op, PyObject* args, PyObject* kwargs,
                                                        Py_ssize_t pos, std::string_view name) {
  PyRef v = optional(args, kwargs, pos, name);
  if (!v || v.get() == Py_None) return std::nullopt;
  if (!tensor::is_tensor(v.get()))
    raise(PyExc_TypeError, prefix(op) + "argument '" + std::string(name) +
                               "' must be a torch._C.TensorBase or None, got " + type_name_of(v.get()));
  return tensor::borrow(v.get())->payload_copy();
}

// Hands back the Python object itself and not its payload, unlike tensor_arg.
PyRef tensor_receiver(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyRef v = required(op, args, kwargs, 0, "self");
  if (!tensor::is_tensor(v.get())) raise(PyExc_TypeError, prefix(op) + "argument 'self' must be a torch._C.TensorBase");
  return v;
}

// Checks the rank before scalar_arg does, so a tensor with dimensions raises RuntimeError here
// where scalar_arg would raise TypeError.
ScalarArg tensor_slot_number(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                             std::string_view name) {
  PyRef v = optional(args, kwargs, pos, name);
  if (v && tensor::is_tensor(v.get())) {
    const std::size_t rank = tensor::borrow(v.get())->tensor().rank();
    if (rank != 0)
      raise(PyExc_RuntimeError, prefix(op) + "argument '" + std::string(name) +
                                    "' as a tensor must be zero-dim, got " + std::to_string(rank) + "D");
  }
  return scalar_arg(op, args, kwargs, pos, name);
}

// The result is monostate for absent or None, otherwise int64 or double, and the alternative
// chosen tells callers whether the number was integral. Exact Python types come first, then
// tensors, then objects known only by __index__ or __float__. None of these steps applies a dtype;
// the caller converts.
ScalarArg scalar_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  PyRef v = optional(args, kwargs, pos, name);
  if (!v || v.get() == Py_None) return std::monostate{};
  PyObject* o = v.get();
  if (PyBool_Check(o)) return int64_t(o == Py_True ? 1 : 0);
  if (PyLong_Check(o)) {
    // Integers from 2**63 to 2**64-1 do not fit int64 and become doubles, which may round: 2**64-1
    // turns into 2**64. Integers outside both ranges have already raised in unsigned_int, so
    // as_long only sees values that fit.
    if (std::optional<uint64_t> u = unsigned_int(o)) return static_cast<double>(*u);
    return as_long(o);
  }
  if (PyFloat_Check(o)) return PyFloat_AsDouble(o);
  if (tensor::is_tensor(o)) {
    auto b = tensor::borrow(o);
    const ondrel::Tensor& t = b->tensor();
    if (t.rank() != 0)
      raise(PyExc_TypeError, prefix(op) + "argument '" + std::string(name) + "' as a tensor must be zero-dim, got " +
                                 std::to_string(t.rank()) + "D");
    const Tag dt = static_cast<Tag>(b->dtype().code());
    // An integral tensor's value is read as it is held, never through a float.
    if (!is_float_kind(dt) && !is_complex(dt)) {
      // Rank zero was checked above, so there is exactly one element and at(0) exists.
      if (t.device().is_cpu()) return int64_values(op, t).at(0);
      auto host = t.to_device(ondrel::Device::cpu());
      if (!host.ok()) err::raise(err::ondrel_err(op, std::move(host).error()));
      return int64_values(op, std::move(host).value()).at(0);
    }
    auto wide = widen_f64_host(t);
    if (!wide.ok()) err::raise(err::ondrel_err(op, std::move(wide).error()));
    auto value = std::move(wide).value().to_scalar<double>();
    if (!value.ok()) err::raise(err::ondrel_err(op, std::move(value).error()));
    return std::move(value).value();
  }
  // numpy's bool reads as the float 0 or 1, as upstream reads it. A Python
  // complex number reaches here only where the operator's complex side does
  // not take it: refused as an unserved call, the exception type upstream's
  // complex kernels refuse with. numpy's complex64, no Python complex, is
  // read below through its float conversion (its real part), as upstream
  // reads it.
  if (is_numpy_bool(o)) return PyObject_IsTrue(o) == 1 ? 1.0 : 0.0;
  if (PyComplex_Check(o))
    err::raise(err::not_implemented(prefix(op) + "argument '" + std::string(name) +
                                    "' as a complex scalar is not implemented in torch._C shim (got " +
                                    str_or_empty(o) + ")"));
  // Tried before __float__ because numpy's integers offer both, and a double would round 2**53+1
  // to 2**53. If the call itself fails, its error is dropped and __float__ gets a turn; a result
  // too large for int64 raises instead.
  if (has_attr(o, "__index__")) {
    PyRef r = PyRef::steal(PyObject_CallMethod(o, "__index__", nullptr));
    if (r) {
      long long x = PyLong_AsLongLong(r.get());
      if (!(x == -1 && PyErr_Occurred())) return int64_t(x);
      // An integer beyond int64 (numpy's uint64 from 2**63 up) is no scalar.
      PyErr_Clear();
      raise(PyExc_TypeError, prefix(op) + "argument '" + std::string(name) + "' is an integer out of the int64 range");
    }
    PyErr_Clear();
  }
  if (has_attr(o, "__float__")) {
    PyRef r = PyRef::steal(PyObject_CallMethod(o, "__float__", nullptr));
    if (r) {
      double x = PyFloat_AsDouble(r.get());
      // A failed conversion is not reported as such: its error is cleared and the TypeError at the
      // end names the object's type.
      if (!(x == -1.0 && PyErr_Occurred())) return x;
    }
    PyErr_Clear();
  }
  raise(PyExc_TypeError,
        prefix(op) + "argument '" + std::string(name) + "' must be a number, got " + type_name_of(o));
}

// Yields a value only for integers from 2**63 to 2**64-1. An empty result is no failure: it means
// that the object is not an integer, is a bool, or fits int64 and can be read the usual way. 2**64
// and integers below -2**63 raise OverflowError.
std::optional<uint64_t> unsigned_int(PyObject* o) {
  if (!PyLong_Check(o) || PyBool_Check(o)) return std::nullopt;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  // An overflow also returns -1 but sets no exception, only the flag, so this catches real errors
  // alone.
  if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
  if (overflow == 0) return std::nullopt;
  if (overflow < 0) raise(PyExc_OverflowError, "can't convert negative int to unsigned");
  const unsigned long long u = PyLong_AsUnsignedLongLong(o);
  if (PyErr_Occurred()) {
    PyErr_Clear();
    raise(PyExc_OverflowError, "int too big to convert");
  }
  return static_cast<uint64_t>(u);
}

// Differs from scalar_arg only for integers beyond int64, where the dtype the scalar meets
// decides. A float or complex dtype takes the double, bool refuses, and an integral dtype either
// reports the overflow under Meeting::Checked or wraps. When wrapping, 2**64-1 becomes -1, whose
// low eight bits are 255, the same as those of the original number.
ScalarArg scalar_meeting(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                         std::string_view name, Tag meets, Meeting how) {
  PyRef v = optional(args, kwargs, pos, name);
  std::optional<uint64_t> u = v ? unsigned_int(v.get()) : std::nullopt;
  if (!u) return scalar_arg(op, args, kwargs, pos, name);
  if (is_float_kind(meets) || is_complex(meets)) return static_cast<double>(*u);
  if (meets == tag::kBool) unsigned_bool_refusal();
  if (how == Meeting::Checked) conversion_overflow(meets);
  // Two's complement: the low bits are those of every narrower integral type.
  return static_cast<int64_t>(*u);
}

ScalarArg alpha_arg(std::string_view op, PyObject* args, PyObject* kwargs) {
  ScalarArg a = scalar_arg(op, args, kwargs, 2, "alpha");
  // The default is the integer 1 and not 1.0, so leaving alpha out does not look like passing a
  // float.
  if (std::holds_alternative<std::monostate>(a)) return int64_t{1};
  return a;
}

// The operator name goes unused: as_long does not receive it, so a conversion error carries no
// operator prefix.
std::optional<int64_t> int_arg(std::string_view, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                               std::string_view name) {
  PyRef v = optional(args, kwargs, pos, name);
  if (!v || v.get() == Py_None) return std::nullopt;
  return as_long(v.get());
}

std::optional<int64_t> dim_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                               std::string_view name) {
  return int_arg(op, args, kwargs, pos, name);
}

// Only Python's and numpy's bools count; the integers 0 and 1 raise TypeError. The empty result
// for absent or None leaves the default to the caller.
std::optional<bool> bool_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                             std::string_view name) {
  PyRef v = optional(args, kwargs, pos, name);
  if (!v || v.get() == Py_None) return std::nullopt;
  if (PyBool_Check(v.get())) return v.get() == Py_True;
  if (is_numpy_bool(v.get())) {
    int t = PyObject_IsTrue(v.get());
    if (t < 0) throw PyErrSet{};
    return t != 0;
  }
  raise(PyExc_TypeError,
        prefix(op) + "argument '" + std::string(name) + "' must be bool, not " + type_name_of(v.get()));
}

std::optional<Tag> dtype_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                             std::string_view name) {
  PyRef v = optional(args, kwargs, pos, name);
  if (!v || v.get() == Py_None) return std::nullopt;
  if (!dtype::PyDtype::check(v.get()))
    raise(PyExc_TypeError,
          prefix(op) + "argument '" + std::string(name) + "' must be torch.dtype, not " + type_name_of(v.get()));
  return static_cast<Tag>(dtype::PyDtype::code(v.get()).code());
}

double float_arg(std::string_view, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name,
                 double default_value) {
  PyRef v = optional(args, kwargs, pos, name);
  if (!v || v.get() == Py_None) return default_value;
  double d = PyFloat_AsDouble(v.get());
  // -1.0 is a valid argument as well as the error return, so the indicator is checked before
  // throwing.
  if (d == -1.0 && PyErr_Occurred()) throw PyErrSet{};
  return d;
}

std::vector<int64_t> shape_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                               std::string_view name) {
  PyRef v = required(op, args, kwargs, pos, name);
  return int_list(v.get());
}

// Reads position 1 or the keyword dim. An empty list gives an empty vector, which stays distinct
// from the nullopt for absent or None.
std::optional<std::vector<int64_t>> optional_shape(std::string_view, PyObject* args, PyObject* kwargs) {
  PyRef v = optional(args, kwargs, 1, "dim");
  if (!v || v.get() == Py_None) return std::nullopt;
  return int_list(v.get());
}

// A single value serves both places: 3 or [3] gives (3, 3) and [2, 5] gives (2, 5). An empty list
// or three values raise.
std::pair<int64_t, int64_t> pair_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                                     std::string_view name) {
  std::vector<int64_t> v = shape_arg(op, args, kwargs, pos, name);
  if (v.size() == 1) return {v[0], v[0]};
  if (v.size() == 2) return {v[0], v[1]};
  raise(PyExc_RuntimeError, prefix(op) + "expected " + std::string(name) +
                                " to be a single value or a list of 2 values, got " + std::to_string(v.size()));
}

device::PyDevice device_arg_or_label(std::string_view, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                                     std::string_view name, const device::PyDevice& default_device) {
  PyRef v = optional(args, kwargs, pos, name);
  if (!v || v.get() == Py_None) return default_device;
  return device::PyDevice::coerce(v.get());
}

// Returns the id of the generator's own stream. Absent, None and the default generator all give
// nullopt, so callers cannot tell these three apart and should not need to.
std::optional<uint64_t> generator_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos) {
  PyRef v = optional(args, kwargs, pos, "generator");
  if (!v || v.get() == Py_None) return std::nullopt;
  PyRef is_default = PyRef::steal(PyObject_GetAttrString(v.get(), "_shim_is_default_generator"));
  if (is_default) {
    int t = PyObject_IsTrue(is_default.get());
    if (t > 0) return std::nullopt;
  }
  // The attribute may be missing or its truth test may have failed. Either error has to go before
  // more Python calls are made, since a pending one would be mistaken for theirs.
  PyErr_Clear();
  PyRef id = PyRef::steal(PyObject_GetAttrString(v.get(), "_shim_gen_id"));
  if (id && PyLong_Check(id.get())) {
    unsigned long long s = PyLong_AsUnsignedLongLong(id.get());
    // The all-ones value is a possible id as well as the error return, so both conditions are
    // needed to reject it.
    if (!(s == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return s;
  }
  PyErr_Clear();
  err::raise(err::not_implemented(
      prefix(op) +
      "this generator was not made by torch._C shim's torch.Generator() (it has no stream of its own here); only "
      "torch.default_generator and generators from torch.Generator() are implemented"));
}

// The shim's own label is recognised by its _shim_name; an object without a string there is judged
// by its printed form, torch.strided. If neither can be read the answer is false, so callers
// refuse the layout.
bool is_strided_layout(PyObject* layout) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(layout, "_shim_name"));
  if (name && PyUnicode_Check(name.get())) return str_of(name.get()) == "strided";
  PyErr_Clear();
  PyRef s = PyRef::steal(PyObject_Str(layout));
  if (!s || !PyUnicode_Check(s.get())) return PyErr_Clear(), false;
  return str_of(s.get()) == "torch.strided";
}

void reject_unsupported(std::string_view op, PyObject* args, PyObject* kwargs, std::initializer_list<Slot> slots) {
  size_t checked = 0;
  for (const Slot& slot : slots) {
    if (++checked > 3) break;
    PyRef v = optional(args, kwargs, slot.pos, slot.name);
    if (!v || v.get() == Py_None) continue;
    bool ok;
    if (slot.name == "pin_memory") {
      // Passing false asks for nothing special and is accepted. A truth test that fails returns
      // -1, which is not 0, so the argument is refused with the message below and not with the
      // error it raised.
      int t = PyObject_IsTrue(v.get());
      if (t < 0) PyErr_Clear();
      ok = t == 0;
    } else if (slot.name == "layout") {
      ok = is_strided_layout(v.get());
    } else {
      // No value of any other slot is served, so whatever is not None is refused.
      ok = false;
    }
    if (!ok)
      err::raise(err::not_implemented(prefix(op) + "argument '" + std::string(slot.name) +
                                      "' not implemented in torch._C shim (got " + str_or_empty(v.get()) + ")"));
  }
}

void reject_layout(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos) {
  PyRef v = optional(args, kwargs, pos, "layout");
  if (!v || v.get() == Py_None || is_strided_layout(v.get())) return;
  err::raise(err::not_implemented(prefix(op) + "argument 'layout' not implemented in torch._C shim (got " +
                                  str_or_empty(v.get()) + ")"));
}

namespace {
// The memory-format labels met so far, one per name (owned references): the
// labels are module constants, so each one's name is read once and later
// calls know it by identity.
constexpr std::array<std::string_view, 4> kFormatNames = {"preserve_format", "contiguous_format", "channels_last",
                                                          "channels_last_3d"};
// The kept reference also stops a label's address from being reused by another object, which the
// identity test relies on.
std::array<PyObject*, kFormatNames.size()> g_format_labels{};

// The name of a memory-format argument; empty when absent or None.
std::string memory_format_name(PyObject* args, PyObject* kwargs, Py_ssize_t pos) {
  PyRef v = optional(args, kwargs, pos, "memory_format");
  if (!v || v.get() == Py_None) return {};
  for (size_t i = 0; i < kFormatNames.size(); ++i)
    if (g_format_labels[i] == v.get()) return std::string(kFormatNames[i]);
  std::string name;
  PyRef n = PyRef::steal(PyObject_GetAttrString(v.get(), "_shim_name"));
  if (n && PyUnicode_Check(n.get())) {
    name = str_of(n.get());
    // The first object seen under a known name takes the slot, and the copied PyRef gives the
    // table a reference of its own. A second object of the same name is still understood, but its
    // attribute is read on each call. Unknown names are returned unchanged for the callers to
    // refuse.
    for (size_t i = 0; i < kFormatNames.size(); ++i)
      if (!g_format_labels[i] && kFormatNames[i] == name) g_format_labels[i] = PyRef(v).release();
  } else {
    PyErr_Clear();
    name = str_or_empty(v.get());
  }
  return name;
}

[[noreturn]] void memory_format_refusal(std::string_view op, const std::string& name) {
  err::raise(err::not_implemented(prefix(op) + "memory_format=torch." + name + " is not implemented in torch._C shim"));
}
}  // namespace

void reject_memory_format(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos) {
  std::string name = memory_format_name(args, kwargs, pos);
  if (name.empty() || name == "preserve_format" || name == "contiguous_format") return;
  memory_format_refusal(op, name);
}

// True only when the caller spelled the format out. An absent argument gives false here, although
// memory_format_arg maps it to Preserve too.
bool preserve_format_named(PyObject* args, PyObject* kwargs, Py_ssize_t pos) {
  return memory_format_name(args, kwargs, pos) == "preserve_format";
}

MemoryFormat memory_format_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos) {
  std::string name = memory_format_name(args, kwargs, pos);
  if (name.empty() || name == "preserve_format") return MemoryFormat::Preserve;
  if (name == "contiguous_format") return MemoryFormat::Contiguous;
  if (name == "channels_last") return MemoryFormat::ChannelsLast;
  if (name == "channels_last_3d") return MemoryFormat::ChannelsLast3d;
  memory_format_refusal(op, name);
}

// Negative dims count from the end: with rank 3, -1 becomes 2, and 3 or -4 raise. Rank zero is
// treated as rank one, so 0 and -1 are both accepted and give 0; a caller must not index the sizes
// of such a tensor with the result.
std::size_t normalise_dim(std::string_view op, int64_t dim, std::size_t rank) {
  int64_t n = rank == 0 ? 1 : static_cast<int64_t>(rank);
  int64_t d = dim < 0 ? dim + n : dim;
  if (d < 0 || d >= n)
    raise(PyExc_IndexError, prefix(op) + "Dimension out of range (expected to be in range of [" + std::to_string(-n) +
                                ", " + std::to_string(n - 1) + "], but got " + std::to_string(dim) + ")");
  return static_cast<std::size_t>(d);
}

// With size 4, -1 becomes 3 and 4 raises. Unlike normalise_dim there is no exception for zero: a
// dimension of size 0 refuses every index.
std::size_t normalise_index(std::string_view op, int64_t index, std::size_t size) {
  int64_t s = static_cast<int64_t>(size);
  int64_t i = index < 0 ? index + s : index;
  if (i < 0 || i >= s)
    raise(PyExc_IndexError, prefix(op) + "index " + std::to_string(index) + " is out of bounds for dimension with size " +
                                std::to_string(size));
  return static_cast<std::size_t>(i);
}

std::vector<std::size_t> resolve_shape(std::string_view op, const std::vector<int64_t>& sizes, std::size_t elem_count) {
  return resolve_shape_span(op, sizes, elem_count);
}

// Turns requested sizes into final ones, filling in at most one -1: [2, -1] for 6 elements has the
// known product 2 and gives [2, 3]. elem_count matters only when a size is inferred; without a -1
// it is not compared with the shape.
std::vector<std::size_t> resolve_shape_span(std::string_view op, std::span<const int64_t> sizes, std::size_t elem_count) {
  std::optional<size_t> infer;
  // Product of the known sizes, saturating so that an overflowing shape
  // cannot divide the element count by accident.
  unsigned __int128 product = 1;
  const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 64;
  for (size_t i = 0; i < sizes.size(); ++i) {
    int64_t s = sizes[i];
    if (s == -1) {
      if (infer) raise(PyExc_RuntimeError, "only one dimension can be inferred");
      infer = i;
    } else if (s < 0) {
      raise(PyExc_RuntimeError, prefix(op) + "invalid shape dimension " + std::to_string(s));
    } else {
      // The running product is at most 2**64 and s is below 2**63, so the multiplication stays
      // within 128 bits before the cap is applied.
      product = std::min(product * static_cast<uint64_t>(s), cap);
    }
  }
  // The result becomes a layout's sizes: its vector is one the engine reuses.
  std::vector<std::size_t> out = ondrel::reused_zeros(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) out[i] = sizes[i] < 0 ? 0 : static_cast<std::size_t>(sizes[i]);
  if (infer) {
    // A zero product leaves the missing size undetermined and would make the remainder divide by
    // zero. The capped product 2**64 would become zero in the 64-bit cast, so it must be caught
    // before the remainder too. Otherwise the division has to come out even: [4, -1] for 6
    // elements is refused.
    if (product == 0 || product >= cap || elem_count % static_cast<uint64_t>(product) != 0)
      raise(PyExc_RuntimeError,
            "shape '" + python_list(std::vector<int64_t>(sizes.begin(), sizes.end())) + "' is invalid for input of size " +
                std::to_string(elem_count));
    out[*infer] = elem_count / static_cast<uint64_t>(product);
  }
  // The new shape's row-major strides as upstream computes them, wrapping
  // (an empty dimension counts as one): one past int64 is refused; then its
  // element count, in order in 64 unsigned bits: huge sizes before a zero
  // still overflow, a zero after sizes whose product fits makes it empty.
  uint64_t stride = 1;
  // The outermost size enters no stride, so the loop stops before index 0: sizes [2, 3, 4] are
  // checked at 4 and then at 12. The element count below does include it.
  for (std::size_t i = out.size(); i-- > 1;) {
    stride *= std::max<uint64_t>(out[i], 1);
    if (stride > static_cast<uint64_t>(INT64_MAX)) raise(PyExc_RuntimeError, "Stride calculation overflowed");
  }
  uint64_t count = 1;
  bool overflow = false;
  for (std::size_t s : out) overflow = __builtin_mul_overflow(count, static_cast<uint64_t>(s), &count) || overflow;
  if (overflow) raise(PyExc_RuntimeError, "numel: integer multiplication overflow");
  return out;
}

// Lines the input up with the right end of the request: input [3, 1] and request [2, -1, 4] have
// one leading dim, the -1 keeps the 3, and the result is [2, 3, 4]. The order of the checks
// decides which error a request with several faults reports.
std::vector<std::size_t> expand_target(std::string_view op, const std::vector<std::size_t>& input,
                                       const std::vector<int64_t>& requested, Tag dtype) {
  if (requested.size() < input.size())
    raise(PyExc_RuntimeError, "expand(" + std::string(legacy_tensor_type_name(dtype)) + "{" + size_list(input) +
                                  "}, size=" + python_list(requested) +
                                  "): the number of sizes provided (" + std::to_string(requested.size()) +
                                  ") must be greater or equal to the number of dimensions in the tensor (" +
                                  std::to_string(input.size()) + ")");
  size_t lead = requested.size() - input.size();
  // -1 keeps an existing size; any other negative size stays as a value no
  // size equals, so the extent check below names it as upstream does.
  std::vector<std::size_t> out(requested.size());
  bool negative = false;
  for (size_t i = 0; i < requested.size(); ++i) {
    int64_t s = requested[i];
    if (s == -1 && i >= lead) {
      out[i] = input[i - lead];
    } else if (s < 0) {
      out[i] = SIZE_MAX;
      // A -1 arrives here only from a leading dim, which has its own message below, so it does not
      // set the flag.
      negative = negative || s != -1;
    } else {
      out[i] = static_cast<std::size_t>(s);
    }
  }
  // Upstream checks from the innermost dim out: the existing dims first.
  check_expand_extents(input, out, requested);
  // Runs from the innermost leading dim outwards, so with several -1 sizes the highest index is
  // the one named.
  for (size_t i = lead; i-- > 0;)
    if (requested[i] == -1)
      raise(PyExc_RuntimeError, "The expanded size of the tensor (-1) isn't allowed in a leading, non-existing dimension " +
                                    std::to_string(i));
  // A negative size in a new or singleton dim: upstream's element count overflows.
  if (negative) raise(PyExc_RuntimeError, "numel: integer multiplication overflow");
  return out;
}

// Aligns the shapes at the right and counts missing dims as 1: [3, 1] with [2, 1, 4] compares 1
// and 4, then 3 and 1, then 1 and 2, and gives [2, 3, 4]. A size 0 against 1 stays 0, while 0
// against 3 is a mismatch. The error names the dim by its index in the result.
std::vector<std::size_t> broadcast_shape([[maybe_unused]] std::string_view op, const std::vector<std::size_t>& a,
                                         const std::vector<std::size_t>& b) {
  size_t n = std::max(a.size(), b.size());
  std::vector<std::size_t> out(n);
  for (size_t k = 0; k < n; ++k) {  // k counts from the right
    size_t i = n - 1 - k;
    std::size_t x = k < a.size() ? a[a.size() - 1 - k] : 1;
    std::size_t y = k < b.size() ? b[b.size() - 1 - k] : 1;
    if (x == y || y == 1) {
      out[i] = x;
    } else if (x == 1) {
      out[i] = y;
    } else {
      raise(PyExc_RuntimeError, err::broadcast_mismatch(x, y, i));
    }
  }
  return out;
}

// Matches how Python prints a list, [2, 3] or [] when empty, because the text is placed inside
// error messages.
std::string python_list(const std::vector<int64_t>& values) {
  std::string s = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(values[i]);
  }
  return s + "]";
}

// Gathers what a conversion needs, with dtype and device falling back to those of self when they
// are absent or None.
ToCopyArgs to_copy_args(std::string_view op, PyObject* args, PyObject* kwargs) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::optional<Tag> dtype = dtype_arg(op, args, kwargs, 1, "dtype");
  reject_unsupported(op, args, kwargs, {{2, "layout"}, {4, "pin_memory"}});
  // Called for its check alone: an unknown format name raises, and the parsed value is not part of
  // the result.
  memory_format_arg(op, args, kwargs, 6);
  // The device label and the dtype are read from self before the return statement moves its
  // payload away.
  device::PyDevice target = device_arg_or_label(op, args, kwargs, 3, "device", self.device_label());
  Tag tag = dtype.value_or(static_cast<Tag>(self.dtype().code()));
  return {std::move(self), tag, std::move(target)};
}

}  // namespace torch_c::aten
