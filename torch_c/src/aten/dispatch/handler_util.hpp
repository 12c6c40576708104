// Small helpers of the product, convolution and network operator handlers.
#pragma once
#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/dtype_tags.hpp"
#include "aten/dispatch/tensor_tag.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {

// The value, or RuntimeError "{op}: ondrel: {engine text}".
ondrel::Tensor take(std::string_view op, ondrel::Result<ondrel::Tensor> r);

[[noreturn]] inline void runtime(const std::string& msg) { raise(PyExc_RuntimeError, msg); }

// "[2, 3]".
inline std::string sizes(const std::vector<std::size_t>& d) {
  return python_list(std::vector<int64_t>(d.begin(), d.end()));
}

}  // namespace torch_c::aten
