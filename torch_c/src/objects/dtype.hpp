// Torch scalar types: the 46 dtype codes, their facts, the Python `dtype`
// objects (one registered object per code), the default floating dtype and
// the map between torch dtypes and engine element types.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "python/py.hpp"

#include "ondrel/dtype.hpp"

namespace torch_c::dtype {

// The torch scalar type code. Codes and order are fixed: masks and lookups
// across the module rely on them.
class TorchDType {
 public:
  enum Code : uint8_t {
    Float32, Float64, Float16, BFloat16, Complex32, Complex64, Complex128,
    UInt8, UInt16, UInt32, UInt64, Int8, Int16, Int32, Int64, Bool,
    QInt8, QUInt8, QInt32, QUInt4x2, QUInt2x4,
    Float8E4M3Fn, Float8E4M3FnUz, Float8E5M2, Float8E5M2FnUz, Float8E8M0Fnu, Float4E2M1FnX2,
    Bits1x8, Bits2x4, Bits4x2, Bits8, Bits16,
    UInt1, UInt2, UInt3, UInt4, UInt5, UInt6, UInt7,
    Int1, Int2, Int3, Int4, Int5, Int6, Int7,
  };
  static constexpr int kCount = 46;

  constexpr TorchDType(Code c) : code_(c) {}
  constexpr Code code() const { return code_; }
  constexpr bool operator==(const TorchDType&) const = default;

  // The dtype's name ("float32"), as registered on the module.
  std::string_view name() const;
  // Upstream's scalar-type name ("Float"), for upstream-worded messages.
  std::string_view cpp_name() const;
  std::string_view abbr() const;
  int itemsize() const;
  bool is_signed() const;
  bool is_floating_point() const;
  bool is_complex() const;
  TorchDType to_real() const;
  TorchDType to_complex() const;
  // Whether an engine element type stores this dtype.
  bool has_storage() const;
  // The engine element type storing this dtype, if any.
  std::optional<ondrel::DType> storage_type() const;

  // The torch dtype of an engine element type; none for the storage-only types.
  static std::optional<TorchDType> from_storage(ondrel::DType t);
  // From a raw code; none outside 0..45.
  static std::optional<TorchDType> from_code(int code);

 private:
  Code code_;
};

// The Python class `dtype`.
struct PyDtype {
  static bool check(PyObject* o);
  // The code of a `dtype` object (check() must hold).
  static TorchDType code(PyObject* o);
  // A new (unregistered) `dtype` object for `t`.
  static PyRef make(TorchDType t);
  // The engine element type of a storable dtype; otherwise NotImplementedError
  // "{label}: dtype not storable by the ondrel backend in torch._C shim: torch.{name}".
  static ondrel::DType storage(TorchDType t, std::string_view label);
};

// The registered object of a dtype (so that `t.dtype is torch.float32` holds);
// RuntimeError before registration.
PyRef interned(TorchDType t);

// The default floating dtype: float32, float64, float16 or bfloat16.
TorchDType default_float();

// Adds the class, the dtype functions, the 46 dtype objects and the aliases.
void register_module(PyObject* module);

}  // namespace torch_c::dtype
