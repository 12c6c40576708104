/*
 * Binds a recorded node's arguments to values and runs tensor ops on them, the groundwork for
 * forming derivatives. Bind and bind_list turn arguments into operand slots through an Env, and
 * the readers after them take numbers, flags and shapes out of those slots by index. Op calls,
 * from plain arithmetic to the shape and dtype helpers, end in dispatch, which hands one cached
 * key object per op to aten::native_call. A Python error found along the way leaves as a C++
 * exception with the interpreter's error still set, so callers must not carry on past it.
 */
#include "autograd/ops.hpp"

#include <functional>
#include <string>
#include <unordered_map>

#include "aten/dispatch/dispatch.hpp"
#include "aten/dispatch/key_facts.hpp"
#include "autograd/direct.hpp"
#include "objects/dtype.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::autograd {
namespace {

// An argument recorded as a reference keeps that reference beside its value; any other argument
// gets nullopt there, which tells the two apart later.
Operand resolve(const Arg& a, const Env& env) {
  if (a.kind == Arg::Kind::Ref) return Operand{a.ref, env.get(a.ref)};
  return Operand{std::nullopt, materialise(a, env)};
}

const Arg* find_kwarg(const Node& node, std::string_view name) {
  for (const auto& [k, a] : node.kwargs)
    if (k == name) return &a;
  return nullptr;
}

// Index past the end, unbound slot, null value and Python None all come back as nullptr, so an
// explicit None gets the same fallback as an omitted argument. The pointer is borrowed and is good
// only while `ops` lives.
PyObject* slot_value(const Operands& ops, std::size_t i) {
  if (i >= ops.size() || !ops[i] || !ops[i]->value || ops[i]->value.get() == Py_None) return nullptr;
  return ops[i]->value.get();
}

int64_t to_i64(PyObject* o) {
  long long v = PyLong_AsLongLong(o);
  // -1 is both a valid integer and the error result, so only the pending error tells them apart.
  if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
  return v;
}

PyRef py_str_view(std::string_view s) {
  return PyRef::checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// A key as the dispatcher takes it: its string object, made once per key and
// kept for the process (the keys are a fixed list), and its facts, found
// once. The door remembers what it learnt of a key by the string object's
// address, so the same object each time finds it there. Callers hold the
// interpreter lock, which guards the table.
struct KeyEntry {
  PyObject* object;
  aten::KeyFacts facts;
};

const KeyEntry& key_entry(std::string_view op) {
  struct Hash {
    using is_transparent = void;
    // With is_transparent and std::equal_to<>, find takes the string_view directly and a hit
    // builds no std::string.
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Allocated once and never deleted, so no destructor runs at exit. References handed out stay
  // valid as the table grows, because unordered_map does not move its elements.
  static auto* table = new std::unordered_map<std::string, KeyEntry, Hash, std::equal_to<>>();
  auto it = table->find(op);
  if (it != table->end()) return it->second;
  PyRef key = py_str_view(op);
  // The facts are taken while `key` still owns the string, so a throw here frees it; release then
  // passes that reference to the table.
  aten::KeyFacts facts = aten::key_facts(key.get());
  PyObject* held = key.release();
  return table->emplace(std::string(op), KeyEntry{held, facts}).first->second;
}

PyRef dispatch(std::string_view op, std::initializer_list<PyRef> args, PyObject* kwargs) {
  const KeyEntry& key = key_entry(op);
  PyRef rest = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Py_ssize_t i = 0;
  for (const PyRef& a : args) {
    PyObject* o = a ? a.get() : Py_None;
    // PyTuple_SetItem steals a reference while `args` keeps its own, so one is added first.
    // Without it the operand would be freed once too often.
    Py_INCREF(o);
    PyTuple_SetItem(rest.get(), i++, o);
  }
  return aten::native_call(key.object, key.facts, rest.get(), kwargs);
}

}  // namespace

// ---- readers ----

Operands bind(const Node& node, const Env& env, std::initializer_list<const char*> names) {
  // Position wins over keyword, so `names` must follow the order of the op's parameters. With two
  // positional arguments and names {self, other, alpha}, slots 0 and 1 come from args and slot 2
  // from the keyword alpha. An argument found in neither place still takes an empty slot, which
  // keeps indices in step with `names`.
  Operands out;
  std::size_t i = 0;
  for (const char* name : names) {
    const Arg* a = i < node.args.size() ? &node.args[i] : find_kwarg(node, name);
    out.push_back(a ? std::optional<Operand>(resolve(*a, env)) : std::nullopt);
    ++i;
  }
  return out;
}

Operands bind_list(const Node& node, const Env& env) {
  const Arg* a = !node.args.empty() ? &node.args[0] : find_kwarg(node, "tensors");
  // A lone tensor is refused as well as an absent argument: only a recorded list or tuple has
  // items to bind.
  if (!a || (a->kind != Arg::Kind::List && a->kind != Arg::Kind::Tuple)) missing(node.op, "tensors");
  Operands out;
  for (const Arg& item : a->items) out.emplace_back(resolve(item, env));
  return out;
}

PyObject* present(const Operands& ops, std::size_t i) { return slot_value(ops, i); }

double opt_f64(const Operands& ops, std::size_t i, double fallback) {
  PyObject* v = slot_value(ops, i);
  if (!v) return fallback;
  double d = PyFloat_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) throw PyErrSet{};
  return d;
}

int64_t opt_i64(const Operands& ops, std::size_t i, int64_t fallback) {
  PyObject* v = slot_value(ops, i);
  return v ? to_i64(v) : fallback;
}

bool opt_bool(const Operands& ops, std::size_t i, bool fallback) {
  PyObject* v = slot_value(ops, i);
  if (!v) return fallback;
  // Only a real Python bool passes; an integer 1 raises instead of being tested for truth.
  if (!PyBool_Check(v))
    raise(PyExc_TypeError, "'" + type_name_of(v) + "' object cannot be converted to 'PyBool'");
  return v == Py_True;
}

Shape i64_list(const Operands& ops, std::size_t i, const char* name, std::string_view op) {
  // Tests the slot itself and not slot_value, so a recorded None does not count as missing here,
  // unlike in the opt_ readers.
  if (i >= ops.size() || !ops[i]) missing(op, name);
  PyObject* v = ops[i]->value.get();
  // A bare integer stands for a list of one: 3 gives {3}.
  if (PyLong_Check(v)) return {to_i64(v)};
  // A str is a sequence too, so without this test it would be split into characters.
  if (PyUnicode_Check(v)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  PyRef seq = PyRef::checked(PySequence_List(v));
  Shape out;
  for (Py_ssize_t k = 0; k < PyList_Size(seq.get()); ++k) out.push_back(to_i64(PyList_GetItem(seq.get(), k)));
  return out;
}

void missing(std::string_view op, std::string_view name) {
  raise(PyExc_RuntimeError, "torch._C tape: " + std::string(op) + " was recorded without its " + std::string(name) +
                                " argument, so its derivative cannot be formed");
}

const Operand& need(const Operands& ops, std::size_t i, std::string_view op, const char* name) {
  // Only an unbound slot raises; an operand whose value is None is returned as it is. The
  // reference points into `ops` and must not outlive it.
  if (i >= ops.size() || !ops[i]) missing(op, name);
  return *ops[i];
}

Shape dims(PyObject* value) {
  if (!value || !tensor::is_tensor(value))
    raise(PyExc_TypeError, "torch._C tape: a value the tape needed the shape of is not a tensor");
  // The sizes are copied out under the borrow, which ends on return, so later ops on the tensor do
  // not meet it.
  tensor::SharedBorrow b = tensor::borrow(value);
  Shape s;
  for (std::size_t d : b->dims()) s.push_back(static_cast<int64_t>(d));
  return s;
}

std::string list_text(const Shape& s) {
  std::string t = "[";
  for (std::size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

int64_t product(const Shape& s) {
  // Starting from 1 gives an empty shape, that of a 0-dim tensor, one element; a zero-sized
  // dimension makes the result 0.
  int64_t n = 1;
  for (int64_t d : s) n *= d;
  return n;
}

PyRef py_list(const Shape& s) {
  PyRef l = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(s.size())));
  for (std::size_t i = 0; i < s.size(); ++i) PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), PyLong_FromLongLong(s[i]));
  return l;
}

// ---- op calls ----

PyRef call(std::string_view op, std::initializer_list<PyRef> args) { return dispatch(op, args, nullptr); }

PyRef call_kw(std::string_view op, std::initializer_list<PyRef> args,
              std::initializer_list<std::pair<const char*, PyRef>> kwargs) {
  PyRef d = PyRef::checked(PyDict_New());
  // A null value is passed as None, as dispatch does for positional arguments.
  for (const auto& [k, v] : kwargs)
    if (PyDict_SetItemString(d.get(), k, v ? v.get() : Py_None) < 0) throw PyErrSet{};
  return dispatch(op, args, d.get());
}

PyRef add(PyRef a, PyRef b) { return call(keys::add_Tensor, {std::move(a), std::move(b)}); }
PyRef sub(PyRef a, PyRef b) { return call(keys::sub_Tensor, {std::move(a), std::move(b)}); }
PyRef mul(PyRef a, PyRef b) { return call(keys::mul_Tensor, {std::move(a), std::move(b)}); }
PyRef div(PyRef a, PyRef b) { return call(keys::div_Tensor, {std::move(a), std::move(b)}); }
PyRef neg(PyRef a) { return call(keys::neg, {std::move(a)}); }
PyRef muls(PyRef a, double s) { return call(keys::mul_Scalar, {std::move(a), py_float(s)}); }
PyRef divs(PyRef a, double s) { return call(keys::div_Scalar, {std::move(a), py_float(s)}); }
PyRef matmul(PyRef a, PyRef b) { return call(keys::matmul, {std::move(a), std::move(b)}); }
PyRef transpose(PyRef a, int64_t d0, int64_t d1) {
  return call(keys::transpose_int, {std::move(a), py_int(d0), py_int(d1)});
}
PyRef zeros_like(const PyRef& a) {
  if (holds_complex(a.get())) {
    // One real zero tensor serves as both the real and the imaginary part.
    PyRef zero = call(keys::zeros_like, {call(keys::real, {a})});
    return call(keys::complex, {zero, zero});
  }
  return call(keys::zeros_like, {a});
}
PyRef zeros_shaped(const PyRef& g, const Shape& s) {
  // `g` serves as the model for new_zeros and its values are not used; for a complex one its real
  // part is the model for both planes.
  if (!holds_complex(g.get())) return call(keys::new_zeros, {g, py_list(s)});
  PyRef part = call(keys::real, {g});
  return call(keys::complex, {call(keys::new_zeros, {part, py_list(s)}), call(keys::new_zeros, {part, py_list(s)})});
}
bool holds_complex(PyObject* v) {
  return v && tensor::is_tensor(v) && tensor::borrow(v)->kind() == tensor::ReprKind::Complex;
}

// A complex gradient is summed part by part.
PyRef sum_dims(PyRef a, const Shape& d, bool keepdim) {
  if (holds_complex(a.get()))
    return call(keys::complex, {sum_dims(call(keys::real, {a}), d, keepdim), sum_dims(call(keys::imag, {a}), d, keepdim)});
  return call(keys::sum_dim_IntList, {std::move(a), py_list(d), py_bool(keepdim)});
}
PyRef reshape(PyRef a, const Shape& shape) {
  // A matching shape returns the same object without an op call, so the result may be the input
  // itself.
  if (dims(a.get()) == shape) return a;
  // A complex pair is reshaped by its viewing key, which copies planes that do not view.
  if (holds_complex(a.get())) return call(keys::_unsafe_view, {std::move(a), py_list(shape)});
  return call(keys::reshape, {std::move(a), py_list(shape)});
}
PyRef expand_to(PyRef a, const Shape& shape) {
  if (dims(a.get()) == shape) return a;
  return call(keys::expand, {std::move(a), py_list(shape)});
}

PyRef cast_like(PyRef a, PyObject* like) {
  // Tensors of the plain classes answer dtype from their records: one dtype
  // needs no cast.
  if (plain_class(a.get()) && plain_class(like) && tensor::borrow(a.get())->dtype() == tensor::borrow(like)->dtype())
    return a;
  // Other classes are asked through the Python attribute, which a subclass may override, at the
  // cost of two lookups and a comparison that can itself fail.
  PyRef want = PyRef::checked(PyObject_GetAttrString(like, "dtype"));
  PyRef have = PyRef::checked(PyObject_GetAttrString(a.get(), "dtype"));
  int same = PyObject_RichCompareBool(have.get(), want.get(), Py_EQ);
  if (same < 0) throw PyErrSet{};
  if (same) return a;
  return call_kw(keys::_to_copy, {std::move(a)}, {{"dtype", want}});
}

namespace {
bool holds_one_of(PyObject* t, dtype::TorchDType a, dtype::TorchDType b) {
  PyRef dt = PyRef::checked(PyObject_GetAttrString(t, "dtype"));
  // A dtype attribute of some other type answers false and raises nothing.
  if (!dtype::PyDtype::check(dt.get())) return false;
  auto code = dtype::PyDtype::code(dt.get()).code();
  return code == a || code == b;
}
}  // namespace

bool half_width(PyObject* t) {
  return holds_one_of(t, dtype::TorchDType::Float16, dtype::TorchDType::BFloat16);
}

bool holds_float16(PyObject* t) {
  // Giving the same dtype twice turns the either-or test into a test for one.
  return holds_one_of(t, dtype::TorchDType::Float16, dtype::TorchDType::Float16);
}

PyRef in_float32(PyRef t) {
  // Unlike cast_like, this has no shortcut for a tensor already in the wanted dtype: the op is
  // called regardless.
  return call_kw(keys::_to_copy, {std::move(t)}, {{"dtype", dtype::interned(dtype::TorchDType::Float32)}});
}

// Undoes broadcasting by summing a gradient back to the operand's shape. For `g` of [5, 2, 3] and
// a target of [1, 3], dimension 0 is summed away to give [2, 3], then dimension 0 is summed with
// keepdim to give [1, 3].
PyRef reduce_to(PyRef g, const Shape& shape) {
  Shape s = dims(g.get());
  if (s == shape) return g;
  if (shape.size() < s.size()) {
    Shape lead;
    // Broadcasting aligns shapes at the right, so the surplus dimensions are the leading ones.
    for (std::size_t i = 0; i < s.size() - shape.size(); ++i) lead.push_back(static_cast<int64_t>(i));
    g = sum_dims(std::move(g), lead, false);
    s = dims(g.get());
  }
  Shape ones;
  for (std::size_t i = 0; i < s.size() && i < shape.size(); ++i)
    if (shape[i] == 1 && s[i] != 1) ones.push_back(static_cast<int64_t>(i));
  // The guard matters: PyTorch's sum over an empty dimension list reduces every dimension.
  if (!ones.empty()) g = sum_dims(std::move(g), ones, true);
  // Does nothing when the sums already gave the target; otherwise it adds missing trailing ones,
  // such as [3] to [3, 1].
  return reshape(std::move(g), shape);
}

int64_t norm_dim(int64_t d, int64_t rank) {
  // A 0-dim tensor takes dimension 0 or -1, as if it had one.
  const int64_t span = rank == 0 ? 1 : rank;
  // For rank 4, -1 becomes 3 and 4 raises; for rank 0, both 0 and -1 become 0 and 1 raises.
  int64_t r = d < 0 ? d + span : d;
  if (r < 0 || r >= span)
    raise(PyExc_RuntimeError, "torch._C tape: internal error: dimension " + std::to_string(d) +
                                  " out of range for rank " + std::to_string(rank));
  return r;
}

}  // namespace torch_c::autograd
