// The Metal storage's matrix products: refused in a build without Metal.
#include "ondrel/metal_backend/metal_storage.hpp"

namespace ondrel {

Result<MetalStorage> MetalStorage::matmul(const MetalStorage&, std::array<std::size_t, 4>, const Layout&,
                                          const Layout&) const {
  return metal_not_built();
}

}  // namespace ondrel
