// The tensor handle: identity, the one constructor over new storage, guarded
// storage access and the small accessors.
#include "ondrel/tensor.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "layout_buffers.hpp"
#include "this_thread.hpp"
#include "ondrel/cpu_backend/memory/host_block_cache.hpp"
#include "ondrel/cpu_backend/memory/shared_blocks.hpp"
#include "ondrel/panic.hpp"

namespace ondrel {

namespace {
std::atomic<uint64_t> g_tensor_ids{1};

// Tensor bodies and storage cells are made and dropped once per operation
// result. Each thread keeps up to kKeptRecords freed records of each record
// size for its next results, instead of the C library's heap; a thread's
// records go back to the heap when it ends (and records freed after that, on
// that thread, go straight to the heap). Nothing is kept under
// AddressSanitizer (as the host block cache), so a use of a freed record is
// still reported there.
constexpr std::uint32_t kKeptRecords = kHostBlockCacheOn ? 64 : 0;

struct KeptRecords {
  void* head = nullptr;  // each kept record starts with the next one's address
  std::uint32_t count = 0;
  bool armed = false;    // the thread's release at its end is registered
  bool ended = false;    // the thread has released its records
};

// The records of one size kept by each thread, and their release when the
// thread ends (registered by the first record kept).
template <std::size_t Size>
struct Kept {
  struct Release {
    bool armed = false;
    ~Release() {
      if (!armed) return;
      KeptRecords& k = list;
      k.ended = true;
      while (k.head) {
        void* next = *static_cast<void**>(k.head);
        ::operator delete(k.head, Size);
        k.head = next;
      }
      k.count = 0;
    }
  };
  static thread_local KeptRecords list;
  static thread_local Release release;
};
template <std::size_t Size>
thread_local KeptRecords Kept<Size>::list;
template <std::size_t Size>
thread_local typename Kept<Size>::Release Kept<Size>::release;

template <class T>
struct RecordAllocator {
  using value_type = T;
  static_assert(sizeof(T) >= sizeof(void*) && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  RecordAllocator() = default;
  template <class U>
  RecordAllocator(const RecordAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    KeptRecords& k = this_thread(Kept<sizeof(T)>::list);
    if (n == 1 && k.head) {
      void* p = k.head;
      k.head = *static_cast<void**>(p);
      --k.count;
      return static_cast<T*>(p);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    KeptRecords& k = this_thread(Kept<sizeof(T)>::list);
    if (n == 1 && !k.ended && k.count < kKeptRecords) {
      if (!k.armed) {
        // The first use of the release object registers its destructor for this thread.
        Kept<sizeof(T)>::release.armed = true;
        k.armed = true;
      }
      *reinterpret_cast<void**>(p) = k.head;
      k.head = p;
      ++k.count;
      return;
    }
    ::operator delete(p, n * sizeof(T));
  }
  template <class U>
  friend bool operator==(const RecordAllocator&, const RecordAllocator<U>&) noexcept { return true; }
};

template <class T, class... Args>
std::shared_ptr<T> make_record(Args&&... args) {
  return std::allocate_shared<T>(RecordAllocator<std::remove_const_t<T>>(), std::forward<Args>(args)...);
}
constexpr const char* kPoisoned = "called `Result::unwrap()` on an `Err` value";
}  // namespace

Tensor_::~Tensor_() {
  layout_buffers::keep(layout.take_dims(), layout.take_stride());
}

TensorId TensorId::next() { return TensorId{g_tensor_ids.fetch_add(1, std::memory_order_relaxed)}; }

void StorageCell::refuse_poisoned() { panic(kPoisoned); }

StorageReadGuard StorageCell::read() {
  std::shared_lock<StorageMutex> lock(mutex_);
  if (poisoned()) {
    lock.unlock();
    refuse_poisoned();
  }
  return StorageReadGuard(std::move(lock), &storage_);
}

StorageWriteGuard StorageCell::write() {
  std::unique_lock<StorageMutex> lock(mutex_);
  if (poisoned()) {
    lock.unlock();
    refuse_poisoned();
  }
  return StorageWriteGuard(std::move(lock), &storage_, this);
}

StorageWriteGuard::~StorageWriteGuard() {
  // Unwinding with the write lock held: the storage may be half written.
  if (cell_ != nullptr && std::uncaught_exceptions() > exceptions_) {
    cell_->poisoned_.store(true, std::memory_order_release);
  }
}

BackpropOp BackpropOp::new1(const Tensor& input, OpKind kind, std::span<const std::size_t> params) {
  if (!input.is_tracked()) return BackpropOp();
  return BackpropOp(
      std::make_shared<const Op>(Op{kind, {input}, std::vector<std::size_t>(params.begin(), params.end())}));
}

BackpropOp BackpropOp::new_n(std::span<const Tensor> inputs, OpKind kind, std::span<const std::size_t> params) {
  bool tracked = false;
  for (const Tensor& t : inputs) tracked = tracked || t.is_tracked();
  if (!tracked) return BackpropOp();
  return BackpropOp(std::make_shared<const Op>(Op{kind, std::vector<Tensor>(inputs.begin(), inputs.end()),
                                                  std::vector<std::size_t>(params.begin(), params.end())}));
}

Tensor Tensor::from_storage(Storage storage, Shape shape, BackpropOp op, bool is_variable) {
  const DType dtype = storage.dtype();
  Device device = storage.device();
  const TensorId id = TensorId::next();
  auto cell = make_record<StorageCell>(std::move(storage));
  Layout layout = Layout::contiguous_with_offset(std::move(shape), 0);
  return Tensor(make_record<const Tensor_>(id, std::move(cell), std::move(layout), std::move(op), is_variable, dtype,
                                           std::move(device)));
}

Tensor Tensor::from_parts(Storage storage, Layout layout, BackpropOp op, DType dtype, Device device) {
  auto cell = make_record<StorageCell>(std::move(storage));
  return Tensor(make_record<const Tensor_>(TensorId::next(), std::move(cell), std::move(layout), std::move(op), false,
                                           dtype, std::move(device)));
}

Tensor Tensor::share_storage(Layout layout, BackpropOp op) const {
  return Tensor(make_record<const Tensor_>(TensorId::next(), body_->storage, std::move(layout), std::move(op), false,
                                           dtype(), device()));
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
