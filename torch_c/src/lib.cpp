// The module initialiser: the fixed start-up sequence of torch._C.
#include <cstdlib>
#include <cstring>
#include <string>

#include "tensor/construct.hpp"
#include "objects/device.hpp"
#include "objects/dtype.hpp"
#include "aten/dispatch/module.hpp"
#include "aten/linalg/attention_reference.hpp"
#include "python/info.hpp"
#include "python/py.hpp"
#include "python/resources.hpp"
#include "objects/storage.hpp"
#include "tensor/tensor.hpp"

#ifndef TORCH_C_TARGET_TRIPLE
// Fallback for a build that passes no triple; _shim_target() then answers "unknown".
#define TORCH_C_TARGET_TRIPLE "unknown"
#endif

namespace torch_c {
namespace capture { void register_module(PyObject* module); }
namespace tape { void register_module(PyObject* module); }
namespace rng { void register_module(PyObject* module); }
namespace quant { void register_module(PyObject* module); }
namespace vulkan { void register_module(PyObject* module); }
namespace threads { void register_module(PyObject* module); }

namespace {

// Step 1: TAMSEL_SDPA_REFERENCE; only "" and "0" mean off.
void read_sdpa_reference_env() {
  const char* v = std::getenv("TAMSEL_SDPA_REFERENCE");
  // An unset variable leaves the flag as it is, while a variable set to the empty string switches
  // it off.
  if (!v) return;
  // The decoded string serves only as a validity test; the comparison below works on the raw
  // bytes. Clearing the error on failure matters, because a pending exception would otherwise leak
  // into the rest of module start-up.
  PyRef decoded = PyRef::steal(PyUnicode_DecodeUTF8(v, static_cast<Py_ssize_t>(std::strlen(v)), "strict"));
  if (!decoded) {  // not valid text: leave the flag as it is
    PyErr_Clear();
    return;
  }
  // The match is on the whole text, so "0" and "" give false while "00", "false" and "1" all give
  // true.
  torch_c::attention::REFERENCE.store(v[0] != '\0' && std::strcmp(v, "0") != 0);
}

using Registration = void (*)(PyObject* module);

// Step 2: native registrations, in this fixed order.
const Registration kRegistrations[] = {
    dtype::register_module,    // 1
    device::register_module,   // 2
    info::register_module,     // 3
    tensor::register_module,   // 4
    aten::register_module,     // 5
    capture::register_module,  // 6
    tape::register_module,     // 7
    rng::register_module,      // 8
    storage::register_module,  // 9
    quant::register_module,    // 10
    vulkan::register_module,   // 11
    threads::register_module,  // 12
};

PyObject* shim_target(PyObject*, PyObject*) {
  return guarded([] { return py_str(TORCH_C_TARGET_TRIPLE); });
}

// Called with nothing or None it reports the flag and changes nothing. Called with a bool it sets
// the flag and returns the previous value, which a caller can pass back later to restore it.
PyObject* shim_sdpa_reference(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kw[] = {"enabled", nullptr};
    PyObject* enabled = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:_shim_sdpa_reference", const_cast<char**>(kw), &enabled))
      throw PyErrSet{};
    if (enabled == Py_None) return py_bool(torch_c::attention::REFERENCE.load());
    bool value;
    // Real bools are settled by identity with Py_True. Anything else has to be a numpy bool by
    // type name, so a plain integer such as 1 raises TypeError and is not taken for its truth
    // value.
    if (PyBool_Check(enabled)) {
      value = enabled == Py_True;
    } else {
      // numpy.bool_ is accepted as well.
      const std::optional<std::string> np = numpy_type_name(enabled);
      const bool np_bool = np && (*np == "bool_" || *np == "bool");
      if (!np_bool) raise(PyExc_TypeError, "_shim_sdpa_reference(): argument 'enabled' must be bool");
      // A negative result means the truth test itself raised, and that Python error is passed on.
      int t = PyObject_IsTrue(enabled);
      if (t < 0) throw PyErrSet{};
      value = t != 0;
    }
    return py_bool(torch_c::attention::REFERENCE.exchange(value));
  });
}

PyMethodDef kShimTarget = {"_shim_target", shim_target, METH_NOARGS,
                           "_shim_target()\n--\n\nThe target triple this module was built for."};
// The function takes three parameters, unlike a plain PyCFunction, so the pointer is cast by way
// of void (*)(). METH_KEYWORDS makes CPython call it with the third one, and the flags must stay
// in step with the signature.
PyMethodDef kShimSdpaReference = {
    "_shim_sdpa_reference", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(shim_sdpa_reference)),
    METH_VARARGS | METH_KEYWORDS,
    "_shim_sdpa_reference(enabled=None)\n--\n\nReads or switches the reference attention kernel flag."};

// The code object the build compiled from the embedded bootstrap source
// (magic number + marshalled code), when this interpreter would compile the
// same: equal bytecode magic number and no -O. Null otherwise, and on any
// failure to load it, so that the caller compiles the source instead.
PyRef precompiled_bootstrap() {
  const Resource* r = find_resource("torch_c_bootstrap.code");
  constexpr Py_ssize_t kMagic = 4;
  // The resource must be longer than its 4-byte magic number; with exactly 4 bytes there would be
  // no code left to unmarshal.
  if (!r || static_cast<Py_ssize_t>(r->size) <= kMagic) return PyRef();
  // Returns null with the Python error still set when the import or the lookup fails. The steps
  // below test for null and pass it along, so the single PyErr_Clear at the end covers them.
  auto attr = [](const char* module, const char* name) {
    PyRef m = PyRef::steal(PyImport_ImportModule(module));
    return m ? PyRef::steal(PyObject_GetAttrString(m.get(), name)) : PyRef();
  };
  PyRef flags = attr("sys", "flags");
  PyRef optimize = flags ? PyRef::steal(PyObject_GetAttrString(flags.get(), "optimize")) : PyRef();
  PyRef magic = attr("importlib.util", "MAGIC_NUMBER");
  // The size test comes before memcmp, so exactly 4 bytes are compared on both sides. Marshalled
  // code is tied to the bytecode format, so a different magic number must lead to compiling the
  // source.
  const bool usable = optimize && PyLong_Check(optimize.get()) && PyLong_AsLong(optimize.get()) == 0 && magic &&
                      PyBytes_Check(magic.get()) && PyBytes_Size(magic.get()) == kMagic &&
                      std::memcmp(PyBytes_AsString(magic.get()), r->data, kMagic) == 0;
  PyRef loads = usable ? attr("marshal", "loads") : PyRef();
  // The view reads the embedded bytes in place, starting after the magic number: a 1000-byte
  // resource gives a view of 996 bytes.
  PyRef bytes = loads ? PyRef::steal(PyMemoryView_FromMemory(const_cast<char*>(r->data + kMagic),
                                                            static_cast<Py_ssize_t>(r->size) - kMagic, PyBUF_READ))
                      : PyRef();
  PyRef code = bytes ? PyRef::steal(PyObject_CallFunctionObjArgs(loads.get(), bytes.get(), nullptr)) : PyRef();
  if (!code) PyErr_Clear();
  return code;
}

// Step 4: compile and run the embedded bootstrap, then call its install().
void run_bootstrap(PyObject* module) {
  const Resource* src = find_resource("torch_c_bootstrap.py");
  if (!src) raise(PyExc_ImportError, "torch._C shim: the bootstrap source is not embedded");
  // The resource is a pointer and a size, while Py_CompileString needs a terminated C string,
  // hence the copy. An inner null byte would cut the source short there, so it is refused first,
  // even when precompiled code ends up being used.
  std::string text(src->data, src->size);
  if (text.find('\0') != std::string::npos) raise(PyExc_ValueError, "source code string cannot contain null bytes");
  PyRef code = precompiled_bootstrap();
  if (!code) code = PyRef::checked(Py_CompileString(text.c_str(), "torch_c_bootstrap.py", Py_file_input));
  // This runs the code as a module and enters it in sys.modules under the given name.
  PyRef boot = PyRef::checked(PyImport_ExecCodeModule("_torch_c_bootstrap", code.get()));
  PyRef install = PyRef::checked(PyObject_GetAttrString(boot.get(), "install"));
  // An absent table becomes the text of an empty JSON object, so install() still receives a string
  // in that position.
  auto text_of = [](const char* name) {
    const Resource* r = find_resource(name);
    return r ? py_str(std::string(r->data, r->size)) : py_str("{}");
  };
  PyRef surface = text_of("surface.json");
  PyRef overloads = text_of("overloads.json");
  PyRef methods = text_of("methods.json");
  PyRef r = PyRef::checked(PyObject_CallFunctionObjArgs(install.get(), module, surface.get(), overloads.get(),
                                                        methods.get(), nullptr));
}

// The interpreter that first ran exec_module; -1 before that.
int64_t g_home_interpreter = -1;

int exec_module(PyObject* module) {
  return guarded_int([&] {
    if (!PyModule_Check(module)) raise(PyExc_TypeError, "torch._C: module object expected");
    const int64_t here = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (here < 0) throw PyErrSet{};
    // The first run passes because the stored id is -1. Later runs pass only from the same
    // interpreter: with 0 stored, a call from interpreter 1 raises ImportError.
    if (g_home_interpreter >= 0 && g_home_interpreter != here)
      raise(PyExc_ImportError, "module torch._C does not support loading in subinterpreters");
    // The id is stored before any registration, so it stays bound to this interpreter even if a
    // later step throws.
    g_home_interpreter = here;
    read_sdpa_reference_env();
    for (Registration reg : kRegistrations)
      if (reg) reg(module);
    construct::add_module_functions(module);  // _tensor_from_flat, _tensor_new_from_data, _frombuffer, _asarray
    module_add(module, "_shim_target", make_function(&kShimTarget, module));
    module_add(module, "_shim_sdpa_reference", make_function(&kShimSdpaReference, module));
    // The bootstrap comes last, so that install() receives a module that already holds the native
    // types and functions.
    run_bootstrap(module);
    return 0;
  });
}

// The module's types and caches are process-wide: a second interpreter that
// ran exec_module would replace them under the first one's objects, so the
// module loads in the main interpreter only.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The size of 0 declares no per-module state, and a non-negative size is what multi-phase
// initialisation requires.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_C", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace torch_c

// Returning the definition instead of a finished module selects multi-phase initialisation: the
// import system creates the module and then runs exec_module through its slot. The name must be
// PyInit_ followed by the module name, _C.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__C(void) {
  return PyModuleDef_Init(&torch_c::kModuleDef);
}
