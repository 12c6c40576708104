// Index addition over [outer, size, inner] blocks: source position j of each
// block lands on destination position ids[j]; serial, so that positions
// chosen several times receive their sums in source order.
#include "ondrel/cpu_backend/indexing/index_add.hpp"

#include <string>
#include <type_traits>
#include <vector>

#include "cpu_backend/indexing/tensor_elements.hpp"
#include "ondrel/cpu_backend/indexing/element_visit.hpp"

namespace ondrel::cpu {
namespace {

// Selects the types added through floating-point arithmetic; the remaining ones take the integer
// or logical path.
template <class T>
constexpr bool kIndexAddFloat = std::is_floating_point_v<T> || std::is_same_v<T, f16> ||
                                std::is_same_v<T, bf16> || std::is_same_v<T, f8e4m3>;

// One rounding from float64 to the element type.
template <class T>
T index_add_round(double v) {
  if constexpr (std::is_same_v<T, double>) return v;
  else if constexpr (std::is_same_v<T, float>) return static_cast<float>(v);
  else return T::from_f64(v);
}

template <class T>
double index_add_wide(T v) {
  if constexpr (std::is_floating_point_v<T>) return static_cast<double>(v);
  else return v.to_f64();
}

template <class T>
constexpr bool kIndexAddHalf = std::is_same_v<T, f16> || std::is_same_v<T, bf16>;

// Adds one source element to one destination element. `alpha` must already be rounded to T for the
// floating types; the integer path reads the factors in `k` instead.
template <class T>
T index_add_one(T d, T s, const IndexAddScale& k, double alpha) {
  if constexpr (kIndexAddHalf<T>) {
    // The scaled source rounded to the type, the sum taken in float32.
    const T scaled = index_add_round<T>(alpha * index_add_wide(s));
    return T::from_f32(d.to_f32() + scaled.to_f32());
  } else if constexpr (kIndexAddFloat<T>) {
    const T scaled = index_add_round<T>(alpha * index_add_wide(s));
    // Rounds twice, once for the scaled source and once for the sum.
    return index_add_round<T>(index_add_wide(d) + index_add_wide(scaled));
  } else {
    // The result is 0 or 1, whatever nonzero values came in. A zero alpha silences the source, but
    // the destination is still reduced to 0 or 1.
    if (k.logical) return static_cast<T>((d != 0) || (k.alpha != 0.0 && s != 0));
    using U = uint64_t;
    // The arithmetic is unsigned because it wraps, where signed overflow would be undefined. The
    // cast then keeps the low bits: for U8, 250 + 10 * 1 = 260 is stored as 4.
    return static_cast<T>(static_cast<U>(static_cast<int64_t>(d)) +
                          static_cast<U>(static_cast<int64_t>(s)) * static_cast<U>(k.int_alpha));
  }
}

}  // namespace

// Returns a new tensor with the shape and device of `x`, which is itself left unchanged. The
// checks come before any copying, and the loops rely on them for their bounds.
Result<Tensor> index_add(const Tensor& x, std::size_t dim, std::span<const int64_t> ids, const Tensor& src,
                         const IndexAddScale& scale) {
  if (x.dtype() != src.dtype()) return Error::msg("index_add: operand element types differ");
  if (scale.logical && x.dtype() != DType::U8) return Error::msg("index_add: logical sums need U8 elements");
  const std::size_t r = x.rank();
  if (src.rank() != r || (r > 0 && dim >= r)) return Error::msg("index_add: ranks or dimension disagree");
  // Sizes before `dim` multiply into `outer`, those after it into `inner`. A scalar becomes a
  // single 1 x 1 x 1 block.
  std::size_t outer = 1, inner = 1;
  for (std::size_t k = 0; k < r; ++k) {
    if (k == dim) continue;
    if (src.dims()[k] != x.dims()[k]) return Error::msg("index_add: sizes outside the dimension differ");
    (k < dim ? outer : inner) *= x.dims()[k];
  }
  const std::size_t size = r == 0 ? 1 : x.dims()[dim], count = r == 0 ? 1 : src.dims()[dim];
  // Surplus positions are allowed; those past `count` are neither checked nor used.
  if (ids.size() < count) return Error::msg("index_add: fewer positions than source slices");
  for (std::size_t j = 0; j < count; ++j)
    if (ids[j] < 0 || static_cast<std::size_t>(ids[j]) >= size) return Error::msg("index_add: position outside");
  Tensor c = ONDREL_TRY(detail::host_contiguous(x));
  Tensor s = ONDREL_TRY(detail::host_contiguous(src));
  auto run = [&](auto zero) -> Result<Tensor> {
    using T = decltype(zero);
    HostVec<T> out;
    ONDREL_TRY(detail::with_elements<T>(c, [&](std::span<const T> v) { out = HostVec<T>(v.begin(), v.end()); }));
    double alpha = scale.alpha;
    // The factor takes the precision of the elements before it is used: 0.1 becomes
    // 0.0999755859375 for f16.
    if constexpr (kIndexAddFloat<T>) alpha = index_add_wide(index_add_round<T>(scale.alpha));
    if constexpr (kIndexAddHalf<T>) {
      // Unscaled sums along the first or the last dimension of a tensor of
      // rank 2 or more are taken in float32 and each destination rounded
      // once, as upstream's; every other form rounds after each addition.
      if (scale.alpha == 1.0 && r >= 2 && (dim == 0 || dim == r - 1)) {
        // Rounding once can change the result. In f16, with ties going to even, 2048 + 1 + 1 stays
        // 2048 when each sum is rounded, but gives 2050 when accumulated here.
        std::vector<float> acc(out.size());
        // One flag per destination slice, so that only slices which received a source slice are
        // written back; the rest keep their copied elements.
        std::vector<uint8_t> hit(outer * size, 0);
        for (std::size_t i = 0; i < out.size(); ++i) acc[i] = out[i].to_f32();
        ONDREL_TRY(detail::with_elements<T>(s, [&](std::span<const T> from) {
          std::size_t so = 0;
          for (std::size_t o = 0; o < outer; ++o)
            for (std::size_t j = 0; j < count; ++j) {
              const std::size_t at = o * size + static_cast<std::size_t>(ids[j]);
              hit[at] = 1;
              float* row = acc.data() + at * inner;
              // `so` is never reset, because the contiguous source is laid out in exactly this
              // loop order.
              for (std::size_t i = 0; i < inner; ++i, ++so) row[i] = row[i] + from[so].to_f32();
            }
        }));
        for (std::size_t at = 0; at < hit.size(); ++at)
          if (hit[at])
            for (std::size_t i = 0; i < inner; ++i) out[at * inner + i] = T::from_f32(acc[at * inner + i]);
        return detail::vec_on(std::move(out), x.shape(), x.device());
      }
    }
    ONDREL_TRY(detail::with_elements<T>(s, [&](std::span<const T> from) {
      std::size_t so = 0;
      for (std::size_t o = 0; o < outer; ++o)
        for (std::size_t j = 0; j < count; ++j) {
          // For x of shape {2, 4, 3} and dim 1, block 1 with position 2 starts at element (1 * 4 +
          // 2) * 3 = 18. A repeated position finds the row already updated and adds to it.
          T* row = out.data() + (o * size + static_cast<std::size_t>(ids[j])) * inner;
          for (std::size_t i = 0; i < inner; ++i, ++so) row[i] = index_add_one(row[i], from[so], scale, alpha);
        }
    }));
    return detail::vec_on(std::move(out), x.shape(), x.device());
  };
  auto res = visit_element(c.dtype(), run);
  if (!res) return Error::msg(std::string("index_add: element type ") + dtype_debug_name(c.dtype()) + " is not served");
  return std::move(*res);
}

// Accepts the positions as a tensor, brought to contiguous I64 on the host first. A scalar passes
// the rank check and counts as one position.
Result<Tensor> index_add(const Tensor& x, std::size_t dim, const Tensor& ids, const Tensor& src,
                         const IndexAddScale& scale) {
  if (ids.rank() > 1) return Error::msg("index_add: the positions are not a vector");
  Tensor c = ids;
  if (c.dtype() != DType::I64) c = ONDREL_TRY(c.to_dtype(DType::I64));
  c = ONDREL_TRY(detail::host_contiguous(c));
  // The whole addition runs inside the callback, while the span over the positions is held.
  return detail::with_elements<int64_t>(
      c, [&](std::span<const int64_t> v) { return index_add(x, dim, v, src, scale); });
}

}  // namespace ondrel::cpu
