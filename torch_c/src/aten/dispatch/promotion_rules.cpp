// The pure side of type promotion: rules and name tables over dtype tags.
// Kept free of Python so that the engine test binary can check it directly.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "aten/dispatch/promotion_rules.hpp"

namespace torch_c::aten {
namespace {

// Category (0 boolean, 1 integer, 2 floating) and rank of the ten ordinary
// dtypes; -1 marks every other tag.
constexpr int8_t kCategory[16] = {2, 2, 2, 2, -1, -1, -1, 1, -1, -1, -1, 1, 1, 1, 1, 0};
// Ranks are compared only within one category. Equal ranks mark the pairs where neither dtype
// holds the other: uint8 with int8, and float16 with bfloat16.
constexpr int8_t kRank[16] = {2, 3, 1, 1, -1, -1, -1, 1, -1, -1, -1, 1, 2, 3, 4, 0};

constexpr bool is_wide_unsigned(Tag t) { return t == tag::kUInt16 || t == tag::kUInt32 || t == tag::kUInt64; }
constexpr bool is_ordinary(Tag t) { return t < 16 && kCategory[t] >= 0; }

struct Names {
  const char* torch;
  const char* scalar;
  const char* legacy;
  const char* c10;
};

// Rows are indexed by tag value, so their order must follow the tags. Too few rows would still
// compile and leave null pointers at the end, which the messages would then append to a
// std::string.
constexpr Names kNames[tag::kCount] = {
    {"float32", "Float", "torch.FloatTensor", "float"},
    {"float64", "Double", "torch.DoubleTensor", "double"},
    {"float16", "Half", "torch.HalfTensor", "c10::Half"},
    {"bfloat16", "BFloat16", "CPUBFloat16Type", "c10::BFloat16"},
    {"complex32", "ComplexHalf", "ComplexHalf", "c10::complex<c10::Half>"},
    {"complex64", "ComplexFloat", "ComplexFloat", "c10::complex<float>"},
    {"complex128", "ComplexDouble", "ComplexDouble", "c10::complex<double>"},
    {"uint8", "Byte", "torch.ByteTensor", "uint8_t"},
    {"uint16", "UInt16", "UInt16", "uint16_t"},
    {"uint32", "UInt32", "UInt32", "uint32_t"},
    {"uint64", "UInt64", "UInt64", "uint64_t"},
    {"int8", "Char", "torch.CharTensor", "int8_t"},
    {"int16", "Short", "torch.ShortTensor", "int16_t"},
    {"int32", "Int", "torch.IntTensor", "int"},
    {"int64", "Long", "torch.LongTensor", "int64_t"},
    {"bool", "Bool", "CPUBoolType", "bool"},
    {"qint8", "qint8", "qint8", "qint8"},
    {"quint8", "quint8", "quint8", "quint8"},
    {"qint32", "qint32", "qint32", "qint32"},
    {"quint4x2", "quint4x2", "quint4x2", "quint4x2"},
    {"quint2x4", "quint2x4", "quint2x4", "quint2x4"},
    {"float8_e4m3fn", "Float8_e4m3fn", "Float8_e4m3fn", "c10::Float8_e4m3fn"},
    {"float8_e4m3fnuz", "float8_e4m3fnuz", "float8_e4m3fnuz", "float8_e4m3fnuz"},
    {"float8_e5m2", "float8_e5m2", "float8_e5m2", "c10::Float8_e5m2"},
    {"float8_e5m2fnuz", "float8_e5m2fnuz", "float8_e5m2fnuz", "float8_e5m2fnuz"},
    {"float8_e8m0fnu", "float8_e8m0fnu", "float8_e8m0fnu", "float8_e8m0fnu"},
    {"float4_e2m1fn_x2", "float4_e2m1fn_x2", "float4_e2m1fn_x2", "float4_e2m1fn_x2"},
#define SAME(n) {n, n, n, n}
    SAME("bits1x8"), SAME("bits2x4"), SAME("bits4x2"), SAME("bits8"), SAME("bits16"),
    SAME("uint1"), SAME("uint2"), SAME("uint3"), SAME("uint4"), SAME("uint5"), SAME("uint6"), SAME("uint7"),
    SAME("int1"), SAME("int2"), SAME("int3"), SAME("int4"), SAME("int5"), SAME("int6"), SAME("int7"),
#undef SAME
};

const Names& names_of(Tag t) {
  static constexpr Names kUnknown{"unknown", "unknown", "unknown", "unknown"};
  return t < tag::kCount ? kNames[t] : kUnknown;
}

// Largest finite magnitude of the float targets that scalars are checked against.
double float_limit(Tag t) {
  // The -1.0 for a tag without a case is a sentinel: int_fits and double_fits test for a limit of
  // at least 0 and otherwise go on to their integer ranges.
  switch (t) {
    // A complex number converts part by part, each part as its real type.
    case tag::kFloat32:
    case tag::kComplex64: return 3.4028234663852886e38;
    case tag::kFloat64:
    case tag::kComplex128: return std::numeric_limits<double>::max();
    case tag::kFloat16: return 65504.0;
    case tag::kBFloat16: return 3.3895313892515355e38;
    case tag::kFloat8E4M3Fn:
    case tag::kFloat8E4M3FnUz: return 448.0;
    case tag::kFloat8E5M2:
    case tag::kFloat8E5M2FnUz: return 57344.0;
    default: return -1.0;  // not a checked float target
  }
}

}  // namespace

Tag promote_types(Tag a, Tag b) {
  if (a == b) return a;
  // This test comes before the category tables, where these three tags are marked -1. uint16 with
  // float32 gives float32, while uint16 with int64, bool or uint32 has no rule.
  if (is_wide_unsigned(a) || is_wide_unsigned(b)) {
    Tag other = is_wide_unsigned(a) ? b : a;
    if (is_wide_unsigned(other)) return tag::kNoRule;
    return is_float_kind(other) ? other : tag::kNoRule;
  }
  // Must precede the rank comparison: both have rank 1, and the tie there would yield float32.
  // int16 holds both ranges, -128 to 127 and 0 to 255.
  if ((a == tag::kInt8 && b == tag::kUInt8) || (a == tag::kUInt8 && b == tag::kInt8)) return tag::kInt16;
  if (!is_ordinary(a) || !is_ordinary(b)) return tag::kNoRule;
  // The higher category wins whatever the widths, so int64 with float16 gives float16 and bool
  // with uint8 gives uint8.
  if (kCategory[a] != kCategory[b]) return kCategory[a] > kCategory[b] ? a : b;
  if (kRank[a] == kRank[b]) return tag::kFloat32;  // float16 with bfloat16
  return kRank[a] > kRank[b] ? a : b;
}

Tag complex_partner(Tag t) {
  switch (t) {
    case tag::kComplex32: return tag::kFloat16;
    case tag::kComplex64: return tag::kFloat32;
    default: return tag::kFloat64;
  }
}

Tag complex_of(Tag t) {
  switch (t) {
    case tag::kFloat16: return tag::kComplex32;
    case tag::kFloat64: return tag::kComplex128;
    default: return tag::kComplex64;
  }
}

Tag promote_with_complex(Tag x, Tag y) {
  if (!is_complex(x) && !is_complex(y)) return promote_types(x, y);
  // Relies on the tags of complex32, complex64 and complex128 ascending with width, as the rows of
  // kNames do.
  if (is_complex(x) && is_complex(y)) return std::max(x, y);
  const Tag c = is_complex(x) ? x : y, r = is_complex(x) ? y : x;
  // The real planes are promoted with the float operand and the result is mapped back: complex64
  // with float64 goes float32, float64, complex128, and complex32 with bfloat16 goes float16,
  // float32, complex64. An integer or bool operand leaves the complex dtype as it is.
  return is_float_kind(r) ? complex_of(promote_types(complex_partner(c), r)) : c;
}

const char* torch_name(Tag t) { return names_of(t).torch; }
const char* scalar_type_name(Tag t) { return names_of(t).scalar; }
const char* legacy_tensor_type_name(Tag t) { return names_of(t).legacy; }
const char* c10_name(Tag t) { return names_of(t).c10; }

std::optional<std::string> float8_promotion_message(Tag a, Tag b) {
  // Equality is not tested here: two float8_e4m3fn tags would also yield a message, so
  // promote_tags and promote_tag_list settle equal tags before asking.
  if (a != tag::kFloat8E4M3Fn && b != tag::kFloat8E4M3Fn) return std::nullopt;
  Tag other = a == tag::kFloat8E4M3Fn ? b : a;
  return std::string("Promotion for Float8 Types is not supported, attempted to promote Float8_e4m3fn and ") +
         scalar_type_name(other);
}

bool convert_unchecked(Tag target, bool skip_reduced) {
  if (target == tag::kBool) return true;
  // Without skip_reduced even the small floats are range-checked: 70000 exceeds float16's 65504
  // and is refused, whereas with the flag it passes.
  if (!skip_reduced) return false;
  switch (target) {
    case tag::kFloat16:
    case tag::kBFloat16:
    case tag::kFloat8E4M3Fn:
    case tag::kFloat8E4M3FnUz:
    case tag::kFloat8E5M2:
    case tag::kFloat8E5M2FnUz: return true;
    default: return false;
  }
}

bool int_fits(int64_t v, Tag target) {
  double limit = float_limit(target);
  // The integer is compared as a double: 65504 fits float16 and 65505 does not.
  if (limit >= 0) return std::fabs(static_cast<double>(v)) <= limit;
  // Magnitude as unsigned, without overflow for the most negative value.
  uint64_t mag = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  switch (target) {
    // Unsigned targets compare the magnitude, so negative integers down to -255 fit uint8: -1
    // passes here, while double_fits refuses -1.0.
    case tag::kUInt8: return mag <= 255u;
    case tag::kUInt16: return mag <= 65535u;
    case tag::kUInt32: return mag <= 4294967295u;
    case tag::kUInt64: return v != std::numeric_limits<int64_t>::min();
    case tag::kInt8: return v >= -128 && v <= 127;
    case tag::kInt16: return v >= -32768 && v <= 32767;
    case tag::kInt32: return v >= -2147483648LL && v <= 2147483647LL;
    default: return true;
  }
}

bool double_fits(double v, Tag target) {
  double limit = float_limit(target);
  // Infinities and NaN pass for a float target; only a finite value beyond the limit fails, such
  // as 1e39 for float32.
  if (limit >= 0) return !std::isfinite(v) || std::fabs(v) <= limit;
  // The bounds apply to the untruncated value, so 255.5 and -0.5 are both refused for uint8.
  double lo, hi;
  switch (target) {
    case tag::kUInt8: lo = 0, hi = 255; break;
    case tag::kUInt16: lo = 0, hi = 65535; break;
    case tag::kUInt32: lo = 0, hi = 4294967295.0; break;
    case tag::kUInt64: lo = 0, hi = 9223372036854775808.0; break;
    case tag::kInt8: lo = -128, hi = 127; break;
    case tag::kInt16: lo = -32768, hi = 32767; break;
    case tag::kInt32: lo = -2147483648.0, hi = 2147483647.0; break;
    case tag::kInt64: lo = -9223372036854775808.0, hi = 9223372036854775808.0; break;
    default: return true;
  }
  return v >= lo && v <= hi;  // false for NaN
}

bool inplace_cast_ok(Tag result, Tag receiver) {
  if (result > tag::kFloat4E2M1FnX2) return receiver != tag::kBool;
  // Casts may go up the categories, not down: an int64 result fits a float32 receiver, but a
  // float32 result does not fit an int64 receiver, nor an int64 result a bool one.
  if (!is_float_kind(result)) return !(receiver == tag::kBool && result != tag::kBool);
  return is_float_kind(receiver);
}

}  // namespace torch_c::aten
