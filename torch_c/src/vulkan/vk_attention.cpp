// Scaled dot-product attention on the vulkan device, composed of its products,
// scaling, mask and softmax, with the log-sum-exp of the scores.
#include <cmath>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/dispatch.hpp"
#include "aten/dispatch/key_lists.hpp"
#include "python/err.hpp"
#include "vulkan/vk_errors.hpp"
#include "vulkan/vk_ops_impl.hpp"
#include "vulkan/vk_views.hpp"

namespace torch_c::vulkan {
namespace {

using Shape = std::vector<std::size_t>;

// Runs attention as a chain of dispatched tensor operations: transpose the key, multiply by the
// query, scale, add the mask, softmax, multiply by the value. Each link goes through step, which
// packs its borrowed arguments into a new tuple and adds a reference first, because
// PyTuple_SetItem steals one. The scaled and masked scores feed both the softmax and
// logsumexp_lastdim, and the two results are returned as a pair.
PyRef step(std::string_view key, std::initializer_list<PyObject*> items) {
  PyRef tuple = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* o : items) {
    Py_INCREF(o);
    PyTuple_SetItem(tuple.get(), i++, o);
  }
  return aten::aten_dispatch(key, tuple.get(), nullptr);
}

}  // namespace

PyRef logsumexp_lastdim(std::string_view op, PyObject* scores) {
  tensor::PyTensorBase s = *tensor::borrow(scores);
  check_dtype(op, s.dtype());
  VkTensor x = vk_tensor(s, op);
  if (x.shape.empty()) raise(PyExc_RuntimeError, std::string(op) + ": the scores must have at least one dimension to reduce");
  // Shape {2, 3, 4} gives n = 24, L = 4 and rows = 6. With L = 0 the division is impossible, so
  // the row count comes from the leading dimensions.
  std::size_t L = x.shape.back(), n = elem_count(x.shape), rows = L == 0 ? elem_count(Shape(x.shape.begin(), x.shape.end() - 1)) : n / L;
  shader_u32(op, "element count", n);
  uint32_t r = shader_u32(op, "row count", rows), l = shader_u32(op, "row length", L);
  const VkContext& ctx = require(op);
  // Only rows longer than kRowChunk get a separate sums buffer; otherwise the input buffer fills
  // that slot, so three buffers are passed either way.
  auto out = new_buffer(op, ctx, rows), sums = L > kRowChunk ? new_buffer(op, ctx, rows) : x.buffer;
  if (rows != 0) run_row_phases(op, ctx, "logsumexp_lastdim_f32", {&x.buffer, &sums, &out}, {r, l, 0, 0}, L, 2, 2);
  return wrap(out, Shape(x.shape.begin(), x.shape.end() - 1), s.dtype());
}

PyRef sdpa_vulkan(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyRef q = aten::required(op, args, kwargs, 0, "query");
  tensor::PyTensorBase qt = aten::tensor_arg(op, args, kwargs, 0, "query");
  aten::tensor_arg(op, args, kwargs, 1, "key");
  aten::tensor_arg(op, args, kwargs, 2, "value");
  PyRef k = aten::required(op, args, kwargs, 1, "key"), v = aten::required(op, args, kwargs, 2, "value");
  double dropout = aten::float_arg(op, args, kwargs, 3, "dropout_p", 0.0);
  bool causal = aten::bool_arg(op, args, kwargs, 4, "is_causal").value_or(false);
  PyRef mask = aten::optional(args, kwargs, 5, "attn_mask");
  // An explicit None counts as no mask, so the tensor check and the add step are both skipped.
  if (mask && mask.get() == Py_None) mask = PyRef();
  if (mask) aten::tensor_arg(op, args, kwargs, 5, "attn_mask");
  std::optional<double> scale = number_or_none(args, kwargs, 6, "scale");
  if (dropout > 0)
    raise(PyExc_RuntimeError, "scaled_dot_product_attention_flash_attention: Currently do not support dropout > 0");
  if (causal) err::raise(err::not_implemented(std::string(op) + " on vulkan is implemented only for is_causal=False"));
  if (!scale) {
    VkTensor qv = vk_tensor(qt, op);
    if (qv.shape.empty()) raise(PyExc_RuntimeError, std::string(op) + ": query must have at least one dimension");
    // The default scale is one over the root of the query's last dimension: 64 gives 0.125.
    scale = 1.0 / std::sqrt(static_cast<double>(qv.shape.back()));
  }
  PyRef m2 = py_int(-2), m1 = py_int(-1), no = PyRef::borrow(Py_False), sc = py_float(*scale);
  PyRef kt = step(aten::keys::transpose_int, {k.get(), m2.get(), m1.get()});
  PyRef s = step(aten::keys::matmul, {q.get(), kt.get()});
  s = step(aten::keys::mul_Scalar, {s.get(), sc.get()});
  // The mask is added after scaling, so its values reach the softmax unscaled.
  if (mask) s = step(aten::keys::add_Tensor, {s.get(), mask.get()});
  PyRef p = step(aten::keys::_softmax, {s.get(), m1.get(), no.get()});
  PyRef o = step(aten::keys::matmul, {p.get(), v.get()});
  // logsumexp_lastdim dereferences its borrowed tensor without a test, so this check has to come
  // first.
  if (!tensor::try_borrow(s.get())) raise(PyExc_RuntimeError, std::string(op) + ": the scores are not a tensor");
  PyRef lse = logsumexp_lastdim(op, s.get());
  return PyRef::checked(PyTuple_Pack(2, o.get(), lse.get()));
}

}  // namespace torch_c::vulkan
