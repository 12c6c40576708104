// The dtype tag of a tensor object, the torch dtype of a tag and the engine
// element type that stores it: one definition for every operator family.
#pragma once
#include <string_view>

#include "aten/dispatch/dtype_tags.hpp"
#include "objects/dtype.hpp"
#include "ondrel/dtype.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {

inline Tag tag_of(const tensor::PyTensorBase& t) { return static_cast<Tag>(t.dtype().code()); }
inline Tag tag_of_object(PyObject* o) { return static_cast<Tag>(tensor::borrow(o)->dtype().code()); }

inline dtype::TorchDType torch_dtype(Tag t) { return dtype::TorchDType(static_cast<dtype::TorchDType::Code>(t)); }

// The engine element type that stores the dtype (refusals of PyDtype::storage).
inline ondrel::DType storage_of(std::string_view op, Tag t) { return dtype::PyDtype::storage(torch_dtype(t), op); }

}  // namespace torch_c::aten
