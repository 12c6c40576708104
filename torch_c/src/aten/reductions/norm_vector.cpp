// p-norms over a set of dimensions (norm and linalg.vector_norm), computed on
// the host per output slot in the precision of the result dtype: double for
// float64, float32 (every step rounded) otherwise.
#include <cmath>
#include <optional>
#include <string>
#include <type_traits>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/reductions/reduce_dims.hpp"
#include "aten/reductions/reduce_support.hpp"
#include "aten/reductions/reduce_walk.hpp"
#include "ondrel/cpu_backend/blocked_sum.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten::red {
namespace {

using ondrel::Tensor;

// Max and Min fold their terms by comparison, the other kinds by addition. Abs, Max and Min share
// the plain |x| term, and just Euclid and General take a root at the end.
enum class Kind { Count, Max, Min, Abs, Euclid, General };

// The comparisons are exact, so 2.5, -1 and even 2.0000001 are General. A NaN order equals nothing
// and ends up there too.
Kind kind_of(double p) {
  if (p == 0) return Kind::Count;
  if (p == INFINITY) return Kind::Max;
  if (p == -INFINITY) return Kind::Min;
  if (p == 1) return Kind::Abs;
  if (p == 2) return Kind::Euclid;
  return Kind::General;
}

// Computes one norm per output slot in a single pass over the elements: walk_slots hands over each
// element index i with the slot o it belongs to. T is the precision of each term and of the final
// root; the values travel as double on the way in and out.
template <class T>
std::vector<double> norm_slots(const std::vector<double>& xs, const std::vector<std::size_t>& sizes,
                               const std::vector<bool>& reduced, double p_given, std::size_t slots) {
  // The kind comes from the order as given, before it is narrowed to T. With T = float, 2.00000001
  // rounds to 2 in p but still takes the General path through pow.
  const Kind kind = kind_of(p_given);
  const T p = static_cast<T>(p_given);
  // Sums of float32 terms accumulate in float64 (rounded once at the end):
  // long runs along any dimension keep float32 accuracy.
  using A = std::conditional_t<std::is_same_v<T, float>, double, T>;
  // acc holds the running value of a slot, and seen tells whether an element has reached it yet.
  // The first term is stored rather than folded into the initial 0, which would otherwise win
  // every Min.
  std::vector<A> acc(slots, A(0));
  std::vector<bool> seen(slots, false);
  walk_slots(sizes, reduced, xs.size(), [&](std::size_t i, std::size_t o) {
    // The element and its term are rounded to T before they reach the wider accumulator, so
    // overflow follows T: 1e20 squared is already inf in float32, although a double could hold it.
    T x = static_cast<T>(xs[i]);
    T term;
    switch (kind) {
      // NaN compares unequal to zero and counts as 1; -0.0 equals zero and counts as 0.
      case Kind::Count: term = x != T(0) ? T(1) : T(0); break;
      case Kind::Euclid: term = x * x; break;
      case Kind::General: term = std::pow(std::fabs(x), p); break;
      default: term = std::fabs(x); break;
    }
    const A t = term;
    if (!seen[o]) {
      seen[o] = true;
      acc[o] = t;
    } else if (kind == Kind::Max) {
      // The test t != t lets a NaN term in, and a NaN already held is kept. For terms 3, NaN, 5
      // the slot goes 3, NaN, NaN, because 5 > NaN is false.
      if (t > acc[o] || t != t) acc[o] = acc[o] != acc[o] ? acc[o] : t;
    } else if (kind == Kind::Min) {
      // Same NaN rule as for Max: once a slot holds NaN, no later term replaces it.
      if (t < acc[o] || t != t) acc[o] = acc[o] != acc[o] ? acc[o] : t;
    } else {
      acc[o] = t + acc[o];
    }
  });
  std::vector<double> out(slots);
  const T inv = static_cast<T>(1.0 / p_given);
  for (std::size_t o = 0; o < slots; ++o) {
    // The accumulator is rounded to T before the root, so the root is taken in T as well. For p =
    // 3 and a slot with 1 and 2 the terms are 1 and 8, the sum 9 and the result 9^(1/3), about
    // 2.08. A slot that no element reached starts from 0.
    T v = seen[o] ? static_cast<T>(acc[o]) : T(0);
    if (kind == Kind::General) v = std::pow(v, inv);
    else if (kind == Kind::Euclid) v = std::sqrt(v);
    out[o] = static_cast<double>(v);
  }
  return out;
}

// The sums of the norms of float32 (and half) results over trailing
// dimensions, every slot one contiguous run: the 1- and 2-norms in the
// engine's blocked float32 order, the 0- and general p-norms with their
// float32 terms summed in float64 over the same block grid (blocks on the
// worker pool, block sums in a fixed tree); nothing for the ±inf orders and
// for other layouts.
std::optional<std::vector<double>> norm_runs_f32(std::string_view op, const Tensor& input, Tag result,
                                                 const std::vector<bool>& reduced, double p, std::size_t slots) {
  const Kind kind = kind_of(p);
  // Each refusal here sends the caller to the element walk. The zero-element test also protects
  // the division below: with at least one element every kept size is nonzero, so slots is at least
  // 1.
  if (result == tag::kFloat64 || input.dtype() == ondrel::DType::F64 || input.elem_count() == 0 ||
      kind == Kind::Max || kind == Kind::Min || !trailing(reduced))
    return std::nullopt;
  Tensor x = host_compute_copy(op, input);
  std::vector<double> out(slots);
  // The reduced dimensions are trailing, so slot o owns the elements from o * len up to (o + 1) *
  // len. Shape [2, 3, 4] reduced over the last two gives 2 slots of 12 elements.
  const std::size_t len = x.elem_count() / slots;
  with_elements<float>(op, x, [&](std::span<const float> v) {
    const float* base = v.data();
    if (kind == Kind::Abs || kind == Kind::Euclid) {
      std::vector<float> sums(slots);
      if (kind == Kind::Abs) ondrel::cpu::blocked_sum_rows(base, slots, len, sums.data(), ondrel::cpu::AbsTerm{});
      else ondrel::cpu::blocked_sum_rows(base, slots, len, sums.data(), ondrel::cpu::SquareTerm{});
      // The sums are float32, so the square root is a float32 root too; the result is only stored
      // as double.
      for (std::size_t o = 0; o < slots; ++o) out[o] = kind == Kind::Euclid ? std::sqrt(sums[o]) : sums[o];
      return;
    }
    const float pf = static_cast<float>(p);
    // The callback returns the partial sum over elements lo to hi of row o. Blocks may run on
    // different threads, so it only reads the input and keeps its sum in a local variable.
    ondrel::cpu::blocked_rows<double>(slots, len, out.data(), [&](std::size_t o, std::size_t lo, std::size_t hi) {
      double s = 0;
      const float* q = base + o * len;
      for (std::size_t k = lo; k < hi; ++k)
        s += kind == Kind::Count ? (q[k] != 0.0f ? 1.0 : 0.0) : static_cast<double>(std::pow(std::fabs(q[k]), pf));
      return s;
    });
    // Only the General orders need a root here: a count is already the result. The sum is rounded
    // to float32 first, as norm_slots does.
    if (kind == Kind::General) {
      const float inv = static_cast<float>(1.0 / p);
      for (double& o : out) o = std::pow(static_cast<float>(o), inv);
    }
  });
  return out;
}

// Common path of both operators once their arguments are checked: it works out the output shape,
// tries the contiguous float32 route, falls back to the element walk and rounds to the result
// dtype. The mask needs one entry per input dimension.
Tensor norm_pow_walk(std::string_view op, const Tensor& input, Tag result, const std::vector<bool>& reduced,
                     bool keepdim, double p) {
  const std::vector<std::size_t>& sizes = input.dims();
  std::vector<std::size_t> out_shape, keep_shape;
  std::size_t slots = 1;
  // A reduced dimension counts as 1 even when its size is 0. Shape [2, 0] reduced over dimension 1
  // therefore still has two slots, while a kept size of 0 leaves none. A 0-dim input skips the
  // loop and has one slot.
  for (std::size_t d = 0; d < sizes.size(); ++d) {
    keep_shape.push_back(reduced[d] ? 1 : sizes[d]);
    slots *= keep_shape.back();
    if (!reduced[d]) out_shape.push_back(sizes[d]);
    else if (keepdim) out_shape.push_back(1);
  }
  std::vector<double> values;
  if (auto runs = norm_runs_f32(op, input, result, reduced, p, slots)) {
    values = std::move(*runs);
  } else {
    Flat flat = read_flat(op, input, result);
    // norm_slots reads doubles, and both operators have refused non-float inputs before they get
    // here.
    if (!flat.is_f64()) ondrel::panic("internal error: entered unreachable code: the dtype was checked above");
    const std::vector<double>& xs = std::get<std::vector<double>>(flat.values);
    values = result == tag::kFloat64 ? norm_slots<double>(xs, sizes, reduced, p, slots)
                                     : norm_slots<float>(xs, sizes, reduced, p, slots);
  }
  // Rounding to the result dtype comes last: a half result has its root taken in float32 and is
  // narrowed afterwards.
  FloatNarrower narrow = float_narrower(result);
  for (double& v : values) v = narrow(v);
  Flat out{std::move(values)};
  if (out.size() == 0) out = out.empty_like(1);
  return write_flat(op, std::move(out), std::move(out_shape), input.device(), result);
}

// Reads the order from position 1 or by name. Integers and floats are taken as double; whatever
// else scalar_arg yields means order 2.
double order_arg(std::string_view op, PyObject* args, PyObject* kwargs, std::string_view name) {
  ScalarArg v = scalar_arg(op, args, kwargs, 1, name);
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto* f = std::get_if<double>(&v)) return *f;
  return 2.0;
}

// With all set, every dimension is reduced whatever the list says. The bound check matters for a
// 0-dim tensor, where dim 0 is accepted as an index but the mask has no entry for it.
std::vector<bool> mask_of(std::size_t rank, const std::vector<std::size_t>& dims, bool all) {
  std::vector<bool> m(rank, all);
  for (std::size_t d : dims)
    if (d < rank) m[d] = true;
  return m;
}

// ±inf orders have no identity: an empty reduction is refused.
void refuse_empty_extremum(const Tensor& t, double ord, const std::vector<std::size_t>& dims,
                           const std::vector<int64_t>& written, bool all) {
  if (!std::isinf(ord)) return;
  const char* name = ord > 0 ? "inf" : "-inf";
  // The rank test keeps a 0-dim tensor, which has no sizes to look up, out of the loop. Only
  // listed dimensions matter: [0, 3] over dimension 1 passes, since it has no slots to fill.
  if (!all && t.rank() > 0) {
    // written runs parallel to dims, so the message shows the dimension as the caller wrote it,
    // for example -1 instead of 1.
    for (std::size_t i = 0; i < dims.size(); ++i)
      if (t.dims()[dims[i]] == 0)
        raise(PyExc_RuntimeError, std::string("linalg.vector_norm cannot compute the ") + name + " norm on the dimension " +
                                      std::to_string(written[i]) +
                                      "because this dimension is empty and the operation does not have an identity");
  } else if (all && t.elem_count() == 0) {
    raise(PyExc_RuntimeError, std::string("linalg.vector_norm cannot compute the ") + name +
                                  " norm on an empty tensor because the operation does not have an identity");
  }
}

// The result keeps the input's dtype, and an empty dim list means every dimension. All refusals
// come before any element is read.
PyRef norm_scalaropt_dim(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag own = tag_of(self);
  if (!is_float_kind(own))
    raise(PyExc_RuntimeError, std::string("norm(): input dtype should be either floating point or complex. Got ") +
                                  scalar_type_name(own) + " instead.");
  double p = order_arg(op, args, kwargs, "p");
  std::vector<int64_t> raw = shape_arg(op, args, kwargs, 2, "dim");
  bool keepdim = bool_arg(op, args, kwargs, 3, "keepdim").value_or(false);
  const Tensor& t = self.tensor();
  std::vector<std::size_t> dims;
  for (int64_t d : raw) dims.push_back(normalise_dim(op, d, t.rank()));
  refuse_duplicate_dims(dims);
  refuse_empty_extremum(t, p, dims, raw, raw.empty());
  return finish(norm_pow_walk(op, t, own, mask_of(t.rank(), dims, raw.empty()), keepdim, p), own);
}

// Differs from the norm operator in its dtype argument, which may widen the result, and in
// accepting a single integer as well as a list for dim.
PyRef linalg_vector_norm_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  tensor::PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag own = tag_of(self);
  if (!is_float_kind(own))
    raise(PyExc_RuntimeError, std::string("linalg.vector_norm: Expected a floating point or complex tensor as input. Got ") +
                                  scalar_type_name(own));
  double ord = order_arg(op, args, kwargs, "ord");
  PyRef dim_obj = optional(args, kwargs, 2, "dim");
  std::optional<std::vector<int64_t>> raw;
  if (dim_obj && dim_obj.get() != Py_None) {
    if (PyUnicode_Check(dim_obj.get())) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    raw = read_dim_list(dim_obj.get());
  }
  bool keepdim = bool_arg(op, args, kwargs, 3, "keepdim").value_or(false);
  std::optional<Tag> dtype = dtype_arg(op, args, kwargs, 4, "dtype");
  const Tensor& t = self.tensor();
  std::vector<std::size_t> dims;
  if (raw)
    for (int64_t d : *raw) dims.push_back(normalise_dim(op, d, t.rank()));
  refuse_duplicate_dims(dims);
  // A missing dim, None and an empty list all reduce over every dimension.
  const bool all = !raw || raw->empty();
  refuse_empty_extremum(t, ord, dims, raw ? *raw : std::vector<int64_t>{}, all);
  Tag result = own;
  if (dtype) {
    if (*dtype != own) {
      auto width = [](Tag x) {
        switch (x) {
          case tag::kFloat16:
          case tag::kBFloat16: return 1;
          case tag::kFloat32: return 2;
          case tag::kFloat64: return 3;
          default: return 0;
        }
      };
      // Equal widths are refused along with narrower ones, because neither half type can hold
      // every value of the other. From float32, float64 passes (3 against 2) and float16 does not
      // (1 against 2). A dtype equal to the input's never reaches this test.
      if (width(*dtype) == 0 || width(*dtype) <= width(own))
        raise(PyExc_RuntimeError, std::string("linalg.vector_norm: the dtype of the input (") + scalar_type_name(own) +
                                      ") should be convertible without narrowing to the specified dtype (" +
                                      scalar_type_name(*dtype) + ")");
    }
    // The wider dtype governs the computation as well as the output: asking for float64 makes the
    // terms, sums and root double.
    result = *dtype;
  }
  return finish(norm_pow_walk(op, t, result, mask_of(t.rank(), dims, all), keepdim, ord), result);
}

}  // namespace

std::span<const OpRow> vector_norm_rows() {
  // The table has static storage, so the returned span stays valid after the call.
  static constexpr OpRow kRows[] = {
      {.key = "aten.norm.ScalarOpt_dim", .fn = norm_scalaropt_dim,
        .meta = MetaStride::Kernel, .float8 = "norm_cpu", .readback = HostReadback::Refused,
        .readback_dtypes = "float32, float16, bfloat16, float64", .meta_kernel = meta::kernel::norm},
      {.key = "aten.linalg_vector_norm.default", .fn = linalg_vector_norm_default,
        .float8 = "norm_cpu", .readback = HostReadback::Refused,
        .readback_dtypes = "float32, float16, bfloat16, float64"},
  };
  return kRows;
}

}  // namespace torch_c::aten::red
