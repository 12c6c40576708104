// The CPU transposed convolutions (1-D and 2-D). The direct form: a
// channels-last staging copy of the input, then for each kernel offset in
// order one parallel loop over the output channels; each task owns its
// channel, so every output element is updated in a fixed order whatever the
// threads. float32 and float64 2-D ones instead take, image by image on the
// pool, one product of the transposed kernel by the image's channels (every
// kernel tap of every output channel at every input position) and scatter
// it onto the image's output planes tap by tap in the direct form's order.
#include "cpu_backend/vectorize.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "ondrel/cpu_backend/convolution/convolution.hpp"
#include "ondrel/cpu_backend/memory/kernel_vec.hpp"
#include "ondrel/cpu_backend/products/matmul.hpp"
#include "ondrel/float_types.hpp"
#include "ondrel/thread_pool.hpp"

namespace ondrel::cpu_backend {
namespace {

// The dot product of two runs of n values and its addition into `acc`, in
// the element type's rules: float32 sums for the 16-bit floats rounded once,
// wrapping for integers, the type's own arithmetic for E4M3.
template <class T>
void add_dot(T& acc, const T* a, const T* b, std::size_t n) {
  if constexpr (std::is_same_v<T, float>) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    acc += s;
  } else if constexpr (std::is_same_v<T, double>) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    acc += s;
  } else if constexpr (std::is_same_v<T, f16> || std::is_same_v<T, bf16>) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) s += a[i].to_f32() * b[i].to_f32();
    acc = acc + T::from_f32(s);
  } else if constexpr (std::is_same_v<T, f8e4m3>) {
    T s = T::from_f32(0.0f);
    for (std::size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
    acc = acc + s;
  } else {
    using U = std::make_unsigned_t<T>;
    U s = 0;
    for (std::size_t i = 0; i < n; ++i) s = static_cast<U>(s + static_cast<U>(static_cast<U>(a[i]) * static_cast<U>(b[i])));
    acc = static_cast<T>(static_cast<U>(static_cast<U>(acc) + s));
  }
}

Result<std::vector<std::size_t>> strides_of(const Layout& l, std::size_t rank) {
  const auto& s = l.stride();
  if (s.size() != rank) return Error::bt(Error(Error::RankMismatch{rank, s.size(), Shape(std::vector<std::size_t>(s))}));
  return s;
}

// Whether the compiler has __builtin_shufflevector.
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12)
#define ONDREL_INTERLEAVE_LANES 1
#else
#define ONDREL_INTERLEAVE_LANES 0
#endif

// o[2i] += s[i] for i < n, where o and the `room` elements from it belong
// to the caller alone. The planes hold sums started from +0, never -0, so
// adding +0 to the odd elements between changes none of them: the sums go
// as whole vectors of s's elements interleaved with zeros.
template <class T>
void add_every_other(T* o, const T* s, std::size_t n, std::size_t room) {
  std::size_t i = 0;
#if ONDREL_INTERLEAVE_LANES
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    typedef T V __attribute__((vector_size(16)));
    constexpr std::size_t L = sizeof(V) / sizeof(T);
    const V zero{};
    for (; i + L <= n && 2 * (i + L) <= room; i += L) {
      V v, lo, hi;
      std::memcpy(&v, s + i, sizeof v);
      std::memcpy(&lo, o + 2 * i, sizeof lo);
      std::memcpy(&hi, o + 2 * i + L, sizeof hi);
      if constexpr (L == 4) {
        lo += __builtin_shufflevector(v, zero, 0, 4, 1, 5);
        hi += __builtin_shufflevector(v, zero, 2, 6, 3, 7);
      } else {
        lo += __builtin_shufflevector(v, zero, 0, 2);
        hi += __builtin_shufflevector(v, zero, 1, 3);
      }
      std::memcpy(o + 2 * i, &lo, sizeof lo);
      std::memcpy(o + 2 * i + L, &hi, sizeof hi);
    }
  }
#endif
  for (; i < n; ++i) o[2 * i] += s[i];
}

Error negative_size() { return Error::bt(Error::msg("conv_transpose: the output size is negative")); }

// The float32/float64 2-D form (see the top of the file). `s`, `ks`: the
// strides of the input and the kernel; each task zeroes its image's planes
// of `out` first.
template <class T>
Status conv_transpose2d_product(const ParamsConvTranspose2D& q, const T* idata, const std::vector<std::size_t>& s,
                                const T* kdata, const std::vector<std::size_t>& ks, T* out) {
  const std::size_t taps = q.k_h * q.k_w, rows = q.c_out * taps, in_plane = q.i_h * q.i_w;
  const std::size_t out_h = q.out_h(), out_w = q.out_w(), plane = out_h * out_w;
  // The kernel as a row-major (output channel * tap, input channel) matrix.
  HostVec<T> kt = host_vec_uninit<T>(rows * q.c_in);
  for (std::size_t ci = 0; ci < q.c_in; ++ci)
    for (std::size_t co = 0; co < q.c_out; ++co)
      for (std::size_t ky = 0; ky < q.k_h; ++ky)
        for (std::size_t kx = 0; kx < q.k_w; ++kx)
          kt[((co * q.k_h + ky) * q.k_w + kx) * q.c_in + ci] = kdata[ci * ks[0] + co * ks[1] + ky * ks[2] + kx * ks[3]];
  const Layout kl = Layout::contiguous(Shape({rows, q.c_in}));
  const Layout xl = Layout::contiguous(Shape({q.c_in, in_plane}));
  // An image whose channels lie one after another, row-major, is read in place.
  const bool packed = s[3] == 1 && (q.i_h <= 1 || s[2] == q.i_w) && (q.c_in <= 1 || s[1] == in_plane);
  // The input rows of kernel row tap ky: those y with
  // padding <= y * stride + ky * dilation < padding + out_h, the run [y0, y1).
  auto tap_rows = [&](std::size_t ky) {
    const std::size_t off = ky * q.dilation;
    const std::size_t y0 = off >= q.padding ? 0 : (q.padding - off + q.stride - 1) / q.stride;
    const std::size_t y1 = std::min(
        q.i_h, q.padding + out_h > off ? (q.padding + out_h - off + q.stride - 1) / q.stride : std::size_t{0});
    return std::pair<std::size_t, std::size_t>{y0, std::max(y0, y1)};
  };
  return parallel_for(q.b_size, [&](std::size_t b) -> Status {
    HostVec<T> x;
    std::span<const T> xs;
    if (packed) {
      xs = std::span<const T>(idata + b * s[0], q.c_in * in_plane);
    } else {
      x = host_vec_uninit<T>(q.c_in * in_plane);
      for (std::size_t ci = 0; ci < q.c_in; ++ci)
        for (std::size_t y = 0; y < q.i_h; ++y) {
          const T* row = idata + b * s[0] + ci * s[1] + y * s[2];
          T* dst = x.data() + ci * in_plane + y * q.i_w;
          if (s[3] == 1) std::memcpy(dst, row, q.i_w * sizeof(T));
          else
            for (std::size_t i = 0; i < q.i_w; ++i) dst[i] = row[i * s[3]];
        }
      xs = std::span<const T>(x);
    }
    HostVec<T> cols = ONDREL_TRY((MatMul{1, rows, in_plane, q.c_in}.f<T>(std::span<const T>(kt), kl, xs, xl)));
    T* const image_end = out + (b + 1) * q.c_out * plane;
    std::fill(out + b * q.c_out * plane, image_end, T{});
    for (std::size_t co = 0; co < q.c_out; ++co) {
      T* dst = out + (b * q.c_out + co) * plane;
      for (std::size_t ky = 0; ky < q.k_h; ++ky)
        for (std::size_t kx = 0; kx < q.k_w; ++kx) {
          const T* src = cols.data() + ((co * q.k_h + ky) * q.k_w + kx) * in_plane;
          // Input columns x with padding <= x * stride + kx * dilation < padding + out_w.
          const std::size_t off = kx * q.dilation;
          const std::size_t x0 = off >= q.padding ? 0 : (q.padding - off + q.stride - 1) / q.stride;
          const std::size_t x1 = std::min(
              q.i_w, q.padding + out_w > off ? (q.padding + out_w - off + q.stride - 1) / q.stride : std::size_t{0});
          if (x0 >= x1) continue;
          const auto [y0, y1] = tap_rows(ky);
          const std::size_t n = x1 - x0, st = q.stride;
          for (std::size_t y = y0; y < y1; ++y) {
            const std::size_t py = y * st + ky * q.dilation - q.padding;
            T* o = dst + py * out_w + (x0 * st + off - q.padding);
            const T* srow = src + y * q.i_w + x0;
            if (st == 1) {
              for (std::size_t i = 0; i < n; ++i) o[i] += srow[i];
            } else if (st == 2) {
              add_every_other(o, srow, n, static_cast<std::size_t>(image_end - o));
            } else {
              for (std::size_t i = 0; i < n; ++i) o[i * st] += srow[i];
            }
          }
        }
    }
    return {};
  });
}

}  // namespace

template <class T>
Result<HostVec<T>> ConvTranspose1D::f(std::span<const T> inp, const Layout& inp_l, std::span<const T> k,
                                      const Layout& k_l) const {
  const ParamsConvTranspose1D& q = *p;
  const T* idata = inp.data() + inp_l.start_offset();
  const T* kdata = k.data() + k_l.start_offset();
  const auto s = ONDREL_TRY(strides_of(inp_l, 3));
  const auto ks = ONDREL_TRY(strides_of(k_l, 3));
  const std::size_t full = (q.l_in == 0 ? 0 : (q.l_in - 1) * q.stride) + q.dilation * (q.k_size - 1) +
                           q.output_padding + 1;
  if (q.k_size == 0 || full < 2 * q.padding) return negative_size();
  const std::size_t l_out = q.l_out();
  HostVec<T> out(q.b_size * q.c_out * l_out, T{});
  HostVec<T> stage(q.b_size * q.l_in * q.c_in, T{});
  for (std::size_t b = 0; b < q.b_size; ++b)
    for (std::size_t l = 0; l < q.l_in; ++l)
      for (std::size_t ci = 0; ci < q.c_in; ++ci)
        stage[b * q.l_in * q.c_in + l * q.c_in + ci] = idata[b * s[0] + ci * s[1] + l * s[2]];
  T* outp = out.data();
  for (std::size_t kk = 0; kk < q.k_size; ++kk) {
    Status st = parallel_for(q.c_out, [&](std::size_t c) -> Status {
      std::vector<T> col(q.c_in);
      for (std::size_t ci = 0; ci < q.c_in; ++ci) col[ci] = kdata[ci * ks[0] + c * ks[1] + kk * ks[2]];
      for (std::size_t b = 0; b < q.b_size; ++b)
        for (std::size_t l = 0; l < q.l_in; ++l) {
          const std::size_t pos = l * q.stride + kk * q.dilation;
          if (pos < q.padding) continue;
          const std::size_t o = pos - q.padding;
          if (o >= l_out) continue;
          add_dot(outp[b * q.c_out * l_out + c * l_out + o], stage.data() + (b * q.l_in + l) * q.c_in, col.data(),
                  q.c_in);
        }
      return {};
    });
    if (!st.ok()) return std::move(st).error();
  }
  return out;
}

template <class T>
Result<HostVec<T>> ConvTranspose2D::f(std::span<const T> inp, const Layout& inp_l, std::span<const T> k,
                                      const Layout& k_l) const {
  const ParamsConvTranspose2D& q = *p;
  const T* idata = inp.data() + inp_l.start_offset();
  const T* kdata = k.data() + k_l.start_offset();
  const auto s = ONDREL_TRY(strides_of(inp_l, 4));
  const auto ks = ONDREL_TRY(strides_of(k_l, 4));
  auto full = [&](std::size_t i, std::size_t kn) {
    return (i == 0 ? 0 : (i - 1) * q.stride) + q.dilation * (kn - 1) + q.output_padding + 1;
  };
  if (q.k_h == 0 || q.k_w == 0 || full(q.i_h, q.k_h) < 2 * q.padding || full(q.i_w, q.k_w) < 2 * q.padding)
    return negative_size();
  const std::size_t out_h = q.out_h(), out_w = q.out_w(), plane = out_h * out_w;
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    HostVec<T> out = host_vec_uninit<T>(q.b_size * q.c_out * plane);
    Status st = conv_transpose2d_product<T>(q, idata, s, kdata, ks, out.data());
    if (!st.ok()) return std::move(st).error();
    return out;
  }
  HostVec<T> out(q.b_size * q.c_out * plane, T{});
  const std::size_t cs0 = q.i_h * q.i_w * q.c_in;
  HostVec<T> stage(q.b_size * cs0, T{});
  for (std::size_t b = 0; b < q.b_size; ++b)
    for (std::size_t y = 0; y < q.i_h; ++y)
      for (std::size_t x = 0; x < q.i_w; ++x)
        for (std::size_t ci = 0; ci < q.c_in; ++ci)
          stage[b * cs0 + (y * q.i_w + x) * q.c_in + ci] = idata[b * s[0] + ci * s[1] + y * s[2] + x * s[3]];
  T* outp = out.data();
  for (std::size_t ky = 0; ky < q.k_h; ++ky)
    for (std::size_t kx = 0; kx < q.k_w; ++kx) {
      Status st = parallel_for(q.c_out, [&](std::size_t c) -> Status {
        std::vector<T> col(q.c_in);
        for (std::size_t ci = 0; ci < q.c_in; ++ci)
          col[ci] = kdata[ci * ks[0] + c * ks[1] + ky * ks[2] + kx * ks[3]];
        for (std::size_t b = 0; b < q.b_size; ++b)
          for (std::size_t y = 0; y < q.i_h; ++y) {
            const std::size_t py = y * q.stride + ky * q.dilation;
            if (py < q.padding || py - q.padding >= out_h) continue;
            for (std::size_t x = 0; x < q.i_w; ++x) {
              const std::size_t px = x * q.stride + kx * q.dilation;
              if (px < q.padding || px - q.padding >= out_w) continue;
              add_dot(outp[(b * q.c_out + c) * plane + (py - q.padding) * out_w + (px - q.padding)],
                      stage.data() + b * cs0 + (y * q.i_w + x) * q.c_in, col.data(), q.c_in);
            }
          }
        return {};
      });
      if (!st.ok()) return std::move(st).error();
    }
  return out;
}

#define ONDREL_INSTANTIATE(T)                                                                         \
  template Result<HostVec<T>> ConvTranspose1D::f<T>(std::span<const T>, const Layout&,               \
                                                    std::span<const T>, const Layout&) const;        \
  template Result<HostVec<T>> ConvTranspose2D::f<T>(std::span<const T>, const Layout&,               \
                                                    std::span<const T>, const Layout&) const;
ONDREL_ELEMENT_TYPES(ONDREL_INSTANTIATE)
#undef ONDREL_INSTANTIATE

}  // namespace ondrel::cpu_backend
