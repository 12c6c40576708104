// The fixed operator key lists.
#pragma once
#include <span>
#include <string_view>

namespace torch_c::aten {

inline constexpr size_t kImplementedCount = 309;
inline constexpr size_t kAwaitingGoldenCount = 15;
inline constexpr size_t kMinKeyLength = 10;
inline constexpr size_t kMaxKeyLength = 56;

std::span<const std::string_view> implemented_keys();
std::span<const std::string_view> implemented_awaiting_golden_keys();
// Keys the match refuses by name.
std::span<const std::string_view> refused_by_name_keys();

}  // namespace torch_c::aten
