// The CPU storage's copies, selections, reductions and matrix product: the
// element-type checks of each operation, then the typed kernels.
#include <optional>
#include <utility>

#include "ondrel/cpu_backend/memory/copy_strided.hpp"
#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
#include "ondrel/cpu_backend/indexing/gather.hpp"
#include "ondrel/cpu_backend/indexing/index_select.hpp"
#include "ondrel/cpu_backend/support/map.hpp"
#include "ondrel/cpu_backend/products/matmul.hpp"
#include "ondrel/cpu_backend/reductions/reduce.hpp"
#include "ondrel/cpu_backend/indexing/scatter.hpp"

namespace ondrel {
namespace {

// A storage's whole vector as bytes: its length in elements and the width of
// one element (the storage-only types hold one byte per element).
struct RawVec {
  std::byte* data;
  // Counts elements, not bytes: six floats give len 6 and width 4, which is 24 bytes in all.
  std::size_t len;
  std::size_t width;
};

// Casts constness away so that one struct can describe both a source and a destination. Writing
// through data is allowed only where the caller holds the storage as non-const, as with dst in the
// copies and this storage in scatter_set. The pointer is borrowed and dies with the vector's
// memory.
RawVec raw(const CpuStorage& s) {
  return std::visit(
      [](const auto& v) -> RawVec {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (detail::is_host_vec<V>::value) {
          using T = typename detail::is_host_vec<V>::elem;
          return {reinterpret_cast<std::byte*>(const_cast<T*>(v.data())), v.size(), sizeof(T)};
        } else {
          return {reinterpret_cast<std::byte*>(const_cast<uint8_t*>(v.bytes.data())), v.bytes.size(), 1};
        }
      },
      s.variant());
}

// Runs f(span<const I>) for an index storage of U8, U32 or I64; nothing for
// any other element type.
template <class R, class F>
std::optional<R> with_ids(const CpuStorage& ids, F&& f) {
  // Each case has just established the element type that as_slice asks for, which is why value()
  // is taken without a check. The empty optional means only that the index type was refused; an
  // error from f itself travels inside R, so callers look at both layers.
  switch (ids.dtype()) {
    case DType::U8: return f(ids.as_slice<uint8_t>().value());
    case DType::U32: return f(ids.as_slice<uint32_t>().value());
    case DType::I64: return f(ids.as_slice<int64_t>().value());
    default: return std::nullopt;
  }
}

template <cpu_backend::IndexElement I>
struct IndexSelect : Map1<IndexSelect<I>> {
  std::span<const I> ids;
  const Layout& ids_l;
  std::size_t dim;
  IndexSelect(std::span<const I> i, const Layout& l, std::size_t d) : ids(i), ids_l(l), dim(d) {}
  template <class T>
  Result<HostVec<T>> f(std::span<const T> src, const Layout& l) const {
    return cpu_backend::index_select<I, T>(src, l, ids, ids_l, dim);
  }
};

// Built the same way as IndexSelect, with the ids and their layout borrowed; only the kernel
// called differs.
template <cpu_backend::IndexElement I>
struct Gather : Map1<Gather<I>> {
  std::span<const I> ids;
  const Layout& ids_l;
  std::size_t dim;
  Gather(std::span<const I> i, const Layout& l, std::size_t d) : ids(i), ids_l(l), dim(d) {}
  template <class T>
  Result<HostVec<T>> f(std::span<const T> src, const Layout& l) const {
    return cpu_backend::gather<I, T>(src, l, ids, ids_l, dim);
  }
};

struct MatMulK : Map2<MatMulK> {
  static constexpr const char* OP = "mat_mul";
  // Holds the product's sizes, which f reads, so it has to be set before map is called.
  cpu_backend::MatMul mm;
  template <class T>
  Result<HostVec<T>> f(std::span<const T> a, const Layout& la, std::span<const T> b, const Layout& lb) const {
    return mm.f<T>(a, la, b, lb);
  }
};

}  // namespace

Status CpuStorage::copy_strided_src(CpuStorage& dst, std::size_t dst_offset, const Layout& layout) const {
  if (dtype() != dst.dtype())
    return Error::bt(Error(Error::BinaryDTypeMismatch{"copy_strided", dtype(), dst.dtype()}));
  // The type check above must come first: it is what lets s.width stand for both sides. Since only
  // bytes are moved, no dispatch on the element type is needed, and the storage-only types take
  // the same path.
  const RawVec s = raw(*this), d = raw(dst);
  cpu_backend::detail::copy_strided_src_bytes(s.data, s.len, d.data, d.len, s.width, dst_offset, layout);
  return {};
}

Status CpuStorage::copy2d(CpuStorage& dst, std::size_t d1, std::size_t d2, std::size_t src_stride,
                          std::size_t dst_stride, std::size_t src_offset, std::size_t dst_offset) const {
  if (dtype() != dst.dtype())
    return Error::bt(Error(Error::BinaryDTypeMismatch{"copy2d", dtype(), dst.dtype()}));
  const RawVec s = raw(*this), d = raw(dst);
  // d.width is not passed because equal types make it the same as s.width; the lengths of both
  // vectors are, as they may differ.
  cpu_backend::detail::copy2d_bytes(s.data, s.len, d.data, d.len, s.width, d1, d2, src_stride, dst_stride,
                                    src_offset, dst_offset);
  return {};
}

Result<CpuStorage> CpuStorage::index_select(const CpuStorage& ids, const Layout& layout, const Layout& ids_layout,
                                            std::size_t dim) const {
  auto r = with_ids<Result<CpuStorage>>(ids, [&]<class I>(std::span<const I> iv) {
    return IndexSelect<I>(iv, ids_layout, dim).map(*this, layout);
  });
  if (!r) return Error::bt(Error(Error::DTypeNotSupported{dtype(), "index-select"}));
  // Unwraps just the optional; a Result holding an error from the kernel is passed to the caller
  // as it is.
  return std::move(*r);
}

Result<CpuStorage> CpuStorage::gather(const Layout& layout, const CpuStorage& ids, const Layout& ids_layout,
                                      std::size_t dim) const {
  // Index type first, element type second, as in index_select: a U32 index over float elements
  // ends in gather<uint32_t, float>.
  auto r = with_ids<Result<CpuStorage>>(ids, [&]<class I>(std::span<const I> iv) {
    return Gather<I>(iv, ids_layout, dim).map(*this, layout);
  });
  if (!r) return Error::bt(Error(Error::DTypeNotSupported{dtype(), "gather"}));
  return std::move(*r);
}

// Writes into this storage's own vector instead of returning a new one, hence no const here and a
// Status as result. The checks all come before the first write.
Status CpuStorage::scatter_set(const Layout& layout, const CpuStorage& ids, const Layout& ids_layout,
                               const CpuStorage& src, const Layout& src_layout, std::size_t dim) {
  const DType dt = dtype();
  // Must accept exactly the types with_ids handles. The dereference of r at the end relies on it:
  // a type let through here but missing there would leave the optional empty.
  if (ids.dtype() != DType::U8 && ids.dtype() != DType::U32 && ids.dtype() != DType::I64)
    return Error::bt(Error(Error::DTypeNotSupported{dt, "scatter"}));
  if (!is_computable(dt) || src.dtype() != dt)
    return Error::bt(Error(Error::BinaryDTypeMismatch{"scatter", dt, src.dtype()}));
  const RawVec d = raw(*this), s = raw(src);
  auto r = with_ids<Status>(ids, [&]<class I>(std::span<const I> iv) {
    // The kernel is a template on the index type alone; the element type reaches it as d.width,
    // which also fits src because the types were found equal.
    return cpu_backend::detail::scatter_set_bytes<I>(d.data, d.len, layout, iv, ids_layout, s.data, s.len,
                                                     src_layout, dim, d.width);
  });
  return std::move(*r);
}

Result<CpuStorage> CpuStorage::reduce_op(ReduceOp op, const Layout& layout,
                                         std::span<const std::size_t> dims) const {
  return detail::visit_cpu(
      *this,
      [&]<class T>(std::span<const T> src) -> Result<CpuStorage> {
        // The result holds one of two vector types, so the element type of the output need not be
        // known until the kernel has run.
        auto r = cpu_backend::reduce_op<T>(op, src, layout, dims);
        if (!r.ok()) return std::move(r).error();
        auto out = std::move(r).value();
        // The alternatives are picked by position, not by type, which stays valid even for a T
        // that makes both the same type.
        if (out.index() == 0) return CpuStorage(std::move(std::get<0>(out)));
        return CpuStorage(std::move(std::get<1>(out)));
      },
      [&](DType dt) -> Result<CpuStorage> { return cpu_backend::reduce_op_refusal(op, dt, dims); });
}

Result<CpuStorage> CpuStorage::matmul(const CpuStorage& rhs, std::array<std::size_t, 4> bmnk, const Layout& lhs_layout,
                                      const Layout& rhs_layout) const {
  MatMulK k;
  // The four sizes are passed by position, so their order in bmnk has to match what MatMul
  // expects.
  k.mm = cpu_backend::MatMul{bmnk[0], bmnk[1], bmnk[2], bmnk[3]};
  return k.map(*this, lhs_layout, rhs, rhs_layout);
}

}  // namespace ondrel
