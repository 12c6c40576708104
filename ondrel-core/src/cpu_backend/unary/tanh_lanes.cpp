// The engine's float32 tanh (tanh_kernel.hpp): the lanes of
// platform/tanhf_lanes.hpp, which the vector maths' vvtanhf runs too, on the
// engine's float64 vector loops (double_lanes.hpp) at the widest width the
// processor runs.
#include "ondrel/cpu_backend/unary/tanh_kernel.hpp"

#include "cpu_backend/unary/double_lanes.hpp"
#include "platform/tanhf_lanes.hpp"

namespace ondrel::cpu {
namespace {

struct TanhF32 {
  static constexpr std::size_t kGroup = platform::tanhf_lanes::kGroup;
  template <class V, class U, std::size_t M>
  static ONDREL_LANES_INLINE void lanes(V (&x)[M], U&) {
    platform::tanhf_lanes::lanes<V, U, M>(x);
  }
  template <class V, class U>
  static ONDREL_LANES_INLINE V lane(V x, U&) {
    return platform::tanhf_lanes::lane<V, U>(x);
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
