/*
 * Answers questions about dtypes from one constant table indexed by dtype code, and wraps those
 * codes in a small Python class. A Python dtype object stores nothing but its code; its getters
 * and methods rebuild a TorchDType from it and call the accessors, which read the table row.
 * Registration must run first: it creates the class that PyDtype::make allocates from, publishes
 * an object for each code and its aliases, and fills the process-wide list behind interned.
 * Equality and hashing go by code, so separately made objects for one dtype are interchangeable.
 * The default floating dtype is a single atomic value shared by the setter and default_float.
 */
#include "objects/dtype.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "python/err.hpp"
#include "ondrel/dtype.hpp"
#include "ondrel/panic.hpp"

namespace torch_c::dtype {
namespace {

using T = TorchDType;
// Other takes in everything that is neither floating nor complex: integers, bool, and the
// quantized and raw bits dtypes.
enum class Kind : uint8_t { Other, Floating, Complex };

struct Facts {
  const char* name;
  const char* cpp_name;
  const char* abbr;
  // Whole bytes per element; dtypes narrower than a byte, such as uint1 or int4, are listed as 1.
  uint8_t itemsize;
  bool is_signed;
  Kind kind;
  // The two conversions are not inverses of each other. bfloat16 goes to complex64, and complex64
  // goes back to float32. Dtypes of kind Other name themselves in both columns.
  T::Code to_real;
  T::Code to_complex;
  // Has to agree with kStorage below: a dtype is marked true here exactly when it has a row there.
  bool storable;
  // Decides only whether _get_all_dtypes lists the dtype. Rows with false, such as qint8 and
  // uint1, are still registered on the module.
  bool in_all;
};

constexpr Kind O = Kind::Other, F = Kind::Floating, C = Kind::Complex;

// One row per code, in code order. "Same" conversions name the row itself.
constexpr std::array<Facts, T::kCount> kFacts{{
    {"float32", "Float", "f32", 4, true, F, T::Float32, T::Complex64, true, true},
    {"float64", "Double", "f64", 8, true, F, T::Float64, T::Complex128, true, true},
    {"float16", "Half", "f16", 2, true, F, T::Float16, T::Complex32, true, true},
    {"bfloat16", "BFloat16", "bf16", 2, true, F, T::BFloat16, T::Complex64, true, true},
    {"complex32", "complex32", "c32", 4, true, C, T::Float16, T::Complex32, false, true},
    {"complex64", "complex64", "c64", 8, true, C, T::Float32, T::Complex64, false, true},
    {"complex128", "complex128", "c128", 16, true, C, T::Float64, T::Complex128, false, true},
    {"uint8", "Byte", "u8", 1, false, O, T::UInt8, T::UInt8, true, true},
    {"uint16", "uint16", "u16", 2, false, O, T::UInt16, T::UInt16, false, true},
    {"uint32", "UInt32", "u32", 4, false, O, T::UInt32, T::UInt32, true, true},
    {"uint64", "uint64", "u64", 8, false, O, T::UInt64, T::UInt64, false, true},
    {"int8", "Char", "i8", 1, true, O, T::Int8, T::Int8, true, true},
    {"int16", "Short", "i16", 2, true, O, T::Int16, T::Int16, true, true},
    {"int32", "Int", "i32", 4, true, O, T::Int32, T::Int32, true, true},
    {"int64", "Long", "i64", 8, true, O, T::Int64, T::Int64, true, true},
    {"bool", "Bool", "b8", 1, false, O, T::Bool, T::Bool, true, true},
    {"qint8", "qint8", "qi8", 1, true, O, T::QInt8, T::QInt8, false, false},
    {"quint8", "quint8", "qu8", 1, false, O, T::QUInt8, T::QUInt8, false, false},
    {"qint32", "qint32", "qi32", 4, true, O, T::QInt32, T::QInt32, false, false},
    {"quint4x2", "quint4x2", "qu4x2", 1, false, O, T::QUInt4x2, T::QUInt4x2, false, false},
    {"quint2x4", "quint2x4", "qu2x4", 1, false, O, T::QUInt2x4, T::QUInt2x4, false, false},
    {"float8_e4m3fn", "Float8_e4m3fn", "f8e4m3fn", 1, true, F, T::Float8E4M3Fn, T::Float8E4M3Fn, true, true},
    {"float8_e4m3fnuz", "float8_e4m3fnuz", "f8e4m3fnuz", 1, true, F, T::Float8E4M3FnUz, T::Float8E4M3FnUz, false,
     true},
    {"float8_e5m2", "float8_e5m2", "f8e5m2", 1, true, F, T::Float8E5M2, T::Float8E5M2, false, true},
    {"float8_e5m2fnuz", "float8_e5m2fnuz", "f8e5m2fnuz", 1, true, F, T::Float8E5M2FnUz, T::Float8E5M2FnUz, false,
     true},
    {"float8_e8m0fnu", "float8_e8m0fnu", "f8e8m0fnu", 1, false, F, T::Float8E8M0Fnu, T::Float8E8M0Fnu, false, true},
    {"float4_e2m1fn_x2", "float4_e2m1fn_x2", "f4e2m1fnx2", 1, true, F, T::Float4E2M1FnX2, T::Float4E2M1FnX2, false,
     true},
    {"bits1x8", "bits1x8", "b1x8", 1, false, O, T::Bits1x8, T::Bits1x8, false, true},
    {"bits2x4", "bits2x4", "b2x4", 1, false, O, T::Bits2x4, T::Bits2x4, false, true},
    {"bits4x2", "bits4x2", "b4x2", 1, false, O, T::Bits4x2, T::Bits4x2, false, true},
    {"bits8", "bits8", "b8x1", 1, false, O, T::Bits8, T::Bits8, false, true},
    {"bits16", "bits16", "b16x1", 2, false, O, T::Bits16, T::Bits16, false, true},
    {"uint1", "uint1", "uint1", 1, false, O, T::UInt1, T::UInt1, false, false},
    {"uint2", "uint2", "uint2", 1, false, O, T::UInt2, T::UInt2, false, false},
    {"uint3", "uint3", "uint3", 1, false, O, T::UInt3, T::UInt3, false, false},
    {"uint4", "uint4", "uint4", 1, false, O, T::UInt4, T::UInt4, false, false},
    {"uint5", "uint5", "uint5", 1, false, O, T::UInt5, T::UInt5, false, false},
    {"uint6", "uint6", "uint6", 1, false, O, T::UInt6, T::UInt6, false, false},
    {"uint7", "uint7", "uint7", 1, false, O, T::UInt7, T::UInt7, false, false},
    {"int1", "int1", "int1", 1, true, O, T::Int1, T::Int1, false, false},
    {"int2", "int2", "int2", 1, true, O, T::Int2, T::Int2, false, false},
    {"int3", "int3", "int3", 1, true, O, T::Int3, T::Int3, false, false},
    {"int4", "int4", "int4", 1, true, O, T::Int4, T::Int4, false, false},
    {"int5", "int5", "int5", 1, true, O, T::Int5, T::Int5, false, false},
    {"int6", "int6", "int6", 1, true, O, T::Int6, T::Int6, false, false},
    {"int7", "int7", "int7", 1, true, O, T::Int7, T::Int7, false, false},
}};

// The lookup has no bounds check and relies on codes lying in 0 to kCount - 1. Rows must also stay
// in code order: a code added without a row would leave a zero-filled last entry whose name is
// null.
const Facts& facts(TorchDType t) { return kFacts[t.code()]; }

// The class object, created by the first registration.
PyObject* g_type = nullptr;

// The registered objects, in code order; written once.
std::once_flag g_interned_once;
std::vector<PyObject*> g_interned;  // strong references, kept for the process

// 0 float32, 1 float64, 2 float16, 3 bfloat16.
std::atomic<uint8_t> g_default_float_choice{0};
// Same order as the first four dtype codes, which is why the setter can store a code directly as
// the choice.
constexpr T::Code kDefaultChoices[4] = {T::Float32, T::Float64, T::Float16, T::BFloat16};

// Its size is handed to Python as the instance size and no C++ constructor runs on it, so fields
// added here must be valid when zero-filled and need no destructor.
struct DtypeObject {
  PyObject_HEAD
  uint8_t code;
};

// Casts without checking the type. That holds for self in slots and methods; any other object must
// pass PyDtype::check first.
TorchDType code_of(PyObject* self) { return TorchDType(static_cast<T::Code>(reinterpret_cast<DtypeObject*>(self)->code)); }

// An instance of a heap type owns a reference to its type, so it is given back here. The type and
// its free function are read before the memory is released, and the type is released last because
// the free function comes from it.
void dtype_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

std::string dotted(TorchDType t) { return "torch." + std::string(t.name()); }

PyObject* dtype_repr(PyObject* self) { return guarded([&] { return py_str(dotted(code_of(self))); }); }

// Equal dtypes have equal codes and so equal hashes, as dictionaries need. Codes are non-negative,
// so the result is never -1, the value Python reserves for a failed hash.
Py_hash_t dtype_hash(PyObject* self) { return static_cast<Py_hash_t>(code_of(self).code()); }

PyObject* dtype_richcompare(PyObject* self, PyObject* other, int op) {
  return guarded([&]() -> PyRef {
    switch (op) {
      case Py_EQ:
        // check must come first, because code_of would read a foreign object's memory as a dtype.
        // Comparing with another type therefore gives False, not an error: torch.float32 ==
        // "float32" is False.
        return py_bool(PyDtype::check(other) && code_of(other) == code_of(self));
      case Py_NE: {
        PyRef eq = PyRef::checked(PyObject_RichCompare(self, other, Py_EQ));
        // PyObject_IsTrue returns -1 on error, which has to be caught before the negation; !truth
        // would turn it into a plain False.
        int truth = PyObject_IsTrue(eq.get());
        if (truth < 0) throw PyErrSet{};
        return py_bool(!truth);
      }
      default:
        // Leaves ordering undefined, so an expression such as a < b between two dtypes ends in
        // Python's TypeError.
        return PyRef::borrow(Py_NotImplemented);
    }
  });
}

PyObject* get_is_floating_point(PyObject* self, void*) {
  return guarded([&] { return py_bool(code_of(self).is_floating_point()); });
}
PyObject* get_is_complex(PyObject* self, void*) { return guarded([&] { return py_bool(code_of(self).is_complex()); }); }
PyObject* get_is_signed(PyObject* self, void*) { return guarded([&] { return py_bool(code_of(self).is_signed()); }); }
PyObject* get_itemsize(PyObject* self, void*) { return guarded([&] { return py_int(code_of(self).itemsize()); }); }
PyObject* get_abbr(PyObject* self, void*) {
  return guarded([&] { return py_str(std::string(code_of(self).abbr())); });
}
PyObject* get_has_storage(PyObject* self, void*) {
  return guarded([&] { return py_bool(code_of(self).has_storage()); });
}

// Returns a newly allocated object, so the result equals the registered dtype but is not the same
// object: it must be compared with ==, not with "is".
PyObject* m_to_real(PyObject* self, PyObject*) { return guarded([&] { return PyDtype::make(code_of(self).to_real()); }); }
PyObject* m_to_complex(PyObject* self, PyObject*) {
  return guarded([&] { return PyDtype::make(code_of(self).to_complex()); });
}
PyObject* m_reduce(PyObject* self, PyObject*) {
  return guarded([&] { return py_str(std::string(code_of(self).name())); });
}

PyGetSetDef kGetSet[] = {
    {"is_floating_point", get_is_floating_point, nullptr, nullptr, nullptr},
    {"is_complex", get_is_complex, nullptr, nullptr, nullptr},
    {"is_signed", get_is_signed, nullptr, nullptr, nullptr},
    {"itemsize", get_itemsize, nullptr, nullptr, nullptr},
    {"abbr", get_abbr, nullptr, nullptr, nullptr},
    {"_has_storage", get_has_storage, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMethods[] = {
    {"to_real", m_to_real, METH_NOARGS, "to_real($self)\n--\n\nThe real counterpart of this dtype."},
    {"to_complex", m_to_complex, METH_NOARGS, "to_complex($self)\n--\n\nThe complex counterpart of this dtype."},
    {"__reduce__", m_reduce, METH_NOARGS, "__reduce__($self)\n--\n\nPickles as the global torch.<name>."},
    {nullptr, nullptr, 0, nullptr},
};

// Hash and comparison belong together: a type that defines only rich comparison does not inherit a
// hash, and dtypes could then not be dictionary keys.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("`torch.float32` and friends.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dtype_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(dtype_repr)},
    {Py_tp_str, reinterpret_cast<void*>(dtype_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(dtype_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(dtype_richcompare)},
    {Py_tp_getset, kGetSet},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// Calling the class from Python is refused, so objects come from PyDtype::make, which allocates
// without going through tp_new. The base-type flag is left out, which rules out subclasses and
// lets PyDtype::check test for the exact type.
PyType_Spec kSpec = {
    "torch.dtype", sizeof(DtypeObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, kSlots,
};

PyObject* f_get_all_dtypes(PyObject*, PyObject*) {
  return guarded([] {
    PyRef list = PyRef::checked(PyList_New(0));
    for (int c = 0; c < T::kCount; ++c) {
      TorchDType t(static_cast<T::Code>(c));
      if (!facts(t).in_all) continue;
      PyRef o = PyDtype::make(t);
      if (PyList_Append(list.get(), o.get()) < 0) throw PyErrSet{};
    }
    return list;
  });
}

PyObject* f_set_default_dtype(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kw[] = {"dtype", nullptr};
    PyObject* d = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_set_default_dtype", const_cast<char**>(kw), &d))
      throw PyErrSet{};
    if (!PyDtype::check(d))
      raise(PyExc_TypeError, "invalid dtype object: only floating-point types are supported as the default type");
    TorchDType t = code_of(d);
    // Depends on the small float codes being consecutive. It has to precede the general refusal
    // below, which would catch these codes too but with another message. For float8_e5m2 the text
    // is "couldn't find storage object Float8_e5m2Storage".
    if (t.code() >= T::Float8E4M3Fn && t.code() <= T::Float4E2M1FnX2) {
      std::string n(t.name());
      if (!n.empty() && n[0] >= 'a' && n[0] <= 'z') n[0] = static_cast<char>(n[0] - 'a' + 'A');
      raise(PyExc_TypeError, "couldn't find storage object " + n + "Storage");
    }
    // The accepted dtypes are the first four codes, so one comparison refuses the rest; complex32,
    // the next code, is the first one refused.
    if (t.code() > T::BFloat16) raise(PyExc_TypeError, "only floating-point types are supported as the default type");
    g_default_float_choice.store(static_cast<uint8_t>(t.code()));
    return PyRef::borrow(Py_None);
  });
}

PyObject* f_get_default_dtype(PyObject*, PyObject*) { return guarded([] { return interned(default_float()); }); }

PyMethodDef kGetAllDtypes = {"_get_all_dtypes", f_get_all_dtypes, METH_NOARGS,
                             "_get_all_dtypes()\n--\n\nA new list of the dtypes that have a storage abbreviation."};
PyMethodDef kSetDefaultDtype = {
    "_set_default_dtype", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f_set_default_dtype)),
    METH_VARARGS | METH_KEYWORDS, "_set_default_dtype(dtype)\n--\n\nSets the default floating-point dtype."};
PyMethodDef kGetDefaultDtype = {"get_default_dtype", f_get_default_dtype, METH_NOARGS,
                                "get_default_dtype()\n--\n\nThe default floating-point dtype."};

struct Alias {
  const char* name;
  T::Code code;
};
// Aliases bind a second name to the object already made for the code, so torch.float and
// torch.float32 are one object.
constexpr Alias kAliases[] = {
    {"float", T::Float32},   {"double", T::Float64},    {"half", T::Float16},
    {"short", T::Int16},     {"int", T::Int32},         {"long", T::Int64},
    {"chalf", T::Complex32}, {"cfloat", T::Complex64},  {"cdouble", T::Complex128},
};

}  // namespace

std::string_view TorchDType::name() const { return facts(*this).name; }
std::string_view TorchDType::cpp_name() const { return facts(*this).cpp_name; }
std::string_view TorchDType::abbr() const { return facts(*this).abbr; }
int TorchDType::itemsize() const { return facts(*this).itemsize; }
bool TorchDType::is_signed() const { return facts(*this).is_signed; }
bool TorchDType::is_floating_point() const { return facts(*this).kind == Kind::Floating; }
bool TorchDType::is_complex() const { return facts(*this).kind == Kind::Complex; }
TorchDType TorchDType::to_real() const { return facts(*this).to_real; }
TorchDType TorchDType::to_complex() const { return facts(*this).to_complex; }
bool TorchDType::has_storage() const { return facts(*this).storable; }

// The checked way from a plain integer to a dtype: -1 and kCount both give nullopt, which keeps
// the unchecked table lookup in range.
std::optional<TorchDType> TorchDType::from_code(int code) {
  if (code < 0 || code >= kCount) return std::nullopt;
  return TorchDType(static_cast<Code>(code));
}

namespace {
struct StorageRow {
  T::Code dtype;
  ondrel::DType storage;
};
constexpr StorageRow kStorage[] = {
    {T::Float32, ondrel::DType::F32}, {T::Float64, ondrel::DType::F64},       {T::Float16, ondrel::DType::F16},
    {T::BFloat16, ondrel::DType::BF16}, {T::UInt8, ondrel::DType::U8},        {T::UInt32, ondrel::DType::U32},
    {T::Int8, ondrel::DType::I8},       {T::Int16, ondrel::DType::I16},       {T::Int32, ondrel::DType::I32},
    {T::Int64, ondrel::DType::I64},     {T::Bool, ondrel::DType::U8},         {T::Float8E4M3Fn, ondrel::DType::F8E4M3},
};
}  // namespace

std::optional<ondrel::DType> TorchDType::storage_type() const {
  // A dtype without a row, such as complex64 or uint16, falls through to nullopt; PyDtype::storage
  // turns that into an exception.
  for (const StorageRow& r : kStorage)
    if (r.dtype == code_) return r.storage;
  return std::nullopt;
}

std::optional<TorchDType> TorchDType::from_storage(ondrel::DType t) {
  switch (t) {
    // Bool and UInt8 share U8 as storage, so the way back is lossy: Bool stored as U8 returns as
    // UInt8. A caller that needs to keep bool must carry the dtype itself.
    case ondrel::DType::U8: return TorchDType(UInt8);
    case ondrel::DType::U32: return TorchDType(UInt32);
    case ondrel::DType::I16: return TorchDType(Int16);
    case ondrel::DType::I8: return TorchDType(Int8);
    case ondrel::DType::I32: return TorchDType(Int32);
    case ondrel::DType::I64: return TorchDType(Int64);
    case ondrel::DType::BF16: return TorchDType(BFloat16);
    case ondrel::DType::F16: return TorchDType(Float16);
    case ondrel::DType::F32: return TorchDType(Float32);
    case ondrel::DType::F64: return TorchDType(Float64);
    case ondrel::DType::F8E4M3: return TorchDType(Float8E4M3Fn);
    // Engine types with no dtype to return. F8E8M0 is among them, in line with float8_e8m0fnu
    // having no row in kStorage. Without a default label, compiler switch warnings can point out
    // an enumerator that is added later.
    case ondrel::DType::F6E2M3:
    case ondrel::DType::F6E3M2:
    case ondrel::DType::F4:
    case ondrel::DType::F8E8M0: return std::nullopt;
  }
  return std::nullopt;
}

ondrel::DType PyDtype::storage(TorchDType t, std::string_view label) {
  if (auto s = t.storage_type()) return *s;
  // The raise must not return, since no value follows it. The label opens the message and tells
  // which operation needed the storage.
  err::raise(err::not_implemented(std::string(label) + ": dtype not storable by the ondrel backend in torch._C shim: " +
                                  dotted(t)));
}

// False for every object until the class has been registered, so it can be called before that; o
// itself must not be null.
bool PyDtype::check(PyObject* o) { return g_type && Py_IS_TYPE(o, reinterpret_cast<PyTypeObject*>(g_type)); }

TorchDType PyDtype::code(PyObject* o) { return code_of(o); }

PyRef PyDtype::make(TorchDType t) {
  if (!g_type) raise(PyExc_RuntimeError, "torch._C shim: the dtype class was never registered on the module");
  auto* tp = reinterpret_cast<PyTypeObject*>(g_type);
  // PyType_GenericAlloc zero-fills the object and takes the type reference that dtype_dealloc
  // gives back. The code must be set before the object is handed out, as a zero would read as
  // float32.
  PyRef o = PyRef::checked(PyType_GenericAlloc(tp, 0));
  reinterpret_cast<DtypeObject*>(o.get())->code = t.code();
  return o;
}

PyRef interned(TorchDType t) {
  // The list is either empty or complete in normal use, so comparing its size detects a lookup
  // before registration and keeps the index below in range.
  if (g_interned.size() != static_cast<size_t>(T::kCount))
    raise(PyExc_RuntimeError, "torch._C shim: " + dotted(t) + " was never registered on the module");
  return PyRef::borrow(g_interned[t.code()]);
}

// The mask keeps the index within the four choices whatever byte is loaded; the setter stores only
// 0 to 3.
TorchDType default_float() { return kDefaultChoices[g_default_float_choice.load() & 3]; }

void register_module(PyObject* module) {
  // The class comes first because PyDtype::make below needs it. A second registration reuses it,
  // so dtypes from both modules pass the same check and compare equal.
  if (!g_type) g_type = PyRef::checked(PyType_FromSpec(&kSpec)).release();
  module_add(module, "dtype", PyRef::borrow(g_type));
  module_add(module, "_get_all_dtypes", make_function(&kGetAllDtypes, module));
  module_add(module, "_set_default_dtype", make_function(&kSetDefaultDtype, module));
  module_add(module, "get_default_dtype", make_function(&kGetDefaultDtype, module));
  std::vector<PyRef> made;
  made.reserve(T::kCount);
  for (int c = 0; c < T::kCount; ++c) {
    TorchDType t(static_cast<T::Code>(c));
    PyRef o = PyDtype::make(t);
    module_add(module, std::string(t.name()).c_str(), o);
    // Moved only after module_add has used it. Keeping the objects in made until the end means a
    // failure partway releases them and leaves g_interned untouched.
    made.push_back(std::move(o));
  }
  for (const Alias& a : kAliases) {
    ONDREL_ASSERT(static_cast<size_t>(a.code) < made.size(), "every alias names a dtype in ALL");
    module_add(module, a.name, made[a.code]);
  }
  // Only the first registration fills the list, handing over the references held by made. On a
  // later one the new objects stay on their module while interned goes on returning the first set,
  // equal but not identical to them.
  std::call_once(g_interned_once, [&] {
    for (PyRef& o : made) g_interned.push_back(o.release());
  });
}

}  // namespace torch_c::dtype
