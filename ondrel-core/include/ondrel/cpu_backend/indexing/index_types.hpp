// The element types an index tensor may hold, and how their values read.
#pragma once
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace ondrel::cpu_backend {

template <class I>
concept IndexElement =
    std::same_as<I, uint8_t> || std::same_as<I, uint32_t> || std::same_as<I, int64_t>;

// The largest value of a narrow index type (U8, U32) stands for "no
// element". An int64 index has no such value: it is the caller's own index
// type, whose every value is a position, so the largest int64 lies past any
// dimension and is refused like any other position outside it.
template <IndexElement I>
constexpr bool is_index_sentinel(I v) {
  if constexpr (std::same_as<I, int64_t>) return false;
  else return v == std::numeric_limits<I>::max();
}

// Any other value reads as an unsigned position: a negative 64-bit index
// becomes 2^64 + v and so is always out of range.
template <IndexElement I>
constexpr uint64_t index_position(I v) {
  return static_cast<uint64_t>(static_cast<std::make_unsigned_t<I>>(v));
}

}  // namespace ondrel::cpu_backend
