// Element-wise Metal kernels: refused in a build without Metal.
#include "ondrel/metal_backend/metal_storage.hpp"

namespace ondrel {

Result<MetalStorage> MetalStorage::affine(const Layout&, double, double) const { return metal_not_built(); }

Result<MetalStorage> MetalStorage::powf(const Layout&, double) const { return metal_not_built(); }

Result<MetalStorage> MetalStorage::binary(const char*, const MetalStorage&, const Layout&, const Layout&) const {
  return metal_not_built();
}

Result<MetalStorage> MetalStorage::where_cond(const Layout&, const MetalStorage&, const Layout&,
                                              const MetalStorage&, const Layout&) const {
  return metal_not_built();
}

}  // namespace ondrel
