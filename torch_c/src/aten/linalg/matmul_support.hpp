// The machinery shared by every matrix-product operator: the element type a
// product computes in, operand conversion that keeps a transposed layout,
// the refusals made before any work, the exact host product of integer
// operands, and the engine product with one retry on contiguous copies when
// the engine refuses the operands' strides.
#pragma once
#include <string_view>

#include "aten/dispatch/dtype_tags.hpp"
#include "aten/dispatch/handler_util.hpp"
#include "ondrel/device.hpp"
#include "ondrel/dtype.hpp"
#include "ondrel/error.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace torch_c::aten {

// F32 for BF16, F16 and F8E4M3 storage; the storage type otherwise.
ondrel::DType gemm_compute_type(ondrel::DType storage);
// The signed integer types whose products are computed exactly on the host
// (I8, I16, I32, I64, and U8, which wraps the same way).
bool is_exact_int_gemm(ondrel::DType t);

// The tensor in `target`; a transposed view of contiguous data stays a
// transposed view of its converted contiguous data.
ondrel::Result<ondrel::Tensor> widen_gemm_operand(const ondrel::Tensor& t, ondrel::DType target);

// NotImplementedError "\"{kernel}\" not implemented for 'Bool'" for bool.
void reject_bool_gemm(std::string_view kernel, Tag dtype);
// NotImplementedError "\"{kernel}\" not implemented for '{name}'" for the
// unsigned dtypes wider than a byte, which have no product kernel.
void reject_unsigned_gemm(std::string_view kernel, Tag dtype);
// NotImplementedError for an exact-integer product of operands that do not
// live on the CPU: the host kernel would answer for a device that did not
// compute.
void reject_device_int_gemm(std::string_view op, Tag dtype, ondrel::DType storage, const ondrel::Device& device);

// The product of two operands of rank >= 2 with equal batch sizes.
ondrel::Result<ondrel::Tensor> gemm_multiply(const ondrel::Tensor& a, const ondrel::Tensor& b);

using GemmProduct = ondrel::Result<ondrel::Tensor> (*)(const ondrel::Tensor&, const ondrel::Tensor&);
// product(a, b), run once more on contiguous copies when the engine refuses
// the operands' strides.
ondrel::Result<ondrel::Tensor> gemm_with_layout_fallback(GemmProduct product, const ondrel::Tensor& a,
                                                         const ondrel::Tensor& b);
// Whether the error (under any number of backtrace wrappers) is the
// engine's refusal of a product's strides.
bool is_matmul_striding_refusal(const ondrel::Error& e);

// The product of two operands of rank >= 2 whose batch axes broadcast.
ondrel::Result<ondrel::Tensor> gemm_broadcast_multiply(const ondrel::Tensor& a, const ondrel::Tensor& b);
// The broadcast product of operands of which one has rank 5 or more, as
// one 3-D product; `prev` is returned for operands it does not apply to.
ondrel::Result<ondrel::Tensor> fold_batch_axes_matmul(const ondrel::Tensor& a, const ondrel::Tensor& b,
                                                      ondrel::Error prev);

}  // namespace torch_c::aten
