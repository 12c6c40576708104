/*
 * Implements the Python device type around a C++ value holding a type name and an optional index.
 * Text goes through parse_device_string, which splits and validates it; the Python constructor
 * reaches it through coerce and then merges in a separately passed index. Results are wrapped by
 * new_object, and the instance owns its value until deallocation. The type object is created on
 * first use and kept in one process-wide pointer, which is_device compares against, so no object
 * counts as a device before that. Failures travel as C++ exceptions inside guarded calls.
 */
#include "objects/device.hpp"

#include <limits>

#include "aten/dispatch/door.hpp"

namespace torch_c::device {

// The order shows in the error text of parse_device_string, which lists these names as they stand.
const std::string_view kDeviceTypes[20] = {
    "cpu", "cuda", "ipu", "xpu", "mkldnn", "opengl", "opencl", "ideep", "hip", "ve",
    "fpga", "maia", "xla", "lazy", "vulkan", "mps", "meta", "hpu", "mtia", "privateuseone",
};

namespace {

// Null until device_type() first runs; the reference it then holds is not released.
PyObject* g_type = nullptr;

// The value sits behind an owned pointer because CPython allocates the object as raw zeroed memory
// and runs no C++ constructor for its members. new_object fills it and device_dealloc deletes it.
struct DeviceObject {
  PyObject_HEAD
  PyDevice* value;
};

const PyDevice& value_of(PyObject* self) { return *reinterpret_cast<DeviceObject*>(self)->value; }

// The comparison is exact and case-sensitive, so "CPU" and "cuda " are both refused.
bool is_device_type(std::string_view t) {
  for (std::string_view d : kDeviceTypes)
    if (d == t) return true;
  return false;
}

// An optional single sign, one or more ASCII digits, within the signed 64-bit range.
std::optional<int64_t> parse_index(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Nothing left after the optional sign means no number: "" and "+" both fail, which makes
  // "cuda:" an invalid string.
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the unsigned value cannot wrap. With magnitude
    // 1844674407370955161, a next digit of 5 just fits the 64-bit maximum, while 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative range reaches one further than the positive one. A magnitude of
  // 9223372036854775808 has no positive signed form to negate, so it maps straight to the minimum.
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

PyTypeObject* device_type();

// Generic allocation also takes a reference to the heap type, which device_dealloc gives back. The
// value pointer is null until the assignment, so destroying a half-built object deletes a null
// pointer, which does nothing.
PyRef new_object(PyTypeObject* tp, PyDevice value) {
  PyRef o = PyRef::checked(PyType_GenericAlloc(tp, 0));
  reinterpret_cast<DeviceObject*>(o.get())->value = new PyDevice(std::move(value));
  return o;
}

std::string type_name_of(PyObject* o) {
  PyRef name = PyRef::checked(PyType_GetName(Py_TYPE(o)));
  return str_of(name.get());
}

// Converts an index argument to a signed 64-bit integer; the conversion's own
// errors (TypeError, OverflowError) propagate unchanged.
int64_t index_arg(PyObject* o) {
  long long v = PyLong_AsLongLong(o);
  // -1 is both a legal result and the error signal, so only a pending Python error tells them
  // apart.
  if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
  return static_cast<int64_t>(v);
}

PyObject* device_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  // While a torch-function mode is active the construction is handed to it,
  // with torch.device itself as the function, as upstream routes it.
  if (aten::function_modes_active())
    return guarded([&] { return aten::hand_to_torch_function(reinterpret_cast<PyObject*>(tp), args, kwargs); });
  return guarded([&] {
    Py_ssize_t nargs = PyTuple_Size(args);
    if (nargs < 0) throw PyErrSet{};
    if (nargs > 2)
      raise(PyExc_TypeError,
            "device() takes from 0 to 2 positional arguments but " + std::to_string(nargs) + " were given");
    PyObject* candidate = nargs >= 1 ? PyTuple_GetItem(args, 0) : nullptr;
    // An index passed as None means "no index", but still counts as passed.
    std::optional<int64_t> explicit_index;
    // Tracked apart from the index value, because device("cuda:1", None) must be refused just like
    // device("cuda:1", 0).
    bool index_passed = nargs == 2;
    if (nargs == 2 && PyTuple_GetItem(args, 1) != Py_None) explicit_index = index_arg(PyTuple_GetItem(args, 1));
    if (kwargs) {
      Py_ssize_t pos = 0;
      PyObject *key, *val;
      while (PyDict_Next(kwargs, &pos, &key, &val)) {
        std::string k = str_of(key);
        // Both keywords fill the same slot, so giving both, or one of them next to a positional
        // argument, is reported as multiple values.
        if (k == "type" || k == "device") {
          if (candidate) raise(PyExc_TypeError, "device() got multiple values for argument '" + k + "'");
          candidate = val;
        } else if (k == "index") {
          if (index_passed) raise(PyExc_TypeError, "device() got multiple values for argument 'index'");
          index_passed = true;
          if (val != Py_None) explicit_index = index_arg(val);
        } else {
          raise(PyExc_TypeError, "device() got an unexpected keyword argument '" + k + "'");
        }
      }
    }
    if (!candidate) raise(PyExc_TypeError, "device() missing required argument 'type' (pos 1)");
    // An existing device is accepted here as well as a string, so device(device("cuda"), 1) gives
    // cuda:1.
    PyDevice d = PyDevice::coerce(candidate);
    if (index_passed && d.index)
      throw runtime_err("type (string) must not include an index because index was passed explicitly: " + d.type +
                        ":" + std::to_string(*d.index));
    // The conversion in index_arg lets negative numbers through, so the sign is checked here,
    // before the index is stored.
    if (explicit_index) {
      if (*explicit_index < 0) throw runtime_err("Device index must not be negative");
      d.index = explicit_index;
    }
    return new_object(tp, std::move(d));
  });
}

// The type pointer is read before the memory is freed, and its reference is dropped last, since
// the free function is looked up on that type.
void device_dealloc(PyObject* self) {
  delete reinterpret_cast<DeviceObject*>(self)->value;
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

PyObject* device_str(PyObject* self) { return guarded([&] { return py_str(value_of(self).str()); }); }
PyObject* device_repr(PyObject* self) { return guarded([&] { return py_str(value_of(self).repr()); }); }
Py_hash_t device_hash(PyObject* self) { return static_cast<Py_hash_t>(value_of(self).hash()); }

// Equality with a non-device is a plain False, not NotImplemented, so the other operand gets no
// reflected try. Ordering operators return NotImplemented, which Python turns into a TypeError
// when neither side handles them.
PyObject* device_richcompare(PyObject* self, PyObject* other, int op) {
  return guarded([&]() -> PyRef {
    switch (op) {
      case Py_EQ:
        return py_bool(is_device(other) && value_of(self) == value_of(other));
      case Py_NE: {
        // Inequality is the negation of the equality branch above, so the two cannot disagree.
        PyRef eq = PyRef::checked(PyObject_RichCompare(self, other, Py_EQ));
        int truth = PyObject_IsTrue(eq.get());
        if (truth < 0) throw PyErrSet{};
        return py_bool(!truth);
      }
      default:
        return PyRef::borrow(Py_NotImplemented);
    }
  });
}

PyObject* get_type(PyObject* self, void*) { return guarded([&] { return py_str(value_of(self).type); }); }
PyObject* get_index(PyObject* self, void*) {
  return guarded([&] {
    const PyDevice& d = value_of(self);
    return d.index ? py_int(*d.index) : PyRef::borrow(Py_None);
  });
}

// Unpickling calls the class with the stored arguments: cuda:1 becomes (device, ("cuda", 1)), and
// a device without an index gets a one-element tuple. This keeps "no index" distinct from index 0.
PyObject* m_reduce(PyObject* self, PyObject*) {
  return guarded([&] {
    const PyDevice& d = value_of(self);
    PyRef type = py_str(d.type);
    // The temporary integer lives until the end of the full expression, and PyTuple_Pack takes its
    // own reference before then.
    PyRef args = d.index ? PyRef::checked(PyTuple_Pack(2, type.get(), py_int(*d.index).get()))
                         : PyRef::checked(PyTuple_Pack(1, type.get()));
    PyRef cls = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    return PyRef::checked(PyTuple_Pack(2, cls.get(), args.get()));
  });
}

// Entering makes factories default to this device: a DeviceContext mode is
// pushed on the torch-function mode stack (its own __enter__ is not called).
PyObject* m_enter(PyObject* self, PyObject*) {
  return guarded([&] {
    // Both modules are looked up at call time, so creating the type during start-up does not
    // depend on them. The result is the device itself, which is what "with ... as" binds.
    PyRef mod = PyRef::checked(PyImport_ImportModule("torch.utils._device"));
    PyRef ctx_cls = PyRef::checked(PyObject_GetAttrString(mod.get(), "DeviceContext"));
    PyRef mode = PyRef::checked(PyObject_CallFunctionObjArgs(ctx_cls.get(), self, nullptr));
    PyRef c = PyRef::checked(PyImport_ImportModule("torch._C"));
    PyRef push = PyRef::checked(PyObject_GetAttrString(c.get(), "_push_on_torch_function_stack"));
    PyRef r = PyRef::checked(PyObject_CallFunctionObjArgs(push.get(), mode.get(), nullptr));
    return PyRef::borrow(self);
  });
}

// The exception details are ignored, and returning None lets an exception from the with block
// propagate. It pops whatever is on top of the stack, so exits must come in the reverse order of
// entries.
PyObject* m_exit(PyObject*, PyObject*) {
  return guarded([&] {
    PyRef c = PyRef::checked(PyImport_ImportModule("torch._C"));
    PyRef pop = PyRef::checked(PyObject_GetAttrString(c.get(), "_pop_torch_function_stack"));
    PyRef r = PyRef::checked(PyObject_CallNoArgs(pop.get()));
    return PyRef::borrow(Py_None);
  });
}

PyGetSetDef kGetSet[] = {
    {"type", get_type, nullptr, nullptr, nullptr},
    {"index", get_index, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __exit__ is declared with METH_VARARGS because Python passes it three arguments, while the other
// two take none.
PyMethodDef kMethods[] = {
    {"__reduce__", m_reduce, METH_NOARGS, "__reduce__($self)\n--\n\nPickles as device(type[, index])."},
    {"__enter__", m_enter, METH_NOARGS, "__enter__($self)\n--\n\nMakes factories default to this device."},
    {"__exit__", m_exit, METH_VARARGS, "__exit__($self, *_exc)\n--\n\nRestores the previous default device."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("device(*args, **kwargs)\n--\n\n"
                                  "A device: a device type and an optional index, e.g. device('cuda', 1).")},
    {Py_tp_new, reinterpret_cast<void*>(device_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(device_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(device_repr)},
    {Py_tp_str, reinterpret_cast<void*>(device_str)},
    {Py_tp_hash, reinterpret_cast<void*>(device_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(device_richcompare)},
    {Py_tp_getset, kGetSet},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// Not an immutable type: torch/__init__.py re-homes the public classes of
// torch._C by assigning their __module__ ("torch"), which an immutable type
// refuses, failing `import torch`. Instances stay immutable; the class is
// still not subclassable (no base-type flag).
PyType_Spec kSpec = {
    "torch._C.device", sizeof(DeviceObject), 0, Py_TPFLAGS_DEFAULT, kSlots,
};

// Both registration and to_python come through here, so whichever runs first creates the type and
// later calls reuse it.
PyTypeObject* device_type() {
  if (!g_type) g_type = PyRef::checked(PyType_FromSpec(&kSpec)).release();
  return reinterpret_cast<PyTypeObject*>(g_type);
}

}  // namespace

// Builds the error without throwing it; callers write the throw themselves.
PyError runtime_err(std::string text) { return PyError{PyExc_RuntimeError, std::move(text)}; }

std::pair<std::string, std::optional<int64_t>> parse_device_string(std::string_view text) {
  if (text.empty()) throw runtime_err("Device string must not be empty");
  std::string_view type = text;
  std::optional<int64_t> index;
  // The split is at the first colon, so "cuda:1:2" leaves "1:2" as the index and fails. Index
  // syntax is checked before the type name: "foo:x" is an invalid device string, while "foo:1"
  // gets the list of expected types.
  if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    type = text.substr(0, colon);
    index = parse_index(text.substr(colon + 1));
    if (!index) throw runtime_err("Invalid device string: '" + std::string(text) + "'");
  }
  if (!is_device_type(type)) {
    std::string msg = "Expected one of ";
    for (size_t i = 0; i < std::size(kDeviceTypes); ++i) {
      if (i) msg += ", ";
      msg += kDeviceTypes[i];
    }
    msg += " device type at start of device string: ";
    msg += text;
    throw runtime_err(std::move(msg));
  }
  // parse_index accepts a minus sign so that "cuda:-1" gets this more specific message and not the
  // one for malformed text.
  if (index && *index < 0) throw runtime_err("Device index must not be negative");
  return {std::string(type), index};
}

// The index may come from the text or from the argument, but not both: "cuda:1" with an explicit 1
// is refused although they agree. After the checks at most one is set, and the last line picks it.
PyDevice PyDevice::checked(std::string_view text, std::optional<int64_t> explicit_index) {
  auto [type, index] = parse_device_string(text);
  if (index && explicit_index)
    throw runtime_err("type (string) must not include an index because index was passed explicitly: " + type);
  if (explicit_index && *explicit_index < 0) throw runtime_err("Device index must not be negative");
  return {std::move(type), index ? index : explicit_index};
}

// Accepts a device or a string; every other input raises. The order of the tests matters: bool is
// a subclass of int and has to be caught before the index branch.
PyDevice PyDevice::coerce(PyObject* o) {
  if (is_device(o)) return value_of(o);
  if (PyUnicode_Check(o)) {
    auto [type, index] = parse_device_string(str_of(o));
    return {std::move(type), index};
  }
  if (PyBool_Check(o)) raise(PyExc_TypeError, "device() received an invalid combination of arguments - got (bool)");
  if (PyIndex_Check(o)) {
    PyRef as_int = PyRef::steal(PyNumber_Index(o));
    if (as_int) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(as_int.get(), &overflow);
      // Only an integer that fits 64 bits gets the accelerator message. A failing __index__ or an
      // overflowing value falls through, has any pending error cleared, and ends in the TypeError
      // below.
      if (!(v == -1 && PyErr_Occurred()) && overflow == 0) {
        std::string n = std::to_string(v);
        raise(PyExc_RuntimeError, "torch._C shim: torch.device(" + n + ") means index " + n +
                                      " of the current accelerator, and this build has none -- name the device "
                                      "type instead, e.g. torch.device(\"cpu\", " + n + ")");
      }
    }
    PyErr_Clear();
  }
  raise(PyExc_TypeError, "device() received an invalid combination of arguments - got (" + type_name_of(o) + ")");
}

// Stricter than coerce: strings are not converted, and the argument name goes into the error.
PyDevice PyDevice::extract(PyObject* o, const char* argname) {
  if (!is_device(o))
    raise(PyExc_TypeError,
          std::string("argument '") + argname + "' must be torch.device, not " + type_name_of(o));
  return value_of(o);
}

std::string PyDevice::str() const { return index ? type + ":" + std::to_string(*index) : type; }

std::string PyDevice::repr() const {
  return index ? "device(type='" + type + "', index=" + std::to_string(*index) + ")" : "device(type='" + type + "')";
}

// A missing index is hashed as -1, which the parsers here refuse as a real index, so "cpu" gives
// 3060567 and "cpu:0" gives 3060568.
int64_t PyDevice::hash() const {
  uint64_t h = 0;  // wrapping arithmetic
  for (unsigned char b : type) h = h * 31 + b;
  h = h * 31 + static_cast<uint64_t>(index ? *index : int64_t{-1});
  auto r = static_cast<int64_t>(h);
  // CPython reserves -1 as the error result of a hash slot, so that value is moved to -2.
  return r == -1 ? -2 : r;
}

PyRef PyDevice::to_python() const { return new_object(device_type(), *this); }

// The match is on the exact type. The null test lets this be called before the type exists,
// answering false.
bool is_device(PyObject* o) { return g_type && Py_IS_TYPE(o, reinterpret_cast<PyTypeObject*>(g_type)); }

void register_module(PyObject* module) {
  module_add(module, "device", PyRef::borrow(reinterpret_cast<PyObject*>(device_type())));
  register_functions(module);
}

}  // namespace torch_c::device
