// Batched matrix products of host buffers through the platform BLAS.
#pragma once
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "ondrel/cpu_backend/memory/host_vec.hpp"

#include "ondrel/dtype.hpp"
#include "ondrel/layout.hpp"
#include "ondrel/result.hpp"

namespace ondrel::cpu_backend {

// The starting values of a product's output: fill(ctx, i, r0, rows, c0, cols)
// writes rows [r0, r0 + rows) and columns [c0, c0 + cols) of matrix i of
// the row-major [b, m, n] output. Called once per BLAS call, for the region
// that call adds into, just before it (so on the thread that runs it and
// while that region is about to be read).
struct OutputSeed {
  void (*fill)(const void* ctx, std::size_t i, std::size_t r0, std::size_t rows, std::size_t c0, std::size_t cols);
  const void* ctx;
};

// b products of an (m x k) left matrix by a (k x n) right matrix.
struct MatMul {
  std::size_t b = 0, m = 0, n = 0, k = 0;

  // The distance between consecutive matrices of the batch, left then
  // right, or the striding error.
  Result<std::pair<std::size_t, std::size_t>> ab_skip(const Layout& lhs_l,
                                                      const Layout& rhs_l) const;
  // The striding refusal naming both layouts and the sizes.
  Error striding_error(const Layout& lhs_l, const Layout& rhs_l, const char* msg) const;

  // A new row-major [b, m, n] vector.  F32 and F64 are computed, one BLAS
  // call per matrix; operands are never copied: each must be row-major or a
  // transposed row-major matrix, else the striding error.  F16 and the other
  // element types are refused after the layout checks.
  template <class T>
  Result<HostVec<T>> f(std::span<const T> lhs, const Layout& lhs_l, std::span<const T> rhs,
                           const Layout& rhs_l) const;

  // F32 and F64 only: adds the products into `out`, a row-major [b, m, n]
  // buffer of the caller's (the BLAS with beta = 1, on the same grid of
  // blocks as f). With a seed, `out` starts unwritten and every region gets
  // its starting values from the seed right before its product is added.
  // Operands and refusals as f's.
  template <class T>
  Status add_into(std::span<const T> lhs, const Layout& lhs_l, std::span<const T> rhs, const Layout& rhs_l,
                  T* out, const OutputSeed* seed = nullptr) const;

 private:
  template <class T>
  Status run(std::span<const T> lhs, const Layout& lhs_l, std::span<const T> rhs, const Layout& rhs_l, T* out,
             T beta, const OutputSeed* seed = nullptr) const;
};

// True where a float product's grid of output blocks is known to give every
// element the bits of one whole call: OpenBLAS's SkylakeX kernels (and the
// Cooperlake set built on them) step through the inner dimension in chunks
// that depend on its size alone and sum each output element of a chunk in
// one chain whatever its place in the packed panels, so cutting the output
// into rows and columns changes no sum (measured bit for bit on random
// shapes, transposes and blocks, written and added onto a buffer; their
// double kernels and the Haswell set's float kernels do not keep the bits).
// Settled by the first product, after the library's core is chosen (call
// platform::blas_on_calling_thread first).
bool float_blocks_keep_call_bits();

}  // namespace ondrel::cpu_backend
