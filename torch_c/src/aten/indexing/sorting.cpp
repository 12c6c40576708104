// Sorting, top-k and argsort: every lane of one dimension sorted stably on
// the host (NaN after every number ascending, before every number
// descending; -0.0 ties with 0.0), values and positions placed back on the
// input's device.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/reductions/reduce_extrema.hpp"
#include "aten/shape/view_support.hpp"
#include "python/err.hpp"
#include "ondrel/cpu_backend/parallel_chunks.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

// The reordered values and their positions along the dimension.
struct Ordered {
  Flat values;
  ondrel::HostVec<int64_t> indices;
  std::vector<std::size_t> shape;
  // The values in the input's own storage type, when read in place.
  std::optional<Tensor> native;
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

// A lane element widened to its key's type: floats to double (exact, so
// the order is the same), integers to int64.
template <class T>
auto widen(T v) {
  if constexpr (std::is_same_v<T, ondrel::f16> || std::is_same_v<T, ondrel::bf16>) {
    return static_cast<double>(v.to_f32());
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(v);
  } else {
    return static_cast<int64_t>(v);
  }
}

// Lanes of `size` elements along the dimension: `outer` blocks of `inner`
// interleaved lanes; the first `kept` of each lane's order are written.
struct Lanes {
  std::size_t outer, inner, size, kept;
};

// Orders every lane of the row-major `src` into `dst` and `indices`.
template <class T>
void select_lanes(const T* src, T* dst, int64_t* indices, const Lanes& g, bool descending) {
  const std::size_t inner = g.inner, size = g.size, kept = g.kept;
  // One lane at a time as (key, position) pairs: the position breaks ties,
  // so the order is stable and total, and only the kept entries are put in
  // order. Lanes are independent: chunks of them run on the worker pool.
  ondrel::cpu::parallel_rows(g.outer * inner, size, [&](std::size_t first, std::size_t end) {
    std::vector<std::pair<int64_t, std::size_t>> lane(size);
    // A few kept of many: one pass with a heap of the kept entries (the
    // largest on top), each entry compared with the top only.
    const bool few = kept > 0 && kept * 16 <= size;
    for (std::size_t t = first; t < end; ++t) {
      const std::size_t o = t / inner, i = t % inner;
      const T* row = src + i + inner * size * o;
      auto entry = [&](std::size_t p) {
        return std::pair<int64_t, std::size_t>{order_key(widen(row[inner * p]), descending), p};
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
        indices[to] = static_cast<int64_t>(from);
        dst[to] = row[inner * from];
      }
    }
  });
}

// A contiguous host tensor of a real dtype ordered straight from its storage
// in its own element type; nullopt when it takes the general path.
std::optional<Tensor> order_in_place(std::string_view op, const Tensor& x, Tag tag, const Lanes& g, bool descending,
                                     ondrel::HostVec<int64_t>& indices, const std::vector<std::size_t>& out_shape) {
  if (!x.device().is_cpu() || !x.is_contiguous() || x.elem_count() == 0) return std::nullopt;
  auto run = [&](auto zero) -> std::optional<Tensor> {
    using T = decltype(zero);
    std::optional<ondrel::HostVec<T>> dst;
    {
      ondrel::StorageReadGuard guard = x.storage();
      const ondrel::CpuStorage* cpu = guard->as_cpu();
      if (cpu == nullptr) return std::nullopt;
      ondrel::Result<std::span<const T>> all = cpu->as_slice<T>();
      if (!all.ok()) return std::nullopt;
      const std::size_t start = x.layout().start_offset(), n = x.elem_count();
      if (start > all.value().size() || n > all.value().size() - start) return std::nullopt;
      dst.emplace(ondrel::host_vec_uninit<T>(g.outer * g.kept * g.inner));
      select_lanes(all.value().data() + start, dst->data(), indices.data(), g, descending);
    }
    return ew::ok(op, Tensor::from_vec_impl(std::move(*dst), ondrel::Shape(out_shape), x.device(), false));
  };
  switch (tag) {
    case tag::kFloat32: return run(float{});
    case tag::kFloat64: return run(double{});
    case tag::kFloat16: return run(ondrel::f16{});
    case tag::kBFloat16: return run(ondrel::bf16{});
    case tag::kInt64: return run(int64_t{});
    case tag::kInt32: return run(int32_t{});
    case tag::kInt16: return run(int16_t{});
    case tag::kInt8: return run(int8_t{});
    case tag::kUInt8:
    case tag::kBool: return run(uint8_t{});
    default: return std::nullopt;
  }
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
  const Lanes g{outer, inner, size, keep.value_or(size)};
  Ordered out{Flat{}, ondrel::host_vec_uninit<int64_t>(outer * g.kept * inner), dims, std::nullopt};
  if (x.rank() > 0) out.shape[dim] = g.kept;
  out.native = order_in_place(op, x, tag_of(self), g, descending, out.indices, out.shape);
  if (out.native) return out;
  Flat host = read_flat(op, x, tag_of(self));
  out.values = host.empty_like(outer * g.kept * inner);
  std::visit(
      [&](const auto& src) {
        auto& dst = std::get<std::decay_t<decltype(src)>>(out.values.values);
        select_lanes(src.data(), dst.data(), out.indices.data(), g, descending);
      },
      host.values);
  return out;
}

PyObject* g_sort_type = nullptr;
PyObject* g_topk_type = nullptr;

PyRef finish_ordered(std::string_view op, PyObject** cache, const char* name, Ordered ordered, Tag tag,
                     const ondrel::Device& device) {
  Tensor v = ordered.native ? std::move(*ordered.native)
                            : write_flat(op, std::move(ordered.values), ordered.shape, device, tag);
  PyRef values = tensor::promote(finish(std::move(v), tag));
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

std::span<const OpRow> sorting_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.sort.default", .fn = sort,
        .sel = kDefault, .float8 = "sorting_kernel_method_name", .readback = HostReadback::Refused,
        .readback_dtypes = "float32, float16, bfloat16, float64, int64, int32, int8, bool", .meta_kernel = meta::kernel::sort},
      {.key = "aten.sort.stable", .fn = sort, .sel = kStable, .float8 = "sorting_kernel_method_name"},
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
