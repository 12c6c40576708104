// The engine's tensor: a cheap shared handle to an immutable body that names
// a storage on a device and, through a Layout, which of its elements form the
// tensor and in which order. Views share the storage cell; every other
// operation returns a tensor over new storage built by `from_storage`.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ondrel/convolution.hpp"
#include "ondrel/device.hpp"
#include "ondrel/dtype.hpp"
#include "ondrel/error.hpp"
#include "ondrel/layout.hpp"
#include "ondrel/result.hpp"
#include "ondrel/shape.hpp"
#include "ondrel/storage.hpp"
#include "ondrel/storage_mutex.hpp"
#include "ondrel/strided_index.hpp"

namespace ondrel {

// Identity of a tensor body, unique in the process; the first is 1.
struct TensorId {
  uint64_t value = 0;
  static TensorId next();
  friend bool operator==(TensorId a, TensorId b) { return a.value == b.value; }
};

class StorageCell;

// Read access to a storage; the lock is held until the guard goes.
class StorageReadGuard {
 public:
  const Storage& operator*() const { return *storage_; }
  const Storage* operator->() const { return storage_; }

 private:
  friend class StorageCell;
  StorageReadGuard(std::shared_lock<StorageMutex> lock, const Storage* s) : lock_(std::move(lock)), storage_(s) {}
  std::shared_lock<StorageMutex> lock_;
  const Storage* storage_;
};

// Write access to a storage. A panic that unwinds through a live write guard
// poisons the storage for good.
class StorageWriteGuard {
 public:
  StorageWriteGuard(StorageWriteGuard&& o) noexcept
      : lock_(std::move(o.lock_)), storage_(o.storage_), cell_(o.cell_), exceptions_(o.exceptions_) {
    o.cell_ = nullptr;
  }
  StorageWriteGuard& operator=(StorageWriteGuard&&) = delete;
  ~StorageWriteGuard();
  Storage& operator*() const { return *storage_; }
  Storage* operator->() const { return storage_; }

 private:
  friend class StorageCell;
  StorageWriteGuard(std::unique_lock<StorageMutex> lock, Storage* s, StorageCell* cell)
      : lock_(std::move(lock)), storage_(s), cell_(cell), exceptions_(std::uncaught_exceptions()) {}
  std::unique_lock<StorageMutex> lock_;
  Storage* storage_;
  StorageCell* cell_;
  int exceptions_;
};

// A storage behind a reader-writer lock with a poison flag. A cell whose
// memory another cell's storage also holds (Tensor::view_bytes_as) notes the
// block's address.
class StorageCell {
 public:
  explicit StorageCell(Storage&& s) : storage_(std::move(s)) {}
  StorageReadGuard read();
  StorageWriteGuard write();
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  const void* shared_block() const { return shared_block_.load(std::memory_order_acquire); }
  void note_shared_block(const void* block) { shared_block_.store(block, std::memory_order_release); }
  // The panic of a read or write of a poisoned storage.
  [[noreturn]] static void refuse_poisoned();

 private:
  friend class StorageWriteGuard;
  friend class StorageLocks;
  Storage storage_;
  StorageMutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::atomic<const void*> shared_block_{nullptr};
};

class Tensor;

// The storages of up to four tensors locked together. Each cell is locked
// once, and cells are locked in one process-wide order (by address), so two
// threads that lock the same storages with their operands in different orders
// (`a + b` against `b - a`, `a.copy_(b)` against `b.copy_(a)`) cannot wait on
// each other. A cell that any entry names for writing is write-locked; its
// readers see it through that lock. Code that needs two storages at once
// takes them here, together: a lock taken while another storage's is held
// can wait forever behind a writer queued on it.
class StorageLocks {
 public:
  enum class Mode : uint8_t { Read, Write };
  struct Entry {
    const Tensor* tensor;
    Mode mode = Mode::Read;
  };
  static constexpr std::size_t kMax = 4;

  explicit StorageLocks(std::initializer_list<Entry> entries)
      : StorageLocks(std::span<const Entry>(entries.begin(), entries.size())) {}
  explicit StorageLocks(std::span<const Entry> entries);
  StorageLocks(const StorageLocks&) = delete;
  StorageLocks& operator=(const StorageLocks&) = delete;
  ~StorageLocks();

  // The storage of the i-th entry (in the order given).
  const Storage& read(std::size_t i) const;
  // The storage of the i-th entry, which was named for writing.
  Storage& write(std::size_t i) const;

 private:
  // A cell is locked once; the locks are let go in the destructor (a
  // written cell is poisoned when that runs while unwinding).
  struct Slot {
    StorageCell* cell;
    bool write;
  };
  // Takes the slots' locks in address order, then refuses a poisoned cell
  // (letting every lock go first).
  void lock_slots();
  void unlock_slots() noexcept;
  std::array<Slot, kMax> slots_;
  std::array<uint8_t, kMax> slot_of_;  // entry -> slot
  std::array<bool, kMax> writes_;      // entry named for writing
  uint8_t slot_count_ = 0;
  uint8_t entry_count_ = 0;
  bool any_write_ = false;
  int exceptions_ = 0;  // uncaught exceptions when a cell was locked for writing
};

// Recordable operations. Nothing reads a record; records are only built for
// tracked inputs (a set variable flag or a filled record).
enum class OpKind : uint8_t {
  ToDType,
  ToDevice,
  Binary,
  Cmp,
  WhereCond,
  Unary,
  Affine,
  Powf,
  Narrow,
  Transpose,
  Permute,
  Broadcast,
  Reshape,
  Copy,
  IndexSelect,
  Gather,
  Scatter,
  Reduce,
  MatMul,
  Cat,
  Conv1D,
  Conv2D,
  ConvTranspose1D,
  ConvTranspose2D,
};

struct Op {
  OpKind kind;
  std::vector<Tensor> inputs;
  std::vector<std::size_t> params;
};

// The backprop record: how a tensor was produced, when that is recorded.
class BackpropOp {
 public:
  BackpropOp() = default;
  static BackpropOp none() { return BackpropOp(); }
  // The parameters are copied into the record only when one is made (an
  // input is tracked): an untracked call builds no vector.
  static BackpropOp new1(const Tensor& input, OpKind kind, std::span<const std::size_t> params = {});
  static BackpropOp new1(const Tensor& input, OpKind kind, std::initializer_list<std::size_t> params) {
    return new1(input, kind, std::span<const std::size_t>(params.begin(), params.size()));
  }
  static BackpropOp new_n(std::span<const Tensor> inputs, OpKind kind, std::span<const std::size_t> params = {});
  static BackpropOp new_n(std::span<const Tensor> inputs, OpKind kind, std::initializer_list<std::size_t> params) {
    return new_n(inputs, kind, std::span<const std::size_t>(params.begin(), params.size()));
  }
  bool is_none() const { return op_ == nullptr; }
  const Op* op() const { return op_.get(); }

 private:
  explicit BackpropOp(std::shared_ptr<const Op> op) : op_(std::move(op)) {}
  std::shared_ptr<const Op> op_;
};

struct Tensor_;

class Tensor {
 public:
  // The one constructor of a body over new storage: contiguous layout of the
  // shape at offset 0. The storage must hold the shape's element count.
  static Tensor from_storage(Storage storage, Shape shape, BackpropOp op, bool is_variable);
  // A new body over this tensor's storage with another layout (a view).
  Tensor share_storage(Layout layout, BackpropOp op) const;

  // ---- construction (on any device; CUDA refuses) ----
  template <HostElement T>
  static Result<Tensor> from_vec_impl(HostVec<T> data, Shape shape, const Device& device, bool is_variable);
  template <HostElement T>
  static Result<Tensor> from_vec(std::vector<T> data, Shape shape, const Device& device);
  template <HostElement T>
  static Result<Tensor> from_slice(std::span<const T> data, std::span<const std::size_t> dims, const Device& device);
  // A rank-0 tensor holding the value (f64, f32, u8 or i64).
  template <HostElement T>
  static Result<Tensor> new_scalar(T value, const Device& device);
  // Little-endian element bytes; trailing bytes that form no whole element
  // are ignored.
  static Result<Tensor> from_raw_buffer(std::span<const uint8_t> bytes, DType dtype,
                                        std::span<const std::size_t> dims, const Device& device);
  static Result<Tensor> zeros_impl(Shape shape, DType dtype, const Device& device, bool is_variable);
  static Result<Tensor> ones_impl(Shape shape, DType dtype, const Device& device, bool is_variable);
  template <HostElement T>
  static Result<Tensor> full(T value, Shape shape, const Device& device);
  Result<Tensor> zeros_like() const;
  Result<Tensor> ones_like() const;

  // ---- read-back and conversions ----
  template <HostElement T>
  Result<std::vector<T>> to_vec1() const;
  template <HostElement T>
  Result<T> to_scalar() const;
  Result<Tensor> to_dtype(DType dtype) const;
  Result<Tensor> to_device(const Device& device) const;

  // ---- element-wise operations (no type promotion) ----
  // The left shape when both shapes are equal, else BinaryShapeMismatch {op}.
  Result<Shape> same_shape_binary_op(const Tensor& rhs, std::string_view op) const;
  // Same-shape arithmetic; a tensor without elements returns itself.
  Result<Tensor> add(const Tensor& rhs) const;
  Result<Tensor> sub(const Tensor& rhs) const;
  Result<Tensor> mul(const Tensor& rhs) const;
  Result<Tensor> div(const Tensor& rhs) const;
  Result<Tensor> maximum(const Tensor& rhs) const;
  Result<Tensor> minimum(const Tensor& rhs) const;
  // Against a scalar converted to this tensor's element type and device and
  // broadcast to its shape.
  Result<Tensor> maximum(double rhs) const;
  Result<Tensor> maximum(int64_t rhs) const;
  Result<Tensor> minimum(double rhs) const;
  Result<Tensor> minimum(int64_t rhs) const;
  // A U8 tensor of 0 and 1.
  Result<Tensor> cmp(const Tensor& rhs, ComparisonOp op) const;
  Result<Tensor> cmp(double rhs, ComparisonOp op) const;
  Result<Tensor> cmp(float rhs, ComparisonOp op) const;
  Result<Tensor> cmp(uint8_t rhs, ComparisonOp op) const;
  // Both operands broadcast to their common shape first.
  Result<Tensor> broadcast_add(const Tensor& rhs) const;
  Result<Tensor> broadcast_sub(const Tensor& rhs) const;
  Result<Tensor> broadcast_mul(const Tensor& rhs) const;
  Result<Tensor> broadcast_div(const Tensor& rhs) const;
  // In place, this <- this (op) rhs, element by element in this tensor's own
  // storage: both of one shape and element type (F32 or F64), row-major, on
  // the CPU, over different storages, neither recorded for backprop. Anything
  // else is refused with nothing written.
  Status add_assign(const Tensor& rhs) const;
  Status sub_assign(const Tensor& rhs) const;
  Status mul_assign(const Tensor& rhs) const;
  Status div_assign(const Tensor& rhs) const;
  Result<Tensor> broadcast_maximum(const Tensor& rhs) const;
  Result<Tensor> broadcast_minimum(const Tensor& rhs) const;
  Result<Tensor> broadcast_eq(const Tensor& rhs) const;
  Result<Tensor> broadcast_ne(const Tensor& rhs) const;
  Result<Tensor> broadcast_le(const Tensor& rhs) const;
  Result<Tensor> broadcast_ge(const Tensor& rhs) const;
  Result<Tensor> broadcast_lt(const Tensor& rhs) const;
  Result<Tensor> broadcast_gt(const Tensor& rhs) const;
  // Unary operations; a tensor without elements returns itself.
  Result<Tensor> abs() const;
  Result<Tensor> cos() const;
  Result<Tensor> erf() const;
  Result<Tensor> exp() const;
  Result<Tensor> log() const;
  Result<Tensor> neg() const;
  Result<Tensor> sin() const;
  Result<Tensor> sqr() const;
  Result<Tensor> ceil() const;
  Result<Tensor> sign() const;
  Result<Tensor> silu() const;
  Result<Tensor> sqrt() const;
  Result<Tensor> tanh() const;
  Result<Tensor> floor() const;
  Result<Tensor> recip() const;
  Result<Tensor> gelu_erf() const;
  // x * mul + add and x ^ e in the element type; empty tensors return themselves.
  Result<Tensor> affine(double mul, double add) const;
  Result<Tensor> powf(double e) const;
  // Called on the condition: on_true's element where the condition's is not
  // zero, else on_false's.
  Result<Tensor> where_cond(const Tensor& on_true, const Tensor& on_false) const;

  // ---- accessors ----
  TensorId id() const;
  DType dtype() const;
  const Device& device() const;
  const Layout& layout() const;
  const Shape& shape() const;
  const std::vector<std::size_t>& dims() const { return shape().dims(); }
  std::size_t rank() const { return shape().rank(); }
  std::size_t elem_count() const { return shape().elem_count(); }
  bool is_contiguous() const { return layout().is_contiguous(); }
  bool is_variable() const;
  const BackpropOp& op() const;
  bool is_tracked() const { return is_variable() || !op().is_none(); }
  StridedIndex strided_index() const { return layout().strided_index(); }

  Result<std::size_t> dim(std::size_t d) const;
  Status check_dim(std::size_t dim, std::string_view op) const;
  Result<std::array<std::size_t, 4>> dims4() const;

  // ---- views (the storage is shared; reshape, flatten_all and contiguous
  // copy when the layout is not contiguous) ----
  Result<Tensor> narrow(std::size_t dim, std::size_t start, std::size_t len) const;
  Result<Tensor> squeeze(std::size_t dim) const;
  Result<Tensor> squeeze_dims(std::span<const std::size_t> dims) const;
  Result<Tensor> unsqueeze(std::size_t dim) const;
  Result<Tensor> transpose(std::size_t dim1, std::size_t dim2) const;
  Result<Tensor> t() const;
  Result<Tensor> permute(std::span<const std::size_t> dims) const;
  Result<Tensor> broadcast_as(const Shape& shape) const;
  Result<Tensor> broadcast_left(std::span<const std::size_t> left_dims) const;
  Result<Tensor> reshape(const Shape& shape) const;
  Result<Tensor> flatten_all() const;
  Result<Tensor> contiguous() const;
  Result<std::vector<Tensor>> chunk(std::size_t count, std::size_t dim) const;

  // ---- selection, reductions and products ----
  Result<Tensor> index_select(const Tensor& ids, std::size_t dim) const;
  Result<Tensor> gather(const Tensor& ids, std::size_t dim) const;
  Status scatter_checks(const Tensor& ids, const Tensor& src, std::size_t dim) const;
  Result<Tensor> scatter(const Tensor& ids, const Tensor& src, std::size_t dim) const;
  Result<Tensor> sum_impl(std::span<const std::size_t> dims, bool keepdim) const;
  Result<Tensor> sum_all() const;
  // Sums scaled by 1 / (number of summed elements): the dims removed, kept
  // with size 1, or all of them.
  Result<Tensor> mean(std::span<const std::size_t> dims) const;
  Result<Tensor> mean_keepdim(std::span<const std::size_t> dims) const;
  Result<Tensor> mean_all() const;
  Result<Tensor> reduce_impl(std::size_t dim, bool keepdim, ReduceOp op) const;
  Result<Tensor> matmul(const Tensor& rhs) const;
  Result<Tensor> broadcast_matmul(const Tensor& rhs) const;

  // ---- convolutions (this tensor is the input; conv.hpp has the records) ----
  // Channel counts are checked; a grouped convolution runs one group at a
  // time and concatenates the groups along dim 1.
  Result<Tensor> conv1d(const Tensor& kernel, std::size_t padding, std::size_t stride, std::size_t dilation,
                        std::size_t groups) const;
  Result<Tensor> conv1d_with_algo(const Tensor& kernel, std::size_t padding, std::size_t stride,
                                  std::size_t dilation, std::size_t groups, std::optional<int> algo) const;
  Result<Tensor> conv2d(const Tensor& kernel, std::size_t padding, std::size_t stride, std::size_t dilation,
                        std::size_t groups) const;
  Result<Tensor> conv2d_with_algo(const Tensor& kernel, std::size_t padding, std::size_t stride,
                                  std::size_t dilation, std::size_t groups, std::optional<int> algo) const;
  Result<Tensor> conv_transpose1d(const Tensor& kernel, std::size_t padding, std::size_t output_padding,
                                  std::size_t stride, std::size_t dilation, std::size_t groups) const;
  Result<Tensor> conv_transpose2d(const Tensor& kernel, std::size_t padding, std::size_t output_padding,
                                  std::size_t stride, std::size_t dilation) const;
  Result<Tensor> conv1d_single_group(const Tensor& kernel, const ParamsConv1D& params) const;
  Result<Tensor> conv2d_single_group(const Tensor& kernel, const ParamsConv2D& params) const;
  Result<Tensor> conv_transpose1d_single_group(const Tensor& kernel, const ParamsConvTranspose1D& params) const;

  // ---- kernels supplied from outside the engine (custom_op.hpp) ----
  Result<Tensor> apply_op1_no_bwd(const CustomOp1& c) const;
  Result<Tensor> apply_op2_no_bwd(const Tensor& rhs, const CustomOp2& c) const;
  Status inplace_op1(const InplaceOp1& c) const;

  // ---- copies and joins ----
  Result<Tensor> copy() const;
  Result<Tensor> flip(std::span<const std::size_t> dims) const;
  static Result<Tensor> cat(std::span<const Tensor> tensors, std::size_t dim);
  static Result<Tensor> stack(std::span<const Tensor> tensors, std::size_t dim);
  Result<Tensor> pad_with_zeros(std::size_t dim, std::size_t left, std::size_t right) const;
  // Writes `src` into this tensor's storage, in place, from `offset` along `dim`.
  Status slice_set(const Tensor& src, std::size_t dim, std::size_t offset) const;
  // Writes contiguous `src` (this view's shape and dtype, another storage)
  // through this view when its elements are equally spaced runs: dimensions
  // d.. contiguous and the rows of dimensions ..d one stride apart
  // (Layout::outer_stride_for_dim), such as a slice of the last axis.
  Status runs_set(const Tensor& src) const;

  // ---- strided views and compact copies ----
  // A row-major copy into new storage, also when the view is contiguous.
  Result<Tensor> compact_copy() const;
  // A view of this tensor's storage under any sizes, strides and start
  // offset (in elements); every element it addresses must lie inside the
  // storage, else "as_strided: ..." naming the extent.
  Result<Tensor> as_strided(std::vector<std::size_t> dims, std::vector<std::size_t> stride,
                            std::size_t start_offset) const;
  // The number of elements the underlying storage holds.
  std::size_t storage_len() const;
  // A view of this tensor's storage bytes as elements of `dtype`, under the
  // sizes, strides and start offset given in those elements (checked as by
  // as_strided against the whole elements the bytes hold). Another type
  // gets a storage cell of its own over the same memory, so that writes
  // through either tensor show in the other; CPU storages only.
  Result<Tensor> view_bytes_as(DType dtype, std::vector<std::size_t> dims, std::vector<std::size_t> stride,
                               std::size_t start_offset) const;

  // ---- guarded storage access ----
  StorageReadGuard storage() const;
  StorageWriteGuard storage_mut() const;
  std::pair<StorageReadGuard, const Layout&> storage_and_layout() const;
  // True when both tensors view one storage cell, or cells over one memory
  // block (view_bytes_as).
  bool same_storage(const Tensor& other) const;
  // True when this handle is the only holder of its body, the body the only
  // holder of its storage cell and no other cell shares its memory: no copy
  // of the handle, no view and no other reference to the storage exists, so
  // nothing else can read or write these elements.
  bool sole_owner() const;
  // The same without the last condition: no other handle reaches this
  // storage cell, though cells of other element types may share its memory.
  bool sole_cell_owner() const;
  // How many tensor bodies (this one's and every view's) hold its storage cell.
  long storage_holders() const;
  // A handle on this tensor's storage cell that does not keep it: it expires
  // when the last tensor body holding the cell (this one's or a view's) goes,
  // so a record of the storage made under it can go with the storage.
  std::weak_ptr<const void> storage_watch() const;

 private:
  friend class StorageLocks;
  explicit Tensor(std::shared_ptr<const Tensor_> body) : body_(std::move(body)) {}
  static Result<Tensor> from_host_storage(CpuStorage storage, Shape shape, const Device& device, bool is_variable);
  // BufferSizeMismatch unless `len` elements are exactly the shape's element count.
  static Status check_buffer_size(std::size_t len, const Shape& shape);
  // A body over a new storage cell with the given layout (device transfers).
  static Tensor from_parts(Storage storage, Layout layout, BackpropOp op, DType dtype, Device device);
  template <HostElement T>
  static Result<Tensor> fill(T value, Shape shape, DType dtype, const Device& device, bool is_variable);
  static Result<Tensor> cat_contiguous(std::span<const Tensor> tensors, std::size_t dim);
  static Result<Tensor> cat0(std::span<const Tensor> tensors);
  // A tensor over new storage holding this tensor's elements in row-major
  // order, shaped `shape` (same element count).
  Result<Tensor> copy_to_new_storage(Shape shape, BackpropOp op) const;
  std::shared_ptr<const Tensor_> body_;
};

struct Tensor_ {
  // Built in its record itself, each part moved in once.
  template <class Cell, class Dev>
  Tensor_(TensorId id_, Cell&& storage_, Layout&& layout_, BackpropOp&& op_, bool is_variable_, DType dtype_,
          Dev&& device_)
      : id(id_),
        storage(std::forward<Cell>(storage_)),
        layout(std::move(layout_)),
        op(std::move(op_)),
        is_variable(is_variable_),
        dtype(dtype_),
        device(std::forward<Dev>(device_)) {}
  // Hands the layout's vectors back to the thread's kept ones.
  ~Tensor_();

  TensorId id;
  std::shared_ptr<StorageCell> storage;
  Layout layout;
  BackpropOp op;
  bool is_variable;
  DType dtype;
  Device device;
};

inline TensorId Tensor::id() const { return body_->id; }
inline DType Tensor::dtype() const { return body_->dtype; }
inline const Device& Tensor::device() const { return body_->device; }
inline const Layout& Tensor::layout() const { return body_->layout; }
inline const Shape& Tensor::shape() const { return body_->layout.shape(); }
inline bool Tensor::is_variable() const { return body_->is_variable; }
inline const BackpropOp& Tensor::op() const { return body_->op; }

// ---- template definitions ----

template <HostElement T>
Result<Tensor> Tensor::from_vec_impl(HostVec<T> data, Shape shape, const Device& device, bool is_variable) {
  return from_host_storage(CpuStorage(std::move(data)), std::move(shape), device, is_variable);
}

template <HostElement T>
Result<Tensor> Tensor::from_vec(std::vector<T> data, Shape shape, const Device& device) {
  return from_vec_impl(HostVec<T>(data.begin(), data.end()), std::move(shape), device, false);
}

template <HostElement T>
Result<Tensor> Tensor::from_slice(std::span<const T> data, std::span<const std::size_t> dims, const Device& device) {
  ONDREL_TRY(check_buffer_size(data.size(), Shape::from_dims(dims)));
  Result<Storage> s = device.storage_from_slice<T>(data);
  if (!s.ok()) return std::move(s).error();
  return from_storage(std::move(s).value(), Shape::from_dims(dims), BackpropOp::none(), false);
}

template <HostElement T>
Result<Tensor> Tensor::new_scalar(T value, const Device& device) {
  Result<Storage> s = device.storage<T>(value);
  if (!s.ok()) return std::move(s).error();
  return from_storage(std::move(s).value(), Shape(), BackpropOp::none(), false);
}

template <HostElement T>
Result<Tensor> Tensor::fill(T value, Shape shape, DType dtype, const Device& device, bool is_variable) {
  Result<Storage> s = device.alloc_uninit(shape, dtype);
  if (!s.ok()) return std::move(s).error();
  Storage storage = std::move(s).value();
  Status st = storage.const_set(Scalar(value), Layout::contiguous(shape));
  if (!st.ok()) return std::move(st).error();
  return from_storage(std::move(storage), std::move(shape), BackpropOp::none(), is_variable);
}

template <HostElement T>
Result<Tensor> Tensor::full(T value, Shape shape, const Device& device) {
  return fill<T>(value, std::move(shape), WithDType<T>::dtype, device, false);
}

[[noreturn]] void readback_out_of_range(std::size_t offset, std::size_t len);

template <HostElement T>
Result<std::vector<T>> Tensor::to_vec1() const {
  if (rank() != 1) return Error::bt(Error(Error::RankMismatch{1, rank(), shape()}));
  // No element is read, wherever an empty view starts (one past a storage's end, or in an empty storage).
  if (elem_count() == 0) return std::vector<T>{};
  StorageReadGuard guard = storage();
  auto collect = [&](const CpuStorage& cpu) -> Result<std::vector<T>> {
    Result<std::span<const T>> sr = cpu.as_slice<T>();
    if (!sr.ok()) return std::move(sr).error();
    std::span<const T> s = sr.value();
    if (auto range = layout().contiguous_offsets()) {
      if (range->second > s.size()) readback_out_of_range(range->second, s.size());
      return std::vector<T>(s.begin() + range->first, s.begin() + range->second);
    }
    std::vector<T> out;
    out.reserve(elem_count());
    StridedIndex idx = strided_index();
    while (auto o = idx.next()) {
      if (*o >= s.size()) readback_out_of_range(*o, s.size());
      out.push_back(s[*o]);
    }
    return out;
  };
  if (const CpuStorage* cpu = guard->as_cpu()) return collect(*cpu);
  Result<CpuStorage> host = guard->to_cpu_storage();
  if (!host.ok()) return std::move(host).error();
  return collect(host.value());
}

template <HostElement T>
Result<T> Tensor::to_scalar() const {
  if (rank() != 0) return Error::bt(Error(Error::RankMismatch{0, rank(), shape()}));
  StorageReadGuard guard = storage();
  auto read = [&](const CpuStorage& cpu) -> Result<T> {
    Result<std::span<const T>> sr = cpu.as_slice<T>();
    if (!sr.ok()) return std::move(sr).error();
    const std::size_t o = layout().start_offset();
    if (o >= sr.value().size()) readback_out_of_range(o, sr.value().size());
    return sr.value()[o];
  };
  if (const CpuStorage* cpu = guard->as_cpu()) return read(*cpu);
  Result<CpuStorage> host = guard->to_cpu_storage();
  if (!host.ok()) return std::move(host).error();
  return read(host.value());
}

}  // namespace ondrel
