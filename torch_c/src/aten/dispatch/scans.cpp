#include "aten/dispatch/scans.hpp"

#include <algorithm>
#include <string>

#include "aten/dispatch/dtype_tags.hpp"
#include "aten/dispatch/key_lists.hpp"
#include "ondrel/panic.hpp"
#include "python/py.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {
namespace {

using tensor::ReprKind;

// Calls `visit(x)` for each operand of the walk: positional arguments, then
// keyword values; a list or tuple is entered one level and left at its
// first element that is not a tensor. `visit` returns false to stop early.
template <class F>
void walk_item(PyObject* item, F& visit) {
  if (tensor::is_tensor(item)) {
    visit(item);
    return;
  }
  if (PyList_Check(item) || PyTuple_Check(item)) {
    PyRef seq = PyRef::borrow(item);
    Py_ssize_t n = PySequence_Size(item);
    if (n < 0) throw PyErrSet{};
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef x = PyRef::checked(PySequence_GetItem(item, i));
      if (!tensor::is_tensor(x.get())) break;
      visit(x.get());
    }
  }
}

template <class F>
void walk_operands(PyObject* args, PyObject* kwargs, F&& visit) {
  Py_ssize_t n = PyTuple_Size(args);
  for (Py_ssize_t i = 0; i < n; ++i) walk_item(PyTuple_GetItem(args, i), visit);
  if (kwargs && kwargs != Py_None) {
    Py_ssize_t size = PyDict_Size(kwargs);
    PyRef values = PyRef::checked(PyDict_Values(kwargs));
    for (Py_ssize_t i = 0; i < PyList_Size(values.get()); ++i) {
      walk_item(PyList_GetItem(values.get(), i), visit);
      if (PyDict_Size(kwargs) != size) ondrel::panic("torch._C shim: keyword dictionary changed during the operand walk");
    }
  }
}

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

}  // namespace

std::string Where::name() const {
  switch (kind) {
    case Kind::Meta: return "meta";
    case Kind::Vulkan: return "vulkan";
    case Kind::Engine: return engine_device_name(device);
  }
  return "";
}

bool visit_for_device(std::string_view op, bool any_device_source, std::optional<Where>& where, PyObject* x) {
  if (!tensor::is_tensor(x)) return false;
  Where mine = where_of(*read(x));
  if (!where) {
    where = std::move(mine);
    return true;
  }
  bool agrees = mine.kind == where->kind &&
                (mine.kind != Where::Kind::Engine || where->device.same_device(mine.device));
  // copy_ moves between devices, and fill_ takes its zero-dimensional value
  // from any device (the handler moves it or reads it on the host).
  if (agrees || any_device_source) return true;
  raise(PyExc_RuntimeError, "Expected all tensors to be on the same device, but found at least two devices, " +
                                where->name() + " and " + mine.name() + "! (" + std::string(op) +
                                " in torch._C shim)");
}

void scan_for_device(std::string_view op, bool any_device_source, std::optional<Where>& where, PyObject* item) {
  if (visit_for_device(op, any_device_source, where, item)) return;
  if (PyList_Check(item) || PyTuple_Check(item)) {
    Py_ssize_t n = PySequence_Size(item);
    if (n < 0) throw PyErrSet{};
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef x = PyRef::checked(PySequence_GetItem(item, i));
      if (!visit_for_device(op, any_device_source, where, x.get())) break;
    }
  }
}

bool float8_only_floats(PyObject* args, PyObject* kwargs) {
  // A zero-dimensional float of another type does not take part beside a
  // float8 tensor with dimensions: the result stays float8.
  bool f8 = false, f8_dims = false, other = false, other_dims = false;
  walk_operands(args, kwargs, [&](PyObject* x) {
    auto b = read(x);
    Tag t = static_cast<Tag>(b->dtype().code());
    const bool dims = !b->dims().empty();
    if (t == tag::kFloat8E4M3Fn) f8 = true, f8_dims = f8_dims || dims;
    else if (is_float_kind(t)) other = true, other_dims = other_dims || dims;
  });
  return f8_dims ? !other_dims : f8 && !other;
}

std::vector<ondrel::DType> mps_int_dtypes_among(PyObject* args, PyObject* kwargs) {
  std::vector<ondrel::DType> out;
  walk_operands(args, kwargs, [&](PyObject* x) {
    auto b = read(x);
    if (b->kind() != ReprKind::Dense) return;
    ondrel::DType d = b->tensor().dtype();
    if ((d == ondrel::DType::I16 || d == ondrel::DType::I32) && std::find(out.begin(), out.end(), d) == out.end())
      out.push_back(d);
  });
  return out;
}

bool first_arg_is_complex(PyObject* args, PyObject* kwargs) {
  PyObject* first = nullptr;
  PyRef hold;
  if (PyTuple_Size(args) > 0) {
    first = PyTuple_GetItem(args, 0);
  } else if (kwargs && kwargs != Py_None) {
    first = PyDict_GetItemString(kwargs, "self");  // borrowed; never raises
    if (!first) PyErr_Clear();
    hold = PyRef::borrow(first);
  }
  if (!first || !tensor::is_tensor(first)) return false;
  return read(first)->kind() == ReprKind::Complex;
}

OneDimScan all_operands_are_1d(PyObject* args, PyObject* kwargs) {
  OneDimScan r;
  auto visit = [&](PyObject* x) {
    if (!tensor::is_tensor(x)) return;
    r.seen = true;
    if (read(x)->dims().size() != 1) r.all_one_dim = false;
  };
  Py_ssize_t n = PyTuple_Size(args);
  for (Py_ssize_t i = 0; i < n; ++i) visit(PyTuple_GetItem(args, i));
  if (kwargs && kwargs != Py_None) {
    PyRef values = PyRef::checked(PyDict_Values(kwargs));
    for (Py_ssize_t i = 0; i < PyList_Size(values.get()); ++i) visit(PyList_GetItem(values.get(), i));
  }
  return r;
}

namespace {

enum class Operand { Other, CpuScalar, Metal };

// A dense zero-dimensional tensor on the CPU is a scalar to every device.
Operand operand_kind(PyObject* x) {
  if (!tensor::is_tensor(x)) return Operand::Other;
  auto t = read(x);
  if (t->kind() == ReprKind::Dense && t->tensor().device().is_cpu() && t->tensor().rank() == 0)
    return Operand::CpuScalar;
  const Where w = where_of(*t);
  return w.kind == Where::Kind::Engine && w.device.is_metal() ? Operand::Metal : Operand::Other;
}

}  // namespace

std::optional<HoistedOperands> cpu_scalars_to_metal(std::string_view op, bool any_device_source, PyObject* args,
                                                    PyObject* kwargs) {
  if (any_device_source) return std::nullopt;
  // Only operands passed on their own count (one borrow each): a list that
  // mixes devices is refused by the device scan.
  PyObject* on_device = nullptr;
  bool scalar = false;
  auto look = [&](PyObject* x) {
    const Operand k = operand_kind(x);
    if (k == Operand::Metal && on_device == nullptr) on_device = x;
    scalar = scalar || k == Operand::CpuScalar;
  };
  const Py_ssize_t n = PyTuple_Size(args);
  for (Py_ssize_t i = 0; i < n; ++i) look(PyTuple_GetItem(args, i));
  if (kwargs && kwargs != Py_None) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) look(value);
  }
  if (on_device == nullptr || !scalar) return std::nullopt;
  // The tensor an in-place operator writes (argument 0, or `out`) keeps its
  // device: the device check refuses it as upstream does.
  const bool in_place = is_in_place_key(op);
  PyRef device = PyRef::checked(PyObject_GetAttrString(on_device, "device"));
  auto moved = [&](PyObject* x) {
    return operand_kind(x) == Operand::CpuScalar ? PyRef::checked(PyObject_CallMethod(x, "to", "O", device.get()))
                                                 : PyRef::borrow(x);
  };
  HoistedOperands out;
  out.args = PyRef::checked(PyTuple_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = PyTuple_GetItem(args, i);
    PyTuple_SetItem(out.args.get(), i, (in_place && i == 0 ? PyRef::borrow(x) : moved(x)).release());
  }
  if (kwargs && kwargs != Py_None) {
    out.kwargs = PyRef::checked(PyDict_New());
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      const bool receiver = PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "out") == 0;
      PyRef v = receiver ? PyRef::borrow(value) : moved(value);
      if (PyDict_SetItem(out.kwargs.get(), key, v.get()) < 0) throw PyErrSet{};
    }
  }
  return out;
}

}  // namespace torch_c::aten
