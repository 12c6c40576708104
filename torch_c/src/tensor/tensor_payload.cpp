// The TensorBase payload: constructors, accessors and mutators.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "python/err.hpp"
#include "python/thread_state.hpp"
#include "tensor/strides.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tensor_util.hpp"

namespace torch_c::tensor {
namespace {

using ondrel::DType;

// Builds tensor payloads and answers questions about them. The constructors pair a storage
// representation (dense, meta, quantised, Vulkan or complex) with a torch dtype tag, after
// whatever checks that form needs. The accessors then switch on the representation held, and
// tensor() is the gate that hands out a dense engine tensor and raises for the other kinds.
// Mutators swap or re-stride the representation inside an existing payload. Meta tensors hold no
// data: they share a byte-count cell and an id drawn from the counter below, which starts at 1 and
// is atomic so that concurrent allocations get distinct ids.
std::atomic<uint64_t> META_STORAGE_IDS{1};

std::string bracketed(std::span<const std::size_t> dims) {
  std::string s = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(dims[i]);
  }
  return s + "]";
}

// TAMSEL_CHECK_BOOL: unset, not valid text, or exactly "0" means no check.
bool bool_check_on() {
  // The environment is read again on each call, so a change takes effect at the next boolean
  // tensor built. Any other text turns the check on, even "false" or "00".
  const char* v = std::getenv("TAMSEL_CHECK_BOOL");
  if (!v) return false;
  if (!valid_utf8(v)) return false;
  return std::string_view(v) != "0";
}

// The largest byte of a U8 tensor's view; the engine's empty-input error for none.
ondrel::Result<uint8_t> max_byte(const ondrel::Tensor& t) {
  if (t.elem_count() == 0) return ondrel::Error::bt(ondrel::Error(ondrel::Error::EmptyInput{"reduce"}));
  std::vector<uint8_t> bytes = ONDREL_TRY(host_elements<uint8_t>(t));
  uint8_t m = 0;
  for (uint8_t b : bytes) m = b > m ? b : m;
  return m;
}

}  // namespace

// ---- tag facts ----

std::size_t element_size(TorchDType tag) {
  // Bytes per element. A complex tag counts both halves, so Complex64 is 8. Tags not listed fall
  // to 1, so a new tag wider than a byte needs its own case here, or the storage sizes computed
  // from it come out too small.
  switch (tag.code()) {
    case TorchDType::Float32: case TorchDType::Complex32: case TorchDType::UInt32: case TorchDType::Int32:
    case TorchDType::QInt32:
      return 4;
    case TorchDType::Float64: case TorchDType::Complex64: case TorchDType::UInt64: case TorchDType::Int64:
      return 8;
    case TorchDType::Float16: case TorchDType::BFloat16: case TorchDType::UInt16: case TorchDType::Int16:
    case TorchDType::Bits16:
      return 2;
    case TorchDType::Complex128:
      return 16;
    default:
      return 1;
  }
}

// Depends on the numeric order of the tag codes: everything up to Complex128, plus the closed
// range between the two named Float8 and Float4 tags. Renumbering or inserting codes changes the
// answer without a compile error.
bool markable(TorchDType tag) {
  int c = tag.code();
  return c <= TorchDType::Complex128 || (c >= TorchDType::Float8E4M3Fn && c <= TorchDType::Float4E2M1FnX2);
}

// U8 maps to UInt8 here although bool tensors are stored as U8 too. The engine dtype alone cannot
// tell them apart, so bool data has to go through boolean() rather than new_().
std::optional<TorchDType> tag_of(DType t) {
  switch (t) {
    case DType::U8: return TorchDType::UInt8;
    case DType::U32: return TorchDType::UInt32;
    case DType::I16: return TorchDType::Int16;
    case DType::I8: return TorchDType::Int8;
    case DType::I32: return TorchDType::Int32;
    case DType::I64: return TorchDType::Int64;
    case DType::BF16: return TorchDType::BFloat16;
    case DType::F16: return TorchDType::Float16;
    case DType::F32: return TorchDType::Float32;
    case DType::F64: return TorchDType::Float64;
    case DType::F8E4M3: return TorchDType::Float8E4M3Fn;
    default: return std::nullopt;
  }
}

// Bytes from the view's first element to the end of its last, with the storage offset left out.
// Shape [2, 3] with strides [3, 1] and 4-byte elements spans 1 + 3*1 + 1*2 = 6 elements, or 24
// bytes. A stride of 0 adds nothing, so an expanded dimension takes no extra room.
uint64_t meta_nbytes(std::span<const std::size_t> sizes, std::span<const std::size_t> strides, TorchDType tag) {
  const uint64_t e = element_size(tag);
  // An empty view needs no bytes. Returning here also keeps the `sizes[i] - 1` below from wrapping
  // around at 0.
  for (std::size_t s : sizes)
    if (s == 0) return 0;
  uint64_t span = 1;
  const std::size_t n = std::min(sizes.size(), strides.size());
  for (std::size_t i = 0; i < n; ++i) span += uint64_t(strides[i]) * uint64_t(sizes[i] - 1);
  return e * span;
}

namespace {

// The element count of `sizes`, multiplied in order in 64 unsigned bits
// (an empty dimension after huge ones does not save it); none when a
// product does not fit.
std::optional<uint64_t> ordered_count(std::span<const std::size_t> sizes) {
  uint64_t n = 1;
  bool overflow = false;
  // The multiplication stands before the `||` so that it runs for each size, and an overflow once
  // seen stays set. Thus [2^33, 2^33, 0] gives none, while [0, 2^33, 2^33] gives 0.
  for (std::size_t s : sizes) overflow = __builtin_mul_overflow(n, uint64_t(s), &n) || overflow;
  return overflow ? std::nullopt : std::optional<uint64_t>(n);
}

}  // namespace

// Returns element count times `item`, raising unless the result fits a signed 64-bit integer.
// `row_major` adds a check of the contiguous strides, for callers about to compute them.
uint64_t checked_storage_bytes(std::span<const std::size_t> sizes, uint64_t item, bool row_major) {
  const std::optional<uint64_t> count = ordered_count(sizes);
  uint64_t n = 0;
  // The order matters: the count is dereferenced only once it is known to exist, and `n` is
  // compared only after a product that fitted.
  if (!count || __builtin_mul_overflow(*count, item, &n) || n > uint64_t(INT64_MAX)) {
    std::string list = "[";
    // Sizes are printed as signed values, so one above INT64_MAX shows as negative in the message.
    for (std::size_t k = 0; k < sizes.size(); ++k) list += (k ? ", " : "") + std::to_string(int64_t(sizes[k]));
    raise(PyExc_RuntimeError, "Storage size calculation overflowed with sizes=" + list + "]");
  }
  int64_t stride = 1;
  // Multiplies the sizes from the last down to index 1, since the first dimension's size enters no
  // stride. A size of 0 counts as 1, so [0, 2^32, 2^31] passes the byte check with a count of 0
  // but is refused here, its outer stride being 2^63.
  for (std::size_t i = sizes.size(); row_major && i-- > 1;)
    if (sizes[i] > uint64_t(INT64_MAX) ||
        __builtin_mul_overflow(stride, std::max<int64_t>(int64_t(sizes[i]), 1), &stride))
      raise(PyExc_RuntimeError, "Stride calculation overflowed");
  return n;
}

// ---- refusal builders ----

PyError no_dense_storage(std::string_view block_format) {
  return err::not_implemented("torch._C shim: this tensor is block-quantised (" + std::string(block_format) +
                              "); it has no dense storage for a kernel to read. Use torch._C._dequantize(t) to "
                              "materialise float32, or torch._C._quantized_linear(x, w, b) to compute against it.");
}

PyError no_real_storage(TorchDType tag) {
  return err::not_implemented(
      "torch._C shim: this is a " + std::string(tag.name()) +
      " tensor, held as a pair of real tensors (torch._C shim has no complex ondrel dtype -- "
      "docs/kernels/COMPLEX.md §2). Handing a kernel its real part alone would drop the imaginary part and return "
      "plausible numbers, so there is no dense storage to read. Only the ops taught the complex representation by "
      "name compute on one (torch._C._complex_ops()); torch.view_as_real(z) is the way back to a real tensor.");
}

// ---- constructors ----

PyTensorBase PyTensorBase::new_(ondrel::Tensor t) {
  // Tested before the tag lookup because F64 does have a tag, so the lookup alone would let it
  // through on Metal.
  if (t.dtype() == DType::F64 && t.device().is_metal())
    raise(PyExc_TypeError,
          "Cannot convert a MPS Tensor to float64 dtype as the MPS framework doesn't support float64. Please use "
          "float32 instead.");
  std::optional<TorchDType> tag = tag_of(t.dtype());
  if (!tag)
    err::raise(err::not_implemented(std::string("torch._C shim has no torch dtype for ondrel dtype: ") +
                                    ondrel::as_str(t.dtype())));
  // The index given to in_place_index selects the variant alternative: 0 dense, 1 meta, 2
  // quantised, 3 Vulkan, 4 complex. The accessors read back by the same numbers, so reordering the
  // alternatives means changing both sides.
  return PyTensorBase(Repr(std::in_place_index<0>, std::move(t)), *tag);
}

PyTensorBase PyTensorBase::boolean(ondrel::Tensor t) {
  // Storage type is checked unconditionally, the byte values only when the environment asks,
  // because that check reads every element.
  if (t.dtype() != DType::U8)
    err::raise(err::not_implemented(std::string("torch._C shim: a torch.bool tensor stores as U8, got ") +
                                    ondrel::as_str(t.dtype())));
  if (bool_check_on()) {
    ondrel::Result<uint8_t> m = max_byte(t);
    if (!m.ok()) err::raise(err::ondrel_err("bool invariant check", std::move(m).error()));
    if (m.value() > 1)
      raise(PyExc_RuntimeError, "torch._C shim: torch.bool invariant violated -- a byte under                      "
                                "a bool tag is " + std::to_string(m.value()) + ", not 0 or 1 (BOOL.md §6.3)");
  }
  return PyTensorBase(Repr(std::in_place_index<0>, std::move(t)), TorchDType::Bool);
}

// Takes the two planes as separate real tensors. They must agree in dtype, shape and device, since
// later accessors read shape, strides, offset and device from the real part alone and let it speak
// for both.
PyTensorBase PyTensorBase::complex(ondrel::Tensor re, ondrel::Tensor im) {
  const std::string prefix = "torch._C shim: a complex tensor's real and imaginary parts must ";
  if (re.dtype() != im.dtype())
    err::raise(err::not_implemented(prefix + "have one dtype, got " + ondrel::dtype_debug_name(re.dtype()) + " and " +
                                    ondrel::dtype_debug_name(im.dtype())));
  if (re.dims() != im.dims())
    err::raise(err::not_implemented(prefix + "have one shape, got " + bracketed(re.dims()) + " and " +
                                    bracketed(im.dims())));
  if (!re.device().same_device(im.device())) err::raise(err::not_implemented(prefix + "be on one device"));
  TorchDType tag = TorchDType::Complex64;
  // The tag follows the width of one part: two F32 planes make Complex64, two F16 planes
  // Complex32. Integer and other dtypes are refused.
  switch (re.dtype()) {
    case DType::F16: tag = TorchDType::Complex32; break;
    case DType::F32: tag = TorchDType::Complex64; break;
    case DType::F64: tag = TorchDType::Complex128; break;
    default:
      err::raise(err::not_implemented(std::string("torch._C shim: no complex dtype over ") +
                                      ondrel::dtype_debug_name(re.dtype()) +
                                      " -- complex tensors here are pairs of half, float or double "
                                      "(docs/kernels/COMPLEX.md §3)"));
  }
  ComplexRepr c{std::move(re), std::move(im)};
  // Fresh planes (no other tensor holds either) are moved into one storage
  // here, before any other thread can see the tensor, so that views of its
  // bytes (view_as_real, view(dtype)) never need to re-lay it out later.
  if (!interleaved(c) && c.re.sole_owner() && c.im.sole_owner()) c = interleave("complex tensor", c);
  return PyTensorBase(Repr(std::in_place_index<4>, std::move(c)), tag);
}

// Allocates a new meta storage: a cell holding just the bytes that shape and strides span, offset
// 0 and an id of its own. The size check comes first, so a refused shape uses up no id.
PyTensorBase PyTensorBase::meta_fresh(Dims shape, Dims stride, TorchDType tag) {
  (void)checked_storage_bytes(shape, element_size(tag), false);
  // Computed while `shape` and `stride` are still intact; both are moved into the representation
  // below.
  auto cell = std::make_shared<MetaStorage>(MetaStorage{meta_nbytes(shape, stride, tag)});
  uint64_t id = META_STORAGE_IDS.fetch_add(1);
  return PyTensorBase(Repr(std::in_place_index<1>, MetaRepr{std::move(shape), std::move(stride), std::move(cell), 0, id}),
                      tag);
}

// Like meta_fresh, but with row-major strides worked out here. The check with `true` runs before
// contiguous_strides, so overflowing strides raise before they are built.
PyTensorBase PyTensorBase::meta(Dims shape, TorchDType tag) {
  (void)checked_storage_bytes(shape, element_size(tag), true);
  Dims stride = contiguous_strides(shape);
  return meta_fresh(std::move(shape), std::move(stride), tag);
}

// The tag is Float32 whatever block format `q` has. So element_size(dtype) does not describe the
// bytes really held, and tensor() refuses to hand them out.
PyTensorBase PyTensorBase::quantized(std::shared_ptr<const quant::QTensor> q) {
  return PyTensorBase(Repr(std::in_place_index<2>, QuantizedRepr{std::move(q)}), TorchDType::Float32);
}

PyTensorBase PyTensorBase::vulkan(vulkan::VkTensor t, TorchDType tag) {
  return PyTensorBase(Repr(std::in_place_index<3>, VulkanRepr{std::move(t)}), tag);
}

// Puts a meta tensor over a storage cell and id the caller already has, without checking that the
// view fits. The storage form of set_ grows the cell before calling this.
PyTensorBase PyTensorBase::meta_over(Dims shape, Dims stride, std::shared_ptr<MetaStorage> storage,
                                     std::size_t storage_offset, uint64_t storage_id, TorchDType tag) {
  return PyTensorBase(Repr(std::in_place_index<1>, MetaRepr{std::move(shape), std::move(stride), std::move(storage),
                                                            storage_offset, storage_id}),
                      tag);
}

// Another view of this tensor's meta storage, sharing its cell and id and keeping its dtype. The
// offset is absolute within the storage, not added to the current one. Gives nothing when the
// receiver is not meta.
std::optional<PyTensorBase> PyTensorBase::meta_view(Dims shape, Dims stride, std::size_t storage_offset) const {
  const MetaRepr* m = as_meta();
  if (!m) return std::nullopt;
  // The element count, in order in 64 unsigned bits, must fit int64 (as
  // upstream's count of a view's elements must).
  const std::optional<uint64_t> count = ordered_count(shape);
  if (!count || *count > uint64_t(INT64_MAX)) raise(PyExc_RuntimeError, "numel: integer multiplication overflow");
  return PyTensorBase(
      Repr(std::in_place_index<1>, MetaRepr{std::move(shape), std::move(stride), m->storage, storage_offset, m->storage_id}),
      dtype_);
}

// A new payload is an inference tensor when inference mode is on.
PyTensorBase::PyTensorBase(Repr r, TorchDType tag)
    : repr_(std::move(r)), dtype_(tag), inference_(thread_state().inference ? 1 : 0) {}

// Copies the representation, dtype, hooks, barrier and flags, but not grad_ or view_base_, which
// belong to the original tensor. A field added to the payload needs a decision here and in
// payload_take.
PyTensorBase PyTensorBase::payload_copy() const {
  PyTensorBase p(repr_, dtype_);
  p.backward_hooks_ = backward_hooks_;
  p.barrier_ = barrier_;
  p.requires_grad_ = requires_grad_;
  p.throws_on_mutable_data_ptr_ = throws_on_mutable_data_ptr_;
  p.warns_on_mutable_data_ptr_ = warns_on_mutable_data_ptr_;
  // Overwrites what the constructor took from the current thread: a copy keeps its source's
  // inference state, whatever mode is on now.
  p.inference_ = inference_;
  p.inference_alias_ = inference_alias_;
  return p;
}

// The moving twin of payload_copy. Afterwards this object's representation is moved from and must
// be replaced before it is read again; its grad_ and view_base_ stay where they are.
PyTensorBase PyTensorBase::payload_take() {
  PyTensorBase p(std::move(repr_), dtype_);
  p.backward_hooks_ = std::move(backward_hooks_);
  p.barrier_ = std::move(barrier_);
  p.requires_grad_ = requires_grad_;
  p.throws_on_mutable_data_ptr_ = throws_on_mutable_data_ptr_;
  p.warns_on_mutable_data_ptr_ = warns_on_mutable_data_ptr_;
  p.inference_ = inference_;
  p.inference_alias_ = inference_alias_;
  return p;
}

// ---- accessors ----

const ondrel::Tensor& PyTensorBase::tensor() const {
  // The cases after Dense need no break because err::raise does not return. The panic below is
  // reached only if kind() yields none of the listed values.
  switch (kind()) {
    case ReprKind::Dense:
      return std::get<0>(repr_);
    case ReprKind::Meta:
      err::raise(err::not_implemented("Cannot copy out of meta tensor; no data!"));
    case ReprKind::Quantized:
      err::raise(no_dense_storage(quant::ggml_name(std::get<2>(repr_).q->dtype())));
    case ReprKind::Vulkan:
      err::raise(err::not_implemented(
          "torch._C shim: this tensor is on the vulkan device; its storage is a VkBuffer, not something a CPU "
          "kernel can read. Only the ops taught the vulkan device by name compute on one "
          "(torch._C._vulkan_ops()); bring it back with .cpu() for anything else. docs/devices/VULKAN3.md"));
    case ReprKind::Complex:
      err::raise(no_real_storage(dtype_));
  }
  ondrel::panic("TensorBase: unknown representation");
}

// The references point into this payload's own representation, so replace_with or payload_take
// ends their use. `label` names the calling operation in the error.
std::pair<const ondrel::Tensor&, const ondrel::Tensor&> PyTensorBase::complex_parts(std::string_view label) const {
  if (const auto* c = std::get_if<ComplexRepr>(&repr_)) return {c->re, c->im};
  raise(PyExc_RuntimeError,
        std::string(label) + ": expected a complex tensor, got a " + std::string(dtype_.name()) + " one");
}

// Returns a view, not a copy: for a meta tensor it looks straight into the stored shape, so it
// must not outlive a change of representation.
std::span<const std::size_t> PyTensorBase::dims() const {
  switch (kind()) {
    case ReprKind::Dense: return std::get<0>(repr_).dims();
    case ReprKind::Meta: return std::get<1>(repr_).shape;
    case ReprKind::Quantized: return std::get<2>(repr_).q->shape().dims();
    case ReprKind::Vulkan: return std::get<3>(repr_).t.shape;
    case ReprKind::Complex: return std::get<4>(repr_).re.dims();
  }
  ondrel::panic("TensorBase: unknown representation");
}

// Strides are counted in elements of the tensor's own dtype. Quantised and Vulkan payloads store
// none, so row-major ones are derived from the shape.
Dims PyTensorBase::layout_stride() const {
  switch (kind()) {
    case ReprKind::Dense: return std::get<0>(repr_).layout().stride();
    case ReprKind::Meta: return std::get<1>(repr_).stride;
    case ReprKind::Quantized:
    case ReprKind::Vulkan: return contiguous_strides(dims());
    case ReprKind::Complex: {
      const ComplexRepr& c = std::get<4>(repr_);
      Dims s = c.re.layout().stride();
      // Interleaved parts lie in one storage of reals, where neighbouring complex elements are two
      // reals apart. Shape [2, 3] has real-part strides [6, 2], halved to [3, 1] in complex
      // elements.
      if (interleaved(c))
        for (std::size_t& v : s) v /= 2;
      return s;
    }
  }
  ondrel::panic("TensorBase: unknown representation");
}

// Counted in elements like layout_stride, so an interleaved start at real 4 is complex element 2.
// Quantised and Vulkan payloads reach tensor() and raise there.
std::size_t PyTensorBase::storage_offset() const {
  if (const MetaRepr* m = as_meta()) return m->storage_offset;
  if (const auto* c = std::get_if<ComplexRepr>(&repr_))
    return interleaved(*c) ? c->re.layout().start_offset() / 2 : c->re.layout().start_offset();
  return tensor().layout().start_offset();
}

device::PyDevice PyTensorBase::device_label() const {
  switch (kind()) {
    case ReprKind::Dense: return device_of(std::get<0>(repr_).device());
    case ReprKind::Meta: return device::PyDevice::meta();
    case ReprKind::Quantized: return device_of(std::get<2>(repr_).q->device());
    case ReprKind::Vulkan: return device::PyDevice::checked("vulkan", std::nullopt);
    case ReprKind::Complex: return device_of(std::get<4>(repr_).re.device());
  }
  ondrel::panic("TensorBase: unknown representation");
}

// Whether the strides are row-major without gaps. Sizes [2, 1, 3] with strides [3, 99, 1] pass: 1
// matches, the size-1 axis is skipped, then 3 matches 1*3.
bool sizes_strides_contiguous(std::span<const std::size_t> sizes, std::span<const std::size_t> strides) {
  if (sizes.empty()) return true;
  uint64_t count = 1;
  for (std::size_t s : sizes) count *= s;
  // With no element or a single one there is no step to take in memory, so the strides do not
  // matter.
  if (count <= 1 || strides.empty()) return true;
  const std::size_t n = std::min(sizes.size(), strides.size());
  uint64_t expected = 1;
  for (std::size_t k = n; k-- > 0;) {
    // An axis of size 1 is never stepped along, so its stride may hold any value.
    if (sizes[k] == 1) continue;
    if (strides[k] != expected) return false;
    expected *= sizes[k];
  }
  return true;
}

bool PyTensorBase::is_contiguous_inner() const {
  switch (kind()) {
    case ReprKind::Dense: {
      const ondrel::Layout& l = std::get<0>(repr_).layout();
      return sizes_strides_contiguous(l.dims(), l.stride());
    }
    case ReprKind::Meta: {
      const MetaRepr& m = std::get<1>(repr_);
      return sizes_strides_contiguous(m.shape, m.stride);
    }
    case ReprKind::Quantized:
    case ReprKind::Vulkan:
      return true;
    case ReprKind::Complex: {
      const ComplexRepr& c = std::get<4>(repr_);
      // The real part alone has stride 2 on its last axis and would fail the test, so the halved
      // strides are used. Separate planes must each be contiguous.
      if (interleaved(c)) return sizes_strides_contiguous(c.re.dims(), layout_stride());
      return c.re.is_contiguous() && c.im.is_contiguous();
    }
  }
  ondrel::panic("TensorBase: unknown representation");
}

// ---- mutators ----

void PyTensorBase::replace_with(PyTensorBase other) {
  repr_ = std::move(other.repr_);
  dtype_ = other.dtype_;
}

// Changes the strides of a meta tensor in place, which is allowed only while nobody else can have
// seen the old layout: offset 0, sole owner of the cell, and old and new strides both spanning
// exactly the cell's bytes. For [2, 3] of 4-byte elements, [3, 1] to [1, 2] keeps 24 bytes; [1, 1]
// spans 16 and is refused.
void PyTensorBase::relay_fresh_meta(Dims new_stride) {
  auto* m = std::get_if<MetaRepr>(&repr_);
  // The null test leads, as the later terms dereference `m`. A use count of 1 shows that no view
  // or storage handle shares the cell.
  bool ok = m && m->storage_offset == 0 && new_stride.size() == m->shape.size() && m->storage.use_count() == 1 &&
            meta_nbytes(m->shape, m->stride, dtype_) == m->storage->nbytes &&
            meta_nbytes(m->shape, new_stride, dtype_) == m->storage->nbytes;
  if (!ok)
    err::raise(err::not_implemented(
        "torch._C shim: relay_fresh_meta was handed a tensor that is not a freshly allocated meta tensor, or a "
        "layout that does not address its storage exactly (docs/graph/STRIDE.md)"));
  m->stride = std::move(new_stride);
}

// Replaces any earlier barrier. payload_copy copies the pointer, so a copy shares the same barrier
// object.
void PyTensorBase::bar_writes_as_strided_view(std::shared_ptr<write_barrier::StridedBarrier> barrier) {
  barrier_ = std::move(barrier);
}

// Reports to Python's cycle collector the objects held here. Py_VISIT skips null and returns early
// when the visitor gives a non-zero result. A new PyRef field belongs here and in clear_refs, or
// cycles through it are not collected.
int PyTensorBase::traverse(visitproc visit, void* arg) const {
  Py_VISIT(grad_.get());
  Py_VISIT(backward_hooks_.get());
  Py_VISIT(view_base_.get());
  return 0;
}

// The fields are emptied into locals first and released when the function ends. Dropping a
// reference can run Python code that comes back to this tensor, which then finds the fields
// already cleared.
void PyTensorBase::clear_refs() {
  PyRef g = std::move(grad_);
  PyRef h = std::move(backward_hooks_);
  PyRef b = std::move(view_base_);
}

}  // namespace torch_c::tensor
