// Meta kernels of the matrix products, convolution, attention, layer
// normalisation, embedding and the common reductions.
#include <algorithm>
#include <string>

#include "aten/binding.hpp"
#include "aten/elementwise.hpp"
#include "aten/meta.hpp"
#include "aten/promotion.hpp"
#include "aten/promotion_rules.hpp"

namespace torch_c::aten::meta {
namespace {

using tensor::PyTensorBase;

// Works out the shape and dtype an operator's result would have, and for attention its strides
// too, from the operands' shapes and dtypes without reading an element. Two exported functions
// forward to two chains of tests on the operator's full name. A matching arm reads its arguments
// by position and name, raises RuntimeError on sizes it rejects, and builds its results with fresh
// or fresh_strided. When no arm matches, the caller gets an empty PyRef with no error raised here,
// so it must test for that before using the result.
[[noreturn]] void runtime(const std::string& m) { raise(PyExc_RuntimeError, m); }

// Joins the sizes with x and no brackets, so {2, 3} reads 2x3, the form the shape mismatch
// messages use.
std::string sizes_text(const Dims& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) out += (i ? "x" : "") + std::to_string(s[i]);
  return out;
}

// Matrix products do not promote: differing dtypes raise, and the shared one becomes the result's
// dtype.
Tag same_dtype(std::string_view op, const PyTensorBase& a, const PyTensorBase& b) {
  Tag x = ew::tag_of(a), y = ew::tag_of(b);
  if (x != y)
    runtime(std::string("expected m1 and m2 to have the same dtype, but got: ") + c10_name(x) + " != " +
            c10_name(y));
  return x;
}

PyRef products(std::string_view op, PyObject* args, PyObject* kwargs) {
  if (op == "aten.mm.default" || op == "aten.bmm.default" || op == "aten.addmm.default") {
    bool add = op == "aten.addmm.default";
    // addmm carries its added tensor at position 0, which shifts both matrices one place along.
    auto a = tensor_arg(op, args, kwargs, add ? 1 : 0, add ? "mat1" : "self");
    auto b = tensor_arg(op, args, kwargs, add ? 2 : 1, add ? "mat2" : "mat2");
    Dims x = shape_of(a), y = shape_of(b);
    std::size_t rank = op == "aten.bmm.default" ? 3 : 2;
    if (x.size() != rank || y.size() != rank)
      runtime(std::string(rank == 3 ? "batch1" : "self") + " must be a " + std::to_string(rank) + "D tensor");
    // The batch sizes of bmm must be equal; unlike matmul's leading dimensions they do not
    // broadcast, so 1 against 4 is refused.
    if (x[rank - 1] != y[rank - 2] || (rank == 3 && x[0] != y[0]))
      runtime("mat1 and mat2 shapes cannot be multiplied (" + sizes_text({x[rank - 2], x[rank - 1]}) + " and " +
              sizes_text({y[rank - 2], y[rank - 1]}) + ")");
    Tag dtype = same_dtype(op, a, b);
    Dims out = rank == 3 ? Dims{x[0], x[1], y[2]} : Dims{x[0], y[1]};
    if (add) broadcast_shape(op, shape_of(tensor_arg(op, args, kwargs, 0, "self")), out);
    return fresh(out, dtype);
  }
  if (op == "aten.matmul.default") {
    auto a = tensor_arg(op, args, kwargs, 0, "self");
    auto b = tensor_arg(op, args, kwargs, 1, "other");
    Dims x = shape_of(a), y = shape_of(b);
    if (x.empty() || y.empty())
      runtime("both arguments to matmul need to be at least 1D, but they are " + std::to_string(x.size()) + "D and " +
              std::to_string(y.size()) + "D");
    Tag dtype = same_dtype(op, a, b);
    // These flags record which operands were vectors before the padding below, since the padded
    // shapes no longer show it.
    bool xv = x.size() == 1, yv = y.size() == 1;
    // A vector on the left becomes a one-row matrix and one on the right a one-column matrix, so a
    // single inner-size test covers every rank. It also guarantees two dimensions for the indexing
    // and iterator arithmetic that follow.
    if (xv) x.insert(x.begin(), 1);
    if (yv) y.push_back(1);
    if (x.back() != y[y.size() - 2])
      runtime("mat1 and mat2 shapes cannot be multiplied (" + sizes_text({x[x.size() - 2], x.back()}) + " and " +
              sizes_text({y[y.size() - 2], y.back()}) + ")");
    Dims bx(x.begin(), x.end() - 2), by(y.begin(), y.end() - 2);
    Dims out = broadcast_shape(op, bx, by);
    // The padded dimension is left out of the result. For (3) by (2, 3, 4) the batch part is (2),
    // the row size is skipped and 4 is appended, giving (2, 4); two vectors give a 0-D result.
    if (!xv) out.push_back(x[x.size() - 2]);
    if (!yv) out.push_back(y.back());
    return fresh(out, dtype);
  }
  if (op == "aten.convolution.default") {
    auto input = tensor_arg(op, args, kwargs, 0, "input");
    auto weight = tensor_arg(op, args, kwargs, 1, "weight");
    Dims x = shape_of(input), w = shape_of(weight);
    auto stride = shape_arg(op, args, kwargs, 3, "stride");
    auto padding = shape_arg(op, args, kwargs, 4, "padding");
    auto dilation = shape_arg(op, args, kwargs, 5, "dilation");
    bool transposed = bool_arg(op, args, kwargs, 6, "transposed").value_or(false);
    auto out_pad = shape_arg(op, args, kwargs, 7, "output_padding");
    int64_t groups = int_arg(op, args, kwargs, 8, "groups").value_or(1);
    if (x.size() < 3 || w.size() != x.size())
      runtime("Expected " + std::to_string(w.size()) + "D (unbatched) or " + std::to_string(w.size() + 1) +
              "D (batched) input to conv, but got input of size: " + bracketed(x));
    std::size_t spatial = x.size() - 2;
    // An empty list yields the default, and an index past the end repeats the last value, so a
    // one-element stride serves every spatial axis.
    auto at = [&](const std::vector<int64_t>& v, std::size_t i, int64_t dflt) {
      return v.empty() ? dflt : v[std::min(i, v.size() - 1)];
    };
    // Must come before the cast to size_t below, where a negative count would turn into a huge
    // channel number.
    if (groups < 1) runtime("non-positive groups is not supported");
    // A forward weight holds the output channels in dimension 0. A transposed one holds them per
    // group in dimension 1, so w[1] = 8 with 2 groups gives 16.
    Dims out{x[0], transposed ? w[1] * static_cast<std::size_t>(groups) : w[0]};
    for (std::size_t i = 0; i < spatial; ++i) {
      int64_t in = static_cast<int64_t>(x[2 + i]), k = static_cast<int64_t>(w[2 + i]);
      int64_t s = at(stride, i, 1), p = at(padding, i, 0), d = at(dilation, i, 1);
      // With kernel 3, stride 2, padding 1 and dilation 1, a forward input of 32 gives (32 + 2 - 2
      // - 1) / 2 + 1 = 16. Transposed with output padding 1, 16 gives 30 - 2 + 2 + 1 + 1 = 32.
      int64_t o = transposed ? (in - 1) * s - 2 * p + d * (k - 1) + at(out_pad, i, 0) + 1
                             : (in + 2 * p - d * (k - 1) - 1) / s + 1;
      // The size alone cannot reveal an oversized kernel: integer division truncates toward zero,
      // so a numerator of -1 with stride 2 would still give 1.
      if (!transposed && in + 2 * p < d * (k - 1) + 1)
        runtime("Calculated padded input size per channel: (" + std::to_string(in + 2 * p) +
                "). Kernel size: (" + std::to_string(d * (k - 1) + 1) +
                "). Kernel size can't be greater than actual input size");
      // Clamping first keeps a negative transposed size from wrapping to a huge value in the cast.
      out.push_back(static_cast<std::size_t>(std::max<int64_t>(o, 0)));
    }
    return fresh(out, ew::tag_of(input));
  }
  if (op == "aten.native_layer_norm.default") {
    auto input = tensor_arg(op, args, kwargs, 0, "input");
    auto normalized = shape_arg(op, args, kwargs, 1, "normalized_shape");
    Dims x = shape_of(input);
    if (normalized.size() > x.size())
      runtime("Given normalized_shape=" + python_list(normalized) + ", expected input with shape [*" + "]");
    Dims stats(x.begin(), x.end());
    // The statistics keep the leading sizes and hold 1 in each normalised trailing dimension:
    // input (2, 5, 8) with normalized_shape [8] gives (2, 5, 1).
    for (std::size_t i = x.size() - normalized.size(); i < x.size(); ++i) stats[i] = 1;
    Tag dtype = ew::tag_of(input);
    PyRef out = fresh(x, dtype);
    PyRef mean = fresh(stats, dtype), rstd = fresh(stats, dtype);
    // PyTuple_Pack takes its own references, so the temporaries may release theirs when the
    // statement ends.
    return PyRef::checked(PyTuple_Pack(3, tensor::promote(out).get(), tensor::promote(mean).get(),
                                       tensor::promote(rstd).get()));
  }
  if (op == "aten._scaled_dot_product_flash_attention_for_cpu.default") {
    auto q = tensor_arg(op, args, kwargs, 0, "query");
    auto v = tensor_arg(op, args, kwargs, 2, "value");
    Dims qs = shape_of(q), vs = shape_of(v);
    if (qs.size() != 4 || vs.size() != 4) runtime("scaled_dot_product_attention: expected 4-D query, key and value");
    Dims out{qs[0], qs[1], qs[2], vs[3]};
    // Upstream lays the output out as (batch, length, heads, dim) transposed back.
    Dims stride{qs[2] * qs[1] * vs[3], vs[3], qs[1] * vs[3], 1};
    PyRef o = fresh_strided(out, stride, ew::tag_of(q));
    // The second result has the same swap, with shape (batch, heads, length) over memory ordered
    // batch, length, heads. It is float32 whatever the query's dtype.
    PyRef lse = fresh_strided({qs[0], qs[1], qs[2]}, {qs[1] * qs[2], 1, qs[1]}, tag::kFloat32);
    return PyRef::checked(PyTuple_Pack(2, tensor::promote(o).get(), tensor::promote(lse).get()));
  }
  if (op == "aten.embedding.default") {
    auto weight = tensor_arg(op, args, kwargs, 0, "weight");
    auto indices = tensor_arg(op, args, kwargs, 1, "indices");
    Tag it = ew::tag_of(indices);
    if (it != tag::kInt64 && it != tag::kInt32)
      runtime(std::string("Expected tensor for argument #1 'indices' to have one of the following scalar types: "
                          "Long, Int; but got torch.") + scalar_type_name(it) + " instead (while checking arguments for embedding)");
    Dims w = shape_of(weight);
    if (w.size() != 2) runtime("'weight' must be 2-D");
    Dims out = shape_of(indices);
    // Each index is replaced by a weight row: indices (2, 5) with weight (10, 4) give (2, 5, 4).
    // Only the indices' dtype is checked, not their values.
    out.push_back(w[1]);
    return fresh(out, ew::tag_of(weight));
  }
  return PyRef();
}

// Reductions over an optional dim list with keepdim.
PyRef reductions(std::string_view op, PyObject* args, PyObject* kwargs) {
  bool sum = op.starts_with("aten.sum."), mean = op.starts_with("aten.mean."), amax = op == "aten.amax.default",
       argmax = op == "aten.argmax.default", any = op == "aten.any.default";
  if (!(sum || mean || amax || argmax || any)) return PyRef();
  auto self = tensor_arg(op, args, kwargs, 0, "self");
  Dims x = shape_of(self);
  Tag t = ew::tag_of(self);
  std::vector<std::size_t> dims;
  bool keepdim = false;
  // The default overloads of sum, mean and any take no dim and reduce everything, whereas amax and
  // argmax have a dim argument in theirs.
  bool all = op.ends_with(".default") && !amax && !argmax;
  if (argmax) {
    auto d = dim_arg(op, args, kwargs, 1, "dim");
    keepdim = bool_arg(op, args, kwargs, 2, "keepdim").value_or(false);
    if (d) dims.push_back(normalise_dim(op, *d, x.size()));
    else all = true;
  } else if (!all) {
    PyRef d = optional(args, kwargs, 1, "dim");
    if (d && d.get() != Py_None) {
      dims = normalise_dims(op, shape_arg(op, args, kwargs, 1, "dim"), x.size());
    }
    // None and an empty dim list both mean a full reduction.
    if (dims.empty()) all = true;
    keepdim = bool_arg(op, args, kwargs, 2, "keepdim").value_or(false);
  }
  Tag dtype = t;
  if (sum) {
    // Bool and integer inputs sum to int64, while floating and complex ones keep their dtype.
    dtype = (t == tag::kBool || (!is_float_kind(t) && t != tag::kComplex64 && t != tag::kComplex128 &&
                                 t != tag::kComplex32)) ? tag::kInt64 : t;
    auto explicit_dtype = dtype_arg(op, args, kwargs, all ? 1 : 3, "dtype");
    if (explicit_dtype) dtype = *explicit_dtype;
  } else if (mean) {
    auto explicit_dtype = dtype_arg(op, args, kwargs, all ? 1 : 3, "dtype");
    dtype = explicit_dtype.value_or(t);
    // Tested after any requested dtype is applied, so an integer input passes when a floating
    // dtype is asked for.
    if (!is_float_kind(dtype) && dtype != tag::kComplex64 && dtype != tag::kComplex128)
      runtime(std::string("mean(): could not infer output dtype. Input dtype must be either a floating point or "
                          "complex dtype. Got: ") + scalar_type_name(dtype));
  } else if (argmax) {
    dtype = tag::kInt64;
  } else if (any) {
    // uint8 input keeps uint8; every other dtype gives bool.
    dtype = t == tag::kUInt8 ? tag::kUInt8 : tag::kBool;
  }
  Dims out;
  if (all && !keepdim) return fresh(out, dtype);
  for (std::size_t i = 0; i < x.size(); ++i) {
    // A reduced dimension is dropped, or kept as 1 under keepdim: (2, 3, 4) over dimension 1 gives
    // (2, 4) or (2, 1, 4).
    bool reduced = all || std::find(dims.begin(), dims.end(), i) != dims.end();
    if (!reduced) out.push_back(x[i]);
    else if (keepdim) out.push_back(1);
  }
  return fresh(out, dtype);
}

}  // namespace

PyRef product_arms(std::string_view op, PyObject* args, PyObject* kwargs) { return products(op, args, kwargs); }
PyRef reduction_arms(std::string_view op, PyObject* args, PyObject* kwargs) { return reductions(op, args, kwargs); }

}  // namespace torch_c::aten::meta
