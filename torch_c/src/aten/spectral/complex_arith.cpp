// Arithmetic of complex pairs: products and sums, out of place and in place.
// Every operand counts as a complex number -- a real tensor or number as
// x + 0i, alpha as a complex factor even when it is 1 -- and each part is
// formed as upstream forms it, (ac - bd) + (ad + bc)i for a product and
// a + alpha * b for a sum, so infinities, NaNs and signs of zero are upstream's.
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/promotion.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/dispatch/scans.hpp"
#include "aten/elementwise/arith.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/spectral/complex_support.hpp"
#include "python/broadcast_refusal.hpp"
#include "tensor/tensor_write.hpp"

namespace torch_c::aten::complex_side {

using ew::ok;
using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

namespace {

struct Pair {
  Tensor re, im;
};

// A Python number as a complex value; bools and ints read as their value
// (an int outside the int64 and unsigned 64-bit ranges refused as upstream's).
std::pair<double, double> number_parts(PyObject* o) {
  if (PyComplex_Check(o)) return {PyComplex_RealAsDouble(o), PyComplex_ImagAsDouble(o)};
  if (PyLong_Check(o)) (void)unsigned_int(o);
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw PyErrSet{};
  return {v, 0.0};
}

Pair constant_pair(std::string_view op, std::pair<double, double> v, DType plane, const ondrel::Device& dev) {
  const DType chain[] = {plane};
  return {ok(op, host_const(v.first, chain, dev)), ok(op, host_const(v.second, chain, dev))};
}

// An operand in the planes' element type: a complex tensor's parts, a real
// tensor as x + 0i (a zero-dimensional zero, which broadcasts), a number as
// zero-dimensional parts on `dev`.
Pair operand(std::string_view op, PyObject* o, DType plane, const ondrel::Device& dev) {
  auto cast = [&](const Tensor& t) { return t.dtype() == plane ? t : ok(op, t.to_dtype(plane)); };
  if (!tensor::is_tensor(o)) return constant_pair(op, number_parts(o), plane, dev);
  PyTensorBase t = tensor::borrow(o)->payload_copy();
  if (t.kind() == tensor::ReprKind::Complex) {
    auto [re, im] = t.complex_parts(op);
    return {cast(re), cast(im)};
  }
  const Tensor& x = t.tensor();
  return {cast(x), constant_pair(op, {0.0, 0.0}, plane, x.device()).im};
}

Pair product(std::string_view op, const Pair& a, const Pair& b) {
  Tensor rr = ok(op, a.re.broadcast_mul(b.re)), ii = ok(op, a.im.broadcast_mul(b.im));
  Tensor ri = ok(op, a.re.broadcast_mul(b.im)), ir = ok(op, a.im.broadcast_mul(b.re));
  return {ok(op, rr.broadcast_sub(ii)), ok(op, ri.broadcast_add(ir))};
}

Pair sum(std::string_view op, const Pair& a, const Pair& b) {
  return {ok(op, a.re.broadcast_add(b.re)), ok(op, a.im.broadcast_add(b.im))};
}

// The dtype of an operation of a tensor `self` and an operand that is a
// tensor or a number: a number reaches here only beside a complex self, whose
// dtype it keeps, as upstream's wrapped numbers do.
Tag result_dtype(PyObject* self, PyObject* other) {
  PyTensorBase a = tensor::borrow(self)->payload_copy();
  if (tensor::is_tensor(other)) return complex_result_dtype(a, tensor::borrow(other)->payload_copy());
  return tag_of(a);
}

// alpha (position 2) as a complex factor, negated for a subtraction; a bool
// alpha is refused for a complex result, and so is one with a part past the
// range of the result's parts, as upstream refuses them.
std::pair<double, double> alpha_parts(PyObject* args, PyObject* kwargs, bool subtract, Tag result) {
  std::pair<double, double> a{1.0, 0.0};
  bool complex_alpha = false;
  if (PyRef o = optional(args, kwargs, 2, "alpha"); o && o.get() != Py_None) {
    if (scalar_kind(o.get()) == ScalarKind::Bool)
      raise(PyExc_RuntimeError, "Boolean alpha only supported for Boolean results.");
    complex_alpha = PyComplex_Check(o.get());
    a = number_parts(o.get());
    if (!double_fits(a.first, result) || !double_fits(a.second, result)) conversion_overflow(result);
    // A subtraction adds the negated alpha: an int from 2**63 to 2**64 and
    // -2**63 negate into an int64 that wraps.
    if (subtract && PyLong_Check(o.get())) {
      std::optional<uint64_t> u = unsigned_int(o.get());
      if (!u && PyLong_AsLongLong(o.get()) == std::numeric_limits<int64_t>::min()) u = uint64_t{1} << 63;
      if (PyErr_Occurred()) throw PyErrSet{};
      if (u) return {static_cast<double>(static_cast<int64_t>(uint64_t{0} - *u)), 0.0};
    }
  }
  // Negated as the number it was given as: a real alpha's zero imaginary
  // part stays +0.
  if (subtract) return {-a.first, complex_alpha ? -a.second : 0.0};
  return a;
}

// A subtraction with a bool operand (a bool tensor or a Python bool) is
// refused before anything else is checked, beside a complex one too.
void refuse_bool_operand(std::string_view op, PyObject* args, PyObject* kwargs, char code) {
  if (code != '-') return;
  auto is_bool = [](PyObject* o) { return scalar_kind(o) == ScalarKind::Bool; };
  const bool a = is_bool(tensor_object_arg(op, args, kwargs, 0, "self").get());
  const bool b = is_bool(required(op, args, kwargs, 1, "other").get());
  if (a || b) refuse_bool_subtraction(a && b);
}

// The value of self (op) other in the dtype `result`: the planes, of the
// result's shape.
Pair compute(std::string_view op, PyObject* args, PyObject* kwargs, char code, Tag result) {
  PyRef self = tensor_object_arg(op, args, kwargs, 0, "self");
  PyRef other = required(op, args, kwargs, 1, "other");
  const DType plane = storage_of(op, complex_partner(result));
  Pair a = operand(op, self.get(), plane, ondrel::Device::cpu());
  const ondrel::Device dev = a.re.device();
  Pair b = operand(op, other.get(), plane, dev);
  Pair r = code == '*' ? product(op, a, b)
                       : sum(op, a, product(op, constant_pair(op, alpha_parts(args, kwargs, code == '-', result), plane, dev), b));
  // A real operand's imaginary part is a zero-dimensional zero, so one plane
  // may have a smaller shape: both take the result's.
  const ondrel::Shape shape = ok(op, r.re.shape().broadcast_shape_binary_op(r.im.shape(), op));
  auto full = [&](const Tensor& t) { return t.shape() == shape ? t : ok(op, t.broadcast_as(shape)); };
  return {full(r.re), full(r.im)};
}

template <char Code>
PyRef out_of_place(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  refuse_bool_operand(op, args, kwargs, Code);
  PyRef self = tensor_object_arg(op, args, kwargs, 0, "self");
  PyRef other = required(op, args, kwargs, 1, "other");
  Pair r = compute(op, args, kwargs, Code, result_dtype(self.get(), other.get()));
  return finish_elementwise_complex(op, std::move(r.re), std::move(r.im), {self.get(), other.get()});
}

// Computed as out of place, then written through the receiver's own planes
// (converted to its dtype), so every tensor sharing them sees the write.
template <char Code>
PyRef in_place(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  refuse_bool_operand(op, args, kwargs, Code);
  PyRef receiver = tensor_receiver(op, args, kwargs);
  PyRef other = required(op, args, kwargs, 1, "other");
  const Tag result = result_dtype(receiver.get(), other.get());
  const Tag own = tag_of(*tensor::borrow(receiver.get()));
  if (!is_complex(own))
    raise(PyExc_RuntimeError, std::string("result type ") + scalar_type_name(result) +
                                  " can't be cast to the desired output type " + scalar_type_name(own));
  Pair r = compute(op, args, kwargs, Code, result);
  auto [re, im] = tensor::borrow(receiver.get())->complex_parts(op);
  if (auto refusal = err::broadcast_into_refusal(re.dims(), r.re.dims())) err::raise(std::move(*refusal));
  auto fit = [&](Tensor t) { return t.dtype() == re.dtype() ? t : ok(op, t.to_dtype(re.dtype())); };
  tensor::write_into(PyTensorBase::new_(re), op, PyTensorBase::new_(fit(std::move(r.re))), false);
  tensor::write_into(PyTensorBase::new_(im), op, PyTensorBase::new_(fit(std::move(r.im))), false);
  return receiver;
}

}  // namespace

bool arith_reaches_complex(std::string_view, PyObject*, PyObject*, const OperandScan& scan) {
  return scan.self_complex || scan.other_complex;
}

PyRef mul(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t s) { return out_of_place<'*'>(op, args, kwargs, s); }
PyRef add(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t s) { return out_of_place<'+'>(op, args, kwargs, s); }
PyRef sub(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t s) { return out_of_place<'-'>(op, args, kwargs, s); }
PyRef mul_in_place(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t s) { return in_place<'*'>(op, args, kwargs, s); }
PyRef add_in_place(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t s) { return in_place<'+'>(op, args, kwargs, s); }
PyRef sub_in_place(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t s) { return in_place<'-'>(op, args, kwargs, s); }

PyRef abs_in_place(std::string_view, PyObject*, PyObject*, uint32_t) {
  raise(PyExc_RuntimeError, "In-place abs is not supported for complex tensors.");
}

}  // namespace torch_c::aten::complex_side
