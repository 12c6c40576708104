// Random operators: normal_, uniform_ and bernoulli_ fill the receiver,
// randint and randperm make a new tensor. Each binds and checks its
// arguments first (a fill's receiver whose elements overlap after its dtype
// and parameters), then locks its stream only around the fill, so a refused
// call consumes no draws.
#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "aten/elementwise/arith.hpp"
#include "aten/dispatch/binding.hpp"
#include "aten/factories/factory_common.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/factories/random_common.hpp"
#include "aten/shape/view_support.hpp"
#include "objects/dtype.hpp"
#include "python/err.hpp"
#include "tensor/reduced.hpp"
#include "ondrel/cpu_backend/random/fill_order.hpp"
#include "ondrel/cpu_backend/random/samplers.hpp"
#include "random/integer_bounds.hpp"
#include "random/rng.hpp"
#include "tensor/overlap.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tensor_write.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Tensor;

// What a floating receiver of normal_ / uniform_ offers a fill.
struct RandomTarget {
  // Copied out of the receiver, so these values stay usable after the borrow that read them ends
  // and the fill can take its own.
  ondrel::Device device;
  std::vector<std::size_t> dims;
  std::vector<std::size_t> strides;
  std::size_t count;
  bool contiguous;
  DType storage;
  Tag dtype;
};

// Maps the receiver's dtype tag to its storage type and raises not-implemented for anything but
// the four floating dtypes. The borrow lasts only for this call, which leaves the receiver free
// for fill_dense and store.
RandomTarget rng_target(std::string_view op, PyObject* receiver) {
  auto b = tensor::borrow(receiver);
  Tag dtype = static_cast<Tag>(b->dtype().code());
  DType storage;
  switch (dtype) {
    case tag::kFloat32: storage = DType::F32; break;
    case tag::kFloat64: storage = DType::F64; break;
    case tag::kFloat16: storage = DType::F16; break;
    case tag::kBFloat16: storage = DType::BF16; break;
    default:
      err::raise(err::not_implemented(std::string(op) + ": not implemented in torch._C shim for torch." +
                                      torch_name(dtype) +
                                      " -- upstream dispatches this op over floating dtypes only, and an integer "
                                      "tensor reaches `random_`, a different op"));
  }
  const Tensor& t = b->tensor();
  return {t.device(), t.dims(), t.layout().stride(), t.elem_count(), t.is_contiguous(), storage, dtype};
}

// Whether a receiver, whatever it holds, has no elements.
bool holds_nothing(PyObject* receiver) {
  // One zero size is enough to make the element count zero. A zero-dimensional tensor has no sizes
  // to test, so it gives false: it holds one element.
  for (std::size_t d : tensor::borrow(receiver)->dims())
    if (d == 0) return true;
  return false;
}

// Host values drawn in the fill order of a receiver of these sizes and
// strides, as a row-major tensor in the storage type, on the device.
template <class T>
Tensor from_host(std::string_view op, ondrel::HostVec<T> v, const std::vector<std::size_t>& dims,
                 const std::vector<std::size_t>& strides, DType storage, const ondrel::Device& device) {
  // The reordering has to come before the vector becomes a tensor, because the tensor is built
  // from the sizes alone and knows nothing of the receiver's strides.
  ondrel::cpu::fill_order_to_row_major(std::span<T>(v.data(), v.size()), dims, strides);
  Tensor t = ew::ok(op, Tensor::from_vec_impl(std::move(v), ondrel::Shape(dims), ondrel::Device::cpu(), false));
  // Converted while still on the CPU, so the device receives values already in the storage type.
  if (t.dtype() != storage) t = ew::ok(op, t.to_dtype(storage));
  if (!device.is_cpu()) t = ew::ok(op, t.to_device(device));
  return t;
}

// Last step of the general path: the receiver is written only once the whole result exists, so an
// error during drawing or conversion leaves its elements as they were.
void store(std::string_view op, PyObject* receiver, Tensor t, Tag dtype) {
  write_back(op, receiver, tagged(std::move(t), dtype));
}

// Runs `fill` with the stream straight on a dense float32 / float64
// receiver's elements; false (nothing drawn) when the receiver takes the
// general path. The stream is locked before the receiver's storage.
template <class T, class F>
bool fill_dense(std::string_view op, PyObject* receiver, const RandomTarget& r, std::optional<uint64_t> gen,
                F&& fill) {
  // T has to match the storage type, which lets a caller chain the double and float versions with
  // || and have at most one of them run. Float16 and bfloat16 match neither. The test comes before
  // the stream is locked, so a refusal here costs no draws.
  if (r.storage != ondrel::WithDType<T>::dtype || !r.contiguous || !r.device.is_cpu()) return false;
  rng::StreamGuard g = rng::stream(gen);
  auto b = tensor::borrow(receiver);
  return tensor::write_dense(*b, op, r.storage,
                             [&](void* data, std::size_t n) { fill(*g, static_cast<T*>(data), n); });
}

// Picks one of three routes. Sixteen or more elements in a dense CPU float32 or float64 receiver
// are filled in place; other contiguous receivers of that size get a bulk fill in a host vector;
// everything else is drawn serially. The route decides which sampler consumes the stream, so
// changing a condition changes the numbers a seed gives. A NaN std is refused too, since it fails
// the >= comparison.
PyRef normal_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  double mean = float_arg(op, args, kwargs, 1, "mean", 0.0);
  double std = float_arg(op, args, kwargs, 2, "std", 1.0);
  std::optional<uint64_t> gen = generator_arg(op, args, kwargs, 3);
  // The std first; an empty receiver of any dtype then has nothing to draw.
  if (!(std >= 0.0)) raise(PyExc_RuntimeError, "normal expects std >= 0.0, but found std " + number_text(std));
  if (holds_nothing(receiver.get())) return receiver;
  RandomTarget r = rng_target(op, receiver.get());
  tensor::refuse_overlapping_operands(op, args, kwargs, false);
  // Sized as float64 whatever the dtype, because the serial route holds its draws as doubles.
  // Checking here keeps a refused size from touching the stream.
  std::size_t nbytes = checked_nbytes(r.dims, tag::kFloat64);
  // A 4x4 receiver has 16 elements and may take the bulk fill; one with 15 goes to the serial
  // sampler even when it is dense.
  if (r.count >= 16) {
    float m = static_cast<float>(mean), s = static_cast<float>(std);
    bool done = fill_dense<double>(op, receiver.get(), r, gen, [&](auto& g, double* d, std::size_t n) {
                  ondrel::cpu::normal_fill_f64(g.engine, d, n, mean, std);
                }) ||
                fill_dense<float>(op, receiver.get(), r, gen, [&](auto& g, float* d, std::size_t n) {
                  ondrel::cpu::normal_fill_f32(g.engine, d, n, m, s);
                });
    if (done) return receiver;
  }
  Tensor t = allocating(nbytes, [&] {
    // Reached by contiguous receivers that fill_dense turned down, such as a float16 one or one on
    // another device. They still get a bulk sampler, only into host memory.
    if (r.count >= 16 && r.contiguous) {
      if (r.storage == DType::F64) {
        ondrel::HostVec<double> v(r.count);
        // The guard is a temporary that dies at the end of this statement, so the stream is held
        // for the draws and released before the conversion and any device copy.
        ondrel::cpu::normal_fill_f64(rng::stream(gen)->engine, v.data(), r.count, mean, std);
        return from_host(op, std::move(v), r.dims, r.strides, r.storage, r.device);
      }
      float m = static_cast<float>(mean), s = static_cast<float>(std);
      ondrel::HostVec<float> v(r.count);
      // The reduced types have a sampler of their own, yet it also writes float32 values;
      // from_host does the narrowing.
      if (r.storage == DType::F32) ondrel::cpu::normal_fill_f32(rng::stream(gen)->engine, v.data(), r.count, m, s);
      else ondrel::cpu::normal_fill_reduced(rng::stream(gen)->engine, v.data(), r.count, m, s);
      return from_host(op, std::move(v), r.dims, r.strides, r.storage, r.device);
    }
    ondrel::HostVec<double> v(r.count);
    {
      // One guard covers both the engine and cached_normal, so the two come from the same locked
      // stream. The inner block ends the lock before from_host runs.
      rng::StreamGuard g = rng::stream(gen);
      ondrel::cpu::normal_serial(g->engine, g->cached_normal, v.data(), r.count, mean, std);
    }
    return from_host(op, std::move(v), r.dims, r.strides, r.storage, r.device);
  });
  store(op, receiver.get(), std::move(t), r.dtype);
  return receiver;
}

// The float32 value rounded to the storage type and back.
float narrow_roundtrip_f32(std::string_view op, float v, DType storage, const ondrel::Device& device) {
  // Float32 is already the working type, so no tensor is made for it.
  if (storage == DType::F32) return v;
  // Uses the same device and the same cast as the draws it will be set against, so both round
  // alike. For example, 0.1 comes back from float16 as 0.0999755859375.
  Tensor one = ew::ok(op, Tensor::from_vec(std::vector<float>{v}, ondrel::Shape({1}), device));
  Tensor back = ew::ok(op, ew::ok(op, reduced::to_dtype(one, storage)).to_dtype(DType::F32));
  auto values = back.to_vec1<float>();
  if (!values.ok()) err::raise(err::ondrel_err(op, std::move(values).error()));
  return values.value()[0];
}

// The bounds a uniform_ fill accepts: both ends finite values of the
// receiver's dtype, in order, and a width the dtype can hold.
void check_uniform_bounds(Tag dtype, double from, double to) {
  struct Limits {
    const char* c_name;
    const char* limit_name;
    double max;
  };
  // Float32 is the starting case and the three tests below replace it. No other dtype gets this
  // far, because rng_target has already refused it.
  Limits l{"float", "Float", 3.4028234663852886e38};
  if (dtype == tag::kFloat64) l = {"double", "Double", 1.7976931348623157e308};
  if (dtype == tag::kFloat16) l = {"c10::Half", "Half", 65504.0};
  if (dtype == tag::kBFloat16) l = {"c10::BFloat16", "BFloat16", 3.3895313892515355e38};
  // The tests are written as negated ranges so that NaN, which fails every comparison, is refused
  // along with the infinities.
  if (!(from >= -l.max && from <= l.max)) raise(PyExc_RuntimeError, std::string("from is out of bounds for ") + l.c_name);
  if (!(to >= -l.max && to <= l.max)) raise(PyExc_RuntimeError, std::string("to is out of bounds for ") + l.c_name);
  // Equal ends pass: only a `from` above `to` is an error.
  if (!(from <= to))
    raise(PyExc_RuntimeError, "uniform_ expects to return a [from, to) range, but found from=" + number_text(from) +
                                  " > to=" + number_text(to));
  // Both ends can fit while their distance does not: -40000 and 40000 are valid float16 values,
  // but the width of 80000 exceeds 65504. For float64 the subtraction itself may give infinity,
  // which fails here as well.
  if (!(to - from <= l.max))
    raise(PyExc_RuntimeError, std::string("uniform_ expects to-from <= std::numeric_limits<") + l.limit_name +
                                  ">::max(), but found to=" + number_text(to) + " and from=" + number_text(from) +
                                  " which result in to-from to exceed the limit");
}

// Checks the dtype before the bounds, because the limits depend on it. There is no early return
// for an empty receiver, so an empty integer tensor is refused here, whereas normal_ returns it
// unchanged.
PyRef uniform_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  double from = float_arg(op, args, kwargs, 1, "from", 0.0);
  double to = float_arg(op, args, kwargs, 2, "to", 1.0);
  std::optional<uint64_t> gen = generator_arg(op, args, kwargs, 3);
  RandomTarget r = rng_target(op, receiver.get());
  check_uniform_bounds(r.dtype, from, to);
  tensor::refuse_overlapping_operands(op, args, kwargs, false);
  std::size_t nbytes = checked_nbytes(r.dims, tag::kFloat64);
  float f = static_cast<float>(from), e = static_cast<float>(to);
  bool done = fill_dense<double>(op, receiver.get(), r, gen, [&](auto& g, double* d, std::size_t n) {
                ondrel::cpu::uniform_fill_f64(g.engine, d, n, from, to);
                // Rounding can land a draw exactly on `to`, which the half-open range excludes.
                // The fold takes the top first and the bottom second, the reverse of the fill's
                // order, so take care not to swap them.
                ondrel::cpu::uniform_fold_top(d, n, to, from);
              }) ||
              fill_dense<float>(op, receiver.get(), r, gen, [&](auto& g, float* d, std::size_t n) {
                ondrel::cpu::uniform_fill_f32(g.engine, d, n, f, e);
                ondrel::cpu::uniform_fold_top(d, n, e, f);
              });
  if (done) return receiver;
  Tensor t = allocating(nbytes, [&] {
    rng::StreamGuard g = rng::stream(gen);
    if (r.storage == DType::F64) {
      ondrel::HostVec<double> v(r.count);
      ondrel::cpu::uniform_fill_f64(g->engine, v.data(), r.count, from, to);
      ondrel::cpu::uniform_fold_top(v.data(), r.count, to, from);
      return from_host(op, std::move(v), r.dims, r.strides, r.storage, r.device);
    }
    ondrel::HostVec<float> v(r.count);
    ondrel::cpu::uniform_fill_f32(g->engine, v.data(), r.count, f, e);
    // Rounding to a reduced type has to come before the fold, since it can lift a draw onto the
    // top: 0.99999 becomes 1.0 in float16. An empty vector has nothing to round and skips the
    // round trip.
    if (r.storage != DType::F32 && !v.empty()) {
      // Each draw as it reads once rounded to the receiver's dtype.
      Tensor flat = ew::ok(op, Tensor::from_vec_impl(std::move(v), ondrel::Shape({r.count}), r.device, false));
      Tensor back = ew::ok(op, ew::ok(op, reduced::to_dtype(flat, r.storage)).to_dtype(DType::F32));
      auto values = back.to_vec1<float>();
      if (!values.ok()) err::raise(err::ondrel_err(op, std::move(values).error()));
      // The moved-from vector is filled again with the rounded values, still as float32, so the
      // fold and from_host work the same for every reduced type.
      v = ondrel::HostVec<float>(values.value().begin(), values.value().end());
    }
    // The upper end is rounded like the draws. Left at float32 precision, a `to` of 0.1 would not
    // equal the float16 value that draws near it round to.
    float top = narrow_roundtrip_f32(op, e, r.storage, r.device);
    ondrel::cpu::uniform_fold_top(v.data(), v.size(), top, f);
    return from_host(op, std::move(v), r.dims, r.strides, r.storage, r.device);
  });
  store(op, receiver.get(), std::move(t), r.dtype);
  return receiver;
}

PyRef bernoulli_inplace_float(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  double p = float_arg(op, args, kwargs, 1, "p", 0.5);
  std::optional<uint64_t> gen = generator_arg(op, args, kwargs, 2);
  // The negated form refuses a NaN p as well.
  if (!(p >= 0.0 && p <= 1.0))
    raise(PyExc_RuntimeError, "bernoulli_ expects p to be in [0, 1], but got p=" + number_text(p));
  tensor::refuse_overlapping_operands(op, args, kwargs, false);
  // An empty receiver of any dtype has nothing to draw.
  if (holds_nothing(receiver.get())) return receiver;
  // Held in an optional so that the borrow can be dropped and taken again as the routes below
  // need.
  auto b = std::optional<tensor::SharedBorrow>(tensor::borrow(receiver.get()));
  Tag dtype = static_cast<Tag>((*b)->dtype().code());
  // A dense float32 / float64 receiver (a dropout's mask) takes its ones and
  // zeros in place: the same draws, no float64 copy to convert and write back.
  if (dtype == tag::kFloat32 || dtype == tag::kFloat64) {
    // Dropped first because fill_dense locks the stream and then borrows the receiver itself;
    // keeping this borrow would put the receiver ahead of the stream.
    b.reset();
    RandomTarget r = rng_target(op, receiver.get());
    bool done = fill_dense<double>(op, receiver.get(), r, gen, [&](auto& g, double* d, std::size_t n) {
                  ondrel::cpu::bernoulli_fill_f64(g.engine, d, n, p);
                }) ||
                fill_dense<float>(op, receiver.get(), r, gen, [&](auto& g, float* d, std::size_t n) {
                  ondrel::cpu::bernoulli_fill_f32(g.engine, d, n, p);
                });
    if (done) return receiver;
    // The receiver was not dense or not on the CPU, so the general path below needs a borrow to
    // read its layout.
    b.emplace(tensor::borrow(receiver.get()));
  }
  // An allow list: integers and bool are accepted here, unlike in normal_ and uniform_, since
  // zeros and ones fit all of these dtypes exactly.
  switch (dtype) {
    case tag::kFloat32: case tag::kFloat64: case tag::kFloat16: case tag::kBFloat16: case tag::kUInt8:
    case tag::kInt8: case tag::kInt16: case tag::kInt32: case tag::kInt64: case tag::kBool: break;
    default:
      err::raise(err::not_implemented(std::string("\"bernoulli_scalar_cpu_\" not implemented for '") +
                                      scalar_type_name(dtype) + "'"));
  }
  DType storage = dtype::PyDtype::storage(dtype::TorchDType(static_cast<dtype::TorchDType::Code>(dtype)), op);
  const Tensor& t = (*b)->tensor();
  // Copied so that the borrow can end before drawing starts; the lambda and store then run without
  // it.
  std::vector<std::size_t> dims = t.dims();
  std::vector<std::size_t> strides = t.layout().stride();
  ondrel::Device device = t.device();
  std::size_t count = t.elem_count();
  b.reset();
  Tensor out = allocating(checked_nbytes(dims, tag::kFloat64), [&] {
    ondrel::HostVec<double> v = ondrel::host_vec_uninit<double>(count);  // the fill writes every element
    ondrel::cpu::bernoulli_fill_f64(rng::stream(gen)->engine, v.data(), count, p);
    return from_host(op, std::move(v), dims, strides, storage, device);
  });
  store(op, receiver.get(), std::move(out), dtype);
  return receiver;
}

// Both limits are inclusive, and the name is the C++ type as the error messages print it.
struct Representable {
  const char* name;
  int64_t min, max;
};

// The range of a dtype narrower than int64. An empty result means the callers make no range check,
// as for int64 itself, where every bound already fits.
std::optional<Representable> randint_representable(Tag dtype) {
  switch (dtype) {
    case tag::kFloat16: return Representable{"c10::Half", -65504, 65504};
    case tag::kUInt8: return Representable{"unsigned char", 0, 255};
    case tag::kUInt16: return Representable{"unsigned short", 0, 65535};
    case tag::kUInt32: return Representable{"unsigned int", 0, 4294967295LL};
    case tag::kInt8: return Representable{"signed char", -128, 127};
    case tag::kInt16: return Representable{"short", -32768, 32767};
    case tag::kInt32: return Representable{"int", -2147483648LL, 2147483647LL};
    case tag::kBool: return Representable{"bool", 0, 1};
    default: return std::nullopt;
  }
}

// randint.default (sel 0) and randint.low (sel 1).
PyRef randint(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  // randint.low has one more leading argument, which moves all later positions by one: dtype is
  // argument 2 for randint.default and 3 for randint.low.
  Py_ssize_t shift = sel ? 1 : 0;
  int64_t from = sel ? required_int(op, args, kwargs, 0, "low") : 0;
  int64_t to = required_int(op, args, kwargs, shift, "high");
  std::vector<std::size_t> shape = size_list_arg(op, args, kwargs, shift + 1, "size");
  Tag dtype = dtype_arg(op, args, kwargs, shift + 2, "dtype").value_or(tag::kInt64);
  reject_unsupported(op, args, kwargs, {{shift + 3, "layout"}, {shift + 5, "pin_memory"}});
  std::optional<uint64_t> gen = generator_arg(op, args, kwargs, -1);
  device::PyDevice label = device_arg_or_label(op, args, kwargs, shift + 4, "device", device::PyDevice::cpu());
  if (!(from < to))
    raise(PyExc_RuntimeError, "random_ expects 'from' to be less than 'to', but got from=" + std::to_string(from) +
                                  " >= to=" + std::to_string(to));
  if (auto bits = float_digits(dtype)) {
    // The adjusted ends replace the originals for the range check and the fill below. Their order
    // is tested again because ends that differ as int64 may no longer do so in a dtype with fewer
    // digits.
    from = rng::update_from(from, bits->max, bits->digits);
    to = rng::update_to(to, bits->max, bits->digits);
    if (!(from < to))
      raise(PyExc_RuntimeError,
            "random_ expects 'from' casted to dtype to be less than 'to' casted to dtype, but got from=" +
                std::to_string(from) + " >= to=" + std::to_string(to));
  }
  if (auto range = randint_representable(dtype)) {
    if (from < range->min || from > range->max)
      raise(PyExc_RuntimeError, std::string("from is out of bounds for ") + range->name);
    // The upper end is exclusive, so the largest possible draw is what must fit: for uint8 a `to`
    // of 256 passes and 257 does not. The subtraction cannot overflow, as `to` is above `from` by
    // now.
    if (to - 1 < range->min || to - 1 > range->max)
      raise(PyExc_RuntimeError, std::string("to - 1 is out of bounds for ") + range->name);
  }
  // A meta result carries only shape and dtype. It returns after the argument checks but before
  // the stream is touched.
  if (is_meta_label(label)) return meta_result(shape, dtype);
  ondrel::Device device = engine_device_of(label);
  DType storage = storage_for(op, dtype, device.kind());
  // Dividing the checked int64 byte size by 8 gives the element count: sizes 2 and 3 give 48 bytes
  // and so 6 elements.
  std::size_t count = checked_nbytes(shape, tag::kInt64) / 8;
  Tensor t = allocating(count * 8, [&] {
    std::vector<int64_t> v(count);
    // Draws are made as int64 for every dtype, and the stream is released at the end of this
    // statement, before the narrowing.
    if (count > 0) ondrel::cpu::randint_from_to_fill(rng::stream(gen)->engine, v.data(), count, from, to);
    return randint_narrow(op, std::move(v), storage, shape, device);
  });
  return finish(std::move(t), dtype);
}

// Draws an order of 0 to n - 1 as int64 and narrows it afterwards. The checks make sure beforehand
// that the largest value, n - 1, suits the dtype.
PyRef randperm(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  int64_t n = required_int(op, args, kwargs, 0, "n");
  Tag dtype = dtype_arg(op, args, kwargs, 1, "dtype").value_or(tag::kInt64);
  reject_unsupported(op, args, kwargs, {{2, "layout"}, {4, "pin_memory"}});
  std::optional<uint64_t> gen = generator_arg(op, args, kwargs, -1);
  device::PyDevice label = device_arg_or_label(op, args, kwargs, 3, "device", device::PyDevice::cpu());
  if (n < 0)
    raise(PyExc_RuntimeError, "Trying to create tensor with negative dimension " + std::to_string(n) + ": [" +
                                  std::to_string(n) + "]");
  if (dtype == tag::kBool) err::raise(err::not_implemented("\"randperm\" not implemented for 'Bool'"));
  // For uint8, n = 256 passes because its largest value is 255, while 257 is refused. Float16 is
  // left out because its limit is precision, not range, and is tested below.
  if (dtype != tag::kFloat16)
    if (auto range = randint_representable(dtype))
      if (n - 1 > range->max)
        raise(PyExc_RuntimeError, std::string("value cannot be converted to type ") + c10_name(dtype) +
                                      " without overflow");
  // Float32 holds every integer up to 2^24 exactly, and n = 2^24 + 1 has 2^24 as its largest
  // value. One more would add 2^24 + 1, which rounds to its neighbour and would repeat a value.
  // The float64 and float16 limits follow the same rule with 2^53 and 2^11.
  if (dtype == tag::kFloat32 && n > (int64_t{1} << 24) + 1)
    raise(PyExc_RuntimeError, "n cannot be greater than 2^24+1 for Float type.");
  if (dtype == tag::kFloat64 && n > (int64_t{1} << 53) + 1)
    raise(PyExc_RuntimeError, "n cannot be greater than 2^53+1 for Double type.");
  if (dtype == tag::kFloat16 && n > 2049) raise(PyExc_RuntimeError, "n cannot be greater than 2049 for Half type.");
  std::vector<std::size_t> shape{static_cast<std::size_t>(n)};
  if (is_meta_label(label)) return meta_result(shape, dtype);
  ondrel::Device device = engine_device_of(label);
  DType storage = storage_for(op, dtype, device.kind());
  Tensor t = allocating(checked_nbytes(shape, tag::kInt64), [&] {
    std::vector<int64_t> v(static_cast<std::size_t>(n));
    // For n = 0 the stream is not even locked, and the result is an empty tensor.
    if (n > 0) ondrel::cpu::randperm_fill(rng::stream(gen)->engine, v.data(), v.size());
    return randint_narrow(op, std::move(v), storage, shape, device);
  });
  return finish(std::move(t), dtype);
}

}  // namespace

// The table is static, so the returned span stays valid after the call. Both randint rows share
// one function and differ in `sel`, which becomes its argument shift. The three fills are marked
// receiver_overlap_late and call refuse_overlapping_operands themselves, so the mark and the call
// have to stay together.
std::span<const OpRow> random_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.normal_.default", .fn = normal_inplace, .meta = MetaStride::Kernel, .float8 = "normal_kernel_cpu", .receiver_overlap_late = true, .meta_kernel = meta::kernel::write_receiver},
      {.key = "aten.uniform_.default", .fn = uniform_inplace,
        .meta = MetaStride::Kernel, .float8 = "check_uniform_bounds", .readback = HostReadback::Allowed, .receiver_overlap_late = true, .meta_kernel = meta::kernel::write_receiver},
      {.key = "aten.bernoulli_.float", .fn = bernoulli_inplace_float, .float8 = "bernoulli_scalar_cpu_", .receiver_overlap_late = true},
      {.key = "aten.randint.default", .fn = randint, .sel = 0, .capture = CaptureRefusal::Random},
      {.key = "aten.randint.low", .fn = randint, .sel = 1, .capture = CaptureRefusal::Random},
      {.key = "aten.randperm.default", .fn = randperm, .grad = GradMark::Unmarked, .capture = CaptureRefusal::Random},
  };
  return kRows;
}

}  // namespace torch_c::aten
