/*
 * Returns a row-major copy of a tensor, with a quicker path for CPU tensors whose last two
 * dimensions are swapped over a packed buffer. contiguous_of checks device, dtype and strides;
 * tiled_copy then allocates the output and has transpose_tiles fill it. Whatever fails those
 * checks goes through the tensor's own contiguous().
 */
#include "aten/transpose_copy.hpp"

#include <cstdint>
#include <algorithm>
#include <type_traits>
#include <variant>

#include "aten/view_support.hpp"
#include "ondrel/panic.hpp"

namespace torch_c::aten {
namespace {

// Whether the view is a row-major buffer [..., C, R] seen as [..., R, C].
bool last_two_swapped(const ondrel::Layout& l) {
  const auto& d = l.dims();
  const auto& s = l.stride();
  const std::size_t n = d.size();
  if (n < 2 || l.is_contiguous()) return false;
  const std::size_t r = d[n - 2], c = d[n - 1];
  // For a view of shape [2, 3], r is 2 and c is 3, so the strides must be [1, 2].
  if (r < 2 || c < 2 || s[n - 2] != 1 || s[n - 1] != r) return false;
  std::size_t expect = r * c;
  // Outer dimensions must be packed as well: shape [4, 2, 3] needs stride 6 in front. A dimension
  // of size 1 is never stepped over, so its stride is ignored.
  for (std::size_t k = n - 2; k-- > 0;) {
    if (d[k] != 1 && s[k] != expect) return false;
    expect *= d[k];
  }
  return true;
}

// out[b][i][j] = in[b][j][i] for `batches` matrices of r rows and c columns
// of the output, in square tiles so both sides stay in cache.
template <class T>
void transpose_tiles(const T* in, T* out, std::size_t batches, std::size_t r, std::size_t c) {
  constexpr std::size_t kTile = 32;
  for (std::size_t b = 0; b < batches; ++b) {
    const T* src = in + b * r * c;
    T* dst = out + b * r * c;
    for (std::size_t i0 = 0; i0 < r; i0 += kTile) {
      // The last tile is cut short: 40 rows give tiles 0-32 and 32-40.
      const std::size_t i1 = std::min(r, i0 + kTile);
      for (std::size_t j0 = 0; j0 < c; j0 += kTile) {
        const std::size_t j1 = std::min(c, j0 + kTile);
        for (std::size_t i = i0; i < i1; ++i)
          for (std::size_t j = j0; j < j1; ++j) dst[i * c + j] = src[j * r + i];
      }
    }
  }
}

// Elements move as unsigned integers of their own width, so one loop per width serves the dtypes
// and no value is converted.
template <std::size_t N>
struct Bits;
template <> struct Bits<1> { using type = uint8_t; };
template <> struct Bits<2> { using type = uint16_t; };
template <> struct Bits<4> { using type = uint32_t; };
template <> struct Bits<8> { using type = uint64_t; };

ondrel::Result<ondrel::Tensor> tiled_copy(const ondrel::Tensor& t) {
  const ondrel::Layout& l = t.layout();
  const std::size_t n = t.rank();
  const std::size_t r = l.dims()[n - 2], c = l.dims()[n - 1];
  // last_two_swapped has made r and c at least 2, so the divisor is not zero; an empty outer
  // dimension gives zero batches.
  const std::size_t batches = t.elem_count() / (r * c);
  ondrel::Storage out = ONDREL_TRY(t.device().alloc_uninit(t.shape(), t.dtype()));
  {
    ondrel::StorageReadGuard in = t.storage();
    const ondrel::CpuStorage* src = in->as_cpu();
    ondrel::CpuStorage* dst = out.as_cpu();
    if (!src || !dst) return t.contiguous();
    // The accepted strides leave no gaps, so the view ends exactly here: offset 4 with 6 elements
    // needs 10.
    const std::size_t need = l.start_offset() + t.elem_count();
    if (src->len() < need) ondrel::panic("transposed copy: the view lies outside its storage");
    std::visit(
        [&](const auto& sv) {
          using V = std::decay_t<decltype(sv)>;
          if constexpr (requires { sv.data(); }) {
            using E = typename V::value_type;
            using B = typename Bits<sizeof(E)>::type;
            auto& dv = std::get<V>(dst->variant());
            const B* from = reinterpret_cast<const B*>(sv.data()) + l.start_offset();
            transpose_tiles(from, reinterpret_cast<B*>(dv.data()), batches, r, c);
          }
        },
        src->variant());
  }
  return ondrel::Tensor::from_storage(std::move(out), t.shape(), ondrel::BackpropOp::none(), false);
}

}  // namespace

ondrel::Tensor contiguous_of(std::string_view label, const ondrel::Tensor& t) {
  // The dtype test goes by enumerator order, so reordering DType changes which types take the
  // tiled path.
  if (t.device().is_cpu() && static_cast<int>(t.dtype()) <= static_cast<int>(ondrel::DType::F8E4M3) && last_two_swapped(t.layout()))
    return ew::ok(label, tiled_copy(t));
  return ew::ok(label, t.contiguous());
}

}  // namespace torch_c::aten
