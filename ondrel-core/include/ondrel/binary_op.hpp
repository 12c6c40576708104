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

// Comparison kinds; the predicate always has the left value on the left.
enum class CmpKind : std::uint8_t {
  Eq = 0,  // left == right
  Ne = 1,  // left != right (exactly the negation of Eq, NaN included)
  Le = 2,  // left <= right
  Ge = 3,  // left >= right
  Lt = 4,  // left < right
  Gt = 5,  // left > right
};

}  // namespace ondrel
