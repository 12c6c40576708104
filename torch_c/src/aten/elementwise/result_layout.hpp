// The layout of an element-wise result: upstream lays out the result of an
// out-of-place element-wise operator after its operands (a transposed or
// channels-last operand gives a transposed or channels-last result), where
// the kernels here write row-major results.
#pragma once
#include <Python.h>

#include "aten/dispatch/key_facts.hpp"
#include "aten/dispatch/scans.hpp"
#include "python/py.hpp"

namespace torch_c::aten {

// Runs the call of `key` on CPU or Metal operands. When the key's row says its result
// follows the element-wise layout rule and the rule gives a layout other than
// row-major, the call runs on the operands viewed in the result's dimension
// order (so the kernels' row-major result lies in that order) and the result
// is viewed back: the same values, upstream's strides.
PyRef call_in_operand_layout(const KeyFacts& key, PyObject* args, PyObject* kwargs, const OperandScan& scan);

}  // namespace torch_c::aten
