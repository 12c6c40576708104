// What the dispatcher needs to know about an operator key before it runs the
// call: the key's text, its row and its place in the match.
// Keys that arrive as Python strings are remembered by object identity, so a
// call made with the same string object again (the fast path's constants,
// the methods' keys) skips the searches.
#pragma once
#include <Python.h>

#include <string_view>

#include "aten/dispatch/dispatch.hpp"
#include "aten/dispatch/op_table.hpp"

namespace torch_c::aten {

struct KeyFacts {
  std::string_view text;            // the key; owned by the caller's string
  const OpRow* row = nullptr;       // its row, if any
  int entry = -1;                   // its index in op_rows(), or -1
};

// The facts of a key given as text (searched every time).
KeyFacts key_facts(std::string_view key);
// The facts of a key given as a Python `str`; the text stays valid while the
// caller holds `key`. Raises when the string cannot be read as UTF-8.
KeyFacts key_facts(PyObject* key);

}  // namespace torch_c::aten
