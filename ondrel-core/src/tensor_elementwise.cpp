// Element-wise tensor operations: same-shape arithmetic and comparisons,
// their scalar and broadcasting forms, the unary operations, the affine and
// power maps, and the where-condition. No type promotion happens here; the
// storage checks devices and element types (same-shape float32 and float64
// host operands go to their kernel directly).
#include <array>
#include <bit>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>

#include "ondrel/cpu_backend/binary/binary_kernels.hpp"
#include "ondrel/tensor.hpp"
#include "ondrel/unary_op.hpp"

namespace ondrel {

namespace {

// A view of t with all of `shape`, repeating t's elements along stride-0
// dimensions.
Result<Tensor> broadcast_view(const Tensor& t, const Shape& shape) {
  // A shape that t cannot be broadcast to comes back as the layout's error, before a view is made.
  // For t of shape (3) and a target of (2, 3), both rows read the same three elements.
  Result<Layout> layout = t.layout().broadcast_as(shape);
  if (!layout.ok()) return std::move(layout).error();
  return t.share_storage(std::move(layout).value(), BackpropOp::none());
}

// A scalar as a tensor of t's element type, device and shape (a view with
// every stride 0 over one element).
template <HostElement S>
Result<Tensor> scalar_like(const Tensor& t, S value) {
  // The scalar is converted to t's element type on the host and only then moved to t's device. The
  // operation therefore sees the converted value: a fractional scalar against an integer tensor
  // has already lost its fraction when it is compared.
  Result<Tensor> host = Tensor::new_scalar<S>(value, Device::cpu());
  if (!host.ok()) return std::move(host).error();
  Result<Tensor> typed = host.value().to_dtype(t.dtype());
  if (!typed.ok()) return std::move(typed).error();
  Result<Tensor> placed = typed.value().to_device(t.device());
  if (!placed.ok()) return std::move(placed).error();
  return broadcast_view(placed.value(), t.shape());
}

// The number stored as the single parameter of a Binary record. Minimum has no branch and takes
// the final 5, so a further operation needs its own branch, or it would be recorded as Minimum.
// Renumbering changes the meaning of every record built here.
template <class Op>
constexpr std::size_t binary_kind() {
  if constexpr (std::is_same_v<Op, op::Add>) return 0;
  if constexpr (std::is_same_v<Op, op::Sub>) return 1;
  if constexpr (std::is_same_v<Op, op::Mul>) return 2;
  if constexpr (std::is_same_v<Op, op::Div>) return 3;
  if constexpr (std::is_same_v<Op, op::Maximum>) return 4;
  return 5;
}

// The vector of a host storage of element type T, or null.
template <class T>
const HostVec<T>* host_vec(const Storage& s) {
  // Null covers two cases, a storage that is not on the host and a host storage of another element
  // type, so callers need only one test.
  const CpuStorage* c = s.as_cpu();
  return c ? std::get_if<HostVec<T>>(&c->variant()) : nullptr;
}

// Two host vectors of one type: the CPU kernel of that type at once, the one
// the storage's routing reaches after its device and type checks.
template <class Op, class T>
Storage host_binary(const HostVec<T>& a, const HostVec<T>& b, const Layout& la, const Layout& lb) {
  // The spans cover the whole vectors; the layouts carry the offsets and strides that pick out the
  // elements of each view.
  return Storage(CpuStorage(cpu_backend::binary_kernel<Op, T>(la, lb, std::span<const T>(a), std::span<const T>(b))));
}

// Checks the shapes, answers empty operands at once, then computes under read locks, either
// straight in a host kernel or through the storage's routing. Both ways end in `made`, which
// attaches the record and the shape of lhs.
template <class Op>
Result<Tensor> same_shape_binary(const Tensor& lhs, const Tensor& rhs) {
  if (lhs.shape() != rhs.shape()) return Error::bt(Error(Error::BinaryShapeMismatch{std::string(Op::name), lhs.shape(), rhs.shape()}));
  // An empty result is a fresh row-major tensor, whatever the operands' strides.
  if (lhs.elem_count() == 0) return Tensor::zeros_impl(lhs.shape(), lhs.dtype(), lhs.device(), false);
  // Records are only built for tracked inputs: untracked ones skip the
  // operand copies as well.
  auto made = [&](Storage out) -> Result<Tensor> {
    // Stays in its default state when neither operand is tracked. One tracked operand is enough to
    // record both, because they are kept as a pair in the order left, right.
    BackpropOp record;
    if (lhs.is_tracked() || rhs.is_tracked()) {
      const std::array<Tensor, 2> inputs{lhs, rhs};
      record = BackpropOp::new_n(inputs, OpKind::Binary, {binary_kind<Op>()});
    }
    return Tensor::from_storage(std::move(out), lhs.shape(), std::move(record), false);
  };
  // Declared outside the block so that the routed result outlives the locks, which are released
  // before it is examined and wrapped. The direct host paths return from inside the block and hold
  // the locks until `made` is done.
  std::optional<Result<Storage>> routed;
  {
    StorageLocks locks{{&lhs}, {&rhs}};
    const Storage& a = locks.read(0);
    const Storage& b = locks.read(1);
    // float32 and float64 host operands take their kernel without the routing.
    if (const HostVec<float>* u = host_vec<float>(a))
      if (const HostVec<float>* v = host_vec<float>(b)) return made(host_binary<Op>(*u, *v, lhs.layout(), rhs.layout()));
    // A float32 left operand with a right operand of another type also arrives here, fails this
    // test as well, and goes on to the routing, which does the type check.
    if (const HostVec<double>* u = host_vec<double>(a))
      if (const HostVec<double>* v = host_vec<double>(b))
        return made(host_binary<Op>(*u, *v, lhs.layout(), rhs.layout()));
    routed.emplace(a.template binary_impl<Op>(b, lhs.layout(), rhs.layout()));
  }
  if (!routed->ok()) return std::move(*routed).error();
  return made(std::move(*routed).value());
}

// One element of an in-place operation. It has branches for the four arithmetic operations only,
// the ones that add_assign, sub_assign, mul_assign and div_assign instantiate.
template <class Op, class T>
T apply_binary(T l, T r) {
  if constexpr (std::is_same_v<Op, op::Add>) return l + r;
  if constexpr (std::is_same_v<Op, op::Sub>) return l - r;
  if constexpr (std::is_same_v<Op, op::Mul>) return l * r;
  if constexpr (std::is_same_v<Op, op::Div>) return l / r;
}

// Updates n consecutive elements of `into`. The starts count elements, not bytes: with into_start
// 4, from_start 0 and n 3, elements 4 to 6 are combined with elements 0 to 2. The caller must have
// checked that both storages are on the host, that both views are row-major and that the ranges
// lie inside them; only the element type is checked again, by the slice calls.
template <class Op, class T>
Status assign_run(Storage& into, std::size_t into_start, const Storage& from, std::size_t from_start, std::size_t n) {
  Result<std::span<T>> out = into.as_cpu()->template as_mut_slice<T>();
  if (!out.ok()) return std::move(out).error();
  Result<std::span<const T>> in = from.as_cpu()->template as_slice<T>();
  if (!in.ok()) return std::move(in).error();
  T* o = out.value().data() + into_start;
  const T* r = in.value().data() + from_start;
  for (std::size_t i = 0; i < n; ++i) o[i] = apply_binary<Op, T>(o[i], r[i]);
  return {};
}

// The in-place form of same_shape_binary. It is much stricter, since it has no routing to fall
// back on: every condition it cannot handle is an error, and nothing is written until all of them
// have passed.
template <class Op>
Status binary_assign(const Tensor& lhs, const Tensor& rhs) {
  const std::string_view name = Op::name;
  if (lhs.shape() != rhs.shape())
    return Error::bt(Error(Error::BinaryShapeMismatch{std::string(name), lhs.shape(), rhs.shape()}));
  // With the types equal, testing lhs alone for float32 or float64 settles it for both.
  if (lhs.dtype() != rhs.dtype() || (lhs.dtype() != DType::F32 && lhs.dtype() != DType::F64))
    return Error::msg(std::string(name) + "_assign: operands of one element type, f32 or f64, expected");
  if (!lhs.device().is_cpu() || !rhs.device().is_cpu())
    return Error::msg(std::string(name) + "_assign: cpu operands expected");
  // Each condition protects the plain loop in assign_run. Row-major views let one index address
  // the same position on both sides. Separate storages keep the write lock and the read lock from
  // meeting on one storage. Tracked tensors are refused because the old values are overwritten and
  // no record of the step is made.
  if (!lhs.is_contiguous() || !rhs.is_contiguous() || lhs.same_storage(rhs) || lhs.is_tracked() || rhs.is_tracked())
    return Error::msg(std::string(name) + "_assign: row-major operands over separate untracked storages expected");
  const std::size_t n = lhs.elem_count();
  // Comes after the checks, so empty operands of unequal shape or type are still refused.
  if (n == 0) return {};
  // Only the left operand is locked for writing. The numbers passed to write() and read() follow
  // the order of the braces.
  StorageLocks locks{{&lhs, StorageLocks::Mode::Write}, {&rhs}};
  Storage& into = locks.write(0);
  const Storage& from = locks.read(1);
  if (!into.as_cpu() || !from.as_cpu()) return Error::msg(std::string(name) + "_assign: cpu storages expected");
  // Either operand may be a view into a larger storage. The second row of a row-major 2 by 3
  // tensor that starts at 0 has offset 3, and with n = 3 only elements 3 to 5 are changed.
  const std::size_t a = lhs.layout().start_offset(), b = rhs.layout().start_offset();
  if (lhs.dtype() == DType::F32) return assign_run<Op, float>(into, a, from, b, n);
  return assign_run<Op, double>(into, a, from, b, n);
}

// The scalar becomes a view with the shape and type of lhs, so the same-shape path needs no scalar
// case of its own. An error from the conversion or the move to the device is returned as it is.
template <class Op, HostElement S>
Result<Tensor> scalar_binary(const Tensor& lhs, S value) {
  Result<Tensor> rhs = scalar_like<S>(lhs, value);
  if (!rhs.ok()) return std::move(rhs).error();
  return same_shape_binary<Op>(lhs, rhs.value());
}

// Like scalar_binary, but ends in Tensor::cmp, so the result is a U8 tensor whatever the type of
// lhs.
template <HostElement S>
Result<Tensor> scalar_cmp(const Tensor& lhs, S value, ComparisonOp op) {
  Result<Tensor> rhs = scalar_like<S>(lhs, value);
  if (!rhs.ok()) return std::move(rhs).error();
  return lhs.cmp(rhs.value(), op);
}

// The left operand brought to the common shape: an empty one is a fresh
// row-major tensor (a broadcast view of it would step by 0, and an empty
// left operand is what the result of `inner` is).
Result<Tensor> broadcast_lhs(const Tensor& lhs, const Shape& shape) {
  if (shape.elem_count() == 0) return Tensor::zeros_impl(shape, lhs.dtype(), lhs.device(), false);
  return broadcast_view(lhs, shape);
}

// The common shape under `name`, then `inner` on the operands brought to it.
template <class Inner>
Result<Tensor> broadcast_binary(const Tensor& lhs, const Tensor& rhs, std::string_view name, Inner inner) {
  // Operands of one shape need no common shape worked out.
  if (lhs.shape() == rhs.shape()) return inner(lhs, rhs);
  // `name` only serves the error message. Shapes (2, 1) and (1, 3) meet at (2, 3) and both sides
  // need a view; (2, 3) and (3) also meet at (2, 3), but the left operand can stay as it is.
  Result<Shape> common = lhs.shape().broadcast_shape_binary_op(rhs.shape(), name);
  if (!common.ok()) return std::move(common).error();
  const Shape& shape = common.value();
  const bool lhs_b = shape != lhs.shape();
  const bool rhs_b = shape != rhs.shape();
  if (!lhs_b && !rhs_b) return inner(lhs, rhs);
  if (lhs_b && rhs_b) {
    Result<Tensor> l = broadcast_lhs(lhs, shape);
    if (!l.ok()) return std::move(l).error();
    Result<Tensor> r = broadcast_view(rhs, shape);
    if (!r.ok()) return std::move(r).error();
    return inner(l.value(), r.value());
  }
  // An operand that already has the common shape is passed on unchanged, which keeps its own
  // layout and its own tracking.
  if (rhs_b) {
    Result<Tensor> r = broadcast_view(rhs, shape);
    if (!r.ok()) return std::move(r).error();
    return inner(lhs, r.value());
  }
  Result<Tensor> l = broadcast_lhs(lhs, shape);
  if (!l.ok()) return std::move(l).error();
  return inner(l.value(), rhs);
}

// A single-operand map: an empty tensor gives a fresh row-major empty one;
// otherwise `run` gets the storage under its read lock.
template <class Run>
Result<Tensor> map1(const Tensor& t, OpKind kind, std::initializer_list<std::size_t> params, Run run) {
  // The empty result carries no record, even when t is tracked, and `run` is never called.
  if (t.elem_count() == 0) return Tensor::zeros_impl(t.shape(), t.dtype(), t.device(), false);
  Result<Storage> out = [&] {
    // The guard lives only inside the lambda, so the read lock is gone before the result is
    // checked and wrapped.
    StorageReadGuard guard = t.storage();
    return run(*guard);
  }();
  if (!out.ok()) return std::move(out).error();
  // The parameters become a vector only for a step the tape records (an
  // untracked operand, the common case, allocates nothing for them).
  BackpropOp record = t.is_tracked() ? BackpropOp::new1(t, kind, params) : BackpropOp::none();
  return Tensor::from_storage(std::move(out).value(), t.shape(), std::move(record), false);
}

// `kind` is stored as the only parameter of the Unary record. It is passed separately from Op, and
// nothing here ties the two together, so each caller must pair them correctly.
template <class Op>
Result<Tensor> unary(const Tensor& t, std::size_t kind) {
  return map1(t, OpKind::Unary, {kind},
              [&](const Storage& s) { return s.template unary_impl<Op>(t.layout()); });
}

}  // namespace

// The numbers 0 to 15 identify the function in the record, one for each. A new function should
// take an unused number, since reusing one would make two different steps look the same in the
// tape.
Result<Tensor> Tensor::abs() const { return unary<Abs>(*this, 0); }
Result<Tensor> Tensor::cos() const { return unary<Cos>(*this, 1); }
Result<Tensor> Tensor::erf() const { return unary<Erf>(*this, 2); }
Result<Tensor> Tensor::exp() const { return unary<Exp>(*this, 3); }
Result<Tensor> Tensor::log() const { return unary<Log>(*this, 4); }
Result<Tensor> Tensor::neg() const { return unary<Neg>(*this, 5); }
Result<Tensor> Tensor::sin() const { return unary<Sin>(*this, 6); }
Result<Tensor> Tensor::sqr() const { return unary<Sqr>(*this, 7); }
Result<Tensor> Tensor::ceil() const { return unary<Ceil>(*this, 8); }
Result<Tensor> Tensor::sign() const { return unary<Sign>(*this, 9); }
Result<Tensor> Tensor::silu() const { return unary<Silu>(*this, 10); }
Result<Tensor> Tensor::sqrt() const { return unary<Sqrt>(*this, 11); }
Result<Tensor> Tensor::tanh() const { return unary<Tanh>(*this, 12); }
Result<Tensor> Tensor::floor() const { return unary<Floor>(*this, 13); }
Result<Tensor> Tensor::recip() const { return unary<Recip>(*this, 14); }
Result<Tensor> Tensor::gelu_erf() const { return unary<GeluErf>(*this, 15); }

// Record parameters are integers, so the bits of each double are stored unchanged; a numeric cast
// would turn 0.5 into 0. Whoever reads the record has to cast the bits back, mul from place 0 and
// add from place 1. std::bit_cast compiles only where std::size_t is as wide as a double.
Result<Tensor> Tensor::affine(double mul, double add) const {
  return map1(*this, OpKind::Affine, {std::bit_cast<std::size_t>(mul), std::bit_cast<std::size_t>(add)},
              [&](const Storage& s) { return s.affine(layout(), mul, add); });
}

// The exponent is kept by its bits, as in affine, so fractional and negative exponents survive in
// the record.
Result<Tensor> Tensor::powf(double e) const {
  return map1(*this, OpKind::Powf, {std::bit_cast<std::size_t>(e)},
              [&](const Storage& s) { return s.powf(layout(), e); });
}

// Requires equal shapes and does no broadcasting; `op` is only the name put in the error. cmp and
// where_cond use the returned shape for their result.
Result<Shape> Tensor::same_shape_binary_op(const Tensor& rhs, std::string_view op) const {
  if (shape() == rhs.shape()) return shape();
  return Error::bt(Error(Error::BinaryShapeMismatch{std::string(op), shape(), rhs.shape()}));
}

// The method is const because the tensor object does not change, but the elements of its storage
// do. Every other tensor that shares this storage sees the new values.
Status Tensor::add_assign(const Tensor& rhs) const { return binary_assign<op::Add>(*this, rhs); }
Status Tensor::sub_assign(const Tensor& rhs) const { return binary_assign<op::Sub>(*this, rhs); }
Status Tensor::mul_assign(const Tensor& rhs) const { return binary_assign<op::Mul>(*this, rhs); }
Status Tensor::div_assign(const Tensor& rhs) const { return binary_assign<op::Div>(*this, rhs); }

// These six need equal shapes; operands that must first be stretched go through the broadcast_
// methods below.
Result<Tensor> Tensor::add(const Tensor& rhs) const { return same_shape_binary<op::Add>(*this, rhs); }
Result<Tensor> Tensor::sub(const Tensor& rhs) const { return same_shape_binary<op::Sub>(*this, rhs); }
Result<Tensor> Tensor::mul(const Tensor& rhs) const { return same_shape_binary<op::Mul>(*this, rhs); }
Result<Tensor> Tensor::div(const Tensor& rhs) const { return same_shape_binary<op::Div>(*this, rhs); }
Result<Tensor> Tensor::maximum(const Tensor& rhs) const { return same_shape_binary<op::Maximum>(*this, rhs); }
Result<Tensor> Tensor::minimum(const Tensor& rhs) const { return same_shape_binary<op::Minimum>(*this, rhs); }

// The separate int64_t overload keeps large integers exact up to the conversion to the tensor's
// type: 2^53 + 1 has no exact double.
Result<Tensor> Tensor::maximum(double rhs) const { return scalar_binary<op::Maximum>(*this, rhs); }
Result<Tensor> Tensor::maximum(int64_t rhs) const { return scalar_binary<op::Maximum>(*this, rhs); }
Result<Tensor> Tensor::minimum(double rhs) const { return scalar_binary<op::Minimum>(*this, rhs); }
Result<Tensor> Tensor::minimum(int64_t rhs) const { return scalar_binary<op::Minimum>(*this, rhs); }

Result<Tensor> Tensor::cmp(const Tensor& rhs, ComparisonOp op) const {
  Result<Shape> shape = same_shape_binary_op(rhs, "cmp");
  if (!shape.ok()) return std::move(shape).error();
  // No shortcut for empty operands: the result is always a new U8 tensor.
  Result<Storage> out = [&] {
    // Both read locks are held for the whole comparison and dropped when the lambda returns.
    StorageLocks locks{{this}, {&rhs}};
    return locks.read(0).cmp(op, locks.read(1), layout(), rhs.layout());
  }();
  if (!out.ok()) return std::move(out).error();
  // Only the left operand and the comparison are recorded, not rhs. Unlike in same_shape_binary,
  // this call is made without first testing for tracking.
  BackpropOp record = BackpropOp::new1(*this, OpKind::Cmp, {static_cast<std::size_t>(op)});
  return from_storage(std::move(out).value(), std::move(shape).value(), std::move(record), false);
}

// Each overload hands its scalar on in its own type; scalar_like then converts it to the element
// type of this tensor.
Result<Tensor> Tensor::cmp(double rhs, ComparisonOp op) const { return scalar_cmp(*this, rhs, op); }
Result<Tensor> Tensor::cmp(float rhs, ComparisonOp op) const { return scalar_cmp(*this, rhs, op); }
Result<Tensor> Tensor::cmp(uint8_t rhs, ComparisonOp op) const { return scalar_cmp(*this, rhs, op); }

// Defines one broadcasting method. #method turns the method's name into the text used in shape
// errors, and `inner` is replaced by the same-shape method that does the work on the two stretched
// operands.
#define ONDREL_BROADCAST_BINARY(method, inner)                                              \
  Result<Tensor> Tensor::method(const Tensor& rhs) const {                                  \
    return broadcast_binary(*this, rhs, #method,                                            \
                            [](const Tensor& l, const Tensor& r) { return l.inner(r); });   \
  }
// Expands to Tensor::broadcast_add, which ends in l.add(r). In the maximum and minimum lines the
// operand is a Tensor, so the tensor overload is chosen, not a scalar one.
ONDREL_BROADCAST_BINARY(broadcast_add, add)
ONDREL_BROADCAST_BINARY(broadcast_sub, sub)
ONDREL_BROADCAST_BINARY(broadcast_mul, mul)
ONDREL_BROADCAST_BINARY(broadcast_div, div)
ONDREL_BROADCAST_BINARY(broadcast_maximum, maximum)
ONDREL_BROADCAST_BINARY(broadcast_minimum, minimum)
#undef ONDREL_BROADCAST_BINARY

#define ONDREL_BROADCAST_CMP(method, op)                                                           \
  Result<Tensor> Tensor::method(const Tensor& rhs) const {                                         \
    return broadcast_binary(*this, rhs, #method,                                                   \
                            [](const Tensor& l, const Tensor& r) { return l.cmp(r, ComparisonOp::op); }); \
  }
ONDREL_BROADCAST_CMP(broadcast_eq, Equal)
ONDREL_BROADCAST_CMP(broadcast_ne, NotEqual)
ONDREL_BROADCAST_CMP(broadcast_le, LessEqual)
ONDREL_BROADCAST_CMP(broadcast_ge, GreaterEqual)
ONDREL_BROADCAST_CMP(broadcast_lt, Less)
ONDREL_BROADCAST_CMP(broadcast_gt, Greater)
#undef ONDREL_BROADCAST_CMP

Result<Tensor> Tensor::where_cond(const Tensor& on_true, const Tensor& on_false) const {
  // All three tensors must have one shape, and on_true is checked before on_false, so its mismatch
  // is reported first when both are wrong.
  Result<Shape> shape = same_shape_binary_op(on_true, "where_cond");
  if (!shape.ok()) return std::move(shape).error();
  Result<Shape> shape_f = same_shape_binary_op(on_false, "where_cond");
  if (!shape_f.ok()) return std::move(shape_f).error();
  Result<Storage> out = [&] {
    // The numbers given to read() follow this order: 0 is the condition, 1 on_true and 2 on_false.
    // Each must stay paired with the layout of the same tensor.
    StorageLocks locks{{this}, {&on_true}, {&on_false}};
    return locks.read(0).where_cond(layout(), locks.read(1), on_true.layout(), locks.read(2), on_false.layout());
  }();
  if (!out.ok()) return std::move(out).error();
  // The condition is recorded together with the two branches, in the same order as the locks.
  const std::array<Tensor, 3> inputs{*this, on_true, on_false};
  BackpropOp record = BackpropOp::new_n(inputs, OpKind::WhereCond);
  return from_storage(std::move(out).value(), std::move(shape).value(), std::move(record), false);
}

}  // namespace ondrel
