// The fixed operator key lists (key_lists.inc) and a name for every key:
// code that calls or tests for an operator refers to it as keys::<name>, so a
// key is spelt once, in the list, and a misspelt name fails the build.
#pragma once
#include <algorithm>
#include <span>
#include <string_view>

namespace torch_c::aten {

namespace keys {
#define IMPLEMENTED_KEY(name, key) inline constexpr std::string_view name = key;
#define AWAITING_GOLDEN_KEY(name, key) inline constexpr std::string_view name = key;
#define REFUSED_BY_NAME_KEY(name, key) inline constexpr std::string_view name = key;
#include "aten/dispatch/key_lists.inc"
#undef IMPLEMENTED_KEY
#undef AWAITING_GOLDEN_KEY
#undef REFUSED_BY_NAME_KEY
}  // namespace keys

namespace key_list_detail {
#define IMPLEMENTED_KEY(name, key) key,
#define AWAITING_GOLDEN_KEY(name, key) key,
#define REFUSED_BY_NAME_KEY(name, key) key,
inline constexpr std::string_view kEveryKey[] = {
#include "aten/dispatch/key_lists.inc"
};
#undef IMPLEMENTED_KEY
#undef AWAITING_GOLDEN_KEY
#undef REFUSED_BY_NAME_KEY
constexpr size_t key_length(bool longest) {
  size_t n = longest ? 0 : ~size_t{0};
  for (std::string_view k : kEveryKey) n = longest ? std::max(n, k.size()) : std::min(n, k.size());
  return n;
}
}  // namespace key_list_detail

// An in-place key: its operator's name (before the overload) ends in "_".
constexpr bool is_in_place_key(std::string_view key) {
  const size_t dot = key.rfind('.');
  return dot != std::string_view::npos && dot != 0 && key[dot - 1] == '_';
}

// The shortest and longest fixed key: the match's lengths.
inline constexpr size_t kMinKeyLength = key_list_detail::key_length(false);
inline constexpr size_t kMaxKeyLength = key_list_detail::key_length(true);

std::span<const std::string_view> implemented_keys();
std::span<const std::string_view> implemented_awaiting_golden_keys();
// Keys the match refuses by name.
std::span<const std::string_view> refused_by_name_keys();

}  // namespace torch_c::aten
