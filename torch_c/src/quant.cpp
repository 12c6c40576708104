// Block-quantised tensor functions (not built yet: each refuses by name).
#include <iterator>

#include "unbuilt.hpp"

namespace torch_c::quant {
namespace {
// Functions are registered in this order, which is also the order in which their names join
// module.__all__.
const unbuilt::Entry kEntries[] = {
    {"_quantized_formats", "_quantized_formats(*args, **kwargs)\n--\n\n"},
    {"_quantize", "_quantize(*args, **kwargs)\n--\n\n"},
    {"_dequantize", "_dequantize(*args, **kwargs)\n--\n\n"},
    {"_quantized_format", "_quantized_format(*args, **kwargs)\n--\n\n"},
    {"_quantized_nbytes", "_quantized_nbytes(*args, **kwargs)\n--\n\n"},
    {"_quantized_blob", "_quantized_blob(*args, **kwargs)\n--\n\n"},
    {"_quantized_from_blob", "_quantized_from_blob(*args, **kwargs)\n--\n\n"},
    {"_quantized_linear", "_quantized_linear(*args, **kwargs)\n--\n\n"},
};
// Starts zeroed and is filled by add_functions. It has static storage because the function objects
// keep pointers into it, and its size follows kEntries.
PyMethodDef kDefs[std::size(kEntries)];
}  // namespace

void register_module(PyObject* module) { unbuilt::add_functions(module, kDefs, kEntries, std::size(kEntries)); }

}  // namespace torch_c::quant
