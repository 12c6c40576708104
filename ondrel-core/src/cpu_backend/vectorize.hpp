// Included first by the kernel files whose element loops must run as vector
// instructions. GCC's default cost model at -O2 vectorises only loops of a
// known trip count; the kernels' runs have any length, so these files ask for
// the full vectoriser. (Clang vectorises such loops at -O2 already.)
//
// Loops at the machine's full width: on x86 a loop is compiled a second time
// for AVX2 (32-byte vectors, ONDREL_WIDE_TARGET) and that copy runs from the
// AVX2 level on (wide_vectors()); elsewhere (arm64, whose NEON vectors are
// 16 bytes wide) the one copy is already at full width. Both copies make the
// same IEEE operations per element (no contraction), so the width changes
// only the speed.
#pragma once
#include "ondrel/cpu_backend/support/vector_width.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ONDREL_WIDE_X86 1
#define ONDREL_WIDE_TARGET __attribute__((target("avx2")))
#else
#define ONDREL_WIDE_X86 0
#endif

#define ONDREL_LOOP_INLINE inline __attribute__((always_inline))

namespace ondrel::cpu_backend {

#if ONDREL_WIDE_X86
// True when the AVX2 copies run (the level in use, vector_width.hpp).
inline bool wide_vectors() { return cpu::vector_width() >= cpu::VectorWidth::Avx2; }
#endif

}  // namespace ondrel::cpu_backend
