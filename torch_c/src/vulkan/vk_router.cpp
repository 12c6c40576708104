// The router for operator calls on vulkan tensors: a key whose operator row
// names a vulkan entry is served on the device by it; every other key is
// refused by name. The list the device reports is read off the rows.
#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/hooks.hpp"
#include "aten/dispatch/op_table.hpp"
#include "python/err.hpp"
#include "vulkan/vk_errors.hpp"
#include "vulkan/vk_ops.hpp"
#include "vulkan/vk_router.hpp"
#include "vulkan/vk_ops_impl.hpp"
#include "vulkan/vk_tensors.hpp"
#include "vulkan/vk_views.hpp"
#include "vulkan/vulkan_factory.hpp"

namespace torch_c::vulkan {
namespace {

using Shape = std::vector<std::size_t>;
using Args = PyObject*;

// Routes each operator call to the function that serves it on the Vulkan device. A call enters at
// dispatch, which finds the operator row and calls its vulkan entry; that entry adds fixed choices
// such as a kernel name, a mode number or a flag and forwards to a shared helper. The helpers read
// the Python arguments into VkTensor values, then either run a kernel into a new buffer through
// compute or wrap the existing buffer again under another shape or dtype. Kernel parameters travel
// as 32-bit words with the element count first, so counts are narrowed through shader_u32. The
// dispatcher reaches this code only through the hooks that install_hooks sets.
uint32_t u32(std::string_view op, uint64_t v) { return shader_u32(op, "output element count", v); }

// A result of `shape` computed by a kernel reading [a, b] into out.
PyRef compute(std::string_view op, const char* kernel, const VkTensor& a, const VkTensor& b, Shape shape,
              std::vector<uint32_t> words) {
  // The output buffer is allocated even for an empty result, so the returned tensor still has a
  // buffer behind it; only the dispatch is skipped when a dimension is 0. The result is labelled
  // Float32 whatever the inputs were, so callers must settle input dtypes first.
  const VkContext& ctx = require(op);
  auto out = new_buffer(op, ctx, elem_count(shape));
  if (elem_count(shape) != 0) run_kernel(op, ctx, kernel, {&a.buffer, &b.buffer, &out}, std::move(words));
  // The shape is moved away here, so both element counts above have to be taken before this line.
  return wrap(std::move(out), std::move(shape), TorchDType::Float32);
}

// One-input kernels go through the same three-buffer path as two-input ones: x is bound as both a
// and b. The three zeros fill the parameter block up to four words.
PyRef unary(std::string_view op, Args args, Args kwargs, const char* kernel) {
  VkTensor x = self_vk(op, args, kwargs);
  std::size_t n = elem_count(x.shape);
  return compute(op, kernel, x, x, x.shape, {u32(op, n), 0, 0, 0});
}

PyRef gelu(std::string_view op, Args args, Args kwargs) {
  // The result is dropped; the call is made so that anything it rejects about self is raised
  // before the checks on the other arguments.
  aten::tensor_arg(op, args, kwargs, 0, "self");
  // "approximate" is keyword-only in the schema.
  if (Py_ssize_t given = PyTuple_Size(args); given > 1)
    raise(PyExc_RuntimeError, "aten::gelu() takes 1 positional argument(s) but " + std::to_string(given) +
                                  " were given. Declaration: aten::gelu(Tensor self, *, str approximate=\"none\") -> "
                                  "Tensor");
  // Position -1 means the value is looked up by keyword alone, in line with the positional count
  // check above.
  PyRef approx = aten::optional(args, kwargs, -1, "approximate");
  if (approx && !PyUnicode_Check(approx.get()))
    raise(PyExc_RuntimeError, "aten::gelu() expected a value of type 'str' for argument 'approximate'");
  // A missing argument selects the "none" mode.
  std::string mode = approx ? str_of(approx.get()) : "none";
  VkTensor x = self_vk(op, args, kwargs);
  // The mode text is checked after self has been converted, so a call with both a bad tensor and a
  // bad mode reports the tensor.
  if (mode != "none" && mode != "tanh") raise(PyExc_RuntimeError, "approximate argument must be either none or tanh.");
  // The second word selects the formula: 1 for tanh, 0 for none.
  return compute(op, "gelu_f32", x, x, x.shape, {u32(op, elem_count(x.shape)), mode == "tanh" ? 1u : 0u, 0, 0});
}

// Reads a Python number as the 32-bit float the kernels take. Integers are rounded to the nearest
// float, so 16777217 becomes 16777216. A variant holding neither an int64 nor a double is reported
// as a missing argument.
float scalar_value(std::string_view op, Args args, Args kwargs, Py_ssize_t pos, std::string_view name) {
  aten::ScalarArg s = aten::scalar_arg(op, args, kwargs, pos, name);
  if (auto* i = std::get_if<int64_t>(&s)) return static_cast<float>(*i);
  if (auto* d = std::get_if<double>(&s)) return static_cast<float>(*d);
  err::raise(aten::missing(op, name));
}

// Serves both tensor-by-number operations with one kernel; mode is 0 for multiplication and 1 for
// division, as passed by mul_scalar and div_scalar.
PyRef scalar_op(std::string_view op, Args args, Args kwargs, uint32_t mode) {
  VkTensor x = self_vk(op, args, kwargs);
  float s = scalar_value(op, args, kwargs, 1, "other");
  // The words are unsigned integers, so the float travels as its bit pattern: 0.5 is sent as
  // 0x3F000000, where an ordinary conversion would send 0.
  return compute(op, "scalar_f32", x, x, x.shape, {u32(op, elem_count(x.shape)), std::bit_cast<uint32_t>(s), mode, 0});
}

// Row-major strides of `shape` aligned to `rank` output dims, 0 where broadcast.
std::vector<uint32_t> broadcast_strides(std::string_view op, const Shape& shape, std::size_t rank) {
  // Starting from zeros covers the leading output dims that the shape lacks. The rank must be at
  // least shape.size(), otherwise the output index below wraps around.
  std::vector<uint32_t> s(rank, 0);
  uint64_t stride = 1;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    // Both indexes count from the last dimension, which aligns the shape to the right. For shape
    // {3,1,4} and rank 4 the result is {0,4,0,1}: the 4 gets stride 1, the 1 gets 0, the 3 gets 4,
    // and the added leading dim stays 0.
    std::size_t d = shape.size() - 1 - k, o = rank - 1 - k;
    // A stride of 0 makes the kernel reread the same element along that dim. The running product
    // is kept in 64 bits and narrowed only where it is used.
    s[o] = shape[d] == 1 ? 0 : shader_u32(op, "stride", stride);
    stride *= shape[d];
  }
  return s;
}

// Chooses between two kernels: same_kernel when the shapes are equal, otherwise the general
// broadcasting one, which is told the operation by code (0 add, 1 sub, 2 mul, 3 div). With alpha
// false, an alpha argument is not looked at.
PyRef binary(std::string_view op, Args args, Args kwargs, uint32_t code, const char* same_kernel, bool alpha) {
  VkTensor a = self_vk(op, args, kwargs);
  tensor::PyTensorBase other = aten::tensor_arg(op, args, kwargs, 1, "other");
  // Only the second operand is checked here; the first came through self_vk.
  check_dtype(op, other.dtype());
  VkTensor b = vk_tensor(other, op);
  // The context is not used here and compute asks for it again; calling require now lets its
  // failure come before the alpha and broadcasting errors.
  const VkContext& ctx = require(op);
  (void)ctx;
  if (alpha) {
    PyRef al = aten::optional(args, kwargs, 2, "alpha");
    // An explicit None counts as no alpha.
    if (al && al.get() != Py_None) {
      double d = PyFloat_AsDouble(al.get());
      // PyFloat_AsDouble also returns -1.0 to signal an error, so PyErr_Occurred separates a
      // failed conversion from a real alpha of -1, which goes on to the refusal below. The pending
      // error must be cleared, or it would surface in a later Python call.
      if (d == -1.0 && PyErr_Occurred()) PyErr_Clear();  // not a number: ignored
      else if (d != 1.0)
        err::raise(err::not_implemented(code == 0 ? std::string(op) + ": the vulkan kernel is a+b and has no alpha "
                                                                      "(docs/devices/VULKAN3.md)."
                                                  : std::string(op) + ": the vulkan kernel has no alpha "
                                                                      "(docs/devices/VULKAN4.md §6)."));
    }
  }
  Shape out = aten::broadcast_shape(op, a.shape, b.shape);
  std::size_t n = elem_count(out);
  // Equal shapes need no strides, so this path has no limit on the number of dims.
  if (a.shape == b.shape) return compute(op, same_kernel, a, b, out, {u32(op, n), 0, 0, 0});
  // The limit comes from the parameter block, which holds exactly eight entries for each of size,
  // sa and sb.
  if (out.size() > 8)
    err::raise(err::not_implemented(std::string(op) + ": broadcasting on the vulkan device carries at most 8 dims"));
  // The block is 28 words: this header of four, then eight sizes, eight strides for a and eight
  // for b. Adding {2,3} and {3} gives the header {6,2,0,0}, sizes {2,3}, strides {3,1} for a and
  // {0,1} for b, each list padded with zeros to eight.
  std::vector<uint32_t> w{u32(op, n), static_cast<uint32_t>(out.size()), code, 0};
  std::vector<uint32_t> size(8, 0), sa(8, 0), sb(8, 0);
  auto as = broadcast_strides(op, a.shape, out.size()), bs = broadcast_strides(op, b.shape, out.size());
  for (std::size_t d = 0; d < out.size(); ++d) {
    size[d] = shader_u32(op, "size", out[d]);
    sa[d] = as[d];
    sb[d] = bs[d];
  }
  // The kernel finds the three lists by position, so their order here is part of its interface.
  for (auto* v : {&size, &sa, &sb}) w.insert(w.end(), v->begin(), v->end());
  return compute(op, "broadcast_binary_f32", a, b, out, std::move(w));
}

// Views that keep the words in order share the buffer under a new shape.
PyRef shared_view(std::string_view op, Args args, Args kwargs, bool reshape) {
  // No kernel runs on this path. With reshape false the tensor is wrapped again as it stands; with
  // reshape true only the shape changes, after the element count has been matched.
  tensor::PyTensorBase self = aten::tensor_arg(op, args, kwargs, 0, "self");
  VkTensor x = vk_tensor(self, op);
  if (reshape) {
    // "size", else the keyword "shape" (the name the reshape schema uses).
    auto given = [&](Py_ssize_t pos, std::string_view name) {
      // An explicit None is treated like an absent argument, so size=None still lets the keyword
      // shape be used.
      PyRef v = aten::optional(args, kwargs, pos, name);
      return v && v.get() != Py_None;
    };
    std::vector<int64_t> sizes;
    if (given(1, "size"))
      sizes = aten::shape_arg(op, args, kwargs, 1, "size");
    else if (given(-1, "shape"))
      sizes = aten::shape_arg(op, args, kwargs, -1, "shape");
    else
      err::raise(err::not_implemented(std::string(op) + ": vulkan: missing argument 'size'"));
    check_storage_dtype(op, self.dtype());
    std::size_t n = elem_count(x.shape);
    Shape shape = aten::resolve_shape(op, sizes, n);
    // The buffer is reused without being resized, so the new shape must cover exactly the same
    // number of elements; {4,2} over 6 elements is refused.
    if (elem_count(shape) != n)
      raise(PyExc_RuntimeError,
            "shape '" + aten::python_list(sizes) + "' is invalid for input of size " + std::to_string(n));
    // Only the local VkTensor gets the new shape before it is wrapped.
    x.shape = std::move(shape);
  }
  return wrap_vk(x, self.dtype());
}

PyRef all_op(std::string_view op, Args args, Args kwargs) {
  tensor::PyTensorBase self = aten::tensor_arg(op, args, kwargs, 0, "self");
  // Other dtypes are refused because the only kernel used here reads bool words.
  if (self.dtype().code() != TorchDType::Bool)
    err::raise(err::not_implemented(std::string(op) + " on vulkan is implemented only for bool tensors"));
  VkTensor x = vk_tensor(self, op);
  const VkContext& ctx = require(op);
  auto out = new_buffer(op, ctx, 1);
  // The single result word starts as 1, so an empty tensor gives True with no dispatch, and the
  // kernel has a defined value to start from.
  upload(op, ctx, *out, std::vector<uint32_t>{1});
  if (elem_count(x.shape) != 0) run_kernel(op, ctx, "all_bool_i32", {&x.buffer, &out}, {static_cast<uint32_t>(elem_count(x.shape)), 0, 0, 0});
  // The empty shape makes the result a zero-dimensional bool tensor.
  return wrap(std::move(out), {}, TorchDType::Bool);
}

PyRef to_copy(std::string_view op, Args args, Args kwargs) {
  tensor::PyTensorBase self = aten::tensor_arg(op, args, kwargs, 0, "self");
  TorchDType from = self.dtype();
  auto requested = aten::dtype_arg(op, args, kwargs, 1, "dtype");
  // Without a dtype argument the tensor keeps its own, so the check below compares it with itself.
  TorchDType to = requested ? TorchDType(static_cast<TorchDType::Code>(*requested)) : from;
  // Without a device argument the tensor's own device label is the target.
  device::PyDevice dev = aten::device_arg_or_label(op, args, kwargs, 3, "device", self.device_label());
  // This test comes before the target device is looked at, so a conversion is refused for cpu and
  // vulkan alike.
  if (!same_words(from, to))
    err::raise(err::not_implemented(std::string(op) + ": the vulkan device cannot change dtype (" +
                                    std::string(from.name()) + " to " + std::string(to.name()) +
                                    ") -- there is no conversion shader. Bring the tensor to the cpu first "
                                    "(docs/devices/VULKAN3.md)."));
  VkTensor x = vk_tensor(self, op);
  if (dev.type == "cpu") {
    ondrel::Tensor t = to_cpu(op, x, from);
    // Bool results need their own wrapper to come back to Python as bool tensors.
    return from.code() == TorchDType::Bool ? tensor::wrap(tensor::PyTensorBase::boolean(std::move(t)))
                                           : tensor::wrap_engine(std::move(t));
  }
  // No conversion is needed because the words already serve both dtypes; the result just carries
  // the requested one.
  if (dev.type == "vulkan") return wrap_vk(x, to);
  err::raise(err::not_implemented(std::string(op) + ": the vulkan device can copy to cpu and to vulkan, not to " +
                                  dev.type + " (docs/devices/VULKAN3.md)."));
}

// Reads one element back to the host as a Python number. Shape does not matter, only the count:
// {1,1} passes, while an empty tensor raises ValueError.
PyRef local_scalar(std::string_view op, Args args, Args kwargs) {
  tensor::PyTensorBase self = aten::tensor_arg(op, args, kwargs, 0, "self");
  VkTensor x = vk_tensor(self, op);
  std::size_t n = elem_count(x.shape);
  if (n != 1)
    raise(PyExc_ValueError, std::string(op) + ": expected a tensor with exactly one element, got " +
                                std::to_string(n) + " elements");
  const VkContext& ctx = require(op);
  if (self.dtype().code() == TorchDType::Float32) {
    // The download returns either the values or an error text, so the text must be tested for
    // before the values are taken out.
    auto r = ctx.download(*x.buffer, 1);
    if (auto* e = std::get_if<std::string>(&r)) vk_error(op, std::move(*e));
    return py_float(std::get<std::vector<float>>(r)[0]);
  }
  // Every dtype other than Float32 is read as integer words; a bool is then True for any nonzero
  // word.
  auto r = ctx.download_i32(*x.buffer, 1);
  if (auto* e = std::get_if<std::string>(&r)) vk_error(op, std::move(*e));
  int64_t v = std::get<std::vector<int64_t>>(r)[0];
  return self.dtype().code() == TorchDType::Bool ? py_bool(v != 0) : py_int(v);
}


}  // namespace

// The entries the operator rows name (`.vulkan = vulkan::entry::mm`): each
// binds its key's call to the kernel that serves it on the device.
namespace entry {

PyRef local_scalar_dense(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::local_scalar(op, args, kwargs);
}
// Shares softmax_vulkan with softmax_lastdim; the final flag is the only difference between the
// two.
PyRef safe_softmax_lastdim(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::softmax_vulkan(op, args, kwargs, true);
}
PyRef softmax_lastdim(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::softmax_vulkan(op, args, kwargs, false);
}
PyRef flash_attention(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::sdpa_vulkan(op, args, kwargs);
}
PyRef copy_to(std::string_view op, PyObject* args, PyObject* kwargs) { return vulkan::to_copy(op, args, kwargs); }
PyRef reshaped_view(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::shared_view(op, args, kwargs, true);
}
// The code 0 is used by the broadcasting kernel and must name the same operation as add_f32, or
// results would depend on whether the shapes match.
PyRef add_tensor(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::binary(op, args, kwargs, 0, "add_f32", true);
}
PyRef add_tensor_in_place(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::add_inplace(op, args, kwargs);
}
PyRef addmm(std::string_view op, PyObject* args, PyObject* kwargs) { return vulkan::addmm_vulkan(op, args, kwargs); }
PyRef same_view(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::shared_view(op, args, kwargs, false);
}
PyRef all_true(std::string_view op, PyObject* args, PyObject* kwargs) { return vulkan::all_op(op, args, kwargs); }
PyRef bmm(std::string_view op, PyObject* args, PyObject* kwargs) { return vulkan::bmm_vulkan(op, args, kwargs); }
// Runs a copy kernel so the clone has its own buffer, unlike the views, which reuse the source
// buffer.
PyRef clone_copy(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::unary(op, args, kwargs, "copy_f32");
}
PyRef div_scalar(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::scalar_op(op, args, kwargs, 1);
}
PyRef div_tensor(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::binary(op, args, kwargs, 3, "div_f32", false);
}
PyRef embedding_rows(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::embedding_vulkan(op, args, kwargs);
}
PyRef expand_view(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::expand_vulkan(op, args, kwargs);
}
PyRef fill_in_place(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::scalar_inplace(op, args, kwargs, 1, "value");
}
// Passes the same number as fill_in_place but a null name, since this operator has no value
// argument to read.
PyRef zero_in_place(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::scalar_inplace(op, args, kwargs, 1, nullptr);
}
PyRef gather_dim(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::gather_vulkan(op, args, kwargs);
}
PyRef gelu_map(std::string_view op, PyObject* args, PyObject* kwargs) { return vulkan::gelu(op, args, kwargs); }
PyRef matmul(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::matmul_vulkan(op, args, kwargs);
}
// The four reductions share sum_vulkan: the first flag is true for the means, the second for the
// variants that take a dim.
PyRef sum(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::sum_vulkan(op, args, kwargs, false, false);
}
PyRef sum_dim(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::sum_vulkan(op, args, kwargs, false, true);
}
PyRef mean(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::sum_vulkan(op, args, kwargs, true, false);
}
PyRef mean_dim(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::sum_vulkan(op, args, kwargs, true, true);
}
PyRef mm(std::string_view op, PyObject* args, PyObject* kwargs) { return vulkan::mm_vulkan(op, args, kwargs); }
PyRef mul_scalar_in_place(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::scalar_inplace(op, args, kwargs, 0, "other");
}
PyRef layer_norm(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::native_layer_norm_vulkan(op, args, kwargs);
}
PyRef mul_scalar(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::scalar_op(op, args, kwargs, 0);
}
PyRef mul_tensor(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::binary(op, args, kwargs, 2, "mul_f32", false);
}
PyRef neg_map(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::unary(op, args, kwargs, "neg_f32");
}
PyRef ones_like_fill(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::like_fill(op, args, kwargs, 1.0f);
}
PyRef relu_map(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::unary(op, args, kwargs, "relu_f32");
}
// Subtraction is code 1 in the broadcasting kernel and, like addition, accepts an alpha only if it
// equals 1.
PyRef sub_tensor(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::binary(op, args, kwargs, 1, "sub_f32", true);
}
PyRef select_view(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::select_vulkan(op, args, kwargs);
}
PyRef slice_view(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::slice_vulkan(op, args, kwargs);
}
PyRef t_view(std::string_view op, PyObject* args, PyObject* kwargs) { return vulkan::t_vulkan(op, args, kwargs); }
PyRef tanh_map(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::unary(op, args, kwargs, "tanh_f32");
}
PyRef transpose_view(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::transpose_int(op, args, kwargs);
}
PyRef zeros_like_fill(std::string_view op, PyObject* args, PyObject* kwargs) {
  return vulkan::like_fill(op, args, kwargs, 0.0f);
}

}  // namespace entry

const std::vector<std::string>& vulkan_ops() {
  // Built once, on the first call, and kept for the life of the process, so returned references
  // stay valid. The keys are copied into owned strings; rows changed after that first call would
  // not show up.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (std::string_view k : aten::row_keys_where([](const aten::OpRow& r) { return r.vulkan != nullptr; }))
      out.emplace_back(k);
    return out;
  }();
  return keys;
}

PyRef dispatch(std::string_view op, PyObject* args, PyObject* kwargs) {
  // The row is null for an unknown key, and its entry is null for a key the device does not serve;
  // both cases fall through to the refusal, which lists the supported keys.
  if (const aten::OpRow* row = aten::op_row(op); row && row->vulkan) return row->vulkan(op, args, kwargs);
  const auto& keys = vulkan_ops();
  std::string joined;
  for (const auto& k : keys) joined += (joined.empty() ? "" : ", ") + k;
  err::raise(err::not_implemented(
      std::string(op) + ": not implemented for the vulkan device. This build teaches the vulkan device " +
      std::to_string(keys.size()) + " ops by name -- " + joined +
      " -- and every other op refuses here rather than falling back to the CPU (docs/devices/VULKAN4.md). Move "
      "the tensor with .cpu() to compute " + std::string(op) + "."));
}

// Until this has run, the dispatcher's hooks do not point at this backend. Running it again stores
// the same two functions.
void install_hooks() {
  aten::hooks::maybe_upload = maybe_upload;
  aten::hooks::vulkan_dispatch = dispatch;
}

}  // namespace torch_c::vulkan
