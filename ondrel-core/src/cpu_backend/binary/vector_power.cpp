// Powers of two dense float tensors through the vector power routine.
#include "ondrel/cpu_backend/binary/vector_power.hpp"

#include <span>

#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/cpu_backend/support/host_routines.hpp"

namespace ondrel::cpu {
namespace {

// The argument order is output, exponent, base, the reverse of vector_pow's own (base, exponent).
// Both inputs have the same pointer type, so a swapped call would still compile.
void vector_pow_run(float* z, const float* e, const float* x, int n) { vec_pow(z, e, x, static_cast<std::size_t>(n)); }
void vector_pow_run(double* z, const double* e, const double* x, int n) { vec_pow(z, e, x, static_cast<std::size_t>(n)); }

// Gives no value when the storage has no CPU side or cannot be viewed as T. The span borrows the
// storage, so it must not outlive the caller's lock, and it covers the right elements only for a
// contiguous tensor, which vector_pow has checked.
template <class T>
std::optional<std::span<const T>> power_operand_elems(const ondrel::Storage& s, const ondrel::Tensor& t) {
  const ondrel::CpuStorage* cpu = s.as_cpu();
  if (!cpu) return std::nullopt;
  auto slice = cpu->as_slice<T>();
  if (!slice.ok()) return std::nullopt;
  return slice.value().subspan(t.layout().start_offset(), t.elem_count());
}

template <class T>
std::optional<ondrel::Tensor> vector_pow_as(const ondrel::Tensor& base, const ondrel::Tensor& exponent) {
  ondrel::HostVec<T> out = ondrel::host_vec_uninit<T>(base.elem_count());
  {
    // Both storages locked together (one lock for x ** x).
    ondrel::StorageLocks locks{{&base}, {&exponent}};
    auto xs = power_operand_elems<T>(locks.read(0), base);
    auto es = power_operand_elems<T>(locks.read(1), exponent);
    if (!xs || !es) return std::nullopt;
    const T* x = xs->data();
    const T* e = es->data();
    T* z = out.data();
    parallel_chunks(
        out.size(),
        [&](std::size_t b, std::size_t end) {
          // The routine takes its length as an int, so a chunk is cut into blocks of at most 2^20
          // elements: 2,500,000 elements go as 1,048,576, 1,048,576 and 402,848.
          constexpr std::size_t kBlock = std::size_t{1} << 20;
          for (std::size_t i = b; i < end; i += kBlock) {
            const std::size_t len = end - i < kBlock ? end - i : kBlock;
            vector_pow_run(z + i, e + i, x + i, static_cast<int>(len));
          }
        },
        kGrainTranscendental);
  }
  // The locks ended with the inner scope, so the result is wrapped without holding either
  // operand's storage.
  auto t = ondrel::Tensor::from_vec_impl(std::move(out), base.shape(), ondrel::Device::cpu(), false);
  if (!t.ok()) return std::nullopt;
  return std::move(t).value();
}

}  // namespace

std::optional<ondrel::Tensor> vector_pow(const ondrel::Tensor& base, const ondrel::Tensor& exponent) {
  // Nothing is broadcast or converted here: any mismatch gives nullopt, and the caller needs
  // another way to compute the power.
  if (!base.device().is_cpu() || !exponent.device().is_cpu() || !base.is_contiguous() ||
      !exponent.is_contiguous() || base.dtype() != exponent.dtype() || base.shape() != exponent.shape())
    return std::nullopt;
  if (base.dtype() == ondrel::DType::F32) return vector_pow_as<float>(base, exponent);
  if (base.dtype() == ondrel::DType::F64) return vector_pow_as<double>(base, exponent);
  return std::nullopt;
}

}  // namespace ondrel::cpu
