// Dropout: in training each element is kept when its uniform draw from the
// default generator is below the keep probability and rescaled by its
// inverse; outside training the input is copied and every element kept.
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/handler_util.hpp"
#include "aten/dispatch/host_alloc.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/factories/random_common.hpp"
#include "python/err.hpp"
#include "random/rng.hpp"
#include "random/rng_samplers.hpp"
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

PyRef mask_of(std::string_view op, std::vector<int64_t> keep, const Tensor& like) {
  Tensor m = take(op, Tensor::from_vec(std::move(keep), ondrel::Shape(std::vector<std::size_t>(like.dims())),
                                       ondrel::Device::cpu()));
  m = take(op, take(op, m.to_dtype(ondrel::DType::U8)).to_device(like.device()));
  return tensor::promote(tensor::create(PyTensorBase::boolean(std::move(m))));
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
    return pair(std::move(out), mask_of(op, std::vector<int64_t>(n, 1), x));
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
  rng::uniform_fill_f64(*rng::default_generator(), u.data(), n, 0.0, 1.0);
  const auto values = std::get<std::vector<double>>(read_flat(op, x, dt).values);
  std::vector<double> out(n);
  std::vector<int64_t> keep(n);
  for (std::size_t i = 0; i < n; ++i) {
    keep[i] = u[i] < q;
    const double m = narrow(keep[i] ? values[i] : values[i] * 0.0);
    out[i] = narrow(s * m);
  }
  PyRef o = tensor::promote(finish(write_flat(op, Flat{std::move(out)}, x.dims(), x.device(), dt), dt));
  return pair(std::move(o), mask_of(op, std::move(keep), x));
}

}  // namespace

std::span<const OpRow> dropout_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.native_dropout.default", .fn = native_dropout_default, .readback = HostReadback::Refused, .rule = autograd::dropout_rule},
  };
  return kRows;
}

}  // namespace torch_c::aten
