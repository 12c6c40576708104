/*
 * Gives element types, reduce operations and scalars their printed forms, and builds the scalar
 * one of a type. Scalar::debug() sends floating values through float_debug(), whose template picks
 * fixed or scientific notation by magnitude, and the stream operators print the same texts.
 */
#include "ondrel/dtype.hpp"

#include <charconv>
#include <ostream>
#include <string>

#include "ondrel/panic.hpp"

namespace ondrel {

std::ostream& operator<<(std::ostream& os, DType dt) { return os << dtype_debug_name(dt); }
std::ostream& operator<<(std::ostream& os, ReduceOp op) { return os << reduce_op_name(op); }

namespace {

// Renders the shortest round-trip digits of v in the engine's debug style.
template <class F>
std::string float_debug_impl(F v) {
  // NaN is the one value unequal to itself. It has to leave here, since it fails both range tests
  // below and would get ".0" appended.
  if (v != v) return "NaN";
  // Infinity would take the scientific branch, where std::stoi finds no exponent to parse and
  // throws.
  if (v == std::numeric_limits<F>::infinity()) return "inf";
  if (v == -std::numeric_limits<F>::infinity()) return "-inf";
  char buf[64];
  F mag = v < 0 ? -v : v;
  // Magnitudes from 1e-4 up to but not including 1e16 print in fixed form, which also keeps the
  // digits well inside buf. Zero is excluded by name, so -0.0 prints as "-0.0".
  if (v != 0 && (mag < F(1e-4) || mag >= F(1e16))) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    auto epos = s.find('e');
    std::string mant = s.substr(0, epos);
    // Parsing the exponent drops its plus sign and leading zeros: "1e+16" becomes "1e16" and
    // "1.5e-07" becomes "1.5e-7".
    int exp = std::stoi(s.substr(epos + 1));
    return mant + "e" + std::to_string(exp);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string float_debug(double v) { return float_debug_impl(v); }
std::string float_debug(float v) { return float_debug_impl(v); }

Scalar Scalar::one(DType dt) {
  switch (dt) {
    case DType::U8: return Scalar(uint8_t{1});
    case DType::U32: return Scalar(uint32_t{1});
    case DType::I16: return Scalar(int16_t{1});
    case DType::I8: return Scalar(int8_t{1});
    case DType::I32: return Scalar(int32_t{1});
    case DType::I64: return Scalar(int64_t{1});
    // The three bit patterns here and below are 1.0 in their formats: the exponent field equals
    // the bias and the mantissa is zero.
    case DType::BF16: return Scalar(bf16::from_bits(0x3F80));
    case DType::F16: return Scalar(f16::from_bits(0x3C00));
    case DType::F32: return Scalar(1.0f);
    case DType::F64: return Scalar(1.0);
    case DType::F8E4M3: return Scalar(f8e4m3::from_bits(0x38));
    case DType::F6E2M3:
    case DType::F6E3M2:
    case DType::F4:
    case DType::F8E8M0: break;
  }
  panic(std::string("Cannot create one scalar for dummy type ") + dtype_debug_name(dt));
}

std::string Scalar::debug() const {
  std::string value = std::visit(
      [](auto v) -> std::string {
        using T = decltype(v);
        if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return float_debug(v);
        } else if constexpr (std::is_integral_v<T>) {
          // int64_t holds the full range of U32 too, so 4294967295 keeps its value.
          return std::to_string(static_cast<int64_t>(v));
        } else {
          return float_debug(v.to_f32());
        }
      },
      v_);
  return std::string(dtype_debug_name(dtype())) + "(" + value + ")";
}

std::ostream& operator<<(std::ostream& os, const Scalar& s) { return os << s.debug(); }

}  // namespace ondrel
