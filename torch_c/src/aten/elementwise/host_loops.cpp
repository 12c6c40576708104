/*
 * Plain sequential loops that each fill a new vector, with pow_pairs repeating its operands
 * cyclically over the requested index range.
 */
#include "aten/elementwise/host_loops.hpp"

#include <cmath>

namespace torch_c::aten {

std::vector<double> pow_pairs(std::size_t start, std::size_t end, const std::vector<double>& a,
                              const std::vector<double>& b) {
  std::vector<double> out;
  // Checked before the unsigned subtraction, which would otherwise wrap to a huge reserve size.
  if (end <= start) return out;
  out.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) out.push_back(std::pow(a[i % a.size()], b[i % b.size()]));
  return out;
}

std::vector<double> widen_integers(const std::vector<int64_t>& v) {
  return std::vector<double>(v.begin(), v.end());
}

std::vector<uint8_t> truth_bytes(std::vector<int64_t> v) {
  std::vector<uint8_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] != 0;
  return out;
}

}  // namespace torch_c::aten
