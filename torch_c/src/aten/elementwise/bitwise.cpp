// Bitwise and, or, xor (tensor and scalar forms), bitwise not, and the
// logical and/not. Bool operands use minimum, maximum and not-equal; integer
// tensors are combined by the engine's bitwise kernel for CPU operands and
// through a bit decomposition in int64 arithmetic on any other device;
// bitwise not subtracts from the all-ones value of the type.
#include "aten/elementwise/bitwise.hpp"

#include "ondrel/cpu_backend/binary/bitwise.hpp"
#include "aten/dispatch/key_lists.hpp"

#include <string>
#include <vector>

#include "aten/elementwise/arith.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "python/gil.hpp"
#include "tensor/reduced.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

using ondrel::ComparisonOp;
using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

// Indexed by the operation code, so the order must follow BitOp (and 0, or 1, xor 2).
constexpr const char* kBitwiseNames[] = {"and", "or", "xor"};
// Caps the size of the intermediates: decompose expands each element into 63 int64 columns, so a
// full chunk's matrix takes 32768 * 63 * 8 bytes, about 16.5 MB, and several of them are alive at
// once.
constexpr std::size_t kChunk = 32768;
// Bits 0 to 62 have weights that fit a positive int64. The weight of bit 63 does not, so that bit
// travels separately as the sign flag.
constexpr int kBits = 63;

// The message names the CPU kernel whatever device the operands are on, e.g. "bitwise_xor_cpu".
[[noreturn]] void float_refusal(const std::string& name, Tag t) {
  err::raise(err::not_implemented("\"bitwise_" + name + "_cpu\" not implemented for '" + scalar_type_name(t) + "'"));
}

// Valid only for inputs holding 0 or 1, where the minimum is and, the maximum is or, and
// inequality is xor. It serves bool tensors directly and bitwise_on_device for single bits and
// sign flags.
Tensor combine_masks(std::string_view label, uint32_t code, const Tensor& a, const Tensor& b) {
  switch (code) {
    case kAnd: return ew::ok(label, a.broadcast_minimum(b));
    case kOr: return ew::ok(label, a.broadcast_maximum(b));
    default: return ew::ok(label, a.broadcast_ne(b));
  }
}

Tensor i64_const(std::string_view label, int64_t v, const ondrel::Device& device) {
  DType chain[] = {DType::I64};
  return ew::ok(label, host_const(v, chain, device));
}

// The decomposition of one chunk: bits [len, 63] and sign flags [len].
struct Bits {
  // Column k holds bit k of the two's complement value as 0 or 1, for negative values too.
  Tensor bits;
  Tensor sign;
};

// Built once per bitwise_on_device call and reused by each chunk; powers holds 2^k at index k.
struct Constants {
  Tensor powers, zero, one, two, minus_one, min_value;
};

// Reads the bits by division, which gives them directly only for non-negative values. A negative x
// is therefore replaced by its complement and the bits found are inverted afterwards. For x = -3
// the complement is 2, with bits 0,1,0,0..., and inverting gives 1,0,1,1..., the low bits of -3.
Bits decompose(std::string_view label, const Tensor& x, const Constants& k) {
  std::size_t len = x.dims()[0];
  Tensor s = ew::ok(label, x.broadcast_lt(k.zero));
  // -1 - x equals the bitwise complement and cannot overflow: INT64_MIN becomes INT64_MAX, whereas
  // plain negation would not fit.
  Tensor flipped = ew::ok(label, k.minus_one.broadcast_sub(x));
  Tensor u = ew::ok(label, s.where_cond(flipped, x));
  // A [len, 1] column divided by the 63 powers broadcasts to [len, 63]; column k is the value
  // shifted right by k, since integer division of a non-negative number drops the lower bits.
  Tensor q = ew::ok(label, ew::ok(label, u.reshape(ondrel::Shape({len, 1}))).broadcast_div(k.powers));
  Tensor half = ew::ok(label, q.broadcast_div(k.two));
  // q - 2 * (q / 2) is the parity of q, that is, bit k. For u = 5: column 0 gives 5 - 4 = 1,
  // column 1 gives 2 - 2 = 0, column 2 gives 1 - 0 = 1.
  Tensor bits = ew::ok(label, q.broadcast_sub(ew::ok(label, half.broadcast_mul(k.two))));
  // The row's sign flag is repeated over its 63 columns so that the selection below has a
  // condition of the same shape as the bits.
  Tensor s2 = ew::ok(label, ew::ok(label, ew::ok(label, s.reshape(ondrel::Shape({len, 1}))).broadcast_as(bits.shape()))
                                .contiguous());
  Tensor inverted = ew::ok(label, k.one.broadcast_sub(bits));
  return {ew::ok(label, s2.where_cond(inverted, bits)), s};
}

}  // namespace

// Splits both operands into bits, combines them column by column and sums the weighted bits back
// into int64. The constants are created on the device of `a`, and the work stays there.
Tensor bitwise_on_device(std::string_view label, const Tensor& a, const Tensor& b, uint32_t code, DType result) {
  ondrel::Shape shape = ew::ok(label, a.shape().broadcast_shape_binary_op(b.shape(), "bitwise"));
  auto prepare = [&](const Tensor& t) {
    // Broadcasting before flattening makes equal flat indices refer to paired elements, so both
    // operands can be cut into the same chunks.
    Tensor w = ew::ok(label, reduced::to_dtype(t, DType::I64));
    return ew::ok(label, ew::ok(label, ew::ok(label, w.broadcast_as(shape)).contiguous()).flatten_all());
  };
  Tensor fa = prepare(a), fb = prepare(b);
  std::size_t n = shape.elem_count();
  // With no elements the loop below would produce no parts to join, so the empty result is made
  // here, already in the result type.
  if (n == 0) return ew::ok(label, Tensor::zeros_impl(shape, result, a.device(), false));
  const ondrel::Device& dev = a.device();
  std::vector<int64_t> pw(kBits);
  // The powers pass through double on their way to the tensor; each is a power of two up to 2^62,
  // so none is rounded.
  for (int k = 0; k < kBits; ++k) pw[static_cast<std::size_t>(k)] = int64_t{1} << k;
  Constants k{ew::ok(label, host_vec(std::vector<double>(pw.begin(), pw.end()), {static_cast<std::size_t>(kBits)},
                                     DType::I64, dev)),
              i64_const(label, 0, dev),  i64_const(label, 1, dev),  i64_const(label, 2, dev),
              i64_const(label, -1, dev), i64_const(label, INT64_MIN, dev)};
  std::vector<Tensor> parts;
  // The last chunk may be shorter: 70000 elements are handled as 32768, 32768 and 4464.
  for (std::size_t start = 0; start < n; start += kChunk) {
    std::size_t len = std::min(n - start, kChunk);
    Bits x = decompose(label, ew::ok(label, fa.narrow(0, start, len)), k);
    Bits y = decompose(label, ew::ok(label, fb.narrow(0, start, len)), k);
    // The not-equal used for xor yields a comparison mask rather than int64, so the bits are
    // converted before being multiplied by the int64 powers.
    Tensor bits = ew::ok(label, combine_masks(label, code, x.bits, y.bits).to_dtype(DType::I64));
    // The sign flag is bit 63 and obeys the same operation as the other bits.
    Tensor sign = combine_masks(label, code, x.sign, y.sign);
    // At most this sums 2^0 to 2^62, which is INT64_MAX, so it cannot overflow.
    Tensor low = ew::ok(label, ew::ok(label, bits.broadcast_mul(k.powers)).sum_impl(std::vector<std::size_t>{1}, false));
    // Adding INT64_MIN to a value in 0 to INT64_MAX sets bit 63 without overflow. For -3 | 6 all
    // low bits and the sign are set, so INT64_MAX + INT64_MIN gives -1; for -3 & 6 the sign is
    // clear and low, 4, is taken.
    Tensor high = ew::ok(label, low.broadcast_add(k.min_value));
    parts.push_back(ew::ok(label, sign.where_cond(high, low)));
  }
  Tensor joined = parts.size() == 1 ? parts[0] : ew::ok(label, Tensor::cat(parts, 0));
  Tensor out = ew::ok(label, joined.reshape(shape));
  return result == DType::I64 ? out : ew::ok(label, reduced::to_dtype(out, result));
}

namespace {

ondrel::cpu::BitwiseOp engine_bitwise_op(uint32_t code) {
  switch (code) {
    case kAnd: return ondrel::cpu::BitwiseOp::And;
    case kOr: return ondrel::cpu::BitwiseOp::Or;
    default: return ondrel::cpu::BitwiseOp::Xor;
  }
}

// The same values computed by the engine's kernel for CPU operands, both
// converted to the result's storage type (the low bits of each value, which
// are all and/or/xor of the stored type depend on).
Tensor bitwise_on_host(std::string_view label, const Tensor& a, const Tensor& b, uint32_t code, DType storage) {
  ondrel::Shape shape = ew::ok(label, a.shape().broadcast_shape_binary_op(b.shape(), "bitwise"));
  // Converting before broadcasting means a repeated element is converted once, not once per
  // repetition.
  auto prepare = [&](const Tensor& t) { return ew::ok(label, ew::ok(label, reduced::to_dtype(t, storage)).broadcast_as(shape)); };
  Tensor x = prepare(a), y = prepare(b);
  return ew::ok(label, on_own_handles(
                           x.elem_count(),
                           [&](const Tensor& l, const Tensor& r) { return ondrel::cpu::bitwise(engine_bitwise_op(code), l, r); },
                           x, y));
}

PyRef bitwise_binary(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t code) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase other = tensor_arg(op, args, kwargs, 1, "other");
  Tag result =
      operand_dtype(op, self, other);
  const Tensor& a = self.tensor();
  const Tensor& b = other.tensor();
  // The shapes are checked before the type's kernel is looked for, as upstream checks them.
  ew::ok(op, a.shape().broadcast_shape_binary_op(b.shape(), "bitwise"));
  if (is_float_kind(result)) float_refusal(kBitwiseNames[code], result);
  // Stored bools are 0 or 1, so the mask operations suffice and no bit decomposition is needed, on
  // any device.
  if (result == tag::kBool) return finish(combine_masks(op, code, a, b), tag::kBool);
  DType storage = ew::storage_of(op, result);
  // The engine's kernel needs both operands on the CPU; if either is elsewhere, the decomposition
  // is used.
  if (a.device().is_cpu() && b.device().is_cpu()) return finish(bitwise_on_host(op, a, b, code, storage), result);
  return finish(bitwise_on_device(op, a, b, code, storage), result);
}

// Combines in host memory with the engine's kernel for any device, then places the result on the
// tensor's device. A missing scalar is reported before the tensor's dtype is judged.
PyRef bitwise_scalar(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t code) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag own = ew::tag_of(self);
  ScalarArg other = scalar_meeting(op, args, kwargs, 1, "other", own);
  if (!ew::has_value(other)) throw missing(op, "other");
  if (is_float_kind(own)) float_refusal(kBitwiseNames[code], own);
  // A float scalar makes the result floating, which no bitwise kernel serves.
  if (ew::is_float_scalar(other)) float_refusal(kBitwiseNames[code], ew::default_float());
  const Tensor& x = self.tensor();
  // The absent and float cases have been refused above, so the scalar holds an int64 here.
  const int64_t c = std::get<int64_t>(other);
  // A bool tensor stays bool with a bool scalar (0 and 1 combine to 0 or 1);
  // an integer scalar promotes it to int64.
  Tag result = own == tag::kBool && !PyBool_Check(required(op, args, kwargs, 1, "other").get()) ? tag::kInt64 : own;
  // Only a bool tensor meeting a non-bool scalar is widened, so that True | 2 gives 3; otherwise
  // the tensor keeps its own storage type.
  Tensor in = ew::on_host(op, result == own ? x : ew::ok(op, reduced::to_dtype(x, DType::I64)));
  Tensor r = ew::ok(op, on_own_handles(
                            in.elem_count(),
                            [&](const Tensor& t) { return ondrel::cpu::bitwise(engine_bitwise_op(code), t, c); }, in));
  return finish(ew::placed(op, std::move(r), x.device()), result);
}

// For the unsigned types this is the largest value; for signed ones, -1 has every bit set.
int64_t all_ones(DType d) {
  switch (d) {
    case DType::U8: return 255;
    case DType::U32: return 4294967295LL;
    default: return -1;
  }
}

// Subtracting from all ones never borrows between bits, so it flips each one: 5 becomes 255 - 5 =
// 250 in uint8 and -1 - 5 = -6 in a signed type.
PyRef bitwise_not_default(std::string_view, PyObject* args, PyObject* kwargs, uint32_t) {
  constexpr std::string_view op = keys::bitwise_not;
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag own = ew::tag_of(self);
  if (is_float_kind(own) || ew::is_wide_unsigned(own)) ew::kernel_refusal("bitwise_not_cpu", own);
  const Tensor& x = self.tensor();
  // Bool is decided by its tag, not its storage type, because its complement must stay 0 or 1: 1 -
  // 1 = 0 and 1 - 0 = 1.
  int64_t ones = own == tag::kBool ? 1 : all_ones(x.dtype());
  DType chain[] = {x.dtype()};
  Tensor c = ew::ok(op, host_const(ones, chain, x.device()));
  return finish(ew::ok(op, c.broadcast_sub(x)), own);
}

// 1 where the value is not zero (NaN included), as U8. A Metal tensor is
// tested in its own float type (Metal has no F64; the test is exact anyway).
Tensor nonzero_mask(std::string_view label, const Tensor& t) {
  bool floating = t.dtype() != DType::U8 && !ew::is_int_storage(t.dtype()) && !t.device().is_metal();
  Tensor w = floating ? ew::ok(label, reduced::to_dtype(t, DType::F64)) : t;
  return ew::ok(label, w.cmp(0.0, ComparisonOp::NotEqual));
}

// The promoted dtype serves only to refuse wide unsigned types. Each operand is tested against
// zero in terms of its own values, so 0.5 and 2 are both true and give 1.
PyRef logical_and_default(std::string_view, PyObject* args, PyObject* kwargs, uint32_t) {
  constexpr std::string_view op = keys::logical_and;
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase other = tensor_arg(op, args, kwargs, 1, "other");
  ew::refuse_wide_unsigned("logical_and_cpu", operand_dtype(op, self, other));
  const Tensor& a = self.tensor();
  const Tensor& b = other.tensor();
  ondrel::Shape shape = ew::ok(op, a.shape().broadcast_shape_binary_op(b.shape(), "logical_and"));
  auto mask = [&](const Tensor& t) {
    // Both masks are brought to the full broadcast shape, which the plain element-wise product
    // below relies on.
    return nonzero_mask(op, ew::ok(op, ew::ok(op, t.broadcast_as(shape)).contiguous()));
  };
  // The product of two 0/1 masks is their logical and.
  return finish(ew::ok(op, mask(a).mul(mask(b))), tag::kBool);
}

PyRef logical_not_default(std::string_view, PyObject* args, PyObject* kwargs, uint32_t) {
  constexpr std::string_view op = keys::logical_not;
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  ew::refuse_wide_unsigned("logical_not_cpu", ew::tag_of(self));
  // NaN compares unequal to zero and so gives False, while -0.0 equals zero and gives True.
  return finish(ew::ok(op, self.tensor().cmp(0.0, ComparisonOp::Equal)), tag::kBool);
}

}  // namespace

// `sel` is the code handed to the function as its last argument, which lets one function serve
// and, or and xor. The rows without it use functions that ignore that argument. The table is
// static, so the returned span stays valid.
std::span<const OpRow> bitwise_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.bitwise_and.Tensor", .fn = bitwise_binary, .sel = kAnd, .meta = MetaStride::Elementwise, .layout_numbers = true},
      {.key = "aten.bitwise_and.Scalar", .fn = bitwise_scalar, .sel = kAnd, .meta = MetaStride::Elementwise, .readback = HostReadback::Refused, .layout_numbers = true},
      {.key = "aten.bitwise_or.Tensor", .fn = bitwise_binary, .sel = kOr, .meta = MetaStride::Elementwise, .layout_numbers = true},
      {.key = "aten.bitwise_or.Scalar", .fn = bitwise_scalar, .sel = kOr, .meta = MetaStride::Elementwise, .readback = HostReadback::Refused, .layout_numbers = true},
      {.key = "aten.bitwise_xor.Tensor", .fn = bitwise_binary, .sel = kXor, .meta = MetaStride::Elementwise, .layout_numbers = true},
      {.key = "aten.bitwise_xor.Scalar", .fn = bitwise_scalar, .sel = kXor, .meta = MetaStride::Elementwise, .readback = HostReadback::Refused, .layout_numbers = true},
      {.key = "aten.bitwise_not.default", .fn = bitwise_not_default, .meta = MetaStride::Elementwise, .meta_kernel = meta::kernel::bitwise_not},
      {.key = "aten.logical_and.default", .fn = logical_and_default, .meta = MetaStride::Elementwise},
      {.key = "aten.logical_not.default", .fn = logical_not_default, .meta = MetaStride::Elementwise},
  };
  return kRows;
}

}  // namespace torch_c::aten
