// Entry points shared between the tensor object's source files.
#pragma once
#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ondrel/storage.hpp"
#include "python/py.hpp"

namespace torch_c::tensor {

// Module functions and members defined beside the raw-byte code.
PyObject* fn_has_storage(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* fn_shim_f16_bytes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* fn_shim_tensor_bytes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* meth_tolist(PyObject* self, PyObject* unused);

// The storage members: set_ and untyped_storage.
PyObject* meth_set(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* meth_untyped_storage(PyObject* self, PyObject* unused);

// Where an engine storage's elements begin: the host address of the first
// element and the width of one element, for a CPU storage; the address of the
// storage object and `fallback_width` for any other (its data is not in host
// memory, and the address only tells storages apart).
// A new bytes object of n bytes for the caller to fill.
std::pair<PyRef, uint8_t*> new_bytes(std::size_t n);

struct StorageAddress {
  uintptr_t base;
  std::size_t width;
};
StorageAddress storage_address(const ondrel::Storage& s, std::size_t fallback_width);

// The addressed elements of a strided view over `bytes`, contiguous, each
// element's bytes unchanged; RuntimeError when an element lies past the end.
std::vector<uint8_t> gather_strided(std::string_view label, std::span<const uint8_t> bytes, std::size_t offset,
                                    std::span<const std::size_t> size, std::span<const std::size_t> stride,
                                    std::size_t width, std::size_t count);

// Module functions defined beside re-classing and marking.
PyObject* fn_set_tensor_class(PyObject* self, PyObject* args, PyObject* kwargs);
// torch.Tensor, whose instances read the native properties without asking
// for __torch_function__ (the first class registered stays).
void note_plain_tensor_class(PyObject* cls);
PyObject* fn_set_size_class(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* fn_shim_set_grad_enabled_flag(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* fn_shim_grad_enabled_flag(PyObject* self, PyObject* unused);

// The registered tensor class when re-classing a TensorBase into it reduces
// to the native re-wrap (its __new__ is the bootstrap's legacy constructor);
// null otherwise (no class registered, or a user-replaced __new__).
PyTypeObject* rewrapping_class();

// The name of an object's type ("" when it cannot be read).
std::string type_name(PyObject* o);

// Reads one argument as a signed 64-bit integer (ints, bools, objects with
// __index__); TypeError naming the parameter otherwise.
int64_t read_i64(PyObject* o, const char* fname, const char* argname);

// TypeError "{fname}(): argument '{argname}' must be {expected}, not {type}" unless ok.
void require_arg(bool ok, PyObject* o, const char* fname, const char* argname, const char* expected);

}  // namespace torch_c::tensor
