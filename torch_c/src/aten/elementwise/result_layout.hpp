// The layout of an element-wise result: upstream lays out the result of an
// out-of-place element-wise operator after its operands (a transposed or
// channels-last operand gives a transposed or channels-last result), where
// the kernels here write row-major results.
#pragma once
#include <Python.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "aten/dispatch/key_facts.hpp"
#include "aten/dispatch/dtype_tags.hpp"
#include "aten/dispatch/scans.hpp"
#include "python/py.hpp"
#include "tensor/strides.hpp"

namespace torch_c::aten {

// Runs the call of `key` on CPU or Metal operands. When the key's row says its result
// follows the element-wise layout rule and the rule gives a layout other than
// row-major, the call runs on the operands viewed in the result's dimension
// order (so the kernels' row-major result lies in that order) and the result
// is viewed back: the same values, upstream's strides.
PyRef call_in_operand_layout(const KeyFacts& key, PyObject* args, PyObject* kwargs, const OperandScan& scan);

// Whether a Python number stands among the call's operands where the row's
// layout rule counts it as a zero-dimensional operand: after the first
// argument, or bound by the name of an operand.
bool layout_number_operands(const OpRow& row, PyObject* args, PyObject* kwargs);
// The place of the first value operand among the tensor operands of `op`
// (a where's condition, which is not promoted, comes before them).
std::size_t first_value_operand(std::string_view op);

// A tensor operand as the rule reads it (a complex one's strides in complex
// elements).
struct StridedOperand {
  strides::Dims dims, stride;
  Tag tag;
  // Whether it takes part in the dtype promotion (a where's condition does not).
  bool value = true;
};

// How an operand steps over the result's dimensions: as an element-wise
// kernel reads it (strides::broadcast_stride), or as its broadcast view
// (strides::expand_stride), which upstream's meta results follow.
enum class Stretch { Operand, View };

// The strides of an element-wise result of `shape` over `operands` (in the
// order the operator reads them; none has more dimensions than the result).
// `numbers`: a Python number stood among the operands, which counts as a
// zero-dimensional one. With exactly two value operands, both with
// dimensions, each one not of the dtype they are computed in counts as its
// copy in that dtype, which keeps its memory format (upstream copies it so
// before the result is laid out): their promoted dtype, or with
// `float_operands` (true division) a floating one when that is integral or
// bool.
strides::Dims elementwise_result_stride(strides::DimsView shape, std::span<const StridedOperand> operands,
                                        bool numbers, Stretch stretch = Stretch::Operand,
                                        bool float_operands = false);

}  // namespace torch_c::aten
