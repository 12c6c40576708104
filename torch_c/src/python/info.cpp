// torch.finfo and torch.iinfo: immutable records of a dtype's numeric limits,
// copied from fixed tables when an instance is created.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "objects/dtype.hpp"
#include "python/info.hpp"
#include "python/py.hpp"

namespace torch_c::info {
namespace {

using dtype::PyDtype;
using dtype::TorchDType;
using T = TorchDType;

// One row per supported dtype code. Instances point into the table, so a row must have static
// lifetime and is never copied into an object.
struct FloatRow {
  T::Code dtype;
  const char* name;  // the `dtype` field: the real component type for complex dtypes
  uint32_t bits;
  double eps, max, min, tiny, resolution;
};

// Named separately because the complex rows below reuse these limits: Complex64 takes its name and
// numbers from kF32, so torch.finfo(torch.complex64).dtype reads "float32" and bits reads 32, the
// width of one component.
constexpr FloatRow kF32 = {T::Float32, "float32", 32, 1.1920928955078125e-07, 3.4028234663852886e+38,
                           -3.4028234663852886e+38, 1.1754943508222875e-38, 1e-06};
constexpr FloatRow kF64 = {T::Float64, "float64", 64, 2.220446049250313e-16, 1.7976931348623157e+308,
                           -1.7976931348623157e+308, 2.2250738585072014e-308, 1e-15};
constexpr FloatRow kF16 = {T::Float16, "float16", 16, 0.0009765625, 65504.0, -65504.0, 6.103515625e-05, 0.001};

constexpr FloatRow kFloatRows[] = {
    kF32,
    kF64,
    kF16,
    {T::BFloat16, "bfloat16", 16, 0.0078125, 3.3895313892515355e+38, -3.3895313892515355e+38, 1.1754943508222875e-38,
     0.01},
    {T::Complex32, kF16.name, kF16.bits, kF16.eps, kF16.max, kF16.min, kF16.tiny, kF16.resolution},
    {T::Complex64, kF32.name, kF32.bits, kF32.eps, kF32.max, kF32.min, kF32.tiny, kF32.resolution},
    {T::Complex128, kF64.name, kF64.bits, kF64.eps, kF64.max, kF64.min, kF64.tiny, kF64.resolution},
    {T::Float8E4M3Fn, "float8_e4m3fn", 8, 0.125, 448.0, -448.0, 0.015625, 1.0},
    {T::Float8E4M3FnUz, "float8_e4m3fnuz", 8, 0.125, 240.0, -240.0, 0.0078125, 1.0},
    {T::Float8E5M2, "float8_e5m2", 8, 0.25, 57344.0, -57344.0, 6.103515625e-05, 1.0},
    {T::Float8E5M2FnUz, "float8_e5m2fnuz", 8, 0.125, 57344.0, -57344.0, 3.0517578125e-05, 1.0},
    {T::Float8E8M0Fnu, "float8_e8m0fnu", 8, 1.0, 1.7014118346046923e+38, 5.877471754111438e-39, 5.877471754111438e-39,
     1.0},
};

// The limits are __int128 because no 64-bit type holds both INT64_MIN and UINT64_MAX.
struct IntRow {
  T::Code dtype;
  const char* name;
  uint32_t bits;
  __int128 min, max;
};

constexpr IntRow kIntRows[] = {
    {T::UInt8, "uint8", 8, 0, 255},
    {T::UInt16, "uint16", 16, 0, 65535},
    {T::UInt32, "uint32", 32, 0, 4294967295LL},
    {T::UInt64, "uint64", 64, 0, static_cast<__int128>(UINT64_MAX)},
    {T::Int8, "int8", 8, -128, 127},
    {T::Int16, "int16", 16, -32768, 32767},
    {T::Int32, "int32", 32, -2147483648LL, 2147483647LL},
    {T::Int64, "int64", 64, static_cast<__int128>(INT64_MIN), static_cast<__int128>(INT64_MAX)},
};

// The object is a Python header plus a borrowed pointer to a static row, so there is nothing to
// release besides its own memory. IinfoObject follows the same layout.
struct FinfoObject {
  PyObject_HEAD
  const FloatRow* row;
};
struct IinfoObject {
  PyObject_HEAD
  const IntRow* row;
};

// The cast is valid only for a finfo instance whose row is set. finfo_new sets it before returning
// the object, and Python's getset descriptors check the type of self before they call a getter.
const FloatRow& frow(PyObject* self) { return *reinterpret_cast<FinfoObject*>(self)->row; }
const IntRow& irow(PyObject* self) { return *reinterpret_cast<IinfoObject*>(self)->row; }

PyRef py_int128(__int128 v) {
  // Values beyond INT64_MAX take the unsigned route, as the uint64 maximum 18446744073709551615
  // does. The tables hold nothing below INT64_MIN or above UINT64_MAX, which neither route could
  // represent.
  if (v >= INT64_MIN && v <= INT64_MAX) return py_int(static_cast<long long>(v));
  return PyRef::checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
}

// The limits as the records print them: six significant digits, the
// exponent form only for very large or small magnitudes (C's %g).
std::string six_digits(double v) {
  // Room enough for the longest results, such as "-1.79769e+308". The float32 maximum prints as
  // "3.40282e+38", while 65504 stays "65504".
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Reads the optional `dtype` argument: a dtype object, or none for None/absent.
std::optional<TorchDType> dtype_arg(const char* fname, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"dtype", nullptr};
  PyObject* d = Py_None;
  // The text after the colon is the function name Python puts into its own argument errors, and
  // the bar makes the argument optional. The parsed d is a borrowed reference, so it is not
  // released here.
  std::string fmt = std::string("|O:") + fname;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, fmt.c_str(), const_cast<char**>(kw), &d)) throw PyErrSet{};
  if (d == Py_None) return std::nullopt;
  if (!PyDtype::check(d)) {
    PyRef name = PyRef::checked(PyType_GetName(Py_TYPE(d)));
    raise(PyExc_TypeError, std::string(fname) + "(): argument 'dtype' (position 1) must be torch.dtype, not " +
                               str_of(name.get()));
  }
  return PyDtype::code(d);
}

void info_dealloc(PyObject* self) {
  // Both types are heap types, and each instance holds a reference to its type, taken by
  // PyType_GenericAlloc. The type is read before self is freed and released last, because the free
  // function comes from it.
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

PyObject* finfo_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    // Without a dtype the limits are those of the current default float type, looked up on each
    // call, so finfo() can differ after that default changes.
    TorchDType t = dtype_arg("finfo", args, kwargs).value_or(dtype::default_float());
    for (const FloatRow& r : kFloatRows) {
      if (r.dtype != t.code()) continue;
      PyRef o = PyRef::checked(PyType_GenericAlloc(tp, 0));
      // PyType_GenericAlloc returns zeroed memory, so row is null until this store. The address
      // stays valid because r refers into the static table.
      reinterpret_cast<FinfoObject*>(o.get())->row = &r;
      return o;
    }
    // Reached only when no row matched. This dtype gets NotImplementedError, while others without
    // a row fall to the TypeError below.
    if (t.code() == T::Float4E2M1FnX2)
      raise(PyExc_NotImplementedError, "\"epsilon\" not implemented for 'Float4_e2m1fn_x2'");
    raise(PyExc_TypeError, "torch.finfo() requires a floating point input type. Use torch.iinfo to handle 'torch.finfo'");
  });
}

PyObject* iinfo_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    // Unlike finfo, the default here is fixed: iinfo() describes int64.
    TorchDType t = dtype_arg("iinfo", args, kwargs).value_or(TorchDType(T::Int64));
    for (const IntRow& r : kIntRows) {
      if (r.dtype != t.code()) continue;
      PyRef o = PyRef::checked(PyType_GenericAlloc(tp, 0));
      reinterpret_cast<IinfoObject*>(o.get())->row = &r;
      return o;
    }
    if (t.code() == T::Bool) raise(PyExc_TypeError, "torch.bool is not supported by torch.iinfo");
    // Quantized dtypes are integral to upstream, which then finds no limits for them.
    static constexpr std::pair<T::Code, const char*> kQuantized[] = {
        {T::QInt8, "QInt8"}, {T::QUInt8, "QUInt8"}, {T::QInt32, "QInt32"}, {T::QUInt4x2, "QUInt4x2"},
        {T::QUInt2x4, "QUInt2x4"}};
    for (const auto& [code, name] : kQuantized)
      if (t.code() == code) raise(PyExc_NotImplementedError, std::string("\"dtype\" not implemented for '") + name + "'");
    raise(PyExc_TypeError, "torch.iinfo() requires an integer input type. Use torch.finfo to handle 'torch.iinfo'");
  });
}

PyObject* finfo_repr(PyObject* self) {
  return guarded([&] {
    // The single tiny value is printed under two names, smallest_normal and tiny, just as the
    // getters expose it. A complex64 instance ends in "dtype=float32", the component type.
    const FloatRow& r = frow(self);
    return py_str("finfo(resolution=" + six_digits(r.resolution) + ", min=" + six_digits(r.min) +
                  ", max=" + six_digits(r.max) + ", eps=" + six_digits(r.eps) +
                  ", smallest_normal=" + six_digits(r.tiny) + ", tiny=" + six_digits(r.tiny) +
                  ", dtype=" + r.name + ")");
  });
}

PyObject* iinfo_repr(PyObject* self) {
  return guarded([&] {
    // The conversion to double can round the 64-bit limits, but six digits don't show it: the
    // int64 maximum prints as 9.22337e+18. The min and max getters return exact integers instead.
    const IntRow& r = irow(self);
    return py_str("iinfo(min=" + six_digits(static_cast<double>(r.min)) + ", max=" +
                  six_digits(static_cast<double>(r.max)) + ", dtype=" + r.name + ")");
  });
}

PyObject* f_bits(PyObject* s, void*) { return guarded([&] { return py_int(frow(s).bits); }); }
PyObject* f_eps(PyObject* s, void*) { return guarded([&] { return py_float(frow(s).eps); }); }
PyObject* f_max(PyObject* s, void*) { return guarded([&] { return py_float(frow(s).max); }); }
PyObject* f_min(PyObject* s, void*) { return guarded([&] { return py_float(frow(s).min); }); }
PyObject* f_tiny(PyObject* s, void*) { return guarded([&] { return py_float(frow(s).tiny); }); }
PyObject* f_resolution(PyObject* s, void*) { return guarded([&] { return py_float(frow(s).resolution); }); }
PyObject* f_dtype(PyObject* s, void*) { return guarded([&] { return py_str(frow(s).name); }); }

PyObject* i_bits(PyObject* s, void*) { return guarded([&] { return py_int(irow(s).bits); }); }
PyObject* i_min(PyObject* s, void*) { return guarded([&] { return py_int128(irow(s).min); }); }
PyObject* i_max(PyObject* s, void*) { return guarded([&] { return py_int128(irow(s).max); }); }
PyObject* i_dtype(PyObject* s, void*) { return guarded([&] { return py_str(irow(s).name); }); }

// The null setters make every attribute read-only. Python keeps pointers into this array, so it
// must live as long as the type, and the all-null entry marks its end.
PyGetSetDef kFinfoGetSet[] = {
    {"bits", f_bits, nullptr, nullptr, nullptr},
    {"eps", f_eps, nullptr, nullptr, nullptr},
    {"max", f_max, nullptr, nullptr, nullptr},
    {"min", f_min, nullptr, nullptr, nullptr},
    {"tiny", f_tiny, nullptr, nullptr, nullptr},
    {"smallest_normal", f_tiny, nullptr, nullptr, nullptr},
    {"resolution", f_resolution, nullptr, nullptr, nullptr},
    {"dtype", f_dtype, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kIinfoGetSet[] = {
    {"bits", i_bits, nullptr, nullptr, nullptr},
    {"min", i_min, nullptr, nullptr, nullptr},
    {"max", i_max, nullptr, nullptr, nullptr},
    {"dtype", i_dtype, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// In the doc string, the "--" line separates the signature, which Python exposes as
// __text_signature__, from the documentation text, empty here.
PyType_Slot kFinfoSlots[] = {
    {Py_tp_doc, const_cast<char*>("finfo(dtype=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(finfo_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(info_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(finfo_repr)},
    {Py_tp_getset, kFinfoGetSet},
    {0, nullptr},
};

PyType_Slot kIinfoSlots[] = {
    {Py_tp_doc, const_cast<char*>("iinfo(dtype=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(iinfo_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(info_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(iinfo_repr)},
    {Py_tp_getset, kIinfoGetSet},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, and the immutable flag rejects
// setting attributes on the type itself.
PyType_Spec kFinfoSpec = {"torch.finfo", sizeof(FinfoObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                          kFinfoSlots};
PyType_Spec kIinfoSpec = {"torch.iinfo", sizeof(IinfoObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                          kIinfoSlots};

}  // namespace

// Writes v without an exponent, using the fewest digits that read back as the same double. It
// takes the scientific form apart into sign, digits and exponent, then puts the decimal point
// where the exponent says. Whole values get no point: 65504.0 becomes "65504".
std::string positional(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!s.empty() && s[0] == '-') {
    out = "-";
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  if (e == std::string_view::npos) return out + std::string(s);  // inf, nan
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars accepts a leading minus but not a plus, so a plus is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  // The sign is already in out, so negative zero gives "-0".
  if (digits == "0") return out + "0";
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  // For 1e-06 the digits are "1" and point is -5, so five zeros go between "0." and the digit:
  // "0.000001".
  if (point <= 0) return out + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  // For 1.5e+20 the digits are "15" and point is 21, so 19 zeros are appended.
  if (point >= n) return out + digits + std::string(static_cast<size_t>(point - n), '0');
  // For 123.45 the digits are "12345" and point is 3, which splits them into "123" and "45".
  return out + digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
}

void register_module(PyObject* module) {
  // The types are made once and kept for the life of the process, so a repeated call adds the same
  // type objects. release() leaves that lasting reference in the static, and borrow takes a
  // separate one for module_add.
  static PyObject* finfo_type = nullptr;
  static PyObject* iinfo_type = nullptr;
  if (!finfo_type) finfo_type = PyRef::checked(PyType_FromSpec(&kFinfoSpec)).release();
  if (!iinfo_type) iinfo_type = PyRef::checked(PyType_FromSpec(&kIinfoSpec)).release();
  module_add(module, "finfo", PyRef::borrow(finfo_type));
  module_add(module, "iinfo", PyRef::borrow(iinfo_type));
}

}  // namespace torch_c::info
