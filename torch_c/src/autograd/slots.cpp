#include "autograd/slots.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>

#include "aten/dispatch/hooks.hpp"
#include "aten/dispatch/op_table.hpp"
#include "autograd/custom_function.hpp"
#include "autograd/derivative.hpp"
#include "tensor/inference.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::autograd {
namespace {

std::atomic<uint64_t> EAGER_MAX_NODES{100000};

thread_local Slot g_capture{nullptr, false, true};
thread_local Slot g_eager;

// Takes the recorder out of a slot that is not in use (null otherwise).
std::unique_ptr<Recorder> take(Slot& s) {
  if (s.in_use) return nullptr;
  return std::move(s.recorder);
}

// Hooks never raise and never fail the call: whatever goes wrong inside
// becomes a refusal of the recorder.
void record_guarded(Recorder& r, std::string_view op, PyObject* args, PyObject* kwargs, PyObject* result) {
  try {
    record_into(r, op, args, kwargs, result);
  } catch (...) {
    PyErr_Clear();
    r.refuse(std::string(op) + ": the call could not be recorded");
  }
  if (PyErr_Occurred()) PyErr_Clear();
}

// `f(recorder)` on the calling thread's eager tape, when nothing else is
// using it and `t` is a tensor; a failure refuses the tape with `failure`.
template <class F>
void on_eager_tape(PyObject* t, const char* failure, F&& f) {
  Slot& s = g_eager;
  if (!t || capturing() || s.in_use || !s.recorder || s.recorder->refusal || !tensor::is_tensor(t)) return;
  SlotUse use(s);
  try {
    f(*s.recorder);
  } catch (...) {
    PyErr_Clear();
    s.recorder->refuse(failure);
  }
  if (PyErr_Occurred()) PyErr_Clear();
}

}  // namespace

void renew_eager_view(PyObject* t) {
  on_eager_tape(t, "a view's node could not be made again after a write into its storage",
                [t](Recorder& r) { renew_view(r, t); });
}

void read_eager_root(PyObject* t) {
  renew_eager_view(t);
  on_eager_tape(t, "a tensor could not be read again after a write into its storage", [t](Recorder& r) {
    if (!r.view_writes.empty()) place_view_read(r, t);
  });
}

namespace {

void poison_on_write_to_recorded_storage(uint64_t key) {
  Slot& s = g_eager;
  if (s.in_use || !s.recorder) return;
  s.recorder->note_write(key);
}

constexpr std::size_t kFirstRelease = 128;

// Drops the calls whose results no tensor outside the tape can reach any
// more, once the tape has doubled since the last time: a forward whose
// outputs are dropped leaves the tape's size flat at amortised constant cost.
void release_unreachable(Slot& s) {
  Recorder& r = *s.recorder;
  if (r.refusal || r.nodes.size() < std::max(s.next_release, kFirstRelease)) return;
  try {
    std::vector<bool> dead = unreferenced_nodes(r);
    // Nodes released when their last result went stay as markers until here.
    if (std::find(dead.begin(), dead.end(), true) != dead.end() ||
        std::any_of(r.nodes.begin(), r.nodes.end(), [](const Node& n) { return n.released; }))
      r.release_nodes(dead);
  } catch (...) {
    PyErr_Clear();
  }
  s.next_release = 2 * r.nodes.size();
}

// Drops the results no rule reads (unread_values.cpp) whenever the tape has
// grown by an eighth (32 calls at least) since the last time, so that a
// forward's intermediates go as the program lets go of them.
void drop_unread(Slot& s) {
  Recorder& r = *s.recorder;
  if (r.refusal || r.nodes.size() < s.next_drop) return;
  try {
    drop_unread_values(r);
  } catch (...) {
    PyErr_Clear();
  }
  s.next_drop = r.nodes.size() + std::max<std::size_t>(32, r.nodes.size() / 8);
}

// The receiver's value from before an in-place write whose rule reads it,
// copied by the pre-write hook and taken by the record of the same call.
struct OldReceiver {
  std::string op;
  PyObject* receiver = nullptr;  // identity only
  PyRef copy;
};
// A copy left behind by a call that failed after the hook is dropped with the
// thread, under the interpreter lock.
struct OldReceiverSlot {
  OldReceiver value;
  ~OldReceiverSlot() {
    if (!value.copy) return;
    if (!Py_IsInitialized()) {
      (void)value.copy.release();
      return;
    }
    PyGILState_STATE st = PyGILState_Ensure();
    value.copy = PyRef();
    PyGILState_Release(st);
  }
};
thread_local OldReceiverSlot g_old_slot;

bool reads_graph_value(PyObject* args, PyObject* kwargs) {
  if (args && PyTuple_Check(args))
    for (Py_ssize_t i = 0; i < PyTuple_Size(args); ++i)
      if (tensor::wants_nested(PyTuple_GetItem(args, i))) return true;
  if (kwargs && PyDict_Check(kwargs)) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &pos, &k, &v))
      if (tensor::wants_nested(v)) return true;
  }
  return false;
}

// Before an in-place call the tape will record with the rule of its
// out-of-place form, which reads the receiver: a copy of the receiver, made
// through the door so that the copy is itself in the graph when the
// receiver is.
void keep_old_receiver(std::string_view op, PyObject* args, PyObject* kwargs, PyObject* self) {
  g_old_slot.value = OldReceiver{};
  if (!self || !tensor::is_tensor(self) || !eager_on() || capturing() || !needs_old_receiver(op)) return;
  if (!reads_graph_value(args, kwargs)) return;
  // A copy that cannot be made leaves the record without one, which refuses
  // its backward; the write itself goes ahead.
  PyRef copy;
  try {
    copy = call(keys::clone, {PyRef::borrow(self)});
  } catch (...) {
    PyErr_Clear();
    return;
  }
  g_old_slot.value = OldReceiver{std::string(op), self, std::move(copy)};
}

// The call's arguments with the receiver's old copy in place of the
// receiver, when the pre-write hook took one for this call.
PyRef with_old_receiver(std::string_view op, PyObject* args, PyObject* result) {
  OldReceiver old = std::move(g_old_slot.value);
  g_old_slot.value = OldReceiver{};
  if (!old.copy || old.op != op || !args || !PyTuple_Check(args) || PyTuple_Size(args) < 1 ||
      PyTuple_GetItem(args, 0) != old.receiver || result != old.receiver)
    return PyRef();
  const Py_ssize_t n = PyTuple_Size(args);
  PyRef swapped = PyRef::checked(PyTuple_New(n));
  PyTuple_SetItem(swapped.get(), 0, old.copy.release());
  for (Py_ssize_t i = 1; i < n; ++i) PyTuple_SetItem(swapped.get(), i, PyRef::borrow(PyTuple_GetItem(args, i)).release());
  return swapped;
}

void eager_record(std::string_view op, PyObject* args, PyObject* kwargs, PyObject* result) {
  if (capturing()) return;
  Slot& s = g_eager;
  if (s.in_use) return;
  if (!s.recorder) {
    s.recorder = std::make_unique<Recorder>(true);
    s.next_release = 0;
    s.next_drop = 0;
  }
  SlotUse use(s);
  release_unreachable(s);
  drop_unread(s);
  PyRef swapped;
  const bool needs_old = needs_old_receiver(op);
  if (needs_old) {
    try {
      swapped = with_old_receiver(op, args, result);
    } catch (...) {
      PyErr_Clear();
    }
  }
  Recorder& r = *s.recorder;
  // The results the tape does not hold yet, which it may hold loosely.
  std::vector<uintptr_t> fresh;
  if (!is_inplace_key(op) && result) {
    if (tensor::is_tensor(result)) {
      if (!r.lookup(result)) fresh.push_back(address_of(result));
    } else if (PyTuple_Check(result) || PyList_Check(result)) {
      const bool tuple = PyTuple_Check(result);
      for (Py_ssize_t i = 0, n = tuple ? PyTuple_Size(result) : PyList_Size(result); i < n; ++i) {
        PyObject* o = tuple ? PyTuple_GetItem(result, i) : PyList_GetItem(result, i);
        if (o && tensor::is_tensor(o) && !r.lookup(o)) fresh.push_back(address_of(o));
      }
    }
  }
  const std::size_t before = r.nodes.size();
  record_guarded(r, op, swapped ? swapped.get() : args, kwargs, result);
  // Without the old value the rule would read the written one.
  if (needs_old && !swapped && r.nodes.size() > before) r.nodes[before].stale = true;
  if (!r.view_writes.empty()) {
    tighten_results(r);
  } else if (r.nodes.size() > before) {
    try {
      if (!fresh.empty()) loosen_results(r, r.nodes.size() - 1, fresh);
      else if (is_inplace_key(op)) loosen_rewritten(r, result);
    } catch (...) {
      PyErr_Clear();
    }
  }
  if (r.nodes.size() > before) refuse_inference_reads(r, before);
}

// The view operators (their rows say so): a result shares its first
// operand's storage.
bool is_view_key(std::string_view op) {
  const aten::OpRow* row = aten::op_row(op);
  return row && row->view;
}

bool is_grad_leaf(PyObject* t) {
  std::optional<tensor::SharedBorrow> b = tensor::try_borrow(t);
  return b && (*b)->requires_grad() && !(*b)->from_op();
}

// Whether `a` and `b` lie in one storage. A call of a view operator that
// had to copy (reshape of an expanded tensor) made no view of its operand.
bool share_storage(PyObject* a, PyObject* b) {
  std::optional<uint64_t> ka = a ? storage_key(a) : std::nullopt;
  return ka && ka == storage_key(b);
}

// Whether `t` was made from a leaf that requires grad through view calls
// only, as the calling thread's tape recorded them.
bool views_a_grad_leaf(PyObject* t) {
  const Slot& s = g_eager;
  if (s.in_use || !s.recorder) return false;
  const Recorder& r = *s.recorder;
  std::optional<Ref> ref = r.lookup(t);
  for (int depth = 0; ref && depth < 64; ++depth) {
    if (ref->kind == Ref::Kind::Const) {
      if (ref->index >= r.constant_objects.size()) return false;
      PyObject* leaf = r.constant_objects[ref->index].get();
      // A view the leaf's `.data =` moved off its storage since is still its
      // view (the root it holds is the leaf or the leaf's own root), as
      // upstream's view keeps its base.
      if (!is_grad_leaf(leaf)) return false;
      PyObject* root = tensor::held_view_base(t);
      return share_storage(leaf, t) || (root && (root == leaf || root == tensor::held_view_base(leaf)));
    }
    if (ref->kind != Ref::Kind::Node || ref->index >= r.nodes.size()) return false;
    const Node& n = r.nodes[ref->index];
    if (n.released || !is_view_key(n.op)) return false;
    const Arg* base = !n.args.empty() ? &n.args[0] : nullptr;
    for (const auto& [k, a] : n.kwargs)
      if (!base && k == "self") base = &a;
    if (!base || base->kind != Arg::Kind::Ref) return false;
    ref = base->ref;
  }
  return false;
}

// The operators whose several results are views of one base.
bool is_multi_view_key(std::string_view op) {
  const aten::OpRow* row = aten::op_row(op);
  return row && row->multi_view;
}

// The name a view's backward node carries in messages: its grad_fn name
// without the "Backward0" ending ("SplitWithSizes", "T", "Squeeze1").
std::string view_node_label(std::string_view op) {
  const aten::OpRow* row = aten::op_row(op);
  return row ? aten::row_view_label(*row) : std::string(op);
}

// Upstream refuses an in-place write into a result of an operator that
// returns several views (unbind, split), or into a view of one, when it
// requires grad: the rule of such an operator cannot take the write into
// account. Reads the calling thread's tape; empty when the write is allowed.
std::string multi_view_refusal(PyObject* t) {
  const Slot& s = g_eager;
  if (s.in_use || !s.recorder) return {};
  // A tensor no view call made (a reshape of such a view that had to copy)
  // writes into nothing but itself.
  if (std::optional<tensor::SharedBorrow> b = tensor::try_borrow(t); !b || !(*b)->made_by_view()) return {};
  const Recorder& r = *s.recorder;
  std::optional<Ref> ref = r.lookup(t);
  if (!ref || ref->kind != Ref::Kind::Node || ref->index >= r.nodes.size()) return {};
  const uint64_t output = ref->output;
  const std::string_view own = r.nodes[ref->index].op;
  for (int depth = 0; ref && ref->kind == Ref::Kind::Node && ref->index < r.nodes.size() && depth < 64; ++depth) {
    const Node& n = r.nodes[ref->index];
    if (n.released || !is_view_key(n.op)) return {};
    if (is_multi_view_key(n.op)) {
      // (A result the tape dropped is read as the view it was made.)
      const std::vector<PyRef>& outs = r.node_objects[ref->index];
      if (ref->output < outs.size() && outs[ref->output] && !share_storage(outs[ref->output].get(), t)) return {};
      return "Output " + std::to_string(output) + " of " + view_node_label(own) +
             " is a view and is being modified inplace. This view is the output of a function that returns "
             "multiple views. Such functions do not allow the output views to be modified inplace. You should "
             "replace the inplace operation by an out-of-place one.";
    }
    const Arg* base = !n.args.empty() ? &n.args[0] : nullptr;
    for (const auto& [k, a] : n.kwargs)
      if (!base && k == "self") base = &a;
    if (!base || base->kind != Arg::Kind::Ref) return {};
    ref = base->ref;
  }
  return {};
}

// Whether `t` is a view of a tensor the node read: another object over its storage.
bool views_an_operand(const Recorder& r, const Node& n, PyObject* t) {
  std::function<bool(const Arg&)> reads = [&](const Arg& a) {
    if (a.kind == Arg::Kind::List || a.kind == Arg::Kind::Tuple)
      return std::any_of(a.items.begin(), a.items.end(), reads);
    if (a.kind != Arg::Kind::Ref) return false;
    const Ref& x = a.ref;
    const PyRef* o = nullptr;
    if (x.kind == Ref::Kind::Input && x.index < r.input_objects.size()) o = &r.input_objects[x.index];
    if (x.kind == Ref::Kind::Const && x.index < r.constant_objects.size()) o = &r.constant_objects[x.index];
    if (x.kind == Ref::Kind::Node && x.index < r.node_objects.size() && x.output < r.node_objects[x.index].size())
      o = &r.node_objects[x.index][x.output];
    // The operand itself (written in place and marked dirty) is no view of it.
    return o && *o && o->get() != t && share_storage(o->get(), t);
  };
  if (std::any_of(n.args.begin(), n.args.end(), reads)) return true;
  return std::any_of(n.kwargs.begin(), n.kwargs.end(), [&](const auto& kv) { return reads(kv.second); });
}

// Upstream's refusal of an in-place write into a result of a custom
// Function that is a view (an input returned as it is, or a view made in
// forward), or into a view of one: the write would bypass the Function's
// own backward. Empty when `t` is no such tensor.
std::string custom_view_refusal(PyObject* t) {
  const Slot& s = g_eager;
  if (s.in_use || !s.recorder) return {};
  const Recorder& r = *s.recorder;
  std::optional<Ref> ref = r.lookup(t);
  if (!ref || ref->kind != Ref::Kind::Node || ref->index >= r.nodes.size()) return {};
  // A view of such a result is named by its own view operator (Select for a select).
  const uint64_t first_output = ref->output;
  std::string first = view_node_label(r.nodes[ref->index].op);
  if (std::size_t cut = first.rfind("Backward"); cut != std::string::npos) first.erase(cut);
  PyRef held = PyRef::borrow(t);
  for (int depth = 0; ref && ref->kind == Ref::Kind::Node && ref->index < r.nodes.size() && depth < 64; ++depth) {
    const Node& n = r.nodes[ref->index];
    if (n.released) return {};
    if (is_custom_function(n.op)) {
      if (!views_an_operand(r, n, held.get())) return {};
      std::optional<tensor::SharedBorrow> b = tensor::try_borrow(held.get());
      if (!b || !(*b)->from_op()) return {};
      // The Function by its own name: the label is its backward class's (IdBackward for Id).
      std::string name = *(*b)->from_op();
      const std::string prefix = std::string(kCustomFunctionKey) + ":";
      if (name.rfind(prefix, 0) != 0) return {};
      name.erase(0, prefix.size());
      if (name.size() > 8 && name.compare(name.size() - 8, 8, "Backward") == 0) name.erase(name.size() - 8);
      if (depth > 0) name = first;
      return "Output " + std::to_string(depth > 0 ? first_output : ref->output) + " of " + name +
             " is a view and is being modified inplace. This view was created inside a custom Function (or because "
             "an input was returned as-is) and the autograd logic to handle view+inplace would override the custom "
             "backward associated with the custom Function, leading to incorrect gradients. This behavior is "
             "forbidden. You can fix this by cloning the output of the custom Function.";
    }
    if (!is_view_key(n.op)) return {};
    const Arg* base = !n.args.empty() ? &n.args[0] : nullptr;
    for (const auto& [k, a] : n.kwargs)
      if (!base && k == "self") base = &a;
    if (!base || base->kind != Arg::Kind::Ref || base->ref.kind != Ref::Kind::Node) return {};
    ref = base->ref;
    const std::vector<PyRef>& outs = r.node_objects[ref->index];
    if (ref->output >= outs.size() || !outs[ref->output]) return {};
    held = outs[ref->output];
  }
  return {};
}

// Upstream's refusal of an in-place write into a leaf that requires grad, or
// into a view of one, outside no_grad: the gradient would be taken at the
// written value.
void check_receiver_write(PyObject* self) {
  tensor::refuse_inference_write(self);
  if (!tensor::records_grad() || !self || !tensor::is_tensor(self)) return;
  if (std::string refusal = multi_view_refusal(self); !refusal.empty()) raise(PyExc_RuntimeError, refusal);
  if (std::string refusal = custom_view_refusal(self); !refusal.empty()) raise(PyExc_RuntimeError, refusal);
  if (std::optional<tensor::SharedBorrow> b = tensor::try_borrow(self); b && (*b)->no_grad_view())
    raise(PyExc_RuntimeError,
          "A view was created in no_grad mode and is being modified inplace with grad mode enabled. Given that this "
          "use case is ambiguous and error-prone, it is forbidden. You can clarify your code by moving both the view "
          "and the inplace either both inside the no_grad block (if you don't want the inplace to be tracked) or both "
          "outside (if you want the inplace to be tracked).");
  if (is_grad_leaf(self))
    raise(PyExc_RuntimeError, "a leaf Variable that requires grad is being used in an in-place operation.");
  if (views_a_grad_leaf(self))
    raise(PyExc_RuntimeError, "a view of a leaf Variable that requires grad is being used in an in-place operation.");
}

void read_receiver_before_write(std::string_view op, PyObject* self) {
  Slot& s = g_eager;
  if (!self || !tensor::is_tensor(self) || !eager_on() || capturing() || s.in_use || !s.recorder ||
      s.recorder->refusal)
    return;
  SlotUse use(s);
  try {
    read_receiver_from_storage(*s.recorder, op, self);
  } catch (...) {
    PyErr_Clear();
    s.recorder->refuse(std::string(op) + ": the receiver could not be read from its storage before the write");
  }
  if (PyErr_Occurred()) PyErr_Clear();
}

void check_write(std::string_view op, PyObject* args, PyObject* kwargs) {
  if (!tensor::is_inplace(op) || !tensor::records_grad()) return;
  PyObject* self = arg_at(args, kwargs, 0, "self");
  check_receiver_write(self);
  read_receiver_before_write(op, self);
  keep_old_receiver(op, args, kwargs, self);
}

// An in-place write into `self`: its storage's version moves on and the
// eager tape learns of the write.
void note_receiver_write_impl(PyObject* self) {
  if (!self || !tensor::is_tensor(self)) return;
  // One borrow for both the own-version test and the key.
  std::optional<tensor::SharedBorrow> b = tensor::try_borrow(self);
  if (!b || (*b)->own_version()) return;
  std::optional<uint64_t> key = storage_key(**b);
  if (!key) return;
  bump(*key);
  if (eager_on()) poison_on_write_to_recorded_storage(*key);
}

void note_receiver_write(PyObject* self) {
  try {
    note_receiver_write_impl(self);
  } catch (...) {
  }
  if (PyErr_Occurred()) PyErr_Clear();
}

void note_mutation_impl(std::string_view op, PyObject* args, PyObject* kwargs) {
  if (is_inplace_key(op)) {
    PyObject* self = nullptr;
    if (args && PyTuple_Check(args) && PyTuple_Size(args) > 0)
      self = PyTuple_GetItem(args, 0);
    else if (kwargs && PyDict_Check(kwargs))
      self = PyDict_GetItemString(kwargs, "self");
    note_receiver_write_impl(self);
    return;
  }
  if (writes_running_stats(op, args, kwargs)) {
    for (auto [pos, name] : {std::pair<Py_ssize_t, const char*>{3, "running_mean"}, {4, "running_var"}}) {
      PyObject* t = arg_at(args, kwargs, pos, name);
      if (t && tensor::is_tensor(t))
        if (std::optional<uint64_t> key = storage_key(t)) bump(*key);
    }
  }
}

void note_mutation(std::string_view op, PyObject* args, PyObject* kwargs) {
  try {
    note_mutation_impl(op, args, kwargs);
  } catch (...) {
  }
  if (PyErr_Occurred()) PyErr_Clear();
}

void capture_record(std::string_view op, PyObject* args, PyObject* kwargs, PyObject* result) {
  Slot& s = g_capture;
  if (s.in_use || !s.recorder) return;
  SlotUse use(s);
  record_guarded(*s.recorder, op, args, kwargs, result);
}

void capture_refuse(const std::string& why) {
  Slot& s = g_capture;
  if (s.in_use || !s.recorder) return;
  s.recorder->refuse(why);
}

// ---- module functions ----

PyObject* f_eager_reset(PyObject*, PyObject*) {
  return guarded([] {
    std::unique_ptr<Recorder> gone = take(g_eager);
    gone.reset();
    return PyRef::borrow(Py_None);
  });
}

PyObject* f_eager_tape_size(PyObject*, PyObject*) {
  return guarded([] {
    const Slot& s = g_eager;
    return py_int(s.in_use || !s.recorder ? 0 : static_cast<long long>(s.recorder->nodes.size()));
  });
}

PyObject* f_eager_reason(PyObject*, PyObject*) {
  return guarded([] {
    const Slot& s = g_eager;
    if (s.in_use || !s.recorder) return PyRef::borrow(Py_None);
    if (s.recorder->refusal) return py_str(*s.recorder->refusal);
    if (s.recorder->has_writes()) return py_str(kInPlaceWriteText);
    return PyRef::borrow(Py_None);
  });
}

PyObject* one_value(PyObject* args, PyObject* kwargs, const char* fmt) {
  static const char* kw[] = {"value", nullptr};
  PyObject* v = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, fmt, const_cast<char**>(kw), &v)) throw PyErrSet{};
  return v;
}

PyObject* f_eager_set_enabled(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    PyObject* v = one_value(args, kwargs, "O:_eager_set_enabled");
    if (!PyBool_Check(v))
      raise(PyExc_TypeError, "argument 'value': '" + type_name_of(v) + "' object cannot be converted to 'PyBool'");
    bool on = v == Py_True;
    aten::hooks::EAGER_ON.store(on, std::memory_order_relaxed);
    if (!on) take(g_eager).reset();
    return PyRef::borrow(Py_None);
  });
}

PyObject* f_eager_enabled(PyObject*, PyObject*) { return guarded([] { return py_bool(eager_on()); }); }

PyObject* f_eager_renew_view(PyObject*, PyObject* t) {
  return guarded([&] {
    renew_eager_view(t);
    return PyRef::borrow(Py_None);
  });
}

PyObject* f_eager_tape_bytes(PyObject*, PyObject*) {
  return guarded([] {
    Slot& s = g_eager;
    if (s.in_use || !s.recorder) return py_int(0);
    // What a backward from here would keep: the unread results go first.
    drop_unread_values(*s.recorder);
    const Recorder& r = *s.recorder;
    std::unordered_set<uint64_t> held_by_constants;
    for (const PyRef& c : r.constant_objects)
      if (c && tensor::is_tensor(c.get()))
        if (std::optional<uint64_t> key = storage_key(c.get())) held_by_constants.insert(*key);
    std::map<uint64_t, uint64_t> largest;
    for (const std::vector<PyRef>& outs : r.node_objects) {
      for (const PyRef& o : outs) {
        if (!o || !tensor::is_tensor(o.get())) continue;
        std::optional<uint64_t> key = storage_key(o.get());
        if (!key || held_by_constants.count(*key)) continue;
        tensor::SharedBorrow b = tensor::borrow(o.get());
        uint64_t count = 1;
        for (std::size_t d : b->dims()) count *= d;
        uint64_t size = tensor::element_size(b->dtype());
        uint64_t bytes = count != 0 && size > std::numeric_limits<uint64_t>::max() / count
                             ? std::numeric_limits<uint64_t>::max()
                             : count * size;
        uint64_t& slot = largest[*key];
        if (bytes > slot) slot = bytes;
      }
    }
    uint64_t total = 0;
    for (auto& [k, v] : largest) total += v;
    return PyRef::checked(PyLong_FromUnsignedLongLong(total));
  });
}

PyObject* f_eager_max_nodes(PyObject*, PyObject*) {
  return guarded([] { return PyRef::checked(PyLong_FromUnsignedLongLong(max_nodes())); });
}

PyObject* f_eager_set_max_nodes(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    PyObject* v = one_value(args, kwargs, "O:_eager_set_max_nodes");
    if (!PyLong_Check(v))
      raise(PyExc_TypeError, "argument 'value': '" + type_name_of(v) + "' object cannot be interpreted as an integer");
    unsigned long long m = PyLong_AsUnsignedLongLong(v);
    if (PyErr_Occurred()) throw PyErrSet{};
    set_max_nodes(m);
    return PyRef::borrow(Py_None);
  });
}

PyMethodDef kDefs[] = {
    {"_eager_reset", f_eager_reset, METH_NOARGS, "_eager_reset()\n--\n\nDiscards the calling thread's eager tape."},
    {"_eager_tape_size", f_eager_tape_size, METH_NOARGS, "_eager_tape_size()\n--\n\nNodes on the eager tape."},
    {"_eager_reason", f_eager_reason, METH_NOARGS, "_eager_reason()\n--\n\nThe eager tape's refusal, or None."},
    {"_eager_set_enabled", kw_fn(f_eager_set_enabled), METH_VARARGS | METH_KEYWORDS,
     "_eager_set_enabled(value)\n--\n\nSwitches eager recording on or off."},
    {"_eager_enabled", f_eager_enabled, METH_NOARGS, "_eager_enabled()\n--\n\nWhether eager recording is on."},
    {"_eager_renew_view", f_eager_renew_view, METH_O,
     "_eager_renew_view(tensor)\n--\n\nA question about a tensor's node: a view whose storage was written since its "
     "node was recorded gets a new one."},
    {"_eager_tape_bytes", f_eager_tape_bytes, METH_NOARGS,
     "_eager_tape_bytes()\n--\n\nBytes of tensor data only the eager tape keeps alive."},
    {"_eager_max_nodes", f_eager_max_nodes, METH_NOARGS, "_eager_max_nodes()\n--\n\nThe eager tape's node bound."},
    {"_eager_set_max_nodes", kw_fn(f_eager_set_max_nodes), METH_VARARGS | METH_KEYWORDS,
     "_eager_set_max_nodes(value)\n--\n\nSets the eager tape's node bound (0: none)."},
};

}  // namespace

const char* const kInPlaceWriteText =
    "an in-place operation wrote into a tensor the eager graph holds. The graph records the *mathematics* of each op "
    "and reads the values back at backward() time, so a write that landed after the op ran -- including one made "
    "through a view of the same storage -- would make it differentiate a program that never ran. Upstream refuses "
    "the same shape with its version counter; this refuses it by storage. Compute the value again after the write, "
    "or do the write under torch.no_grad() on a tensor no graph depends on (docs/training/BACKWARD7.md)";

Slot::~Slot() {
  if (!recorder) return;
  if (is_capture) set_capturing(false);
  if (!Py_IsInitialized()) {
    // The interpreter is gone: the references can only be leaked.
    (void)recorder.release();
    return;
  }
  PyGILState_STATE st = PyGILState_Ensure();
  recorder.reset();
  PyGILState_Release(st);
}

Slot& capture_slot() { return g_capture; }
Slot& eager_slot() { return g_eager; }

uint64_t max_nodes() { return EAGER_MAX_NODES.load(std::memory_order_relaxed); }
void set_max_nodes(uint64_t m) { EAGER_MAX_NODES.store(m, std::memory_order_relaxed); }
bool capturing() { return aten::hooks::CAPTURING.load(std::memory_order_relaxed); }
void set_capturing(bool v) { aten::hooks::CAPTURING.store(v, std::memory_order_relaxed); }
bool eager_on() { return aten::hooks::EAGER_ON.load(std::memory_order_relaxed); }

void forgive_own_write(Recorder& tape, PyObject* args, PyObject* kwargs, std::size_t constants_before) {
  if (tape.known.empty()) return;
  for (auto [pos, name] : {std::pair<Py_ssize_t, const char*>{3, "running_mean"}, {4, "running_var"}}) {
    PyObject* t = arg_at(args, kwargs, pos, name);
    if (!t || t == Py_None) continue;
    std::optional<Ref> r = tape.lookup(t);
    // A constant first read by this call was stamped after the write.
    if (!r || r->kind != Ref::Kind::Const || r->index >= constants_before) continue;
    if (std::optional<Stamp>& s = tape.constant_stamps[r->index]) ++s->version;
  }
}

// The tensor layer's question: is this tensor's storage one whose reads the
// calling thread's tape places in the graph?
static const std::string* storage_graph_op(const tensor::PyTensorBase& t) {
  if (!view_writes_begun()) return nullptr;
  const Slot& s = g_eager;
  if (s.in_use || !s.recorder || s.recorder->view_writes.empty() || t.kind() != tensor::ReprKind::Dense)
    return nullptr;
  try {
    const std::string* op = written_storage_op(*s.recorder, storage_key_of(t.tensor()));
    // A tensor of the storage other than a view of it: the write replaced
    // elements of its own.
    static const std::string copy_slices(kCopySlicesLabel);
    return op && !t.made_by_view() ? &copy_slices : op;
  } catch (...) {
    return nullptr;
  }
}

void install_hooks() {
  tensor::storage_graph_op = storage_graph_op;
  tensor::tape_lets_go = result_let_go;
  tensor::tape_forgets = result_dies;
  aten::hooks::eager_record = eager_record;
  aten::hooks::note_mutation = note_mutation;
  aten::hooks::check_write = check_write;
  aten::hooks::check_receiver_write = check_receiver_write;
  aten::hooks::note_receiver_write = note_receiver_write;
  aten::hooks::record_into = capture_record;
  aten::hooks::refuse_capture = capture_refuse;
}

void register_eager_functions(PyObject* module) {
  for (PyMethodDef& d : kDefs) module_add(module, d.ml_name, make_function(&d, module));
}

}  // namespace torch_c::autograd
