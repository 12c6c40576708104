// Dropout: in training each element is kept when its uniform draw from the
// default generator is below the keep probability and rescaled by its
// inverse (the engine's dropout step); outside training the input is copied
// and every element kept.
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
#include "ondrel/cpu_backend/random/samplers.hpp"
#include "autograd/rules.hpp"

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

PyRef native_dropout_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef self_obj = required(op, args, kwargs, 0, "input");
  PyTensorBase input = tensor_arg(op, args, kwargs, 0, "input");
  const double p = float_arg(op, args, kwargs, 1, "p", 0.5);
  const bool train = bool_arg(op, args, kwargs, 2, "train").value_or(true);
  const Tensor& x = input.tensor();
  const Tag dt = tag_of(input);
  const std::size_t n = x.elem_count();
  if (n == 0) {
    Tensor empty = take(op, x.zeros_like());
    return pair(tensor::promote(self_obj), tensor::promote(finish(std::move(empty), dt)));
  }
  if (!train) {
    PyRef out = tensor::promote(finish(take(op, x.copy()), dt));
    Tensor ones = take(op, Tensor::ones_impl(x.shape(), ondrel::DType::U8, ondrel::Device::cpu(), false));
    return pair(std::move(out), mask_on(op, std::move(ones), x));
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
  std::vector<double> u(n);
  ondrel::cpu::uniform_fill_f64(rng::default_generator()->engine, u.data(), n, 0.0, 1.0);
  Tensor host = x.device().is_cpu() ? x : take(op, x.to_device(ondrel::Device::cpu()));
  auto applied = on_own_handles(
      n, [&](const Tensor& own) { return ondrel::cpu::dropout_apply(own, u, q, s, narrow); }, host);
  if (!applied.ok()) err::raise(err::ondrel_err(op, std::move(applied).error()));
  auto r = std::move(applied).value();
  Tensor out = x.device().is_cpu() ? std::move(r.first) : take(op, r.first.to_device(x.device()));
  PyRef o = tensor::promote(finish(std::move(out), dt));
  return pair(std::move(o), mask_on(op, std::move(r.second), x));
}

}  // namespace

std::span<const OpRow> dropout_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.native_dropout.default", .fn = native_dropout_default, .readback = HostReadback::Refused, .rule = autograd::dropout_rule},
  };
  return kRows;
}

}  // namespace torch_c::aten
