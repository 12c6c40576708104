// The platform BLAS general matrix products and matrix-vector products, in the reference Fortran
// interface: column-major storage, every argument passed by address, the
// transpose flags as single characters ('N' or 'T').
//
// Served by the system's BLAS library, a build that may be called from
// several threads at once. The reference interface rejects degenerate sizes
// (a leading dimension below 1), so callers never pass m * n == 0 and fill
// the result themselves when k == 0.
#pragma once

namespace ondrel::platform {

// Makes every product run on its calling thread alone, with no threads of the
// library's own: the engine splits large products itself, so results never
// depend on a thread count. The first call also settles the kernel set the
// library runs (blas_choose_core) and maps its work buffers
// (blas_map_work_buffers). Call before the first product; cheap afterwards.
void blas_on_calling_thread();

// Who chose the library's kernel set ("core"): the library's own detection
// of the processor, the user (OPENBLAS_CORETYPE in the environment), or this
// layer, which moves the library off a generic core when the processor offers
// wider vectors.
enum class BlasCoreChooser { library, user, platform };

// The name of the kernel set the library runs now, as the library spells it
// ("Haswell", "SkylakeX", "cortexa57"); "" where the library cannot tell.
const char* blas_core_name();

// Who chose it (after blas_on_calling_thread's first call; before, `library`).
BlasCoreChooser blas_core_chooser();

// True for the library's kernel sets that use no vectors wider than 128 bits
// on x86 (its fallback "Prescott" for processors it does not know and every
// core before AVX2), and its generic "armv8" set on arm64.
bool blas_core_is_generic(const char* name);

// The kernel set matching the instruction-set level in use (cpu_level()),
// the one a generic core is replaced by: "SkylakeX" (AVX-512), "Zen" (AVX2,
// AMD), "Haswell" (AVX2, others), "Prescott" (the x86-64 baseline),
// "cortexa57" (arm64; nullptr without Advanced SIMD).
const char* blas_matching_core();

// The selection blas_on_calling_thread makes once: leaves a core the user
// named; with the level lowered below the processor's (ONDREL_CPU_LEVEL)
// takes blas_matching_core(); otherwise leaves a core the library
// recognised, and replaces a generic one by blas_matching_core() when the
// processor offers more than the baseline. A name the library does not
// accept leaves its own detection. Returns (and records) who chose the core
// in use. Only while no product runs.
BlasCoreChooser blas_choose_core();

// The library's work buffers. Every product packs its operands into one of
// the library's buffers, the first one no other call holds, which the library
// reserves (address space only) and whose pages come into being at their
// first touch. Its kernels prefetch a stretch ahead of the packed operands,
// and a small product (inner size and rows up to a few hundred) packs into
// the start of the buffer alone, so those prefetches land on pages nothing
// ever wrote; a prefetch of an absent page costs a page-table walk that
// fails, every time (on an AVX2 processor under a hypervisor: products like
// 256x512x256 at 10 GFLOP/s instead of 35). blas_map_work_buffers maps the
// first kBlasBufferSpan bytes of the first `count` buffers, for reading: to
// the system's shared zero page, so they cost page-table entries and no
// memory, and a buffer the library writes later gets its own pages as usual.
// Only where pages lie changes, never a result. blas_on_calling_thread does
// it once, for as many buffers as there are usable processors (the most
// products that run at once at the engine's default thread count; one under
// a limit on the address space). Returns
// the number of buffers mapped: 0 where the library does not export its
// buffer calls or the system cannot map ahead of a touch. Only while no
// product runs. The span: on the AMD set, float products reach past the
// first 0.25 MiB and double ones past the first 1 MiB, all within 1.5 MiB
// (measured); 4 MiB leaves room for other sets' larger blocks. Mapping costs
// about 0.35 ms per buffer at the first product.
constexpr unsigned long kBlasBufferSpan = 4ul << 20;
unsigned blas_map_work_buffers(unsigned count);

// Re-initialises the library's kernel set as if OPENBLAS_CORETYPE had named
// `name` when it loaded (nullptr: as if it were unset, its own detection),
// leaving the environment as it found it. False where the library cannot
// re-initialise (then nothing changed). Only while no product runs.
bool blas_reload_core(const char* name);

// The parts the library's float product is made of, for products that
// share packed operands between threads or pack operands of their own
// making: the routines that pack a block of
// the left operand (A) and of the right one (B) into the panels its kernel
// reads, the kernel, which adds the product of two packed blocks onto C, and
// the steps it takes through the inner dimension. A product that packs
// inner-dimension chunk after chunk as `inner_chunks` cuts them, and adds
// each chunk's kernel product onto C in that order, gives every element the
// bits of the library's own call, however the rows and columns are cut into
// blocks (on the kernel sets whose panels keep the bits of the whole call).
// Sizes as the library's column-major convention: C is m x n, the inner size k.
struct BlasFloatPanels {
  // Packs rows [0, m) of op(A) over inner indices [0, k): `a` points at the
  // block's first element, A stored as is ('N', element (i, l) at
  // a[i + l * lda]) or transposed ('T', at a[l + i * lda]).
  using Pack = int (*)(long k, long m, const float* a, long lda, float* out);
  Pack pack_a_n, pack_a_t;
  // The same for columns [0, n) of op(B): 'N' (l, j) at b[l + j * ldb],
  // 'T' at b[j + l * ldb].
  Pack pack_b_n, pack_b_t;
  // C (m x n, leading dimension ldc) += alpha * (packed A) (packed B).
  int (*kernel)(long m, long n, long k, float alpha, const float* a, const float* b, float* c, long ldc);
  // The library's chunk of the inner dimension, and the multiple its last
  // two chunks round to.
  long inner_chunk, inner_round;
  // Packed blocks start on multiples of these rows and columns when a
  // block is packed part by part (the panels' widths divide them).
  long row_align, col_align;
  // Floats the kernels may load past the end of a packed block: packed
  // blocks keep this much room after them.
  static constexpr long kLoadMargin = 256;
  // Chunk after `done` of the inner size k: its length.
  long next_chunk(long done, long k) const {
    long len = k - done;
    if (len >= 2 * inner_chunk) return inner_chunk;
    if (len > inner_chunk) len = (len / 2 + inner_round - 1) / inner_round * inner_round;
    return len;
  }
};

// The library's parts for the kernel set in use, or nullptr: offered for
// the sets whose float blocks keep the bits of the whole call (SkylakeX,
// Cooperlake) where the library exports them, and only once a product built
// from them matched the library's own call bit for bit (checked at the first
// call, on every transpose form). Calls blas_on_calling_thread first.
const BlasFloatPanels* blas_float_panels();

}  // namespace ondrel::platform

extern "C" {

void sgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const float* alpha, const float* a, const int* lda, const float* b, const int* ldb,
            const float* beta, float* c, const int* ldc);

void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc);

// y = alpha * op(A) x + beta * y for the m x n column-major A (op: 'N' or 'T').
void sgemv_(const char* trans, const int* m, const int* n, const float* alpha, const float* a, const int* lda,
            const float* x, const int* incx, const float* beta, float* y, const int* incy);

void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a, const int* lda,
            const double* x, const int* incx, const double* beta, double* y, const int* incy);

}  // extern "C"
