// The float product x @ dequantize(w)^T of a Q4_0 / Q8_0 weight, without the
// whole dequantised weight: panels of weight rows are dequantised into
// blocks of at most 8 MB per thread (64 MB on one thread) and multiplied
// there. Where the BLAS offers its packing routines and kernel, the product
// is built from those instead (dequantized_packing.hpp), with the same bits.
#pragma once
#include <optional>

#include "ondrel/quantized/qtensor.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::quantized {

// The product, or nullopt where the panels do not apply (then the caller
// multiplies by the whole dequantised weight): x a contiguous f32 CPU
// tensor of at least two rows, w a 2-d Q4_0 / Q8_0 CPU weight, the product
// large enough that every panel is one full BLAS call.
Result<std::optional<Tensor>> dequantized_panels_product(const QTensor& w, const Tensor& x);

}  // namespace ondrel::quantized
