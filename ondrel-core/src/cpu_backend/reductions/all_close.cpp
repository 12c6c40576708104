/*
 * Tests whether two tensors agree within a tolerance: both are broadcast to one shape, widened to
 * double and compared pair by pair, stopping at the first mismatch.
 */
#include "ondrel/cpu_backend/reductions/all_close.hpp"

#include <cmath>
#include <vector>

#include "ondrel/cpu_backend/casts/reduced.hpp"

namespace ondrel::cpu {
namespace {

Result<std::vector<double>> as_f64(const Tensor& t, const Shape& shape) {
  Tensor b = ONDREL_TRY(t.broadcast_as(shape));
  Tensor f = ONDREL_TRY(ONDREL_TRY(reduced::to_dtype(b, DType::F64)).flatten_all());
  return f.to_vec1<double>();
}

// The tolerance scales with y only, so swapping the arguments can change the answer. Infinities
// match only with equal sign, settled before the subtraction could give NaN.
bool close_pair(double x, double y, double rtol, double atol, bool equal_nan) {
  if (std::isnan(x)) return std::isnan(y) && equal_nan;
  if (std::isnan(y)) return false;
  if (std::isinf(x) || std::isinf(y)) return x == y;
  return std::fabs(x - y) <= atol + rtol * std::fabs(y);
}

}  // namespace

Result<bool> all_close(const Tensor& a, const Tensor& b, const Shape& shape, double rtol, double atol, bool equal_nan) {
  // Nothing to compare counts as close, with no conversion attempted.
  if (shape.elem_count() == 0) return true;
  std::vector<double> va = ONDREL_TRY(as_f64(a, shape));
  std::vector<double> vb = ONDREL_TRY(as_f64(b, shape));
  for (std::size_t i = 0; i < va.size(); ++i)
    if (!close_pair(va[i], vb[i], rtol, atol, equal_nan)) return false;
  return true;
}

}  // namespace ondrel::cpu
