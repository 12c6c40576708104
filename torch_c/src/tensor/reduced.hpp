// The module's reduced-precision conversions and arithmetic are the engine's
// (ondrel/cpu_backend/casts/reduced.hpp), under the name the module's code uses; a
// cast of a large CPU tensor runs without the interpreter lock.
#pragma once
#include "ondrel/cpu_backend/casts/reduced.hpp"
#include "python/gil.hpp"

namespace torch_c::reduced {
using namespace ondrel::reduced;

inline ondrel::Result<ondrel::Tensor> to_dtype(const ondrel::Tensor& t, ondrel::DType target) {
  if (t.dtype() == target) return ondrel::reduced::to_dtype(t, target);
  return on_own_handles(
      t.elem_count(), [target](const ondrel::Tensor& own) { return ondrel::reduced::to_dtype(own, target); }, t);
}
}  // namespace torch_c::reduced
