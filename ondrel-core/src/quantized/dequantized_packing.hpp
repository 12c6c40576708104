// The float product x @ dequantize(w)^T of a Q4_0 / Q8_0 weight built from
// the BLAS's own parts (platform::BlasFloatPanels): the weight's blocks are
// dequantised a few rows at a time straight into the library's packed
// panels, and the activation is packed once for all threads.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ondrel::quantized {

// y (m x n, row-major) = lhs (m x k, row-major) x W^T for the weight W of n
// rows of k values (k a multiple of 32) held as Q4_0 (q4) or Q8_0 blocks,
// with the bits of the library's own call on the dequantised weight.
// False where the library's parts are not offered (y untouched).
bool packed_dequantized_product(bool q4, const uint8_t* blocks, std::size_t n, std::size_t k, const float* lhs,
                                std::size_t m, float* y);

}  // namespace ondrel::quantized
