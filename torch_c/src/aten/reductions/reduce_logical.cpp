// any and all: the nonzero mask of the input reduced by the engine's maximum
// (any) or minimum (all). uint8 inputs give uint8, everything else bool.
#include <algorithm>
#include <numeric>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/reductions/reduce_dims.hpp"
#include "aten/reductions/reduce_logical.hpp"
#include "aten/reductions/reduce_support.hpp"
#include "tensor/reduced.hpp"
#include "vulkan/vk_entries.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {

using ondrel::DType;
using ondrel::Tensor;

// Floats are compared with the scalar 0.0, other types with a zero of their own dtype. NaN is
// unequal to zero and counts as nonzero, while -0.0 equals it and does not.
Tensor any_from(std::string_view op, const Tensor& t) {
  switch (t.dtype()) {
    case DType::BF16:
    case DType::F16:
    case DType::F32:
    case DType::F64:
    case DType::F8E4M3: {
      // Metal has no F64; a nonzero test is exact in the tensor's own type.
      Tensor wide = t.device().is_metal() ? t : red::ok(op, reduced::to_dtype(t, DType::F64));
      return red::ok(op, wide.cmp(0.0, ondrel::ComparisonOp::NotEqual));
    }
    default: {
      // A 0-dim zero is broadcast to the input's shape, so integer elements are compared as
      // integers and never pass through a double.
      Tensor zero = red::ok(op, Tensor::zeros_impl(ondrel::Shape(), t.dtype(), t.device(), false));
      return red::ok(op, t.cmp(red::ok(op, zero.broadcast_as(t.shape())), ondrel::ComparisonOp::NotEqual));
    }
  }
}

// Works on the 0/1 mask from any_from, where the minimum is a logical and, and the maximum a
// logical or. With no dims the mask comes back unreduced.
Tensor nonzero_reduced(std::string_view op, const Tensor& t, const std::vector<std::size_t>& dims, bool keepdim,
                       bool all) {
  // An empty input has no element to start an extremum from, so the result is filled with the
  // identity: 1 for all, 0 for any. All over dim 1 of shape [2, 0] gives [1, 1].
  if (t.elem_count() == 0)
    return red::ok(op, Tensor::full(uint8_t{all ? 1 : 0}, ondrel::Shape(reduced_dims(t.dims(), dims, keepdim)),
                                    t.device()));
  Tensor r = any_from(op, t);
  // The highest dim goes first because dropping a dim renumbers those after it. For [2, 3, 4] and
  // dims {0, 2}, dim 2 leaves [2, 3], then dim 0 leaves [3]; the other order would look for dim 2
  // in a rank-2 tensor.
  for (auto it = dims.rbegin(); it != dims.rend(); ++it)
    r = red::ok(op, r.reduce_impl(*it, keepdim, all ? ondrel::ReduceOp::Min : ondrel::ReduceOp::Max));
  return r;
}

namespace red {
namespace {

enum : uint32_t { kAll = 1, kDimsMayBeNone = 2 };

// The mask is U8 either way; this tag tells finish which dtype to present.
Tag logical_result(const tensor::PyTensorBase& self) { return tag_of(self) == tag::kUInt8 ? tag::kUInt8 : tag::kBool; }

Tensor filled(std::string_view op, uint8_t v, std::vector<std::size_t> shape, const ondrel::Device& device) {
  return ok(op, Tensor::full(v, ondrel::Shape(std::move(shape)), device));
}

PyRef any_or_all_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& t = self.tensor();
  const bool all = sel & kAll;
  // Checked before the empty shortcut, so an empty input of a refused rank is refused too.
  refuse_unmaskable_rank(t.rank());
  if (t.elem_count() == 0) return finish(filled(op, all ? 1 : 0, {}, t.device()), logical_result(self));
  // Flattening lets a single reduction over dim 0 cover every element.
  Tensor mask = ok(op, any_from(op, t).flatten_all());
  Tensor r = ok(op, mask.reduce_impl(0, false, all ? ondrel::ReduceOp::Min : ondrel::ReduceOp::Max));
  return finish(std::move(r), logical_result(self));
}

PyRef any_or_all_dim(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& t = self.tensor();
  const bool all = sel & kAll;
  const std::size_t rank = t.rank();
  // Read ahead of the rank check, so an error in the dims is raised first.
  std::optional<std::vector<std::size_t>> given = reduce_dims_named(op, args, kwargs, 1, "dim", rank);
  refuse_unmaskable_rank(rank);
  bool keepdim = bool_arg(op, args, kwargs, 2, "keepdim").value_or(false);
  std::vector<std::size_t> dims;
  // A given but empty list stays empty and yields the element-wise mask, unlike an absent one,
  // which names every dim where kDimsMayBeNone is set.
  if (given) {
    refuse_duplicate_dims(*given);
    dims = std::move(*given);
  } else if (sel & kDimsMayBeNone) {
    dims.resize(rank);
    std::iota(dims.begin(), dims.end(), std::size_t{0});
  } else {
    throw missing(op, "dim");
  }
  // A 0-dim input holds its one element whatever dims (0 or -1) name.
  if (rank == 0) dims.clear();
  // nonzero_reduced walks the dims backwards and relies on this order; std::unique also drops only
  // adjacent repeats.
  std::sort(dims.begin(), dims.end());
  dims.erase(std::unique(dims.begin(), dims.end()), dims.end());
  return finish(nonzero_reduced(op, t, dims, keepdim, all), logical_result(self));
}

// The row's selector is ignored and kAll passed on, once the input is known to be bool.
PyRef is_all_true_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  if (tag_of(self) != tag::kBool)
    raise(PyExc_RuntimeError,
          "self.scalar_type() == at::kBool INTERNAL ASSERT FAILED at \"aten/src/ATen/native/ReduceOps\":2144, please "
          "report a bug to PyTorch. ");
  return any_or_all_default(op, args, kwargs, kAll);
}

}  // namespace

std::span<const OpRow> logical_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.any.default", .fn = any_or_all_default, .sel = 0, .meta = MetaStride::Kernel, .meta_kernel = meta::kernel::any},
      {.key = "aten.all.default", .fn = any_or_all_default, .sel = kAll, .vulkan = vulkan::entry::all_true},
      {.key = "aten.any.dim", .fn = any_or_all_dim, .sel = 0},
      {.key = "aten.all.dim", .fn = any_or_all_dim, .sel = kAll},
      {.key = "aten.any.dims", .fn = any_or_all_dim, .sel = kDimsMayBeNone},
      {.key = "aten.all.dims", .fn = any_or_all_dim, .sel = kAll | kDimsMayBeNone},
      {.key = "aten._is_all_true.default", .fn = is_all_true_default},
  };
  return kRows;
}

}  // namespace red
}  // namespace torch_c::aten
