// Reduced-precision conversions and arithmetic.
//
// Operators keep bfloat16 and float16 tensors in their own storage type but
// compute on them in float32, rounding each result back exactly once. The
// conversions here are these kernels' own: widening is exact (a signalling NaN
// becomes quiet), narrowing rounds to nearest, ties to even, in one step.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ondrel/tensor.hpp"

namespace ondrel::reduced {

// Scalar definitions (bit patterns in and out).
uint32_t widen_bf16(uint16_t b);
uint32_t widen_f16(uint16_t h);
uint16_t narrow_bf16(uint32_t f);
uint16_t narrow_f16(uint32_t f);

// Contiguous runs between float16 and float32. With `hardware` set and the
// processor able to, the conversion instructions run eight elements per step;
// otherwise the scalar definitions above. Both give identical results.
bool f16_hardware();
void widen_f16_run(const uint16_t* src, float* dst, std::size_t n, bool hardware = f16_hardware());
void narrow_f16_run(const float* src, uint16_t* dst, std::size_t n, bool hardware = f16_hardware());

// Contiguous runs between bfloat16 and float32, vectorised; the same results
// as the scalar definitions.
void widen_bf16_run(const uint16_t* src, float* dst, std::size_t n);
void narrow_bf16_run(const float* src, uint16_t* dst, std::size_t n);

// Arithmetic codes of the fused operator; codes above 2 divide.
enum : uint8_t { kAdd = 0, kSub = 1, kMul = 2, kDiv = 3 };

// The CPU forwards of the three kernels ("torch_c_widen", "torch_c_narrow",
// "torch_c_fused_opmath"): a new storage and its shape, or an engine error.
ondrel::Result<std::pair<ondrel::CpuStorage, ondrel::Shape>> widen_cpu(const ondrel::CpuStorage& s,
                                                                        const ondrel::Layout& l);
ondrel::Result<std::pair<ondrel::CpuStorage, ondrel::Shape>> narrow_cpu(const ondrel::CpuStorage& s,
                                                                         const ondrel::Layout& l, ondrel::DType target);
ondrel::Result<std::pair<ondrel::CpuStorage, ondrel::Shape>> fused_cpu(uint8_t code, const ondrel::CpuStorage& a,
                                                                        const ondrel::Layout& la,
                                                                        const ondrel::CpuStorage& b,
                                                                        const ondrel::Layout& lb);

// A float32 function of contiguous runs (input, output, length) whose result
// per element does not depend on the run around it.
using F32Run = void (*)(const float*, float*, std::size_t);

// f over a contiguous bfloat16/float16 storage, computed in float32 block by
// block and rounded once to the storage's type.
ondrel::Result<std::pair<ondrel::CpuStorage, ondrel::Shape>> map_through_f32_cpu(const ondrel::CpuStorage& s,
                                                                                  const ondrel::Layout& l, F32Run f);

// Element-type conversion used by the module instead of the tensor's plain
// conversion: contiguous CPU bf16/f16 <-> f32 through the kernels above,
// f8e4m3 -> f64 through f32, everything else through the engine.
ondrel::Result<ondrel::Tensor> to_dtype(const ondrel::Tensor& t, ondrel::DType target);

// a (op) b for two bf16 or two f16 CPU tensors, computed in f32 and rounded
// once; none when the fused path does not apply (the caller takes its
// ordinary path).
std::optional<ondrel::Result<ondrel::Tensor>> fused_arith(uint8_t code, const ondrel::Tensor& a,
                                                          const ondrel::Tensor& b, ondrel::DType reduced);


// f over a contiguous bfloat16 or float16 CPU tensor, in float32 and rounded
// once to the tensor's type (the same bits as widening the tensor, f over
// it, narrowing the result); none for other tensors.
std::optional<ondrel::Result<ondrel::Tensor>> map_through_f32(const ondrel::Tensor& t, F32Run f);

// Every element of a contiguous bfloat16 or float16 CPU tensor with the
// float32 scalar c -- c + x, x - c, c * x or x / c by the arithmetic code --
// computed in float32 and rounded once; none for other tensors or a NaN c.
std::optional<ondrel::Result<ondrel::Tensor>> scalar_arith(uint8_t code, const ondrel::Tensor& t, float c);
}  // namespace ondrel::reduced
