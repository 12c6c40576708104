// The Python class StorageBase: a CPU byte buffer of its own, filled once by
// the reader that delivers its bytes and read-only afterwards. Snapshots of a
// tensor's bytes and the size-only storages of meta tensors are made here too.
#pragma once
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "python/py.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::storage {

// Instance of StorageBase or of a subclass.
bool is_storage(PyObject* o);
bool is_meta(PyObject* o);
// Whether the storage's bytes were ever delivered.
bool is_filled(PyObject* o);
// A meta storage's size cell (null for any other storage) and a storage's identity.
std::shared_ptr<tensor::MetaStorage> meta_cell(PyObject* o);
uint64_t identity_of(PyObject* o);
// The flat tensor of the storage's bytes that the first set_ made, under
// that call's tag (null when none), and keeping one: tensors set_ from one
// storage share it, those of another dtype through a byte view of it.
const tensor::PyTensorBase* flat_tensor(PyObject* o);
const tensor::PyTensorBase& keep_flat_tensor(PyObject* o, tensor::PyTensorBase flat);
// The storage's bytes as the elements of a flat engine tensor of `dtype`,
// taken without a copy: only for a storage that is its whole buffer and was
// filled by a reader (its bytes are the tensor's from then on); a window of
// a file mapping is copied out, its pages given back as they are copied;
// nullopt otherwise.
std::optional<ondrel::Tensor> take_bytes(PyObject* o, ondrel::DType dtype);
// The storage's window: valid while the object lives and is not refilled.
std::span<const uint8_t> bytes(PyObject* o);

// A filled storage owning a copy of a tensor's bytes (a bytes object, which
// `_shim_bytes` then hands out as it is), identified by the address of the
// engine buffer they came from; an empty buffer has no address (`origin` 0),
// and is identified by its engine storage, `empty_origin`.
PyRef snapshot(PyRef bytes, uintptr_t origin, uintptr_t empty_origin = 0);
// The size-only storage of a meta tensor.
PyRef meta(std::shared_ptr<tensor::MetaStorage> cell, uint64_t storage_id);

// Adds StorageBase and `_set_storage_class`.
void register_module(PyObject* module);

}  // namespace torch_c::storage
