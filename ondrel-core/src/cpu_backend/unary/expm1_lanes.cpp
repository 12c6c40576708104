// The lanes of float32 expm1 (double_lanes.hpp). Per lane, in float64:
//   k = rint(x / ln2), r = x − k·ln2 (ln2 in two parts: k·hi is exact),
//   e = r + r²·P(r), P the Taylor series of (e^r − 1 − r) / r² to r^11
//   (|r| ≤ 0.35: the first term left out is below 0.1 unit in the last place),
//   expm1(x) = 2^k·e + (2^k − 1)
// then the ranges with a fixed float32 answer and the midpoint guard of
// expm1_lanes.hpp.
#include "cpu_backend/unary/expm1_lanes.hpp"

#include "cpu_backend/unary/double_lanes.hpp"

namespace ondrel::cpu::expm1_detail {
namespace {

using erf_detail::select;

// 1/2!, 1/3!, ..., 1/13!.
constexpr double kExpm1Taylor[12] = {1.0 / 2,         1.0 / 6,          1.0 / 24,          1.0 / 120,
                                     1.0 / 720,       1.0 / 5040,       1.0 / 40320,       1.0 / 362880,
                                     1.0 / 3628800,   1.0 / 39916800,   1.0 / 479001600,   1.0 / 6227020800};
constexpr double kExpm1Log2e = 0x1.71547652b82fep+0;
constexpr double kExpm1Ln2Hi = 0x1.62e42feep-1;  // 32 bits: k·hi is exact
constexpr double kExpm1Ln2Lo = 0x1.a39ef35793c76p-33;
constexpr double kExpm1Round = 0x1.8p+52;
constexpr double kExpm1Tiny = 0x1p-25;
constexpr double kExpm1Over = 100.0;
constexpr double kExpm1Under = -20.0;
constexpr uint64_t kExpm1Low29 = (uint64_t{1} << 29) - 1;  // the bits a float32 rounds away
constexpr uint64_t kExpm1Guard = 256;

struct Expm1F32 {
  template <class V, class U>
  static ONDREL_LANES_INLINE V lane(V x, U& slow) {
    const U sign = U{} + 0x8000000000000000ull;
    const V ax = (V)((U)x & ~sign);
    const V t = x * kExpm1Log2e + kExpm1Round;
    const V k = t - kExpm1Round;
    const U ki = (U)t - (U)(V{} + kExpm1Round);
    const V r = (x - k * kExpm1Ln2Hi) - k * kExpm1Ln2Lo;
    V p = V{} + kExpm1Taylor[11];
    for (int i = 10; i >= 0; --i) p = p * r + kExpm1Taylor[i];
    const V e = r + (r * r) * p;
    const V scale = (V)((ki + 1023) << 52);
    const V y = scale * e + (scale - 1.0);

    const U computed = (U)(ax >= kExpm1Tiny) & (U)(x <= kExpm1Over) & (U)(x >= kExpm1Under);
    const U near_midpoint = (((U)y & kExpm1Low29) - ((uint64_t{1} << 28) - kExpm1Guard)) < 2 * kExpm1Guard;
    slow |= (computed & (U)near_midpoint) | (U)(x != x);
    V out = select<V, U>(computed, y, x);
    out = select<V, U>(x > kExpm1Over, V{} + HUGE_VAL, out);
    return select<V, U>(x < kExpm1Under, V{} - 1.0, out);
  }
};

}  // namespace

bool expm1_lanes(const float* x, float* y, std::size_t n) { return double_lanes::run<Expm1F32>(x, y, n); }

bool expm1_lanes_narrow(const float* x, float* y, std::size_t n) { return double_lanes::run_narrow<Expm1F32>(x, y, n); }

bool expm1_slow_lane(float x) {
  float y;
  return double_lanes::run_narrow<Expm1F32>(&x, &y, 1);
}

}  // namespace ondrel::cpu::expm1_detail
