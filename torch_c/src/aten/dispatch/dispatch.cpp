// The dispatcher: scans the call's tensor operands once, then decides in a
// fixed order -- refuses operators upstream cannot run on float8 operands,
// moves CPU scalars beside mps operands, refuses mixed devices, takes the
// in-place turn and the tape's and overlap refusals -- sends the call down
// its device's road, and after a result re-classes it and lets autograd and
// capture see the call.
#include "aten/dispatch/dispatch.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/float8_gate.hpp"
#include "aten/dispatch/hooks.hpp"
#include "aten/dispatch/key_facts.hpp"
#include "aten/dispatch/key_lists.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/scans.hpp"
#include "aten/elementwise/result_layout.hpp"
#include "python/err.hpp"
#include "objects/gates.hpp"
#include "tensor/complex_planes.hpp"
#include "tensor/inference.hpp"
#include "tensor/overlap.hpp"
#include "tensor/tensor.hpp"
#include "tensor/update_turn.hpp"

namespace torch_c::aten {

namespace hooks {
namespace {
PyRef decline(std::string_view, PyObject*, PyObject*) { return PyRef(); }
PyRef refuse(std::string_view op, PyObject*, PyObject*) {
  raise(PyExc_NotImplementedError, "aten op not implemented in torch._C shim: " + std::string(op));
}
void record_nothing(std::string_view, PyObject*, PyObject*, PyObject*) {}
void note_nothing(std::string_view, PyObject*, PyObject*) {}
void note_receiver_nothing(PyObject*) {}
void refuse_nothing(const std::string&) {}
}  // namespace

Offer maybe_upload = decline;
Route vulkan_dispatch = refuse;
Route meta_route = refuse;
Record eager_record = record_nothing;
Note note_mutation = note_nothing;
Note check_write = note_nothing;
ReceiverNote check_receiver_write = note_receiver_nothing;
ReceiverNote note_receiver_write = note_receiver_nothing;
Record record_into = record_nothing;
Refuse refuse_capture = refuse_nothing;
std::atomic<bool> EAGER_ON{true};
std::atomic<bool> CAPTURING{false};
}  // namespace hooks

namespace {

// Every float8 refusal needs a float8 operand.
void float8_gate(const OpRow* row, PyObject* args, PyObject* kwargs, const OperandScan& scan) {
  if (!row || !scan.float8) return;
  if (!row->float8.empty()) {
    if (scan.float8_only_floats()) float8_refusal(row->float8);
    return;
  }
  if (row->float8_gate) row->float8_gate(row->key, args, kwargs, scan);
}

// RuntimeError where an operand the key's rule gives no gradient requires
// one while the call is recorded for autograd (OpRow::fixed_operands).
void refuse_grad_of_fixed_operands(const KeyFacts& key, PyObject* args, PyObject* kwargs) {
  if (!key.row || key.row->fixed_operands[0].pos < 0 || !tensor::records_grad()) return;
  for (const FixedOperand& o : key.row->fixed_operands) {
    if (o.pos < 0) break;
    PyObject* v = o.pos < PyTuple_Size(args) ? PyTuple_GetItem(args, o.pos)
                  : kwargs ? PyDict_GetItemString(kwargs, std::string(o.name).c_str())
                           : nullptr;
    if (!v || !tensor::is_tensor(v)) continue;
    std::optional<tensor::SharedBorrow> b = tensor::try_borrow(v);
    if (!b || !tensor::in_graph(**b)) continue;
    std::string_view name = key.text.substr(key.text.find('.') + 1);
    name = name.substr(0, name.find('.'));
    raise(PyExc_RuntimeError, "The function '" + std::string(name) + "' is not differentiable with respect to argument '" +
                                  std::string(o.name) + "'. This input cannot have requires_grad True.");
  }
}

// "RuntimeError: message" of an error about to be raised.
std::string display_text(const PyError& e) {
  PyRef q = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(e.type)));
  std::string name = q && PyUnicode_Check(q.get()) ? str_of(q.get()) : "";
  PyErr_Clear();
  return name + ": " + e.message;
}

// The Metal road: results take the CPU's element-wise layout; a failure with
// int16/int32 operands may be re-worded to name the type the Metal kernels
// are not built for.
PyRef metal_road(const KeyFacts& key, PyObject* args, PyObject* kwargs, const OperandScan& scan) {
  const std::string_view op = key.text;
  device::host_readback_gate(op, "mps", "an", "_shim_mps_host_readback_ops", "docs/devices/MPS.md");
  try {
    return call_in_operand_layout(key, args, kwargs, scan);
  } catch (...) {
    // Take the exception as a (type, message) value.
    set_python_error_from_current_exception();
    PyRef exc = PyRef::steal(PyErr_GetRaisedException());
    std::vector<ondrel::DType> types = scan.mps_int_dtypes();
    if (types.empty()) {
      PyErr_SetRaisedException(exc.release());
      throw PyErrSet{};
    }
    PyRef msg = PyRef::steal(PyObject_Str(exc.get()));
    PyError original{reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), msg ? str_of(msg.get()) : ""};
    PyErr_Clear();
    PyError named = device::name_mps_int_refusal(op, types, original, display_text(original));
    if (named.type == original.type && named.message == original.message) {
      PyErr_SetRaisedException(exc.release());
      throw PyErrSet{};
    }
    throw named;
  }
}

}  // namespace

void record_grad(std::string_view op, PyObject* args, PyObject* kwargs, PyObject* result) {
  record_grad(key_facts(op), args, kwargs, result);
}

void record_grad(const KeyFacts& key, PyObject* args, PyObject* kwargs, PyObject* result) {
  bool marked = tensor::mark_from_op(key.text, key.row, args, kwargs, result);
  if (marked && hooks::EAGER_ON.load(std::memory_order_relaxed)) hooks::eager_record(key.text, args, kwargs, result);
}

PyRef aten_dispatch(std::string_view op, PyObject* args, PyObject* kwargs) {
  return aten_dispatch(key_facts(op), args, kwargs);
}

PyRef aten_dispatch(const KeyFacts& key, PyObject* args, PyObject* kwargs) {
  std::string_view op = key.text;
  if (kwargs == Py_None) kwargs = nullptr;
  // An in-place call may name its receiver (a method bound by the tables
  // does): it is the first operand either way, so the update's turn, the
  // write checks and the overlap refusal below see it.
  PyRef named_args, named_kwargs;
  if (kwargs && PyTuple_Size(args) == 0 && is_in_place_key(op)) {
    if (PyObject* self = PyDict_GetItemString(kwargs, "self")) {
      named_args = PyRef::steal(PyTuple_Pack(1, self));
      named_kwargs = PyRef::steal(PyDict_Copy(kwargs));
      if (!named_args || !named_kwargs || PyDict_DelItemString(named_kwargs.get(), "self") != 0) throw PyErrSet{};
      args = named_args.get();
      kwargs = named_kwargs.get();
    }
  }
  OperandScan scan = scan_operands(args, kwargs);
  float8_gate(key.row, args, kwargs, scan);

  // A CPU scalar beside an mps or vulkan operand moves to its device; the moved
  // operands are scanned again (the device check reads them).
  const bool any_device_source = key.row && key.row->any_device_source;
  std::optional<HoistedOperands> hoisted;
  if (!any_device_source && scan.first_device && scan.cpu_scalar) {
    hoisted = cpu_scalars_to_device(op, scan, args, kwargs);
    args = hoisted->args.get();
    kwargs = hoisted->kwargs.get();
    scan = scan_operands(args, kwargs);
  }
  refuse_mixed_devices(op, any_device_source, scan);
  // The road is the device found here.
  const std::optional<Where> where = scan.where;
  const Py_ssize_t n = PyTuple_Size(args);

  // An in-place call reads and writes its receiver as one update, excluding
  // other threads' updates of the same memory (tensor/update_turn.hpp).
  std::optional<tensor::UpdateTurn> turn;
  const bool in_place = n > 0 && is_in_place_key(op);
  if (in_place) turn.emplace(PyTuple_GetItem(args, 0));
  // Another thread may have changed an operand while this one waited: the
  // gates after the turn read the operands as they are now.
  if (turn && turn->waited()) scan = scan_operands(args, kwargs);
  if (in_place) tensor::refuse_inference_write(PyTuple_GetItem(args, 0));
  refuse_grad_of_fixed_operands(key, args, kwargs);
  hooks::check_write(op, args, kwargs);
  // After the tape's refusals, as upstream's kernel checks after autograd.
  if (in_place)
    tensor::refuse_overlapping_operands(op, args, kwargs,
                                        key.row && (key.row->overlapping_write || key.row->receiver_overlap_late));
  PyRef result;
  if (!where || (where->kind == Where::Kind::Engine && where->device.is_cpu())) {
    result = hooks::maybe_upload(op, args, kwargs);
    if (!result) result = call_in_operand_layout(key, args, kwargs, scan);
  } else if (where->kind == Where::Kind::Meta) {
    result = hooks::meta_route(op, args, kwargs);
  } else if (where->kind == Where::Kind::Vulkan) {
    result = hooks::vulkan_dispatch(op, args, kwargs);
  } else if (where->device.is_cuda()) {
    device::cuda_host_readback_gate(op);
    device::note_cuda_dispatch(op);
    result = aten_dispatch_inner_at(key.entry, op, args, kwargs, &scan);
  } else {
    result = metal_road(key, args, kwargs, scan);
  }

  result = tensor::promote(std::move(result));
  tensor::settle_complex_result(result.get());
  // The write is noted before the call is recorded: an in-place call's own
  // node is recorded after the write it makes.
  hooks::note_mutation(op, args, kwargs);
  record_grad(key, args, kwargs, result.get());
  if (hooks::CAPTURING.load(std::memory_order_relaxed)) hooks::record_into(op, args, kwargs, result.get());
  return result;
}

}  // namespace torch_c::aten
