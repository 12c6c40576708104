// Files embedded into the module at build time.
#pragma once
#include <cstddef>
#include <string_view>

namespace torch_c {

struct Resource {
  const char* name;
  const char* data;
  std::size_t size;
};

// The table of embedded files, ended by an entry whose name is null.
const Resource* embedded_resources();

// The bytes of the embedded file `name`, or nullptr when it is not embedded.
const Resource* find_resource(std::string_view name);

}  // namespace torch_c
