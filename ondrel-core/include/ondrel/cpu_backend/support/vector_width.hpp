// The instruction-set level the engine's kernels run at, named: the one
// place every kernel chosen by processor features asks (the element loops
// built a second and third time for AVX2 and AVX-512, the quantised tiles,
// the samplers, the casts, the reductions). It is the processor's highest
// level unless ONDREL_CPU_LEVEL lowers it (instruction_level,
// host_routines.hpp), so every level's kernels can be tested on a machine
// with a higher one. Copies whose IEEE operations per element are the same
// change only the speed; those that differ (fused multiply-adds, the
// reference vector width below) follow what upstream computes at that level.
// (Elsewhere, as on arm64 with its 16-byte NEON vectors, the one copy is
// already at full width.)
#pragma once

#include <cstddef>

#include "ondrel/cpu_backend/support/host_routines.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ONDREL_X86_WIDTHS 1
// The AVX-512 copies: F, with the DQ/BW/VL forms the compiler uses for masks.
#define ONDREL_AVX512_TARGET __attribute__((target("avx2,avx512f,avx512dq,avx512bw,avx512vl")))
#else
#define ONDREL_X86_WIDTHS 0
#endif

namespace ondrel::cpu {

#if ONDREL_X86_WIDTHS
// Base: SSE2 alone; Avx2: AVX2 with FMA and F16C; Avx512: AVX-512 F, CD,
// BW, DQ and VL besides.
enum class VectorWidth { Base = 0, Avx2 = 1, Avx512 = 2 };

inline VectorWidth vector_width() {
  static const VectorWidth w = static_cast<VectorWidth>(instruction_level());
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
