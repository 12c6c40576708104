// Absolute value, negation, sign, ceiling, floor and rounding (half to even,
// optionally at a number of decimal places), with their in-place forms. The
// result keeps the operand's dtype. Integer absolute value and negation are
// built from engine subtraction and maximum; ceiling, floor and rounding
// leave integers as they are.
#include "aten/elementwise/rounding.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "aten/elementwise/arith.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "ondrel/cpu_backend/unary/clamp_round.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "aten/shape/memory_format.hpp"
#include "tensor/reduced.hpp"
#include "aten/spectral/complex_support.hpp"
#include "autograd/rules/rules.hpp"
#include "vulkan/vk_entries.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {

using ondrel::ComparisonOp;
using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

// Takes the larger of x and 0 - x, so -5 gives max(-5, 5) = 5. Unsigned storage has to leave
// before the subtraction: in U8, 0 - 1 wraps to 255 and the maximum would turn 1 into 255. That
// early return hands back x itself and not a copy, so a caller that needs a separate result must
// make one.
Tensor integral_abs_on_device(std::string_view op, const Tensor& x) {
  if (x.dtype() == DType::U8 || x.dtype() == DType::U32) return x;
  Tensor zeros = ew::ok(op, x.zeros_like());
  Tensor m = ew::ok(op, zeros.broadcast_sub(x));
  return ew::ok(op, x.broadcast_maximum(m));
}

// Gives the dtype back unchanged or raises; nothing is promoted. uint8 is not among the refused
// unsigned dtypes and passes through. neg_default relies on it for every refusal, neg_inplace only
// for the bool one.
Tag neg_result_tag(Tag t) {
  if (t == tag::kUInt16 || t == tag::kUInt32 || t == tag::kUInt64) ew::kernel_refusal("neg_cpu", t);
  if (t == tag::kBool)
    raise(PyExc_RuntimeError,
          "Negation, the `-` operator, on a bool tensor is not supported. If you are trying to invert a mask, use "
          "the `~` or `logical_not()` operator instead.");
  return t;
}

Tensor nearbyint_ties_even(std::string_view op, const Tensor& x) {
  Tensor fl = ew::ok(op, x.floor());
  Tensor frac = ew::ok(op, x.sub(fl));
  Tensor gt = ew::ok(op, frac.cmp(0.5, ComparisonOp::Greater));
  Tensor eq = ew::ok(op, frac.cmp(0.5, ComparisonOp::Equal));
  // Parity without an integer type: half of an odd floor has a fractional part, half of an even
  // one has none. Floor 3 gives 1.5 - 1 = 0.5, so odd; floor -2 gives -1 - (-1) = 0, so even.
  Tensor half = ew::ok(op, fl.affine(0.5, 0.0));
  Tensor odd = ew::ok(op, ew::ok(op, half.sub(ew::ok(op, half.floor()))).cmp(0.0, ComparisonOp::NotEqual));
  Tensor up = ew::ok(op, gt.maximum(ew::ok(op, eq.mul(odd))));
  // The masks are converted to the element type of x before they can be added to the floor.
  Tensor r = ew::ok(op, fl.add(ew::ok(op, up.to_dtype(x.dtype()))));
  DType chain[] = {x.dtype()};
  Tensor zero = ew::ok(op, host_const(0.0, chain, x.device()));
  // The sum loses the sign of a negative input that rounds to zero: -0.3 gives -1 + 1 = +0.
  // Multiplying x by zero gives a zero with the sign of x, here -0, which replaces r wherever r is
  // zero. For an infinite x the product is NaN, but r is not zero there, so it is not picked.
  Tensor z = ew::ok(op, x.broadcast_mul(zero));
  return ew::ok(op, ew::ok(op, r.cmp(0.0, ComparisonOp::Equal)).where_cond(z, r));
}

namespace {

PyRef new_object(Tensor t) { return tensor::create(PyTensorBase::new_(std::move(t))); }

// Stores `value` into the receiver and returns it; a value that is the
// receiver's own tensor leaves it as it is.
PyRef store(std::string_view op, PyRef receiver, Tensor value) {
  // This is the path of abs_ on uint8 and of ceil_ and floor_ on integers, whose helpers return
  // the tensor they were given. The borrow is a temporary that ends with this condition, so it is
  // no longer held when write_back changes the receiver.
  if (value.id() == tensor::borrow(receiver.get())->tensor().id()) return receiver;
  write_back(op, receiver.get(), PyTensorBase::new_(std::move(value)));
  return receiver;
}

// Shared by both forms of abs. For uint8 the result is the operand's own tensor, which abs_default
// and store each have to deal with.
Tensor abs_of(std::string_view op, const PyTensorBase& self) {
  Tag t = ew::tag_of(self);
  if (t == tag::kBool || t == tag::kUInt16 || t == tag::kUInt32 || t == tag::kUInt64) ew::kernel_refusal("abs_cpu", t);
  // The storage type is not used here; the call can only matter by raising for a dtype.
  ew::storage_of(op, t);
  if (is_float_kind(t)) return ew::ok(op, self.tensor().abs());
  return integral_abs_on_device(op, self.tensor());
}

PyRef abs_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  // The operand is passed along because abs_of may have returned that very tensor, and an
  // out-of-place result must not share memory with its input.
  Tensor r = own_elementwise(op, abs_of(op, self), self.tensor());
  if (is_float_kind(ew::tag_of(self))) return new_object(std::move(r));
  return finish(std::move(r), ew::tag_of(self));
}

PyRef abs_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  Tensor r = abs_of(op, *tensor::borrow(receiver.get()));
  return store(op, std::move(receiver), std::move(r));
}

// Floats are negated directly, which turns 0.0 into -0.0 where 0 - x would give +0.0. Integers are
// subtracted from zero in int64 and converted back to their storage type, so int8 -128 is 128 in
// between; only the smallest int64 value can overflow the subtraction itself.
PyRef neg_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag t = neg_result_tag(ew::tag_of(self));
  DType storage = ew::storage_of(op, t);
  if (is_float_kind(t)) return finish(ew::ok(op, ew::ok(op, reduced::to_dtype(self.tensor(), storage)).neg()), t);
  Tensor wide = ew::ok(op, reduced::to_dtype(self.tensor(), DType::I64));
  DType chain[] = {DType::I64};
  Tensor zero = ew::ok(op, host_const(int64_t{0}, chain, wide.device()));
  Tensor diff = ew::ok(op, zero.broadcast_sub(wide));
  return finish(ew::ok(op, reduced::to_dtype(diff, storage)), t);
}

PyRef neg_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  Tag t = ew::tag_of_object(receiver.get());
  // Called only for the error it raises on bool; the returned tag is dropped. The wide unsigned
  // dtypes get their own error just below and do not go through neg_result_tag.
  if (t == tag::kBool) neg_result_tag(t);
  if (t == tag::kUInt16 || t == tag::kUInt32 || t == tag::kUInt64)
    err::raise(err::not_implemented(std::string(op) + ": torch has no neg_cpu kernel for " + torch_name(t)));
  DType storage = ew::storage_of(op, t);
  // The lambda limits the borrow of the receiver to the computation, so it has ended before
  // write_back stores the new tensor.
  Tensor r = [&] {
    auto b = tensor::borrow(receiver.get());
    Tensor x = ew::ok(op, b->tensor().contiguous());
    // Floats negate (the sign of zero flips, as upstream's); integers are
    // subtracted from zero with wrap-around.
    Tensor d = is_float_kind(t) ? ew::ok(op, x.neg()) : ew::ok(op, ew::ok(op, x.zeros_like()).sub(x));
    return ew::ok(op, reduced::to_dtype(d, storage));
  }();
  write_back(op, receiver.get(), PyTensorBase::new_(std::move(r)));
  return receiver;
}

PyRef sign_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  const Tag t = ew::tag_of(self);
  ew::refuse_wide_unsigned("sign_cpu", t);
  // Only non-bool integers on Metal take the composed path; bool and floating operands go to the
  // engine's sign on either device.
  if (x.device().is_metal() && !is_float_kind(t) && t != tag::kBool) {
    // The device's sign kernels are floating only: an integer sign is
    // (x > 0) - (x < 0) in the element type, on the device.
    Tensor pos = ew::ok(op, ew::ok(op, x.cmp(0.0, ComparisonOp::Greater)).to_dtype(x.dtype()));
    // Both masks are converted to the element type before the subtraction, so that -7 can give 0 -
    // 1 = -1. An unsigned element is never below zero, so its second mask is 0 and the difference
    // cannot wrap.
    Tensor neg = ew::ok(op, ew::ok(op, x.cmp(0.0, ComparisonOp::Less)).to_dtype(x.dtype()));
    return finish(ew::ok(op, pos.sub(neg)), t);
  }
  return finish(ew::ok(op, x.sign()), t);
}

// Values of `sel` in the rows, which reach the handlers as `which`.
enum : uint32_t { kRoundUp = 0, kRoundDown = 1 };

// The ceiling or floor of a floating tensor, the tensor itself otherwise.
Tensor ceil_floor(std::string_view op, const PyTensorBase& self, uint32_t which) {
  Tag t = ew::tag_of(self);
  if (is_float_kind(t)) return ew::ok(op, which == kRoundUp ? self.tensor().ceil() : self.tensor().floor());
  if (t == tag::kBool) ew::kernel_refusal(which == kRoundUp ? "ceil_vml_cpu" : "floor_vml_cpu", t);
  // An integer is already whole, so the same tensor comes back without a copy. ceil_floor_default
  // therefore passes it through own_elementwise, and ceil_floor_inplace lets store recognise it.
  return self.tensor();
}

PyRef ceil_floor_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t which) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  return new_object(own_elementwise(op, ceil_floor(op, self, which), self.tensor()));
}

PyRef ceil_floor_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t which) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  Tensor r = ceil_floor(op, *tensor::borrow(receiver.get()), which);
  return store(op, std::move(receiver), std::move(r));
}

// Bits that combine: the in-place form with decimals sets both, and plain out-of-place rounding
// has neither.
enum : uint32_t { kWithDecimals = 1, kInPlace = 2 };

// One pass on the CPU for float32 and float64, the engine composition
// otherwise; both give the same values.
Tensor round_half_even(std::string_view op, const Tensor& x) {
  if (auto r = ondrel::cpu::round_half_even_map(x)) return std::move(*r);
  return nearbyint_ties_even(op, x);
}

Tensor round_scaled(std::string_view op, const Tensor& x, int64_t d) {
  DType w = ew::is_reduced(x.dtype()) ? DType::F32 : x.dtype();
  Tensor xw = ew::ok(op, x.to_dtype(w));
  // The range is tested before the sign is changed, so the smallest int64 value is never negated
  // and the result fits an int. The scale is 10 to the magnitude of d; its sign only chooses
  // between multiplying and dividing.
  int k = d < -64 || d > 64 ? 64 : static_cast<int>(d < 0 ? -d : d);
  double s = std::pow(10.0, static_cast<double>(k));
  Tensor c = ew::ok(op, host_full(s, w, std::nullopt, x.device()));
  Tensor y = ew::ok(op, d >= 0 ? xw.broadcast_mul(c) : xw.broadcast_div(c));
  Tensor r = round_half_even(op, y);
  Tensor out = ew::ok(op, d >= 0 ? r.broadcast_div(c) : r.broadcast_mul(c));
  return ew::ok(op, out.to_dtype(x.dtype()));
}

// Serves all four rounding rows, told apart by the flag bits. A missing `decimals` raises before
// any tensor is fetched.
PyRef round_common(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t flags) {
  bool with_decimals = flags & kWithDecimals, in_place = flags & kInPlace;
  int64_t d = 0;
  if (with_decimals) {
    auto given = int_arg(op, args, kwargs, 1, "decimals");
    if (!given) throw missing(op, "decimals");
    d = *given;
  }
  PyRef receiver;
  // In place, the lambda also fills `receiver`, which stays empty otherwise. The payload is copied
  // out so that no borrow is open when write_back runs.
  PyTensorBase self = [&] {
    if (!in_place) return tensor_arg(op, args, kwargs, 0, "self");
    receiver = tensor_receiver(op, args, kwargs);
    return tensor::borrow(receiver.get())->payload_copy();
  }();
  Tag t = ew::tag_of(self);
  const Tensor& x = self.tensor();
  if (!is_float_kind(t)) {
    // With `decimals` given, every non-floating dtype is refused, even for d = 0; d only selects
    // the kernel named in the error. Without it, only bool is refused and the other integers come
    // back unchanged.
    if (with_decimals) ew::kernel_refusal(d == 0 ? "round_vml_cpu" : "round_cpu", t);
    if (t == tag::kBool) ew::kernel_refusal("round_vml_cpu", t);
    if (in_place) return receiver;
    return finish(own_elementwise(op, x, x), t);
  }
  // Zero decimals needs no scaling, so it shares the path of plain rounding.
  Tensor out = with_decimals && d != 0 ? round_scaled(op, x, d) : round_half_even(op, x);
  if (!in_place) return finish(std::move(out), t);
  write_back(op, receiver.get(), PyTensorBase::new_(std::move(out)));
  return receiver;
}

}  // namespace

// The array is static, so the returned span stays valid after the call. The in-place rows set no
// `.meta`, as their result is the receiver and has no layout to choose.
std::span<const OpRow> rounding_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.abs.default", .fn = abs_default, .complex = complex_side::complex_abs, .meta = MetaStride::Elementwise, .rule = autograd::abs_rule},
      {.key = "aten.abs_.default", .fn = abs_inplace, .complex = complex_side::abs_in_place, .out_of_place = keys::abs},
      {.key = "aten.neg.default", .fn = neg_default, .meta = MetaStride::Elementwise, .float8 = "neg_cpu", .rule = autograd::neg_rule, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::neg_map, .meta_kernel = meta::kernel::neg},
      {.key = "prims.neg.default", .fn = neg_default, .meta = MetaStride::Elementwise, .meta_kernel = meta::kernel::neg},
      {.key = "aten.neg_.default", .fn = neg_inplace, .float8 = "neg_cpu", .out_of_place = keys::neg},
      {.key = "aten.sign.default", .fn = sign_default, .meta = MetaStride::Elementwise, .float8 = "sign_cpu"},
      {.key = "aten.ceil.default", .fn = ceil_floor_default, .sel = kRoundUp, .meta = MetaStride::Elementwise, .float8 = "ceil_vml_cpu"},
      {.key = "aten.ceil_.default", .fn = ceil_floor_inplace, .sel = kRoundUp, .float8 = "ceil_vml_cpu"},
      {.key = "aten.floor.default", .fn = ceil_floor_default, .sel = kRoundDown, .meta = MetaStride::Elementwise, .float8 = "floor_vml_cpu"},
      {.key = "aten.floor_.default", .fn = ceil_floor_inplace, .sel = kRoundDown, .float8 = "floor_vml_cpu"},
      {.key = "aten.round.default", .fn = round_common, .sel = 0, .meta = MetaStride::Elementwise},
      {.key = "aten.round.decimals", .fn = round_common, .sel = kWithDecimals, .meta = MetaStride::Elementwise, .grad_fn = "RoundBackward1"},
      {.key = "aten.round_.default", .fn = round_common, .sel = kInPlace},
      {.key = "aten.round_.decimals", .fn = round_common, .sel = kWithDecimals | kInPlace, .grad_fn = "RoundBackward1"},
  };
  return kRows;
}

}  // namespace torch_c::aten
