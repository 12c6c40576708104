// The general CPU 2-D convolution: the output positions of all images in
// tiles; each tile unfolds its windows from the input's rows (or from a
// copy of its planes with the padding laid out as zeros) into a patch and
// multiplies the flattened kernel by it. Tiles run on the data-parallel
// pool; every tile writes only its own output positions.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "ondrel/cpu_backend/convolution/convolution.hpp"
#include "ondrel/cpu_backend/memory/kernel_vec.hpp"
#include "ondrel/cpu_backend/products/matmul.hpp"
#include "ondrel/thread_pool.hpp"

namespace ondrel::cpu_backend {

namespace {
// A tile holds at most kTile output positions, and fewer when its patch
// would pass kPatchElems elements (long kernels, such as a weight gradient's).
constexpr std::size_t kTile = 512;
constexpr std::size_t kPatchElems = std::size_t{1} << 21;

// The columns of one kernel column tap kw: the output columns ox with
// 0 <= ox * stride + kw * dilation - padding < w_in form the run [lo, hi),
// and dx is the input column of output column 0.
struct TapColumns {
  int64_t lo, hi, dx;
};

TapColumns tap_columns(const ParamsConv2D& p, std::size_t kw) {
  const int64_t w_in = static_cast<int64_t>(p.w_in), st = static_cast<int64_t>(p.stride);
  const int64_t dx = static_cast<int64_t>(kw * p.dilation) - static_cast<int64_t>(p.padding);
  auto first_at_least = [&](int64_t v) {  // smallest ox with ox * st + dx >= v
    const int64_t num = v - dx;
    return num <= 0 ? int64_t{0} : (num + st - 1) / st;
  };
  const int64_t lo = first_at_least(0);
  return {lo, std::max(lo, first_at_least(w_in)), dx};
}

// A run of a tile's output positions within one output row of one image:
// columns [ox0, ox0 + n) of row oy of image b, at offset j of the tile.
struct RowRun {
  std::size_t b, oy, ox0, n, j;
};

// The columns of a run that one kernel column tap reads: `before` zeros (the
// left padding), then `count` input columns from column `first` on, then
// zeros to the run's end.
struct RunTap {
  std::size_t before, count;
  int64_t first;
};

RunTap run_tap(const RowRun& r, const TapColumns& tc, int64_t st) {
  const int64_t ox0 = static_cast<int64_t>(r.ox0), ox1 = ox0 + static_cast<int64_t>(r.n);
  const int64_t lo = tc.lo < ox0 ? ox0 : tc.lo > ox1 ? ox1 : tc.lo;
  const int64_t hi = tc.hi < lo ? lo : tc.hi > ox1 ? ox1 : tc.hi;
  return {static_cast<std::size_t>(lo - ox0), static_cast<std::size_t>(hi - lo), lo * st + tc.dx};
}

// One patch row segment of n positions: the tap read from input row `row`
// (null when the tap falls in the padding); taps in the padding are zeros.
// Output rows of unit stride read runs of the input row, copied whole when
// the input's columns are adjacent.
template <class T>
void unfold_run(std::size_t n, const RunTap& rt, const T* row, int64_t st, std::size_t s3, T* dst) {
  if (!row) {
    std::fill(dst, dst + n, T{});
    return;
  }
  T* d = dst;
  for (std::size_t i = 0; i < rt.before; ++i) *d++ = T{};
  if (rt.count == 0) {
  } else if (st == 1 && s3 == 1) {
    const T* src = row + rt.first;
    if (rt.count > 16) {
      std::memcpy(d, src, rt.count * sizeof(T));
      d += rt.count;
    } else {
      for (std::size_t i = 0; i < rt.count; ++i) *d++ = src[i];
    }
  } else {
    const std::size_t step = static_cast<std::size_t>(st) * s3;
    const T* src = row + static_cast<std::size_t>(rt.first) * s3;
    for (std::size_t i = 0; i < rt.count; ++i) *d++ = src[i * step];
  }
  while (d < dst + n) *d++ = T{};
}

// Whether the tiles read their windows from a copy of the input whose
// planes carry the padding as zeros (every window then lies inside its
// plane): when the output rows are short (a weight gradient's few output
// columns, a small strided layer's rows) or strided, where copying each run
// from the input itself would spend more on the run's edges and steps than
// on its elements.
bool reads_padded_planes(const ParamsConv2D& p, std::size_t out_w) { return p.stride > 1 || out_w < 12; }

// Whether the compiler has __builtin_shufflevector (the even lanes of two
// vectors in one instruction).
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12)
#define ONDREL_EVEN_LANES 1
#else
#define ONDREL_EVEN_LANES 0
#endif

// Spare elements after the last plane: a straight-line copy of N columns
// Step apart loads N * Step elements from its first (N <= 16, Step <= 2).
constexpr std::size_t kPlaneSlack = 32;

// n adjacent elements copied in straight-line groups of eight: a plane's
// rows are short, and a call to memmove would cost more than the copy.
template <class T>
void copy_short_row(const T* src, std::size_t n, T* dst) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) std::memcpy(dst + i, src + i, 8 * sizeof(T));
  for (; i < n; ++i) dst[i] = src[i];
}

// The input as [image][channel][row][column] planes of h_in + 2 padding rows
// and w_in + 2 padding columns, zeros around the input's own elements.
template <class T>
Result<HostVec<T>> padded_planes(const ParamsConv2D& p, const T* idata, std::size_t s0, std::size_t s1, std::size_t s2,
                                 std::size_t s3) {
  const std::size_t hp = p.h_in + 2 * p.padding, wp = p.w_in + 2 * p.padding, plane = hp * wp;
  HostVec<T> planes = host_vec_uninit<T>(p.b_size * p.c_in * plane + kPlaneSlack);
  std::fill(planes.end() - kPlaneSlack, planes.end(), T{});
  T* base = planes.data();
  Status st = parallel_for(p.b_size * p.c_in, [&](std::size_t bc) -> Status {
    const T* src = idata + (bc / p.c_in) * s0 + (bc % p.c_in) * s1;
    T* dst = base + bc * plane;
    std::fill(dst, dst + p.padding * wp, T{});
    T* d = dst + p.padding * wp;
    for (std::size_t y = 0; y < p.h_in; ++y, d += wp) {
      if (p.padding == 1) {
        d[0] = T{};
        d[wp - 1] = T{};
      } else {
        std::fill(d, d + p.padding, T{});
        std::fill(d + p.padding + p.w_in, d + wp, T{});
      }
      const T* row = src + y * s2;
      if (s3 == 1) copy_short_row(row, p.w_in, d + p.padding);
      else
        for (std::size_t x = 0; x < p.w_in; ++x) d[p.padding + x] = row[x * s3];
    }
    std::fill(d, dst + plane, T{});
    return {};
  });
  if (!st.ok()) return std::move(st).error();
  return planes;
}

// A run of a tile's output positions read from the padded planes: n patch
// columns from column j on, the first read at `src` (from the channel's
// plane of image 0, at kernel tap (0, 0)), the next ones `stride` apart.
struct PlaneRun {
  std::size_t src, j, n;
};

// One patch row of one channel and tap from its runs; `from` is the
// channel's plane of image 0 moved by the tap's offset.
template <class T>
using RunCopy = void (*)(const T* from, const PlaneRun* runs, std::size_t count, std::size_t stride, T* row);

template <class T>
void copy_plane_runs(const T* from, const PlaneRun* runs, std::size_t count, std::size_t stride, T* row) {
  for (std::size_t r = 0; r < count; ++r) {
    const T* s = from + runs[r].src;
    T* d = row + runs[r].j;
    for (std::size_t i = 0, n = runs[r].n; i < n; ++i) d[i] = s[i * stride];
  }
}

// The same for runs all of N columns read Step apart: straight-line copies.
template <class T, std::size_t N, std::size_t Step>
void copy_plane_runs_of(const T* from, const PlaneRun* runs, std::size_t count, std::size_t, T* row) {
  for (std::size_t r = 0; r < count; ++r) {
    const T* s = from + runs[r].src;
    T* d = row + runs[r].j;
#if ONDREL_EVEN_LANES
    if constexpr (std::is_same_v<T, float> && Step == 2 && N % 4 == 0) {
      // Four columns from each eight loaded elements, the even lanes. (The
      // planes end in kPlaneSlack spare elements: the last load may pass
      // the last column read.)
      using Lanes = float __attribute__((vector_size(16)));
      for (std::size_t i = 0; i < N; i += 4) {
        Lanes lo, hi;
        std::memcpy(&lo, s + 2 * i, sizeof lo);
        std::memcpy(&hi, s + 2 * i + 4, sizeof hi);
        const Lanes even = __builtin_shufflevector(lo, hi, 0, 2, 4, 6);
        std::memcpy(d + i, &even, sizeof even);
      }
      continue;
    }
#endif
    if constexpr (Step == 1) {
      // Adjacent columns: one straight copy.
      std::memcpy(d, s, N * sizeof(T));
      continue;
    }
    // Gathered in a local array first: the reads and the writes cannot
    // overlap, so they go as whole vectors.
    T v[N];
    for (std::size_t i = 0; i < N; ++i) v[i] = s[i * Step];
    std::memcpy(d, v, sizeof v);
  }
}

template <class T, std::size_t Step>
RunCopy<T> run_copy_of_step(std::size_t n) {
  switch (n) {
    case 3: return copy_plane_runs_of<T, 3, Step>;  // a 3-wide kernel's weight gradient
    case 4: return copy_plane_runs_of<T, 4, Step>;
    case 8: return copy_plane_runs_of<T, 8, Step>;
    case 16: return copy_plane_runs_of<T, 16, Step>;
    default: return copy_plane_runs<T>;
  }
}

// The copy for a tile's runs: a straight-line one when they are all n long
// (n of 0 when they are not) and read with a unit or double stride.
template <class T>
RunCopy<T> run_copy(std::size_t n, std::size_t stride) {
  if (stride == 1) return run_copy_of_step<T, 1>(n);
  if (stride == 2) return run_copy_of_step<T, 2>(n);
  return copy_plane_runs<T>;
}

// The convolution itself stays in this namespace: its lambdas capture the
// types above, which would otherwise become members of closures with external
// linkage.
template <class T>
Result<HostVec<T>> tiled(const ParamsConv2D& p, std::span<const T> inp, const Layout& inp_l, std::span<const T> k,
                         const Layout& k_l, std::optional<OutWindow> window) {
  const auto& sv = inp_l.stride();
  if (sv.size() != 4) return Error::bt(Error(Error::RankMismatch{4, sv.size(), Shape(std::vector<std::size_t>(sv))}));
  const auto [s0, s1, s2, s3] = std::array<std::size_t, 4>{sv[0], sv[1], sv[2], sv[3]};
  const auto [ks0, ks1, ks2, ks3] = ONDREL_TRY(dims4(k_l.stride()));
  const T* idata = inp.data() + inp_l.start_offset();
  const T* kdata = k.data() + k_l.start_offset();
  const auto dims = ONDREL_TRY(p.out_dims());
  if (window && (window->rows > dims[2] || window->cols > dims[3]))
    return Error::bt(Error::msg("conv2d: the output window passes the output"));
  // The output planes as computed: the whole planes or their window.
  const std::size_t out_h = window ? window->rows : dims[2], out_w = window ? window->cols : dims[3];
  const std::size_t total = out_h * out_w;
  const std::size_t taps = p.h_k * p.w_k, k_size = p.c_in * taps;
  // Every element is written: each tile copies its positions of every channel.
  HostVec<T> out = host_vec_uninit<T>(p.b_size * p.c_out * total);

  // The kernel as a row-major (c_out, channel * kernel row * kernel column)
  // matrix, the order of the patch rows.
  HostVec<T> kflat = host_vec_uninit<T>(p.c_out * k_size);
  for (std::size_t co = 0; co < p.c_out; ++co)
    for (std::size_t ci = 0; ci < p.c_in; ++ci)
      for (std::size_t kh = 0; kh < p.h_k; ++kh)
        for (std::size_t kw = 0; kw < p.w_k; ++kw)
          kflat[(co * p.c_in + ci) * taps + kh * p.w_k + kw] = kdata[co * ks0 + ci * ks1 + kh * ks2 + kw * ks3];
  const Layout kl = Layout::contiguous(Shape({p.c_out, k_size}));
  T* outp = out.data();

  // The output positions of all images in one sequence, cut into tiles of
  // `cols` positions (a tile may span images); the tile width depends on the
  // sizes alone, so every output element comes from the same product
  // whatever the thread count.
  const std::size_t all = p.b_size * total;
  const std::size_t cols = std::clamp<std::size_t>(kPatchElems / std::max<std::size_t>(k_size, 1), 1, kTile);
  const std::size_t num_tiles = (all + cols - 1) / cols;
  // The (image, first position, count) runs of tile t.
  auto runs = [&](std::size_t t, auto&& fn) {
    for (std::size_t g = t * cols, end = std::min(all, g + cols), j = 0; g < end;) {
      const std::size_t b = g / total, pos = g % total, n = std::min(end - g, total - pos);
      fn(b, pos, n, j);
      g += n;
      j += n;
    }
  };
  std::vector<TapColumns> tap_cols(p.w_k);
  for (std::size_t kw = 0; kw < p.w_k; ++kw) tap_cols[kw] = tap_columns(p, kw);
  std::optional<HostVec<T>> staged;
  if (reads_padded_planes(p, out_w)) staged = ONDREL_TRY(padded_planes<T>(p, idata, s0, s1, s2, s3));
  Status st = parallel_for(num_tiles, [&](std::size_t t) -> Status {
    const std::size_t size = std::min(all, (t + 1) * cols) - t * cols;
    // The patch is a row-major (k_size, size) matrix: one row per channel
    // and tap, read from the input's rows.
    HostVec<T> patch = host_vec_uninit<T>(k_size * size);
    std::vector<RowRun> row_runs;
    runs(t, [&](std::size_t b, std::size_t pos, std::size_t n, std::size_t j) {
      for (std::size_t end = pos + n; pos < end;) {
        const std::size_t oy = pos / out_w, ox0 = pos % out_w, m = std::min(out_w - ox0, end - pos);
        row_runs.push_back({b, oy, ox0, m, j});
        pos += m;
        j += m;
      }
    });
    if (staged) {
      const std::size_t wp = p.w_in + 2 * p.padding, plane = (p.h_in + 2 * p.padding) * wp;
      std::vector<PlaneRun> plane_runs(row_runs.size());
      std::size_t same = row_runs.empty() ? 0 : row_runs[0].n;
      for (std::size_t r = 0; r < row_runs.size(); ++r) {
        const RowRun& run = row_runs[r];
        plane_runs[r] = {run.b * p.c_in * plane + run.oy * p.stride * wp + run.ox0 * p.stride, run.j, run.n};
        if (run.n != same) same = 0;
      }
      const RunCopy<T> copy = run_copy<T>(same, p.stride);
      for (std::size_t ci = 0; ci < p.c_in; ++ci) {
        const T* channel = staged->data() + ci * plane;
        for (std::size_t kh = 0; kh < p.h_k; ++kh)
          for (std::size_t kw = 0; kw < p.w_k; ++kw)
            copy(channel + (kh * wp + kw) * p.dilation, plane_runs.data(), plane_runs.size(), p.stride,
                 patch.data() + (ci * taps + kh * p.w_k + kw) * size);
      }
    } else {
      // Each run's columns by kernel column tap, the same for every channel
      // and kernel row.
      std::vector<RunTap> run_taps(row_runs.size() * p.w_k);
      for (std::size_t r = 0; r < row_runs.size(); ++r)
        for (std::size_t kw = 0; kw < p.w_k; ++kw)
          run_taps[r * p.w_k + kw] = run_tap(row_runs[r], tap_cols[kw], static_cast<int64_t>(p.stride));
      for (std::size_t ci = 0; ci < p.c_in; ++ci)
        for (std::size_t kh = 0; kh < p.h_k; ++kh) {
          const int64_t dy = static_cast<int64_t>(kh * p.dilation) - static_cast<int64_t>(p.padding);
          T* rows = patch.data() + (ci * taps + kh * p.w_k) * size;
          for (std::size_t r = 0; r < row_runs.size(); ++r) {
            const RowRun& run = row_runs[r];
            const int64_t iy = static_cast<int64_t>(run.oy * p.stride) + dy;
            const T* in_row = iy < 0 || iy >= static_cast<int64_t>(p.h_in)
                                  ? nullptr
                                  : idata + run.b * s0 + ci * s1 + static_cast<std::size_t>(iy) * s2;
            for (std::size_t kw = 0; kw < p.w_k; ++kw)
              unfold_run(run.n, run_taps[r * p.w_k + kw], in_row, static_cast<int64_t>(p.stride), s3,
                         rows + kw * size + run.j);
          }
        }
    }
    const Layout pl = Layout::contiguous(Shape({k_size, size}));
    HostVec<T> prod = ONDREL_TRY((MatMul{1, p.c_out, size, k_size}.f<T>(std::span<const T>(kflat), kl,
                                                                        std::span<const T>(patch), pl)));
    runs(t, [&](std::size_t b, std::size_t pos, std::size_t n, std::size_t j) {
      for (std::size_t co = 0; co < p.c_out; ++co)
        std::copy_n(prod.begin() + co * size + j, n, outp + (b * p.c_out + co) * total + pos);
    });
    return {};
  });
  if (!st.ok()) return std::move(st).error();
  return out;
}
}  // namespace

template <class T>
Result<HostVec<T>> conv2d_tiled(const ParamsConv2D& p, std::span<const T> inp, const Layout& inp_l,
                                std::span<const T> k, const Layout& k_l, std::optional<OutWindow> window) {
  return tiled<T>(p, inp, inp_l, k, k_l, window);
}

#define ONDREL_INSTANTIATE(T)                                                                          \
  template Result<HostVec<T>> conv2d_tiled<T>(const ParamsConv2D&, std::span<const T>, const Layout&, \
                                              std::span<const T>, const Layout&, std::optional<OutWindow>);
ONDREL_ELEMENT_TYPES(ONDREL_INSTANTIATE)
#undef ONDREL_INSTANTIATE

}  // namespace ondrel::cpu_backend
