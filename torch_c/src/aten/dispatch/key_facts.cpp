#include "aten/dispatch/key_facts.hpp"

#include <array>
#include <cstdint>

#include "aten/dispatch/op_table.hpp"

namespace torch_c::aten {
namespace {

// A direct-mapped cache keyed by the string object's address. Each slot keeps
// a strong reference to its key, so an address in the cache always names the
// string it was filled from.
struct FactsSlot {
  PyObject* key = nullptr;
  KeyFacts facts;
};
constexpr std::size_t kSlots = 1024;
std::array<FactsSlot, kSlots> g_slots;

std::size_t slot_of(PyObject* key) {
  auto p = reinterpret_cast<std::uintptr_t>(key);
  return static_cast<std::size_t>((p >> 4) ^ (p >> 14)) & (kSlots - 1);
}

}  // namespace

KeyFacts key_facts(std::string_view key) {
  int entry = op_key_index(key);
  return {key, entry < 0 ? nullptr : op_rows()[static_cast<std::size_t>(entry)], entry};
}

KeyFacts key_facts(PyObject* key) {
  FactsSlot& s = g_slots[slot_of(key)];
  if (s.key == key) return s.facts;
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &n);
  if (!text) throw PyErrSet{};
  KeyFacts facts = key_facts(std::string_view(text, static_cast<std::size_t>(n)));
  // Only exact strings are remembered: their text cannot change.
  if (PyUnicode_CheckExact(key)) {
    PyObject* old = s.key;
    Py_INCREF(key);
    s.key = key;
    s.facts = facts;
    Py_XDECREF(old);
  }
  return facts;
}

}  // namespace torch_c::aten
