// Dropout: in training each element is kept when its uniform draw from the
// default generator is below the keep probability and rescaled by its
// inverse (the engine's dropout step); outside training the input is copied
// and every element kept.
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "ondrel/cpu_backend/unary/dropout.hpp"

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/handler_util.hpp"
#include "aten/dispatch/host_alloc.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/factories/random_common.hpp"
#include "python/err.hpp"
#include "python/gil.hpp"
#include "random/rng.hpp"
#include "tensor/strides.hpp"
#include "ondrel/cpu_backend/random/samplers.hpp"
#include "autograd/rules/rules.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

PyRef pair(PyRef a, PyRef b) {
  PyRef t = PyRef::steal(PyTuple_New(2));
  if (!t) throw PyErrSet{};
  PyTuple_SetItem(t.get(), 0, a.release());
  PyTuple_SetItem(t.get(), 1, b.release());
  return t;
}

// A U8 mask made on the host as the bool tensor of like's device.
PyRef mask_on(std::string_view op, Tensor mask, const Tensor& like) {
  if (!like.device().is_cpu()) mask = take(op, mask.to_device(like.device()));
  return tensor::promote(tensor::create(PyTensorBase::boolean(std::move(mask))));
}

// The layout upstream gives the output and the mask: the input's own when
// it is dense, else dense in the order of its strides. `order` lists the
// dimensions outermost first (unit dimensions innermost); `viewed` is false
// when the layout is row-major and nothing needs rearranging, and for inputs
// on a GPU (their results stay row-major).
struct DropoutLayout {
  bool viewed = false;
  std::vector<std::size_t> order, strides;
};

DropoutLayout dropout_layout(const Tensor& x) {
  const auto& d = x.dims();
  const auto& s = x.layout().stride();
  strides::Dims sizes(d.begin(), d.end()), given(s.begin(), s.end());
  strides::Dims wanted = strides::preserve_format_stride(sizes, given);
  DropoutLayout l;
  if (!x.device().is_cpu() || wanted == strides::contiguous(sizes)) return l;
  l.viewed = true;
  l.strides.assign(wanted.begin(), wanted.end());
  l.order.resize(d.size());
  std::iota(l.order.begin(), l.order.end(), std::size_t{0});
  std::stable_sort(l.order.begin(), l.order.end(), [&](std::size_t a, std::size_t b) {
    const std::size_t sa = d[a] == 1 ? 0 : l.strides[a], sb = d[b] == 1 ? 0 : l.strides[b];
    return sa > sb;
  });
  return l;
}

// The input with its dimensions in the layout's order: a row-major result
// over it lies in memory as the wanted layout, and its draws follow the
// input's memory order.
Tensor dropout_in_order(std::string_view op, const Tensor& x, const DropoutLayout& l) {
  return l.viewed ? take(op, x.permute(l.order)) : x;
}

// A row-major result over the reordered input, viewed with the input's sizes
// and the layout's strides.
Tensor dropout_in_layout(std::string_view op, Tensor r, const Tensor& x, const DropoutLayout& l) {
  if (!l.viewed) return r;
  const std::size_t start = r.layout().start_offset();
  return take(op, r.as_strided(x.dims(), l.strides, start));
}

PyRef native_dropout_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef self_obj = required(op, args, kwargs, 0, "input");
  PyTensorBase input = tensor_arg(op, args, kwargs, 0, "input");
  const double p = float_arg(op, args, kwargs, 1, "p", 0.5);
  const bool train = bool_arg(op, args, kwargs, 2, "train").value_or(true);
  const Tensor& x = input.tensor();
  const Tag dt = tag_of(input);
  const std::size_t n = x.elem_count();
  const DropoutLayout layout = dropout_layout(x);
  if (n == 0) {
    Tensor empty = dropout_in_layout(op, take(op, dropout_in_order(op, x, layout).zeros_like()), x, layout);
    return pair(tensor::promote(self_obj), tensor::promote(finish(std::move(empty), dt)));
  }
  if (!train) {
    PyRef out = tensor::promote(finish(take(op, x.copy()), dt));
    const Tensor ordered = dropout_in_order(op, x, layout);
    Tensor ones = take(op, Tensor::ones_impl(ordered.shape(), ondrel::DType::U8, ondrel::Device::cpu(), false));
    return pair(std::move(out), mask_on(op, dropout_in_layout(op, std::move(ones), x, layout), x));
  }
  const double q = 1.0 - p;
  if (!(q >= 0.0 && q <= 1.0))
    raise(PyExc_RuntimeError, "bernoulli_ expects p to be in [0, 1], but got p=" + number_text(q));
  if (!is_float_kind(dt))
    raise(PyExc_RuntimeError,
          "result type Float can't be cast to the desired output type " + std::string(scalar_type_name(dt)));
  check_host_alloc(x.dims());
  const FloatNarrower narrow = float_narrower(dt);
  const double s = narrow(q == 0.0 ? 0.0 : 1.0 / q);
  ondrel::HostVec<double> u = ondrel::host_vec_uninit<double>(n);  // the fill writes every element
  ondrel::cpu::uniform_fill_f64(rng::default_generator()->engine, u.data(), n, 0.0, 1.0);
  const Tensor ordered = dropout_in_order(op, x, layout);
  Tensor host = ordered.device().is_cpu() ? ordered : take(op, ordered.to_device(ondrel::Device::cpu()));
  auto applied = on_own_handles(
      n, [&](const Tensor& own) { return ondrel::cpu::dropout_apply(own, u, q, s, narrow); }, host);
  if (!applied.ok()) err::raise(err::ondrel_err(op, std::move(applied).error()));
  auto r = std::move(applied).value();
  Tensor out = x.device().is_cpu() ? std::move(r.first) : take(op, r.first.to_device(x.device()));
  PyRef o = tensor::promote(finish(dropout_in_layout(op, std::move(out), x, layout), dt));
  return pair(std::move(o), mask_on(op, dropout_in_layout(op, std::move(r.second), x, layout), x));
}

}  // namespace

std::span<const OpRow> dropout_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.native_dropout.default", .fn = native_dropout_default, .readback = HostReadback::Refused, .rule = autograd::dropout_rule,
        .reads = autograd::Reads::LaterResults, .rule_skips_operands = true},
  };
  return kRows;
}

}  // namespace torch_c::aten
