// Element loops over host value vectors that several operators share: each
// makes one output per input position.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace torch_c::aten {

// pow(a[i mod len(a)], b[i mod len(b)]) for i in [start, end), with the C
// library's pow. Both vectors must be non-empty when the range is not.
std::vector<double> pow_pairs(std::size_t start, std::size_t end, const std::vector<double>& a,
                              const std::vector<double>& b);
// Each integer as the nearest 64-bit float.
std::vector<double> widen_integers(const std::vector<int64_t>& v);
// 1 for each non-zero value, else 0 (the input is consumed).
std::vector<uint8_t> truth_bytes(std::vector<int64_t> v);

}  // namespace torch_c::aten
