// "aten.lift_fresh.default": the operator torch.tensor(...) ends with. It
// hands back a new object holding the binder's copy of its argument.
#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/op_table.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {
namespace {

PyRef lift_fresh_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  return tensor::create(tensor_arg(op, args, kwargs, 0, "self"));
}

}  // namespace

void register_lift_ops(OpTable& table) { table.add("aten.lift_fresh.default", lift_fresh_default); }

}  // namespace torch_c::aten
