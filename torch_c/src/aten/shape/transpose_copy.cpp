#include "aten/shape/transpose_copy.hpp"

#include "aten/shape/view_support.hpp"
#include "python/gil.hpp"

namespace torch_c::aten {

// The engine's strided copy has the fast paths: a transposed plane goes
// through cache-sized tiles, large copies run on the worker pool.
ondrel::Tensor contiguous_of(std::string_view label, const ondrel::Tensor& t) {
  if (t.is_contiguous()) return t;
  return ew::ok(label, on_own_handles(t.elem_count(), [](const ondrel::Tensor& own) { return own.contiguous(); }, t));
}

ondrel::Tensor compact_copy_of(std::string_view label, const ondrel::Tensor& t) {
  return ew::ok(label, on_own_handles(t.elem_count(), [](const ondrel::Tensor& own) { return own.compact_copy(); }, t));
}

}  // namespace torch_c::aten
