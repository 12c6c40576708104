// Softmax and safe softmax along the last dimension on the vulkan device.
#include <string>

#include "aten/dispatch/binding.hpp"
#include "python/err.hpp"
#include "vulkan/vk_errors.hpp"
#include "vulkan/vk_ops_impl.hpp"
#include "vulkan/vk_views.hpp"

namespace torch_c::vulkan {
namespace {

using Shape = std::vector<std::size_t>;

}  // namespace

// Does all its argument, dtype, device and dimension checks before calling require(), then hands
// the work to run_row_phases. Both forms share this path; `safe` changes what position 2 means,
// the error wording and the kernel name.
PyRef softmax_vulkan(std::string_view op, PyObject* args, PyObject* kwargs, bool safe) {
  tensor::PyTensorBase self = aten::tensor_arg(op, args, kwargs, 0, "self");
  if (safe) {
    // A dtype equal to the input's own passes, so an explicit float32 on a float32 tensor is
    // accepted and nothing is converted.
    if (auto d = aten::dtype_arg(op, args, kwargs, 2, "dtype"); d && *d != self.dtype().code())
      err::raise(err::not_implemented(std::string(op) + ": the vulkan device cannot cast to dtype " +
                                      std::string(TorchDType(static_cast<TorchDType::Code>(*d)).name()) +
                                      " -- cast first."));
  }
  auto dim = aten::dim_arg(op, args, kwargs, 1, "dim");
  if (!dim) err::raise(aten::missing(op, "dim"));
  // Stays empty for the safe form, so the half_to_float refusal further down can apply to plain
  // softmax alone.
  std::optional<bool> half;
  if (!safe) {
    half = aten::bool_arg(op, args, kwargs, 2, "half_to_float");
    if (!half) err::raise(aten::missing(op, "half_to_float"));
  }
  check_dtype(op, self.dtype());
  VkTensor x = vk_tensor(self, op);
  std::size_t rank = x.shape.size();
  std::size_t d = wrap_dim(*dim, rank);
  // A 0-D tensor skips this test, having no last dimension; it is handled below as one row of one
  // element.
  if (rank > 0 && d != rank - 1)
    err::raise(err::not_implemented(std::string(op) + ": the vulkan device implements " +
                                    (safe ? "safe_softmax over the last dimension only,              got dim="
                                          : "softmax over the last dimension only, got dim=") +
                                    std::to_string(*dim) + " of a " + std::to_string(rank) +
                                    "-D tensor. Move it with .cpu() or permute first."));
  if (half && *half)
    err::raise(err::not_implemented(std::string(op) +
                                    ": half_to_float=True is not implemented on the vulkan device, which stores "
                                    "float32 only"));
  std::size_t n = elem_count(x.shape), c = rank == 0 ? 1 : x.shape.back();
  // Shape [2, 3, 5] gives n = 30, c = 5 and 6 rows. A last extent of 0 is caught first because n /
  // c would divide by zero.
  std::size_t rows = rank == 0 ? 1 : (c == 0 ? 0 : n / c);
  const VkContext& ctx = require(op);
  // The running maximum and sum of each row, for rows longer than one chunk.
  auto out = new_buffer(op, ctx, n), stats = c > kRowChunk ? new_buffer(op, ctx, 2 * rows) : x.buffer;
  // An empty result launches nothing. Words 2 and 3 are the phase and chunk start: they must begin
  // as 0 because a short row runs with that phase word unchanged, while a longer row has both
  // overwritten for each dispatch. For a short row `stats` is x.buffer itself, which keeps three
  // buffers bound.
  if (n != 0)
    run_row_phases(op, ctx, safe ? "safe_softmax_lastdim_f32" : "softmax_lastdim_f32", {&x.buffer, &stats, &out},
                   {shader_u32(op, "row count", rows), shader_u32(op, "row length", c), 0, 0}, c, 2, 3);
  return wrap(std::move(out), x.shape, TorchDType::Float32);
}

}  // namespace torch_c::vulkan
