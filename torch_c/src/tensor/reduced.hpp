// The module's reduced-precision conversions and arithmetic are the engine's
// (ondrel/cpu_backend/reduced.hpp), under the name the module's code uses.
#pragma once
#include "ondrel/cpu_backend/reduced.hpp"

namespace torch_c {
namespace reduced = ondrel::reduced;
}  // namespace torch_c
