/*
 * Holds one process-wide switch and maps a dtype to the number new memory is filled with. Python
 * sets the switch through the function register_uninit_fill adds to the module, and
 * uninit_fill_value reads it afresh on each call.
 */
#include "aten/factories/uninit_fill.hpp"

#include <atomic>
#include <cstdint>
#include <limits>

#include "python/py.hpp"

namespace torch_c::aten {
namespace {

// Relaxed order is enough, since no other data is published through this flag.
std::atomic<bool> g_fill{false};

PyObject* set_uninit_fill_fn(PyObject*, PyObject* flag) {
  return guarded([&] {
    const int on = PyObject_IsTrue(flag);
    // A failed truth test returns -1 with the Python error set; throwing here leaves the switch
    // unchanged.
    if (on < 0) throw PyErrSet{};
    g_fill.store(on != 0, std::memory_order_relaxed);
    return PyRef::borrow(Py_None);
  });
}

PyMethodDef kSetUninitFill = {
    "_shim_set_uninit_fill", set_uninit_fill_fn, METH_O,
    "_shim_set_uninit_fill(flag)\n--\n\nWhether the empty factories fill new memory (deterministic mode)."};

}  // namespace

std::optional<FillNumber> uninit_fill_value(Tag dtype) {
  if (!g_fill.load(std::memory_order_relaxed)) return std::nullopt;
  switch (dtype) {
    case tag::kBool: return FillNumber{int64_t{1}};
    case tag::kUInt8: return FillNumber{int64_t{std::numeric_limits<uint8_t>::max()}};
    case tag::kUInt16: return FillNumber{int64_t{std::numeric_limits<uint16_t>::max()}};
    // Widened to int64_t, the maximum stays positive: 4294967295, not -1.
    case tag::kUInt32: return FillNumber{int64_t{std::numeric_limits<uint32_t>::max()}};
    case tag::kInt8: return FillNumber{int64_t{std::numeric_limits<int8_t>::max()}};
    case tag::kInt16: return FillNumber{int64_t{std::numeric_limits<int16_t>::max()}};
    case tag::kInt32: return FillNumber{int64_t{std::numeric_limits<int32_t>::max()}};
    case tag::kInt64: return FillNumber{std::numeric_limits<int64_t>::max()};
    default: break;
  }
  if (is_float_kind(dtype) || is_complex(dtype)) return FillNumber{std::numeric_limits<double>::quiet_NaN()};
  // Any dtype not matched above gets no fill even with the switch on.
  return std::nullopt;
}

void register_uninit_fill(PyObject* module) {
  module_add(module, "_shim_set_uninit_fill", make_function(&kSetUninitFill, module));
}

}  // namespace torch_c::aten
