// log(sum(exp(x))) over a set of dimensions, shifted by the maximum so that
// large values do not overflow; infinite maxima shift by 0, so a lane of -inf
// gives -inf and a lane holding +inf gives +inf.
#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/reductions/reduce_dims.hpp"
#include "aten/reductions/reduce_extrema.hpp"
#include "aten/meta/meta.hpp"
#include "aten/reductions/reduce_support.hpp"
#include "tensor/reduced.hpp"
#include "tensor/tensor_util.hpp"

namespace torch_c::aten::red {
namespace {

using ondrel::DType;
using ondrel::Tensor;

// A meta input is read and checked as any other and answered with the
// planned shape and dtype.
PyRef logsumexp_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const bool meta_input = self.kind() == tensor::ReprKind::Meta;
  const auto shape = self.dims();
  const std::size_t rank = shape.size();
  // Upstream's meta reductions refuse an input past 64 dims before anything else.
  if (meta_input) refuse_meta_reduction_rank(rank);
  const std::size_t elements = std::accumulate(shape.begin(), shape.end(), std::size_t{1}, std::multiplies<>());
  PyRef dim_obj = optional(args, kwargs, 1, "dim");
  if (!dim_obj || dim_obj.get() == Py_None) throw missing(op, "dim");
  std::vector<std::size_t> dims;
  const int64_t r = rank == 0 ? 1 : static_cast<int64_t>(rank);
  for (int64_t d : read_dim_list(dim_obj.get())) {
    int64_t n = d < 0 ? d + r : d;
    if (n < 0 || n >= r)
      raise(PyExc_IndexError, "Dimension out of range (expected to be in range of [" + std::to_string(-r) + ", " +
                                  std::to_string(r - 1) + "], but got " + std::to_string(d) + ")");
    dims.push_back(static_cast<std::size_t>(n));
  }
  bool keepdim = bool_arg(op, args, kwargs, 2, "keepdim").value_or(false);
  if (!dims.empty() || (!keepdim && elements > 0)) refuse_unmaskable_rank(rank);
  refuse_duplicate_dims(dims);
  Tag own = tag_of(self);
  Tag result = is_float_kind(own) ? own : tag::kFloat32;
  if (meta_input) {
    // No dims reduce every dim into the shape of the sum it broadcasts
    // against, which keeps them (where a dense input with elements meets the
    // refusal below); an empty input's drops them unless kept.
    if (dims.empty())
      return meta::fresh(std::vector<std::size_t>(keepdim || elements > 0 ? rank : 0, 1), result);
    return meta::fresh(reduced_dims(std::vector<std::size_t>(shape.begin(), shape.end()), dims, keepdim), result);
  }
  const Tensor& input = self.tensor();
  DType storage = storage_of(op, result);
  Tensor x = ok(op, reduced::to_dtype(input, storage));
  if (rank == 0) return finish(ok(op, tensor::fresh_copy(x)), result);
  if (dims.empty()) {
    // An empty input is summed over every dim whatever keepdim says.
    if (!keepdim && x.elem_count() > 0) {
      std::string ones;
      for (std::size_t i = 0; i < rank; ++i) ones += i ? ", 1" : "1";
      raise(PyExc_RuntimeError, "output with shape [] doesn't match the broadcast shape [" + ones + "]");
    }
    dims.resize(rank);
    std::iota(dims.begin(), dims.end(), std::size_t{0});
  }
  std::sort(dims.begin(), dims.end());
  std::optional<Tensor> out;
  if (x.elem_count() > 0) {
    Tensor m = x;
    for (std::size_t d : dims) m = amax_keepdim_anywhere(op, m, d);
    Tensor inf_mask = ok(op, ok(op, m.abs()).cmp(std::numeric_limits<double>::infinity(), ondrel::ComparisonOp::Equal));
    Tensor m_safe = ok(op, inf_mask.where_cond(ok(op, m.zeros_like()), m));
    Tensor e = ok(op, ok(op, x.broadcast_sub(m_safe)).exp());
    if (is_half(x.dtype())) e = ok(op, reduced::to_dtype(e, DType::F32));
    e = ok(op, e.sum_impl(dims, true));
    if (is_half(x.dtype())) e = ok(op, reduced::to_dtype(e, x.dtype()));
    out = ok(op, ok(op, e.log()).broadcast_add(m_safe));
  } else {
    Tensor e = ok(op, x.exp());
    e = ok(op, e.sum_impl(dims, true));
    out = ok(op, e.log());
  }
  if (!keepdim) out = squeeze_desc(op, *out, dims);
  return finish(std::move(*out), result);
}

// The meta kernel: the handler itself.
PyRef logsumexp_meta(std::string_view op, PyObject* args, PyObject* kwargs) {
  return logsumexp_default(op, args, kwargs, 0);
}

}  // namespace

std::span<const OpRow> logsumexp_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.logsumexp.default", .fn = logsumexp_default, .meta = MetaStride::Kernel,
       .meta_kernel = logsumexp_meta},
  };
  return kRows;
}

}  // namespace torch_c::aten::red
