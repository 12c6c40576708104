#include "autograd/recorder.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include "aten/dispatch/key_lists.hpp"
#include "aten/dispatch/op_table.hpp"
#include "autograd/custom_function.hpp"
#include "autograd/derivative.hpp"
#include "autograd/rules/rule_facts.hpp"
#include "autograd/slots.hpp"
#include "autograd/trace.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tensor_internal.hpp"

namespace torch_c::autograd {
namespace {

bool reads_metadata_only(std::string_view op) {
  const aten::OpRow* row = aten::op_row(op);
  return row && row->metadata_only_result;
}

bool is_one_of(std::string_view op, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (k == op) return true;
  return false;
}

// Whether the index list (argument 1) holds a bool or uint8 mask, whose
// true count sets the result's shape.
bool has_mask_index(PyObject* args) {
  PyObject* indices = args && PyTuple_Check(args) && PyTuple_Size(args) > 1 ? PyTuple_GetItem(args, 1) : nullptr;
  std::optional<std::vector<PyRef>> items = indices ? sequence_items(indices) : std::nullopt;
  if (!items) return false;
  for (const PyRef& item : *items) {
    std::optional<tensor::SharedBorrow> b = tensor::try_borrow(item.get());
    if (b && ((*b)->dtype() == dtype::TorchDType::Bool || (*b)->dtype() == dtype::TorchDType::UInt8)) return true;
  }
  return false;
}

// The capture-only refusal of a key, or none.
std::optional<std::string> capture_refusal(std::string_view op, PyObject* args, PyObject* kwargs) {
  std::string k(op);
  const aten::OpRow* row = aten::op_row(op);
  aten::CaptureRefusal why = row ? row->capture : aten::CaptureRefusal::None;
  if (why == aten::CaptureRefusal::ValueShaped || (why == aten::CaptureRefusal::MaskIndexed && has_mask_index(args)))
    return k + " produces an output shape that depends on tensor values; a trace whose node output shape is not a "
               "function of its inputs cannot be recorded, because a replay with different inputs might produce a "
               "different shape.";
  if (why == aten::CaptureRefusal::HostValue)
    return k + " reads a tensor value onto the host; a Python branch taken on that value is not in the record, so the "
               "trace would be one arm of a branch replayed unconditionally";
  if (is_inplace_key(op))
    return k + " writes in place; capture refuses mutation so that aliasing cannot be observed, which is what keeps a "
               "trace single-assignment";
  if (why == aten::CaptureRefusal::Random)
    return k + " draws random numbers; a replay that legitimately differs from eager would make the eager comparison "
               "unable to fail, and there is no way yet to hand a delegate a seed";
  if (why == aten::CaptureRefusal::RunningStats && writes_running_stats(op, args, kwargs))
    return k + " writes running_mean/running_var in place on this call (training=True with running statistics "
               "supplied), even though its schema declares no alias on any argument; capture refuses mutation so "
               "that aliasing cannot be observed, which is what keeps a trace single-assignment. The same op in eval "
               "mode touches nothing and IS capturable";
  return std::nullopt;
}

constexpr std::size_t kFirstNodes = 16;

// The one lasting copy of a name no operator row holds (a custom function's
// key), which every node recorded under it refers to. Such names are the
// custom functions of a process, a few, so none is dropped. A row's key is
// its own lasting copy and takes no look-up here.
std::string_view interned_op(std::string_view op) {
  static std::mutex mutex;
  static auto* names = new std::unordered_set<std::string>();  // used from thread exits: never destroyed
  std::lock_guard<std::mutex> lock(mutex);
  return *names->emplace(op).first;
}

std::string bound_message(uint64_t m) {
  return "the eager graph grew past " + std::to_string(m) +
         " nodes without ever being differentiated. The tape is freed by backward() and by nothing else, so a loop "
         "that runs forwards under grad mode and never calls it retains every intermediate -- measured at 1721 nodes "
         "and ~2.6 MiB per decode step of SmolLM2-135M, with no limit, where upstream's graph hangs off the output "
         "tensors and this one does not. The values held so far have been released. Run the loop under "
         "torch.no_grad(), which records nothing at all, or call torch._C._eager_reset() each iteration, or raise "
         "the bound with torch._C._eager_set_max_nodes(n) (docs/training/BACKWARD8.md §4)";
}

}  // namespace

// ---- tensor metadata ----

TensorMeta TensorMeta::of(PyObject* tensor) {
  tensor::SharedBorrow b = tensor::borrow(tensor);
  TensorMeta m;
  std::span<const std::size_t> dims = b->dims();
  m.shape.assign(dims.begin(), dims.end());
  m.dtype = b->dtype();
  m.device = b->device_label().str();
  return m;
}

std::string TensorMeta::shape_text(const std::vector<uint64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

std::string type_name_of(PyObject* o) {
  PyRef n = PyRef::steal(PyType_GetName(Py_TYPE(o)));
  if (!n) {
    PyErr_Clear();
    return {};
  }
  const char* s = PyUnicode_AsUTF8AndSize(n.get(), nullptr);
  if (!s) {
    PyErr_Clear();
    return {};
  }
  return s;
}

// ---- call classification ----

bool is_inplace_key(std::string_view op) { return aten::is_in_place_key(op); }

PyObject* arg_at(PyObject* args, PyObject* kwargs, Py_ssize_t pos, const char* name) {
  if (args && PyTuple_Check(args) && PyTuple_Size(args) > pos) return PyTuple_GetItem(args, pos);
  if (kwargs && PyDict_Check(kwargs)) {
    PyObject* v = PyDict_GetItemString(kwargs, name);
    return v;
  }
  return nullptr;
}

bool writes_running_stats(std::string_view op, PyObject* args, PyObject* kwargs) {
  const aten::OpRow* row = aten::op_row(op);
  if (!row || row->capture != aten::CaptureRefusal::RunningStats) return false;
  PyObject* training = arg_at(args, kwargs, 5, "training");
  bool train = false;
  if (training) {
    int t = PyObject_IsTrue(training);
    if (t < 0) PyErr_Clear();
    train = t != 0;
  }
  PyObject* mean = arg_at(args, kwargs, 3, "running_mean");
  return train && mean && mean != Py_None;
}

std::optional<std::vector<PyRef>> sequence_items(PyObject* o) {
  if (!PyList_Check(o) && !PyTuple_Check(o)) return std::nullopt;
  std::vector<PyRef> items;
  bool list = PyList_Check(o);
  Py_ssize_t n = list ? PyList_Size(o) : PyTuple_Size(o);
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) items.push_back(PyRef::borrow(list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i)));
  return items;
}

// ---- the recorder ----

void Recorder::refuse(std::string reason) {
  if (!refusal) refusal = std::move(reason);
}

std::optional<Ref> Recorder::lookup(PyObject* o) const {
  auto it = known.find(address_of(o));
  if (it == known.end()) return std::nullopt;
  return it->second;
}

Recorder::~Recorder() { tighten_results(*this); }

void Recorder::release_contents() {
  tighten_results(*this);
  std::vector<std::vector<uint64_t>>().swap(readers);
  std::vector<Node>().swap(nodes);
  std::vector<TensorMeta>().swap(inputs);
  std::vector<TensorMeta>().swap(constants);
  std::vector<PyRef>().swap(input_objects);
  std::vector<std::vector<PyRef>>().swap(node_objects);
  std::vector<PyRef>().swap(constant_objects);
  std::vector<std::optional<Stamp>>().swap(constant_stamps);
  std::unordered_map<uint64_t, Ref>().swap(known);
  std::unordered_map<uint64_t, Holders>().swap(storage_holders);
  std::unordered_map<uint64_t, StorageWrites>().swap(view_writes);
}

namespace {

void renumber(Arg& a, const std::vector<uint64_t>& node_at, const std::vector<uint64_t>& const_at) {
  if (a.kind == Arg::Kind::Ref) {
    if (a.ref.kind == Ref::Kind::Node) a.ref.index = node_at[a.ref.index];
    if (a.ref.kind == Ref::Kind::Const) a.ref.index = const_at[a.ref.index];
  }
  for (Arg& item : a.items) renumber(item, node_at, const_at);
}

}  // namespace

std::vector<bool> ancestors_of(const Recorder& r, uint64_t root, bool& hit_released) {
  std::vector<bool> mark(r.nodes.size(), false);
  hit_released = false;
  if (root >= mark.size()) return mark;
  mark[root] = true;
  for (std::size_t i = root + 1; i-- > 0;) {
    if (!mark[i]) continue;
    if (r.nodes[i].released || r.nodes[i].reads_consumed) hit_released = true;
    for_each_ref(r.nodes[i], [&](const Ref& ref) {
      if (ref.kind == Ref::Kind::Node && ref.index < i) mark[ref.index] = true;
    });
  }
  return mark;
}

namespace {

// Counts by address, ascending (one sort instead of a hashed entry per object).
using HeldCounts = std::vector<std::pair<uint64_t, Py_ssize_t>>;

// The addresses counted: each distinct one once, with how often it occurs.
HeldCounts counted(std::vector<uint64_t>& addresses) {
  std::sort(addresses.begin(), addresses.end());
  HeldCounts out;
  for (uint64_t a : addresses) {
    if (out.empty() || out.back().first != a) out.emplace_back(a, 0);
    ++out.back().second;
  }
  return out;
}

// How many references the tape itself holds to each object it keeps: an
// in-place call's node holds its receiver a second time, a written storage's
// whole view is held by its record and by the nodes that write it, and a
// view the tape keeps holds its base.
HeldCounts tape_references(const Recorder& r) {
  std::vector<uint64_t> addresses;
  auto add = [&](const PyRef& o) {
    if (o) addresses.push_back(address_of(o.get()));
  };
  for (const std::vector<PyRef>& outs : r.node_objects)
    for (const PyRef& o : outs) add(o);
  for (const PyRef& o : r.constant_objects) add(o);
  for (const PyRef& o : r.input_objects) add(o);
  for (const auto& [key, w] : r.view_writes) add(w.whole);
  // A view holds its base: the views the tape holds hold theirs for it.
  const std::size_t own = addresses.size();
  HeldCounts held = counted(addresses);
  for (const auto& [addr, count] : held)
    if (PyObject* base = tensor::held_view_base(reinterpret_cast<PyObject*>(addr))) addresses.push_back(address_of(base));
  if (addresses.size() == own) return held;
  return counted(addresses);
}

// The references the tape holds to `o`.
Py_ssize_t held_count(const HeldCounts& held, PyObject* o) {
  const uint64_t a = address_of(o);
  auto it = std::lower_bound(held.begin(), held.end(), a, [](const auto& e, uint64_t x) { return e.first < x; });
  return it != held.end() && it->first == a ? it->second : 0;
}

}  // namespace

std::vector<bool> unreferenced_nodes(const Recorder& r, std::vector<bool>* held_outside) {
  std::vector<bool> alive(r.nodes.size(), false);
  const HeldCounts held = tape_references(r);
  std::unordered_set<uint64_t> reached;
  for (std::size_t i = 0; i < r.nodes.size() && i < r.node_objects.size(); ++i)
    for (const PyRef& o : r.node_objects[i]) {
      if (!o) continue;
      if (!result_in_use(o.get()) && Py_REFCNT(o.get()) <= held_count(held, o.get())) continue;
      alive[i] = true;
      if (!r.view_writes.empty())
        if (std::optional<uint64_t> key = storage_key(o.get())) reached.insert(*key);
    }
  keep_read_storages(r, reached, alive);
  if (held_outside) *held_outside = alive;
  for (std::size_t i = r.nodes.size(); i-- > 0;)
    if (alive[i])
      for_each_ref(r.nodes[i], [&](const Ref& ref) {
        if (ref.kind == Ref::Kind::Node && ref.index < i) alive[ref.index] = true;
      });
  std::vector<bool> dead(r.nodes.size(), false);
  for (std::size_t i = 0; i < r.nodes.size(); ++i) dead[i] = !alive[i] && !r.nodes[i].released;
  return dead;
}

bool touches_writes(const Recorder& r, const std::vector<bool>& which) {
  bool hit = false;
  for (std::size_t i = 0; i < r.nodes.size() && i < which.size() && !hit; ++i) {
    if (!which[i]) continue;
    const Node& n = r.nodes[i];
    if (n.stale) return true;
    // A value written before this node was recorded is the value it read.
    auto written_since = [&](const Ref& ref) {
      if (ref.kind == Ref::Kind::Const && r.written_constants.count(ref.index)) hit = true;
      if (ref.kind == Ref::Kind::Node && ref.index < r.nodes.size() && r.nodes[ref.index].written &&
          r.nodes[ref.index].written_at > n.serial)
        hit = true;
    };
    index_operands_read(r, n, written_since);
    if (rule_facts(n).value_free) continue;
    if (read_result_written(r, i)) return true;
    values_read(n, written_since, [&](const Ref& ref) { return ref_needs_grad(r, ref); });
  }
  return hit;
}

void Recorder::note_write(uint64_t key) {
  auto holders = storage_holders.find(key);
  if (holders == storage_holders.end()) return;
  for (uint64_t i : holders->second.nodes)
    if (i < nodes.size() && i < node_objects.size())
      for (const PyRef& o : node_objects[i])
        if (o && storage_key(o.get()) == key) {
          nodes[i].written = true;
          nodes[i].written_at = recorded;
          if (eager) name_written_view(o.get());
        }
  for (uint64_t i : holders->second.constants) {
    if (i >= constant_objects.size() || storage_key(constant_objects[i].get()) != key) continue;
    written_constants.insert(i);
    auto it = known.find(reinterpret_cast<uintptr_t>(constant_objects[i].get()));
    if (it != known.end() && it->second == Ref::constant(i)) known.erase(it);
  }
}

bool Recorder::has_writes() const {
  if (!written_constants.empty()) return true;
  for (const Node& n : nodes)
    if (n.written && !n.released) return true;
  return false;
}

namespace {

// What `src` keeps once the marked nodes are consumed, written into `dst`:
// with `Copy` false `src` is `dst` and what stays is moved, with `Copy` true
// `src` is left as it was and only what stays is copied.
template <bool Copy>
void keep_unconsumed(std::conditional_t<Copy, const Recorder&, Recorder&> src, Recorder& dst,
                     const std::vector<bool>& which) {
  constexpr uint64_t kGone = ~uint64_t{0};
  auto take = [](auto& x) -> decltype(auto) {
    if constexpr (Copy) return static_cast<const std::remove_cvref_t<decltype(x)>&>(x);
    else return std::move(x);
  };
  const std::size_t count = src.nodes.size();
  auto consumed = [&](std::size_t i) { return src.nodes[i].released || (i < which.size() && which[i]); };
  // A consumed node stays while a live node reads it, so that a backward
  // through the live node can still tell the graph was consumed.
  std::vector<bool> keep(count, false), const_used(src.constants.size(), false);
  for (std::size_t i = 0; i < count; ++i) {
    if (consumed(i)) continue;
    keep[i] = true;
    for_each_ref(src.nodes[i], [&](const Ref& ref) {
      if (ref.kind == Ref::Kind::Node && ref.index < keep.size()) keep[ref.index] = true;
      if (ref.kind == Ref::Kind::Const && ref.index < const_used.size()) const_used[ref.index] = true;
    });
  }
  std::vector<uint64_t> node_at(count, kGone), const_at(src.constants.size(), kGone);
  std::vector<Node> kept_nodes;
  std::vector<std::vector<PyRef>> kept_objects;
  for (std::size_t i = 0; i < count; ++i) {
    if (!keep[i]) continue;
    node_at[i] = kept_nodes.size();
    kept_nodes.push_back(take(src.nodes[i]));
    if (consumed(i)) {
      if constexpr (!Copy)
        for (const PyRef& o : src.node_objects[i]) own_entry(src, o);
      Node& n = kept_nodes.back();
      n.released = true;
      n.args.clear();
      n.kwargs.clear();
      kept_objects.emplace_back();
    } else {
      kept_objects.push_back(take(src.node_objects[i]));
    }
  }
  std::vector<TensorMeta> kept_constants;
  std::vector<PyRef> kept_constant_objects;
  std::vector<std::optional<Stamp>> kept_stamps;
  for (std::size_t i = 0; i < src.constants.size(); ++i) {
    if (!const_used[i]) continue;
    const_at[i] = kept_constants.size();
    kept_constants.push_back(take(src.constants[i]));
    kept_constant_objects.push_back(take(src.constant_objects[i]));
    kept_stamps.push_back(src.constant_stamps[i]);
  }
  std::unordered_set<uint64_t> kept_written;
  for (uint64_t i : src.written_constants)
    if (i < const_at.size() && const_at[i] != kGone) kept_written.insert(const_at[i]);
  for (Node& n : kept_nodes) {
    for (Arg& a : n.args) renumber(a, node_at, const_at);
    for (auto& [k, a] : n.kwargs) renumber(a, node_at, const_at);
  }
  std::unordered_map<uint64_t, Ref> kept_known;
  for (const auto& [addr, ref] : src.known) {
    Ref moved = ref;
    if (ref.kind == Ref::Kind::Node) {
      if (ref.index >= node_at.size() || node_at[ref.index] == kGone || kept_nodes[node_at[ref.index]].released) continue;
      moved.index = node_at[ref.index];
    } else if (ref.kind == Ref::Kind::Const) {
      if (ref.index >= const_at.size() || const_at[ref.index] == kGone) continue;
      moved.index = const_at[ref.index];
    }
    kept_known.emplace(addr, moved);
  }
  std::unordered_map<uint64_t, Recorder::Holders> kept_holders;
  for (const auto& [key, h] : src.storage_holders) {
    Recorder::Holders moved;
    for (uint64_t i : h.nodes)
      if (i < node_at.size() && node_at[i] != kGone && !kept_nodes[node_at[i]].released) moved.nodes.push_back(node_at[i]);
    for (uint64_t i : h.constants)
      if (i < const_at.size() && const_at[i] != kGone) moved.constants.push_back(const_at[i]);
    if (!moved.nodes.empty() || !moved.constants.empty()) kept_holders.emplace(key, std::move(moved));
  }
  dst.nodes = std::move(kept_nodes);
  dst.node_objects = std::move(kept_objects);
  dst.constants = std::move(kept_constants);
  dst.constant_objects = std::move(kept_constant_objects);
  dst.constant_stamps = std::move(kept_stamps);
  dst.known = std::move(kept_known);
  dst.storage_holders = std::move(kept_holders);
  dst.written_constants = std::move(kept_written);
  rebuild_readers(dst);
  prune_view_writes(dst);
}

}  // namespace

void Recorder::release_nodes(const std::vector<bool>& which) { keep_unconsumed<false>(*this, *this, which); }

std::unique_ptr<Recorder> Recorder::released_copy(const std::vector<bool>& which) {
  tighten_results(*this);
  // The per-node and per-constant parts are set aside while the rest is
  // copied, so that only what stays of them is copied.
  std::vector<Node> n = std::move(nodes);
  std::vector<std::vector<PyRef>> no = std::move(node_objects);
  std::vector<TensorMeta> c = std::move(constants);
  std::vector<PyRef> co = std::move(constant_objects);
  std::vector<std::optional<Stamp>> cs = std::move(constant_stamps);
  std::unordered_map<uint64_t, Ref> k = std::move(known);
  std::unordered_map<uint64_t, Holders> h = std::move(storage_holders);
  std::unordered_set<uint64_t> w = std::move(written_constants);
  auto out = std::make_unique<Recorder>(*this);
  nodes = std::move(n);
  node_objects = std::move(no);
  constants = std::move(c);
  constant_objects = std::move(co);
  constant_stamps = std::move(cs);
  known = std::move(k);
  storage_holders = std::move(h);
  written_constants = std::move(w);
  keep_unconsumed<true>(*this, *out, which);
  return out;
}

bool Recorder::swapped_constant(const Ref& ref, PyObject* value) const {
  if (ref.kind != Ref::Kind::Const || ref.index >= constant_stamps.size()) return false;
  const std::optional<Stamp>& then = constant_stamps[ref.index];
  if (!then) return false;
  std::optional<Stamp> now = stamp_of(value);
  return now && now->key != then->key;
}

bool Recorder::arg_of(PyObject* value, Arg& out, std::string& error) {
  if (tensor::is_tensor(value)) {
    out.kind = Arg::Kind::Ref;
    // An in-place call's operands are walked after its write, and keep the
    // nodes they had (its receiver is read as it was before the write).
    if (eager && !recording_write && value != recording_result) renew_view(*this, value);
    if (eager && !view_writes.empty()) place_view_read(*this, value);
    if (std::optional<Ref> r = lookup(value)) {
      // A constant whose storage was replaced since it was read (Tensor.data
      // set, set_) is another value to the calls that read it from here on:
      // they read a constant of their own, and the earlier readers keep the
      // one they read.
      if (!(eager && swapped_constant(*r, value))) {
        out.ref = *r;
        return true;
      }
    }
    // A result of a call this thread recorded that the tape no longer
    // knows: a backward consumed its graph (or the tape was reset). It is
    // no leaf: every call that reads it is marked, not only the first.
    bool consumed = false;
    if (eager && value != recording_result)
      if (std::optional<tensor::SharedBorrow> b = tensor::try_borrow(value))
        if ((*b)->from_op() && !(*b)->detached() &&
            (*b)->from_thread() == tensor::PyTensorBase::current_thread_tag())
          consumed = reads_consumed = true;
    uint64_t i = constants.size();
    constants.push_back(TensorMeta::of(value));
    constant_objects.push_back(PyRef::borrow(value));
    // The stamp carries the storage's key: one look-up serves both.
    std::optional<Stamp> stamp = stamp_of(value);
    if (stamp) storage_holders[stamp->key].constants.push_back(i);
    constant_stamps.push_back(stamp);
    if (!consumed) known[address_of(value)] = Ref::constant(i);
    out.ref = Ref::constant(i);
    return true;
  }
  if (PyList_Check(value) || PyTuple_Check(value)) {
    bool list = PyList_Check(value);
    out.kind = list ? Arg::Kind::List : Arg::Kind::Tuple;
    Py_ssize_t n = list ? PyList_Size(value) : PyTuple_Size(value);
    out.items.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = list ? PyList_GetItem(value, i) : PyTuple_GetItem(value, i);
      if (!arg_of(item, out.items[static_cast<std::size_t>(i)], error)) return false;
    }
    return true;
  }
  if (PyDict_Check(value) || (PyAnySet_Check(value) && !PyFrozenSet_Check(value))) {
    error = "argument is a " + type_name_of(value) +
            ", which capture does not walk; a tensor inside it would be missed from the graph";
    return false;
  }
  out.kind = Arg::Kind::Literal;
  out.literal = PyRef::borrow(value);
  return true;
}

void record_into(Recorder& r, std::string_view op, PyObject* args, PyObject* kwargs, PyObject* result) {
  if (r.refusal) return;
  uint64_t m = max_nodes();
  if (r.eager && m != 0 && r.nodes.size() >= m) {
    r.refuse(bound_message(m));
    r.release_contents();
    return;
  }
  if (!r.eager) {
    if (std::optional<std::string> why = capture_refusal(op, args, kwargs)) {
      r.refuse(std::move(*why));
      return;
    }
  }
  Node node;
  node.synthetic = r.synthesising > 0;
  std::string error;
  const std::size_t constants_before = r.constants.size();
  r.unplaced_read = false;
  r.reads_consumed = false;
  // An in-place call's receiver was marked as its result before the call is
  // recorded; it is read here as it was before.
  struct Result {
    Recorder& r;
    PyObject* before;
    bool writing;
    ~Result() {
      r.recording_result = before;
      r.recording_write = writing;
    }
  } restore{r, r.recording_result, r.recording_write};
  r.recording_result = result;
  // A custom Function's forward ran before its call is recorded: its
  // operands are read as they were before it, as a write's are.
  r.recording_write = r.eager && r.synthesising == 0 && (is_inplace_key(op) || is_custom_function(op));
  Py_ssize_t n = args && PyTuple_Check(args) ? PyTuple_Size(args) : 0;
  node.args.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!r.arg_of(PyTuple_GetItem(args, i), node.args[static_cast<std::size_t>(i)], error)) {
      r.refuse(std::string(op) + ": " + error);
      return;
    }
  }
  if (kwargs && PyDict_Check(kwargs)) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
      if (!PyUnicode_Check(k)) {
        r.refuse(std::string(op) + ": keyword argument name is not a string");
        return;
      }
      const char* name = PyUnicode_AsUTF8AndSize(k, nullptr);
      if (!name) {
        PyErr_Clear();
        r.refuse(std::string(op) + ": keyword argument name is not a string");
        return;
      }
      Arg a;
      if (!r.arg_of(v, a, error)) {
        r.refuse(std::string(op) + ": " + error);
        return;
      }
      node.kwargs.emplace_back(name, std::move(a));
    }
  }
  if (r.eager && writes_running_stats(op, args, kwargs))
    forgive_own_write(r, args, kwargs, constants_before);
  // A read of a value whose producer's results were written before this call
  // is a read of the written value, which the call's rule reads at backward
  // (touches_writes refuses only writes made after the read). An in-place
  // call's other operands that its own write changed (y.mul_(y)) were read
  // before that write, and the graph keeps only their value after it.
  if (r.eager && r.synthesising == 0) {
    if (is_inplace_key(op)) {
      auto own_write = [&](const Ref& ref) {
        if (ref.kind == Ref::Kind::Node && ref.index < r.nodes.size() && r.nodes[ref.index].written &&
            r.nodes[ref.index].written_at == r.recorded)
          node.stale = true;
      };
      for (std::size_t i = 1; i < node.args.size(); ++i) for_each_ref(node.args[i], own_write);
      for (const auto& [k, a] : node.kwargs)
        if (k != "self") for_each_ref(a, own_write);
    }
    if (r.unplaced_read) node.stale = true;
  }
  node.reads_consumed = r.reads_consumed;

  // An in-place call's other operands are walked after the write: one that
  // shares the receiver's storage holds the written value from here on, so
  // a rule that reads it must find it changed, as it is.
  if (r.eager && r.synthesising == 0 && is_inplace_key(op) && result && tensor::is_tensor(result))
    if (std::optional<uint64_t> key = storage_key(result)) {
      auto mark = [&](const Ref& ref) {
        if (ref.kind == Ref::Kind::Node && ref.index < r.nodes.size() && ref.index < r.node_objects.size() &&
            ref.output < r.node_objects[ref.index].size()) {
          const PyRef& o = r.node_objects[ref.index][ref.output];
          // Written for this call (whose serial is r.recorded), not for later readers.
          if (o && storage_key(o.get()) == key) {
            r.nodes[ref.index].written = true;
            r.nodes[ref.index].written_at = std::max(r.nodes[ref.index].written_at, r.recorded + 1);
          }
        }
        if (ref.kind == Ref::Kind::Const && ref.index < r.constant_objects.size() &&
            storage_key(r.constant_objects[ref.index].get()) == key)
          r.written_constants.insert(ref.index);
      };
      for (std::size_t i = 1; i < node.args.size(); ++i) for_each_ref(node.args[i], mark);
      for (const auto& [k, a] : node.kwargs)
        if (k != "self") for_each_ref(a, mark);
    }

  // A node the recorder added while the arguments were walked may have
  // reached the bound.
  if (r.refusal) return;
  uint64_t index = r.nodes.size();
  // The results, each a tensor (held by the node) or a value recorded without
  // one; a list or tuple result is a sequence of them.
  const bool list_result = result && PyList_Check(result);
  node.sequence = list_result || (result && PyTuple_Check(result));
  const std::size_t count =
      node.sequence ? static_cast<std::size_t>(list_result ? PyList_Size(result) : PyTuple_Size(result)) : 1;
  std::vector<PyRef> objects;
  objects.reserve(count);
  node.outputs.reserve(count);
  node.stamps.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const Py_ssize_t at = static_cast<Py_ssize_t>(k);
    PyObject* o = !node.sequence ? result : list_result ? PyList_GetItem(result, at) : PyTuple_GetItem(result, at);
    if (o && tensor::is_tensor(o)) {
      node.outputs.push_back(TensorMeta::of(o));
      node.stamps.push_back(r.eager ? stamp_of(o) : std::nullopt);
      objects.push_back(PyRef::borrow(o));
    } else if (r.eager || reads_metadata_only(op)) {
      node.outputs.emplace_back();
      node.stamps.emplace_back();
      objects.emplace_back();
    } else {
      r.refuse(std::string(op) +
               " returned a value that is not a tensor, and it is not on the metadata-only allowlist; capture cannot "
               "tell whether that value depends on tensor *data*, which no guard constrains");
      return;
    }
  }
  for (std::size_t k = 0; k < objects.size(); ++k)
    if (const PyRef& o = objects[k]) r.known[address_of(o.get())] = Ref::node(index, k);
  for (std::size_t k = 0; k < objects.size(); ++k)
    if (const PyRef& o = objects[k]) {
      // The storage key of each result (the eager stamp carries it).
      const std::optional<uint64_t> key =
          r.eager ? (node.stamps[k] ? std::optional<uint64_t>(node.stamps[k]->key) : std::nullopt) : storage_key(o.get());
      if (!key) continue;
      std::vector<uint64_t>& held = r.storage_holders[*key].nodes;
      if (held.empty() || held.back() != index) held.push_back(index);
      // A view made since the storage's latest write is read through its
      // own node, as what it was made from is.
      if (!r.view_writes.empty())
        if (auto w = r.view_writes.find(*key); w != r.view_writes.end()) w->second.current.insert(address_of(o.get()));
    }
  // The key's row names it for good (a custom function's key is kept once).
  const int row = aten::op_key_index(op);
  node.op = row >= 0 ? aten::op_rows()[static_cast<std::size_t>(row)]->key : interned_op(op);
  node.facts = &rule_facts_at(row, op);
  node.serial = r.recorded++;
  // A fresh tape starts with room for a small model's forward, so its first
  // calls do not move the nodes recorded so far.
  if (r.nodes.capacity() == 0) {
    r.nodes.reserve(kFirstNodes);
    r.node_objects.reserve(kFirstNodes);
  }
  r.node_objects.push_back(std::move(objects));
  r.nodes.push_back(std::move(node));
  note_readers(r, index);
  // An in-place call returns its receiver.
  if (r.eager && r.synthesising == 0 && is_inplace_key(op) && result && tensor::is_tensor(result))
    write_back(r, op, result);
}

// ---- environments and argument values ----

PyRef Env::get(const Ref& r) const {
  const PyRef* found = nullptr;
  switch (r.kind) {
    case Ref::Kind::Input:
      if (r.index < inputs.size()) found = &inputs[r.index];
      break;
    case Ref::Kind::Const:
      if (r.index < constants.size()) found = &constants[r.index];
      break;
    case Ref::Kind::Node:
      if (r.index < nodes.size() && r.output < nodes[r.index].size()) found = &nodes[r.index][r.output];
      break;
  }
  if (!found || !*found) raise(PyExc_RuntimeError, "torch._C capture: replay reached a value that had not been produced yet");
  return *found;
}

std::vector<PyRef> Env::node_outputs(uint64_t n) const { return n < nodes.size() ? nodes[n] : std::vector<PyRef>{}; }

PyRef materialise(const Arg& a, const Env& env) {
  switch (a.kind) {
    case Arg::Kind::Ref: return env.get(a.ref);
    case Arg::Kind::Literal: return a.literal;
    case Arg::Kind::List: {
      PyRef l = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(a.items.size())));
      for (std::size_t i = 0; i < a.items.size(); ++i)
        PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), materialise(a.items[i], env).release());
      return l;
    }
    case Arg::Kind::Tuple: {
      PyRef t = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(a.items.size())));
      for (std::size_t i = 0; i < a.items.size(); ++i)
        PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), materialise(a.items[i], env).release());
      return t;
    }
  }
  return PyRef::borrow(Py_None);
}

PyRef to_python(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::Ref: return capture_value_of(a.ref);
    case Arg::Kind::Literal: return a.literal;
    case Arg::Kind::List: {
      PyRef l = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(a.items.size())));
      for (std::size_t i = 0; i < a.items.size(); ++i)
        PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), to_python(a.items[i]).release());
      return l;
    }
    case Arg::Kind::Tuple: {
      PyRef t = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(a.items.size())));
      for (std::size_t i = 0; i < a.items.size(); ++i)
        PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), to_python(a.items[i]).release());
      return t;
    }
  }
  return PyRef::borrow(Py_None);
}

}  // namespace torch_c::autograd
