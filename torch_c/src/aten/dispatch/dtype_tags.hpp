// Torch dtype tags: one byte naming each of the 46 torch scalar types, in the
// order of the dtype objects. The operator layer reasons about dtypes only in
// these tags; engine element types come in where storage is needed.
#pragma once
#include <cstdint>

namespace torch_c::aten {

using Tag = uint8_t;

namespace tag {
inline constexpr Tag kFloat32 = 0, kFloat64 = 1, kFloat16 = 2, kBFloat16 = 3;
inline constexpr Tag kComplex32 = 4, kComplex64 = 5, kComplex128 = 6;
inline constexpr Tag kUInt8 = 7, kUInt16 = 8, kUInt32 = 9, kUInt64 = 10;
inline constexpr Tag kInt8 = 11, kInt16 = 12, kInt32 = 13, kInt64 = 14, kBool = 15;
inline constexpr Tag kQInt8 = 16, kQUInt8 = 17, kQInt32 = 18, kQUInt4x2 = 19, kQUInt2x4 = 20;
inline constexpr Tag kFloat8E4M3Fn = 21, kFloat8E4M3FnUz = 22, kFloat8E5M2 = 23, kFloat8E5M2FnUz = 24;
inline constexpr Tag kFloat8E8M0Fnu = 25, kFloat4E2M1FnX2 = 26;
inline constexpr Tag kCount = 46;
// What promote_types answers when no rule applies.
inline constexpr Tag kNoRule = 255;
}  // namespace tag

// float32, float64, float16, bfloat16 and the float8/float4 kinds.
constexpr bool is_float_kind(Tag t) { return t <= tag::kBFloat16 || (t >= tag::kFloat8E4M3Fn && t <= tag::kFloat4E2M1FnX2); }
constexpr bool is_complex(Tag t) { return t >= tag::kComplex32 && t <= tag::kComplex128; }

}  // namespace torch_c::aten
