// Meta kernels of the reductions, the cumulative sum, the joint variance and
// mean, and the two ordering operators: output shapes and dtypes only, with
// contiguous strides.
#include <algorithm>
#include <string>

#include "objects/return_types.hpp"
#include "aten/dispatch/binding.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/meta/meta.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/reductions/reduce_dims.hpp"
#include "aten/reductions/reduce_extrema.hpp"
#include "python/err.hpp"

namespace torch_c::aten::meta {
namespace {

using tensor::PyTensorBase;

// Returns 0 to rank - 1 in ascending order, and an empty list for rank 0.
std::vector<std::size_t> all_dims(std::size_t rank) {
  std::vector<std::size_t> d(rank);
  for (std::size_t i = 0; i < rank; ++i) d[i] = i;
  return d;
}

// A missing list and an empty one mean the same: reduce every dimension.
std::vector<std::size_t> dims_or_all(const std::optional<std::vector<std::size_t>>& dims, std::size_t rank) {
  return dims && !dims->empty() ? *dims : all_dims(rank);
}

// Default result dtype of sums: a type that is_float_kind accepts is kept, any other widens to
// int64, so an int32 or bool sum is int64.
Tag accumulating(Tag t) { return is_float_kind(t) ? t : tag::kInt64; }

// Builds the named pair of results: values in the given dtype, indices in int64, both of the same
// shape.
PyRef values_indices(const char* name, const Dims& shape, Tag dtype) {
  static PyObject* cells[4] = {};
  std::string_view n(name);
  // Each name owns one static cell, which persists across calls. Any name other than the first
  // three lands in slot 3, which "sort" uses, so a further name needs its own slot and a larger
  // array.
  std::size_t slot = n == "max" ? 0 : n == "min" ? 1 : n == "topk" ? 2 : 3;
  PyObject* type = values_indices_type(&cells[slot], name);
  PyRef values = tensor::promote(fresh(shape, dtype));
  PyRef indices = tensor::promote(fresh(shape, tag::kInt64));
  return objects::return_value(type, {values.get(), indices.get()});
}

PyRef pair(PyRef a, PyRef b) {
  a = tensor::promote(std::move(a));
  b = tensor::promote(std::move(b));
  // PyTuple_Pack takes its own references, so a and b may release theirs on return.
  return PyRef::checked(PyTuple_Pack(2, a.get(), b.get()));
}

// One call of a reduction arm: the key, its arguments, and the input's
// shape, rank and dtype.
struct ReductionCall {
  std::string_view op;
  PyObject* args;
  PyObject* kwargs;
  // Refers to the local tensor of reduction_call, so a ReductionCall must not outlive that
  // function.
  const PyTensorBase& self;
  // A copy owned by the call, which an arm may change in place, as topk does.
  Dims x;
  std::size_t rank;
  Tag t;
};

namespace reduction_arm {

template <bool Max>
PyRef max_min_dim(ReductionCall& c) {
  auto& [op, args, kwargs, self, x, rank, t] = c;
  const char* name = Max ? "max" : "min";
  // Runs before the rank 0 return, so the dim of a scalar input passes through normalise_dim too.
  std::size_t d = normalise_dim(op, required_dim(op, args, kwargs, 1, "dim"), rank);
  bool keepdim = bool_arg(op, args, kwargs, 2, "keepdim").value_or(false);
  // Upstream's meta kernel takes an empty reduced dim (its dense one refuses it).
  if (rank == 0) return values_indices(name, {}, t);
  // With x = [2, 3, 4] and dim 1, the shape is [2, 1, 4] with keepdim and [2, 4] without.
  return values_indices(name, reduced_dims(x, {d}, keepdim), t);
}

// The whole-tensor form (`DimForm` false) takes its dtype second, the
// dimension form after the dimensions and keepdim.
template <bool Mean, bool DimForm>
PyRef sum_mean(ReductionCall& c) {
  auto& [op, args, kwargs, self, x, rank, t] = c;
  constexpr bool mean = Mean;
  if (mean && !is_float_kind(t))
    runtime(std::string("mean(): could not infer output dtype. Input dtype must be either a floating point or "
                        "complex dtype. Got: torch.") + torch_name(t));
  if constexpr (!DimForm) {
    auto dtype = dtype_arg(op, args, kwargs, 1, "dtype");
    // An explicit dtype wins. Otherwise mean keeps the input's dtype and sum follows accumulating,
    // so the sum of an int32 input is an int64 scalar.
    return fresh({}, dtype.value_or(mean ? t : accumulating(t)));
  }
  auto dims = reduce_dims_named(op, args, kwargs, 1, "dim", rank);
  bool keepdim = bool_arg(op, args, kwargs, 2, "keepdim").value_or(false);
  auto list = dims_or_all(dims, rank);
  // A repeated dimension is refused, as the dense reductions refuse it.
  refuse_duplicate_dims(list);
  auto dtype = dtype_arg(op, args, kwargs, 3, "dtype");
  // With x = [2, 3] and no dims, the list is [0, 1], and the shape is [] or, with keepdim, [1, 1].
  return fresh(reduced_dims(x, list, keepdim), dtype.value_or(mean ? t : accumulating(t)));
}

PyRef any(ReductionCall& c) {
  auto& [op, args, kwargs, self, x, rank, t] = c;
  // The result is bool for every input dtype except uint8, which stays uint8.
  return fresh({}, t == tag::kUInt8 ? tag::kUInt8 : tag::kBool);
}

// Keeps the input's dtype. A repeated dim is reported before an empty extent, because the repeat
// check comes first.
PyRef amax(ReductionCall& c) {
  auto& [op, args, kwargs, self, x, rank, t] = c;
  auto dims = reduce_dims_named(op, args, kwargs, 1, "dim", rank);
  bool keepdim = bool_arg(op, args, kwargs, 2, "keepdim").value_or(false);
  bool given = dims && !dims->empty();
  if (given)
    if (auto r = first_repeat(*dims)) runtime("dim " + std::to_string(*r) + " appears multiple times in the list of dims");
  bool empty = std::find(x.begin(), x.end(), 0) != x.end();
  // Upstream's meta kernel words an empty reduced extent its own way.
  if (empty) {
    // A maximum over no elements has no value, so a zero extent is refused only when it is itself
    // reduced. Without dims everything is reduced, so the flag starts true. For x = [0, 3], dim 1
    // passes and gives [0], while dim 0 raises.
    bool zero_reduced = !given;
    for (std::size_t d : given ? *dims : std::vector<std::size_t>{}) zero_reduced = zero_reduced || (d < rank && x[d] == 0);
    if (zero_reduced) runtime("reducing over zero-size dimension for reduction operation without identity");
  }
  auto list = dims_or_all(dims, rank);
  // Hands reduced_dims an ascending list whatever order the caller used: [2, 0] becomes [0, 2].
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return fresh(reduced_dims(x, list, keepdim), t);
}

PyRef argmax(ReductionCall& c) {
  auto& [op, args, kwargs, self, x, rank, t] = c;
  auto dim = dim_arg(op, args, kwargs, 1, "dim");
  bool keepdim = bool_arg(op, args, kwargs, 2, "keepdim").value_or(false);
  if (dim) {
    std::size_t d = normalise_dim(op, *dim, rank);
    // Must come before x[d] is read, since the shape of a scalar has no entries.
    if (rank == 0) return fresh({}, tag::kInt64);
    // Upstream's meta kernel serves argmin too, under argmax's name.
    if (x[d] == 0)
      raise(PyExc_IndexError, "argmax: Expected reduction dim " + std::to_string(d) + " to have non-zero size.");
    // Only the reduced extent has to be non-zero: x = [0, 3] with dim 1 is accepted and gives an
    // empty result of shape [0].
    return fresh(reduced_dims(x, {d}, keepdim), tag::kInt64);
  }
  // Without a dim the search covers the whole tensor, so any zero extent leaves nothing to pick
  // from.
  if (std::find(x.begin(), x.end(), 0) != x.end())
    runtime("argmax: Expected reduction dim to be specified for input.numel() == 0.");
  // With keepdim each dimension stays as size 1, so [2, 3] gives [1, 1]; otherwise the result is a
  // scalar.
  return fresh(keepdim ? Dims(rank, 1) : Dims{}, tag::kInt64);
}

PyRef cumsum(ReductionCall& c) {
  auto& [op, args, kwargs, self, x, rank, t] = c;
  // The normalised value is dropped: a cumulative sum keeps the input's shape, so dim is read only
  // to be checked.
  normalise_dim(op, required_dim(op, args, kwargs, 1, "dim"), rank);
  // Counts one dimension more than the input has, so the rank limit is reached one dimension
  // earlier than in the other reductions.
  refuse_meta_reduction_rank(rank + 1);
  auto dtype = dtype_arg(op, args, kwargs, 2, "dtype");
  return fresh(x, dtype.value_or(accumulating(t)));
}

PyRef norm(ReductionCall& c) {
  auto& [op, args, kwargs, self, x, rank, t] = c;
  if (!is_float_kind(t))
    runtime(std::string("norm(): input dtype should be either floating point or complex. Got ") +
            scalar_type_name(t) + " instead.");
  // The order of the norm affects neither shape nor dtype, so p is read and its value dropped.
  scalar_arg(op, args, kwargs, 1, "p");
  auto dim = shape_arg(op, args, kwargs, 2, "dim");
  bool keepdim = bool_arg(op, args, kwargs, 3, "keepdim").value_or(false);
  // The list has at least one entry even for a scalar, where it is [0]. That entry is dropped
  // further down, before the shape is built.
  std::vector<std::size_t> list = dim.empty() ? all_dims(std::max<std::size_t>(rank, 1)) : normalise_dims(op, dim, rank);
  refuse_meta_reduction_rank(rank);
  // Upstream's meta norm takes a repeated dim where every dim listed has
  // size 1 (its dense one refuses it there too).
  const bool size_one = std::all_of(list.begin(), list.end(), [&](std::size_t d) { return rank == 0 || x[d] == 1; });
  if (!dim.empty() && !size_one) refuse_duplicate_dims(list);
  // A scalar has no dimension to remove, so the placeholder 0 must not reach reduced_dims.
  if (rank == 0) list.clear();
  return fresh(reduced_dims(x, list, keepdim), t);
}

// The default form (`DimForm` false) reduces every dimension.
template <bool DimForm>
PyRef var_mean(ReductionCall& c) {
  auto& [op, args, kwargs, self, x, rank, t] = c;
  if (!is_float_kind(t)) runtime("var_mean only support floating point and complex dtypes");
  // Starts from a reduction over everything. The dimension form replaces the list only when dim is
  // given and not empty.
  std::vector<std::size_t> list = all_dims(rank);
  bool keepdim = false;
  if constexpr (DimForm) {
    auto dim = optional_shape(op, args, kwargs);
    keepdim = bool_arg(op, args, kwargs, 3, "keepdim").value_or(false);
    if (dim && !dim->empty()) {
      list = normalise_dims(op, *dim, rank);
      refuse_duplicate_dims(list);
    }
  }
  Dims out = reduced_dims(x, list, keepdim);
  // Variance and mean share shape and dtype, but they are two separate tensors.
  return pair(fresh(out, t), fresh(out, t));
}

PyRef topk(ReductionCall& c) {
  auto& [op, args, kwargs, self, x, rank, t] = c;
  int64_t k = required_int(op, args, kwargs, 1, "k");
  // The last dimension is the default.
  std::size_t d = normalise_dim(op, dim_arg(op, args, kwargs, 2, "dim").value_or(-1), rank);
  // Neither flag changes the shape; both are read and their values dropped.
  bool_arg(op, args, kwargs, 3, "largest");
  bool_arg(op, args, kwargs, 4, "sorted");
  // A scalar counts as one element, so k may be 0 or 1 for it.
  int64_t size = rank == 0 ? 1 : static_cast<int64_t>(x[d]);
  // Refusing a negative k here keeps the cast to an unsigned extent below from wrapping. k equal
  // to the size is allowed.
  if (k < 0 || k > size) runtime("selected index k out of range");
  // Replaces the extent of the chosen dimension: x = [2, 5] with k = 3 gives [2, 3]. A scalar
  // keeps its empty shape whatever k is.
  if (rank > 0) x[d] = static_cast<std::size_t>(k);
  return values_indices("topk", x, t);
}

// Values and indices both keep the input's shape, so dim and descending are read without affecting
// the result.
PyRef sort(ReductionCall& c) {
  auto& [op, args, kwargs, self, x, rank, t] = c;
  normalise_dim(op, dim_arg(op, args, kwargs, 1, "dim").value_or(-1), rank);
  bool_arg(op, args, kwargs, 2, "descending");
  return values_indices("sort", x, t);
}

}  // namespace reduction_arm

// Whether an arm refuses an input past 64 dims before it reads anything else
// (the reductions), or leaves the input's rank to itself.
enum class RankCheck : bool { Arm, First };

// Reads the input of a reduction arm and hands the call to it.
PyRef reduction_call(std::string_view op, PyObject* args, PyObject* kwargs, PyRef (*arm)(ReductionCall& c),
                     RankCheck check = RankCheck::Arm) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Dims x = shape_of(self);
  std::size_t rank = x.size();
  // Placed ahead of the arm, so an excessive rank is reported before any problem with dim, keepdim
  // or dtype.
  if (check == RankCheck::First) refuse_meta_reduction_rank(rank);
  // The rank is taken before x is moved into the call and stays the input's rank even if the arm
  // edits the shape.
  ReductionCall c{op, args, kwargs, self, std::move(x), rank, ew::tag_of(self)};
  return arm(c);
}

}  // namespace

namespace kernel {

PyRef max_dim(std::string_view op, PyObject* args, PyObject* kwargs) {
  return reduction_call(op, args, kwargs, reduction_arm::max_min_dim<true>);
}
PyRef min_dim(std::string_view op, PyObject* args, PyObject* kwargs) {
  return reduction_call(op, args, kwargs, reduction_arm::max_min_dim<false>);
}
PyRef sum(std::string_view op, PyObject* args, PyObject* kwargs) {
  return reduction_call(op, args, kwargs, reduction_arm::sum_mean<false, false>, RankCheck::First);
}
PyRef sum_dim(std::string_view op, PyObject* args, PyObject* kwargs) {
  return reduction_call(op, args, kwargs, reduction_arm::sum_mean<false, true>, RankCheck::First);
}
PyRef mean(std::string_view op, PyObject* args, PyObject* kwargs) {
  return reduction_call(op, args, kwargs, reduction_arm::sum_mean<true, false>, RankCheck::First);
}
PyRef mean_dim(std::string_view op, PyObject* args, PyObject* kwargs) {
  return reduction_call(op, args, kwargs, reduction_arm::sum_mean<true, true>, RankCheck::First);
}
// The arm of the same name lives in reduction_arm, so the qualified name is needed: plain any
// would mean this function.
PyRef any(std::string_view op, PyObject* args, PyObject* kwargs) {
  return reduction_call(op, args, kwargs, reduction_arm::any, RankCheck::First);
}
PyRef amax(std::string_view op, PyObject* args, PyObject* kwargs) {
  return reduction_call(op, args, kwargs, reduction_arm::amax, RankCheck::First);
}
PyRef argmax(std::string_view op, PyObject* args, PyObject* kwargs) {
  return reduction_call(op, args, kwargs, reduction_arm::argmax);
}
// Uses the default check because the arm applies the rank limit itself, with one dimension added.
PyRef cumsum(std::string_view op, PyObject* args, PyObject* kwargs) {
  return reduction_call(op, args, kwargs, reduction_arm::cumsum);
}
// The arm checks the rank itself, after dim has been read and normalised, so a bad dim is reported
// first.
PyRef norm(std::string_view op, PyObject* args, PyObject* kwargs) {
  return reduction_call(op, args, kwargs, reduction_arm::norm);
}
PyRef var_mean(std::string_view op, PyObject* args, PyObject* kwargs) {
  return reduction_call(op, args, kwargs, reduction_arm::var_mean<false>, RankCheck::First);
}
PyRef var_mean_dim(std::string_view op, PyObject* args, PyObject* kwargs) {
  return reduction_call(op, args, kwargs, reduction_arm::var_mean<true>, RankCheck::First);
}
PyRef topk(std::string_view op, PyObject* args, PyObject* kwargs) {
  return reduction_call(op, args, kwargs, reduction_arm::topk);
}
PyRef sort(std::string_view op, PyObject* args, PyObject* kwargs) {
  return reduction_call(op, args, kwargs, reduction_arm::sort);
}

}  // namespace kernel

}  // namespace torch_c::aten::meta
