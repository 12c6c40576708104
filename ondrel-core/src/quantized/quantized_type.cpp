// The fifteen CPU block vectors.
#include <algorithm>
#include <cstring>
#include <string>

#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/quantized/qtensor.hpp"
#include "quantized/matmul_cpu.hpp"

namespace ondrel::quantized {

namespace {

// Working memory behind LhsScratch, kept per thread between uses. The flag admits a single
// borrower at a time, because a second, larger request could resize the vector and move it under
// the first pointer.
thread_local std::vector<uint64_t> tls_scratch;
thread_local bool tls_scratch_borrowed = false;

// Binds one block type T to the QuantizedType interface. The object owns its blocks in v_, and the
// virtual calls forward to the Ggml<T> traits or to templates instantiated for T. P is the block
// type that sizes the left-hand rows in matmul_t.
template <class T>
class QVec final : public QuantizedType {
  using G = Ggml<T>;
  using P = typename G::VecDot;

 public:
  explicit QVec(std::vector<T> v) : v_(std::move(v)) {}
  GgmlDType dtype() const override { return G::kDType; }
  Status matmul_t(std::array<std::size_t, 3> mkn, std::span<const float> lhs, std::span<float> dst) const override {
    const auto [m, k, n] = mkn;
    // Both divisions round up: k values to whole P blocks, then the bytes of m such rows to 8-byte
    // words. With 32-value blocks, k = 100 takes 4 blocks; 108 bytes would take 14 words.
    const std::size_t nb = (k + Ggml<P>::kBlock - 1) / Ggml<P>::kBlock;
    const std::size_t words = (m * nb * sizeof(P) + 7) / 8;
    return matmul<T>(m, k, n, nb, words, lhs, std::span<const T>(v_), dst);
  }
  Status matmul_t_f16(std::array<std::size_t, 3> mkn, std::span<const f16> lhs, std::span<f16> dst) const override {
    return matmul_f16<T>(mkn[0], mkn[1], mkn[2], lhs, std::span<const T>(v_), dst);
  }
  Result<CpuStorage> embedding(std::span<const uint32_t> ids, std::size_t rows, std::size_t hidden) const override {
    const std::size_t B = G::kBlock;
    // Without this test hidden / B would round down, and a row would no longer start on a block
    // boundary.
    if (!G::kIsFloat && hidden % B != 0)
      return Error::bt(Error::msg("quantized embedding hidden size " + std::to_string(hidden) +
                                  " is not divisible by block size " + std::to_string(B)));
    const std::size_t hb = hidden / B;
    // Together with the id test below, this keeps the slice at ids[j] * hb inside v_.
    if (v_.size() != rows * hb)
      return Error::bt(Error::msg("quantized tensor has " + std::to_string(v_.size()) + " blocks, expected " +
                                  std::to_string(rows * hb)));
    HostVec<float> out(ids.size() * hidden, 0.0f);
    for (std::size_t j = 0; j < ids.size(); ++j) {
      // Ids are unsigned, so the upper bound is enough. Repeated ids are allowed; each occurrence
      // is decoded again into its own output row.
      if (ids[j] >= rows)
        return Error::bt(Error::msg("embedding id " + std::to_string(ids[j]) + " is out of range for " +
                                    std::to_string(rows) + " rows"));
      G::to_float(std::span<const T>(v_.data() + ids[j] * hb, hb), std::span<float>(out.data() + j * hidden, hidden));
    }
    return CpuStorage(std::move(out));
  }
  // Each block's values depend on that block alone, so the blocks are dealt
  // to the threads in a fixed grid of runs; every value is written once.
  CpuStorage dequantize(std::size_t elem_count) const override {
    const std::size_t B = G::kBlock;
    // A count that differs from the blocks' capacity takes one serial call over a zeroed buffer.
    // The uninitialised buffer further down depends on the blocks covering the output exactly.
    if (elem_count != v_.size() * B) {
      HostVec<float> out(elem_count, 0.0f);
      G::to_float(std::span<const T>(v_), std::span<float>(out));
      return CpuStorage(std::move(out));
    }
    HostVec<float> out = host_vec_uninit<float>(elem_count);
    float* y = out.data();
    // The grain is turned from values into blocks, and the floor of 1 keeps it from reaching zero
    // when a block holds more values than the grain.
    cpu::parallel_chunks(
        v_.size(),
        [&](std::size_t b0, std::size_t b1) {
          // Block b0 starts at value b0 * B, so with 32-value blocks the run 4 to 8 fills values
          // 128 to 255.
          G::to_float(std::span<const T>(v_.data() + b0, b1 - b0), std::span<float>(y + b0 * B, (b1 - b0) * B));
        },
        std::max<std::size_t>(1, cpu::kGrainCopy / B));
    return CpuStorage(std::move(out));
  }
  std::size_t storage_size_in_bytes() const override { return v_.size() * sizeof(T); }
  // Points into v_, which no method here resizes, so the address holds for the object's lifetime
  // while from_float rewrites the contents in place.
  const uint8_t* as_ptr() const override { return reinterpret_cast<const uint8_t*>(v_.data()); }
  std::size_t block_size() const override { return G::kBlock; }
  void from_float(std::span<const float> xs) override {
    if (xs.size() != v_.size() * G::kBlock) panic("from_float: values do not fill the blocks exactly");
    G::from_float(xs, std::span<T>(v_));
  }
  void from_float_imatrix(std::span<const float> xs, std::span<const float> imp, std::size_t n_per_row) override {
    constexpr GgmlDType D = G::kDType;
    // The choice is made at compile time, so the imatrix call is instantiated for these five
    // formats alone; the others, Q8K included, compile to the panic.
    if constexpr (D == GgmlDType::Q2K || D == GgmlDType::Q3K || D == GgmlDType::Q4K || D == GgmlDType::Q5K ||
                  D == GgmlDType::Q6K) {
      quantized::from_float_imatrix(xs, std::span<T>(v_), imp, n_per_row);
    } else {
      panic("`from_float_imatrix` is unimplemented for " + std::string(debug_name(D)));
    }
  }

 private:
  std::vector<T> v_;
};

// Here count is in blocks, not values.
template <class T>
std::unique_ptr<QuantizedType> make(std::size_t count) {
  return std::make_unique<QVec<T>>(std::vector<T>(count, T{}));
}

// Copies into a fresh vector of T, so the source bytes need no particular alignment and may be
// released afterwards.
template <class T>
std::unique_ptr<QuantizedType> copy_in(std::span<const uint8_t> bytes) {
  if (bytes.size() % sizeof(T) != 0) panic("Data length must be a multiple of T's size");
  std::vector<T> v(bytes.size() / sizeof(T));
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(static_cast<void*>(v.data()), bytes.data(), bytes.size());
  return std::make_unique<QVec<T>>(std::move(v));
}

// Turns a runtime format into a compile-time type. The null pointer is just a type tag: callers
// read its decltype and do not dereference it. The result type is deduced, so f must return the
// same type for each format.
template <class F>
auto by_format(GgmlDType t, F&& f) {
  switch (t) {
    case GgmlDType::F32: return f(static_cast<float*>(nullptr));
    case GgmlDType::F16: return f(static_cast<f16*>(nullptr));
    case GgmlDType::BF16: return f(static_cast<bf16*>(nullptr));
    case GgmlDType::Q4_0: return f(static_cast<BlockQ4_0*>(nullptr));
    case GgmlDType::Q4_1: return f(static_cast<BlockQ4_1*>(nullptr));
    case GgmlDType::Q5_0: return f(static_cast<BlockQ5_0*>(nullptr));
    case GgmlDType::Q5_1: return f(static_cast<BlockQ5_1*>(nullptr));
    case GgmlDType::Q8_0: return f(static_cast<BlockQ8_0*>(nullptr));
    case GgmlDType::Q8_1: return f(static_cast<BlockQ8_1*>(nullptr));
    case GgmlDType::Q2K: return f(static_cast<BlockQ2K*>(nullptr));
    case GgmlDType::Q3K: return f(static_cast<BlockQ3K*>(nullptr));
    case GgmlDType::Q4K: return f(static_cast<BlockQ4K*>(nullptr));
    case GgmlDType::Q5K: return f(static_cast<BlockQ5K*>(nullptr));
    case GgmlDType::Q6K: return f(static_cast<BlockQ6K*>(nullptr));
    case GgmlDType::Q8K: return f(static_cast<BlockQ8K*>(nullptr));
  }
  panic("unknown GGML format");
}

}  // namespace

LhsScratch::LhsScratch(std::size_t words) {
  if (tls_scratch_borrowed) panic("LHS_SCRATCH: already borrowed on this thread");
  // Zeroes only the words it adds; words left from an earlier borrow keep their old contents.
  if (tls_scratch.size() < words) tls_scratch.resize(words, 0);
  // Set after the resize: if allocation throws, the destructor will not run, and a flag set
  // earlier would stay set for the thread.
  tls_scratch_borrowed = true;
  data_ = tls_scratch.data();
}
// Releases the borrow but keeps the memory for the next one.
LhsScratch::~LhsScratch() { tls_scratch_borrowed = false; }

// Converts the value count to blocks: 256 values of a 32-value format make 8 blocks.
std::unique_ptr<QuantizedType> cpu_zeros(GgmlDType dtype, std::size_t elem_count) {
  return by_format(dtype, [&](auto* tag) { return make<std::remove_pointer_t<decltype(tag)>>(elem_count / block_size(dtype)); });
}

std::unique_ptr<QuantizedType> cpu_from_data(GgmlDType dtype, std::span<const uint8_t> bytes) {
  return by_format(dtype, [&](auto* tag) { return copy_in<std::remove_pointer_t<decltype(tag)>>(bytes); });
}

}  // namespace ondrel::quantized
