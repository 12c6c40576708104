// Runs the native tests inside one embedded interpreter, with the module's
// dtype, device and info registrations applied to a scratch module.
#include <Python.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "objects/device.hpp"
#include "objects/dtype.hpp"
#include "python/info.hpp"
#include "native_env.hpp"
#include "objects/storage.hpp"
#include "tensor/tensor.hpp"

namespace native_env {
// Null until main creates the module, so nothing that runs before main may use it.
PyObject* g_module = nullptr;
std::string g_interned_before_registration;
PyObject* module() { return g_module; }
}  // namespace native_env

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The 0 keeps a PYTHONHOME that is already set. This has to precede Py_Initialize, which reads
  // the variable.
  setenv("PYTHONHOME", TORCH_C_TEST_PYTHON_HOME, 0);
  Py_Initialize();
  // Has to run before the dtype registration; afterwards interned would succeed and leave this
  // string empty.
  native_env::g_interned_before_registration =
      native_env::error_of([] { torch_c::dtype::interned(torch_c::dtype::TorchDType::Float32); });
  native_env::g_module = PyModule_New("torch._C");
  try {
    torch_c::dtype::register_module(native_env::g_module);
    torch_c::device::register_module(native_env::g_module);
    torch_c::info::register_module(native_env::g_module);
    torch_c::tensor::register_module(native_env::g_module);
    torch_c::storage::register_module(native_env::g_module);
  } catch (...) {
    // Turns the C++ exception into a Python error so that PyErr_Print can show it. No test runs on
    // a half-registered module.
    torch_c::set_python_error_from_current_exception();
    PyErr_Print();
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  // Released only after the tests, which use the module without holding a reference.
  Py_XDECREF(native_env::g_module);
  return rc;
}
