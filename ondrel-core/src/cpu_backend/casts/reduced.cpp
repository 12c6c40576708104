/*
 * Converts contiguous CPU runs between the 16-bit floats BF16 and F16 and float32, and does
 * arithmetic on the 16-bit types by way of float32. Bit-level element conversions sit at the
 * bottom; the run functions apply them, or vector instructions, to a range, and the storage-level
 * functions check the operands, allocate the result and split the work into chunks. Arithmetic
 * widens a small block onto the stack, computes there and narrows once. The tensor-level functions
 * hold the storage read locks while a kernel runs and wrap its output afterwards. An empty
 * optional from them means the case is not handled here, whereas an error inside the optional
 * means it was tried and failed.
 */
#include "cpu_backend/vectorize.hpp"
#include "ondrel/cpu_backend/casts/reduced.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

#include "cpu_backend/binary/small_float_bits.hpp"
#include "ondrel/cpu_backend/support/host_routines.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "platform/cpu_features.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace ondrel::reduced {
namespace {

using ondrel::CpuStorage;
using ondrel::DType;
using ondrel::Error;
using ondrel::HostVec;
using ondrel::Layout;
using ondrel::Result;
using ondrel::Shape;
using Out = Result<std::pair<CpuStorage, Shape>>;

// Reinterprets the bits instead of converting the number, so 0x3F800000 becomes 1.0f. The copy
// through memcpy avoids breaking the aliasing rules.
float as_float(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// The contiguous element range of a layout, checked against the vector length.
template <class T>
std::span<const T> run_of(std::span<const T> all, const Layout& l) {
  auto r = l.contiguous_offsets();
  // A view without elements may start at the very end of its storage (an
  // empty narrow of the last entries): nothing to read.
  if (r && r->first == r->second) return {};
  // The callers have already refused layouts that are not contiguous, so getting here means layout
  // and storage disagree. That panics instead of returning an error.
  if (!r || r->second > all.size()) ondrel::panic("reduced-precision kernel: layout outside its storage");
  return all.subspan(r->first, r->second - r->first);
}

}  // namespace

uint32_t widen_bf16(uint16_t b) { return bits_of(cpu_backend::bits::bf16_widen(b)); }

// Exact for every number, since float32 has more exponent and mantissa bits. Zeros, subnormals,
// and infinities with NaNs need their own cases; a normal value only has its exponent rebiased and
// its mantissa moved up by 13 bits.
uint32_t widen_f16(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  uint32_t e = (h >> 10) & 0x1F;
  uint32_t m = h & 0x3FF;
  if (e == 0) {
    if (m == 0) return sign;
    // A subnormal half is a normal float32. Starting from the exponent of 2^-14, the mantissa
    // shifts left until its leading one reaches bit 10, and each shift lowers the exponent by one.
    // For h = 1 that takes ten shifts, e ends at 103, and the result is 0x33800000, which is
    // 2^-24. The loop ends because m is nonzero here.
    e = 127 - 15 + 1;
    while (!(m & 0x400)) {
      m <<= 1;
      --e;
    }
    m &= 0x3FF;
    return sign | (e << 23) | (m << 13);
  }
  // An infinity keeps a zero mantissa. A NaN keeps its payload and gets the quiet bit, so the
  // signaling pattern 0x7C01 becomes 0x7FC02000.
  if (e == 31) return m == 0 ? (sign | 0x7F800000u) : (sign | 0x7FC00000u | (m << 13));
  // 112 is the difference of the exponent biases, 127 - 15. For 1.0, h is 0x3C00, e goes from 15
  // to 127 and the result is 0x3F800000.
  return sign | ((e + 112) << 23) | (m << 13);
}

uint16_t narrow_bf16(uint32_t x) { return cpu_backend::bits::bf16_narrow(as_float(x)); }

// Rounds to nearest, ties to even. The cases run from the largest magnitude down, and each relies
// on the earlier ones having returned: the normal case, for example, never sees a value that would
// round to infinity.
uint16_t narrow_f16(uint32_t x) {
  const uint16_t sign = uint16_t((x >> 16) & 0x8000);
  const uint32_t a = x & 0x7FFFFFFF;
  // 0x7E00 is infinity's exponent plus the quiet bit, so the result stays a NaN even if the upper
  // ten payload bits are all zero.
  if (a > 0x7F800000) return uint16_t(sign | 0x7E00 | ((a >> 13) & 0x3FF));
  if (a >= 0x477FF000) return uint16_t(sign | 0x7C00);  // rounds to 65520 or more: infinity
  if (a >= 0x38800000) {                                 // a normal half
    // Rebiases the exponent in place, then rounds away 13 bits: 0xFFF plus the lowest kept bit
    // carries above half, and at a tie only when the kept part is odd. A carry out of the mantissa
    // moves into the exponent, which is the correct next value: 0x3FFFF000, just below 2.0, gives
    // 0x4000.
    uint32_t r = a - ((127u - 15u) << 23);
    r = (r + 0xFFF + ((r >> 13) & 1)) >> 13;
    return uint16_t(sign | r);
  }
  const uint32_t exp = a >> 23;
  if (exp == 0) return sign;  // float32 subnormals are far below the half quantum
  // The result is a subnormal half or zero, counted in units of 2^-24. The implicit leading one
  // has to be made explicit before the shift.
  const uint32_t mant = (a & 0x7FFFFF) | 0x800000;
  const uint32_t s = 126 - exp;  // value / 2^-24 = mant >> s
  // Below 2^-25, less than half a unit, everything rounds to a signed zero. The test also keeps
  // the shifts below in range: s is from 14 to 24 after it.
  if (s > 24) return sign;
  uint32_t q = mant >> s;
  const uint32_t rem = mant & ((1u << s) - 1);
  const uint32_t half = 1u << (s - 1);
  // Nearest, ties to even, on the bits shifted out. For 2^-25 exactly, s is 24, q is 0 and rem
  // equals half, so q stays 0; the next larger float32 gives 1. If q reaches 0x400, the pattern is
  // already the smallest normal half.
  if (rem > half || (rem == half && (q & 1))) ++q;
  return uint16_t(sign | q);
}

namespace {

#if defined(__x86_64__)
// Needs a processor with AVX and F16C; widen_f16_run checks this before the call. The tail goes
// through widen_f16, which has to agree with the instruction bit for bit, NaNs included, or
// results would change with the position in the run.
__attribute__((target("avx,f16c"))) void widen_f16_hw(const uint16_t* src, float* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
  for (; i < n; ++i) dst[i] = as_float(widen_f16(src[i]));
}
// The rounding mode is given in the instruction, so the vector part rounds to nearest even
// whatever mode the thread has set, as narrow_f16 does for the tail.
__attribute__((target("avx,f16c"))) void narrow_f16_hw(const float* src, uint16_t* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  for (; i < n; ++i) dst[i] = narrow_f16(bits_of(src[i]));
}
constexpr bool kHaveHardwarePath = true;
#elif defined(__aarch64__)
void widen_f16_hw(const uint16_t* src, float* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const float16x8_t h = vreinterpretq_f16_u16(vld1q_u16(src + i));
    vst1q_f32(dst + i, vcvt_f32_f16(vget_low_f16(h)));
    vst1q_f32(dst + i + 4, vcvt_high_f32_f16(h));
  }
  for (; i < n; ++i) dst[i] = static_cast<float>(std::bit_cast<__fp16>(src[i]));
}
void narrow_f16_hw(const float* src, uint16_t* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    vst1q_u16(dst + i, vreinterpretq_u16_f16(vcvt_high_f16_f32(vcvt_f16_f32(vld1q_f32(src + i)), vld1q_f32(src + i + 4))));
  for (; i < n; ++i) dst[i] = std::bit_cast<uint16_t>(static_cast<__fp16>(src[i]));
}
constexpr bool kHaveHardwarePath = true;
#else
void widen_f16_hw(const uint16_t*, float*, std::size_t) {}
void narrow_f16_hw(const float*, uint16_t*, std::size_t) {}
constexpr bool kHaveHardwarePath = false;
#endif

}  // namespace

// Probed once, on the first call, and kept for the life of the process. The initialization of a
// local static is thread-safe, so chunks running in parallel may make the first call.
bool f16_hardware() {
  static const bool has = kHaveHardwarePath && ondrel::cpu::has_f16_conversion();
  return has;
}

// Passing hardware as false forces the software loop. Passing true is only a permission: without
// processor support the software loop still runs.
void widen_f16_run(const uint16_t* src, float* dst, std::size_t n, bool hardware) {
  if (hardware && f16_hardware()) return widen_f16_hw(src, dst, n);
  for (std::size_t i = 0; i < n; ++i) dst[i] = as_float(widen_f16(src[i]));
}

void narrow_f16_run(const float* src, uint16_t* dst, std::size_t n, bool hardware) {
  if (hardware && f16_hardware()) return narrow_f16_hw(src, dst, n);
  for (std::size_t i = 0; i < n; ++i) dst[i] = narrow_f16(bits_of(src[i]));
}

// bfloat16 runs: the bit-level helpers inline into loops the compiler
// vectorises, at full width where the processor has it.
namespace {
// __restrict promises that src and dst do not overlap, which lets the compiler vectorise without
// overlap checks. Callers must keep that promise.
ONDREL_LOOP_INLINE void widen_bf16_loop(const uint16_t* __restrict src, float* __restrict dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = cpu_backend::bits::bf16_widen(src[i]);
}
ONDREL_LOOP_INLINE void narrow_bf16_loop(const float* __restrict src, uint16_t* __restrict dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = cpu_backend::bits::bf16_narrow(src[i]);
}
#if ONDREL_WIDE_X86
ONDREL_WIDE_TARGET void widen_bf16_wide(const uint16_t* src, float* dst, std::size_t n) { widen_bf16_loop(src, dst, n); }
// bf16_narrow on eight lanes, kept in 32 bits until the end: both candidates
// (the rounded upper half, the quieted NaN) fit in 16 bits, so one unsigned
// saturating pack narrows them exactly. The compiler's own version of the
// loop narrows the NaN candidate early and widens it back.
ONDREL_WIDE_TARGET inline __m256i narrow_bf16_lanes(__m256i u) {
  const __m256i hi = _mm256_srli_epi32(u, 16);
  const __m256i lsb = _mm256_and_si256(hi, _mm256_set1_epi32(1));
  // The carry may run into the exponent, and that is how overflow becomes infinity: 0x7F7FFFFF,
  // the largest finite float32, gives 0x7F80.
  const __m256i rounded = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(u, _mm256_set1_epi32(0x7FFF)), lsb), 16);
  const __m256i nan = _mm256_or_si256(hi, _mm256_set1_epi32(0x40));
  // |x| above infinity's pattern, compared as signed: both sides are below 2^31.
  const __m256i is_nan =
      _mm256_cmpgt_epi32(_mm256_and_si256(u, _mm256_set1_epi32(0x7FFFFFFF)), _mm256_set1_epi32(0x7F800000));
  return _mm256_blendv_epi8(rounded, nan, is_nan);
}
ONDREL_WIDE_TARGET void narrow_bf16_wide(const float* src, uint16_t* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = narrow_bf16_lanes(_mm256_castps_si256(_mm256_loadu_ps(src + i)));
    const __m256i b = narrow_bf16_lanes(_mm256_castps_si256(_mm256_loadu_ps(src + i + 8)));
    // The pack interleaves the halves by 128-bit lane; the permutation puts them back in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8));
  }
  // At most 15 elements remain, so one step of eight is enough and a loop is not needed.
  if (i + 8 <= n) {
    const __m256i a = narrow_bf16_lanes(_mm256_castps_si256(_mm256_loadu_ps(src + i)));
    // Here the two halves of one vector are packed by a 128-bit instruction, low half first, so
    // the order is already right and no permutation follows.
    const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), packed);
    i += 8;
  }
  for (; i < n; ++i) dst[i] = cpu_backend::bits::bf16_narrow(src[i]);
}
#endif
}  // namespace

void widen_bf16_run(const uint16_t* src, float* dst, std::size_t n) {
#if ONDREL_WIDE_X86
  // The processor is asked at run time because the wide form is compiled for instructions that the
  // baseline build does not assume.
  if (cpu_backend::wide_vectors()) return widen_bf16_wide(src, dst, n);
#endif
  widen_bf16_loop(src, dst, n);
}

void narrow_bf16_run(const float* src, uint16_t* dst, std::size_t n) {
#if ONDREL_WIDE_X86
  if (cpu_backend::wide_vectors()) return narrow_bf16_wide(src, dst, n);
#endif
  narrow_bf16_loop(src, dst, n);
}

// Picks the path by the element type held in the storage. The result holds only the elements the
// layout covers, packed from offset zero, even when the source is a view into a larger storage.
Out widen_cpu(const CpuStorage& s, const Layout& l) {
  if (!l.is_contiguous()) return Error::msg("torch_c_widen: not contiguous");
  Shape shape = l.shape();
  if (auto v = std::get_if<HostVec<ondrel::bf16>>(&s.variant())) {
    auto run = run_of(std::span<const ondrel::bf16>(v->data(), v->size()), l);
    // The buffer starts uninitialized, so the chunks together have to write every element. Each
    // one writes only its own range b to e, so no two touch the same element.
    HostVec<float> out = ondrel::host_vec_uninit<float>(run.size());
    const uint16_t* from = reinterpret_cast<const uint16_t*>(run.data());
    ondrel::cpu::parallel_chunks(
        run.size(), [&](std::size_t b, std::size_t e) { widen_bf16_run(from + b, out.data() + b, e - b); },
        ondrel::cpu::kGrainCopy);
    return std::pair{CpuStorage(std::move(out)), shape};
  }
  if (auto v = std::get_if<HostVec<ondrel::f16>>(&s.variant())) {
    auto run = run_of(std::span<const ondrel::f16>(v->data(), v->size()), l);
    HostVec<float> out = ondrel::host_vec_uninit<float>(run.size());
    const uint16_t* from = reinterpret_cast<const uint16_t*>(run.data());
    ondrel::cpu::parallel_chunks(
        run.size(), [&](std::size_t b, std::size_t e) { widen_f16_run(from + b, out.data() + b, e - b); },
        ondrel::cpu::kGrainCopy);
    return std::pair{CpuStorage(std::move(out)), shape};
  }
  return Error::msg("torch_c_widen: not a reduced float");
}

// The source must be float32 and the target BF16 or F16; anything else comes back as an error, not
// a panic. As in widen_cpu, only the view's elements reach the result.
Out narrow_cpu(const CpuStorage& s, const Layout& l, DType target) {
  if (!l.is_contiguous()) return Error::msg("torch_c_narrow: not contiguous");
  auto v = std::get_if<HostVec<float>>(&s.variant());
  if (!v) return Error::msg("torch_c_narrow: source is not f32");
  auto run = run_of(std::span<const float>(v->data(), v->size()), l);
  Shape shape = l.shape();
  if (target == DType::BF16) {
    HostVec<ondrel::bf16> out = ondrel::host_vec_uninit<ondrel::bf16>(run.size());
    uint16_t* to = reinterpret_cast<uint16_t*>(out.data());
    ondrel::cpu::parallel_chunks(
        run.size(), [&](std::size_t b, std::size_t e) { narrow_bf16_run(run.data() + b, to + b, e - b); },
        ondrel::cpu::kGrainCopy);
    return std::pair{CpuStorage(std::move(out)), shape};
  }
  if (target == DType::F16) {
    HostVec<ondrel::f16> out = ondrel::host_vec_uninit<ondrel::f16>(run.size());
    uint16_t* to = reinterpret_cast<uint16_t*>(out.data());
    ondrel::cpu::parallel_chunks(
        run.size(), [&](std::size_t b, std::size_t e) { narrow_f16_run(run.data() + b, to + b, e - b); },
        ondrel::cpu::kGrainCopy);
    return std::pair{CpuStorage(std::move(out)), shape};
  }
  return Error::msg(std::string("torch_c_narrow: ") + ondrel::dtype_debug_name(target) + " is not a reduced float");
}

namespace {

// One float32 operation per element over blocks of widened operands, each
// result rounded once: the widening and narrowing runs and the block's
// arithmetic are vector loops.
template <uint8_t Code>
ONDREL_LOOP_INLINE void fused_block(const float* __restrict x, const float* __restrict y, float* __restrict r,
                                    std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // Sums and products name the right operand first: of two NaN operands
    // the right one's comes through, as in the float32 kernels.
    if constexpr (Code == kAdd) r[i] = y[i] + x[i];
    else if constexpr (Code == kSub) r[i] = x[i] - y[i];
    else if constexpr (Code == kMul) r[i] = y[i] * x[i];
    else r[i] = x[i] / y[i];
  }
}

template <uint8_t Code>
void fused_block_any(const float* x, const float* y, float* r, std::size_t n) {
  fused_block<Code>(x, y, r, n);
}
#if ONDREL_WIDE_X86
template <uint8_t Code>
ONDREL_WIDE_TARGET void fused_block_wide(const float* x, const float* y, float* r, std::size_t n) {
  fused_block<Code>(x, y, r, n);
}
#endif

using BlockFn = void (*)(const float*, const float*, float*, std::size_t);

// Chooses between the baseline and the wide build of the same loop. The choice is made once per
// operation, so the blocks pay only an indirect call.
template <uint8_t Code>
BlockFn block_fn() {
#if ONDREL_WIDE_X86
  if (cpu_backend::wide_vectors()) return fused_block_wide<Code>;
#endif
  return fused_block_any<Code>;
}

// Turns the runtime code into a template argument, so the loops hold no branch on it. Every code
// other than kAdd, kSub and kMul means division; codes are not validated here.
BlockFn fused_block_fn(uint8_t code) {
  switch (code) {
    case kAdd: return block_fn<kAdd>();
    case kSub: return block_fn<kSub>();
    case kMul: return block_fn<kMul>();
    default: return block_fn<kDiv>();
  }
}

// Both layouts must be contiguous and cover equally many elements, which fused_cpu checks: the
// loops take their length from ra alone and index b with it.
template <class T>
Out fused_typed(uint8_t code, const HostVec<T>& va, const Layout& la, const HostVec<T>& vb, const Layout& lb) {
  auto ra = run_of(std::span<const T>(va.data(), va.size()), la);
  auto rb = run_of(std::span<const T>(vb.data(), vb.size()), lb);
  HostVec<T> out = ondrel::host_vec_uninit<T>(ra.size());
  const auto* a = reinterpret_cast<const uint16_t*>(ra.data());
  const auto* b = reinterpret_cast<const uint16_t*>(rb.data());
  auto* o = reinterpret_cast<uint16_t*>(out.data());
  const BlockFn op = fused_block_fn(code);
  ondrel::cpu::parallel_chunks(ra.size(), [&](std::size_t begin, std::size_t end) {
    constexpr std::size_t kBlock = 512;
    // Three buffers of 512 floats take 6 KiB of stack per chunk and are reused for each block, so
    // no float32 copy of a whole operand is made.
    alignas(64) float x[kBlock], y[kBlock], r[kBlock];
    for (std::size_t i = begin; i < end; i += kBlock) {
      // The last block of a chunk may be short. A chunk of 1200 elements runs as 512, 512 and 176.
      const std::size_t n = std::min(kBlock, end - i);
      if constexpr (std::is_same_v<T, ondrel::bf16>) {
        widen_bf16_run(a + i, x, n);
        widen_bf16_run(b + i, y, n);
        op(x, y, r, n);
        narrow_bf16_run(r, o + i, n);
      } else {
        widen_f16_run(a + i, x, n);
        widen_f16_run(b + i, y, n);
        op(x, y, r, n);
        narrow_f16_run(r, o + i, n);
      }
    }
  });
  return std::pair{CpuStorage(std::move(out)), la.shape()};
}
}  // namespace

Out fused_cpu(uint8_t code, const CpuStorage& a, const Layout& la, const CpuStorage& b, const Layout& lb) {
  const Error bad = Error::msg("torch_c_fused_opmath: unexpected operand");
  // Comparing dims as well as element counts matters: shapes 2x3 and 3x2 have six elements each
  // but must not be combined position by position.
  if (!la.is_contiguous() || !lb.is_contiguous() || la.shape().elem_count() != lb.shape().elem_count() ||
      la.dims() != lb.dims())
    return bad;
  auto ab = std::get_if<HostVec<ondrel::bf16>>(&a.variant());
  auto bb = std::get_if<HostVec<ondrel::bf16>>(&b.variant());
  // Both operands must hold the same 16-bit type. A BF16 and F16 pair fails this test and the next
  // one and ends as the error.
  if (ab && bb) return fused_typed(code, *ab, la, *bb, lb);
  auto ah = std::get_if<HostVec<ondrel::f16>>(&a.variant());
  auto bh = std::get_if<HostVec<ondrel::f16>>(&b.variant());
  if (ah && bh) return fused_typed(code, *ah, la, *bh, lb);
  return bad;
}

namespace {

// f over blocks of a contiguous run of 16-bit floats: each block widened
// exactly into a float32 buffer on the stack, f over the buffer, the results
// narrowed once -- per element what widening the whole run, f over it and
// narrowing the whole result give, without the two float32 copies.
template <class T, class F>
Out map_blocks_typed(const HostVec<T>& v, const Layout& l, F f) {
  auto run = run_of(std::span<const T>(v.data(), v.size()), l);
  HostVec<T> out = ondrel::host_vec_uninit<T>(run.size());
  const auto* x = reinterpret_cast<const uint16_t*>(run.data());
  auto* y = reinterpret_cast<uint16_t*>(out.data());
  ondrel::cpu::parallel_chunks(
      run.size(),
      [&](std::size_t begin, std::size_t end) {
        constexpr std::size_t kBlock = 256;
        // Both buffers start uninitialized, and f has to fill the first n entries of res, because
        // all n are narrowed into the output. Since block borders depend on how the run was
        // chunked, f must treat each element independently of its neighbours.
        alignas(64) float in[kBlock], res[kBlock];
        for (std::size_t i = begin; i < end; i += kBlock) {
          const std::size_t n = std::min(kBlock, end - i);
          if constexpr (std::is_same_v<T, ondrel::bf16>) widen_bf16_run(x + i, in, n);
          else widen_f16_run(x + i, in, n);
          f(in, res, n);
          if constexpr (std::is_same_v<T, ondrel::bf16>) narrow_bf16_run(res, y + i, n);
          else narrow_f16_run(res, y + i, n);
        }
      },
      ondrel::cpu::kGrainTranscendental);
  return std::pair{CpuStorage(std::move(out)), l.shape()};
}

template <class F>
Out map_blocks(const CpuStorage& s, const Layout& l, F f) {
  if (!l.is_contiguous()) return Error::msg("reduced map: not contiguous");
  if (auto v = std::get_if<HostVec<ondrel::bf16>>(&s.variant())) return map_blocks_typed(*v, l, f);
  if (auto v = std::get_if<HostVec<ondrel::f16>>(&s.variant())) return map_blocks_typed(*v, l, f);
  return Error::msg("reduced map: not a reduced float");
}

// One float32 operation of every element with the scalar c, as vector loops.
template <uint8_t Code>
ONDREL_LOOP_INLINE void scalar_block(const float* __restrict x, float c, float* __restrict r, std::size_t n) {
  // The scalar enters at full float32 precision and is not first rounded to the 16-bit type. With
  // BF16 elements, c = 0.1f multiplies as 0.1f, not as the nearest bfloat16; only the result is
  // narrowed.
  for (std::size_t i = 0; i < n; ++i) {
    if constexpr (Code == kAdd) r[i] = c + x[i];
    else if constexpr (Code == kSub) r[i] = x[i] - c;
    else if constexpr (Code == kMul) r[i] = c * x[i];
    else r[i] = x[i] / c;
  }
}
template <uint8_t Code>
void scalar_block_any(const float* x, float c, float* r, std::size_t n) {
  scalar_block<Code>(x, c, r, n);
}
#if ONDREL_WIDE_X86
template <uint8_t Code>
ONDREL_WIDE_TARGET void scalar_block_wide(const float* x, float c, float* r, std::size_t n) {
  scalar_block<Code>(x, c, r, n);
}
#endif

using ScalarBlockFn = void (*)(const float*, float, float*, std::size_t);

template <uint8_t Code>
ScalarBlockFn scalar_fn() {
#if ONDREL_WIDE_X86
  if (cpu_backend::wide_vectors()) return scalar_block_wide<Code>;
#endif
  return scalar_block_any<Code>;
}

ScalarBlockFn scalar_block_fn(uint8_t code) {
  switch (code) {
    case kAdd: return scalar_fn<kAdd>();
    case kSub: return scalar_fn<kSub>();
    case kMul: return scalar_fn<kMul>();
    default: return scalar_fn<kDiv>();
  }
}

}  // namespace

Out map_through_f32_cpu(const CpuStorage& s, const Layout& l, F32Run f) { return map_blocks(s, l, f); }

namespace {

using ondrel::Tensor;

// Passes a kernel error on unchanged. Otherwise the fresh storage becomes a tensor with no
// backprop operation, so the result has no link to its inputs.
Result<Tensor> wrap_out(Out r) {
  if (!r.ok()) return std::move(r).error();
  auto [storage, shape] = std::move(r).value();
  return Tensor::from_storage(ondrel::Storage(std::move(storage)), std::move(shape), ondrel::BackpropOp::none(), false);
}

// Applies a one-input CPU forward under the storage's read lock.
template <class F>
Result<Tensor> apply1(const Tensor& t, F forward) {
  // The guard lives inside the lambda, so the read lock covers the whole kernel and is released
  // before the result is wrapped. The forward must return storage of its own, not a reference into
  // the locked one.
  Out r = [&]() -> Out {
    ondrel::StorageReadGuard g = t.storage();
    const CpuStorage* cpu = g->as_cpu();
    if (!cpu) return Error::msg("torch._C shim: the reduced-precision kernels run on the CPU only");
    return forward(*cpu, t.layout());
  }();
  return wrap_out(std::move(r));
}

// A broadcast view of `t` with the target sizes; none when it does not broadcast.
std::optional<Tensor> broadcast_view(const Tensor& t, const std::vector<std::size_t>& target) {
  const auto& dims = t.dims();
  const auto& stride = t.layout().stride();
  if (dims.size() > target.size()) return std::nullopt;
  // Strides start at zero, so dimensions that the target adds in front repeat the same data. A
  // tensor of shape [3] viewed as [2, 3] has lead = 1 and gets strides {0, 1}.
  std::vector<std::size_t> st(target.size(), 0);
  const std::size_t lead = target.size() - dims.size();
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] == target[lead + i]) st[lead + i] = stride[i];
    else if (dims[i] == 1) st[lead + i] = 0;
    else return std::nullopt;
  }
  // No elements are copied: the view shares the storage and keeps the start offset, so a narrowed
  // tensor still begins at its own first element.
  return t.share_storage(Layout(Shape(target), std::move(st), t.layout().start_offset()), ondrel::BackpropOp::none());
}

// A contiguous copy of a view (the view itself when it already is contiguous).
template <ondrel::HostElement T>
Result<Tensor> contiguous_of(const Tensor& t) {
  if (t.is_contiguous()) return t;
  std::vector<T> v = ONDREL_TRY(ONDREL_TRY(t.flatten_all()).template to_vec1<T>());
  return Tensor::from_vec_impl(HostVec<T>(v.begin(), v.end()), t.shape(), t.device(), false);
}

}  // namespace

namespace {

// Takes the kernels of this file for contiguous CPU tensors between float32 and the 16-bit floats,
// and leaves other pairs, devices and layouts to the tensor's own conversion.
Result<Tensor> convert(const Tensor& t, DType target) {
  const DType src = t.dtype();
  if (src != target && t.device().is_cpu() && t.is_contiguous()) {
    if (target == DType::F32 && (src == DType::BF16 || src == DType::F16)) return apply1(t, widen_cpu);
    if (src == DType::F32 && (target == DType::BF16 || target == DType::F16))
      return apply1(t, [target](const CpuStorage& s, const Layout& l) { return narrow_cpu(s, l, target); });
    if (src == DType::F8E4M3 && target == DType::F64) {
      // Going through float32 costs no accuracy, because float32 represents every F8E4M3 value
      // exactly and float64 every float32 value.
      Tensor f32 = ONDREL_TRY(t.to_dtype(DType::F32));
      return f32.to_dtype(DType::F64);
    }
  }
  return t.to_dtype(target);
}

}  // namespace

Result<Tensor> to_dtype(const Tensor& t, DType target) { return convert(t, target); }

// Operates on every element with c as the right operand: kSub gives x - c and kDiv gives x / c. A
// NaN scalar is declined along with other types, devices and non-contiguous layouts, so the caller
// needs another route for those.
std::optional<Result<Tensor>> scalar_arith(uint8_t code, const Tensor& t, float c) {
  if ((t.dtype() != DType::BF16 && t.dtype() != DType::F16) || !t.device().is_cpu() || !t.is_contiguous() ||
      std::isnan(c))
    return std::nullopt;
  const ScalarBlockFn op = scalar_block_fn(code);
  return apply1(t, [op, c](const CpuStorage& s, const Layout& l) {
    return map_blocks(s, l, [op, c](const float* x, float* r, std::size_t n) { op(x, c, r, n); });
  });
}

// The conditions are tested before any lock is taken, so a declined call costs little and touches
// no data.
std::optional<Result<Tensor>> map_through_f32(const Tensor& t, F32Run f) {
  if ((t.dtype() != DType::BF16 && t.dtype() != DType::F16) || !t.device().is_cpu() || !t.is_contiguous())
    return std::nullopt;
  return apply1(t, [f](const CpuStorage& s, const Layout& l) { return map_through_f32_cpu(s, l, f); });
}

// Both operands must already have the type named by reduced; nothing is converted to make them
// match.
std::optional<Result<Tensor>> fused_arith(uint8_t code, const Tensor& a, const Tensor& b, DType reduced) {
  if (reduced != DType::BF16 && reduced != DType::F16) return std::nullopt;
  if (a.dtype() != reduced || b.dtype() != reduced || !a.device().is_cpu() || !b.device().is_cpu())
    return std::nullopt;
  Tensor l = a, r = b;
  if (a.dims() != b.dims()) {
    // Only one operand is ever stretched, to the exact shape of the other. [2, 3] with [3] works
    // in either order, but [3, 1] with [1, 4] would need both stretched and is declined.
    if (auto v = broadcast_view(b, a.dims())) {
      r = *v;
    } else if (auto w = broadcast_view(a, b.dims())) {
      l = *w;
    } else {
      return std::nullopt;
    }
  }
  auto contiguous = [&](const Tensor& t) {
    return reduced == DType::BF16 ? contiguous_of<ondrel::bf16>(t) : contiguous_of<ondrel::f16>(t);
  };
  // The kernel walks both operands linearly, so a broadcast or strided view is first copied into
  // contiguous form. An operand that is already contiguous is used as it is.
  Result<Tensor> lc = contiguous(l);
  if (!lc.ok()) return Result<Tensor>(std::move(lc).error());
  Result<Tensor> rc = contiguous(r);
  if (!rc.ok()) return Result<Tensor>(std::move(rc).error());
  Out out = [&]() -> Out {
    // Both storages stay locked for reading until fused_cpu has returned. The locks are taken on
    // the contiguous forms, since those are what the kernel reads.
    ondrel::StorageLocks locks{{&lc.value()}, {&rc.value()}};
    const CpuStorage* sa = locks.read(0).as_cpu();
    const CpuStorage* sb = locks.read(1).as_cpu();
    if (!sa || !sb) return Error::msg("torch_c_fused_opmath: unexpected operand");
    return fused_cpu(code, *sa, lc.value().layout(), *sb, rc.value().layout());
  }();
  return wrap_out(std::move(out));
}

}  // namespace ondrel::reduced
