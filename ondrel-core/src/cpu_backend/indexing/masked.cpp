// Masked selection and scatter: one row-major pass over the mask bytes,
// moving elements in their own type.
#include "ondrel/cpu_backend/indexing/masked.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu_backend/indexing/tensor_elements.hpp"
#include "ondrel/cpu_backend/indexing/element_visit.hpp"

namespace ondrel::cpu {
namespace {

// Requiring equal shapes lets the callers use one flat row-major index for both the mask and the
// input.
Result<Tensor> mask_bytes_for(const Tensor& x, const Tensor& mask, const char* what) {
  if (mask.dtype() != DType::U8) return Error::msg(std::string(what) + ": the mask must hold U8 elements");
  if (mask.dims() != x.dims()) return Error::msg(std::string(what) + ": the mask must have the input's shape");
  return detail::host_contiguous(mask);
}

Error untyped(const char* what, DType dt) {
  return Error::msg(std::string(what) + ": element type " + dtype_debug_name(dt) + " is not served");
}

}  // namespace

Result<std::size_t> mask_count(const Tensor& mask) {
  if (mask.dtype() != DType::U8) return Error::msg("mask_count: the mask must hold U8 elements");
  Tensor m = ONDREL_TRY(detail::host_contiguous(mask));
  return detail::with_elements<uint8_t>(m, [](std::span<const uint8_t> b) {
    std::size_t n = 0;
    // Any nonzero byte counts once, so 255 adds 1 just as 1 does.
    for (uint8_t v : b) n += v != 0;
    return n;
  });
}

// The result is one-dimensional, in row-major order of x, and goes to x's device. An all-zero mask
// gives a tensor of length 0.
Result<Tensor> masked_select(const Tensor& x, const Tensor& mask) {
  Tensor m = ONDREL_TRY(mask_bytes_for(x, mask, "masked_select"));
  Tensor c = ONDREL_TRY(detail::host_contiguous(x));
  auto run = [&](auto zero) -> Result<Tensor> {
    using T = decltype(zero);
    HostVec<T> out;
    auto pick = [&](std::span<const uint8_t> b, std::span<const T> src) -> Status {
      std::size_t n = 0;
      // Counting first gives the exact size, so the uninitialised buffer is filled completely by
      // the second pass.
      for (uint8_t v : b) n += v != 0;
      out = host_vec_uninit<T>(n);
      std::size_t k = 0;
      for (std::size_t j = 0; j < b.size(); ++j)
        if (b[j]) out[k++] = src[j];
      return {};
    };
    // The extra parentheses keep the comma in the template arguments from splitting the macro's
    // argument.
    ONDREL_TRY((detail::with_elements_of_two<uint8_t, T>(m, c, pick)));
    const std::size_t n = out.size();
    return detail::vec_on(std::move(out), Shape({n}), x.device());
  };
  auto r = visit_element(c.dtype(), run);
  if (!r) return untyped("masked_select", c.dtype());
  return std::move(*r);
}

// Works on a copy of x and takes source elements from the front, whatever the source's shape. With
// x {1, 2, 3, 4}, mask {0, 1, 0, 1} and source {9, 8, 7} the result is {1, 9, 3, 8}, and the 7
// stays unused.
Result<Tensor> masked_scatter(const Tensor& x, const Tensor& mask, const Tensor& source) {
  if (source.dtype() != x.dtype()) return Error::msg("masked_scatter: source and input element types differ");
  Tensor m = ONDREL_TRY(mask_bytes_for(x, mask, "masked_scatter"));
  Tensor c = ONDREL_TRY(detail::host_contiguous(x));
  Tensor s = ONDREL_TRY(detail::host_contiguous(source));
  auto run = [&](auto zero) -> Result<Tensor> {
    using T = decltype(zero);
    HostVec<T> out;
    ONDREL_TRY(detail::with_elements<T>(c, [&](std::span<const T> v) { out = HostVec<T>(v.begin(), v.end()); }));
    auto place = [&](std::span<const uint8_t> b, std::span<const T> from) -> Status {
      std::size_t k = 0;
      for (std::size_t j = 0; j < b.size(); ++j) {
        if (!b[j]) continue;
        // Tested only when another element is needed, so a source with exactly the selected count
        // passes.
        if (k == from.size()) return Error::msg("masked_scatter: the source holds fewer elements than selected");
        out[j] = from[k++];
      }
      return {};
    };
    ONDREL_TRY((detail::with_elements_of_two<uint8_t, T>(m, s, place)));
    return detail::vec_on(std::move(out), x.shape(), x.device());
  };
  auto r = visit_element(c.dtype(), run);
  if (!r) return untyped("masked_scatter", c.dtype());
  return std::move(*r);
}

// Makes positions that share a storage element in the receiver agree on the last value written
// there. For a receiver of shape {3} with stride 0, values {5, 6, 7} and written {0, 2}, the
// result is {7, 7, 7}; with written {2, 0} it is {5, 5, 5}.
Result<Tensor> share_overlapping_writes(const Tensor& values, const Layout& receiver,
                                        std::span<const std::size_t> written) {
  if (receiver.dims() != values.dims())
    return Error::msg("share_overlapping_writes: the receiver's shape differs from the values'");
  // Maps each row-major position to its storage offset. The equal shapes make these positions
  // valid for values as well.
  std::vector<std::size_t> storage_at;
  storage_at.reserve(values.elem_count());
  StridedIndex walk = receiver.strided_index();
  while (auto o = walk.next()) storage_at.push_back(*o);
  // Checked up front because the loops below index storage_at and out directly.
  for (std::size_t t : written)
    if (t >= storage_at.size()) return Error::msg("share_overlapping_writes: a written position is outside");
  Tensor c = ONDREL_TRY(detail::host_contiguous(values));
  auto run = [&](auto zero) -> Result<Tensor> {
    using T = decltype(zero);
    HostVec<T> out;
    ONDREL_TRY(detail::with_elements<T>(c, [&](std::span<const T> v) { out = HostVec<T>(v.begin(), v.end()); }));
    std::unordered_map<std::size_t, T> last;
    // The order of written decides: a later entry replaces an earlier one for the same offset. All
    // values are read before the next loop changes out.
    for (std::size_t t : written) last.insert_or_assign(storage_at[t], out[t]);
    // Positions whose storage element was not written keep their value.
    for (std::size_t p = 0; p < storage_at.size(); ++p)
      if (auto it = last.find(storage_at[p]); it != last.end()) out[p] = it->second;
    return detail::vec_on(std::move(out), values.shape(), values.device());
  };
  auto r = visit_element(c.dtype(), run);
  if (!r) return untyped("share_overlapping_writes", c.dtype());
  return std::move(*r);
}

}  // namespace ondrel::cpu
