// Negative log-likelihood loss rows and their cascaded sums on float64 host
// values, each step rounded to the input's precision.
#include "ondrel/cpu_backend/reductions/nll_loss.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>

#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
#include "ondrel/float_types.hpp"

namespace ondrel::cpu {

// Each kept row is rounded twice, first the negated pick and then its product with the class
// weight: a pick of -1.5 with weight 2 gives 3. A null weight leaves the product out. Kept targets
// index weight unchecked, so their range must be checked before the call, as nll_loss_forward
// does.
void nll_row_losses(const double* picked, const int64_t* target, const double* weight, std::size_t batch,
                    int64_t ignore_index, double* out, RoundToPrecision round) {
  for (std::size_t j = 0; j < batch; ++j) {
    int64_t t = target[j];
    if (t == ignore_index) {
      // An ignored row keeps its slot, so out stays aligned with target; ignore_index may be
      // negative and must not reach weight.
      out[j] = 0.0;
      continue;
    }
    double l = round(-picked[j]);
    out[j] = weight ? round(weight[static_cast<std::size_t>(t)] * l) : l;
  }
}

// Rows are added into level 0 and carried upward level by level, so sums of similar size meet and
// less is lost to rounding than in one long running total. The total returned is the sum of the
// weights used, or the number of kept rows when weight is null.
NllSums nll_cascade_sums(const double* picked, const int64_t* target, const double* weight, std::size_t batch,
                         int64_t ignore_index, NllArithmetic arithmetic, RoundToPrecision rho) {
  double loss[8] = {0}, wsum[8] = {0};
  std::size_t ignored = 0;
  unsigned power = 4;
  if (batch >= 3) {
    // Each level spans power bits of the row number. For 1000 rows bit_width(999) is 10, and 10 /
    // 8 = 1 is raised to 4, so level 0 is carried up every 16 rows.
    unsigned bits = static_cast<unsigned>(std::bit_width(static_cast<uint64_t>(batch - 1)));
    power = std::max(4u, bits / 8);
  }
  const uint64_t unit = (power >= 64 ? ~uint64_t{0} : (uint64_t{1} << power) - 1);
  for (std::size_t b = 0; b < batch; ++b) {
    int64_t t = target[b];
    if (t == ignore_index) {
      // The continue skips the carry below as well: if row 16 is ignored, level 0 holds its sum
      // until a later carry.
      ++ignored;
      continue;
    }
    double v = picked[b];
    if (!weight) {
      loss[0] = rho(loss[0] - v);
    } else {
      double w = weight[static_cast<std::size_t>(t)];
      // The fused forms round product and addition once together, the last branch rounds each;
      // swapping them would change low bits of the loss.
      if (arithmetic == NllArithmetic::Float64) loss[0] = std::fma(-v, w, loss[0]);
      else if (arithmetic == NllArithmetic::Float32)
        loss[0] = static_cast<double>(
            std::fmaf(-static_cast<float>(v), static_cast<float>(w), static_cast<float>(loss[0])));
      else loss[0] = rho(loss[0] - rho(v * w));
      wsum[0] = rho(wsum[0] + w);
    }
    // With power 4, row 16 empties level 0 into level 1 and stops; row 256 goes on to empty level
    // 1 into level 2. Row b itself is already in the sum carried.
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

namespace {

// The elements of a small tensor (targets, weights) in row-major order as T.
template <class T>
Result<std::vector<T>> nll_values(const Tensor& t, DType as) {
  Tensor c = t.dtype() == as ? t : ONDREL_TRY(t.to_dtype(as));
  Tensor flat = ONDREL_TRY(c.flatten_all());
  return flat.to_vec1<T>();
}

double nll_widened(float v) { return v; }
double nll_widened(double v) { return v; }
double nll_widened(f16 v) { return v.to_f64(); }
double nll_widened(bf16 v) { return v.to_f64(); }

// picked[b] = x[b, target[b]] for rows not ignored, where x lies.
template <class T>
Result<bool> nll_pick(const Tensor& x, const std::vector<int64_t>& target, int64_t ignore_index,
                      std::vector<double>& picked) {
  StorageReadGuard guard = x.storage();
  const CpuStorage* cpu = guard->as_cpu();
  if (!cpu) return Error::msg("nll_loss: the input is not in host memory");
  std::span<const T> s = ONDREL_TRY(cpu->as_slice<T>());
  const Layout& l = x.layout();
  // A one-dimensional input is one row, so a zero stride makes every target read from that row.
  const std::size_t row_stride = x.rank() == 2 ? l.stride()[0] : 0;
  const std::size_t col_stride = l.stride().back();
  for (std::size_t b = 0; b < target.size(); ++b) {
    if (target[b] == ignore_index) continue;
    const std::size_t at = l.start_offset() + b * row_stride + static_cast<std::size_t>(target[b]) * col_stride;
    if (at >= s.size()) return Error::msg("nll_loss: a view reaches past its storage");
    picked[b] = nll_widened(s[at]);
  }
  return true;
}

}  // namespace

Result<NllForward> nll_loss_forward(const Tensor& x, const Tensor& target, const std::optional<Tensor>& weight,
                                    int64_t ignore_index, bool per_row, NllArithmetic arithmetic,
                                    RoundToPrecision round) {
  NllForward out;
  if (x.rank() < 1 || x.rank() > 2) return Error::msg("nll_loss: the input must have one or two dimensions");
  const std::size_t c = x.dims().back();
  const std::vector<int64_t> tv = ONDREL_TRY(nll_values<int64_t>(target, DType::I64));
  for (int64_t t : tv)
    if (t != ignore_index && (t < 0 || static_cast<std::size_t>(t) >= c)) {
      // A class out of range comes back in a successful result, so callers must look at bad_target
      // before using losses or sums. Checking here keeps negative targets from becoming huge
      // indices in nll_pick.
      out.bad_target = t;
      return out;
    }
  const std::size_t batch = tv.size();
  std::vector<double> picked(batch, 0.0);
  switch (x.dtype()) {
    case DType::F32: ONDREL_TRY(nll_pick<float>(x, tv, ignore_index, picked)); break;
    case DType::F64: ONDREL_TRY(nll_pick<double>(x, tv, ignore_index, picked)); break;
    case DType::F16: ONDREL_TRY(nll_pick<f16>(x, tv, ignore_index, picked)); break;
    case DType::BF16: ONDREL_TRY(nll_pick<bf16>(x, tv, ignore_index, picked)); break;
    default: return Error::msg("nll_loss: no kernel for this input type");
  }
  std::vector<double> wv;
  if (weight) wv = ONDREL_TRY(nll_values<double>(*weight, DType::F64));
  // The null pointer is what selects the unweighted path in both kernels.
  const double* w = weight ? wv.data() : nullptr;
  if (per_row) {
    out.losses.assign(batch, 0.0);
    nll_row_losses(picked.data(), tv.data(), w, batch, ignore_index, out.losses.data(), round);
  } else if (batch > 0) {
    out.sums = nll_cascade_sums(picked.data(), tv.data(), w, batch, ignore_index, arithmetic, round);
  }
  return out;
}

}  // namespace ondrel::cpu
