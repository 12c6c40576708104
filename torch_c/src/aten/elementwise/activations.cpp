// Activation functions: relu, silu, sigmoid, gelu (exact and tanh), softplus,
// leaky relu and the gated linear unit. bfloat16 and float16 operands are
// computed in float32 and rounded once. Contiguous float32/float64 logistic,
// tanh-gelu and leaky relu run as the engine's one-pass kernels; other
// operands compose engine operations. softplus is the engine's kernel.

#include <cmath>
#include <optional>
#include <string>

#include "ondrel/cpu_backend/unary/activation_maps.hpp"
#include "ondrel/cpu_backend/unary/erf_kernel.hpp"

#include "aten/elementwise/arith.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "python/gil.hpp"
#include "aten/shape/memory_format.hpp"
#include "tensor/reduced.hpp"
#include "tensor/strides.hpp"
#include "tensor/tensor.hpp"
#include "autograd/rules/rules.hpp"
#include "vulkan/vk_entries.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

using ondrel::ComparisonOp;
using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

// The operand converted to the working type of its storage type.
struct Working {
  DType storage;
  Tensor x;
};

Working working(std::string_view op, const Tensor& t, Tag result) {
  DType storage = ew::storage_of(op, result);
  return {storage, ew::ok(op, reduced::to_dtype(t, working_type(storage)))};
}

PyRef back(std::string_view op, const Tensor& r, DType storage, Tag result) {
  return finish(ew::ok(op, reduced::to_dtype(r, storage)), result);
}

// x times the constant, as a product (a negative zero stays negative, which
// an affine map with offset 0 would not keep).
Tensor scaled(std::string_view op, const Tensor& x, double c) {
  DType chain[] = {x.dtype()};
  return ew::ok(op, x.broadcast_mul(ew::ok(op, host_const(c, chain, x.device()))));
}

void require_floating(std::string_view kernel, Tag t) {
  if (!is_float_kind(t)) ew::kernel_refusal(kernel, t);
}

// ---- relu ----

Tensor relu_of(std::string_view op, const PyTensorBase& self) {
  if (ew::tag_of(self) == tag::kBool) raise(PyExc_RuntimeError, "Boolean inputs not supported for relu");
  // The CPU maximum keeps its first operand on ties and NaN (a < b ? b : a),
  // so max(x, 0) is the selection below in one pass.
  if (self.tensor().device().is_cpu()) {
    return ew::ok(op, on_own_handles(
                          self.tensor().elem_count(),
                          [](const Tensor& t) {
                            return ew::is_int_storage(t.dtype()) ? t.maximum(int64_t{0}) : t.maximum(0.0);
                          },
                          self.tensor()));
  }
  Tensor x = ew::ok(op, self.tensor().contiguous());
  Tensor zeros = ew::ok(op, x.zeros_like());
  return ew::ok(op, ew::ok(op, x.cmp(0.0, ComparisonOp::Less)).where_cond(zeros, x));
}

PyRef relu_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  return finish(relu_of(op, self), ew::tag_of(self));
}

PyRef relu_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  Tensor r = relu_of(op, *tensor::borrow(receiver.get()));
  write_back(op, receiver.get(), tagged(std::move(r), ew::tag_of_object(receiver.get())));
  return receiver;
}

// ---- silu, sigmoid ----

PyRef silu_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag t = ew::tag_of(self);
  // Upstream computes a complex silu; here a complex tensor is a pair of real ones, refused by name.
  if (is_complex(t)) err::raise(tensor::no_real_storage(torch_dtype(t)));
  require_floating("silu_cpu", t);
  Working w = working(op, self.tensor(), t);
  return back(op, ew::ok(op, on_own_handles(w.x.elem_count(), [](const Tensor& x) { return x.silu(); }, w.x)),
              w.storage, t);
}

// 1 / (exp(-x) + 1).
Tensor logistic(std::string_view op, const Tensor& x) {
  if (auto r = on_own_handles(x.elem_count(), [](const Tensor& own) { return ondrel::cpu::logistic_contiguous(own); }, x))
    return std::move(*r);
  Tensor e = ew::ok(op, ew::ok(op, x.neg()).exp());
  return ew::ok(op, ew::ok(op, e.affine(1.0, 1.0)).recip());
}

PyRef sigmoid_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag t = ew::float_result(ew::tag_of(self));
  Working w = working(op, self.tensor(), t);
  return back(op, logistic(op, w.x), w.storage, t);
}

PyRef sigmoid_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  Tag own = ew::tag_of_object(receiver.get());
  inplace_cast_check(ew::float_result(own), own);
  Tensor r = [&] {
    auto b = tensor::borrow(receiver.get());
    Working w = working(op, b->tensor(), own);
    return ew::ok(op, reduced::to_dtype(logistic(op, w.x), w.storage));
  }();
  write_back(op, receiver.get(), PyTensorBase::new_(std::move(r)));
  return receiver;
}

// ---- gelu ----

bool gelu_dtype(Tag t) {
  return t == tag::kFloat32 || t == tag::kFloat64 || t == tag::kFloat16 || t == tag::kBFloat16 ||
         (t >= tag::kFloat8E4M3FnUz && t <= tag::kFloat4E2M1FnX2);
}

PyRef gelu_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  Py_ssize_t n = PyTuple_Size(args);
  if (n > 1)
    raise(PyExc_RuntimeError, "aten::gelu() takes 1 positional argument(s) but " + std::to_string(n) +
                                  " was/were given.  Declaration: aten::gelu(Tensor self, *, str approximate=\"none\") "
                                  "-> Tensor");
  std::string approximate = "none";
  if (PyRef a = optional(args, kwargs, 1, "approximate")) {
    if (a.get() == Py_None)
      raise(PyExc_RuntimeError,
            "aten::gelu() Expected a value of type 'str' for argument 'approximate' but instead found type "
            "'NoneType'.");
    if (!PyUnicode_Check(a.get()))
      raise(PyExc_TypeError, std::string(op) + ": argument 'approximate' must be str, got " +
                                 ew::type_name(a.get()));
    approximate = str_of(a.get());
  }
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag t = ew::tag_of(self);
  if (approximate != "none" && approximate != "tanh")
    raise(PyExc_RuntimeError, "approximate argument must be either none or tanh.");
  if (!gelu_dtype(t)) ew::kernel_refusal("GeluKernelImpl", t);
  // A contiguous bfloat16/float16 tensor: the float32 kernel over blocks
  // widened on the way in, each result rounded once on the way out.
  if (approximate == "none" && self.tensor().dtype() == ew::storage_of(op, t)) {
    auto r = on_own_handles(
        self.tensor().elem_count(),
        [](const Tensor& own) {
          return reduced::map_through_f32(own, static_cast<reduced::F32Run>(&ondrel::cpu::gelu_erf_run));
        },
        self.tensor());
    if (r) return finish(ew::ok(op, std::move(*r)), t);
  }
  Working w = working(op, self.tensor(), t);
  const Tensor& x = w.x;
  if (approximate == "none")
    return back(op, ew::ok(op, on_own_handles(x.elem_count(), [](const Tensor& own) { return own.gelu_erf(); }, x)),
                w.storage, t);
  if (auto r = on_own_handles(x.elem_count(), [](const Tensor& own) { return ondrel::cpu::gelu_tanh_contiguous(own); }, x))
    return back(op, *r, w.storage, t);
  Tensor x3 = ew::ok(op, ew::ok(op, x.mul(x)).mul(x));
  Tensor inner = ew::ok(op, x.add(ew::ok(op, x3.affine(0.044715, 0.0))));
  inner = ew::ok(op, inner.affine(0.7978845608028654, 0.0));
  Tensor one_plus = ew::ok(op, ew::ok(op, inner.tanh()).affine(1.0, 1.0));
  Tensor r = ew::ok(op, scaled(op, x, 0.5).mul(one_plus));
  return back(op, r, w.storage, t);
}

// ---- softplus ----

double scalar_or(const ScalarArg& s, double fallback) { return ew::has_value(s) ? ew::scalar_f64(s) : fallback; }

// A parameter as the kernel computes with it: a double for float64 inputs, a
// float for float32, float16 and bfloat16 ones (the reduced types compute in
// float, their parameters not rounded to the input's precision), and a
// finite value beyond float's range is refused.
double kernel_parameter(const ScalarArg& s, double fallback, Tag t) {
  const double v = scalar_or(s, fallback);
  if (t == tag::kFloat64) return v;
  if (!double_fits(v, tag::kFloat32)) conversion_overflow(tag::kFloat32);
  return static_cast<double>(static_cast<float>(v));
}

PyRef softplus_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag t = ew::tag_of(self);
  require_floating("softplus_cpu", t);
  FloatNarrower narrow = float_narrower(t);
  double beta = kernel_parameter(scalar_arg(op, args, kwargs, 1, "beta"), 1.0, t);
  double threshold = kernel_parameter(scalar_arg(op, args, kwargs, 2, "threshold"), 20.0, t);
  const Tensor& x = self.tensor();
  // A tensor of another device takes the scalar form, as it always has.
  const bool vector_form = x.device().is_cpu();
  Tensor host = ew::on_host(op, x);
  Tensor r = ew::ok(op, on_own_handles(
                            host.elem_count(),
                            [&](const Tensor& own) {
                              return ondrel::cpu::softplus(own, beta, threshold, narrow, vector_form);
                            },
                            host));
  return finish(ew::placed(op, std::move(r), x.device()), t);
}

// ---- leaky relu, glu ----

PyRef leaky_relu_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag t = ew::tag_of(self);
  require_floating("leaky_relu_cpu", t);
  double slope = kernel_parameter(scalar_arg(op, args, kwargs, 1, "negative_slope"), 0.01, t);
  Working w = working(op, self.tensor(), t);
  if (auto r = ondrel::cpu::leaky_relu_contiguous(w.x, slope))
    return back(op, *r, w.storage, t);
  Tensor s = scaled(op, w.x, slope);
  Tensor r = ew::ok(op, ew::ok(op, w.x.cmp(0.0, ComparisonOp::Greater)).where_cond(w.x, s));
  return back(op, r, w.storage, t);
}

PyRef glu_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag t = ew::tag_of(self);
  const Tensor& x = self.tensor();
  // Upstream's order: the dimension, a 0-dim input, the halved size, then the dtype.
  std::size_t dim = normalise_dim(op, dim_arg(op, args, kwargs, 1, "dim").value_or(-1), x.rank());
  if (x.rank() == 0) raise(PyExc_RuntimeError, "glu does not support 0-dimensional tensors");
  std::size_t size = x.dims()[dim];
  if (size % 2 != 0)
    raise(PyExc_RuntimeError, "Halving dimension must be even, but dimension " + std::to_string(dim) + " is size " +
                                  std::to_string(size));
  require_floating("glu_cpu", t);
  DType storage = ew::storage_of(op, t);
  DType work = working_type(storage);
  Tensor first = ew::ok(op, x.narrow(dim, 0, size / 2));
  Tensor a = ew::ok(op, reduced::to_dtype(first, work));
  Tensor b = ew::ok(op, reduced::to_dtype(ew::ok(op, x.narrow(dim, size / 2, size / 2)), work));
  Tensor r = ew::ok(op, reduced::to_dtype(ew::ok(op, a.mul(logistic(op, b))), storage));
  // Laid out after the halves, as upstream's element-wise product of them is
  // (a transposed input gives a transposed result).
  const strides::Dims shape(first.dims().begin(), first.dims().end());
  const strides::Dims halves[] = {strides::Dims(first.layout().stride().begin(), first.layout().stride().end())};
  return finish(with_strides(op, std::move(r), strides::elementwise_stride(shape, halves)), t);
}

}  // namespace

std::span<const OpRow> activation_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.relu.default", .fn = relu_default,
        .meta = MetaStride::Elementwise, .float8 = "clamp_min_scalar_cpu", .rule = autograd::relu_rule, .rule_skips_operands = true, .vulkan = vulkan::entry::relu_map, .meta_kernel = meta::kernel::relu},
      {.key = "aten.relu_.default", .fn = relu_inplace, .float8 = "clamp_min_scalar_cpu", .out_of_place = keys::relu},
      {.key = "aten.silu.default", .fn = silu_default, .meta = MetaStride::Elementwise, .float8 = "silu_cpu", .rule = autograd::silu_rule, .reads = autograd::Reads::Operands, .meta_kernel = meta::kernel::silu},
      {.key = "aten.sigmoid.default", .fn = sigmoid_default, .meta = MetaStride::Elementwise, .float8 = "sigmoid_cpu_reduced_float", .rule = autograd::sigmoid_rule, .rule_skips_operands = true},
      {.key = "aten.sigmoid_.default", .fn = sigmoid_inplace, .float8 = "sigmoid_cpu_reduced_float", .out_of_place = keys::sigmoid},
      {.key = "aten.gelu.default", .fn = gelu_default, .meta = MetaStride::Elementwise, .float8 = "GeluKernelImpl", .rule = autograd::gelu_rule, .reads = autograd::Reads::Operands, .vulkan = vulkan::entry::gelu_map, .meta_kernel = meta::kernel::gelu},
      {.key = "aten.softplus.default", .fn = softplus_default,
        .meta = MetaStride::Elementwise, .float8 = "softplus_cpu", .readback = HostReadback::Refused},
      {.key = "aten.leaky_relu.default", .fn = leaky_relu_default, .meta = MetaStride::Elementwise, .float8 = "leaky_relu_cpu"},
      {.key = "aten.glu.default", .fn = glu_default},
  };
  return kRows;
}

}  // namespace torch_c::aten
