// Contiguous vector addition with the vDSP calling convention:
// C[i*IC] = A[i*IA] + B[i*IB] for 0 <= i < N. A count of 0 writes nothing.
#pragma once
#include <cstdint>

extern "C" {

typedef long vDSP_Stride;
typedef unsigned long vDSP_Length;
static_assert(sizeof(vDSP_Length) == sizeof(std::uint64_t), "vDSP counts are 64-bit");

void vDSP_vadd(const float* A, vDSP_Stride IA, const float* B, vDSP_Stride IB, float* C,
               vDSP_Stride IC, vDSP_Length N);
void vDSP_vaddD(const double* A, vDSP_Stride IA, const double* B, vDSP_Stride IB, double* C,
                vDSP_Stride IC, vDSP_Length N);

}  // extern "C"
