// The lanes of the inverse error function's central piece
// (double_lanes.hpp). Per lane, as the element form: a = |y|, q = a / 2,
// r = 0.180625 − q·q, v = q · N(r) / D(r) (Horner, highest term first),
// then v / √2 with the sign of y (so erfinv(−0) = −0).
#include "cpu_backend/unary/erfinv_lanes.hpp"

#include "cpu_backend/unary/double_lanes.hpp"

namespace ondrel::cpu::erfinv_detail {
namespace {


template <class V>
ONDREL_LANES_INLINE V erfinv_poly(const double (&c)[8], V x) {
  V r = V{} + c[7];
  for (int i = 6; i >= 0; --i) r = r * x + c[i];
  return r;
}

struct ErfinvCentre {
  template <class V, class U>
  static ONDREL_LANES_INLINE V lane(V y, U& slow) {
    const U sign = U{} + 0x8000000000000000ull;
    const V a = (V)((U)y & ~sign);
    slow |= ~(U)(a <= kCentreEdge);
    const V q = a / 2.0;
    const V r = 0.180625 - q * q;
    const V v = q * erfinv_poly(kCentreNum, r) / erfinv_poly(kCentreDen, r);
    return (V)((U)(v / 1.4142135623730951) | ((U)y & sign));
  }
};

}  // namespace

bool erfinv_centre_lanes(const float* x, float* y, std::size_t n) { return double_lanes::run<ErfinvCentre>(x, y, n); }
bool erfinv_centre_lanes(const double* x, double* y, std::size_t n) { return double_lanes::run<ErfinvCentre>(x, y, n); }
bool erfinv_centre_lanes_narrow(const float* x, float* y, std::size_t n) {
  return double_lanes::run_narrow<ErfinvCentre>(x, y, n);
}

}  // namespace ondrel::cpu::erfinv_detail
