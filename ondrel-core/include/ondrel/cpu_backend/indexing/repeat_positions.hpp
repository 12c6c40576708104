// The positions of repeat-interleaving: position i written counts[i] times,
// the counts read where they lie.
#pragma once
#include <cstdint>
#include <optional>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// The sum of a 1-d integer tensor of counts; none when a count is negative.
Result<std::optional<uint64_t>> repeat_total(const Tensor& counts);

// An I64 tensor [total] on the CPU: 0 written counts[0] times, then 1
// counts[1] times, and so on. `total` must be repeat_total(counts).
Result<Tensor> repeat_positions(const Tensor& counts, uint64_t total);

}  // namespace ondrel::cpu
