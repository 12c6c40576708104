// Nonzero and one-hot: results whose size depends on the values, built on
// the host and placed on the input's device.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/shape/view_support.hpp"
#include "ondrel/cpu_backend/indexing/index_bounds.hpp"
#include "ondrel/cpu_backend/indexing/mask_nonzero.hpp"
#include "ondrel/cpu_backend/indexing/one_hot.hpp"
#include "python/err.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

PyRef nonzero_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  // Upstream counts first, in a kernel with no wide unsigned form.
  ew::refuse_wide_unsigned("nonzero_count_cpu", tag_of(self));
  // Laid out as upstream lays it out: one row of coordinates per dimension,
  // seen transposed as (count, rank) with strides (1, count), a count of 0
  // included.
  ondrel::cpu::MaskCoordinates c = ew::ok(op, ondrel::cpu::mask_nonzero_coordinates(x));
  const std::size_t rank = x.rank(), count = c.count;
  ondrel::HostVec<int64_t> coords = std::move(c.coords);
  Tensor rows = ew::ok(op, Tensor::from_vec_impl(std::move(coords), ondrel::Shape({rank, count}), x.device(), false));
  return finish(ew::ok(op, rows.as_strided({count, rank}, {1, count}, rows.layout().start_offset())), tag::kInt64);
}

PyRef one_hot_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  int64_t classes = int_arg(op, args, kwargs, 1, "num_classes").value_or(-1);
  const Tensor& x = self.tensor();
  if (tag_of(self) != tag::kInt64)
    raise(PyExc_RuntimeError, "one_hot is only applicable to index tensor of type LongTensor.");
  // An empty input gives no class to count from, whatever the count asked.
  if (x.elem_count() == 0 && classes <= 0)
    raise(PyExc_RuntimeError, "Can not infer total number of classes from empty tensor.");
  if (classes == -1) {
    std::optional<int64_t> top = ew::ok(op, ondrel::cpu::largest_index_value(x));
    if (!top) raise(PyExc_RuntimeError, "Can not infer total number of classes from empty tensor.");
    if (*top == INT64_MAX) raise(PyExc_RuntimeError, "one_hot: the number of classes is too large to allocate");
    classes = *top + 1;
  }
  // A count below -1 is a bound every value passes. A negative value is
  // named before one beyond the count, wherever each lies.
  if (classes < 0 || ew::ok(op, ondrel::cpu::first_index_outside(x, static_cast<uint64_t>(classes)))) {
    if (ew::ok(op, ondrel::cpu::first_index_outside(x, UINT64_MAX)))
      raise(PyExc_RuntimeError, "Class values must be non-negative.");
    raise(PyExc_RuntimeError, "Class values must be smaller than num_classes.");
  }
  const std::size_t c = static_cast<std::size_t>(classes);
  std::vector<std::size_t> shape(x.dims());
  shape.push_back(c);
  std::optional<std::size_t> total = ondrel::Shape(shape).checked_elem_count();
  if (!total || *total > (std::size_t{1} << 40))
    raise(PyExc_RuntimeError, "one_hot: the result of " + std::to_string(x.elem_count()) + " x " +
                                  std::to_string(classes) + " elements is too large to allocate");
  return finish(ew::ok(op, ondrel::cpu::one_hot(x, c)), tag::kInt64);
}

}  // namespace

std::span<const OpRow> nonzero_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.nonzero.default", .fn = nonzero_default,
        .float8 = "nonzero_count_cpu", .readback = HostReadback::Refused, .capture = CaptureRefusal::ValueShaped, .meta_kernel = meta::kernel::nonzero},
      {.key = "aten.one_hot.default", .fn = one_hot_default, .readback = HostReadback::Refused},
  };
  return kRows;
}

}  // namespace torch_c::aten
