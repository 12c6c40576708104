// Attention scores scaled, with -inf above the main diagonal of every matrix
// of the last two axes (in place of the score, NaN or not).
#include "ondrel/cpu_backend/attention/causal_mask.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "ondrel/cpu_backend/casts/reduced.hpp"
#include "ondrel/custom_op.hpp"
#include "ondrel/panic.hpp"

namespace ondrel::cpu {
namespace {

using ondrel::CpuStorage;
using ondrel::Error;
using ondrel::FwdResult;
using ondrel::HostVec;
using ondrel::Layout;
using ondrel::Shape;

Error causal_message(std::string text) { return Error::bt(Error::msg(std::move(text))); }

// The CPU path of scale_and_causal_mask: scaling and masking happen in one pass over the scores,
// written to a new packed buffer with the input's shape.
class ScaleCausalOp final : public ondrel::CustomOp1 {
 public:
  explicit ScaleCausalOp(double scale) : scale_(scale) {}
  std::string name() const override { return "scale_and_causal_mask"; }

  // The rank test has to come first, since dims[n - 2] would wrap around for a rank below 2. The
  // dtype test picks T, so run can take the typed slice without a check of its own.
  FwdResult<CpuStorage> cpu_fwd(const CpuStorage& s, const Layout& l) const override {
    const auto& dims = l.dims();
    const std::size_t n = dims.size();
    if (n < 2)
      return causal_message("a causal mask needs a rank-2 or deeper score matrix, got rank " +
                     std::to_string(n));
    const std::size_t rows = dims[n - 2], cols = dims[n - 1];
    auto range = l.contiguous_offsets();
    if (!range) return causal_message("scale + causal mask wants a contiguous score matrix");
    if (s.dtype() == ondrel::DType::F32) return run<float>(s, *range, rows, cols, dims);
    if (s.dtype() == ondrel::DType::F64) return run<double>(s, *range, rows, cols, dims);
    return causal_message(
        "scale + causal mask has a kernel for float32 and float64 only -- SDPA widens the reduced "
        "precisions before the score matrix exists");
  }

 private:
  template <class T>
  FwdResult<CpuStorage> run(const CpuStorage& s, std::pair<std::size_t, std::size_t> range, std::size_t rows,
                            std::size_t cols, const std::vector<std::size_t>& dims) const {
    std::span<const T> all = s.as_slice<T>().value();
    if (range.second > all.size()) ondrel::panic("scale + causal mask range outside its storage");
    const T* x = all.data() + range.first;
    const std::size_t total = range.second - range.first;
    const T c = static_cast<T>(scale_);
    const T ninf = -std::numeric_limits<T>::infinity();
    HostVec<T> out = ondrel::host_vec_uninit<T>(total);
    // All leading axes collapse into one matrix index: shape (2, 3, 4, 4) gives plane = 16, total
    // = 96 and six matrices. With zero rows or columns plane is 0, and the guard below keeps it
    // out of the division; the result is then empty.
    const std::size_t plane = rows * cols;
    if (plane != 0) {
      for (std::size_t b = 0; b < total / plane; ++b)
        for (std::size_t j = 0; j < rows; ++j) {
          const T* src = x + b * plane + j * cols;
          T* dst = out.data() + b * plane + j * cols;
          // Row j keeps keys 0..j: with 5 columns, row 2 keeps 3 and masks 2, while row 6 of a
          // taller matrix keeps all 5. The two loops together write the whole row, which the
          // uninitialised buffer depends on.
          const std::size_t keep = std::min(cols, j + 1);
          // Adding zero turns a -0 product into +0, for instance -2 * 0.
          for (std::size_t k = 0; k < keep; ++k) dst[k] = src[k] * c + T(0);
          for (std::size_t k = keep; k < cols; ++k) dst[k] = ninf;
        }
    }
    return std::pair{CpuStorage(std::move(out)), Shape(std::vector<std::size_t>(dims))};
  }
  double scale_;
};

// The mask as a [rows, cols] tensor of the scores' dtype on their device.
Result<Tensor> causal_mask_on(const Tensor& scores) {
  // Needs rank 2 or more, which the caller checks first.
  const std::size_t t = scores.dims()[scores.rank() - 2], s = scores.dims()[scores.rank() - 1];
  std::vector<double> m(t * s, 0.0);
  for (std::size_t j = 0; j < t; ++j)
    for (std::size_t k = std::min(s, j + 1); k < s; ++k) m[j * s + k] = -INFINITY;
  Tensor host = ONDREL_TRY(Tensor::from_vec(std::move(m), Shape({t, s}), ondrel::Device::cpu()));
  host = ONDREL_TRY(reduced::to_dtype(host, scores.dtype()));
  return host.to_device(scores.device());
}

}  // namespace

Result<Tensor> scale_and_causal_mask(const Tensor& scores, double scale) {
  if (scores.device().is_metal()) {
    if (scores.rank() < 2)
      return causal_message("a causal mask needs a rank-2 or deeper score matrix, got rank " +
                            std::to_string(scores.rank()));
    // The keys past the diagonal take -inf whatever their score (a NaN
    // there reaches no row), as on the CPU.
    Tensor scaled = ONDREL_TRY(scores.affine(scale, 0.0));
    // The mask becomes a condition to select by. Adding it to the scores instead would leave a NaN
    // above the diagonal as NaN.
    Tensor cut = ONDREL_TRY(ONDREL_TRY(causal_mask_on(scores)).cmp(-INFINITY, ondrel::ComparisonOp::Equal));
    cut = ONDREL_TRY(ONDREL_TRY(cut.broadcast_as(scaled.shape())).contiguous());
    // Built from zeros because 0 * x is NaN for a NaN or infinite score, which would spoil the
    // -inf fill.
    Tensor ninf = ONDREL_TRY(ONDREL_TRY(scaled.zeros_like()).affine(0.0, -INFINITY));
    return cut.where_cond(ninf, scaled);
  }
  // cpu_fwd rejects scores that are not contiguous, so a transposed or otherwise strided view is
  // packed here first.
  Tensor c = ONDREL_TRY(scores.contiguous());
  return c.apply_op1_no_bwd(ScaleCausalOp(scale));
}

}  // namespace ondrel::cpu
