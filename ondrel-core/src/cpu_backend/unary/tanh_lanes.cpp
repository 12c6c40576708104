// The lanes of float32 tanh (tanh_kernel.hpp). Per lane, in float64, on
// a = |x| capped at 9.5 (tanh rounds to 1 in float32 from 9.02 on; NaN is
// kept):
//   z = 2a = k·ln2 + r, k = rint(z / ln2), |r| ≤ ln2/2 (ln2 in two parts:
//     k·hi is exact, and so is z − k·hi),
//   e^r − 1 = r + r²·Q(r), Q the degree-8 interpolant of (e^r − 1 − r) / r²
//     at the Chebyshev nodes of [−ln2/2, ln2/2] (2^-48 relative error on
//     e^r − 1, evaluated in Estrin's order),
//   E = e^z − 1 = 2^k·(e^r − 1) + (2^k − 1) (the first product and the
//     bracket exact, so E keeps its relative accuracy down to tiny z),
//   tanh(a) = E / (E + 2),
// and the sign of x is put back last. For a below 2^-12 this gives a itself
// (as the exact tanh rounds), subnormals included.
#include "ondrel/cpu_backend/unary/tanh_kernel.hpp"

#include "cpu_backend/unary/double_lanes.hpp"

namespace ondrel::cpu {
namespace {

using erf_detail::select;

constexpr double kCap = 9.5;
constexpr double kLog2e = 0x1.71547652b82fep+0;
constexpr double kLn2Hi = 0x1.62e42feep-1;  // 32 bits: k·hi is exact
constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
constexpr double kRound = 0x1.8p+52;  // adding and subtracting it rounds to an integer
constexpr double kQ[9] = {0x1.0000000000000p-1,  0x1.5555555553b7dp-3,  0x1.5555555554cb8p-5,
                          0x1.1111111c45d5bp-7,  0x1.6c16c1738ecf7p-10, 0x1.a019adabfb6abp-13,
                          0x1.a019c9ab213aap-16, 0x1.72c720b2e07bfp-19, 0x1.28803926c8ea8p-22};

struct TanhF32 {
  template <class V, class U>
  static ONDREL_LANES_INLINE V lane(V x, U&) {
    const U sign = U{} + 0x8000000000000000ull;
    const U sx = (U)x & sign;
    V a = (V)((U)x & ~sign);
    a = select<V, U>(a > kCap, V{} + kCap, a);
    const V z = a + a;
    const V t = z * kLog2e + kRound;
    const V k = t - kRound;
    const U ki = (U)t - (U)(V{} + kRound);
    const V r = (z - k * kLn2Hi) - k * kLn2Lo;
    const V r2 = r * r;
    const V r4 = r2 * r2;
    const V q03 = (kQ[0] + r * kQ[1]) + r2 * (kQ[2] + r * kQ[3]);
    const V q47 = (kQ[4] + r * kQ[5]) + r2 * (kQ[6] + r * kQ[7]);
    const V q = q03 + r4 * (q47 + r4 * kQ[8]);
    const V em = r + r2 * q;
    const V scale = (V)((ki + 1023) << 52);
    const V e = scale * em + (scale - 1.0);
    const V y = e / (e + 2.0);
    return (V)((U)y | sx);
  }
};

}  // namespace

void tanh_f32_run(const float* x, float* y, std::size_t n) { double_lanes::run<TanhF32>(x, y, n); }

bool tanh_f32_run_at(std::size_t lanes, const float* x, float* y, std::size_t n) {
  switch (lanes) {
    case 2: double_lanes::run_narrow<TanhF32>(x, y, n); return true;
#if defined(__x86_64__)
    case 4:
      if (!cpu_backend::detail::has_avx2()) return false;
      double_lanes::run_avx2<TanhF32>(x, y, n);
      return true;
    case 8:
      if (!cpu_backend::detail::has_avx512()) return false;
      double_lanes::run_avx512<TanhF32>(x, y, n);
      return true;
#endif
    default: return false;
  }
}

float tanh_f32_one(float x) {
  float y;
  double_lanes::run_narrow<TanhF32>(&x, &y, 1);
  return y;
}

}  // namespace ondrel::cpu
