// Vulkan device functions (not built yet: each refuses by name).
#include <iterator>

#include "unbuilt.hpp"

namespace torch_c::vulkan {
namespace {
// Registers five names on a Python module through one shared helper, which gets the entry table,
// an equally long method table and their length.
const unbuilt::Entry kEntries[] = {
    {"_vulkan_probe", "_vulkan_probe(*args, **kwargs)\n--\n\n"},
    {"_vulkan_storage", "_vulkan_storage(*args, **kwargs)\n--\n\n"},
    {"_vulkan_ops", "_vulkan_ops(*args, **kwargs)\n--\n\n"},
    {"_vulkan_counters", "_vulkan_counters(*args, **kwargs)\n--\n\n"},
    {"_vulkan_loader_candidates", "_vulkan_loader_candidates(*args, **kwargs)\n--\n\n"},
};
// CPython function objects keep pointers to their PyMethodDef, so this table has static storage.
PyMethodDef kDefs[std::size(kEntries)];
}  // namespace

void register_module(PyObject* module) { unbuilt::add_functions(module, kDefs, kEntries, std::size(kEntries)); }

}  // namespace torch_c::vulkan
