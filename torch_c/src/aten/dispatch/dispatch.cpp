// The dispatcher: refuses operators upstream cannot run on float8 operands,
// finds the one device of the call's tensors, sends the call down that
// device's road, and after a result re-classes it and lets autograd and
// capture see the call.
#include "aten/dispatch/dispatch.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/hooks.hpp"
#include "aten/dispatch/key_facts.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/scans.hpp"
#include "python/err.hpp"
#include "objects/gates.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {

namespace hooks {
namespace {
PyRef decline(std::string_view, PyObject*, PyObject*) { return PyRef(); }
PyRef refuse(std::string_view op, PyObject*, PyObject*) {
  raise(PyExc_NotImplementedError, "aten op not implemented in torch._C shim: " + std::string(op));
}
void record_nothing(std::string_view, PyObject*, PyObject*, PyObject*) {}
void note_nothing(std::string_view, PyObject*, PyObject*) {}
void note_receiver_nothing(PyObject*) {}
}  // namespace

Offer maybe_upload = decline;
Route vulkan_dispatch = refuse;
Route meta_route = refuse;
Record eager_record = record_nothing;
Note note_mutation = note_nothing;
Note check_write = note_nothing;
ReceiverNote check_receiver_write = note_receiver_nothing;
ReceiverNote note_receiver_write = note_receiver_nothing;
Record record_into = record_nothing;
std::atomic<bool> EAGER_ON{true};
std::atomic<bool> CAPTURING{false};
}  // namespace hooks

namespace {

constexpr Float8Row kFloat8Rows[] = {
    {"aten._log_softmax.default", "log_softmax_lastdim_kernel_impl"},
    {"aten._safe_softmax.default", "softmax_lastdim_kernel_impl"},
    {"aten._scaled_dot_product_flash_attention_for_cpu.default", "flash_attention"},
    {"aten._softmax.default", "softmax_lastdim_kernel_impl"},
    {"aten._weight_norm_interface.default", "weight_norm_kernel"},
    {"aten.add.Scalar", "add_stub"},
    {"aten.add.Tensor", "add_stub"},
    {"aten.add_.Scalar", "add_stub"},
    {"aten.add_.Tensor", "add_stub"},
    {"aten.amax.default", "max_values_cpu"},
    {"aten.argmax.default", "argmax_cpu"},
    {"aten.avg_pool2d.default", "avg_pool2d"},
    {"aten.baddbmm.default", "baddbmm"},
    {"aten.bernoulli_.float", "bernoulli_scalar_cpu_"},
    {"aten.bmm.default", "bmm"},
    {"aten.ceil.default", "ceil_vml_cpu"},
    {"aten.ceil_.default", "ceil_vml_cpu"},
    {"aten.clamp.default", "clamp_scalar_cpu"},
    {"aten.clamp_.default", "clamp_scalar_cpu"},
    {"aten.clamp_min.default", "clamp_min_scalar_cpu"},
    {"aten.clamp_min_.default", "clamp_min_scalar_cpu"},
    {"aten.convolution.default", "slow_conv2d_cpu"},
    {"aten.cos.default", "cos_vml_cpu"},
    {"aten.cos_.default", "cos_vml_cpu"},
    {"aten.cumsum.default", "cumsum_out_cpu"},
    {"aten.div.Scalar_mode", "div_cpu_reduced_float"},
    {"aten.div.Tensor", "div_cpu"},
    {"aten.div.Tensor_mode", "div_cpu"},
    {"aten.div_.Scalar", "div_cpu_reduced_float"},
    {"aten.div_.Tensor", "div_cpu"},
    {"aten.erf.default", "erf_vml_cpu"},
    {"aten.erf_.default", "erf_vml_cpu"},
    {"aten.exp.default", "exp_vml_cpu"},
    {"aten.exp_.default", "exp_vml_cpu"},
    {"aten.expm1.default", "expm1_vml_cpu"},
    {"aten.expm1_.default", "expm1_vml_cpu"},
    {"aten.flip.default", "flip_cpu"},
    {"aten.floor.default", "floor_vml_cpu"},
    {"aten.floor_.default", "floor_vml_cpu"},
    {"aten.floor_divide.Scalar", "div_floor_cpu_reduced_float"},
    {"aten.floor_divide.default", "div_floor_cpu"},
    {"aten.fmod.Scalar", "fmod_cpu"},
    {"aten.fmod.Tensor", "fmod_cpu"},
    {"aten.gather.default", "scatter_gather_tensor_cpu"},
    {"aten.ge.Scalar", "ge_cpu"},
    {"aten.ge.Tensor", "ge_cpu"},
    {"aten.gelu.default", "GeluKernelImpl"},
    {"aten.gt.Scalar", "gt_cpu"},
    {"aten.gt.Tensor", "gt_cpu"},
    {"aten.hardtanh.default", "clamp_scalar_cpu"},
    {"aten.histc.default", "aminmax_cpu"},
    {"aten.isin.Tensor_Tensor", "isin_default_cpu"},
    {"aten.le.Scalar", "le_cpu"},
    {"aten.le.Tensor", "le_cpu"},
    {"aten.leaky_relu.default", "leaky_relu_cpu"},
    {"aten.linalg_vector_norm.default", "norm_cpu"},
    {"aten.log.default", "log_vml_cpu"},
    {"aten.log2.default", "log2_vml_cpu"},
    {"aten.log2_.default", "log2_vml_cpu"},
    {"aten.log_.default", "log_vml_cpu"},
    {"aten.lt.Scalar", "lt_cpu"},
    {"aten.lt.Tensor", "lt_cpu"},
    {"aten.masked_fill.Scalar", "masked_fill"},
    {"aten.masked_fill_.Scalar", "masked_fill"},
    {"aten.max.default", "max_all"},
    {"aten.max.dim", "max_cpu"},
    {"aten.max.other", "maximum_cpu"},
    {"aten.max_pool2d.default", "max_pool2d"},
    {"aten.maximum.default", "maximum_cpu"},
    {"aten.mean.default", "sum_cpu"},
    {"aten.mean.dim", "sum_cpu"},
    {"aten.min.default", "min_all"},
    {"aten.min.dim", "min_cpu"},
    {"aten.min.other", "minimum_cpu"},
    {"aten.mul.Scalar", "mul_cpu_reduced_float"},
    {"aten.multinomial.default", "aminmax_cpu"},
    {"aten.native_batch_norm.default", "batch_norm"},
    {"aten.native_group_norm.default", "GroupNormKernelImpl"},
    {"aten.native_layer_norm.default", "LayerNormKernelImpl"},
    {"aten.neg.default", "neg_cpu"},
    {"aten.neg_.default", "neg_cpu"},
    {"aten.nll_loss_forward.default", "nll_loss_out_frame"},
    {"aten.nonzero.default", "nonzero_count_cpu"},
    {"aten.norm.ScalarOpt_dim", "norm_cpu"},
    {"aten.normal_.default", "normal_kernel_cpu"},
    {"aten.pow.Tensor_Tensor", "pow"},
    {"aten.reciprocal.default", "reciprocal_cpu"},
    {"aten.reciprocal_.default", "reciprocal_cpu"},
    {"aten.relu.default", "clamp_min_scalar_cpu"},
    {"aten.relu_.default", "clamp_min_scalar_cpu"},
    {"aten.remainder.Scalar", "remainder_cpu"},
    {"aten.remainder.Tensor", "remainder_cpu"},
    {"aten.rsqrt.default", "rsqrt_cpu"},
    {"aten.rsqrt_.default", "rsqrt_cpu"},
    {"aten.rsub.Scalar", "add_stub"},
    {"aten.scatter.src", "scatter_gather_tensor_cpu"},
    {"aten.sigmoid.default", "sigmoid_cpu_reduced_float"},
    {"aten.sigmoid_.default", "sigmoid_cpu_reduced_float"},
    {"aten.sign.default", "sign_cpu"},
    {"aten.silu.default", "silu_cpu"},
    {"aten.sin.default", "sin_vml_cpu"},
    {"aten.sin_.default", "sin_vml_cpu"},
    {"aten.softplus.default", "softplus_cpu"},
    {"aten.sort.default", "sorting_kernel_method_name"},
    {"aten.sort.stable", "sorting_kernel_method_name"},
    {"aten.sqrt.default", "sqrt_vml_cpu"},
    {"aten.sqrt_.default", "sqrt_vml_cpu"},
    {"aten.sub.Scalar", "add_stub"},
    {"aten.sub.Tensor", "add_stub"},
    {"aten.sub_.Scalar", "add_stub"},
    {"aten.sub_.Tensor", "add_stub"},
    {"aten.sum.default", "sum_cpu"},
    {"aten.sum.dim_IntList", "sum_cpu"},
    {"aten.tanh.default", "tanh_vml_cpu"},
    {"aten.tanh_.default", "tanh_vml_cpu"},
    {"aten.topk.default", "topk_cpu"},
    {"aten.tril.default", "tril"},
    {"aten.triu.default", "triu"},
    {"aten.uniform_.default", "check_uniform_bounds"},
    {"aten.upsample_bilinear2d.default", "upsample_bilinear2d_channels_last"},
    {"aten.where.default", "nonzero_count_cpu"},};
static_assert(std::size(kFloat8Rows) == 121);

[[noreturn]] void float8_refusal(std::string_view kernel) {
  err::raise(err::not_implemented("\"" + std::string(kernel) + "\" not implemented for 'Float8_e4m3fn'"));
}

// Reads an argument for one of the special float8 cases; a failure to read
// it is left for the handler to report.
template <class F>
auto quietly(F&& f) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (...) {
    PyErr_Clear();
    return std::nullopt;
  }
}

std::optional<double> scalar_value(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                                   const char* name) {
  auto s = quietly([&] { return scalar_arg(op, args, kwargs, pos, name); });
  if (!s) return std::nullopt;
  if (auto* i = std::get_if<int64_t>(&*s)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&*s)) return *d;
  return std::nullopt;
}

void float8_gate(std::string_view op, const Float8Row* row, PyObject* args, PyObject* kwargs) {
  if (row) {
    if (float8_only_floats(args, kwargs)) float8_refusal(row->kernel);
    return;
  }
  switch (op.size()) {
    case 15:
      if (op == "aten.pow.Scalar") {
        auto v = scalar_value(op, args, kwargs, 0, "self");
        if (v && *v != 1.0 && float8_only_floats(args, kwargs)) float8_refusal("pow");
      }
      return;
    case 22:
      if (op == "aten.pow.Tensor_Scalar") {
        auto v = scalar_value(op, args, kwargs, 1, "exponent");
        if (v && *v != 0.0 && *v != 1.0 && float8_only_floats(args, kwargs)) float8_refusal("pow");
      }
      return;
    case 19:
      if (op == "aten.matmul.default" && float8_only_floats(args, kwargs)) {
        OneDimScan s = all_operands_are_1d(args, kwargs);
        if (s.seen && s.all_one_dim) float8_refusal("dot");
      }
      return;
    case 32:
      if (op == "aten.adaptive_avg_pool1d.default" && float8_only_floats(args, kwargs)) {
        auto size = quietly([&] { return shape_arg(op, args, kwargs, 1, "output_size"); });
        if (size && !size->empty()) {
          if ((*size)[0] == 1) float8_refusal("sum_cpu");
          if ((*size)[0] != 0) float8_refusal("adaptive_avg_pool2d");
        }
      }
      return;
    default: return;
  }
}

// "RuntimeError: message" of an error about to be raised.
std::string display_text(const PyError& e) {
  PyRef q = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(e.type)));
  std::string name = q && PyUnicode_Check(q.get()) ? str_of(q.get()) : "";
  PyErr_Clear();
  return name + ": " + e.message;
}

// The Metal road: a failure with int16/int32 operands may be re-worded to
// name the type the Metal kernels are not built for.
PyRef metal_road(std::string_view op, PyObject* args, PyObject* kwargs) {
  device::host_readback_gate(op, "mps", "an", "_shim_mps_host_readback_ops", "docs/devices/MPS.md");
  try {
    return aten_dispatch_inner(op, args, kwargs);
  } catch (...) {
    // Take the exception as a (type, message) value.
    set_python_error_from_current_exception();
    PyRef exc = PyRef::steal(PyErr_GetRaisedException());
    std::vector<ondrel::DType> types = mps_int_dtypes_among(args, kwargs);
    if (types.empty()) {
      PyErr_SetRaisedException(exc.release());
      throw PyErrSet{};
    }
    PyRef msg = PyRef::steal(PyObject_Str(exc.get()));
    PyError original{reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), msg ? str_of(msg.get()) : ""};
    PyErr_Clear();
    PyError named = device::name_mps_int_refusal(op, types, original, display_text(original));
    if (named.type == original.type && named.message == original.message) {
      PyErr_SetRaisedException(exc.release());
      throw PyErrSet{};
    }
    throw named;
  }
}

}  // namespace

std::span<const Float8Row> float8_kernel_names() { return kFloat8Rows; }

const Float8Row* float8_row(std::string_view key) {
  const Float8Row* end = std::end(kFloat8Rows);
  const Float8Row* it =
      std::lower_bound(std::begin(kFloat8Rows), end, key, [](const Float8Row& r, std::string_view k) { return r.key < k; });
  return it != end && it->key == key ? it : nullptr;
}

PyRef aten_dispatch(std::string_view op, PyObject* args, PyObject* kwargs) {
  return aten_dispatch(key_facts(op), args, kwargs);
}

PyRef aten_dispatch(const KeyFacts& key, PyObject* args, PyObject* kwargs) {
  std::string_view op = key.text;
  if (kwargs == Py_None) kwargs = nullptr;
  float8_gate(op, key.float8, args, kwargs);

  std::optional<HoistedOperands> hoisted = cpu_scalars_to_metal(op, args, kwargs);
  if (hoisted) {
    args = hoisted->args.get();
    kwargs = hoisted->kwargs.get();
  }
  std::optional<Where> where;
  Py_ssize_t n = PyTuple_Size(args);
  for (Py_ssize_t i = 0; i < n; ++i) scan_for_device(op, where, PyTuple_GetItem(args, i));
  if (kwargs) {
    PyRef values = PyRef::checked(PyDict_Values(kwargs));
    for (Py_ssize_t i = 0; i < PyList_Size(values.get()); ++i) scan_for_device(op, where, PyList_GetItem(values.get(), i));
  }

  hooks::check_write(op, args, kwargs);
  PyRef result;
  if (!where || (where->kind == Where::Kind::Engine && where->device.is_cpu())) {
    result = hooks::maybe_upload(op, args, kwargs);
    if (!result) result = aten_dispatch_inner_at(key.entry, op, args, kwargs);
  } else if (where->kind == Where::Kind::Meta) {
    result = hooks::meta_route(op, args, kwargs);
  } else if (where->kind == Where::Kind::Vulkan) {
    result = hooks::vulkan_dispatch(op, args, kwargs);
  } else if (where->device.is_cuda()) {
    device::cuda_host_readback_gate(op);
    device::note_cuda_dispatch(op);
    result = aten_dispatch_inner(op, args, kwargs);
  } else {
    result = metal_road(op, args, kwargs);
  }

  result = tensor::promote(std::move(result));
  // The write is noted before the call is recorded: an in-place call's own
  // node is recorded after the write it makes.
  hooks::note_mutation(op, args, kwargs);
  bool marked = tensor::mark_from_op(op, args, kwargs, result.get());
  if (marked && hooks::EAGER_ON.load(std::memory_order_relaxed)) hooks::eager_record(op, args, kwargs, result.get());
  if (hooks::CAPTURING.load(std::memory_order_relaxed)) hooks::record_into(op, args, kwargs, result.get());
  return result;
}

}  // namespace torch_c::aten
