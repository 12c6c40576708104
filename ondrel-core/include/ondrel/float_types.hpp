// Placeholder host element types (raw bits only) until the engine's own land.
#pragma once
#include <cstdint>

namespace ondrel {
struct f16 {
  uint16_t bits = 0;
  static constexpr f16 from_bits(uint16_t b) { return f16{b}; }
  constexpr uint16_t to_bits() const { return bits; }
};
struct bf16 {
  uint16_t bits = 0;
  static constexpr bf16 from_bits(uint16_t b) { return bf16{b}; }
  constexpr uint16_t to_bits() const { return bits; }
};
struct f8e4m3 {
  uint8_t bits = 0;
  static constexpr f8e4m3 from_bits(uint8_t b) { return f8e4m3{b}; }
  constexpr uint8_t to_bits() const { return bits; }
};
}  // namespace ondrel
