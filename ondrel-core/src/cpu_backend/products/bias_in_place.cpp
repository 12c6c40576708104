/*
 * Adds a bias, broadcast to the output's shape, to a matrix product in one of three ways: into the
 * product's own storage, into a new bfloat16 or float16 tensor, or as the starting values onto
 * which the product is then added. The three entry points at the end check types, devices and
 * shapes, and report a case they do not take by false or nullopt, with the operands unchanged.
 * Behind them, storage locks are held for as long as raw pointers are in use, and the bias stride
 * along the last dimension picks the inner loop.
 */
#include "cpu_backend/vectorize.hpp"
#include "ondrel/cpu_backend/products/bias_in_place.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "cpu_backend/binary/small_float_bits.hpp"
#include "ondrel/cpu_backend/casts/reduced.hpp"
#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/cpu_backend/products/matmul.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"

namespace ondrel::cpu {
namespace {

using ondrel::DType;
using ondrel::Tensor;

// out[j] = row[j] + bias[j] for j < n, eight at a time (straight-line groups
// that the compiler turns into vector adds); `out` may be `row` itself.
template <class T>
void bias_sum_run(const T* row, const T* bias, T* out, std::size_t n) {
  // All eight sums are formed in r before the first store, which is what lets out be row itself.
  // For n = 19 the groups cover 0 to 15 and the last loop 16 to 18; below 8 only the last loop
  // runs.
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    T r[8];
    for (std::size_t l = 0; l < 8; ++l) r[l] = row[j + l] + bias[j + l];
    for (std::size_t l = 0; l < 8; ++l) out[j + l] = r[l];
  }
  for (; j < n; ++j) out[j] = row[j] + bias[j];
}

// row[j] += v for j < n (a bias broadcast along the row: one channel of a
// convolution's output plane), eight at a time.
template <class T>
void bias_add_value(T* row, T v, std::size_t n) {
  // v is a copy, so the stores into row cannot change it midway.
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    T r[8];
    for (std::size_t l = 0; l < 8; ++l) r[l] = row[j + l] + v;
    for (std::size_t l = 0; l < 8; ++l) row[j + l] = r[l];
  }
  for (; j < n; ++j) row[j] = row[j] + v;
}

template <class T>
bool bias_add_rows(const Tensor& product, const Tensor& wide) {
  // The lock indices follow this list, 0 for the bias and 1 for the product; the strides and
  // offsets below run the other way round. The caller has already turned away a bias that shares
  // the product's storage, which would otherwise be asked for in both modes at once.
  ondrel::StorageLocks locks{{&wide, ondrel::StorageLocks::Mode::Read}, {&product, ondrel::StorageLocks::Mode::Write}};
  const ondrel::CpuStorage* src = locks.read(0).as_cpu();
  ondrel::CpuStorage* dst = locks.write(1).as_cpu();
  if (src == nullptr || dst == nullptr) return false;
  auto in = src->as_slice<T>();
  auto out = dst->as_mut_slice<T>();
  // Every failure return comes before the first write, so false means the product still holds its
  // old values.
  if (!in.ok() || !out.ok()) return false;
  const T* b = in.value().data();
  T* p = out.value().data();
  const auto& dims = product.dims();
  const auto& ps = product.layout().stride();
  const auto& bs = wide.layout().stride();
  const std::size_t rank = dims.size();
  // A scalar has no last dimension to index: it is treated as one row of one element with a bias
  // step of 0.
  const std::size_t n = rank == 0 ? 1 : dims[rank - 1];
  const std::size_t step = rank == 0 ? 0 : bs[rank - 1];
  const std::array<const std::size_t*, 2> strides{ps.data(), bs.data()};
  const std::array<std::size_t, 2> starts{product.layout().start_offset(), wide.layout().start_offset()};
  parallel_strided_rows<2>(std::span<const std::size_t>(dims), strides, starts,
                                        [&](std::size_t, const std::array<std::size_t, 2>& off) {
                                          T* row = p + off[0];
                                          const T* bias = b + off[1];
                                          // Step 1 is a bias laid out along the row, step 0 one
                                          // value for the whole row. Other steps come from strided
                                          // views, such as a column of a row-major matrix used as
                                          // the bias.
                                          if (step == 1) {
                                            bias_sum_run(row, bias, row, n);
                                          } else if (step == 0) {
                                            bias_add_value(row, *bias, n);
                                          } else {
                                            for (std::size_t j = 0; j < n; ++j) row[j] = row[j] + bias[j * step];
                                          }
                                        });
  return true;
}

// dst[j] = row[j] + bias[j] narrowed to bfloat16, for j < n, in one vector
// loop: the sums of bias_sum_run and the rounding of reduced::narrow_bf16_run.
ONDREL_LOOP_INLINE void bf16_bias_loop(const float* __restrict row, const float* __restrict bias,
                                       std::uint16_t* __restrict dst, std::size_t n) {
  // The __restrict promise means dst must overlap neither input; the caller passes a freshly
  // allocated output.
  for (std::size_t j = 0; j < n; ++j) dst[j] = cpu_backend::bits::bf16_narrow(row[j] + bias[j]);
}
void bf16_bias_any(const float* row, const float* bias, std::uint16_t* dst, std::size_t n) {
  bf16_bias_loop(row, bias, dst, n);
}
#if ONDREL_WIDE_X86
// Same loop as bf16_bias_any, built for the wide target, so it may run only where wide_vectors()
// has returned true.
ONDREL_WIDE_TARGET void bf16_bias_wide(const float* row, const float* bias, std::uint16_t* dst, std::size_t n) {
  bf16_bias_loop(row, bias, dst, n);
}
#endif

using Bf16BiasFn = void (*)(const float*, const float*, std::uint16_t*, std::size_t);

Bf16BiasFn bf16_bias_fn() {
#if ONDREL_WIDE_X86
  if (cpu_backend::wide_vectors()) return bf16_bias_wide;
#endif
  return bf16_bias_any;
}

// dst[j] = the sum row[j] + bias[j * step], narrowed to bfloat16 or float16,
// for j < n. Other than a bfloat16 row of unit bias step, the sums go through
// a block of float32 that stays in the first-level cache and are narrowed by
// the runs reduced::to_dtype uses.
void narrowed_bias_run(const float* row, const float* bias, std::size_t step, std::size_t n, DType target,
                       Bf16BiasFn bf16_run, std::uint16_t* dst) {
  // Only this case skips the sum block, since the chosen function adds and narrows in one pass.
  if (target == DType::BF16 && step == 1) return bf16_run(row, bias, dst, n);
  constexpr std::size_t kBlock = 256;
  alignas(64) float sum[kBlock];
  // For n = 600 the blocks hold 256, 256 and 88 sums.
  for (std::size_t j0 = 0; j0 < n; j0 += kBlock) {
    const std::size_t len = std::min(kBlock, n - j0);
    if (step == 1) {
      bias_sum_run(row + j0, bias + j0, sum, len);
    } else {
      // The bias index counts from the start of the row, not of the block: with step 3 the second
      // block begins at bias[768], and with step 0 every read is bias[0].
      for (std::size_t l = 0; l < len; ++l) sum[l] = row[j0 + l] + bias[(j0 + l) * step];
    }
    // Any target other than BF16 ends up as float16, so callers must have ruled out other types.
    if (target == DType::BF16) ondrel::reduced::narrow_bf16_run(sum, dst + j0, len);
    else ondrel::reduced::narrow_f16_run(sum, dst + j0, len);
  }
}

template <class R>
std::optional<Tensor> narrowed_bias_rows(const Tensor& product, const Tensor& wide, DType target) {
  const auto& dims = product.dims();
  const std::size_t count = product.elem_count();
  // The memory starts out unset, so the row loop has to write all count elements before the tensor
  // is built.
  ondrel::HostVec<R> out = ondrel::host_vec_uninit<R>(count);
  {
    // Both storages are only read here, so unlike the in-place form this one has no check for a
    // bias sharing the product's storage. The scope ends the locks before the result is built.
    ondrel::StorageLocks locks{{&wide}, {&product}};
    const ondrel::CpuStorage* bs = locks.read(0).as_cpu();
    const ondrel::CpuStorage* ps = locks.read(1).as_cpu();
    if (bs == nullptr || ps == nullptr) return std::nullopt;
    auto in = bs->as_slice<float>();
    auto prod = ps->as_slice<float>();
    if (!in.ok() || !prod.ok()) return std::nullopt;
    const float* b = in.value().data();
    const float* p = prod.value().data();
    // The runs write raw 16-bit patterns, so R and target must name the same format;
    // add_bias_narrowed picks the two together.
    auto* o = reinterpret_cast<std::uint16_t*>(out.data());
    const std::size_t rank = dims.size();
    const std::size_t n = rank == 0 ? 1 : dims[rank - 1];
    const std::size_t step = rank == 0 ? 0 : wide.layout().stride()[rank - 1];
    const std::array<const std::size_t*, 2> strides{product.layout().stride().data(), wide.layout().stride().data()};
    const std::array<std::size_t, 2> starts{product.layout().start_offset(), wide.layout().start_offset()};
    // Chosen once here, so the rows do not repeat the processor check.
    const Bf16BiasFn bf16_run = bf16_bias_fn();
    parallel_strided_rows<2>(std::span<const std::size_t>(dims), strides, starts,
                             [&](std::size_t row, const std::array<std::size_t, 2>& off) {
                               // The output is dense whatever the input strides: for dims [2, 3,
                               // 4], row 5 is written at o + 20.
                               narrowed_bias_run(p + off[0], b + off[1], step, n, target, bf16_run, o + row * n);
                             });
  }
  auto r = Tensor::from_vec_impl<R>(std::move(out), product.shape(), product.device(), false);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// The bias broadcast to [m, n] (strides s0, s1) as the starting values of
// a row-major [m, n] output of a single matrix.
template <class T>
struct BiasSeed {
  // Already moved past the layout's start offset, so fill adds only row and column steps.
  const T* src;
  std::size_t s0, s1;
  T* out;
  std::size_t n;

  // The plain signature with an untyped context is what OutputSeed calls; the matrix index goes
  // unused because there is one matrix. Blocks do not overlap, so threads may fill different ones
  // at once.
  static void fill(const void* ctx, std::size_t, std::size_t r0, std::size_t rows, std::size_t c0, std::size_t cols) {
    const auto& s = *static_cast<const BiasSeed*>(ctx);
    for (std::size_t i = r0; i < r0 + rows; ++i) {
      // With n = 10, a block at row 2, column 4 starts at out + 24. A bias of shape [n] has s0 =
      // 0, so each row copies the same source values.
      T* row = s.out + i * s.n + c0;
      const T* from = s.src + i * s.s0 + c0 * s.s1;
      if (s.s1 == 1) std::copy(from, from + cols, row);
      else
        for (std::size_t j = 0; j < cols; ++j) row[j] = from[j * s.s1];
    }
  }
};

template <class T>
std::optional<Tensor> bias_then_product(const Tensor& bias, const Tensor& a, const Tensor& b) {
  const std::size_t m = a.dims()[0], k = a.dims()[1], n = b.dims()[1];
  auto wide = bias.broadcast_as(ondrel::Shape({m, n}));
  if (!wide.ok()) return std::nullopt;
  const Tensor& w = wide.value();
  // Left unset because the seed writes each element before the product is added to it. With k = 0
  // the seed alone is written, so the result is the bias.
  ondrel::HostVec<T> out = ondrel::host_vec_uninit<T>(m * n);
  {
    using Mode = ondrel::StorageLocks::Mode;
    ondrel::StorageLocks locks{{&w, Mode::Read}, {&a, Mode::Read}, {&b, Mode::Read}};
    const ondrel::CpuStorage* ws = locks.read(0).as_cpu();
    const ondrel::CpuStorage* as = locks.read(1).as_cpu();
    const ondrel::CpuStorage* bs = locks.read(2).as_cpu();
    if (ws == nullptr || as == nullptr || bs == nullptr) return std::nullopt;
    auto wv = ws->as_slice<T>();
    auto av = as->as_slice<T>();
    auto bv = bs->as_slice<T>();
    if (!wv.ok() || !av.ok() || !bv.ok()) return std::nullopt;
    // Each block of the product starts from its share of the bias, written
    // by the thread that adds the block's product, right before it does.
    const BiasSeed<T> from{wv.value().data() + w.layout().start_offset(), w.layout().stride()[0],
                           w.layout().stride()[1], out.data(), n};
    const ondrel::cpu_backend::OutputSeed seed{&BiasSeed<T>::fill, &from};
    const ondrel::cpu_backend::MatMul mm{1, m, n, k};
    // The seed holds a pointer to from, which must outlive this call. On an error, such as strides
    // the BLAS cannot take, the partly written output is dropped.
    if (!mm.add_into<T>(av.value(), a.layout(), bv.value(), b.layout(), out.data(), &seed).ok())
      return std::nullopt;
  }
  auto r = Tensor::from_vec_impl<T>(std::move(out), ondrel::Shape({m, n}), a.device(), false);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

}  // namespace

// A nullopt leaves the operands as they were, so the caller can still multiply and add in separate
// steps.
std::optional<Tensor> product_onto_bias(const Tensor& bias, const Tensor& a, const Tensor& b) {
  const DType t = a.dtype();
  if ((t != DType::F32 && t != DType::F64) || b.dtype() != t || bias.dtype() != t) return std::nullopt;
  if (!a.device().is_cpu() || !b.device().is_cpu() || !bias.device().is_cpu()) return std::nullopt;
  // The ranks are tested first because the extents are indexed right after.
  if (a.rank() != 2 || b.rank() != 2 || a.dims()[1] != b.dims()[0]) return std::nullopt;
  return t == DType::F32 ? bias_then_product<float>(bias, a, b) : bias_then_product<double>(bias, a, b);
}

std::optional<Tensor> add_bias_narrowed(const Tensor& product, const Tensor& bias, DType target) {
  if (target != DType::BF16 && target != DType::F16) return std::nullopt;
  if (product.dtype() != DType::F32 || bias.dtype() != DType::F32) return std::nullopt;
  // The product must be contiguous because its rows are read with unit stride.
  if (!product.device().is_cpu() || !bias.device().is_cpu() || !product.is_contiguous()) return std::nullopt;
  auto wide = bias.broadcast_as(product.shape());
  if (!wide.ok()) return std::nullopt;
  return target == DType::BF16 ? narrowed_bias_rows<ondrel::bf16>(product, wide.value(), target)
                               : narrowed_bias_rows<ondrel::f16>(product, wide.value(), target);
}

// The product is a const reference, yet its storage is written: other tensors sharing that storage
// see the sums too.
bool add_bias_in_place(const Tensor& product, const Tensor& bias) {
  const DType t = product.dtype();
  if ((t != DType::F32 && t != DType::F64) || bias.dtype() != t) return false;
  if (!product.device().is_cpu() || !bias.device().is_cpu() || !product.is_contiguous()) return false;
  if (product.same_storage(bias)) return false;
  auto wide = bias.broadcast_as(product.shape());
  if (!wide.ok()) return false;
  return t == DType::F32 ? bias_add_rows<float>(product, wide.value()) : bias_add_rows<double>(product, wide.value());
}

}  // namespace ondrel::cpu
