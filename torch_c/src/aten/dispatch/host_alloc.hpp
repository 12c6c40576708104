// The size guard of host buffers whose sizes come from operator arguments:
// a request beyond what a host could hold is refused with upstream's
// allocator error before anything is allocated.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "python/err.hpp"

namespace torch_c::aten {

inline void check_host_alloc(std::span<const std::size_t> dims, std::size_t elem_bytes = 8) {
  constexpr uint64_t kLimit = uint64_t{1} << 38;
  uint64_t bytes = elem_bytes;
  bool over = false;
  for (std::size_t d : dims) {
    if (d == 0) return;
    if (d > kLimit || bytes > kLimit / d) over = true;
    else bytes *= d;
  }
  if (over || bytes > kLimit) err::raise(err::cpu_alloc_failure(over ? UINT64_MAX : bytes));
}

}  // namespace torch_c::aten
