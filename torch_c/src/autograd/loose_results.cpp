// Results the eager tape holds loosely. A fresh result of a recorded call is
// held by an entry that owns no reference: the program's references alone keep
// the object alive, and when the last of them goes the object's finalizer
// asks the tape (result_let_go) what becomes of it. A graph node thus lives
// as long as something reaches it -- one of its results the program holds, or
// a later node that reads one -- and goes, with what it holds, the moment
// nothing does, as upstream frees a node when its last reference goes:
//   - nothing reaches the node: it is released at once (its arguments and
//     results dropped), and so is every node only it kept;
//   - a later node reaches it but no rule reads this value: the value goes
//     alone, and the backward sees a stand-in of its shape and dtype;
//   - a rule reads the value: the tape takes the object over with a reference
//     of its own, and the object lives on (it is never loose again; the
//     interpreter finalizes an object once). When the last rule that reads
//     it goes -- its node released, or consumed by a backward -- the tape
//     asks the same question again and lets go of the object it took over.
// Anything that drops, copies or counts entries in bulk first makes every
// entry own its reference again (tighten_results).
#include <algorithm>
#include <optional>
#include <unordered_map>

#include "autograd/custom_function.hpp"
#include "autograd/recorder.hpp"
#include "autograd/rules/rule_facts.hpp"
#include "autograd/slots.hpp"
#include "aten/dispatch/op_table.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::autograd {
namespace {

bool is_real_float(TorchDType d) {
  return d == TorchDType::Float32 || d == TorchDType::Float64 || d == TorchDType::Float16 ||
         d == TorchDType::BFloat16;
}

// The nodes `n` reads results of, each once.
std::vector<uint64_t> producers_of(const Node& n, uint64_t self) {
  std::vector<uint64_t> out;
  for_each_ref(n, [&](const Ref& ref) {
    if (ref.kind == Ref::Kind::Node && ref.index < self && std::find(out.begin(), out.end(), ref.index) == out.end())
      out.push_back(ref.index);
  });
  return out;
}

// Whether a result of node `i` other than `dying` is still used outside the tape.
bool other_result_in_use(const Recorder& r, uint64_t i, PyObject* dying) {
  for (const PyRef& o : r.node_objects[i])
    if (o && o.get() != dying && (result_in_use(o.get()) || Py_REFCNT(o.get()) > 1)) return true;
  return false;
}

void forget(Recorder& r, PyObject* o, const Ref& at) {
  auto it = r.known.find(address_of(o));
  if (it != r.known.end() && it->second == at) r.known.erase(it);
}

bool let_go_kept(Recorder& r, PyObject* o, std::vector<PyRef>& trash, std::vector<uint64_t>& going);

// Releases node `start` and then every node only released nodes read whose
// results nothing outside the tape uses; a node that stays but lost a reader
// lets go of the results it took over that no rule reads any more. What they
// held goes into `trash`, dropped once the tape is free again.
void release_unreached(Recorder& r, uint64_t start, std::vector<PyRef>& trash, std::vector<Node>& trash_args) {
  std::vector<uint64_t> todo{start}, recheck;
  while (!todo.empty() || !recheck.empty()) {
    if (todo.empty()) {
      const uint64_t p = recheck.back();
      recheck.pop_back();
      if (p >= r.nodes.size() || r.nodes[p].released || p >= r.node_objects.size()) continue;
      for (std::size_t k = 0; k < r.node_objects[p].size(); ++k)
        if (PyObject* o = r.node_objects[p][k].get()) let_go_kept(r, o, trash, todo);
      continue;
    }
    const uint64_t j = todo.back();
    todo.pop_back();
    Node& n = r.nodes[j];
    if (n.released) continue;
    const std::vector<uint64_t> producers = producers_of(n, j);
    n.released = true;
    for (std::size_t k = 0; k < r.node_objects[j].size(); ++k) {
      PyRef& o = r.node_objects[j][k];
      if (!o) continue;
      forget(r, o.get(), Ref::node(j, k));
      own_entry(r, o);
      trash.push_back(std::move(o));
      o = PyRef();
    }
    Node held;
    held.args = std::move(n.args);
    held.kwargs = std::move(n.kwargs);
    n.args.clear();
    n.kwargs.clear();
    trash_args.push_back(std::move(held));
    if (j < r.readers.size()) r.readers[j].clear();
    for (uint64_t p : producers) {
      if (p >= r.readers.size()) continue;
      std::vector<uint64_t>& readers = r.readers[p];
      readers.erase(std::remove(readers.begin(), readers.end(), j), readers.end());
      if (readers.empty() && !r.nodes[p].released && !other_result_in_use(r, p, nullptr)) todo.push_back(p);
      else if (!r.nodes[p].released && std::find(recheck.begin(), recheck.end(), p) == recheck.end())
        recheck.push_back(p);
    }
  }
}

// What becomes of result `k` of node `i`, still reached, when the program
// lets go of it: Keep it (a later rule reads it as an operand, or it is not
// differentiable and its own rule reads it, as upstream keeps the object
// then); keep only its Value (its own rule alone reads it, as upstream saves
// a differentiable result apart from the object); or Drop it (no rule reads
// it: the backward sees a stand-in). A view of it needs nothing from the
// tape: the view object itself holds its base while it lives.
enum class Fate { Keep, Value, Drop };

bool mentions(const Arg& a, const Ref& ref) {
  if (a.kind == Arg::Kind::Ref) return a.ref == ref;
  return std::any_of(a.items.begin(), a.items.end(), [&](const Arg& b) { return mentions(b, ref); });
}

bool mentions(const Node& n, const Ref& ref) {
  return std::any_of(n.args.begin(), n.args.end(), [&](const Arg& a) { return mentions(a, ref); }) ||
         std::any_of(n.kwargs.begin(), n.kwargs.end(), [&](const auto& kv) { return mentions(kv.second, ref); });
}

Fate fate_of(const Recorder& r, uint64_t i, std::size_t k, PyObject* o) {
  const Node& n = r.nodes[i];
  if (n.stale || k >= n.outputs.size() || !n.outputs[k]) return Fate::Keep;
  const RuleFacts& facts = rule_facts(n);
  bool read = false;
  for (uint64_t j : r.readers[i]) {
    if (j >= r.nodes.size() || r.nodes[j].released) continue;
    values_read(r.nodes[j], [&](const Ref& ref) { read = read || ref == Ref::node(i, k); });
    // A custom Function's result may be its operand or a view of it, and an
    // in-place write into that result is refused by finding the operand it
    // views: the operand stays.
    if (!read && is_custom_function(r.nodes[j].op)) read = mentions(r.nodes[j], Ref::node(i, k));
  }
  if (read) return Fate::Keep;
  const TensorMeta& m = *n.outputs[k];
  if (facts.reads_results) return is_real_float(m.dtype) || m.dtype == TorchDType::Complex64 ||
                                         m.dtype == TorchDType::Complex128
                                     ? Fate::Value
                                     : Fate::Keep;
  // A rule that reads only its results' shapes and dtypes finds them on the
  // stand-in. (A value written in place since is read by no rule either: a
  // rule that reads it refuses.)
  if (!(facts.droppable_producer || facts.value_free) || m.device != "cpu" || !is_real_float(m.dtype) ||
      !storage_key(o))
    return Fate::Keep;
  return Fate::Drop;
}

// The tape takes over an object whose last outside reference went: each of
// its loose entries owns a reference again, and the object lives on.
void keep(PyObject* o) {
  const uint8_t n = tensor::loose_tape_entries(o);
  for (uint8_t i = 0; i < n; ++i) Py_INCREF(o);
  tensor::set_loose_tape_entries(o, 0);
  tensor::set_kept_by_tape(o);
}

// An object held loosely whose class has a finalizer of its own is freed
// without the tape being asked (tape_forgets): the tape takes it over as
// soon as node `index` is recorded reading it where a rule reads its value,
// so it lives while that rule may run, as upstream's graph keeps it.
void keep_read_unasked(Recorder& r, uint64_t index) {
  if (r.readers.size() != r.nodes.size()) return;
  for_each_ref(r.nodes[index], [&](const Ref& ref) {
    if (ref.kind != Ref::Kind::Node || ref.index >= index || ref.index >= r.node_objects.size() ||
        ref.output >= r.node_objects[ref.index].size())
      return;
    PyObject* o = r.node_objects[ref.index][ref.output].get();
    if (!o || !result_in_use(o) || tensor::finalized_by_tape(o)) return;
    if (fate_of(r, ref.index, ref.output, o) != Fate::Keep) return;
    const uint8_t n = tensor::loose_tape_entries(o);
    keep(o);
    r.loose = r.loose >= n ? r.loose - n : 0;
  });
}

}  // namespace

bool result_in_use(PyObject* o) { return tensor::is_tensor(o) && tensor::loose_tape_entries(o) != 0; }

void note_readers(Recorder& r, uint64_t index) {
  if (r.readers.size() != index) {
    rebuild_readers(r);
  } else {
    r.readers.emplace_back();
    // Each producer once: its list ends with this node once it was noted.
    for_each_ref(r.nodes[index], [&](const Ref& ref) {
      if (ref.kind != Ref::Kind::Node || ref.index >= index) return;
      std::vector<uint64_t>& readers = r.readers[ref.index];
      if (readers.empty() || readers.back() != index) readers.push_back(index);
    });
  }
  if (r.loose != 0 && index < r.nodes.size()) keep_read_unasked(r, index);
}

void rebuild_readers(Recorder& r) {
  r.readers.assign(r.nodes.size(), {});
  for (std::size_t i = 0; i < r.nodes.size(); ++i)
    if (!r.nodes[i].released)
      for (uint64_t p : producers_of(r.nodes[i], i)) r.readers[p].push_back(i);
}

void own_entry(Recorder& r, const PyRef& entry) {
  if (!entry || !result_in_use(entry.get())) return;
  const uint8_t n = tensor::loose_tape_entries(entry.get());
  for (uint8_t i = 0; i < n; ++i) Py_INCREF(entry.get());
  tensor::set_loose_tape_entries(entry.get(), 0);
  r.loose = r.loose >= n ? r.loose - n : 0;
}

void tighten_results(Recorder& r) {
  if (r.loose == 0) return;
  for (const std::vector<PyRef>& outs : r.node_objects)
    for (const PyRef& o : outs) own_entry(r, o);
  r.loose = 0;
}

void loosen_results(Recorder& r, uint64_t index, const std::vector<uintptr_t>& fresh) {
  if (!r.eager || r.refusal || !r.view_writes.empty() || index >= r.nodes.size() || index >= r.node_objects.size())
    return;
  const Node& n = r.nodes[index];
  if (n.stale || n.synthetic || n.released) return;
  std::vector<PyRef>& outs = r.node_objects[index];
  for (std::size_t k = 0; k < outs.size(); ++k) {
    PyObject* o = outs[k].get();
    if (!o || std::find(fresh.begin(), fresh.end(), address_of(o)) == fresh.end()) continue;
    if (!tensor::is_tensor(o) || !tensor::may_hold_loosely(o) || tensor::loose_tape_entries(o) != 0) continue;
    // The caller's reference and the entry's, at least; one object once.
    if (Py_REFCNT(o) < 2) continue;
    bool once = true;
    for (std::size_t j = 0; j < outs.size(); ++j) once = once && (j == k || outs[j].get() != o);
    auto it = r.known.find(address_of(o));
    if (!once || it == r.known.end() || !(it->second == Ref::node(index, k))) continue;
    tensor::set_loose_tape_entries(o, 1);
    ++r.loose;
    Py_DECREF(o);
  }
}

void reloosen_results(Recorder& r) {
  if (!r.eager || r.refusal || !r.view_writes.empty() || r.nodes.empty()) return;
  // What a backward consumed no longer reads the objects the tape took over.
  release_kept_results(r);
  if (r.nodes.empty()) return;
  // Per object: its entries, whether each may be loose, and other references the tape holds.
  struct Held {
    Py_ssize_t entries = 0, other = 0;
    bool eligible = true;
  };
  std::unordered_map<uint64_t, Held> held;
  const bool readers_known = r.readers.size() == r.nodes.size();
  for (std::size_t i = 0; i < r.nodes.size() && i < r.node_objects.size(); ++i) {
    const Node& n = r.nodes[i];
    for (std::size_t k = 0; k < r.node_objects[i].size(); ++k) {
      PyObject* o = r.node_objects[i][k].get();
      if (!o) continue;
      Held& h = held[address_of(o)];
      ++h.entries;
      h.eligible = h.eligible && !n.stale && !n.synthetic && !n.released;
      // An object freed without the tape's question is held loosely only
      // while no rule reads it (keep_read_unasked).
      if (h.eligible && tensor::is_tensor(o) && !tensor::finalized_by_tape(o))
        h.eligible = readers_known && fate_of(r, i, k, o) != Fate::Keep;
    }
  }
  for (const PyRef& o : r.constant_objects)
    if (o) ++held[address_of(o.get())].other;
  for (const PyRef& o : r.input_objects)
    if (o) ++held[address_of(o.get())].other;
  for (const std::vector<PyRef>& outs : r.node_objects)
    for (const PyRef& entry : outs) {
      PyObject* o = entry.get();
      if (!o || !tensor::is_tensor(o) || !tensor::may_hold_loosely_unasked(o) || tensor::loose_tape_entries(o) != 0)
        continue;
      const Held& h = held[address_of(o)];
      // Only objects the program still holds, and whose every entry may be loose.
      if (!h.eligible || h.other != 0 || h.entries > 254 || Py_REFCNT(o) <= h.entries) continue;
      tensor::set_loose_tape_entries(o, static_cast<uint8_t>(h.entries));
      r.loose += static_cast<std::size_t>(h.entries);
      for (Py_ssize_t k = 0; k < h.entries; ++k) Py_DECREF(o);
    }
}

namespace {

// Every entry of `o` on the tape, latest first, found through the nodes
// holding a result in its storage; none when they are not exactly `count`.
std::vector<std::pair<uint64_t, std::size_t>> entries_of(const Recorder& r, PyObject* o, std::size_t count) {
  std::vector<std::pair<uint64_t, std::size_t>> out;
  std::optional<uint64_t> key = storage_key(o);
  auto holders = key ? r.storage_holders.find(*key) : r.storage_holders.end();
  if (holders == r.storage_holders.end()) return {};
  for (uint64_t i : holders->second.nodes)
    if (i < r.node_objects.size() && i < r.nodes.size() && !r.nodes[i].released)
      for (std::size_t k = 0; k < r.node_objects[i].size(); ++k)
        if (r.node_objects[i][k].get() == o &&
            std::find(out.begin(), out.end(), std::pair<uint64_t, std::size_t>{i, k}) == out.end())
          out.emplace_back(i, k);
  if (out.size() != count) return {};
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

// Adds node `i` to `going`, and every node it reads that nothing else
// reaches once the nodes in `going` are gone (`o`, dying, reaches nothing).
void add_going(const Recorder& r, uint64_t i, PyObject* o, std::vector<uint64_t>& going) {
  auto gone = [&](uint64_t j) { return std::find(going.begin(), going.end(), j) != going.end(); };
  std::vector<uint64_t> todo{i};
  while (!todo.empty()) {
    const uint64_t j = todo.back();
    todo.pop_back();
    if (gone(j)) continue;
    going.push_back(j);
    for (uint64_t p : producers_of(r.nodes[j], j)) {
      if (gone(p) || r.nodes[p].released || other_result_in_use(r, p, o)) continue;
      if (std::all_of(r.readers[p].begin(), r.readers[p].end(), gone)) todo.push_back(p);
    }
  }
}

// Whether every entry of the dying object can let go of it: each one's node
// is reached by nothing once the later entries' nodes go (with what only
// they reach), or no rule reads the value it holds. `going` gets the nodes
// that go.
bool all_let_go(const Recorder& r, PyObject* o, const std::vector<std::pair<uint64_t, std::size_t>>& entries,
                std::vector<uint64_t>& going, std::vector<std::pair<uint64_t, std::size_t>>& values) {
  for (const auto& [i, k] : entries) {
    if (std::find(going.begin(), going.end(), i) != going.end()) continue;
    const bool read_by_staying = std::any_of(r.readers[i].begin(), r.readers[i].end(), [&](uint64_t j) {
      return std::find(going.begin(), going.end(), j) == going.end();
    });
    if (!read_by_staying && !other_result_in_use(r, i, o)) {
      add_going(r, i, o, going);
      continue;
    }
    const Fate f = fate_of(r, i, k, o);
    if (f == Fate::Keep) return false;
    if (f == Fate::Value) values.emplace_back(i, k);
  }
  return true;
}

// The entries of `o`, latest first, let go of it: each one's reference goes
// into `trash`, or a holder of the value takes its place where its own rule
// reads it (`values`).
void let_go_entries(Recorder& r, PyObject* o, const std::vector<std::pair<uint64_t, std::size_t>>& entries,
                    const std::vector<std::pair<uint64_t, std::size_t>>& values, bool owned,
                    std::vector<PyRef>& trash) {
  std::vector<PyRef> holders;
  for (std::size_t v = 0; v < values.size(); ++v) holders.push_back(tensor::value_holder(o));
  for (const auto& [i, k] : entries) {
    PyRef& entry = r.node_objects[i][k];
    if (owned) trash.push_back(std::move(entry));
    else (void)entry.release();  // a loose entry owns no reference
    entry = PyRef();
    forget(r, o, Ref::node(i, k));
    auto at = std::find(values.begin(), values.end(), std::pair<uint64_t, std::size_t>{i, k});
    if (at != values.end()) entry = std::move(holders[static_cast<std::size_t>(at - values.begin())]);
  }
}

// An object the tape took over, which nothing but its entries holds, is let
// go of as the finalizer's question would let go of it now (the interpreter
// does not finalize it again); the nodes that go with it join `going`.
bool let_go_kept(Recorder& r, PyObject* o, std::vector<PyRef>& trash, std::vector<uint64_t>& going) {
  if (!tensor::is_tensor(o) || !tensor::kept_by_tape(o) || tensor::loose_tape_entries(o) != 0) return false;
  const Py_ssize_t held = Py_REFCNT(o);
  if (held < 1 || held > 254) return false;
  const std::vector<std::pair<uint64_t, std::size_t>> entries = entries_of(r, o, static_cast<std::size_t>(held));
  std::vector<uint64_t> gone;
  std::vector<std::pair<uint64_t, std::size_t>> values;
  if (entries.empty() || !all_let_go(r, o, entries, gone, values)) return false;
  let_go_entries(r, o, entries, values, true, trash);
  going.insert(going.end(), gone.begin(), gone.end());
  return true;
}

}  // namespace

void release_kept_results(Recorder& r) {
  Slot& s = eager_slot();
  if (s.in_use || s.recorder.get() != &r || r.refusal || !r.view_writes.empty() ||
      r.readers.size() != r.nodes.size())
    return;
  std::vector<PyRef> trash;
  std::vector<Node> trash_args;
  {
    SlotUse use(s);
    try {
      for (std::size_t i = 0; i < r.nodes.size() && i < r.node_objects.size(); ++i) {
        if (r.nodes[i].released) continue;
        for (std::size_t k = 0; k < r.node_objects[i].size(); ++k) {
          std::vector<uint64_t> going;
          if (PyObject* o = r.node_objects[i][k].get(); o && let_go_kept(r, o, trash, going))
            for (uint64_t j : going) release_unreached(r, j, trash, trash_args);
        }
      }
    } catch (...) {
      PyErr_Clear();
    }
  }
}

void result_let_go(PyObject* o) {
  Slot& s = eager_slot();
  Recorder* r = s.recorder.get();
  const uint8_t loose = tensor::loose_tape_entries(o);
  if (!r || s.in_use || r->refusal || !r->view_writes.empty() || loose == 0 || r->readers.size() != r->nodes.size()) {
    keep(o);
    return;
  }
  std::vector<PyRef> trash;
  std::vector<Node> trash_args;
  {
    SlotUse use(s);
    try {
      const std::vector<std::pair<uint64_t, std::size_t>> entries = entries_of(*r, o, loose);
      std::vector<uint64_t> going;
      std::vector<std::pair<uint64_t, std::size_t>> values;
      if (entries.empty() || !all_let_go(*r, o, entries, going, values)) {
        // Not all of them this thread's entries, or a rule reads the value:
        // the tape owns it from here on.
        keep(o);
        if (!entries.empty()) r->loose = r->loose >= loose ? r->loose - loose : 0;
      } else {
        let_go_entries(*r, o, entries, values, false, trash);
        tensor::set_loose_tape_entries(o, 0);
        r->loose = r->loose >= loose ? r->loose - loose : 0;
        for (uint64_t i : going) release_unreached(*r, i, trash, trash_args);
      }
    } catch (...) {
      PyErr_Clear();
      if (tensor::loose_tape_entries(o) != 0) keep(o);
    }
  }
}

void result_dies(PyObject* o) {
  const uint8_t loose = tensor::loose_tape_entries(o);
  if (loose == 0) return;
  tensor::set_loose_tape_entries(o, 0);
  Slot& s = eager_slot();
  Recorder* r = s.recorder.get();
  if (!r) return;
  r->loose = r->loose >= loose ? r->loose - loose : 0;
  std::vector<PyRef> trash;
  std::vector<Node> trash_args;
  bool gone = false;
  if (!s.in_use && !r->refusal && r->view_writes.empty() && r->readers.size() == r->nodes.size()) {
    SlotUse use(s);
    try {
      const std::vector<std::pair<uint64_t, std::size_t>> entries = entries_of(*r, o, loose);
      std::vector<uint64_t> going;
      std::vector<std::pair<uint64_t, std::size_t>> values;
      if (!entries.empty() && all_let_go(*r, o, entries, going, values)) {
        let_go_entries(*r, o, entries, values, false, trash);
        for (uint64_t i : going) release_unreached(*r, i, trash, trash_args);
        gone = true;
      }
    } catch (...) {
      PyErr_Clear();
    }
  }
  if (gone) return;
  // A rule still reads the value (or the tape is busy): every entry holds a
  // tensor over the same value instead, which the tape owns.
  try {
    PyRef holder = tensor::value_holder(o);
    tensor::set_kept_by_tape(holder.get());
    for (std::size_t i = 0; i < r->node_objects.size(); ++i)
      for (std::size_t k = 0; k < r->node_objects[i].size(); ++k) {
        PyRef& entry = r->node_objects[i][k];
        if (entry.get() != o) continue;
        (void)entry.release();  // a loose entry owns no reference
        forget(*r, o, Ref::node(i, k));
        entry = holder;
        r->known[address_of(holder.get())] = Ref::node(i, k);
      }
  } catch (...) {
    PyErr_Clear();
    for (std::vector<PyRef>& outs : r->node_objects)
      for (PyRef& entry : outs)
        if (entry.get() == o) (void)entry.release();
  }
}

void loosen_rewritten(Recorder& r, PyObject* result) {
  if (!r.eager || r.refusal || !r.view_writes.empty() || r.nodes.empty() || !result || !tensor::is_tensor(result))
    return;
  const uint8_t loose = tensor::loose_tape_entries(result);
  if (loose == 0 || loose == 255 || Py_REFCNT(result) < 2) return;
  const uint64_t i = r.nodes.size() - 1;
  const Node& n = r.nodes[i];
  if (n.stale || n.synthetic || n.released || r.node_objects[i].size() != 1 || r.node_objects[i][0].get() != result)
    return;
  tensor::set_loose_tape_entries(result, loose + 1);
  ++r.loose;
  Py_DECREF(result);
}

}  // namespace torch_c::autograd
