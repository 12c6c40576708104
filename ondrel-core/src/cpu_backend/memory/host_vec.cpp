// The one optimised copy of each storage element vector (see host_vec.hpp).
#include "ondrel/cpu_backend/memory/host_vec.hpp"

#define ONDREL_HOST_VEC_INSTANCE(T) template class std::vector<T, ::ondrel::DefaultInitAllocator<T>>;
ONDREL_HOST_VEC_ELEMENTS(ONDREL_HOST_VEC_INSTANCE)
#undef ONDREL_HOST_VEC_INSTANCE
