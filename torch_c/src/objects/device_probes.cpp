// Module functions that report the device layer's tables, rules and counters,
// and the probes that ask whether a cuda or mps device can be resolved.
#include <array>
#include <string>

#include "objects/device.hpp"
#include "objects/gates.hpp"
#include "ondrel/metal_backend/metal_runtime.hpp"
#include "ondrel/metal_backend/metal_storage.hpp"
#include "python/py.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::device {
namespace {

// PyList_Append takes its own reference, so the string made for an item is released at the end of
// its turn and the list alone keeps it alive. An empty span gives an empty list, not None.
PyRef str_list(std::span<const std::string_view> items) {
  PyRef list = PyRef::checked(PyList_New(0));
  for (std::string_view s : items) {
    PyRef o = py_str(std::string(s));
    if (PyList_Append(list.get(), o.get()) < 0) throw PyErrSet{};
  }
  return list;
}

// PyDict_SetItemString does not steal a reference: the dictionary takes its own, and the one held
// by the by-value parameter is dropped on return. Callers can therefore pass a temporary such as
// py_bool(true) directly.
void set_item(PyObject* dict, const char* key, PyRef value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw PyErrSet{};
}

PyRef none() { return PyRef::borrow(Py_None); }

// A non-negative `index` argument (default 0).
int64_t index_param(const char* fname, PyObject* args, PyObject* kwargs) {
  // The "|" makes the argument optional. When it is omitted the parser leaves index untouched, so
  // the 0 it starts with is the default. The text after ":" is the function name Python puts in
  // its own argument errors.
  static const char* kw[] = {"index", nullptr};
  long long index = 0;
  std::string fmt = std::string("|L:") + fname;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, fmt.c_str(), const_cast<char**>(kw), &index)) throw PyErrSet{};
  // The "L" format accepts any signed 64-bit value, so -1 parses without error and has to be
  // refused here. Callers rely on this when they put the result straight into a PyDevice.
  if (index < 0) raise(PyExc_OverflowError, std::string(fname) + "(): argument 'index' must be a non-negative integer");
  return index;
}

// The message of a refused resolution, without the exception's type name.
std::optional<std::string> resolve_failure(const PyDevice& d) {
  // Runs a real resolution and turns its outcome into data: nullopt means it succeeded, and the
  // resolved device is discarded. An exception that is not a PyError is not caught here and
  // travels on to the caller.
  try {
    (void)d.resolve();
    return std::nullopt;
  } catch (const PyError& e) {
    return e.message;
  }
}

PyObject* f_same_device(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kw[] = {"left", "right", nullptr};
    // The "OO" format fills l and r with borrowed references. They have no value until parsing
    // succeeds, so they must not be read before the check below.
    PyObject *l, *r;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_shim_same_device", const_cast<char**>(kw), &l, &r))
      throw PyErrSet{};
    PyDevice a = PyDevice::extract(l, "left"), b = PyDevice::extract(r, "right");
    // A missing index matches any index of the same type: "cuda" agrees with "cuda:1", while
    // "cuda:0" and "cuda:1" differ, and so do "cpu" and "cuda:0". The relation is not transitive,
    // as "cuda" agrees with both "cuda:0" and "cuda:1", so it cannot be used to group devices.
    return py_bool(a.type == b.type && !(a.index && b.index && *a.index != *b.index));
  });
}

// Registered under both the mps and the cuda name in kFunctions, so the two Python functions
// report the same list.
PyObject* f_readback_ops(PyObject*, PyObject*) { return guarded([] { return str_list(host_readback_ops()); }); }

PyObject* f_readback_notes(PyObject*, PyObject*) {
  return guarded([] {
    PyRef list = PyRef::checked(PyList_New(0));
    for (const ReadbackNote& n : host_readback_notes()) {
      PyRef k = py_str(std::string(n.key)), v = py_str(std::string(n.dtypes));
      // PyTuple_Pack adds its own references to both strings, so k and v can be released when the
      // turn ends.
      PyRef t = PyRef::checked(PyTuple_Pack(2, k.get(), v.get()));
      if (PyList_Append(list.get(), t.get()) < 0) throw PyErrSet{};
    }
    return list;
  });
}

PyObject* f_unsupported_int_dtypes(PyObject*, PyObject*) {
  return guarded([] {
    PyRef list = PyRef::checked(PyList_New(0));
    // These names are bound as std::string, which the string_view span of str_list cannot take,
    // hence the separate loop.
    for (const std::string& n : mps_unsupported_int_dtype_names()) {
      PyRef o = py_str(n);
      if (PyList_Append(list.get(), o.get()) < 0) throw PyErrSet{};
    }
    return list;
  });
}

PyObject* f_readback_but_allowed(PyObject*, PyObject*) {
  return guarded([] { return str_list(readback_but_allowed()); });
}

PyObject* f_classify(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kw[] = {"detail", nullptr};
    PyObject* detail;
    // The "U" format admits only a Python str. Other objects, bytes included, get a TypeError from
    // the parser before str_of sees them.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:_shim_cuda_classify_refusal", const_cast<char**>(kw), &detail))
      throw PyErrSet{};
    return py_str(std::string(classify_cuda_refusal(str_of(detail))));
  });
}

PyObject* f_refusal_reasons(PyObject*, PyObject*) { return guarded([] { return str_list(cuda_refusal_reasons()); }); }

// Reports a failed resolution as dictionary entries instead of raising it; only a bad argument or
// a failing Python call raises. On failure, "error" holds the full message and "reason" the class
// that classify_cuda_refusal derives from that same text.
PyObject* f_cuda_probe(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    int64_t index = index_param("_cuda_probe", args, kwargs);
    PyRef d = PyRef::checked(PyDict_New());
    set_item(d.get(), "built", py_bool(false));
    set_item(d.get(), "built_compute_cap", none());
    set_item(d.get(), "built_compute_cap_base", none());
    // The PyDevice is built directly, without the checks of PyDevice::checked. That is sound
    // because the type text is a literal and index_param has already refused negative values.
    std::optional<std::string> failure = resolve_failure(PyDevice{"cuda", index});
    // Success returns inside this branch, so below it failure holds a message and can be
    // dereferenced.
    if (!failure) {
      set_item(d.get(), "available", py_bool(true));
      set_item(d.get(), "reason", none());
      set_item(d.get(), "error", none());
      return d;
    }
    set_item(d.get(), "available", py_bool(false));
    set_item(d.get(), "reason", py_str(std::string(classify_cuda_refusal(*failure))));
    set_item(d.get(), "error", py_str(*failure));
    for (const char* k : {"device_count", "name", "compute_cap", "free_bytes", "total_bytes", "arch_exact"})
      set_item(d.get(), k, none());
    return d;
  });
}

// The index is parsed only to validate the call, since the counters belong to the whole process:
// an index of 3 gives the same report as 0, while -1 still raises OverflowError.
PyObject* f_cuda_counters(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    (void)index_param("_cuda_counters", args, kwargs);
    CudaCounters c = cuda_counters();
    PyRef d = PyRef::checked(PyDict_New());
    set_item(d.get(), "resolves", py_int(static_cast<long long>(c.resolves)));
    set_item(d.get(), "dispatches", py_int(static_cast<long long>(c.dispatches)));
    set_item(d.get(), "readback_refusals", py_int(static_cast<long long>(c.readback_refusals)));
    set_item(d.get(), "refusals", py_int(static_cast<long long>(c.refusals)));
    // The per-operator counts go into a nested dictionary under "ops", keyed by operator; it is
    // empty when no operator has been counted.
    PyRef ops = PyRef::checked(PyDict_New());
    for (const auto& [key, count] : cuda_dispatched_ops())
      set_item(ops.get(), key.c_str(), py_int(static_cast<long long>(count)));
    set_item(d.get(), "ops", ops);
    set_item(d.get(), "device_free_bytes", none());
    set_item(d.get(), "device_total_bytes", none());
    return d;
  });
}

// Both outcomes fill the same five keys. Unlike the cuda probe, a failure is not classified:
// "reason" is "no_device" whatever went wrong, and only "error" tells the causes apart.
PyObject* f_mps_probe(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    int64_t index = index_param("_mps_probe", args, kwargs);
    PyRef d = PyRef::checked(PyDict_New());
    set_item(d.get(), "built", py_bool(true));
    std::optional<std::string> failure = resolve_failure(PyDevice{"mps", index});
    set_item(d.get(), "available", py_bool(!failure));
    set_item(d.get(), "reason", failure ? py_str("no_device") : none());
    set_item(d.get(), "error", failure ? py_str(*failure) : none());
    return d;
  });
}

// The Metal device behind mps:0 for the memory functions (opened on first use
// and kept open).
ondrel::MetalDevice mps_memory_device(const char* fname) {
  // Declared outside the try block because the Metal handle is taken from it after the block ends.
  EngineDevice e;
  try {
    e = PyDevice{"mps", 0}.resolve();
  } catch (const PyError& err) {
    // The original exception type is lost when the error is raised again as RuntimeError, so its
    // name is placed in the message, in the form "(TypeName: message)". PyType_GetName returns a
    // new reference, which tname owns.
    PyRef tname = PyRef::checked(PyType_GetName(reinterpret_cast<PyTypeObject*>(err.type)));
    raise(PyExc_RuntimeError, std::string("torch._C shim: ") + fname + ": no Metal device could be opened (" +
                                  str_of(tname.get()) + ": " + err.message + ")");
  }
  const ondrel::MetalDevice* metal = e.device.as_metal();
  // Both the handle and its runtime are checked here, so the memory functions below can call
  // runtime() on the result and use it without a test of their own. The handle is then returned by
  // value, as e ends with this function.
  if (!metal || !metal->runtime())
    raise(PyExc_RuntimeError, std::string("torch._C shim: ") + fname + ": resolving mps:0 did not give a Metal device");
  return *metal;
}

// Goes through the unsigned conversion, so a count above the signed 64-bit maximum stays positive
// in Python.
PyRef py_u64(uint64_t v) { return PyRef::checked(PyLong_FromUnsignedLongLong(v)); }

PyObject* f_recommended_max_memory(PyObject*, PyObject*) {
  return guarded([] {
    ondrel::MetalDevice d = mps_memory_device("_mps_recommendedMaxMemory");
    return py_u64(d.runtime()->device().recommended_max_working_set_size());
  });
}
PyObject* f_driver_allocated_memory(PyObject*, PyObject*) {
  return guarded([] {
    ondrel::MetalDevice d = mps_memory_device("_mps_driverAllocatedMemory");
    return py_u64(d.runtime()->device().current_allocated_size());
  });
}
PyObject* f_current_allocated_memory(PyObject*, PyObject*) {
  return guarded([] {
    ondrel::MetalDevice d = mps_memory_device("_mps_currentAllocatedMemory");
    // Unlike the two readings above, this one can fail and comes back as a Result. value() may be
    // read only after ok() has been tested; a failure becomes a RuntimeError carrying the engine's
    // message.
    ondrel::Result<uint64_t> live = d.runtime()->live_buffer_bytes();
    if (!live.ok())
      raise(PyExc_RuntimeError, "torch._C shim: _mps_currentAllocatedMemory: " + live.error().message());
    return py_u64(live.value());
  });
}

// One snapshot of the engine's process-wide Metal counters; opens nothing.
PyObject* f_metal_counters(PyObject*, PyObject*) {
  return guarded([] {
    std::array<uint64_t, 6> c = ondrel::metal_counters::snapshot();
    PyRef d = PyRef::checked(PyDict_New());
    set_item(d.get(), "built", py_bool(true));
    // Position links names to values: keys[i] labels c[i], so c[2] is reported as "host_uploads".
    // The order and the length of 6 must stay in step with the snapshot array.
    const char* keys[] = {"compute_encoders", "blit_encoders", "host_uploads", "host_upload_bytes", "host_downloads",
                          "host_download_bytes"};
    for (std::size_t i = 0; i < 6; ++i) set_item(d.get(), keys[i], py_u64(c[i]));
    return d;
  });
}

// The elements of the storage behind a dense mps tensor (whose storage
// object refuses to be read): lets the view predicates tell a view that
// covers part of its storage from a whole tensor.
PyObject* f_mps_storage_elements(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kw[] = {"t", nullptr};
    PyObject* t = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_shim_mps_storage_elements", const_cast<char**>(kw), &t))
      throw PyErrSet{};
    auto base = tensor::try_borrow(t);
    // The order of the tests matters: base must hold something before kind() is asked, and the
    // kind must be Dense before tensor() is used. An object that fails any of them gets the same
    // TypeError.
    if (!base || (*base)->kind() != tensor::ReprKind::Dense || !(*base)->tensor().device().is_metal())
      raise(PyExc_TypeError, "_shim_mps_storage_elements: expected a dense mps tensor");
    // The count is in elements, not bytes, and covers the whole storage: a 4-element view into a
    // 10-element storage gives 10.
    return py_u64((*base)->tensor().storage_len());
  });
}

// Keyword functions take three arguments while PyCFunction is declared with two; the step through
// void (*)() makes the mismatch an explicit cast. It is valid only for entries that also carry
// METH_KEYWORDS, which makes Python call with three arguments.
#define TORCH_C_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// The table has no null terminator because register_functions walks it by its array size; a
// terminating entry would be registered as a function with a null name. It must have static
// lifetime, since Python function objects keep a pointer to their PyMethodDef.
PyMethodDef kFunctions[] = {
    {"_shim_same_device", TORCH_C_KW(f_same_device), METH_VARARGS | METH_KEYWORDS,
     "_shim_same_device(left, right)\n--\n\nWhether two devices agree for dispatch: same type, and not two "
     "different indices."},
    {"_shim_mps_host_readback_ops", f_readback_ops, METH_NOARGS,
     "_shim_mps_host_readback_ops()\n--\n\nThe operator keys refused on mps because their kernels read the tensor "
     "back to host memory."},
    {"_shim_mps_host_readback_notes", f_readback_notes, METH_NOARGS,
     "_shim_mps_host_readback_notes()\n--\n\n(operator key, dtypes) pairs: where the CPU result of a refused "
     "operator agrees with upstream."},
    {"_shim_mps_unsupported_int_dtypes", f_unsupported_int_dtypes, METH_NOARGS,
     "_shim_mps_unsupported_int_dtypes()\n--\n\nThe integer dtypes the Metal kernels are not built for."},
    {"_shim_mps_readback_but_allowed", f_readback_but_allowed, METH_NOARGS,
     "_shim_mps_readback_but_allowed()\n--\n\nOperator keys that read back to host on mps and are allowed anyway."},
    {"_shim_cuda_host_readback_ops", f_readback_ops, METH_NOARGS,
     "_shim_cuda_host_readback_ops()\n--\n\nThe operator keys refused on cuda because their kernels read the tensor "
     "back to host memory."},
    {"_shim_cuda_classify_refusal", TORCH_C_KW(f_classify), METH_VARARGS | METH_KEYWORDS,
     "_shim_cuda_classify_refusal(detail)\n--\n\nThe refusal class of a CUDA failure text."},
    {"_shim_cuda_refusal_reasons", f_refusal_reasons, METH_NOARGS,
     "_shim_cuda_refusal_reasons()\n--\n\nThe CUDA refusal classes."},
    {"_cuda_probe", TORCH_C_KW(f_cuda_probe), METH_VARARGS | METH_KEYWORDS,
     "_cuda_probe(index=0)\n--\n\nWhether a CUDA device resolves, and why not."},
    {"_cuda_counters", TORCH_C_KW(f_cuda_counters), METH_VARARGS | METH_KEYWORDS,
     "_cuda_counters(index=0)\n--\n\nThe process-wide CUDA resolution and dispatch counters."},
    {"_mps_probe", TORCH_C_KW(f_mps_probe), METH_VARARGS | METH_KEYWORDS,
     "_mps_probe(index=0)\n--\n\nWhether a Metal device resolves, and why not."},
    {"_mps_recommendedMaxMemory", f_recommended_max_memory, METH_NOARGS,
     "_mps_recommendedMaxMemory()\n--\n\nThe Metal device's recommended maximum working-set size in bytes."},
    {"_mps_driverAllocatedMemory", f_driver_allocated_memory, METH_NOARGS,
     "_mps_driverAllocatedMemory()\n--\n\nBytes the Metal driver has allocated for this process."},
    {"_mps_currentAllocatedMemory", f_current_allocated_memory, METH_NOARGS,
     "_mps_currentAllocatedMemory()\n--\n\nBytes of Metal buffers held by live storages or in-flight commands."},
    {"_metal_counters", f_metal_counters, METH_NOARGS,
     "_metal_counters()\n--\n\nThe Metal backend's kernel-launch and host-crossing counters."},
    {"_shim_mps_storage_elements", TORCH_C_KW(f_mps_storage_elements), METH_VARARGS | METH_KEYWORDS,
     "_shim_mps_storage_elements(t)\n--\n\nThe elements of the storage behind dense mps tensor t."},
};

}  // namespace

void register_functions(PyObject* module) {
  for (PyMethodDef& def : kFunctions) module_add(module, def.ml_name, make_function(&def, module));
}

}  // namespace torch_c::device
