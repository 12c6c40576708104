#include "aten/shape/transpose_copy.hpp"

#include "aten/shape/view_support.hpp"

namespace torch_c::aten {

// The engine's strided copy has the fast paths: a transposed plane goes
// through cache-sized tiles, large copies run on the worker pool.
ondrel::Tensor contiguous_of(std::string_view label, const ondrel::Tensor& t) {
  return ew::ok(label, t.contiguous());
}

}  // namespace torch_c::aten
