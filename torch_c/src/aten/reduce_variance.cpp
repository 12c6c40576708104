// Variance, standard deviation and var_mean, computed on the host in 64-bit
// floats in two passes (means, then squared deviations), and written back in
// the input's dtype on its device.
#include <cmath>
#include <string>

#include "aten/binding.hpp"
#include "aten/host_values.hpp"
#include "aten/reduce_support.hpp"

namespace torch_c::aten::red {
namespace {

using ondrel::Tensor;

// Bits of the `sel` value registered with each op name and read by variance(). kRoot and kWithMean
// choose what is returned; kDimForm and kCorrection choose how the Python arguments are read, and
// variance() tests kCorrection first. With neither of those two set, the call takes `unbiased` at
// position 1 and reduces over every dimension.
enum VarSel : uint32_t {
  kRoot = 1,       // standard deviation
  kWithMean = 2,   // var_mean
  kDimForm = 4,    // dim, unbiased, keepdim
  kCorrection = 8  // dim, correction, keepdim
};

// How one reduction maps elements to results: reduced[i] marks the dimensions folded away, slots
// is the number of accumulators, and count is the number of elements that fall into each of them.
// count is a double because it is used in divisions alone.
struct Plan {
  std::vector<bool> reduced;
  std::vector<std::size_t> out_shape;
  std::size_t slots = 1;
  double count = 1;
};

// Resolves the dims argument into a Plan. For sizes {2, 3, 4} with dim 1 reduced, count is 3,
// slots is 8, and out_shape is {2, 4}, or {2, 1, 4} with keepdim.
Plan plan_for(std::string_view op, const std::vector<std::size_t>& sizes,
              const std::optional<std::vector<int64_t>>& dims, bool keepdim) {
  const std::size_t r = sizes.size();
  Plan p;
  p.reduced.assign(r, false);
  // An absent list and an empty one both mean a reduction over all dimensions.
  if (!dims || dims->empty()) {
    p.reduced.assign(r, true);
  } else {
    std::vector<std::size_t> seen;
    for (int64_t d : *dims) {
      // Duplicates are compared after normalise_dim, so two spellings it maps to the same
      // dimension are refused too.
      std::size_t n = normalise_dim(op, d, r);
      for (std::size_t s : seen)
        if (s == n) raise(PyExc_RuntimeError, "dim " + std::to_string(n) + " appears multiple times in the list of dims");
      seen.push_back(n);
      // A rank-0 tensor has no flag to set; its count stays 1.
      if (r > 0) p.reduced[n] = true;
    }
  }
  std::size_t kept = 1, count = 1;
  for (std::size_t i = 0; i < r; ++i) {
    if (p.reduced[i]) {
      count *= sizes[i];
      if (keepdim) p.out_shape.push_back(1);
    } else {
      kept *= sizes[i];
      p.out_shape.push_back(sizes[i]);
    }
  }
  p.slots = kept == 0 ? 1 : kept;
  p.count = static_cast<double>(count);
  return p;
}

// Calls f(element index, slot) for every element in row-major order.
template <class F>
void walk(const std::vector<std::size_t>& sizes, const Plan& p, std::size_t n, F&& f) {
  const std::size_t r = sizes.size();
  // slot_stride holds the result's row-major strides over the kept dimensions and stays 0 on
  // reduced ones, so a step along a reduced dimension lands in the same slot. Sizes {2, 3, 4} with
  // dim 1 reduced give {4, 0, 1}.
  std::vector<std::size_t> slot_stride(r, 0), counter(r, 0);
  std::size_t s = 1;
  for (std::size_t i = r; i-- > 0;)
    if (!p.reduced[i]) {
      slot_stride[i] = s;
      s *= sizes[i];
    }
  // The innermost run: elements along the last dimension.
  const std::size_t last = r == 0 ? 1 : sizes[r - 1];
  const std::size_t step = r == 0 ? 0 : slot_stride[r - 1];
  std::size_t slot = 0, i = 0;
  // With n == 0 the loop is not entered, which matters because a last dimension of extent 0 would
  // leave i where it is.
  while (i < n) {
    for (std::size_t k = 0; k < last; ++k) f(i + k, slot + k * step);
    i += last;
    // Advance the odometer over the dimensions before the last.
    for (std::size_t d = r > 0 ? r - 1 : 0; d-- > 0;) {
      slot += slot_stride[d];
      if (++counter[d] < sizes[d]) break;
      // The dimension has wrapped: take back all its steps and carry into the next outer one. With
      // strides {4, 0, 1} above, three runs of four fill slots 0 to 3, then the carry into
      // dimension 0 moves slot to 4.
      slot -= slot_stride[d] * sizes[d];
      counter[d] = 0;
    }
  }
}

// One entry per slot in both vectors, in the order of `shape`. var holds standard deviations when
// the root was asked for.
struct VarResult {
  std::vector<double> var, mean;
  std::vector<std::size_t> shape;
};

VarResult var_reduce_values(std::string_view op, const std::vector<std::size_t>& sizes, const std::vector<double>& x,
                            const std::optional<std::vector<int64_t>>& dims, bool keepdim, bool root,
                            double correction) {
  Plan p = plan_for(op, sizes, dims, keepdim);
  VarResult out;
  out.var.assign(p.slots, 0.0);
  out.mean.assign(p.slots, 0.0);
  // The means' storage first gathers the sums; the division below turns them into means in place.
  // A count of 0 makes that 0/0, hence NaN.
  std::vector<double>& sum = out.mean;
  walk(sizes, p, x.size(), [&](std::size_t i, std::size_t o) { sum[o] += x[i]; });
  for (double& m : out.mean) m /= p.count;
  std::vector<double>& dev = out.var;
  // The deviations need finished means, so this pass cannot be merged with the summing one.
  walk(sizes, p, x.size(), [&](std::size_t i, std::size_t o) {
    double d = x[i] - out.mean[o];
    dev[o] += d * d;
  });
  double diff = p.count - correction;
  // The divisor is clamped at 0, so a correction above the count gives inf or NaN and not a
  // negative variance. NaN is tested apart because std::max(NaN, 0.0) returns NaN. The values 1,
  // 2, 3, 4 with correction 1 have squared deviations summing to 5 and give 5/3; a single finite
  // value gives 0/0, NaN.
  double divisor = std::isnan(diff) ? 0.0 : std::max(diff, 0.0);
  for (double& v : out.var) {
    v = v / divisor;
    if (root) v = std::sqrt(v);
  }
  out.shape = std::move(p.out_shape);
  return out;
}

PyRef variance(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::optional<std::vector<int64_t>> dims;
  bool keepdim = false;
  double correction = 1.0;
  if (sel & kCorrection) {
    dims = optional_shape(op, args, kwargs);
    ScalarArg c = scalar_arg(op, args, kwargs, 2, "correction");
    // A correction that is neither an integer nor a float leaves the default of 1.
    if (auto* i = std::get_if<int64_t>(&c)) correction = static_cast<double>(*i);
    else if (auto* f = std::get_if<double>(&c)) correction = *f;
    keepdim = bool_arg(op, args, kwargs, 3, "keepdim").value_or(false);
  } else if (sel & kDimForm) {
    dims = optional_shape(op, args, kwargs);
    correction = bool_arg(op, args, kwargs, 2, "unbiased").value_or(true) ? 1.0 : 0.0;
    keepdim = bool_arg(op, args, kwargs, 3, "keepdim").value_or(false);
  } else {
    correction = bool_arg(op, args, kwargs, 1, "unbiased").value_or(true) ? 1.0 : 0.0;
  }
  Tag own = tag_of(self);
  if (!is_float_kind(own))
    raise(PyExc_RuntimeError, (sel & kWithMean) ? "var_mean only support floating point and complex dtypes"
                                                : "std and var only support floating point and complex dtypes");
  const Tensor& input = self.tensor();
  // The dtype check above comes first because the values are taken below as a vector of doubles,
  // and std::get throws if the variant holds something else.
  Flat flat = read_flat(op, input, own);
  VarResult r = var_reduce_values(op, input.dims(), std::get<std::vector<double>>(flat.values), dims, keepdim,
                                  sel & kRoot, correction);
  // The value vectors are moved out but r.shape is passed as it is, since the mean needs it again.
  Tensor var = write_flat(op, Flat{std::move(r.var)}, r.shape, input.device(), own);
  if (!(sel & kWithMean)) return finish(std::move(var), own);
  Tensor mean = write_flat(op, Flat{std::move(r.mean)}, r.shape, input.device(), own);
  return pair_result(finish(std::move(var), own), finish(std::move(mean), own));
}

}  // namespace

void register_variance_ops(OpTable& table) {
  table.add("aten.var.default", variance, 0);
  table.add("aten.std.default", variance, kRoot);
  table.add("aten.var.dim", variance, kDimForm);
  table.add("aten.std.dim", variance, kRoot | kDimForm);
  table.add("aten.var.correction", variance, kCorrection);
  table.add("aten.std.correction", variance, kRoot | kCorrection);
  table.add("aten.var_mean.default", variance, kWithMean);
  table.add("aten.var_mean.dim", variance, kWithMean | kDimForm);
  table.add("aten.var_mean.correction", variance, kWithMean | kCorrection);
}

}  // namespace torch_c::aten::red
