// The bytes of a storage object, shared by the storage and the slices cut
// from it. They come from a vector or a bytes object (snapshots) handed in,
// from a private read-only-file mapping (`from_file`, torch.load(mmap=True)),
// or from a block allocated here; a block is zeroed on
// its first touch unless that touch is a fill that writes every byte of it,
// and a filled block can become, as it is, the elements of a flat engine
// tensor, whose storage then holds the bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ondrel/tensor.hpp"
#include "python/py.hpp"

namespace torch_c::storage {

class StorageBytes {
 public:
  // `size` bytes, allocated at once (std::bad_alloc when they cannot be) and not yet written.
  explicit StorageBytes(std::size_t size);
  explicit StorageBytes(std::vector<uint8_t> data);
  explicit StorageBytes(PyRef bytes);
  // The first `size` bytes of the open file `fd` (a regular file at least that long), mapped private: writes
  // stay in this process. std::system_error when the file cannot be mapped.
  static std::shared_ptr<StorageBytes> map_file(int fd, std::size_t size);
  ~StorageBytes();
  StorageBytes(const StorageBytes&) = delete;
  StorageBytes& operator=(const StorageBytes&) = delete;

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // The bytes object holding the bytes, or null.
  PyObject* bytes_object() const { return bytes_.get(); }
  // The first byte's address, touching nothing (null when empty).
  uintptr_t address() const;
  // All the bytes, zeroed first if nothing wrote them yet.
  std::span<uint8_t> data();
  // All the bytes for a writer that writes every one of them: not zeroed first.
  std::span<uint8_t> fill_target();
  // The bytes as the elements of a one-dimensional engine tensor of `dtype`
  // without copying them: only a block that was filled, not yet taken and
  // whose size is a whole number of elements; otherwise nullopt.
  std::optional<ondrel::Tensor> adopt(ondrel::DType dtype);
  // Whether the bytes are a file mapping.
  bool mapped() const { return mapped_ != nullptr; }
  // `size` bytes from `offset` of a mapping as the elements of a new flat engine tensor of `dtype`, copied a
  // chunk at a time; the mapping's pages of each chunk are given back once copied (unless this process wrote
  // into them), so the copy costs no more memory than the tensor. nullopt when `size` is no whole number of
  // elements.
  std::optional<ondrel::Tensor> copy_out(std::size_t offset, std::size_t size, ondrel::DType dtype);

 private:
  std::size_t size_ = 0;
  std::vector<uint8_t> vec_;
  PyRef bytes_;
  void* block_ = nullptr;
  bool written_ = false;
  void* mapped_ = nullptr;
  bool mapping_dirty_ = false;  // a writer was handed the mapping's bytes
  std::optional<ondrel::Tensor> owner_;  // the tensor that took the block
};

}  // namespace torch_c::storage
