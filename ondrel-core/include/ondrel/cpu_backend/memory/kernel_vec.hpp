// The vector type the CPU element kernels return: the host vector of a CPU
// storage, which the storage takes over without a copy. Its elements start
// uninitialised; the kernels write every one.
#pragma once
#include "ondrel/cpu_backend/memory/host_vec.hpp"

namespace ondrel {

template <class T>
using KernelVec = HostVec<T>;

// Apply X to each integer element type, or to each of the eleven computable
// element types, in the DType order (to instantiate kernel templates).
#define ONDREL_INT_ELEMENT_TYPES(X) X(uint8_t) X(uint32_t) X(int16_t) X(int8_t) X(int32_t) X(int64_t)
#define ONDREL_ELEMENT_TYPES(X) \
  ONDREL_INT_ELEMENT_TYPES(X) X(ondrel::bf16) X(ondrel::f16) X(float) X(double) X(ondrel::f8e4m3)

}  // namespace ondrel
