// In-place writes through views, on the eager tape. A tensor object knows
// nothing of the other objects that view its storage, so a write through
// one view is carried to all of them through the storage itself: the tape
// keeps a flat view of the whole storage (`whole`), records every write into
// a shared storage a second time as an index_put_ of the written elements
// into `whole`, and records a later read of any tensor of that storage as an
// index of `whole` at the elements it addresses. Positions are storage
// offsets, so any mix of slices, transposes, reshapes and selects meets in
// one index space. Both records read only shapes and positions, so the
// gradients they route are exact whatever values the writes leave behind.
#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <utility>
#include <vector>

#include "aten/dispatch/key_lists.hpp"
#include "aten/dispatch/op_table.hpp"
#include "autograd/ops.hpp"
#include "autograd/recorder.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::autograd {

bool name_written_view(PyObject* t) {
  std::optional<tensor::MetaBorrow> b = tensor::try_borrow_meta(t);
  if (!b || !(*b)->made_by_view() || (*b)->detached()) return false;
  b->set_from_op(std::string(aten::keys::as_strided));
  return true;
}

namespace {

// The plain CPU engine tensor of a dense tensor object; none otherwise.
std::optional<ondrel::Tensor> cpu_dense(PyObject* t) {
  std::optional<tensor::SharedBorrow> b = tensor::try_borrow(t);
  if (!b || (*b)->kind() != tensor::ReprKind::Dense) return std::nullopt;
  const ondrel::Tensor& x = (*b)->tensor();
  if (!x.device().is_cpu()) return std::nullopt;
  return x;
}

std::optional<TorchDType> dtype_of(PyObject* t) {
  std::optional<tensor::SharedBorrow> b = tensor::try_borrow(t);
  if (!b) return std::nullopt;
  return (*b)->dtype();
}

// The storage offset of every element of `x`, in row-major order.
std::vector<int64_t> element_offsets(const ondrel::Tensor& x) {
  const ondrel::Layout& l = x.layout();
  const std::vector<std::size_t>& d = l.dims();
  const std::vector<std::size_t>& s = l.stride();
  std::size_t count = 1;
  for (std::size_t n : d) count *= n;
  std::vector<int64_t> pos;
  pos.reserve(count);
  if (count == 0) return pos;
  std::vector<std::size_t> at(d.size(), 0);
  std::size_t p = l.start_offset();
  for (std::size_t k = 0; k < count; ++k) {
    pos.push_back(static_cast<int64_t>(p));
    for (std::size_t i = d.size(); i-- > 0;) {
      if (++at[i] < d[i]) {
        p += s[i];
        break;
      }
      p -= s[i] * (d[i] - 1);
      at[i] = 0;
    }
  }
  return pos;
}

// Whether two elements of the layout may share a storage location: false
// when, taken in order of stride, each dimension steps past the whole extent
// of the ones inside it.
bool may_overlap(const ondrel::Layout& l) {
  std::vector<std::pair<std::size_t, std::size_t>> by_stride;  // (stride, size)
  for (std::size_t i = 0; i < l.dims().size(); ++i) {
    if (l.dims()[i] == 0) return false;
    if (l.dims()[i] > 1) by_stride.emplace_back(l.stride()[i], l.dims()[i]);
  }
  std::sort(by_stride.begin(), by_stride.end());
  std::size_t extent = 1;  // one past the largest offset reached so far
  for (const auto& [stride, size] : by_stride) {
    if (stride < extent) return true;
    extent = stride * (size - 1) + extent;
  }
  return false;
}

PyRef int64_tensor(std::vector<int64_t> values, std::vector<std::size_t> dims) {
  auto r = ondrel::Tensor::from_vec<int64_t>(std::move(values), ondrel::Shape(std::move(dims)), ondrel::Device::cpu());
  if (!r.ok()) return PyRef();
  return tensor::wrap_engine(std::move(r).value());
}

// The storage offsets of the elements of `x`, a view that covers a block of
// its storage once (a permutation of row-major), as an int64 tensor laid out
// as `x` is: a gather by it is laid out so, as upstream lays out the
// gradient that reaches the tensor a write goes through. None for any other
// layout (and for row-major, whose positions need no layout of their own).
PyRef positions_laid_out(const ondrel::Tensor& x) {
  const ondrel::Layout& l = x.layout();
  const std::vector<std::size_t>& d = l.dims();
  const std::vector<std::size_t>& st = l.stride();
  if (x.is_contiguous() || may_overlap(l)) return PyRef();
  std::size_t count = 1, span = 1;
  for (std::size_t k = 0; k < d.size(); ++k) {
    if (d[k] == 0) return PyRef();
    count *= d[k];
    span += (d[k] - 1) * st[k];
  }
  if (span != count) return PyRef();
  std::vector<int64_t> block(count);
  for (std::size_t j = 0; j < count; ++j) block[j] = static_cast<int64_t>(l.start_offset() + j);
  auto flat = ondrel::Tensor::from_vec<int64_t>(std::move(block), ondrel::Shape({count}), ondrel::Device::cpu());
  if (!flat.ok()) return PyRef();
  auto laid = flat.value().as_strided(d, st, 0);
  if (!laid.ok()) return PyRef();
  return tensor::wrap_engine(std::move(laid).value());
}

// The storage offset of every element of `t`, as an int64 tensor of t's
// shape: the index of that element in the whole-storage view.
PyRef positions_of(PyObject* t) {
  std::optional<ondrel::Tensor> x = cpu_dense(t);
  if (!x) return PyRef();
  return int64_tensor(element_offsets(*x), x->layout().dims());
}

// A flat view of the whole storage of `t`, same dtype; null when `t` is not
// a plain CPU dense tensor.
PyRef whole_view_of(PyObject* t) {
  std::optional<ondrel::Tensor> x = cpu_dense(t);
  std::optional<TorchDType> tag = dtype_of(t);
  if (!x || !tag) return PyRef();
  auto r = x->as_strided({x->storage_len()}, {1}, 0);
  if (!r.ok()) return PyRef();
  return tensor::wrap_engine(std::move(r).value(), *tag);
}

PyRef tuple_of(std::initializer_list<PyObject*> items) {
  PyRef t = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* o : items) PyTuple_SetItem(t.get(), i++, PyRef::borrow(o).release());
  return t;
}

PyRef list_of(PyObject* item) {
  PyRef l = PyRef::checked(PyList_New(1));
  PyList_SetItem(l.get(), 0, PyRef::borrow(item).release());
  return l;
}

// Records a call the recorder makes up itself: its result objects already
// hold the values, so nothing runs.
void record_synthetic(Recorder& r, std::string_view op, PyObject* args, PyObject* result) {
  if (r.refusal) return;
  const bool unplaced = r.unplaced_read, consumed = r.reads_consumed;
  ++r.synthesising;
  record_into(r, op, args, nullptr, result);
  --r.synthesising;
  r.unplaced_read = unplaced;
  r.reads_consumed = consumed;
}

// `whole` := `whole` with the elements of `view` replaced by its values.
// A view whose elements share locations (an expansion, overlapping windows)
// holds one value per location: it is scattered through a gather of the
// first element at each location, so that each location's gradient flows
// back once, not once per element that shows it.
bool scatter_into_whole(Recorder& r, PyObject* whole, PyObject* view) {
  std::optional<ondrel::Tensor> x = cpu_dense(view);
  if (!x) return false;
  std::vector<int64_t> pos = element_offsets(*x);
  PyRef source = PyRef::borrow(view);
  PyRef at;
  if (may_overlap(x->layout())) {
    std::unordered_set<int64_t> seen;
    std::vector<std::size_t> first;
    for (std::size_t k = 0; k < pos.size(); ++k)
      if (seen.insert(pos[k]).second) first.push_back(k);
    if (first.size() < pos.size()) {
      std::vector<int64_t> kept(first.size()), flat_at(first.size());
      for (std::size_t j = 0; j < first.size(); ++j) {
        kept[j] = pos[first[j]];
        flat_at[j] = static_cast<int64_t>(first[j]);
      }
      // The elements in row-major order, then the first one at each location.
      PyRef flat = source;
      if (x->layout().dims().size() != 1) {
        flat = reshape(source, {-1});
        PyRef reshape_args = tuple_of({view, py_list({-1}).get()});
        record_synthetic(r, aten::keys::reshape, reshape_args.get(), flat.get());
      }
      PyRef at_flat = int64_tensor(std::move(flat_at), {first.size()});
      if (!at_flat) return false;
      PyRef index = list_of(at_flat.get());
      PyRef picked = call(aten::keys::index_Tensor, {flat, index});
      PyRef gather_args = tuple_of({flat.get(), index.get()});
      record_synthetic(r, aten::keys::index_Tensor, gather_args.get(), picked.get());
      source = std::move(picked);
      at = int64_tensor(std::move(kept), {first.size()});
    }
  }
  if (!at) at = positions_laid_out(*x);
  if (!at) at = int64_tensor(std::move(pos), x->layout().dims());
  if (!at) return false;
  PyRef indices = list_of(at.get());
  PyRef args = tuple_of({whole, indices.get(), source.get(), Py_False});
  record_synthetic(r, aten::keys::index_put_, args.get(), whole);
  return true;
}

// Records the contents the storage had before its first write: the whole
// view as it is, overlaid, in recording order, with every graph value the
// tape holds in that storage, so their gradients keep flowing to where they
// came from.
void fold_earlier_values(Recorder& r, uint64_t key, PyObject* whole, PyObject* receiver) {
  std::vector<PyRef> held;
  for (std::size_t i = 0; i < r.node_objects.size(); ++i)
    for (std::size_t k = 0; k < r.node_objects[i].size(); ++k) {
      PyObject* o = r.node_objects[i][k].get();
      if (!o || o == receiver || o == whole || storage_key(o) != key) continue;
      std::optional<Ref> ref = r.lookup(o);
      if (ref && *ref == Ref::node(i, k)) held.push_back(r.node_objects[i][k]);
    }
  // The values agree where they overlap (nothing was written yet), so each
  // location needs one of them: a value whose locations earlier ones all
  // cover adds nothing and is left out, and the gradient of a location goes
  // to the first value holding it (the base, before its views). An empty
  // storage has no locations, yet its first value still takes a gradient (an
  // empty one, as upstream's copy of the base passes one on).
  std::vector<bool> covered;
  bool placed_any = false;
  if (std::optional<ondrel::Tensor> w = cpu_dense(whole)) covered.assign(w->storage_len(), false);
  for (const PyRef& o : held) {
    if (dtype_of(o.get()) != dtype_of(whole)) {
      r.unplaced_read = true;
      continue;
    }
    std::optional<ondrel::Tensor> x = cpu_dense(o.get());
    if (!x) {
      r.unplaced_read = true;
      continue;
    }
    std::vector<int64_t> offsets = element_offsets(*x);
    bool adds = offsets.empty() && covered.empty() && !placed_any;
    for (int64_t p : offsets) {
      const auto at = static_cast<std::size_t>(p);
      if (at >= covered.size() || !covered[at]) adds = true;
      if (at < covered.size()) covered[at] = true;
    }
    if (!adds) continue;
    placed_any = true;
    // Read as the value its node made, not gathered back from the storage.
    if (auto it = r.view_writes.find(key); it != r.view_writes.end()) it->second.current.insert(address_of(o.get()));
    if (!scatter_into_whole(r, whole, o.get())) r.unplaced_read = true;
  }
}

// Whether a recorded call of the program made storage `key`: a result of a
// call that is neither a view nor a write lies in it.
bool made_in_graph(const Recorder& r, uint64_t key) {
  auto holders = r.storage_holders.find(key);
  if (holders == r.storage_holders.end()) return false;
  for (uint64_t i : holders->second.nodes) {
    if (i >= r.nodes.size()) continue;
    const Node& n = r.nodes[i];
    const aten::OpRow* row = aten::op_row(n.op);
    if (!n.synthetic && !n.released && row && !row->view && !is_inplace_key(n.op)) return true;
  }
  return false;
}

// A view's node made again after a write is a strided view of its
// storage's contents, and named so; any other tensor read from a written
// storage keeps the producer it has, or takes the write's.
void mark_produced(PyObject* t, const std::string& op) {
  if (name_written_view(t)) return;
  std::optional<tensor::MetaBorrow> b = tensor::try_borrow_meta(t);
  if (b && !(*b)->from_op()) b->set_from_op(op);
}

// Whether `value`, an operand of the in-place call being recorded other than
// its receiver, shares an element with the receiver: it is walked after the
// write, which may have changed it while the kernel read it, and the graph
// has no name for what the kernel read.
// The receiver itself when its elements share locations: the write's rule
// cannot tell an element it kept from one another element overwrote.
bool overlaps_receiver(const Recorder& r, PyObject* value) {
  if (!r.recording_write || !r.recording_result) return false;
  std::optional<ondrel::Tensor> x = cpu_dense(value), w = cpu_dense(r.recording_result);
  if (!x || !w) return false;
  if (r.recording_result == value) return may_overlap(w->layout());
  std::vector<int64_t> written = element_offsets(*w);
  std::unordered_set<int64_t> at(written.begin(), written.end());
  for (int64_t p : element_offsets(*x))
    if (at.count(p)) return true;
  return false;
}

}  // namespace

void place_view_read(Recorder& r, PyObject* value) {
  std::optional<uint64_t> key = storage_key(value);
  if (!key) return;
  // A detached alias is read as the constant it is.
  if (std::optional<tensor::SharedBorrow> b = tensor::try_borrow(value))
    if ((*b)->detached()) return;
  auto it = r.view_writes.find(*key);
  if (it == r.view_writes.end()) return;
  const uint64_t addr = address_of(value);
  if (it->second.current.count(addr) && r.known.count(addr)) return;
  PyRef whole = it->second.whole;
  if (whole.get() == value) return;
  if (!whole || dtype_of(value) != dtype_of(whole.get()) || overlaps_receiver(r, value)) {
    r.unplaced_read = true;
    return;
  }
  PyRef pos = positions_of(value);
  if (!pos) {
    r.unplaced_read = true;
    return;
  }
  PyRef indices = list_of(pos.get());
  PyRef args = tuple_of({whole.get(), indices.get()});
  const std::string op = it->second.op;
  record_synthetic(r, aten::keys::index_Tensor, args.get(), value);
  auto again = r.view_writes.find(*key);
  if (again != r.view_writes.end()) again->second.current.insert(addr);
  mark_produced(value, op);
}

namespace {

PyRef size_list(const std::vector<std::size_t>& values) {
  PyRef l = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i)
    PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), PyRef::checked(PyLong_FromSize_t(values[i])).release());
  return l;
}

// The arguments of an as_strided over the whole storage of view `t` that
// gives t's elements, when the root it views lies outside the graph: a plain
// tensor (it wants no gradient and no call of the graph made it), or a leaf
// that is itself a view of one (whose base is gone, so it stands as root
// here); null otherwise.
PyRef strided_view_of_plain_root(const Recorder& r, PyObject* t) {
  std::optional<tensor::SharedBorrow> b = tensor::try_borrow(t);
  if (!b || (*b)->kind() != tensor::ReprKind::Dense) return PyRef();
  PyRef root = tensor::view_base(**b);
  if (!root || root.get() == t) return PyRef();
  std::optional<Ref> held = r.lookup(root.get());
  if (held && held->kind == Ref::Kind::Node) return PyRef();
  {
    std::optional<tensor::SharedBorrow> rb = tensor::try_borrow(root.get());
    if (!rb || (*rb)->kind() != tensor::ReprKind::Dense || (*rb)->from_op()) return PyRef();
    const bool leaf_view = (*rb)->made_by_view() && !(*rb)->no_grad_view() && !(*rb)->detached();
    if ((*rb)->requires_grad() && !leaf_view) return PyRef();
  }
  PyRef whole = whole_view_of(t);
  if (!whole) return PyRef();
  const ondrel::Tensor& x = (*b)->tensor();
  PyRef offset = PyRef::checked(PyLong_FromSize_t(x.layout().start_offset()));
  PyRef dims = size_list(x.dims()), stride = size_list(x.layout().stride());
  return tuple_of({whole.get(), dims.get(), stride.get(), offset.get()});
}

}  // namespace

bool renew_view(Recorder& r, PyObject* t) {
  if (r.synthesising > 0) return false;
  {
    std::optional<tensor::SharedBorrow> b = tensor::try_borrow(t);
    if (!b || !(*b)->made_by_view() || (*b)->detached()) return false;
  }
  if (!r.view_writes.empty()) {
    std::optional<uint64_t> key = storage_key(t);
    if (!key) return false;
    if (auto it = r.view_writes.find(*key); it != r.view_writes.end()) {
      // A write the graph holds: the view is read from the storage's
      // contents once after it (a contents the graph cannot name is left to
      // the read that would need it, which refuses).
      if (!it->second.whole || (it->second.current.count(address_of(t)) && r.known.count(address_of(t))))
        return false;
      place_view_read(r, t);
      return true;
    }
  }
  // A write outside the graph (under no_grad, say): the view is what it
  // was, and only its node is new, after the old one.
  std::optional<Ref> ref = r.lookup(t);
  if (!ref || ref->kind != Ref::Kind::Node || ref->index >= r.nodes.size()) return false;
  const Node& n = r.nodes[ref->index];
  if (!n.written || ref->output >= n.stamps.size() || !n.stamps[ref->output]) return false;
  std::optional<Stamp> now = stamp_of(t);
  if (!now || now->version == n.stamps[ref->output]->version) return false;
  // The new node views the storage's root: where that root is outside the
  // graph (a leaf made from a view of a plain tensor lies between them), the
  // view's gradient reaches nothing.
  if (PyRef strided = strided_view_of_plain_root(r, t)) {
    record_synthetic(r, aten::keys::as_strided, strided.get(), t);
  } else {
    PyRef args = tuple_of({t});
    record_synthetic(r, aten::keys::alias, args.get(), t);
  }
  name_written_view(t);
  return true;
}

namespace {
// Set before the first record of writes through a view is made, and never
// cleared.
std::atomic<bool> g_view_writes_begun{false};
}  // namespace

bool view_writes_begun() { return g_view_writes_begun.load(std::memory_order_relaxed); }

namespace {

// The record of the writes into storage `key`, begun for a write of `op`
// into `receiver` when there is none yet: its whole view holds the values
// the tape's results had there, `unfolded` (the receiver, when its own value
// is about to be replaced) left out. Null for a receiver nothing else views:
// every later read of its storage is a read of the receiver itself.
StorageWrites* writes_into(Recorder& r, uint64_t key, std::string_view op, PyObject* receiver,
                           PyObject* unfolded) {
  auto it = r.view_writes.find(key);
  if (it != r.view_writes.end()) return &it->second;
  std::optional<tensor::SharedBorrow> b = tensor::try_borrow(receiver);
  if (!b) return nullptr;
  const bool pair = (*b)->kind() == tensor::ReprKind::Complex;
  // A complex pair's storage has no flat view to place the write in, and
  // its parts and views may share the pair's plane objects: a later read
  // of any other tensor over it is unplaced (and refused by a backward
  // that reaches it).
  if (!pair && ((*b)->kind() != tensor::ReprKind::Dense || (*b)->tensor().sole_owner())) return nullptr;
  b.reset();
  StorageWrites fresh;
  fresh.pair = pair;
  fresh.op = std::string(op);
  if (!pair) fresh.whole = whole_view_of(receiver);
  fresh.made_in_graph = made_in_graph(r, key);
  g_view_writes_begun.store(true, std::memory_order_relaxed);
  it = r.view_writes.emplace(key, std::move(fresh)).first;
  if (PyRef whole = it->second.whole) {
    fold_earlier_values(r, key, whole.get(), unfolded);
    it = r.view_writes.find(key);
    if (it == r.view_writes.end()) return nullptr;
  }
  return &it->second;
}

}  // namespace

namespace {

// Whether `t`, about to be written, is an alias that left the graph of the
// tensor it views: a detached alias, or a view outside the graph (taken
// through one) of a tensor in it. A view taken under no_grad is not: its
// write stays in the graph.
bool left_the_graph(const Recorder& r, PyObject* t) {
  std::optional<tensor::SharedBorrow> b = tensor::try_borrow(t);
  if (!b) return false;
  if ((*b)->detached()) return true;
  if (!(*b)->made_by_view() || (*b)->no_grad_view() || (*b)->from_op()) return false;
  if (std::optional<Ref> ref = r.lookup(t); ref && ref->kind == Ref::Kind::Node) return false;
  PyRef root = tensor::view_base(**b);
  std::optional<tensor::SharedBorrow> rb = root ? tensor::try_borrow(root.get()) : std::nullopt;
  return rb && ((*rb)->from_op() || (*rb)->requires_grad());
}

}  // namespace

void read_receiver_from_storage(Recorder& r, std::string_view op, PyObject* receiver) {
  r.graph_view_receiver = nullptr;
  r.detached_receiver = left_the_graph(r, receiver) ? receiver : nullptr;
  {
    std::optional<tensor::SharedBorrow> b = tensor::try_borrow(receiver);
    if (!b || !(*b)->made_by_view() || (*b)->detached()) return;
  }
  std::optional<Ref> ref = r.lookup(receiver);
  if (!ref || ref->kind != Ref::Kind::Node) return;
  r.graph_view_receiver = receiver;
  // A receiver whose elements share locations keeps the node it has: its
  // elements are not one value each of the storage.
  std::optional<ondrel::Tensor> x = cpu_dense(receiver);
  if (!x || may_overlap(x->layout())) return;
  std::optional<uint64_t> key = storage_key(receiver);
  if (!key) return;
  StorageWrites* w = writes_into(r, *key, op, receiver, nullptr);
  if (!w || !w->whole) return;
  w->current.erase(address_of(receiver));
  place_view_read(r, receiver);
}

namespace {

// The graph tensors of storage `key` that are neither views nor the
// receiver of the write into it: the write replaced elements of theirs.
void name_written_bases(const Recorder& r, uint64_t key, PyObject* receiver) {
  auto holders = r.storage_holders.find(key);
  if (holders == r.storage_holders.end()) return;
  for (uint64_t i : holders->second.nodes) {
    if (i >= r.node_objects.size()) continue;
    for (const PyRef& o : r.node_objects[i]) {
      if (!o || o.get() == receiver || storage_key(o.get()) != key) continue;
      std::optional<tensor::MetaBorrow> b = tensor::try_borrow_meta(o.get());
      if (b && !(*b)->made_by_view() && !(*b)->detached() && (*b)->from_op())
        b->set_from_op(std::string(kCopySlicesLabel));
    }
  }
}

}  // namespace

void write_back(Recorder& r, std::string_view op, PyObject* receiver) {
  std::optional<uint64_t> key = storage_key(receiver);
  if (!key) return;
  // A view written in place is, from here on, a strided view of its
  // storage's new contents.
  mark_produced(receiver, std::string(op));
  // Only a view that was in the graph writes into the graph values it views
  // (one taken through a detached alias is a view of the alias).
  if (r.graph_view_receiver == receiver) name_written_bases(r, *key, receiver);
  r.graph_view_receiver = nullptr;
  // An alias that left the graph: the tensors it views keep their nodes, and
  // their readers read their values as they are now, as upstream's do.
  const bool left = r.detached_receiver == receiver;
  r.detached_receiver = nullptr;
  if (left) return;
  StorageWrites* w = writes_into(r, *key, op, receiver, receiver);
  if (!w) return;
  w->op = std::string(op);
  w->receiver = address_of(receiver);
  w->current = {address_of(receiver)};
  PyRef whole = w->whole;
  if (!whole) return;
  if (dtype_of(receiver) != dtype_of(whole.get()) || !scatter_into_whole(r, whole.get(), receiver)) {
    // The graph cannot say what the rest of the storage now holds.
    auto it = r.view_writes.find(*key);
    if (it != r.view_writes.end()) it->second.whole = PyRef();
    return;
  }
  auto it = r.view_writes.find(*key);
  if (it != r.view_writes.end()) it->second.current.insert(address_of(whole.get()));
}

void prune_view_writes(Recorder& r) {
  for (auto it = r.view_writes.begin(); it != r.view_writes.end();) {
    StorageWrites& w = it->second;
    // A complex pair's record has no whole view holding its storage: it goes
    // with the receiver. Without a whole view (another device, a write the
    // graph could not place) it goes with the storage.
    if (w.pair ? !r.known.count(w.receiver)
               : w.whole ? !r.known.count(address_of(w.whole.get())) : !storage_lives(it->first)) {
      it = r.view_writes.erase(it);
      continue;
    }
    for (auto c = w.current.begin(); c != w.current.end();) c = r.known.count(*c) ? std::next(c) : w.current.erase(c);
    ++it;
  }
}

std::optional<CurrentContents> current_contents(const Recorder& r, PyObject* t) {
  std::optional<uint64_t> key = storage_key(t);
  if (!key) return std::nullopt;
  auto it = r.view_writes.find(*key);
  if (it == r.view_writes.end() || !it->second.whole) return std::nullopt;
  const StorageWrites& w = it->second;
  if (dtype_of(t) != dtype_of(w.whole.get())) return std::nullopt;
  std::optional<Ref> whole = r.lookup(w.whole.get());
  if (!whole || whole->kind != Ref::Kind::Node) return std::nullopt;
  CurrentContents c{*whole, w.whole, std::nullopt, PyRef()};
  auto recv = r.known.find(w.receiver);
  if (w.receiver && recv != r.known.end() && recv->second.kind == Ref::Kind::Node &&
      recv->second.index < r.node_objects.size() && recv->second.output < r.node_objects[recv->second.index].size()) {
    c.receiver = recv->second;
    c.receiver_object = r.node_objects[recv->second.index][recv->second.output];
    if (!c.receiver_object) c.receiver.reset();
  }
  return c;
}

PyRef gradient_of_contents(PyObject* t, const CurrentContents& c, PyRef g_whole, PyRef g_receiver) {
  if (!g_whole && !g_receiver) return PyRef();
  // The receiver's readers read it, not the contents: its gradient, which
  // also holds what reached its locations through the contents, stands for
  // those locations.
  PyRef g = g_whole ? call(aten::keys::clone, {g_whole}) : zeros_like(c.whole_object);
  if (g_receiver) {
    PyRef at = positions_of(c.receiver_object.get());
    if (!at) return PyRef();
    call(aten::keys::index_put_, {g, list_of(at.get()), g_receiver, PyRef::borrow(Py_False)});
  }
  PyRef at = positions_of(t);
  if (!at) return PyRef();
  return call(aten::keys::index_Tensor, {g, list_of(at.get())});
}

bool made_as_view(const std::vector<Node>& nodes, const std::vector<std::vector<PyRef>>& objects, PyObject* t) {
  for (std::size_t i = 0; i < nodes.size() && i < objects.size(); ++i)
    for (const PyRef& o : objects[i])
      if (o.get() == t) {
        const aten::OpRow* row = aten::op_row(nodes[i].op);
        return row && row->view;
      }
  return false;
}

// Whether a tensor the tape does not hold shares storage `key`: the
// storage's holders outnumber the distinct tensors the tape keeps in it.
bool held_outside_tape(const Recorder& r, uint64_t key, PyObject* whole) {
  std::optional<ondrel::Tensor> w = cpu_dense(whole);
  if (!w) return true;
  std::unordered_set<uint64_t> bodies;
  auto add = [&](const PyRef& o) {
    if (!o || storage_key(o.get()) != key) return;
    if (std::optional<ondrel::Tensor> t = cpu_dense(o.get())) bodies.insert(t->id().value);
  };
  for (const std::vector<PyRef>& outs : r.node_objects)
    for (const PyRef& o : outs) add(o);
  for (const PyRef& o : r.constant_objects) add(o);
  for (const PyRef& o : r.input_objects) add(o);
  add(PyRef::borrow(whole));
  return w->storage_holders() > static_cast<long>(bodies.size());
}

void keep_read_storages(const Recorder& r, const std::unordered_set<uint64_t>& reached, std::vector<bool>& alive) {
  for (const auto& [key, w] : r.view_writes) {
    if (!w.whole) continue;
    const bool readable = reached.count(key) || (!w.made_in_graph && held_outside_tape(r, key, w.whole.get()));
    if (!readable) continue;
    std::optional<Ref> ref = r.lookup(w.whole.get());
    if (ref && ref->kind == Ref::Kind::Node && ref->index < alive.size()) alive[ref->index] = true;
  }
}

const std::string* written_storage_op(const Recorder& r, uint64_t key) {
  auto it = r.view_writes.find(key);
  return it == r.view_writes.end() ? nullptr : &it->second.op;
}

}  // namespace torch_c::autograd
