// Negative log-likelihood loss rows and their cascaded sums on float64 host
// values, each step rounded to the input's precision.
#include "ondrel/cpu_backend/nll_loss.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace ondrel::cpu {

void nll_row_losses(const double* picked, const int64_t* target, const double* weight, std::size_t batch,
                    int64_t ignore_index, double* out, RoundToPrecision round) {
  for (std::size_t j = 0; j < batch; ++j) {
    int64_t t = target[j];
    if (t == ignore_index) {
      out[j] = 0.0;
      continue;
    }
    double l = round(-picked[j]);
    out[j] = weight ? round(weight[static_cast<std::size_t>(t)] * l) : l;
  }
}

NllSums nll_cascade_sums(const double* picked, const int64_t* target, const double* weight, std::size_t batch,
                         int64_t ignore_index, NllArithmetic arithmetic, RoundToPrecision rho) {
  double loss[8] = {0}, wsum[8] = {0};
  std::size_t ignored = 0;
  unsigned power = 4;
  if (batch >= 3) {
    unsigned bits = static_cast<unsigned>(std::bit_width(static_cast<uint64_t>(batch - 1)));
    power = std::max(4u, bits / 8);
  }
  const uint64_t unit = (power >= 64 ? ~uint64_t{0} : (uint64_t{1} << power) - 1);
  for (std::size_t b = 0; b < batch; ++b) {
    int64_t t = target[b];
    if (t == ignore_index) {
      ++ignored;
      continue;
    }
    double v = picked[b];
    if (!weight) {
      loss[0] = rho(loss[0] - v);
    } else {
      double w = weight[static_cast<std::size_t>(t)];
      if (arithmetic == NllArithmetic::Float64) loss[0] = std::fma(-v, w, loss[0]);
      else if (arithmetic == NllArithmetic::Float32)
        loss[0] = static_cast<double>(
            std::fmaf(-static_cast<float>(v), static_cast<float>(w), static_cast<float>(loss[0])));
      else loss[0] = rho(loss[0] - rho(v * w));
      wsum[0] = rho(wsum[0] + w);
    }
    for (unsigned j = 0; j < 7; ++j) {
      unsigned shift = j * power;
      uint64_t mask = shift >= 64 ? 0 : unit << shift;
      if (static_cast<uint64_t>(b) & mask) break;
      wsum[j + 1] = rho(wsum[j + 1] + wsum[j]);
      loss[j + 1] = rho(loss[j + 1] + loss[j]);
      wsum[j] = 0;
      loss[j] = 0;
    }
  }
  NllSums out{0, 0};
  if (!weight) {
    out.total = rho(static_cast<double>(batch - ignored));
  } else {
    for (int j = 0; j < 8; ++j) out.total = rho(wsum[j] + out.total);
  }
  for (int j = 0; j < 8; ++j) out.loss = rho(loss[j] + out.loss);
  return out;
}

}  // namespace ondrel::cpu
