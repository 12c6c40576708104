// histc: counts of the elements in equal-width bins between two edges (taken
// from the data when they are equal), as a 1-D tensor of the input's dtype;
// the engine reads the elements in their own type.
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/promotion.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/reductions/reduce_support.hpp"
#include "aten/shape/view_support.hpp"
#include "ondrel/cpu_backend/reductions/histogram.hpp"
#include "tensor/reduced.hpp"

namespace torch_c::aten::red {
namespace {

double number_or(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  ScalarArg v = scalar_arg(op, args, kwargs, pos, name);
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto* f = std::get_if<double>(&v)) return *f;
  return 0.0;
}

// `moved` (an edge moved by one from `edge`) as a value of the float32 or
// float64 input, or the neighbour of `edge` in direction `toward` (+-1) when
// the move rounds back to it.
double widened_edge(Tag own, double edge, double moved, double toward) {
  const double beyond = toward * std::numeric_limits<double>::infinity();
  if (own == tag::kFloat32) {
    const float e = static_cast<float>(edge);
    const float m = static_cast<float>(moved);
    return m == e ? static_cast<double>(std::nextafter(e, static_cast<float>(beyond))) : static_cast<double>(m);
  }
  return moved == edge ? std::nextafter(edge, beyond) : moved;
}

PyRef histc_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag own = tag_of(self);
  int64_t bins = int_arg(op, args, kwargs, 1, "bins").value_or(100);
  if (bins < 1)
    raise(PyExc_RuntimeError, "torch.histogram(): bins must be > 0, but got " + std::to_string(bins) + " for dimension 0");
  double lo = number_or(op, args, kwargs, 2, "min");
  double hi = number_or(op, args, kwargs, 3, "max");
  // The count and a range given apart are checked before the dtype, as upstream does.
  if (lo == hi && own != tag::kBool && !is_complex(own)) {
    // The data's range, in every real dtype (an integer one is refused after
    // its edges are checked). A NaN makes it NaN, refused below as not finite.
    // Upstream's range of several elements shows the negative NaN its vector
    // minimum produces; of one element, that element. Upstream's range
    // kernel has no wide unsigned form.
    if (self.tensor().elem_count() > 0) ew::refuse_wide_unsigned("aminmax_cpu", own);
    const ondrel::cpu::ValueRange range = ew::ok(op, ondrel::cpu::value_range(self.tensor()));
    if (range.found) {
      lo = range.lo;
      hi = range.hi;
    }
  }
  if (lo > hi) raise(PyExc_RuntimeError, "torch.histc: max must be larger than min");
  if (lo == hi) {
    // One edge is widened by one each way before the edges are checked. An
    // edge a float32 or float64 input cannot move by one (past its
    // consecutive integers, or infinite) moves to its neighbouring value
    // instead, as upstream's does: the element then lands where its
    // distances to the two neighbours put it (a power of two a third of
    // the way up).
    const double edge = lo;
    lo -= 1;
    hi += 1;
    if (own == tag::kFloat32 || own == tag::kFloat64) {
      // The edge is a value of the dtype first: one it cannot hold is refused.
      if (!double_fits(edge, own)) conversion_overflow(own);
      lo = widened_edge(own, edge, lo, -1.0);
      hi = widened_edge(own, edge, hi, 1.0);
    }
  }
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    std::ostringstream m;
    m << "torch.histc: range of [" << lo << ", " << hi << "] is not finite";
    raise(PyExc_RuntimeError, m.str());
  }
  // Other dtypes refuse edges too large to part by one, as upstream does.
  if (lo == hi) raise(PyExc_RuntimeError, "torch.histc: max must be larger than min");
  // The bin edges are spaced out in the input's dtype first, by a kernel
  // with no wide unsigned form.
  ew::refuse_wide_unsigned("linspace_cpu", own);
  // The edges are values of the input's dtype: an edge it cannot hold (past
  // a float's largest, or outside an integer's range)
  // is refused before an integer dtype is.
  if (!double_fits(lo, own) || !double_fits(hi, own)) conversion_overflow(own);
  if (!is_float_kind(own)) refuse_dtype("histogram_cpu", own);
  const ondrel::Tensor& t = self.tensor();
  const std::size_t n = static_cast<std::size_t>(bins);
  std::vector<double> counts;
  try {
    counts.assign(n, 0.0);
  } catch (const std::exception&) {
    // As upstream's allocator reports a result it cannot hold.
    err::raise(err::cpu_alloc_failure(static_cast<uint64_t>(bins) * tensor::element_size(torch_dtype(own))));
  }
  ondrel::Status st = ondrel::cpu::histogram_counts(t, lo, hi, counts);
  if (!st.ok()) err::raise(err::ondrel_err(op, std::move(st).error()));
  // The counts (whole numbers) in the input's storage type.
  ondrel::Tensor wide = ew::ok(op, ondrel::Tensor::from_vec(std::move(counts), ondrel::Shape({n}), ondrel::Device::cpu()));
  ondrel::Tensor out = ew::ok(op, reduced::to_dtype(wide, storage_type(op, own)));
  if (!t.device().is_cpu()) out = ew::ok(op, out.to_device(t.device()));
  return finish(std::move(out), own);
}

}  // namespace

std::span<const OpRow> histc_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.histc.default", .fn = histc_default, .float8 = "aminmax_cpu", .readback = HostReadback::Refused, .grad = GradMark::Unmarked},
  };
  return kRows;
}

}  // namespace torch_c::aten::red
