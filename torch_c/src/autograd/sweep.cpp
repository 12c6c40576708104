#include "autograd/sweep.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <span>
#include <set>
#include <unordered_set>
#include <unordered_map>

#include "aten/dispatch/op_table.hpp"
#include "autograd/derivative.hpp"
#include "autograd/direct.hpp"
#include "autograd/rules/rule_facts.hpp"
#include "autograd/rules/rules_support.hpp"
#include "autograd/grad_layout.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::autograd {
namespace {

// The floating dtypes (codes 0 to 3 and 21 to 26) and the complex ones (4 to 6).
bool differentiable(TorchDType t) {
  int c = t.code();
  return c <= 6 || (c >= 21 && c <= 26);
}

using WrtSet = std::set<uint64_t>;
using Table = std::unordered_map<Ref, PyRef, RefHash>;

WrtSet wrt_set(const Trace& t, PyObject* wrt) {
  WrtSet out;
  if (!wrt) {
    for (std::size_t i = 0; i < t.constants.size(); ++i)
      if (differentiable(t.constants[i].dtype)) out.insert(i);
    return out;
  }
  if (PyUnicode_Check(wrt)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  PyRef seq = PyRef::checked(PySequence_List(wrt));
  std::vector<uint64_t> idx;
  for (Py_ssize_t i = 0; i < PyList_Size(seq.get()); ++i) {
    PyObject* item = PyList_GetItem(seq.get(), i);
    if (!PyLong_Check(item))
      raise(PyExc_TypeError, "'" + type_name_of(item) + "' object cannot be interpreted as an integer");
    unsigned long long v = PyLong_AsUnsignedLongLong(item);
    if (PyErr_Occurred()) throw PyErrSet{};
    idx.push_back(v);
  }
  for (uint64_t i : idx)
    if (i >= t.constants.size())
      raise(PyExc_IndexError, "torch._C tape: wrt_constants names constant " + std::to_string(i) + " and this trace has " +
                                  std::to_string(t.constants.size()));
  for (uint64_t i : idx)
    if (differentiable(t.constants[i].dtype)) out.insert(i);
  return out;
}

using NodeWrt = std::unordered_set<Ref, RefHash>;

bool walk_refs(const Arg& a, const Trace& t, const WrtSet& wrt, const std::vector<bool>& needed, const NodeWrt& nodes) {
  switch (a.kind) {
    case Arg::Kind::Literal: return false;
    case Arg::Kind::List:
    case Arg::Kind::Tuple:
      for (const Arg& item : a.items)
        if (walk_refs(item, t, wrt, needed, nodes)) return true;
      return false;
    case Arg::Kind::Ref: break;
  }
  const Ref& r = a.ref;
  switch (r.kind) {
    case Ref::Kind::Input: return r.index < t.inputs.size() && differentiable(t.inputs[r.index].dtype);
    case Ref::Kind::Const: return wrt.count(r.index) != 0;
    case Ref::Kind::Node: return (r.index < needed.size() && needed[r.index]) || nodes.count(r) != 0;
  }
  return false;
}

std::vector<bool> reachable(const Trace& t, const WrtSet& wrt, const NodeWrt& nodes = {}) {
  std::vector<bool> needed(t.nodes.size(), false);
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    const Node& n = t.nodes[i];
    bool flag = false;
    for (const Arg& a : n.args)
      if (!flag) flag = walk_refs(a, t, wrt, needed, nodes);
    for (const auto& [k, a] : n.kwargs)
      if (!flag) flag = walk_refs(a, t, wrt, needed, nodes);
    needed[i] = flag;
  }
  return needed;
}

// Row-major strides over `sizes` exactly (a size-1 dimension's too).
bool row_major(std::span<const std::size_t> sizes, const tensor::Dims& strides) {
  if (strides.size() != sizes.size()) return false;
  std::size_t step = 1;
  for (std::size_t d = sizes.size(); d-- > 0;) {
    if (static_cast<std::size_t>(strides[d]) != step) return false;
    step *= sizes[d];
  }
  return true;
}

// Whether the sum old + g may be written into `old` itself: nothing but the
// table can see `old` (its one reference is the caller's, and no other
// tensor, view or alias reaches its storage: a rule may hand on the incoming
// gradient, a view of it or an operand, a hook may have kept one), no graph
// is being recorded, no dispatch mode watches the calls (`direct`), and the
// new sum would be a float32 or float64 row-major tensor of old's dtype and
// sizes, which is what old is, so the in-place sum has the same bits and the
// same strides as a new one.
bool adds_into(PyObject* old, PyObject* g, bool direct) {
  if (!direct || old == g || Py_REFCNT(old) != 1 || tensor::grad_enabled() || !plain_class(old) || !plain_class(g))
    return false;
  std::optional<tensor::SharedBorrow> a = tensor::try_borrow(old);
  if (!a || (*a)->kind() != tensor::ReprKind::Dense || (*a)->requires_grad() || (*a)->from_op() ||
      (*a)->backward_hooks() || (*a)->barrier() || (*a)->view_base_ref() || (*a)->grad())
    return false;
  const TorchDType dt = (*a)->dtype();
  if (!(dt == TorchDType::Float32 || dt == TorchDType::Float64)) return false;
  const ondrel::Tensor& at = (*a)->tensor();
  if (!at.device().is_cpu() || !at.sole_owner() || at.layout().start_offset() != 0 ||
      at.storage_len() != at.elem_count() || !row_major((*a)->dims(), (*a)->layout_stride()))
    return false;
  std::optional<tensor::SharedBorrow> b = tensor::try_borrow(g);
  if (!b || (*b)->kind() != tensor::ReprKind::Dense || !((*b)->dtype() == dt) || !(*b)->tensor().device().is_cpu())
    return false;
  std::span<const std::size_t> gs = (*b)->dims(), as = (*a)->dims();
  return std::equal(gs.begin(), gs.end(), as.begin(), as.end()) && row_major(gs, (*b)->layout_stride());
}

void accumulate(Table& table, const Ref& r, PyRef g, bool direct = false) {
  auto [it, fresh] = table.try_emplace(r);
  if (fresh) {
    it->second = std::move(g);
    return;
  }
  // The sum takes the entry's reference, as the entry's value is not read again.
  PyRef old = std::move(it->second);
  try {
    if (adds_into(old.get(), g.get(), direct)) {
      call(keys::add_Tensor_, {old, std::move(g)});
      it->second = std::move(old);
      return;
    }
    it->second = add(std::move(old), std::move(g));
  } catch (...) {
    table.erase(it);
    throw;
  }
}

// What the record says of the tensor a reference names (its shape and dtype
// when it was read or made), or null.
const TensorMeta* meta_of(const Trace& t, const Ref& src) {
  if (src.kind == Ref::Kind::Const && src.index < t.constants.size()) return &t.constants[src.index];
  if (src.kind == Ref::Kind::Input && src.index < t.inputs.size()) return &t.inputs[src.index];
  if (src.kind == Ref::Kind::Node && src.index < t.nodes.size() && src.output < t.nodes[src.index].outputs.size() &&
      t.nodes[src.index].outputs[src.output])
    return &*t.nodes[src.index].outputs[src.output];
  return nullptr;
}

// Whether a tensor of shape `from` broadcasts to `to`.
bool expands_to(const Shape& from, const Shape& to) {
  if (from.size() > to.size()) return false;
  for (std::size_t k = 1; k <= from.size(); ++k)
    if (from[from.size() - k] != 1 && from[from.size() - k] != to[to.size() - k]) return false;
  return true;
}

std::string shape_list(const Shape& s) {
  std::string out = "[";
  for (std::size_t k = 0; k < s.size(); ++k) out += (k ? ", " : "") + std::to_string(s[k]);
  return out + "]";
}

// The gradient node `node` hands its operand `index` (the tensor `src`),
// checked against the shape the record holds for that tensor, as upstream
// checks each gradient against its input's shape when the node was made: one
// the shape broadcasts to is summed down to it, any other refused with
// upstream's error (the tensor's shape may have changed since, through
// `.data =`, and the rules read shapes from the values as they are now).
// A leaf read again is a constant once more (`first` maps each constant to
// the first one holding its object): its gradients are checked against the
// shape of its first reading, as upstream's leaf keeps one accumulator while
// its graph lives.
PyRef in_recorded_shape(const Trace& t, const std::vector<std::size_t>& first, const Node& node, std::size_t index,
                        const Ref& src, PyRef g) {
  const TensorMeta* meta =
      src.kind == Ref::Kind::Const && src.index < first.size() ? &t.constants[first[src.index]] : meta_of(t, src);
  if (!meta || node.synthetic || !tensor::is_tensor(g.get())) return g;
  const Shape got = dims(g.get());
  const Shape want(meta->shape.begin(), meta->shape.end());
  if (got == want) return g;
  if (expands_to(want, got)) return reduce_to(std::move(g), want);
  const aten::OpRow* row = aten::op_row(node.op);
  const std::string name = row ? std::string(aten::row_grad_fn_name(*row)) : aten::camel_case_grad_fn_name(node.op);
  raise(PyExc_RuntimeError, "Function " + name + " returned an invalid gradient at index " + std::to_string(index) +
                                " - got " + shape_list(got) + " but expected shape compatible with " + shape_list(want));
}

// A gradient in its value's dtype, as upstream casts every gradient to its
// input's dtype (a bfloat16 leaf read by a float32 product gets a bfloat16 one).
PyRef in_dtype_of(const Trace& t, const Ref& src, PyRef g, const PyRef& value) {
  const TensorMeta* meta = meta_of(t, src);
  if (!meta || !value || !tensor::is_tensor(g.get())) return g;
  // A real value takes the real part of a complex gradient, as upstream's does.
  if (!holds_complex(value.get())) g = real_part(std::move(g));
  std::optional<tensor::SharedBorrow> b = tensor::try_borrow(g.get());
  if (!b || (*b)->dtype() == meta->dtype) return g;
  b.reset();
  return cast_like(std::move(g), value.get());
}

std::vector<PyRef> seeds(const Trace& t, const Env& env, PyObject* grad_outputs) {
  std::vector<PyRef> out;
  if (grad_outputs) {
    bool many = !PyUnicode_Check(grad_outputs) && !tensor::is_tensor(grad_outputs) && PySequence_Check(grad_outputs);
    if (many) {
      PyRef list = PyRef::steal(PySequence_List(grad_outputs));
      if (!list) {
        PyErr_Clear();
        many = false;
      } else {
        for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) out.push_back(PyRef::borrow(PyList_GetItem(list.get(), i)));
      }
    }
    if (!many) out.push_back(PyRef::borrow(grad_outputs));
    if (out.size() != t.outputs.size())
      raise(PyExc_RuntimeError, "torch._C tape: this trace has " + std::to_string(t.outputs.size()) +
                                    " output(s) and backward() was given " + std::to_string(out.size()) +
                                    " gradient(s)");
    // A gradient given in another dtype than its output's is taken in the
    // output's, as upstream casts it.
    for (std::size_t i = 0; i < out.size(); ++i)
      if (tensor::is_tensor(out[i].get())) {
        PyRef o = env.get(t.outputs[i]);
        if (o && tensor::is_tensor(o.get())) out[i] = cast_like(std::move(out[i]), o.get());
      }
    return out;
  }
  for (const Ref& r : t.outputs) {
    PyRef o = env.get(r);
    if (!dims(o.get()).empty())
      raise(PyExc_RuntimeError,
            "torch._C tape: backward() without grad_outputs seeds a one, which only means anything for a scalar "
            "output; this trace's output is not a scalar");
    out.push_back(call(keys::ones_like, {o}));
  }
  return out;
}

PyRef entries(const Table& table, Ref::Kind kind, std::size_t count) {
  PyRef l = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(count)));
  for (std::size_t i = 0; i < count; ++i) {
    auto it = table.find(Ref{kind, i, 0});
    PyObject* v = it == table.end() ? Py_None : it->second.get();
    Py_INCREF(v);
    PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), v);
  }
  return l;
}

PyObject* f_tape_rules(PyObject*, PyObject*) {
  return guarded([] {
    PyRef l = PyRef::checked(PyList_New(0));
    for (std::string_view k : rule_keys())
      if (PyList_Append(l.get(), PyRef::checked(PyUnicode_FromStringAndSize(k.data(), static_cast<Py_ssize_t>(k.size()))).get()) < 0)
        throw PyErrSet{};
    return l;
  });
}

PyMethodDef kTapeRulesDef = {"_tape_rules", f_tape_rules, METH_NOARGS,
                             "_tape_rules()\n--\n\nThe operator keys the tape has derivative rules for."};

}  // namespace

bool has_rule(std::string_view op) { return rule_row(op) != nullptr; }

PyRef backward_in(const Trace& t, Env& env, PyObject* grad_outputs, PyObject* wrt,
                  const std::vector<Ref>& wrt_nodes, std::vector<uint64_t>* first_reads) {
  WrtSet wanted = wrt_set(t, wrt);
  NodeWrt node_wanted(wrt_nodes.begin(), wrt_nodes.end());
  std::vector<bool> needed = reachable(t, wanted, node_wanted);
  Table table;
  // Of the results asked for, what their own readers in the program passed
  // them (the recorder's records of writes into a shared storage left out).
  Table read_by_program;
  std::vector<PyRef> seed = seeds(t, env, grad_outputs);
  for (std::size_t i = 0; i < t.outputs.size(); ++i) {
    if (node_wanted.count(t.outputs[i])) accumulate(read_by_program, t.outputs[i], seed[i]);
    accumulate(table, t.outputs[i], std::move(seed[i]));
  }

  const std::function<bool(const Ref&)> keeps = [&](const Ref& src) {
    switch (src.kind) {
      case Ref::Kind::Input: return src.index < t.inputs.size() && differentiable(t.inputs[src.index].dtype);
      case Ref::Kind::Const: return wanted.count(src.index) != 0;
      case Ref::Kind::Node: return (src.index < needed.size() && needed[src.index]) || node_wanted.count(src) != 0;
    }
    return false;
  };
  const bool direct = direct_path_open();
  std::vector<std::size_t> first_reading(t.constants.size());
  {
    std::unordered_map<PyObject*, std::size_t> seen;
    for (std::size_t i = 0; i < first_reading.size(); ++i) {
      PyObject* o = i < t.constant_objects.size() ? t.constant_objects[i].get() : nullptr;
      first_reading[i] = o ? seen.try_emplace(o, i).first->second : i;
    }
  }
  // Past node i, neither its results nor their gradients are read again
  // (gradients asked for by wrt excepted): they go as the sweep passes, as
  // upstream frees each node's saved values once its backward has run.
  auto pass = [&](std::size_t i) {
    if (i < env.nodes.size()) std::vector<PyRef>().swap(env.nodes[i]);
    for (std::size_t k = 0; k < t.nodes[i].outputs.size(); ++k)
      if (!node_wanted.count(Ref::node(i, k))) table.erase(Ref::node(i, k));
  };
  // Values a gradient reached as None: a custom Function's backward (or a
  // hook on its node) answered None for an operand that takes a gradient.
  // As in upstream's engine, the calls below still run: a custom Function
  // with nothing but such gradients gets them as None (or zeros, when it
  // materializes them), any other call passes None on to its operands.
  NodeWrt undefined;
  auto pass_undefined = [&](const Node& node) {
    for_each_ref(node, [&](const Ref& src) {
      if (keeps(src) && !table.count(src)) undefined.insert(src);
    });
  };
  for (std::size_t i = t.nodes.size(); i-- > 0;) {
    struct Pass {
      const decltype(pass)& f;
      std::size_t i;
      ~Pass() { f(i); }
    } passed{pass, i};
    if (!needed[i]) continue;
    const Node& node = t.nodes[i];
    std::vector<PyRef> grads(node.outputs.size());
    bool any = false;
    for (std::size_t k = 0; k < node.outputs.size(); ++k) {
      auto it = table.find(Ref::node(i, k));
      if (it == table.end()) continue;
      grads[k] = it->second;
      any = true;
    }
    if (!any) {
      if (undefined.empty()) continue;
      bool reached = false;
      for (std::size_t k = 0; k < node.outputs.size() && !reached; ++k) reached = undefined.count(Ref::node(i, k)) != 0;
      if (!reached) continue;
      if (!rule_facts(node).custom) {
        pass_undefined(node);
        continue;
      }
    }
    for (std::size_t k = 0; k < node.outputs.size(); ++k)
      if (grads[k] && !node.outputs[k])
        raise(PyExc_RuntimeError, "torch._C tape: a gradient reached result " + std::to_string(k) + " of " + std::string(node.op) +
                                      ", which the record says is not a tensor");
    std::vector<PyRef> values = env.node_outputs(i);
    Grads out = derivative(RuleCtx{node, env, grads, values, &keeps, direct});
    std::size_t n = std::min(out.operands.size(), out.grads.size());
    for (std::size_t p = 0; p < n; ++p) {
      if (!out.operands[p] || !out.operands[p]->source) continue;
      const Ref& src = *out.operands[p]->source;
      if (!out.grads[p]) {
        if (rule_facts(node).custom && keeps(src) && !table.count(src)) undefined.insert(src);
        continue;
      }
      if (!keeps(src)) continue;
      PyRef g = in_layout_for(node, grads, in_dtype_of(t, src, std::move(out.grads[p]), out.operands[p]->value));
      g = in_recorded_shape(t, first_reading, node, p, src, std::move(g));
      if (!node.synthetic && node_wanted.count(src)) accumulate(read_by_program, src, g);
      if (first_reads && src.kind == Ref::Kind::Const && src.index < first_reads->size()) (*first_reads)[src.index] = i;
      accumulate(table, src, std::move(g), direct);
    }
  }

  static PyObject* const inputs_key = intern_name("inputs");
  static PyObject* const constants_key = intern_name("constants");
  PyRef d = PyRef::checked(PyDict_New());
  if (PyDict_SetItem(d.get(), inputs_key, entries(table, Ref::Kind::Input, t.inputs.size()).get()) < 0 ||
      PyDict_SetItem(d.get(), constants_key, entries(table, Ref::Kind::Const, t.constants.size()).get()) < 0)
    throw PyErrSet{};
  if (!wrt_nodes.empty()) {
    for (auto [key, from] : {std::pair<const char*, const Table*>{"nodes", &table}, {"nodes_read", &read_by_program}}) {
      PyRef l = PyRef::checked(PyList_New(0));
      for (const Ref& r : wrt_nodes) {
        auto it = from->find(r);
        if (PyList_Append(l.get(), it == from->end() ? Py_None : it->second.get()) < 0) throw PyErrSet{};
      }
      if (PyDict_SetItemString(d.get(), key, l.get()) < 0) throw PyErrSet{};
    }
  }
  return d;
}

PyRef sweep_backward(const Trace& t, PyObject* inputs, PyObject* grad_outputs, PyObject* wrt) {
  if (t.outputs.empty())
    raise(PyExc_RuntimeError, "torch._C tape: this trace declared no outputs, so there is nothing to differentiate");
  Env env = run(t, inputs);
  return backward_in(t, env, grad_outputs, wrt);
}

PyRef differentiable_report(const Trace& t, PyObject* wrt) {
  WrtSet wanted = wrt_set(t, wrt);
  std::vector<bool> needed = reachable(t, wanted);
  std::map<std::string, long long> covered, missing_rules;
  long long on_path = 0;
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    if (!needed[i]) continue;
    ++on_path;
    ++(has_rule(t.nodes[i].op) ? covered : missing_rules)[std::string(t.nodes[i].op)];
  }
  auto as_dict = [](const std::map<std::string, long long>& m) {
    PyRef d = PyRef::checked(PyDict_New());
    for (const auto& [k, v] : m)
      if (PyDict_SetItemString(d.get(), k.c_str(), py_int(v).get()) < 0) throw PyErrSet{};
    return d;
  };
  PyRef d = PyRef::checked(PyDict_New());
  if (PyDict_SetItemString(d.get(), "nodes", py_int(static_cast<long long>(t.nodes.size())).get()) < 0 ||
      PyDict_SetItemString(d.get(), "nodes_on_a_gradient_path", py_int(on_path).get()) < 0 ||
      PyDict_SetItemString(d.get(), "covered", as_dict(covered).get()) < 0 ||
      PyDict_SetItemString(d.get(), "missing", as_dict(missing_rules).get()) < 0)
    throw PyErrSet{};
  return d;
}

void register_tape_functions(PyObject* module) { module_add(module, "_tape_rules", make_function(&kTapeRulesDef, module)); }

}  // namespace torch_c::autograd
