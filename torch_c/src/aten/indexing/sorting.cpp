// Sorting, top-k and argsort: argument binding and checks; the engine orders
// every lane of one dimension (NaN after every number ascending, before
// every number descending; -0.0 ties with 0.0; sorts stably, top-k with
// upstream's placement of ties) in the input's own element type and places
// values and positions on the input's device.
#include <optional>
#include <string>

#include "objects/return_types.hpp"
#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/reductions/reduce_extrema.hpp"
#include "aten/shape/memory_format.hpp"
#include "aten/shape/view_support.hpp"
#include "python/err.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "aten/meta/meta.hpp"
#include "ondrel/cpu_backend/indexing/sorting.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

// Every lane along `dim` ordered by the engine, in the input's own type.
ondrel::cpu::OrderedLanes order_along(std::string_view op, const PyTensorBase& self, std::size_t dim, bool descending,
                                      std::optional<std::size_t> keep, bool sorted = true) {
  return ew::ok(op, ondrel::cpu::order_lanes(self.tensor(), dim, descending, keep, sorted));
}

PyObject* g_sort_type = nullptr;
PyObject* g_topk_type = nullptr;

PyRef finish_ordered(PyObject** cache, const char* name, ondrel::cpu::OrderedLanes ordered, Tag tag) {
  PyRef values = tensor::promote(finish(std::move(ordered.values), tag));
  PyRef indices = tensor::promote(finish(std::move(ordered.indices), tag::kInt64));
  PyObject* type = values_indices_type(cache, name);
  return objects::return_value(type, {values.get(), indices.get()});
}

enum SortForm : uint32_t { kDefault = 0, kStable = 1 };

// Complex elements have no order; refused as upstream words it, after the
// dimension (and top-k's count) is checked.
void refuse_complex(const PyTensorBase& self, const char* op) {
  if (is_complex(tag_of(self))) raise(PyExc_RuntimeError, std::string(" ") + op + " does not support complex dtypes on CPU");
}

// Every sort here is stable, so the stable form differs only in where its
// arguments sit: `stable` (None allowed) before dim and descending.
PyRef sort(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t form) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Py_ssize_t at = 1;
  if (form == kStable) {
    bool_arg(op, args, kwargs, 1, "stable");
    at = 2;
  }
  std::size_t d = normalise_dim(op, dim_arg(op, args, kwargs, at, "dim").value_or(-1), self.dims().size());
  bool descending = bool_arg(op, args, kwargs, at + 1, "descending").value_or(false);
  refuse_complex(self, "Sort");
  const Tensor& x = self.tensor();
  // Values and positions take the input's layout, as upstream's do.
  ondrel::cpu::OrderedLanes ordered = order_along(op, self, d, descending, std::nullopt);
  ordered.values = in_input_layout(op, std::move(ordered.values), x);
  ordered.indices = in_input_layout(op, std::move(ordered.indices), x);
  return finish_ordered(&g_sort_type, "sort", std::move(ordered), tag_of(self));
}

PyRef topk_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::optional<int64_t> k = int_arg(op, args, kwargs, 1, "k");
  if (!k) throw missing(op, "k");
  std::size_t d = normalise_dim(op, dim_arg(op, args, kwargs, 2, "dim").value_or(-1), self.dims().size());
  bool largest = bool_arg(op, args, kwargs, 3, "largest").value_or(true);
  bool sorted = bool_arg(op, args, kwargs, 4, "sorted").value_or(true);
  const int64_t size = self.dims().empty() ? 1 : static_cast<int64_t>(self.dims()[d]);
  if (*k < 0 || *k > size) raise(PyExc_RuntimeError, "selected index k out of range");
  if (tag_of(self) == tag::kBool) raise(PyExc_RuntimeError, "topk does not support bool dtypes on CPU");
  refuse_complex(self, "topk");
  // Upstream's kernel has no wide unsigned form, even for k of 0; a
  // zero-dimensional input is its own result without it.
  if (self.dims().size() > 0) ew::refuse_wide_unsigned("topk_cpu", tag_of(self));
  const Tensor& x = self.tensor();
  // A zero-dimensional input is its own result for k of 0 or 1, as upstream's is.
  const std::size_t kept = x.rank() == 0 ? 1 : static_cast<std::size_t>(*k);
  return finish_ordered(&g_topk_type, "topk", order_along(op, self, d, largest, kept, sorted), tag_of(self));
}

PyRef argsort(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t form) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Py_ssize_t at = 1;
  if (form == kStable) {
    if (!bool_arg(op, args, kwargs, 1, "stable")) throw missing(op, "stable");
    at = 2;
  }
  int64_t dim = dim_arg(op, args, kwargs, at, "dim").value_or(-1);
  bool descending = bool_arg(op, args, kwargs, at + 1, "descending").value_or(false);
  std::size_t d = normalise_dim(op, dim, self.dims().size());
  refuse_complex(self, "Sort");
  return finish(in_input_layout(op, order_along(op, self, d, descending, std::nullopt).indices, self.tensor()),
                tag::kInt64);
}

}  // namespace

std::span<const OpRow> sorting_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.sort.default", .fn = sort,
        .sel = kDefault, .float8 = "sorting_kernel_method_name", .readback = HostReadback::Refused,
        .readback_dtypes = "float32, float16, bfloat16, float64, int64, int32, int8, bool", .meta_kernel = meta::kernel::sort},
      {.key = "aten.sort.stable", .fn = sort, .sel = kStable, .float8 = "sorting_kernel_method_name", .grad_fn = "SortBackward1"},
      {.key = "aten.topk.default", .fn = topk_default,
        .meta = MetaStride::Kernel, .float8 = "topk_cpu", .readback = HostReadback::Refused,
        .readback_dtypes = "float32, float16, bfloat16, float64, int64, int32, int8", .meta_kernel = meta::kernel::topk},
      {.key = "aten.argsort.default", .fn = argsort,
        .sel = kDefault, .readback = HostReadback::Refused,
        .readback_dtypes = "float32, float16, bfloat16, float64, int64, int32, int8, bool"},
      {.key = "aten.argsort.stable", .fn = argsort,
        .sel = kStable, .readback = HostReadback::Refused,
        .readback_dtypes = "float32, float16, bfloat16, float64, int64, int32, int8, bool"},
  };
  return kRows;
}

}  // namespace torch_c::aten
