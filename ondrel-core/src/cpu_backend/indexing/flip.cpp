/*
 * Reverses a tensor along chosen dimensions by computing, for each stretch of output, where its
 * source elements lie. The request is first reduced to a flag per dimension and the innermost flip
 * that has an effect, which decides how much can be copied as whole runs. The output is then
 * filled front to back from a contiguous host copy and placed on the input's device.
 */
#include "ondrel/cpu_backend/indexing/flip.hpp"

#include <string>
#include <vector>

#include "cpu_backend/indexing/tensor_elements.hpp"
#include "ondrel/cpu_backend/indexing/element_visit.hpp"

namespace ondrel::cpu {
namespace {

// Writes the elements of the row-major `src` (sizes `sizes`) into `out` in
// row-major order of the result. Dimensions after the last flipped one are
// copied as whole runs; the last flipped one is walked backwards; the ones
// before it are counted through with an odometer.
template <class T>
void flip_into(std::span<const T> src, T* out, const std::vector<std::size_t>& sizes,
               const std::vector<bool>& flip, std::size_t last) {
  const std::size_t rank = sizes.size();
  std::vector<std::size_t> stride(rank, 1);
  for (std::size_t k = rank; k-- > 1;) stride[k - 1] = stride[k] * sizes[k];
  // Sizes {2, 3, 2} flipped along dimension 1 give run = 2 and n = 3, so the first block reads
  // source elements 4, 5, 2, 3, 0, 1.
  const std::size_t run = stride[last], n = sizes[last];
  std::vector<std::size_t> at(last, 0);
  std::size_t outer = 1;
  for (std::size_t k = 0; k < last; ++k) outer *= sizes[k];
  for (std::size_t o = 0; o < outer; ++o) {
    std::size_t base = 0;
    // The counter follows the output order, and flipped dimensions are mirrored only here. With
    // sizes {2, 3} and both flipped, the first base is (2 - 1 - 0) * 3 = 3, giving 5, 4, 3 and
    // then 2, 1, 0.
    for (std::size_t k = 0; k < last; ++k) base += (flip[k] ? sizes[k] - 1 - at[k] : at[k]) * stride[k];
    const T* from = src.data() + base;
    if (run == 1) {
      for (std::size_t j = 0; j < n; ++j) out[j] = from[n - 1 - j];
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        const T* row = from + (n - 1 - j) * run;
        for (std::size_t e = 0; e < run; ++e) out[j * run + e] = row[e];
      }
    }
    out += n * run;
    for (std::size_t k = last; k-- > 0;) {
      if (++at[k] < sizes[k]) break;
      at[k] = 0;
    }
  }
}

}  // namespace

Result<Tensor> flipped(const Tensor& x, std::span<const std::size_t> dims) {
  std::vector<bool> flip(x.rank(), false);
  for (std::size_t d : dims) {
    ONDREL_TRY(x.dim(d));
    // Toggling makes a dimension named twice cancel out.
    flip[d] = !flip[d];
  }
  // The rank itself stands for "nothing to reverse". Flips of size 1 change nothing and are passed
  // over, which keeps the copied runs as long as possible.
  std::size_t last = x.rank();
  for (std::size_t k = x.rank(); k-- > 0;) {
    if (flip[k] && x.dims()[k] > 1) {
      last = k;
      break;
    }
  }
  Tensor c = ONDREL_TRY(detail::host_contiguous(x));
  const std::vector<std::size_t> sizes = c.dims();
  const std::size_t count = c.elem_count();
  auto run = [&](auto zero) -> Result<Tensor> {
    using T = decltype(zero);
    HostVec<T> out = host_vec_uninit<T>(count);
    ONDREL_TRY(detail::with_elements<T>(c, [&](std::span<const T> src) {
      if (count == 0) return;
      // No effective flip remains, so the elements are copied in order; flip_into needs `last` to
      // be a real dimension.
      if (last == sizes.size()) {
        for (std::size_t i = 0; i < count; ++i) out[i] = src[i];
      } else {
        flip_into<T>(src, out.data(), sizes, flip, last);
      }
    }));
    return detail::vec_on(std::move(out), Shape(std::vector<std::size_t>(sizes)), x.device());
  };
  auto r = visit_element(c.dtype(), run);
  if (!r) return Error::msg(std::string("flip: element type ") + dtype_debug_name(c.dtype()) + " is not served");
  return std::move(*r);
}

}  // namespace ondrel::cpu
