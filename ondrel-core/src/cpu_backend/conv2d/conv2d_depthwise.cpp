// The CPU depthwise 2-D convolution (one input channel per group and one
// output channel per group): each (image, channel) plane is its own task;
// an output row gathers the kernel's taps in row-major order, each tap one
// scaled add of an input row run, so every output element is
// ((0 + w0 * x0) + w1 * x1) + ... whatever the thread count.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ondrel/cpu_backend/conv.hpp"
#include "ondrel/cpu_backend/copy_strided.hpp"
#include "ondrel/cpu_backend/cpu_storage.hpp"
#include "ondrel/thread_pool.hpp"

namespace ondrel::cpu_backend {

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The unit-step loop built for 256-bit vectors (a product, then a sum, per
// element: the same bits as the plain loop).
template <class T>
__attribute__((target("avx2"))) void scaled_add_avx2(T* __restrict o, const T* __restrict x, T w, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) o[i] += w * x[i];
}
#endif

// o[i] += w * x[i * step] for i below n.
template <class T>
void scaled_add(T* __restrict o, const T* __restrict x, T w, std::size_t n, std::size_t step) {
  if (step == 1) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return scaled_add_avx2<T>(o, x, w, n);
#endif
    for (std::size_t i = 0; i < n; ++i) o[i] += w * x[i];
  } else {
    for (std::size_t i = 0; i < n; ++i) o[i] += w * x[i * step];
  }
}

// One plane: x dense (h_in, w_in), taps dense (h_k, w_k), o (h_out, w_out).
template <class T>
void depthwise_plane(const ParamsConv2D& p, std::size_t h_out, std::size_t w_out, const T* x, const T* taps, T* o) {
  const int64_t h_in = static_cast<int64_t>(p.h_in), w_in = static_cast<int64_t>(p.w_in);
  const int64_t pad = static_cast<int64_t>(p.padding), st = static_cast<int64_t>(p.stride);
  const int64_t dil = static_cast<int64_t>(p.dilation);
  std::fill(o, o + h_out * w_out, T{});
  // Smallest output column whose input column ox * st + dx is at least v.
  auto first_at_least = [&](int64_t v, int64_t dx) {
    const int64_t num = v - dx;
    return num <= 0 ? int64_t{0} : (num + st - 1) / st;
  };
  for (std::size_t oy = 0; oy < h_out; ++oy) {
    T* orow = o + oy * w_out;
    for (std::size_t kh = 0; kh < p.h_k; ++kh) {
      const int64_t iy = static_cast<int64_t>(oy) * st + static_cast<int64_t>(kh) * dil - pad;
      if (iy < 0 || iy >= h_in) continue;
      const T* irow = x + iy * w_in;
      for (std::size_t kw = 0; kw < p.w_k; ++kw) {
        const int64_t dx = static_cast<int64_t>(kw) * dil - pad;
        const int64_t lo = std::min<int64_t>(first_at_least(0, dx), static_cast<int64_t>(w_out));
        const int64_t hi = std::clamp<int64_t>(first_at_least(w_in, dx), lo, static_cast<int64_t>(w_out));
        if (hi <= lo) continue;
        scaled_add<T>(orow + lo, irow + (lo * st + dx), taps[kh * p.w_k + kw], static_cast<std::size_t>(hi - lo),
                      static_cast<std::size_t>(st));
      }
    }
  }
}

template <class T>
Result<CpuStorage> depthwise_as(const ParamsConv2D& p, std::size_t channels, std::span<const T> inp,
                                const Layout& inp_l, std::span<const T> k, const Layout& k_l) {
  const std::vector<std::size_t> dims = ONDREL_TRY(p.out_dims());
  const std::size_t h_out = dims[2], w_out = dims[3];
  const std::size_t plane_in = p.h_in * p.w_in, plane_out = h_out * w_out, taps = p.h_k * p.w_k;
  // Dense copies of an input or kernel that is not row-major.
  HostVec<T> x_copy, k_copy;
  const T* x = inp.data() + inp_l.start_offset();
  if (!inp_l.is_contiguous()) {
    x_copy = host_vec_uninit<T>(inp_l.shape().elem_count());
    copy_strided_src_<T>(inp, std::span<T>(x_copy), 0, inp_l);
    x = x_copy.data();
  }
  const T* w = k.data() + k_l.start_offset();
  if (!k_l.is_contiguous()) {
    k_copy = host_vec_uninit<T>(k_l.shape().elem_count());
    copy_strided_src_<T>(k, std::span<T>(k_copy), 0, k_l);
    w = k_copy.data();
  }
  HostVec<T> out = host_vec_uninit<T>(p.b_size * channels * plane_out);
  T* o = out.data();
  Status s = parallel_for(p.b_size * channels, [&](std::size_t i) -> Status {
    depthwise_plane<T>(p, h_out, w_out, x + i * plane_in, w + (i % channels) * taps, o + i * plane_out);
    return {};
  });
  if (!s.ok()) return std::move(s).error();
  return CpuStorage(std::move(out));
}

}  // namespace

Result<CpuStorage> conv2d_depthwise(const ParamsConv2D& p, std::size_t channels, const CpuStorage& inp,
                                    const Layout& inp_l, const CpuStorage& k, const Layout& k_l) {
  if (inp.dtype() != k.dtype()) return Error::bt(Error::msg("conv2d: input and kernel dtypes differ"));
  if (inp.dtype() == DType::F32)
    return depthwise_as<float>(p, channels, ONDREL_TRY(inp.as_slice<float>()), inp_l,
                               ONDREL_TRY(k.as_slice<float>()), k_l);
  if (inp.dtype() == DType::F64)
    return depthwise_as<double>(p, channels, ONDREL_TRY(inp.as_slice<double>()), inp_l,
                                ONDREL_TRY(k.as_slice<double>()), k_l);
  return Error::bt(Error(Error::DTypeNotSupported{inp.dtype(), "conv2d_depthwise"}));
}

}  // namespace ondrel::cpu_backend
