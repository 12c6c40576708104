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

#include "aten/dtype_tags.hpp"

namespace torch_c::aten {

// --- Pure rules (no Python) ---

// The promoted tag of two tags, or tag::kNoRule. Symmetric.
Tag promote_types(Tag a, Tag b);

// The torch name ("float32"), upstream's ScalarType name ("Float"), its legacy
// tensor type name ("torch.FloatTensor") and its element type name ("float").
const char* torch_name(Tag t);
const char* scalar_type_name(Tag t);
const char* legacy_tensor_type_name(Tag t);
const char* c10_name(Tag t);

// The message of the float8 promotion refusal for two different tags, or
// nothing when neither is float8_e4m3fn.
std::optional<std::string> float8_promotion_message(Tag a, Tag b);

// Whether an integer / a double fits the target dtype (upstream's overflow
// rule for scalars stored into a tensor). Targets without a rule always fit.
bool int_fits(int64_t v, Tag target);
bool double_fits(double v, Tag target);
// Whether `target` is left unchecked (bool always; the reduced-precision
// floats when `skip_reduced` is set).
bool convert_unchecked(Tag target, bool skip_reduced);

// Whether a result of dtype `result` may be written into a `receiver` tensor.
bool inplace_cast_ok(Tag result, Tag receiver);

// --- Checks that raise Python exceptions ---

// The result dtype of two tags; refuses float8 mixing and pairs without a rule.
Tag promote_tags(std::string_view op, Tag a, Tag b);
// The result dtype of a non-empty list of tags.
Tag promote_tag_list(std::string_view op, const std::vector<Tag>& tags);
// Raises the float8 RuntimeError when one of two different tags is float8_e4m3fn.
void float8_promotion_refusal(Tag a, Tag b);
// Raises "value cannot be converted to type {} without overflow" when the
// Python number does not fit `target`.
void checked_convert(PyObject* value, bool is_int, Tag target, bool skip_reduced);
void inplace_cast_check(Tag result, Tag receiver);
Tag require_same_dtype(std::string_view op, Tag a, Tag b);

}  // namespace torch_c::aten
