// Unique values, bucketize and isin: argument binding and checks; the
// engine groups and searches in the elements' own types.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <variant>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/elementwise/arith.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/shape/view_support.hpp"
#include "tensor/strides.hpp"
#include "python/err.hpp"
#include "ondrel/cpu_backend/indexing/searching.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

PyRef int64_tensor(std::string_view op, ondrel::HostVec<int64_t> v, std::vector<std::size_t> shape,
                   const ondrel::Device& device) {
  return tensor::promote(finish(
      ew::ok(op, Tensor::from_vec_impl(std::move(v), ondrel::Shape(std::move(shape)), device, false)), tag::kInt64));
}

PyRef unique2_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  bool_arg(op, args, kwargs, 1, "sorted");
  bool inverse_wanted = bool_arg(op, args, kwargs, 2, "return_inverse").value_or(false);
  bool counts_wanted = bool_arg(op, args, kwargs, 3, "return_counts").value_or(false);
  const Tensor& x = self.tensor();
  const ondrel::Device device = x.device();
  Tag tag = tag_of(self);
  ondrel::cpu::UniqueGroups u = ew::ok(op, ondrel::cpu::unique_sorted(x, inverse_wanted));
  PyRef values = tensor::promote(finish(std::move(u.values), tag));
  PyRef inv = inverse_wanted ? tensor::promote(finish(std::move(u.inverse), tag::kInt64))
                             : int64_tensor(op, {}, {0}, device);
  PyRef cnt = counts_wanted ? tensor::promote(finish(std::move(u.counts), tag::kInt64))
                            : int64_tensor(op, {}, {0}, device);
  return py_tuple({std::move(values), std::move(inv), std::move(cnt)});
}

enum BucketizeForm : uint32_t { kTensor = 0, kScalar = 1 };

PyRef bucketize(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t form) {
  PyTensorBase boundaries = tensor_arg(op, args, kwargs, 1, "boundaries");
  bool out_int32 = bool_arg(op, args, kwargs, 2, "out_int32").value_or(false);
  bool right = bool_arg(op, args, kwargs, 3, "right").value_or(false);
  const Tensor& b = boundaries.tensor();
  if (b.rank() != 1)
    raise(PyExc_RuntimeError, "boundaries tensor must be 1 dimension, but got dim(" + std::to_string(b.rank()) + ")");
  const Tensor values = [&] {
    if (form != kScalar) return tensor_arg(op, args, kwargs, 0, "self").tensor();
    // An integer meets integer boundaries in their dtype, wrapping.
    const Tag bounds = tag_of(boundaries);
    ScalarArg s = scalar_meeting(op, args, kwargs, 0, "self", bounds);
    if (std::holds_alternative<std::monostate>(s)) throw missing(op, "self");
    const ondrel::Device cpu = ondrel::Device::cpu();
    if (std::holds_alternative<double>(s)) return ew::ok(op, Tensor::new_scalar(std::get<double>(s), cpu));
    const int64_t v = std::get<int64_t>(s);
    const bool integral = !is_float_kind(bounds) && !is_complex(bounds) && bounds != tag::kBool;
    return ew::ok(op, Tensor::new_scalar(integral ? int_narrower(bounds)(v) : v, cpu));
  }();
  // Bool values against bool boundaries have no common dtype to search in.
  const bool bool_values = form == kScalar ? PyBool_Check(required(op, args, kwargs, 0, "self").get())
                                           : tag_of(tensor_arg(op, args, kwargs, 0, "self")) == tag::kBool;
  if (bool_values && tag_of(boundaries) == tag::kBool)
    err::raise(err::not_implemented("\"searchsorted_out_cpu\" not implemented for 'Bool'"));
  // Upstream searches in the two sides' common dtype: a wide unsigned one
  // beside another integer (or bool) has none, and its own kernel has no
  // wide unsigned form; both are met for any value to look up, even among
  // no boundaries. A number, and a zero-dimensional tensor as one, meets
  // the boundaries in theirs unless it is a floating one.
  const Tag bounds = tag_of(boundaries);
  const Tag given = form == kScalar ? (!PyLong_Check(required(op, args, kwargs, 0, "self").get()) &&
                                               std::holds_alternative<double>(scalar_arg(op, args, kwargs, 0, "self"))
                                           ? tag::kFloat64 : bounds)
                                    : tag_of(tensor_arg(op, args, kwargs, 0, "self"));
  const Tag sought = values.rank() == 0 && !is_float_kind(given) ? bounds : given;
  if ((ew::is_wide_unsigned(bounds) || ew::is_wide_unsigned(sought)) && values.elem_count() > 0) {
    unsigned_promotion_refusal(bounds, sought);
    if (sought == bounds) ew::kernel_refusal("searchsorted_out_cpu", bounds);
  }
  // Integers against integer boundaries compare exactly; a floating side
  // makes the comparison a floating one.
  // A zero-dimensional tensor of the boundaries' kind (integral, floating)
  // or a lower one meets them in their dtype, an integer wrapping.
  auto kind = [](Tag t) { return t == tag::kBool ? 0 : is_float_kind(t) ? 2 : 1; };
  const bool narrowed = form != kScalar && values.rank() == 0 && given != bounds && kind(given) <= kind(bounds);
  const Tensor sought_values = narrowed ? ew::ok(op, values.to_dtype(storage_type(op, bounds))) : values;
  Tensor out = ew::ok(op, ondrel::cpu::bucketize(sought_values, b, right));
  if (form == kScalar && !b.device().is_cpu()) out = ew::ok(op, out.to_device(b.device()));
  if (out_int32) out = ew::ok(op, out.to_dtype(DType::I32));
  return finish(std::move(out), out_int32 ? tag::kInt32 : tag::kInt64);
}

PyRef isin_tensor_tensor(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase elements = tensor_arg(op, args, kwargs, 0, "elements");
  PyTensorBase test = tensor_arg(op, args, kwargs, 1, "test_elements");
  if (tag_of(elements) == tag::kBool || tag_of(test) == tag::kBool)
    raise(PyExc_RuntimeError, std::string(op) + ": upstream refuses bool operands (" + torch_name(tag_of(elements)) +
                                  " vs " + torch_name(tag_of(test)) + ")");
  bool invert = bool_arg(op, args, kwargs, 3, "invert").value_or(false);
  // No elements answer nothing, before the dtypes meet.
  if (elements.tensor().elem_count() == 0)
    return finish(ew::ok(op, Tensor::zeros_impl(ondrel::Shape(elements.tensor().dims()), DType::U8,
                                                 elements.tensor().device(), false)),
                  tag::kBool);
  // Upstream compares each element with every test element while there are
  // few test elements for the number of elements, in the dtype an element-wise
  // operator of the two would take (a zero-dimensional side counting by its
  // category only), and otherwise sorts them together in the dtype both
  // promote to; only the sort has a wide unsigned form.
  const double n_elements = static_cast<double>(elements.tensor().elem_count());
  const bool pairwise =
      static_cast<int64_t>(test.tensor().elem_count()) < static_cast<int64_t>(10.0 * std::pow(n_elements, 0.145));
  Tag common = pairwise ? operand_dtype(op, elements, test) : promote_tags(op, tag_of(elements), tag_of(test));
  // The pairwise comparison reads the test elements in the common dtype
  // through a flat view, refused where their strides allow none (a
  // transposed matrix): a conversion keeps a dense layout, and lays out
  // any other row-major.
  const Tensor& t = test.tensor();
  const std::vector<std::size_t> t_sizes = t.dims(), t_steps = t.layout().stride();
  const bool dense = strides::is_non_overlapping_and_dense(strides::Dims(t_sizes.begin(), t_sizes.end()),
                                                           strides::Dims(t_steps.begin(), t_steps.end()));
  if (pairwise && (tag_of(test) == common || dense))
    reshaped(op, t, {t.elem_count()}, {-1}, false);
  if (pairwise) ew::refuse_wide_unsigned("isin_default_cpu", common);
  DType storage = storage_type(op, common);
  const Tensor& e = elements.tensor();
  const std::vector<std::size_t> sizes = e.dims();
  auto prepare = [&](const Tensor& t) {
    Tensor c = t.dtype() == storage ? t : ew::ok(op, t.to_dtype(storage));
    if (storage == DType::I8) c = ew::ok(op, c.to_dtype(DType::I64));
    return ew::ok(op, c.flatten_all());
  };
  Tensor a = prepare(e), b = prepare(test.tensor());
  const std::size_t n = a.elem_count(), m = b.elem_count();
  Tensor acc = ew::ok(op, Tensor::zeros_impl(ondrel::Shape({n}), DType::U8, a.device(), false));
  if (n > 0 && m > 0) {
    Tensor col = ew::ok(op, a.unsqueeze(1));
    const std::size_t chunk = std::max<std::size_t>(16777216 / n, 1);
    for (std::size_t start = 0; start < m; start += chunk) {
      const std::size_t len = std::min(chunk, m - start);
      Tensor row = ew::ok(op, ew::ok(op, b.narrow(0, start, len)).unsqueeze(0));
      Tensor eq = ew::ok(op, col.broadcast_eq(row));
      Tensor hit = ew::ok(op, ew::ok(op, eq.reduce_impl(1, true, ondrel::ReduceOp::Max)).squeeze(1));
      acc = ew::ok(op, acc.maximum(hit));
    }
  }
  if (invert) {
    Tensor one = ew::ok(op, host_const(uint8_t{1}, acc.device()));
    acc = ew::ok(op, one.broadcast_sub(acc));
  }
  return finish(ew::ok(op, acc.reshape(ondrel::Shape(sizes))), tag::kBool);
}

}  // namespace

std::span<const OpRow> searching_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten._unique2.default", .fn = unique2_default,
        .meta = MetaStride::ValueShaped, .readback = HostReadback::Refused, .capture = CaptureRefusal::ValueShaped},
      {.key = "aten.bucketize.Tensor", .fn = bucketize, .sel = kTensor, .readback = HostReadback::Refused},
      {.key = "aten.bucketize.Scalar", .fn = bucketize, .sel = kScalar, .readback = HostReadback::Refused},
      {.key = "aten.isin.Tensor_Tensor", .fn = isin_tensor_tensor, .float8 = "isin_default_cpu"},
  };
  return kRows;
}

}  // namespace torch_c::aten
