// Meta kernels of the matrix products, convolution, layer normalisation,
// the weight-norm interface and the CPU flash-attention entry.
#include <algorithm>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/meta/meta.hpp"
#include "aten/reductions/norm_params.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/reductions/reduce_dims.hpp"
#include "python/err.hpp"
#include "tensor/strides.hpp"

namespace torch_c::aten::meta {
namespace {

using tensor::PyTensorBase;

// Both shapes need at least two entries, because size() - 2 is unsigned and would wrap on a
// shorter one. The callers below check ranks before they compare extents.
[[noreturn]] void mm_shape_refusal(const Dims& a, const Dims& b) {
  auto last2 = [](const Dims& s) {
    return std::to_string(s[s.size() - 2]) + "x" + std::to_string(s.back());
  };
  runtime("mat1 and mat2 shapes cannot be multiplied (" + last2(a) + " and " + last2(b) + ")");
}

// After this returns, both shapes have exactly rank entries, so the fixed indices used by the mm,
// bmm and addmm branches are in range.
void need_ranks(std::string_view op, const Dims& a, const Dims& b, std::size_t rank, const std::string& what) {
  if (a.size() != rank || b.size() != rank)
    runtime(std::string(op) + ": " + what + std::to_string(a.size()) + "D and " + std::to_string(b.size()) + "D");
}

PyRef tuple_of(std::initializer_list<PyRef> items) {
  PyRef t = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  // PyTuple_SetItem takes over the reference it is given, so release() hands over ownership;
  // keeping it in the PyRef as well would drop the reference twice.
  for (const PyRef& item : items) PyTuple_SetItem(t.get(), i++, tensor::promote(item).release());
  return t;
}

// Computes the output extents one spatial dimension at a time from the input and weight shapes,
// for both the forward and the transposed form. The result is laid out afresh and takes the
// input's dtype.
PyRef convolution(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyTensorBase input = tensor_arg(op, args, kwargs, 0, "input");
  PyTensorBase weight = tensor_arg(op, args, kwargs, 1, "weight");
  auto stride = shape_arg(op, args, kwargs, 3, "stride");
  auto padding = shape_arg(op, args, kwargs, 4, "padding");
  auto dilation = shape_arg(op, args, kwargs, 5, "dilation");
  bool transposed = bool_arg(op, args, kwargs, 6, "transposed").value_or(false);
  auto out_pad = shape_arg(op, args, kwargs, 7, "output_padding");
  int64_t groups = int_arg(op, args, kwargs, 8, "groups").value_or(1);
  Dims x = shape_of(input), w = shape_of(weight);
  if (x.size() != w.size() || x.size() < 3)
    runtime(std::string(op) + ": expected input and weight to have the same rank of at least 3, got " +
            std::to_string(x.size()) + "D input and " + std::to_string(w.size()) + "D weight");
  // Both shapes start with two non-spatial extents, so a 4-D input has 2 spatial dimensions. The
  // rank check above keeps this at 1 or more.
  std::size_t spatial = x.size() - 2;
  // Picks the value of a per-dimension setting for spatial dimension i. A single entry applies to
  // every dimension: stride [2] on a 4-D input acts as [2, 2]. The last parameter is the value of
  // an empty list, and a negative one means that an empty list is refused.
  auto entry = [&](const std::vector<int64_t>& v, const char* name, std::size_t i, int64_t empty) -> int64_t {
    if (v.empty()) {
      if (empty >= 0) return empty;
      runtime(std::string(op) + ": expected " + name + " to have 1 or " + std::to_string(spatial) + " entries, got 0");
    }
    if (v.size() != 1 && v.size() < spatial)
      runtime(std::string(op) + ": expected " + name + " to have 1 or " + std::to_string(spatial) + " entries, got " +
              std::to_string(v.size()));
    return v.size() == 1 ? v[0] : v[i];
  };
  // A transposed weight holds the output channels per group in its second extent, so w[1] = 8 with
  // groups = 2 gives 16 channels; otherwise the first extent is already the full count. Clamping
  // groups to 1 keeps a zero or negative value out of the unsigned product.
  Dims out{x[0], transposed ? w[1] * static_cast<std::size_t>(std::max<int64_t>(groups, 1)) : w[0]};
  for (std::size_t i = 0; i < spatial; ++i) {
    // The arithmetic is signed from here on, since padding and kernel terms are subtracted and an
    // intermediate value may fall below zero.
    int64_t in = static_cast<int64_t>(x[2 + i]), k = static_cast<int64_t>(w[2 + i]);
    int64_t s = entry(stride, "stride", i, -1), p = entry(padding, "padding", i, -1);
    // Only output_padding may be empty, in which case it counts as 0; the other three lists raise
    // when empty.
    int64_t d = entry(dilation, "dilation", i, -1), o = entry(out_pad, "output_padding", i, 0);
    // Has to come before the division by s in the forward branch.
    if (s < 1) runtime(std::string(op) + ": non-positive stride is not supported");
    int64_t size;
    if (transposed) {
      // The inverse of the forward size formula, with output_padding added. For in = 3, s = 2, p =
      // 1, d = 1, k = 3, o = 1 it gives 4 - 2 + 2 + 1 + 1 = 6. A negative result is clamped to 0
      // so that the cast to an unsigned extent cannot wrap.
      size = std::max<int64_t>((in - 1) * s - 2 * p + d * (k - 1) + o + 1, 0);
    } else {
      // The extent is the span of the dilated kernel: k = 3 with d = 2 covers 5 positions.
      int64_t padded = in + 2 * p, extent = d * (k - 1) + 1;
      if (padded < extent)
        runtime("Calculated padded input size per channel: (" + std::to_string(padded) + "). Kernel size: (" +
                std::to_string(k) + "). Kernel size can't be greater than actual input size");
      // Counts the kernel positions that fit. For in = 5, p = 1, k = 3, d = 1, s = 2, padded is 7
      // and extent 3, so the size is 4 / 2 + 1 = 3. The check above keeps the dividend
      // non-negative.
      size = (padded - extent) / s + 1;
    }
    out.push_back(static_cast<std::size_t>(size));
  }
  return fresh(out, ew::tag_of(input));
}

// Validates in a fixed order, which decides the error a call with several problems gets: empty
// normalized_shape, shape mismatch, input dtype, parameter shapes, parameter dtypes, then a zero
// extent. It returns the output with the input's shape, then two statistics tensors of equal shape
// and dtype.
PyRef layer_norm(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyTensorBase input = tensor_arg(op, args, kwargs, 0, "input");
  auto normalized = shape_arg(op, args, kwargs, 1, "normalized_shape");
  auto weight = optional_tensor_arg(op, args, kwargs, 2, "weight");
  auto bias = optional_tensor_arg(op, args, kwargs, 3, "bias");
  Dims x = shape_of(input);
  if (normalized.empty())
    runtime("Expected normalized_shape to be at least 1-dimensional, i.e., containing at least one element, but got "
            "normalized_shape = []");
  std::size_t L = normalized.size();
  bool fits = x.size() >= L;
  // Compares normalized_shape with the trailing extents: for x = [2, 3, 4] and L = 2, it checks 3
  // and 4. Testing fits first keeps x.size() - L from wrapping when the input has fewer dimensions
  // than L.
  for (std::size_t i = 0; fits && i < L; ++i) fits = static_cast<int64_t>(x[x.size() - L + i]) == normalized[i];
  if (!fits) {
    std::string starred;
    // Each entry brings its own leading comma, so [3, 4] completes the message as "[*, 3, 4]".
    for (int64_t v : normalized) starred += ", " + std::to_string(v);
    runtime("Given normalized_shape=" + python_list(normalized) + ", expected input with shape [*" + starred +
            "], but got input of size" + bracketed(x));
  }
  Tag t = ew::tag_of(input);
  if (!is_float_kind(t)) ew::kernel_refusal("LayerNormKernelImpl", t);
  // The conversion to unsigned extents is sound only after the fit check, which has shown that
  // each entry equals an extent of the input.
  Dims want(normalized.begin(), normalized.end());
  for (auto [p, name] : {std::pair{&weight, "weight"}, std::pair{&bias, "bias"}})
    if (*p && shape_of(**p) != want)
      runtime(std::string("Expected ") + name + " to be of same shape as normalized_shape, but got " + name +
              " of shape " + bracketed(shape_of(**p)) + " and normalized_shape = " + python_list(normalized));
  // The dtype of the statistics depends on the parameters as well as the input, so it may differ
  // from t, which the main output keeps.
  Tag stats = red::parameter_dtype(t, weight, bias, red::mixed_dtype_error(t));
  if (std::find(want.begin(), want.end(), 0) != want.end())
    err::raise(err::not_implemented(std::string(op) + ": a zero-extent normalized_shape (" + python_list(normalized) +
                                    ") is not implemented in torch._C shim -- upstream answers mean=0 with rstd=nan "
                                    "there, and that pair was not measured well enough to reproduce"));
  // Keeps the leading extents and sets the normalised ones to 1. With x = [2, 3, 4] and L = 1, s
  // becomes [2, 3] and then [2, 3, 1].
  Dims s(x.begin(), x.end() - static_cast<std::ptrdiff_t>(L));
  s.resize(x.size(), 1);
  return tuple_of({fresh(x, t), fresh(s, stats), fresh(s, stats)});
}

// Returns a tensor shaped like v and the norms of v taken over every dimension but one. Of g only
// the dtype is read, and it must equal that of v.
PyRef weight_norm(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyTensorBase v = tensor_arg(op, args, kwargs, 0, "v");
  PyTensorBase g = tensor_arg(op, args, kwargs, 1, "g");
  int64_t dim = dim_arg(op, args, kwargs, 2, "dim").value_or(0);
  Tag t = ew::tag_of(v);
  if (!is_float_kind(t)) ew::kernel_refusal("weight_norm_kernel", t);
  if (ew::tag_of(g) != t)
    runtime(std::string("expected scalar type ") + scalar_type_name(t) + " but found " + scalar_type_name(ew::tag_of(g)));
  Dims x = shape_of(v);
  std::size_t d = normalise_dim(op, dim, x.size());
  // Testing for an empty shape first keeps x.size() - 1 from wrapping on a 0-D v.
  if (!x.empty() && d != 0 && d != x.size() - 1)
    err::raise(err::not_implemented(
        std::string(op) + ": dim must be 0 or v.dim() - 1, got " + std::to_string(dim) + " for a " +
        std::to_string(x.size()) + "-D v -- upstream trips an internal assertion here rather than raising, and both "
        "measured callers (vits at dim=0, sew_d at dim=v.dim()-1) sit inside the supported range"));
  // The dimensions to reduce are all except d, and they are kept as size 1: v of [4, 5, 6] with
  // dim = 0 gives norms of [4, 1, 1], with dim = 2 [1, 1, 6].
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (i != d) others.push_back(i);
  // The two 16-bit float types get their norms in float32; the first result still has the dtype of
  // v.
  Tag norms = t == tag::kFloat16 || t == tag::kBFloat16 ? tag::kFloat32 : t;
  return tuple_of({fresh(x, t), fresh(reduced_dims(x, others, true), norms)});
}

// The output takes the query's shape and dtype and a stride derived from the query's; the second
// result is always float32. Key and value are checked for rank and last extent only.
PyRef attention(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyTensorBase q = tensor_arg(op, args, kwargs, 0, "query");
  PyTensorBase k = tensor_arg(op, args, kwargs, 1, "key");
  PyTensorBase v = tensor_arg(op, args, kwargs, 2, "value");
  Dims qs = shape_of(q), ks = shape_of(k), vs = shape_of(v);
  if (qs.size() != 4 || ks.size() != 4 || vs.size() != 4)
    runtime("scaled_dot_product_attention_flash_attention: Accept only 4 dims inputs shape of {B, H, T, K}");
  if (ks[3] != qs[3] || vs[3] != qs[3])
    runtime("scaled_dot_product_attention_flash_attention: Q/K/V should have the same head size");
  // layout_of raises for a tensor that is not meta, so the query must be one.
  Layout ql = layout_of(op, q);
  std::vector<strides::Dims> operands{strides::Dims(ql.stride.begin(), ql.stride.end())};
  // The query is the single operand of the elementwise layout rule, so a permuted query can yield
  // an output that is not contiguous. That is why fresh_strided is used rather than fresh.
  auto st = strides::elementwise_stride(strides::Dims(qs.begin(), qs.end()), operands);
  PyRef out = fresh_strided(qs, Dims(st.begin(), st.end()), ew::tag_of(q));
  std::size_t B = qs[0], H = qs[1], L = qs[2];
  auto base = tensor::PyTensorBase::meta({B, L, H}, dtype::TorchDType(dtype::TorchDType::Code(tag::kFloat32)));
  // Swaps the last two dimensions of a contiguous [B, L, H] base, so the stride is not the
  // contiguous one. For B = 2, L = 3, H = 4 the base stride is [12, 4, 1], and the view has shape
  // [2, 4, 3] with stride [12, 1, 4].
  PyRef lse = view_result(op, base, {B, H, L}, {L * H, 1, H}, 0);
  return tuple_of({out, lse});
}

// Selects the arm by comparing the full operator key, overload suffix included. An unmatched key
// is not an error here: it returns an empty PyRef and raises nothing, so the caller has to test
// the result before using it.
PyRef products(std::string_view op, PyObject* args, PyObject* kwargs) {
  if (op == "aten.mm.default" || op == "aten.bmm.default") {
    bool batched = op == "aten.bmm.default";
    PyTensorBase a = tensor_arg(op, args, kwargs, 0, "self");
    PyTensorBase b = tensor_arg(op, args, kwargs, 1, "mat2");
    Dims x = shape_of(a), y = shape_of(b);
    need_ranks(op, x, y, batched ? 3 : 2,
               batched ? "both arguments to bmm need to be 3D, but they are " : "both arguments to mm need to be 2D, but they are ");
    if (!batched) {
      if (x[1] != y[0]) mm_shape_refusal(x, y);
      return fresh({x[0], y[1]}, ew::tag_of(a));
    }
    if (x[0] != y[0] || x[2] != y[1])
      runtime("Expected size for first two dimensions of batch2 tensor to be: [" + std::to_string(x[0]) + ", " +
              std::to_string(x[2]) + "] but got: [" + std::to_string(y[0]) + ", " + std::to_string(y[1]) + "].");
    return fresh({x[0], x[1], y[2]}, ew::tag_of(a));
  }
  // The matrices start at position 1; the tensor at position 0 is not read.
  if (op == "aten.addmm.default") {
    PyTensorBase a = tensor_arg(op, args, kwargs, 1, "mat1");
    PyTensorBase b = tensor_arg(op, args, kwargs, 2, "mat2");
    Dims x = shape_of(a), y = shape_of(b);
    need_ranks(op, x, y, 2, "mat1 and mat2 must both be 2D, but they are ");
    if (x[1] != y[0]) mm_shape_refusal(x, y);
    return fresh({x[0], y[1]}, ew::tag_of(a));
  }
  if (op == "aten.matmul.default") {
    PyTensorBase a = tensor_arg(op, args, kwargs, 0, "self");
    PyTensorBase b = tensor_arg(op, args, kwargs, 1, "other");
    Dims x = shape_of(a), y = shape_of(b);
    if (x.size() < 2 || y.size() < 2)
      err::raise(err::not_implemented(std::string(op) + ": matmul with a 1-D operand (" + std::to_string(x.size()) +
                                      "D x " + std::to_string(y.size()) +
                                      "D) is not implemented in torch._C shim -- torch's vector rules were not measured"));
    if (x.back() != y[y.size() - 2]) mm_shape_refusal(x, y);
    // Broadcasts the batch extents alone, then appends the rows of the first operand and the
    // columns of the second: [5, 1, 2, 3] with [7, 3, 4] gives [5, 7, 2, 4].
    Dims out = broadcast_shape(op, Dims(x.begin(), x.end() - 2), Dims(y.begin(), y.end() - 2));
    out.push_back(x[x.size() - 2]);
    out.push_back(y.back());
    return fresh(out, ew::tag_of(a));
  }
  if (op == "aten.convolution.default") return convolution(op, args, kwargs);
  if (op == "aten.native_layer_norm.default") return layer_norm(op, args, kwargs);
  if (op == "aten._weight_norm_interface.default") return weight_norm(op, args, kwargs);
  if (op == "aten._scaled_dot_product_flash_attention_for_cpu.default") return attention(op, args, kwargs);
  return PyRef();
}

}  // namespace

// The arms sit in an unnamed namespace, so this is the entry through which other sources reach
// them. The empty PyRef for an unmatched key passes through unchanged.
PyRef product_arms(std::string_view op, PyObject* args, PyObject* kwargs) { return products(op, args, kwargs); }

}  // namespace torch_c::aten::meta
