// Special functions without an engine unary operation. acos, log2, expm1,
// erfinv and i0 are computed on the host over a float64 copy of the values;
// rsqrt and the normalised sinc are composed from engine operations.
#include "aten/elementwise/special.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "aten/elementwise/arith.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "tensor/reduced.hpp"
#include "autograd/rules.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {

using ondrel::ComparisonOp;
using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

namespace {

// Horner's rule, c[0] the constant term.
double poly(const double (&c)[8], double x) {
  double r = c[7];
  for (int i = 6; i >= 0; --i) r = r * x + c[i];
  return r;
}

// Wichura's rational approximations of the normal quantile.
constexpr double kA[8] = {3.3871328727963666080e0, 1.3314166789178437745e+2, 1.9715909503065514427e+3,
                          1.3731693765509461125e+4, 4.5921953931549871457e+4, 6.7265770927008700853e+4,
                          3.3430575583588128105e+4, 2.5090809287301226727e+3};
constexpr double kB[8] = {1.0, 4.2313330701600911252e+1, 6.8718700749205790830e+2, 5.3941960214247511077e+3,
                          2.1213794301586595867e+4, 3.9307895800092710610e+4, 2.8729085735721942674e+4,
                          5.2264952788528545610e+3};
constexpr double kC[8] = {1.42343711074968357734e0, 4.63033784615654529590e0, 5.76949722146069140550e0,
                          3.64784832476320460504e0, 1.27045825245236838258e0, 2.41780725177450611770e-1,
                          2.27238449892691845833e-2, 7.74545014278341407640e-4};
constexpr double kD[8] = {1.0, 2.05319162663775882187e0, 1.67638483018380384940e0, 6.89767334985100004550e-1,
                          1.48103976427480074590e-1, 1.51986665636164571966e-2, 5.47593808499534494600e-4,
                          1.05075007164441684324e-9};
constexpr double kE[8] = {6.65790464350110377720e0, 5.46378491116411436990e0, 1.78482653991729133580e0,
                          2.96560571828504891230e-1, 2.65321895265761230930e-2, 1.24266094738807843860e-3,
                          2.71155556874348757815e-5, 2.01033439929228813265e-7};
constexpr double kF[8] = {1.0, 5.99832206555887937690e-1, 1.36929880922735805310e-1, 1.48753612908506148525e-2,
                          7.86869131145613259100e-4, 1.84631831751005468180e-5, 1.42151175831644588870e-7,
                          2.04426310338993978564e-15};

// Chebyshev coefficients of exp(-x) I0(x) on [0, 8] and of
// exp(-x) sqrt(x) I0(x) on (8, inf).
constexpr double kI0A[30] = {
    -4.41534164647933937950E-18, 3.33079451882223809783E-17,  -2.43127984654795469359E-16, 1.71539128555513303061E-15,
    -1.16853328779934516808E-14, 7.67618549860493561688E-14,  -4.85644678311192946090E-13, 2.95505266312963983461E-12,
    -1.72682629144155570723E-11, 9.67580903537323691224E-11,  -5.18979560163526290666E-10, 2.65982372468238665035E-9,
    -1.30002500998624804212E-8,  6.04699502254191894932E-8,   -2.67079385394061173391E-7,  1.11738753912010371815E-6,
    -4.41673835845875056359E-6,  1.64484480707288970893E-5,   -5.75419501008210370398E-5,  1.88502885095841655729E-4,
    -5.76375574538582365885E-4,  1.63947561694133579842E-3,   -4.32430999505057594430E-3,  1.05464603945949983183E-2,
    -2.37374148058994688156E-2,  4.93052842396707084878E-2,   -9.49010970480476444210E-2,  1.71620901522208775349E-1,
    -3.04682672343198398683E-1,  6.76795274409476084995E-1};
constexpr double kI0B[25] = {
    -7.23318048787475395456E-18, -4.83050448594418207126E-18, 4.46562142029675999901E-17,  3.46122286769746109310E-17,
    -2.82762398051658348494E-16, -3.42548561967721913462E-16, 1.77256013305652638360E-15,  3.81168066935262242075E-15,
    -9.55484669882830764870E-15, -4.15056934728722208663E-14, 1.54008621752140982691E-14,  3.85277838274214270114E-13,
    7.18012445138366623367E-13,  -1.79417853150680611778E-12, -1.32158118404477131188E-11, -3.14991652796324136454E-11,
    1.18891471078464383424E-11,  4.94060238822496958910E-10,  3.39623202570838634515E-9,   2.26666899049817806459E-8,
    2.04891858946906374183E-7,   2.89137052083475648297E-6,   6.88975834691682398426E-5,   3.36911647825569408990E-3,
    8.04490411014108831608E-1};

// Clenshaw's recurrence over n coefficients, in the arithmetic of T.
template <class T, std::size_t N>
T chebyshev(T t, const double (&c)[N]) {
  T b0 = static_cast<T>(c[0]), b1 = 0, b2 = 0;
  for (std::size_t k = 1; k < N; ++k) {
    b2 = b1;
    b1 = b0;
    b0 = t * b1 - b2 + static_cast<T>(c[k]);
  }
  return static_cast<T>(0.5) * (b0 - b2);
}

template <class T>
T i0_in(T x) {
  x = std::fabs(x);
  if (x <= T(8)) return std::exp(x) * chebyshev<T>(x / T(2) - T(2), kI0A);
  return std::exp(x) * chebyshev<T>(T(32) / x - T(2), kI0B) / std::sqrt(x);
}

}  // namespace

double erfinv_scalar(double y) {
  if (std::isnan(y) || std::fabs(y) > 1) return std::numeric_limits<double>::quiet_NaN();
  if (y == 1) return std::numeric_limits<double>::infinity();
  if (y == -1) return -std::numeric_limits<double>::infinity();
  double a = std::fabs(y), v;
  if (a <= 0.85) {
    double q = a / 2, r = 0.180625 - q * q;
    v = q * poly(kA, r) / poly(kB, r);
  } else {
    double r = std::sqrt(-std::log((1 - a) / 2));
    if (r <= 5) {
      r -= 1.6;
      v = poly(kC, r) / poly(kD, r);
    } else {
      r -= 5;
      v = poly(kE, r) / poly(kF, r);
    }
  }
  return (y < 0 ? -v : v) / 1.4142135623730951 + 0.0;
}

double i0_at(Tag precision, double v) {
  if (precision == tag::kFloat64) return i0_in<double>(v);
  return static_cast<double>(i0_in<float>(static_cast<float>(v)));
}

Tensor nan_shaped_like(std::string_view op, const Tensor& like, Tag dtype) {
  DType storage = ew::storage_of(op, dtype);
  double nan = std::numeric_limits<double>::quiet_NaN();
  if (like.device().is_cpu()) {
    Tensor full = ew::ok(op, Tensor::full(nan, like.shape(), ondrel::Device::cpu()));
    return ew::ok(op, reduced::to_dtype(full, storage));
  }
  DType chain[] = {storage};
  Tensor c = ew::ok(op, host_const(nan, chain, like.device()));
  return ew::ok(op, ew::ok(op, c.broadcast_as(like.shape())).contiguous());
}

namespace {

enum HostFn : uint32_t { kAcos, kLog2, kExpm1, kErfinv, kI0 };

void apply_host(HostFn f, Tag result, std::vector<double>& v) {
  switch (f) {
    case kAcos:
      for (double& e : v) e = std::acos(e);
      break;
    case kLog2:
      if (result == tag::kFloat64) {
        for (double& e : v) e = std::log2(e);
      } else {
        for (double& e : v) e = static_cast<double>(std::log2(static_cast<float>(e)));
      }
      break;
    case kExpm1:
      for (double& e : v) e = std::expm1(e);
      break;
    case kErfinv:
      for (double& e : v) e = erfinv_scalar(e);
      break;
    default:
      for (double& e : v) e = i0_at(result, e);
  }
}

Tensor host_function(std::string_view op, const Tensor& x, Tag result, HostFn f) {
  Flat flat = read_flat(op, x, result);
  if (!flat.is_f64())
    raise(PyExc_RuntimeError, std::string(op) +
                                  ": torch._C shim internal error -- inplace_cast_check above should have refused "
                                  "every non-floating receiver (aten)");
  apply_host(f, result, std::get<0>(flat.values));
  return write_flat(op, std::move(flat), std::vector<std::size_t>(x.dims()), x.device(), result);
}

PyRef host_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t f) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag result = ew::float_result(ew::tag_of(self));
  return finish(host_function(op, self.tensor(), result, static_cast<HostFn>(f)), result);
}

PyRef host_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t f) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  Tag own = ew::tag_of_object(receiver.get());
  inplace_cast_check(ew::float_result(own), own);
  Tensor r = host_function(op, tensor::borrow(receiver.get())->tensor(), own, static_cast<HostFn>(f));
  write_back(op, receiver.get(), PyTensorBase::new_(std::move(r)));
  return receiver;
}

Tensor rsqrt_of(std::string_view op, const Tensor& t, Tag result) {
  Tensor x = ew::ok(op, reduced::to_dtype(t, ew::storage_of(op, result)));
  return ew::ok(op, ew::ok(op, x.sqrt()).recip());
}

PyRef rsqrt_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag result = ew::float_result(ew::tag_of(self));
  return finish(rsqrt_of(op, self.tensor(), result), result);
}

PyRef rsqrt_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  Tag own = ew::tag_of_object(receiver.get());
  inplace_cast_check(ew::float_result(own), own);
  Tensor r = rsqrt_of(op, tensor::borrow(receiver.get())->tensor(), own);
  write_back(op, receiver.get(), PyTensorBase::new_(std::move(r)));
  return receiver;
}

PyRef sinc_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag result = ew::float_result(ew::tag_of(self));
  DType storage = ew::storage_of(op, result);
  Tensor x = ew::ok(op, reduced::to_dtype(self.tensor(), working_type(storage)));
  Tensor px = ew::ok(op, x.affine(std::numbers::pi, 0.0));
  Tensor ones = ew::ok(op, px.ones_like());
  Tensor zero = ew::ok(op, px.cmp(0.0, ComparisonOp::Equal));
  Tensor safe = ew::ok(op, zero.where_cond(ones, px));
  Tensor q = ew::ok(op, ew::ok(op, safe.sin()).div(safe));
  Tensor out = ew::ok(op, zero.where_cond(ones, q));
  return finish(ew::ok(op, reduced::to_dtype(out, storage)), result);
}

}  // namespace

std::span<const OpRow> special_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.acos.default", .fn = host_default, .sel = kAcos, .readback = HostReadback::Refused},
      {.key = "aten.log2.default", .fn = host_default,
        .sel = kLog2, .meta = MetaStride::Elementwise, .float8 = "log2_vml_cpu", .readback = HostReadback::Refused, .meta_kernel = meta::kernel::unary_float},
      {.key = "aten.log2_.default", .fn = host_inplace,
        .sel = kLog2, .float8 = "log2_vml_cpu", .readback = HostReadback::Refused},
      {.key = "aten.expm1.default", .fn = host_default,
        .sel = kExpm1, .meta = MetaStride::Elementwise, .float8 = "expm1_vml_cpu", .readback = HostReadback::Refused, .meta_kernel = meta::kernel::unary_float},
      {.key = "aten.expm1_.default", .fn = host_inplace,
        .sel = kExpm1, .float8 = "expm1_vml_cpu", .readback = HostReadback::Refused},
      {.key = "aten.erfinv.default", .fn = host_default, .sel = kErfinv, .readback = HostReadback::Refused},
      {.key = "aten.i0.default", .fn = host_default, .sel = kI0, .readback = HostReadback::Refused},
      {.key = "aten.rsqrt.default", .fn = rsqrt_default, .meta = MetaStride::Elementwise, .float8 = "rsqrt_cpu", .rule = autograd::rsqrt_rule, .rule_skips_operands = true, .meta_kernel = meta::kernel::unary_float},
      {.key = "prims.rsqrt.default", .fn = rsqrt_default, .meta = MetaStride::Elementwise, .meta_kernel = meta::kernel::unary_float},
      {.key = "aten.rsqrt_.default", .fn = rsqrt_inplace, .float8 = "rsqrt_cpu"},
      {.key = "aten.sinc.default", .fn = sinc_default, .meta = MetaStride::Elementwise, .meta_kernel = meta::kernel::unary_float},
  };
  return kRows;
}

}  // namespace torch_c::aten
