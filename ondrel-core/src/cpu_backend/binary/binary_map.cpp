/*
 * Failure paths and a size limit for the binary walks: two functions only word and raise a panic
 * for an index or run already found bad, while the capacity check returns normally unless the byte
 * size is too large.
 */
#include "ondrel/cpu_backend/binary/binary_map.hpp"

#include <string>

#include "ondrel/panic.hpp"

namespace ondrel::cpu_backend::detail {

void index_out_of_bounds(std::uint64_t len, std::uint64_t index) {
  panic("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
        std::to_string(index));
}

void run_out_of_range(std::uint64_t start, std::uint64_t len, std::uint64_t n) {
  // The unsigned sum may wrap, and end < start below detects that. A start past n is reported
  // first, whatever the end.
  const std::uint64_t end = start + len;
  if (start > n)
    panic("range start index " + std::to_string(start) + " out of range for slice of length " +
          std::to_string(n));
  if (end < start)
    panic("slice index starts at " + std::to_string(start) + " but ends at " +
          std::to_string(end));
  panic("range end index " + std::to_string(end) + " out of range for slice of length " +
        std::to_string(n));
}

void check_capacity(std::uint64_t count, std::size_t elem_size) {
  // count > (2^63 - elem_size) / elem_size, without the division on every
  // result: one more element would take the bytes past 2^63.
  std::uint64_t bytes = 0;
  // The overflow test comes first because a wrapped product could look small. With 4-byte
  // elements, 2^61 - 1 passes and 2^61 panics.
  if (__builtin_mul_overflow(count, std::uint64_t{elem_size}, &bytes) || bytes > (std::uint64_t{1} << 63) - elem_size)
    panic("Storage size calculation overflowed: " + std::to_string(count) + " elements of " +
          std::to_string(elem_size) + " bytes");
}

ONDREL_BINARY_WALKS()

}  // namespace ondrel::cpu_backend::detail
