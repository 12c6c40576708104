// The arithmetic core shared by the elementwise operators: result dtypes with
// the bool rules, the engine operation of each arithmetic code, scaling by
// alpha, the reduced-precision division by a scalar, and the write-back step
// of in-place operators.
#pragma once
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "aten/dispatch/dtype_tags.hpp"
#include "ondrel/tensor.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {

// Arithmetic codes: 0 add, 1 subtract, 2 multiply, 3 divide.
enum ArithCode : uint8_t { kArithAdd = 0, kArithSub = 1, kArithMul = 2, kArithDiv = 3 };

// Operand kinds as the result-dtype rule sees them.
enum OperandKind : uint8_t { kIntScalar = 0, kFloatScalar = 1, kTwoTensors = 2 };

// The result dtype of an arithmetic operation, or NotImplementedError for the
// bool cases this module refuses.
Tag arith_tag(std::string_view key, uint8_t code, Tag dtype, uint8_t kind);

// A subtraction with a bool operand (a tensor or a Python bool) is refused
// before anything else is checked, in two wordings: both operands bool, or one.
[[noreturn]] void refuse_bool_subtraction(bool both);

// The dtype two tensor operands compute in. A zero-dimensional operand next
// to one with dimensions counts only by its category (bool, integral,
// floating): it lifts the result to its own category when that is higher,
// and leaves it alone otherwise.
Tag operand_dtype(std::string_view op, const tensor::PyTensorBase& a, const tensor::PyTensorBase& b);
// The same for an in-place receiver: the promotion table without the float8
// refusal; kNoRule when it has no rule.
Tag inplace_operand_dtype(Tag receiver, bool receiver_zero_dim, Tag other, bool other_zero_dim);

// a + alpha * b (a - alpha * b to subtract) for float32 or float64 CPU
// operands in the storage type, one fused step per element as the sum with
// alpha computes it; none for other operands or an alpha out of range.
// `dense_pair`: the caller has found both operands CPU tensors of one shape,
// row-major, of the storage type.
std::optional<ondrel::Tensor> fused_alpha(std::string_view op, const ondrel::Tensor& a, const ondrel::Tensor& b,
                                          ondrel::DType storage, double alpha, bool subtract,
                                          bool dense_pair = false);

// The engine's broadcasting operation of the code.
ondrel::Tensor apply_arith(std::string_view label, uint8_t code, const ondrel::Tensor& lhs, const ondrel::Tensor& rhs);

// The value of a zero-dimensional tensor (as a float64); none for any other
// rank. Such an operand of a float16/bfloat16 product, quotient or division
// with a rounding mode takes part with its own value, as a Python scalar does.
std::optional<double> zero_dim_value(std::string_view label, const ondrel::Tensor& t);
// F32 for BF16 and F16, the storage type itself otherwise.
ondrel::DType working_type(ondrel::DType storage);

// The float32 value a number `v` takes in a float16/bfloat16 tensor's
// operation `code` with it (no alpha): a sum's or difference's number rounded
// to the storage type first, a product's or quotient's kept in float32.
float reduced_number_value(std::string_view op, uint8_t code, double v, ondrel::DType storage);

// The tensor (already in the working type) multiplied by alpha: by its float
// value for a float storage type, by its exact integer for an integral one.
ondrel::Tensor scale_by_alpha(std::string_view label, const ondrel::Tensor& t, ondrel::DType storage, double alpha,
                              int64_t integral_alpha);

// For a BF16 or F16 storage type: the (F32) tensor divided by the divisor's
// float32 value (a subnormal divisor kept). None for every other storage type.
std::optional<ondrel::Tensor> div_scalar_reduced_float(std::string_view label, const ondrel::Tensor& t,
                                                       ondrel::DType storage, double divisor);

// Stores the computed value into the receiver through its view; the overlap
// check is off only for the fill-like keys.
void write_back(std::string_view op, PyObject* receiver, const tensor::PyTensorBase& value);

// True division of `self` by a tensor or by a scalar `other`, under the
// caller's operator key.
PyRef true_division(std::string_view op, PyObject* args, PyObject* kwargs, bool tensor_form);

}  // namespace torch_c::aten
