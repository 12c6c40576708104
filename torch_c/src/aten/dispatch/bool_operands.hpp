// Bool operands whose bytes are not all 0 or 1 (a uint8 tensor viewed as
// bool): every operator that computes from values reads any nonzero byte as
// True, as upstream does.
#pragma once
#include <optional>
#include <string_view>
#include <utility>

#include "python/py.hpp"

namespace torch_c::aten {

struct OpRow;

// The call's positional and keyword arguments with each such bool operand
// replaced by a copy holding 0 and 1, or nothing when no operand needs it.
// Views, the byte-moving joins and an in-place receiver keep their bytes.
std::optional<std::pair<PyRef, PyRef>> with_plain_bool_operands(const OpRow& row, PyObject* args, PyObject* kwargs);

}  // namespace torch_c::aten
