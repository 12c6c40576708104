// Negative log-likelihood loss over values widened to float64: the
// input's value at each row's target (`picked`, 0 for ignored rows), the
// targets and an optional per-class weight, rounded at every step as the
// input's own floating type would.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ondrel/cpu_backend/support/round_to_precision.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// How a weighted term -v * w is accumulated: one fused step in float64 or
// float32, or a rounded product then a rounded sum (float16, bfloat16).
enum class NllArithmetic : uint8_t { Float64, Float32, Rounded };

struct NllSums {
  double loss, total;
};

// Per-row losses: -picked (times the target's weight), 0 for ignored rows.
void nll_row_losses(const double* picked, const int64_t* target, const double* weight, std::size_t batch,
                    int64_t ignore_index, double* out, RoundToPrecision round);

// The summed loss and the summed weight (or the count of rows not ignored),
// through an eight-level cascade of partial sums whose level width grows
// with the batch. `weight` may be null.
NllSums nll_cascade_sums(const double* picked, const int64_t* target, const double* weight, std::size_t batch,
                         int64_t ignore_index, NllArithmetic arithmetic, RoundToPrecision round);

// The forward loss of a CPU input (rows × classes, or one row of classes;
// float32, float64, float16 or bfloat16, any layout) against int64 or uint8
// targets (one per row) and an optional per-class weight of the input's
// type. Only the element at each row's target is read from the input.
struct NllForward {
  // The first target (in row order) that is neither ignored nor a class;
  // nothing else is computed when set.
  std::optional<int64_t> bad_target;
  // Per-row losses (when asked for), else the cascaded sums.
  std::vector<double> losses;
  NllSums sums{0, 0};
};
Result<NllForward> nll_loss_forward(const Tensor& x, const Tensor& target, const std::optional<Tensor>& weight,
                                    int64_t ignore_index, bool per_row, NllArithmetic arithmetic,
                                    RoundToPrecision round);

}  // namespace ondrel::cpu
