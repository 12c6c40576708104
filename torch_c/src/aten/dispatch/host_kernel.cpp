/*
 * Carries tensors to the CPU for a kernel and its results back. Operands move before they are
 * converted and results are converted before they move, so the work type need not exist on the
 * device.
 */
#include "aten/dispatch/host_kernel.hpp"

#include "aten/dispatch/tensor_tag.hpp"
#include "tensor/reduced.hpp"

namespace torch_c::aten {

ondrel::DType float_work_type(Tag dtype) {
  return dtype == tag::kFloat64 ? ondrel::DType::F64 : ondrel::DType::F32;
}

ondrel::Tensor host_operand(std::string_view op, const ondrel::Tensor& t, ondrel::DType work) {
  ondrel::Tensor x = t.device().is_cpu() ? t : red::ok(op, t.to_device(ondrel::Device::cpu()));
  if (x.dtype() != work) x = red::ok(op, reduced::to_dtype(x, work));
  // Comes last because kernels read through a bare pointer and cannot follow a view's strides.
  return red::ok(op, x.contiguous());
}

ondrel::Tensor host_result(std::string_view op, ondrel::Tensor cpu, Tag dtype, const ondrel::Device& device) {
  const ondrel::DType storage = storage_of(op, dtype);
  if (cpu.dtype() != storage) cpu = red::ok(op, reduced::to_dtype(cpu, storage));
  return device.is_cpu() ? cpu : red::ok(op, cpu.to_device(device));
}

}  // namespace torch_c::aten
