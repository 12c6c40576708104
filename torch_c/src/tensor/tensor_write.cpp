/*
 * Writes values into an existing tensor's storage through its view, leaving its shape and dtype as
 * they are. write_dense is the direct route for a contiguous CPU receiver and returns false, with
 * nothing written, when the receiver does not qualify. write_into takes a whole source tensor and
 * raises when it has to refuse. On the CPU it first flattens the source into a host buffer and
 * then runs an in-place op over the receiver's layout; on a device it reorders both tensors into
 * the receiver's memory order and issues one engine copy. Both routes consult the write barrier,
 * keyed by storage, before touching an element.
 */
#include "tensor/tensor_write.hpp"

#include "tensor/overlap.hpp"

#include <algorithm>
#include <numeric>
#include <cstring>
#include <string>
#include <vector>

#include "python/err.hpp"
#include "python/gil.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/custom_op.hpp"
#include "tensor/overlap.hpp"
#include "tensor/tensor_util.hpp"
#include "tensor/write_barrier.hpp"

namespace torch_c::tensor {
namespace {

using ondrel::CpuStorage;
using ondrel::DType;
using ondrel::Layout;
using ondrel::Status;
using ondrel::Tensor;

std::string list_text(const std::vector<std::size_t>& v) { return dims_text(v); }

// Ends a call whose source and receiver disagree; got describes the source and want the receiver,
// as shapes or as dtypes.
[[noreturn]] void internal_mismatch(std::string_view label, const std::string& got, const std::string& want) {
  raise(PyExc_RuntimeError, std::string(label) + ": torch._C shim internal error -- an in-place op computed a " + got +
                                " replacement for a " + want + " receiver (tensor::write_into)");
}

// dst[0, n) = src[0, n), a long run in pieces on the worker pool.
template <class T>
void copy_elements(T* dst, const T* src, std::size_t n) {
  // Each piece covers its own range [b, e), so the pieces can run in any order. They use memcpy,
  // so src and dst must not overlap; callers pass a freshly allocated buffer on one side.
  ondrel::cpu::parallel_chunks(
      n, [&](std::size_t b, std::size_t e) { std::memcpy(dst + b, src + b, (e - b) * sizeof(T)); },
      ondrel::cpu::kGrainCopy);
}

// The source's elements in row-major order as a host storage of its type;
// none for a type it cannot read. Raises nothing (it may run without the
// interpreter lock).
ondrel::Result<std::optional<CpuStorage>> flat_storage(const Tensor& t) {
  // Only the tag's type matters: it selects T, which has to match the tensor's dtype for
  // for_each_run to read the storage.
  auto take = [&](auto tag) -> ondrel::Result<std::optional<CpuStorage>> {
    using T = decltype(tag);
    // The buffer starts uninitialised and is filled solely by the runs below, whose lengths add up
    // to the element count.
    ondrel::HostVec<T> values = ondrel::host_vec_uninit<T>(t.elem_count());
    T* to = values.data();
    ONDREL_TRY(for_each_run<T>(t, [&](std::span<const T> run) {
      copy_elements(to, run.data(), run.size());
      to += run.size();
    }));
    return std::optional<CpuStorage>(CpuStorage(std::move(values)));
  };
  switch (t.dtype()) {
    case DType::U8: return take(uint8_t{});
    case DType::U32: return take(uint32_t{});
    case DType::I16: return take(int16_t{});
    case DType::I8: return take(int8_t{});
    case DType::I32: return take(int32_t{});
    case DType::I64: return take(int64_t{});
    case DType::BF16: return take(ondrel::bf16{});
    case DType::F16: return take(ondrel::f16{});
    case DType::F32: return take(float{});
    case DType::F64: return take(double{});
    case DType::F8E4M3: return take(ondrel::f8e4m3{});
    // An empty optional means an unreadable dtype, kept apart from an engine error so that
    // write_into can report it as not implemented.
    default: return std::optional<CpuStorage>();
  }
}

// Writes its held values through the receiver's strided view.
class WriteThrough final : public ondrel::InplaceOp1 {
 public:
  explicit WriteThrough(CpuStorage values) : values_(std::move(values)) {}
  std::string name() const override { return "torch._C shim: write_into"; }

  Status cpu_fwd(CpuStorage& s, const Layout& l) const override {
    // Checked before the visit because std::get below throws if values_ holds a different
    // alternative from the receiver's storage.
    if (s.dtype() != values_.dtype())
      return ondrel::Error::msg("torch._C shim: write_into reached cpu_fwd with mismatched storage dtypes");
    return std::visit(
        [&](auto& dst) -> Status {
          using V = std::decay_t<decltype(dst)>;
          // Keeps the typed copy from being instantiated for storage alternatives that have no
          // element type or no data pointer; those return an error instead.
          if constexpr (requires { typename V::value_type; dst.data(); }) {
            const V& src = std::get<V>(values_.variant());
            return write(dst.data(), dst.size(), src.data(), src.size(), l);
          } else {
            return ondrel::Error::msg("torch._C shim: write_into reached cpu_fwd with mismatched storage dtypes");
          }
        },
        s.variant());
  }

 private:
  template <class T>
  static Status write(T* dst, std::size_t len, const T* v, std::size_t n, const Layout& l) {
    const auto& d = l.dims();
    const auto& s = l.stride();
    std::size_t count = 1;
    for (std::size_t x : d) count *= x;
    if (n != count)
      return ondrel::Error::msg("torch._C shim: write_into has " + std::to_string(n) + " values for a " +
                                std::to_string(count) + "-element view");
    // Has to come before the reach computation, where d[i] - 1 would wrap around for an axis of
    // size 0.
    if (count == 0) return {};
    const std::size_t rank = std::min(d.size(), s.size());
    std::size_t reach = l.start_offset();
    // Strides are unsigned, so the last index on each axis gives the furthest element. Offset 1,
    // dims [2, 3] and strides [4, 1] reach 1 + 4 + 2 = 7, so the storage must hold at least 8
    // elements. Testing this once lets the loops below write without a bounds check.
    for (std::size_t i = 0; i < rank; ++i) reach += s[i] * (d[i] - 1);
    if (reach >= len)
      return ondrel::Error::msg("torch._C shim: write_into's view (offset " + std::to_string(l.start_offset()) +
                                ", dims " + dims_text(d) + ", stride " + dims_text(s) + ") reaches element " +
                                std::to_string(reach) + " of a storage holding " + std::to_string(len));
    if (l.is_contiguous()) {
      copy_elements(dst + l.start_offset(), v, n);
      return {};
    }
    // Walks the view like an odometer, last axis fastest, matching the row-major order of v. With
    // offset 1, dims [2, 3] and strides [4, 1] it writes elements 1, 2, 3, 5, 6, 7. If several
    // indices share an element, the last one in row-major order wins.
    std::vector<std::size_t> counter(rank, 0);
    std::size_t p = l.start_offset();
    for (std::size_t k = 0; k < n; ++k) {
      dst[p] = v[k];
      std::size_t i = rank;
      while (i > 0) {
        --i;
        if (++counter[i] < d[i]) {
          p += s[i];
          break;
        }
        counter[i] = 0;
        // Rewinds this axis to its first index before the next outer axis advances: in the example
        // above, p goes from 3 back to 1, and then the outer stride takes it to 5.
        p -= s[i] * (d[i] - 1);
      }
    }
    return {};
  }

  CpuStorage values_;
};

// The address serves as an identity for barrier lookups. The read guard it is taken through ends
// with this expression, so the pointer must not be used to read the storage.
const void* storage_id(const Tensor& t) { return &*t.storage(); }

// Hands the receiver's contiguous run of elements to a fill.
class FillDense final : public ondrel::InplaceOp1 {
 public:
  FillDense(DType storage, const std::function<void(void*, std::size_t)>& fill) : storage_(storage), fill_(fill) {}
  std::string name() const override { return "torch._C shim: write_dense"; }

  Status cpu_fwd(CpuStorage& s, const Layout& l) const override {
    // dense_target has already tested both conditions on the tensor; they are repeated here
    // because the fill receives an untyped pointer and relies on them.
    if (s.dtype() != storage_ || !l.is_contiguous())
      return ondrel::Error::msg("torch._C shim: write_dense reached cpu_fwd with another storage or layout");
    std::size_t n = l.shape().elem_count();
    return std::visit(
        [&](auto& dst) -> Status {
          using V = std::decay_t<decltype(dst)>;
          if constexpr (requires { typename V::value_type; dst.data(); }) {
            // Comparing n with the room left after the offset avoids the sum offset + n, which
            // could wrap.
            if (l.start_offset() > dst.size() || n > dst.size() - l.start_offset())
              return ondrel::Error::msg("torch._C shim: write_dense's view reaches past its storage");
            // The count passed to the fill is in elements, not bytes, and the pointer already
            // includes the view's offset.
            fill_(static_cast<void*>(dst.data() + l.start_offset()), n);
            return {};
          } else {
            return ondrel::Error::msg("torch._C shim: write_dense reached an opaque storage");
          }
        },
        s.variant());
  }

 private:
  DType storage_;
  // Held by reference, so the caller's function must outlive the op; write_dense keeps to this by
  // running the op before it returns.
  const std::function<void(void*, std::size_t)>& fill_;
};

// Stores one value in the receiver's contiguous run of elements.
class ConstantDense final : public ondrel::InplaceOp1 {
 public:
  explicit ConstantDense(const ondrel::Scalar& value) : value_(value) {}
  std::string name() const override { return "torch._C shim: write_dense (constant)"; }

  Status cpu_fwd(CpuStorage& s, const Layout& l) const override {
    if (!l.is_contiguous())
      return ondrel::Error::msg("torch._C shim: write_dense reached cpu_fwd with a strided layout");
    return s.const_set(value_, l);
  }

 private:
  // Also a reference to the caller's value, which has to stay alive until the pass has finished.
  const ondrel::Scalar& value_;
};

// A contiguous, non-empty, writable CPU receiver of storage type `storage`.
bool dense_target(const Tensor& r, DType storage) {
  // False covers an empty or barred receiver as well as a wrong device, dtype or layout, so a
  // caller cannot tell from it which condition failed.
  return r.device().is_cpu() && r.dtype() == storage && r.is_contiguous() && r.elem_count() != 0 &&
         !write_barrier::storage_is_barred(storage_id(r));
}

// The pass runs without the interpreter lock on a large receiver when
// `unlocked` (its op then touches no Python object).
void run_inplace(std::string_view label, const Tensor& r, const ondrel::InplaceOp1& op, bool unlocked = false) {
  // Any failure is carried out of the pass as a Status and turned into a Python error only
  // afterwards, because raising needs the interpreter lock.
  Status st = unlocked ? on_own_handles(r.elem_count(), [&op](const Tensor& own) { return own.inplace_op1(op); }, r)
                       : r.inplace_op1(op);
  if (!st.ok()) err::raise(err::ondrel_err(label, std::move(st).error()));
}

// The receiver's dimensions outermost first in memory (by falling stride).
std::vector<std::size_t> memory_order(const Tensor& r) {
  // Dims [2, 3] with strides [1, 2], a transposed 3 by 2 tensor, give the order [1, 0]; permuting
  // by it yields dims [3, 2] and strides [2, 1], which is contiguous. The stable sort keeps axes
  // of equal stride in their original order.
  const auto& s = r.layout().stride();
  std::vector<std::size_t> order(s.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return s[a] > s[b]; });
  return order;
}

// A receiver on a device is written in its memory order: when its elements
// fill one run of the storage (a contiguous tensor, or a permutation of one
// such as a transpose or a channels-last tensor) as one copy, when they lie
// in equally spaced runs (a slice of the last axes, a strided last axis) as
// one copy of rows. Other layouts are refused by name.
void write_on_device(std::string_view label, const Tensor& r, const Tensor& t, const std::string& device_text) {
  if (r.elem_count() == 0) return;
  auto check = [&](auto res) {
    if (!res.ok()) err::raise(err::ondrel_err(label, std::move(res).error()));
    return std::move(res).value();
  };
  const std::vector<std::size_t> order = memory_order(r);
  // Receiver and source take the same permutation, so each element still meets its partner; the
  // source is then laid out contiguously in that order.
  Tensor dst = check(r.permute(order));
  Tensor c = check(check(t.permute(order)).contiguous());
  // contiguous() can hand back the source's own storage, and when that is also the receiver's, the
  // engine copy would read and write one buffer. The copy gives it a separate one.
  if (c.same_storage(r)) c = check(fresh_copy(c));
  if (dst.is_contiguous()) {
    // A scalar has no axis 0 for slice_set to write along, so both sides become one-element
    // vectors.
    if (dst.rank() == 0) {
      dst = check(dst.reshape(ondrel::Shape({1})));
      c = check(c.reshape(ondrel::Shape({1})));
    }
    // Both tensors have the same dims here, so writing at offset 0 of axis 0 replaces the whole
    // receiver.
    ondrel::Status st = dst.slice_set(c, 0, 0);
    if (!st.ok()) err::raise(err::ondrel_err(label, std::move(st).error()));
    return;
  }
  // Without its axes of one element (their strides say nothing), and with a
  // trailing one that makes a strided last axis runs of one element.
  std::vector<std::size_t> dims, strides;
  for (std::size_t i = 0; i < dst.rank(); ++i)
    if (dst.dims()[i] != 1) {
      dims.push_back(dst.dims()[i]);
      strides.push_back(dst.layout().stride()[i]);
    }
  // For dims [4] and strides [2] this gives dims [4, 1] and strides [2, 1], that is, four runs of
  // one element spaced two apart. For dims [4, 3] and strides [10, 1] it gives [4, 3, 1] and [10,
  // 1, 1], leaving the rows of three intact.
  dims.push_back(1);
  strides.push_back(1);
  Tensor rows = check(dst.as_strided(dims, strides, dst.layout().start_offset()));
  c = check(c.reshape(ondrel::Shape(dims)));
  if (rows.runs_set(c).ok()) return;
  err::raise(err::not_implemented(
      std::string(label) + ": writing through a non-contiguous view is implemented for the CPU backend only in "
      "torch._C shim; this tensor is on " + device_text + " with dims " + dims_text(r.dims()) + " and strides " +
      dims_text(r.layout().stride()) +
      ". A receiver whose elements fill one run of its storage or lie in equally spaced runs does write on the "
      "device -- a whole tensor, a transpose or permutation of one, a slice of its last axes, or a view(), "
      "reshape(), detach() or unsqueeze() of one. This layout spaces its runs unevenly, and ondrel 0.11.0 "
      "publishes no device scatter for one (`copy2d` takes a single stride pair). .contiguous() the receiver, or "
      "write the base. docs/devices/matrix.md §7.7"));
}

}  // namespace

// Returns false without calling the fill when the receiver does not qualify, so the caller must
// then write some other way. Pass unlocked only for a fill that touches no Python object.
bool write_dense(const PyTensorBase& receiver, std::string_view label, DType storage,
                 const std::function<void(void*, std::size_t)>& fill, bool unlocked) {
  const Tensor& r = receiver.tensor();
  if (!dense_target(r, storage)) return false;
  run_inplace(label, r, FillDense(storage, fill), unlocked);
  return true;
}

// The value's own dtype must equal the receiver's, as no cast is made; a mismatch returns false.
// Storing a constant involves no Python object, so the pass may run unlocked.
bool write_dense(const PyTensorBase& receiver, std::string_view label, const ondrel::Scalar& value) {
  const Tensor& r = receiver.tensor();
  if (!dense_target(r, value.dtype())) return false;
  run_inplace(label, r, ConstantDense(value), true);
  return true;
}

// Detects only axes that repeat one element, as an expanded tensor has: dims [3, 4] with strides
// [0, 1] return true, while dims [1, 4] with the same strides return false. Overlapping windows
// such as dims [3, 2] with strides [1, 1] also return false; write_into tests for those with
// elements_overlap.
bool has_internal_overlap(const Layout& layout) {
  const auto& d = layout.dims();
  const auto& s = layout.stride();
  const std::size_t rank = std::min(d.size(), s.size());
  // A tensor with no elements has no two elements to share a location.
  for (std::size_t i = 0; i < rank; ++i)
    if (d[i] == 0) return false;
  for (std::size_t i = 0; i < rank; ++i)
    if (d[i] >= 2 && s[i] == 0) return true;
  return false;
}

bool writes_barred(const Tensor& t) { return write_barrier::storage_is_barred(storage_id(t)); }

// The dtype, shape, barrier and overlap checks all come before the first write, so a refusal by
// any of them leaves the receiver unchanged. Setting overlap_ok skips both overlap checks and
// nothing else.
void write_into(const PyTensorBase& receiver, std::string_view label, const PyTensorBase& source, bool overlap_ok) {
  const Tensor& r = receiver.tensor();
  const Tensor& t = source.tensor();
  if (source.dtype() != receiver.dtype())
    raise(PyExc_RuntimeError, std::string(label) + ": torch._C shim internal error -- an in-place op tried to write a torch." +
                                  std::string(source.dtype().name()) + " value into a torch." +
                                  std::string(receiver.dtype().name()) +
                                  " tensor. In-place ops cast into the receiver's dtype; changing it is "
                                  "`replace_with`'s job, not this one's (tensor::write_into)");
  if (t.dims() != r.dims()) internal_mismatch(label, list_text(t.dims()), list_text(r.dims()));
  if (t.dtype() != r.dtype()) internal_mismatch(label, ondrel::as_str(t.dtype()), ondrel::as_str(r.dtype()));
  if (std::optional<std::string> why = write_barrier::barred_reason(storage_id(r)))
    raise(PyExc_RuntimeError, std::string(label) + ": " + *why);
  // Tested ahead of the general overlap check so that a repeated element gets this message rather
  // than the one about windows.
  if (!overlap_ok && has_internal_overlap(r.layout()))
    raise(PyExc_RuntimeError,
          "unsupported operation: more than one element of the written-to tensor refers to a single memory location. "
          "Please clone() the tensor before performing the operation.");
  // Windows that share elements (unfold, as_strided): upstream updates them
  // one after another in its kernel's order, so a shared element is read
  // after an earlier window wrote it; that order is not reproduced here.
  if (!overlap_ok && elements_overlap(r.layout()))
    err::raise(err::not_implemented(
        std::string(label) + ": writing into a tensor whose elements share memory (windows of unfold() or "
        "as_strided() that overlap) is not implemented in torch._C shim -- upstream updates the shared elements one "
        "window after another, in an order its kernels choose. clone() the tensor before the in-place operation."));
  if (r.device().is_cpu()) {
    // Set from inside the pass, which may run without the interpreter lock and so cannot raise;
    // the flag is read once the pass is over.
    bool readable = true;
    Status st = on_own_handles(
        r.elem_count(),
        [&readable](const Tensor& into, const Tensor& from) -> Status {
          // The whole source is read into its own buffer before the receiver is written. A source
          // that shares the receiver's storage, such as its transpose, is therefore read with its
          // old values, and the read lock is released before the in-place op starts.
          std::optional<CpuStorage> values = ONDREL_TRY(flat_storage(from));
          if (!values) {
            readable = false;
            return {};
          }
          return into.inplace_op1(WriteThrough(std::move(*values)));
        },
        r, t);
    if (!st.ok()) err::raise(err::ondrel_err(label, std::move(st).error()));
    if (!readable)
      err::raise(err::not_implemented(std::string(label) + ": torch._C shim cannot write through a view of ondrel dtype " +
                                      ondrel::dtype_debug_name(t.dtype()) +
                                      " -- tensor::flat_storage names the dtypes it can read, and this is not one of "
                                      "them"));
    return;
  }
  write_on_device(label, r, t, receiver.device_label().str());
}

}  // namespace torch_c::tensor
