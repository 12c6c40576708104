// float32 tanh over float64 vector lanes: each element is widened exactly,
// tanh computed in float64 to about 2^-47 relative error and rounded to
// float32 once (correctly rounded but for inputs that close to a rounding
// midpoint). Per lane, on a = |x| capped at 9.5 (tanh rounds to 1 in float32
// from 9.02 on; NaN is kept):
//   z = 2a = k·ln2 + r, k = rint(z / ln2), |r| ≤ ln2/2 (ln2 in two parts:
//     k·hi is exact, and so is z − k·hi),
//   e^r − 1 = r + r²·Q(r), Q the degree-8 interpolant of (e^r − 1 − r) / r²
//     at the Chebyshev nodes of [−ln2/2, ln2/2] (2^-48 relative error on
//     e^r − 1, evaluated in Estrin's order),
//   E = e^z − 1 = 2^k·(e^r − 1) + (2^k − 1) (the first product and the
//     bracket exact, so E keeps its relative accuracy down to tiny z),
//   tanh(a) = E / (E + 2),
// and the sign of x put back last (tanh(+-0) = +-0; below 2^-12, subnormals
// included, the result is x itself). No fused multiply-adds: every vector
// width, and every processor, makes the same IEEE operations in the same
// order and gives the same bits. The vector maths' vvtanhf and the engine's
// float32 tanh both run these lanes. Header-only, internal to each file that
// includes it, so that each copy takes the instruction set its file is built
// for.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ondrel::platform::tanhf_lanes {
namespace {

#define ONDREL_TANHF_INLINE inline __attribute__((always_inline))

constexpr double kCap = 9.5;
constexpr double kLog2e = 0x1.71547652b82fep+0;
constexpr double kLn2Hi = 0x1.62e42feep-1;  // 32 bits: k·hi is exact
constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
constexpr double kRound = 0x1.8p+52;  // adding and subtracting it rounds to an integer
constexpr double kQ[9] = {0x1.0000000000000p-1,  0x1.5555555553b7dp-3,  0x1.5555555554cb8p-5,
                          0x1.1111111c45d5bp-7,  0x1.6c16c1738ecf7p-10, 0x1.a019adabfb6abp-13,
                          0x1.a019c9ab213aap-16, 0x1.72c720b2e07bfp-19, 0x1.28803926c8ea8p-22};

// Each statement below runs over M independent vectors before the next one
// starts: a lane is one long chain of dependent operations, and the
// processor only overlaps chains that sit close together in the instruction
// stream. The grouping changes the speed, never the operations on a lane.
#define ONDREL_TANHF_EACH _Pragma("GCC unroll 8") for (std::size_t j = 0; j < M; ++j)

// tanh of each float64 lane of the M vectors x, in place (V: W doubles,
// U: W 64-bit unsigned).
template <class V, class U, std::size_t M>
ONDREL_TANHF_INLINE void lanes(V (&x)[M]) {
  const U sign = U{} + 0x8000000000000000ull;
  U sx[M], ki[M];
  V a[M], z[M], k[M], r[M], r2[M], r4[M], q[M], e[M];
  ONDREL_TANHF_EACH {
    sx[j] = (U)x[j] & sign;
    a[j] = (V)((U)x[j] & ~sign);
  }
  ONDREL_TANHF_EACH {
    const U capped = (U)(a[j] > kCap);
    a[j] = (V)((capped & (U)(V{} + kCap)) | (~capped & (U)a[j]));
  }
  ONDREL_TANHF_EACH z[j] = a[j] + a[j];
  ONDREL_TANHF_EACH {
    const V t = z[j] * kLog2e + kRound;
    k[j] = t - kRound;
    ki[j] = (U)t - (U)(V{} + kRound);
  }
  ONDREL_TANHF_EACH r[j] = (z[j] - k[j] * kLn2Hi) - k[j] * kLn2Lo;
  ONDREL_TANHF_EACH r2[j] = r[j] * r[j];
  ONDREL_TANHF_EACH r4[j] = r2[j] * r2[j];
  ONDREL_TANHF_EACH {
    const V q03 = (kQ[0] + r[j] * kQ[1]) + r2[j] * (kQ[2] + r[j] * kQ[3]);
    const V q47 = (kQ[4] + r[j] * kQ[5]) + r2[j] * (kQ[6] + r[j] * kQ[7]);
    q[j] = q03 + r4[j] * (q47 + r4[j] * kQ[8]);
  }
  ONDREL_TANHF_EACH {
    const V em = r[j] + r2[j] * q[j];
    const V scale = (V)((ki[j] + 1023) << 52);
    e[j] = scale * em + (scale - 1.0);
  }
  ONDREL_TANHF_EACH e[j] = e[j] / (e[j] + 2.0);
  ONDREL_TANHF_EACH x[j] = (V)((U)e[j] | sx[j]);
}

// tanh of each float64 lane of x.
template <class V, class U>
ONDREL_TANHF_INLINE V lane(V x) {
  V v[1] = {x};
  lanes<V, U, 1>(v);
  return v[0];
}

// The vectors of W float64 lanes, their bits and W float32 values.
template <std::size_t W>
struct Lanes {
  typedef double V __attribute__((vector_size(8 * W)));
  typedef uint64_t U __attribute__((vector_size(8 * W)));
  typedef float F __attribute__((vector_size(4 * W)));
};

// Vectors per group in the element loops (run below, and the engine's).
constexpr std::size_t kGroup = 4;

// y[i] = tanh(x[i]) for i < count on W lanes: groups of kGroup vectors,
// single ones, then the last few elements in one zero-padded vector (nothing
// for a count of 0 or less). y may be x.
template <std::size_t W>
ONDREL_TANHF_INLINE void run(float* y, const float* x, int count) {
  if (count <= 0) return;
  const std::size_t n = static_cast<std::size_t>(count);
  using V = typename Lanes<W>::V;
  using U = typename Lanes<W>::U;
  using F = typename Lanes<W>::F;
  auto step = [](const float* xp, float* yp) __attribute__((always_inline)) {
    F f;
    std::memcpy(&f, xp, sizeof f);
    f = __builtin_convertvector(lane<V, U>(__builtin_convertvector(f, V)), F);
    std::memcpy(yp, &f, sizeof f);
  };
  constexpr std::size_t M = kGroup;
  std::size_t i = 0;
  for (; i + M * W <= n; i += M * W) {
    V v[M];
    ONDREL_TANHF_EACH {
      F f;
      std::memcpy(&f, x + i + j * W, sizeof f);
      v[j] = __builtin_convertvector(f, V);
    }
    lanes<V, U, M>(v);
    ONDREL_TANHF_EACH {
      const F f = __builtin_convertvector(v[j], F);
      std::memcpy(y + i + j * W, &f, sizeof f);
    }
  }
  for (; i + W <= n; i += W) step(x + i, y + i);
  if (i < n) {
    float xb[W] = {}, yb[W];
    std::memcpy(xb, x + i, (n - i) * sizeof(float));
    step(xb, yb);
    std::memcpy(y + i, yb, (n - i) * sizeof(float));
  }
}

#undef ONDREL_TANHF_EACH
#undef ONDREL_TANHF_INLINE

}  // namespace
}  // namespace ondrel::platform::tanhf_lanes
