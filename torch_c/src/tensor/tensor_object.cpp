// The Python class TensorBase: object layout, borrows, construction and the
// introspection members, and the registration of the tensor functions.
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "aten/dispatch/door.hpp"
#include "aten/dispatch/hooks.hpp"
#include "aten/dispatch/op_table.hpp"
#include "python/err.hpp"
#include "tensor/inference.hpp"
#include "tensor/overlap.hpp"
#include "tensor/strides.hpp"
#include "tensor/subscript_slot.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tensor_internal.hpp"
#include "tensor/tensor_util.hpp"

namespace torch_c::tensor {
namespace {

// The memory layout of each TensorBase instance and of its Python subclasses. The payload is raw
// bytes, so an object can exist before its payload is built; `live` tells whether it may be
// touched. Allocation hands out zeroed memory, so a new object starts as not live, unborrowed and
// without tape entries.
struct TensorObject {
  PyObject_HEAD
  int32_t borrow;  // > 0: shared borrows; -1: exclusive
  // Only meaningful while `borrow` is not 0; it chooses the wording of a refused borrow and does
  // not decide whether the borrow is granted.
  uint32_t holder;  // the thread tag of every current borrow, kSeveralThreads when they differ
  uint8_t live;    // the payload is constructed
  uint8_t loose;   // loose_tape_entries
  uint8_t kept;    // kept_by_tape
  alignas(PyTensorBase) unsigned char payload[sizeof(PyTensorBase)];
};

// Null until register_module runs, and a counted reference from then on. The functions below that
// may run earlier test it first.
PyTypeObject* g_type = nullptr;
// TensorBase's own `__getitem__` wrapper of its subscript slot (owned).
PyObject* g_subscript_wrapper = nullptr;

TensorObject* obj(PyObject* o) { return reinterpret_cast<TensorObject*>(o); }
// The payload is created by placement new inside a byte array, hence the launder. The pointer
// refers to a real object only while `live` is set, which the callers must have checked.
PyTensorBase* payload_of(PyObject* o) { return std::launder(reinterpret_cast<PyTensorBase*>(obj(o)->payload)); }

// Tells two failures apart: an object of another type is a TypeError, while a TensorBase whose
// payload was never built is a RuntimeError. Each raising borrow passes through here, so the code
// behind a borrow needs no check of its own.
void require_tensor(PyObject* o) {
  if (!is_tensor(o)) raise(PyExc_TypeError, "expected a TensorBase, got " + type_name(o));
  if (!obj(o)->live) raise(PyExc_RuntimeError, "TensorBase: the object was not initialised");
}

// ---- construction and lifetime ----

PyObject* tp_new_impl(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Before an object with loose tape entries is freed, the tape decides
// whether it lives on (see tape_lets_go). The error state is kept as it was.
void tp_finalize(PyObject* self) {
  if (!obj(self)->live || obj(self)->loose == 0 || !tape_lets_go) return;
  // A finalizer may run while an exception is on its way. That exception is taken out before the
  // tape is called, an error left by the tape is dropped, and the saved one is put back; a null
  // value puts back the state of no error.
  PyObject* exc = PyErr_GetRaisedException();
  tape_lets_go(self);
  if (PyErr_Occurred()) PyErr_Clear();
  PyErr_SetRaisedException(exc);
}

void tp_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  // Untracking comes first: a collection started by the teardown below would otherwise traverse a
  // half-destroyed object.
  PyObject_GC_UnTrack(self);
  // Reached with loose entries still set, the object is really going away, so the tape is told
  // before the payload is destroyed. The pending exception is saved around the call as in
  // tp_finalize.
  if (obj(self)->live && obj(self)->loose != 0 && tape_forgets) {
    PyObject* exc = PyErr_GetRaisedException();
    tape_forgets(self);
    if (PyErr_Occurred()) PyErr_Clear();
    PyErr_SetRaisedException(exc);
  }
  if (obj(self)->live) {
    // Cleared before the destructor runs, because dropping the payload's references can run Python
    // code, and that code must find an object without a payload.
    obj(self)->live = 0;
    payload_of(self)->~PyTensorBase();
  }
  // The free function of the class last freed, asked again for another class
  // (the interpreter lock guards the pair).
  static PyTypeObject* last_type = nullptr;
  static freefunc last_free = nullptr;
  // The look-up of the slot is skipped while objects of one class are freed in a row. The pair
  // changes together, so the function belongs to the class stored beside it.
  if (tp != last_type) {
    last_free = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    last_type = tp;
  }
  last_free(self);
  // An instance of a heap type owns a reference to its type. `tp` was read at the top because
  // `self` no longer exists at this point.
  Py_DECREF(tp);
}

// An instance of a heap type has to report its type to the collector, or a cycle through the class
// could not be found. The payload's own references are reported only once it has been built.
int tp_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (obj(self)->live) return payload_of(self)->traverse(visit, arg);
  return 0;
}

int tp_clear(PyObject* self) {
  // With a borrow outstanding, someone may still be using the payload, possibly a kernel running
  // without the interpreter lock, so its references are left in place.
  if (obj(self)->live && obj(self)->borrow == 0) payload_of(self)->clear_refs();
  return 0;
}

// A new object of `type` whose payload is built in place from make()'s result.
template <class Make>
PyRef alloc_made(PyTypeObject* type, Make&& make) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyRef o = PyRef::checked(alloc(type, 0));
  // make() is called only after the allocation succeeded, and its result is constructed directly
  // in the payload bytes, without a move. If it throws, `live` is still 0 and dropping `o` frees
  // the memory without running the payload's destructor.
  new (obj(o.get())->payload) PyTensorBase(make());
  obj(o.get())->live = 1;
  obj(o.get())->borrow = 0;
  obj(o.get())->holder = 0;
  return o;
}

PyRef alloc_with(PyTypeObject* type, PyTensorBase payload) {
  return alloc_made(type, [&] { return std::move(payload); });
}

// Covers two forms of the constructor: one tensor argument copies that tensor's payload into a new
// object of `type`, and integer arguments give a zero-filled CPU tensor of the default float
// dtype. Python subclasses arrive here with their own type, so the result is an instance of the
// subclass.
PyObject* tp_new_impl(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyRef {
    if (kwargs && PyDict_Size(kwargs) > 0) raise(PyExc_TypeError, "TensorBase() takes no keyword arguments");
    const Py_ssize_t n = PyTuple_Size(args);
    if (n == 1 && is_tensor(PyTuple_GetItem(args, 0))) {
      aten::hooks::refuse_if_capturing(
          "a tensor was re-wrapped as a new tensor object (Tensor.data, nn.Parameter, Tensor._make_subclass) inside "
          "the region; no operator records it, so a replay would read the wrapped tensor's capture-time values");
      // The shared borrow lasts for this statement only, so it is already given back when the new
      // object is allocated.
      PyTensorBase copy = borrow(PyTuple_GetItem(args, 0))->payload_copy();
      return alloc_with(type, std::move(copy));
    }
    // Conversion and checking are two passes. The first only records which arguments are integers;
    // the second reports the first bad argument from the left, with the complete size list at hand
    // for its message.
    std::vector<int64_t> sizes(static_cast<std::size_t>(n), 0);
    std::vector<bool> converted(static_cast<std::size_t>(n), false);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* a = PyTuple_GetItem(args, i);
      PyRef idx = PyRef::steal(PyNumber_Index(a));
      // The error of a failed conversion is dropped, since the second pass raises its own, which
      // names the argument's type.
      if (!idx) { PyErr_Clear(); continue; }
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
      // On overflow the call returns -1 without setting an exception, so the flag must be tested
      // as well. A number too large for 64 bits then counts as not converted.
      if (overflow || (v == -1 && PyErr_Occurred())) { PyErr_Clear(); continue; }
      sizes[i] = v;
      converted[i] = true;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!converted[i])
        err::raise(err::not_implemented(
            "torch._C shim: TensorBase(...) takes either an existing tensor to re-wrap or a sequence of integer "
            "sizes (upstream's legacy `torch.Tensor(2, 3)` storage constructor); building from data, `torch.Tensor(" +
            type_name(PyTuple_GetItem(args, i)) + ")`, is a third form and is not implemented"));
      // For sizes (2, -1) the message ends in "negative dimension -1: [2, -1]". No size is
      // negative after this loop, which the conversions to unsigned below depend on.
      if (sizes[i] < 0) {
        std::string list = "[";
        for (std::size_t k = 0; k < sizes.size(); ++k) list += (k ? ", " : "") + std::to_string(sizes[k]);
        raise(PyExc_RuntimeError, "Trying to create tensor with negative dimension " + std::to_string(sizes[i]) +
                                      ": " + list + "]");
      }
    }
    // The byte count of the storage, as upstream computes it.
    std::vector<std::size_t> counted(sizes.begin(), sizes.end());
    // Done before any allocation; the count is also what the two out-of-memory errors below
    // report.
    const uint64_t nbytes = checked_storage_bytes(counted, element_size(dtype::default_float()), true);
    Dims dims;
    // Without arguments the result is a one-dimensional tensor with no elements, not a scalar: an
    // empty shape would stand for one element.
    if (n == 0) dims.push_back(0);
    for (int64_t s : sizes) dims.push_back(static_cast<std::size_t>(s));
    ondrel::DType et = dtype::PyDtype::storage(dtype::default_float(), "TensorBase");
    // A C++ allocation failure must not pass as itself into Python. Both the refused allocation
    // and a vector length beyond its limit become the same error with the byte count; other engine
    // failures arrive in the Result and are raised below.
    ondrel::Result<ondrel::Tensor> t = [&] {
      try {
        return ondrel::Tensor::zeros_impl(ondrel::Shape(std::move(dims)), et, ondrel::Device::cpu(), false);
      } catch (const std::bad_alloc&) {
        err::raise(err::cpu_alloc_failure(nbytes));
      } catch (const std::length_error&) {
        err::raise(err::cpu_alloc_failure(nbytes));
      }
    }();
    if (!t.ok()) err::raise(err::ondrel_err("TensorBase", std::move(t).error()));
    return alloc_with(type, PyTensorBase::new_(std::move(t).value()));
  });
}

// Prints shape, dtype and device only and reads no element, so it also works for a tensor without
// data.
PyObject* tp_repr(PyObject* self) {
  return guarded([&] {
    SharedBorrow b = borrow(self);
    return py_str("TensorBase(shape=" + dims_text(b->dims()) + ", dtype=" + std::string(b->dtype().name()) +
                  ", device=" + b->device_label().str() + ")");
  });
}

// ---- helpers ----

std::vector<uint64_t> u64(std::span<const std::size_t> v) { return std::vector<uint64_t>(v.begin(), v.end()); }

PyRef tuple_of(std::span<const std::size_t> v) {
  PyRef t = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The tuple takes over the reference, hence the release. If a later item fails, the partly
    // filled tuple is dropped together with the items it already owns.
    PyRef x = PyRef::checked(PyLong_FromSize_t(v[i]));
    PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), x.release());
  }
  return t;
}

// Gives a plain tuple until a Size class has been registered, and an instance of that class
// afterwards.
PyRef sizes_object(std::span<const std::size_t> dims) {
  PyRef t = tuple_of(dims);
  PyObject* cls = size_class();
  if (!cls) return t;
  // The items are ints already: the tuple's own constructor builds the Size,
  // without the Python-level reading of arbitrary items in Size.__new__.
  static const auto tuple_new = reinterpret_cast<newfunc>(PyType_GetSlot(&PyTuple_Type, Py_tp_new));
  // The constructor expects its argument list as a tuple, so the sizes are packed once more: (2,
  // 3) is passed as ((2, 3),).
  PyRef args = PyRef::checked(PyTuple_Pack(1, t.get()));
  return PyRef::checked(tuple_new(reinterpret_cast<PyTypeObject*>(cls), args.get(), nullptr));
}

// Maps a possibly negative dimension to an index. For rank 3, -1 becomes 2 and -3 becomes 0, while
// 3 and -4 raise IndexError. For rank 0 no value passes, and the message then names the range [0,
// -1].
std::size_t normalise_dim(int64_t dim, std::size_t rank) {
  const int64_t r = static_cast<int64_t>(rank);
  if (dim < -r || dim >= r)
    raise(PyExc_IndexError, "Dimension out of range (expected to be in range of [" + std::to_string(-r) + ", " +
                                std::to_string(r - 1) + "], but got " + std::to_string(dim) + ")");
  return static_cast<std::size_t>(dim < 0 ? dim + r : dim);
}

// A dimension argument: an int or a value with __index__, never a bool
// (nor a bool tensor, nor a tensor with dimensions). A tensor's value is
// read as the argument it is, not as a call of its own: an active
// torch-function mode does not see its __index__. A refusal names the
// argument's position when it was given by position, as upstream's does.
int64_t read_dim(PyObject* dim, const char* fname, bool positional) {
  const std::string arg = positional ? "(): argument 'dim' (position 1) must be int, not " : "(): argument 'dim' must be int, not ";
  // Tested before the conversion, because bool is a subclass of int and would convert to 0 or 1.
  if (PyBool_Check(dim)) raise(PyExc_TypeError, std::string(fname) + arg + "bool");
  if (is_tensor(dim) && (borrow(dim)->dtype() == TorchDType::Bool || !borrow(dim)->dims().empty()))
    raise(PyExc_TypeError, std::string(fname) + arg + "Tensor");
  // Puts the torch-function state back in its destructor, so it is restored on the normal way out
  // and when the conversion raises. `on` stays false for arguments that are not tensors, and the
  // state is then left alone.
  struct Unrouted {
    long old = 0;
    bool on = false;
    ~Unrouted() {
      if (on) aten::set_torch_function_state(old);
    }
  } unrouted;
  if (is_tensor(dim)) {
    unrouted.old = aten::set_torch_function_state(2);
    unrouted.on = true;
  }
  PyRef idx = PyRef::steal(PyNumber_Index(dim));
  // Whatever error the conversion left is replaced by the TypeError that names the argument and
  // its type.
  if (!idx) {
    PyErr_Clear();
    raise(PyExc_TypeError, std::string(fname) + arg + type_name(dim));
  }
  return int64_of(idx.get());
}

// The one optional argument `dim` of size() and stride(), by position or by
// keyword, bound as upstream binds it: at most one positional argument, no
// name given twice, the dimension's type checked before an unknown keyword
// is refused. None when absent or None.
std::optional<int64_t> optional_dim(PyObject* args, PyObject* kwargs, const char* fname) {
  // Created once and kept for the life of the process, so a call does not build the string again.
  static PyObject* const dim_name = intern_name("dim");
  const Py_ssize_t n = PyTuple_Size(args);
  if (n > 1)
    raise(PyExc_TypeError, std::string(fname) + "() takes from 0 to 1 positional arguments but " + std::to_string(n) +
                               " were given");
  // A borrowed reference: the caller's args tuple keeps the object alive, and the same holds for
  // what the keyword loop finds.
  PyObject* dim = n == 1 ? PyTuple_GetItem(args, 0) : nullptr;
  PyObject* unexpected = nullptr;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
      const int is_dim = PyUnicode_Check(k) ? PyUnicode_Compare(k, dim_name) : -1;
      // The comparison returns -1 both for "less" and for a failure, so only a pending error tells
      // them apart. A key that is not a string gets the same -1 without an error and counts as
      // unexpected.
      if (is_dim == -1 && PyErr_Occurred()) throw PyErrSet{};
      if (is_dim != 0) {
        // Only the first unknown key is remembered and the loop goes on, so a repeated or badly
        // typed `dim` is reported before it.
        if (!unexpected) unexpected = k;
        continue;
      }
      if (dim) raise(PyExc_TypeError, std::string(fname) + "() got multiple values for argument 'dim'");
      dim = v;
    }
  }
  std::optional<int64_t> out;
  // An explicit None is the same as leaving the argument out. With n == 1 the value came by
  // position, which changes the wording of a type error.
  if (dim && dim != Py_None) out = read_dim(dim, fname, n == 1);
  if (unexpected) {
    if (!PyUnicode_Check(unexpected)) raise(PyExc_TypeError, "keywords must be strings");
    raise(PyExc_TypeError, std::string(fname) + "() got an unexpected keyword argument '" + str_of(unexpected) + "'");
  }
  return out;
}

// ---- properties ----

using Getter = PyRef (*)(const PyTensorBase&);

// Turns a function on the payload into a C getter. The shared borrow is held while G runs, and an
// exception thrown by the borrow or by G leaves as a Python error with a null result.
template <Getter G>
PyObject* get_via(PyObject* self, void*) {
  return guarded([&] {
    SharedBorrow b = borrow(self);
    return G(*b);
  });
}

// torch.Tensor itself, once registered: its instances read the native
// properties directly.
PyTypeObject* g_plain = nullptr;

// A native property read on an instance of a torch.Tensor subclass that asks
// for its type's __torch_function__, or any read while a torch-function mode
// is active, goes to the overrides first, with `TensorBase.<name>.__get__` as
// the function, as upstream routes it; null (no error set) when neither asks.
PyObject* property_through_torch_function(PyObject* self, const char* name) {
  return guarded([&]() -> PyRef {
    // The caller's test is only a cheap filter, so the precise question is asked here. An empty
    // reference comes out as null with no error set, which the caller reads as "answer natively".
    if (!aten::function_modes_active() && !aten::receiver_asks_torch_function(self)) return PyRef();
    // The descriptor is looked up on TensorBase and not on the instance's class, where a subclass
    // may have replaced the attribute.
    PyRef descriptor = PyRef::checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(g_type), name));
    PyRef get = PyRef::checked(PyObject_GetAttrString(descriptor.get(), "__get__"));
    PyRef args = PyRef::checked(PyTuple_Pack(1, self));
    return aten::hand_to_torch_function(get.get(), args.get(), nullptr);
  });
}

// A public native property (closure: its name). Exact torch.Tensor receivers
// pay one type comparison and the mode check, TensorBase's own two; before
// torch.Tensor exists no receiver can ask.
template <Getter G>
PyObject* get_public(PyObject* self, void* name) {
  // The type comparisons come first, so that a plain receiver costs no look-up. Another subclass
  // goes the long way once torch.Tensor is registered; a mode sends each receiver there.
  if ((Py_TYPE(self) != g_plain && Py_TYPE(self) != g_type && g_plain) || aten::function_modes_active()) {
    PyObject* answer = property_through_torch_function(self, static_cast<const char*>(name));
    // Null has two meanings: with an error set it is a failure to pass on, without one nobody
    // asked and the native getter below answers.
    if (answer || PyErr_Occurred()) return answer;
  }
  return get_via<G>(self, nullptr);
}

// A public native property's setter (closure: its name): while a
// torch-function mode is active a write goes to it first, with
// `TensorBase.<name>.__set__` as the function.
template <int (*S)(PyObject*, PyObject*, void*)>
int set_public(PyObject* self, PyObject* value, void* name) {
  // A null value means the attribute is being deleted. That goes straight to the setter S, since
  // `__set__` takes a value to pass.
  if (!value || !aten::function_modes_active()) return S(self, value, name);
  PyObject* done = guarded([&]() -> PyRef {
    PyRef descriptor =
        PyRef::checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(g_type), static_cast<const char*>(name)));
    PyRef set = PyRef::checked(PyObject_GetAttrString(descriptor.get(), "__set__"));
    PyRef args = PyRef::checked(PyTuple_Pack(2, self, value));
    return aten::hand_to_torch_function(set.get(), args.get(), nullptr);
  });
  if (!done) return -1;
  // Only success or failure matters for a write, so whatever the override returned is dropped.
  Py_DECREF(done);
  return 0;
}

PyRef get_shape(const PyTensorBase& p) { return sizes_object(p.dims()); }
PyRef get_dtype(const PyTensorBase& p) { return dtype::interned(p.dtype()); }
PyRef get_device(const PyTensorBase& p) { return p.device_label().to_python(); }
// Serves several properties and methods whose answer is false for each representation. The switch
// names the kinds instead of using a default, so a compiler that checks enum switches can point
// here when a kind is added.
PyRef get_false(const PyTensorBase& p) {
  switch (p.kind()) {
    case ReprKind::Dense: case ReprKind::Meta: case ReprKind::Quantized: case ReprKind::Vulkan:
    case ReprKind::Complex:
      return py_bool(false);
  }
  return py_bool(false);
}
template <const char* Type>
PyRef get_is_device(const PyTensorBase& p) { return py_bool(p.device_label().type == Type); }
// A string literal cannot be a template argument, but a named array with static storage can; hence
// the constants.
constexpr char kMeta[] = "meta", kCpu[] = "cpu", kCuda[] = "cuda", kMps[] = "mps", kXpu[] = "xpu", kMaia[] = "maia";
PyRef get_is_quantized(const PyTensorBase& p) {
  switch (p.kind()) {
    case ReprKind::Quantized: return py_bool(true);
    case ReprKind::Dense: case ReprKind::Meta: case ReprKind::Vulkan: case ReprKind::Complex: return py_bool(false);
  }
  return py_bool(false);
}
PyRef get_ndim(const PyTensorBase& p) { return py_int(static_cast<long long>(p.dims().size())); }
// Reading asks whether the tensor is in the graph and does not return the stored flag, so a result
// of an operation can answer true without set_requires_grad having been called on it.
PyRef get_requires_grad(const PyTensorBase& p) { return py_bool(in_graph(p)); }
// The payload stores the absence of a gradient as null, which Python sees as None; set_shim_grad
// does the opposite conversion.
PyRef get_shim_grad(const PyTensorBase& p) { return PyRef::borrow(p.grad() ? p.grad() : Py_None); }
PyRef get_backward_hooks(const PyTensorBase& p) {
  return PyRef::borrow(p.backward_hooks() ? p.backward_hooks() : Py_None);
}
PyRef get_from_op(const PyTensorBase& p) {
  std::optional<std::string> op = graph_op(p);
  return op ? py_str(*op) : PyRef::borrow(Py_None);
}
PyRef get_retains_grad(const PyTensorBase& p) { return py_bool(p.retains_grad()); }
PyRef get_made_by_view(const PyTensorBase& p) { return py_bool(p.made_by_view()); }
PyRef get_view_base(const PyTensorBase& p) {
  PyRef base = view_base(p);
  return base ? base : PyRef::borrow(Py_None);
}

// For setters: a null value is an attempt to delete the attribute. The type check is strict, so 1
// or 0 in place of True or False raises TypeError.
bool read_bool(PyObject* v, const char* what) {
  if (!v) raise(PyExc_TypeError, std::string("can't delete ") + what);
  if (!PyBool_Check(v)) raise(PyExc_TypeError, std::string("'") + what + "' must be bool, not " + type_name(v));
  return v == Py_True;
}

// The value is checked before the tensor is borrowed. A tensor with a recorded operation is
// refused whatever the value is; the dtype and inference checks apply to True only, so a leaf can
// have the flag switched off regardless of its dtype.
int set_requires_grad(PyObject* self, PyObject* value, void*) {
  return guarded_int([&] {
    bool v = read_bool(value, "value");
    MetaBorrow b = borrow_meta(self);
    if (b->from_op()) raise(PyExc_RuntimeError, "you can only change requires_grad flags of leaf variables.");
    if (v && !markable(b->dtype()))
      raise(PyExc_RuntimeError, "only Tensors of floating point and complex dtype can require gradients");
    if (v) refuse_inference_requires_grad(*b);
    b.set_requires_grad(v);
    return 0;
  });
}

int set_shim_grad(PyObject* self, PyObject* value, void*) {
  return guarded_int([&] {
    PyRef old;  // released after the borrow ends: its finaliser may read this tensor
    // None and deletion both store an empty reference. The borrow is a temporary of this
    // statement, while `old` lives until the lambda returns, which gives the order of release that
    // is needed.
    old = borrow_meta(self).exchange_grad(value && value != Py_None ? PyRef::borrow(value) : PyRef());
    return 0;
  });
}

int set_backward_hooks(PyObject* self, PyObject* value, void*) {
  return guarded_int([&] {
    PyRef old;  // released after the borrow ends
    old = borrow_meta(self).exchange_backward_hooks(value && value != Py_None ? PyRef::borrow(value) : PyRef());
    return 0;
  });
}

// Accepts exactly one value, the tensor's own dtype, and changes nothing for it. None and deletion
// compare unequal to a dtype and are refused like a different one.
int set_grad_dtype(PyObject* self, PyObject* value, void*) {
  return guarded_int([&] {
    SharedBorrow b = borrow(self);
    PyRef own = dtype::interned(b->dtype());
    PyObject* v = value ? value : Py_None;
    int eq = PyObject_RichCompareBool(v, own.get(), Py_EQ);
    // The comparison may run Python code and fail, so -1 has to be told apart from "not equal"
    // before the result is used as a truth value.
    if (eq < 0) throw PyErrSet{};
    if (eq) return 0;
    PyRef s = PyRef::checked(PyObject_Str(v));
    err::raise(err::not_implemented(
        "TensorBase.grad_dtype = " + str_of(s.get()) + ": this shim accumulates a gradient in the tensor's own dtype (" +
        std::string(b->dtype().name()) +
        ") and has no separate gradient dtype to set. Upstream honours this attribute in its backward pass; here "
        "nothing would, so accepting it would leave the attribute claiming a precision the backward pass does not "
        "use (tensor, docs/graph/EXPORT5.md §5)"));
  });
}

// ---- methods ----

using Method = PyRef (*)(const PyTensorBase&);

// The counterpart of get_via for methods without arguments; M runs under a shared borrow here too.
template <Method M>
PyObject* method0(PyObject* self, PyObject*) {
  return guarded([&] {
    SharedBorrow b = borrow(self);
    return M(*b);
  });
}

// Ends in an exception for each tensor: a block-quantised one gets a NotImplemented error that
// explains its format, and the others get the error of a missing backend kernel.
PyRef m_qscheme(const PyTensorBase& p) {
  if (const auto* q = std::get_if<QuantizedRepr>(&p.repr()))
    err::raise(err::not_implemented(
        "torch._C shim: a " + std::string(quant::ggml_name(q->q->dtype())) +
        " tensor has no torch qscheme. GGML block formats carry per-block scales (and, for the k-quants, "
        "per-sub-block scales and minima) rather than the single scale and zero point torch.per_tensor_affine "
        "names."));
  raise(PyExc_RuntimeError, "Could not run 'aten::qscheme' with arguments from the 'CPU' backend.");
}
PyRef m_layout_name(const PyTensorBase& p) {
  switch (p.kind()) {
    case ReprKind::Dense: case ReprKind::Meta: case ReprKind::Quantized: case ReprKind::Vulkan:
    case ReprKind::Complex:
      return py_str("strided");
  }
  return py_str("strided");
}
// A block format has a size per block only: 18 bytes for 32 elements would be 0.5625 bytes each,
// which no integer can state. Such a tensor raises, and the others give the width of their torch
// dtype.
PyRef m_element_size(const PyTensorBase& p) {
  if (const auto* q = std::get_if<QuantizedRepr>(&p.repr())) {
    quant::GgmlDType f = q->q->dtype();
    err::raise(err::not_implemented("TensorBase.element_size: a " + std::string(quant::ggml_name(f)) +
                                    " tensor has no whole number of bytes per element (" +
                                    std::to_string(quant::ggml_type_size(f)) + " bytes per " +
                                    std::to_string(quant::ggml_block_size(f)) +
                                    " elements). Use torch._C._quantized_nbytes(t) for the storage size."));
  }
  return py_int(static_cast<long long>(element_size(p.dtype())));
}
PyRef m_storage_offset(const PyTensorBase& p) { return py_int(static_cast<long long>(p.storage_offset())); }
// The product starts at 1, so a scalar with no dimensions counts one element, and a single zero
// dimension makes the result 0.
PyRef m_numel(const PyTensorBase& p) {
  unsigned long long n = 1;
  for (std::size_t d : p.dims()) n *= d;
  return PyRef::checked(PyLong_FromUnsignedLongLong(n));
}
// Returns the strides as a list, counted in elements; `stride()` gives the same numbers as a
// tuple.
PyRef m_layout_stride(const PyTensorBase& p) {
  Dims s = p.layout_stride();
  PyRef l = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(s.size())));
  for (std::size_t i = 0; i < s.size(); ++i)
    PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), PyRef::checked(PyLong_FromSize_t(s[i])).release());
  return l;
}
PyRef m_is_contiguous_inner(const PyTensorBase& p) { return py_bool(p.is_contiguous_inner()); }

PyObject* meth_size(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    // The argument is read before the borrow is taken, since its `__index__` may run Python code
    // that uses this same tensor.
    std::optional<int64_t> dim = optional_dim(args, kwargs, "size");
    SharedBorrow b = borrow(self);
    if (!dim) return sizes_object(b->dims());
    const int64_t d = *dim;
    std::span<const std::size_t> dims = b->dims();
    // On a tensor without dimensions any given `dim` ends in the IndexError of normalise_dim.
    return PyRef::checked(PyLong_FromSize_t(dims[normalise_dim(d, dims.size())]));
  });
}

// Follows the same path as meth_size, over the strides of the layout.
PyObject* meth_stride(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    std::optional<int64_t> dim = optional_dim(args, kwargs, "stride");
    SharedBorrow b = borrow(self);
    Dims strides = b->layout_stride();
    if (!dim) return tuple_of(strides);
    const int64_t d = *dim;
    return PyRef::checked(PyLong_FromSize_t(strides[normalise_dim(d, strides.size())]));
  });
}

PyObject* meth_dim(PyObject* self, PyObject*) {
  return guarded([&] { return py_int(static_cast<long long>(borrow(self)->dims().size())); });
}

// The format is recognised by name and not by identity: None, contiguous_format and
// preserve_format ask the row-major question, the two channels-last names ask about that order,
// and anything else is refused.
PyObject* meth_is_contiguous(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kw[] = {"memory_format", nullptr};
    PyObject* mf = Py_None;
    // The `$` makes memory_format a keyword-only argument, so `is_contiguous(x)` raises TypeError.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$O:is_contiguous", const_cast<char**>(kw), &mf))
      throw PyErrSet{};
    SharedBorrow b = borrow(self);
    if (mf == Py_None) return py_bool(b->is_contiguous_inner());
    std::string label;
    PyRef name = PyRef::steal(PyObject_GetAttrString(mf, "_shim_name"));
    // The attribute is preferred; without a usable one the object's text is taken. Errors on the
    // way are cleared, because a value that cannot be named ends in the refusal at the bottom.
    if (name && PyUnicode_Check(name.get())) {
      label = str_of(name.get());
    } else {
      PyErr_Clear();
      PyRef s = PyRef::steal(PyObject_Str(mf));
      if (s && PyUnicode_Check(s.get())) label = str_of(s.get());
      else PyErr_Clear();
    }
    // Keeps what follows the last dot, so "torch.channels_last" becomes "channels_last".
    if (auto dot = label.rfind('.'); dot != std::string::npos) label = label.substr(dot + 1);
    if (label == "contiguous_format" || label == "preserve_format") return py_bool(b->is_contiguous_inner());
    if (label == "channels_last" || label == "channels_last_3d") {
      Dims st = b->layout_stride();
      // The last argument is the rank the format applies to: 4 for channels_last and 5 for
      // channels_last_3d.
      return py_bool(strides::is_channels_last(u64(b->dims()), u64(st), label == "channels_last" ? 4 : 5));
    }
    err::raise(err::not_implemented(
        "TensorBase.is_contiguous(memory_format=" + label +
        "): this shim knows torch.contiguous_format, torch.preserve_format, torch.channels_last and "
        "torch.channels_last_3d, and this is none of them. Refused rather than answered as if it were "
        "contiguous_format (tensor)"));
  });
}

PyObject* meth_data_ptr(PyObject* self, PyObject*) {
  return guarded([&] {
    SharedBorrow b = borrow(self);
    // Both switches are tested before the checks for missing data, so a marked tensor raises or
    // warns even when its address would be 0. Raising wins when both are set.
    if (b->throws_on_mutable_data_ptr())
      raise(PyExc_RuntimeError, "Cannot access data pointer of Tensor that doesn't have storage");
    if (b->warns_on_mutable_data_ptr()) {
      // A negative result means the warning filters turned the warning into an exception, which
      // must then be passed on.
      if (PyErr_WarnEx(PyExc_UserWarning,
                       "Accessing the data pointer of FakeTensor is deprecated and will error in PyTorch 2.5. This is "
                       "almost definitely a bug in your code and will cause undefined behavior with subsystems like "
                       "torch.compile. Please wrap calls to tensor.data_ptr() in an opaque custom op; If all else "
                       "fails, you can guard accesses to tensor.data_ptr() on isinstance(tensor, FakeTensor).",
                       1) < 0)
        throw PyErrSet{};
    }
    // A tensor without data (meta, or no elements) has no address, as upstream's.
    if (b->as_meta()) return py_int(0);
    const ondrel::Tensor& t = b->tensor();
    if (t.elem_count() == 0) return py_int(0);
    StorageAddress at;
    {
      // The read guard lives in this block only, so the storage is released before the Python
      // integer is built. The returned address does not keep the storage alive.
      ondrel::StorageReadGuard g = t.storage();
      at = storage_address(*g, element_size(b->dtype()));
    }
    // The offset counts elements, so it is scaled by the width: a float32 view starting at element
    // 3 lies 12 bytes after the base.
    uintptr_t addr = at.base + t.layout().start_offset() * at.width;
    return PyRef::checked(PyLong_FromUnsignedLongLong(addr));
  });
}

// Records the name of the operation that produced this tensor. Once it is recorded,
// set_requires_grad treats the tensor as a non-leaf and refuses it.
PyObject* meth_set_from_op(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kw[] = {"op", nullptr};
    PyObject* op = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_shim_set_from_op", const_cast<char**>(kw), &op))
      throw PyErrSet{};
    require_arg(PyUnicode_Check(op), op, "_shim_set_from_op", "op", "str");
    std::string key = str_of(op);
    borrow_meta(self).set_from_op(std::move(key));
    return PyRef::borrow(Py_None);
  });
}

PyObject* meth_set_retains_grad(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kw[] = {"value", nullptr};
    PyObject* v = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_shim_set_retains_grad", const_cast<char**>(kw), &v))
      throw PyErrSet{};
    // Parsing accepts any object, so the strict check is made here: an int is refused, and the
    // comparison with Py_True below is then exact.
    require_arg(PyBool_Check(v), v, "_shim_set_retains_grad", "value", "bool");
    borrow_meta(self).set_retains_grad(v == Py_True);
    return PyRef::borrow(Py_None);
  });
}

PyObject* meth_set_own_version(PyObject* self, PyObject*) {
  return guarded([&] {
    // The `.data` alias: of an inference tensor, it takes writes outside the mode.
    MetaBorrow b = borrow_meta(self);
    b.set_own_version();
    b.set_inference(b->inference(), b->inference());
    return PyRef::borrow(Py_None);
  });
}

PyObject* meth_set_data(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kw[] = {"value", nullptr};
    PyObject* v = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_shim_set_data", const_cast<char**>(kw), &v)) throw PyErrSet{};
    require_arg(is_tensor(v), v, "_shim_set_data", "value", "TensorBase");
    // The copy is finished and its shared borrow returned before the exclusive one is asked for.
    // With both in one statement, passing a tensor to itself would be refused as already borrowed.
    PyTensorBase copy = borrow(v)->payload_copy();
    borrow_mut(self)->replace_with(std::move(copy));
    return PyRef::borrow(Py_None);
  });
}

// Entries built with get_public or set_public consult the overrides and need the attribute's name
// in the last field, which they look up on TensorBase. Entries with get_via read the payload
// directly and carry no name. The row of nulls ends the table.
PyGetSetDef kGetSet[] = {
    {"shape", get_public<get_shape>, nullptr, nullptr, const_cast<char*>("shape")},
    {"dtype", get_public<get_dtype>, nullptr, nullptr, const_cast<char*>("dtype")},
    {"grad_dtype", get_public<get_dtype>, set_public<set_grad_dtype>, nullptr, const_cast<char*>("grad_dtype")},
    {"device", get_public<get_device>, nullptr, nullptr, const_cast<char*>("device")},
    {"_has_symbolic_sizes_strides", get_via<get_false>, nullptr, nullptr, nullptr},
    {"is_meta", get_public<get_is_device<kMeta>>, nullptr, nullptr, const_cast<char*>("is_meta")},
    {"is_cpu", get_public<get_is_device<kCpu>>, nullptr, nullptr, const_cast<char*>("is_cpu")},
    {"is_cuda", get_public<get_is_device<kCuda>>, nullptr, nullptr, const_cast<char*>("is_cuda")},
    {"is_mps", get_public<get_is_device<kMps>>, nullptr, nullptr, const_cast<char*>("is_mps")},
    {"is_xpu", get_public<get_is_device<kXpu>>, nullptr, nullptr, const_cast<char*>("is_xpu")},
    {"is_maia", get_public<get_is_device<kMaia>>, nullptr, nullptr, const_cast<char*>("is_maia")},
    {"is_nested", get_public<get_false>, nullptr, nullptr, const_cast<char*>("is_nested")},
    {"is_sparse", get_public<get_false>, nullptr, nullptr, const_cast<char*>("is_sparse")},
    {"is_quantized", get_public<get_is_quantized>, nullptr, nullptr, const_cast<char*>("is_quantized")},
    {"ndim", get_public<get_ndim>, nullptr, nullptr, const_cast<char*>("ndim")},
    {"_backward_hooks", get_public<get_backward_hooks>, set_public<set_backward_hooks>, nullptr, const_cast<char*>("_backward_hooks")},
    {"_shim_grad", get_via<get_shim_grad>, set_shim_grad, nullptr, nullptr},
    {"requires_grad", get_public<get_requires_grad>, set_public<set_requires_grad>, nullptr, const_cast<char*>("requires_grad")},
    {"_shim_from_op", get_via<get_from_op>, nullptr, nullptr, nullptr},
    {"_shim_retains_grad", get_via<get_retains_grad>, nullptr, nullptr, nullptr},
    {"_shim_made_by_view", get_via<get_made_by_view>, nullptr, nullptr, nullptr},
    {"_shim_view_base", get_via<get_view_base>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- methods a torch-function mode is handed ----
//
// While a torch-function mode is active (and not switched off), a call of
// one of these methods goes to the mode first, with `TensorBase.<name>` as
// the function and the arguments as the caller gave them.

PyObject* method_through_modes(PyObject* self, const char* name, PyObject* args, PyObject* kwargs) {
  // The method is fetched from the type and so comes unbound; the receiver therefore goes in front
  // of the caller's arguments. t.size(1) is handed on as (t, 1), with the keywords unchanged.
  // `args` is null for methods without arguments.
  return guarded([&]() -> PyRef {
    PyRef method = PyRef::checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(g_type), name));
    const Py_ssize_t n = args ? PyTuple_Size(args) : 0;
    PyRef call = PyRef::checked(PyTuple_New(n + 1));
    PyTuple_SetItem(call.get(), 0, PyRef::borrow(self).release());
    // Items read from the caller's tuple are borrowed while the new tuple takes ownership, so each
    // gets a reference of its own.
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SetItem(call.get(), i + 1, PyRef::borrow(PyTuple_GetItem(args, i)).release());
    return aten::hand_to_torch_function(method.get(), call.get(), kwargs);
  });
}

// Whether a call of one of these methods goes to the overrides: a
// torch-function mode is active, or the receiver is an instance of a
// torch.Tensor subclass asking for its type's __torch_function__.
bool method_asks_torch_function(PyObject* self) {
  // The type comparisons stand before the last call, so plain tensors do not pay for looking at
  // their class. Without a registered torch.Tensor only an active mode can ask.
  return aten::function_modes_active() ||
         (g_plain && Py_TYPE(self) != g_plain && Py_TYPE(self) != g_type && aten::receiver_asks_torch_function(self));
}

// Wraps a method without arguments. Name is what the overrides see, and F runs directly when
// nobody asks.
template <const char* Name, PyCFunction F>
PyObject* moded0(PyObject* self, PyObject* unused) {
  if (method_asks_torch_function(self)) return method_through_modes(self, Name, nullptr, nullptr);
  return F(self, unused);
}

// A method with arguments: they are checked before the overrides see the
// call, so a call that binds no signature raises its TypeError there.
template <const char* Name, PyObject* (*F)(PyObject*, PyObject*, PyObject*), bool (*Binds)(PyObject*, PyObject*)>
PyObject* moded_kw(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (method_asks_torch_function(self)) {
    // Binds has already set the Python error when it returns false, so null is enough here.
    if (!Binds(args, kwargs)) return nullptr;
    return method_through_modes(self, Name, args, kwargs);
  }
  return F(self, args, kwargs);
}

// size(dim=None) and stride(dim=None): one optional int (not a bool) or None.
template <const char* Name>
bool binds_optional_dim(PyObject* args, PyObject* kwargs) {
  // Runs the parser the method itself uses and throws the value away, so both paths accept the
  // same calls and raise the same errors.
  PyObject* ok = guarded([&] {
    optional_dim(args, kwargs, Name);
    return PyRef::borrow(Py_None);
  });
  Py_XDECREF(ok);
  // The reference is gone by now; the pointer is only compared with null and not followed.
  return ok != nullptr;
}

// is_contiguous(*, memory_format=None).
bool binds_memory_format(PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"memory_format", nullptr};
  PyObject* mf = Py_None;
  // The format string has to stay the same as in meth_is_contiguous, or a call could pass here and
  // fail there.
  return PyArg_ParseTupleAndKeywords(args, kwargs, "|$O:is_contiguous", const_cast<char**>(kw), &mf) != 0;
}

// These arrays serve as template arguments and as the attribute looked up on TensorBase, so each
// must match a name in the method table.
constexpr char kDim[] = "dim";
constexpr char kElementSize[] = "element_size";
constexpr char kStorageOffset[] = "storage_offset";
constexpr char kStride[] = "stride";
constexpr char kDataPtr[] = "data_ptr";
constexpr char kNumel[] = "numel";
constexpr char kSize[] = "size";
constexpr char kIsContiguous[] = "is_contiguous";
constexpr char kTolist[] = "tolist";

PyMethodDef kMethods[] = {
    {"qscheme", method0<m_qscheme>, METH_NOARGS, "qscheme($self)\n--\n\n"},
    {"_is_zerotensor", method0<get_false>, METH_NOARGS, "_is_zerotensor($self)\n--\n\n"},
    {"is_neg", method0<get_false>, METH_NOARGS, "is_neg($self)\n--\n\n"},
    {"_layout_name", method0<m_layout_name>, METH_NOARGS, "_layout_name($self)\n--\n\n"},
    {"dim", moded0<kDim, meth_dim>, METH_NOARGS, "dim($self)\n--\n\n"},
    {"ndimension", moded0<kDim, meth_dim>, METH_NOARGS, "ndimension($self)\n--\n\n"},
    {"element_size", moded0<kElementSize, method0<m_element_size>>, METH_NOARGS, "element_size($self)\n--\n\n"},
    {"storage_offset", moded0<kStorageOffset, method0<m_storage_offset>>, METH_NOARGS, "storage_offset($self)\n--\n\n"},
    {"stride", kw_fn(moded_kw<kStride, meth_stride, binds_optional_dim<kStride>>), METH_VARARGS | METH_KEYWORDS, "stride($self, dim=None)\n--\n\n"},
    {"data_ptr", moded0<kDataPtr, meth_data_ptr>, METH_NOARGS, "data_ptr($self)\n--\n\n"},
    {"_shim_set_data", kw_fn(meth_set_data), METH_VARARGS | METH_KEYWORDS, "_shim_set_data($self, value)\n--\n\n"},
    {"numel", moded0<kNumel, method0<m_numel>>, METH_NOARGS, "numel($self)\n--\n\n"},
    {"size", kw_fn(moded_kw<kSize, meth_size, binds_optional_dim<kSize>>), METH_VARARGS | METH_KEYWORDS, "size($self, dim=None)\n--\n\n"},
    {"is_contiguous", kw_fn(moded_kw<kIsContiguous, meth_is_contiguous, binds_memory_format>), METH_VARARGS | METH_KEYWORDS,
     "is_contiguous($self, *, memory_format=None)\n--\n\n"},
    {"layout_stride", method0<m_layout_stride>, METH_NOARGS, "layout_stride($self)\n--\n\n"},
    {"is_contiguous_inner", method0<m_is_contiguous_inner>, METH_NOARGS, "is_contiguous_inner($self)\n--\n\n"},
    {"_shim_set_from_op", kw_fn(meth_set_from_op), METH_VARARGS | METH_KEYWORDS,
     "_shim_set_from_op($self, op)\n--\n\n"},
    {"_shim_set_retains_grad", kw_fn(meth_set_retains_grad), METH_VARARGS | METH_KEYWORDS,
     "_shim_set_retains_grad($self, value)\n--\n\n"},
    {"_shim_set_own_version", meth_set_own_version, METH_NOARGS, "_shim_set_own_version($self)\n--\n\n"},
    {"tolist", moded0<kTolist, meth_tolist>, METH_NOARGS, "tolist($self)\n--\n\n"},
    {"set_", kw_fn(meth_set), METH_VARARGS | METH_KEYWORDS,
     "set_($self, source=None, storage_offset=0, size=None, stride=None)\n--\n\n"},
    {"untyped_storage", meth_untyped_storage, METH_NOARGS, "untyped_storage($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The subscript's native slot: the direct calls' entry once they are
// installed (which also put this slot's own wrapper back as `__getitem__`, so
// `t[i]` reaches it without a member look-up); until then no tensor takes a
// subscript.
PyObject* tp_subscript(PyObject* self, PyObject* key) {
  // The entry is read on each call, so installing it takes effect for tensors that exist already.
  if (subscript_entry) return subscript_entry(self, key);
  PyErr_SetString(PyExc_TypeError, "'TensorBase' object is not subscriptable");
  return nullptr;
}

// The mapping slot makes Python create a `__getitem__` wrapper on the type, which register_module
// fetches. The finalizer is listed here so that Python subclasses without one of their own inherit
// it.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tp_new_impl)},
    {Py_mp_subscript, reinterpret_cast<void*>(tp_subscript)},
    {Py_tp_repr, reinterpret_cast<void*>(tp_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(tp_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(tp_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(tp_clear)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>("TensorBase(*args)\n--\n\n")},
    {0, nullptr},
};

// Subclassing is allowed, which torch.Tensor relies on. The garbage-collection flag obliges the
// type to have the traverse slot and to untrack itself in its dealloc.
PyType_Spec kSpec = {
    "torch._C.TensorBase",
    static_cast<int>(sizeof(TensorObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    kSlots,
};

// ---- module functions on the data-pointer switches ----

PyObject* tensor_arg(PyObject* args, PyObject* kwargs, const char* fname) {
  static const char* kw[] = {"tensor", nullptr};
  PyObject* t = nullptr;
  // The name after the colon appears in Python's argument errors. The string is a local variable
  // because the parser gets a pointer into it.
  std::string fmt = std::string("O:") + fname;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, fmt.c_str(), const_cast<char**>(kw), &t)) throw PyErrSet{};
  require_arg(is_tensor(t), t, fname, "tensor", "TensorBase");
  return t;
}

PyObject* fn_set_throw(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    PyObject* t = tensor_arg(args, kwargs, "_set_throw_on_mutable_data_ptr");
    // Makes sure the payload is live and not being replaced while the flag is written; the flag
    // itself goes through the payload pointer.
    SharedBorrow b = borrow(t);
    payload_of(t)->set_throws_on_mutable_data_ptr();
    return PyRef::borrow(Py_None);
  });
}
PyObject* fn_shim_throws(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    return py_bool(borrow(tensor_arg(args, kwargs, "_shim_throws_on_mutable_data_ptr"))->throws_on_mutable_data_ptr());
  });
}
// The softer of the two switches: meth_data_ptr warns and then still gives the address.
PyObject* fn_set_warn(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    PyObject* t = tensor_arg(args, kwargs, "_set_warn_deprecated_on_mutable_data_ptr");
    SharedBorrow b = borrow(t);
    payload_of(t)->set_warns_on_mutable_data_ptr();
    return PyRef::borrow(Py_None);
  });
}
PyObject* fn_shim_warns(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    return py_bool(borrow(tensor_arg(args, kwargs, "_shim_warns_on_mutable_data_ptr"))->warns_on_mutable_data_ptr());
  });
}

// Collects the keys of the operator table rows marked as complex operations into a new list.
// Appending takes a reference of its own, so the temporary string can go after each step.
PyObject* fn_complex_ops(PyObject*, PyObject*) {
  return guarded([] {
    PyRef l = PyRef::checked(PyList_New(0));
    for (std::string_view k : aten::row_keys_where([](const aten::OpRow& r) { return r.complex_op; }))
      if (PyList_Append(l.get(), py_str(std::string(k)).get()) < 0) throw PyErrSet{};
    return l;
  });
}

// The refusal copy_ gives when `source` shares memory with `receiver` in
// part; for writes that take another road into the receiver.
PyObject* fn_shim_refuse_overlap(PyObject*, PyObject* args) {
  return guarded([&] {
    // The argument tuple is passed on as it came, under the name of copy_, so a refusal names that
    // operator.
    refuse_overlapping_operands("aten.copy_.default", args, nullptr, false);
    return PyRef::borrow(Py_None);
  });
}

// There is no closing null row, because register_module walks the array by its length; a null row
// here would be registered as a function.
PyMethodDef kFunctions[] = {
    {"_shim_refuse_overlap", fn_shim_refuse_overlap, METH_VARARGS, "_shim_refuse_overlap(receiver, source)\n--\n\n"},
    {"_set_tensor_class", kw_fn(fn_set_tensor_class), METH_VARARGS | METH_KEYWORDS, "_set_tensor_class(cls)\n--\n\n"},
    {"_set_size_class", kw_fn(fn_set_size_class), METH_VARARGS | METH_KEYWORDS, "_set_size_class(cls)\n--\n\n"},
    {"_has_storage", kw_fn(fn_has_storage), METH_VARARGS | METH_KEYWORDS, "_has_storage(value)\n--\n\n"},
    {"_shim_f16_bytes", kw_fn(fn_shim_f16_bytes), METH_VARARGS | METH_KEYWORDS, "_shim_f16_bytes(value)\n--\n\n"},
    {"_shim_tensor_bytes", kw_fn(fn_shim_tensor_bytes), METH_VARARGS | METH_KEYWORDS,
     "_shim_tensor_bytes(value)\n--\n\n"},
    {"_shim_set_grad_enabled_flag", kw_fn(fn_shim_set_grad_enabled_flag), METH_VARARGS | METH_KEYWORDS,
     "_shim_set_grad_enabled_flag(value)\n--\n\n"},
    {"_shim_set_inference_flag", kw_fn(fn_shim_set_inference_flag), METH_VARARGS | METH_KEYWORDS,
     "_shim_set_inference_flag(value)\n--\n\n"},
    {"_set_throw_on_mutable_data_ptr", kw_fn(fn_set_throw), METH_VARARGS | METH_KEYWORDS,
     "_set_throw_on_mutable_data_ptr(tensor)\n--\n\n"},
    {"_shim_throws_on_mutable_data_ptr", kw_fn(fn_shim_throws), METH_VARARGS | METH_KEYWORDS,
     "_shim_throws_on_mutable_data_ptr(tensor)\n--\n\n"},
    {"_set_warn_deprecated_on_mutable_data_ptr", kw_fn(fn_set_warn), METH_VARARGS | METH_KEYWORDS,
     "_set_warn_deprecated_on_mutable_data_ptr(tensor)\n--\n\n"},
    {"_shim_warns_on_mutable_data_ptr", kw_fn(fn_shim_warns), METH_VARARGS | METH_KEYWORDS,
     "_shim_warns_on_mutable_data_ptr(tensor)\n--\n\n"},
    {"_shim_grad_enabled_flag", fn_shim_grad_enabled_flag, METH_NOARGS, "_shim_grad_enabled_flag()\n--\n\n"},
    {"_complex_ops", fn_complex_ops, METH_NOARGS, "_complex_ops()\n--\n\n"},
};

}  // namespace

// ---- public surface ----

std::string type_name(PyObject* o) {
  // Failure gives an empty name and leaves no error set, so this can be called while the text of
  // another error is being put together. An error pending before the call may be lost.
  PyRef n = PyRef::steal(PyType_GetName(Py_TYPE(o)));
  if (!n || !PyUnicode_Check(n.get())) {
    PyErr_Clear();
    return "";
  }
  return str_of(n.get());
}

// The message, with its look-up of the type name, is built only when the check failed. It throws,
// so callers run inside `guarded`.
void require_arg(bool ok, PyObject* o, const char* fname, const char* argname, const char* expected) {
  if (!ok)
    raise(PyExc_TypeError, std::string(fname) + "(): argument '" + argname + "' must be " + expected + ", not " +
                               type_name(o));
}

// Unlike read_dim, this accepts a bool as 0 or 1. An error raised by the object's own `__index__`
// is replaced by the TypeError below.
int64_t read_i64(PyObject* o, const char* fname, const char* argname) {
  PyRef idx = PyRef::steal(PyNumber_Index(o));
  if (!idx) {
    PyErr_Clear();
    raise(PyExc_TypeError,
          std::string(fname) + "(): argument '" + argname + "' must be int, not " + type_name(o));
  }
  return int64_of(idx.get());
}

PyTypeObject* tensor_base_type() { return g_type; }

namespace {
// The registered tensor class when it derives from TensorBase: the common
// operand's type is then told by one comparison, without a walk of its
// method order. It stays a subclass: TensorBase adds fields of its own to
// its instances, and a class's bases can only be replaced by bases whose
// instances are laid out alike (the same first base adding fields).
PyTypeObject* g_plain_subclass = nullptr;
}  // namespace

void note_plain_tensor_class(PyObject* cls) {
  // Later calls change nothing. The fast comparison in is_tensor is switched on only for a real
  // subclass of a registered TensorBase; otherwise it stays null and the full check decides.
  if (!g_plain && PyType_Check(cls)) {
    g_plain = reinterpret_cast<PyTypeObject*>(cls);
    if (g_type && PyType_IsSubtype(g_plain, g_type)) g_plain_subclass = g_plain;
  }
}

bool is_tensor(PyObject* o) {
  // An object's type is not null, so before registration this comparison fails and the line below
  // decides; with no TensorBase yet, the answer is false.
  if (Py_TYPE(o) == g_plain_subclass) return true;
  return g_type && PyObject_TypeCheck(o, g_type);
}

// The holder is left as it was: once the count is back at 0, the next borrow overwrites it.
void SharedBorrow::give_back(PyObject* o) noexcept { obj(o)->borrow -= 1; }
void ExclusiveBorrow::give_back(PyObject* o) noexcept { obj(o)->borrow = 0; }

namespace {

// Borrows are taken and given back with the interpreter lock held, so the
// count and the holder need no atomics; a borrow outlives the lock only
// while its thread runs a kernel without it.
constexpr uint32_t kSeveralThreads = UINT32_MAX;

// Also true for kSeveralThreads, even when the calling thread is one of the holders. The answer
// means something only while a borrow is outstanding.
bool held_elsewhere(PyObject* o) { return obj(o)->holder != PyTensorBase::current_thread_tag(); }

bool shared_ok(PyObject* o) { return obj(o)->borrow >= 0; }
bool exclusive_ok(PyObject* o) { return obj(o)->borrow == 0; }

void take_shared(PyObject* o, uint32_t me) {
  TensorObject* t = obj(o);
  // Thread 7 borrowing a free tensor sets 7, and its second borrow keeps 7. A borrow by thread 9
  // then sets kSeveralThreads, which stays until the count has dropped to 0, since the separate
  // holders are not recorded.
  t->holder = t->borrow == 0 || t->holder == me ? me : kSeveralThreads;
  t->borrow += 1;
}

// Stores -1 without looking, so the caller must have checked exclusive_ok first. Overwriting a
// positive count would lose the shared borrows.
void take_exclusive(PyObject* o) {
  obj(o)->holder = PyTensorBase::current_thread_tag();
  obj(o)->borrow = -1;
}

// Shared borrows do not exclude each other, so only an exclusive one refuses. The message depends
// on who holds it: another thread, after which a retry can work, or this very thread, further up
// its own call stack.
void require_shared(PyObject* o) {
  require_tensor(o);
  if (shared_ok(o)) return;
  if (held_elsewhere(o))
    raise(PyExc_RuntimeError,
          "Already mutably borrowed: another thread is replacing this tensor's data; read it once that thread's call "
          "has returned");
  raise(PyExc_RuntimeError, "Already mutably borrowed");
}

}  // namespace

// Raises at once when refused and does not wait. The count goes up here and comes down when the
// returned object gives the borrow back.
SharedBorrow borrow(PyObject* o) {
  require_shared(o);
  take_shared(o, PyTensorBase::current_thread_tag());
  return SharedBorrow(o, payload_of(o));
}

// Needs a tensor with no borrow at all, since its payload may be replaced. A shared borrow still
// held by the same thread refuses as well, so callers must end their own reads first.
ExclusiveBorrow borrow_mut(PyObject* o) {
  require_tensor(o);
  if (!exclusive_ok(o)) {
    if (held_elsewhere(o))
      raise(PyExc_RuntimeError,
            obj(o)->borrow > 0
                ? "Already borrowed: another thread is reading this tensor, so its data cannot be replaced until that "
                  "thread's call has returned"
                : "Already mutably borrowed: another thread is replacing this tensor's data; change it once that "
                  "thread's call has returned");
    raise(PyExc_RuntimeError, "Already borrowed");
  }
  take_exclusive(o);
  return ExclusiveBorrow(o, payload_of(o));
}

std::optional<SharedBorrow> try_borrow(PyObject* o) { return try_borrow(o, PyTensorBase::current_thread_tag()); }

// The form that does not raise: a wrong type, a missing payload and an exclusive borrow all give
// nullopt, with no error set. The tag has to be the calling thread's own, because held_elsewhere
// compares with it; passing it in saves the look-up when many tensors are borrowed.
std::optional<SharedBorrow> try_borrow(PyObject* o, uint32_t thread_tag) {
  if (!is_tensor(o) || !obj(o)->live || !shared_ok(o)) return std::nullopt;
  take_shared(o, thread_tag);
  return SharedBorrow(o, payload_of(o));
}

// Gives nullopt for any outstanding borrow, shared or exclusive, without telling which.
std::optional<ExclusiveBorrow> try_borrow_mut(PyObject* o) {
  if (!is_tensor(o) || !obj(o)->live || !exclusive_ok(o)) return std::nullopt;
  take_exclusive(o);
  return ExclusiveBorrow(o, payload_of(o));
}

// Gives write access to the metadata under a shared borrow only, so a flag or gradient can be
// changed while kernels on other threads are still reading the tensor. Only an exclusive borrow
// refuses it.
MetaBorrow borrow_meta(PyObject* o) {
  SharedBorrow b = borrow(o);
  return MetaBorrow(std::move(b), payload_of(o));
}

std::optional<MetaBorrow> try_borrow_meta(PyObject* o) {
  std::optional<SharedBorrow> b = try_borrow(o);
  if (!b) return std::nullopt;
  return MetaBorrow(std::move(*b), payload_of(o));
}

// Both hooks are null until the tape sets them, and the finalizer and dealloc above then skip
// them.
void (*tape_lets_go)(PyObject* t) = nullptr;
void (*tape_forgets)(PyObject* t) = nullptr;

binaryfunc subscript_entry = nullptr;

PyObject* subscript_slot_wrapper() { return g_subscript_wrapper; }

bool finalized_by_tape(PyObject* t) {
  // Python gives a class that defines `__del__` a different finalizer slot, so this tells whether
  // freeing `t` will pass through the hook above.
  return PyType_GetSlot(Py_TYPE(t), Py_tp_finalize) == reinterpret_cast<void*>(tp_finalize);
}

// Leaves out exact TensorBase objects, objects without a payload and those already marked as kept.
// Whether the class still has the right finalizer is not asked here; may_hold_loosely adds that.
bool may_hold_loosely_unasked(PyObject* t) { return Py_TYPE(t) != g_type && obj(t)->live && obj(t)->kept == 0; }

bool may_hold_loosely(PyObject* t) {
  // A subclass made in Python calls the finalizer before it frees the object
  // (unless it has a finalizer of its own); TensorBase itself does not.
  return may_hold_loosely_unasked(t) && finalized_by_tape(t);
}

uint8_t loose_tape_entries(PyObject* t) { return obj(t)->loose; }
// Replaces the count and does not add to it. The field is eight bits wide, so 255 is the largest
// count it can hold, and any value but 0 makes the finalizer and the dealloc call the tape.
void set_loose_tape_entries(PyObject* t, uint8_t n) { obj(t)->loose = n; }
bool kept_by_tape(PyObject* t) { return obj(t)->kept != 0; }
// Sets the mark for good as far as this code goes, and may_hold_loosely then answers false for the
// object.
void set_kept_by_tape(PyObject* t) { obj(t)->kept = 1; }

// Looks into the payload without taking a borrow, so it cannot be refused; anything but a live
// tensor gives null.
PyObject* held_view_base(PyObject* t) {
  return is_tensor(t) && obj(t)->live ? payload_of(t)->view_base_ref() : nullptr;
}

// Builds a separate object with a copy of the payload and sets the recorded operation on it
// explicitly. It is a plain TensorBase, so may_hold_loosely is false for it.
PyRef value_holder(PyObject* t) {
  PyTensorBase copy = borrow(t)->payload_copy();
  copy.set_from_op(borrow(t)->from_op());
  return alloc_with(g_type, std::move(copy));
}

// Gives an exact TensorBase, not the registered tensor class; wrap is the way to the latter.
// Calling it before register_module raises RuntimeError.
PyRef create(PyTensorBase payload) {
  if (!g_type) raise(PyExc_RuntimeError, "torch._C shim: TensorBase was never registered on the module");
  return alloc_with(g_type, std::move(payload));
}

// Takes its reference by value, so a caller that moves it in can hit the cheap path; one that
// keeps a copy raises the count to 2 and gets a payload copy.
PyRef rewrap(PyTypeObject* type, PyRef o) {
  PyObject* src = o.get();
  // The payload may be moved out only if nobody can notice. Another reference, an open borrow or a
  // loose tape entry would each be left with an emptied tensor, so those cases copy. An object
  // that is not live falls through to the borrow, which raises.
  if (Py_REFCNT(src) == 1 && obj(src)->live && obj(src)->borrow == 0 && obj(src)->loose == 0) {
    // Only this reference sees `src`: its payload moves; `src` is then dropped.
    PyTensorBase taken = payload_of(src)->payload_take();
    return alloc_with(type, std::move(taken));
  }
  PyTensorBase copy = borrow(src)->payload_copy();
  return alloc_with(type, std::move(copy));
}

// Puts a payload into an object of the registered tensor class. When that class needs its own
// Python-level construction, rewrapping_class is null and the slower route through a TensorBase is
// taken.
PyRef wrap(PyTensorBase payload) {
  // promote(create(payload)) without the intermediate TensorBase object: that
  // object's only reference would hand its payload to rewrap by payload_take.
  if (g_type)
    if (PyTypeObject* cls = rewrapping_class()) return alloc_made(cls, [&] { return payload.payload_take(); });
  return promote(create(std::move(payload)));
}

PyRef wrap_engine(ondrel::Tensor t, TorchDType tag) {
  // Bool is handled first because it is not compared with the engine's dtype, as the other tags
  // are below.
  if (tag == TorchDType::Bool) return wrap(PyTensorBase::boolean(std::move(t)));
  std::optional<TorchDType> own = tag_of(t.dtype());
  // For the rest the tag must agree with the one derived from the engine dtype: a float32 engine
  // tensor with an int64 tag raises. A dtype that has no torch tag of its own is not checked here.
  if (own && !(*own == tag))
    err::raise(err::not_implemented("torch._C shim: an ondrel " + std::string(ondrel::as_str(t.dtype())) +
                                    " tensor cannot carry the torch." + std::string(tag.name()) + " tag"));
  return wrap(PyTensorBase::new_(std::move(t)));
}

PyRef wrap_engine(ondrel::Tensor t) {
  // A fresh payload has nothing payload_take would clear: it is built in the
  // new object itself.
  if (g_type)
    if (PyTypeObject* cls = rewrapping_class()) return alloc_made(cls, [&] { return PyTensorBase::new_(std::move(t)); });
  return wrap(PyTensorBase::new_(std::move(t)));
}

// Creates the type and fills the module. The type pointer is set first, because the code that
// follows, and each tensor made later, depends on it.
void register_module(PyObject* module) {
  PyRef type = PyRef::checked(PyType_FromSpec(&kSpec));
  g_type = reinterpret_cast<PyTypeObject*>(type.get());
  Py_INCREF(type.get());  // the module-wide reference behind g_type
  // Taken while the type is still fresh, so it is the wrapper Python made for the subscript slot
  // and not something installed over it later.
  g_subscript_wrapper = PyObject_GetAttrString(type.get(), "__getitem__");
  if (!g_subscript_wrapper) throw PyErrSet{};
  module_add(module, "TensorBase", type);
  // Each function is given a pointer to its table row, so the table has to be static and outlive
  // the module.
  for (PyMethodDef& def : kFunctions) module_add(module, def.ml_name, make_function(&def, module));
}

}  // namespace torch_c::tensor
