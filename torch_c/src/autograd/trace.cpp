/*
 * Gives Python a recorded graph to look at, replay and differentiate. One object type owns a whole
 * trace and shows it as freshly built dicts and lists; the other names a single value slot and
 * compares by content. A replay first rejects stale constants, then checks the inputs against the
 * recorded metadata, then sends the nodes through the dispatcher in recorded order, with an Env
 * collecting the results that later nodes read. Backward hands the same trace to the sweep with
 * grad mode off. The classes must be registered before a trace or a value slot is handed out,
 * since both are allocated from the type pointers set there.
 */
#include "autograd/trace.hpp"

#include <cstring>
#include <memory>

#include "aten/dispatch/door.hpp"
#include "autograd/slots.hpp"
#include "autograd/sweep.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::autograd {
namespace {

// Null until register_classes fills them. Each then keeps one reference to its type that this code
// never gives back, so instances can be allocated at any later time.
PyTypeObject* g_trace_type = nullptr;
PyTypeObject* g_value_type = nullptr;

// Sole owner of the Trace: make_trace allocates it and trace_dealloc deletes it. References from
// trace_of are valid only while the Python object lives.
struct TraceObject {
  PyObject_HEAD
  Trace* trace;
};

// Holds plain numbers and no reference to the trace, so it can outlive the trace it names and
// needs no dealloc slot.
struct ValueObject {
  PyObject_HEAD
  Ref::Kind kind;
  // Position within the inputs, constants or nodes, whichever kind selects. output picks one
  // result of a node and is 0 for a node's first result.
  uint64_t index;
  uint64_t output;
};

// These texts are also the first bytes that value_hash feeds in, so renaming one changes the
// hashes of that kind. The return after the switch covers a value outside the enumerators.
const char* kind_text(Ref::Kind k) {
  switch (k) {
    case Ref::Kind::Input: return "input";
    case Ref::Kind::Const: return "const";
    case Ref::Kind::Node: return "node";
  }
  return "node";
}

// The cast is unchecked: self must be a CaptureTrace, which Python has ensured for the slots,
// methods and getters that call this.
const Trace& trace_of(PyObject* self) { return *reinterpret_cast<TraceObject*>(self)->trace; }

std::string plural(uint64_t n) { return n == 1 ? "" : "s"; }

// ---- dicts of the views ----

PyRef meta_dict(const TensorMeta& m, std::optional<std::size_t> index) {
  PyRef d = PyRef::checked(PyDict_New());
  // The dict takes its own reference, so the one in v is dropped when put returns. A failed insert
  // leaves the Python error set, and PyErrSet carries it out.
  auto put = [&](const char* k, PyRef v) {
    if (PyDict_SetItemString(d.get(), k, v.get()) < 0) throw PyErrSet{};
  };
  // Present for inputs and constants, whose position names them; node outputs are passed nullopt
  // and get no index key.
  if (index) put("index", py_int(static_cast<long long>(*index)));
  PyRef shape = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(m.shape.size())));
  // PyList_SetItem takes over the new integer's reference, so it must not be released here. A
  // shape of 2 by 3 gives [2, 3], and a scalar gives an empty list.
  for (std::size_t i = 0; i < m.shape.size(); ++i)
    PyList_SetItem(shape.get(), static_cast<Py_ssize_t>(i), PyLong_FromUnsignedLongLong(m.shape[i]));
  put("shape", shape);
  put("dtype", py_str("torch." + std::string(m.dtype.name())));
  put("device", py_str(m.device));
  return d;
}

// The index written into each dict equals the index of the matching CaptureValue: the third
// constant has index 2 and prints as %c2.
PyRef meta_list(const std::vector<TensorMeta>& metas) {
  PyRef l = PyRef::checked(PyList_New(0));
  for (std::size_t i = 0; i < metas.size(); ++i)
    if (PyList_Append(l.get(), meta_dict(metas[i], i).get()) < 0) throw PyErrSet{};
  return l;
}

PyRef node_dict(const Node& n) {
  PyRef d = PyRef::checked(PyDict_New());
  auto put = [&](const char* k, PyRef v) {
    if (PyDict_SetItemString(d.get(), k, v.get()) < 0) throw PyErrSet{};
  };
  put("op", py_str(std::string(n.op)));
  PyRef args = PyRef::checked(PyList_New(0));
  // The temporary from to_python lives until the end of the full expression, long enough for the
  // list to take its own reference.
  for (const Arg& a : n.args)
    if (PyList_Append(args.get(), to_python(a).get()) < 0) throw PyErrSet{};
  put("args", args);
  PyRef kwargs = PyRef::checked(PyDict_New());
  for (const auto& [k, a] : n.kwargs)
    if (PyDict_SetItemString(kwargs.get(), k.c_str(), to_python(a).get()) < 0) throw PyErrSet{};
  put("kwargs", kwargs);
  PyRef outs = PyRef::checked(PyList_New(0));
  // A result recorded without tensor metadata appears as None, which keeps the positions aligned
  // with the output numbers that refs use.
  for (const std::optional<TensorMeta>& s : n.outputs)
    if (PyList_Append(outs.get(), s ? meta_dict(*s, std::nullopt).get() : Py_None) < 0) throw PyErrSet{};
  put("outputs", outs);
  // Tells a sequence holding one result from a bare result, since both have a single entry in
  // outputs. run() enforces the same distinction.
  put("sequence", py_bool(n.sequence));
  return d;
}

// Lists the nodes in execution order, so a node's position here is the index its refs carry. The
// list is new on each call, and editing it leaves the trace unchanged.
PyRef nodes_list(const Trace& t) {
  PyRef l = PyRef::checked(PyList_New(0));
  for (const Node& n : t.nodes)
    if (PyList_Append(l.get(), node_dict(n).get()) < 0) throw PyErrSet{};
  return l;
}

// Yields slots rather than tensors, because a trace holds no node results until it is replayed.
PyRef outputs_list(const Trace& t) {
  PyRef l = PyRef::checked(PyList_New(0));
  for (const Ref& r : t.outputs)
    if (PyList_Append(l.get(), capture_value_of(r).get()) < 0) throw PyErrSet{};
  return l;
}

// ---- CaptureTrace ----

void trace_dealloc(PyObject* self) {
  // The type is read first because self is gone after free_fn. An instance of a heap type owns a
  // reference to that type, taken by PyType_GenericAlloc, and it is given back last because
  // freeing still needs the type.
  PyTypeObject* tp = Py_TYPE(self);
  delete reinterpret_cast<TraceObject*>(self)->trace;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// Positional-or-keyword arguments by name; absent ones stay null.
void parse(PyObject* args, PyObject* kwargs, const char* fmt, std::initializer_list<const char*> names,
           std::initializer_list<PyObject**> out) {
  // names and out must have the same length and match fmt. The keyword array needs the closing
  // null that PyArg_ParseTupleAndKeywords looks for.
  std::vector<const char*> kw(names);
  kw.push_back(nullptr);
  std::vector<PyObject**> o(out);
  int ok = 0;
  // A variadic C call can't take a list of unknown length, hence one case per count. A method with
  // four arguments needs a new case, because ok otherwise stays 0 and the call counts as failed.
  switch (o.size()) {
    case 1: ok = PyArg_ParseTupleAndKeywords(args, kwargs, fmt, const_cast<char**>(kw.data()), o[0]); break;
    case 2: ok = PyArg_ParseTupleAndKeywords(args, kwargs, fmt, const_cast<char**>(kw.data()), o[0], o[1]); break;
    case 3:
      ok = PyArg_ParseTupleAndKeywords(args, kwargs, fmt, const_cast<char**>(kw.data()), o[0], o[1], o[2]);
      break;
  }
  if (!ok) throw PyErrSet{};
}

// Makes an explicit None mean the same as an omitted argument, as the sweep expects null for both.
PyObject* none_as_null(PyObject* o) { return o == Py_None ? nullptr : o; }

PyObject* trace_replay(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    PyObject* inputs = nullptr;
    parse(args, kwargs, "O:replay", {"inputs"}, {&inputs});
    const Trace& t = trace_of(self);
    Env env = run(t, inputs);
    PyRef out = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(t.outputs.size())));
    // PyTuple_SetItem takes over a reference, so release() hands it one. A slot listed twice among
    // the outputs is fetched once per position.
    for (std::size_t i = 0; i < t.outputs.size(); ++i)
      PyTuple_SetItem(out.get(), static_cast<Py_ssize_t>(i), env.get(t.outputs[i]).release());
    return out;
  });
}

PyObject* trace_backward(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    PyObject *inputs = nullptr, *grads = nullptr, *wrt = nullptr;
    parse(args, kwargs, "O|OO:backward", {"inputs", "grad_outputs", "wrt_constants"}, {&inputs, &grads, &wrt});
    // Covers the replay as well as the sweep, so neither runs with grad mode on. The destructor
    // puts the caller's setting back on a normal return and also when an exception unwinds.
    bool previous = tensor::exchange_grad_enabled(false);
    struct Restore {
      bool v;
      ~Restore() { tensor::set_grad_enabled(v); }
    } restore{previous};
    return sweep_backward(trace_of(self), inputs, grads ? none_as_null(grads) : nullptr, wrt ? none_as_null(wrt) : nullptr);
  });
}

// Takes no inputs, because the report is made from the record and the chosen constants alone.
PyObject* trace_differentiable(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    PyObject* wrt = nullptr;
    parse(args, kwargs, "|O:differentiable", {"wrt_constants"}, {&wrt});
    return differentiable_report(trace_of(self), wrt ? none_as_null(wrt) : nullptr);
  });
}

PyObject* trace_graph(PyObject* self, PyObject*) {
  return guarded([&] {
    const Trace& t = trace_of(self);
    PyRef d = PyRef::checked(PyDict_New());
    auto put = [&](const char* k, PyRef v) {
      if (PyDict_SetItemString(d.get(), k, v.get()) < 0) throw PyErrSet{};
    };
    // The same metadata that the guards getter returns, under another name.
    put("placeholders", meta_list(t.inputs));
    put("constants", meta_list(t.constants));
    put("nodes", nodes_list(t));
    put("outputs", outputs_list(t));
    return d;
  });
}

PyObject* get_nodes(PyObject* self, void*) { return guarded([&] { return nodes_list(trace_of(self)); }); }
// The recorded input metadata doubles as the guards: shape, dtype and device are what check_input
// compares before a replay.
PyObject* get_guards(PyObject* self, void*) { return guarded([&] { return meta_list(trace_of(self).inputs); }); }
PyObject* get_constants(PyObject* self, void*) { return guarded([&] { return meta_list(trace_of(self).constants); }); }
PyObject* get_outputs(PyObject* self, void*) { return guarded([&] { return outputs_list(trace_of(self)); }); }

// Hands out the constants themselves, not copies. Writing in place to a stamped one through this
// list makes the next replay or backward fail the freshness check.
PyObject* get_constant_values(PyObject* self, void*) {
  return guarded([&] {
    const Trace& t = trace_of(self);
    PyRef l = PyRef::checked(PyList_New(0));
    for (const PyRef& c : t.constant_objects)
      if (PyList_Append(l.get(), c.get()) < 0) throw PyErrSet{};
    return l;
  });
}

PyObject* get_constant_versions(PyObject* self, void*) {
  return guarded([&] {
    const Trace& t = trace_of(self);
    PyRef l = PyRef::checked(PyList_New(0));
    for (const std::optional<Stamp>& s : t.constant_stamps) {
      // None marks a constant without a stamp, which check_constants_are_fresh passes over.
      PyRef v = s ? PyRef::checked(PyLong_FromUnsignedLongLong(s->version)) : PyRef::borrow(Py_None);
      if (PyList_Append(l.get(), v.get()) < 0) throw PyErrSet{};
    }
    return l;
  });
}

// The length also decides truthiness in Python, so a trace without nodes is false. Callers testing
// for a missing trace should compare with None.
Py_ssize_t trace_len(PyObject* self) { return static_cast<Py_ssize_t>(trace_of(self).nodes.size()); }

PyObject* trace_repr(PyObject* self) {
  return guarded([&] {
    const Trace& t = trace_of(self);
    return py_str("<CaptureTrace " + std::to_string(t.nodes.size()) + " nodes, " + std::to_string(t.inputs.size()) +
                  " inputs, " + std::to_string(t.constants.size()) + " constants, " +
                  std::to_string(t.outputs.size()) + " outputs>");
  });
}

// The text before each "--" line becomes the method's signature in Python, so keep it in step with
// the names and format given to parse().
PyMethodDef kTraceMethods[] = {
    {"replay", kw_fn(trace_replay), METH_VARARGS | METH_KEYWORDS,
     "replay($self, inputs)\n--\n\nRuns the recorded calls again on new inputs."},
    {"backward", kw_fn(trace_backward), METH_VARARGS | METH_KEYWORDS,
     "backward($self, inputs, grad_outputs=None, wrt_constants=None)\n--\n\nReplays, then differentiates."},
    {"differentiable", kw_fn(trace_differentiable), METH_VARARGS | METH_KEYWORDS,
     "differentiable($self, wrt_constants=None)\n--\n\nWhich operators a gradient would pass."},
    {"graph", trace_graph, METH_NOARGS, "graph($self)\n--\n\nThe whole record as one dict."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only.
PyGetSetDef kTraceGetset[] = {
    {"nodes", get_nodes, nullptr, nullptr, nullptr},
    {"guards", get_guards, nullptr, nullptr, nullptr},
    {"constants", get_constants, nullptr, nullptr, nullptr},
    {"outputs", get_outputs, nullptr, nullptr, nullptr},
    {"constant_values", get_constant_values, nullptr, nullptr, nullptr},
    {"constant_versions", get_constant_versions, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kTraceSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(trace_dealloc)},
    {Py_tp_methods, kTraceMethods},
    {Py_tp_getset, kTraceGetset},
    {Py_sq_length, reinterpret_cast<void*>(trace_len)},
    {Py_tp_repr, reinterpret_cast<void*>(trace_repr)},
    {Py_tp_doc, const_cast<char*>("A recorded trace of operator calls.")},
    {0, nullptr},
};

// Instances can't be created from Python, so make_trace is the one place that fills the trace
// pointer.
PyType_Spec kTraceSpec = {"torch._C.CaptureTrace", sizeof(TraceObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kTraceSlots};

// ---- CaptureValue ----

const ValueObject& value_of(PyObject* o) { return *reinterpret_cast<ValueObject*>(o); }

PyObject* value_kind(PyObject* self, void*) { return guarded([&] { return py_str(kind_text(value_of(self).kind)); }); }
PyObject* value_index(PyObject* self, void*) {
  return guarded([&] { return PyRef::checked(PyLong_FromUnsignedLongLong(value_of(self).index)); });
}
PyObject* value_output(PyObject* self, void*) {
  return guarded([&] { return PyRef::checked(PyLong_FromUnsignedLongLong(value_of(self).output)); });
}

PyObject* value_repr(PyObject* self) {
  return guarded([&] {
    const ValueObject& v = value_of(self);
    // Input 0 prints as %in0, constant 2 as %c2, the first result of node 5 as %5 and its second
    // as %5#1.
    switch (v.kind) {
      case Ref::Kind::Input: return py_str("%in" + std::to_string(v.index));
      case Ref::Kind::Const: return py_str("%c" + std::to_string(v.index));
      case Ref::Kind::Node: break;
    }
    if (v.output != 0) return py_str("%" + std::to_string(v.index) + "#" + std::to_string(v.output));
    return py_str("%" + std::to_string(v.index));
  });
}

PyObject* value_richcompare(PyObject* a, PyObject* b, int op) {
  // Slots have no order, and other types are left to Python's fallback. Only b needs the type
  // check, since Python passes an instance of this type as a.
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(b, g_value_type)) Py_RETURN_NOTIMPLEMENTED;
  const ValueObject &x = value_of(a), &y = value_of(b);
  bool eq = x.kind == y.kind && x.index == y.index && x.output == y.output;
  // Flips the answer for Py_NE: for two different slots eq is false and op == Py_EQ is false, so
  // the comparison gives true.
  return PyBool_FromLong((op == Py_EQ) == eq);
}

// b must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 with both keys zero.
uint64_t siphash13(const std::vector<uint8_t>& in) {
  uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
           v3 = 0x7465646279746573ull;
  // The statements depend on each other's results, so their order is part of the hash and can't be
  // changed.
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  // full counts the bytes in whole 8-byte words. A node slot feeds 21 bytes, so full is 16 and 5
  // bytes remain for the last word.
  std::size_t n = in.size(), full = n / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    uint64_t m = 0;
    // Builds the word low byte first whatever the host's byte order. The cast must precede the
    // shift, as a byte promoted to int can't be shifted by 32 or more.
    for (int j = 0; j < 8; ++j) m |= static_cast<uint64_t>(in[i + j]) << (8 * j);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The top byte carries the length and the 0 to 7 leftover bytes fill in from the bottom. For 21
  // bytes the top byte is 0x15 and the tail takes the lowest 40 bits. This word is mixed in even
  // when no bytes are left over.
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  for (std::size_t j = 0; j < n - full; ++j) last |= static_cast<uint64_t>(in[full + j]) << (8 * j);
  v3 ^= last;
  round();
  v0 ^= last;
  // Marks the end of the input before the three closing rounds; each message word above gets one
  // round.
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Hashes exactly the fields that value_richcompare compares, so equal slots get equal hashes and
// work as dict keys even when they are separate objects.
Py_hash_t value_hash(PyObject* self) {
  const ValueObject& v = value_of(self);
  std::vector<uint8_t> bytes;
  for (const char* p = kind_text(v.kind); *p; ++p) bytes.push_back(static_cast<uint8_t>(*p));
  // Separates the kind text from the numbers. The byte can't occur in the ASCII texts, so kinds of
  // different length can't run into the index.
  bytes.push_back(0xFF);
  for (uint64_t w : {v.index, v.output})
    for (int j = 0; j < 8; ++j) bytes.push_back(static_cast<uint8_t>(w >> (8 * j)));
  auto h = static_cast<int64_t>(siphash13(bytes));
  // Python reads -1 from a hash slot as a raised error, so that value is moved to -2.
  if (h == -1) h = -2;
  return static_cast<Py_hash_t>(h);
}

PyGetSetDef kValueGetset[] = {
    {"kind", value_kind, nullptr, nullptr, nullptr},
    {"index", value_index, nullptr, nullptr, nullptr},
    {"output", value_output, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The hash slot must stay beside the comparison slot: a type that defines comparison without a
// hash becomes unhashable.
PyType_Slot kValueSlots[] = {
    {Py_tp_getset, kValueGetset},
    {Py_tp_repr, reinterpret_cast<void*>(value_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(value_hash)},
    {Py_tp_doc, const_cast<char*>("A value slot of a capture trace.")},
    {0, nullptr},
};

PyType_Spec kValueSpec = {"torch._C.CaptureValue", sizeof(ValueObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kValueSlots};

// ---- replay ----

void check_input(std::size_t i, PyObject* o, const TensorMeta& recorded) {
  // Must come first, as TensorMeta::of below reads the object as a tensor.
  if (!tensor::is_tensor(o))
    raise(PyExc_TypeError, "torch._C capture: input " + std::to_string(i) + " of replay is a " + type_name_of(o) +
                               ", and the trace recorded a tensor there");
  TensorMeta m = TensorMeta::of(o);
  // The match is exact: a trace recorded at shape 2 by 3 refuses 4 by 3, even if each recorded
  // operator would accept it.
  if (m.shape != recorded.shape)
    raise(PyExc_RuntimeError, "torch._C capture: input " + std::to_string(i) + " has shape " +
                                  TensorMeta::shape_text(m.shape) + " and this trace is only valid for shape " +
                                  TensorMeta::shape_text(recorded.shape) +
                                  "; capture records concrete shapes and does not generalise over them");
  if (!(m.dtype == recorded.dtype))
    raise(PyExc_RuntimeError, "torch._C capture: input " + std::to_string(i) + " has dtype torch." +
                                  std::string(m.dtype.name()) + " and this trace is only valid for dtype torch." +
                                  std::string(recorded.dtype.name()));
  if (m.device != recorded.device)
    raise(PyExc_RuntimeError, "torch._C capture: input " + std::to_string(i) + " is on device " + m.device +
                                  " and this trace is only valid for device " + recorded.device);
}

}  // namespace

// args must be a tuple. The dispatcher entry expects the operator key as first item, so a call
// with (a, b) is passed on as (op, a, b).
PyRef door_call(std::string_view op, PyObject* args, PyObject* kwargs) {
  Py_ssize_t n = PyTuple_Size(args);
  PyRef full = PyRef::checked(PyTuple_New(n + 1));
  // Uses the explicit length because a string_view need not end in a null byte. The tuple owns the
  // string at once, and the read that follows finds null if creating it failed.
  PyTuple_SetItem(full.get(), 0, PyUnicode_FromStringAndSize(op.data(), static_cast<Py_ssize_t>(op.size())));
  if (!PyTuple_GetItem(full.get(), 0)) throw PyErrSet{};
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* a = PyTuple_GetItem(args, i);
    // PyTuple_GetItem lends its reference while PyTuple_SetItem takes one over, so without this
    // increment the argument would be released once too often.
    Py_INCREF(a);
    PyTuple_SetItem(full.get(), i + 1, a);
  }
  return aten::aten_dispatch_entry(full.get(), kwargs);
}

PyRef make_trace(Trace t) {
  PyRef o = PyRef::checked(PyType_GenericAlloc(g_trace_type, 0));
  // The allocation is zero-filled, so if new throws, trace_dealloc finds a null pointer and
  // deletes nothing.
  reinterpret_cast<TraceObject*>(o.get())->trace = new Trace(std::move(t));
  return o;
}

// Makes a new object per call; two made from the same ref are equal but not identical.
PyRef capture_value_of(const Ref& r) {
  if (!g_value_type) raise(PyExc_RuntimeError, "torch._C capture: CaptureValue was never registered");
  PyRef o = PyRef::checked(PyType_GenericAlloc(g_value_type, 0));
  auto* v = reinterpret_cast<ValueObject*>(o.get());
  v->kind = r.kind;
  v->index = r.index;
  v->output = r.output;
  return o;
}

void check_constants_are_fresh(const Trace& t) {
  // Stamps and objects are matched by position, and the loop ends with the shorter of the two
  // lists.
  for (std::size_t i = 0; i < t.constant_stamps.size() && i < t.constant_objects.size(); ++i) {
    const std::optional<Stamp>& s = t.constant_stamps[i];
    PyObject* o = t.constant_objects[i].get();
    // Without a stamp and a live tensor there is nothing to compare, so the constant is passed
    // over.
    if (!s || !o || !tensor::is_tensor(o)) continue;
    std::optional<Stamp> now = stamp_of(o);
    if (!now) continue;
    // Both parts must match. A constant stamped at version 3 and updated once in place to version
    // 4 raises, with 3 as the expected version; so does one moved to another storage whose version
    // happens to be equal.
    if (now->key == s->key && now->version == s->version) continue;
    std::string what = i < t.constants.size() ? "torch." + std::string(t.constants[i].dtype.name()) +
                                                    TensorMeta::shape_text(t.constants[i].shape) + " on " +
                                                    t.constants[i].device
                                              : "a tensor";
    // The storage is reported first, because version numbers of two different storages say nothing
    // about each other.
    std::string why = now->key != s->key ? "it points at a different storage than the one the trace was captured over"
                                         : "it is at version " + std::to_string(now->version) + "; expected version " +
                                               std::to_string(s->version);
    raise(PyExc_RuntimeError,
          "torch._C capture: constant " + std::to_string(i) + " of this trace (" + what +
              ") has been modified by an in-place operation since the trace was captured -- " + why +
              ". This trace was captured *before* that tensor moved and holds it by reference, so replaying or "
              "differentiating it now would silently answer at the new value instead of the one the region ran on. "
              "Capture the region again after the update -- e.g. call trace.backward() before optimizer.step(), not "
              "after (docs/training/BACKWARD6.md)");
  }
}

Env run(const Trace& t, PyObject* inputs) {
  if (capturing())
    raise(PyExc_RuntimeError,
          "torch._C capture: cannot replay a trace while recording -- the replay's ops would be recorded as if the "
          "program had issued them");
  std::optional<std::vector<PyRef>> items = sequence_items(inputs);
  if (!items) raise(PyExc_TypeError, "torch._C capture: replay() takes a list or tuple of tensors");
  if (items->size() != t.inputs.size())
    raise(PyExc_RuntimeError, "torch._C capture: this trace was recorded with " + std::to_string(t.inputs.size()) +
                                  " input" + plural(t.inputs.size()) + ", and replay was given " +
                                  std::to_string(items->size()));
  // Runs before the first operator, so a stale trace is refused without any recorded call having
  // been issued.
  check_constants_are_fresh(t);
  Env env;
  // Copies the references, not the tensors, so the Env keeps the constants alive by itself.
  env.constants = t.constant_objects;
  for (std::size_t i = 0; i < items->size(); ++i) {
    check_input(i, (*items)[i].get(), t.inputs[i]);
    env.inputs.push_back((*items)[i]);
  }
  env.nodes.reserve(t.nodes.size());
  for (const Node& n : t.nodes) {
    PyRef args = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(n.args.size())));
    // Arguments are resolved from the Env at this moment, so a node can read only inputs,
    // constants and results of nodes already run. This is why the recorded order must be kept.
    for (std::size_t i = 0; i < n.args.size(); ++i)
      PyTuple_SetItem(args.get(), static_cast<Py_ssize_t>(i), materialise(n.args[i], env).release());
    PyRef kwargs = PyRef::checked(PyDict_New());
    for (const auto& [k, a] : n.kwargs)
      if (PyDict_SetItemString(kwargs.get(), k.c_str(), materialise(a, env).get()) < 0) throw PyErrSet{};
    PyRef result = door_call(n.op, args.get(), kwargs.get());
    std::optional<std::vector<PyRef>> outs = sequence_items(result.get());
    // A bare result where a sequence was recorded, or the reverse, is refused even when the number
    // of results agrees.
    if (outs.has_value() != n.sequence)
      raise(PyExc_RuntimeError,
            "torch._C capture: replaying " + std::string(n.op) + " returned a differently shaped result than the recording did");
    // A bare result becomes a list of one, so it is addressed as output 0 like the first item of a
    // sequence.
    std::vector<PyRef> values = outs ? std::move(*outs) : std::vector<PyRef>{result};
    if (values.size() != n.outputs.size())
      raise(PyExc_RuntimeError, "torch._C capture: replaying " + std::string(n.op) + " returned " + std::to_string(values.size()) +
                                    " results and the recording had " + std::to_string(n.outputs.size()));
    // Pushed once per node, even with no results, so that position k in env.nodes belongs to node
    // k and later refs find the right entry.
    env.nodes.push_back(std::move(values));
  }
  return env;
}

void register_classes(PyObject* module) {
  // A second registration reuses the type. A new one would make value_richcompare treat slots
  // created earlier as foreign objects.
  if (!g_value_type) g_value_type = reinterpret_cast<PyTypeObject*>(PyRef::checked(PyType_FromSpec(&kValueSpec)).release());
  module_add(module, "CaptureValue", PyRef::borrow(reinterpret_cast<PyObject*>(g_value_type)));
  if (!g_trace_type) g_trace_type = reinterpret_cast<PyTypeObject*>(PyRef::checked(PyType_FromSpec(&kTraceSpec)).release());
  module_add(module, "CaptureTrace", PyRef::borrow(reinterpret_cast<PyObject*>(g_trace_type)));
}

}  // namespace torch_c::autograd
