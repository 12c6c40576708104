// lift_fresh: the operator torch.tensor(...) ends with. It
// hands back a new object holding the binder's copy of its argument.
#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/op_table.hpp"
#include "tensor/tensor.hpp"
#include "aten/spectral/complex_support.hpp"
#include "autograd/rules/rules.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

PyRef lift_fresh_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  return tensor::create(tensor_arg(op, args, kwargs, 0, "self"));
}

}  // namespace

std::span<const OpRow> lift_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.lift_fresh.default", .fn = lift_fresh_default,
        .complex = complex_side::passthrough, .meta = MetaStride::Kernel, .grad = GradMark::Unmarked, .rule = autograd::identity, .reads = autograd::Reads::Nothing, .complex_op = true, .meta_kernel = meta::kernel::same_view},
  };
  return kRows;
}

}  // namespace torch_c::aten
