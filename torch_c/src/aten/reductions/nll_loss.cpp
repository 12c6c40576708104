// Negative log-likelihood loss: argument checks here, the engine's forward
// (cpu_backend/nll_loss.hpp: the picked input values, per-sample losses or
// their (weighted) sum) in the arithmetic of the input's own floating type.
#include <cmath>
#include <string>

#include "ondrel/cpu_backend/reductions/nll_loss.hpp"

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/reductions/reduce_support.hpp"
#include "autograd/rules/rules.hpp"
#include "tensor/reduced.hpp"

namespace torch_c::aten::red {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

// Computes the forward pass of negative log-likelihood loss by checking the arguments and handing
// the tensors themselves to the engine's CPU kernel. Operands are first brought to the CPU and,
// where needed, to a dtype the kernel call is given. The kernel returns per-row losses or sums, or
// else reports an out-of-range target, which is turned into an IndexError before the other results
// are used. The loss and the total weight are then written in the input's own dtype on its
// original device.
[[noreturn]] void out_of_bounds(int64_t t) {
  raise(PyExc_IndexError, "Target " + std::to_string(t) + " is out of bounds.");
}

PyRef nll_loss_forward_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase target = tensor_arg(op, args, kwargs, 1, "target");
  std::optional<PyTensorBase> weight = optional_tensor_arg(op, args, kwargs, 2, "weight");
  std::optional<int64_t> reduction = int_arg(op, args, kwargs, 3, "reduction");
  if (!reduction) throw missing(op, "reduction");
  std::optional<int64_t> ignore_index = int_arg(op, args, kwargs, 4, "ignore_index");
  if (!ignore_index) throw missing(op, "ignore_index");
  const Tensor& x = self.tensor();
  const Tensor& tg = target.tensor();
  if (x.rank() < 1 || x.rank() > 2) raise(PyExc_RuntimeError, "input tensor should be 1D or 2D");
  if (tg.rank() >= 2) raise(PyExc_RuntimeError, "0D or 1D target tensor expected, multi-target not supported");
  Tag ttag = tag_of(target);
  if (ttag != tag::kInt64 && ttag != tag::kUInt8)
    raise(PyExc_RuntimeError, std::string("expected target dtype to be Long or Byte, but got ") + scalar_type_name(ttag));
  const std::size_t c = x.dims().back();
  // For a 1D input the whole tensor is one row, so batch is 1 and c is its length.
  const std::size_t batch = x.rank() == 1 ? 1 : x.dims()[0];
  if (x.rank() == 1) {
    if (tg.rank() == 1 && tg.dims()[0] != 1)
      raise(PyExc_ValueError, "For 1D input, 1D target must have size 1, but got target size: " + std::to_string(tg.dims()[0]));
  } else if (tg.rank() != 1 || tg.dims()[0] != batch) {
    raise(PyExc_RuntimeError, "size mismatch (got input: " + bracketed(x.dims()) + ", target: " + bracketed(tg.dims()) + ")");
  }
  if (weight && (weight->dims().size() != 1 || weight->dims()[0] != c)) {
    std::vector<std::size_t> ws(weight->dims().begin(), weight->dims().end());
    raise(PyExc_RuntimeError, "weight tensor should be defined either for all " + std::to_string(c) +
                                  " classes or no classes but got weight tensor of shape: " + bracketed(ws));
  }
  Tag own = tag_of(self);
  if (!is_float_kind(own))
    refuse_dtype("nll_loss_out_frame", own);
  // Compares the dtype tags, not the storage, so the weight must match the input as the caller
  // sees it, before the conversions below.
  if (weight && tag_of(*weight) != own)
    raise(PyExc_RuntimeError, std::string("expected scalar type ") + scalar_type_name(own) + " but found " +
                                  scalar_type_name(tag_of(*weight)));
  FloatNarrower rho = float_narrower(own);
  const ondrel::Device& device = x.device();
  const ondrel::Device cpu = ondrel::Device::cpu();
  // A tensor already on the CPU is passed on without a transfer.
  auto on_cpu = [&](const Tensor& t) { return t.device().is_cpu() ? t : ok(op, t.to_device(cpu)); };
  // Devices read back whole, as they always have; the CPU kernel reads only
  // the picked elements, where they lie.
  Tensor xin = on_cpu(x);
  const ondrel::DType xd = xin.dtype();
  // Input stored in some other dtype is widened to F32 for the kernel. `own` is left unchanged, so
  // the arithmetic choice and the result dtype still follow the caller's input.
  if (xd != ondrel::DType::F32 && xd != ondrel::DType::F64 && xd != ondrel::DType::F16 && xd != ondrel::DType::BF16)
    xin = ok(op, reduced::to_dtype(xin, ondrel::DType::F32));
  std::optional<Tensor> wt;
  if (weight) {
    wt = on_cpu(weight->tensor());
    // The tags agreed above, but xin may have been widened since; the weight follows it so that
    // both reach the kernel in one dtype.
    if (wt->dtype() != xin.dtype()) wt = ok(op, reduced::to_dtype(*wt, xin.dtype()));
  }
  // False for a 1D input even with reduction 0: its one loss is then returned as a 0D sum rather
  // than as a list of length 1.
  const bool per_row = *reduction == 0 && x.rank() == 2;
  // Chosen from `own` rather than xin's dtype, so an input widened to F32 still takes Rounded,
  // with rho narrowing to its own type.
  const ondrel::cpu::NllArithmetic arithmetic = own == tag::kFloat64   ? ondrel::cpu::NllArithmetic::Float64
                                                : own == tag::kFloat32 ? ondrel::cpu::NllArithmetic::Float32
                                                                       : ondrel::cpu::NllArithmetic::Rounded;
  ondrel::cpu::NllForward r =
      ok(op, ondrel::cpu::nll_loss_forward(xin, on_cpu(tg), wt, *ignore_index, per_row, arithmetic, rho));
  // Must precede the use of r.losses and r.sums, since the kernel reports a bad target in its
  // result and the Python error is raised only here.
  if (r.bad_target) out_of_bounds(*r.bad_target);
  // Writes to the input's device, not the CPU the kernel ran on, so both results end up beside the
  // input.
  auto scalar = [&](double v) { return finish(write_flat(op, Flat{std::vector<double>{v}}, {}, device, own), own); };
  if (per_row) {
    Flat f{std::move(r.losses)};
    if (f.size() == 0) f = f.empty_like(1);
    // Per-row losses carry no accumulated weight, so the second result is a plain 0.
    return pair_result(finish(write_flat(op, std::move(f), {batch}, device, own), own), scalar(0.0));
  }
  // A 0D target has one element and does not stop here; a 2D input with no rows does, giving NaN
  // for the mean and 0 for the sum.
  if (tg.elem_count() == 0) return pair_result(scalar(*reduction == 1 ? std::nan("") : 0.0), scalar(0.0));
  // Reduction 1 is the mean over the total weight: sums of 3 and 2 give 1.5. Other values that
  // reach this line return the sum undivided.
  double out = *reduction == 1 ? rho(r.sums.loss / r.sums.total) : r.sums.loss;
  return pair_result(scalar(out), scalar(r.sums.total));
}

}  // namespace

std::span<const OpRow> nll_loss_rows() {
  // The 2 in fixed_operands is the position at which the handler reads `weight`, so the two must
  // change together.
  static constexpr OpRow kRows[] = {
      {.key = "aten.nll_loss_forward.default", .fn = nll_loss_forward_default,
        .float8 = "nll_loss_out_frame", .readback = HostReadback::Refused, .rule = autograd::nll_loss_backward, .reads = autograd::Reads::LaterResults, .grad_fn = "NllLossBackward0",
        .fixed_operands = {{{2, "weight"}}}},
  };
  return kRows;
}

}  // namespace torch_c::aten::red
