// The CPU depthwise 2-D convolution (one input channel per group and one
// output channel per group): each (image, channel) plane is its own task;
// an output row gathers the kernel's taps in row-major order, each tap one
// scaled add of an input row run, so every output element is
// ((0 + w0 * x0) + w1 * x1) + ... whatever the thread count. Unit-stride
// planes of finite taps run as one flat vector loop over a zero-bordered copy
// (depthwise_plane_flat), with the same sums.
// The 64-byte vectors of the AVX-512 loop live only inside it; GCC still
// notes that their out-of-line calling convention would differ.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "cpu_backend/kernel_support.hpp"
#include "ondrel/cpu_backend/convolution/convolution.hpp"
#include "ondrel/cpu_backend/memory/copy_strided.hpp"
#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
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
    if (detail::has_avx2()) return scaled_add_avx2<T>(o, x, w, n);
#endif
    for (std::size_t i = 0; i < n; ++i) o[i] += w * x[i];
  } else {
    for (std::size_t i = 0; i < n; ++i) o[i] += w * x[i * step];
  }
}

// Unit-stride output columns [c0, c1) of one row whose taps all lie inside
// the input row: blocks of kBlock columns summed in a local accumulator over
// the valid kernel rows `rows` (input row pointers) and every kernel column,
// in the kernel's row-major tap order from +0, as the per-tap adds would.
constexpr std::size_t kBlock = 16;

// Columns [c, c + B) of the row.
template <std::size_t B, class T>
[[gnu::always_inline]] inline void interior_block(T* o, std::size_t c, const T* const* rows, const T* const* row_taps,
                                                  std::size_t n_rows, std::size_t w_k, std::size_t dil,
                                                  std::size_t pad) {
  T acc[B] = {};
  for (std::size_t r = 0; r < n_rows; ++r)
    for (std::size_t kw = 0; kw < w_k; ++kw) {
      const T w = row_taps[r][kw];
      const T* xr = rows[r] + c + kw * dil - pad;
      for (std::size_t j = 0; j < B; ++j) acc[j] += w * xr[j];
    }
  for (std::size_t j = 0; j < B; ++j) o[c + j] = acc[j];
}

// Whole blocks, and the columns past the last whole block as one more block
// ending at c1 (it overlaps the one before it; a column's sum is the same
// whichever block computes it). Rows narrower than a block take blocks of 8
// or 4 the same way; only rows of fewer than 4 columns are summed one column
// at a time.
template <class T>
[[gnu::always_inline]] inline void interior_body(T* o, std::size_t c0, std::size_t c1, const T* const* rows,
                                                 const T* const* row_taps, std::size_t n_rows, std::size_t w_k,
                                                 std::size_t dil, std::size_t pad) {
  auto blocks = [&]<std::size_t B>(std::integral_constant<std::size_t, B>) {
    std::size_t c = c0;
    for (; c + B <= c1; c += B) interior_block<B>(o, c, rows, row_taps, n_rows, w_k, dil, pad);
    if (c < c1) interior_block<B>(o, c1 - B, rows, row_taps, n_rows, w_k, dil, pad);
  };
  const std::size_t n = c1 - c0;
  if (n >= kBlock) return blocks(std::integral_constant<std::size_t, kBlock>{});
  if (n >= 8) return blocks(std::integral_constant<std::size_t, 8>{});
  if (n >= 4) return blocks(std::integral_constant<std::size_t, 4>{});
  for (std::size_t c = c0; c < c1; ++c) {
    T acc = T{};
    for (std::size_t r = 0; r < n_rows; ++r)
      for (std::size_t kw = 0; kw < w_k; ++kw) acc += row_taps[r][kw] * rows[r][c + kw * dil - pad];
    o[c] = acc;
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
template <class T>
__attribute__((target("avx2"))) void interior_avx2(T* o, std::size_t c0, std::size_t c1, const T* const* rows,
                                                   const T* const* row_taps, std::size_t n_rows, std::size_t w_k,
                                                   std::size_t dil, std::size_t pad) {
  interior_body<T>(o, c0, c1, rows, row_taps, n_rows, w_k, dil, pad);
}
#endif

template <class T>
void interior(T* o, std::size_t c0, std::size_t c1, const T* const* rows, const T* const* row_taps,
              std::size_t n_rows, std::size_t w_k, std::size_t dil, std::size_t pad) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (detail::has_avx2()) return interior_avx2<T>(o, c0, c1, rows, row_taps, n_rows, w_k, dil, pad);
#endif
  interior_body<T>(o, c0, c1, rows, row_taps, n_rows, w_k, dil, pad);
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
  // The unit-stride columns whose every tap is inside the input row.
  const int64_t wo = static_cast<int64_t>(w_out);
  int64_t in_lo = 0, in_hi = 0;
  if (st == 1 && p.w_k > 0) {
    in_lo = std::min<int64_t>(first_at_least(0, -pad), wo);
    in_hi = std::clamp<int64_t>(first_at_least(w_in, static_cast<int64_t>(p.w_k - 1) * dil - pad), in_lo, wo);
  }
  std::vector<const T*> rows(p.h_k), row_taps(p.h_k);
  for (std::size_t oy = 0; oy < h_out; ++oy) {
    T* orow = o + oy * w_out;
    std::size_t n_rows = 0;
    for (std::size_t kh = 0; kh < p.h_k; ++kh) {
      const int64_t iy = static_cast<int64_t>(oy) * st + static_cast<int64_t>(kh) * dil - pad;
      if (iy < 0 || iy >= h_in) continue;
      const T* irow = x + iy * w_in;
      rows[n_rows] = irow;
      row_taps[n_rows++] = taps + kh * p.w_k;
      if (st == 1) continue;  // unit steps: the edge columns one by one below
      for (std::size_t kw = 0; kw < p.w_k; ++kw) {
        const int64_t dx = static_cast<int64_t>(kw) * dil - pad;
        const int64_t lo = std::min<int64_t>(first_at_least(0, dx), wo);
        const int64_t hi = std::clamp<int64_t>(first_at_least(w_in, dx), lo, wo);
        // Columns outside [in_lo, in_hi) tap by tap; the interior below.
        auto add = [&](int64_t a, int64_t b) {
          if (b > a)
            scaled_add<T>(orow + a, irow + (a * st + dx), taps[kh * p.w_k + kw], static_cast<std::size_t>(b - a),
                          static_cast<std::size_t>(st));
        };
        add(lo, std::min(hi, in_lo));
        add(std::max(lo, in_hi), hi);
      }
    }
    if (st == 1) {
      // The few columns at each end whose taps reach past the input row:
      // each one's taps inside it, in the same row-major order.
      auto edge = [&](int64_t c) {
        T acc = T{};
        for (std::size_t r = 0; r < n_rows; ++r)
          for (std::size_t kw = 0; kw < p.w_k; ++kw) {
            const int64_t ix = c + static_cast<int64_t>(kw) * dil - pad;
            if (ix >= 0 && ix < w_in) acc += row_taps[r][kw] * rows[r][ix];
          }
        orow[c] = acc;
      };
      for (int64_t c = 0; c < in_lo; ++c) edge(c);
      for (int64_t c = std::max(in_lo, in_hi); c < wo; ++c) edge(c);
    }
    if (in_hi > in_lo)
      interior<T>(orow, static_cast<std::size_t>(in_lo), static_cast<std::size_t>(in_hi), rows.data(),
                  row_taps.data(), n_rows, p.w_k, p.dilation, p.padding);
  }
}

// Unit-stride planes as one flat run. The plane is copied into a
// zero-bordered buffer whose rows are wp = w_in + 2·pad wide; the output
// position q = oy·wp + ox takes tap t from xp[q + off[t]], off[t] =
// kh·dil·wp + kw·dil, so every output of the plane is one vector loop over q
// (the columns past w_out are computed too and dropped), in blocks of eight
// vectors whose sums stay in registers over all the taps. A tap over the
// border adds w·0 = ±0 to a sum that is never −0 (it starts at +0), which
// leaves it unchanged: each output is the per-tap path's sum, as long as
// every tap is finite (an infinite or NaN tap times 0 would be NaN; such
// planes take the per-tap path).
constexpr std::size_t kFlatVectors = 8;
constexpr std::size_t kFlatMaxBlockBytes = kFlatVectors * 64;  // the widest block (AVX-512)
constexpr std::size_t kFlatMaxElems = std::size_t{1} << 16;     // larger planes take the per-tap path

// Outputs [0, run) by blocks of kFlatVectors vectors V; the buffers reach a
// whole block past `run`.
template <class V, class T>
[[gnu::always_inline]] inline void flat_run_body(const T* xp, const std::ptrdiff_t* off, const T* w, std::size_t taps,
                                                 T* o, std::size_t run) {
  constexpr std::size_t W = sizeof(V) / sizeof(T), B = kFlatVectors * W;
  for (std::size_t q = 0; q < run; q += B) {
    V acc[kFlatVectors] = {};
    for (std::size_t t = 0; t < taps; ++t) {
      const V wt = (V{} + T(1)) * w[t];  // the tap in every lane (1·w is w exactly, −0 included)
      const T* xr = xp + q + off[t];
      for (std::size_t k = 0; k < kFlatVectors; ++k) {
        V xv;
        std::memcpy(&xv, xr + k * W, sizeof xv);
        acc[k] += wt * xv;
      }
    }
    std::memcpy(o + q, acc, sizeof acc);
  }
}

template <class T>
struct FlatLanes {
  typedef T V16 __attribute__((vector_size(16)));
  typedef T V32 __attribute__((vector_size(32)));
  typedef T V64 __attribute__((vector_size(64)));
};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
template <class T>
__attribute__((target("avx2"))) void flat_run_avx2(const T* xp, const std::ptrdiff_t* off, const T* w,
                                                   std::size_t taps, T* o, std::size_t run) {
  flat_run_body<typename FlatLanes<T>::V32, T>(xp, off, w, taps, o, run);
}
template <class T>
ONDREL_AVX512_TARGET void flat_run_avx512(const T* xp, const std::ptrdiff_t* off, const T* w, std::size_t taps, T* o,
                                          std::size_t run) {
  flat_run_body<typename FlatLanes<T>::V64, T>(xp, off, w, taps, o, run);
}
#endif

template <class T>
void flat_run(const T* xp, const std::ptrdiff_t* off, const T* w, std::size_t taps, T* o, std::size_t run) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (detail::has_avx512()) return flat_run_avx512<T>(xp, off, w, taps, o, run);
  if (detail::has_avx2()) return flat_run_avx2<T>(xp, off, w, taps, o, run);
#endif
  flat_run_body<typename FlatLanes<T>::V16, T>(xp, off, w, taps, o, run);
}

// The plane's buffers, reused by each worker thread.
template <class T>
struct FlatScratch {
  std::vector<T> xp, out;
  std::vector<std::ptrdiff_t> off;
};

// One unit-stride plane by the flat run; false (nothing written) when the
// plane must take the per-tap path.
template <class T>
bool depthwise_plane_flat(const ParamsConv2D& p, std::size_t h_out, std::size_t w_out, const T* x, const T* taps,
                          T* o) {
  const std::size_t n_taps = p.h_k * p.w_k;
  if (p.stride != 1 || n_taps == 0 || h_out == 0 || w_out == 0) return false;
  for (std::size_t t = 0; t < n_taps; ++t)
    if (!std::isfinite(taps[t])) return false;
  const std::size_t pad = p.padding, dil = p.dilation;
  const std::size_t wp = p.w_in + 2 * pad, hp = p.h_in + 2 * pad;
  constexpr std::size_t B = kFlatMaxBlockBytes / sizeof(T);
  const std::size_t run = h_out * wp, whole = (run + B - 1) / B * B;
  const std::size_t reach = (p.h_k - 1) * dil * wp + (p.w_k - 1) * dil;
  const std::size_t need = std::max(hp * wp, whole + reach);
  if (need > kFlatMaxElems) return false;
  thread_local FlatScratch<T> s;
  s.xp.assign(need, T{});
  s.out.resize(whole);
  s.off.resize(n_taps);
  for (std::size_t kh = 0; kh < p.h_k; ++kh)
    for (std::size_t kw = 0; kw < p.w_k; ++kw)
      s.off[kh * p.w_k + kw] = static_cast<std::ptrdiff_t>(kh * dil * wp + kw * dil);
  for (std::size_t iy = 0; iy < p.h_in; ++iy)
    std::memcpy(s.xp.data() + (iy + pad) * wp + pad, x + iy * p.w_in, p.w_in * sizeof(T));
  flat_run<T>(s.xp.data(), s.off.data(), taps, n_taps, s.out.data(), run);
  for (std::size_t oy = 0; oy < h_out; ++oy) std::memcpy(o + oy * w_out, s.out.data() + oy * wp, w_out * sizeof(T));
  return true;
}

// The zero border of a float64 plane: its taps add w * 0 as the other
// convolution paths' do (and upstream's float64 kernel), which is NaN for an
// infinite or NaN tap. The paths above leave border taps out, the same sum
// for finite taps; the outputs that a non-finite tap meets over the border
// are made NaN here. Float32 planes keep the border out, as upstream's
// float32 depthwise kernel does.
template <class T>
void depthwise_border_nan(const ParamsConv2D& p, std::size_t h_out, std::size_t w_out, const T* taps, T* o) {
  if constexpr (std::is_same_v<T, double>) {
    const int64_t h_in = static_cast<int64_t>(p.h_in), w_in = static_cast<int64_t>(p.w_in);
    const int64_t pad = static_cast<int64_t>(p.padding), st = static_cast<int64_t>(p.stride);
    const int64_t dil = static_cast<int64_t>(p.dilation);
    for (std::size_t kh = 0; kh < p.h_k; ++kh)
      for (std::size_t kw = 0; kw < p.w_k; ++kw) {
        if (std::isfinite(taps[kh * p.w_k + kw])) continue;
        for (std::size_t oy = 0; oy < h_out; ++oy) {
          const int64_t iy = static_cast<int64_t>(oy) * st + static_cast<int64_t>(kh) * dil - pad;
          const bool row_over_border = iy < 0 || iy >= h_in;
          for (std::size_t ox = 0; ox < w_out; ++ox) {
            const int64_t ix = static_cast<int64_t>(ox) * st + static_cast<int64_t>(kw) * dil - pad;
            if (row_over_border || ix < 0 || ix >= w_in) o[oy * w_out + ox] = std::numeric_limits<T>::quiet_NaN();
          }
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
    const T* xi = x + i * plane_in;
    const T* wi = w + (i % channels) * taps;
    T* oi = o + i * plane_out;
    if (!depthwise_plane_flat<T>(p, h_out, w_out, xi, wi, oi)) depthwise_plane<T>(p, h_out, w_out, xi, wi, oi);
    depthwise_border_nan<T>(p, h_out, w_out, wi, oi);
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
