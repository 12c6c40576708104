// Sorting, top-k and argsort: every lane of one dimension sorted stably on
// the host (NaN after every number ascending, before every number
// descending; -0.0 ties with 0.0), values and positions placed back on the
// input's device.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include "aten/binding.hpp"
#include "aten/host_values.hpp"
#include "aten/op_table.hpp"
#include "aten/reduce_extrema.hpp"
#include "aten/view_support.hpp"
#include "err.hpp"
#include "ondrel/cpu_backend/parallel_chunks.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

// The reordered values and their positions along the dimension.
struct Ordered {
  Flat values;
  ondrel::HostVec<int64_t> indices;
  std::vector<std::size_t> shape;
};

// A signed key whose integer order is the ordering rule: floats by their
// bits (-0.0 as 0.0, every NaN above +inf), integers as they are; descending
// order flips every bit, which reverses the order without overflow.
template <class T>
int64_t order_key(T v, bool descending) {
  int64_t k;
  if constexpr (std::is_same_v<T, double>) {
    if (std::isnan(v)) {
      k = std::numeric_limits<int64_t>::max();
    } else {
      if (v == 0.0) v = 0.0;
      int64_t b;
      std::memcpy(&b, &v, sizeof b);
      k = b >= 0 ? b : b ^ std::numeric_limits<int64_t>::max();
    }
  } else {
    k = v;
  }
  return descending ? ~k : k;
}

Ordered order_along(std::string_view op, const PyTensorBase& self, std::size_t dim, bool descending,
                    std::optional<std::size_t> keep) {
  const Tensor& x = self.tensor();
  const std::vector<std::size_t>& dims = x.dims();
  std::size_t outer = 1, inner = 1, size = x.rank() == 0 ? 1 : dims[dim];
  for (std::size_t k = 0; k < x.rank(); ++k) {
    if (k < dim) outer *= dims[k];
    if (k > dim) inner *= dims[k];
  }
  const std::size_t kept = keep.value_or(size);
  Flat host = read_flat(op, x, tag_of(self));
  Ordered out{host.empty_like(outer * kept * inner), ondrel::HostVec<int64_t>(outer * kept * inner, 0), dims};
  // One lane at a time as (key, position) pairs: the position breaks ties,
  // so the order is stable and total, and only the kept entries are put in
  // order. Lanes are independent: chunks of them run on the worker pool.
  std::visit(
      [&](const auto& src) {
        auto& dst = std::get<std::decay_t<decltype(src)>>(out.values.values);
        ondrel::cpu::parallel_rows(outer * inner, size, [&](std::size_t first, std::size_t end) {
          std::vector<std::pair<int64_t, std::size_t>> lane(size);
          // A few kept of many: one pass with a heap of the kept entries (the
          // largest on top), each entry compared with the top only.
          const bool few = kept > 0 && kept * 16 <= size;
          for (std::size_t t = first; t < end; ++t) {
            const std::size_t o = t / inner, i = t % inner;
            auto entry = [&](std::size_t p) {
              return std::pair<int64_t, std::size_t>{order_key(src[i + inner * (p + size * o)], descending), p};
            };
            if (few) {
              for (std::size_t p = 0; p < kept; ++p) lane[p] = entry(p);
              const auto top = lane.begin() + static_cast<std::ptrdiff_t>(kept);
              std::make_heap(lane.begin(), top);
              for (std::size_t p = kept; p < size; ++p) {
                const auto e = entry(p);
                if (e < lane.front()) {
                  std::pop_heap(lane.begin(), top);
                  lane[kept - 1] = e;
                  std::push_heap(lane.begin(), top);
                }
              }
              std::sort_heap(lane.begin(), top);
            } else {
              for (std::size_t p = 0; p < size; ++p) lane[p] = entry(p);
              const auto mid = lane.begin() + static_cast<std::ptrdiff_t>(kept);
              if (kept < size) std::nth_element(lane.begin(), mid, lane.end());
              std::sort(lane.begin(), mid);
            }
            for (std::size_t l = 0; l < kept && l < size; ++l) {
              const std::size_t to = i + inner * (l + kept * o);
              const std::size_t from = lane[l].second;
              out.indices[to] = static_cast<int64_t>(from);
              dst[to] = src[i + inner * (from + size * o)];
            }
          }
        });
      },
      host.values);
  if (x.rank() > 0) out.shape[dim] = kept;
  return out;
}

PyObject* g_sort_type = nullptr;
PyObject* g_topk_type = nullptr;

PyRef finish_ordered(std::string_view op, PyObject** cache, const char* name, Ordered ordered, Tag tag,
                     const ondrel::Device& device) {
  PyRef values = tensor::promote(finish(write_flat(op, std::move(ordered.values), ordered.shape, device, tag), tag));
  Tensor idx = ew::ok(op, Tensor::from_vec_impl(std::move(ordered.indices), ondrel::Shape(ordered.shape), device, false));
  PyRef indices = tensor::promote(finish(std::move(idx), tag::kInt64));
  PyObject* type = values_indices_type(cache, name);
  return PyRef::checked(PyObject_CallFunctionObjArgs(type, values.get(), indices.get(), nullptr));
}

enum SortForm : uint32_t { kDefault = 0, kStable = 1 };

// Every sort here is stable, so the stable form differs only in where its
// arguments sit: `stable` (None allowed) before dim and descending.
PyRef sort(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t form) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  Py_ssize_t at = 1;
  if (form == kStable) {
    bool_arg(op, args, kwargs, 1, "stable");
    at = 2;
  }
  std::size_t d = normalise_dim(op, dim_arg(op, args, kwargs, at, "dim").value_or(-1), x.rank());
  bool descending = bool_arg(op, args, kwargs, at + 1, "descending").value_or(false);
  Ordered o = order_along(op, self, d, descending, std::nullopt);
  return finish_ordered(op, &g_sort_type, "sort", std::move(o), tag_of(self), x.device());
}

PyRef topk_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  std::optional<int64_t> k = int_arg(op, args, kwargs, 1, "k");
  if (!k) throw missing(op, "k");
  std::size_t d = normalise_dim(op, dim_arg(op, args, kwargs, 2, "dim").value_or(-1), x.rank());
  bool largest = bool_arg(op, args, kwargs, 3, "largest").value_or(true);
  bool_arg(op, args, kwargs, 4, "sorted");
  const int64_t size = x.rank() == 0 ? 1 : static_cast<int64_t>(x.dims()[d]);
  if (*k < 0 || *k > size) raise(PyExc_RuntimeError, "selected index k out of range");
  if (x.rank() == 0 && *k == 0) raise(PyExc_RuntimeError, "selected index k out of range");
  Ordered o = order_along(op, self, d, largest, static_cast<std::size_t>(*k));
  return finish_ordered(op, &g_topk_type, "topk", std::move(o), tag_of(self), x.device());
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
  const Tensor& x = self.tensor();
  std::size_t d = normalise_dim(op, dim, x.rank());
  Ordered o = order_along(op, self, d, descending, std::nullopt);
  Tensor idx = ew::ok("aten.argsort",
                         Tensor::from_vec_impl(std::move(o.indices), ondrel::Shape(o.shape), x.device(), false));
  return finish(std::move(idx), tag::kInt64);
}

}  // namespace

void register_sorting_ops(OpTable& table) {
  table.add("aten.sort.default", sort, kDefault);
  table.add("aten.sort.stable", sort, kStable);
  table.add("aten.topk.default", topk_default);
  table.add("aten.argsort.default", argsort, kDefault);
  table.add("aten.argsort.stable", argsort, kStable);
}

}  // namespace torch_c::aten
