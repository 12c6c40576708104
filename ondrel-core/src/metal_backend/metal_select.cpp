// The Metal storage's copies, selection and reductions: refused in
// a build without Metal.
#include "ondrel/metal_backend/metal_storage.hpp"

namespace ondrel {

Result<MetalStorage> MetalStorage::index_select(const MetalStorage&, const Layout&, const Layout&,
                                                std::size_t) const {
  return metal_not_built();
}
Result<MetalStorage> MetalStorage::gather(const Layout&, const MetalStorage&, const Layout&, std::size_t) const {
  return metal_not_built();
}
Status MetalStorage::scatter_set(const Layout&, const MetalStorage&, const Layout&, const MetalStorage&,
                                 const Layout&, std::size_t) {
  return metal_not_built();
}
Result<MetalStorage> MetalStorage::reduce_op(ReduceOp, const Layout&, std::span<const std::size_t>) const {
  return metal_not_built();
}

}  // namespace ondrel
