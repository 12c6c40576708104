// The CPU transposed convolutions (1-D and 2-D). The direct form: a
// channels-last staging copy of the input, then for each kernel offset in
// order one parallel loop over the output channels; each task owns its
// channel, so every output element is updated in a fixed order whatever the
// threads. float32 and float64 2-D ones instead take, image by image on the
// pool, one product of the transposed kernel by the image's channels (every
// kernel tap of every output channel at every input position) and gather
// each output row from it, every element's terms added tap by tap in the
// direct form's order.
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

#if ONDREL_INTERLEAVE_LANES
// Eight floats of the wide copies (32-byte vectors), and a lane mask.
typedef float WideLanes __attribute__((vector_size(32)));
typedef int32_t WideMask __attribute__((vector_size(32)));
// From index 8 - n on: the mask of the first n lanes (n <= 8).
constexpr int32_t kFirstLanes[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
#endif

// Output row `o` of n columns from the column phases of a stride of two:
// o[2j] = a[j], o[2j + 1] = b[j]. Wide: the copy built for 32-byte vectors.
template <bool Wide, class T>
ONDREL_LOOP_INLINE void interleave_row(T* o, const T* a, const T* b, std::size_t n) {
  std::size_t j = 0;
#if ONDREL_INTERLEAVE_LANES
  if constexpr (Wide && std::is_same_v<T, float>) {
    for (; 2 * (j + 8) <= n; j += 8) {
      WideLanes va, vb;
      std::memcpy(&va, a + j, sizeof va);
      std::memcpy(&vb, b + j, sizeof vb);
      const WideLanes lo = __builtin_shufflevector(va, vb, 0, 8, 1, 9, 2, 10, 3, 11);
      const WideLanes hi = __builtin_shufflevector(va, vb, 4, 12, 5, 13, 6, 14, 7, 15);
      std::memcpy(o + 2 * j, &lo, sizeof lo);
      std::memcpy(o + 2 * j + 8, &hi, sizeof hi);
    }
  }
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    typedef T V __attribute__((vector_size(16)));
    constexpr std::size_t L = sizeof(V) / sizeof(T);
    for (; 2 * (j + L) <= n; j += L) {
      V va, vb, lo, hi;
      std::memcpy(&va, a + j, sizeof va);
      std::memcpy(&vb, b + j, sizeof vb);
      if constexpr (L == 4) {
        lo = __builtin_shufflevector(va, vb, 0, 4, 1, 5);
        hi = __builtin_shufflevector(va, vb, 2, 6, 3, 7);
      } else {
        lo = __builtin_shufflevector(va, vb, 0, 2);
        hi = __builtin_shufflevector(va, vb, 1, 3);
      }
      std::memcpy(o + 2 * j, &lo, sizeof lo);
      std::memcpy(o + 2 * j + L, &hi, sizeof hi);
    }
  }
#endif
  for (; 2 * j < n; ++j) {
    o[2 * j] = a[j];
    if (2 * j + 1 < n) o[2 * j + 1] = b[j];
  }
}

// acc[i] += src[i] for i < n (short runs: whole vectors, then the rest).
template <bool Wide, class T>
ONDREL_LOOP_INLINE void add_run(T* __restrict acc, const T* __restrict src, std::size_t n) {
  std::size_t i = 0;
#if ONDREL_INTERLEAVE_LANES
  if constexpr (Wide && std::is_same_v<T, float>) {
    for (; i + 8 <= n; i += 8) {
      WideLanes a, b;
      std::memcpy(&a, acc + i, sizeof a);
      std::memcpy(&b, src + i, sizeof b);
      a += b;
      std::memcpy(acc + i, &a, sizeof a);
    }
  }
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    typedef T V __attribute__((vector_size(16)));
    constexpr std::size_t L = sizeof(V) / sizeof(T);
    for (; i + L <= n; i += L) {
      V a, b;
      std::memcpy(&a, acc + i, sizeof a);
      std::memcpy(&b, src + i, sizeof b);
      a += b;
      std::memcpy(acc + i, &a, sizeof a);
    }
  }
#endif
  for (; i < n; ++i) acc[i] += src[i];
}

// add_run for `rows` runs (acc and src advancing by their steps) into phase
// sums of the caller's own with room for a whole vector past the start of
// every run, from a source readable for a whole vector from each run's
// start on: in the wide copy the last part of each run in one vector whose
// lanes from n on keep the sums they had.
template <bool Wide, class T>
ONDREL_LOOP_INLINE void add_runs_padded(T* __restrict acc, std::size_t acc_step, const T* __restrict src,
                                        std::size_t src_step, std::size_t rows, std::size_t n) {
#if ONDREL_INTERLEAVE_LANES
  if constexpr (Wide && std::is_same_v<T, float>) {
    const std::size_t whole = n & ~std::size_t{7};
    WideMask m;
    std::memcpy(&m, kFirstLanes + 8 - (n - whole), sizeof m);
    for (std::size_t y = 0; y < rows; ++y, acc += acc_step, src += src_step) {
      add_run<Wide>(acc, src, whole);
      if (whole < n) {
        WideLanes a, b;
        std::memcpy(&a, acc + whole, sizeof a);
        std::memcpy(&b, src + whole, sizeof b);
        const WideLanes sum = a + b;
        a = m != 0 ? sum : a;
        std::memcpy(acc + whole, &a, sizeof a);
      }
    }
    return;
  }
#endif
  for (std::size_t y = 0; y < rows; ++y, acc += acc_step, src += src_step) add_run<Wide>(acc, src, n);
}

// row[i] = +0 for i < n.
template <bool Wide, class T>
ONDREL_LOOP_INLINE void zero_row(T* row, std::size_t n) {
  std::size_t i = 0;
#if ONDREL_INTERLEAVE_LANES && ONDREL_WIDE_X86
  if constexpr (Wide && std::is_same_v<T, float>) {
    // The zeros pass through an empty asm statement, so that these few
    // vector stores stay stores instead of becoming a call to memset.
    WideLanes z{};
    __asm__("" : "+x"(z));
    for (; i + 8 <= n; i += 8) std::memcpy(row + i, &z, sizeof z);
  }
#endif
  for (; i < n; ++i) row[i] = T{};
}

// One kernel tap's terms: output row y * stride + off_y - padding takes,
// for each input row y in [y0, y1), n elements of the output channel's
// product rows from src + y * i_w on into its phase sums from acc_at on.
struct TapRun {
  std::size_t off_y, y0, y1, acc_at, src, n;
};

// How the output planes of an image are gathered from its product (see
// conv_transpose2d_product): bands of `band` output rows at a time, each
// row's `stride` phase sums laid end to end in acc_len elements (phase r
// from phase_at[r], its index 0 at full-frame column phase_lo[r] * stride +
// r), the taps' runs added in the kernel's order; then the phases are
// interleaved into the output rows.
struct PlaneGather {
  std::size_t c_out, taps, in_plane, i_w, out_h, out_w, st, padding, acc_len, band, phase_of_col0;
  const std::size_t* phase_lo;
  const std::size_t* phase_at;
  const TapRun* runs;
  std::size_t num_runs;
};

// Every output plane of one image (its c_out planes at `out`) from its
// product `cols`, runs mostly N long (N > 0) added as straight-line vectors;
// `acc` holds a band's phase sums with a whole vector of room past their end.
template <bool Wide, class T, std::size_t N>
ONDREL_LOOP_INLINE void gather_image_body(const PlaneGather& g, const T* cols, T* out, T* acc) {
  const std::size_t out_w = g.out_w, st = g.st, acc_len = g.acc_len, i_w = g.i_w, pad = g.padding;
  const T* cols_end = cols + g.c_out * g.taps * g.in_plane;
  for (std::size_t co = 0; co < g.c_out; ++co) {
    T* dst = out + co * g.out_h * out_w;
    const T* taps_of = cols + co * g.taps * g.in_plane;
    for (std::size_t o0 = 0; o0 < g.out_h; o0 += g.band) {
      const std::size_t o1 = std::min(g.out_h, o0 + g.band);
      // The phase sums start from +0 and take their terms tap by tap in
      // the kernel's order, as every output element always has.
      zero_row<Wide>(acc, (o1 - o0) * acc_len);
      for (const TapRun* t = g.runs; t != g.runs + g.num_runs; ++t) {
        // The input rows whose output row lies in the band [o0, o1).
        const std::size_t lo = o0 + pad > t->off_y ? (o0 + pad - t->off_y + st - 1) / st : 0;
        const std::size_t hi = o1 + pad > t->off_y ? (o1 + pad - t->off_y + st - 1) / st : 0;
        const std::size_t y0 = std::max(lo, t->y0), y1 = std::min(hi, t->y1);
        if (y0 >= y1) continue;
        T* a = acc + (y0 * st + t->off_y - pad - o0) * acc_len + t->acc_at;
        const T* b = taps_of + t->src + y0 * i_w;
        const std::size_t n = t->n, a_step = st * acc_len, rows = y1 - y0;
        if (N > 0 && n == N) {
          for (std::size_t y = 0; y < rows; ++y, a += a_step, b += i_w) add_run<Wide>(a, b, N);
        } else if (cols_end - (b + (rows - 1) * i_w) >= 8) {
          add_runs_padded<Wide>(a, a_step, b, i_w, rows, n);
        } else {
          for (std::size_t y = 0; y < rows; ++y, a += a_step, b += i_w) add_run<Wide>(a, b, n);
        }
      }
      // The band's rows from their phase sums.
      T* orow = dst + o0 * out_w;
      const T* row = acc;
      if (st == 1) {
        for (std::size_t oy = o0; oy < o1; ++oy, orow += out_w, row += acc_len)
          std::memcpy(orow, row, out_w * sizeof(T));
      } else if (st == 2) {
        const std::size_t first = g.phase_at[g.phase_of_col0], second = g.phase_at[1 - g.phase_of_col0];
        for (std::size_t oy = o0; oy < o1; ++oy, orow += out_w, row += acc_len)
          interleave_row<Wide>(orow, row + first, row + second, out_w);
      } else {
        for (std::size_t oy = o0; oy < o1; ++oy, orow += out_w, row += acc_len)
          for (std::size_t ox = 0; ox < out_w; ++ox) {
            const std::size_t fx = ox + pad, r = fx % st;
            orow[ox] = row[g.phase_at[r] + fx / st - g.phase_lo[r]];
          }
      }
    }
  }
}

template <class T, std::size_t N>
void gather_image_any(const PlaneGather& g, const T* cols, T* out, T* acc) {
  gather_image_body<false, T, N>(g, cols, out, acc);
}

#if ONDREL_WIDE_X86
// The same additions at the full vector width.
template <std::size_t N>
ONDREL_WIDE_TARGET void gather_image_wide(const PlaneGather& g, const float* cols, float* out, float* acc) {
  gather_image_body<true, float, N>(g, cols, out, acc);
}
#endif

template <class T, std::size_t N>
void gather_image_n(const PlaneGather& g, const T* cols, T* out, T* acc) {
#if ONDREL_WIDE_X86
  if constexpr (std::is_same_v<T, float>)
    if (wide_vectors()) return gather_image_wide<N>(g, cols, out, acc);
#endif
  gather_image_any<T, N>(g, cols, out, acc);
}

// n zeros from p on.
template <class T>
void zero_product_any(T* p, std::size_t n) { std::fill(p, p + n, T{}); }
#if ONDREL_WIDE_X86
ONDREL_WIDE_TARGET void zero_product_wide(float* p, std::size_t n) { zero_row<true>(p, n); }
#endif
template <class T>
void zero_product(T* p, std::size_t n) {
#if ONDREL_WIDE_X86
  if constexpr (std::is_same_v<T, float>)
    if (wide_vectors()) return zero_product_wide(p, n);
#endif
  zero_product_any(p, n);
}

// The gather for runs mostly n long.
template <class T>
void gather_image(const PlaneGather& g, std::size_t n, const T* cols, T* out, T* acc) {
  switch (n) {
    case 4: return gather_image_n<T, 4>(g, cols, out, acc);
    case 8: return gather_image_n<T, 8>(g, cols, out, acc);
    case 16: return gather_image_n<T, 16>(g, cols, out, acc);
    default: return gather_image_n<T, 0>(g, cols, out, acc);
  }
}

// The phase sums of a band of output rows hold about this many elements.
constexpr std::size_t kBandElems = 4096;

Error negative_size() { return Error::bt(Error::msg("conv_transpose: the output size is negative")); }

// The float32/float64 2-D form (see the top of the file). `s`, `ks`: the
// strides of the input and the kernel; each task writes every element of its
// image's planes of `out`.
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
  // Each output row is gathered rather than scattered: its columns fall in
  // `stride` phases (full-frame column fx = ox + padding in phase fx % stride
  // at index fx / stride), each a contiguous run of sums to which a column
  // tap adds a contiguous run of its product row; the phases are then
  // interleaved into the row (with a unit stride the row is the one phase).
  const std::size_t st = q.stride;
  std::vector<std::size_t> phase_lo(st), phase_at(st + 1, 0);
  for (std::size_t r = 0; r < st; ++r) {
    // Indices v with padding <= v * stride + r < padding + out_w.
    const std::size_t lo = q.padding > r ? (q.padding - r + st - 1) / st : 0;
    const std::size_t hi = q.padding + out_w > r ? (q.padding + out_w - r + st - 1) / st : 0;
    phase_lo[r] = lo;
    phase_at[r + 1] = phase_at[r] + (hi > lo ? hi - lo : 0);
  }
  const std::size_t acc_len = phase_at[st];
  const std::size_t phase_of_col0 = q.padding % st;
  // The taps' runs in the kernel's order (src: the offset in an output
  // channel's taps of input row 0).
  std::vector<TapRun> runs;
  for (std::size_t ky = 0; ky < q.k_h; ++ky) {
    // Input rows y with 0 <= y * stride + off_y - padding < out_h.
    const std::size_t off_y = ky * q.dilation;
    const std::size_t y0 = off_y >= q.padding ? 0 : (q.padding - off_y + st - 1) / st;
    const std::size_t y1 = std::min(q.i_h, out_h + q.padding > off_y ? (out_h + q.padding - off_y + st - 1) / st : 0);
    if (y1 <= y0) continue;
    for (std::size_t kx = 0; kx < q.k_w; ++kx) {
      const std::size_t off = kx * q.dilation, r = off % st, shift = off / st;
      const std::size_t lo = std::max(phase_lo[r], shift);
      const std::size_t hi = std::min(phase_lo[r] + (phase_at[r + 1] - phase_at[r]), shift + q.i_w);
      if (hi > lo)
        runs.push_back({off_y, y0, y1, phase_at[r] + lo - phase_lo[r], (ky * q.k_w + kx) * in_plane + lo - shift,
                        hi - lo});
    }
  }
  // The longest runs (most of them: the others are cut by an edge).
  std::size_t longest = 0;
  for (const TapRun& t : runs) longest = std::max(longest, t.n);
  const std::size_t band = std::clamp<std::size_t>(kBandElems / std::max<std::size_t>(acc_len, 1), 1,
                                                   std::max<std::size_t>(out_h, 1));
  const PlaneGather gather{q.c_out, taps, in_plane, q.i_w, out_h, out_w, st, q.padding, acc_len, band,
                           phase_of_col0, phase_lo.data(), phase_at.data(), runs.data(), runs.size()};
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
    // The product added onto zeros (the BLAS's sums as with a fresh output;
    // the zeros stored here cost less than its own clearing).
    HostVec<T> cols = host_vec_uninit<T>(rows * in_plane);
    zero_product(cols.data(), cols.size());
    ONDREL_TRY((MatMul{1, rows, in_plane, q.c_in}.add_into<T>(std::span<const T>(kt), kl, xs, xl, cols.data())));
    HostVec<T> acc(band * acc_len + 8, T{});
    gather_image<T>(gather, longest, cols.data(), out + b * q.c_out * plane, acc.data());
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
