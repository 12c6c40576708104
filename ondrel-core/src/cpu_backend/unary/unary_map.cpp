/*
 * Turns an element range that leaves its buffer, or a result too large to address, into a panic; a
 * block copy's source is checked before its destination.
 */
#include "ondrel/cpu_backend/unary/unary_map.hpp"

#include <string>

namespace ondrel::map_detail {

void check_run(std::size_t start, std::size_t len, std::size_t buffer_len) {
  if (len == 0) return;  // an empty run reads nothing, wherever it starts
  if (start > buffer_len) {
    panic("range start index " + std::to_string(start) + " out of range for slice of length " +
          std::to_string(buffer_len));
  }
  // Unsigned addition wraps: start 5 with the largest len gives end 4, which would pass the buffer
  // test below.
  const std::size_t end = start + len;
  if (end < start) {
    panic("slice index starts at " + std::to_string(start) + " but ends at " + std::to_string(end));
  }
  // A non-empty run starting exactly at buffer_len gets past the first test and stops here.
  if (end > buffer_len) {
    panic("range end index " + std::to_string(end) + " out of range for slice of length " +
          std::to_string(buffer_len));
  }
}

void check_block(std::size_t src, std::size_t dst, std::size_t block_len, std::size_t in_len,
                 std::size_t out_len) {
  check_run(src, block_len, in_len);
  check_run(dst, block_len, out_len);
}

void capacity_overflow() { panic("Storage size calculation overflowed: the result has more bytes than a host can address"); }

}  // namespace ondrel::map_detail
