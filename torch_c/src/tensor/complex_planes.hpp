// Complex results laid out before anyone else sees them (the planes'
// interleaving itself is `interleave` in tensor.hpp).
#pragma once
#include <Python.h>

namespace torch_c::tensor {

// A handler's result (a tensor, or a tuple or list of them) that no other
// object holds yet: each complex tensor in it whose planes are not
// interleaved and are held by nothing else has them moved into one
// interleaved storage, before the result reaches Python and so any other
// thread. A plane the handler still held when it made the tensor (so it
// could not be moved then) is free by now. Anything else is left as it is.
void settle_complex_result(PyObject* result);

}  // namespace torch_c::tensor
