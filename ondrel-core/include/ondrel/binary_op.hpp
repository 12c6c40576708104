// The engine's two-operand arithmetic operations and comparison kinds.
#pragma once
#include <cstdint>

namespace ondrel {

namespace op {

// Each operation carries its lower-case name, used in the engine's messages.
struct Add { static constexpr const char* name = "add"; };
struct Sub { static constexpr const char* name = "sub"; };
struct Mul { static constexpr const char* name = "mul"; };
struct Div { static constexpr const char* name = "div"; };
struct Maximum { static constexpr const char* name = "maximum"; };
struct Minimum { static constexpr const char* name = "minimum"; };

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

}  // namespace ondrel
