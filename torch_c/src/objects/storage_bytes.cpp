/*
 * Holds one run of bytes behind a single interface, whichever backing it has: a vector, a bytes
 * object, an allocated block, a file mapping, or the engine tensor that took the block over. A
 * block starts unwritten; fill_target or data marks it written, and only then can adopt hand it to
 * a tensor, after which size and address ask that tensor's storage. copy_out fills a temporary
 * StorageBytes from the mapping and adopts it, so both routes to a tensor share one conversion.
 */
#include "objects/storage_bytes.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "tensor/tensor_internal.hpp"

namespace torch_c::storage {
namespace {

template <class T>
std::optional<ondrel::Tensor> take_block(void* block, std::size_t bytes) {
  // The tensor gets one dimension of bytes / sizeof(T) elements: 4096 bytes of float make shape
  // [1024]. The vector owns the block from the adopting call on, so the caller must not use or
  // free it again, even on nullopt.
  const std::size_t n = bytes / sizeof(T);
  ondrel::HostVec<T> v = ondrel::host_vec_adopt<T>(block, n);
  const std::size_t dims[] = {n};
  ondrel::Result<ondrel::Tensor> t =
      ondrel::Tensor::from_vec_impl(std::move(v), ondrel::Shape::from_dims(dims), ondrel::Device::cpu(), false);
  if (!t.ok()) return std::nullopt;
  return std::move(t).value();
}

}  // namespace

StorageBytes::StorageBytes(std::size_t size) : size_(size) {
  if (size) block_ = ondrel::host_block_new(size);
}

// size_ is declared before vec_, so it reads data.size() before the move empties data.
StorageBytes::StorageBytes(std::vector<uint8_t> data) : size_(data.size()), vec_(std::move(data)), written_(true) {}

StorageBytes::StorageBytes(PyRef bytes)
    : size_(static_cast<std::size_t>(PyBytes_Size(bytes.get()))), bytes_(std::move(bytes)), written_(true) {}

std::shared_ptr<StorageBytes> StorageBytes::map_file(int fd, std::size_t size) {
  // A private writable mapping needs fd open for reading only, and it stays valid after fd is
  // closed. mmap refuses a size of 0, which ends in the exception.
  void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED) throw std::system_error(errno, std::generic_category());
  auto out = std::make_shared<StorageBytes>(std::size_t{0});
  out->mapped_ = at;
  out->size_ = size;
  out->written_ = true;
  return out;
}

StorageBytes::~StorageBytes() {
  if (block_) ondrel::host_block_free(block_, size_);
  if (mapped_) ::munmap(mapped_, size_);
}

std::optional<ondrel::Tensor> StorageBytes::copy_out(std::size_t offset, std::size_t size, ondrel::DType dtype) {
  // Testing offset > size_ first keeps size_ - offset from wrapping around.
  if (!mapped_ || size == 0 || offset > size_ || size > size_ - offset || size % ondrel::size_in_bytes(dtype))
    return std::nullopt;
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t kChunk = std::size_t{4} << 20;
  StorageBytes copy(size);
  uint8_t* to = copy.fill_target().data();
  const auto* base = static_cast<const uint8_t*>(mapped_);
  std::size_t done = 0;
  while (done < size) {
    // Chunks end on page boundaries of the mapping, so every page but the two at the ends is given back whole.
    const std::size_t from = offset + done;
    // With 4096-byte pages and offset 100, the first chunk ends at 4194304 instead of 4194404.
    // Rounding its start up to 4096 then gives back pages 1 to 1023 and keeps page 0, which was
    // copied only in part.
    std::size_t end = std::min(offset + size, (from + kChunk) / page * page);
    if (end <= from) end = std::min(offset + size, from + kChunk);
    std::memcpy(to + done, base + from, end - from);
    const std::size_t first = (from + page - 1) / page * page, last = end / page * page;
    // MADV_DONTNEED on a private mapping discards changed pages and rereads the file, so nothing
    // is given back once fill_target has handed the mapping out.
    if (!mapping_dirty_ && last > first) ::madvise(const_cast<uint8_t*>(base) + first, last - first, MADV_DONTNEED);
    done += end - from;
  }
  return copy.adopt(dtype);
}

std::size_t StorageBytes::size() const {
  if (!owner_) return size_;
  ondrel::StorageReadGuard g = owner_->storage();
  const ondrel::CpuStorage* cpu = g->as_cpu();
  return cpu ? cpu->len() * ondrel::size_in_bytes(cpu->dtype()) : 0;
}

uintptr_t StorageBytes::address() const {
  if (owner_) {
    ondrel::StorageReadGuard g = owner_->storage();
    return tensor::storage_address(*g, 1).base;
  }
  if (block_) return reinterpret_cast<uintptr_t>(block_);
  if (mapped_) return reinterpret_cast<uintptr_t>(mapped_);
  if (bytes_) return size_ ? reinterpret_cast<uintptr_t>(PyBytes_AsString(bytes_.get())) : 0;
  return vec_.empty() ? 0 : reinterpret_cast<uintptr_t>(vec_.data());
}

std::span<uint8_t> StorageBytes::data() {
  if (block_ && !written_) {
    std::memset(block_, 0, size_);
    written_ = true;
  }
  if (mapped_) return {static_cast<uint8_t*>(mapped_), size_};
  return fill_target();
}

std::span<uint8_t> StorageBytes::fill_target() {
  written_ = true;
  if (mapped_) mapping_dirty_ = true;
  if (owner_ || block_ || bytes_ || mapped_) return {reinterpret_cast<uint8_t*>(address()), size()};
  return {vec_.data(), vec_.size()};
}

std::optional<ondrel::Tensor> StorageBytes::adopt(ondrel::DType dtype) {
  if (!block_ || !written_ || size_ % ondrel::size_in_bytes(dtype) != 0) return std::nullopt;
  std::optional<ondrel::Tensor> t;
  switch (dtype) {
    case ondrel::DType::U8: t = take_block<uint8_t>(block_, size_); break;
    case ondrel::DType::I8: t = take_block<int8_t>(block_, size_); break;
    case ondrel::DType::F8E4M3: t = take_block<ondrel::f8e4m3>(block_, size_); break;
    case ondrel::DType::U32: t = take_block<uint32_t>(block_, size_); break;
    case ondrel::DType::I16: t = take_block<int16_t>(block_, size_); break;
    case ondrel::DType::I32: t = take_block<int32_t>(block_, size_); break;
    case ondrel::DType::I64: t = take_block<int64_t>(block_, size_); break;
    case ondrel::DType::BF16: t = take_block<ondrel::bf16>(block_, size_); break;
    case ondrel::DType::F16: t = take_block<ondrel::f16>(block_, size_); break;
    case ondrel::DType::F32: t = take_block<float>(block_, size_); break;
    case ondrel::DType::F64: t = take_block<double>(block_, size_); break;
    default: return std::nullopt;
  }
  // The vector took the block whether or not the tensor was made.
  block_ = nullptr;
  // The block is gone even on failure, so the object becomes empty instead of keeping a size with
  // nothing behind it.
  if (!t) size_ = 0;
  owner_ = t;
  return t;
}

}  // namespace torch_c::storage
