// The widest vectors the x86 processor runs, asked once: the element loops
// built a second and third time for AVX2 and AVX-512 pick their copy by it.
// Every copy makes the same IEEE operations per element, so the width
// changes only the speed. (Elsewhere, as on arm64 with its 16-byte NEON
// vectors, the one copy is already at full width.)
#pragma once

#include <cstddef>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ONDREL_X86_WIDTHS 1
// The AVX-512 copies: F, with the DQ/BW/VL forms the compiler uses for masks.
#define ONDREL_AVX512_TARGET __attribute__((target("avx2,avx512f,avx512dq,avx512bw,avx512vl")))
#else
#define ONDREL_X86_WIDTHS 0
#endif

namespace ondrel::cpu {

#if ONDREL_X86_WIDTHS
enum class VectorWidth { Base, Avx2, Avx512 };

inline VectorWidth vector_width() {
  static const VectorWidth w = [] {
    if (!__builtin_cpu_supports("avx2")) return VectorWidth::Base;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
      return VectorWidth::Avx512;
    return VectorWidth::Avx2;
  }();
  return w;
}
#endif

// The bytes of one vector in upstream's CPU kernels on this processor: 64
// with AVX-512, 32 on other x86 processors (AVX2 and its default build).
// Where one of its loops ends its vector part and starts its scalar tail
// follows that width, and so do a few of its results on edge cases (NaN,
// infinities, the exponent a power takes); the kernels that reproduce those
// ask here. Other processors keep 64.
inline std::size_t reference_vector_bytes() {
#if ONDREL_X86_WIDTHS
  return vector_width() == VectorWidth::Avx512 ? 64 : 32;
#else
  return 64;
#endif
}

}  // namespace ondrel::cpu
