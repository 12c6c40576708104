// The library's call packs both operands chunk of the inner dimension after
// chunk and adds each chunk's kernel product onto C; on the kernel sets that
// offer their parts, every output keeps those bits however its rows and
// columns are cut into blocks (platform/blas.hpp). So the product is made of
// the parts directly:
//   - the activation (the library's B, 'N' form) is packed once, every chunk
//     in strips of whole column runs, on the threads, and shared by all;
//   - the threads claim blocks of weight rows (the library's A,
//     'T' form); a block's rows are dequantised for one chunk at a time, a
//     run of row_align rows into a small tile that stays in the first-level
//     cache, which the library's routine packs at once, and the kernel adds
//     the block's chunk onto its strip of C.
// Unlike the dequantised panels (dequantized_panels.cpp), no dequantised
// weight is written to memory and read back, and the activation is packed
// once instead of once per panel.
#include "quantized/dequantized_packing.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/panic.hpp"
#include "ondrel/quantized/blocks.hpp"
#include "platform/blas.hpp"
#include "quantized/simd_codes.hpp"

namespace ondrel::quantized {
namespace {

// Weight rows per block, at most: a block's packed chunk (kRowBlock x the
// chunk of the inner dimension) stays in the second-level cache while the
// kernel walks the shared packed activation chunk past it. Every block walks
// all of that chunk, so blocks are only made smaller (down to kRowBlockMin)
// to give every thread two of them. Where the edges fall changes no bit.
constexpr std::size_t kRowBlock = 256;
constexpr std::size_t kRowBlockMin = 64;
// Activation rows per strip of the shared packing.
constexpr std::size_t kColStrip = 64;

float* aligned64(float* p) {
  return p + (16 - reinterpret_cast<std::uintptr_t>(p) / sizeof(float) % 16) % 16;
}

// Asks for the blocks [b0, b1) of weight rows [r0, r1) ahead of their use.
template <class B>
void prefetch_rows(const B* w, std::size_t nb, std::size_t r0, std::size_t r1, std::size_t b0, std::size_t b1) {
  for (std::size_t r = r0; r < r1; ++r) {
    const char* first = reinterpret_cast<const char*>(w + r * nb + b0);
    const char* last = reinterpret_cast<const char*>(w + r * nb + b1);
    for (const char* at = first; at < last; at += 64) __builtin_prefetch(at);
    __builtin_prefetch(last - 1);
  }
}

// Packs weight rows [i0, i1) over inner indices [ls, ls + len) into out,
// dequantising run after run of `run` rows into tile. A block's rows lie
// a row of blocks apart, so the next run's blocks are asked for ahead (read
// one run at a time, the walk waited on memory for most of its time: at one
// thread, 512 activation rows, Q4_0 4096 x 4096, the dequantisation took
// 2093 perf samples over 40 calls against 19274 for the kernel).
template <class B>
void pack_weight_rows(const platform::BlasFloatPanels& p, const B* w, std::size_t nb, std::size_t i0,
                      std::size_t i1, std::size_t ls, std::size_t len, float* tile, float* out) {
  const std::size_t b0 = ls / 32, b1 = (ls + len + 31) / 32, stride = (b1 - b0) * 32;
  const std::size_t run = static_cast<std::size_t>(p.row_align);
  // The next chunk's blocks of the first run follow, for the last run.
  const std::size_t next_b1 = std::min(nb, b1 + (b1 - b0));
  for (std::size_t r0 = i0; r0 < i1; r0 += run) {
    const std::size_t r1 = std::min(i1, r0 + run);
    if (r1 < i1) prefetch_rows(w, nb, r1, std::min(i1, r1 + run), b0, b1);
    else if (b1 < nb) prefetch_rows(w, nb, i0, std::min(i1, i0 + run), b1, next_b1);
    for (std::size_t r = r0; r < r1; ++r) simd::scale_codes(w + r * nb + b0, b1 - b0, tile + (r - r0) * stride, true);
    p.pack_a_t(static_cast<long>(len), static_cast<long>(r1 - r0), tile + (ls - b0 * 32), static_cast<long>(stride),
               out + (r0 - i0) * len);
  }
}

template <class B>
void product(const platform::BlasFloatPanels& p, const B* w, std::size_t n, std::size_t k, const float* lhs,
             std::size_t m, float* y) {
  const std::size_t nb = k / 32;
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  std::size_t widest = 0;
  for (std::size_t ls = 0; ls < k;) {
    const std::size_t len = static_cast<std::size_t>(p.next_chunk(static_cast<long>(ls), static_cast<long>(k)));
    chunks.emplace_back(ls, len);
    widest = std::max(widest, len);
    ls += len;
  }
  constexpr std::size_t margin = platform::BlasFloatPanels::kLoadMargin;
  // The packed activation: chunk (ls, len) holds m x len values from ls * m.
  HostVec<float> b_store = host_vec_uninit<float>(m * k + 16 + margin);
  float* pk_b = aligned64(b_store.data());
  static_assert(kColStrip % 64 == 0);
  if (kColStrip % static_cast<std::size_t>(p.col_align) != 0) panic("qmatmul: activation strips off the panels");
  const std::size_t strips = (m + kColStrip - 1) / kColStrip;
  cpu::parallel_indices(chunks.size() * strips, [&](std::size_t t) {
    const auto [ls, len] = chunks[t / strips];
    const std::size_t j0 = t % strips * kColStrip, j1 = std::min(m, j0 + kColStrip);
    p.pack_b_n(static_cast<long>(len), static_cast<long>(j1 - j0), lhs + ls + j0 * k, static_cast<long>(k),
               pk_b + ls * m + j0 * len);
  });
  const std::size_t run = static_cast<std::size_t>(p.row_align);
  if (kRowBlockMin % run != 0 || kRowBlock % run != 0) panic("qmatmul: weight blocks off the panels");
  // A run of rows over whole blocks: at most 62 values past the chunk.
  const std::size_t tile_values = run * (widest + 64);
  const std::size_t threads = cpu::in_pool_job() ? 1 : std::max<std::size_t>(1, cpu::parallel_threads());
  const std::size_t even = ((n + 2 * threads - 1) / (2 * threads) + run - 1) / run * run;
  const std::size_t rows = std::clamp(even, kRowBlockMin, kRowBlock);
  cpu::parallel_indices((n + rows - 1) / rows, [&](std::size_t bi) {
    const std::size_t i0 = bi * rows, i1 = std::min(n, i0 + rows);
    HostVec<float> a_store = host_vec_uninit<float>(rows * widest + tile_values + 32 + margin);
    float* pk_a = aligned64(a_store.data());
    float* tile = aligned64(pk_a + rows * widest + margin);
    // C's strip starts at zero, as the library's call clears C for beta 0.
    for (std::size_t j = 0; j < m; ++j) std::fill(y + j * n + i0, y + j * n + i1, 0.0f);
    for (const auto& [ls, len] : chunks) {
      pack_weight_rows(p, w, nb, i0, i1, ls, len, tile, pk_a);
      p.kernel(static_cast<long>(i1 - i0), static_cast<long>(m), static_cast<long>(len), 1.0f, pk_a, pk_b + ls * m,
               y + i0, static_cast<long>(n));
    }
  });
}

}  // namespace

bool packed_dequantized_product(bool q4, const uint8_t* blocks, std::size_t n, std::size_t k, const float* lhs,
                                std::size_t m, float* y) {
  const platform::BlasFloatPanels* p = platform::blas_float_panels();
  if (p == nullptr || k % 32 != 0 || k == 0 || n == 0 || m == 0) return false;
  if (q4) product(*p, reinterpret_cast<const BlockQ4_0*>(blocks), n, k, lhs, m, y);
  else product(*p, reinterpret_cast<const BlockQ8_0*>(blocks), n, k, lhs, m, y);
  return true;
}

}  // namespace ondrel::quantized
