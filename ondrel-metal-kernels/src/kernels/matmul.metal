// Tiled matrix products D = A * B (each operand plain or transposed). One
// threadgroup computes one bm x bn tile of D with wm x wn SIMD-groups; both
// input tiles are staged in threadgroup memory as float and multiplied with
// 8 x 8 SIMD-group matrices, accumulating in float.
#include <metal_stdlib>
using namespace metal;

constant bool has_batch [[function_constant(10)]];
constant bool use_out_source [[function_constant(100)]];
constant bool do_axpby [[function_constant(110)]];
constant bool align_M [[function_constant(200)]];
constant bool align_N [[function_constant(201)]];
constant bool align_K [[function_constant(202)]];
constant bool do_gather [[function_constant(300)]];

struct GemmParams {
  int M;
  int N;
  int K;
  int lda;
  int ldb;
  int ldd;
  int tiles_n;
  int tiles_m;
  long batch_stride_a;
  long batch_stride_b;
  long batch_stride_d;
  int swizzle_log;
  int gemm_k_iterations_aligned;
  int batch_ndim;
};

// Copies a rows x cols block of src (row stride ld) into the tile (row
// stride cols + pad); elements outside valid_rows x valid_cols read as 0.
template <typename T, int ROWS, int COLS, int PAD, int THREADS>
METAL_FUNC void load_tile(threadgroup float* tile, device const T* src, int ld, int valid_rows, int valid_cols,
                          bool checked, uint tid) {
  for (uint i = tid; i < uint(ROWS * COLS); i += THREADS) {
    int r = int(i) / COLS;
    int c = int(i) % COLS;
    float v = 0.0f;
    if (!checked || (r < valid_rows && c < valid_cols)) v = float(src[long(r) * ld + c]);
    tile[r * (COLS + PAD) + c] = v;
  }
}

template <typename T, bool TA, bool TB, int BM, int BN, int BK, int WM, int WN>
struct GemmTile {
  static constant constexpr int PAD = 16 / sizeof(T);
  static constant constexpr int THREADS = WM * WN * 32;
  static constant constexpr int TM = BM / (8 * WM);
  static constant constexpr int TN = BN / (8 * WN);
  // Tile row strides in threadgroup memory.
  static constant constexpr int LDA_TILE = TA ? BM + PAD : BK + PAD;
  static constant constexpr int LDB_TILE = TB ? BK + PAD : BN + PAD;

  // Stages depth columns [k0, k0 + BK) of both operands; depth past `depth`
  // and rows / columns past the valid extent read as 0.
  static METAL_FUNC void load(threadgroup float* As, threadgroup float* Bs, device const T* A, device const T* B,
                              constant GemmParams& p, int k0, int depth, int valid_m, int valid_n, bool check_m,
                              bool check_n, bool check_k, uint tid) {
    if (TA) {
      load_tile<T, BK, BM, PAD, THREADS>(As, A + long(k0) * p.lda, p.lda, depth, valid_m, check_k || check_m, tid);
    } else {
      load_tile<T, BM, BK, PAD, THREADS>(As, A + k0, p.lda, valid_m, depth, check_m || check_k, tid);
    }
    if (TB) {
      load_tile<T, BN, BK, PAD, THREADS>(Bs, B + k0, p.ldb, valid_n, depth, check_n || check_k, tid);
    } else {
      load_tile<T, BK, BN, PAD, THREADS>(Bs, B + long(k0) * p.ldb, p.ldb, depth, valid_n, check_k || check_n, tid);
    }
  }

  static METAL_FUNC void multiply(threadgroup float* As, threadgroup float* Bs, thread simdgroup_float8x8* acc,
                                  uint sg) {
    const int sm = 8 * int(sg / WN);
    const int sn = 8 * int(sg % WN);
    for (int kk = 0; kk < BK; kk += 8) {
      simdgroup_float8x8 a[TM];
      simdgroup_float8x8 b[TN];
      for (int i = 0; i < TM; ++i) {
        int row = sm + 8 * WM * i;
        if (TA) {
          simdgroup_load(a[i], As + kk * LDA_TILE + row, LDA_TILE, ulong2(0, 0), true);
        } else {
          simdgroup_load(a[i], As + row * LDA_TILE + kk, LDA_TILE);
        }
      }
      for (int j = 0; j < TN; ++j) {
        int col = sn + 8 * WN * j;
        if (TB) {
          simdgroup_load(b[j], Bs + col * LDB_TILE + kk, LDB_TILE, ulong2(0, 0), true);
        } else {
          simdgroup_load(b[j], Bs + kk * LDB_TILE + col, LDB_TILE);
        }
      }
      for (int i = 0; i < TM; ++i)
        for (int j = 0; j < TN; ++j) simdgroup_multiply_accumulate(acc[i * TN + j], a[i], b[j], acc[i * TN + j]);
    }
  }

  static METAL_FUNC void run(device const T* A, device const T* B, device T* D, constant GemmParams& p,
                             constant int* batch_shape, constant long* batch_strides, threadgroup float* As,
                             threadgroup float* Bs, threadgroup float* Cs, uint3 tgid, uint lane, uint sg) {
    const int tile_n = int(tgid.x >> p.swizzle_log);
    const int tile_m = int((tgid.y << p.swizzle_log) + (tgid.x & ((1u << p.swizzle_log) - 1)));
    if (tile_n >= p.tiles_n || tile_m >= p.tiles_m) return;
    const uint tid = sg * 32 + lane;

    if (has_batch) {
      ulong z = tgid.z;
      long off_a = 0;
      long off_b = 0;
      for (int d = p.batch_ndim - 1; d >= 0; --d) {
        ulong idx = z % ulong(batch_shape[d]);
        z /= ulong(batch_shape[d]);
        off_a += long(idx) * batch_strides[d];
        off_b += long(idx) * batch_strides[p.batch_ndim + d];
      }
      A += off_a;
      B += off_b;
    } else {
      A += p.batch_stride_a * long(tgid.z);
      B += p.batch_stride_b * long(tgid.z);
    }
    D += p.batch_stride_d * long(tgid.z);

    const int c_row = tile_m * BM;
    const int c_col = tile_n * BN;
    A += TA ? long(c_row) : long(c_row) * p.lda;
    B += TB ? long(c_col) * p.ldb : long(c_col);
    D += long(c_row) * p.ldd + c_col;
    const int valid_m = align_M ? BM : min(BM, p.M - c_row);
    const int valid_n = align_N ? BN : min(BN, p.N - c_col);

    simdgroup_float8x8 acc[TM * TN];
    for (int i = 0; i < TM * TN; ++i) acc[i] = make_filled_simdgroup_matrix<float, 8, 8>(0.0f);

    const int k_aligned = p.gemm_k_iterations_aligned * BK;
    if (!align_K) {
      load(As, Bs, A, B, p, k_aligned, p.K - k_aligned, valid_m, valid_n, !align_M, !align_N, true, tid);
      threadgroup_barrier(mem_flags::mem_threadgroup);
      multiply(As, Bs, acc, sg);
      threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    for (int it = 0; it < p.gemm_k_iterations_aligned; ++it) {
      load(As, Bs, A, B, p, it * BK, BK, valid_m, valid_n, !align_M, !align_N, false, tid);
      threadgroup_barrier(mem_flags::mem_threadgroup);
      multiply(As, Bs, acc, sg);
      threadgroup_barrier(mem_flags::mem_threadgroup);
    }

    // Each fragment goes through the SIMD-group's 8 x 8 scratch; every lane
    // then writes two of its elements, converted once.
    threadgroup float* scratch = Cs + sg * 64;
    const int sm = 8 * int(sg / WN);
    const int sn = 8 * int(sg % WN);
    for (int i = 0; i < TM; ++i)
      for (int j = 0; j < TN; ++j) {
        simdgroup_store(acc[i * TN + j], scratch, 8);
        simdgroup_barrier(mem_flags::mem_threadgroup);
        for (uint e = lane * 2; e < lane * 2 + 2; ++e) {
          int row = sm + 8 * WM * i + int(e / 8);
          int col = sn + 8 * WN * j + int(e % 8);
          if ((align_M || row < valid_m) && (align_N || col < valid_n)) D[long(row) * p.ldd + col] = T(scratch[e]);
        }
        simdgroup_barrier(mem_flags::mem_threadgroup);
      }
  }
};

#define GEMM(NAME, T, TA, TB, BM, BN, BK, WM, WN)                                                         \
  kernel void NAME(device const T* A [[buffer(0)]], device const T* B [[buffer(1)]],                     \
                   device T* D [[buffer(3)]], constant GemmParams* params [[buffer(4)]],                   \
                   constant int* batch_shape [[buffer(6)]], constant long* batch_strides [[buffer(7)]],    \
                   threadgroup float* As [[threadgroup(0)]], threadgroup float* Bs [[threadgroup(1)]],     \
                   threadgroup float* Cs [[threadgroup(2)]], uint3 tgid [[threadgroup_position_in_grid]],  \
                   uint lane [[thread_index_in_simdgroup]], uint sg [[simdgroup_index_in_threadgroup]]) { \
    GemmTile<T, TA, TB, BM, BN, BK, WM, WN>::run(A, B, D, *params, batch_shape, batch_strides, As, Bs, Cs,  \
                                                 tgid, lane, sg);                                          \
  }

#define GEMM_ORIENTATIONS(TAG, T, BM, BN, BK, WM, WN)                                                     \
  GEMM(gemm_nn_##TAG##_##TAG##_##BM##_##BN##_##BK##_##WM##_##WN, T, false, false, BM, BN, BK, WM, WN)     \
  GEMM(gemm_nt_##TAG##_##TAG##_##BM##_##BN##_##BK##_##WM##_##WN, T, false, true, BM, BN, BK, WM, WN)      \
  GEMM(gemm_tn_##TAG##_##TAG##_##BM##_##BN##_##BK##_##WM##_##WN, T, true, false, BM, BN, BK, WM, WN)      \
  GEMM(gemm_tt_##TAG##_##TAG##_##BM##_##BN##_##BK##_##WM##_##WN, T, true, true, BM, BN, BK, WM, WN)

#define GEMM_CONFIGS(TAG, T)                        \
  GEMM_ORIENTATIONS(TAG, T, 32, 32, 16, 2, 2)       \
  GEMM_ORIENTATIONS(TAG, T, 64, 64, 16, 2, 2)       \
  GEMM_ORIENTATIONS(TAG, T, 64, 64, 16, 1, 2)       \
  GEMM_ORIENTATIONS(TAG, T, 64, 32, 32, 2, 2)       \
  GEMM_ORIENTATIONS(TAG, T, 32, 64, 16, 1, 2)

GEMM_CONFIGS(f32, float)
GEMM_CONFIGS(f16, half)
#if defined(__HAVE_BFLOAT__)
GEMM_CONFIGS(bf16, bfloat)
#endif
