/*
 * Multiplies batches of matrices on the CPU for float and double by handing each pair to a
 * column-major BLAS. The strides of both layouts decide whether the operands can be used in place:
 * one step finds the distance between consecutive batch matrices, the next turns the last two
 * strides into a transpose flag and a leading dimension. Layouts that fit neither form come back
 * as a striding error, since nothing is repacked here. The result is a new dense row-major vector
 * of b * m * n elements, and a process-wide lock covers the BLAS calls.
 */
#include "ondrel/cpu_backend/matmul.hpp"

#include <climits>
#include <mutex>
#include <string>

#include "platform/blas.hpp"
#include "ondrel/cpu_backend/kernel_vec.hpp"

namespace ondrel::cpu_backend {
namespace {

// What the BLAS needs to know about one operand, read off its last two strides.
struct Operand {
  char trans;
  int ld;
};

// The BLAS takes its sizes and leading dimensions as int, so a larger value would be cut off by
// the casts.
bool fits_int(std::size_t v) { return v <= static_cast<std::size_t>(INT_MAX); }

// The serial BLAS keeps its work buffers in process-wide state: two calls at
// once (tasks of a parallel loop) corrupt each other's results.
std::mutex g_blas_mutex;

}  // namespace

// Both layouts and the four sizes travel with the message, whichever operand was refused.
Error MatMul::striding_error(const Layout& lhs_l, const Layout& rhs_l, const char* msg) const {
  return Error::bt(Error::MatMulStriding{std::make_shared<const MatMulUnexpectedStriding>(
      MatMulUnexpectedStriding{lhs_l, rhs_l, {b, m, n, k}, msg})});
}

// Gives the step in elements from one batch matrix to the next, for each operand. Two batch
// dimensions have to collapse into a single step, because f walks the batch with one counter.
Result<std::pair<std::size_t, std::size_t>> MatMul::ab_skip(const Layout& lhs_l,
                                                            const Layout& rhs_l) const {
  const auto& ls = lhs_l.stride();
  const auto& rs = rhs_l.stride();
  const std::size_t rank = ls.size();
  if (rank < 2 || rs.size() < rank) panic("matmul: operand layouts of unexpected rank");
  switch (rank) {
    // There is no batch stride to read at rank 2, so the size of one dense matrix is used.
    case 2:
      return std::pair{m * k, n * k};
    case 3:
      return std::pair{ls[0], rs[0]};
    case 4: {
      auto skip = [](const std::vector<std::size_t>& st, std::span<const std::size_t> dims,
                     std::size_t* out) {
        const std::size_t s0 = st[0], s1 = st[1], d0 = dims[0], d1 = dims[1];
        // Dims [2, 3, 4, 5] with strides [60, 20, 5, 1] give 60 == 20 * 3, so a step of 20 visits
        // all six matrices. A dimension of size one is never stepped along, so its stride is
        // ignored and the other one is taken. Two zero strides also pass and give a step of 0,
        // which reads the same matrix each time.
        if (s0 == s1 * d1 || d0 == 1) *out = s1;
        else if (d1 == 1) *out = s0;
        else return false;
        return true;
      };
      std::size_t a = 0, c = 0;
      if (!skip(ls, lhs_l.dims(), &a)) return striding_error(lhs_l, rhs_l, "non-contiguous lhs");
      if (!skip(rs, rhs_l.dims(), &c)) return striding_error(lhs_l, rhs_l, "non-contiguous rhs");
      return std::pair{a, c};
    }
    default:
      return striding_error(lhs_l, rhs_l, "non-contiguous lhs");
  }
}

template <class T>
Result<HostVec<T>> MatMul::f(std::span<const T> lhs, const Layout& lhs_l,
                                 std::span<const T> rhs, const Layout& rhs_l) const {
  const auto [a_skip, b_skip] = ONDREL_TRY(ab_skip(lhs_l, rhs_l));
  const auto& rs = rhs_l.stride();
  const auto& ls = lhs_l.stride();
  const std::size_t r = ls.size();
  // The BLAS is column-major: the row-major product C = L R is computed as
  // C^T = R^T L^T, so the right operand goes first.
  Operand ra, lb;
  {
    const std::size_t t1 = rs[r - 1], t2 = rs[r - 2];
    // For k = 4 and n = 3, strides [3, 1] are dense rows and give 'N' with leading dimension 3,
    // while strides [1, 4] are a transposed view and give 'T' with 4. The stride of a dimension of
    // size one is never used, so it may hold any value.
    if ((t1 == 1 || n == 1) && (t2 == n || k == 1)) ra = {'N', static_cast<int>(n)};
    else if (t1 == k && t2 == 1) ra = {'T', static_cast<int>(k)};
    else return striding_error(lhs_l, rhs_l, "non-contiguous rhs");
  }
  {
    const std::size_t u1 = ls[r - 1], u2 = ls[r - 2];
    if ((u1 == 1 || k == 1) && (u2 == k || m == 1)) lb = {'N', static_cast<int>(k)};
    else if (u1 == m && u2 == 1) lb = {'T', static_cast<int>(m)};
    else return striding_error(lhs_l, rhs_l, "non-contiguous lhs");
  }
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    // Nothing to multiply: an empty result, or an inner size of zero, whose
    // products are all zero.  The BLAS refuses such sizes.
    if (b == 0 || m == 0 || n == 0 || k == 0) return HostVec<T>(b * m * n, T(0));
    // Every element is written by the BLAS (beta = 0).
    HostVec<T> out = host_vec_uninit<T>(b * m * n);
    // The leading dimensions cast above are each one of m, n or k, so this covers them too.
    if (!fits_int(m) || !fits_int(n) || !fits_int(k))
      return Error::bt(Error::msg("matmul sizes (" + std::to_string(m) + ", " +
                                  std::to_string(n) + ", " + std::to_string(k) +
                                  ") exceed the BLAS 32-bit range"));
    // Every element either operand addresses must lie inside its buffer.
    auto reach = [&](const Layout& l, std::size_t rows, std::size_t cols, std::size_t skip) {
      const auto& st = l.stride();
      // Index of the last element read. With start 0, b = 2, skip 12 and a 3 x 4 matrix of strides
      // [4, 1] it is 12 + 8 + 3 = 23, so the buffer needs 24 elements. The subtractions rely on
      // the early return for zero sizes.
      return l.start_offset() + (b - 1) * skip + (rows - 1) * st[r - 2] + (cols - 1) * st[r - 1];
    };
    if (reach(lhs_l, m, k, a_skip) >= lhs.size() || reach(rhs_l, k, n, b_skip) >= rhs.size())
      panic("matmul: operand layout outside its buffer");
    // The BLAS computes the transposed product, n rows by m columns, so M comes from n and N from
    // m. Its columns of length n are the rows of the row-major result.
    const int M = static_cast<int>(n), N = static_cast<int>(m), K = static_cast<int>(k);
    const int ldc = static_cast<int>(n);
    const T alpha = 1, beta = 0;
    const T* rdata = rhs.data() + rhs_l.start_offset();
    const T* ldata = lhs.data() + lhs_l.start_offset();
    std::lock_guard blas_lock(g_blas_mutex);
    for (std::size_t i = 0; i < b; ++i) {
      if constexpr (std::is_same_v<T, float>)
        sgemm_(&ra.trans, &lb.trans, &M, &N, &K, &alpha, rdata + i * b_skip, &ra.ld,
               ldata + i * a_skip, &lb.ld, &beta, out.data() + i * m * n, &ldc);
      else
        dgemm_(&ra.trans, &lb.trans, &M, &N, &K, &alpha, rdata + i * b_skip, &ra.ld,
               ldata + i * a_skip, &lb.ld, &beta, out.data() + i * m * n, &ldc);
    }
    return out;
  } else if constexpr (std::is_same_v<T, f16>) {
    // The stride checks run before the element type is looked at, so a layout they refuse is
    // reported first even for a type that cannot be multiplied.
    return Error::bt(Error::msg("the accelerate backend does not support f16 matmul"));
  } else {
    return Error::bt(Error::DTypeNotSupported{WithDType<T>::dtype, "matmul"});
  }
}

#define ONDREL_INSTANTIATE(T)                                                                 \
  template Result<HostVec<T>> MatMul::f<T>(std::span<const T>, const Layout&,             \
                                               std::span<const T>, const Layout&) const;
// The template body lives in this file, so each element type has to be instantiated here for
// callers elsewhere to link, including those that only return an error.
ONDREL_ELEMENT_TYPES(ONDREL_INSTANTIATE)
#undef ONDREL_INSTANTIATE

}  // namespace ondrel::cpu_backend
