// The meta route: collects the layouts of a call's meta operands, decides by
// the operator key whether the kernel table's stride stands, is rewritten by
// upstream's elementwise (or preserve-format) layout rule, or may only be
// given when every operand is contiguous; and the frame of the kernel table.
#include <algorithm>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/hooks.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/tensor_tag.hpp"
#include "aten/elementwise/result_layout.hpp"
#include "aten/meta/meta.hpp"
#include "python/err.hpp"
#include "tensor/strides.hpp"

namespace torch_c::aten::meta {
namespace {

// A key served on the meta road only: the match does not know it, so it has
// no operator row; its meta kernel gives upstream's stride.
constexpr std::string_view kMetaOnlyKey = "prims.collapse_view.default";

// How the stride of a meta call's result is given: from the key's row.
MetaStride meta_stride(std::string_view op) {
  // The row decides whenever there is one. A key with neither a row nor the meta-only name counts
  // as Unshown, the case in which route_impl demands contiguous operands.
  if (const OpRow* row = op_row(op)) return row->meta;
  return op == kMetaOnlyKey ? MetaStride::Kernel : MetaStride::Unshown;
}

// A copy of what the layout rules need from one meta operand, so no borrow of the tensor has to
// stay open while the kernel runs.
struct OperandLayout {
  Dims shape;
  Dims stride;
  Tag tag;
};

// Records a meta tensor, or the meta tensors directly inside a list or tuple. Dense tensors and
// other values add nothing.
void visit(PyObject* item, std::vector<OperandLayout>& out, bool nested) {
  if (tensor::is_tensor(item)) {
    auto t = tensor::borrow(item);
    if (const auto* m = t->as_meta()) out.push_back({m->shape, m->stride, tag_of(*t)});
    return;
  }
  // Looks one level deep only: a list inside a list is skipped, which also bounds the recursion.
  if (nested || !(PyList_Check(item) || PyTuple_Check(item))) return;
  Py_ssize_t n = PySequence_Size(item);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, which the PyRef owns until the element has been
    // visited.
    PyRef element = PyRef::checked(PySequence_GetItem(item, i));
    visit(element.get(), out, true);
  }
}

// Positional operands come first, then keyword ones in dict order. The order matters, as relay
// tells value operands from others by their index in this list.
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

// The strides have to match exactly. Shape [2, 3] passes with stride [3, 1] and fails with [1, 2].
bool contiguous_layout(const OperandLayout& l) { return strides::contiguous(l.shape) == l.stride; }

// Compares object identity, not contents, and looks at the direct arguments only, not inside
// lists. It recognises calls that hand back one of their own arguments.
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
    // A failed attribute lookup leaves a Python error set, which has to be cleared before the next
    // call into the interpreter. The same holds after str() below, so this function never leaves
    // an error behind.
    PyErr_Clear();
    PyRef s = PyRef::steal(PyObject_Str(value));
    if (s) text = str_of(s.get());
    PyErr_Clear();
  }
  // "torch.preserve_format" becomes "preserve_format"; a text without a point is returned whole.
  auto dot = text.rfind('.');
  return dot == std::string::npos ? text : text.substr(dot + 1);
}

// A std::string rather than a literal, so that the messages below can append it to literals with
// +.
const std::string kStrideDoc = " (docs/graph/STRIDE.md §3)";

// Gives the kernel's result the stride that follows from its operands. It computes the wanted
// stride from the collected layouts and rewrites the result only if it differs; layouts it cannot
// derive are refused rather than guessed. With preserve set, the single operand's layout is
// followed, otherwise the elementwise rule over all of them.
PyRef relay(std::string_view op, PyRef result, PyObject* args, PyObject* kwargs,
            const std::vector<OperandLayout>& layouts, bool preserve) {
  // A result that is itself an argument already has a layout of its own, which must not be
  // rewritten. Without meta operands there is no layout to follow.
  if (is_argument(result.get(), args, kwargs) || layouts.empty()) return result;
  std::string key(op);
  if (!tensor::is_tensor(result.get()))
    raise(PyExc_NotImplementedError, "torch._C shim: " + key +
                                         " on meta returned something that is not a tensor, so its layout cannot be "
                                         "given" + kStrideDoc);
  if (kwargs) {
    // PyDict_GetItemString returns a borrowed reference, or null when the key is absent; None is
    // treated like an absent key.
    PyObject* mf = PyDict_GetItemString(kwargs, "memory_format");
    if (mf && mf != Py_None) {
      std::string name = memory_format_name(mf);
      // An explicit contiguous request overrides the operands' layout, so the kernel's stride
      // stands.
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
    // The shared borrow is confined to this block, so it has ended before borrow_mut is taken on
    // the same object further down.
    auto r = tensor::borrow(result.get());
    auto d = r->dims();
    out.assign(d.begin(), d.end());
    is_meta = r->as_meta() != nullptr;
  }
  bool all_contiguous = std::all_of(layouts.begin(), layouts.end(), contiguous_layout);
  if (!is_meta) {
    // For a dense result only the all-contiguous case can be answered, as its stride cannot be
    // rewritten here.
    if (all_contiguous) return result;
    raise(PyExc_NotImplementedError,
          "torch._C shim: " + key +
              " of a non-contiguous meta tensor onto a dense device would have upstream's input-following stride, "
              "and a dense tensor here cannot be built with a caller-chosen stride" + kStrideDoc);
  }
  // A where's condition is no value operand: it is not promoted.
  const std::size_t first_value = first_value_operand(op);
  std::vector<StridedOperand> operands;
  for (const auto& l : layouts) {
    // Checking the rank first keeps out.size() - l.shape.size() from wrapping in the loop.
    bool fits = l.shape.size() <= out.size();
    for (std::size_t j = 0; fits && j < l.shape.size(); ++j) {
      // Shapes align at their last dimension. For operand [3, 1] and output [2, 3, 4], j = 0 is
      // compared with extent 3 and j = 1 with extent 4, where size 1 fits anything.
      std::size_t o = out[out.size() - l.shape.size() + j];
      fits = l.shape[j] == 1 || l.shape[j] == o;
    }
    if (!fits)
      raise(PyExc_NotImplementedError, "torch._C shim: " + key + " on meta: operand of shape " + bracketed(l.shape) +
                                           " does not broadcast to the output shape " + bracketed(out) +
                                           ", so the elementwise layout rule does not apply" + kStrideDoc);
    // operands.size() is read before the push, so it is the index of this operand. With
    // first_value = 1, operand 0 is marked as no value operand and the later ones as value
    // operands.
    operands.push_back({strides::Dims(l.shape.begin(), l.shape.end()), strides::Dims(l.stride.begin(), l.stride.end()),
                        l.tag, operands.size() >= first_value});
  }
  strides::Dims o(out.begin(), out.end());
  strides::Dims wanted;
  if (preserve) {
    if (operands.size() != 1)
      raise(PyExc_NotImplementedError, "torch._C shim: " + key + " on meta has " + std::to_string(operands.size()) +
                                           " tensor operands; a preserve_format copy has exactly one" + kStrideDoc);
    // The operand's stride is first expanded to the output shape, so the rule sees a stride for
    // every output dimension.
    wanted = strides::preserve_format_stride(o, strides::expand_stride(operands[0].dims, operands[0].stride, o));
  } else {
    // Upstream's meta results take the rule of its CPU results (a value
    // operand of another dtype counts as its copy), over the operands'
    // broadcast views; a Python number counts as an operand only in a where
    // (upstream's other meta results leave it out).
    const OpRow* row = op_row(op);
    // The row may be null, so it is tested before it is dereferenced, here and in the last
    // argument below.
    const bool numbers = first_value_operand(op) > 0 && row && layout_number_operands(*row, args, kwargs);
    wanted = elementwise_result_stride(o, operands, numbers, Stretch::View, row && row->layout_float_operands);
  }
  auto r = tensor::borrow_mut(result.get());
  Dims current = r->layout_stride();
  Dims want(wanted.begin(), wanted.end());
  // Only a result made by this call gets here, since arguments were returned at the top; no tensor
  // the caller already held is relaid.
  if (current != want) r->relay_fresh_meta(std::move(want));
  return result;
}

// Runs the kernel from table and then treats its stride as the operator's row says.
PyRef route_impl(std::string_view op, PyObject* args, PyObject* kwargs) {
  // Collected before the kernel runs, so the layouts describe the operands as they were passed in.
  auto layouts = collect(args, kwargs);
  switch (meta_stride(op)) {
    case MetaStride::Kernel:
    // A value-shaped operator is sent on as well, because table is where its refusal is raised.
    case MetaStride::ValueShaped: return table(op, args, kwargs);
    case MetaStride::Elementwise: return relay(op, table(op, args, kwargs), args, kwargs, layouts, false);
    case MetaStride::Preserve: return relay(op, table(op, args, kwargs), args, kwargs, layouts, true);
    case MetaStride::Unshown: break;
  }
  // Reached only for Unshown. A single non-contiguous operand refuses the call before the kernel
  // runs; if there is none, the kernel's own stride is returned.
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

// Until this has run, hooks::meta_route does not point at this route; route below gives the same
// path to direct callers.
void install() { hooks::meta_route = route_impl; }

PyRef route(std::string_view op, PyObject* args, PyObject* kwargs) { return route_impl(op, args, kwargs); }

// Looks up the meta kernel by key and calls it without touching the stride of its result; laying
// out is left to route_impl. It either returns the kernel's result or raises.
PyRef table(std::string_view op, PyObject* args, PyObject* kwargs) {
  // Tested before the kernel lookup, so a value-shaped row is refused even if it carries a kernel.
  if (const OpRow* row = op_row(op); row && row->meta == MetaStride::ValueShaped)
    raise(PyExc_NotImplementedError,
          "torch._C shim will not have a meta kernel for " + std::string(op) +
              ": its output SHAPE is a function of the input's VALUES, not of the input's shape, and a meta tensor "
              "holds no values. This is a refusal, not a gap -- upstream has no meta kernel for these either, for "
              "the same reason. Use a dense tensor, or supply the output size explicitly where the op accepts one. "
              "See docs/kernels/METAEMB.md §5.");
  // A row may exist without a meta kernel; such a key falls through to the final error.
  if (const OpRow* row = op_row(op); row && row->meta_kernel) return row->meta_kernel(op, args, kwargs);
  if (op == kMetaOnlyKey) return kernel::collapse_view(op, args, kwargs);
  raise(PyExc_NotImplementedError,
        "torch._C shim has no meta kernel for " + std::string(op) +
            ". A meta tensor holds shape and dtype and no storage, so this op would have to infer its output shape "
            "without computing -- which is a real kernel (upstream registers one in torch/_meta_registrations.py), "
            "not a fallthrough. See docs/devices/META.md §7 for the list that is implemented.");
}

// Returns shape, stride and storage offset, and raises for a tensor without meta data, so callers
// need not test for null.
Layout layout_of(std::string_view op, const tensor::PyTensorBase& t) {
  const auto* m = t.as_meta();
  if (!m) raise(PyExc_NotImplementedError, "torch._C shim: " + std::string(op) + "'s meta arm was handed a non-meta tensor");
  return {m->shape, m->stride, m->storage_offset};
}

// Makes a tensor with the given shape, stride and offset over a meta base. The caller has to work
// out a stride that suits the base, as the attention kernel does when it swaps two dimensions.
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

// For results whose stride the kernel has already worked out; fresh takes no stride.
PyRef fresh_strided(Dims shape, Dims stride, Tag dtype) {
  return tensor::create(tensor::PyTensorBase::meta_fresh(std::move(shape), std::move(stride),
                                                         dtype::TorchDType(static_cast<dtype::TorchDType::Code>(dtype))));
}

PyRef tuple_of(std::initializer_list<PyRef> items) {
  PyRef t = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  // PyTuple_SetItem takes over the reference, hence release() instead of get().
  for (const PyRef& item : items) PyTuple_SetItem(t.get(), i++, tensor::promote(item).release());
  return t;
}

Dims shape_of(const tensor::PyTensorBase& t) {
  auto d = t.dims();
  return Dims(d.begin(), d.end());
}

// Keeps order and repeats: for rank 3, [-1, 2] becomes [2, 2]. Callers that must not reduce a
// dimension twice check for duplicates afterwards, when both spellings have become the same index.
std::vector<std::size_t> normalise_dims(std::string_view op, const std::vector<int64_t>& dims, std::size_t rank) {
  std::vector<std::size_t> out;
  for (int64_t d : dims) out.push_back(normalise_dim(op, d, rank));
  return out;
}

void runtime(const std::string& message) { raise(PyExc_RuntimeError, message); }

// Turns an absent argument into the missing-argument error, so the returned value is always one
// the caller supplied.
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

// Formats as "[2, 3]", and an empty shape as "[]".
std::string bracketed(const Dims& values) {
  std::string s = "[";
  for (std::size_t i = 0; i < values.size(); ++i) s += (i ? ", " : "") + std::to_string(values[i]);
  return s + "]";
}

}  // namespace torch_c::aten::meta
