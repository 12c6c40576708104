// The element offsets advanced indices choose.
#include "ondrel/cpu_backend/indexing/index_offsets.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
#include "ondrel/storage.hpp"

namespace ondrel::cpu {
namespace {

// One index as the walk reads it: its shape, the input dimension it selects
// along (for the report of a value outside), the size its values wrap and
// are checked against and the weight they are multiplied by. A mask is read
// as one index of shape [count] holding its elements' weighted offsets
// already (size INT64_MAX, weight 1: nothing wraps, nothing is outside).
struct OffsetEntry {
  std::vector<std::size_t> shape;
  std::size_t dim = 0;
  int64_t size = 0, weight = 0;
  const Tensor* tensor = nullptr;     // an integer index (on the CPU, I64 or I32)
  const int64_t* offsets = nullptr;   // or a mask's offsets
};

// Walks the broadcast positions [0, limit) of one index, adding (or, for
// the first index, storing) its wrapped value times `weight` into `out`.
// A value outside [-size, size) lowers `limit` to its position and is kept
// in `bad`; positions from there on are left as they are.
template <class T>
void add_index_values(const T* base, std::span<const std::size_t> B, std::span<const std::size_t> strides,
                      int64_t size, int64_t weight, bool first, int64_t* out, std::size_t& limit,
                      std::optional<int64_t>& bad) {
  const std::size_t nb = B.size();
  const std::size_t inner = nb == 0 ? 1 : B[nb - 1];
  const std::size_t step = nb == 0 ? 0 : strides[nb - 1];
  std::vector<std::size_t> ctr(nb, 0);
  std::size_t off = 0;
  for (std::size_t n0 = 0; n0 < limit; n0 += inner) {
    const std::size_t end = std::min(inner, limit - n0);
    const T* p = base + off;
    int64_t* o = out + n0;
    for (std::size_t j = 0; j < end; ++j) {
      const int64_t v = static_cast<int64_t>(p[j * step]);
      const int64_t w = v < 0 ? v + size : v;
      if (w < 0 || w >= size) {
        limit = n0 + j;
        bad = v;
        return;
      }
      if (first) o[j] = w * weight;
      else o[j] += w * weight;
    }
    for (std::size_t d = nb == 0 ? 0 : nb - 1; d-- > 0;) {
      if (++ctr[d] < B[d]) {
        off += strides[d];
        break;
      }
      off -= (B[d] - 1) * strides[d];
      ctr[d] = 0;
    }
  }
}

// The elements of a CPU tensor of element type T as the whole storage slice,
// after checking that every element of its view lies inside it.
template <class T>
Result<const T*> view_base(const Storage& s, const Tensor& t) {
  const CpuStorage* cpu = s.as_cpu();
  if (cpu == nullptr) return Error::msg("index_offsets: an index is not on the CPU");
  std::span<const T> all = ONDREL_TRY(cpu->as_slice<T>());
  std::size_t last = t.layout().start_offset();
  for (std::size_t i = 0; i < t.rank(); ++i) last += (t.dims()[i] - 1) * t.layout().stride()[i];
  if (last >= all.size()) return Error::msg("index_offsets: an index view reaches past its storage");
  return all.data() + t.layout().start_offset();
}

// The offsets of a U8 mask's nonzero elements in row-major order: the sum
// of each coordinate times its dimension's weight, the mask read where it
// lies.
Result<HostVec<int64_t>> mask_element_offsets(const Tensor& mask, std::span<const int64_t> weights) {
  const std::vector<std::size_t>& dims = mask.dims();
  const std::size_t rank = dims.size();
  HostVec<int64_t> out;
  if (mask.elem_count() == 0) return out;
  Tensor m = mask;
  if (!m.device().is_cpu()) m = ONDREL_TRY(m.to_device(Device::cpu()));
  const std::vector<std::size_t>& st = m.layout().stride();
  StorageReadGuard guard = m.storage();
  const uint8_t* base = ONDREL_TRY(view_base<uint8_t>(*guard, m));
  const std::size_t inner = rank == 0 ? 1 : dims[rank - 1];
  const std::size_t step = rank == 0 ? 0 : st[rank - 1];
  const int64_t w_inner = rank == 0 ? 0 : weights[rank - 1];
  const std::size_t rows = m.elem_count() / inner;
  // Two passes: the count, then the offsets.
  for (int pass = 0; pass < 2; ++pass) {
    std::size_t count = 0;
    std::vector<std::size_t> ctr(rank, 0);
    std::size_t at = 0;
    int64_t off = 0;
    for (std::size_t row = 0; row < rows; ++row) {
      const uint8_t* p = base + at;
      if (pass == 0 && step == 1) {
        for (std::size_t j = 0; j < inner; ++j) count += p[j] != 0;
      } else if (pass == 0) {
        for (std::size_t j = 0; j < inner; ++j) count += p[j * step] != 0;
      } else {
        // Written without a branch: every element writes the next slot, only
        // a set one moves past it (the vector has one slot to spare).
        int64_t* o = out.data();
        for (std::size_t j = 0; j < inner; ++j) {
          o[count] = off + static_cast<int64_t>(j) * w_inner;
          count += p[j * step] != 0;
        }
      }
      for (std::size_t d = rank == 0 ? 0 : rank - 1; d-- > 0;) {
        if (++ctr[d] < dims[d]) {
          at += st[d];
          off += weights[d];
          break;
        }
        at -= (dims[d] - 1) * st[d];
        off -= static_cast<int64_t>(dims[d] - 1) * weights[d];
        ctr[d] = 0;
      }
    }
    if (pass == 0) out = HostVec<int64_t>(count + 1);
    else out.resize(count);
  }
  return out;
}

}  // namespace

Result<IndexOffsets> index_offsets(std::span<const OffsetIndex> indices, std::span<const std::size_t> sizes,
                                   std::span<const int64_t> weights) {
  if (weights.size() != sizes.size()) return Error::msg("index_offsets: one weight per input dimension is needed");
  IndexOffsets r;
  // The integer indices on the CPU in a type read as it is; the masks'
  // offsets. `shapes` lists each index's shape with a mask of rank k
  // counted as k indices of shape [count].
  std::vector<Tensor> held;
  std::vector<HostVec<int64_t>> masks;
  held.reserve(indices.size());
  masks.reserve(indices.size());
  std::vector<OffsetEntry> entries;
  std::vector<std::vector<std::size_t>> shapes;
  for (const OffsetIndex& ix : indices) {
    Tensor t = ix.index;
    if (ix.dim + (ix.mask ? t.rank() : 1) > sizes.size())
      return Error::msg("index_offsets: an index past the input's dimensions");
    if (ix.mask) {
      if (t.dtype() != DType::U8) t = ONDREL_TRY(t.to_dtype(DType::U8));
      masks.push_back(ONDREL_TRY(mask_element_offsets(t, weights.subspan(ix.dim, t.rank()))));
      const std::size_t count = masks.back().size();
      entries.push_back({{count}, ix.dim, std::numeric_limits<int64_t>::max(), 1, nullptr, masks.back().data()});
      for (std::size_t j = 0; j < t.rank(); ++j) shapes.push_back({count});
      continue;
    }
    if (t.dtype() != DType::I64 && t.dtype() != DType::I32) t = ONDREL_TRY(t.to_dtype(DType::I64));
    if (!t.device().is_cpu()) t = ONDREL_TRY(t.to_device(Device::cpu()));
    held.push_back(std::move(t));
    entries.push_back({held.back().dims(), ix.dim, static_cast<int64_t>(sizes[ix.dim]), weights[ix.dim],
                       &held.back(), nullptr});
    shapes.push_back(held.back().dims());
  }
  // The broadcast shape.
  std::size_t nb = 0;
  for (const OffsetEntry& e : entries) nb = std::max(nb, e.shape.size());
  std::vector<std::size_t> B(nb, 1);
  for (const OffsetEntry& e : entries)
    for (std::size_t i = 0; i < e.shape.size(); ++i) {
      std::size_t& b = B[nb - e.shape.size() + i];
      const std::size_t s = e.shape[i];
      if (s == 1 || s == b) continue;
      if (b != 1) {
        r.unbroadcastable = std::move(shapes);
        return r;
      }
      b = s;
    }
  std::size_t N = 1;
  for (std::size_t b : B) N *= b;
  r.shape = B;
  r.offsets = HostVec<int64_t>(N);
  if (N == 0) return r;
  if (entries.empty()) {
    std::fill(r.offsets.begin(), r.offsets.end(), 0);
    return r;
  }
  // A mask alone: its offsets are the result.
  if (entries.size() == 1 && entries[0].offsets) {
    r.offsets = std::move(masks.back());
    return r;
  }
  std::size_t limit = N;
  std::size_t first_bad_entry = entries.size();
  int64_t bad_value = 0;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const OffsetEntry& e = entries[k];
    // The index's strides over the broadcast shape (0 where it repeats).
    std::vector<std::size_t> strides(nb, 0);
    std::vector<std::size_t> own(e.shape.size(), 1);
    if (e.tensor) own = e.tensor->layout().stride();
    const std::size_t lead = nb - e.shape.size();
    for (std::size_t i = 0; i < e.shape.size(); ++i)
      if (e.shape[i] != 1) strides[lead + i] = own[i];
    const int64_t size = e.size, weight = e.weight;
    std::optional<int64_t> bad;
    const std::size_t before = limit;
    if (e.offsets) {
      add_index_values<int64_t>(e.offsets, B, strides, size, weight, k == 0, r.offsets.data(), limit, bad);
    } else {
      StorageReadGuard guard = e.tensor->storage();
      if (e.tensor->dtype() == DType::I32) {
        const int32_t* base = ONDREL_TRY(view_base<int32_t>(*guard, *e.tensor));
        add_index_values<int32_t>(base, B, strides, size, weight, k == 0, r.offsets.data(), limit, bad);
      } else {
        const int64_t* base = ONDREL_TRY(view_base<int64_t>(*guard, *e.tensor));
        add_index_values<int64_t>(base, B, strides, size, weight, k == 0, r.offsets.data(), limit, bad);
      }
    }
    if (bad && limit < before) {
      first_bad_entry = k;
      bad_value = *bad;
    }
  }
  if (first_bad_entry < entries.size()) {
    const std::size_t dim = entries[first_bad_entry].dim;
    r.outside = IndexOutside{bad_value, dim, sizes[dim]};
    r.offsets = HostVec<int64_t>();
  }
  return r;
}

}  // namespace ondrel::cpu
