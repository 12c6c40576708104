// Writes another thread made, between a forward and its backward, into a
// value the backward reads. The calling thread's tape hears of its own
// writes as they happen (Recorder::note_write); another thread's reach it
// only through the process-wide storage versions, so each recorded result
// and constant carries the version it was read at, and the part of that
// version the recording thread wrote itself. More writes than the thread's
// own since then mean another thread changed the value.
#include <string>

#include "aten/dispatch/op_table.hpp"
#include "autograd/recorder.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::autograd {
namespace {

struct Moved {
  uint64_t expected = 0;
  uint64_t now = 0;
};

// Whether `o`'s storage was written by another thread since `s` was taken.
std::optional<Moved> moved_elsewhere(PyObject* o, const std::optional<Stamp>& s) {
  if (!o || !s || !tensor::is_tensor(o)) return std::nullopt;
  std::optional<Stamp> now = stamp_of(o);
  if (!now || now->key != s->key) return std::nullopt;
  const uint64_t all = now->version - s->version, own = now->own - s->own;
  if (now->version < s->version || now->own < s->own || all <= own) return std::nullopt;
  return Moved{s->version + own, now->version};
}

std::string type_text(PyObject* o) {
  PyRef t = PyRef::steal(PyObject_CallMethod(o, "type", nullptr));
  const char* s = t && PyUnicode_Check(t.get()) ? PyUnicode_AsUTF8AndSize(t.get(), nullptr) : nullptr;
  if (!s) {
    PyErr_Clear();
    return "torch.Tensor";
  }
  return s;
}

// The name upstream gives the producing node in this message: its backward
// node's name without the "Backward<n>" ending.
std::string producer_name(std::string_view op) {
  const aten::OpRow* row = aten::op_row(op);
  std::string name(row ? aten::row_grad_fn_name(*row) : aten::camel_case_grad_fn_name(op));
  const std::size_t at = name.rfind("Backward");
  return at == std::string::npos ? name : name.substr(0, at);
}

}  // namespace

std::optional<std::string> foreign_write(const Recorder& r, const std::vector<bool>& which) {
  if (only_own_writes()) return std::nullopt;
  std::optional<std::string> found;
  auto check = [&](const Ref& ref) {
    if (found) return;
    PyObject* o = nullptr;
    const std::optional<Stamp>* s = nullptr;
    const Node* made_by = nullptr;
    if (ref.kind == Ref::Kind::Const && ref.index < r.constant_objects.size() &&
        ref.index < r.constant_stamps.size()) {
      o = r.constant_objects[ref.index].get();
      s = &r.constant_stamps[ref.index];
    } else if (ref.kind == Ref::Kind::Node && ref.index < r.nodes.size() && ref.index < r.node_objects.size()) {
      const Node& n = r.nodes[ref.index];
      if (n.released || ref.output >= n.stamps.size() || ref.output >= r.node_objects[ref.index].size()) return;
      o = r.node_objects[ref.index][ref.output].get();
      s = &n.stamps[ref.output];
      made_by = &n;
    }
    if (!s) return;
    std::optional<Moved> m = moved_elsewhere(o, *s);
    if (!m) return;
    const std::string producer =
        made_by ? ", which is output " + std::to_string(ref.output) + " of " + producer_name(made_by->op) + "," : "";
    std::string shape = "[";
    if (std::optional<tensor::SharedBorrow> b = tensor::try_borrow(o)) {
      const auto& dims = (*b)->dims();
      for (std::size_t i = 0; i < dims.size(); ++i) shape += (i ? ", " : "") + std::to_string(dims[i]);
    }
    found = "one of the variables needed for gradient computation has been modified by an inplace operation: [" +
            type_text(o) + " " + shape + "]]" + producer + " is at version " + std::to_string(m->now) +
            "; expected version " + std::to_string(m->expected) +
            " instead. Hint: enable anomaly detection to find the operation that failed to compute its gradient, "
            "with torch.autograd.set_detect_anomaly(True, check_nan=False).";
  };
  auto grad_of = [&](const Ref& ref) { return ref_needs_grad(r, ref); };
  for (std::size_t i = 0; i < r.nodes.size() && i < which.size() && !found; ++i)
    if (which[i] && !r.nodes[i].released) {
      index_operands_read(r, r.nodes[i], check);
      values_read(r.nodes[i], check, grad_of);
    }
  return found;
}

}  // namespace torch_c::autograd
