#include "ondrel/cpu_backend/products/matmul.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>

#include "platform/blas.hpp"
#include "ondrel/cpu_backend/memory/kernel_vec.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"

namespace ondrel::cpu_backend {
// A named namespace, not an anonymous one: the lambdas of MatMul's member
// templates capture these.
namespace matmul_parts {

struct Operand {
  char trans;
  int ld;
};

// Blocks along each output dimension; block i of d rows in r blocks covers
// [i * d / r, (i + 1) * d / r).
struct BlockGrid {
  std::size_t rows = 1, cols = 1;
  std::size_t blocks() const { return rows * cols; }
};

}  // namespace matmul_parts
using matmul_parts::BlockGrid;
using matmul_parts::Operand;

namespace {

bool fits_int(std::size_t v) { return v <= static_cast<std::size_t>(INT_MAX); }

// Large products are cut into a grid of output blocks (rows by columns),
// each block one BLAS call with the whole inner dimension, so every output
// element is computed by the same call whatever the thread count. The grid
// depends on the sizes alone; with one thread the blocks run in order on the
// calling thread (or as one call where that keeps the bits, see
// float_blocks_keep_call_bits). Blocks are kept
// close to square: every call packs its own rows of the left operand and
// columns of the right one, so a grid of r x c blocks packs the left operand
// c times over and the right one r times (measured at one thread on 1024^3: one call 15.4 ms of
// processor time, 4 row blocks 16.7, 16 row blocks 21.1, 32 row blocks 26.5).
//
// Products below kSplitMinMacs multiply-adds (all matrices of the batch
// together) stay one call per matrix on the calling thread, and a block
// holds at least kBlockMinMacs of them. Blocks must stay above 1M
// multiply-adds in any case: below that the BLAS switches to kernels for
// small products, whose sums may round differently from those of the whole
// product, and a blocked product keeps the bits of the single call. Beyond
// that a block has to outweigh waking a worker and the wait for the last
// block: measured with bench/decoder_bench.py (products of 2M to 33M
// multiply-adds, 6 threads pinned to 6 processors of a loaded machine),
// blocks of 1M made the forward 1.3x slower than one thread, blocks of 4M
// from products of 8M up made it 0.85x. A matrix is cut into at most
// kBlocksPerMatrix blocks, fewer when the batch already gives that many
// tasks: every block repacks its share of both operands, which costs the
// one-thread product (GPT-2 small's training shapes, OpenBLAS at one
// thread: 4 blocks 5-10% over one call, 16 blocks 20-30%, and the lm_head's
// input gradient, [512, 50257] x [50257, 768], 27% at 4 blocks and 70% at
// 16), while 4 blocks keep 2 and 4 threads busy.
constexpr std::size_t kSplitMinMacs = std::size_t{1} << 23;
constexpr std::size_t kBlockMinMacs = std::size_t{1} << 22;
constexpr std::size_t kBlocksPerMatrix = 4;

// a * b * c, saturated at SIZE_MAX.
std::size_t product_sat(std::size_t a, std::size_t b, std::size_t c) {
  std::size_t ab = 0, abc = 0;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return SIZE_MAX;
  return abc;
}

BlockGrid block_grid(std::size_t b, std::size_t m, std::size_t n, std::size_t k) {
  std::size_t want = product_sat(m, n, k) / kBlockMinMacs;
  const std::size_t batch_cap = (kBlocksPerMatrix + b - 1) / b;
  if (want > batch_cap) want = batch_cap;
  // Row blocks r and column blocks c with r * c <= want, the smallest block
  // still holding kBlockMinMacs, as many blocks as that allows, then blocks
  // as close to square as possible.
  BlockGrid g;
  std::size_t best = 0;
  for (std::size_t r = 1; r <= want && r <= m; ++r) {
    for (std::size_t c = want / r; c >= 1; --c) {
      if (c > n) continue;
      if (product_sat(m / r, n / c, k) < kBlockMinMacs) continue;
      const std::size_t rl = m / r, cl = n / c;
      const std::size_t lo = rl < cl ? rl : cl, hi = rl < cl ? cl : rl;
      const std::size_t score = (r * c) * 4096 + (lo * 4096) / hi;
      if (score > best) {
        best = score;
        g.rows = r;
        g.cols = c;
      }
      break;
    }
  }
  return g;
}

// On the kernels float_blocks_keep_call_bits names, every grid gives each
// element the bits of one whole call, so the grid may follow the thread
// count instead. Threads that claim blocks as they finish them share a grid
// of one block per thread, or a few per thread, evenly (4 blocks on 3
// threads take two rounds, on 6 leave two threads idle), and with several
// blocks per thread a thread the system slows down hands its later blocks
// to the others (seen on a shared machine: a processor busy with other work
// running a block in twice the processor time of the rest, and two of our
// threads put on one processor). More blocks repack
// more: a block of R rows and C columns packs (R + C) * k operand elements
// for R * C * k multiply-adds, so a grid beyond one block per thread is only
// taken while 1/R + 1/C stays within 1/kPackedPerMac (the lm_head's
// [512, 768] x [768, 50257] in 16 column strips: 1/512 + 1/3141, 2-3% more
// processor time than one call), except that kMinBlocksPerThread blocks per
// thread are always taken where blocks of kBlockMinMacs allow them. With one
// block per thread a job ends when its last thread does: GPT-2 small's
// backward at 4 threads on a shared machine (bench/gpt2_bench.py, pinned to
// 4 processors that other work also ran on) spent a third of the calling
// thread's time waiting for a worker the system had not scheduled, and its
// backward ran in 1.9 to 3.4 s from step to step. Two blocks per thread let
// the running threads take a late worker's second block: 1.8 to 2.5 s, the
// medians 2-3% lower, at the cost of some repacking (the layer products'
// blocks then go down to 256 x 192).
//
// Threads that share packed operands instead (each operand packed once,
// chunk of the inner dimension after chunk, from the library's own packing
// routines and kernel, whose chunks and panels were read off its results and
// keep the bits of the one call) need a pool job per group of chunks, the
// next group packed while the current one is added: on a machine loaded with
// other work that made GPT-2 small's backward at 4 threads 1.3-1.4x slower
// than this grid (a job ends with its slowest thread, and a thread the system
// preempts holds every job up), although the layer products alone, called
// back to back, took 0.8-0.99 of the grid's time.
constexpr std::size_t kPackedPerMac = 384;
constexpr std::size_t kBlocksPerThread = 4;
constexpr std::size_t kMinBlocksPerThread = 2;

// The grid of exactly `blocks` blocks of at least kBlockMinMacs that packs
// the fewest operand elements (r * n + c * m, times k), or none.
std::optional<BlockGrid> grid_of(std::size_t blocks, std::size_t m, std::size_t n, std::size_t k) {
  std::optional<BlockGrid> best;
  std::size_t best_cost = SIZE_MAX;
  for (std::size_t r = 1; r <= blocks && r <= m; ++r) {
    if (blocks % r != 0) continue;
    const std::size_t c = blocks / r;
    if (c > n || product_sat(m / r, n / c, k) < kBlockMinMacs) continue;
    const std::size_t cost = product_sat(r, n, 1) + product_sat(c, m, 1);
    if (cost < best_cost) {
      best_cost = cost;
      best = BlockGrid{r, c};
    }
  }
  return best;
}

// The grid for `threads` threads (at least 2) on those kernels: one block
// per matrix where the batch gives every thread a matrix, else a multiple of
// the threads in tasks (b matrices of `blocks` each), as many as the packing
// bound above and kBlocksPerThread tasks per thread allow; where blocks of
// kBlockMinMacs cannot give every thread one, the most blocks that can.
BlockGrid thread_grid(std::size_t b, std::size_t m, std::size_t n, std::size_t k, std::size_t threads) {
  const std::size_t base = b >= threads ? 1 : threads / std::gcd(b, threads);
  std::optional<BlockGrid> chosen = grid_of(base, m, n, k);
  if (!chosen) {
    for (std::size_t blocks = base - 1; blocks > 1; --blocks)
      if ((chosen = grid_of(blocks, m, n, k))) return *chosen;
    return BlockGrid{};
  }
  for (std::size_t j = 2; product_sat(b, base, j) <= kBlocksPerThread * threads; ++j) {
    const std::optional<BlockGrid> g = grid_of(base * j, m, n, k);
    if (!g) break;
    // r/m + c/n (that is 1/R + 1/C) over 1/kPackedPerMac.
    const std::size_t packed = product_sat(g->rows, n, 1) + product_sat(g->cols, m, 1);
    if (j > kMinBlocksPerThread && product_sat(packed, kPackedPerMac, 1) > product_sat(m, n, 1)) break;
    chosen = g;
  }
  return *chosen;
}

// Products whose output is one row or one column (per batch matrix) are
// matrix-vector products: one BLAS matrix-vector call each, which reads the
// matrix once instead of packing it. From kGemvBlocksMinMacs multiply-adds
// (all matrices together) the outputs are cut into blocks of whole groups of
// kGemvAlign outputs holding at least kGemvBlockMinMacs each, on a grid that
// depends on the sizes alone (one thread included). Blocks are only cut
// where every output keeps the bits of a single call: the BLAS kernels walk
// the outputs in groups that start at the call's first output, so blocks
// starting on a multiple of kGemvAlign give each output the arithmetic it
// has in the whole call (gemv_head shifts the grid where the kernel treats
// the first outputs apart). A generated token's [768, 768] attention
// projection (0.59M) thus runs as two blocks: at 4 threads 0.028 ms instead
// of 0.064 for one call (bench/gpt2_token_products_bench.py, weights in
// cache), at one thread unchanged. Four blocks of 192 outputs do not pay:
// at 4 threads on a loaded machine, interleaved medians, 0.027 ms against
// 0.023 with the weights in cache and 0.076 against 0.076 with 48 weights
// streamed from memory one after the other.
constexpr std::size_t kGemvBlockMinMacs = std::size_t{1} << 18;
constexpr std::size_t kGemvBlocksMinMacs = 2 * kGemvBlockMinMacs;
constexpr std::size_t kGemvAlign = 64;
// From here on, products whose outputs run along the matrix's rows are cut
// along the inner dimension instead (gemv_inner_parts).
constexpr std::size_t kGemvSplitMinMacs = std::size_t{1} << 20;
// A matrix-vector product is cut into at most this many blocks of outputs.
// Unlike a matrix product's blocks, they repack nothing, and each reads its
// own rows of the matrix; more blocks than threads let the threads that are
// running take the share of one the system has not scheduled yet (a token's
// lm_head, [50257, 768], at 4 threads in 16 blocks instead of 4). Each block
// reads its rows of the matrix in one stream, so the lm_head runs as fast as
// the matrix can be read: at 4 threads 2.6-3.7 ms against 11.6 at one
// (41-60 GB/s; a plain 4-thread sum over the same 154 MB took 4.3-6.4 ms on
// that machine).
constexpr std::size_t kGemvBlocksPerMatrix = 16;
// The parts of a product cut along the inner dimension are cut further into
// blocks of outputs of at least this many (4 KiB of each matrix row for
// float), for the same reason: a narrower strip of every row streams slower.
constexpr std::size_t kGemvStripMin = 1024;

// Blocks of the `len` outputs of one matrix-vector product of inner size k,
// `head` of which lie before the grid of kGemvAlign groups.
std::size_t gemv_blocks(std::size_t b, std::size_t len, std::size_t k, std::size_t head) {
  const std::size_t units = (len - head + kGemvAlign - 1) / kGemvAlign;
  std::size_t want = product_sat(len, k, 1) / kGemvBlockMinMacs;
  const std::size_t batch_cap = (kGemvBlocksPerMatrix + b - 1) / b;
  if (want > batch_cap) want = batch_cap;
  if (want > units) want = units;
  return want < 1 ? 1 : want;
}

// Where the outputs run along the matrix's rows (the BLAS's 'N' form), the
// float kernel does not treat all outputs alike: it walks them in runs of
// kGemvRun from the call's first output, leaves the last (len mod 4) to a
// one-at-a-time loop, and within a run sums the first (run mod 16) outputs
// of its groups of four with narrower code than the 16-wide groups after
// them, which rounds differently. A call of at most kGemvRun outputs in
// groups of four is a single run: a grid shifted by its narrow first
// outputs gives those to the first block and starts every later block on a
// 16-wide group, so each output is summed as in the whole call. gemv_head
// returns that shift, or nullopt for several runs (the product then stays
// one call). Measured on OpenBLAS's SkylakeX kernels; its double kernel
// treats its groups of four alike, and the shift, a multiple of four, keeps
// their bits too.
constexpr std::size_t kGemvRun = 4096;
std::optional<std::size_t> gemv_head(std::size_t len) {
  const std::size_t groups = len - len % 4;
  if (groups > kGemvRun) return std::nullopt;
  return groups % 16;
}

// When the outputs run along the matrix's rows (a row vector times a
// row-major matrix, the BLAS's 'N' form), blocks of outputs would each read a
// narrow strip of every row, which streams from memory at two thirds of the
// speed of whole rows (measured on [3072, 768]: one call 0.77 ms, blocks of
// 64 outputs 1.07 ms). Such products are cut along the inner dimension
// instead: part j sums inner indices [j * k / p, (j + 1) * k / p) over all
// outputs, reading whole rows, and the parts are added in order. The number
// of parts depends on the sizes alone, so the bits do too; it is a power of
// two, so that two, four or eight threads share the parts evenly.
std::size_t gemv_inner_parts(std::size_t b, std::size_t len, std::size_t k) {
  std::size_t want = product_sat(len, k, 1) / kGemvBlockMinMacs;
  const std::size_t batch_cap = (kBlocksPerMatrix + b - 1) / b;
  if (want > batch_cap) want = batch_cap;
  if (want > k) want = k;
  std::size_t parts = 1;
  while (parts * 2 <= want) parts *= 2;
  return parts;
}

// Blocks of outputs within each part of a product cut along the inner
// dimension (gemv_inner_parts): several only where the outputs form one
// kernel run (gemv_head) and every block keeps kGemvStripMin outputs.
std::size_t gemv_part_blocks(std::size_t b, std::size_t parts, std::size_t len, std::size_t head) {
  const std::size_t units = (len - head + kGemvAlign - 1) / kGemvAlign;
  std::size_t want = len / kGemvStripMin;
  const std::size_t cap = (kGemvBlocksPerMatrix + b * parts - 1) / (b * parts);
  if (want > cap) want = cap;
  if (want > units) want = units;
  return want < 1 ? 1 : want;
}

// Edge j of `blocks` blocks of `len` outputs on the grid of kGemvAlign groups
// shifted by `head`: the first block starts at the first output, every
// later one on the grid.
std::size_t gemv_edge(std::size_t j, std::size_t blocks, std::size_t len, std::size_t head) {
  const std::size_t units = (len - head + kGemvAlign - 1) / kGemvAlign;
  return j == 0 ? 0 : j == blocks ? len : std::min(len, head + j * units / blocks * kGemvAlign);
}


template <class T>
void gemv_call(char trans, int rows, int cols, const T* a, int lda, const T* x, T beta, T* y, int incy) {
  const T alpha = 1;
  const int one = 1;
  if constexpr (std::is_same_v<T, float>)
    sgemv_(&trans, &rows, &cols, &alpha, a, &lda, x, &one, &beta, y, &incy);
  else
    dgemv_(&trans, &rows, &cols, &alpha, a, &lda, x, &one, &beta, y, &incy);
}

}  // namespace

bool float_blocks_keep_call_bits() {
  static const bool keep = [] {
    const std::string core = platform::blas_core_name();
    return core == "SkylakeX" || core == "Cooperlake";
  }();
  return keep;
}

Error MatMul::striding_error(const Layout& lhs_l, const Layout& rhs_l, const char* msg) const {
  return Error::bt(Error::MatMulStriding{std::make_shared<const MatMulUnexpectedStriding>(
      MatMulUnexpectedStriding{lhs_l, rhs_l, {b, m, n, k}, msg})});
}

Result<std::pair<std::size_t, std::size_t>> MatMul::ab_skip(const Layout& lhs_l,
                                                            const Layout& rhs_l) const {
  const auto& ls = lhs_l.stride();
  const auto& rs = rhs_l.stride();
  const std::size_t rank = ls.size();
  if (rank < 2 || rs.size() < rank) panic("matmul: operand layouts of unexpected rank");
  switch (rank) {
    case 2:
      return std::pair{m * k, n * k};
    case 3:
      return std::pair{ls[0], rs[0]};
    case 4: {
      auto skip = [](const std::vector<std::size_t>& st, std::span<const std::size_t> dims,
                     std::size_t* out) {
        const std::size_t s0 = st[0], s1 = st[1], d0 = dims[0], d1 = dims[1];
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
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    // Nothing to multiply: an empty result, or an inner size of zero, whose
    // products are all zero.  The BLAS refuses such sizes.
    if (b == 0 || m == 0 || n == 0 || k == 0) {
      ONDREL_TRY(run<T>(lhs, lhs_l, rhs, rhs_l, nullptr, T(0)));
      return HostVec<T>(b * m * n, T(0));
    }
    // Every element is written by the BLAS (beta = 0).
    HostVec<T> out = host_vec_uninit<T>(b * m * n);
    ONDREL_TRY(run<T>(lhs, lhs_l, rhs, rhs_l, out.data(), T(0)));
    return out;
  } else {
    // The layout checks, then the refusal of the element type.
    ONDREL_TRY(run<T>(lhs, lhs_l, rhs, rhs_l, nullptr, T{}));
    return HostVec<T>();
  }
}

template <class T>
Status MatMul::add_into(std::span<const T> lhs, const Layout& lhs_l, std::span<const T> rhs, const Layout& rhs_l,
                        T* out, const OutputSeed* seed) const {
  return run<T>(lhs, lhs_l, rhs, rhs_l, out, T(1), seed);
}

template <class T>
Status MatMul::run(std::span<const T> lhs, const Layout& lhs_l, std::span<const T> rhs, const Layout& rhs_l,
                   [[maybe_unused]] T* out, [[maybe_unused]] T beta,
                   [[maybe_unused]] const OutputSeed* seed) const {
  // Operands of no elements, or an inner size of zero: nothing is read, and
  // the strides of an empty operand (which a size 0 leaves as those of the
  // other sizes) take no part; a seeded output keeps its starting values.
  if (b == 0 || m == 0 || n == 0 || k == 0) {
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
      if (seed != nullptr && m != 0 && n != 0)
        for (std::size_t i = 0; i < b; ++i) seed->fill(seed->ctx, i, 0, m, 0, n);
      return {};
    }
  }
  const auto [a_skip, b_skip] = ONDREL_TRY(ab_skip(lhs_l, rhs_l));
  const auto& rs = rhs_l.stride();
  const auto& ls = lhs_l.stride();
  const std::size_t r = ls.size();
  // The BLAS is column-major: the row-major product C = L R is computed as
  // C^T = R^T L^T, so the right operand goes first.
  Operand ra, lb;
  {
    const std::size_t t1 = rs[r - 1], t2 = rs[r - 2];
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
    if (!fits_int(m) || !fits_int(n) || !fits_int(k))
      return Error::bt(Error::msg("matmul sizes (" + std::to_string(m) + ", " +
                                  std::to_string(n) + ", " + std::to_string(k) +
                                  ") exceed the BLAS 32-bit range"));
    // Every element either operand addresses must lie inside its buffer.
    auto reach = [&](const Layout& l, std::size_t rows, std::size_t cols, std::size_t skip) {
      const auto& st = l.stride();
      return l.start_offset() + (b - 1) * skip + (rows - 1) * st[r - 2] + (cols - 1) * st[r - 1];
    };
    if (reach(lhs_l, m, k, a_skip) >= lhs.size() || reach(rhs_l, k, n, b_skip) >= rhs.size())
      panic("matmul: operand layout outside its buffer");
    platform::blas_on_calling_thread();
    const int K = static_cast<int>(k);
    const int ldc = static_cast<int>(n);
    const T alpha = 1;
    const T* rdata = rhs.data() + rhs_l.start_offset();
    const T* ldata = lhs.data() + lhs_l.start_offset();
    // C rows [r0, r0 + rows) and columns [c0, c0 + cols) of matrix i.
    auto call = [&](std::size_t i, std::size_t r0, std::size_t rows, std::size_t c0, std::size_t cols) {
      const int M = static_cast<int>(cols), N = static_cast<int>(rows);
      const T* a = rdata + i * b_skip + c0 * rs[r - 1];
      const T* bm = ldata + i * a_skip + r0 * ls[r - 2];
      T* c = out + i * m * n + r0 * n + c0;
      if (seed != nullptr) seed->fill(seed->ctx, i, r0, rows, c0, cols);
      if constexpr (std::is_same_v<T, float>)
        sgemm_(&ra.trans, &lb.trans, &M, &N, &K, &alpha, a, &ra.ld, bm, &lb.ld, &beta, c, &ldc);
      else
        dgemm_(&ra.trans, &lb.trans, &M, &N, &K, &alpha, a, &ra.ld, bm, &lb.ld, &beta, c, &ldc);
    };
    if (m == 1 || n == 1) {
      // One output row: the vector is the left row, the matrix the right
      // operand (its columns are the outputs). One output column: the vector
      // is the right column, the matrix the left operand. Both vectors have
      // unit stride (the layout checks above leave no other case).
      const bool row = m == 1;
      const std::size_t len = row ? n : m;
      const Operand& mat = row ? ra : lb;
      // The matrix as the BLAS sees it (column-major): outputs along its rows
      // when it is not transposed ('N'), along its columns otherwise.
      const char trans = row ? (mat.trans == 'N' ? 'N' : 'T') : (mat.trans == 'N' ? 'T' : 'N');
      const std::size_t out_step = row ? rs[r - 1] : ls[r - 2];
      const T* mdata = row ? rdata : ldata;
      const T* vdata = row ? ldata : rdata;
      const std::size_t m_skip = row ? b_skip : a_skip, v_skip = row ? a_skip : b_skip;
      if (seed != nullptr)
        for (std::size_t i = 0; i < b; ++i) seed->fill(seed->ctx, i, 0, m, 0, n);
      // Outputs [o0, o0 + count) of matrix i.
      auto gemv = [&](std::size_t i, std::size_t o0, std::size_t count) {
        T* y = out + i * m * n + o0;
        // With beta = 0 the output is written, never read: clear it so that
        // nothing left in fresh memory can reach the result, and add the
        // product onto the zeros (beta = 1), which spares the BLAS a second
        // clearing pass over the same outputs with the same bits.
        T b_eff = beta;
        if (beta == T(0)) {
          std::fill(y, y + count, T(0));
          b_eff = T(1);
        }
        const int c = static_cast<int>(count);
        const int rows = trans == 'N' ? c : K, cols = trans == 'N' ? K : c;
        gemv_call<T>(trans, rows, cols, mdata + i * m_skip + o0 * out_step, mat.ld, vdata + i * v_skip, b_eff, y, 1);
      };
      const std::size_t macs = product_sat(b, len, k);
      if (cpu::in_pool_job()) {
        for (std::size_t i = 0; i < b; ++i) gemv(i, 0, len);
        return {};
      }
      if (trans == 'N' && macs >= kGemvSplitMinMacs) {
        const std::size_t parts = gemv_inner_parts(b, len, k);
        // Each part is cut into blocks of outputs on the shifted grid, so
        // each output sums the part as the whole part's call would.
        const std::optional<std::size_t> head = gemv_head(len);
        const std::size_t blocks = head ? gemv_part_blocks(b, parts, len, *head) : 1;
        // The first part goes to the output (with beta), the others to `rest`, each
        // block's share cleared by the thread that adds the part into it.
        HostVec<T> rest = host_vec_uninit<T>(b * (parts - 1) * len);
        cpu::parallel_indices(b * parts * blocks, [&](std::size_t t) {
          const std::size_t i = t / (parts * blocks), j = t / blocks % parts, s = t % blocks;
          const std::size_t k0 = j * k / parts, k1 = (j + 1) * k / parts;
          const std::size_t o0 = blocks == 1 ? 0 : gemv_edge(s, blocks, len, *head);
          const std::size_t o1 = blocks == 1 ? len : gemv_edge(s + 1, blocks, len, *head);
          if (o1 <= o0) return;
          T* y = (j == 0 ? out + i * m * n : rest.data() + (i * (parts - 1) + j - 1) * len) + o0;
          // Outputs cleared here take the product added onto the zeros
          // (beta = 1): the BLAS need not clear them again.
          if (j != 0 || beta == T(0)) std::fill(y, y + (o1 - o0), T(0));
          gemv_call<T>('N', static_cast<int>(o1 - o0), static_cast<int>(k1 - k0),
                       mdata + i * m_skip + k0 * mat.ld + o0 * out_step, mat.ld, vdata + i * v_skip + k0,
                       j == 0 && beta != T(0) ? beta : T(1), y, 1);
        });
        for (std::size_t i = 0; i < b; ++i) {
          T* y = out + i * m * n;
          for (std::size_t j = 1; j < parts; ++j) {
            const T* p = rest.data() + (i * (parts - 1) + j - 1) * len;
            for (std::size_t o = 0; o < len; ++o) y[o] = y[o] + p[o];
          }
        }
        return {};
      }
      const std::optional<std::size_t> head = trans == 'N' ? gemv_head(len) : std::optional<std::size_t>(0);
      if (macs < kGemvBlocksMinMacs || !head) {
        for (std::size_t i = 0; i < b; ++i) gemv(i, 0, len);
        return {};
      }
      const std::size_t blocks = gemv_blocks(b, len, k, *head);
      cpu::parallel_indices(b * blocks, [&](std::size_t t) {
        const std::size_t i = t / blocks, j = t % blocks;
        const std::size_t o0 = gemv_edge(j, blocks, len, *head), o1 = gemv_edge(j + 1, blocks, len, *head);
        if (o1 > o0) gemv(i, o0, o1 - o0);
      });
      return {};
    }
    // Products made inside a task of another parallel loop (the tiles of a
    // convolution) are whole calls: that loop already keeps the threads
    // busy, and such a task runs as one whatever the thread count. Otherwise
    // the grid is the same at every thread count, one thread included: a
    // block need not sum like the whole call (edge blocks of a double
    // product do not), so a one-thread whole call would change the bits,
    // except on the kernels float_blocks_keep_call_bits names.
    // With one thread the grid's blocks would run one after the other, each
    // repacking its share of both operands (5-15% over one call); where the
    // kernels give a float block the bits of the whole call, one call per
    // matrix does the same sums without the repacking, and with more
    // threads their count sets the grid (thread_grid).
    const std::size_t threads = cpu::parallel_threads();
    const bool keep_bits = std::is_same_v<T, float> && float_blocks_keep_call_bits();
    if (product_sat(b, m * n, k) < kSplitMinMacs || cpu::in_pool_job() || (keep_bits && threads < 2)) {
      for (std::size_t i = 0; i < b; ++i) call(i, 0, m, 0, n);
      return {};
    }
    const BlockGrid g = keep_bits ? thread_grid(b, m, n, k, threads) : block_grid(b, m, n, k);
    cpu::parallel_indices(b * g.blocks(), [&](std::size_t t) {
      const std::size_t i = t / g.blocks(), rb = (t % g.blocks()) / g.cols, cb = t % g.cols;
      const std::size_t r0 = rb * m / g.rows, r1 = (rb + 1) * m / g.rows;
      const std::size_t c0 = cb * n / g.cols, c1 = (cb + 1) * n / g.cols;
      call(i, r0, r1 - r0, c0, c1 - c0);
    });
    return {};
  } else if constexpr (std::is_same_v<T, f16>) {
    return Error::bt(Error::msg("the accelerate backend does not support f16 matmul"));
  } else {
    return Error::bt(Error::DTypeNotSupported{WithDType<T>::dtype, "matmul"});
  }
}

#define ONDREL_INSTANTIATE(T)                                                                 \
  template Result<HostVec<T>> MatMul::f<T>(std::span<const T>, const Layout&,             \
                                               std::span<const T>, const Layout&) const;
ONDREL_ELEMENT_TYPES(ONDREL_INSTANTIATE)
#undef ONDREL_INSTANTIATE
template Status MatMul::add_into<float>(std::span<const float>, const Layout&, std::span<const float>,
                                        const Layout&, float*, const OutputSeed*) const;
template Status MatMul::add_into<double>(std::span<const double>, const Layout&, std::span<const double>,
                                         const Layout&, double*, const OutputSeed*) const;

}  // namespace ondrel::cpu_backend
