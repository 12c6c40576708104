// amax, max/min over everything or along one dimension, argmax.
#include "aten/reductions/reduce_extrema.hpp"

#include "ondrel/cpu_backend/reductions/lane_extrema.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/reductions/reduce_dims.hpp"
#include "aten/reductions/reduce_support.hpp"
#include "tensor/reduced.hpp"
#include "ondrel/cpu_backend/reductions/keepdim_max.hpp"
#include "tensor/tensor_util.hpp"
#include "aten/meta/meta.hpp"
#include "objects/return_types.hpp"

namespace torch_c::aten {

using ondrel::DType;
using ondrel::Result;
using ondrel::Tensor;

namespace {

// The index is not checked, so dim must be below the rank; 0-dim inputs have to be reshaped before
// they come this way.
std::vector<std::size_t> kept_shape(const Tensor& t, std::size_t dim) {
  std::vector<std::size_t> s = t.dims();
  s[dim] = 1;
  return s;
}

// The CPU kernel over a contiguous copy (half and 8-bit floats in float32).
Result<LaneExtrema> host_extrema(const Tensor& t, std::size_t dim, bool minimum, bool want_indices) {
  // The original dtype is remembered so that the values can be converted back to it after a
  // float32 run. An extremum is one of the inputs, so the detour does not change its value.
  DType own = t.dtype();
  Tensor x = t;
  if (red::is_half(own) || own == DType::F8E4M3) {
    Result<Tensor> w = reduced::to_dtype(t, DType::F32);
    if (!w.ok()) return std::move(w).error();
    x = std::move(w).value();
  }
  // The kernel walks a raw pointer by lane counts alone, so the elements must lie in row-major
  // order without gaps.
  Result<Tensor> c = x.contiguous();
  if (!c.ok()) return std::move(c).error();
  x = std::move(c).value();
  red::Lanes l = red::lanes_of(x.dims(), dim);
  std::vector<std::size_t> shape = kept_shape(x, dim);
  // One position per lane: shape [2, 3, 4] along dimension 1 has 8 lanes, matching the kept shape
  // [2, 1, 4].
  std::vector<int64_t> idx(l.outer * l.inner);
  // Starts out as the error for a dtype the visitor does not serve. It is replaced only when the
  // kernel runs, so the check below covers both an unserved dtype and a failed tensor creation.
  Result<Tensor> values = ondrel::Error::msg("torch._C shim: no extremum kernel for this ondrel dtype");
  bool served = red::visit_numeric(x.dtype(), [&](auto zero) {
    using T = decltype(zero);
    ondrel::HostVec<T> vals(l.outer * l.inner);
    red::with_elements<T>("extrema", x, [&](std::span<const T> s) {
      ondrel::cpu::lane_extrema<T>(s.data(), l.outer, l.n, l.inner, minimum, vals.data(), idx.data());
    });
    values = Tensor::from_vec_impl(std::move(vals), ondrel::Shape(shape), ondrel::Device::cpu(), false);
  });
  if (!served || !values.ok()) return std::move(values).error();
  Tensor v = std::move(values).value();
  if (v.dtype() != own) {
    Result<Tensor> n = reduced::to_dtype(v, own);
    if (!n.ok()) return std::move(n).error();
    v = std::move(n).value();
  }
  // Without indices, the values stand in for them (never read).
  Tensor i = v;
  // The kernel fills the positions either way; this flag only decides whether they are wrapped in
  // a tensor.
  if (want_indices) {
    Result<Tensor> ir = Tensor::from_vec(std::move(idx), ondrel::Shape(shape), ondrel::Device::cpu());
    if (!ir.ok()) return std::move(ir).error();
    i = std::move(ir).value();
  }
  return LaneExtrema{std::move(v), std::move(i)};
}

// The positions by engine operations (devices without the host kernel).
Tensor engine_first_index(std::string_view op, const Tensor& t, std::size_t dim, Tag dtype, bool minimum) {
  using red::ok;
  // The position is found in steps: reduce to the extremum, mark the elements equal to it, then
  // take the ArgMax of the marks. For the lane 4, 7, 7 the maximum is 7, the marks are 0, 1, 1 and
  // the position is 1. This relies on ArgMax returning the first of several equal values.
  Tensor x = t.dtype() == DType::I8 ? ok(op, t.to_dtype(DType::I64)) : t;
  Tensor m = ok(op, x.reduce_impl(dim, true, minimum ? ondrel::ReduceOp::Min : ondrel::ReduceOp::Max));
  Tensor equal = ok(op, x.broadcast_eq(m));
  Tensor first_equal = ok(op, ok(op, equal.reduce_impl(dim, true, ondrel::ReduceOp::ArgMax)).to_dtype(DType::I64));
  // Integer dtypes hold no NaN, so the equality search is the whole answer for them.
  if (!is_float_kind(dtype)) return first_equal;
  // NaN is the only value unequal to itself, so this marks exactly the NaN elements. An equality
  // search cannot find them, since NaN does not equal the extremum either.
  Tensor nan_mask = ok(op, x.cmp(x, ondrel::ComparisonOp::NotEqual));
  Tensor any_nan = ok(op, nan_mask.reduce_impl(dim, true, ondrel::ReduceOp::Max));
  Tensor first_nan = ok(op, ok(op, nan_mask.reduce_impl(dim, true, ondrel::ReduceOp::ArgMax)).to_dtype(DType::I64));
  // A lane with a NaN reports the position of its first one, whatever the extremum: 1, NaN, 5
  // gives 1.
  return ok(op, any_nan.where_cond(first_nan, first_equal));
}

Tensor engine_gather_at(std::string_view op, const Tensor& t, const Tensor& idx, std::size_t dim) {
  using red::ok;
  // 8-bit integers are gathered as I64 and converted back, which loses nothing because I64 covers
  // both ranges.
  DType d = t.dtype();
  if (d == DType::U8 || d == DType::I8)
    return ok(op, ok(op, ok(op, t.to_dtype(DType::I64)).gather(idx, dim)).to_dtype(d));
  return ok(op, t.gather(idx, dim));
}

}  // namespace

Result<Tensor> amax_keepdim(const Tensor& t, std::size_t dim) { return ondrel::cpu::amax_keepdim(t, dim); }

// Metal tensors use the engine's reduction, other devices the CPU kernel. The reduced dimension
// stays at size 1 on both routes, which amax_default relies on when it reduces several in turn.
Tensor amax_keepdim_anywhere(std::string_view op, const Tensor& t, std::size_t dim) {
  if (t.device().is_metal()) return red::ok(op, t.reduce_impl(dim, true, ondrel::ReduceOp::Max));
  return red::ok(op, amax_keepdim(t, dim));
}

// Gives the extremum of each lane along dim and its position, both with that dimension kept at
// size 1. The tensor needs at least one dimension; callers with a 0-dim input reshape it first.
LaneExtrema lane_extrema(std::string_view op, const Tensor& t, std::size_t dim, Tag dtype, bool minimum) {
  using red::ok;
  std::vector<std::size_t> kept = kept_shape(t, dim);
  if (t.elem_count() == 0) {
    // The result of this reduction is dropped, as only its failure matters. The operators below
    // refuse a reduced size of 0 before they call. When another dimension is the empty one, as in
    // [0, 3] along dimension 1, the kept shape [0, 1] has no elements either and zeros of that
    // shape are the full answer.
    if (t.dims()[dim] == 0) ok(op, t.reduce_impl(dim, true, minimum ? ondrel::ReduceOp::Min : ondrel::ReduceOp::Max));
    Tensor idx = ok(op, Tensor::zeros_impl(ondrel::Shape(kept), DType::I64, t.device(), false));
    return {ok(op, Tensor::zeros_impl(ondrel::Shape(kept), t.dtype(), t.device(), false)), idx};
  }
  if (t.device().is_cpu()) return ok(op, host_extrema(t, dim, minimum, true));
  Tensor idx = engine_first_index(op, t, dim, dtype, minimum);
  // The values are looked up at the positions found, so the two agree, including in lanes where
  // the position is that of a NaN.
  return {engine_gather_at(op, t, idx, dim), idx};
}

// The caller owns the cell. The type is created on first use and then reused, so repeated calls
// return objects of the same type.
PyObject* values_indices_type(PyObject** cell, const char* name) {
  if (!*cell) *cell = objects::return_type(name, {"values", "indices"});
  return *cell;
}

namespace red {
namespace {

// The values also index the cached result types in extremum_dim, so they must stay 0 and 1.
enum : uint32_t { kMax = 0, kMin = 1 };

// Checks the dimension list, then reduces one dimension after another with keepdim and squeezes
// them together at the end.
PyRef amax_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& t = self.tensor();
  const std::size_t rank = t.rank();
  if (t.elem_count() == 0 && rank > 0) {
    // Each dimension, in the order given, is checked for range and then for
    // size before the list is checked for repeats, as upstream does.
    PyRef given = optional(args, kwargs, 1, "dim");
    // Checking sizes before repeats decides which error is seen: shape [0] with dims (0, 0)
    // reports the zero size, not the duplicate.
    if (given && given.get() != Py_None)
      for (int64_t raw : read_dim_list(given.get())) {
        const std::size_t d = normalise_dim(op, raw, rank);
        if (t.dims()[d] == 0)
          raise(PyExc_IndexError, "amax(): Expected reduction dim " + std::to_string(d) + " to have non-zero size.");
      }
  }
  std::optional<std::vector<std::size_t>> given = reduce_dims_named(op, args, kwargs, 1, "dim", rank);
  bool keepdim = bool_arg(op, args, kwargs, 2, "keepdim").value_or(false);
  // None, a missing argument and an empty list all mean every dimension. For a 0-dim tensor the
  // list then stays empty.
  bool all = !given || given->empty();
  // The rank limit applies only when dimensions were given; reducing over everything is not
  // limited here.
  if (!all) refuse_unmaskable_rank(rank);
  std::vector<std::size_t> dims;
  if (all) {
    if (rank > 0) {
      dims.resize(rank);
      std::iota(dims.begin(), dims.end(), std::size_t{0});
    }
  } else {
    dims = *given;
  }
  refuse_duplicate_dims(dims);
  if (t.elem_count() == 0) {
    if (all)
      raise(PyExc_RuntimeError,
            "amax(): Expected reduction dim to be specified for input.numel() == 0. Specify the reduction dim with "
            "the 'dim' argument.");
    for (std::size_t d : dims)
      if (rank > 0 && t.dims()[d] == 0)
        raise(PyExc_IndexError, "amax(): Expected reduction dim " + std::to_string(d) + " to have non-zero size.");
  }
  // The kernel, which has no wide unsigned dtype, runs on elements only.
  if (t.elem_count() > 0) ew::refuse_wide_unsigned("max_values_cpu", tag_of(self));
  // A 0-dim tensor is its own maximum, so a copy of it is the result and keepdim changes nothing.
  if (rank == 0) return finish(ok(op, tensor::fresh_copy(t)), tag_of(self));
  std::sort(dims.begin(), dims.end());
  Tensor r = t;
  // Each pass leaves its dimension at size 1, so the remaining indices stay valid. Shape [2, 3, 4]
  // over 0 and 2 goes to [1, 3, 4], then [1, 3, 1], and becomes [3] only in the squeeze that
  // follows.
  for (std::size_t d : dims) r = amax_keepdim_anywhere(op, r, d);
  if (!keepdim) r = squeeze_desc(op, r, dims);
  return finish(std::move(r), tag_of(self));
}

// Handles max and min over the whole tensor, told apart by sel. The input is flattened to a single
// lane, so the same lane code serves here, and the one value left is reshaped to a 0-dim result.
PyRef extremum_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& t = self.tensor();
  if (t.elem_count() == 0)
    raise(PyExc_RuntimeError, std::string(sel == kMin ? "min" : "max") +
                                  "(): Expected reduction dim to be specified for input.numel() == 0. Specify the reduction dim with "
                                  "the 'dim' argument.");
  ew::refuse_wide_unsigned(sel == kMin ? "min_all" : "max_all", tag_of(self));
  Tensor flat = ok(op, ok(op, t.flatten_all()).contiguous());
  LaneExtrema e = lane_extrema(op, flat, 0, tag_of(self), sel == kMin);
  return finish(ok(op, e.values.reshape(ondrel::Shape())), tag_of(self));
}

// The input seen with at least one dimension: a 0-dim tensor as [1].
Tensor at_least_1d(std::string_view op, const Tensor& t) {
  return t.rank() == 0 ? ok(op, t.reshape(ondrel::Shape(std::vector<std::size_t>{1}))) : t;
}

PyRef extremum_dim(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  // One cached result type per operator, indexed by sel and kept across calls.
  static PyObject* cells[2] = {nullptr, nullptr};
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::optional<int64_t> dim = dim_arg(op, args, kwargs, 1, "dim");
  if (!dim) throw missing(op, "dim");
  const std::string name = sel == kMin ? "min" : "max";
  std::size_t d = normalise_dim(op, *dim, self.dims().size());
  refuse_unmaskable_rank(self.dims().size());
  bool keepdim = bool_arg(op, args, kwargs, 2, "keepdim").value_or(false);
  // A 0-dim tensor has no size to look up, so the emptiness test must come first. Its dim still
  // normalises to 0, which fits the [1] shape it is given below.
  if (!self.dims().empty() && self.dims()[d] == 0)
    raise(PyExc_IndexError, name + "(): Expected reduction dim " + std::to_string(d) + " to have non-zero size.");
  if (is_complex(tag_of(self))) raise(PyExc_RuntimeError, name + "(): does not support complex input");
  const Tensor& t = self.tensor();
  // A zero-dimensional or empty input needs no kernel.
  if (t.rank() > 0 && t.elem_count() > 0) ew::refuse_wide_unsigned(sel == kMin ? "min_cpu" : "max_cpu", tag_of(self));
  LaneExtrema e = lane_extrema(op, at_least_1d(op, t), d, tag_of(self), sel == kMin);
  // The dimension added to a 0-dim input is removed even with keepdim, so values and indices come
  // back 0-dim.
  if (!keepdim || t.rank() == 0) {
    e.values = ok(op, e.values.squeeze(d));
    e.indices = ok(op, e.indices.squeeze(d));
  }
  PyObject* type = values_indices_type(&cells[sel], sel == kMin ? "min" : "max");
  PyRef values = tensor::promote(finish(std::move(e.values), tag_of(self)));
  PyRef indices = tensor::promote(finish(std::move(e.indices), tag::kInt64));
  return objects::return_value(type, {values.get(), indices.get()});
}

// With a dim it returns one position per lane; without one, a single position in the flattened
// tensor.
PyRef argmax_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::optional<int64_t> dim = dim_arg(op, args, kwargs, 1, "dim");
  bool keepdim = bool_arg(op, args, kwargs, 2, "keepdim").value_or(false);
  if (tag_of(self) == tag::kBool) raise(PyExc_RuntimeError, "argmax(): does not support bool input");
  if (is_complex(tag_of(self))) raise(PyExc_RuntimeError, "argmax(): does not support complex input");
  const Tensor& t = self.tensor();
  if (dim) {
    std::size_t d = normalise_dim(op, *dim, t.rank());
    refuse_unmaskable_rank(t.rank());
    if (t.rank() > 0 && t.dims()[d] == 0)
      raise(PyExc_IndexError, "argmax(): Expected reduction dim " + std::to_string(d) + " to have non-zero size.");
    // Along a single element upstream answers without its kernel, which
    // has no wide unsigned form.
    if (t.elem_count() > 0 && !(t.rank() > 0 && t.dims()[d] == 1)) ew::refuse_wide_unsigned("argmax_cpu", tag_of(self));
    LaneExtrema e = lane_extrema(op, at_least_1d(op, t), d, tag_of(self), false);
    // keepdim has no effect on a 0-dim input, whose added dimension is squeezed away again.
    Tensor idx = keepdim && t.rank() > 0 ? e.indices : ok(op, e.indices.squeeze(d));
    return finish(std::move(idx), tag::kInt64);
  }
  if (t.elem_count() == 0)
    raise(PyExc_IndexError, "argmax(): Expected reduction dim to be specified for input.numel() == 0.");
  ew::refuse_wide_unsigned("argmax_cpu", tag_of(self));
  // The position counts elements in row-major order: in shape [2, 3], row 1 and column 0 give 3.
  Tensor flat = ok(op, ok(op, t.flatten_all()).contiguous());
  LaneExtrema e = lane_extrema(op, flat, 0, tag_of(self), false);
  // The single position is reshaped to one dimension of size 1 per input dimension with keepdim,
  // [2, 3] giving [1, 1], and to a 0-dim tensor otherwise.
  std::vector<std::size_t> shape = keepdim ? std::vector<std::size_t>(t.rank(), 1) : std::vector<std::size_t>{};
  return finish(ok(op, e.indices.reshape(ondrel::Shape(shape))), tag::kInt64);
}

}  // namespace

std::span<const OpRow> extrema_rows() {
  // The max and min rows share their functions and differ in sel, which amax and argmax ignore.
  // The table is static, so the span outlives the call.
  static constexpr OpRow kRows[] = {
      {.key = "aten.amax.default", .fn = amax_default, .meta = MetaStride::Kernel, .float8 = "max_values_cpu", .meta_kernel = meta::kernel::amax},
      {.key = "aten.max.default", .fn = extremum_default, .sel = kMax, .float8 = "max_all", .grad_fn = "MaxBackward1"},
      {.key = "aten.min.default", .fn = extremum_default, .sel = kMin, .float8 = "min_all", .grad_fn = "MinBackward1"},
      {.key = "aten.max.dim", .fn = extremum_dim, .sel = kMax, .meta = MetaStride::Kernel, .float8 = "max_cpu", .meta_kernel = meta::kernel::max_dim},
      {.key = "aten.min.dim", .fn = extremum_dim, .sel = kMin, .meta = MetaStride::Kernel, .float8 = "min_cpu", .meta_kernel = meta::kernel::min_dim},
      {.key = "aten.argmax.default", .fn = argmax_default, .meta = MetaStride::Kernel, .float8 = "argmax_cpu", .meta_kernel = meta::kernel::argmax},
  };
  return kRows;
}

}  // namespace red
}  // namespace torch_c::aten
