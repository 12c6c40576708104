// The bytes of a storage object, shared by the storage and the slices cut
// from it. They come from a vector (files read whole) or a bytes object
// (snapshots) handed in, or from a block allocated here; a block is zeroed on
// its first touch unless that touch is a fill that writes every byte of it,
// and a filled block can become, as it is, the elements of a flat engine
// tensor, whose storage then holds the bytes.
#pragma once
#include <cstddef>
#include <cstdint>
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

 private:
  std::size_t size_ = 0;
  std::vector<uint8_t> vec_;
  PyRef bytes_;
  void* block_ = nullptr;
  bool written_ = false;
  std::optional<ondrel::Tensor> owner_;  // the tensor that took the block
};

}  // namespace torch_c::storage
