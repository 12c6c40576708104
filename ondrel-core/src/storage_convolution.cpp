// Storage routing of the convolutions: one device and one element type,
// then the backend's kernel.
#include "ondrel/storage.hpp"

namespace ondrel {

// Defines one Storage method per convolution. NAME is both the Storage method and the method
// called on each backend, so both backends need it with the same argument order. The kernel must
// match this storage in device and element type before route2 runs: an F32 input with an F16
// kernel leaves with a dtype error.
#define ONDREL_ROUTE_CONV(NAME, LABEL, PARAMS)                                                              \
  Result<Storage> Storage::NAME(const Layout& l, const Storage& kernel, const Layout& kernel_l,              \
                                const PARAMS& params) const {                                               \
    ONDREL_TRY(same_device_and_dtype(kernel, LABEL));                                                       \
    return route2(                                                                                          \
        kernel, LABEL,                                                                                      \
        [&](const CpuStorage& a, const CpuStorage& b) { return a.NAME(l, b, kernel_l, params); },           \
        [&](const MetalStorage& a, const MetalStorage& b) { return a.NAME(l, b, kernel_l, params); });      \
  }

// The label is separate from the method name because it ends up in error messages; note the hyphen
// in "conv-transpose1d" and the underscore in "conv_transpose2d".
ONDREL_ROUTE_CONV(conv1d, "conv1d", ParamsConv1D)
ONDREL_ROUTE_CONV(conv2d, "conv2d", ParamsConv2D)
ONDREL_ROUTE_CONV(conv_transpose1d, "conv-transpose1d", ParamsConvTranspose1D)
ONDREL_ROUTE_CONV(conv_transpose2d, "conv_transpose2d", ParamsConvTranspose2D)
#undef ONDREL_ROUTE_CONV

}  // namespace ondrel
