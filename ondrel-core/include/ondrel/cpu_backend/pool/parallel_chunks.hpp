// Data-parallel loops over large element ranges on the barrier worker pool.
//
// A range of n elements is cut into a fixed grid of chunks whose size depends
// only on n and the kind of work (never on the thread count), and each chunk
// is computed by one share with the same code the serial path runs.
// Element-wise work therefore gives the same bits for every thread count.
// Ranges of fewer than two chunks, calls made from inside a pool job, and a
// thread count of one stay on the calling thread.
#pragma once
#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "ondrel/cpu_backend/pool/barrier_pool.hpp"

namespace ondrel::cpu {

// Elements per chunk of a row walk (parallel_rows); a multiple of every
// vector width, so only the last chunk of a range holds a partial vector, as
// in the serial walk.
inline constexpr std::size_t kChunkElems = std::size_t{1} << 16;
// Row walks with fewer elements run on the calling thread. Measured with
// bench/parallel_threshold_bench.cpp (8 threads, loaded machine): at 128K
// elements (two chunks) copy, fill, add and exp split ran at 0.97-1.02x the
// serial time, at 256K at 0.54-0.90x, and lower from there on.
inline constexpr std::size_t kParallelMinElems = std::size_t{1} << 18;

// Grains: the elements one piece of each kind of work holds, so that a piece
// is worth handing to a worker. bench/parallel_threshold_bench.cpp measures
// the time per float32 element of each kind on one thread and the hand-off
// of a job to workers that have parked since the last one (3.6 us on a quiet
// moment of this 8-processor machine, 70-130 us when it is loaded); a piece
// is worth its hand-off when it holds about twice a 10 us hand-off of work,
// rounded up to a power of two (so a multiple of every vector width, and the
// grid still depends only on the sizes: each kernel passes a fixed kind).
// Measured: copy 0.14 ns per element, add 0.36, exp 0.30, tanh 0.55, erf
// 0.68, a blocked sum 0.09.
// Copies, fills and casts.
inline constexpr std::size_t kGrainCopy = std::size_t{1} << 17;
// Plain element-wise maps: add, multiply, compare, select, the optimiser's
// updates.
inline constexpr std::size_t kGrainPlain = std::size_t{1} << 16;
// exp, log, the logistic and silu.
inline constexpr std::size_t kGrainExp = std::size_t{1} << 16;
// tanh, sin, cos, erf, the two gelus, powers.
inline constexpr std::size_t kGrainTranscendental = std::size_t{1} << 15;
// Sums (blocks of a row or columns of a reduction).
inline constexpr std::size_t kGrainReduction = std::size_t{1} << 18;

// A range is split from two pieces of its grain on.
constexpr std::size_t split_min(std::size_t grain) { return 2 * grain; }

// Threads used for parallel work, the calling thread included: the count set
// by set_parallel_threads, else the pool's participants.
std::size_t parallel_threads();
// Sets the count (at least 1; capped at the pool's participants when used).
void set_parallel_threads(std::size_t n);
// True while the current thread runs a share of a pool job.
bool in_pool_job();
// Sets whether the current thread counts as running a pool job; returns the
// previous state.
bool mark_pool_job(bool in_job);

// Keeps the work started in its scope on the current thread (for the tasks
// of other parallel loops, whose threads are already busy).
struct SerialScope {
  SerialScope() : was_(mark_pool_job(true)) {}
  ~SerialScope() { mark_pool_job(was_); }
  SerialScope(const SerialScope&) = delete;
  SerialScope& operator=(const SerialScope&) = delete;

 private:
  bool was_;
};

// Runs f(i) for every i in [0, count) on the pool, each index one share.
// Serial when count < 2, inside a job or with one thread; either way f runs
// as a share of a job (in_pool_job() is true), whatever the thread count.
template <class F>
void parallel_indices(std::size_t count, F&& f) {
  const std::size_t threads = parallel_threads();
  if (count < 2 || threads < 2 || in_pool_job()) {
    SerialScope serial;
    for (std::size_t i = 0; i < count; ++i) f(i);
    return;
  }
  auto job = [&](std::size_t i) { f(i); };
  barrier_pool().execute_shares(job, count, threads);
}

// Runs f(begin, end) over the fixed grid of [0, n) in chunks of `grain`
// elements (one of the kGrain kinds); serial (one call f(0, n)) below two
// chunks.
template <class F>
void parallel_chunks(std::size_t n, F&& f, std::size_t grain = kGrainPlain) {
  const std::size_t chunk = grain < 1024 ? 1024 : grain;
  if (n < split_min(chunk) || parallel_threads() < 2 || in_pool_job()) {
    f(std::size_t{0}, n);
    return;
  }
  const std::size_t chunks = (n + chunk - 1) / chunk;
  parallel_indices(chunks, [&](std::size_t c) {
    const std::size_t b = c * chunk;
    const std::size_t e = b + chunk < n ? b + chunk : n;
    f(b, e);
  });
}

// Runs f(first, end) over the fixed grid of [0, rows) for rows of row_len
// elements each: chunks of whole rows holding about kChunkElems elements.
// Serial (one call f(0, rows)) below the threshold.
template <class F>
void parallel_rows(std::size_t rows, std::size_t row_len, F&& f) {
  const std::size_t per = row_len >= kChunkElems ? 1 : (row_len == 0 ? rows : kChunkElems / row_len);
  if (rows < 2 || per == 0 || rows * row_len < kParallelMinElems || parallel_threads() < 2 || in_pool_job()) {
    f(std::size_t{0}, rows);
    return;
  }
  const std::size_t chunks = (rows + per - 1) / per;
  parallel_indices(chunks, [&](std::size_t c) {
    const std::size_t b = c * per;
    f(b, b + per < rows ? b + per : rows);
  });
}

// Walks K views of the same sizes row by row, a row being the innermost
// dimension: f(row, offsets) for every row in row-major order of the sizes,
// where offsets[j] is the storage offset of the row's first element in view
// j. Rows are split over the fixed grid of parallel_rows, counting `unit`
// elements for every position of a row. A rank of zero is one row of one
// position.
template <std::size_t K, class F>
void parallel_strided_rows(std::span<const std::size_t> dims,
                           const std::array<const std::size_t*, K>& strides,
                           const std::array<std::size_t, K>& starts, F&& f, std::size_t unit = 1) {
  const std::size_t rank = dims.size();
  const std::size_t row_len = rank == 0 ? 1 : dims[rank - 1];
  std::size_t rows = 1;
  for (std::size_t d = 0; d + 1 < rank; ++d) rows *= dims[d];
  if (row_len == 0 || rows == 0) return;
  parallel_rows(rows, row_len * unit, [&](std::size_t first, std::size_t end) {
    const std::size_t outer = rank == 0 ? 0 : rank - 1;
    // Coordinates of row `first` over the outer dimensions.
    std::array<std::size_t, 16> small{};
    std::vector<std::size_t> large;
    std::size_t* pos = small.data();
    if (outer > small.size()) {
      large.assign(outer, 0);
      pos = large.data();
    }
    std::array<std::size_t, K> off = starts;
    std::size_t r = first;
    for (std::size_t d = outer; d-- > 0;) {
      pos[d] = r % dims[d];
      r /= dims[d];
      for (std::size_t j = 0; j < K; ++j) off[j] += pos[d] * strides[j][d];
    }
    for (std::size_t row = first; row < end; ++row) {
      f(row, off);
      for (std::size_t d = outer; d-- > 0;) {
        if (++pos[d] < dims[d]) {
          for (std::size_t j = 0; j < K; ++j) off[j] += strides[j][d];
          break;
        }
        for (std::size_t j = 0; j < K; ++j) off[j] -= (dims[d] - 1) * strides[j][d];
        pos[d] = 0;
      }
    }
  });
}

}  // namespace ondrel::cpu
