// The two ways the native layer reports a failure to Python.
//
// Engine failures become RuntimeError through `ondrel_err`, always as
// "<label>: ondrel: <engine text>", so every engine failure reads the same
// whichever operator met it. Features this module refuses become
// NotImplementedError through `not_implemented`, with the refusing site's own
// message. Both return a PyError value (type and message); the Python
// exception object is created when the value is raised at the boundary.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "ondrel/error.hpp"
#include "python/py.hpp"

namespace torch_c::err {

// RuntimeError "{label}: ondrel: {error text}". Consumes the error; never fails.
// Shapes that do not broadcast (and a result too small for the broadcast
// shape) read as upstream's messages instead, without the label.
PyError ondrel_err(std::string_view label, ondrel::Error error);

// Upstream's text for extents a and b that do not broadcast at dimension dim.
std::string broadcast_mismatch(std::size_t a, std::size_t b, std::size_t dim);

// NotImplementedError carrying `message` unchanged (it is not a template).
PyError not_implemented(std::string message);
PyError not_implemented(std::string_view message);
PyError not_implemented(const char* message);

// RuntimeError of a CPU allocation of `nbytes` that failed, worded as upstream's allocator.
PyError cpu_alloc_failure(uint64_t nbytes);

// Raises a PyError value now, as a C++ exception.
[[noreturn]] void raise(PyError error);

}  // namespace torch_c::err
