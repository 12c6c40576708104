/*
 * Adds a bias to a product by writing into the product's own storage instead of allocating a
 * result. The entry point checks dtype, device, layout and aliasing, broadcasts the bias to the
 * product's shape, and passes both to a typed loop that handles rows in parallel. Each false
 * return comes before the first write, so the product is then unchanged and the caller can add the
 * bias another way.
 */
#include "aten/linalg/bias_in_place.hpp"

#include <array>
#include <span>

#include "ondrel/cpu_backend/cpu_storage.hpp"
#include "ondrel/cpu_backend/parallel_chunks.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Tensor;

// row[j] += bias[j] for j < n, eight at a time (straight-line groups that
// the compiler turns into vector adds).
template <class T>
void add_run(T* row, const T* bias, std::size_t n) {
  std::size_t j = 0;
  // With n = 19, groups start at 0 and 8, and the tail loop takes 16 to 18.
  for (; j + 8 <= n; j += 8) {
    T r[8];
    for (std::size_t l = 0; l < 8; ++l) r[l] = row[j + l] + bias[j + l];
    for (std::size_t l = 0; l < 8; ++l) row[j + l] = r[l];
  }
  for (; j < n; ++j) row[j] = row[j] + bias[j];
}

template <class T>
bool add_rows(const Tensor& product, const Tensor& wide) {
  // List order matters: read(0) and write(1) below refer to these positions.
  ondrel::StorageLocks locks{{&wide, ondrel::StorageLocks::Mode::Read}, {&product, ondrel::StorageLocks::Mode::Write}};
  const ondrel::CpuStorage* src = locks.read(0).as_cpu();
  ondrel::CpuStorage* dst = locks.write(1).as_cpu();
  if (src == nullptr || dst == nullptr) return false;
  auto in = src->as_slice<T>();
  auto out = dst->as_mut_slice<T>();
  if (!in.ok() || !out.ok()) return false;
  const T* b = in.value().data();
  T* p = out.value().data();
  const auto& dims = product.dims();
  const auto& ps = product.layout().stride();
  const auto& bs = wide.layout().stride();
  const std::size_t rank = dims.size();
  const std::size_t n = rank == 0 ? 1 : dims[rank - 1];
  // A step of 0 applies one bias element to the whole row.
  const std::size_t step = rank == 0 ? 0 : bs[rank - 1];
  const std::array<const std::size_t*, 2> strides{ps.data(), bs.data()};
  const std::array<std::size_t, 2> starts{product.layout().start_offset(), wide.layout().start_offset()};
  ondrel::cpu::parallel_strided_rows<2>(std::span<const std::size_t>(dims), strides, starts,
                                        [&](std::size_t, const std::array<std::size_t, 2>& off) {
                                          // Product elements are indexed without a stride because
                                          // the caller requires a contiguous product.
                                          T* row = p + off[0];
                                          const T* bias = b + off[1];
                                          if (step == 1) {
                                            add_run(row, bias, n);
                                          } else {
                                            for (std::size_t j = 0; j < n; ++j) row[j] = row[j] + bias[j * step];
                                          }
                                        });
  return true;
}

}  // namespace

bool add_bias_in_place(const Tensor& product, const Tensor& bias) {
  const DType t = product.dtype();
  if ((t != DType::F32 && t != DType::F64) || bias.dtype() != t) return false;
  if (!product.device().is_cpu() || !bias.device().is_cpu() || !product.is_contiguous()) return false;
  // With shared storage, writing one row could change bias values that another row has yet to
  // read.
  if (product.same_storage(bias)) return false;
  auto wide = bias.broadcast_as(product.shape());
  if (!wide.ok()) return false;
  return t == DType::F32 ? add_rows<float>(product, wide.value()) : add_rows<double>(product, wide.value());
}

}  // namespace torch_c::aten
