// p-norms over a set of dimensions (norm and linalg.vector_norm): argument
// checks here, the engine's per-slot kernels (cpu_backend/vector_norm.hpp) in
// the precision of the result dtype: double for float64, float32 (every step
// rounded) otherwise.
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/reductions/reduce_dims.hpp"
#include "aten/reductions/reduce_support.hpp"
#include "aten/meta/meta.hpp"
#include "ondrel/cpu_backend/reductions/slot_walk.hpp"
#include "ondrel/cpu_backend/reductions/vector_norm.hpp"
#include "ondrel/cpu_backend/support/round_to_precision.hpp"
#include "ondrel/cpu_backend/reductions/slot_walk.hpp"
#include "ondrel/cpu_backend/reductions/vector_norm.hpp"

namespace torch_c::aten::red {
namespace {

using ondrel::Tensor;

// `lone_magnitude`: a slot of one element holds its magnitude (the engine's
// rule), except for a 0-dim input reduced over named dims, whose power is
// formed as upstream forms it.
Tensor norm_pow_walk(std::string_view op, const Tensor& input, Tag result, const std::vector<bool>& reduced,
                     bool keepdim, double p, bool lone_magnitude) {
  // Size 1 stands in for each reduced dimension, so slots is the product of the kept sizes. Sizes
  // {2, 3, 4} reduced over the middle one give keep_shape {2, 1, 4}, 8 slots, and out_shape {2,
  // 4}, or {2, 1, 4} with keepdim. A 0-dim input leaves slots at 1.
  const std::vector<std::size_t>& sizes = input.dims();
  std::vector<std::size_t> out_shape, keep_shape;
  std::size_t slots = 1;
  for (std::size_t d = 0; d < sizes.size(); ++d) {
    keep_shape.push_back(reduced[d] ? 1 : sizes[d]);
    slots *= keep_shape.back();
    if (!reduced[d]) out_shape.push_back(sizes[d]);
    else if (keepdim) out_shape.push_back(1);
  }
  // One double per slot whatever the result dtype, so that every kernel below writes to the same
  // buffer and the narrowing happens once, at the end.
  std::vector<double> values(slots);
  // No elements does not mean no slots: sizes {0, 3} reduced over the first dimension still give
  // 3. Taking this case apart also protects the division v.size() / slots in the other branch,
  // since an input with elements has no size of 0 and so at least one slot.
  if (input.elem_count() == 0) {
    // Every slot empty: what the order makes of a zero sum.
    if (result == tag::kFloat64)
      ondrel::cpu::vector_norm_slots<double, double>(nullptr, 0, sizes, reduced, p, slots, values.data());
    else
      ondrel::cpu::vector_norm_slots<float, float>(nullptr, 0, sizes, reduced, p, slots, values.data());
  } else {
    // Half and 8-bit floats widen exactly into float32.
    Tensor x = host_compute_copy(op, input);
    const ondrel::cpu::NormOrder kind = ondrel::cpu::norm_order(p);
    if (x.dtype() == ondrel::DType::F64) {
      // When the reduced dimensions are the last ones, each slot is one unbroken run: {2, 3, 4}
      // over its last two gives 2 runs of 12. The run kernel returns false when it has not done
      // the work, and the general slot walk then fills the values. The return leaves only the
      // lambda, so the rounding and writing below still happen.
      with_elements<double>(op, x, [&](std::span<const double> v) {
        if (ondrel::cpu::reduced_dims_trailing(reduced) &&
            ondrel::cpu::vector_norm_runs_f64(v.data(), slots, v.size() / slots, p, values.data(), lone_magnitude))
          return;
        ondrel::cpu::vector_norm_slots<double, double>(v.data(), v.size(), sizes, reduced, p, slots, values.data(),
                                                       lone_magnitude);
      });
    } else {
      with_elements<float>(op, x, [&](std::span<const float> v) {
        // The float32 run kernel is tried only for a result other than float64 and an order that
        // is neither Max nor Min; those cases go straight to the slot walk.
        if (result != tag::kFloat64 && kind != ondrel::cpu::NormOrder::Max && kind != ondrel::cpu::NormOrder::Min &&
            ondrel::cpu::reduced_dims_trailing(reduced) &&
            ondrel::cpu::vector_norm_runs_f32(v.data(), slots, v.size() / slots, p, values.data(), lone_magnitude))
          return;
        // The elements stay float32 here even when dtype= asks for float64; only the second type
        // argument follows the result.
        if (result == tag::kFloat64)
          ondrel::cpu::vector_norm_slots<float, double>(v.data(), v.size(), sizes, reduced, p, slots, values.data(),
                                                        lone_magnitude);
        else
          ondrel::cpu::vector_norm_slots<float, float>(v.data(), v.size(), sizes, reduced, p, slots, values.data(),
                                                       lone_magnitude);
      });
    }
  }
  // The values are still doubles at this point, so they are brought to the result dtype's
  // precision before being written.
  ondrel::cpu::round_each(values.data(), values.size(), float_narrower(result));
  Flat out{std::move(values)};
  // A kept dimension of size 0 leaves no slots at all; the list is replaced, while out_shape still
  // carries the 0.
  if (out.size() == 0) out = out.empty_like(1);
  return write_flat(op, std::move(out), std::move(out_shape), input.device(), result);
}

// The order is the argument at position 1. An integer becomes a double, so 3 and 3.0 pick the same
// kernel, and anything that is neither an integer nor a double falls back to 2, the Euclidean
// norm.
double order_arg(std::string_view op, PyObject* args, PyObject* kwargs, std::string_view name) {
  ScalarArg v = scalar_arg(op, args, kwargs, 1, name);
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto* f = std::get_if<double>(&v)) return *f;
  return 2.0;
}

// With `all` every entry starts true and the dims add nothing; otherwise rank 3 with dims {0, 2}
// gives {true, false, true}. The bound on d matters for a 0-dim tensor, whose mask has no entry to
// set.
std::vector<bool> mask_of(std::size_t rank, const std::vector<std::size_t>& dims, bool all) {
  std::vector<bool> m(rank, all);
  for (std::size_t d : dims)
    if (d < rank) m[d] = true;
  return m;
}

// The infinity and negative orders have no identity: an empty reduction is
// refused, the order written as "%g" writes it.
void refuse_empty_extremum(const Tensor& t, double ord, const std::vector<std::size_t>& dims,
                           const std::vector<int64_t>& written, bool all) {
  // Negative infinity is caught by ord < 0. A NaN order fails both comparisons and passes, as does
  // every finite order from 0 up.
  if (!(ord < 0 || ord == INFINITY)) return;
  char name[32];
  std::snprintf(name, sizeof name, "%g", ord);
  // `written` runs parallel to `dims` and holds the numbers as the caller gave them, so a
  // dimension passed as -1 is reported as -1. The rank test keeps a 0-dim tensor, which has no
  // sizes to index, out of the loop.
  if (!all && t.rank() > 0) {
    for (std::size_t i = 0; i < dims.size(); ++i)
      if (t.dims()[dims[i]] == 0)
        raise(PyExc_RuntimeError, std::string("linalg.vector_norm cannot compute the ") + name + " norm on the dimension " +
                                      std::to_string(written[i]) +
                                      "because this dimension is empty and the operation does not have an identity");
  } else if (all && t.elem_count() == 0) {
    raise(PyExc_RuntimeError, std::string("linalg.vector_norm cannot compute the ") + name +
                                  " norm on an empty tensor because the operation does not have an identity");
  }
}

PyRef norm_scalaropt_dim(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag own = tag_of(self);
  if (!is_float_kind(own))
    raise(PyExc_RuntimeError, std::string("norm(): input dtype should be either floating point or complex. Got ") +
                                  scalar_type_name(own) + " instead.");
  double p = order_arg(op, args, kwargs, "p");
  std::vector<int64_t> raw = shape_arg(op, args, kwargs, 2, "dim");
  bool keepdim = bool_arg(op, args, kwargs, 3, "keepdim").value_or(false);
  const Tensor& t = self.tensor();
  // Every dim's range first, then the rank, then a repeat (linalg.vector_norm
  // reads its dims after the rank, and one at a time).
  std::vector<std::size_t> dims;
  for (int64_t d : raw) dims.push_back(normalise_dim(op, d, t.rank()));
  if (!raw.empty() || (!keepdim && t.elem_count() == 1)) refuse_unmaskable_rank(t.rank());
  // Repeats are looked for among the normalised dims, so that two spellings of one dimension, such
  // as 0 and -3 at rank 3, count as a repeat.
  refuse_duplicate_dims(dims);
  // An empty dim list means a reduction over everything, both for this check and for the mask
  // below.
  refuse_empty_extremum(t, p, dims, raw, raw.empty());
  return finish(norm_pow_walk(op, t, own, mask_of(t.rank(), dims, raw.empty()), keepdim, p, t.rank() > 0 || raw.empty()),
                own);
}

PyRef linalg_vector_norm_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag own = tag_of(self);
  if (is_complex(own)) err::raise(tensor::no_real_storage(self.dtype()));
  if (!is_float_kind(own))
    raise(PyExc_RuntimeError, std::string("linalg.vector_norm: Expected a floating point or complex tensor as input. Got ") +
                                  scalar_type_name(own));
  double ord = order_arg(op, args, kwargs, "ord");
  // The dims are read by hand so that an absent or None argument leaves `raw` unset. An empty list
  // sets it to an empty vector, and both end up reducing every dimension.
  PyRef dim_obj = optional(args, kwargs, 2, "dim");
  std::optional<std::vector<int64_t>> raw;
  if (dim_obj && dim_obj.get() != Py_None) {
    // A str is itself a Python sequence, so it is turned away before the list reader sees it.
    if (PyUnicode_Check(dim_obj.get())) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    raw = read_dim_list(dim_obj.get());
  }
  bool keepdim = bool_arg(op, args, kwargs, 3, "keepdim").value_or(false);
  std::optional<Tag> dtype = dtype_arg(op, args, kwargs, 4, "dtype");
  const Tensor& t = self.tensor();
  // An empty input and an order without an identity: each dim in turn, its
  // range and then its emptiness, before the dtype= argument is read.
  const bool all = !raw || raw->empty();
  // Going one dim at a time fixes which error comes first: for sizes {0, 3} with dim (1, 0),
  // dimension 1 passes and dimension 0 is then refused.
  if (t.elem_count() == 0 && (ord < 0 || ord == INFINITY)) {
    if (raw)
      for (int64_t d : *raw) refuse_empty_extremum(t, ord, {normalise_dim(op, d, t.rank())}, {d}, false);
    // For named dims this call has an empty list to go through and does nothing; for a full
    // reduction it raises, as the input is known to be empty.
    refuse_empty_extremum(t, ord, {}, {}, all);
  }
  // The dtype= argument: a float or complex type, complex only for a complex
  // input, and no narrower than the input's; then the dims.
  Tag result = own;
  if (dtype) {
    if (is_complex(*dtype))
      raise(PyExc_RuntimeError,
            std::string("linalg.vector_norm: dtype should be real for real inputs, but got ") + scalar_type_name(*dtype));
    if (!is_float_kind(*dtype))
      raise(PyExc_RuntimeError, std::string("linalg.vector_norm: dtype should be floating point or complex, but got ") +
                                    scalar_type_name(*dtype));
    // A dtype equal to the input's must skip the width test, which refuses equal widths.
    if (*dtype != own) {
      // Ranks of precision, not byte counts. Both 16-bit types have rank 1, so neither converts to
      // the other, while float32 to float64 goes from 2 to 3 and passes. A float type not listed
      // has rank 0: it is refused as a target, but as an input it may widen to any listed type.
      auto width = [](Tag x) {
        switch (x) {
          case tag::kFloat16:
          case tag::kBFloat16: return 1;
          case tag::kFloat32: return 2;
          case tag::kFloat64: return 3;
          default: return 0;
        }
      };
      if (width(*dtype) == 0 || width(*dtype) <= width(own))
        raise(PyExc_RuntimeError, std::string("linalg.vector_norm: the dtype of the input (") + scalar_type_name(own) +
                                      ") should be convertible without narrowing to the specified dtype (" +
                                      scalar_type_name(*dtype) + ")");
    }
    result = *dtype;
  }
  if (!all || (!keepdim && t.elem_count() == 1)) refuse_unmaskable_rank(t.rank());
  std::vector<std::size_t> dims = raw ? unrepeated_dims(op, *raw, t.rank()) : std::vector<std::size_t>{};
  // `result` both selects the kernel's precision and tags the returned tensor, so the two must
  // stay the same value.
  return finish(norm_pow_walk(op, t, result, mask_of(t.rank(), dims, all), keepdim, ord, t.rank() > 0 || all), result);
}

}  // namespace

std::span<const OpRow> vector_norm_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.norm.ScalarOpt_dim", .fn = norm_scalaropt_dim,
        .meta = MetaStride::Kernel, .float8 = "norm_cpu", .readback = HostReadback::Refused,
        .readback_dtypes = "float32, float16, bfloat16, float64", .meta_kernel = meta::kernel::norm},
      {.key = "aten.linalg_vector_norm.default", .fn = linalg_vector_norm_default,
        .float8 = "norm_cpu", .readback = HostReadback::Refused,
        .readback_dtypes = "float32, float16, bfloat16, float64"},
  };
  // The returned span points into the table, which is static and so outlives the call.
  return kRows;
}

}  // namespace torch_c::aten::red
