// Meta kernels of layer normalisation and the weight-norm interface.
#include <algorithm>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/meta/meta.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/reductions/reduce_dims.hpp"
#include "python/err.hpp"
#include "tensor/strides.hpp"

namespace torch_c::aten::meta::kernel {

using tensor::PyTensorBase;

// Returns three tensors: the output with the input's shape and dtype, and two statistics that
// share a smaller shape and may have a wider dtype.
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
  // The rank is compared first because the extents are unsigned: with fewer dimensions than L,
  // x.size() - L would wrap round to a huge index.
  bool fits = x.size() >= L;
  // normalized_shape is matched against the last L extents, so [3, 4] fits an input of [2, 3, 4]
  // but [2, 3] does not.
  for (std::size_t i = 0; fits && i < L; ++i) fits = static_cast<int64_t>(x[x.size() - L + i]) == normalized[i];
  if (!fits) {
    std::string starred;
    for (int64_t v : normalized) starred += ", " + std::to_string(v);
    runtime("Given normalized_shape=" + python_list(normalized) + ", expected input with shape [*" + starred +
            "], but got input of size" + bracketed(x));
  }
  Tag t = ew::tag_of(input);
  // Past the fit check each entry equals an extent of the input, so this conversion changes no
  // value.
  Dims want(normalized.begin(), normalized.end());
  // The loop goes over pointers to the two optionals, which avoids copying them, and an absent
  // weight or bias is skipped.
  for (auto [p, name] : {std::pair{&weight, "weight"}, std::pair{&bias, "bias"}})
    if (*p && shape_of(**p) != want)
      runtime(std::string("Expected ") + name + " to be of same shape as normalized_shape, but got " + name +
              " of shape " + bracketed(shape_of(**p)) + " and normalized_shape = " + python_list(normalized));
  // Upstream's meta kernel reads no dtype of the weight and bias: the
  // statistics are float32 beside a half input and the input's dtype
  // otherwise, and an input that is not floating fails its mean.
  if (is_complex(t)) runtime("native_layer_norm does not support complex inputs");
  if (!is_float_kind(t))
    runtime(std::string("mean(): could not infer output dtype. Input dtype must be either a floating point or "
                        "complex dtype. Got: torch.") + torch_name(t));
  Tag stats = t == tag::kFloat16 || t == tag::kBFloat16 ? tag::kFloat32 : t;
  if (std::find(want.begin(), want.end(), 0) != want.end())
    err::raise(err::not_implemented(std::string(op) + ": a zero-extent normalized_shape (" + python_list(normalized) +
                                    ") is not implemented in torch._C shim -- upstream answers mean=0 with rstd=nan "
                                    "there, and that pair was not measured well enough to reproduce"));
  // The leading extents are kept and the normalised ones become 1, so the statistics broadcast
  // against the input. For [2, 3, 4] with L = 2 they have shape [2, 1, 1].
  Dims s(x.begin(), x.end() - static_cast<std::ptrdiff_t>(L));
  s.resize(x.size(), 1);
  return tuple_of({fresh(x, t), fresh(s, stats), fresh(s, stats)});
}

// Returns a tensor like v together with the norms of v taken over the dimensions other than dim,
// which defaults to 0.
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
  // The first or the last dimension is accepted, so a v of one or two dimensions always passes.
  // The empty test comes first because x.size() - 1 would wrap round for a tensor without
  // dimensions.
  if (!x.empty() && d != 0 && d != x.size() - 1)
    err::raise(err::not_implemented(
        std::string(op) + ": dim must be 0 or v.dim() - 1, got " + std::to_string(dim) + " for a " +
        std::to_string(x.size()) + "-D v -- upstream trips an internal assertion here rather than raising, and both "
        "measured callers (vits at dim=0, sew_d at dim=v.dim()-1) sit inside the supported range"));
  // These are the dimensions to reduce: for a three-dimensional v and dim 0 they are 1 and 2.
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (i != d) others.push_back(i);
  // As with the layer_norm statistics, the norms of a half-precision v are float32 while the first
  // result keeps the dtype of v.
  Tag norms = t == tag::kFloat16 || t == tag::kBFloat16 ? tag::kFloat32 : t;
  return tuple_of({fresh(x, t), fresh(reduced_dims(x, others, true), norms)});
}

}  // namespace torch_c::aten::meta::kernel
