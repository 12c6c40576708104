// Result dtypes of operators with several operands, value-fits-dtype checks
// for scalars, the in-place cast rule, and upstream's four spellings of each
// dtype in messages.
#pragma once
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aten/dispatch/promotion_rules.hpp"

namespace torch_c::aten {

// --- Checks that raise Python exceptions ---

// The result dtype of two tensor operands (their torch dtype tags).
Tag promote_operands(std::string_view op, PyObject* a, PyObject* b);
// The result dtype of a non-empty list of tensor objects.
Tag promote_list(std::string_view op, const std::vector<PyObject*>& tensors);

// The result dtype of two tags; refuses float8 mixing and pairs without a rule.
Tag promote_tags(std::string_view op, Tag a, Tag b);
// The result dtype of a non-empty list of tags.
Tag promote_tag_list(std::string_view op, const std::vector<Tag>& tags);
// Raises the float8 RuntimeError when one of two different tags is float8_e4m3fn.
void float8_promotion_refusal(Tag a, Tag b);
// Raises upstream's RuntimeError for two different tags, one of them uint16,
// uint32 or uint64, that promote to no floating dtype (`a` named first).
void unsigned_promotion_refusal(Tag a, Tag b);
// RuntimeError "value cannot be converted to type {} without overflow".
[[noreturn]] void conversion_overflow(Tag target);
// Raises conversion_overflow when the
// Python number does not fit `target` (a complex one fits a real dtype only
// with a zero imaginary part; bool takes any).
void checked_convert(PyObject* value, bool is_int, Tag target, bool skip_reduced);
// A Python complex fill value, checked by checked_convert, as the real number
// a real-dtype fill stores: its real part; a purely imaginary value (only a
// bool target takes one) as 1.
double complex_fill_real(PyObject* value);
void inplace_cast_check(Tag result, Tag receiver);
Tag require_same_dtype(std::string_view op, Tag a, Tag b);

}  // namespace torch_c::aten
