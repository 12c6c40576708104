// Quantised tensors: quantising dense tensors, dequantising, blobs, and the
// "qmatmul" operator with the linear-layer weight around it.
#include "ondrel/quantized/qtensor.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/storage.hpp"
#include "quantized/dequantized_panels.hpp"

namespace ondrel::quantized {

Status check_shape(const Shape& shape, std::size_t block_size) {
  if (shape.rank() == 0) return Error::bt(Error::msg("scalar tensor cannot be quantized " + shape.debug()));
  if (shape.dims().back() % block_size != 0)
    return Error::bt(Error::msg("quantized tensor must have their last dim divisible by block size " + shape.debug() +
                                " " + std::to_string(block_size)));
  return {};
}

// ---- storage

GgmlDType QStorage::dtype() const {
  if (const QuantizedType* c = as_cpu()) return c->dtype();
  return as_metal()->dtype();
}

Device QStorage::device() const {
  if (const QMetalStorage* m = as_metal()) return Device::metal(m->device());
  return Device::cpu();
}

std::size_t QStorage::storage_size_in_bytes() const {
  if (const QuantizedType* c = as_cpu()) return c->storage_size_in_bytes();
  return as_metal()->storage_size_in_bytes();
}

Result<QStorage> QStorage::zeros(const Device& device, std::size_t elem_count, GgmlDType dtype) {
  if (const MetalDevice* m = device.as_metal()) {
    QMetalStorage s = ONDREL_TRY(QMetalStorage::zeros(*m, elem_count, dtype));
    return QStorage(std::move(s));
  }
  if (device.is_cuda()) return cuda_not_built();
  return QStorage(cpu_zeros(dtype, elem_count));
}

Result<QStorage> QStorage::from_data(std::span<const uint8_t> bytes, GgmlDType dtype, const Device& device) {
  if (const MetalDevice* m = device.as_metal()) {
    if (bytes.size() % type_size(dtype) != 0) panic("Data length must be a multiple of T's size");
    QMetalStorage s = ONDREL_TRY(load_quantized(*m, dtype, bytes));
    return QStorage(std::move(s));
  }
  if (device.is_cuda()) return cuda_not_built();
  return QStorage(cpu_from_data(dtype, bytes));
}

Status QStorage::quantize(const Storage& src, std::size_t offset, std::size_t count) {
  if (auto* cpu = std::get_if<0>(&v_)) {
    const CpuStorage* s = src.as_cpu();
    if (s == nullptr) return Error::bt(Error::msg("Invalid quantize storage locations do not match"));
    if (s->dtype() != DType::F32)
      return Error::bt(Error(Error::WrongDType{"unexpected dtype", DType::F32, s->dtype()}));
    auto all = ONDREL_TRY(s->as_slice<float>());
    if (offset > all.size() || count > all.size() - offset) panic("quantize: values past the source storage");
    (*cpu)->from_float(all.subspan(offset, count));
    return {};
  }
  const MetalStorage* s = src.as_metal();
  if (s == nullptr) return Error::bt(Error::msg("Invalid quantize storage locations do not match"));
  return std::get<1>(v_).quantize(*s, offset, count);
}

Result<Tensor> QStorage::dequantize(std::size_t elem_count, const Shape& shape) const {
  if (const QuantizedType* c = as_cpu())
    return Tensor::from_storage(Storage(c->dequantize(elem_count)), shape, BackpropOp::none(), false);
  MetalStorage values = ONDREL_TRY(as_metal()->dequantize(elem_count));
  return Tensor::from_storage(Storage(std::move(values)), shape, BackpropOp::none(), false);
}

Result<std::vector<uint8_t>> QStorage::data() const {
  if (const QuantizedType* c = as_cpu())
    return std::vector<uint8_t>(c->as_ptr(), c->as_ptr() + c->storage_size_in_bytes());
  return as_metal()->data();
}

// ---- tensor

Result<std::shared_ptr<const QTensor>> QTensor::quantize(const Tensor& src, GgmlDType dtype) {
  const std::size_t B = block_size(dtype);
  ONDREL_TRY(check_shape(src.shape(), B));
  Tensor f32 = ONDREL_TRY(src.to_dtype(DType::F32));
  Tensor flat = ONDREL_TRY(f32.flatten_all());
  const std::size_t n = src.elem_count();
  if (n % B != 0)
    return Error::bt(Error::msg("tensor size (" + src.shape().debug() + ") is not divisible by block size " +
                                std::to_string(B)));
  QStorage storage = ONDREL_TRY(QStorage::zeros(flat.device(), n, dtype));
  {
    StorageReadGuard guard = flat.storage();
    ONDREL_TRY(storage.quantize(*guard, flat.layout().start_offset(), n));
  }
  return std::make_shared<const QTensor>(std::move(storage), src.shape());
}

Result<std::shared_ptr<const QTensor>> QTensor::from_data(std::span<const uint8_t> bytes, GgmlDType dtype,
                                                          Shape shape) {
  return from_data(bytes, dtype, std::move(shape), Device::cpu());
}

Result<std::shared_ptr<const QTensor>> QTensor::from_data(std::span<const uint8_t> bytes, GgmlDType dtype,
                                                          Shape shape, const Device& device) {
  QStorage storage = ONDREL_TRY(QStorage::from_data(bytes, dtype, device));
  ONDREL_TRY(check_shape(shape, block_size(dtype)));
  return std::make_shared<const QTensor>(std::move(storage), std::move(shape));
}

Result<Tensor> QTensor::dequantize(const Device& device) const {
  Tensor t = ONDREL_TRY(storage_.dequantize(shape_.elem_count(), shape_));
  return t.to_device(device);
}

Result<Tensor> QTensor::dequantize_f16(const Device& device) const {
  Tensor t = ONDREL_TRY(dequantize(device));
  return t.to_dtype(DType::F16);
}

FwdResult<CpuStorage> QTensor::cpu_fwd(const CpuStorage& s, const Layout& l) const {
  const QuantizedType* blocks = storage_.as_cpu();
  if (blocks == nullptr) return Error::bt(Error::msg("Cannot call cpu matmul on metal QTensor"));
  if (!l.is_contiguous()) return Error::bt(Error::msg("input tensor is not contiguous " + l.debug()));
  if (shape_.rank() != 2) return Error::bt(Error(Error::RankMismatch{2, shape_.rank(), shape_}));
  const std::size_t n = shape_.dims()[0], k = shape_.dims()[1];
  const auto& dims = l.shape().dims();
  if (dims.size() < 2) return Error::bt(Error::msg("input tensor has only one dimension " + l.debug()));
  if (dims.back() != k)
    return Error::bt(Error::msg("input tensor " + l.debug() + " incompatible with " + shape_.debug()));
  std::vector<std::size_t> out_dims = dims;
  out_dims.back() = n;
  Shape out_shape(out_dims);
  const std::size_t count = l.shape().elem_count();
  std::size_t m_rows = 1;
  for (std::size_t i = 0; i + 1 < dims.size(); ++i) m_rows *= dims[i];
  const std::array<std::size_t, 3> mkn{m_rows, k, n};
  if (s.dtype() == DType::F32) {
    auto all = ONDREL_TRY(s.as_slice<float>());
    if (l.start_offset() + count > all.size()) panic("qmatmul: input layout past its storage");
    HostVec<float> out(out_shape.elem_count(), 0.0f);
    ONDREL_TRY(blocks->matmul_t(mkn, all.subspan(l.start_offset(), count), std::span<float>(out)));
    return std::pair{CpuStorage(std::move(out)), std::move(out_shape)};
  }
  if (s.dtype() == DType::F16) {
    auto all = ONDREL_TRY(s.as_slice<f16>());
    if (l.start_offset() + count > all.size()) panic("qmatmul: input layout past its storage");
    HostVec<f16> out(out_shape.elem_count(), f16{});
    ONDREL_TRY(blocks->matmul_t_f16(mkn, all.subspan(l.start_offset(), count), std::span<f16>(out)));
    return std::pair{CpuStorage(std::move(out)), std::move(out_shape)};
  }
  return Error::bt(Error::msg("Expected f32/f16"));
}

FwdResult<MetalStorage> QTensor::metal_fwd(const MetalStorage& s, const Layout& l) const {
  const QMetalStorage* blocks = storage_.as_metal();
  if (blocks == nullptr) return Error::bt(Error::msg("Cannot call metal matmul on non metal QTensor"));
  return blocks->fwd(shape_, s, l);
}

Result<std::optional<Tensor>> QTensor::bwd(const Tensor&, const Tensor&, const Tensor&) const {
  return Error::bt(Error(Error::NoBackward{"qmatmul"}));
}

// ---- dequantise switches

namespace {

bool valid_utf8(const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    int extra = *p < 0x80 ? 0 : (*p >> 5) == 6 ? 1 : (*p >> 4) == 14 ? 2 : (*p >> 3) == 30 ? 3 : -1;
    if (extra < 0) return false;
    ++p;
    for (int i = 0; i < extra; ++i, ++p)
      if ((*p & 0xC0) != 0x80) return false;
  }
  return true;
}

bool env_switch(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !valid_utf8(v)) return false;
  return !(v[0] == '\0' || std::strcmp(v, "0") == 0);
}

}  // namespace

bool dequantize_all() {
  thread_local const bool value = env_switch("ONDREL_DEQUANTIZE_ALL");
  return value;
}
bool dequantize_all_f16() {
  thread_local const bool value = env_switch("ONDREL_DEQUANTIZE_ALL_F16");
  return value;
}

// ---- linear-layer weight

Result<QMatMul> QMatMul::from_arc(std::shared_ptr<const QTensor> q) {
  const GgmlDType f = q->dtype();
  const bool is_float = f == GgmlDType::F32 || f == GgmlDType::F16 || f == GgmlDType::BF16;
  if (is_float || dequantize_all()) {
    Tensor w = ONDREL_TRY(q->dequantize(q->device()));
    return QMatMul(Variant(std::in_place_index<1>, DenseF32{std::move(w)}));
  }
  if (dequantize_all_f16()) {
    Tensor w = ONDREL_TRY(q->dequantize_f16(q->device()));
    return QMatMul(Variant(std::in_place_index<2>, DenseF16{std::move(w)}));
  }
  return QMatMul(Variant(std::in_place_index<0>, std::move(q)));
}

namespace {

// W^T for x's rank: broadcast on the left for ranks 3 and 4, then swapped.
Result<Tensor> transposed_for(const Tensor& w, const Tensor& x) {
  const auto& d = x.dims();
  if (x.rank() == 4) {
    const std::size_t left[2] = {d[0], d[1]};
    Tensor b = ONDREL_TRY(w.broadcast_left(left));
    return b.t();
  }
  if (x.rank() == 3) {
    const std::size_t left[1] = {d[0]};
    Tensor b = ONDREL_TRY(w.broadcast_left(left));
    return b.t();
  }
  return w.t();
}

// The largest activation magnitude whose block the product's activation
// format holds: the block scale is amax / 127 stored as f16.
constexpr double kActivationLimit = 65504.0 * 127.0;

// Whether some element of x is NaN, infinite or beyond kActivationLimit: the
// block quantisation of the activation would read a NaN as 0 and turn a
// block beyond the limit into NaN, so such a product goes another way.
// A dense CPU activation is read once: no element is NaN (which fails every
// comparison), infinite or beyond the limit. An f16 element never passes the
// limit, so only its exponent field is looked at.
std::optional<bool> scan_outside_activation_format(const Tensor& x) {
  if (!x.device().is_cpu() || !x.layout().is_contiguous()) return std::nullopt;
  if (x.dtype() != DType::F32 && x.dtype() != DType::F16) return std::nullopt;
  StorageReadGuard guard = x.storage();
  const CpuStorage* s = guard->as_cpu();
  if (s == nullptr) return std::nullopt;
  const std::size_t start = x.layout().start_offset(), count = x.elem_count();
  // Runs of the activation are read on the threads; a run holding such a
  // value sets the flag, and once it is set the runs still unread are
  // skipped (one such value decides the product's road). Each chunk is read
  // in runs of kScanRun elements, looking at the flag before each.
  std::atomic<bool> outside{false};
  auto mark = [&outside](bool found) {
    if (found) outside.store(true, std::memory_order_relaxed);
  };
  auto settled = [&outside] { return outside.load(std::memory_order_relaxed); };
  constexpr std::size_t kScanRun = std::size_t{1} << 14;
  if (x.dtype() == DType::F32) {
    Result<std::span<const float>> all = s->as_slice<float>();
    if (!all || start + count > all->size()) return std::nullopt;
    const float* v = all->data() + start;
    // |v| <= limit fails exactly when the magnitude's bits (sign cleared)
    // exceed the limit's: the bits of non-negative floats order as the
    // values do, and those of the infinities and NaN lie above every finite
    // value's. Compared as integers, the run is read in vector form.
    constexpr int32_t limit = std::bit_cast<int32_t>(static_cast<float>(kActivationLimit));
    static_assert(static_cast<double>(static_cast<float>(kActivationLimit)) == kActivationLimit);
    cpu::parallel_chunks(count, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t r0 = i0; r0 < i1 && !settled(); r0 += kScanRun) {
        const std::size_t r1 = std::min(i1, r0 + kScanRun);
        int32_t over = 0;
        for (std::size_t i = r0; i < r1; ++i) {
          int32_t bits;
          std::memcpy(&bits, v + i, sizeof bits);
          over |= (bits & 0x7FFFFFFF) > limit ? 1 : 0;
        }
        mark(over != 0);
      }
    }, cpu::kGrainCopy);
  } else {
    Result<std::span<const f16>> all = s->as_slice<f16>();
    if (!all || start + count > all->size()) return std::nullopt;
    const f16* v = all->data() + start;
    cpu::parallel_chunks(count, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t r0 = i0; r0 < i1 && !settled(); r0 += kScanRun) {
        const std::size_t r1 = std::min(i1, r0 + kScanRun);
        bool found = false;
        for (std::size_t i = r0; i < r1; ++i) found |= (v[i].bits & 0x7C00u) == 0x7C00u;
        mark(found);
      }
    }, cpu::kGrainCopy);
  }
  return outside.load(std::memory_order_relaxed);
}

Result<bool> outside_activation_format(const Tensor& x) {
  if (std::optional<bool> scanned = scan_outside_activation_format(x)) return *scanned;
  Tensor held = ONDREL_TRY(ONDREL_TRY(x.abs()).cmp(kActivationLimit, ComparisonOp::LessEqual));
  Tensor bad = ONDREL_TRY(ONDREL_TRY(held.cmp(uint8_t{0}, ComparisonOp::Equal)).to_dtype(DType::F32));
  Tensor count = ONDREL_TRY(bad.sum_all());
  return ONDREL_TRY(count.to_scalar<float>()) > 0.0f;
}

// x @ dequantize(w)^T in f32, returned in x's dtype: the product the block
// path approximates, which carries NaN and infinities as they are. A
// contiguous activation of rank 3 or 4 is one matrix of rows, as the
// module's x @ W^T folds it: the same BLAS calls, so the same bits also on
// kernels whose sums follow the shape of the call (products/matmul.hpp).
Result<Tensor> dequantized_product(const QTensor& w, const Tensor& x) {
  Tensor dense = ONDREL_TRY(w.dequantize(x.device()));
  const DType in = x.dtype();
  Tensor x32 = in == DType::F32 ? x : ONDREL_TRY(x.to_dtype(DType::F32));
  auto product = [&]() -> Result<Tensor> {
    if (x32.rank() <= 2 || !x32.layout().is_contiguous() || x32.dims().back() == 0)
      return x32.matmul(ONDREL_TRY(transposed_for(dense, x32)));
    const std::size_t k = x32.dims().back();
    Tensor rows = ONDREL_TRY(x32.reshape(Shape(std::vector<std::size_t>{x32.elem_count() / k, k})));
    Tensor flat = ONDREL_TRY(rows.matmul(ONDREL_TRY(dense.t())));
    std::vector<std::size_t> dims = x32.dims();
    dims.back() = flat.dims().back();
    return flat.reshape(Shape(std::move(dims)));
  };
  Tensor y = ONDREL_TRY(product());
  return in == DType::F32 ? y : y.to_dtype(in);
}

}  // namespace

Result<Tensor> QMatMul::forward(const Tensor& x) const {
  switch (v_.index()) {
    case 0: {
      const QTensor& w = *std::get<0>(v_);
      if (ONDREL_TRY(outside_activation_format(x))) {
        if (std::optional<Tensor> y = ONDREL_TRY(dequantized_panels_product(w, x))) return std::move(*y);
        return dequantized_product(w, x);
      }
      return x.apply_op1_no_bwd(w);
    }
    case 1: {
      Tensor wt = ONDREL_TRY(transposed_for(std::get<1>(v_).w, x));
      return x.matmul(wt);
    }
    default: {
      const DType in = x.dtype();
      const Tensor& w16 = std::get<2>(v_).w;
      Tensor x16 = ONDREL_TRY(x.to_dtype(DType::F16));
      if (!x.device().is_cpu()) {
        Tensor wt = ONDREL_TRY(transposed_for(w16, x));
        Tensor y = ONDREL_TRY(x16.matmul(wt));
        return y.to_dtype(in);
      }
      // The CPU has no f16 product: both f16 operands widen exactly to f32,
      // the sums run in f32 and the product is rounded to f16.
      Tensor wt = ONDREL_TRY(transposed_for(ONDREL_TRY(w16.to_dtype(DType::F32)), x));
      Tensor y = ONDREL_TRY(ONDREL_TRY(x16.to_dtype(DType::F32)).matmul(wt));
      return ONDREL_TRY(y.to_dtype(DType::F16)).to_dtype(in);
    }
  }
}

}  // namespace ondrel::quantized
