// The fixed operator key lists.
#pragma once
#include <span>
#include <string_view>

namespace torch_c::aten {

inline constexpr size_t kImplementedCount = 308;
inline constexpr size_t kAwaitingGoldenCount = 15;
inline constexpr size_t kOpKeyCount = 326;
inline constexpr size_t kMinKeyLength = 10;
inline constexpr size_t kMaxKeyLength = 56;

std::span<const std::string_view> implemented_keys();
std::span<const std::string_view> implemented_awaiting_golden_keys();
// Ordered by (length, bytes).
std::span<const std::string_view> op_keys();

}  // namespace torch_c::aten
