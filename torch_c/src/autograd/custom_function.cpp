#include "autograd/custom_function.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_set>

#include "aten/dispatch/hooks.hpp"
#include "autograd/recorder.hpp"
#include "autograd/slots.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::autograd {
namespace {

thread_local bool t_freeing_saved = false;

// The node's recorded form: (backward object, (one entry per forward
// argument: the tensor read, or a literal)).
struct CustomArgs {
  PyObject* fn = nullptr;
  const std::vector<Arg>* inputs = nullptr;
};

CustomArgs custom_args(const Node& n) {
  if (n.args.size() != 2 || n.args[0].kind != Arg::Kind::Literal || !n.args[0].literal ||
      n.args[1].kind != Arg::Kind::Tuple)
    raise(PyExc_RuntimeError, "torch._C tape: internal error: a custom function's node has lost its record");
  return {n.args[0].literal.get(), &n.args[1].items};
}

void each_ref(const Arg& a, const std::function<void(const Ref&)>& f) {
  if (a.kind == Arg::Kind::Ref) f(a.ref);
  for (const Arg& item : a.items) each_ref(item, f);
}

// Whether the call read a value whose producer's results were written since
// they were recorded. A tensor the function itself wrote (marked dirty, or
// not) was read before its own write, not a stale read.
bool reads_stale(const Recorder& r, const Node& n, const std::unordered_set<long>& own) {
  if (r.unplaced_read) return true;
  const std::vector<Arg>& items = n.args[1].items;
  bool stale = false;
  for (std::size_t p = 0; p < items.size(); ++p) {
    if (own.count(static_cast<long>(p))) continue;
    each_ref(items[p], [&](const Ref& ref) {
      if (ref.kind == Ref::Kind::Node && ref.index < r.nodes.size() && r.nodes[ref.index].written) stale = true;
    });
  }
  return stale;
}

std::unordered_set<long> positions(PyObject* seq) {
  std::unordered_set<long> out;
  PyRef list = PyRef::checked(PySequence_List(seq));
  for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
    long v = PyLong_AsLong(PyList_GetItem(list.get(), i));
    if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
    out.insert(v);
  }
  return out;
}

// _custom_function_record(ctx, inputs, outputs, dirty, node_name, written=()): appends the
// call's node to the calling thread's eager tape and marks its tensor
// outputs as produced by it (grad_fn named `node_name`). `inputs` has one entry
// per forward argument (None where no gradient flows), `outputs` one per
// forward result (None where none flows), `dirty` the positions of inputs
// the forward wrote in place and returned, `written` those of inputs it wrote
// in place without marking them. False when the tape is off.
PyObject* f_record(PyObject*, PyObject* args) {
  return guarded([&] {
    PyObject *fn, *inputs, *outputs, *dirty, *label, *written = nullptr;
    if (!PyArg_ParseTuple(args, "OO!O!OU|O:_custom_function_record", &fn, &PyTuple_Type, &inputs, &PyList_Type,
                          &outputs, &dirty, &label, &written))
      throw PyErrSet{};
    // The inputs the call wrote in place are its receivers.
    const std::unordered_set<long> dirty_at = positions(dirty);
    // The inputs its forward wrote without saying so were read before it:
    // the write leaves what the call read as it was.
    std::unordered_set<long> read_before = dirty_at;
    if (written)
      for (long p : positions(written)) read_before.insert(p);
    const char* text = PyUnicode_AsUTF8AndSize(label, nullptr);
    if (!text) throw PyErrSet{};
    aten::hooks::refuse_if_capturing(
        "a custom autograd.Function ran inside the region; a trace replays operators and has no place for the "
        "function's own backward");
    if (!eager_on()) return py_bool(false);
    std::vector<PyObject*> receivers;
    for (long p : dirty_at)
      if (PyObject* t = p >= 0 && p < PyTuple_Size(inputs) ? PyTuple_GetItem(inputs, p) : nullptr;
          t && tensor::is_tensor(t))
        receivers.push_back(t);
    // Each is refused as the receiver of an in-place operator would be (a
    // view of a leaf that requires grad, a view made under no_grad, ...).
    for (PyObject* t : receivers) aten::hooks::check_receiver_write(t);
    Slot& s = eager_slot();
    if (s.in_use) raise(PyExc_RuntimeError, "torch._C tape: internal error: the eager tape is busy");
    if (!s.recorder) {
      s.recorder = std::make_unique<Recorder>(true);
      s.next_release = 0;
      s.next_drop = 0;
    }
    {
      SlotUse use(s);
      Recorder& r = *s.recorder;
      const std::size_t before = r.nodes.size();
      PyRef call_args = PyRef::checked(PyTuple_Pack(2, fn, inputs));
      // The receivers are read from their storage before the call and
      // written back into it after, as an in-place operator's receiver is,
      // so that the tensors sharing that storage read the call's results.
      try {
        for (PyObject* t : receivers) read_receiver_from_storage(r, kCustomFunctionKey, t);
        record_into(r, kCustomFunctionKey, call_args.get(), nullptr, outputs);
        for (PyObject* t : receivers) write_back(r, kCustomFunctionKey, t);
      } catch (...) {
        PyErr_Clear();
        r.refuse("a custom autograd.Function call could not be recorded");
      }
      if (PyErr_Occurred()) PyErr_Clear();
      if (r.nodes.size() > before) r.nodes.back().stale = reads_stale(r, r.nodes.back(), read_before);
    }
    const std::string from = std::string(kCustomFunctionKey) + ":" + text;
    for (Py_ssize_t i = 0; i < PyList_Size(outputs); ++i) {
      PyObject* o = PyList_GetItem(outputs, i);
      if (!tensor::is_tensor(o)) continue;
      // A view the call wrote is, as after any write, a strided view of its storage.
      if (std::find(receivers.begin(), receivers.end(), o) != receivers.end() && name_written_view(o)) continue;
      if (std::optional<tensor::MetaBorrow> b = tensor::try_borrow_meta(o)) b->set_from_op(from);
    }
    return py_bool(true);
  });
}

// _custom_function_ctx(tensor): the backward object of the custom node that
// produced `tensor` on the calling thread's live tape, or None.
PyObject* f_ctx(PyObject*, PyObject* tensor) {
  return guarded([&] {
    const Slot& s = eager_slot();
    if (s.in_use || !s.recorder) return PyRef::borrow(Py_None);
    const Recorder& r = *s.recorder;
    std::optional<Ref> ref = r.lookup(tensor);
    if (!ref || ref->kind != Ref::Kind::Node || ref->index >= r.nodes.size()) return PyRef::borrow(Py_None);
    const Node& n = r.nodes[ref->index];
    if (n.released || !is_custom_function(n.op)) return PyRef::borrow(Py_None);
    return PyRef::borrow(custom_args(n).fn);
  });
}

// _storage_version(tensor): how many in-place writes its storage has seen
// (None for a tensor without one). Views share their base's count, as
// upstream's version counter is shared.
PyObject* f_storage_version(PyObject*, PyObject* tensor) {
  return guarded([&] {
    std::optional<Stamp> s = tensor::is_tensor(tensor) ? stamp_of(tensor) : std::nullopt;
    if (!s) return PyRef::borrow(Py_None);
    return PyRef::checked(PyLong_FromUnsignedLongLong(s->version));
  });
}

PyMethodDef kDefs[] = {
    {"_storage_version", f_storage_version, METH_O,
     "_storage_version(tensor)\n--\n\nThe count of in-place writes into the tensor's storage."},
    {"_custom_function_record", f_record, METH_VARARGS,
     "_custom_function_record(ctx, inputs, outputs, dirty, node_name, written=())\n--\n\n"
     "Records one custom autograd.Function call on the eager tape."},
    {"_custom_function_ctx", f_ctx, METH_O,
     "_custom_function_ctx(tensor)\n--\n\nThe backward object of the custom call that produced the tensor, or None."},
};

}  // namespace

Grads custom_function_derivative(const RuleCtx& ctx) {
  const CustomArgs a = custom_args(ctx.node);
  PyRef grads = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(ctx.node.outputs.size())));
  for (std::size_t k = 0; k < ctx.node.outputs.size(); ++k) {
    PyObject* g = ctx.has_grad(k) ? ctx.out_grads[k].get() : Py_None;
    Py_INCREF(g);
    PyTuple_SetItem(grads.get(), static_cast<Py_ssize_t>(k), g);
  }
  // The user's backward sets grad mode as it likes (checkpointing turns it
  // on to run its forward again); the sweep goes on as it was.
  const bool grad_mode = tensor::grad_enabled();
  struct Restore {
    bool v;
    ~Restore() { tensor::set_grad_enabled(v); }
  } restore{grad_mode};
  PyRef answer = PyRef::checked(PyObject_CallMethod(a.fn, "_shim_run_backward", "(O)", grads.get()));
  if (t_freeing_saved && PyObject_HasAttrString(a.fn, "_shim_free_saved"))
    PyRef::checked(PyObject_CallMethod(a.fn, "_shim_free_saved", nullptr));
  PyRef items = PyRef::checked(PySequence_Tuple(answer.get()));
  Grads out;
  for (std::size_t p = 0; p < a.inputs->size(); ++p) {
    const Arg& in = (*a.inputs)[p];
    PyObject* g = static_cast<Py_ssize_t>(p) < PyTuple_Size(items.get()) ? PyTuple_GetItem(items.get(), p) : Py_None;
    if (in.kind != Arg::Kind::Ref) {
      out.operands.emplace_back();
      out.grads.emplace_back();
      continue;
    }
    // A None answer keeps its operand: the sweep passes None on to it.
    out.operands.push_back(Operand{in.ref, ctx.env.get(in.ref)});
    out.grads.push_back(g == Py_None ? PyRef() : PyRef::borrow(g));
  }
  return out;
}

FreeingSaved::FreeingSaved(bool on) : was_(t_freeing_saved) { t_freeing_saved = on; }

FreeingSaved::~FreeingSaved() { t_freeing_saved = was_; }

void register_custom_function(PyObject* module) {
  for (PyMethodDef& d : kDefs) module_add(module, d.ml_name, make_function(&d, module));
}

}  // namespace torch_c::autograd
