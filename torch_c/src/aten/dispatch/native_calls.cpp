// The dispatcher's entry for native callers that issue operator calls of
// their own (the derivative rules of a backward sweep): when no dispatch
// mode is held, no capture is recording, and every tensor operand is a plain
// dense CPU tensor, the door and the gates that could only decline are
// skipped -- the door's mode and subclass scans find nothing, the call is
// not in place (no turn, no write checks, no overlap refusal), and its row
// takes no device upload. The call then runs exactly as the dispatcher runs
// it on the CPU road. Anything else goes through the door.
#include "aten/dispatch/direct_gate.hpp"
#include "aten/dispatch/dispatch.hpp"
#include "aten/dispatch/door.hpp"
#include "aten/dispatch/hooks.hpp"
#include "aten/dispatch/key_facts.hpp"
#include "aten/dispatch/key_lists.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/scans.hpp"
#include "aten/elementwise/result_layout.hpp"
#include "tensor/complex_planes.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {
namespace {

// Whether the door would hand `o`, an operand, to the native dispatcher as it
// is: not a tensor at all, or exactly torch.Tensor or torch.nn.Parameter.
bool plain_operand(PyObject* o) {
  if (!tensor::is_tensor(o)) return true;
  return plain_for_door(o) || exact_parameter(o);
}

// The same for an argument: a list or tuple (a tensor list, a shape) is
// plain when each of its items is.
bool plain_argument(PyObject* o) {
  const bool list = PyList_CheckExact(o);
  if (!list && !PyTuple_CheckExact(o)) return plain_operand(o);
  const Py_ssize_t n = list ? PyList_Size(o) : PyTuple_Size(o);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!plain_operand(list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i))) return false;
  return true;
}

bool short_road_open(const KeyFacts& key, PyObject* args, PyObject* kwargs) {
  if (!key.row || key.entry < 0 || key.row->vulkan_upload || is_in_place_key(key.text)) return false;
  if (kwargs && kwargs != Py_None && (!PyDict_Check(kwargs) || PyDict_Size(kwargs) != 0)) return false;
  if (!direct_calm()) return false;
  const Py_ssize_t n = PyTuple_Size(args);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!plain_argument(PyTuple_GetItem(args, i))) return false;
  return true;
}

bool cpu_only(const OperandScan& scan) {
  if (scan.float8 || scan.first_device || scan.elsewhere) return false;
  return !scan.where || (scan.where->kind == Where::Kind::Engine && scan.where->device.is_cpu());
}

}  // namespace

PyRef native_call(PyObject* op, const KeyFacts& key, PyObject* args, PyObject* kwargs) {
  if (!short_road_open(key, args, kwargs)) return door_call(op, args, kwargs);
  OperandScan scan = scan_operands(args, nullptr);
  if (!cpu_only(scan)) return door_call(op, args, kwargs);
  PyRef result = call_in_operand_layout(key, args, nullptr, scan);
  result = tensor::promote(std::move(result));
  tensor::settle_complex_result(result.get());
  // A call not in place writes into its operands only when its row writes
  // running statistics.
  if (key.row->capture == CaptureRefusal::RunningStats) hooks::note_mutation(key.text, args, nullptr);
  record_grad(key, args, nullptr, result.get());
  return result;
}

}  // namespace torch_c::aten
