// Binary arithmetic with tensors and scalars, and its in-place forms.
#include "aten/elementwise/arith.hpp"
#include "aten/dispatch/key_lists.hpp"
#include "aten/elementwise/elementwise.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/float8_gate.hpp"
#include "aten/dispatch/tensor_tag.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "objects/dtype.hpp"
#include "ondrel/cpu_backend/binary/optim_inplace.hpp"
#include "python/err.hpp"
#include "python/gil.hpp"
#include "tensor/reduced.hpp"
#include "tensor/tensor_util.hpp"
#include "tensor/tensor_write.hpp"
#include "aten/spectral/complex_support.hpp"
#include "autograd/rules/rules.hpp"
#include "vulkan/vk_entries.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Result;
using ondrel::Tensor;
using tensor::PyTensorBase;

using ew::ok;

bool is_int_storage(DType d) {
  switch (d) {
    case DType::U8:
    case DType::U32:
    case DType::I16:
    case DType::I8:
    case DType::I32:
    case DType::I64: return true;
    default: return false;
  }
}

bool is_reduced(DType d) { return d == DType::BF16 || d == DType::F16; }

// A tensor already of the type passes through without a copy.
Tensor convert(std::string_view label, Tensor t, DType to) {
  if (t.dtype() == to) return t;
  return ok(label, reduced::to_dtype(t, to));
}

// Toward zero, saturating at the int64 range; NaN gives 0.
int64_t trunc_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t scalar_as_int(const ScalarArg& s) {
  if (auto* i = std::get_if<int64_t>(&s)) return *i;
  return trunc_i64(std::get<double>(s));
}

double scalar_as_double(const ScalarArg& s) {
  if (auto* i = std::get_if<int64_t>(&s)) return static_cast<double>(*i);
  return std::get<double>(s);
}

Tensor constant(std::string_view label, double v, std::initializer_list<DType> chain, const ondrel::Device& device) {
  std::vector<DType> c(chain);
  return ok(label, host_const(v, std::span<const DType>(c), device));
}

Tensor constant(std::string_view label, int64_t v, std::initializer_list<DType> chain, const ondrel::Device& device) {
  std::vector<DType> c(chain);
  return ok(label, host_const(v, std::span<const DType>(c), device));
}

// A bool receiver meets any other number in refuse_bool_receiver first.
constexpr const char* kBoolInplace = "a torch.bool receiver updated by a bool number is not implemented in torch._C shim";
constexpr const char* kBoolAdd =
    "torch.bool `+` between two tensors is a logical OR returning bool (measured: [T,F] + [T,T] is [True, True]); "
    "ondrel would give 2, which is still truthy and so silently wrong downstream (docs/numerics/BOOL.md §6.3). Not "
    "implemented in torch._C shim";
constexpr const char* kBoolArith =
    "upstream reads a torch.bool operand as 1/0 here and computes ARITHMETICALLY, promoting like any other integral "
    "tensor (bool*3 is int64 [3,0,3], bool/3 is float32, bool/bool is float32 [1.0, nan, 1.0]); that promotion is "
    "not implemented in torch._C shim";

[[noreturn]] void bool_refusal(std::string_view key, const char* why) {
  err::raise(err::not_implemented(std::string(key) + ": " + why));
}

Tag default_float() { return static_cast<Tag>(dtype::default_float().code()); }

// How alpha was given: its value, and whether it was a bool or a float.
// An integral result takes the exact integer, a float one the float value.
struct Alpha {
  double value = 1.0;
  int64_t integer = 1;
  bool is_bool = false;
  bool is_float = false;
  bool is_unsigned = false;  // an int from 2**63 to 2**64
  bool is_complex = false;   // a complex number (its value is not read)
  // A subtraction adds the negated alpha: an unsigned 64-bit one and -2**63
  // negate into an int64 that wraps.
  std::optional<int64_t> negated;
};

bool given_as_float(PyObject* o) {
  const ScalarKind k = scalar_kind(o);
  return k == ScalarKind::Float || k == ScalarKind::Complex;
}

// The exact value of an alpha given as an integer (an int, a bool, an
// integral tensor or numpy integer), never read through its float value;
// `value`'s truncation for anything else (a float alpha is refused for an
// integral result).
int64_t integral_value(PyObject* o, double value) {
  const ScalarKind k = scalar_kind(o);
  if (k != ScalarKind::Int && k != ScalarKind::Bool) return trunc_i64(value);
  PyRef index = PyRef::steal(PyNumber_Index(o));
  int overflow = 0;
  const long long v = index ? PyLong_AsLongLongAndOverflow(index.get(), &overflow) : -1;
  if (!index || (v == -1 && PyErr_Occurred()) || overflow != 0) {
    PyErr_Clear();
    return trunc_i64(value);
  }
  return v;
}

// Whether a given alpha is a complex number (a complex tensor is read as any tensor alpha is).
bool complex_alpha(const PyRef& o) {
  return o && o.get() != Py_None && !tensor::is_tensor(o.get()) && scalar_kind(o.get()) == ScalarKind::Complex;
}

Alpha alpha_of(std::string_view op, PyObject* args, PyObject* kwargs, bool subtracts) {
  Alpha a;
  // The common forms are read from one look-up: no alpha (1), an exact int
  // of int64's range other than its least, an exact float. Every other form
  // takes the general reading below.
  const PyRef given_object = optional(args, kwargs, 2, "alpha");
  PyObject* g = given_object.get();
  if (!g || g == Py_None) return a;
  if (PyLong_CheckExact(g)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(g, &overflow);
    if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
    if (overflow == 0 && v != std::numeric_limits<long long>::min()) {
      a.value = scalar_as_double(ScalarArg{int64_t{v}});
      a.integer = v;
      return a;
    }
  } else if (PyFloat_CheckExact(g)) {
    const ScalarArg d{PyFloat_AsDouble(g)};
    a.value = scalar_as_double(d);
    a.integer = scalar_as_int(d);
    a.is_float = true;
    return a;
  }
  if (complex_alpha(given_object)) {
    a.is_complex = true;
    return a;
  }
  const ScalarArg given = alpha_arg(op, args, kwargs);
  a.value = scalar_as_double(given);
  a.integer = scalar_as_int(given);
  if (PyRef o = optional(args, kwargs, 2, "alpha"); o && o.get() != Py_None) {
    a.is_bool = scalar_kind(o.get()) == ScalarKind::Bool;
    a.is_float = given_as_float(o.get());
    std::optional<uint64_t> u = unsigned_int(o.get());
    a.is_unsigned = u.has_value();
    if (!u && PyLong_Check(o.get()) && !PyBool_Check(o.get()) &&
        PyLong_AsLongLong(o.get()) == std::numeric_limits<int64_t>::min())
      u = uint64_t{1} << 63;
    if (u && subtracts) a.negated = static_cast<int64_t>(uint64_t{0} - *u);
  }
  return a;
}

// Addition and subtraction refuse an alpha that the result dtype cannot
// hold exactly: a bool alpha unless the result is bool, a float alpha for an
// integral result (complex results take either), and a value outside the
// result dtype's range (alpha is converted to it before the kernel runs). An
// unsigned 64-bit alpha fits no integral type; negated by a subtraction it
// is an int64 like any other.
// The value subtracted is then that of the negation's negation, as a float
// for a float result and as its wrapped bits for an integral one.
void check_alpha(std::string_view op, Tag result, Alpha& alpha) {
  if (alpha.is_complex) {
    if (!is_complex(result))
      raise(PyExc_RuntimeError, "For non-complex input tensors, argument alpha must not be a complex number.");
    err::raise(err::not_implemented(std::string(op) +
                                    ": argument 'alpha' as a complex scalar is not implemented in torch._C shim"));
  }
  if (alpha.is_bool && result != tag::kBool)
    raise(PyExc_RuntimeError, "Boolean alpha only supported for Boolean results.");
  if (alpha.is_float && !is_float_kind(result) && !is_complex(result))
    raise(PyExc_RuntimeError, "For integral input tensors, argument alpha must not be a floating point number.");
  const bool floating = is_float_kind(result) || is_complex(result);
  if (alpha.negated && floating) alpha.value = -static_cast<double>(*alpha.negated);
  if (alpha.is_unsigned && !floating) {
    // A bool result takes any integer alpha (its sum is logical or).
    if (result == tag::kBool) return;
    if (!alpha.negated || !int_fits(*alpha.negated, result)) conversion_overflow(result);
    // Integers wrap: subtracting the negation's negation is adding it.
    alpha.integer = static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(*alpha.negated));
    return;
  }
  if (convert_unchecked(result, false)) return;
  const bool fits = alpha.is_float || alpha.is_unsigned ? double_fits(alpha.value, result)
                                                        : int_fits(alpha.integer, result);
  if (!fits) conversion_overflow(result);
}

}  // namespace

float reduced_number_value(std::string_view op, uint8_t code, double v, DType storage) {
  const DType work = working_type(storage);
  if (code == kArithDiv) return static_cast<float>(v);
  if (code == kArithMul) return ok(op, constant(op, v, {work}, ondrel::Device::cpu()).to_scalar<float>());
  return ok(op, constant(op, v, {storage, work}, ondrel::Device::cpu()).to_scalar<float>());
}

namespace {

// x (op) c over a contiguous float16/bfloat16 CPU tensor in one pass: each
// element widened, the float32 operation with c, the result rounded once --
// what widening x, the float32 operation and narrowing give. None otherwise.
std::optional<Tensor> reduced_with_number(std::string_view op, uint8_t code, const Tensor& x, float c) {
  auto r = on_own_handles(
      x.elem_count(), [code, c](const Tensor& own) { return reduced::scalar_arith(code, own, c); }, x);
  if (!r) return std::nullopt;
  return ok(op, std::move(*r));
}

// x (op) the number with alpha 1 for a float16/bfloat16 x of the storage type
// in one pass: a sum's number rounded to the storage type first, a product's
// or quotient's kept in float32, as the general road takes them.
std::optional<Tensor> reduced_number_pass(std::string_view op, uint8_t code, const Tensor& x, const ScalarArg& other,
                                          DType storage) {
  if (!is_reduced(storage) || x.dtype() != storage) return std::nullopt;
  return reduced_with_number(op, code, x, reduced_number_value(op, code, scalar_as_double(other), storage));
}

// A zero-dimensional right operand of a float16/bfloat16 product or quotient
// takes part with its own value in float32, as a Python scalar does: the
// result is rounded once. None for every other case.
std::optional<double> reduced_scalar_operand(std::string_view op, uint8_t code, DType storage,
                                             const Tensor& other) {
  if (!is_reduced(storage) || (code != kArithMul && code != kArithDiv)) return std::nullopt;
  return zero_dim_value(op, other);
}

// The scalar `other` (times alpha for the sums) as the zero-dimensional
// operand of the working type: integers wrap in the storage type; a sum with
// a float16/bfloat16 result rounds the scalar, alpha and their product to it
// (reduced_alpha_sum keeps the product exact where upstream does), while a
// product or quotient keeps the scalar's float32 value.
Tensor scalar_operand(std::string_view op, uint8_t code, const ScalarArg& other, const Alpha& given, DType storage,
                      Tag tag, const ondrel::Device& dev) {
  DType work = working_type(storage);
  if (is_int_storage(storage)) return constant(op, wrapping_mul(scalar_as_int(other), given.integer), {work}, dev);
  const double alpha = given.value;
  if (code == kArithAdd || code == kArithSub) {
    FloatNarrower n = float_narrower(tag);
    return constant(op, n(n(scalar_as_double(other)) * n(alpha)), {storage, work}, dev);
  }
  return constant(op, scalar_as_double(other) * alpha, {work}, dev);
}

// Whether x + alpha * y is upstream's one contiguous run: every operand
// row-major or zero-dimensional.
bool one_run(const Tensor& x, const Tensor& y) {
  return (x.rank() == 0 || x.is_contiguous()) && (y.rank() == 0 || y.is_contiguous());
}

// The strides of a sum's result and of its two tensor operands as the call
// gave them (broadcast to the result's shape): they say which elements
// upstream's kernel takes through its scalar loop.
struct SumStrides {
  std::vector<std::size_t> out, x, y;
};

// Whether an operand's strides read it as one number (zero in every dimension of size above 1).
bool one_number(const std::vector<std::size_t>& dims, const std::vector<std::size_t>& st) {
  for (std::size_t d = 0; d < dims.size(); ++d)
    if (dims[d] > 1 && st[d] != 0) return false;
  return true;
}

// One flag per element of `dims` (row-major): whether upstream's kernel for a
// float16/bfloat16 sum with alpha takes it through its scalar loop. The loop
// runs over the result's fastest dimension, joined with the next ones while
// every operand steps through them as one run; a run every operand reads
// with unit stride (or as one number) is taken in steps of 32 elements, its
// last len % 32 by the scalar loop; any other run by the scalar loop whole.
std::vector<uint8_t> scalar_loop_elements(const std::vector<std::size_t>& dims, const SumStrides& st) {
  std::size_t n = 1;
  for (std::size_t d : dims) n *= d;
  std::vector<std::size_t> order;
  for (std::size_t d = 0; d < dims.size(); ++d)
    if (dims[d] > 1) order.push_back(d);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return st.out[a] < st.out[b]; });
  if (order.empty()) return std::vector<uint8_t>(n, 1);
  const std::vector<std::size_t>* ops[] = {&st.out, &st.x, &st.y};
  const std::size_t d0 = order[0];
  for (const auto* s : ops)
    if ((*s)[d0] != 1 && !one_number(dims, *s)) return std::vector<uint8_t>(n, 1);
  // The run's dimensions, fastest first, and its length.
  std::vector<std::size_t> run{d0};
  std::size_t len = dims[d0];
  for (std::size_t k = 1; k < order.size(); ++k) {
    const std::size_t d = order[k], prev = run.back();
    bool joins = true;
    for (const auto* s : ops) joins = joins && (*s)[d] == (*s)[prev] * dims[prev];
    if (!joins) break;
    run.push_back(d);
    len *= dims[d];
  }
  const std::size_t stepped = len - len % 32;
  std::vector<std::size_t> weight(dims.size(), 0);
  std::size_t w = 1;
  for (std::size_t d : run) weight[d] = w, w *= dims[d];
  // Each element's place in its run, by a row-major walk of the indices.
  std::vector<uint8_t> flags(n, 0);
  std::vector<std::size_t> index(dims.size(), 0);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    flags[i] = pos >= stepped;
    for (std::size_t d = dims.size(); d-- > 0;) {
      pos += weight[d];
      if (++index[d] < dims[d]) break;
      pos -= weight[d] * dims[d];
      index[d] = 0;
    }
  }
  return flags;
}

// x + alpha * y (x - alpha * y to subtract) into a float16/bfloat16 storage,
// x and y of the working type and of the storage type's values (y may be a
// zero-dimensional constant). Upstream's kernel takes a run in steps of 32
// elements, each computing the sum in float32 with alpha in the storage type
// (the product exact) and rounding it once; its scalar loop, which rounds
// alpha * y to the storage type before the sum, takes the rest
// (scalar_loop_elements). `gx`, `gy`: the operands as the call gave them,
// for their strides, and `receiver` an in-place sum's (its strides are the
// result's), read on the CPU; without them (or on another device), x and y
// row-major (or zero-dimensional) are one run and other layouts take the
// steps' form throughout.
Tensor reduced_alpha_sum(std::string_view op, uint8_t code, const Tensor& x, const Tensor& y, DType storage,
                         double alpha, const Tensor* gx = nullptr, const Tensor* gy = nullptr,
                         const Tensor* receiver = nullptr) {
  const Tensor ya = scale_by_alpha(op, y, storage, alpha, 1);
  Tensor body = convert(op, apply_arith(op, code, x, ya), storage);
  const std::size_t n = body.elem_count(), k = n % 32;
  if (n == 0 || alpha == 1.0) return body;
  auto scalar_form = [&] {
    const Tensor rounded = convert(op, convert(op, ya, storage), working_type(storage));
    return convert(op, apply_arith(op, code, x, rounded), storage);
  };
  if (gx != nullptr && gy != nullptr && body.device().is_cpu()) {
    const SumStrides st{(receiver ? *receiver : body).layout().stride(),
                        ok(op, gx->broadcast_as(body.shape())).layout().stride(),
                        ok(op, gy->broadcast_as(body.shape())).layout().stride()};
    const std::vector<uint8_t> flags = scalar_loop_elements(body.dims(), st);
    const std::size_t scalar = static_cast<std::size_t>(std::count(flags.begin(), flags.end(), uint8_t{1}));
    if (scalar == 0) return body;
    Tensor tail = scalar_form();
    // A mixed result is assembled row-major: kept where the steps' result is so.
    if (scalar == n || !body.is_contiguous()) return scalar == n ? tail : body;
    Tensor mask = ok(op, Tensor::from_vec<uint8_t>(flags, body.shape(), body.device()));
    return ok(op, mask.where_cond(tail, body));
  }
  if (k == 0 || !one_run(x, y)) return body;
  Tensor tail = scalar_form();
  if (k == n) return tail;
  Tensor fb = ok(op, ok(op, body.contiguous()).flatten_all());
  Tensor ft = ok(op, ok(op, tail.contiguous()).flatten_all());
  const Tensor parts[] = {ok(op, fb.narrow(0, 0, n - k)), ok(op, ft.narrow(0, n - k, k))};
  return ok(op, ok(op, Tensor::cat(parts, 0)).reshape(body.shape()));
}

// x (of the working type) combined with a scalar by the code; a quotient of
// a float16/bfloat16 storage divides by the scalar's float32 value.
Tensor with_scalar(std::string_view op, uint8_t code, const Tensor& x, const Tensor& c, DType storage,
                   double scalar) {
  if (code == kArithDiv)
    if (auto q = div_scalar_reduced_float(op, x, storage, scalar)) return std::move(*q);
  return apply_arith(op, code, x, c);
}

// Whether `other` is a bool: a Python bool or a bool tensor.
bool bool_other(PyObject* args, PyObject* kwargs) {
  PyRef o = optional(args, kwargs, 1, "other");
  if (!o) return false;
  return scalar_kind(o.get()) == ScalarKind::Bool;
}

void refuse_bool_scalar_subtraction(Tag self, PyObject* args, PyObject* kwargs) {
  const bool other = bool_other(args, kwargs);
  if (self == tag::kBool || other) refuse_bool_subtraction(self == tag::kBool && other);
}

// A bool receiver of a number other than a bool: the result's dtype (int64,
// or the default float for a float number or a true division) cannot be
// stored in it.
void refuse_bool_receiver(Tag own, uint32_t code, uint8_t kind, PyObject* args, PyObject* kwargs) {
  if (own != tag::kBool || bool_other(args, kwargs)) return;
  inplace_cast_check(code == kArithDiv || kind == kFloatScalar ? default_float() : tag::kInt64, own);
}

bool takes_alpha(uint32_t code) { return code == kArithAdd || code == kArithSub; }

}  // namespace

[[noreturn]] void refuse_bool_subtraction(bool both) {
  raise(PyExc_RuntimeError,
        both ? "Subtraction, the `-` operator, with two bool tensors is not supported. Use the `^` or `logical_xor()` "
               "operator instead."
             : "Subtraction, the `-` operator, with a bool tensor is not supported. If you are trying to invert a "
               "mask, use the `~` or `logical_not()` operator instead.");
}


// a + alpha * b (a - alpha * b to subtract) for float32 or float64 CPU
// operands, broadcast against each other: one fused multiply-add per element
// with alpha rounded to the type, as upstream's CPU kernel computes it, in
// place and out of place; none otherwise (the mps device keeps the product
// and the sum).
std::optional<Tensor> fused_alpha(std::string_view op, const Tensor& a, const Tensor& b, DType storage, double alpha,
                                  bool subtract, bool dense_pair) {
  if ((storage != DType::F32 && storage != DType::F64) ||
      (!dense_pair && (a.dtype() != storage || b.dtype() != storage || !a.device().is_cpu() || !b.device().is_cpu())) ||
      !std::isfinite(alpha) ||
      (storage == DType::F32 && std::fabs(alpha) > static_cast<double>(std::numeric_limits<float>::max())))
    return std::nullopt;
  // Operands of one shape, both dense, are read as they are; others are
  // broadcast to the result's shape and made dense first. The result is a's
  // values updated by b in one pass over new storage.
  const bool dense = dense_pair || (a.shape() == b.shape() && a.is_contiguous() && b.is_contiguous());
  std::optional<Tensor> seed_made, bc_made;
  if (!dense) {
    ondrel::Result<ondrel::Shape> s = a.shape().broadcast_shape_binary_op(b.shape(), op);
    if (!s.ok()) return std::nullopt;
    const ondrel::Shape& shape = s.value();
    seed_made = ok(op, ok(op, a.broadcast_as(shape)).contiguous());
    bc_made = ok(op, ok(op, b.broadcast_as(shape)).contiguous());
  }
  // Dense operands are read in place, without a handle of their own.
  const Tensor& seed = dense ? a : *seed_made;
  const Tensor& bc = dense ? b : *bc_made;
  const double s = storage == DType::F32 ? static_cast<double>(static_cast<float>(alpha)) : alpha;
  ondrel::Result<Tensor> updated = on_own_handles(
      seed.elem_count(),
      [s = subtract ? -s : s](const Tensor& x, const Tensor& y) {
        return ondrel::cpu::updated_copy(ondrel::cpu::Update::AddScaled, x, &y, nullptr, s);
      },
      seed, bc);
  if (!updated.ok()) return std::nullopt;
  Tensor out = std::move(updated).value();
  // A zero-dimensional b: upstream's kernel runs a contiguous a in steps of
  // 64 bytes, and the last k elements of the run on its scalar loop, which
  // its compiler splits again: when k exceeds one 16-byte group g, the first
  // element, then whole groups adding alpha * b rounded to the type, then
  // the rest fused like the steps.
  const std::size_t size = ondrel::size_in_bytes(storage);
  const std::size_t n = out.elem_count(), k = n % (64 / size), g = 16 / size;
  if (dense || b.rank() != 0 || a.rank() == 0 || !a.is_contiguous() || k <= g) return out;
  const std::size_t first = n - k + 1, grouped = g * ((k - 1) / g);
  const Tensor product = ok(op, b.affine(s, -0.0));
  const Tensor flat = ok(op, a.flatten_all());
  const Tensor added = apply_arith(op, subtract ? kArithSub : kArithAdd, ok(op, flat.narrow(0, first, grouped)), product);
  const Tensor fused_flat = ok(op, out.flatten_all());
  const Tensor parts[] = {ok(op, fused_flat.narrow(0, 0, first)), added,
                          ok(op, fused_flat.narrow(0, first + grouped, n - first - grouped))};
  return ok(op, ok(op, Tensor::cat(parts, 0)).reshape(out.shape()));
}

namespace {

// x (of the working type) plus or minus alpha times a number, where the sum's
// rounding is upstream's kernel's own: a float16/bfloat16 storage takes
// reduced_alpha_sum, a float32/float64 one with alpha other than 1 the fused
// step. None for every other case (the plain product and sum).
std::optional<Tensor> alpha_sum_with_number(std::string_view op, uint32_t code, const Tensor& x,
                                            const ScalarArg& other, DType storage, double alpha) {
  if (!takes_alpha(code)) return std::nullopt;
  if (is_reduced(storage)) {
    Tensor y = constant(op, scalar_as_double(other), {storage, working_type(storage)}, x.device());
    return reduced_alpha_sum(op, static_cast<uint8_t>(code), x, y, storage, alpha);
  }
  if (alpha == 1.0 || is_int_storage(storage)) return std::nullopt;
  return fused_alpha(op, x, constant(op, scalar_as_double(other), {storage}, x.device()), storage, alpha,
                     code == kArithSub);
}

// ---- handlers ----

PyRef add_tensor(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef self_obj = tensor_object_arg(op, args, kwargs, 0, "self");
  PyRef other_obj = tensor_object_arg(op, args, kwargs, 1, "other");
  Alpha given;
  if (PyRef a = optional(args, kwargs, 2, "alpha"); complex_alpha(a)) {
    given.is_complex = true;
  } else if (a && a.get() != Py_None) {
    // An exact int's float value is read directly, as its __float__ reads it.
    given.value = PyLong_CheckExact(a.get()) ? PyLong_AsDouble(a.get()) : PyFloat_AsDouble(a.get());
    if (given.value == -1.0 && PyErr_Occurred()) throw PyErrSet{};
    given.is_bool = scalar_kind(a.get()) == ScalarKind::Bool;
    given.is_float = given_as_float(a.get());
    given.is_unsigned = unsigned_int(a.get()).has_value();
    given.integer = integral_value(a.get(), given.value);
  }
  // Read-only operands: borrowed once the alpha (which may run Python code) is read.
  tensor::SharedBorrow self_ref = tensor::borrow(self_obj.get());
  tensor::SharedBorrow other_ref = tensor::borrow(other_obj.get());
  const PyTensorBase& self = *self_ref;
  const PyTensorBase& other = *other_ref;
  double alpha = given.value;
  Tag tag = operand_dtype(op, self, other);
  ew::refuse_wide_unsigned("add_stub", tag);
  check_alpha(op, tag, given);
  if (tag == tag::kBool)
    err::raise(err::not_implemented(std::string(op) +
                                    ": torch.bool addition is logical or, not arithmetic, and is              not "
                                    "implemented in torch._C shim"));
  DType storage = storage_of(op, tag);
  Tensor a = operand_in(op, self.tensor(), storage);
  Tensor b = operand_in(op, other.tensor(), storage);
  if (alpha == 1.0) {
    if (auto fused = reduced::fused_arith(kArithAdd, a, b, storage))
      return tensor::wrap(PyTensorBase::new_(ok(op, std::move(*fused))));
  }
  if (alpha != 1.0)
    if (auto fused = fused_alpha(op, a, b, storage, alpha, false)) return tensor::wrap(PyTensorBase::new_(std::move(*fused)));
  DType work = working_type(storage);
  if (is_reduced(storage))
    return tensor::wrap(PyTensorBase::new_(
        reduced_alpha_sum(op, kArithAdd, convert(op, a, work), convert(op, b, work), storage, alpha, &a, &b)));
  Tensor wa = convert(op, std::move(a), work);
  Tensor wb = scale_by_alpha(op, convert(op, std::move(b), work), storage, alpha, given.integer);
  Tensor sum = ok(op, wa.broadcast_add(wb));
  return tensor::wrap(PyTensorBase::new_(convert(op, std::move(sum), storage)));
}

PyRef arith_tensor(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t code) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase other = tensor_arg(op, args, kwargs, 1, "other");
  if (code == kArithSub && (tag_of(self) == tag::kBool || tag_of(other) == tag::kBool)) {
    // The alpha is read first: an integer beyond uint64 (or below int64) is refused as it is read.
    if (PyRef a = optional(args, kwargs, 2, "alpha")) unsigned_int(a.get());
    refuse_bool_subtraction(tag_of(self) == tag_of(other));
  }
  Tag tag = arith_tag(op, static_cast<uint8_t>(code), operand_dtype(op, self, other), kTwoTensors);
  DType storage = storage_of(op, tag);
  DType work = working_type(storage);
  Alpha given = alpha_of(op, args, kwargs, code == kArithSub);
  if (takes_alpha(code)) check_alpha(op, tag, given);
  double alpha = given.value;
  if (auto s = reduced_scalar_operand(op, static_cast<uint8_t>(code), storage, other.tensor())) {
    if (self.tensor().dtype() == storage) {
      const float c = code == kArithDiv ? static_cast<float>(*s)
                                        : ok(op, constant(op, *s, {work}, ondrel::Device::cpu()).to_scalar<float>());
      if (auto r = reduced_with_number(op, static_cast<uint8_t>(code), self.tensor(), c)) return finish(std::move(*r), tag);
    }
    Tensor x = convert(op, operand_in(op, self.tensor(), storage), work);
    Tensor c = constant(op, *s, {work}, x.device());
    return finish(convert(op, with_scalar(op, static_cast<uint8_t>(code), x, c, storage, *s), storage), tag);
  }
  Tensor a = operand_in(op, self.tensor(), storage);
  Tensor b = operand_in(op, other.tensor(), storage);
  if (alpha == 1.0) {
    if (auto fused = reduced::fused_arith(static_cast<uint8_t>(code), a, b, storage))
      return finish(ok(op, std::move(*fused)), tag);
  }
  if (takes_alpha(code) && alpha != 1.0)
    if (auto fused = fused_alpha(op, a, b, storage, alpha, code == kArithSub)) return finish(std::move(*fused), tag);
  if (takes_alpha(code) && is_reduced(storage))
    return finish(reduced_alpha_sum(op, static_cast<uint8_t>(code), convert(op, a, work), convert(op, b, work), storage,
                                    alpha, &a, &b),
                  tag);
  Tensor wa = convert(op, std::move(a), work);
  Tensor wb = scale_by_alpha(op, convert(op, std::move(b), work), storage, alpha, given.integer);
  return finish(convert(op, apply_arith(op, static_cast<uint8_t>(code), wa, wb), storage), tag);
}

// The number `other`, read against a tensor of dtype `meets`.
ScalarArg required_scalar(std::string_view op, PyObject* args, PyObject* kwargs, Tag meets) {
  ScalarArg s = scalar_meeting(op, args, kwargs, 1, "other", meets);
  if (std::holds_alternative<std::monostate>(s)) throw missing(op, "other");
  return s;
}

uint8_t kind_of(const ScalarArg& s) { return std::holds_alternative<double>(s) ? kFloatScalar : kIntScalar; }

// The dtype a number meets in the operation `code` on a tensor of dtype
// `own`: true division of an integral tensor takes it as a float.
Tag number_meets(uint32_t code, Tag own) {
  if (code == kArithDiv && own != tag::kBool && !is_float_kind(own) && !is_complex(own)) return default_float();
  return own;
}

PyRef arith_scalar(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t code) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  ScalarArg other = required_scalar(op, args, kwargs, number_meets(code, tag_of(self)));
  if (code == kArithSub) refuse_bool_scalar_subtraction(tag_of(self), args, kwargs);
  // A bool tensor meets a number as 1/0 values: in int64 beside an integer,
  // in the default float beside a float or in a division. Beside a bool
  // number a sum or a product stays bool (an OR, an AND), as upstream's does.
  Tag own = tag_of(self);
  bool stays_bool = false;
  if (own == tag::kBool && !is_in_place_key(op)) {
    own = code == kArithDiv || kind_of(other) == kFloatScalar ? default_float() : tag::kInt64;
    PyRef number = optional(args, kwargs, 1, "other");
    stays_bool = code != kArithDiv && number && PyBool_Check(number.get());
  }
  Tag tag = arith_tag(op, static_cast<uint8_t>(code), own, kind_of(other));
  DType storage = storage_of(op, tag);
  DType work = working_type(storage);
  // A float16/bfloat16 tensor and a number without an alpha: one pass.
  if (!stays_bool && !optional(args, kwargs, 2, "alpha"))
    if (auto r = reduced_number_pass(op, static_cast<uint8_t>(code), self.tensor(), other, storage))
      return finish(std::move(*r), tag);
  Tensor x = convert(op, self.tensor(), work);
  Alpha given = alpha_of(op, args, kwargs, code == kArithSub);
  if (takes_alpha(code)) check_alpha(op, stays_bool ? tag::kBool : tag, given);
  double alpha = given.value;
  // Sums and products of 1/0 values with a bool alpha are 0, 1 or 2: at most one is true.
  if (stays_bool && !given.is_bool && alpha != 1.0) bool_refusal(op, kBoolArith);
  auto done = [&](Tensor r) {
    if (!stays_bool) return finish(std::move(r), tag);
    return finish(convert(op, ok(op, r.minimum(int64_t{1})), storage_of(op, tag::kBool)), tag::kBool);
  };
  if (auto sum = alpha_sum_with_number(op, code, x, other, storage, alpha)) return done(std::move(*sum));
  Tensor c = scalar_operand(op, static_cast<uint8_t>(code), other, given, storage, tag, x.device());
  Tensor r = with_scalar(op, static_cast<uint8_t>(code), x, c, storage, scalar_as_double(other));
  return done(convert(op, r, storage));
}

PyRef rsub_scalar(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  ScalarArg other = required_scalar(op, args, kwargs, tag_of(self));
  refuse_bool_scalar_subtraction(tag_of(self), args, kwargs);
  Tag tag = arith_tag(op, kArithSub, tag_of(self), kind_of(other));
  DType storage = storage_of(op, tag);
  DType work = working_type(storage);
  Tensor x = convert(op, self.tensor(), work);
  Alpha given = alpha_of(op, args, kwargs, true);
  check_alpha(op, tag, given);
  double alpha = given.value;
  x = scale_by_alpha(op, x, storage, alpha, given.integer);
  Tensor c = is_int_storage(storage) ? constant(op, scalar_as_int(other), {storage}, x.device())
                                     : constant(op, scalar_as_double(other), {storage, work}, x.device());
  return finish(convert(op, apply_arith(op, kArithSub, c, x), storage), tag);
}

// ---- in place ----

namespace {

// The in-place arithmetic with a number. `rounded_product` is the mul_.Scalar
// key's own rule: its scalar is converted to a float16/bfloat16 receiver's
// type before the product. A number given where the key names a tensor (the
// .Tensor keys, which Python's operators and members reach) is a wrapped
// number instead: the product is computed in float32 and rounded once.
PyRef inplace_with_number(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t code, bool rounded_product) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  Tag own = tag_of(*tensor::borrow(receiver.get()));
  ScalarArg other = required_scalar(op, args, kwargs, number_meets(code, own));
  Alpha given = alpha_of(op, args, kwargs, code == kArithSub);
  double alpha = given.value;
  if (code == kArithSub) refuse_bool_scalar_subtraction(own, args, kwargs);
  refuse_bool_receiver(own, code, kind_of(other), args, kwargs);
  Tag result = arith_tag(op, static_cast<uint8_t>(code), own, kind_of(other));
  inplace_cast_check(result, own);
  if (takes_alpha(code)) check_alpha(op, result, given);
  alpha = given.value;
  Tensor x = tensor::borrow(receiver.get())->tensor();
  DType storage = storage_of(op, own);
  DType work = working_type(storage);
  // A sum with alpha 1 into a float16/bfloat16 receiver: the number rounded
  // to the receiver's type, then one pass.
  if (takes_alpha(code) && alpha == 1.0) {
    if (auto r = reduced_number_pass(op, static_cast<uint8_t>(code), x, other, storage)) {
      write_back(op, receiver.get(), tagged(std::move(*r), own));
      return receiver;
    }
  }
  Tensor w = convert(op, x, work);
  if (auto sum = alpha_sum_with_number(op, code, w, other, storage, alpha)) {
    write_back(op, receiver.get(), tagged(std::move(*sum), own));
    return receiver;
  }
  // The in-place product key converts its scalar to the receiver's type first.
  Tensor c = rounded_product && code == kArithMul && is_reduced(storage)
                 ? constant(op, scalar_as_double(other), {storage, work}, w.device())
                 : scalar_operand(op, static_cast<uint8_t>(code), other, given, storage, own, w.device());
  Tensor r = with_scalar(op, static_cast<uint8_t>(code), w, c, storage, scalar_as_double(other));
  write_back(op, receiver.get(), tagged(convert(op, r, storage), own));
  return receiver;
}

// Whether the `other` argument is a number rather than a tensor.
bool other_is_number(PyObject* args, PyObject* kwargs) {
  PyRef other = optional(args, kwargs, 1, "other");
  return other && !tensor::is_tensor(other.get()) && PyNumber_Check(other.get());
}

}  // namespace

PyRef arith_inplace_scalar(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t code) {
  return inplace_with_number(op, args, kwargs, code, true);
}

PyRef arith_inplace_tensor(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t code) {
  if (other_is_number(args, kwargs)) return inplace_with_number(op, args, kwargs, code, false);
  PyRef receiver = tensor_receiver(op, args, kwargs);
  PyTensorBase other = tensor_arg(op, args, kwargs, 1, "other");
  Alpha given = alpha_of(op, args, kwargs, code == kArithSub);
  double alpha = given.value;
  Tensor x = tensor::borrow(receiver.get())->tensor();
  Tag own = tag_of(*tensor::borrow(receiver.get()));
  ondrel::Shape dims(std::vector<std::size_t>(x.dims()));
  Tag theirs = tag_of(other);
  // A subtraction with a bool operand is refused before any promotion.
  if (code == kArithSub && (own == tag::kBool || theirs == tag::kBool)) refuse_bool_subtraction(own == theirs);
  Tag promoted = inplace_operand_dtype(own, dims.rank() == 0, theirs, other.dims().empty());
  if (own != theirs) {
    if (promoted == tag::kNoRule)
      err::raise(err::not_implemented(std::string(op) + ": dtype promotion not implemented in torch._C shim: " +
                                      torch_name(own) + " vs " + torch_name(theirs)));
  }
  if (code == kArithAdd || code == kArithSub) ew::refuse_wide_unsigned("add_stub", promoted);
  Tag tag = arith_tag(op, static_cast<uint8_t>(code), promoted, kTwoTensors);
  inplace_cast_check(tag, own);
  if (takes_alpha(code)) check_alpha(op, tag, given);
  alpha = given.value;
  // Computed as the out-of-place operation would be, in the result dtype,
  // and only then stored in the receiver's dtype.
  DType storage = storage_of(op, own);
  DType common = storage_of(op, tag);
  DType work = working_type(common);
  Tensor w = convert(op, operand_in(op, x, common), work);
  if (auto s = reduced_scalar_operand(op, static_cast<uint8_t>(code), common, other.tensor())) {
    Tensor r = with_scalar(op, static_cast<uint8_t>(code), w, constant(op, *s, {work}, w.device()), common, *s);
    write_back(op, receiver.get(), tagged(convert(op, convert(op, r, common), storage), own));
    return receiver;
  }
  Tensor o = convert(op, operand_in(op, other.tensor(), common), work);
  // An operand already of the receiver's shape and row-major is used as it is.
  if (o.dims() != dims.dims() || !o.is_contiguous()) o = ok(op, ok(op, o.broadcast_as(dims)).contiguous());
  if (takes_alpha(code) && alpha != 1.0 && storage == common)
    if (auto fused = fused_alpha(op, w, o, common, alpha, code == kArithSub)) {
      write_back(op, receiver.get(), tagged(std::move(*fused), own));
      return receiver;
    }
  if (takes_alpha(code) && is_reduced(common)) {
    // Rounded by the operands' strides as given (the receiver's are the result's).
    const Tensor given_other = other.tensor();
    Tensor r = convert(op, reduced_alpha_sum(op, static_cast<uint8_t>(code), w, o, common, alpha, &x, &given_other, &x),
                       storage);
    write_back(op, receiver.get(), tagged(std::move(r), own));
    return receiver;
  }
  o = scale_by_alpha(op, o, common, alpha, given.integer);
  Tensor r = convert(op, convert(op, apply_arith(op, static_cast<uint8_t>(code), w, o), common), storage);
  write_back(op, receiver.get(), tagged(std::move(r), own));
  return receiver;
}

PyRef div_inplace_tensor(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  PyTensorBase other = tensor_arg(op, args, kwargs, 1, "other");
  Tensor x = tensor::borrow(receiver.get())->tensor();
  Tag own = tag_of(*tensor::borrow(receiver.get()));
  ondrel::Shape dims(std::vector<std::size_t>(x.dims()));
  // True division yields the promoted dtype when it is floating, the
  // default float dtype otherwise; the receiver must be able to hold it.
  Tag theirs = tag_of(other);
  Tag promoted = inplace_operand_dtype(own, dims.rank() == 0, theirs, other.dims().empty());
  if (promoted == tag::kNoRule || !is_float_kind(promoted)) promoted = default_float();
  inplace_cast_check(promoted, own);
  DType storage = storage_of(op, own);
  DType common = storage_of(op, promoted);
  DType work = working_type(common);
  Tensor a = convert(op, operand_in(op, x, common), work);
  if (auto s = reduced_scalar_operand(op, kArithDiv, common, other.tensor())) {
    Tensor q = with_scalar(op, kArithDiv, a, constant(op, *s, {work}, a.device()), common, *s);
    write_back(op, receiver.get(), PyTensorBase::new_(convert(op, convert(op, q, common), storage)));
    return receiver;
  }
  Tensor o = convert(op, operand_in(op, other.tensor(), common), work);
  // An operand already of the receiver's shape and row-major is used as it is.
  if (o.dims() != dims.dims() || !o.is_contiguous()) o = ok(op, ok(op, o.broadcast_as(dims)).contiguous());
  Tensor q = convert(op, convert(op, ok(op, a.broadcast_div(o)), common), storage);
  write_back(op, receiver.get(), PyTensorBase::new_(std::move(q)));
  return receiver;
}

}  // namespace

// ---- shared functions ----

Tag arith_tag(std::string_view key, uint8_t code, Tag dtype, uint8_t kind) {
  if (dtype == tag::kBool) {
    if (kind == kTwoTensors && code == kArithMul) return tag::kBool;
    if (code == kArithSub) refuse_bool_subtraction(kind == kTwoTensors);
    if (kind == kTwoTensors && code == kArithAdd) bool_refusal(key, kBoolAdd);
    if (kind == kTwoTensors && code == kArithDiv) bool_refusal(key, kBoolArith);
    if (is_in_place_key(key)) bool_refusal(key, kBoolInplace);
    bool_refusal(key, kBoolArith);
  }
  Tag t = dtype;
  if (kind == kFloatScalar && !is_float_kind(t)) t = default_float();
  if (code == kArithDiv && !is_float_kind(t)) t = default_float();
  if (code == kArithAdd || code == kArithSub) ew::refuse_wide_unsigned("add_stub", t);
  return t;
}

namespace {
// Which of a dimensioned operand's dtype and a zero-dimensional one's the
// pair computes in; `promote` for a real promotion.
template <class Promote>
Tag by_category(Tag dimmed, Tag zero_dim, Promote promote) {
  if (is_float_kind(dimmed)) return dimmed;
  if (dimmed == tag::kBool || is_float_kind(zero_dim)) return promote(dimmed, zero_dim);
  return dimmed;
}
}  // namespace

Tag operand_dtype(std::string_view op, const PyTensorBase& a, const PyTensorBase& b) {
  bool za = a.dims().empty(), zb = b.dims().empty();
  auto promote = [&](Tag x, Tag y) { return promote_tags(op, x, y); };
  if (za == zb) return promote(tag_of(a), tag_of(b));
  return za ? by_category(tag_of(b), tag_of(a), promote) : by_category(tag_of(a), tag_of(b), promote);
}

Tag inplace_operand_dtype(Tag receiver, bool receiver_zero_dim, Tag other, bool other_zero_dim) {
  auto promote = [](Tag x, Tag y) { return x == y ? x : promote_types(x, y); };
  if (receiver_zero_dim == other_zero_dim) return promote(receiver, other);
  return receiver_zero_dim ? by_category(other, receiver, promote) : by_category(receiver, other, promote);
}

Tensor apply_arith(std::string_view label, uint8_t code, const Tensor& lhs, const Tensor& rhs) {
  auto run = [code](const Tensor& l, const Tensor& r) {
    switch (code) {
      case kArithAdd: return l.broadcast_add(r);
      case kArithSub: return l.broadcast_sub(r);
      case kArithMul: return l.broadcast_mul(r);
      default: return l.broadcast_div(r);
    }
  };
  if (!allow_threads_for(std::max(lhs.elem_count(), rhs.elem_count()), lhs, rhs)) return ok(label, run(lhs, rhs));
  // Handles of this call's own: the operands may be references into Python
  // objects that another thread rebinds while the lock is released.
  const Tensor l = lhs, r = rhs;
  return ok(label, maybe_without_gil(true, [&] { return run(l, r); }));
}

std::optional<double> zero_dim_value(std::string_view label, const Tensor& t) {
  if (t.rank() != 0) return std::nullopt;
  Tensor wide = convert(label, ok(label, t.to_device(ondrel::Device::cpu())), DType::F64);
  Result<double> v = wide.to_scalar<double>();
  if (!v.ok()) err::raise(err::ondrel_err(label, std::move(v).error()));
  return v.value();
}

DType working_type(DType storage) { return is_reduced(storage) ? DType::F32 : storage; }

Tensor scale_by_alpha(std::string_view label, const Tensor& t, DType storage, double alpha, int64_t integral_alpha) {
  // Integers multiply in their own type by alpha's exact value and wrap (a
  // negative alpha of an unsigned tensor too).
  if (is_int_storage(storage)) {
    if (integral_alpha == 1) return t;
    return apply_arith(label, kArithMul, t, constant(label, integral_alpha, {storage}, t.device()));
  }
  if (alpha == 1.0) return t;
  if (is_reduced(storage)) {
    Tensor c = constant(label, alpha, {storage, DType::F64}, ondrel::Device::cpu());
    Result<double> rounded = c.to_scalar<double>();
    if (!rounded.ok()) err::raise(err::ondrel_err(label, std::move(rounded).error()));
    // alpha in the tensor's type times an element of it is exact in float32:
    // the sum after it is the one rounding.
    return ok(label, t.affine(rounded.value(), -0.0));
  }
  // The product alone: adding -0 keeps a negative zero product's sign.
  return ok(label, t.affine(alpha, -0.0));
}

std::optional<Tensor> div_scalar_reduced_float(std::string_view label, const Tensor& t, DType storage,
                                               double divisor) {
  if (!is_reduced(storage)) return std::nullopt;
  Tensor r = ok(label, Tensor::new_scalar<float>(static_cast<float>(divisor), ondrel::Device::cpu()));
  if (!t.device().is_cpu()) r = ok(label, r.to_device(t.device()));
  return ok(label, t.broadcast_div(r));
}

void write_back(std::string_view op, PyObject* receiver, const PyTensorBase& value) {
  const OpRow* row = op_row(op);
  const bool overlap_ok = row && row->overlapping_write;
  PyRef keep = PyRef::borrow(receiver);
  auto b = tensor::borrow(keep.get());
  tensor::write_into(*b, op, value, overlap_ok);
}

PyRef true_division(std::string_view op, PyObject* args, PyObject* kwargs, bool tensor_form) {
  return tensor_form ? arith_tensor(op, args, kwargs, kArithDiv) : arith_scalar(op, args, kwargs, kArithDiv);
}

std::span<const OpRow> arith_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.add.Tensor", .fn = add_tensor, .complex = complex_side::add, .complex_test = complex_side::arith_reaches_complex, .meta = MetaStride::Elementwise, .float8 = "add_stub", .rule = autograd::add_tensor, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::add_tensor, .complex_op = true, .meta_kernel = meta::kernel::add_tensor, .layout_numbers = true},
      {.key = "aten.sub.Tensor", .fn = arith_tensor,
        .sel = kArithSub, .complex = complex_side::sub, .complex_test = complex_side::arith_reaches_complex, .meta = MetaStride::Elementwise, .float8 = "add_stub", .rule = autograd::sub_tensor, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::sub_tensor, .complex_op = true, .meta_kernel = meta::kernel::sub_tensor, .layout_numbers = true},
      {.key = "aten.mul.Tensor", .fn = arith_tensor,
        .sel = kArithMul, .complex = complex_side::mul, .complex_test = complex_side::arith_reaches_complex,
        .meta = MetaStride::Elementwise, .rule = autograd::mul_tensor, .reads = autograd::Reads::Operands, .operand_reads = autograd::OperandReads::EachOther, .vulkan = vulkan::entry::mul_tensor, .complex_op = true, .float8_gate = float8_mul_tensor, .meta_kernel = meta::kernel::mul_tensor, .layout_numbers = true},
      {.key = "aten.multiply.Tensor", .fn = arith_tensor, .sel = kArithMul, .meta = MetaStride::Elementwise, .grad_fn = "MulBackward0", .layout_numbers = true},
      {.key = "aten.div.Tensor", .fn = arith_tensor,
        .sel = kArithDiv, .meta = MetaStride::Elementwise, .rule = autograd::div_tensor, .reads = autograd::Reads::Operands, .operand_reads = autograd::OperandReads::Quotient, .vulkan = vulkan::entry::div_tensor, .float8_gate = float8_div_tensor, .meta_kernel = meta::kernel::div_tensor, .layout_numbers = true,
       .layout_float_operands = true},
      {.key = "aten.add.Scalar", .fn = arith_scalar,
        .sel = kArithAdd, .complex = complex_side::add, .meta = MetaStride::Elementwise, .float8 = "add_stub", .rule = autograd::add_scalar, .reads = autograd::Reads::Nothing, .complex_op = true, .meta_kernel = meta::kernel::add_scalar, .layout_numbers = true},
      {.key = "aten.sub.Scalar", .fn = arith_scalar,
        .sel = kArithSub, .complex = complex_side::sub, .meta = MetaStride::Elementwise, .float8 = "add_stub", .rule = autograd::add_scalar, .reads = autograd::Reads::Nothing, .complex_op = true, .meta_kernel = meta::kernel::sub_scalar, .layout_numbers = true},
      {.key = "aten.mul.Scalar", .fn = arith_scalar,
        .sel = kArithMul, .complex = complex_side::mul, .meta = MetaStride::Elementwise,
        .float8 = "mul_cpu_reduced_float", .rule = autograd::mul_scalar, .reads = autograd::Reads::Operands, .rule_skips_operands = true, .vulkan = vulkan::entry::mul_scalar, .complex_op = true, .meta_kernel = meta::kernel::mul_scalar, .layout_numbers = true},
      {.key = "aten.multiply.Scalar", .fn = arith_scalar, .sel = kArithMul, .meta = MetaStride::Elementwise, .grad_fn = "MulBackward0", .layout_numbers = true},
      {.key = "aten.div.Scalar", .fn = arith_scalar, .sel = kArithDiv, .meta = MetaStride::Elementwise, .float8 = "div_cpu_reduced_float", .rule = autograd::div_scalar, .reads = autograd::Reads::Operands, .rule_skips_operands = true, .vulkan = vulkan::entry::div_scalar, .meta_kernel = meta::kernel::div_scalar, .layout_numbers = true,
       .layout_float_operands = true},
      {.key = "aten.rsub.Scalar", .fn = rsub_scalar, .meta = MetaStride::Elementwise, .float8 = "add_stub", .rule = autograd::rsub_scalar, .reads = autograd::Reads::Operands, .rule_skips_operands = true, .meta_kernel = meta::kernel::sub_scalar, .grad_fn = "RsubBackward1", .layout_numbers = true},
      {.key = "aten.add_.Scalar", .fn = arith_inplace_scalar, .sel = kArithAdd, .complex = complex_side::add_in_place, .float8 = "add_stub", .complex_op = true, .out_of_place = keys::add_Scalar},
      {.key = "aten.sub_.Scalar", .fn = arith_inplace_scalar, .sel = kArithSub, .complex = complex_side::sub_in_place, .float8 = "add_stub", .complex_op = true, .out_of_place = keys::sub_Scalar},
      {.key = "aten.mul_.Scalar", .fn = arith_inplace_scalar, .sel = kArithMul, .complex = complex_side::mul_in_place, .float8 = "mul_cpu_reduced_float", .vulkan = vulkan::entry::mul_scalar_in_place, .complex_op = true, .out_of_place = keys::mul_Scalar},
      {.key = "aten.div_.Scalar", .fn = arith_inplace_scalar, .sel = kArithDiv, .float8 = "div_cpu_reduced_float", .out_of_place = keys::div_Scalar},
      {.key = "aten.add_.Tensor", .fn = arith_inplace_tensor, .sel = kArithAdd, .complex = complex_side::add_in_place, .complex_test = complex_side::arith_reaches_complex, .float8 = "add_stub", .rule = autograd::add_tensor, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::add_tensor_in_place, .complex_op = true},
      {.key = "aten.sub_.Tensor", .fn = arith_inplace_tensor, .sel = kArithSub, .complex = complex_side::sub_in_place, .complex_test = complex_side::arith_reaches_complex, .float8 = "add_stub", .rule = autograd::sub_tensor, .reads = autograd::Reads::Nothing, .complex_op = true},
      {.key = "aten.mul_.Tensor", .fn = arith_inplace_tensor, .sel = kArithMul, .complex = complex_side::mul_in_place, .complex_test = complex_side::arith_reaches_complex, .complex_op = true, .float8_gate = float8_mul_tensor, .out_of_place = keys::mul_Tensor},
      {.key = "aten.div_.Tensor", .fn = div_inplace_tensor, .float8_gate = float8_div_tensor, .out_of_place = keys::div_Tensor},
  };
  return kRows;
}

}  // namespace torch_c::aten
