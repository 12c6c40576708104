// Index assignment in place: the walk visits the written positions in
// row-major order, the innermost dimension as one run (a contiguous run of
// both operands is one vectorisable loop). Serial on purpose: positions that
// choose the same element must receive their values in the walk's order.
#include "ondrel/cpu_backend/indexing/index_put.hpp"

#include <algorithm>
#include <type_traits>

#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
#include "ondrel/cpu_backend/memory/kernel_vec.hpp"
#include "cpu_backend/kernel_support.hpp"

namespace ondrel::cpu {
namespace {

using cpu_backend::detail::add;

// How a source element meets its destination element.
enum class PutMode { Assign, Add, Or };

// Or yields exactly 0 or 1 whatever the inputs: d = 2 with s = 0 stores 1. Assign ignores d.
template <PutMode M, class T>
inline T put_one(T d, T s) {
  if constexpr (M == PutMode::Add) return add(d, s);
  else if constexpr (M == PutMode::Or) return static_cast<T>((d != T{}) || (s != T{}));
  else return s;
}

// The restrict qualifiers promise that d and s do not overlap, which holds because
// index_put_tensors refuses operands that share a storage. The strides count elements, not bytes.
// With ds == 0 the whole run lands on one element, so Assign keeps the last value and Add sums
// them in order.
template <class T, PutMode Acc>
void run_row(T* __restrict d, std::size_t ds, const T* __restrict s, std::size_t ss, std::size_t n) {
  if (ds == 1 && ss == 1) {
    for (std::size_t j = 0; j < n; ++j) d[j] = put_one<Acc>(d[j], s[j]);
    return;
  }
  for (std::size_t j = 0; j < n; ++j) d[j * ds] = put_one<Acc>(d[j * ds], s[j * ss]);
}

// The largest element offset the walk reaches from each start (max over the
// walk of the dst part and of the src part); the walk is non-empty.
struct Reach {
  std::size_t dst = 0, src = 0;
};
// Gives put_typed the bound it checks before any write. With dims {2, 3}, dst_stride {0, 1},
// pos_stride {1, 0}, src_stride {3, 1} and offsets {8, 0}, max_pos is 1, the largest offset is 8,
// dst is 8 + 2 = 10 and src is 3 + 2 = 5. Needs dims without zeros, or last would wrap.
Reach reach_of(const IndexPutWalk& w) {
  Reach r;
  std::size_t max_pos = 0, dst = 0;
  for (std::size_t i = 0; i < w.dims.size(); ++i) {
    const std::size_t last = w.dims[i] - 1;
    max_pos += last * w.pos_stride[i];
    dst += last * w.dst_stride[i];
    r.src += last * w.src_stride[i];
  }
  std::size_t top = 0;
  // Offsets are not sorted, so all entries up to max_pos are scanned. Entries that the position
  // strides step over count too, so the bound can be above the true reach but not below it.
  for (std::size_t p = 0; p <= max_pos && p < w.offsets.size(); ++p) top = std::max(top, w.offsets[p]);
  r.dst = top + dst;
  return r;
}

// Runs the outer dimensions as an odometer and the last one as a row. dof, sof and pos are running
// offsets kept in step with the counters in at. For rank 1 the product is empty, so rows stays 1
// and the odometer loop does nothing.
template <class T, PutMode Acc>
void walk_rows(T* d, const T* s, const IndexPutWalk& w) {
  const std::size_t rank = w.dims.size();
  const std::size_t n = w.dims[rank - 1];
  const std::size_t ds = w.dst_stride[rank - 1], ss = w.src_stride[rank - 1], ps = w.pos_stride[rank - 1];
  std::size_t rows = 1;
  for (std::size_t i = 0; i + 1 < rank; ++i) rows *= w.dims[i];
  std::vector<std::size_t> at(rank, 0);
  std::size_t dof = 0, sof = 0, pos = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    // A zero position stride means that one offset serves the whole row, so run_row can take it.
    if (ps == 0) {
      run_row<T, Acc>(d + w.offsets[pos] + dof, ds, s + sof, ss, n);
    } else {
      // The index varies along the row: one element at a time.
      for (std::size_t j = 0; j < n; ++j) {
        T* e = d + w.offsets[pos + j * ps] + dof + j * ds;
        *e = put_one<Acc>(*e, s[sof + j * ss]);
      }
    }
    // Steps the innermost outer dimension first and carries leftwards. With dims {2, 3, 4} there
    // are 6 rows; after the third, at[1] reaches 3, its three steps are taken back from each
    // offset, and dimension 0 advances by one.
    for (std::size_t i = rank - 1; i-- > 0;) {
      dof += w.dst_stride[i];
      sof += w.src_stride[i];
      pos += w.pos_stride[i];
      if (++at[i] < w.dims[i]) break;
      dof -= w.dims[i] * w.dst_stride[i];
      sof -= w.dims[i] * w.src_stride[i];
      pos -= w.dims[i] * w.pos_stride[i];
      at[i] = 0;
    }
  }
}

template <class T>
Status put_typed(const Tensor& dst, const Tensor& src, const IndexPutWalk& w, PutMode mode) {
  using Mode = StorageLocks::Mode;
  // The numbers given to write and read follow the order of this list. The locks last until the
  // function returns, so they cover the whole walk.
  StorageLocks locks{{&dst, Mode::Write}, {&src, Mode::Read}};
  CpuStorage* ds = locks.write(0).as_cpu();
  const CpuStorage* ss = locks.read(1).as_cpu();
  if (ds == nullptr || ss == nullptr) return Error::msg("index_put: operands not in host memory");
  auto out = ds->as_mut_slice<T>();
  auto in = ss->as_slice<T>();
  if (!out.ok() || !in.ok()) return Error::msg("index_put: operand element types differ");
  const Reach r = reach_of(w);
  const std::size_t d0 = dst.layout().start_offset(), s0 = src.layout().start_offset();
  // The start is compared first, so the subtraction cannot wrap. With 10 elements and d0 = 4,
  // r.dst may be at most 5.
  if (d0 >= out.value().size() || r.dst >= out.value().size() - d0 || s0 >= in.value().size() ||
      r.src >= in.value().size() - s0)
    return Error::msg("index_put: the walk reaches outside a storage");
  T* d = out.value().data() + d0;
  const T* s = in.value().data() + s0;
  // Or is compiled for integer types only. Another type would fall through to Assign, so
  // index_put_tensors must keep Or away from them.
  if constexpr (std::is_integral_v<T>) {
    if (mode == PutMode::Or) {
      walk_rows<T, PutMode::Or>(d, s, w);
      return {};
    }
  }
  if (mode == PutMode::Add) walk_rows<T, PutMode::Add>(d, s, w);
  else walk_rows<T, PutMode::Assign>(d, s, w);
  return {};
}

// Guards the indexing and the dims - 1 arithmetic in reach_of and walk_rows: there is at least one
// dimension, all strides match the rank, no extent is zero, and the last position lies inside
// offsets.
bool walk_is_sound(const IndexPutWalk& w) {
  const std::size_t rank = w.dims.size();
  if (rank == 0 || w.dst_stride.size() != rank || w.pos_stride.size() != rank || w.src_stride.size() != rank)
    return false;
  std::size_t positions = 0;
  for (std::size_t i = 0; i < rank; ++i) {
    if (w.dims[i] == 0) return false;
    positions += (w.dims[i] - 1) * w.pos_stride[i];
  }
  return positions < w.offsets.size();
}

}  // namespace

Status index_put_tensors(const Tensor& dst, const Tensor& src, const IndexPutWalk& walk, bool accumulate,
                         bool logical) {
  if (!dst.device().is_cpu() || !src.device().is_cpu()) return Error::msg("index_put: host tensors only");
  if (dst.dtype() != src.dtype()) return Error::msg("index_put: operand element types differ");
  if (dst.same_storage(src)) return Error::msg("index_put: the source shares the destination's storage");
  if (!walk_is_sound(walk)) return Error::msg("index_put: an empty or malformed walk");
  if (logical && dst.dtype() != DType::U8) return Error::msg("index_put: logical accumulation needs U8 elements");
  // logical matters only together with accumulate; without it the values are simply assigned.
  const PutMode mode = !accumulate ? PutMode::Assign : logical ? PutMode::Or : PutMode::Add;
  switch (dst.dtype()) {
    case DType::F32: return put_typed<float>(dst, src, walk, mode);
    case DType::F64: return put_typed<double>(dst, src, walk, mode);
    case DType::I32: return put_typed<int32_t>(dst, src, walk, mode);
    case DType::I64: return put_typed<int64_t>(dst, src, walk, mode);
    case DType::U8: return put_typed<uint8_t>(dst, src, walk, mode);
    case DType::U32: return put_typed<uint32_t>(dst, src, walk, mode);
    case DType::I16: return put_typed<int16_t>(dst, src, walk, mode);
    case DType::I8: return put_typed<int8_t>(dst, src, walk, mode);
    case DType::BF16: return put_typed<bf16>(dst, src, walk, mode);
    case DType::F16: return put_typed<f16>(dst, src, walk, mode);
    case DType::F8E4M3: return put_typed<f8e4m3>(dst, src, walk, mode);
    default: return Error::msg("index_put: element type not served here");
  }
}

}  // namespace ondrel::cpu
