// The Python tensor object `TensorBase` and its native payload.
//
// A payload holds one representation: a dense engine tensor, a data-less meta
// description, a block-quantised weight, a Vulkan tensor or a pair of engine
// tensors for complex values. The torch dtype tag, not the engine element
// type, says what a tensor is (a torch bool tensor is an engine U8 tensor
// under the bool tag). Kernels read dense operands through
// `PyTensorBase::tensor()`, which refuses every other representation by name.
//
// Everything here runs under the interpreter lock. Failures are thrown as
// PyError / PyErrSet (see py.hpp) and become Python exceptions at the
// `guarded` boundary.
#pragma once
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "objects/device.hpp"
#include "objects/dtype.hpp"
#include "ondrel/tensor.hpp"
#include "python/py.hpp"
#include "quant/qtensor.hpp"
#include "vulkan/vk_tensor.hpp"
#include "tensor/write_barrier.hpp"

namespace torch_c::aten {
struct OpRow;
}  // namespace torch_c::aten

namespace torch_c::tensor {

using dtype::TorchDType;
using Dims = std::vector<std::size_t>;

// ---- representations ----

// The storage of a meta tensor: only its size in bytes. One cell is shared by
// a meta tensor and every meta view and copy of it.
struct MetaStorage {
  uint64_t nbytes = 0;
};

struct MetaRepr {
  Dims shape;
  Dims stride;
  std::shared_ptr<MetaStorage> storage;
  std::size_t storage_offset = 0;
  uint64_t storage_id = 0;
};

struct QuantizedRepr {
  std::shared_ptr<const quant::QTensor> q;
};

struct VulkanRepr {
  vulkan::VkTensor t;
};

// Two engine tensors of one element type (F16, F32 or F64), shape and device.
struct ComplexRepr {
  ondrel::Tensor re;
  ondrel::Tensor im;
};

// Whether the planes interleave in one storage as upstream's complex
// elements do: the same sizes and strides, every stride even, the real plane
// at an even offset and the imaginary one right after it (view_as_complex
// builds such pairs, view_as_real reads them back as one real view).
bool interleaved(const ComplexRepr& c);
// The planes copied into one new storage, interleaved: on the CPU planes of
// one layout keep it (strides and offset doubled), others are stacked.
ComplexRepr interleave(std::string_view label, const ComplexRepr& c);

// The alternatives in this fixed order; `ReprKind` names the index.
using Repr = std::variant<ondrel::Tensor, MetaRepr, QuantizedRepr, VulkanRepr, ComplexRepr>;
enum class ReprKind : uint8_t { Dense, Meta, Quantized, Vulkan, Complex };

// ---- tag facts ----

// Bytes per element of a dtype tag (complex128 16, bool 1, the sub-byte types 1).
std::size_t element_size(TorchDType tag);
// Float and complex tags: the ones that can require a gradient.
bool markable(TorchDType tag);
// The tag an engine element type maps to; none for the storage-only types.
std::optional<TorchDType> tag_of(ondrel::DType t);

// Meta byte count of (sizes, strides, tag): 0 when a size is 0, else
// element_size * (1 + sum of stride * (size - 1)).
uint64_t meta_nbytes(std::span<const std::size_t> sizes, std::span<const std::size_t> strides, TorchDType tag);

// The bytes of a tensor of `sizes` with elements `item` bytes wide, as
// upstream counts them when it allocates: the element count in order in 64
// unsigned bits (an empty dimension after huge ones still overflows), its
// bytes in a signed 64-bit count, else RuntimeError "Storage size
// calculation overflowed with sizes=[...]"; with `row_major`, then the
// row-major strides (an empty dimension steps as one), which must fit int64,
// else RuntimeError "Stride calculation overflowed".
uint64_t checked_storage_bytes(std::span<const std::size_t> sizes, uint64_t item, bool row_major);

// ---- refusal builders ----

// NotImplementedError for a block-quantised tensor read as dense ("q4_k").
PyError no_dense_storage(std::string_view block_format);
// NotImplementedError for a complex tensor read as dense.
PyError no_real_storage(TorchDType tag);

// ---- the payload ----

class PyTensorBase {
 public:
  // Constructors. Engine handles passed in are consumed, also on refusal.
  // A dense tensor of any computable engine element type (tag from the type).
  static PyTensorBase new_(ondrel::Tensor t);
  // A torch bool tensor over an engine U8 tensor (checked when TAMSEL_CHECK_BOOL asks).
  static PyTensorBase boolean(ondrel::Tensor t);
  static PyTensorBase complex(ondrel::Tensor re, ondrel::Tensor im);
  // A meta tensor over a new meta storage; strides are taken as given.
  static PyTensorBase meta_fresh(Dims shape, Dims stride, TorchDType tag);
  // A meta tensor with contiguous strides over a new meta storage.
  static PyTensorBase meta(Dims shape, TorchDType tag);
  // A meta view of an existing meta storage cell, strides and offset as given.
  static PyTensorBase meta_over(Dims shape, Dims stride, std::shared_ptr<MetaStorage> storage,
                                std::size_t storage_offset, uint64_t storage_id, TorchDType tag);
  // Representations built by the quantisation and Vulkan layers.
  static PyTensorBase quantized(std::shared_ptr<const quant::QTensor> q);
  static PyTensorBase vulkan(vulkan::VkTensor t, TorchDType tag);

  // A meta view of this tensor's meta storage; none when this is not meta.
  std::optional<PyTensorBase> meta_view(Dims shape, Dims stride, std::size_t storage_offset) const;

  // The payload copy: shares the representation, keeps hooks, barrier,
  // requires_grad, the tag and both switches; clears grad, from_op and
  // retains_grad.
  PyTensorBase payload_copy() const;
  // The same payload as payload_copy, moved out of a payload about to be
  // dropped (nothing else can see it) instead of shared.
  PyTensorBase payload_take();

  // ---- accessors ----
  ReprKind kind() const { return static_cast<ReprKind>(repr_.index()); }
  const Repr& repr() const { return repr_; }
  TorchDType dtype() const { return dtype_; }
  // The dense engine tensor; NotImplementedError naming any other representation.
  const ondrel::Tensor& tensor() const;
  // The complex pair; RuntimeError "{label}: expected a complex tensor, got a {} one" otherwise.
  std::pair<const ondrel::Tensor&, const ondrel::Tensor&> complex_parts(std::string_view label) const;
  const MetaRepr* as_meta() const { return std::get_if<MetaRepr>(&repr_); }
  // Sizes (borrowed), strides and storage offset in elements (of the dtype:
  // complex elements for an interleaved complex pair).
  std::span<const std::size_t> dims() const;
  Dims layout_stride() const;
  std::size_t storage_offset() const;
  device::PyDevice device_label() const;
  bool is_contiguous_inner() const;

  // ---- autograd fields ----
  bool requires_grad() const { return requires_grad_ != 0; }
  void set_requires_grad(bool v) { requires_grad_ = v ? 1 : 0; }
  bool retains_grad() const { return retains_grad_ != 0; }
  void set_retains_grad(bool v) { retains_grad_ = v ? 1 : 0; }
  const std::optional<std::string>& from_op() const { return from_op_; }
  // Setting the producer also notes the thread whose tape recorded it.
  void set_from_op(std::optional<std::string> op) {
    from_op_ = std::move(op);
    from_thread_ = current_thread_tag();
  }
  // A detached alias: outside the graph even when its storage was written in it.
  bool detached() const { return detached_ != 0; }
  void set_detached() { detached_ = 1; }
  // A view taken with grad mode off of a tensor that requires grad: it
  // requires grad as its base does, but no graph reaches it.
  bool no_grad_view() const { return no_grad_view_ != 0; }
  void set_no_grad_view() { no_grad_view_ = 1; }
  // Made by a view operator: its storage belongs to the tensor it views.
  bool made_by_view() const { return made_by_view_ != 0; }
  void set_made_by_view() { made_by_view_ = 1; }
  // No longer a view: the only tensor left over its storage (a gradient
  // whose base went, stored as a leaf's .grad).
  void forget_made_by_view() { made_by_view_ = 0; }
  // The tensor at the root of the views this one was made by (null when it
  // was not made by a view operator): a view keeps its base alive while it
  // lives, and `_base` answers it even when the program dropped the base.
  PyObject* view_base_ref() const { return view_base_.get(); }
  void set_view_base_ref(PyRef ref) { view_base_ = std::move(ref); }
  // A `.data` alias, or a view of one: its writes leave the storage's
  // version where it was and mark nothing on the tape (upstream gives such
  // an alias a version counter of its own).
  bool own_version() const { return own_version_ != 0; }
  void set_own_version() { own_version_ = 1; }
  // The tag of the thread that last set the producer (0: never set).
  uint32_t from_thread() const { return from_thread_; }
  // A small number naming the calling thread, distinct for every thread of the process.
  static uint32_t current_thread_tag();
  // Borrowed references (null when absent).
  PyObject* grad() const { return grad_.get(); }
  void set_grad(PyRef g) { grad_ = std::move(g); }
  PyObject* backward_hooks() const { return backward_hooks_.get(); }
  void set_backward_hooks(PyRef h) { backward_hooks_ = std::move(h); }
  // Stores the reference and hands back the one it replaces, for the caller
  // to drop once it holds no borrow (its finaliser may read this tensor).
  PyRef exchange_grad(PyRef g) { return std::exchange(grad_, std::move(g)); }
  PyRef exchange_backward_hooks(PyRef h) { return std::exchange(backward_hooks_, std::move(h)); }
  // Made while inference mode was on (or a view, detach or `.data` of such
  // a tensor): outside the mode it takes no in-place write, cannot be made
  // to require grad and cannot be saved for backward.
  bool inference() const { return inference_ != 0; }
  void set_inference(bool v) { inference_ = v ? 1 : 0; }
  // A detached alias (detach(), `.data`) of an inference tensor: it takes
  // writes outside the mode, as upstream's alias with a version counter of
  // its own does; views of it do not.
  bool inference_alias() const { return inference_alias_ != 0; }
  void set_inference_alias(bool v) { inference_alias_ = v ? 1 : 0; }
  bool throws_on_mutable_data_ptr() const { return throws_on_mutable_data_ptr_ != 0; }
  void set_throws_on_mutable_data_ptr() { throws_on_mutable_data_ptr_ = 1; }
  bool warns_on_mutable_data_ptr() const { return warns_on_mutable_data_ptr_ != 0; }
  void set_warns_on_mutable_data_ptr() { warns_on_mutable_data_ptr_ = 1; }
  const std::shared_ptr<write_barrier::StridedBarrier>& barrier() const { return barrier_; }

  // ---- mutators (callers hold an exclusive borrow) ----
  // Takes the other payload's representation and tag; keeps everything else.
  void replace_with(PyTensorBase other);
  // Gives a fresh, unshared meta tensor strides that address its storage exactly.
  void relay_fresh_meta(Dims new_stride);
  void bar_writes_as_strided_view(std::shared_ptr<write_barrier::StridedBarrier> barrier);

  // Python references held by the payload (for the garbage collector).
  int traverse(visitproc visit, void* arg) const;
  void clear_refs();

 private:
  PyTensorBase(Repr r, TorchDType tag);

  Repr repr_;
  PyRef backward_hooks_;
  PyRef grad_;
  PyRef view_base_;
  std::optional<std::string> from_op_;
  uint32_t from_thread_ = 0;
  uint8_t detached_ = 0;
  uint8_t no_grad_view_ = 0;
  uint8_t made_by_view_ = 0;
  uint8_t own_version_ = 0;
  std::shared_ptr<write_barrier::StridedBarrier> barrier_;
  uint8_t requires_grad_ = 0;
  uint8_t retains_grad_ = 0;
  TorchDType dtype_;
  uint8_t throws_on_mutable_data_ptr_ = 0;
  uint8_t warns_on_mutable_data_ptr_ = 0;
  uint8_t inference_ = 0;
  uint8_t inference_alias_ = 0;
};

// ---- the Python object ----

// The registered `TensorBase` class (null before registration).
PyTypeObject* tensor_base_type();
// Instance of TensorBase or of a subclass.
bool is_tensor(PyObject* o);

// The eager tape's hold on a recorded result: its entries that point at the
// object without owning a reference ("loose" entries; at most 255, and the
// object stays alive only through the program's own references). When the
// last of those goes, `tape_lets_go` (set by the autograd layer) decides,
// before the object is freed, whether the tape takes it over (by a reference
// of its own, so the object lives on) or lets it die with its graph.
// Whether the tape may hold `t` loosely: it is finalized before it is freed.
bool may_hold_loosely(PyObject* t);
uint8_t loose_tape_entries(PyObject* t);
void set_loose_tape_entries(PyObject* t, uint8_t n);
// Whether the tape once kept such an object from dying: it is never loose again.
bool kept_by_tape(PyObject* t);
void set_kept_by_tape(PyObject* t);
extern void (*tape_lets_go)(PyObject* t);
// Whether `t`'s class finalizes its instances with TensorBase's finalizer
// (the tape's question); a class with a `__del__` of its own does not.
bool finalized_by_tape(PyObject* t);
// Whether the tape may hold `t` loosely once it has made sure no rule reads
// it while its class's finalizer is not the tape's (tape_forgets covers its end).
bool may_hold_loosely_unasked(PyObject* t);
// Called (set by the autograd layer) when an object with loose entries is
// freed without the tape's question having been asked -- its class was
// changed to one with a finalizer of its own after the tape held it
// loosely: the entries let go of it, or hold its value in a new tensor where
// a rule still reads it, so that no entry points at the freed object.
extern void (*tape_forgets)(PyObject* t);
// A new TensorBase over `t`'s value (its payload copy, produced by the same
// operator): what the tape keeps of a result only its own rule reads once
// the result itself goes.
PyRef value_holder(PyObject* t);
// The base a view made by a view operator holds (borrowed; null for any
// other object).
PyObject* held_view_base(PyObject* t);

// Shared and exclusive borrows of an object's payload. A conflicting borrow
// (a member re-entered on the same object while it is being changed) raises
// RuntimeError "Already mutably borrowed" / "Already borrowed"; when the
// borrow that is in the way belongs to another thread (a kernel that gave up
// the interpreter lock while it reads the tensor), the message says so.
//
// Only the representation and the tag (what a kernel reads) need an
// exclusive borrow to change. The autograd fields (grad, hooks,
// requires_grad, retains_grad, the producer, detached) are read and written
// with the interpreter lock held only: no code that gives the lock up reads
// them, and none keeps a borrowed reference to one across a call into
// Python. They change through a `MetaBorrow`, which counts as a shared
// borrow, so they can be set while other threads read the tensor.
class SharedBorrow {
 public:
  // Moves and the destruction of a moved-from borrow stay inline: a direct
  // call passes its operands' borrows along by value.
  SharedBorrow(SharedBorrow&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)), p_(o.p_) {}
  SharedBorrow(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (obj_) give_back(obj_);
  }
  const PyTensorBase& operator*() const { return *p_; }
  const PyTensorBase* operator->() const { return p_; }

 private:
  friend SharedBorrow borrow(PyObject*);
  friend std::optional<SharedBorrow> try_borrow(PyObject*, uint32_t);
  SharedBorrow(PyObject* o, const PyTensorBase* p) : obj_(o), p_(p) {}
  static void give_back(PyObject* o) noexcept;
  PyObject* obj_;
  const PyTensorBase* p_;
};

class ExclusiveBorrow {
 public:
  ExclusiveBorrow(ExclusiveBorrow&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)), p_(o.p_) {}
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() {
    if (obj_) give_back(obj_);
  }
  PyTensorBase& operator*() const { return *p_; }
  PyTensorBase* operator->() const { return p_; }

 private:
  friend ExclusiveBorrow borrow_mut(PyObject*);
  friend std::optional<ExclusiveBorrow> try_borrow_mut(PyObject*);
  ExclusiveBorrow(PyObject* o, PyTensorBase* p) : obj_(o), p_(p) {}
  static void give_back(PyObject* o) noexcept;
  PyObject* obj_;
  PyTensorBase* p_;
};

// A shared borrow that may also change the autograd fields.
class MetaBorrow {
 public:
  const PyTensorBase& operator*() const { return *p_; }
  const PyTensorBase* operator->() const { return p_; }
  void set_requires_grad(bool v) const { p_->set_requires_grad(v); }
  void set_retains_grad(bool v) const { p_->set_retains_grad(v); }
  void set_from_op(std::optional<std::string> op) const { p_->set_from_op(std::move(op)); }
  void set_detached() const { p_->set_detached(); }
  void set_no_grad_view() const { p_->set_no_grad_view(); }
  void set_made_by_view() const { p_->set_made_by_view(); }
  void forget_made_by_view() const { p_->forget_made_by_view(); }
  void set_view_base_ref(PyRef ref) const { p_->set_view_base_ref(std::move(ref)); }
  void set_own_version() const { p_->set_own_version(); }
  void set_inference(bool v, bool alias) const {
    p_->set_inference(v);
    p_->set_inference_alias(alias);
  }
  PyRef exchange_grad(PyRef g) const { return p_->exchange_grad(std::move(g)); }
  PyRef exchange_backward_hooks(PyRef h) const { return p_->exchange_backward_hooks(std::move(h)); }

 private:
  friend MetaBorrow borrow_meta(PyObject*);
  friend std::optional<MetaBorrow> try_borrow_meta(PyObject*);
  MetaBorrow(SharedBorrow b, PyTensorBase* p) : shared_(std::move(b)), p_(p) {}
  SharedBorrow shared_;
  PyTensorBase* p_;
};

// `o` must be a tensor (is_tensor); TypeError otherwise.
SharedBorrow borrow(PyObject* o);
ExclusiveBorrow borrow_mut(PyObject* o);
// None when `o` is not a tensor or the borrow would conflict.
std::optional<SharedBorrow> try_borrow(PyObject* o);
// The same for a caller that has the calling thread's tag at hand
// (PyTensorBase::current_thread_tag).
std::optional<SharedBorrow> try_borrow(PyObject* o, uint32_t thread_tag);
std::optional<ExclusiveBorrow> try_borrow_mut(PyObject* o);
// The autograd fields' borrow: refused only while the payload is borrowed
// exclusively (its data being replaced).
MetaBorrow borrow_meta(PyObject* o);
std::optional<MetaBorrow> try_borrow_meta(PyObject* o);

// A new bare TensorBase object holding the payload (not re-classed).
PyRef create(PyTensorBase payload);
// `type`(o) for a TensorBase `o` through the native constructor: a new
// object of `type` holding o's payload copy, moved out of `o` when this
// reference is the only one.
PyRef rewrap(PyTypeObject* type, PyRef o);
// create, then promote: what operator handlers return.
PyRef wrap(PyTensorBase payload);
// Wraps an engine tensor under a tag into a new object of the registered
// tensor class: the bool tag goes through `boolean`, every other tag must be
// the engine type's own tag (NotImplementedError otherwise).
PyRef wrap_engine(ondrel::Tensor t, TorchDType tag);
PyRef wrap_engine(ondrel::Tensor t);

// ---- re-classing and autograd marking ----

// Re-wraps an object whose type is exactly TensorBase as the registered
// tensor class; anything else comes back unchanged.
PyRef promote(PyRef obj);
// Marks markable result tensors with `op` when grad mode is on and an operand
// wants a gradient; true when a result counted as marked. Never raises.
bool mark_from_op(std::string_view op, PyObject* args, PyObject* kwargs, PyObject* result);
// The same with the key's row (aten::op_row(op), which may be null) already found.
bool mark_from_op(std::string_view op, const aten::OpRow* row, PyObject* args, PyObject* kwargs, PyObject* result);
// `result` is a view of `base`. With grad mode off it requires grad when
// the tensor at the root of the views does, as upstream's view does, and is
// marked as a view no graph reaches.
void note_view(PyObject* base, PyObject* result);
// The live tensor at the root of the views `t` was made by, or null.
PyRef view_base(const PyTensorBase& t);
bool wants(PyObject* o);
bool wants_nested(PyObject* o);
// Set by the autograd layer: the key of the latest in-place write the calling
// thread's tape recorded into the storage of this dense tensor, when that
// write puts every tensor of the storage in the graph; null otherwise.
extern const std::string* (*storage_graph_op)(const PyTensorBase& t);
// The operator that produced the tensor's value as the graph sees it: its
// own producer, else the recorded write into its storage.
std::optional<std::string> graph_op(const PyTensorBase& t);
// Whether the tensor takes part in the graph: it requires grad, or an op
// produced it, or a recorded write went into its storage.
bool in_graph(const PyTensorBase& t);

bool grad_enabled();
// Whether an operator call is recorded for autograd: grad mode is on and the
// calling thread is not inside a torch-dispatch mode's handler. Upstream's
// modes sit below autograd: the call is recorded around the handler, and the
// calls the handler makes record nothing and refuse no leaf write.
bool records_grad();
// Holds the calling thread below autograd while it lives.
class BelowAutograd {
 public:
  BelowAutograd();
  ~BelowAutograd();
  BelowAutograd(const BelowAutograd&) = delete;
  BelowAutograd& operator=(const BelowAutograd&) = delete;
};
void set_grad_enabled(bool v);
// Stores v and returns the previous value (the reverse sweeps use this).
bool exchange_grad_enabled(bool v);
// Whether the key names an in-place operator (its name, before the last ".",
// ends with "_").
bool is_inplace(std::string_view op);

// The registered size class (null when none).
PyObject* size_class();

// ---- raw bytes ----

// A view's elements in row-major order, each as its little-endian bytes.
std::vector<uint8_t> to_le_bytes(std::string_view label, const ondrel::Tensor& t);
// A new CPU tensor from little-endian bytes (count = product of dims * width).
PyTensorBase from_le_bytes(std::string_view label, std::span<const uint8_t> bytes, std::span<const std::size_t> dims,
                           TorchDType tag);

// Adds TensorBase and the tensor module functions, in their fixed order.
void register_module(PyObject* module);

}  // namespace torch_c::tensor
