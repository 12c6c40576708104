// The vector type the CPU element kernels return: the host vector of a CPU
// storage, which the storage takes over without a copy. Its elements start
// uninitialised; the kernels write every one.
#pragma once
#include "ondrel/cpu_backend/host_vec.hpp"

namespace ondrel {

template <class T>
using KernelVec = HostVec<T>;

}  // namespace ondrel
