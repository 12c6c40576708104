// What the dispatcher offers to the subsystems around it: the Vulkan upload
// offer and Vulkan serving, the meta road, and the autograd tape and capture
// bookkeeping after a result. Each subsystem installs its functions when it
// registers; until then the defaults decline (Vulkan upload), refuse (meta,
// Vulkan) or do nothing (tape and capture).
#pragma once
#include <Python.h>

#include <atomic>
#include <string>
#include <string_view>

#include "python/py.hpp"

namespace torch_c::aten::hooks {

// A result, or a null PyRef to decline.
using Offer = PyRef (*)(std::string_view op, PyObject* args, PyObject* kwargs);
using Route = PyRef (*)(std::string_view op, PyObject* args, PyObject* kwargs);
using Record = void (*)(std::string_view op, PyObject* args, PyObject* kwargs, PyObject* result);
using Note = void (*)(std::string_view op, PyObject* args, PyObject* kwargs);

extern Offer maybe_upload;
extern Route vulkan_dispatch;
extern Route meta_route;
extern Record eager_record;
extern Note note_mutation;
// Called before an operator runs; raises to refuse a write the tape cannot
// serve (an in-place call on a leaf that requires grad).
extern Note check_write;
// The same two for an in-place call whose receiver is `self`, for callers
// that hold the receiver rather than an argument tuple.
using ReceiverNote = void (*)(PyObject* self);
extern ReceiverNote check_receiver_write;
extern ReceiverNote note_receiver_write;
// Records into the calling thread's capture recorder when it holds one that
// is not being written at the moment.
extern Record record_into;
// Marks the calling thread's capture region refused with `why` (a sentence
// that starts with what the program did). Called by the paths that hand a
// tensor's values or a new tensor to Python without passing an operator
// key, which a trace could not replay.
using Refuse = void (*)(const std::string& why);
extern Refuse refuse_capture;

// The eager tape switch (on by default) and the process-wide capture flag.
extern std::atomic<bool> EAGER_ON;
extern std::atomic<bool> CAPTURING;

// refuse_capture, when a region is recording.
inline void refuse_if_capturing(const std::string& why) {
  if (CAPTURING.load(std::memory_order_relaxed)) refuse_capture(why);
}

}  // namespace torch_c::aten::hooks
