// Matrix products on the vulkan device: mm, bmm, matmul and addmm.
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

// The dtype check matters to the callers: they label their results Float32 without looking at the
// operands' dtypes again.
VkTensor float_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  tensor::PyTensorBase t = aten::tensor_arg(op, args, kwargs, pos, name);
  check_dtype(op, t.dtype());
  return vk_tensor(t, op);
}

// An m by n result kept as a bare buffer, so addmm can feed it to a second kernel without first
// wrapping it as a tensor.
struct Product {
  std::shared_ptr<VkBuffer> buffer;
  std::size_t m, n;
};

// Shared by mm and addmm. Operands [2, 3] and [3, 4] give m 2, n 4 and eight output elements, each
// a sum over k = 3 products.
Product matmul_into(std::string_view op, const VkTensor& a, const VkTensor& b) {
  if (a.shape.size() != 2 || b.shape.size() != 2)
    err::raise(err::not_implemented(std::string(op) + ": the vulkan matmul kernel is 2-D and was given " +
                                    bracketed(a.shape) + " and " + bracketed(b.shape) +
                                    ". Batched and broadcast products go through `aten.bmm.default` / "
                                    "`aten.matmul.default` (docs/devices/VULKAN7.md)."));
  std::size_t m = a.shape[0], k = a.shape[1], k2 = b.shape[0], n = b.shape[1];
  if (k != k2)
    raise(PyExc_RuntimeError, "mat1 and mat2 shapes cannot be multiplied (" + std::to_string(m) + "x" +
                                  std::to_string(k) + " and " + std::to_string(k2) + "x" + std::to_string(n) + ")");
  const VkContext& ctx = require(op);
  auto out = new_buffer(op, ctx, m * n);
  // An output without elements needs no launch. An inner size of 0 does not skip it, because the
  // output can still have elements to write.
  if (m * n != 0)
    run_chunks(op, ctx, "matmul_f32", {&a.buffer, &b.buffer, &out},
               {shader_u32(op, "output element count", m * n), 0, shader_u32(op, "inner size", k),
                static_cast<uint32_t>(n)},
               k, 1);
  return {out, m, n};
}

// The operand broadcast to `batch` followed by its own last two dims.
std::shared_ptr<VkBuffer> broadcast_batch(std::string_view op, const VkTensor& x, const Shape& batch) {
  // The target keeps the operand's own matrix axes and replaces what precedes them with the common
  // batch: x [1, 2, 3] with batch [4] becomes [4, 2, 3].
  Shape target = batch;
  target.push_back(x.shape[x.shape.size() - 2]);
  target.push_back(x.shape.back());
  // Nothing to expand, so the operand's buffer is shared rather than copied.
  if (target == x.shape) return x.buffer;
  // Stride 0 rereads the same elements along an axis. It is used for axes x lacks (those before
  // lead) and for size-1 axes being stretched. For x [2, 3] and target [4, 2, 3], lead is 1 and
  // the strides are [0, 3, 1]; x [1, 2, 3] has lead 0 and ends with the same strides.
  Shape cs = contiguous_strides(x.shape), strides(target.size(), 0);
  std::size_t lead = target.size() - x.shape.size();
  for (std::size_t i = lead; i < target.size(); ++i)
    strides[i] = (x.shape[i - lead] == 1 && target[i] != 1) ? 0 : cs[i - lead];
  PyRef t = materialise_view(op, x, TorchDType::Float32, target, strides, 0);
  // The returned shared_ptr keeps the expanded buffer alive after t releases its tensor.
  return vk_tensor(*tensor::borrow(t.get()), op).buffer;
}

}  // namespace

// Rank and inner-size checks are left to matmul_into, so an operand that is not 2-D raises
// NotImplementedError here, not RuntimeError.
PyRef mm_vulkan(std::string_view op, PyObject* args, PyObject* kwargs) {
  VkTensor a = float_arg(op, args, kwargs, 0, "self"), b = float_arg(op, args, kwargs, 1, "mat2");
  Product p = matmul_into(op, a, b);
  return wrap(p.buffer, {p.m, p.n}, TorchDType::Float32);
}

// Does no broadcasting: the batch sizes must be equal, even where one of them is 1. Operands [5,
// 2, 3] and [5, 3, 4] give [5, 2, 4].
PyRef bmm_vulkan(std::string_view op, PyObject* args, PyObject* kwargs) {
  VkTensor a = float_arg(op, args, kwargs, 0, "self"), b = float_arg(op, args, kwargs, 1, "mat2");
  if (a.shape.size() != 3) raise(PyExc_RuntimeError, "batch1 must be a 3D tensor");
  if (b.shape.size() != 3) raise(PyExc_RuntimeError, "batch2 must be a 3D tensor");
  std::size_t B = a.shape[0], M = a.shape[1], K = a.shape[2], N = b.shape[2];
  if (b.shape[0] != B || b.shape[1] != K)
    raise(PyExc_RuntimeError, "Expected size for first two dimensions of batch2 tensor to be: [" + std::to_string(B) +
                                  ", " + std::to_string(K) + "] but got: [" + std::to_string(b.shape[0]) + ", " +
                                  std::to_string(b.shape[1]) + "].");
  const VkContext& ctx = require(op);
  auto out = new_buffer(op, ctx, B * M * N);
  if (B * M * N != 0)
    run_chunks(op, ctx, "bmm_f32", {&a.buffer, &b.buffer, &out},
               {shader_u32(op, "output element count", B * M * N), static_cast<uint32_t>(M),
                shader_u32(op, "inner size", K), static_cast<uint32_t>(N), 0},
               K, 4);
  return wrap(out, {B, M, N}, TorchDType::Float32);
}

// Brings each accepted combination of ranks to one batched product: 1-D operands gain an axis, the
// batch axes are broadcast, both buffers are expanded to that batch, and bmm_f32 runs over the
// flattened batch. The added axes are left out of the result shape.
PyRef matmul_vulkan(std::string_view op, PyObject* args, PyObject* kwargs) {
  VkTensor a = float_arg(op, args, kwargs, 0, "self"), b = float_arg(op, args, kwargs, 1, "other");
  if (a.shape.empty() || b.shape.empty())
    raise(PyExc_RuntimeError, "both arguments to matmul need to be at least 1D, but they are " +
                                  std::to_string(a.shape.size()) + "D and " + std::to_string(b.shape.size()) + "D");
  bool a1 = a.shape.size() == 1, b1 = b.shape.size() == 1;
  // A 1-D left operand becomes a 1 x K row and a 1-D right operand a K x 1 column. This edits the
  // local shape alone, as the element order is unchanged; a1 and b1 record it for the result
  // shape.
  if (a1) a.shape.insert(a.shape.begin(), 1);
  if (b1) b.shape.push_back(1);
  std::size_t M = a.shape[a.shape.size() - 2], K = a.shape.back(), K2 = b.shape[b.shape.size() - 2],
              N = b.shape.back();
  if (K != K2) {
    if (a.shape.size() <= 2 && b.shape.size() <= 2)
      raise(PyExc_RuntimeError, "mat1 and mat2 shapes cannot be multiplied (" + std::to_string(M) + "x" +
                                    std::to_string(K) + " and " + std::to_string(K2) + "x" + std::to_string(N) + ")");
    raise(PyExc_RuntimeError, "Expected size for first two dimensions of batch2 tensor to be: [*, " +
                                  std::to_string(K) + "] but got: [*, " + std::to_string(K2) + "].");
  }
  // Whatever precedes the last two axes is batch, so a 2-D operand contributes an empty one. The
  // added axes must already be in place, or end() - 2 would step outside a 1-D shape.
  Shape ab(a.shape.begin(), a.shape.end() - 2), bb(b.shape.begin(), b.shape.end() - 2);
  Shape batch;
  try {
    batch = aten::broadcast_shape("", ab, bb);
  } catch (const PyError& e) {
    std::string msg = e.message;
    // Text ahead of "The size" is cut off; a message without that phrase is passed on whole.
    if (auto p = msg.find("The size"); p != std::string::npos) msg = msg.substr(p);
    raise(PyExc_RuntimeError, msg);
  }
  // The two matrix axes count towards the rank as well.
  rank_bound(op, batch.size() + 2);
  std::size_t Bn = elem_count(batch);
  uint32_t total = shader_u32(op, "output element count", Bn * M * N);
  // Expanded operands can be larger than the output, so they need their own check: Bn 2, M 1, K
  // 1000 and N 1 give 2 output elements but operands of 2000 each.
  shader_u32(op, "operand element count", std::max(Bn * M * K, Bn * K * N));
  // The shapes stored here are those before broadcasting; the launch below uses just the buffers.
  VkTensor ta{a.shape, broadcast_batch(op, a, batch)}, tb{b.shape, broadcast_batch(op, b, batch)};
  const VkContext& ctx = require(op);
  auto out = new_buffer(op, ctx, Bn * M * N);
  if (total != 0)
    run_chunks(op, ctx, "bmm_f32", {&ta.buffer, &tb.buffer, &out},
               {total, static_cast<uint32_t>(M), shader_u32(op, "inner size", K), static_cast<uint32_t>(N), 0}, K, 4);
  // M and N are appended only where the operand had that axis: [4, 2, 3] times [3] gives [4, 2],
  // and two 1-D operands give a 0-d result.
  Shape shape = batch;
  if (!a1) shape.push_back(M);
  if (!b1) shape.push_back(N);
  return wrap(out, shape, TorchDType::Float32);
}

// Works in two launches: matmul_into writes the product to a buffer of its own, then bias_add_f32
// combines that with self into a new output. The bias shape can be checked only once the product's
// m and n are known.
PyRef addmm_vulkan(std::string_view op, PyObject* args, PyObject* kwargs) {
  tensor::PyTensorBase bias_t = aten::tensor_arg(op, args, kwargs, 0, "self");
  // The results of these two calls are dropped and the matrices read again below; reading them
  // here puts an argument error ahead of the beta and alpha refusal.
  aten::tensor_arg(op, args, kwargs, 1, "mat1");
  aten::tensor_arg(op, args, kwargs, 2, "mat2");
  // Neither scalar is passed to a kernel, so a value other than 1 must be refused here or it would
  // be silently ignored.
  for (auto [pos, name] : {std::pair<Py_ssize_t, const char*>{3, "beta"}, {4, "alpha"}})
    if (auto v = number_or_none(args, kwargs, pos, name); v && *v != 1.0) {
      // The Python object is fetched again so the message shows it as Python prints it, such as 2
      // rather than 2.000000.
      PyRef given = aten::optional(args, kwargs, pos, name);
      PyRef text = PyRef::checked(PyObject_Str(given.get()));
      err::raise(err::not_implemented(std::string(op) + ": the vulkan device implements addmm with beta = alpha = 1 "
                                      "and was given " + name + "=" + str_of(text.get()) +
                                      " != 1 (docs/devices/VULKAN4.md §6)."));
    }
  check_dtype(op, bias_t.dtype());
  VkTensor bias = vk_tensor(bias_t, op);
  VkTensor a = float_arg(op, args, kwargs, 1, "mat1"), b = float_arg(op, args, kwargs, 2, "mat2");
  Product p = matmul_into(op, a, b);
  // For a 2 x 4 product, [4] and [2, 4] are accepted, while [1, 4], [2, 1] and a 0-d bias are
  // refused.
  if (!(bias.shape == Shape{p.n} || bias.shape == Shape{p.m, p.n}))
    err::raise(err::not_implemented(std::string(op) + ": the vulkan device adds a bias of shape [" +
                                    std::to_string(p.n) + "] or [" + std::to_string(p.m) + ", " +
                                    std::to_string(p.n) + "] and was given " + bracketed(bias.shape) +
                                    ". Wider broadcasting refuses rather than being emulated "
                                    "(docs/devices/VULKAN4.md §6)."));
  const VkContext& ctx = require(op);
  auto out = new_buffer(op, ctx, p.m * p.n);
  // After the check above this is either n or m * n, which are 4 and 8 for a 2 x 4 product.
  std::size_t bn = elem_count(bias.shape);
  // The casts need no check of their own: matmul_into has already put a nonzero m * n through
  // shader_u32, and bn is no larger.
  if (p.m * p.n != 0)
    run_kernel(op, ctx, "bias_add_f32", {&p.buffer, &bias.buffer, &out},
               {static_cast<uint32_t>(p.m * p.n), static_cast<uint32_t>(bn), 0, 0});
  return wrap(out, {p.m, p.n}, TorchDType::Float32);
}

}  // namespace torch_c::vulkan
