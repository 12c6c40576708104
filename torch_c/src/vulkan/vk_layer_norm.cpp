// Layer normalisation over the trailing dimensions on the vulkan device.
#include <algorithm>
#include <bit>

#include "aten/dispatch/binding.hpp"
#include "python/err.hpp"
#include "vulkan/vk_errors.hpp"
#include "vulkan/vk_ops_impl.hpp"
#include "vulkan/vk_views.hpp"

namespace torch_c::vulkan {
namespace {

using Shape = std::vector<std::size_t>;

}  // namespace

// Matches normalized_shape against the trailing dimensions, then treats the input as rows of n
// values. The kernel fills an output of the input's size plus one mean and one rstd value per row.
PyRef native_layer_norm_vulkan(std::string_view op, PyObject* args, PyObject* kwargs) {
  tensor::PyTensorBase input = aten::tensor_arg(op, args, kwargs, 0, "input");
  std::vector<int64_t> ns = aten::shape_arg(op, args, kwargs, 1, "normalized_shape");
  auto weight = aten::optional_tensor_arg(op, args, kwargs, 2, "weight");
  auto bias = aten::optional_tensor_arg(op, args, kwargs, 3, "bias");
  PyRef eps_obj = aten::required(op, args, kwargs, 4, "eps");
  double eps = PyFloat_AsDouble(eps_obj.get());
  // -1.0 is also a valid eps, so a pending Python error is what tells a failed conversion apart.
  if (eps == -1.0 && PyErr_Occurred()) throw PyErrSet{};
  check_dtype(op, input.dtype());
  VkTensor x = vk_tensor(input, op);
  if (ns.empty())
    raise(PyExc_RuntimeError,
          "Expected normalized_shape to be at least 1-dimensional, i.e., containing at least one element, but got "
          "normalized_shape = []");
  Shape norm;
  // A negative entry becomes SIZE_MAX, which matches no real dimension, so it ends in the shape
  // error below.
  for (auto s : ns) norm.push_back(s < 0 ? SIZE_MAX : static_cast<std::size_t>(s));
  std::string nl = "[";
  for (std::size_t i = 0; i < ns.size(); ++i) nl += (i ? "," : "") + std::to_string(ns[i]);
  nl += "]";
  // The rank test has to come first: it keeps the iterator arithmetic on x.shape inside the
  // vector.
  bool fits = x.shape.size() >= norm.size() &&
              std::equal(norm.begin(), norm.end(), x.shape.end() - static_cast<std::ptrdiff_t>(norm.size()));
  if (!fits)
    raise(PyExc_RuntimeError, "Given normalized_shape=" + nl + ", expected input with shape [*, " +
                                  nl.substr(1, nl.size() - 2) + "], but got input of size" + bracketed(x.shape, ","));
  std::optional<VkTensor> wv, bv;
  // An absent tensor leaves its slot empty, which later selects the placeholder buffer and leaves
  // its flag bit clear.
  for (auto [t, name, slot] : {std::tuple{&weight, "weight", &wv}, std::tuple{&bias, "bias", &bv}}) {
    if (!*t) continue;
    check_dtype(op, (*t)->dtype());
    VkTensor v = vk_tensor(**t, op);
    if (v.shape != norm)
      raise(PyExc_RuntimeError, std::string("Expected ") + name + " to be of same shape as normalized_shape, but got " +
                                    name + " of shape " + bracketed(v.shape, ",") + " and normalized_shape = " + nl);
    *slot = v;
  }
  // Input [2, 3, 4] with normalized_shape [4] gives n 4, total 24, rows 6 and stats [2, 3, 1]. The
  // test on n avoids a division by zero.
  std::size_t n = elem_count(norm), total = elem_count(x.shape), rows = n == 0 ? 0 : total / n;
  Shape stats(x.shape.begin(), x.shape.end() - static_cast<std::ptrdiff_t>(norm.size()));
  stats.insert(stats.end(), norm.size(), 1);
  const VkContext& ctx = require(op);
  // The launch binds six buffers whether or not weight and bias were given; this one fills the gap
  // for either.
  auto placeholder = new_buffer(op, ctx, 1);
  auto out = new_buffer(op, ctx, total), mean = new_buffer(op, ctx, rows), rstd = new_buffer(op, ctx, rows);
  const auto& wb = wv ? wv->buffer : placeholder;
  const auto& bb = bv ? bv->buffer : placeholder;
  // Bit 0 marks a weight and bit 1 a bias, so a bias alone gives 2. The flags must agree with the
  // buffers chosen above.
  uint32_t flags = (wv ? 1u : 0u) | (bv ? 2u : 0u);
  if (rows != 0)
    run_row_phases(op, ctx, "native_layer_norm_f32", {&x.buffer, &wb, &bb, &out, &mean, &rstd},
                   {shader_u32(op, "row count", rows), shader_u32(op, "row length", n), flags,
                    std::bit_cast<uint32_t>(static_cast<float>(eps)), 0, 0},
                   n, 4, 3);
  PyRef o = wrap(out, x.shape, input.dtype()), m = wrap(mean, stats, input.dtype()),
        r = wrap(rstd, stats, input.dtype());
  // PyTuple_Pack takes its own references, so o, m and r can release theirs on return.
  return PyRef::checked(PyTuple_Pack(3, o.get(), m.get(), r.get()));
}

}  // namespace torch_c::vulkan
