// The recorded graph of operator calls: the recorder that builds it call by
// call, the node, argument and value-reference types every reader of a graph
// shares, and the process-wide storage versions through which writes into
// recorded tensors are noticed.
//
// A recorder never raises: a call it cannot represent sets a sticky refusal
// reason that its owner reports when the graph is claimed.
#pragma once
#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "objects/dtype.hpp"
#include "python/py.hpp"

namespace ondrel {
class Tensor;
}
namespace torch_c::tensor {
class PyTensorBase;
}

namespace torch_c::autograd {

using dtype::TorchDType;

// The identity of a Python object in a graph: its address.
inline uint64_t address_of(PyObject* o) { return reinterpret_cast<uintptr_t>(o); }

// Where a recorded value comes from: trace input `index`, constant `index`,
// or result `output` of node `index`.
struct Ref {
  enum class Kind : uint8_t { Input, Const, Node };
  Kind kind = Kind::Input;
  uint64_t index = 0;
  uint64_t output = 0;

  static Ref input(uint64_t i) { return {Kind::Input, i, 0}; }
  static Ref constant(uint64_t i) { return {Kind::Const, i, 0}; }
  static Ref node(uint64_t n, uint64_t k) { return {Kind::Node, n, k}; }
  bool operator==(const Ref&) const = default;
};

struct RefHash {
  std::size_t operator()(const Ref& r) const noexcept {
    uint64_t h = r.index * 0x9E3779B97F4A7C15ull ^ (r.output + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<std::size_t>(h ^ static_cast<uint64_t>(r.kind) << 61);
  }
};

// What the graph knows about a tensor without its data.
struct TensorMeta {
  std::vector<uint64_t> shape;
  TorchDType dtype = TorchDType::Float32;
  std::string device;  // "cpu", "mps:0"

  static TensorMeta of(PyObject* tensor);
  // "[2, 3]"
  static std::string shape_text(const std::vector<uint64_t>& shape);
};

// One recorded argument value.
struct Arg {
  enum class Kind : uint8_t { Ref, Literal, List, Tuple };
  Kind kind = Kind::Literal;
  autograd::Ref ref;
  PyRef literal;
  std::vector<Arg> items;
};

// One recorded call. Copying a node copies its arguments (literals by new
// references).
struct Stamp {
  uint64_t key = 0;
  uint64_t version = 0;
  // Of `version`, the writes the stamping thread made itself: the rest
  // came from other threads, which this thread's tape never hears of.
  uint64_t own = 0;
};

struct RuleFacts;

struct Node {
  std::string_view op;
  // What the key's rule reads (rule_facts.hpp), resolved when the call was
  // recorded; null: asked by the key's name.
  const RuleFacts* facts = nullptr;
  std::vector<Arg> args;
  std::vector<std::pair<std::string, Arg>> kwargs;
  std::vector<std::optional<TensorMeta>> outputs;
  bool sequence = false;
  // A node a backward has consumed: its arguments and results are dropped and
  // it stays only while a live node still reads from it.
  bool released = false;
  // One of its results was written in place after it was recorded.
  bool written = false;
  // Its place in recording order (Recorder::recorded when it was added), and
  // the count of calls recorded before the latest write into one of its
  // results: a node recorded after that write read the written value.
  uint64_t serial = 0;
  uint64_t written_at = 0;
  // It read a value the graph cannot place: through a tensor of a storage
  // written in a way the graph does not express, or an in-place call's
  // receiver whose old value could not be kept.
  bool stale = false;
  // It read a result of a call whose graph a backward had consumed.
  bool reads_consumed = false;
  // The recorder made it up to carry a write through shared storage
  // (view_writes.cpp): no tensor of the program read its operands here.
  bool synthetic = false;
  // Each result's storage version when the call was recorded (none for a
  // result that is not a dense tensor).
  std::vector<std::optional<Stamp>> stamps;
};

class Env;

// The recorded in-place writes into one storage that other tensors view.
// `whole`, a flat view of the entire storage, is the graph's name for its
// contents: each write is recorded once more as a scatter of the written
// view into `whole`, and a tensor of the storage read after a write is
// recorded as a gather from `whole` -- so the base of a written view, and
// every view of it taken before or after, carries the write's gradient.
struct StorageWrites {
  PyRef whole;  // null when the storage cannot be expressed this way
  std::string op;  // the latest write's operator key
  // The latest write's receiver, by address (the tape holds the object).
  uint64_t receiver = 0;
  // A recorded call made the storage: every tensor of it the program can
  // still read from the graph is one of the tape's results, so the record
  // may go once none of them is referenced from outside the tape.
  bool made_in_graph = false;
  // The storage is a complex pair's: it has no whole view, and the record
  // goes with its receiver.
  bool pair = false;
  // Objects whose recorded producer follows the latest write.
  std::unordered_set<uint64_t> current;
};

struct Recorder {
  std::vector<Node> nodes;
  std::vector<TensorMeta> inputs;
  std::vector<TensorMeta> constants;
  std::vector<PyRef> input_objects;
  std::vector<std::vector<PyRef>> node_objects;
  std::vector<PyRef> constant_objects;
  std::vector<std::optional<Stamp>> constant_stamps;
  std::optional<std::string> refusal;
  std::unordered_map<uint64_t, Ref> known;
  // The nodes with a result, and the constants, in each storage the tape
  // holds, so that a write finds what it changes without a scan of the tape.
  struct Holders {
    std::vector<uint64_t> nodes;
    std::vector<uint64_t> constants;
  };
  std::unordered_map<uint64_t, Holders> storage_holders;
  // Constants written in place after they were first read.
  std::unordered_set<uint64_t> written_constants;
  // Storages other tensors view that a recorded in-place call wrote into
  // (view_writes.cpp): every later read of such a storage is placed in the
  // graph through its whole-storage view.
  std::unordered_map<uint64_t, StorageWrites> view_writes;
  // Set while a recorded call's arguments are walked when one of them was
  // read from a written storage the graph cannot express.
  bool unplaced_read = false;
  // Set while a recorded call's arguments are walked when one of them is a
  // result of a consumed graph.
  bool reads_consumed = false;
  // The result of the call whose arguments are being walked.
  PyObject* recording_result = nullptr;
  // The receiver of the in-place call about to be recorded when it is a view
  // in the graph (compared by identity only): its write replaces elements
  // of the tensors it views.
  const PyObject* graph_view_receiver = nullptr;
  // The receiver of the in-place call about to be recorded when it is an
  // alias that left the graph of the tensor it views (a detached alias, or a
  // view of one): its write reaches that tensor's elements but not its graph.
  const PyObject* detached_receiver = nullptr;
  // Set while the arguments of a recorded in-place call are walked (after
  // its write): `recording_result` is then the written receiver.
  bool recording_write = false;
  // Above 0 while the recorder adds its own nodes (no write-back, no
  // staleness checks for them).
  int synthesising = 0;
  bool eager = false;
  // Calls recorded so far (the next node's serial).
  uint64_t recorded = 0;

  // For each node, the live nodes that read one of its results (each once),
  // so that a node whose results the program dropped can go at once when
  // none is left (loose_results.cpp).
  std::vector<std::vector<uint64_t>> readers;
  // How many of node_objects' entries are loose (tensor::loose_tape_entries):
  // they point at results the program holds without owning a reference. A
  // recorder is copied only when it has none.
  std::size_t loose = 0;

  explicit Recorder(bool eager_tape) : eager(eager_tape) {}
  Recorder(const Recorder&) = default;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();

  // Stores the reason unless one is already set.
  void refuse(std::string reason);
  // The recorded form of one argument value; false with `error` set for a
  // value that cannot be walked (a dict or a set).
  bool arg_of(PyObject* value, Arg& out, std::string& error);
  // Whether `ref`, a constant `value` was read as, was read over another
  // storage than the one `value` holds now.
  bool swapped_constant(const Ref& ref, PyObject* value) const;
  // Drops every node, constant and object reference; keeps refusal and flag.
  void release_contents();
  std::optional<Ref> lookup(PyObject* o) const;
  // Consumes the marked nodes (a backward without retain_graph), then drops
  // every consumed node no live node reads and every constant only dropped
  // nodes read, renumbering what stays.
  void release_nodes(const std::vector<bool>& which);
  // A new recorder holding what release_nodes(which) would leave of this
  // one, which stays as it is (only what stays is copied).
  std::unique_ptr<Recorder> released_copy(const std::vector<bool>& which);
  // An in-place write into recorded storage `key`: marks the nodes and
  // constants holding it, so that only a backward through them refuses, and
  // lets a later read of such a constant record it afresh.
  void note_write(uint64_t key);
  bool has_writes() const;
};

// Calls `f` with every value reference in the argument (its items'
// included), and among the node's arguments. Inline: the tape walks nodes
// this way on every recorded call and every let-go.
template <typename F>
void for_each_ref(const Arg& a, F&& f) {
  if (a.kind == Arg::Kind::Ref) f(a.ref);
  for (const Arg& item : a.items) for_each_ref(item, f);
}
template <typename F>
void for_each_ref(const Node& n, F&& f) {
  for (const Arg& a : n.args) for_each_ref(a, f);
  for (const auto& [k, a] : n.kwargs) for_each_ref(a, f);
}

// The nodes `root` depends on, itself included; `hit_released` tells whether
// one of them was consumed by an earlier backward.
std::vector<bool> ancestors_of(const Recorder& r, uint64_t root, bool& hit_released);
// The live nodes no tensor outside the tape still depends on: no result of
// theirs or of a node reading them is referenced from anywhere but the tape.
// Given `held_outside`, it marks the nodes a tensor outside the tape can
// reach directly (a result of theirs, or a written storage they made).
std::vector<bool> unreferenced_nodes(const Recorder& r, std::vector<bool>* held_outside = nullptr);
// Whether one of the marked nodes needs a value an in-place write has
// changed since it was recorded, or read a value the graph cannot place.
bool touches_writes(const Recorder& r, const std::vector<bool>& which);

// Adds one completed call to the recorder or sets its refusal; never raises.
void record_into(Recorder& r, std::string_view op, PyObject* args, PyObject* kwargs, PyObject* result);

// ---- results the tape holds loosely (loose_results.cpp) ----
// After an eager call was recorded as node `index`: the entries of its fresh
// results (`fresh`, by address: objects the tape did not hold before) stop
// owning a reference, so that the program's last reference decides when
// each is finalized.
void loosen_results(Recorder& r, uint64_t index, const std::vector<uintptr_t>& fresh);
// After a backward: the entry of every result the program still holds, and
// the tape held loosely before, is loose again.
void reloosen_results(Recorder& r);
// The objects the tape took over that nothing else holds and no staying rule
// reads are let go of (the calling thread's eager tape, when it is free).
void release_kept_results(Recorder& r);
// After an in-place call recorded as the latest node: when its receiver is a
// result the tape holds loosely, its new entry is loose as well.
void loosen_rewritten(Recorder& r, PyObject* result);
// Every loose entry owns a reference again; before anything that drops,
// copies or counts the references of entries in bulk.
void tighten_results(Recorder& r);
// One entry owns its reference again (before it is dropped).
void own_entry(Recorder& r, const PyRef& entry);
// Node `index` now reads the results of the nodes it refers to.
void note_readers(Recorder& r, uint64_t index);
// `readers` again from the nodes' arguments (after renumbering).
void rebuild_readers(Recorder& r);
// Whether result `o` of a node is still used outside the tape.
bool result_in_use(PyObject* o);
// The finalizer's question for a result the tape holds loosely, whose last
// reference the program let go of: the tape keeps it (a reference of its
// own) while a rule will read its value, lets it go with its node and every
// node only that node kept (dropping what they hold) when nothing else
// reaches them, and otherwise lets it go alone, as an unread value.
void result_let_go(PyObject* o);
// The same for such a result freed without that question (its class has a
// finalizer of its own): its entries let go of it, or, where a rule still
// reads its value, hold a new tensor over that value.
void result_dies(PyObject* o);

// ---- results no rule reads (unread_values.cpp) ----
// Calls `f` with every value reference whose value the node's rule may read
// (what its row says the rule reads). Given `needs_grad`, an operand read
// only for its partner's gradient is left out when the partner needs none.
void values_read(const Node& n, const std::function<void(const Ref&)>& f,
                 const std::function<bool(const Ref&)>& needs_grad = {});
// Calls `f` with every index operand (a bool or integer tensor: a mask, a
// condition, indices) of a node whose rule reads its index operands.
void index_operands_read(const Recorder& r, const Node& n, const std::function<void(const Ref&)>& f);
// Whether the calling thread wrote, since node `i` was recorded, into one of
// its results that its rule reads.
bool read_result_written(const Recorder& r, std::size_t i);
// Whether the value `ref` names needs a gradient: every recorded result
// does, a constant when it requires one.
bool ref_needs_grad(const Recorder& r, const Ref& ref);
// The constants whose values the marked nodes' rules read (what the rows
// say each rule reads); only these must be unchanged at backward.
std::vector<bool> constants_read(const Recorder& r, const std::vector<bool>& which);

// RuntimeError, upstream's, when the rule of node `index` reads the value of
// a constant that is an inference tensor (it would be saved for backward).
void refuse_inference_reads(const Recorder& r, uint64_t index);

// Drops the results of an eager tape that only the tape holds and that no
// recorded rule reads the values of (their metadata stays); returns how many.
std::size_t drop_unread_values(Recorder& r);
// Whether result `k` of `n`, held as `o`, is a tensor dropped that way.
bool is_dropped_value(const Node& n, std::size_t k, const PyRef& o);
// A tensor of the value's shape and dtype on the CPU owning one element,
// which the backward sees in place of a dropped value.
PyRef stand_in_for(const TensorMeta& m);

// ---- writes through views (view_writes.cpp) ----

// Before `value` is read by a recorded call: when its storage was written in
// the graph since its producer was recorded, records it as a gather from the
// storage's whole view (or notes an unplaced read).
void place_view_read(Recorder& r, PyObject* value);
// A view whose storage was written since its node was recorded gets a new
// node when it is next read or its node is asked about (grad_fn, is_leaf,
// retain_grad, a backward from it or with respect to it), as upstream makes
// a view's node again then: read from the storage's contents after a write
// the graph holds, or an alias of the old node after one it does not. The
// gradient a view retains is what reaches the node it had when asked last.
// True when a node was recorded.
bool renew_view(Recorder& r, PyObject* t);
// A view of a storage written since it was made is named, whenever its node
// is asked about, as a strided view of the storage's contents: names it so
// and returns true for a view, does nothing for any other tensor.
bool name_written_view(PyObject* t);
// The producer a graph tensor takes when a recorded write through another
// tensor of its storage (a view of it) replaced some of its elements; its
// grad_fn is named CopySlices.
inline constexpr std::string_view kCopySlicesLabel = "autograd.CopySlices";
// Before a recorded in-place write of `op` into `receiver`, a view in the
// graph: the receiver is read from its storage's contents, so that the
// write's gradient reaches the tensors the view was taken from, not the
// views in between (whose nodes the write leaves as they were).
void read_receiver_from_storage(Recorder& r, std::string_view op, PyObject* receiver);
// After a recorded in-place call into `receiver`: when other tensors may
// view its storage, records the write as a scatter into the whole view.
void write_back(Recorder& r, std::string_view op, PyObject* receiver);
// Drops the entries and objects whose nodes a release removed.
void prune_view_writes(Recorder& r);
// Whether any tape of the process ever recorded a write through a view:
// until one does, no tape places a storage's reads in the graph, and a
// tensor's question about its storage needs no look at the thread's tape.
bool view_writes_begun();
// Where the graph holds the current value of a tensor whose storage a
// recorded write went into through another tensor: the storage's latest
// contents, `whole`, and the latest write's receiver, whose own readers
// read it directly rather than through `whole`.
struct CurrentContents {
  Ref whole;
  PyRef whole_object;
  std::optional<Ref> receiver;
  PyRef receiver_object;
};
std::optional<CurrentContents> current_contents(const Recorder& r, PyObject* t);
// The gradient of `t`'s current value from the gradients of its storage's
// contents (`g_whole`) and of the latest receiver (`g_receiver`), either
// null; null when both are.
PyRef gradient_of_contents(PyObject* t, const CurrentContents& c, PyRef g_whole, PyRef g_receiver);
// Whether `t` first appears among the results `objects` of `nodes` as the
// result of a view operator.
bool made_as_view(const std::vector<Node>& nodes, const std::vector<std::vector<PyRef>>& objects, PyObject* t);
// Marks alive the latest record of every written storage a tensor outside
// the tape may still read: one among `reached` (storages of results
// referenced from outside the tape), or one the graph did not make that a
// tensor the tape does not hold still shares.
void keep_read_storages(const Recorder& r, const std::unordered_set<uint64_t>& reached, std::vector<bool>& alive);
// The key of the latest recorded write into storage `key` when the tape
// places that storage's reads in the graph; null otherwise.
const std::string* written_storage_op(const Recorder& r, uint64_t key);

// Storage identity and versions (storage_keys.cpp). A key names one storage
// for as long as it lives, and is never given to another: storages of other
// element types over the same block (view(dtype)) share it while any of them
// lives, and a storage that takes over the address of a dead one gets a key of
// its own, so no record kept under a key outlives its storage.
uint64_t storage_key_of(const ondrel::Tensor& t);
std::optional<uint64_t> storage_key(PyObject* tensor);
std::optional<uint64_t> storage_key(const tensor::PyTensorBase& tensor);
// The address behind storage_key, without the key: two tensors alive at
// once have the same storage key exactly when they have the same address.
std::optional<uintptr_t> live_storage_address(PyObject* tensor);
// Whether a storage still holds `key`.
bool storage_lives(uint64_t key);
std::optional<Stamp> stamp_of(PyObject* tensor);
void bump(uint64_t key);
// Whether every version step so far was the calling thread's own: then no
// value moved by another thread's write.
bool only_own_writes();
// Upstream's refusal when a value the marked nodes' rules read was written
// in place by another thread since it was recorded (foreign_writes.cpp);
// none otherwise.
std::optional<std::string> foreign_write(const Recorder& r, const std::vector<bool>& which);

// True when the key's name (before its last ".") ends with "_".
bool is_inplace_key(std::string_view op);
// A call of a key that writes running statistics in training
// (CaptureRefusal::RunningStats): a training call given them.
bool writes_running_stats(std::string_view op, PyObject* args, PyObject* kwargs);
// Positional argument `pos` when present, else keyword `name`; null when absent (borrowed).
PyObject* arg_at(PyObject* args, PyObject* kwargs, Py_ssize_t pos, const char* name);
// The items of a list or tuple (subclasses included), else none.
std::optional<std::vector<PyRef>> sequence_items(PyObject* o);

// The values available while a graph is evaluated.
class Env {
 public:
  std::vector<PyRef> inputs;
  std::vector<PyRef> constants;
  std::vector<std::vector<PyRef>> nodes;

  // A new reference to the value, or RuntimeError when it was not produced yet.
  PyRef get(const Ref& r) const;
  // The node's outputs (empty when it has no entry).
  std::vector<PyRef> node_outputs(uint64_t n) const;
};

// The Python value of a recorded argument in an environment.
PyRef materialise(const Arg& a, const Env& env);
// The Python view of a recorded argument (values as CaptureValue objects).
PyRef to_python(const Arg& a);

// The name of an object's type, empty when it cannot be read.
std::string type_name_of(PyObject* o);

}  // namespace torch_c::autograd
