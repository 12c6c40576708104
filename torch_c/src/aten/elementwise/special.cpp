// Special functions without an engine unary operation. acos, log2, expm1,
// erfinv and i0 are the engine's special-function kernels on the host;
// rsqrt and the normalised sinc are composed from engine operations.
#include "aten/elementwise/special.hpp"

#include "ondrel/cpu_backend/unary/special_functions.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "aten/elementwise/arith.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "python/gil.hpp"
#include "tensor/reduced.hpp"
#include "autograd/rules/rules.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {

using ondrel::ComparisonOp;
using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

// Always computed in float64; unlike i0_at it takes no precision.
double erfinv_scalar(double y) { return ondrel::cpu::erfinv_f64(y); }

// For every dtype but float64 the argument is narrowed to float32 and the float32 kernel is used.
// The returned double then holds exactly a float32 value, which can differ from the float64
// kernel's answer.
double i0_at(Tag precision, double v) {
  if (precision == tag::kFloat64) return ondrel::cpu::i0_f64(v);
  return static_cast<double>(ondrel::cpu::i0_f32(static_cast<float>(v)));
}

// Only the shape and device of `like` are used, not its values or dtype. `dtype` sets the storage
// type of the result.
Tensor nan_shaped_like(std::string_view op, const Tensor& like, Tag dtype) {
  DType storage = ew::storage_of(op, dtype);
  double nan = std::numeric_limits<double>::quiet_NaN();
  if (like.device().is_cpu()) {
    Tensor full = ew::ok(op, Tensor::full(nan, like.shape(), ondrel::Device::cpu()));
    return ew::ok(op, reduced::to_dtype(full, storage));
  }
  // Off the CPU the constant is made directly in the storage type, so no float64 tensor is needed
  // on the device. The broadcast repeats one value over the shape, and contiguous() gives each
  // element its own place in memory.
  DType chain[] = {storage};
  Tensor c = ew::ok(op, host_const(nan, chain, like.device()));
  return ew::ok(op, ew::ok(op, c.broadcast_as(like.shape())).contiguous());
}

namespace {

using ondrel::cpu::SpecialFn;
// The rows' selectors.
constexpr uint32_t kAcos = static_cast<uint32_t>(SpecialFn::Acos);
constexpr uint32_t kLog2 = static_cast<uint32_t>(SpecialFn::Log2);
constexpr uint32_t kExpm1 = static_cast<uint32_t>(SpecialFn::Expm1);
constexpr uint32_t kErfinv = static_cast<uint32_t>(SpecialFn::Erfinv);
constexpr uint32_t kI0 = static_cast<uint32_t>(SpecialFn::I0);

// f of every element in the result dtype, by the engine on the host: a
// floating operand in its storage type, any other widened to float64 first
// (an integer converts to the result's precision only once, at the end).
Tensor host_function(std::string_view op, const Tensor& x, Tag result, SpecialFn f) {
  // Neither caller should reach this: host_default passes a result dtype from float_result, and
  // host_inplace runs inplace_cast_check first.
  if (!is_float_kind(result))
    raise(PyExc_RuntimeError, std::string(op) +
                                  ": torch._C shim internal error -- inplace_cast_check above should have refused "
                                  "every non-floating receiver (aten)");
  DType storage = ew::storage_of(op, result);
  // Widening to float64 keeps integers that float32 cannot hold: 16777217 would become 16777216 in
  // float32 before the function was even applied. Integers beyond 2^53 can still be rounded here.
  Tensor in = x.dtype() == storage ? x : ew::ok(op, reduced::to_dtype(x, DType::F64));
  Tensor host = ew::on_host(op, in);
  const bool f64 = result == tag::kFloat64;
  // The lambda reads the handle it is given and touches no Python object. `storage` is the element
  // type of the output, while `f64` is set only for a float64 result.
  Tensor r = ew::ok(op, on_own_handles(
                            host.elem_count(),
                            [&](const Tensor& own) { return ondrel::cpu::special_function(f, own, storage, f64); },
                            host));
  // The input may have been brought to the host, so the result is put back on the operand's own
  // device.
  return ew::placed(op, std::move(r), x.device());
}

// One handler for acos, log2, expm1, erfinv and i0: `f` is the row's selector, the engine's enum
// value as an integer, and is cast back here. The result dtype comes from float_result, so an
// integer operand gets a floating result.
PyRef host_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t f) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag result = ew::float_result(ew::tag_of(self));
  return finish(host_function(op, self.tensor(), result, static_cast<SpecialFn>(f)), result);
}

PyRef host_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t f) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  Tag own = ew::tag_of_object(receiver.get());
  // The function yields a floating dtype, which an integer receiver cannot hold. Checking first
  // refuses such a call before anything is computed and leaves the receiver untouched.
  inplace_cast_check(ew::float_result(own), own);
  Tensor r = host_function(op, tensor::borrow(receiver.get())->tensor(), own, static_cast<SpecialFn>(f));
  write_back(op, receiver.get(), PyTensorBase::new_(std::move(r)));
  return receiver;
}

// float16 and bfloat16 take the root and its reciprocal in float32 and
// round once, as upstream's kernel does.
Tensor rsqrt_of(std::string_view op, const Tensor& t, Tag result) {
  const DType storage = ew::storage_of(op, result);
  const bool narrow = storage == DType::F16 || storage == DType::BF16;
  // The wider type matters because there are two steps: in float16 the root would be rounded, and
  // its reciprocal would then be rounded again from that inexact value. Other dtypes work in their
  // storage type and need no conversion at the end. Zero gives infinity and a negative number
  // gives NaN, with no special case.
  Tensor x = ew::ok(op, reduced::to_dtype(t, narrow ? DType::F32 : storage));
  Tensor r = ew::ok(op, ew::ok(op, x.sqrt()).recip());
  return narrow ? ew::ok(op, reduced::to_dtype(r, storage)) : r;
}

PyRef rsqrt_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag result = ew::float_result(ew::tag_of(self));
  return finish(rsqrt_of(op, self.tensor(), result), result);
}

// Follows the same order as host_inplace: check the dtype, compute under a borrow that ends with
// the statement, then write back.
PyRef rsqrt_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  Tag own = ew::tag_of_object(receiver.get());
  inplace_cast_check(ew::float_result(own), own);
  Tensor r = rsqrt_of(op, tensor::borrow(receiver.get())->tensor(), own);
  write_back(op, receiver.get(), PyTensorBase::new_(std::move(r)));
  return receiver;
}

// Computes sin(pi x) / (pi x), with the value 1 at zero. For x = 0.5, px is about 1.5708, its sine
// is 1 and the result is about 0.6366.
PyRef sinc_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag result = ew::float_result(ew::tag_of(self));
  DType storage = ew::storage_of(op, result);
  Tensor x = ew::ok(op, reduced::to_dtype(self.tensor(), working_type(storage)));
  Tensor px = ew::ok(op, x.affine(std::numbers::pi, 0.0));
  Tensor ones = ew::ok(op, px.ones_like());
  Tensor zero = ew::ok(op, px.cmp(0.0, ComparisonOp::Equal));
  // Zeros in the divisor are replaced by 1 so that the division never meets 0 / 0. At x = 0 this
  // gives q = sin(1) / 1, about 0.84, a placeholder that the second where_cond overwrites with 1.
  // The mask must come from px, the divisor itself, and be used in both places.
  Tensor safe = ew::ok(op, zero.where_cond(ones, px));
  Tensor q = ew::ok(op, ew::ok(op, safe.sin()).div(safe));
  Tensor out = ew::ok(op, zero.where_cond(ones, q));
  return finish(ew::ok(op, reduced::to_dtype(out, storage)), result);
}

}  // namespace

// Every row served by host_function sets `.readback` to Refused, since its values are computed on
// the host; rsqrt and sinc run on engine operations and leave it unset. A new function of the
// first kind needs a selector as well as its row.
std::span<const OpRow> special_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.acos.default", .fn = host_default, .sel = kAcos, .meta = MetaStride::Elementwise, .readback = HostReadback::Refused},
      {.key = "aten.log2.default", .fn = host_default,
        .sel = kLog2, .meta = MetaStride::Elementwise, .float8 = "log2_vml_cpu", .readback = HostReadback::Refused, .meta_kernel = meta::kernel::unary_float},
      {.key = "aten.log2_.default", .fn = host_inplace,
        .sel = kLog2, .float8 = "log2_vml_cpu", .readback = HostReadback::Refused},
      {.key = "aten.expm1.default", .fn = host_default,
        .sel = kExpm1, .meta = MetaStride::Elementwise, .float8 = "expm1_vml_cpu", .readback = HostReadback::Refused, .meta_kernel = meta::kernel::unary_float},
      {.key = "aten.expm1_.default", .fn = host_inplace,
        .sel = kExpm1, .float8 = "expm1_vml_cpu", .readback = HostReadback::Refused},
      {.key = "aten.erfinv.default", .fn = host_default, .sel = kErfinv, .meta = MetaStride::Elementwise, .readback = HostReadback::Refused},
      {.key = "aten.i0.default", .fn = host_default, .sel = kI0, .meta = MetaStride::Elementwise, .readback = HostReadback::Refused},
      {.key = "aten.rsqrt.default", .fn = rsqrt_default, .meta = MetaStride::Elementwise, .float8 = "rsqrt_cpu", .rule = autograd::rsqrt_rule, .rule_skips_operands = true, .meta_kernel = meta::kernel::unary_float},
      {.key = "prims.rsqrt.default", .fn = rsqrt_default, .meta = MetaStride::Elementwise, .meta_kernel = meta::kernel::unary_float},
      {.key = "aten.rsqrt_.default", .fn = rsqrt_inplace, .float8 = "rsqrt_cpu", .out_of_place = keys::rsqrt},
      {.key = "aten.sinc.default", .fn = sinc_default, .meta = MetaStride::Elementwise, .meta_kernel = meta::kernel::unary_float},
  };
  return kRows;
}

}  // namespace torch_c::aten
