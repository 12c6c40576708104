// The fixed operator key lists: the two lists of implemented keys that
// torch._C reports, in reporting order, and the keys refused by name, read
// from key_lists.inc. The operator rows (op_rows.cpp) are checked against them.
#include "aten/dispatch/key_lists.hpp"

namespace torch_c::aten {
namespace {

// Whether `name` is the name key_lists.inc's rule gives `key`: the key
// without "aten." and ".default", dots as underscores, the underscore of an
// in-place key with a named overload moved to the end, another namespace
// leading.
consteval bool names_key(std::string_view name, std::string_view key) {
  char want[96] = {};
  size_t n = 0;
  auto put = [&](std::string_view s) {
    for (char ch : s) want[n++] = ch == '.' ? '_' : ch;
  };
  size_t dot1 = key.find('.'), dot2 = key.rfind('.');
  if (dot1 == std::string_view::npos || dot1 == dot2 || key.size() >= sizeof want) return false;
  std::string_view ns = key.substr(0, dot1), op = key.substr(dot1 + 1, dot2 - dot1 - 1), overload = key.substr(dot2 + 1);
  if (ns != "aten") put(ns), put("_");
  if (overload == "default") {
    put(op);
  } else if (op.ends_with('_')) {
    put(op.substr(0, op.size() - 1)), put("_"), put(overload), put("_");
  } else {
    put(op), put("_"), put(overload);
  }
  return name == std::string_view(want, n);
}

#define IMPLEMENTED_KEY(name, key) static_assert(names_key(#name, key), "key name does not follow its key: " #name);
#define AWAITING_GOLDEN_KEY IMPLEMENTED_KEY
#define REFUSED_BY_NAME_KEY IMPLEMENTED_KEY
#include "aten/dispatch/key_lists.inc"
#undef IMPLEMENTED_KEY
#undef AWAITING_GOLDEN_KEY
#undef REFUSED_BY_NAME_KEY

// Keys that have a kernel and a golden comparison against upstream, in
// reporting order.
#define IMPLEMENTED_KEY(name, key) keys::name,
#define AWAITING_GOLDEN_KEY(name, key)
#define REFUSED_BY_NAME_KEY(name, key)
const std::string_view kImplemented[] = {
#include "aten/dispatch/key_lists.inc"
};
#undef IMPLEMENTED_KEY
#undef AWAITING_GOLDEN_KEY
#undef REFUSED_BY_NAME_KEY

// Keys that have a kernel and still wait for their golden comparison.
#define IMPLEMENTED_KEY(name, key)
#define AWAITING_GOLDEN_KEY(name, key) keys::name,
#define REFUSED_BY_NAME_KEY(name, key)
const std::string_view kImplementedAwaitingGolden[] = {
#include "aten/dispatch/key_lists.inc"
};
#undef IMPLEMENTED_KEY
#undef AWAITING_GOLDEN_KEY
#undef REFUSED_BY_NAME_KEY

// Keys the match knows and refuses by name; they are in neither list above.
#define IMPLEMENTED_KEY(name, key)
#define AWAITING_GOLDEN_KEY(name, key)
#define REFUSED_BY_NAME_KEY(name, key) keys::name,
const std::string_view kRefusedByName[] = {
#include "aten/dispatch/key_lists.inc"
};
#undef IMPLEMENTED_KEY
#undef AWAITING_GOLDEN_KEY
#undef REFUSED_BY_NAME_KEY

}  // namespace

std::span<const std::string_view> implemented_keys() { return kImplemented; }
std::span<const std::string_view> implemented_awaiting_golden_keys() { return kImplementedAwaitingGolden; }
std::span<const std::string_view> refused_by_name_keys() { return kRefusedByName; }

}  // namespace torch_c::aten
