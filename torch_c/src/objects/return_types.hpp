// The result types of the operators that return several named tensors
// (sort's values and indices, qr's Q and R).
#pragma once
#include <Python.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "python/py.hpp"

namespace torch_c::objects {

// The named-tuple type `name` with `fields`, made once per name: it calls
// itself torch.return_types.<name> and prints as upstream's result types do,
// "torch.return_types.sort(\nvalues=...,\nindices=...)". Borrowed.
PyObject* return_type(const char* name, std::initializer_list<const char*> fields);
// The same for fields known only at run time (an operator schema's return names).
PyObject* return_type(const std::string& name, const std::vector<std::string>& fields);
// An instance of such a type holding `values`, in field order.
PyRef return_value(PyObject* type, std::initializer_list<PyObject*> values);

}  // namespace torch_c::objects
