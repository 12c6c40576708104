// The layout of an element-wise result (result_layout.hpp). The operands are
// dense CPU or Metal tensors; their strides, broadcast to the result's shape, give the
// result's strides by elementwise_result_stride (at the end of this file, the
// rule the complex pairs and the meta results share). When that is not
// row-major, every operand is viewed with its dimensions in the result's
// order (outermost first), so the handler's row-major result lies in memory
// exactly as the wanted one; that result is then viewed with the wanted
// strides. Element-wise values do not depend on the order they are computed
// in, so they stay the same bits.
#include "aten/elementwise/result_layout.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/dispatch.hpp"
#include "aten/dispatch/key_lists.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/shape/memory_format.hpp"
#include "python/err.hpp"
#include "tensor/strides.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {
namespace {

using tensor::PyTensorBase;
using tensor::TorchDType;

bool is_number(PyObject* item) { return PyLong_Check(item) || PyFloat_Check(item) || PyComplex_Check(item); }

// A number in an operand's place that the row's layout rule counts as a
// zero-dimensional operand: after the first argument, or bound by the name
// of an operand (a call bound by keyword names every argument).
bool number_is_layout_operand(const OpRow& row, PyObject* item, Py_ssize_t position) {
  return row.layout_numbers && position > 0 && is_number(item);
}

bool any_keyword_number_operand(const OpRow& row, PyObject* kwargs) {
  if (!row.layout_numbers || !kwargs || !PyDict_Check(kwargs)) return false;
  for (const char* name : {"self", "other"}) {
    PyObject* v = PyDict_GetItemString(kwargs, name);
    if (v && is_number(v)) return true;
  }
  return false;
}

// The engine tensor of a dense CPU or Metal operand whose tag the engine
// type carries (Metal storage holds any strides a CPU one does).
const ondrel::Tensor* layout_operand(const PyTensorBase& t) {
  if (t.kind() != tensor::ReprKind::Dense) return nullptr;
  const ondrel::Tensor& x = t.tensor();
  if (!x.device().is_cpu() && !x.device().is_metal()) return nullptr;
  if (!(t.dtype() == TorchDType::Bool)) {
    std::optional<TorchDType> own = tensor::tag_of(x.dtype());
    if (!own || !(*own == t.dtype())) return nullptr;
  }
  return &x;
}

struct LayoutOperand {
  PyObject* object;
  ondrel::Tensor tensor;
  TorchDType tag;
};

// The call's operands, or none when one of them is not a dense CPU or Metal tensor
// or a list holds tensors (then the call runs as it comes).
std::optional<std::vector<LayoutOperand>> layout_operands_of(PyObject* args, PyObject* kwargs) {
  std::vector<LayoutOperand> out;
  auto visit = [&](PyObject* item) -> bool {
    if (tensor::is_tensor(item)) {
      auto b = tensor::borrow(item);
      const ondrel::Tensor* x = layout_operand(*b);
      if (!x) return false;
      out.push_back({item, *x, b->dtype()});
      return true;
    }
    return !(PyList_Check(item) || PyTuple_Check(item));
  };
  for (Py_ssize_t i = 0; i < PyTuple_Size(args); ++i)
    if (!visit(PyTuple_GetItem(args, i))) return std::nullopt;
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value))
      if (!visit(value)) return std::nullopt;
  }
  return out;
}

// The broadcast shape of the operands; none when they do not broadcast.
std::optional<strides::Dims> layout_broadcast_shape(const std::vector<LayoutOperand>& ops) {
  size_t rank = 0;
  for (const LayoutOperand& o : ops) rank = std::max(rank, o.tensor.rank());
  strides::Dims shape(rank, 1);
  for (const LayoutOperand& o : ops) {
    const auto& d = o.tensor.dims();
    const size_t k = rank - d.size();
    for (size_t j = 0; j < d.size(); ++j) {
      if (d[j] == shape[k + j] || d[j] == 1) continue;
      if (shape[k + j] != 1) return std::nullopt;
      shape[k + j] = d[j];
    }
  }
  return shape;
}

struct LayoutPlan {
  std::vector<size_t> order;  // the result's dimensions, outermost first
  strides::Dims wanted;       // the result's strides
  strides::Dims shape;
};

// The layout the result takes, or none when it is row-major (or the rule
// does not apply to this call).
std::optional<LayoutPlan> layout_plan_for(const OpRow& row, std::string_view op, PyObject* args, PyObject* kwargs,
                                          const std::vector<LayoutOperand>& ops) {
  std::optional<strides::Dims> shape = layout_broadcast_shape(ops);
  // A 1-D result of an elementwise operator is row-major; a preserved
  // format keeps a dense 1-D input's stride (of a size of 0 or 1).
  if (!shape || shape->empty() || (shape->size() < 2 && !row.layout_preserve)) return std::nullopt;
  const bool numbers = layout_number_operands(row, args, kwargs);
  const size_t first_value = first_value_operand(op);
  std::vector<StridedOperand> strided;
  strided.reserve(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    const auto& d = ops[i].tensor.dims();
    const auto& s = ops[i].tensor.layout().stride();
    strided.push_back({strides::Dims(d.begin(), d.end()), strides::Dims(s.begin(), s.end()),
                       static_cast<Tag>(ops[i].tag.code()), i >= first_value});
  }
  strides::Dims wanted;
  if (row.layout_preserve) {
    // memory_format is a keyword of the `*_like` factories; the layout is
    // the first operand's (a tensor fill value holds only a number).
    PyObject* self = PyTuple_Size(args) > 0 ? PyTuple_GetItem(args, 0)
                     : kwargs                ? PyDict_GetItemString(kwargs, "self")
                                             : nullptr;
    if (ops.empty() || ops[0].object != self ||
        memory_format_arg(op, args, kwargs, PyTuple_Size(args)) != MemoryFormat::Preserve)
      return std::nullopt;
    wanted = strides::preserve_format_stride(*shape,
                                             strides::broadcast_stride(strided[0].dims, strided[0].stride, *shape));
  } else {
    wanted = elementwise_result_stride(*shape, strided, numbers, Stretch::Operand, row.layout_float_operands);
  }
  if (wanted == strides::contiguous(*shape)) return std::nullopt;
  LayoutPlan plan{std::vector<size_t>(shape->size()), std::move(wanted), std::move(*shape)};
  std::iota(plan.order.begin(), plan.order.end(), 0);
  // Dimensions of size 1 take no room; the others sort by their strides.
  std::stable_sort(plan.order.begin(), plan.order.end(), [&](size_t a, size_t b) {
    const uint64_t sa = plan.shape[a] == 1 ? 0 : plan.wanted[a], sb = plan.shape[b] == 1 ? 0 : plan.wanted[b];
    return sa > sb;
  });
  return plan;
}

// The operand viewed with its dimensions in the plan's order (leading
// dimensions of size 1 added first); a zero-dimensional one as it is.
PyRef operand_in_order(std::string_view op, const LayoutOperand& o, const LayoutPlan& plan) {
  if (o.tensor.rank() == 0) return PyRef::borrow(o.object);
  ondrel::Tensor x = o.tensor;
  while (x.rank() < plan.shape.size()) {
    ondrel::Result<ondrel::Tensor> u = x.unsqueeze(0);
    if (!u.ok()) err::raise(err::ondrel_err(op, std::move(u).error()));
    x = std::move(u).value();
  }
  ondrel::Result<ondrel::Tensor> p = x.permute(plan.order);
  if (!p.ok()) err::raise(err::ondrel_err(op, std::move(p).error()));
  return tensor::wrap_engine(std::move(p).value(), o.tag);
}

// The arguments with every tensor replaced by its view in the plan's order.
std::pair<PyRef, PyRef> arguments_in_order(std::string_view op, PyObject* args, PyObject* kwargs,
                                           const std::vector<LayoutOperand>& ops, const LayoutPlan& plan) {
  auto replaced = [&](PyObject* item) -> PyRef {
    for (const LayoutOperand& o : ops)
      if (o.object == item) return operand_in_order(op, o, plan);
    return PyRef::borrow(item);
  };
  const Py_ssize_t n = PyTuple_Size(args);
  PyRef new_args = PyRef::checked(PyTuple_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SetItem(new_args.get(), i, replaced(PyTuple_GetItem(args, i)).release());
  if (!kwargs) return {std::move(new_args), PyRef()};
  PyRef new_kwargs = PyRef::checked(PyDict_New());
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs, &pos, &key, &value))
    if (PyDict_SetItem(new_kwargs.get(), key, replaced(value).get()) < 0) throw PyErrSet{};
  return {std::move(new_args), std::move(new_kwargs)};
}

// The result computed in the plan's order viewed with the wanted strides;
// none when it is not the row-major dense tensor of its own storage the plan
// expects.
PyRef viewed_in_layout(const PyRef& result, const LayoutPlan& plan, const std::vector<LayoutOperand>& ops) {
  if (!result || !tensor::is_tensor(result.get())) return PyRef();
  auto b = tensor::borrow(result.get());
  const ondrel::Tensor* x = layout_operand(*b);
  if (!x || !x->is_contiguous() || x->rank() != plan.shape.size()) return PyRef();
  for (const LayoutOperand& o : ops)
    if (x->same_storage(o.tensor)) return PyRef();
  for (size_t k = 0; k < plan.order.size(); ++k)
    if (x->dims()[k] != plan.shape[plan.order[k]]) return PyRef();
  std::vector<std::size_t> dims(plan.shape.begin(), plan.shape.end()), st(plan.wanted.begin(), plan.wanted.end());
  ondrel::Result<ondrel::Tensor> v = x->as_strided(std::move(dims), std::move(st), x->layout().start_offset());
  if (!v.ok()) return PyRef();
  return tensor::wrap_engine(std::move(v).value(), b->dtype());
}

}  // namespace

bool layout_number_operands(const OpRow& row, PyObject* args, PyObject* kwargs) {
  if (any_keyword_number_operand(row, kwargs)) return true;
  for (Py_ssize_t i = 0; i < PyTuple_Size(args); ++i)
    if (number_is_layout_operand(row, PyTuple_GetItem(args, i), i)) return true;
  return false;
}

std::size_t first_value_operand(std::string_view op) { return op.starts_with("aten.where") ? 1 : 0; }

PyRef call_in_operand_layout(const KeyFacts& key, PyObject* args, PyObject* kwargs, const OperandScan& scan) {
  const std::string_view op = key.text;
  auto plain = [&] { return aten_dispatch_inner_at(key.entry, op, args, kwargs, &scan); };
  if (!key.row || key.row->meta != MetaStride::Elementwise || is_in_place_key(op) ||
      (kwargs && optional(args, kwargs, -1, "out")))
    return plain();
  // Every operand row-major: the rule then gives a row-major result (the
  // strides only ever keep the dimensions' order), which the handler gives.
  if (scan.row_major) return plain();
  std::optional<std::vector<LayoutOperand>> ops = layout_operands_of(args, kwargs);
  if (!ops || ops->empty()) return plain();
  std::optional<LayoutPlan> plan = layout_plan_for(*key.row, op, args, kwargs, *ops);
  if (!plan) return plain();
  // Anything the reordered call refuses is refused as the call itself.
  PyRef viewed;
  try {
    auto [new_args, new_kwargs] = arguments_in_order(op, args, kwargs, *ops, *plan);
    // The operands in their new order keep their dtypes and devices, so the
    // scan holds for them.
    viewed = viewed_in_layout(aten_dispatch_inner_at(key.entry, op, new_args.get(), new_kwargs.get(), &scan), *plan,
                              *ops);
  } catch (...) {
    set_python_error_from_current_exception();
    PyErr_Clear();
    viewed = PyRef();
  }
  return viewed ? viewed : plain();
}

namespace {

// The dtype the two value operands are computed in, when there are exactly
// two, both with dimensions (a zero-dimensional one is read as it is) and it
// differs from one of theirs: their promoted dtype, or with `float_operands`
// a floating one in place of an integral or bool one.
std::optional<Tag> computed_value_dtype(std::span<const StridedOperand> operands, bool float_operands) {
  const StridedOperand* values[2] = {nullptr, nullptr};
  std::size_t n = 0;
  for (const StridedOperand& o : operands)
    if (o.value && n++ < 2) values[n - 1] = &o;
  if (n != 2 || values[0]->dims.empty() || values[1]->dims.empty()) return std::nullopt;
  Tag common = promote_with_complex(values[0]->tag, values[1]->tag);
  // Which floating dtype does not matter here, only that neither operand is of it.
  if (float_operands && !is_float_kind(common) && !is_complex(common)) common = tag::kFloat32;
  if (values[0]->tag == common && values[1]->tag == common) return std::nullopt;
  return common;
}

}  // namespace

strides::Dims elementwise_result_stride(strides::DimsView shape, std::span<const StridedOperand> operands,
                                        bool numbers, Stretch stretch, bool float_operands) {
  const std::optional<Tag> common = computed_value_dtype(operands, float_operands);
  bool same_shape = !numbers;
  std::vector<strides::Dims> expanded;
  expanded.reserve(operands.size());
  for (const StridedOperand& o : operands) {
    if (o.dims.size() > shape.size()) return strides::contiguous(shape);
    same_shape = same_shape && std::equal(o.dims.begin(), o.dims.end(), shape.begin(), shape.end());
    const bool copied = common && o.value && o.tag != *common;
    const strides::Dims kept = copied ? strides::preserve_format_stride(o.dims, o.stride) : strides::Dims();
    const strides::Dims& stride = copied ? kept : o.stride;
    expanded.push_back(stretch == Stretch::Operand ? strides::broadcast_stride(o.dims, stride, shape)
                                                   : strides::expand_stride(o.dims, stride, shape));
  }
  return strides::elementwise_stride(shape, expanded, same_shape);
}

}  // namespace torch_c::aten
