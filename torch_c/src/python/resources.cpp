/*
 * Finds an embedded file by exact name, scanning until the null-named entry.
 */
#include "python/resources.hpp"

namespace torch_c {

const Resource* find_resource(std::string_view name) {
  for (const Resource* r = embedded_resources(); r->name; ++r)
    if (name == r->name) return r;
  return nullptr;
}

}  // namespace torch_c
