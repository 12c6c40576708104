// Capture regions and the eager tape's module functions: _capture_begin /
// _capture_end record the calls a piece of code issues into a CaptureTrace;
// _eager_backward differentiates the calling thread's eager tape.
#include <algorithm>
#include <unordered_map>

#include "autograd/custom_function.hpp"
#include "autograd/derivative.hpp"
#include "autograd/direct.hpp"
#include "autograd/ops.hpp"
#include "autograd/recorder.hpp"
#include "autograd/rules/rule_facts.hpp"
#include "autograd/slots.hpp"
#include "autograd/sweep.hpp"
#include "autograd/trace.hpp"
#include "ondrel/error.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::capture {
namespace {

using namespace autograd;

[[noreturn]] void not_recording() { raise(PyExc_RuntimeError, "torch._C capture: not recording"); }

PyObject* f_capture_active(PyObject*, PyObject*) {
  return guarded([] { return py_bool(capture_slot().recorder != nullptr); });
}

PyObject* f_capture_reason(PyObject*, PyObject*) {
  return guarded([] {
    const Slot& s = capture_slot();
    if (!s.recorder || !s.recorder->refusal) return PyRef::borrow(Py_None);
    return py_str(*s.recorder->refusal);
  });
}

PyObject* f_capture_begin(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* names[] = {"inputs", nullptr};
    PyObject* inputs = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_capture_begin", const_cast<char**>(names), &inputs))
      throw PyErrSet{};
    Slot& s = capture_slot();
    if (s.recorder)
      raise(PyExc_RuntimeError,
            "torch._C capture: already recording -- nested capture would have to decide which trace an op belongs "
            "to, and there is no answer to that yet");
    std::optional<std::vector<PyRef>> items = sequence_items(inputs);
    if (!items) raise(PyExc_TypeError, "torch._C capture: _capture_begin() takes a list or tuple of tensors");
    auto r = std::make_unique<Recorder>(false);
    for (std::size_t i = 0; i < items->size(); ++i) {
      PyObject* o = (*items)[i].get();
      if (!tensor::is_tensor(o))
        raise(PyExc_TypeError, "torch._C capture: input " + std::to_string(i) + " is a " + type_name_of(o) +
                                   ", and only tensors can be trace inputs");
      if (r->known.count(address_of(o)))
        raise(PyExc_RuntimeError, "torch._C capture: input " + std::to_string(i) +
                                      " is the same object as an earlier input; a trace cannot tell two names for one "
                                      "tensor apart");
      r->inputs.push_back(TensorMeta::of(o));
      r->known[address_of(o)] = Ref::input(i);
      r->input_objects.push_back((*items)[i]);
    }
    s.recorder = std::move(r);
    set_capturing(true);
    return PyRef::borrow(Py_None);
  });
}

// Takes the region's recorder out of the slot and clears the process flag.
std::unique_ptr<Recorder> close_region() {
  Slot& s = capture_slot();
  std::unique_ptr<Recorder> r = std::move(s.recorder);
  set_capturing(false);
  return r;
}

PyObject* f_capture_end(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* names[] = {"outputs", nullptr};
    PyObject* outputs = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_capture_end", const_cast<char**>(names), &outputs))
      throw PyErrSet{};
    std::unique_ptr<Recorder> r = close_region();
    if (!r) not_recording();
    if (r->refusal) raise(PyExc_NotImplementedError, "torch._C capture: cannot capture this region -- " + *r->refusal);
    std::vector<PyRef> outs;
    if (outputs != Py_None) {
      if (std::optional<std::vector<PyRef>> items = sequence_items(outputs))
        outs = std::move(*items);
      else
        outs.push_back(PyRef::borrow(outputs));
    }
    Trace t;
    for (std::size_t i = 0; i < outs.size(); ++i) {
      std::optional<Ref> ref = r->lookup(outs[i].get());
      if (!ref)
        raise(PyExc_RuntimeError, "torch._C capture: output " + std::to_string(i) +
                                      " was not produced inside the recorded region, so the trace has no way to "
                                      "compute it");
      t.outputs.push_back(*ref);
    }
    for (const PyRef& c : r->constant_objects) t.constant_stamps.push_back(stamp_of(c.get()));
    t.nodes = std::move(r->nodes);
    t.inputs = std::move(r->inputs);
    t.constants = std::move(r->constants);
    t.constant_objects = std::move(r->constant_objects);
    return make_trace(std::move(t));
  });
}

PyObject* f_capture_abandon(PyObject*, PyObject*) {
  return guarded([] {
    if (!close_region()) not_recording();
    return PyRef::borrow(Py_None);
  });
}

uint64_t non_negative(PyObject* o, const char* name) {
  if (!PyLong_Check(o))
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_name_of(o) +
                               "' object cannot be interpreted as an integer");
  unsigned long long v = PyLong_AsUnsignedLongLong(o);
  if (PyErr_Occurred()) throw PyErrSet{};
  return v;
}

PyObject* f_capture_value(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* names[] = {"kind", "index", "output", nullptr};
    PyObject *kind = nullptr, *index = nullptr, *output = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:_capture_value", const_cast<char**>(names), &kind, &index,
                                     &output))
      throw PyErrSet{};
    if (!PyUnicode_Check(kind))
      raise(PyExc_TypeError, "argument 'kind': '" + type_name_of(kind) + "' object cannot be converted to 'PyString'");
    std::string k = str_of(kind);
    Ref r;
    if (k == "input")
      r.kind = Ref::Kind::Input;
    else if (k == "const")
      r.kind = Ref::Kind::Const;
    else if (k == "node")
      r.kind = Ref::Kind::Node;
    else
      raise(PyExc_ValueError, "capture value kind must be 'input', 'const' or 'node', got " + ondrel::debug_quoted(k));
    r.index = non_negative(index, "index");
    r.output = output ? non_negative(output, "output") : 0;
    return capture_value_of(r);
  });
}

// ---- the eager backward ----

[[noreturn]] void eager_missing(PyObject* output, const std::string& reason) {
  bool produced = false, elsewhere = false;
  if (std::optional<tensor::SharedBorrow> b = tensor::try_borrow(output)) {
    produced = (*b)->from_op().has_value();
    elsewhere = produced && (*b)->from_thread() != tensor::PyTensorBase::current_thread_tag();
  }
  if (elsewhere && eager_on())
    raise(PyExc_RuntimeError,
          "torch._C eager: this tensor was computed in another thread, and each thread records its own graph (grad "
          "mode and the tape are per thread), so this thread's backward cannot reach the ops that produced it. Call "
          "backward() in the thread that computed it, or compute the forward in this thread");
  if (produced && eager_on())
    raise(PyExc_RuntimeError,
          "torch._C eager: Trying to backward through the graph a second time -- the saved intermediate values have "
          "already been freed. This is upstream's retain_graph=False default, and it is the whole of the lifetime "
          "rule: a backward consumes the graph it walks (docs/training/BACKWARD5.md §3 measured what is being "
          "released -- 302.6 MiB for SmolLM2-135M at S=128). Run the forward again, or keep a reference to what you "
          "need, or pass retain_graph=True. (Each thread records its own graph: a tensor computed in another thread "
          "is differentiated in that thread.)");
  raise(PyExc_RuntimeError,
        "torch._C eager: " + reason +
            ". A tensor is in the eager graph only if an op produced it under grad mode from an operand that requires "
            "one -- which is upstream's condition for grad_fn being non-None, and `.grad_fn` reports it. Upstream "
            "says \"element 0 of tensors does not require grad and does not have a grad_fn\"");
}

std::string exception_text(const PyError& e) { return e.message; }

// A recorded result whose gradient was asked for: where the graph holds its
// current value (its producer, or its storage's contents after a write
// through another tensor).
// A view's gradient is what its own readers passed the node it had when it
// was last asked about (renew_view); any other result's is what reached its
// value, through every tensor of its storage.
struct WantedResult {
  PyRef object;
  Ref ref;
  std::optional<CurrentContents> contents;
  bool view = false;
};

// The gradients of one tensor read as several constants (a leaf read again
// after a write outside the graph) are summed into its first reading's.
void merge_readings(const std::vector<PyRef>& constants, PyObject* grads) {
  std::unordered_map<PyObject*, Py_ssize_t> first;
  for (std::size_t i = 0; i < constants.size() && static_cast<Py_ssize_t>(i) < PyList_Size(grads); ++i) {
    const auto k = static_cast<Py_ssize_t>(i);
    PyObject* g = PyList_GetItem(grads, k);
    if (!constants[i] || g == Py_None) continue;
    auto [at, fresh] = first.emplace(constants[i].get(), k);
    if (fresh) continue;
    PyObject* earlier = PyList_GetItem(grads, at->second);
    PyRef sum = earlier == Py_None ? PyRef::borrow(g) : add(PyRef::borrow(earlier), PyRef::borrow(g));
    if (PyList_SetItem(grads, at->second, sum.release()) < 0 ||
        PyList_SetItem(grads, k, PyRef::borrow(Py_None).release()) < 0)
      throw PyErrSet{};
  }
}

bool retains_grad(PyObject* o) {
  std::optional<tensor::SharedBorrow> b = tensor::try_borrow(o);
  return b && (*b)->retains_grad();
}

// What a backward found: the tensors it reached (the tape's constants, then
// the results asked for), each one's gradient or None, the constants named
// in wrt, the number of nodes the sweep walked, and for each constant the
// first node that passed it a gradient (the last the sweep leaves; the node
// count where none did).
struct EagerAnswer {
  PyRef tensors, grads;
  std::vector<uint64_t> wanted;
  std::size_t nodes = 0;
  std::vector<uint64_t> first_reads;
};

EagerAnswer eager_backward(PyObject* output, PyObject* grad_output, PyObject* wrt, bool retain_graph,
                           bool allow_unused) {
  {
    if (capturing())
      raise(PyExc_RuntimeError,
            "torch._C eager: cannot differentiate the eager graph while a capture region is recording -- the "
            "backward's own ops would be recorded into that region");
    // The output is read as an operand is, and the tensors asked about are
    // asked for their nodes.
    read_eager_root(output);
    if (wrt && !PyUnicode_Check(wrt)) {
      if (PyRef items = PyRef::steal(PySequence_List(wrt)))
        for (Py_ssize_t k = 0; k < PyList_Size(items.get()); ++k) renew_eager_view(PyList_GetItem(items.get(), k));
      else
        PyErr_Clear();
    }
    Slot& slot = eager_slot();
    Recorder* live = !slot.in_use ? slot.recorder.get() : nullptr;
    if (!live) eager_missing(output, "there is no eager graph");
    const FreeingSaved freeing(!retain_graph);
    // The backward counts, copies and drops entries: each owns its reference
    // until it is done, and then the results the program still holds are
    // held loosely again.
    tighten_results(*live);
    struct Reloosen {
      ~Reloosen() {
        Slot& s = eager_slot();
        if (s.in_use || !s.recorder) return;
        try {
          reloosen_results(*s.recorder);
        } catch (...) {
          PyErr_Clear();
        }
      }
    } reloosen;
    // A poisoned tape, or a leaf asked for, consumes the whole tape.
    if (live->refusal) {
      std::string why = *live->refusal;
      if (!retain_graph) slot.recorder.reset();
      raise(PyExc_NotImplementedError, "torch._C eager: cannot differentiate this graph -- " + why);
    }
    std::optional<Ref> root = live->lookup(output);
    if (!root) eager_missing(output, "this tensor is not in the eager graph");
    drop_unread_values(*live);
    if (root->kind != Ref::Kind::Node) {
      if (!retain_graph) slot.recorder.reset();
      raise(PyExc_RuntimeError,
            "torch._C eager: this tensor is a leaf of the eager graph -- nothing recorded here produced it, so there "
            "is nothing to differentiate through. Upstream says \"element 0 of tensors does not require grad and "
            "does not have a grad_fn\"");
    }
    // The backward walks, and without retain_graph consumes, only the graph
    // the root depends on; other graphs on the tape stay for their own backward.
    bool hit_released = false;
    std::vector<bool> reach = ancestors_of(*live, root->index, hit_released);
    // Graphs no tensor outside the tape depends on any more go with it.
    std::vector<bool> consume = reach;
    if (!retain_graph) {
      std::vector<bool> held_outside;
      std::vector<bool> dead = unreferenced_nodes(*live, &held_outside);
      // A call that keeps no values has nothing a backward frees: while its
      // results are in use it stays, and another backward through it works,
      // as upstream's nodes without saved values do -- unless it reads a
      // call this backward consumes, where any later backward through it
      // would refuse anyway: it goes too, and its results refuse as results
      // of a consumed graph.
      std::vector<bool> again(consume.size(), false);
      for (std::size_t i = 0; i < consume.size(); ++i) {
        again[i] = consume[i] && !dead[i] && rule_facts(live->nodes[i]).keeps_no_values;
        for_each_ref(live->nodes[i], [&](const Ref& ref) {
          if (ref.kind == Ref::Kind::Node && ref.index < i && consume[ref.index]) again[i] = false;
        });
        consume[i] = (consume[i] && !again[i]) || dead[i];
      }
      // Such a call is in use only while a tensor outside the tape reaches
      // it other than through consumed calls: one of its own results, or a
      // call that stays and reads it. Any other path to it ends in a call
      // a backward consumed, which refuses a second one before it is reached.
      for (std::size_t i = consume.size(); i-- > 0;) {
        if (again[i] && !held_outside[i]) consume[i] = true;
        if (consume[i]) continue;
        for_each_ref(live->nodes[i], [&](const Ref& ref) {
          if (ref.kind == Ref::Kind::Node && ref.index < i) held_outside[ref.index] = true;
        });
      }
    }
    bool whole = std::find(consume.begin(), consume.end(), false) == consume.end();
    auto consume_reached = [&] {
      if (retain_graph || !slot.recorder) return;
      if (!whole) slot.recorder->release_nodes(consume);
      if (whole || slot.recorder->nodes.empty()) slot.recorder.reset();
    };
    if (hit_released) {
      consume_reached();
      eager_missing(output, "this tensor is not in the eager graph");
    }
    for (std::size_t i = 0; i < reach.size(); ++i) {
      if (!reach[i] || !live->nodes[i].stale) continue;
      std::string op(live->nodes[i].op);
      consume_reached();
      raise(PyExc_NotImplementedError,
            "torch._C eager: cannot differentiate this graph -- " + op +
                " read a tensor whose storage an in-place write in the graph had changed through another tensor, "
                "and the graph cannot tell where that value came from: a write through a view is placed in the "
                "graph for dense CPU tensors viewing their storage under one dtype, and this write was on another "
                "device, through a view of another dtype, or made outside the graph. Write on the CPU, or compute "
                "the value again after the write");
    }
    // A rule needs a value written after its call read it: upstream's version
    // check refuses the same backward, with a RuntimeError.
    if (touches_writes(*live, reach)) {
      consume_reached();
      raise(PyExc_RuntimeError, std::string("torch._C eager: cannot differentiate this graph -- ") +
                                    kInPlaceWriteText);
    }
    if (std::optional<std::string> why = foreign_write(*live, reach)) {
      consume_reached();
      raise(PyExc_RuntimeError, *why);
    }
    // Only the constants whose values this graph's rules read must be unchanged
    // since they were read.
    std::vector<bool> read = constants_read(*live, reach);
    // The backward reads the tape as it stands; without retain_graph the
    // slot keeps a copy of only what stays of it.
    std::unique_ptr<Recorder> tape;
    if (retain_graph) {
      tape = std::make_unique<Recorder>(*live);
    } else {
      std::unique_ptr<Recorder> rest = whole ? nullptr : live->released_copy(consume);
      tape = std::move(slot.recorder);
      if (rest && !rest->nodes.empty()) slot.recorder = std::move(rest);
    }
    for (std::size_t i = 0; i < tape->constant_stamps.size() && i < read.size(); ++i)
      if (!read[i]) tape->constant_stamps[i].reset();

    Trace t;
    t.nodes = std::move(tape->nodes);
    t.constants = std::move(tape->constants);
    t.constant_objects = tape->constant_objects;
    t.constant_stamps = std::move(tape->constant_stamps);
    t.outputs.push_back(*root);
    std::vector<uint64_t> first_reads(t.constant_objects.size(), t.nodes.size());
    try {
      check_constants_are_fresh(t);
    } catch (const PyError& e) {
      raise(PyExc_RuntimeError,
            exception_text(e) +
                "\n\nThere is no region to capture again: this is the eager tape, and the write happened between the "
                "op that read this tensor and backward() (docs/training/BACKWARD8.md §2). Take the gradient before "
                "the write -- backward() before optimizer.step(), not after -- or run the write under "
                "torch.no_grad() on a tensor no graph depends on");
    }

    std::vector<uint64_t> wanted;
    // Results of recorded calls named in wrt or retaining their gradient:
    // each one's current value, and the graph values its gradient is read from.
    std::vector<WantedResult> wanted_results;
    std::vector<Ref> wanted_nodes;
    auto want_result = [&](PyObject* o, const Ref& ref) {
      WantedResult w{PyRef::borrow(o), ref, std::nullopt, made_as_view(t.nodes, tape->node_objects, o)};
      if (!w.view) w.contents = current_contents(*tape, o);
      auto add = [&](const Ref& r) {
        if (std::find(wanted_nodes.begin(), wanted_nodes.end(), r) == wanted_nodes.end()) wanted_nodes.push_back(r);
      };
      if (w.contents) {
        add(w.contents->whole);
        if (w.contents->receiver) add(*w.contents->receiver);
      } else {
        add(ref);
      }
      wanted_results.push_back(std::move(w));
    };
    if (!wrt) {
      for (std::size_t i = 0; i < t.constant_objects.size(); ++i) {
        PyObject* c = t.constant_objects[i].get();
        if (!c || !tensor::is_tensor(c)) continue;
        bool wants_grad = false;
        if (plain_class(c)) {
          // A plain class answers requires_grad from the record itself.
          std::optional<tensor::SharedBorrow> b = tensor::try_borrow(c);
          wants_grad = b && tensor::in_graph(**b);
        } else {
          PyRef rg = PyRef::steal(PyObject_GetAttrString(c, "requires_grad"));
          if (!rg) {
            PyErr_Clear();
            continue;
          }
          wants_grad = rg.get() == Py_True;
        }
        // A view taken under no_grad requires grad but no gradient reaches it.
        std::optional<tensor::SharedBorrow> b = tensor::try_borrow(c);
        if (wants_grad && !(b && (*b)->no_grad_view())) wanted.push_back(i);
      }
    } else {
      if (PyUnicode_Check(wrt)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
      PyRef seq = PyRef::checked(PySequence_List(wrt));
      for (Py_ssize_t k = 0; k < PyList_Size(seq.get()); ++k) {
        PyObject* want = PyList_GetItem(seq.get(), k);
        // A leaf read again after a write outside the graph is a constant
        // of the tape once more: every reading is asked for.
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < t.constant_objects.size(); ++i)
          if (t.constant_objects[i].get() == want) {
            if (found) wanted.push_back(i);
            else found = i;
          }
        if (!found) {
          std::optional<Ref> ref = tape->lookup(want);
          if (ref && ref->kind == Ref::Kind::Node && ref->index < t.nodes.size()) {
            want_result(want, *ref);
            continue;
          }
          if (allow_unused) continue;
        }
        if (!found)
          raise(PyExc_RuntimeError,
                "torch._C eager: a tensor named in wrt is not a leaf of this graph -- nothing recorded here read it, "
                "so no gradient flows to it. Upstream returns None for the same case under allow_unused=True");
        wanted.push_back(*found);
      }
    }

    // Results that retain_grad() asked for get their gradient too, once
    // each, under their latest producer.
    for (std::size_t i = 0; i < tape->node_objects.size(); ++i)
      for (const PyRef& o : tape->node_objects[i]) {
        if (!o || !retains_grad(o.get())) continue;
        std::optional<Ref> ref = tape->lookup(o.get());
        if (!ref || ref->kind != Ref::Kind::Node || ref->index != i) continue;
        if (std::any_of(wanted_results.begin(), wanted_results.end(),
                        [&](const WantedResult& w) { return w.object.get() == o.get(); }))
          continue;
        want_result(o.get(), *ref);
      }

    Env env;
    env.constants = t.constant_objects;
    env.nodes.reserve(tape->node_objects.size());
    for (std::size_t i = 0; i < tape->node_objects.size(); ++i) {
      std::vector<PyRef>& outs = tape->node_objects[i];
      for (std::size_t k = 0; k < outs.size(); ++k)
        if (!outs[k])
          // A released node's results are reached by nothing: no stand-in.
          outs[k] = i < t.nodes.size() && !t.nodes[i].released && is_dropped_value(t.nodes[i], k, outs[k])
                        ? stand_in_for(*t.nodes[i].outputs[k])
                        : PyRef::borrow(Py_None);
      env.nodes.push_back(std::move(outs));
    }
    std::size_t node_count = t.nodes.size();
    tape.reset();

    PyRef result, tensors, all_grads;
    {
      bool previous = tensor::exchange_grad_enabled(false);
      struct Restore {
        bool v;
        ~Restore() { tensor::set_grad_enabled(v); }
      } restore{previous};
      PyRef wanted_list = PyRef::checked(PyList_New(0));
      for (uint64_t i : wanted)
        if (PyList_Append(wanted_list.get(), py_int(static_cast<long long>(i)).get()) < 0) throw PyErrSet{};
      result = backward_in(t, env, grad_output, wanted_list.get(), wanted_nodes, &first_reads);
      // The results asked for follow the constants, with their gradients.
      static PyObject* const constants_key = intern_name("constants");
      static PyObject* const nodes_key = intern_name("nodes");
      static PyObject* const nodes_read_key = intern_name("nodes_read");
      PyObject* grads = PyDict_GetItemWithError(result.get(), constants_key);
      if (!grads) raise(PyExc_RuntimeError, "torch._C eager: tape returned no constants");
      tensors = PyRef::checked(PyList_New(0));
      for (const PyRef& c : t.constant_objects)
        if (PyList_Append(tensors.get(), c.get()) < 0) throw PyErrSet{};
      all_grads = PyRef::checked(PySequence_List(grads));
      merge_readings(t.constant_objects, all_grads.get());
      PyObject* node_grads = PyDict_GetItemWithError(result.get(), nodes_key);
      PyObject* read_grads = PyDict_GetItemWithError(result.get(), nodes_read_key);
      if (!wanted_results.empty()) {
        auto grad_in = [&](PyObject* list, const Ref& r) {
          auto at = std::find(wanted_nodes.begin(), wanted_nodes.end(), r) - wanted_nodes.begin();
          PyObject* g = list && at < PyList_Size(list) ? PyList_GetItem(list, at) : nullptr;
          return g && g != Py_None ? PyRef::borrow(g) : PyRef();
        };
        auto grad_of = [&](const Ref& r) { return grad_in(node_grads, r); };
        for (const WantedResult& w : wanted_results) {
          PyRef g = w.view       ? grad_in(read_grads, w.ref)
                    : w.contents ? gradient_of_contents(w.object.get(), *w.contents, grad_of(w.contents->whole),
                                                        w.contents->receiver ? grad_of(*w.contents->receiver) : PyRef())
                                 : grad_of(w.ref);
          if (PyList_Append(tensors.get(), w.object.get()) < 0 ||
              PyList_Append(all_grads.get(), g ? g.get() : Py_None) < 0)
            throw PyErrSet{};
        }
      }
    }
    return EagerAnswer{std::move(tensors), std::move(all_grads), std::move(wanted), node_count,
                       std::move(first_reads)};
  }
}

// The answer as _eager_backward hands it to Python.
PyRef answer_dict(const EagerAnswer& a) {
  PyRef wrt_out = PyRef::checked(PyList_New(0));
  for (uint64_t i : a.wanted)
    if (PyList_Append(wrt_out.get(), py_int(static_cast<long long>(i)).get()) < 0) throw PyErrSet{};
  PyRef first_reads = PyRef::checked(PyList_New(0));
  for (uint64_t i : a.first_reads)
    if (PyList_Append(first_reads.get(), py_int(static_cast<long long>(i)).get()) < 0) throw PyErrSet{};
  PyRef answer = PyRef::checked(PyDict_New());
  if (PyDict_SetItemString(answer.get(), "first_reads", first_reads.get()) < 0 ||
      PyDict_SetItemString(answer.get(), "tensors", a.tensors.get()) < 0 ||
      PyDict_SetItemString(answer.get(), "grads", a.grads.get()) < 0 ||
      PyDict_SetItemString(answer.get(), "wrt", wrt_out.get()) < 0 ||
      PyDict_SetItemString(answer.get(), "nodes", py_int(static_cast<long long>(a.nodes)).get()) < 0)
    throw PyErrSet{};
  return answer;
}

PyObject* f_eager_backward(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* names[] = {"output", "grad_output", "wrt", "retain_graph", "allow_unused", nullptr};
    PyObject *output = nullptr, *grad_output = nullptr, *wrt = nullptr, *retain = nullptr, *unused = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOO:_eager_backward", const_cast<char**>(names), &output,
                                     &grad_output, &wrt, &retain, &unused))
      throw PyErrSet{};
    bool allow_unused = unused && PyObject_IsTrue(unused) == 1;
    if (grad_output == Py_None) grad_output = nullptr;
    if (wrt == Py_None) wrt = nullptr;
    bool retain_graph = false;
    if (retain) {
      if (!PyBool_Check(retain))
        raise(PyExc_TypeError,
              "argument 'retain_graph': '" + type_name_of(retain) + "' object cannot be converted to 'PyBool'");
      retain_graph = retain == Py_True;
    }
    return answer_dict(eager_backward(output, grad_output, wrt, retain_graph, allow_unused));
  });
}

// A gradient made as a view of a value the backward itself made (the
// transpose of a product) holds that value as its base. When the gradient's
// one reference is the caller's and nothing else holds the base either, the
// link goes: the base is freed and the gradient alone owns its storage, so
// it can become .grad as it is, an alias with no base, as upstream stores it.
void let_go_of_lone_base(PyObject* g) {
  if (Py_REFCNT(g) != 1 || !tensor::is_tensor(g)) return;
  PyRef base;
  {
    std::optional<tensor::MetaBorrow> m = tensor::try_borrow_meta(g);
    if (!m) return;
    PyObject* held = (*m)->view_base_ref();
    if (!held || Py_REFCNT(held) != 1) return;
    base = PyRef::borrow(held);
    m->set_view_base_ref(PyRef());
  }
  // `base` goes here, after the borrow of the gradient has ended.
}

// Whether a gradient can become a leaf's .grad as it is: a plain dense
// contiguous tensor over the whole of a storage nothing else holds, and an
// object no one but the caller's one reference can reach. Such a gradient
// made as a view (a reshape of the gradient of a later call) views nothing
// the program can see: it stops answering as a view, as upstream's .grad,
// a detached alias, does.
bool fresh_gradient(PyObject* g) {
  if (Py_REFCNT(g) != 1 || !tensor::is_tensor(g)) return false;
  bool fresh = false;
  {
    std::optional<tensor::SharedBorrow> b = tensor::try_borrow(g);
    if (!b || (*b)->kind() != tensor::ReprKind::Dense || (*b)->requires_grad() || (*b)->from_op() ||
        (*b)->backward_hooks() || (*b)->barrier() || (*b)->view_base_ref())
      return false;
    const ondrel::Tensor& t = (*b)->tensor();
    fresh = t.sole_owner() && t.is_contiguous() && t.layout().start_offset() == 0 && t.storage_len() == t.elem_count();
    if (!fresh || !(*b)->made_by_view()) return fresh;
  }
  if (std::optional<tensor::MetaBorrow> m = tensor::try_borrow_meta(g)) m->forget_made_by_view();
  return true;
}

// Whether a gradient lies as its leaf does, for a leaf of a plain class
// (torch.Tensor, TensorBase, exactly torch.nn.Parameter) whose sizes and
// strides are its record's: an empty leaf's strides exactly; where the leaf's
// elements lie dense in some order of its dimensions (largest stride first,
// equal strides in dimension order), the strides that order gives the
// gradient's sizes, dimensions of size 1 aside; elsewhere row-major. None
// for any other leaf, whose own members answer instead. A result that
// retains its gradient keeps it row-major, whatever its own layout, as
// upstream's retained gradient is a contiguous copy.
std::optional<bool> lies_as_leaf(PyObject* g, PyObject* leaf) {
  std::optional<tensor::SharedBorrow> lb = tensor::try_borrow(leaf);
  if (!lb || !plain_cpu(leaf, (*lb)->dtype())) return std::nullopt;
  tensor::SharedBorrow gb = tensor::borrow(g);
  if ((*lb)->from_op()) return gb->tensor().is_contiguous();
  std::span<const std::size_t> sizes = (*lb)->dims();
  tensor::Dims strides = (*lb)->layout_stride();
  tensor::Dims have = gb->layout_stride();
  std::size_t count = 1;
  for (std::size_t n : sizes) count *= n;
  if (count == 0) return have == strides;
  std::span<const std::size_t> shape = gb->dims();
  if (shape.size() != sizes.size()) return std::nullopt;
  std::vector<std::size_t> order(sizes.size());
  for (std::size_t d = 0; d < order.size(); ++d) order[d] = d;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return strides[a] > strides[b]; });
  std::size_t step = 1;
  for (std::size_t k = order.size(); k-- > 0;) {
    std::size_t d = order[k];
    if (sizes[d] == 1) continue;
    if (strides[d] != step) return gb->is_contiguous_inner();
    step *= sizes[d];
  }
  step = 1;
  for (std::size_t k = order.size(); k-- > 0;) {
    std::size_t d = order[k];
    if (shape[d] != 1 && have[d] != step) return false;
    step *= shape[d];
  }
  return true;
}

// _eager_take_grad(holder, leaf=None): takes the one gradient out of the list
// `holder` (its slot becomes None) and returns (gradient, fresh, as_is):
// fresh when the object and its storage are reachable from nowhere else, so
// storing it as .grad aliases nothing the program can see; as_is whether it
// is fresh and lies as `leaf` does (lies_as_leaf), None where the leaf's own
// members must say.
PyObject* f_eager_take_grad(PyObject*, PyObject* args) {
  return guarded([&] {
    PyObject *holder = nullptr, *leaf = Py_None;
    if (!PyArg_ParseTuple(args, "O|O:_eager_take_grad", &holder, &leaf)) throw PyErrSet{};
    if (!PyList_CheckExact(holder) || PyList_Size(holder) != 1)
      raise(PyExc_TypeError, "_eager_take_grad() expects a list holding one gradient");
    PyRef g = PyRef::borrow(PyList_GetItem(holder, 0));
    if (PyList_SetItem(holder, 0, PyRef::borrow(Py_None).release()) < 0) throw PyErrSet{};
    let_go_of_lone_base(g.get());
    bool fresh = fresh_gradient(g.get());
    std::optional<bool> as_is;
    if (!fresh)
      as_is = false;
    else if (leaf != Py_None)
      as_is = lies_as_leaf(g.get(), leaf);
    PyRef out = PyRef::checked(PyTuple_New(3));
    PyTuple_SetItem(out.get(), 0, g.release());
    PyTuple_SetItem(out.get(), 1, PyRef::borrow(fresh ? Py_True : Py_False).release());
    PyTuple_SetItem(out.get(), 2, PyRef::borrow(!as_is ? Py_None : *as_is ? Py_True : Py_False).release());
    return out;
  });
}

// A tensor object's attribute read as a truth value (false when it is absent).
bool attribute_true(PyObject* o, PyObject* name) {
  PyRef v = PyRef::steal(PyObject_GetAttr(o, name));
  if (!v) {
    PyErr_Clear();
    return false;
  }
  int t = PyObject_IsTrue(v.get());
  if (t < 0) throw PyErrSet{};
  return t == 1;
}

// Stores a gradient as the leaf's first .grad natively when the bootstrap's
// accumulation would store it as it is: the leaf of a plain class has no
// .grad yet, and the gradient is fresh (`g` holds its only reference), lies
// as the leaf does and has the leaf's dtype, device and size. The caller
// holds the leaf's accumulation lock. False when the bootstrap must decide.
bool stored_as_is(PyRef& g, PyObject* leaf) {
  let_go_of_lone_base(g.get());
  std::optional<tensor::MetaBorrow> lb = tensor::try_borrow_meta(leaf);
  if (!lb || (*lb)->grad() || !fresh_gradient(g.get())) return false;
  std::optional<bool> as_is = lies_as_leaf(g.get(), leaf);
  if (!as_is || !*as_is || !plain_cpu(g.get(), (*lb)->dtype())) return false;
  {
    tensor::SharedBorrow gb = tensor::borrow(g.get());
    std::span<const std::size_t> want = (*lb)->dims(), have = gb->dims();
    if (!std::equal(want.begin(), want.end(), have.begin(), have.end())) return false;
  }
  PyRef old = lb->exchange_grad(std::move(g));
  return true;
}

// Holds a Python lock for a scope; an error raised inside stays the one reported.
struct LockHeld {
  PyObject* lock;
  explicit LockHeld(PyObject* l) : lock(l) {
    static PyObject* const acquire = intern_name("acquire");
    PyRef::checked(PyObject_CallMethodObjArgs(lock, acquire, nullptr));
  }
  ~LockHeld() {
    static PyObject* const release = intern_name("release");
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    if (PyObject* r = PyObject_CallMethodObjArgs(lock, release, nullptr))
      Py_DECREF(r);
    else
      PyErr_Clear();
    PyErr_Restore(type, value, trace);
  }
  LockHeld(const LockHeld&) = delete;
  LockHeld& operator=(const LockHeld&) = delete;
};

// _eager_backward_to_grads(tensors, grad_tensors, keep_graph, locks, accumulate):
// the common backward (one root computed by the tape, no inputs, gradients
// accumulated into .grad) in one native call. None when the call is not
// that case, so run_backward takes it from the start; True when every
// gradient is in place; the answer of _eager_backward when a reached tensor
// has hooks, which run_backward's own accumulation then runs. A gradient
// that cannot be stored as it is goes to `accumulate(leaf, [grad])` under
// the same lock; `locks` is the accumulation's table of leaf locks.
PyObject* f_eager_backward_to_grads(PyObject*, PyObject* args) {
  return guarded([&] {
    PyObject *tensors = nullptr, *grad_tensors = nullptr, *keep = nullptr, *locks = nullptr, *accumulate = nullptr;
    if (!PyArg_ParseTuple(args, "OOOOO:_eager_backward_to_grads", &tensors, &grad_tensors, &keep, &locks,
                          &accumulate))
      throw PyErrSet{};
    auto one_item = [](PyObject* seq, PyObject*& out) {
      const bool tuple = PyTuple_CheckExact(seq);
      if (!tuple && !PyList_CheckExact(seq)) return false;
      Py_ssize_t n = tuple ? PyTuple_Size(seq) : PyList_Size(seq);
      if (n > 1) return false;
      out = n == 1 ? (tuple ? PyTuple_GetItem(seq, 0) : PyList_GetItem(seq, 0)) : nullptr;
      return true;
    };
    PyObject *root = nullptr, *seed = nullptr;
    if (!one_item(tensors, root) || !root || !tensor::is_tensor(root)) return PyRef::borrow(Py_None);
    if (grad_tensors != Py_None && !one_item(grad_tensors, seed)) return PyRef::borrow(Py_None);
    if (seed == Py_None) seed = nullptr;
    {
      std::optional<tensor::SharedBorrow> b = tensor::try_borrow(root);
      if (!b || !(*b)->from_op()) return PyRef::borrow(Py_None);
    }
    if (!PyTuple_Check(locks) || PyTuple_Size(locks) == 0)
      raise(PyExc_TypeError, "_eager_backward_to_grads() expects a tuple of locks");
    int retain = PyObject_IsTrue(keep);
    if (retain < 0) throw PyErrSet{};
    EagerAnswer a = eager_backward(root, seed, nullptr, retain == 1, false);
    PyObject* leaves = a.tensors.get();
    PyObject* grads = a.grads.get();
    const Py_ssize_t n = std::min(PyList_Size(leaves), PyList_Size(grads));
    // Hooks, or a tensor reached twice, are the bootstrap's to run.
    std::vector<PyObject*> seen;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (PyList_GetItem(grads, i) == Py_None) continue;
      PyObject* leaf = PyList_GetItem(leaves, i);
      std::optional<tensor::SharedBorrow> b = tensor::try_borrow(leaf);
      bool hooked = !b;
      if (b && (*b)->backward_hooks()) {
        int t = PyObject_IsTrue((*b)->backward_hooks());
        if (t < 0) throw PyErrSet{};
        hooked = t == 1;
      }
      b.reset();
      static PyObject* const post_hooks = intern_name("_post_accumulate_grad_hooks");
      if (hooked || attribute_true(leaf, post_hooks) ||
          std::find(seen.begin(), seen.end(), leaf) != seen.end())
        return answer_dict(a);
      seen.push_back(leaf);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (PyList_GetItem(grads, i) == Py_None) continue;
      PyRef leaf = PyRef::borrow(PyList_GetItem(leaves, i));
      PyRef g = PyRef::borrow(PyList_GetItem(grads, i));
      if (PyList_SetItem(grads, i, PyRef::borrow(Py_None).release()) < 0) throw PyErrSet{};
      // The lock the bootstrap's accumulation picks for this leaf.
      const auto slot = static_cast<Py_ssize_t>((reinterpret_cast<std::uintptr_t>(leaf.get()) >> 4) %
                                                static_cast<std::uintptr_t>(PyTuple_Size(locks)));
      bool stored = false;
      {
        LockHeld held(PyTuple_GetItem(locks, slot));
        stored = stored_as_is(g, leaf.get());
      }
      if (stored) continue;
      PyRef holder = PyRef::checked(PyList_New(1));
      if (PyList_SetItem(holder.get(), 0, g.release()) < 0) throw PyErrSet{};
      PyRef::checked(PyObject_CallFunctionObjArgs(accumulate, leaf.get(), holder.get(), nullptr));
    }
    return PyRef::borrow(Py_True);
  });
}

PyMethodDef kDefs[] = {
    {"_capture_active", f_capture_active, METH_NOARGS,
     "_capture_active()\n--\n\nWhether the calling thread has an open capture region."},
    {"_capture_reason", f_capture_reason, METH_NOARGS,
     "_capture_reason()\n--\n\nThe open region's refusal reason, or None."},
    {"_capture_begin", kw_fn(f_capture_begin), METH_VARARGS | METH_KEYWORDS,
     "_capture_begin(inputs)\n--\n\nOpens a capture region over the given input tensors."},
    {"_capture_abandon", f_capture_abandon, METH_NOARGS,
     "_capture_abandon()\n--\n\nCloses the capture region without a trace."},
    {"_capture_end", kw_fn(f_capture_end), METH_VARARGS | METH_KEYWORDS,
     "_capture_end(outputs)\n--\n\nCloses the capture region and returns its CaptureTrace."},
    {"_capture_value", kw_fn(f_capture_value), METH_VARARGS | METH_KEYWORDS,
     "_capture_value(kind, index, output=0)\n--\n\nA CaptureValue made by hand."},
    {"_eager_backward", kw_fn(f_eager_backward), METH_VARARGS | METH_KEYWORDS,
     "_eager_backward(output, grad_output=None, wrt=None, retain_graph=False, allow_unused=False)\n--\n\n"
     "Differentiates the calling thread's eager tape from one output; wrt may name recorded results too."},
    {"_eager_take_grad", f_eager_take_grad, METH_VARARGS,
     "_eager_take_grad(holder, leaf=None)\n--\n\nTakes the gradient out of a one-element list: (gradient, fresh, "
     "stored as is into leaf, or None where the leaf must be asked)."},
    {"_eager_backward_to_grads", f_eager_backward_to_grads, METH_VARARGS,
     "_eager_backward_to_grads(tensors, grad_tensors, keep_graph, locks, accumulate)\n--\n\nThe common backward "
     "into .grad in one call: None when it is not that case, True when done, or _eager_backward's answer when "
     "hooks must run."},
};

}  // namespace

void register_module(PyObject* module) {
  register_classes(module);
  for (PyMethodDef& d : kDefs) module_add(module, d.ml_name, make_function(&d, module));
  register_eager_functions(module);
  install_hooks();
}

}  // namespace torch_c::capture
