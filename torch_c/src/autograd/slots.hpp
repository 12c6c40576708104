// The per-thread recorder slots (the capture region's and the eager tape's),
// the process-wide switches, and the door hooks that feed them.
#pragma once
#include <Python.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "autograd/recorder.hpp"

namespace torch_c::autograd {

// One per-thread slot: an optional recorder and an in-use flag. A hook that
// finds its slot in use skips the call instead of waiting.
struct Slot {
  std::unique_ptr<Recorder> recorder;
  bool in_use = false;
  // The capture slot: a thread that ends inside its region closes the region,
  // as _capture_abandon would, so that the process is not left recording.
  bool is_capture = false;
  // The eager tape's size at which the next recording first drops the calls
  // no live tensor can reach any more.
  std::size_t next_release = 0;
  // The eager tape's size at which the next recording first drops the
  // results no rule reads and nothing outside the tape holds.
  std::size_t next_drop = 0;
  ~Slot();
};

Slot& capture_slot();
Slot& eager_slot();

// Marks a slot in use for the lifetime of the guard.
class SlotUse {
 public:
  explicit SlotUse(Slot& s) : s_(s) { s_.in_use = true; }
  ~SlotUse() { s_.in_use = false; }
  SlotUse(const SlotUse&) = delete;
  SlotUse& operator=(const SlotUse&) = delete;

 private:
  Slot& s_;
};

uint64_t max_nodes();
void set_max_nodes(uint64_t m);
bool capturing();
void set_capturing(bool v);
bool eager_on();

// On an eager tape: keeps a training batch norm's own write to its running
// statistics from reading as stale at backward time.
void forgive_own_write(Recorder& tape, PyObject* args, PyObject* kwargs, std::size_t constants_before);

// Installs the door hooks (eager recording, mutation tracking, capture).
void install_hooks();

// Adds the eager-tape module functions (all but _eager_backward).
void register_eager_functions(PyObject* module);

// On the calling thread's eager tape, when nothing else is using it: a view
// asked about (its grad_fn, is_leaf, retain_grad, a backward from it or with
// respect to it) whose storage was written since its node was recorded gets
// a new node (renew_view). Never raises.
void renew_eager_view(PyObject* t);

// The root of a backward, read as an operand is: renew_eager_view's new node
// for a view, and for any tensor of a storage written through another tensor
// since its node was recorded, a read of the storage's contents at its
// elements (place_view_read), so the gradient starts from its current value.
// Never raises.
void read_eager_root(PyObject* t);

// The in-place-write refusal text of the eager tape.
extern const char* const kInPlaceWriteText;

}  // namespace torch_c::autograd
