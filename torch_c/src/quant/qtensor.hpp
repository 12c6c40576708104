// The block-quantised tensor as the tensor object sees it: the engine's
// quantised tensor (shape, GGML block format, device, blocks).
#pragma once
#include <cstddef>
#include <string_view>

#include "ondrel/quantized/qtensor.hpp"

namespace torch_c::quant {

using ondrel::quantized::GgmlDType;
using ondrel::quantized::QTensor;

// "q4_k".
inline std::string_view ggml_name(GgmlDType t) { return ondrel::quantized::name(t); }
// Bytes per block and values per block.
inline std::size_t ggml_type_size(GgmlDType t) { return ondrel::quantized::type_size(t); }
inline std::size_t ggml_block_size(GgmlDType t) { return ondrel::quantized::block_size(t); }

}  // namespace torch_c::quant
