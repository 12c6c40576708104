// Meta kernel of the convolution: the output shape from the input, weight,
// stride, padding, dilation, output padding and groups.
#include <algorithm>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/meta/meta.hpp"
#include "aten/reductions/norm_params.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/reductions/reduce_dims.hpp"
#include "python/err.hpp"
#include "tensor/strides.hpp"

namespace torch_c::aten::meta::kernel {

using tensor::PyTensorBase;

PyRef convolution(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyTensorBase input = tensor_arg(op, args, kwargs, 0, "input");
  PyTensorBase weight = tensor_arg(op, args, kwargs, 1, "weight");
  // Position 2 is not read, so the list arguments start at 3.
  auto stride = shape_arg(op, args, kwargs, 3, "stride");
  auto padding = shape_arg(op, args, kwargs, 4, "padding");
  auto dilation = shape_arg(op, args, kwargs, 5, "dilation");
  bool transposed = bool_arg(op, args, kwargs, 6, "transposed").value_or(false);
  auto out_pad = shape_arg(op, args, kwargs, 7, "output_padding");
  int64_t groups = int_arg(op, args, kwargs, 8, "groups").value_or(1);
  Dims x = shape_of(input), w = shape_of(weight);
  if (x.size() != w.size() || x.size() < 3)
    runtime(std::string(op) + ": expected input and weight to have the same rank of at least 3, got " +
            std::to_string(x.size()) + "D input and " + std::to_string(w.size()) + "D weight");
  std::size_t spatial = x.size() - 2;
  // Picks the value for spatial axis i. A single entry serves every axis and entries beyond the
  // spatial rank are ignored. For an empty list, a negative empty means raise, and otherwise empty
  // is the value used.
  auto entry = [&](const std::vector<int64_t>& v, const char* name, std::size_t i, int64_t empty) -> int64_t {
    if (v.empty()) {
      if (empty >= 0) return empty;
      runtime(std::string(op) + ": expected " + name + " to have 1 or " + std::to_string(spatial) + " entries, got 0");
    }
    if (v.size() != 1 && v.size() < spatial)
      runtime(std::string(op) + ": expected " + name + " to have 1 or " + std::to_string(spatial) + " entries, got " +
              std::to_string(v.size()));
    return v.size() == 1 ? v[0] : v[i];
  };
  // A transposed weight holds its output channels per group in axis 1: {16,4,3,3} with 2 groups
  // gives 8 channels. The floor of 1 keeps a negative groups from becoming a huge unsigned size.
  Dims out{x[0], transposed ? w[1] * static_cast<std::size_t>(std::max<int64_t>(groups, 1)) : w[0]};
  for (std::size_t i = 0; i < spatial; ++i) {
    // Sizes become signed because the formulas below subtract and can go under zero.
    int64_t in = static_cast<int64_t>(x[2 + i]), k = static_cast<int64_t>(w[2 + i]);
    int64_t s = entry(stride, "stride", i, -1), p = entry(padding, "padding", i, -1);
    int64_t d = entry(dilation, "dilation", i, -1), o = entry(out_pad, "output_padding", i, 0);
    // Has to come before the size is computed, since s is a divisor there.
    if (s < 1) runtime(std::string(op) + ": non-positive stride is not supported");
    int64_t size;
    if (transposed) {
      // With in=4, s=2, p=1, d=1, k=3 and o=1 this is 6 - 2 + 2 + 1 + 1 = 8; a negative result
      // becomes 0.
      size = std::max<int64_t>((in - 1) * s - 2 * p + d * (k - 1) + o + 1, 0);
    } else {
      // extent is the span of the dilated kernel. With in=7, p=1, k=3, d=2 and s=2, padded is 9,
      // extent is 5 and the size is 4 / 2 + 1 = 3.
      int64_t padded = in + 2 * p, extent = d * (k - 1) + 1;
      if (padded < extent)
        runtime("Calculated padded input size per channel: (" + std::to_string(padded) + "). Kernel size: (" +
                std::to_string(k) + "). Kernel size can't be greater than actual input size");
      // The check above keeps the difference at zero or more, so integer division rounds down and
      // the size is at least 1.
      size = (padded - extent) / s + 1;
    }
    out.push_back(static_cast<std::size_t>(size));
  }
  // The dtype comes from the input alone; the weight's is not compared.
  return fresh(out, ew::tag_of(input));
}

}  // namespace torch_c::aten::meta::kernel
