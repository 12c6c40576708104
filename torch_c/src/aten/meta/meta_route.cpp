// The meta route: collects the layouts of a call's meta operands, decides by
// the operator key whether the kernel table's stride stands, is rewritten by
// upstream's elementwise (or preserve-format) layout rule, or may only be
// given when every operand is contiguous; and the frame of the kernel table.
#include <algorithm>
#include <array>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/hooks.hpp"
#include "aten/meta/meta.hpp"
#include "python/err.hpp"
#include "tensor/strides.hpp"

namespace torch_c::aten::meta {
namespace {

constexpr std::array<std::string_view, 65> kDirect = {
    "aten._local_scalar_dense.default", "aten._scaled_dot_product_flash_attention_for_cpu.default",
    "aten._unique2.default", "aten.addmm.default", "aten.alias.default", "aten.amax.default", "aten.any.default",
    "aten.argmax.default", "aten.as_strided.default", "aten.bmm.default", "aten.cat.default",
    "aten.constant_pad_nd.default", "aten.contiguous.default", "aten.convolution.default", "aten.copy_.default",
    "aten.cumsum.default", "aten.detach.default", "aten.embedding.default", "aten.expand.default",
    "aten.fill_.Scalar", "aten.gather.default", "aten.is_floating_point.default", "aten.lift_fresh.default",
    "aten.lift_fresh_copy.default", "aten.masked_select.default", "aten.matmul.default", "aten.max.dim",
    "aten.mean.default", "aten.mean.dim", "aten.min.dim", "aten.mm.default", "aten.native_layer_norm.default",
    "aten.new_empty.default", "aten.new_ones.default", "aten.new_zeros.default", "aten.norm.ScalarOpt_dim",
    "aten.normal_.default", "aten.permute.default", "aten.repeat.default", "aten.repeat_interleave.Tensor",
    "aten.reshape.default", "aten.select.int", "aten.slice.Tensor", "aten.split.Tensor",
    "aten.split_with_sizes.default", "aten.squeeze.default", "aten.squeeze.dim", "aten.squeeze.dims",
    "aten.sum.default", "aten.sum.dim_IntList", "aten.t.default", "aten.topk.default", "aten.transpose.int",
    "aten.tril.default", "aten.triu.default", "aten.uniform_.default", "aten.unsqueeze.default",
    "aten.var_mean.correction", "aten.var_mean.default", "aten.var_mean.dim", "aten.view.default",
    "aten.zero_.default", "prims.collapse_view.default", "prims.split_dim.default", "prims.view_of.default"};

constexpr std::array<std::string_view, 56> kElementwise = {
    "aten.add.Scalar", "aten.add.Tensor", "aten.bitwise_not.default", "aten.clamp.default",
    "aten.clamp_min.default", "aten.clip.default", "aten.cos.default", "aten.div.Scalar", "aten.div.Tensor",
    "aten.empty_like.default", "aten.eq.Scalar", "aten.eq.Tensor", "aten.erf.default", "aten.exp.default",
    "aten.expm1.default", "aten.ge.Scalar", "aten.ge.Tensor", "aten.gelu.default", "aten.gt.Scalar",
    "aten.gt.Tensor", "aten.le.Scalar", "aten.le.Tensor", "aten.log.default", "aten.log2.default",
    "aten.lt.Scalar", "aten.lt.Tensor", "aten.mul.Scalar", "aten.mul.Tensor", "aten.ne.Scalar", "aten.ne.Tensor",
    "aten.neg.default", "aten.pow.Tensor_Scalar", "aten.pow.Tensor_Tensor", "aten.reciprocal.default",
    "aten.relu.default", "aten.rsqrt.default", "aten.rsub.Scalar", "aten.silu.default", "aten.sin.default",
    "aten.sinc.default", "aten.sqrt.default", "aten.sub.Scalar", "aten.sub.Tensor", "aten.tanh.default",
    "aten.where.ScalarOther", "aten.where.ScalarSelf", "aten.where.self", "aten.zeros_like.default",
    "prims.cos.default", "prims.erf.default", "prims.neg.default", "prims.reciprocal.default",
    "prims.rsqrt.default", "prims.sin.default", "prims.sqrt.default", "prims.tanh.default"};

constexpr std::array<std::string_view, 3> kPreserve = {"aten._to_copy.default", "aten.clone.default",
                                                       "prims.clone.default"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view op) {
  return std::find(keys.begin(), keys.end(), op) != keys.end();
}

struct OperandLayout {
  Dims shape;
  Dims stride;
};

void visit(PyObject* item, std::vector<OperandLayout>& out, bool nested) {
  if (tensor::is_tensor(item)) {
    auto t = tensor::borrow(item);
    if (const auto* m = t->as_meta()) out.push_back({m->shape, m->stride});
    return;
  }
  if (nested || !(PyList_Check(item) || PyTuple_Check(item))) return;
  Py_ssize_t n = PySequence_Size(item);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef element = PyRef::checked(PySequence_GetItem(item, i));
    visit(element.get(), out, true);
  }
}

std::vector<OperandLayout> collect(PyObject* args, PyObject* kwargs) {
  std::vector<OperandLayout> out;
  for (Py_ssize_t i = 0; i < PyTuple_Size(args); ++i) visit(PyTuple_GetItem(args, i), out, false);
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) visit(value, out, false);
  }
  return out;
}

bool contiguous_layout(const OperandLayout& l) { return strides::contiguous(l.shape) == l.stride; }

bool is_argument(PyObject* result, PyObject* args, PyObject* kwargs) {
  for (Py_ssize_t i = 0; i < PyTuple_Size(args); ++i)
    if (PyTuple_GetItem(args, i) == result) return true;
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value))
      if (value == result) return true;
  }
  return false;
}

// The name of a memory-format value after its last point ("" when unreadable).
std::string memory_format_name(PyObject* value) {
  std::string text;
  PyRef shim = PyRef::steal(PyObject_GetAttrString(value, "_shim_name"));
  if (shim && PyUnicode_Check(shim.get())) {
    text = str_of(shim.get());
  } else {
    PyErr_Clear();
    PyRef s = PyRef::steal(PyObject_Str(value));
    if (s) text = str_of(s.get());
    PyErr_Clear();
  }
  auto dot = text.rfind('.');
  return dot == std::string::npos ? text : text.substr(dot + 1);
}

const std::string kStrideDoc = " (docs/graph/STRIDE.md §3)";

PyRef relay(std::string_view op, PyRef result, PyObject* args, PyObject* kwargs,
            const std::vector<OperandLayout>& layouts, bool preserve) {
  if (is_argument(result.get(), args, kwargs) || layouts.empty()) return result;
  std::string key(op);
  if (!tensor::is_tensor(result.get()))
    raise(PyExc_NotImplementedError, "torch._C shim: " + key +
                                         " on meta returned something that is not a tensor, so its layout cannot be "
                                         "given" + kStrideDoc);
  if (kwargs) {
    PyObject* mf = PyDict_GetItemString(kwargs, "memory_format");
    if (mf && mf != Py_None) {
      std::string name = memory_format_name(mf);
      if (name == "contiguous_format") return result;
      if (name != "preserve_format")
        raise(PyExc_NotImplementedError, "torch._C shim: " + key + " on meta with memory_format=" + name +
                                             ": only preserve_format and contiguous_format are laid out here" +
                                             kStrideDoc);
    }
  }
  Dims out;
  bool is_meta;
  {
    auto r = tensor::borrow(result.get());
    auto d = r->dims();
    out.assign(d.begin(), d.end());
    is_meta = r->as_meta() != nullptr;
  }
  bool all_contiguous = std::all_of(layouts.begin(), layouts.end(), contiguous_layout);
  if (!is_meta) {
    if (all_contiguous) return result;
    raise(PyExc_NotImplementedError,
          "torch._C shim: " + key +
              " of a non-contiguous meta tensor onto a dense device would have upstream's input-following stride, "
              "and a dense tensor here cannot be built with a caller-chosen stride" + kStrideDoc);
  }
  std::vector<strides::Dims> expanded;
  for (const auto& l : layouts) {
    bool fits = l.shape.size() <= out.size();
    for (std::size_t j = 0; fits && j < l.shape.size(); ++j) {
      std::size_t o = out[out.size() - l.shape.size() + j];
      fits = l.shape[j] == 1 || l.shape[j] == o;
    }
    if (!fits)
      raise(PyExc_NotImplementedError, "torch._C shim: " + key + " on meta: operand of shape " + bracketed(l.shape) +
                                           " does not broadcast to the output shape " + bracketed(out) +
                                           ", so the elementwise layout rule does not apply" + kStrideDoc);
    strides::Dims s(l.shape.begin(), l.shape.end()), t(l.stride.begin(), l.stride.end()), o(out.begin(), out.end());
    expanded.push_back(strides::expand_stride(s, t, o));
  }
  strides::Dims o(out.begin(), out.end());
  strides::Dims wanted;
  if (preserve) {
    if (expanded.size() != 1)
      raise(PyExc_NotImplementedError, "torch._C shim: " + key + " on meta has " + std::to_string(expanded.size()) +
                                           " tensor operands; a preserve_format copy has exactly one" + kStrideDoc);
    wanted = strides::preserve_format_stride(o, expanded[0]);
  } else {
    wanted = strides::elementwise_stride(o, expanded);
  }
  auto r = tensor::borrow_mut(result.get());
  Dims current = r->layout_stride();
  Dims want(wanted.begin(), wanted.end());
  if (current != want) r->relay_fresh_meta(std::move(want));
  return result;
}

PyRef route_impl(std::string_view op, PyObject* args, PyObject* kwargs) {
  auto layouts = collect(args, kwargs);
  if (listed(kDirect, op)) return table(op, args, kwargs);
  if (listed(kElementwise, op)) return relay(op, table(op, args, kwargs), args, kwargs, layouts, false);
  if (listed(kPreserve, op)) return relay(op, table(op, args, kwargs), args, kwargs, layouts, true);
  for (const auto& l : layouts) {
    if (!contiguous_layout(l))
      raise(PyExc_NotImplementedError,
            "torch._C shim: the meta kernel for " + std::string(op) +
                " has not been shown to produce upstream's output stride, and one of its inputs is not laid out "
                "contiguously (shape " + bracketed(l.shape) + ", stride " + bracketed(l.stride) +
                "). Refused rather than answered with a contiguous stride upstream may not give -- upstream's own "
                "answer for this op depends on the input's layout. docs/graph/STRIDE.md §3");
  }
  return table(op, args, kwargs);
}

}  // namespace

void install() { hooks::meta_route = route_impl; }

PyRef route(std::string_view op, PyObject* args, PyObject* kwargs) { return route_impl(op, args, kwargs); }

PyRef table(std::string_view op, PyObject* args, PyObject* kwargs) {
  if (op == "aten.masked_select.default" || op == "aten._unique2.default" || op == "aten.repeat_interleave.Tensor")
    raise(PyExc_NotImplementedError,
          "torch._C shim will not have a meta kernel for " + std::string(op) +
              ": its output SHAPE is a function of the input's VALUES, not of the input's shape, and a meta tensor "
              "holds no values. This is a refusal, not a gap -- upstream has no meta kernel for these either, for "
              "the same reason. Use a dense tensor, or supply the output size explicitly where the op accepts one. "
              "See docs/kernels/METAEMB.md §5.");
  for (auto arms : {view_arms, copy_arms, elementwise_arms, product_arms, reduction_arms}) {
    PyRef r = arms(op, args, kwargs);
    if (r) return r;
  }
  raise(PyExc_NotImplementedError,
        "torch._C shim has no meta kernel for " + std::string(op) +
            ". A meta tensor holds shape and dtype and no storage, so this op would have to infer its output shape "
            "without computing -- which is a real kernel (upstream registers one in torch/_meta_registrations.py), "
            "not a fallthrough. See docs/devices/META.md §7 for the list that is implemented.");
}

Layout layout_of(std::string_view op, const tensor::PyTensorBase& t) {
  const auto* m = t.as_meta();
  if (!m) raise(PyExc_NotImplementedError, "torch._C shim: " + std::string(op) + "'s meta arm was handed a non-meta tensor");
  return {m->shape, m->stride, m->storage_offset};
}

PyRef view_result(std::string_view op, const tensor::PyTensorBase& base, Dims shape, Dims stride,
                  std::size_t offset) {
  auto v = base.meta_view(std::move(shape), std::move(stride), offset);
  if (!v)
    raise(PyExc_NotImplementedError,
          "torch._C shim: " + std::string(op) + "'s meta view arm was handed a non-meta tensor");
  return tensor::create(std::move(*v));
}

PyRef fresh(const Dims& shape, Tag dtype) {
  return tensor::create(tensor::PyTensorBase::meta(shape, dtype::TorchDType(static_cast<dtype::TorchDType::Code>(dtype))));
}

PyRef fresh_strided(Dims shape, Dims stride, Tag dtype) {
  return tensor::create(tensor::PyTensorBase::meta_fresh(std::move(shape), std::move(stride),
                                                         dtype::TorchDType(static_cast<dtype::TorchDType::Code>(dtype))));
}

Dims shape_of(const tensor::PyTensorBase& t) {
  auto d = t.dims();
  return Dims(d.begin(), d.end());
}

std::vector<std::size_t> normalise_dims(std::string_view op, const std::vector<int64_t>& dims, std::size_t rank) {
  std::vector<std::size_t> out;
  for (int64_t d : dims) out.push_back(normalise_dim(op, d, rank));
  return out;
}

void runtime(const std::string& message) { raise(PyExc_RuntimeError, message); }

int64_t required_int(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  auto v = int_arg(op, args, kwargs, pos, name);
  if (!v) err::raise(missing(op, name));
  return *v;
}

int64_t required_dim(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  auto v = dim_arg(op, args, kwargs, pos, name);
  if (!v) err::raise(missing(op, name));
  return *v;
}

std::string bracketed(const Dims& values) {
  std::string s = "[";
  for (std::size_t i = 0; i < values.size(); ++i) s += (i ? ", " : "") + std::to_string(values[i]);
  return s + "]";
}

}  // namespace torch_c::aten::meta
