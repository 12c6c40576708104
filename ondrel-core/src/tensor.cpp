// The tensor handle: identity, the one constructor over new storage, guarded
// storage access and the small accessors.
#include "ondrel/tensor.hpp"

#include <string>

#include "ondrel/cpu_backend/memory/shared_blocks.hpp"
#include "ondrel/panic.hpp"

namespace ondrel {

namespace {
std::atomic<uint64_t> g_tensor_ids{1};
constexpr const char* kPoisoned = "called `Result::unwrap()` on an `Err` value";
}  // namespace

TensorId TensorId::next() { return TensorId{g_tensor_ids.fetch_add(1, std::memory_order_relaxed)}; }

StorageReadGuard StorageCell::read() {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (poisoned()) {
    lock.unlock();
    panic(kPoisoned);
  }
  return StorageReadGuard(std::move(lock), &storage_);
}

StorageWriteGuard StorageCell::write() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (poisoned()) {
    lock.unlock();
    panic(kPoisoned);
  }
  return StorageWriteGuard(std::move(lock), &storage_, this);
}

StorageWriteGuard::~StorageWriteGuard() {
  // Unwinding with the write lock held: the storage may be half written.
  if (cell_ != nullptr && std::uncaught_exceptions() > exceptions_) {
    cell_->poisoned_.store(true, std::memory_order_release);
  }
}

BackpropOp BackpropOp::new1(const Tensor& input, OpKind kind, std::vector<std::size_t> params) {
  if (!input.is_tracked()) return BackpropOp();
  return BackpropOp(std::make_shared<const Op>(Op{kind, {input}, std::move(params)}));
}

BackpropOp BackpropOp::new_n(std::span<const Tensor> inputs, OpKind kind, std::vector<std::size_t> params) {
  bool tracked = false;
  for (const Tensor& t : inputs) tracked = tracked || t.is_tracked();
  if (!tracked) return BackpropOp();
  return BackpropOp(
      std::make_shared<const Op>(Op{kind, std::vector<Tensor>(inputs.begin(), inputs.end()), std::move(params)}));
}

Tensor Tensor::from_storage(Storage storage, Shape shape, BackpropOp op, bool is_variable) {
  const DType dtype = storage.dtype();
  Device device = storage.device();
  const TensorId id = TensorId::next();
  auto cell = std::make_shared<StorageCell>(std::move(storage));
  Layout layout = Layout::contiguous_with_offset(std::move(shape), 0);
  return Tensor(std::make_shared<const Tensor_>(
      Tensor_{id, std::move(cell), std::move(layout), std::move(op), is_variable, dtype, std::move(device)}));
}

Tensor Tensor::from_parts(Storage storage, Layout layout, BackpropOp op, DType dtype, Device device) {
  auto cell = std::make_shared<StorageCell>(std::move(storage));
  return Tensor(std::make_shared<const Tensor_>(
      Tensor_{TensorId::next(), std::move(cell), std::move(layout), std::move(op), false, dtype, std::move(device)}));
}

Tensor Tensor::share_storage(Layout layout, BackpropOp op) const {
  return Tensor(std::make_shared<const Tensor_>(
      Tensor_{TensorId::next(), body_->storage, std::move(layout), std::move(op), false, dtype(), device()}));
}

Result<std::size_t> Tensor::dim(std::size_t d) const {
  Result<std::size_t> index = to_index(d, shape(), "dim");
  if (!index.ok()) return std::move(index).error();
  return shape()[index.value()];
}

Status Tensor::check_dim(std::size_t dim, std::string_view op) const {
  if (dim < rank()) return {};
  return Error::bt(Error(Error::DimIndexOutOfRange{std::string(op), static_cast<int32_t>(dim), shape()}));
}

Result<std::array<std::size_t, 4>> Tensor::dims4() const { return shape().dims4(); }

StorageReadGuard Tensor::storage() const { return body_->storage->read(); }
StorageWriteGuard Tensor::storage_mut() const { return body_->storage->write(); }
std::pair<StorageReadGuard, const Layout&> Tensor::storage_and_layout() const {
  return {body_->storage->read(), body_->layout};
}
bool Tensor::same_storage(const Tensor& other) const {
  if (body_->storage == other.body_->storage) return true;
  const void* block = body_->storage->shared_block();
  return block != nullptr && block == other.body_->storage->shared_block();
}
bool Tensor::sole_cell_owner() const { return body_.use_count() == 1 && body_->storage.use_count() == 1; }
long Tensor::storage_holders() const { return body_->storage.use_count(); }
std::weak_ptr<const void> Tensor::storage_watch() const { return body_->storage; }
bool Tensor::sole_owner() const {
  if (!sole_cell_owner()) return false;
  const void* block = body_->storage->shared_block();
  return block == nullptr || !host_block_is_shared(block);
}

void readback_out_of_range(std::size_t offset, std::size_t len) {
  panic("read-back: offset " + std::to_string(offset) + " outside a storage of " + std::to_string(len));
}

}  // namespace ondrel
