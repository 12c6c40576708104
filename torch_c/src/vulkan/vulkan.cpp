// The Vulkan backend's module functions: what the device is, which operators
// it serves, how much work it did and where its loader is looked for.
#include <iterator>

#include "tensor/tensor.hpp"
#include "vulkan/vk_tensors.hpp"
#include "vulkan/vk_errors.hpp"
#include "vulkan/vk_ops.hpp"
#include "vulkan/vk_router.hpp"

namespace torch_c::vulkan {
namespace {

// The dict takes its own reference to each value, so the PyRefs in the list can release theirs as
// usual. On failure Python's error is already set, and PyErrSet only unwinds to the guard.
PyRef dict_of(std::initializer_list<std::pair<const char*, PyRef>> items) {
  PyRef d = PyRef::checked(PyDict_New());
  for (const auto& [k, v] : items)
    if (PyDict_SetItemString(d.get(), k, v.get()) < 0) throw PyErrSet{};
  return d;
}

// py_str makes a temporary that lives until the append finishes; the list keeps its own reference.
PyRef list_of(const std::vector<std::string>& items) {
  PyRef l = PyRef::checked(PyList_New(0));
  for (const auto& s : items)
    if (PyList_Append(l.get(), py_str(s).get()) < 0) throw PyErrSet{};
  return l;
}

PyRef none() { return PyRef::borrow(Py_None); }

// A failed context is held as an error string instead of being thrown, which is how a missing
// device becomes an ordinary result.
PyObject* probe(PyObject*, PyObject*) {
  return guarded([] {
    const auto& c = context();
    if (const auto* e = std::get_if<std::string>(&c)) {
      // Both branches return the same keys, so a caller can read any of them without checking
      // "available" first. "index_max" is 2147483647, or 2^31 - 1, in either case, and exactly one
      // of "device" and "error" is None.
      return dict_of({{"available", py_bool(false)}, {"device", none()}, {"type", none()}, {"queue_family", none()},
                      {"loader", none()}, {"shader_int64", none()}, {"shader_int16", none()},
                      {"shader_float64", none()}, {"khr_8bit_storage", none()}, {"khr_16bit_storage", none()},
                      {"index_max", py_int(2147483647)}, {"error", py_str(*e)}});
    }
    const VkContext& v = std::get<VkContext>(c);
    return dict_of({{"available", py_bool(true)}, {"device", py_str(v.device_name)}, {"type", py_str(v.device_type)},
                    {"queue_family", py_int(v.queue_family)}, {"loader", py_str(v.loader)},
                    {"shader_int64", py_bool(v.shader_int64)}, {"shader_int16", py_bool(v.shader_int16)},
                    {"shader_float64", py_bool(v.shader_float64)}, {"khr_8bit_storage", py_bool(v.khr_8bit_storage)},
                    {"khr_16bit_storage", py_bool(v.khr_16bit_storage)}, {"index_max", py_int(2147483647)},
                    {"error", none()}});
  });
}

PyObject* ops(PyObject*, PyObject*) { return guarded([] { return list_of(vulkan_ops()); }); }

// Each counter is loaded separately, so the three numbers are not one snapshot if another thread
// is dispatching meanwhile.
PyObject* counters_fn(PyObject*, PyObject*) {
  return guarded([] {
    Counters& c = counters();
    return dict_of({{"shader_dispatches", py_int(static_cast<long long>(c.shader_dispatches.load()))},
                    {"host_uploads", py_int(static_cast<long long>(c.host_uploads.load()))},
                    {"host_downloads", py_int(static_cast<long long>(c.host_downloads.load()))}});
  });
}

// Does not ask for the context itself, so the names can be listed whether or not a device exists.
PyObject* loaders(PyObject*, PyObject*) { return guarded([] { return list_of(loader_candidates()); }); }

// Python function objects keep a pointer to their PyMethodDef, so these definitions need static
// lifetime. The text before "--" in the docstring is what Python exposes as the signature.
PyMethodDef kProbe = {"_vulkan_probe", probe, METH_NOARGS,
                      "_vulkan_probe()\n--\n\nDescribes the Vulkan device of this process (building the context on "
                      "first use): lets a test skip by name, saying which driver was missing or which GPU it ran on. "
                      "Never raises for a missing or broken device; the failure is under \"error\"."};
PyObject* storage(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    // The keyword list must end in a null pointer. The const_cast only fits the parser's older
    // non-const signature.
    static const char* names[] = {"t", nullptr};
    PyObject* t = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_vulkan_storage", const_cast<char**>(names), &t))
      throw PyErrSet{};
    auto base = tensor::try_borrow(t);
    if (!base) raise(PyExc_TypeError, "_vulkan_storage: expected a torch._C.TensorBase");
    VkTensor v = vk_tensor(**base, "_vulkan_storage");
    // The same arithmetic as require_exclusive: a lone tensor gives 2 - 1 = 1. Any further
    // VkTensor held in this function would have to be subtracted too.
    long shares = v.buffer.use_count() - 1;  // without the local copy
    PyRef shape = PyRef::checked(PyList_New(0));
    for (auto d : v.shape)
      if (PyList_Append(shape.get(), py_int(static_cast<long long>(d)).get()) < 0) throw PyErrSet{};
    // The id is the address of the host-side buffer object. It identifies a buffer only while that
    // buffer lives, since a later one may reuse the address. "view_copy" says that a source is
    // recorded, not that the source is still alive.
    return dict_of({{"id", py_int(static_cast<long long>(reinterpret_cast<uintptr_t>(v.buffer.get())))},
                    {"shares", py_int(shares)}, {"exclusive", py_bool(shares == 1)}, {"shape", shape},
                    {"view_copy", py_bool(v.buffer->source.has_value())}});
  });
}
// The function takes three arguments while PyCFunction declares two, hence the cast through a
// generic function pointer. METH_KEYWORDS makes the interpreter call it with all three, so the
// flags and the real signature must stay in step.
PyMethodDef kStorage = {"_vulkan_storage", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(storage)),
                        METH_VARARGS | METH_KEYWORDS,
                        "_vulkan_storage(t)\n--\n\nThe device buffer behind vulkan tensor t: its identity, how many "
                        "tensors share it, whether t holds it alone, t's shape, and whether the buffer is a view "
                        "materialised from another tensor (view_copy). Two vulkan tensors overlap exactly "
                        "when they share a buffer, and a share count of 1 proves no other tensor can observe a write, "
                        "which is why the in-place operators refuse on shared buffers; public so a test can build the "
                        "shared case and check that refusal."};
PyMethodDef kOps = {"_vulkan_ops", ops, METH_NOARGS,
                    "_vulkan_ops()\n--\n\nThe operator keys the vulkan device serves, in the order its refusal "
                    "names them: lets a test pick an operator that is not served and check the refusal."};
PyMethodDef kCounters = {"_vulkan_counters", counters_fn, METH_NOARGS,
                         "_vulkan_counters()\n--\n\nThe process-wide counts of kernel dispatches, host uploads and "
                         "host downloads: whether the device did the work, read as the change across one call."};
PyMethodDef kLoaders = {"_vulkan_loader_candidates", loaders, METH_NOARGS,
                        "_vulkan_loader_candidates()\n--\n\nThe Vulkan loader file names tried, in order: lets a "
                        "test check that a loader placed at one of them is found."};

}  // namespace

// The hooks are installed before any function is added, so if that step throws the module gains
// none of these names. A new function needs both a static definition above and a line here.
void register_module(PyObject* module) {
  install_hooks();
  module_add(module, kProbe.ml_name, make_function(&kProbe, module));
  module_add(module, kStorage.ml_name, make_function(&kStorage, module));
  module_add(module, kOps.ml_name, make_function(&kOps, module));
  module_add(module, kCounters.ml_name, make_function(&kCounters, module));
  module_add(module, kLoaders.ml_name, make_function(&kLoaders, module));
}

}  // namespace torch_c::vulkan
