// The quantised matrix product on Metal: shape checks, the four-dimensional
// strides of weight and activation, and the launches.
#include "metal_backend/metal_launch.hpp"
#include "ondrel/quantized/metal.hpp"
#include "ondrel_metal/kernels/quantized.hpp"

namespace ondrel::quantized {
namespace {

// Both products share one course: check the activation, work out the sizes, then pass run_product
// a callback that records the kernel launches on an output buffer it has allocated. fwd takes
// weights and activations of up to four dimensions and records a single matrix-matrix launch, with
// strides rebuilt from the dims. An activation whose second-to-last dimension is 1 goes to fwd_mv
// instead, which records one matrix-vector launch per row into the same output. kernel_format
// gives both the kernel library's name for the weight's format.
ondrel_metal::GgmlDType kernel_format(GgmlDType t) {
  using K = ondrel_metal::GgmlDType;
  switch (t) {
    case GgmlDType::F32: return K::F32;
    case GgmlDType::F16: return K::F16;
    case GgmlDType::BF16: return K::BF16;
    case GgmlDType::Q4_0: return K::Q4_0;
    case GgmlDType::Q4_1: return K::Q4_1;
    case GgmlDType::Q5_0: return K::Q5_0;
    case GgmlDType::Q5_1: return K::Q5_1;
    case GgmlDType::Q8_0: return K::Q8_0;
    case GgmlDType::Q8_1: return K::Q8_1;
    case GgmlDType::Q2K: return K::Q2K;
    case GgmlDType::Q3K: return K::Q3K;
    case GgmlDType::Q4K: return K::Q4K;
    case GgmlDType::Q5K: return K::Q5K;
    case GgmlDType::Q6K: return K::Q6K;
    case GgmlDType::Q8K: return K::Q8K;
  }
  // Each case above returns, so only a value outside the listed enumerators gets here.
  panic("unknown GGML format");
}

// The checks both paths start with.
Status check_input(const MetalStorage& storage, const Layout& layout) {
  // Contiguity matters because the strides are later rebuilt from the dims alone; of the layout,
  // only the dims and the start offset reach the kernels.
  if (!layout.is_contiguous()) return Error::bt(Error::msg("input tensor is not contiguous " + layout.debug()));
  if (layout.dims().size() < 2)
    return Error::bt(Error::msg("input tensor has only one dimension " + layout.debug()));
  // Activation offsets and strides are scaled by 4 bytes per value, which holds for float32 only.
  if (storage.dtype() != DType::F32) return Error::bt(Error(Error::DTypeNotSupported{storage.dtype(), "qmatmul"}));
  return {};
}

Error incompatible(const Layout& layout, const Shape& weight) {
  return Error::bt(Error::msg("input tensor " + layout.debug() + " incompatible with " + weight.debug()));
}

// Dims padded to four with leading 1s.
std::array<std::size_t, 4> padded4(const std::vector<std::size_t>& dims) {
  std::array<std::size_t, 4> out = {1, 1, 1, 1};
  // Fills from the right: {5, 7} lands in the last two places and gives {1, 1, 5, 7}. More than
  // four dims would index outside the array, so fwd checks both ranks before calling.
  for (std::size_t i = 0; i < dims.size(); ++i) out[4 - dims.size() + i] = dims[i];
  return out;
}

// Strides in elements, with the last dimension the fastest: {2, 3, 5, 7} gives {105, 35, 7, 1}.
std::array<std::size_t, 4> contiguous_strides(const std::array<std::size_t, 4>& dims) {
  std::array<std::size_t, 4> s{};
  std::size_t acc = 1;
  for (std::size_t i = 4; i-- > 0;) {
    s[i] = acc;
    acc *= dims[i];
  }
  return s;
}

// Allocates the float32 output (the activation's dims with the last one n)
// and, unless it is empty, records `launch(context, output buffer)`.
template <class F>
Result<std::pair<MetalStorage, Shape>> run_product(const MetalDevice& device, const std::vector<std::size_t>& dims,
                                                   std::size_t n, F&& launch) {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device));
  std::vector<std::size_t> out_dims = dims;
  out_dims.back() = n;
  Shape out_shape(std::move(out_dims));
  const std::size_t count = out_shape.elem_count();
  ondrel_metal::SharedBuffer out = ONDREL_TRY(rt->new_buffer(count, DType::F32));
  if (count > 0)
    ONDREL_TRY(with_encoder(*rt, [&](const ondrel_metal::LaunchContext& c) -> Status { return launch(c, *out); }));
  // The buffer is moved into the result only after the launch, which refers to it through *out. A
  // failed launch has already returned its error by then.
  return std::pair{MetalStorage(std::move(out), device, count, DType::F32), std::move(out_shape)};
}

}  // namespace

Result<std::pair<MetalStorage, Shape>> QMetalStorage::fwd(const Shape& self_shape, const MetalStorage& storage,
                                                          const Layout& layout) const {
  ONDREL_TRY(check_input(storage, layout));
  const std::size_t n = ONDREL_TRY(self_shape.dim(D::Minus2));
  const std::size_t k = ONDREL_TRY(self_shape.dim(D::Minus1));
  const auto& dims = layout.dims();
  if (dims.size() < self_shape.rank())
    return Error::bt(Error::msg("input rank (" + std::to_string(dims.size()) + ") must be >= weight rank (" +
                                std::to_string(self_shape.rank()) + ")"));
  // This comes before the test against k, so fwd_mv repeats that test itself.
  if (dims[dims.size() - 2] == 1) return fwd_mv(self_shape, storage, layout);
  if (dims.back() != k) return incompatible(layout, self_shape);
  if (self_shape.rank() > 4)
    return Error::bt(Error::msg("weight rank (" + std::to_string(self_shape.rank()) + ") must be <= 4"));
  if (dims.size() > 4) return Error::bt(Error::msg("input rank (" + std::to_string(dims.size()) + ") must be <= 4"));

  const auto w = padded4(self_shape.dims());
  // The leading 1s let a plain matrix serve any batch. A weight padded to {2, 1, n, k} accepts
  // activation batches {4, 3}, since 4 % 2 and 3 % 1 are 0, but refuses {3, 3}. The zero tests
  // must come first, as a remainder by 0 is undefined.
  const auto x = padded4(dims);
  // Each weight matrix serves a whole number of activation batches.
  if (w[0] == 0 || w[1] == 0 || x[0] % w[0] != 0 || x[1] % w[1] != 0)
    return Error::bt(Error::msg("input tensor " + layout.debug() + " batches do not match weight " +
                                self_shape.debug()));

  // Byte strides: elements times bytes-per-value of the format.
  const float per_value = static_cast<float>(type_size(dtype_)) / static_cast<float>(block_size(dtype_));
  std::array<std::size_t, 4> w_stride = contiguous_strides(w), x_stride = contiguous_strides(x);
  // Q4_0 packs 32 values into 18 bytes, or 0.5625 bytes per value, so a row stride of 64 elements
  // becomes 36 bytes. The innermost stride of 1 truncates to 0, as a packed value has no whole
  // byte count.
  for (auto& s : w_stride) s = static_cast<std::size_t>(static_cast<float>(s) * per_value);
  for (auto& s : x_stride) s *= 4;
  const std::size_t out_dims[2] = {dims[dims.size() - 2], n};
  // The callback captures the local arrays by reference, so it must run before fwd returns. The
  // layout's start offset counts elements and is passed on in bytes.
  return run_product(device_, dims, n, [&](const ondrel_metal::LaunchContext& c, const ondrel_metal::Buffer& out) {
    return launched(ondrel_metal::call_quantized_matmul_mm_t(c, kernel_format(dtype_), w, w_stride, *buffer_, x,
                                                             x_stride, *storage.buffer(),
                                                             uint64_t{layout.start_offset()} * 4, out_dims, 0, out));
  });
}

Result<std::pair<MetalStorage, Shape>> QMetalStorage::fwd_mv(const Shape& self_shape, const MetalStorage& storage,
                                                             const Layout& layout) const {
  ONDREL_TRY(check_input(storage, layout));
  const std::array<std::size_t, 2> nk = ONDREL_TRY(self_shape.dims2());
  const std::size_t n = nk[0], k = nk[1];
  const auto& dims = layout.dims();
  std::size_t rows = 0;
  // Coming from fwd, the second-to-last dimension is 1, so {5, 1, k} gives 5 rows. Rank 4 is
  // refused here even though the matrix path takes it.
  if (dims.size() == 2) rows = dims[0];
  else if (dims.size() == 3) rows = dims[0] * dims[1];
  else return Error::bt(Error::msg("Invalid rank " + std::to_string(dims.size()) + " for quantized matmul metal"));
  if (dims.back() != k) return incompatible(layout, self_shape);

  return run_product(device_, dims, n,
                     [&](const ondrel_metal::LaunchContext& c, const ondrel_metal::Buffer& out) -> Status {
                       // Row j reads k floats and writes n floats, both tightly packed. With k =
                       // 8, n = 3 and a start offset of 0, row 2 reads from byte 64 and writes
                       // from byte 24. All rows are recorded through the same launch context, and
                       // the first failure ends the loop and becomes the result of the whole
                       // product.
                       for (std::size_t j = 0; j < rows; ++j) {
                         ondrel_metal::BufferOffset x{storage.buffer().get(),
                                                      (uint64_t{layout.start_offset()} + j * k) * 4};
                         ondrel_metal::BufferOffset y{&out, uint64_t{j} * n * 4};
                         ONDREL_TRY(launched(
                             ondrel_metal::call_quantized_matmul_mv_t(c, kernel_format(dtype_), n, k, *buffer_, x, y)));
                       }
                       return {};
                     });
}

}  // namespace ondrel::quantized
