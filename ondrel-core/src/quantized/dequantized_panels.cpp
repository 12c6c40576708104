// Each panel is one BLAS call ('T', 'N') over all activation rows and the
// panel's weight rows with the whole inner dimension. On the kernels
// float_blocks_keep_call_bits names (products/matmul.hpp) the BLAS's sums of
// an output depend on the inner size alone, not on where the output sits
// among the call's rows and columns, as long as the call is one of its large
// kernels (more than 1M multiply-adds; below that it takes kernels for small
// products): so every output has the bits of the dense product x @ W^T
// however that one is cut into calls (tests/module/test_quant_products.py
// checks them bit for bit). Panels keep 4M multiply-adds at least, the same
// floor as the dense product's blocks. Other kernels (the Haswell and Zen
// sets an AVX2 processor runs) sum an output by its place in the call, so
// panels cut by the thread count would change its bits: there the product is
// the dense one itself (the caller's road).
//
// Every call packs all activation rows afresh, so the fewer the panels the
// fewer those packings; a panel's dequantised rows, written just before its
// call packs them, cost more the further they outgrow the second-level
// cache. Profiled at one thread (a 4096 x 4096 Q4_0 weight, samples of the
// activation's packing + the weight's packing + the dequantisation):
//   512 activation rows, 10 calls, panels written through the caches: 2 MB
//   1295 + 396 + 265, 4 MB 826 + 476 + 383, 8 MB 456 + 517 + 462, 16 MB
//   289 + 594 + 576;
//   32 activation rows, 50 calls, two runs: 1 MB through the caches 445 +
//   1362 + 701 / 495 + 1636 + 778, 2 MB 292 + 1735 + 1153 / 300 + 1901 +
//   1203, 8 MB past the caches 87 + 2478 + 1161 / 73 + 2335 + 1138.
// So a panel takes twice the activation's bytes, at least 1 MB (it stays in
// the second-level cache) and at most 8 MB, and the panels' count is a
// multiple of the thread count (at 4 threads and 512 rows, 8 panels of 512
// rows: two rounds, so a thread slowed by other work leaves less of the
// product waiting for it). On one thread no other thread waits for a
// panel, so panels take four times the activation's bytes while that stays
// within kPanelCachedBytes, and 64 MB beyond (a weight of up to 64 MB in one
// call, as the dense product makes it): at 32 rows of 4096 values 2 MB
// panels written through the caches took 1.08-1.10 of the dense product's
// processor time where 4 MB ones took 1.15-1.30, at 128 rows 8 MB panels
// 1.12-1.16 and one 64 MB call 1.07-1.11.
// Measured at one thread (processor time per call, medians of two runs,
// 4096 x 4096 Q4_0 weight, NaN activation, against the dense product in the
// same process): 512 rows 8 MB panels 1.10 / 1.10 of the dense product, 16
// MB 1.09 / 1.07, 32 MB 1.02 / 1.05, 64 MB 0.98 / 1.01; 128 rows 1.13 / 1.18
// -> 1.12 / 1.14; 32 rows the same either way (1.05). The panels' edges
// change no bit of any output (above), so their size may follow the
// activation and the threads.
//
// A panel's memory is a block of the storages' allocator (host_vec), taken
// for the panel and given back after its call: the allocator keeps freed
// blocks of these sizes for the next request, so the next product finds
// its pages in place, and nothing stays held by a thread between products.
// Its blocks of 2 MB and more lie on huge pages, which the call's packing
// of the panel (sixteen weight rows at a time, k values apart) walks with
// far fewer address-translation misses than the 4 KB pages a thread's own
// vector had. Measured on a loaded machine (Q8_0 / Q4_0 4096 x 4096, 512
// NaN activation rows, ours over ours dense product in the same process,
// medians of 3-4 alternated runs): 8 threads 1.22 / 1.17 -> 1.06 / 1.05, 4
// threads 1.10 / 1.05 -> 1.01 / 0.99; one thread (processor time, with the
// 64 MB panel) 1.08 / 1.07 -> 1.03 / 1.01.
#include "quantized/dequantized_panels.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/cpu_backend/products/matmul.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/quantized/blocks.hpp"
#include "ondrel/storage.hpp"
#include "platform/blas.hpp"
#include "quantized/dequantized_packing.hpp"
#include "quantized/simd_codes.hpp"

namespace ondrel::quantized {
namespace {

constexpr std::size_t kPanelMinMacs = std::size_t{1} << 22;
// Panel edges fall on multiples of kPanelAlign weight rows.
constexpr std::size_t kPanelAlign = 64;
// A panel's dequantised rows take kPanelActivationShare times the
// activation's bytes, within kPanelMinBytes .. kPanelMaxBytes; panels of up
// to kPanelCachedBytes are written through the caches (the call packs them
// from there), larger ones past them.
constexpr std::size_t kPanelMinBytes = std::size_t{1} << 20;
constexpr std::size_t kPanelMaxBytes = std::size_t{1} << 23;
constexpr std::size_t kPanelActivationShare = 2;
// The same on one thread.
constexpr std::size_t kPanelMaxBytesAlone = std::size_t{1} << 26;
constexpr std::size_t kPanelActivationShareAlone = 4;
constexpr std::size_t kPanelCachedBytes = std::size_t{1} << 21;

// Large panels go past the caches (out 64-byte aligned): they outgrow the
// second-level cache, and lines written through the caches are first read
// in. Profiled at four threads, 512 activation rows, Q4_0,
// 20 calls, two runs each: the dequantisation 1320 / 1344 samples through
// the caches, 794 / 775 past them, the call's packing of the panel the same
// (1502 / 1473 and 1533 / 1504).
template <class B>
void dequantize_rows(const uint8_t* blocks, std::size_t nb, std::size_t j0, std::size_t j1, float* out) {
  const B* w = reinterpret_cast<const B*>(blocks);
  const std::size_t values = (j1 - j0) * nb * 32;
  simd::scale_codes(w + j0 * nb, (j1 - j0) * nb, out, 4 * values <= kPanelCachedBytes);
}

}  // namespace

Result<std::optional<Tensor>> dequantized_panels_product(const QTensor& w, const Tensor& x) {
  const QuantizedType* blocks = w.storage().as_cpu();
  const GgmlDType f = w.dtype();
  if (blocks == nullptr || (f != GgmlDType::Q4_0 && f != GgmlDType::Q8_0) || w.shape().rank() != 2)
    return std::optional<Tensor>();
  if (!x.device().is_cpu() || x.dtype() != DType::F32 || !x.layout().is_contiguous() || x.rank() < 2)
    return std::optional<Tensor>();
  const std::size_t n = w.shape().dims()[0], k = w.shape().dims()[1];
  if (x.dims().back() != k || k % 32 != 0 || k == 0 || n == 0) return std::optional<Tensor>();
  const std::size_t m = x.elem_count() / k;
  const std::size_t row_macs = m * k;
  if (m < 2 || m > static_cast<std::size_t>(INT32_MAX) || k > static_cast<std::size_t>(INT32_MAX) ||
      n > static_cast<std::size_t>(INT32_MAX))
    return std::optional<Tensor>();
  // The fewest panels of the wanted size (rounded down to whole runs of
  // kPanelAlign rows, at least one), in a multiple of the thread count (the
  // threads take one panel at a time), each holding at least kPanelMinMacs
  // multiply-adds: the runs dealt evenly, the last panel taking the rows past
  // the last whole run.
  const std::size_t runs = n / kPanelAlign;
  const std::size_t min_runs = ((kPanelMinMacs + row_macs - 1) / row_macs + kPanelAlign - 1) / kPanelAlign;
  // One run at least: a run of rows past kPanelMaxBytes (an inner size over
  // 32K) still beats dequantising the whole weight.
  const std::size_t cap_runs = std::max<std::size_t>(1, kPanelMaxBytes / (4 * k * kPanelAlign));
  if (min_runs > cap_runs || runs < min_runs) return std::optional<Tensor>();
  platform::blas_on_calling_thread();
  if (!cpu_backend::float_blocks_keep_call_bits()) return std::optional<Tensor>();
  const std::size_t threads = cpu::in_pool_job() ? 1 : std::max<std::size_t>(1, cpu::parallel_threads());
  const bool alone = threads == 1;
  const std::size_t max_bytes = alone ? kPanelMaxBytesAlone : kPanelMaxBytes;
  const std::size_t share = (alone ? kPanelActivationShareAlone : kPanelActivationShare) * 4 * row_macs;
  // On one thread a panel that outgrows the caches is as large as allowed.
  const std::size_t want = alone && share > kPanelCachedBytes ? max_bytes : std::clamp(share, kPanelMinBytes, max_bytes);
  const std::size_t max_runs = std::clamp<std::size_t>(want / (4 * k * kPanelAlign), min_runs,
                                                       std::max(cap_runs, max_bytes / (4 * k * kPanelAlign)));
  const std::size_t rounds = (runs + threads * max_runs - 1) / (threads * max_runs);
  const std::size_t panels = std::min(threads * rounds, runs / min_runs);
  auto edge = [&](std::size_t p) { return p == panels ? n : p * runs / panels * kPanelAlign; };
  StorageReadGuard guard = x.storage();
  const CpuStorage* s = guard->as_cpu();
  if (s == nullptr) return std::optional<Tensor>();
  std::span<const float> all = ONDREL_TRY(s->as_slice<float>());
  const std::size_t start = x.layout().start_offset();
  if (start + m * k > all.size()) panic("qmatmul: activation layout past its storage");
  const float* lhs = all.data() + start;
  const uint8_t* raw = blocks->as_ptr();
  const std::size_t nb = k / 32;
  HostVec<float> out = host_vec_uninit<float>(m * n);
  float* y = out.data();
  if (!packed_dequantized_product(f == GgmlDType::Q4_0, raw, n, k, lhs, m, y)) {
  cpu::parallel_indices(panels, [&](std::size_t p) {
    const std::size_t j0 = edge(p), j1 = edge(p + 1);
    HostVec<float> held = host_vec_uninit<float>((j1 - j0) * k + 16);
    float* hd = held.data() + (16 - reinterpret_cast<std::uintptr_t>(held.data()) / sizeof(float) % 16) % 16;
    if (f == GgmlDType::Q4_0) dequantize_rows<BlockQ4_0>(raw, nb, j0, j1, hd);
    else dequantize_rows<BlockQ8_0>(raw, nb, j0, j1, hd);
    const int M = static_cast<int>(j1 - j0), N = static_cast<int>(m), K = static_cast<int>(k);
    const int ldc = static_cast<int>(n);
    const float alpha = 1.0f, beta = 0.0f;
    const char ta = 'T', tb = 'N';
    sgemm_(&ta, &tb, &M, &N, &K, &alpha, hd, &K, lhs, &K, &beta, y + j0, &ldc);
  });
  }
  std::vector<std::size_t> dims = x.dims();
  dims.back() = n;
  return std::optional<Tensor>(
      Tensor::from_storage(Storage(CpuStorage(std::move(out))), Shape(std::move(dims)), BackpropOp::none(), false));
}

}  // namespace ondrel::quantized
