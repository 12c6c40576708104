// The CPU products of activations with a weight of n rows in one format:
// dst (m x n) = lhs (m x k) x W^T. Each activation row is quantised once
// into the weight's dot partner; every output is one dot product of one
// weight row with one activation row, so results never depend on how the
// rows are dealt out to threads.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "ondrel/cpu_backend/pool/barrier_pool.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/error.hpp"
#include "ondrel/result.hpp"
#include "quantized/ggml_traits.hpp"
#include "quantized/simd_tiles.hpp"

namespace ondrel::quantized {

// The calling thread's activation scratch, exclusively borrowed for one
// product and only ever grown.
class LhsScratch {
 public:
  explicit LhsScratch(std::size_t words);
  ~LhsScratch();
  LhsScratch(const LhsScratch&) = delete;
  LhsScratch& operator=(const LhsScratch&) = delete;
  uint64_t* data() const { return data_; }

 private:
  uint64_t* data_;
};

template <class T>
Status matmul(std::size_t m, std::size_t k, std::size_t n, std::size_t nb, std::size_t words,
              std::span<const float> lhs, std::span<const T> w, std::span<float> dst) {
  using G = Ggml<T>;
  using P = typename G::VecDot;
  LhsScratch scratch(words);
  if (words * sizeof(uint64_t) < m * nb * sizeof(P)) panic("qmatmul: scratch smaller than the activations");
  P* act = reinterpret_cast<P*>(scratch.data());
  if constexpr (G::kIsFloat) {
    if (lhs.size() != m * k) panic("qmatmul: unexpected lhs length " + std::to_string(lhs.size()));
  } else {
    if (lhs.size() < m * k) panic("qmatmul: lhs holds fewer than m x k values");
  }
  if (m == 0) return {};
  if (dst.size() < m * n) panic("qmatmul: output holds fewer than m x n values");
  if (w.size() < n * nb) panic("qmatmul: weight holds fewer than n rows");
  cpu::BarrierPool& pool = cpu::barrier_pool();
  const std::size_t groups = n / 4;
  // The thread count torch.set_num_threads asks for, at most the pool's
  // (one inside another job's share); the shares are the same whatever it is.
  const std::size_t parts =
      cpu::in_pool_job() ? 1 : std::clamp<std::size_t>(cpu::parallel_threads(), 1, pool.participants());
  const std::size_t chunk = (groups + parts - 1) / parts;
  auto quantise = [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r)
      G::partner_from_float(lhs.subspan(r * k, k), std::span<P>(act + r * nb, nb));
  };
  bool quantised = false;
  if constexpr (std::is_same_v<T, BlockQ8_0> || std::is_same_v<T, BlockQ4_0>) {
    // Several activation rows: the tiles, in blocks of kTileRows activation
    // rows by kTileCols weight rows that the threads claim one at a time.
    // The rows are quantised and laid out for the tiles in runs of pairs.
    // The calling thread's panel, only ever grown; the workers reach it
    // through this reference (a thread-local name would be their own).
    static thread_local simd::TilePanel held;
    simd::TilePanel& panel = held;
    if (m > 1 && k == 32 * nb && simd::tiles_enabled()) {
      simd::tile_panel_size(m, nb, panel);
      const std::size_t per = 2 * (((m + 1) / 2 + parts - 1) / parts);
      std::vector<char> fits(parts, 1);
      auto prepare = [&](std::size_t i) {
        const std::size_t r0 = std::min(m, i * per), r1 = std::min(m, r0 + per);
        quantise(r0, r1);
        if (r0 < r1) fits[i] = simd::tile_panel_rows(act, r0, r1, panel);
      };
      pool.execute_shares(prepare, parts, parts);
      quantised = true;
      if (std::all_of(fits.begin(), fits.end(), [](char f) { return f != 0; })) {
        const std::size_t kTileRows = simd::tile_rows();
        constexpr std::size_t kTileCols = 64;
        const std::size_t cols = (n + kTileCols - 1) / kTileCols;
        auto job = [&](std::size_t i) {
          const std::size_t r0 = i / cols * kTileRows, j0 = i % cols * kTileCols;
          simd::tile_product(w.data(), panel, r0, std::min(m, r0 + kTileRows), j0, std::min(n, j0 + kTileCols),
                             dst.data(), n);
        };
        if (cols > 0) pool.execute_shares(job, (m + kTileRows - 1) / kTileRows * cols, parts);
        return {};
      }
    }
  }
  if (!quantised) {
    if constexpr (G::kIsFloat) G::partner_from_float(lhs, std::span<P>(act, m * k));
    else quantise(0, m);
  }
  auto row = [&](std::size_t j) { return w.subspan(j * nb, nb); };
  // Each thread takes a run of groups of four weight rows; every group meets
  // a run of activation rows while it stays in cache.
  constexpr std::size_t kRowRun = 64;
  auto job = [&](std::size_t i) {
    const std::size_t start = i * chunk;
    if (chunk == 0 || start >= groups) return;
    const std::size_t end = std::min(start + chunk, groups);
    for (std::size_t r0 = 0; r0 < m; r0 += kRowRun)
      for (std::size_t g = start; g < end; ++g)
        for (std::size_t r = r0; r < std::min(m, r0 + kRowRun); ++r) {
          const auto four =
              G::dot4(k, row(4 * g), row(4 * g + 1), row(4 * g + 2), row(4 * g + 3), std::span<const P>(act + r * nb, nb));
          std::copy(four.begin(), four.end(), dst.data() + r * n + 4 * g);
        }
  };
  pool.execute_shares(job, parts, parts);
  const std::size_t first = 4 * groups, tail = n - first;
  for (std::size_t r = 0; r < m; ++r) {
    const std::span<const P> a(act + r * nb, nb);
    float* y = dst.data() + r * n;
    if (tail >= 2) {
      if constexpr (G::kIsFloat) {
        const auto two = G::dot2(k, row(first), row(first + 1), a);
        y[first] = two.first;
        y[first + 1] = two.second;
      } else {
        y[first] = G::dot(k, row(first), a);
        y[first + 1] = G::dot(k, row(first + 1), a);
      }
    }
    if (tail % 2 == 1) y[n - 1] = G::dot(k, row(n - 1), a);
  }
  return {};
}

// f16 activations and results, on the calling thread, one row at a time.
template <class T>
Status matmul_f16(std::size_t m, std::size_t k, std::size_t n, std::span<const f16> lhs, std::span<const T> w,
                  std::span<f16> dst) {
  using G = Ggml<T>;
  using P = typename G::VecDot;
  if (lhs.size() != m * k)
    return Error::bt(Error::msg("unexpected lhs length " + std::to_string(lhs.size()) + " (" + std::to_string(m) + ", " +
                                std::to_string(k) + ", " + std::to_string(n) + ")"));
  const std::size_t nb = (k + Ggml<P>::kBlock - 1) / Ggml<P>::kBlock;
  std::vector<P> act(m * nb, P{});
  std::vector<float> tmp(k);
  for (std::size_t i = 0; i < m; ++i) {
    cpu::f16_to_float(std::span<const uint16_t>(raw(lhs.data()) + i * k, k), tmp);
    G::partner_from_float(tmp, std::span<P>(act.data() + i * nb, nb));
  }
  if (n == 0) return {};
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      if (j * nb + nb > w.size() || i * n + j >= dst.size()) panic("qmatmul f16: index out of range");
      const float v = G::dot(k, w.subspan(j * nb, nb), std::span<const P>(act.data() + i * nb, nb));
      dst[i * n + j] = f16::from_bits(fbits::f32_to_f16(v));
    }
  return {};
}

}  // namespace ondrel::quantized
