// The vector type the CPU element kernels return: it becomes the host vector
// of a new CPU storage.
#pragma once
#include <vector>

namespace ondrel {

template <class T>
using KernelVec = std::vector<T>;

}  // namespace ondrel
