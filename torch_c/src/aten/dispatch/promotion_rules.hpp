// Dtype promotion rules and upstream's four spellings of each dtype: the
// pure side, free of Python.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "aten/dispatch/dtype_tags.hpp"

namespace torch_c::aten {

// --- Pure rules (no Python) ---

// The promoted tag of two tags, or tag::kNoRule. Symmetric.
Tag promote_types(Tag a, Tag b);

// The real dtype of a complex dtype's planes: complex32 -> float16,
// complex64 -> float32, complex128 -> float64.
Tag complex_partner(Tag t);
// The complex dtype whose planes are the floating dtype t (complex64 for
// the others).
Tag complex_of(Tag t);
// The promoted tag of two tags, complex ones included (upstream's rule:
// a complex dtype with a floating one takes the wider planes).
Tag promote_with_complex(Tag x, Tag y);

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

}  // namespace torch_c::aten
