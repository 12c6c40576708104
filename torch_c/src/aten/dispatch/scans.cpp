/*
 * Walks a call's tensor operands once and records their devices, dtypes and layouts, then refuses
 * or resolves a mix of devices from that record. scan_operands takes the positional arguments and
 * then the keyword values through visit_item, which passes each tensor it reaches to visit, the
 * one function that fills the OperandScan. refuse_mixed_devices reads the recorded devices, and
 * cpu_scalars_to_device rebuilds the arguments around first_device, so both need a finished scan
 * of the same call. Tensors are read under a shared borrow, and one held exclusively at that
 * moment causes a panic.
 */
#include "aten/dispatch/scans.hpp"

#include <algorithm>
#include <string>

#include "aten/dispatch/dtype_tags.hpp"
#include "aten/dispatch/key_lists.hpp"
#include "aten/dispatch/tensor_tag.hpp"
#include "ondrel/panic.hpp"
#include "python/py.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tensor_util.hpp"

namespace torch_c::aten {
namespace {

using tensor::ReprKind;

// A shared borrow of a tensor operand; a tensor being changed at this moment
// is a broken invariant.
tensor::SharedBorrow read(PyObject* x) {
  auto b = tensor::try_borrow(x);
  if (!b) ondrel::panic("torch._C shim: a tensor operand is exclusively borrowed during an operand scan");
  return std::move(*b);
}

Where where_of(const tensor::PyTensorBase& t) {
  switch (t.kind()) {
    case ReprKind::Dense: return {Where::Kind::Engine, t.tensor().device()};
    case ReprKind::Meta: return {Where::Kind::Meta, {}};
    case ReprKind::Quantized: return {Where::Kind::Engine, std::get<tensor::QuantizedRepr>(t.repr()).q->device()};
    case ReprKind::Vulkan: return {Where::Kind::Vulkan, {}};
    case ReprKind::Complex: return {Where::Kind::Engine, std::get<tensor::ComplexRepr>(t.repr()).re.device()};
  }
  ondrel::panic("torch._C shim: unknown tensor representation");
}

std::string engine_device_name(const ondrel::Device& d) {
  switch (d.kind()) {
    case ondrel::Device::Kind::Cpu: return "cpu";
    case ondrel::Device::Kind::Cuda: return "cuda:0";
    case ondrel::Device::Kind::Metal: return "mps:0";
  }
  return "cpu";
}

bool row_major(const ondrel::Tensor& x) { return tensor::are_contiguous_strides(x.dims(), x.layout().stride()); }

// Where an operand stands in the call.
enum class Place : uint8_t { InList, Direct, Self, Other };

void visit(OperandScan& s, PyObject* x, Place place) {
  // The borrow has to last for the whole function, since t and dense refer into the borrowed
  // tensor.
  auto b = read(x);
  const tensor::PyTensorBase& t = *b;
  const ReprKind kind = t.kind();
  const ondrel::Tensor* dense = kind == ReprKind::Dense ? &t.tensor() : nullptr;

  Where w = dense ? Where{Where::Kind::Engine, dense->device()} : where_of(t);
  // Only the first mismatch is kept: cpu, mps:0 and meta operands leave where as cpu and elsewhere
  // as mps:0. elsewhere is never set without where, which refuse_mixed_devices relies on.
  if (!s.where) s.where = w;
  else if (!s.elsewhere && !s.where->same_as(w)) s.elsewhere = w;

  const Tag tag = tag_of(t);
  const std::size_t rank = dense ? dense->rank() : t.dims().size();
  if (tag == tag::kFloat8E4M3Fn) s.float8 = true, s.float8_dims = s.float8_dims || rank > 0;
  else if (is_float_kind(tag)) s.other_float = true, s.other_float_dims = s.other_float_dims || rank > 0;

  if (dense) {
    const ondrel::DType d = dense->dtype();
    const auto seen = s.mps_ints.begin() + s.mps_int_count;
    // Only two dtypes pass and each is added once, so the count cannot run past the two slots of
    // mps_ints.
    if ((d == ondrel::DType::I16 || d == ondrel::DType::I32) && std::find(s.mps_ints.begin(), seen, d) == seen)
      s.mps_ints[s.mps_int_count++] = d;
  }
  // List elements count toward devices, float kinds and integer types only. A call with nothing
  // but lists thus leaves direct_seen false and direct_one_dim still true, so the latter means
  // something only together with the former.
  if (place == Place::InList) return;

  s.direct_seen = true;
  if (rank != 1) s.direct_one_dim = false;
  if (place == Place::Self && kind == ReprKind::Complex) s.self_complex = true;
  if (place == Place::Other && kind == ReprKind::Complex) s.other_complex = true;
  // first_device holds no reference. Only direct operands get this far, and the caller's tuple or
  // dictionary keeps those alive, unlike list elements, which visit_item holds for one step of its
  // loop.
  if ((w.kind == Where::Kind::Vulkan || (w.kind == Where::Kind::Engine && w.device.is_metal())) && !s.first_device)
    s.first_device = x;
  if (!dense) return;
  const bool cpu = w.device.is_cpu();
  if (cpu && rank == 0) s.cpu_scalar = true;
  if (cpu && tag == tag::kBool && dense->elem_count() > 0) s.cpu_bool = true;
  if (s.row_major && !row_major(*dense)) s.row_major = false;
}

// One argument: a tensor, or a list or tuple entered to its first element
// that is not a tensor.
void visit_item(OperandScan& s, PyObject* item, Place place) {
  if (tensor::is_tensor(item)) {
    visit(s, item, place);
    return;
  }
  if (PyList_Check(item) || PyTuple_Check(item)) {
    PyRef seq = PyRef::borrow(item);
    Py_ssize_t n = PySequence_Size(item);
    if (n < 0) throw PyErrSet{};
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef x = PyRef::checked(PySequence_GetItem(item, i));
      // A list [t1, 3, t2] records t1 alone, and a nested list ends the walk just as a number
      // does.
      if (!tensor::is_tensor(x.get())) break;
      visit(s, x.get(), Place::InList);
    }
  }
}

// A dense zero-dimensional tensor on the CPU: a scalar to every device.
bool is_cpu_scalar(PyObject* x) {
  if (!tensor::is_tensor(x)) return false;
  // The borrow ends on return, before cpu_scalars_to_device calls the same tensor's "to" method.
  auto t = read(x);
  return t->kind() == ReprKind::Dense && t->tensor().device().is_cpu() && t->tensor().rank() == 0;
}

bool is_keyword(PyObject* key, const char* name) {
  return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

}  // namespace

std::string Where::name() const {
  switch (kind) {
    case Kind::Meta: return "meta";
    case Kind::Vulkan: return "vulkan";
    case Kind::Engine: return engine_device_name(device);
  }
  return "";
}

bool Where::same_as(const Where& o) const {
  // Meta and Vulkan leave device at its default, so it is compared for Engine alone.
  return kind == o.kind && (kind != Kind::Engine || device.same_device(o.device));
}

OperandScan scan_operands(PyObject* args, PyObject* kwargs) {
  OperandScan s;
  const Py_ssize_t n = PyTuple_Size(args);
  for (Py_ssize_t i = 0; i < n; ++i)
    visit_item(s, PyTuple_GetItem(args, i), i == 0 ? Place::Self : i == 1 ? Place::Other : Place::Direct);
  if (kwargs && kwargs != Py_None) {
    const Py_ssize_t size = PyDict_Size(kwargs);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // "self" stands for argument 0 only when no argument is positional,
      // "other" for argument 1 when fewer than two are.
      Place place = n == 0 && is_keyword(key, "self") ? Place::Self
                    : n < 2 && is_keyword(key, "other") ? Place::Other
                                                        : Place::Direct;
      // PyDict_Next hands out borrowed references, so the pair is held while its tensors are read.
      // The size test afterwards catches a key added or removed meanwhile, which would invalidate
      // the iteration.
      PyRef hold_key = PyRef::borrow(key), hold_value = PyRef::borrow(value);
      visit_item(s, value, place);
      if (PyDict_Size(kwargs) != size) ondrel::panic("torch._C shim: keyword dictionary changed during the operand scan");
    }
  }
  return s;
}

void refuse_mixed_devices(std::string_view op, bool any_device_source, const OperandScan& scan) {
  // copy_ moves between devices, and fill_ takes its zero-dimensional value
  // from any device (the handler moves it or reads it on the host).
  if (!scan.elsewhere || any_device_source) return;
  raise(PyExc_RuntimeError, "Expected all tensors to be on the same device, but found at least two devices, " +
                                scan.where->name() + " and " + scan.elsewhere->name() + "! (" + std::string(op) +
                                " in torch._C shim)");
}

HoistedOperands cpu_scalars_to_device(std::string_view op, const OperandScan& scan, PyObject* args, PyObject* kwargs) {
  // The tensor an in-place operator writes (argument 0, or `out`) keeps its
  // device: the device check refuses it as upstream does.
  const bool in_place = is_in_place_key(op);
  // Needs scan.first_device to be non-null, so call this only after a scan that found a direct mps
  // or vulkan operand.
  PyRef device = PyRef::checked(PyObject_GetAttrString(scan.first_device, "device"));
  auto moved = [&](PyObject* x) {
    // Lists are passed on as they are: is_cpu_scalar accepts only a tensor itself, so
    // zero-dimensional CPU tensors inside a list stay on the CPU.
    return is_cpu_scalar(x) ? PyRef::checked(PyObject_CallMethod(x, "to", "O", device.get())) : PyRef::borrow(x);
  };
  HoistedOperands out;
  const Py_ssize_t n = PyTuple_Size(args);
  out.args = PyRef::checked(PyTuple_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = PyTuple_GetItem(args, i);
    // PyTuple_SetItem takes over the reference, hence the release; PyDict_SetItem below adds its
    // own, so v keeps and later drops the one it has.
    PyTuple_SetItem(out.args.get(), i, (in_place && i == 0 ? PyRef::borrow(x) : moved(x)).release());
  }
  if (kwargs && kwargs != Py_None) {
    out.kwargs = PyRef::checked(PyDict_New());
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      PyRef v = is_keyword(key, "out") ? PyRef::borrow(value) : moved(value);
      if (PyDict_SetItem(out.kwargs.get(), key, v.get()) < 0) throw PyErrSet{};
    }
  }
  return out;
}

}  // namespace torch_c::aten
