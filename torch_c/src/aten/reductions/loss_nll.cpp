// Negative log-likelihood loss: argument checks, the picked input values and
// weights read on the host, and the engine's per-sample losses or their
// (weighted) sum or mean in the arithmetic of the input's own floating type.
#include <cmath>
#include <string>

#include "ondrel/cpu_backend/nll_loss.hpp"

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/reductions/reduce_support.hpp"
#include "autograd/rules.hpp"

namespace torch_c::aten::red {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

// Computes the forward pass of negative log-likelihood loss for one registered operator. The
// handler parses and checks its arguments, reads the targets to the host, and has picked_values
// gather one input value per row. Those values, the targets and the optional weights then go to
// the engine, which gives either per-row losses or a pair of sums. Both outcomes are written back
// to the input's device in its own dtype, as a pair of loss and total weight. The checks must come
// first, because the later indexing relies on the shapes and dtypes they establish.
[[noreturn]] void out_of_bounds(int64_t t) {
  raise(PyExc_IndexError, "Target " + std::to_string(t) + " is out of bounds.");
}

// The input's value at (row, target) for every row whose target is not
// ignored (0 for the ignored ones): only these are read, not the whole input.
// A target out of range is refused at the first such row.
std::vector<double> picked_values(std::string_view op, const Tensor& x, const std::vector<int64_t>& target,
                                  std::size_t c, int64_t ignore_index, Tag own) {
  const std::size_t batch = target.size();
  // Ignored rows keep offset 0 as a placeholder, so the gather still returns one value per row and
  // stays aligned with `target`.
  std::vector<int64_t> at(batch, 0);
  bool any = false;
  for (std::size_t b = 0; b < batch; ++b) {
    const int64_t t = target[b];
    // Tested before the range check, so an ignore_index outside [0, c), such as -100, is accepted
    // as a target value.
    if (t == ignore_index) continue;
    if (t < 0 || static_cast<std::size_t>(t) >= c) out_of_bounds(t);
    // Row-major offset into the flattened input: with c = 3, row 2 and target 1 give 2 * 3 + 1 =
    // 7. A 1D input has only row 0, so its offset is the target itself.
    at[b] = static_cast<int64_t>(b * c) + t;
    any = true;
  }
  std::vector<double> picked(batch, 0.0);
  // Past this point some target lies in [0, c), so the input has at least one element and
  // placeholder offset 0 is valid. With every row ignored, c may even be 0.
  if (!any) return picked;
  if (!x.device().is_cpu()) {
    // Devices read back whole, as they always have.
    const std::vector<double> xv = std::get<std::vector<double>>(read_flat(op, x, own).values);
    for (std::size_t b = 0; b < batch; ++b)
      if (target[b] != ignore_index) picked[b] = xv[static_cast<std::size_t>(at[b])];
    return picked;
  }
  Tensor ids = ok(op, Tensor::from_vec(std::move(at), ondrel::Shape(batch), x.device()));
  Tensor values = ok(op, ok(op, x.flatten_all()).index_select(ids, 0));
  picked = std::get<std::vector<double>>(read_flat(op, values, own).values);
  // The placeholders fetched element 0 of the input, which has nothing to do with these rows, so
  // it is overwritten.
  for (std::size_t b = 0; b < batch; ++b)
    if (target[b] == ignore_index) picked[b] = 0.0;
  return picked;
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
  // A 1D input is one sample of c class scores, so shape [5] gives c = 5 and batch = 1.
  const std::size_t batch = x.rank() == 1 ? 1 : x.dims()[0];
  if (x.rank() == 1) {
    // A 0D target also passes here, since it too holds exactly one class index.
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
  // Comes after the shape checks, so an input wrong in both shape and dtype reports the shape.
  if (!is_float_kind(own))
    refuse_dtype("nll_loss_out_frame", own);
  if (weight && tag_of(*weight) != own)
    raise(PyExc_RuntimeError, std::string("expected scalar type ") + scalar_type_name(own) + " but found " +
                                  scalar_type_name(tag_of(*weight)));
  std::vector<int64_t> tv = std::get<std::vector<int64_t>>(read_flat(op, tg, ttag).values);
  // Runs before the weights are read, so an out-of-range target raises first.
  std::vector<double> picked = picked_values(op, x, tv, c, *ignore_index, own);
  std::vector<double> wv;
  if (weight) wv = std::get<std::vector<double>>(read_flat(op, weight->tensor(), own).values);
  FloatNarrower rho = float_narrower(own);
  const ondrel::Device& device = x.device();
  auto scalar = [&](double v) { return finish(write_flat(op, Flat{std::vector<double>{v}}, {}, device, own), own); };
  // A 1D input with reduction 0 skips this branch: its single loss comes out of the sum below as a
  // 0D result.
  if (*reduction == 0 && x.rank() == 2) {
    std::vector<double> losses(batch, 0.0);
    // A null weight pointer stands for no weights; otherwise wv holds c entries, as checked above.
    ondrel::cpu::nll_row_losses(picked.data(), tv.data(), weight ? wv.data() : nullptr, batch, *ignore_index,
                                losses.data(), rho);
    Flat f{std::move(losses)};
    if (f.size() == 0) f = f.empty_like(1);
    return pair_result(finish(write_flat(op, std::move(f), {batch}, device, own), own), scalar(0.0));
  }
  // Only a 2D input with zero rows gets here. The mean of nothing is NaN, while the sum and the
  // total weight are 0.
  if (tv.empty()) return pair_result(scalar(*reduction == 1 ? std::nan("") : 0.0), scalar(0.0));
  const ondrel::cpu::NllArithmetic arithmetic = own == tag::kFloat64   ? ondrel::cpu::NllArithmetic::Float64
                                                : own == tag::kFloat32 ? ondrel::cpu::NllArithmetic::Float32
                                                                       : ondrel::cpu::NllArithmetic::Rounded;
  ondrel::cpu::NllSums s = ondrel::cpu::nll_cascade_sums(picked.data(), tv.data(), weight ? wv.data() : nullptr, batch,
                                                         *ignore_index, arithmetic, rho);
  // The mean divides by the accumulated total, not by the batch size: a loss sum of 6 with a total
  // of 4 gives 1.5, which rho then narrows. If both sums are 0 the quotient is NaN.
  double out = *reduction == 1 ? rho(s.loss / s.total) : s.loss;
  return pair_result(scalar(out), scalar(s.total));
}

}  // namespace

std::span<const OpRow> nll_loss_rows() {
  // Static storage keeps the returned span valid after the function ends.
  static constexpr OpRow kRows[] = {
      {.key = "aten.nll_loss_forward.default", .fn = nll_loss_forward_default,
        .float8 = "nll_loss_out_frame", .readback = HostReadback::Refused, .rule = autograd::nll_loss_backward},
  };
  return kRows;
}

}  // namespace torch_c::aten::red
