// Tensors from Python data: `_tensor_new_from_data` (the data door behind
// torch.tensor) and `_tensor_from_flat`.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "aten/dispatch/promotion_rules.hpp"
#include "ondrel/cpu_backend/memory/bool_bytes.hpp"
#include "tensor/construct.hpp"
#include "tensor/construct_internal.hpp"
#include "python/err.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tensor_internal.hpp"
#include "tensor/tensor_util.hpp"

namespace torch_c::construct {
namespace {

using dtype::TorchDType;
using ondrel::DType;
using tensor::PyTensorBase;

// A Python int outside int64, kept as its nearest double when it has one.
// Float and complex dtypes take it, bool reads it as true; every other dtype
// refuses it, as upstream does.
struct BigInt {
  double value = 0.0;
  bool fits_double = false;
  bool fits_uint64 = false;  // from 2**63 to 2**64
};

// One scalar of the input.
using Leaf = std::variant<bool, int64_t, double, BigInt>;

// What one walk over the data learns. The data is walked twice: once for
// the shape and the dtype (no leaf is kept), once with `sink` set, which
// writes each leaf straight into the result's element type.
struct Walk {
  std::vector<std::size_t> shape;
  std::optional<std::size_t> leaf_depth;
  std::size_t leaves = 0;
  std::function<void(const Leaf&)> sink;
  // The dtype the leaves promote to: a Python bool, int or float counts as
  // bool, int64 or the default float, a numpy scalar as its own dtype.
  std::optional<TorchDType> inferred;
  // The type of the first numpy scalar that an integer or bool dtype does not
  // read (its bool and narrow floats: upstream reads them through __index__).
  std::string not_integer;
  std::string not_bool;
  // The dtype the caller asked for, which words the refusal of a leaf that
  // is not a number.
  std::optional<TorchDType> given;
  // The dtype the writing walks read the leaves as (the given or inferred one).
  std::optional<TorchDType> reading;
  // Data whose first path ends in an empty sequence holds no element: its
  // shape is that path's, and the rest of it is read for the dtype only
  // (an empty sequence counts as the default float), as upstream reads it.
  bool empty_first_path = false;
};

constexpr std::size_t kMaxDims = 128;

[[noreturn]] void ragged() { raise(PyExc_ValueError, "torch._C shim: torch.tensor() got a ragged nested sequence"); }

void take(Walk& w, const Leaf& l) {
  ++w.leaves;
  if (w.sink) w.sink(l);
}

BigInt big_int(PyObject* o) {
  BigInt b;
  b.value = PyLong_AsDouble(o);
  if (b.value == -1.0 && PyErr_Occurred()) PyErr_Clear();
  else b.fits_double = true;
  int overflow = 0;
  (void)PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow > 0) {
    (void)PyLong_AsUnsignedLongLong(o);
    b.fits_uint64 = !PyErr_Occurred();
  }
  PyErr_Clear();
  return b;
}

void infer(Walk& w, TorchDType leaf) {
  if (!w.inferred) {
    w.inferred = leaf;
    return;
  }
  const aten::Tag promoted = aten::promote_types(static_cast<aten::Tag>(w.inferred->code()),
                                                 static_cast<aten::Tag>(leaf.code()));
  if (auto t = TorchDType::from_code(promoted)) w.inferred = *t;
}

// The numpy scalar types a tensor is built from, by their dtype's name.
constexpr std::pair<std::string_view, TorchDType::Code> kNumpyScalars[] = {
    {"bool", TorchDType::Bool},       {"uint8", TorchDType::UInt8},     {"int8", TorchDType::Int8},
    {"int16", TorchDType::Int16},     {"int32", TorchDType::Int32},     {"int64", TorchDType::Int64},
    {"float16", TorchDType::Float16}, {"float32", TorchDType::Float32}, {"float64", TorchDType::Float64},
};

// The dtype of a numpy object (a scalar or an array) by its dtype's name;
// nullopt when it has no dtype name. The dtypes without a storage here are
// refused by name (`kind` words the refusal: "scalars" or "arrays").
std::optional<TorchDType> numpy_dtype(PyObject* o, const std::string& type, const char* kind) {
  PyRef dt = PyRef::steal(PyObject_GetAttrString(o, "dtype"));
  PyRef name = dt ? PyRef::steal(PyObject_GetAttrString(dt.get(), "name")) : PyRef::steal(nullptr);
  PyErr_Clear();
  if (!name || !PyUnicode_Check(name.get())) return std::nullopt;
  const std::string text = str_of(name.get());
  for (const auto& [n, c] : kNumpyScalars)
    if (n == text) return TorchDType(c);
  raise(PyExc_TypeError, std::string("torch._C shim: torch.tensor() takes numpy ") + kind +
                             " of dtype bool, uint8, int8, int16, int32, int64, float16, float32 and float64, and "
                             "got " + type + (std::string_view(kind) == "arrays" ? " of dtype " + text : ""));
}

// Whether `o` is a numpy array (of any rank, 0 included); numpy's scalars are not.
bool is_numpy_array(PyObject* o) {
  const std::optional<std::string> name = numpy_type_name(o);
  return name && *name == "ndarray";
}

// A UserWarning given once in the process's life, as upstream gives these.
void warn_once(bool& given, const char* message) {
  if (given) return;
  given = true;
  if (PyErr_WarnEx(PyExc_UserWarning, message, 1) < 0) throw PyErrSet{};
}

// Writing a numpy array's rows (or a 0-dim array) into the result.
void warn_array_read() {
  static bool given = false;
  warn_once(given, "Creating a tensor from a list of numpy.ndarrays is extremely slow. Please consider converting the "
                   "list to a single numpy.ndarray with numpy.array() before converting to a tensor.");
}

// Whether a numpy scalar of dtype `tag` is refused where the leaves read as
// `reading`: an integer or bool dtype reads it through __index__, which
// numpy's bool and narrow floats have not (nor its float16/float32 for bool).
bool numpy_refused(TorchDType reading, TorchDType tag) {
  const bool narrow_float = tag == TorchDType::Float16 || tag == TorchDType::Float32;
  if (reading == TorchDType::Bool) return narrow_float;
  if (reading.is_floating_point() || reading.is_complex()) return false;
  return narrow_float || tag == TorchDType::Bool;
}

// A numpy scalar as a leaf of its own dtype; false for any other object.
bool numpy_leaf(PyObject* o, Walk& w) {
  // An array (of any rank) is a sequence; a numpy scalar is not.
  const std::optional<std::string> numpy_type = numpy_type_name(o);
  if (!numpy_type || PySequence_Check(o)) return false;
  const std::string type = "numpy." + *numpy_type;
  const std::optional<TorchDType> found = numpy_dtype(o, type, "scalars");
  if (!found) return false;
  const TorchDType tag = *found;
  // A writing walk refuses it where upstream's writing does, in the data's order.
  if (w.sink && w.reading && numpy_refused(*w.reading, tag))
    raise(PyExc_TypeError, "'" + type + "' object cannot be interpreted as an integer");
  if (tag == TorchDType::Bool) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) throw PyErrSet{};
    take(w, Leaf(truth == 1));
  } else if (tag.is_floating_point()) {
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw PyErrSet{};
    take(w, Leaf(v));
  } else {
    PyRef index = PyRef::checked(PyNumber_Index(o));
    const long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
    take(w, Leaf(static_cast<int64_t>(v)));
  }
  if (w.not_integer.empty() && (tag == TorchDType::Bool || tag == TorchDType::Float16 || tag == TorchDType::Float32))
    w.not_integer = type;
  if (w.not_bool.empty() && (tag == TorchDType::Float16 || tag == TorchDType::Float32)) w.not_bool = type;
  infer(w, tag);
  return true;
}

// Refuses a numpy scalar that upstream does not store into the dtype.
void check_numpy_reads(const Walk& w, TorchDType tag) {
  const bool integer = !tag.is_floating_point() && !tag.is_complex();
  const std::string& refused = tag == TorchDType::Bool ? w.not_bool : integer ? w.not_integer : std::string();
  if (!refused.empty()) raise(PyExc_TypeError, "'" + refused + "' object cannot be interpreted as an integer");
}

// A leaf that is not a number (an iterator, a set, any other object), in
// upstream's words: without a dtype its type cannot be inferred; with one
// it is not read as that dtype's number.
[[noreturn]] void refuse_leaf(PyObject* o, const std::optional<TorchDType>& given) {
  const std::string name = tensor::type_name(o);
  if (!given) raise(PyExc_RuntimeError, "Could not infer dtype of " + name);
  if (given->is_floating_point() || given->is_complex()) raise(PyExc_TypeError, "must be real number, not " + name);
  raise(PyExc_TypeError, "'" + name + "' object cannot be interpreted as an integer");
}

// Whether `o` is iterable without being a sequence, a string, a tensor or
// a numpy object: data upstream cannot read.
bool is_unread_iterable(PyObject* o) {
  if (PySequence_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o) || tensor::is_tensor(o) || numpy_type_name(o))
    return false;
  static PyObject* const iter_name = intern_name("__iter__");
  const int has = PyObject_HasAttrWithError(reinterpret_cast<PyObject*>(Py_TYPE(o)), iter_name);
  if (has < 0) throw PyErrSet{};
  return has == 1;
}

void walk_data(PyObject* o, std::size_t depth, Walk& w);

// A tensor inside the data: a leaf of its own dtype when it holds one
// element (of any rank), read through its Python number. An integer or bool
// dtype reads it as an index, which a floating tensor is not.
void tensor_leaf(PyObject* o, std::size_t depth, Walk& w) {
  PyRef dt = PyRef::checked(PyObject_GetAttrString(o, "dtype"));
  const std::optional<TorchDType> tag = optional_dtype(dt.get(), "torch.tensor");
  if (!tag) raise(PyExc_TypeError, "torch._C shim: torch.tensor() read a tensor without a dtype");
  if (!w.sink) {  // the first walk learns the shape and the dtype only
    take(w, Leaf(int64_t{0}));
    infer(w, *tag);
    return;
  }
  PyRef count = PyRef::checked(PyObject_CallMethod(o, "numel", nullptr));
  const long long n = PyLong_AsLongLong(count.get());
  if (n == -1 && PyErr_Occurred()) throw PyErrSet{};
  const TorchDType as = w.reading.value_or(*tag);
  if (!as.is_floating_point() && !as.is_complex() && (n != 1 || tag->is_floating_point() || tag->is_complex()))
    raise(PyExc_TypeError, "only integer tensors of a single element can be converted to an index");
  if (n != 1) raise(PyExc_ValueError, "only one element tensors can be converted to Python scalars");
  PyRef asks_grad = PyRef::checked(PyObject_GetAttrString(o, "requires_grad"));
  if (asks_grad.get() == Py_True) {
    static bool given = false;
    warn_once(given, "Converting a tensor with requires_grad=True to a scalar may lead to unexpected behavior.\n"
                     "Consider using tensor.detach() first.");
  }
  PyRef item = PyRef::checked(PyObject_CallMethod(o, "item", nullptr));
  walk_data(item.get(), depth, w);
}

// A sequence where the data's first path put a number: refused by the
// number's reader, in its words for the dtype the leaves read as.
[[noreturn]] void sequence_at_leaf(PyObject* o, const Walk& w) {
  const std::optional<TorchDType> as = w.given ? w.given : w.inferred;
  const std::string name = tensor::type_name(o);
  if (!as || as->is_floating_point() || as->is_complex()) raise(PyExc_TypeError, "must be real number, not " + name);
  raise(PyExc_TypeError, "'" + name + "' object cannot be interpreted as an integer");
}

// The rank of a tensor or a numpy array.
long rank_of(PyObject* o) {
  PyRef ndim = PyRef::checked(PyObject_GetAttrString(o, "ndim"));
  const long rank = PyLong_AsLong(ndim.get());
  if (rank == -1 && PyErr_Occurred()) throw PyErrSet{};
  return rank;
}

// The sizes along the data's first path (its first items, down to a
// number, a tensor or an empty sequence). A numpy array on it is a sequence.
std::vector<std::size_t> first_path(PyObject* o) {
  std::vector<std::size_t> sizes;
  PyRef held = PyRef::borrow(o);
  while (sizes.size() < kMaxDims) {
    PyObject* at = held.get();
    if (PyList_Check(at) || PyTuple_Check(at)) {
      const Py_ssize_t n = PyList_Check(at) ? PyList_Size(at) : PyTuple_Size(at);
      sizes.push_back(static_cast<std::size_t>(n));
      if (n == 0) break;
      held = PyRef::borrow(PyList_Check(at) ? PyList_GetItem(at, 0) : PyTuple_GetItem(at, 0));
    } else if (is_numpy_array(at)) {
      // Upstream sizes the data along this path before it reads anything else.
      if (rank_of(at) == 0) raise(PyExc_TypeError, "len() of unsized object");
      const Py_ssize_t n = PySequence_Size(at);
      if (n < 0) throw PyErrSet{};
      sizes.push_back(static_cast<std::size_t>(n));
      if (n == 0) break;
      held = PyRef::checked(PySequence_GetItem(at, 0));
    } else {
      break;
    }
  }
  return sizes;
}

// The dtype a tensor or a numpy array brings to the data: its own.
TorchDType block_dtype(PyObject* o) {
  if (!tensor::is_tensor(o)) {
    const std::optional<TorchDType> tag = numpy_dtype(o, "numpy.ndarray", "arrays");
    if (!tag) raise(PyExc_TypeError, "torch._C shim: torch.tensor() read a numpy array without a dtype");
    return *tag;
  }
  PyRef dt = PyRef::checked(PyObject_GetAttrString(o, "dtype"));
  const std::optional<TorchDType> tag = optional_dtype(dt.get(), "torch.tensor");
  if (!tag) raise(PyExc_TypeError, "torch._C shim: torch.tensor() read a tensor without a dtype");
  return *tag;
}

// The dtype walk of data without elements (Walk::empty_first_path).
void infer_only(PyObject* o, std::size_t depth, Walk& w) {
  if (PyList_Check(o) || PyTuple_Check(o)) {
    if (depth >= kMaxDims) raise(PyExc_ValueError, "too many dimensions '" + tensor::type_name(o) + "'");
    PyRef seq = PyRef::checked(PySequence_Tuple(o));
    const Py_ssize_t n = PyTuple_Size(seq.get());
    if (n == 0) infer(w, dtype::default_float());
    for (Py_ssize_t i = 0; i < n; ++i) infer_only(PyTuple_GetItem(seq.get(), i), depth + 1, w);
    return;
  }
  if (tensor::is_tensor(o) || is_numpy_array(o)) {
    infer(w, block_dtype(o));
    return;
  }
  Walk leaf;
  leaf.given = w.given;
  walk_data(o, 0, leaf);
  if (leaf.inferred) infer(w, *leaf.inferred);
}

// Whether a leaf of the data is a number: a Python or numpy number, or a tensor.
bool number_leaf(PyObject* o) {
  return PyFloat_Check(o) || PyLong_Check(o) || PyComplex_Check(o) || tensor::is_tensor(o) ||
         numpy_type_name(o).has_value();
}

// A list or a tuple of the data (`shown` names it in the refusals: the
// tensor or array whose rows it holds, else itself).
void walk_sequence(PyObject* o, PyObject* shown, std::size_t depth, Walk& w) {
  const bool is_list = PyList_Check(o);
  // Upstream's limit on dimensions; it also bounds the depth of this walk.
  if (depth >= kMaxDims) raise(PyExc_ValueError, "too many dimensions '" + tensor::type_name(shown) + "'");
  if (w.leaf_depth && depth >= *w.leaf_depth) sequence_at_leaf(shown, w);
  // Read in place (a copy of a long list costs a pointer per item): a
  // numpy leaf's __index__ may run Python code, so every item is held
  // while it is walked and a list that changes length is refused.
  const Py_ssize_t n = is_list ? PyList_Size(o) : PyTuple_Size(o);
  if (depth == w.shape.size()) {
    w.shape.push_back(static_cast<std::size_t>(n));
  } else if (w.shape[depth] != static_cast<std::size_t>(n)) {
    raise(PyExc_ValueError, "expected sequence of length " + std::to_string(w.shape[depth]) + " at dim " +
                                std::to_string(depth) + " (got " + std::to_string(n) + ")");
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (is_list && PyList_Size(o) != n) ragged();
    PyRef item = PyRef::borrow(is_list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i));
    walk_data(item.get(), depth + 1, w);
  }
}

// A tensor or a numpy array inside the data; false when it is read as a
// number instead. An array is a sequence of its rows wherever it stands (a
// 0-dim one is a number where the data's numbers stand). A tensor is a
// number on the data's first path and where that path put its number (read
// through its one element), and a sequence of its rows above that, down to
// 0-dim tensors. A 0-dim block above the numbers is no sequence.
bool walk_block(PyObject* o, std::size_t depth, Walk& w) {
  const bool above_leaf = w.leaf_depth && depth < *w.leaf_depth;
  const bool tensor = tensor::is_tensor(o);
  if (tensor && !above_leaf) return false;
  if (rank_of(o) == 0) {
    if (above_leaf) raise(PyExc_TypeError, "not a sequence");
    if (!w.leaf_depth) raise(PyExc_TypeError, "len() of unsized object");
    if (w.sink) warn_array_read();
    static PyObject* const no_index = PyTuple_New(0);
    PyRef scalar = PyRef::checked(PyObject_GetItem(o, no_index));
    walk_data(scalar.get(), depth, w);
    return true;
  }
  if (w.leaf_depth && !above_leaf) sequence_at_leaf(o, w);
  if (!w.sink) infer(w, block_dtype(o));
  if (w.sink && !tensor) warn_array_read();
  // A tensor's rows are read out of its graph (no gradient is asked of them).
  PyRef source = tensor ? PyRef::checked(PyObject_CallMethod(o, "detach", nullptr)) : PyRef::borrow(o);
  PyRef rows = PyRef::checked(PySequence_Fast(source.get(), "not a sequence"));
  walk_sequence(rows.get(), o, depth, w);
  return true;
}

void walk_data(PyObject* o, std::size_t depth, Walk& w) {
  if (w.empty_first_path) {
    if (!w.sink) infer_only(o, depth, w);
    return;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    walk_sequence(o, o, depth, w);
    return;
  }
  // A whole tensor or array is read by the callers that take one.
  if (depth > 0 && (tensor::is_tensor(o) || is_numpy_array(o)) && walk_block(o, depth, w)) return;
  // An iterable that is not a sequence (an iterator, a generator, a set) is
  // refused before the shape is judged, as upstream infers the dtype of the
  // whole data first, and without reading it (the first walk refuses it;
  // the later ones only read the leaves it accepted).
  if (!w.sink && is_unread_iterable(o)) refuse_leaf(o, w.given);
  if (w.leaf_depth && *w.leaf_depth != depth) {
    // A number where the data's first path had a sequence: refused as
    // upstream refuses it. Any other object stays a ragged sequence.
    if (number_leaf(o)) raise(PyExc_TypeError, "not a sequence");
    ragged();
  }
  w.leaf_depth = depth;
  // numpy's float64 is a Python float, and counts as a float64 still.
  const bool plain = PyFloat_CheckExact(o) || PyLong_CheckExact(o) || Py_IS_TYPE(o, &PyBool_Type);
  if (!plain && numpy_leaf(o, w)) return;
  if (Py_IS_TYPE(o, &PyBool_Type)) {
    take(w, Leaf(o == Py_True));
    infer(w, TorchDType::Bool);
  } else if (PyLong_Check(o)) {
    infer(w, TorchDType::Int64);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
    if (overflow == 0) {
      take(w, Leaf(static_cast<int64_t>(v)));
    } else {
      take(w, Leaf(big_int(o)));
    }
  } else if (PyFloat_Check(o)) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw PyErrSet{};
    take(w, Leaf(v));
    infer(w, dtype::default_float());
  } else if (tensor::is_tensor(o) && depth > 0) {  // a whole tensor is copied by the callers that take one
    tensor_leaf(o, depth, w);
  } else if (PyComplex_Check(o)) {
    // A complex tensor here is a pair of real tensors, which the data door
    // does not build.
    err::raise(err::not_implemented(std::string_view("not implemented in torch._C shim: torch.tensor() of complex "
                                                     "numbers: a complex tensor is held as a pair of real tensors")));
  } else if (PySequence_Check(o) || PyBytes_Check(o) || tensor::is_tensor(o) || numpy_type_name(o)) {
    // Data upstream reads as a sequence (or an array, a tensor at the top),
    // which this walk does not.
    raise(PyExc_TypeError, "torch._C shim: torch.tensor() takes nested sequences of Python bool/int/float, and got " +
                               tensor::type_name(o));
  } else {
    refuse_leaf(o, w.given);  // not a number at all (None, any other object)
  }
}

double leaf_f64(const Leaf& l) {
  if (auto b = std::get_if<bool>(&l)) return *b ? 1.0 : 0.0;
  if (auto i = std::get_if<int64_t>(&l)) return static_cast<double>(*i);
  if (auto g = std::get_if<BigInt>(&l)) return g->value;
  return std::get<double>(l);
}

int64_t f64_to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);  // truncation toward zero
}

int64_t leaf_i64(const Leaf& l) {
  if (auto b = std::get_if<bool>(&l)) return *b ? 1 : 0;
  if (auto i = std::get_if<int64_t>(&l)) return *i;
  if (auto g = std::get_if<BigInt>(&l)) return f64_to_i64(g->value);  // refused before it gets here
  return f64_to_i64(std::get<double>(l));
}

bool leaf_truth(const Leaf& l) {
  if (auto b = std::get_if<bool>(&l)) return *b;
  if (auto i = std::get_if<int64_t>(&l)) return *i != 0;
  if (std::holds_alternative<BigInt>(l)) return true;
  return std::get<double>(l) != 0.0;  // NaN is true, -0.0 false
}

// Builds an engine tensor of a host type on the CPU, converts it and moves it.
template <class T>
ondrel::Result<ondrel::Tensor> host_built(std::vector<T> values, const std::vector<std::size_t>& shape, DType et,
                                          const ondrel::Device& device) {
  ondrel::Tensor t = ONDREL_TRY(ondrel::Tensor::from_vec_impl(ondrel::HostVec<T>(values.begin(), values.end()),
                                                              ondrel::Shape(shape), ondrel::Device::cpu(), false));
  ondrel::Tensor c = ONDREL_TRY(t.to_dtype(et));
  return c.to_device(device);
}

// Refuses a value that an integer dtype cannot hold, as upstream does for data
// (a float is checked by its value, NaN included; floating dtypes take any value).
void check_integer_range(const Leaf& l, TorchDType tag) {
  const auto t = static_cast<aten::Tag>(tag.code());
  if (tag == TorchDType::Bool) return;
  const bool floating = tag.is_floating_point() || tag.is_complex();
  if (auto g = std::get_if<BigInt>(&l)) {
    if (floating && !g->fits_double) raise(PyExc_OverflowError, "int too large to convert to float");
    if (floating || (g->fits_uint64 && tag == TorchDType::UInt64)) return;
    raise(PyExc_ValueError, "Overflow when unpacking long long");
  }
  if (floating) return;
  bool fits = true;
  if (auto i = std::get_if<int64_t>(&l)) fits = aten::int_fits(*i, t);
  else if (auto d = std::get_if<double>(&l)) fits = aten::double_fits(*d, t);
  if (!fits)
    raise(PyExc_RuntimeError,
          std::string("value cannot be converted to type ") + aten::torch_name(t) + " without overflow");
}

// Leaves read as W (double or int64) a block at a time, each block converted
// to the storage type and written into its place in `out` (a flat CPU
// tensor): only the result and one block are ever held.
template <class W>
class BlockWriter {
 public:
  BlockWriter(ondrel::Tensor out, DType et) : out_(std::move(out)), et_(et) { block_.reserve(kBlock); }
  void put(W v) {
    if (at_ + block_.size() >= out_.elem_count()) ragged();
    block_.push_back(v);
    if (block_.size() == kBlock) flush();
  }
  void flush() {
    if (block_.empty()) return;
    const std::size_t len = block_.size();
    ondrel::Tensor part = ok(ondrel::Tensor::from_vec_impl(ondrel::HostVec<W>(block_.begin(), block_.end()),
                                                           ondrel::Shape({len}), ondrel::Device::cpu(), false));
    ok(out_.slice_set(ok(part.to_dtype(et_)), 0, at_));
    at_ += len;
    block_.clear();
  }
  std::size_t written() const { return at_; }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 15;
  template <class R>
  static R ok(ondrel::Result<R> r) {
    if (!r.ok()) err::raise(err::ondrel_err("torch.tensor", std::move(r).error()));
    return std::move(r).value();
  }
  static void ok(ondrel::Status r) {
    if (!r.ok()) err::raise(err::ondrel_err("torch.tensor", std::move(r).error()));
  }
  ondrel::Tensor out_;
  DType et_;
  std::vector<W> block_;
  std::size_t at_ = 0;
};

// The second walk: every leaf checked against the dtype and written into a
// tensor of the storage type `et` and the walk's shape, on the CPU.
template <class W>
ondrel::Tensor write_leaves(PyObject* data, Walk& w, TorchDType tag, DType et, W (*read)(const Leaf&)) {
  const std::size_t n = w.leaves;
  auto zeros = ondrel::Tensor::zeros_impl(ondrel::Shape({n}), et, ondrel::Device::cpu(), false);
  if (!zeros.ok()) err::raise(err::ondrel_err("torch.tensor", std::move(zeros).error()));
  BlockWriter<W> writer(zeros.value(), et);
  w.leaves = 0;
  w.sink = [&](const Leaf& l) {
    check_integer_range(l, tag);
    writer.put(read(l));
  };
  walk_data(data, 0, w);
  writer.flush();
  if (writer.written() != n) ragged();
  auto shaped = zeros.value().reshape(ondrel::Shape(w.shape));
  if (!shaped.ok()) err::raise(err::ondrel_err("torch.tensor", std::move(shaped).error()));
  return std::move(shaped).value();
}

bool is_float_engine(DType et) {
  return et == DType::BF16 || et == DType::F16 || et == DType::F32 || et == DType::F64 || et == DType::F8E4M3;
}

// The type of the first leaf of lists and tuples that is no number and no
// sequence (None, a dict, any other object), if any. Upstream infers the
// dtype of the whole data before it judges its shape, so without a given
// dtype such a leaf is refused before a ragged shape is.
std::optional<std::string> first_unread_leaf(PyObject* o, std::size_t depth) {
  if (PyList_Check(o) || PyTuple_Check(o)) {
    if (depth >= kMaxDims) return std::nullopt;
    PyRef seq = PyRef::checked(PySequence_Tuple(o));
    for (Py_ssize_t i = 0; i < PyTuple_Size(seq.get()); ++i)
      if (auto name = first_unread_leaf(PyTuple_GetItem(seq.get(), i), depth + 1)) return name;
    return std::nullopt;
  }
  if (number_leaf(o) || PySequence_Check(o) || PyBytes_Check(o)) return std::nullopt;
  return tensor::type_name(o);
}

std::size_t element_count(const std::vector<std::size_t>& shape) {
  std::size_t n = 1;
  for (std::size_t s : shape) n *= s;
  return n;
}

// After the first walk failed on the data's shape. Upstream writes the data
// in order and so meets a leaf it cannot read (or gives an array's warning)
// before the shape's fault further on: this walk writes nothing and raises
// the first of those, or the fault itself, as that writing would.
void check_in_writing_order(PyObject* data, const std::optional<TorchDType>& given) {
  std::optional<TorchDType> tag = given;
  if (!tag) {
    Walk whole;
    try {
      infer_only(data, 0, whole);
    } catch (const PyError&) {
      return;
    } catch (const PyErrSet&) {
      PyErr_Clear();
      return;
    }
    tag = whole.inferred.value_or(dtype::default_float());
  }
  Walk check;
  check.given = given;
  check.reading = tag;
  check.sink = [&](const Leaf& l) { check_integer_range(l, *tag); };
  walk_data(data, 0, check);
}

PyObject* tensor_new_from_data(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kw[] = {"data", "dtype", "device", nullptr};
    PyObject *data = nullptr, *dt = Py_None, *dev = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:_tensor_new_from_data", const_cast<char**>(kw), &data, &dt,
                                     &dev))
      throw PyErrSet{};
    std::optional<TorchDType> given = optional_dtype(dt, "_tensor_new_from_data");
    device::PyDevice device = dev == Py_None ? device::PyDevice::cpu() : device::PyDevice::extract(dev, "device");

    Walk w;
    w.given = given;
    const std::vector<std::size_t> first = first_path(data);
    if (std::ranges::find(first, std::size_t{0}) != first.end() && first.size() > 1) {
      w.empty_first_path = true;
      if (!given) walk_data(data, 0, w);  // a given dtype reads nothing
      w.shape = first;
      w.leaf_depth = first.size();
    } else {
      try {
        walk_data(data, 0, w);
        if ((w.leaf_depth && *w.leaf_depth != w.shape.size()) || element_count(w.shape) != w.leaves) ragged();
      } catch (const PyError&) {
        if (!given)
          if (auto name = first_unread_leaf(data, 0)) raise(PyExc_RuntimeError, "Could not infer dtype of " + *name);
        check_in_writing_order(data, given);
        throw;
      }
    }
    const std::size_t n = element_count(w.shape);

    const TorchDType tag = given ? *given : w.inferred.value_or(dtype::default_float());
    check_numpy_reads(w, tag);
    w.reading = tag;
    // Without values to write (a meta tensor, a dtype with no storage) the
    // leaves are still checked against the dtype first, as upstream does;
    // otherwise the writing walk checks each leaf before writing it.
    if (device.type == "meta" || !tag.storage_type()) {
      w.sink = [&](const Leaf& l) { check_integer_range(l, tag); };
      walk_data(data, 0, w);
    }

    if (device.type == "meta") return tensor::wrap(PyTensorBase::meta(w.shape, tag));

    const DType et = dtype::PyDtype::storage(tag, "torch.tensor");
    const ondrel::Device engine = tensor::engine_device(device);
    const char* label = "torch.tensor";
    if (tag == TorchDType::Bool) {
      ondrel::HostVec<uint8_t> bytes;
      bytes.reserve(n);
      w.leaves = 0;
      w.sink = [&](const Leaf& l) {
        if (bytes.size() == n) ragged();
        bytes.push_back(leaf_truth(l) ? 1 : 0);
      };
      walk_data(data, 0, w);
      if (bytes.size() != n) ragged();
      auto t = ondrel::Tensor::from_vec_impl(std::move(bytes), ondrel::Shape(w.shape), engine, false);
      if (!t.ok()) err::raise(err::ondrel_err(label, std::move(t).error()));
      return tensor::wrap(PyTensorBase::boolean(std::move(t).value()));
    }
    const ondrel::Tensor host = is_float_engine(et) ? write_leaves<double>(data, w, tag, et, leaf_f64)
                                                    : write_leaves<int64_t>(data, w, tag, et, leaf_i64);
    ondrel::Result<ondrel::Tensor> t = host.to_device(engine);
    if (!t.ok()) err::raise(err::ondrel_err(label, std::move(t).error()));
    return tensor::wrap(PyTensorBase::new_(std::move(t).value()));
  });
}

PyObject* tensor_from_flat(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kw[] = {"values", "shape", "dtype", "device", nullptr};
    PyObject *values = nullptr, *shape_obj = nullptr, *dt = Py_None, *dev = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:_tensor_from_flat", const_cast<char**>(kw), &values,
                                     &shape_obj, &dt, &dev))
      throw PyErrSet{};
    auto not_sequence = [](PyObject* o) { return !PySequence_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o); };
    if (not_sequence(values))
      raise(PyExc_TypeError, "_tensor_from_flat(): argument 'values' must be a sequence of floats, not " +
                                 tensor::type_name(values));
    if (not_sequence(shape_obj))
      raise(PyExc_TypeError, "_tensor_from_flat(): argument 'shape' must be a sequence of ints, not " +
                                 tensor::type_name(shape_obj));
    std::vector<double> vals;
    {
      PyRef seq = PyRef::checked(PySequence_Tuple(values));
      for (Py_ssize_t i = 0; i < PyTuple_Size(seq.get()); ++i) {
        PyObject* item = PyTuple_GetItem(seq.get(), i);
        double v = PyFloat_AsDouble(item);
        if (v == -1.0 && PyErr_Occurred()) {
          PyErr_Clear();
          raise(PyExc_TypeError, "_tensor_from_flat(): argument 'values' must be a sequence of floats, but item " +
                                     std::to_string(i) + " is " + tensor::type_name(item));
        }
        vals.push_back(v);
      }
    }
    std::vector<std::size_t> shape;
    {
      PyRef seq = PyRef::checked(PySequence_Tuple(shape_obj));
      for (Py_ssize_t i = 0; i < PyTuple_Size(seq.get()); ++i) {
        PyObject* item = PyTuple_GetItem(seq.get(), i);
        if (!PyLong_Check(item))
          raise(PyExc_TypeError, "_tensor_from_flat(): argument 'shape' must be a sequence of ints, but item " +
                                     std::to_string(i) + " is " + tensor::type_name(item));
        unsigned long long s = PyLong_AsUnsignedLongLong(item);
        if (s == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrSet{};
        shape.push_back(static_cast<std::size_t>(s));
      }
    }
    std::optional<TorchDType> given = optional_dtype(dt, "_tensor_from_flat");
    std::optional<device::PyDevice> device;
    if (dev != Py_None) device = device::PyDevice::extract(dev, "device");

    uint64_t n = 1;
    bool overflow = false;
    for (std::size_t s : shape) overflow = overflow || __builtin_mul_overflow(n, uint64_t(s), &n);
    if (overflow || n != vals.size())
      raise(PyExc_ValueError, "_tensor_from_flat: shape " + tensor::dims_text(shape) + " needs " +
                                  (overflow ? std::string("more than 18446744073709551615") : std::to_string(n)) +
                                  " values, got " + std::to_string(vals.size()));
    const ondrel::Device engine = tensor::engine_device(device ? *device : device::PyDevice::cpu());
    const char* label = "_tensor_from_flat";
    if (given && *given == TorchDType::Bool) {
      auto t = ondrel::cpu::bool_tensor_from_values(vals, ondrel::Shape(shape), engine);
      if (!t.ok()) err::raise(err::ondrel_err(label, std::move(t).error()));
      return tensor::wrap(PyTensorBase::boolean(std::move(t).value()));
    }
    const DType et = given ? dtype::PyDtype::storage(*given, label) : DType::F32;
    ondrel::Result<ondrel::Tensor> t = host_built(std::move(vals), shape, et, engine);
    if (!t.ok()) err::raise(err::ondrel_err(label, std::move(t).error()));
    return tensor::wrap(PyTensorBase::new_(std::move(t).value()));
  });
}

PyMethodDef kFromFlat = {"_tensor_from_flat", kw_fn(tensor_from_flat), METH_VARARGS | METH_KEYWORDS,
                         "_tensor_from_flat(values, shape, dtype=None, device=None)\n--\n\n"
                         "A tensor of the given shape from a flat list of floats (float32 unless a dtype is given)."};
PyMethodDef kNewFromData = {"_tensor_new_from_data", kw_fn(tensor_new_from_data), METH_VARARGS | METH_KEYWORDS,
                            "_tensor_new_from_data(data, dtype=None, device=None)\n--\n\n"
                            "A new tensor from nested lists and tuples of Python bool, int and float and numpy scalars."};

}  // namespace

std::optional<TorchDType> optional_dtype(PyObject* o, const char* fname) {
  if (o == Py_None) return std::nullopt;
  if (!dtype::PyDtype::check(o))
    raise(PyExc_TypeError,
          std::string(fname) + "(): argument 'dtype' must be torch.dtype, not " + tensor::type_name(o));
  return dtype::PyDtype::code(o);
}

void add_module_functions(PyObject* module) {
  module_add(module, "_tensor_from_flat", make_function(&kFromFlat, module));
  module_add(module, "_tensor_new_from_data", make_function(&kNewFromData, module));
  add_buffer_functions(module);
}

}  // namespace torch_c::construct
