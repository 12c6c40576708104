// The engine's two-operand arithmetic operations and comparison kinds.
#pragma once
#include <cstdint>

namespace ondrel {

namespace op {

// Each operation carries its lower-case name, used in the engine's messages,
// and the stem of its Metal kernel.
struct Add { static constexpr const char* name = "add"; static constexpr const char* metal_stem = "badd"; };
struct Sub { static constexpr const char* name = "sub"; static constexpr const char* metal_stem = "bsub"; };
struct Mul { static constexpr const char* name = "mul"; static constexpr const char* metal_stem = "bmul"; };
struct Div { static constexpr const char* name = "div"; static constexpr const char* metal_stem = "bdiv"; };
struct Maximum {
  static constexpr const char* name = "maximum";
  static constexpr const char* metal_stem = "bmaximum";
};
struct Minimum {
  static constexpr const char* name = "minimum";
  static constexpr const char* metal_stem = "bminimum";
};

}  // namespace op

// Comparison selector; the relation always has the left value on the left.
enum class ComparisonOp : std::uint8_t {
  Equal = 0,         // left == right
  NotEqual = 1,      // left != right (exactly the negation of Equal, NaN included)
  LessEqual = 2,     // left <= right
  GreaterEqual = 3,  // left >= right
  Less = 4,          // left < right
  Greater = 5,       // left > right
};

// The stem of the Metal comparison kernel: "eq", "ne", "le", "ge", "lt", "gt".
constexpr const char* metal_stem(ComparisonOp op) {
  constexpr const char* kStems[] = {"eq", "ne", "le", "ge", "lt", "gt"};
  return kStems[static_cast<std::uint8_t>(op)];
}

}  // namespace ondrel
