// Element types of engine storages, the per-type host interface `WithDType`,
// the tagged one-value `Scalar` and the reduction kinds `ReduceOp`.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

#include "ondrel/float_types.hpp"

namespace ondrel {

// In this order; the order is also that of the CPU storage variants and of Scalar.
enum class DType : uint8_t {
  U8,
  U32,
  I16,
  I8,
  I32,
  I64,
  BF16,
  F16,
  F32,
  F64,
  F8E4M3,
  F6E2M3,
  F6E3M2,
  F4,
  F8E8M0,
};

inline constexpr std::size_t kDTypeCount = 15;

// The name every engine message prints for an element type ("F32").
constexpr const char* dtype_debug_name(DType dt) {
  switch (dt) {
    case DType::U8: return "U8";
    case DType::U32: return "U32";
    case DType::I16: return "I16";
    case DType::I8: return "I8";
    case DType::I32: return "I32";
    case DType::I64: return "I64";
    case DType::BF16: return "BF16";
    case DType::F16: return "F16";
    case DType::F32: return "F32";
    case DType::F64: return "F64";
    case DType::F8E4M3: return "F8E4M3";
    case DType::F6E2M3: return "F6E2M3";
    case DType::F6E3M2: return "F6E3M2";
    case DType::F4: return "F4";
    case DType::F8E8M0: return "F8E8M0";
  }
  return "?";
}

// Lower-case name, as used in kernel names ("f32").
constexpr const char* as_str(DType dt) {
  switch (dt) {
    case DType::U8: return "u8";
    case DType::U32: return "u32";
    case DType::I16: return "i16";
    case DType::I8: return "i8";
    case DType::I32: return "i32";
    case DType::I64: return "i64";
    case DType::BF16: return "bf16";
    case DType::F16: return "f16";
    case DType::F32: return "f32";
    case DType::F64: return "f64";
    case DType::F8E4M3: return "f8e4m3";
    case DType::F6E2M3: return "f6e2m3";
    case DType::F6E3M2: return "f6e3m2";
    case DType::F4: return "f4";
    case DType::F8E8M0: return "f8e8m0";
  }
  return "?";
}

// Width of one element; 0 for the sub-byte formats F6E2M3, F6E3M2 and F4.
constexpr std::size_t size_in_bytes(DType dt) {
  switch (dt) {
    case DType::U8: return 1;
    case DType::U32: return 4;
    case DType::I16: return 2;
    case DType::I8: return 1;
    case DType::I32: return 4;
    case DType::I64: return 8;
    case DType::BF16: return 2;
    case DType::F16: return 2;
    case DType::F32: return 4;
    case DType::F64: return 8;
    case DType::F8E4M3: return 1;
    case DType::F6E2M3: return 0;
    case DType::F6E3M2: return 0;
    case DType::F4: return 0;
    case DType::F8E8M0: return 1;
  }
  return 0;
}

// The eleven types the engine computes with; the other four are storage-only.
constexpr bool is_computable(DType dt) { return static_cast<uint8_t>(dt) <= static_cast<uint8_t>(DType::F8E4M3); }

std::ostream& operator<<(std::ostream& os, DType dt);

// ---------------------------------------------------------------------------
// WithDType<T>: the host element type T of a computable DType.
//   WithDType<T>::dtype        the DType
//   WithDType<T>::from_f64(v)  conversion of a 64-bit float to T

namespace detail {
// Truncate toward zero, then clamp to the type's range; NaN gives 0.
template <class I>
I int_from_f64(double v) {
  if (v != v) return 0;
  double t = v < 0 ? -std::floor(-v) : std::floor(v);
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
  if (t <= lo) return std::numeric_limits<I>::min();
  if (t >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(t);
}
}  // namespace detail

template <class T>
struct WithDType;

#define ONDREL_WITH_DTYPE_INT(T, DT)                                      \
  template <>                                                             \
  struct WithDType<T> {                                                   \
    static constexpr DType dtype = DType::DT;                             \
    static T from_f64(double v) { return detail::int_from_f64<T>(v); }    \
  };
ONDREL_WITH_DTYPE_INT(uint8_t, U8)
ONDREL_WITH_DTYPE_INT(uint32_t, U32)
ONDREL_WITH_DTYPE_INT(int16_t, I16)
ONDREL_WITH_DTYPE_INT(int8_t, I8)
ONDREL_WITH_DTYPE_INT(int32_t, I32)
ONDREL_WITH_DTYPE_INT(int64_t, I64)
#undef ONDREL_WITH_DTYPE_INT

template <>
struct WithDType<bf16> {
  static constexpr DType dtype = DType::BF16;
  static bf16 from_f64(double v) { return bf16::from_f64(v); }
};
template <>
struct WithDType<f16> {
  static constexpr DType dtype = DType::F16;
  static f16 from_f64(double v) { return f16_from_f64_round_once(v); }
};
template <>
struct WithDType<float> {
  static constexpr DType dtype = DType::F32;
  static float from_f64(double v) { return static_cast<float>(v); }
};
template <>
struct WithDType<double> {
  static constexpr DType dtype = DType::F64;
  static double from_f64(double v) { return v; }
};
template <>
struct WithDType<f8e4m3> {
  static constexpr DType dtype = DType::F8E4M3;
  static f8e4m3 from_f64(double v) { return f8e4m3::from_f64(v); }
};

template <class T>
concept HostElement = requires { WithDType<T>::dtype; };

// ---------------------------------------------------------------------------
// Scalar: one value of a computable type, tagged by its DType.
class Scalar {
 public:
  using Value = std::variant<uint8_t, uint32_t, int16_t, int8_t, int32_t, int64_t, bf16, f16, float, double, f8e4m3>;

  template <HostElement T>
  explicit Scalar(T v) : v_(std::in_place_type<T>, v) {}

  // The scalar 1 of a computable type; panics for a storage-only type.
  static Scalar one(DType dt);

  DType dtype() const { return static_cast<DType>(v_.index()); }
  const Value& value() const { return v_; }

  template <HostElement T>
  const T* get_if() const { return std::get_if<T>(&v_); }

  // "F32(1.0)": the variant name, then the value in parentheses.
  std::string debug() const;

 private:
  Value v_;
};

std::ostream& operator<<(std::ostream& os, const Scalar& s);

// Shortest round-trip text of a float, with ".0" on integral values and an
// exponent ("1e-5", "1e16") for magnitudes below 1e-4 or from 1e16 on.
std::string float_debug(double v);
std::string float_debug(float v);

// ---------------------------------------------------------------------------
enum class ReduceOp : uint8_t { Sum, Min, Max, ArgMin, ArgMax };

constexpr const char* reduce_op_name(ReduceOp op) {
  switch (op) {
    case ReduceOp::Sum: return "Sum";
    case ReduceOp::Min: return "Min";
    case ReduceOp::Max: return "Max";
    case ReduceOp::ArgMin: return "ArgMin";
    case ReduceOp::ArgMax: return "ArgMax";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, ReduceOp op);

}  // namespace ondrel
