// The Metal storage's convolutions: refused in a build without Metal.
#include "ondrel/metal_backend/metal_storage.hpp"

namespace ondrel {

// None of the four convolutions looks at its arguments: the parameters are unnamed and each body
// returns the metal_not_built() error, whatever the shapes or element types. The same members are
// defined in metal_convolution.cpp, so a build links one of the two files, not both.
Result<MetalStorage> MetalStorage::conv1d(const Layout&, const MetalStorage&, const Layout&,
                                          const ParamsConv1D&) const {
  return metal_not_built();
}
Result<MetalStorage> MetalStorage::conv2d(const Layout&, const MetalStorage&, const Layout&,
                                          const ParamsConv2D&) const {
  return metal_not_built();
}
Result<MetalStorage> MetalStorage::conv_transpose1d(const Layout&, const MetalStorage&, const Layout&,
                                                    const ParamsConvTranspose1D&) const {
  return metal_not_built();
}
Result<MetalStorage> MetalStorage::conv_transpose2d(const Layout&, const MetalStorage&, const Layout&,
                                                    const ParamsConvTranspose2D&) const {
  return metal_not_built();
}

}  // namespace ondrel
