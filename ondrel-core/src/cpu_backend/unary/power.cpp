// Power kernels with a scalar exponent for the five floating element types.
//
// float32 and float64 take the exponents 2, 3, -2, 0.5, -0.5 and -1 as
// products, a square root or a quotient (x*x*x is two roundings, 1/sqrt(x) is
// two). Other exponents go through the platform's vector power in blocks;
// float32 as described at pow_slice_f32.
// Each element's result depends only on the element (a float32 one also on
// its place in its run, which the chunking does not move), so the chunking of
// the map leaves the values unchanged.
#include <climits>
#include <cmath>
#include <type_traits>

#include "ondrel/cpu_backend/unary/affine.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/cpu_backend/support/vector_width.hpp"
#include "ondrel/cpu_backend/unary/unary_map.hpp"
#include "ondrel/cpu_backend/support/host_routines.hpp"

namespace ondrel {

namespace {

void vpow(float* z, const float* e, const float* x, const int* n) { cpu::vec_pow(z, e, x, static_cast<std::size_t>(*n)); }
void vpow(double* z, const double* e, const double* x, const int* n) { cpu::vec_pow(z, e, x, static_cast<std::size_t>(*n)); }

// x ^ e over contiguous slices, in blocks with the exponent repeated.
template <class T>
void pow_slice(std::span<const T> xs, std::span<T> ys, T e) {
  constexpr std::size_t kBlock = 512;
  T es[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) es[i] = e;
  for (std::size_t b = 0; b < xs.size(); b += kBlock) {
    const std::size_t len = xs.size() - b < kBlock ? xs.size() - b : kBlock;
    const int n = static_cast<int>(len);
    vpow(ys.data() + b, es, xs.data() + b, &n);
  }
}

// One element through the same vector routine (padded), so a strided input
// gets the bits a contiguous one does.
double pow_one(double x, double e) {
  double z;
  const int one = 1;
  vpow(&z, &e, &x, &one);
  return z;
}

// float32 powers as upstream's loops take them: whole groups of two of its
// vectors (32 elements with AVX-512, 16 on other x86 processors; 32
// elsewhere) of a run on the float32 vector power with the exponent rounded
// to float32, the run's last partial group (and every element of a strided
// input) in float64 with the exponent as given, rounded once. A slice's
// groups count from its own start; the chunk grid cuts runs at multiples of
// every group size, so the split is that of the whole run whatever the
// thread count.
constexpr std::size_t kWidestGroup = 32;

std::size_t power_group() { return 2 * cpu::reference_vector_bytes() / sizeof(float); }

float pow_one_f32(float x, double e) { return static_cast<float>(pow_one(static_cast<double>(x), e)); }

void pow_slice_f32(std::span<const float> xs, std::span<float> ys, double e, std::size_t group) {
  const std::size_t body = xs.size() - xs.size() % group;
  pow_slice<float>(xs.first(body), ys.first(body), static_cast<float>(e));
  for (std::size_t i = body; i < xs.size(); ++i) ys[i] = pow_one_f32(xs[i], e);
}

template <class T, class F>
KernelVec<T> map_each(std::span<const T> in, const Layout& layout, F f) {
  return unary_map_vec<T>(in, layout, f, [f](std::span<const T> xs, std::span<T> ys) {
    const T* x = xs.data();
    T* y = ys.data();
    for (std::size_t i = 0, n = xs.size(); i < n; ++i) y[i] = f(x[i]);
  });
}

template <class T>
KernelVec<T> pow_wide(std::span<const T> in, const Layout& layout, double e) {
  if (e == 2.0) return map_each<T>(in, layout, [](T x) { return x * x; });
  if (e == 3.0) return map_each<T>(in, layout, [](T x) { return x * x * x; });
  if (e == -2.0) return map_each<T>(in, layout, [](T x) { return T(1) / (x * x); });
  if (e == 0.5) return map_each<T>(in, layout, [](T x) { return std::sqrt(x); });
  if (e == -0.5) return map_each<T>(in, layout, [](T x) { return T(1) / std::sqrt(x); });
  if (e == -1.0) return map_each<T>(in, layout, [](T x) { return T(1) / x; });
  if constexpr (std::is_same_v<T, double>) {
    return unary_map_vec<double>(
        in, layout, [e](double x) { return pow_one(x, e); },
        [e](std::span<const double> xs, std::span<double> ys) { pow_slice<double>(xs, ys, e); },
        cpu::kGrainTranscendental);
  } else {
    static_assert(cpu::kGrainTranscendental % kWidestGroup == 0);
    const std::size_t group = power_group();
    return unary_map_vec<float>(
        in, layout, [e](float x) { return pow_one_f32(x, e); },
        [e, group](std::span<const float> xs, std::span<float> ys) { pow_slice_f32(xs, ys, e, group); },
        cpu::kGrainTranscendental);
  }
}

}  // namespace

template <class T>
KernelVec<T> powf_kernel(std::span<const T> in, const Layout& layout, double e) {
  if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    return pow_wide<T>(in, layout, e);
  } else {
    static_assert(SmallFloat<T>);
    const float ef = affine_param<T>(e).to_f32();
    return unary_map<T>(in, layout, [ef](T x) { return T::from_f32(::powf(x.to_f32(), ef)); });
  }
}

template KernelVec<ondrel::bf16> powf_kernel<ondrel::bf16>(std::span<const ondrel::bf16>, const Layout&, double);
template KernelVec<ondrel::f16> powf_kernel<ondrel::f16>(std::span<const ondrel::f16>, const Layout&, double);
template KernelVec<float> powf_kernel<float>(std::span<const float>, const Layout&, double);
template KernelVec<double> powf_kernel<double>(std::span<const double>, const Layout&, double);
template KernelVec<ondrel::f8e4m3> powf_kernel<ondrel::f8e4m3>(std::span<const ondrel::f8e4m3>, const Layout&,
                                                                  double);

}  // namespace ondrel
