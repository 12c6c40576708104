// Results the eager tape holds that no derivative rule will read. A result
// whose own rule never reads it, and whose recorded readers' rules read only
// its shape and dtype, is dropped once nothing outside the tape holds it:
// the graph keeps its metadata, and the backward sees a stand-in of that
// shape and dtype that owns one element. This keeps the tape's memory to
// what the gradients need, as upstream saves only what each formula uses.
#include <algorithm>
#include <functional>
#include <string>

#include "autograd/derivative.hpp"
#include "autograd/recorder.hpp"
#include "autograd/rules/rule_facts.hpp"
#include "objects/dtype.hpp"
#include "tensor/inference.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::autograd {
namespace {

// The argument of `n` at `pos` or keyword `name`, or null.
const Arg* operand(const Node& n, std::size_t pos, std::string_view name) {
  if (pos < n.args.size()) return &n.args[pos];
  for (const auto& [k, a] : n.kwargs)
    if (k == name) return &a;
  return nullptr;
}

void each_ref(const Arg* a, const std::function<void(const Ref&)>& f) {
  if (!a) return;
  if (a->kind == Arg::Kind::Ref) f(a->ref);
  for (const Arg& item : a->items) each_ref(&item, f);
}

bool is_real_float(TorchDType d) {
  return d == TorchDType::Float32 || d == TorchDType::Float64 || d == TorchDType::Float16 ||
         d == TorchDType::BFloat16;
}

}  // namespace

void values_read(const Node& n, const std::function<void(const Ref&)>& f,
                 const std::function<bool(const Ref&)>& needs_grad) {
  // Whether any value reference within `a` needs a gradient (any, when unasked).
  auto wanted = [&](const Arg* a) {
    bool any = !needs_grad;
    each_ref(a, [&](const Ref& r) { any = any || needs_grad(r); });
    return any;
  };
  const RuleFacts& facts = rule_facts(n);
  if (facts.reads_no_operand_values) return;
  const OperandReads reads = facts.operand_reads;
  if (reads == OperandReads::EachOther) {
    // Each operand's value is read only for the other one's gradient, and a
    // literal operand has none.
    const Arg* self = operand(n, 0, "self");
    const Arg* other = operand(n, 1, "other");
    if (!other) other = operand(n, 1, "mat2");
    if (!self || !other) {
      for_each_ref(n, f);
      return;
    }
    const bool self_ref = self->kind == Arg::Kind::Ref, other_ref = other->kind == Arg::Kind::Ref;
    if (self_ref && other_ref) {
      if (wanted(other)) f(self->ref);
      if (wanted(self)) f(other->ref);
    }
    return;
  }
  if (reads == OperandReads::Quotient) {
    // Both gradients of a quotient read the divisor; the dividend is read
    // only for the divisor's.
    const Arg* other = operand(n, 1, "other");
    each_ref(other, f);
    if (wanted(other)) each_ref(operand(n, 0, "self"), f);
    return;
  }
  if (reads == OperandReads::Factors) {
    // E.g. addmm: the added term's gradient needs only its shape.
    const Arg* mat1 = operand(n, 1, "mat1");
    const Arg* mat2 = operand(n, 2, "mat2");
    if (wanted(mat2)) each_ref(mat1, f);
    if (wanted(mat1)) each_ref(mat2, f);
    return;
  }
  for_each_ref(n, f);
}

void index_operands_read(const Recorder& r, const Node& n, const std::function<void(const Ref&)>& f) {
  if (!rule_facts(n).reads_index_operands) return;
  for_each_ref(n, [&](const Ref& ref) {
    const TensorMeta* m = ref.kind == Ref::Kind::Const  ? (ref.index < r.constants.size() ? &r.constants[ref.index] : nullptr)
                          : ref.kind == Ref::Kind::Input ? (ref.index < r.inputs.size() ? &r.inputs[ref.index] : nullptr)
                          : ref.index < r.nodes.size() && ref.output < r.nodes[ref.index].outputs.size() &&
                                    r.nodes[ref.index].outputs[ref.output]
                              ? &*r.nodes[ref.index].outputs[ref.output]
                              : nullptr;
    if (m && !m->dtype.is_floating_point() && !m->dtype.is_complex()) f(ref);
  });
}

bool read_result_written(const Recorder& r, std::size_t i) {
  const Node& n = r.nodes[i];
  const RuleFacts& facts = rule_facts(n);
  if (!n.written || !facts.reads_results) return false;
  for (std::size_t k = facts.reads_first_result ? 0 : 1; k < n.outputs.size(); ++k) {
    PyObject* o = i < r.node_objects.size() && k < r.node_objects[i].size() ? r.node_objects[i][k].get() : nullptr;
    if (!o) continue;
    // The calling thread's own writes since the result was recorded: another
    // thread's are the foreign-write check's.
    const std::optional<Stamp> then = k < n.stamps.size() ? n.stamps[k] : std::nullopt;
    const std::optional<Stamp> now = then ? stamp_of(o) : std::nullopt;
    if (!now || now->key != then->key || now->own != then->own) return true;
  }
  return false;
}

std::size_t drop_unread_values(Recorder& r) {
  if (r.refusal || !r.eager || !r.view_writes.empty()) return 0;
  std::vector<std::vector<bool>> read(r.nodes.size());
  for (std::size_t i = 0; i < r.nodes.size(); ++i) read[i].assign(r.nodes[i].outputs.size(), false);
  for (std::size_t j = 0; j < r.nodes.size(); ++j) {
    const Node& n = r.nodes[j];
    if (n.released) continue;
    values_read(n, [&](const Ref& ref) {
      if (ref.kind == Ref::Kind::Node && ref.index < read.size() && ref.output < read[ref.index].size())
        read[ref.index][ref.output] = true;
    });
  }
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < r.nodes.size() && i < r.node_objects.size(); ++i) {
    const Node& n = r.nodes[i];
    if (n.released || n.written || n.stale || !rule_facts(n).droppable_producer) continue;
    for (std::size_t k = 0; k < r.node_objects[i].size() && k < n.outputs.size(); ++k) {
      PyRef& o = r.node_objects[i][k];
      if (!o || read[i][k] || Py_REFCNT(o.get()) != 1 || result_in_use(o.get()) || !n.outputs[k]) continue;
      const TensorMeta& m = *n.outputs[k];
      if (m.device != "cpu" || !is_real_float(m.dtype) || !storage_key(o.get())) continue;
      auto it = r.known.find(reinterpret_cast<uintptr_t>(o.get()));
      if (it != r.known.end() && it->second == Ref::node(i, k)) r.known.erase(it);
      o = PyRef();
      ++dropped;
    }
  }
  return dropped;
}

bool ref_needs_grad(const Recorder& r, const Ref& ref) {
  if (ref.kind != Ref::Kind::Const) return true;
  if (ref.index >= r.constant_objects.size() || !r.constant_objects[ref.index]) return false;
  std::optional<tensor::SharedBorrow> b = tensor::try_borrow(r.constant_objects[ref.index].get());
  return b && tensor::in_graph(**b);
}

std::vector<bool> constants_read(const Recorder& r, const std::vector<bool>& which) {
  std::vector<bool> read(r.constants.size(), false);
  for (std::size_t i = 0; i < r.nodes.size() && i < which.size(); ++i)
    if (which[i])
      values_read(
          r.nodes[i],
          [&](const Ref& ref) {
            if (ref.kind == Ref::Kind::Const && ref.index < read.size()) read[ref.index] = true;
          },
          [&](const Ref& ref) { return ref_needs_grad(r, ref); });
  return read;
}

void refuse_inference_reads(const Recorder& r, uint64_t index) {
  if (index >= r.nodes.size()) return;
  bool saved = false;
  values_read(
      r.nodes[index],
      [&](const Ref& ref) {
        if (saved || ref.kind != Ref::Kind::Const || ref.index >= r.constant_objects.size()) return;
        std::optional<tensor::SharedBorrow> b = tensor::try_borrow(r.constant_objects[ref.index].get());
        saved = b && (*b)->inference();
      },
      [&](const Ref& ref) { return ref_needs_grad(r, ref); });
  if (saved && !tensor::inference_mode_on()) tensor::refuse_saved_inference();
}

bool is_dropped_value(const Node& n, std::size_t k, const PyRef& o) {
  return !o && k < n.outputs.size() && n.outputs[k].has_value();
}

PyRef stand_in_for(const TensorMeta& m) {
  ondrel::DType et = dtype::PyDtype::storage(m.dtype, "backward");
  // The calling thread's zero element of each element type, which every
  // stand-in of that type views.
  thread_local std::vector<std::pair<ondrel::DType, ondrel::Tensor>> cells;
  auto found = std::find_if(cells.begin(), cells.end(), [&](const auto& c) { return c.first == et; });
  if (found == cells.end()) {
    ondrel::Result<ondrel::Tensor> one =
        ondrel::Tensor::zeros_impl(ondrel::Shape(std::vector<std::size_t>{1}), et, ondrel::Device::cpu(), false);
    if (!one.ok()) raise(PyExc_RuntimeError, "torch._C tape: internal error: no stand-in for a dropped value");
    cells.emplace_back(et, std::move(one).value());
    found = cells.end() - 1;
  }
  std::vector<std::size_t> dims(m.shape.begin(), m.shape.end());
  ondrel::Result<ondrel::Tensor> view = found->second.as_strided(dims, std::vector<std::size_t>(dims.size(), 0), 0);
  if (!view.ok()) raise(PyExc_RuntimeError, "torch._C tape: internal error: no stand-in for a dropped value");
  return tensor::wrap_engine(std::move(view).value(), m.dtype);
}

}  // namespace torch_c::autograd
