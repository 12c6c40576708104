// Masked fill, select and scatter: bool masks broadcast against the values;
// the engine selects and scatters in the values' own element type.
#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "aten/dispatch/promotion.hpp"
#include "aten/indexing/advanced_index.hpp"
#include "aten/elementwise/arith.hpp"
#include "aten/dispatch/binding.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/shape/transpose_copy.hpp"
#include "aten/shape/view_support.hpp"
#include "python/err.hpp"
#include "tensor/tensor_util.hpp"
#include "tensor/tensor_write.hpp"
#include "autograd/rules/rules.hpp"
#include "ondrel/cpu_backend/indexing/mask_nonzero.hpp"
#include "ondrel/cpu_backend/indexing/masked.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

// Checks the arguments of masked fill, select and scatter, broadcasts mask and values to one
// shape, and leaves the element work to the engine. Both fill forms share masked_fill_result,
// which lays out a tensor of the fill value and picks between it and self by the mask; the
// in-place form then writes that result back into its receiver, with an extra step when elements
// of the receiver share memory. Select and scatter go straight from the broadcast to an engine
// call. Results keep self's dtype, and masked_rows binds the functions to their operator keys.
bool floating_storage(DType t) {
  return t == DType::BF16 || t == DType::F16 || t == DType::F32 || t == DType::F64 || t == DType::F8E4M3;
}

// The row of the Tensor overload, whose value slot holds a tensor.
constexpr uint32_t kMaskedFillTensorValue = 1;

// Casting a double outside the int64 range is undefined in C++, so NaN becomes 0 and the ends
// clamp. The upper literal rounds to 2^63 as a double, one past the largest int64, hence >= rather
// than >. 1e30 gives the largest int64, and -2.7 truncates to -2.
int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The filled values: out of place over the shape self and the mask broadcast
// to, in place over the receiver's own shape (a mask that would widen it is
// refused as upstream refuses it).
Tensor masked_fill_result(std::string_view op, PyObject* args, PyObject* kwargs, bool in_place, bool value_tensor) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase mask = tensor_arg(op, args, kwargs, 1, "mask");
  if (tag_of(mask) != tag::kBool)
    raise(PyExc_RuntimeError, std::string("masked_fill only supports boolean masks, but got mask with dtype ") +
                                  torch_name(tag_of(mask)));
  PyRef given = optional(args, kwargs, 2, "value");
  // A Python complex is recognised before the overload is considered, so it takes the same path in
  // both rows; otherwise the Tensor row reads its number out of a tensor.
  const bool complex_value = given && PyComplex_Check(given.get());
  ScalarArg value = complex_value  ? ScalarArg(complex_fill_real(given.get()))
                    : value_tensor ? tensor_slot_number(op, args, kwargs, 2, "value")
                                   : scalar_arg(op, args, kwargs, 2, "value");
  // Past this point the variant holds a number, which the std::get calls below rely on.
  if (std::holds_alternative<std::monostate>(value)) throw missing(op, "value");
  Tag tag = tag_of(self);
  // Refused on the dtype alone, before the mask's values are looked at, so a mask with nothing set
  // is refused too.
  if (tag == tag::kUInt16 || tag == tag::kUInt32 || tag == tag::kUInt64) ew::kernel_refusal("masked_fill", tag);
  // Called for its refusal only: the converted value is dropped, and the fill below is built from
  // `value`.
  if (complex_value || (given && unsigned_int(given.get()))) checked_convert(given.get(), false, tag, false);
  DType storage = storage_type(op, tag);
  // A mask of shape [3, 1] and a self of shape [4] give [3, 4]. In place that is refused, since
  // the receiver would have to grow, while a mask of shape [4] over a receiver of shape [3, 4]
  // passes.
  const std::vector<std::size_t> shape = broadcast_shape(op, mask.tensor().dims(), self.tensor().dims());
  if (in_place && shape != self.tensor().dims())
    raise(PyExc_RuntimeError, "output with shape " + tensor::dims_text(self.tensor().dims()) +
                                  " doesn't match the broadcast shape " + tensor::dims_text(shape));
  const Tensor x = ew::ok(op, self.tensor().broadcast_as(ondrel::Shape(shape)));
  Tensor m = ew::ok(op, ew::ok(op, mask.tensor().broadcast_as(x.shape())).contiguous());
  const bool is_float = std::holds_alternative<double>(value);
  const double fv = is_float ? std::get<double>(value) : static_cast<double>(std::get<int64_t>(value));
  // The value must fit the receiver's dtype, as a scalar stored into a tensor must.
  if (tag != tag::kBool && !(is_float ? double_fits(fv, tag) : int_fits(std::get<int64_t>(value), tag)))
    raise(PyExc_RuntimeError, std::string("value cannot be converted to type ") + c10_name(tag) + " without overflow");
  std::vector<std::size_t> dims(x.dims());
  Tensor fill = [&] {
    // Any nonzero value fills true, 0.5 and -3 alike, which is why bool is left out of the range
    // check above.
    if (tag == tag::kBool) return ew::ok(op, host_full(int64_t{fv != 0.0 ? 1 : 0}, storage, dims, x.device()));
    if (floating_storage(storage)) return ew::ok(op, host_full(fv, storage, dims, x.device()));
    // An integer is taken from the variant and not from fv, because a double is exact only up to
    // 2^53: 9007199254740993 would come back as 9007199254740992.
    int64_t iv = is_float ? saturating_i64(fv) : std::get<int64_t>(value);
    return ew::ok(op, host_full(iv, storage, dims, x.device()));
  }();
  return ew::ok(op, m.where_cond(fill, contiguous_of(op, x)));
}

// Self is bound a second time only for its tag: the value's type never promotes the result.
PyRef masked_fill(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  Tensor r = masked_fill_result(op, args, kwargs, false, sel == kMaskedFillTensorValue);
  return finish(std::move(r), tag_of(tensor_arg(op, args, kwargs, 0, "self")));
}

// The row-major positions of the set elements of the mask broadcast to `shape`.
std::vector<std::size_t> set_positions(std::string_view op, const Tensor& mask, const std::vector<std::size_t>& shape) {
  // Broadcasting comes before the search, so positions count elements of `shape` and not of the
  // mask as given. A mask [[false, true], [true, false]] over its own shape gives 1 and 2.
  Tensor m = ew::ok(op, ew::ok(op, mask.broadcast_as(ondrel::Shape(shape))).to_dtype(DType::U8));
  const ondrel::HostVec<int64_t> at = ew::ok(op, ondrel::cpu::mask_nonzero_positions(m));
  return {at.begin(), at.end()};
}

PyRef masked_fill_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  // The whole result is computed before the receiver is written, so a refused argument leaves the
  // receiver as it was.
  Tensor r = masked_fill_result(op, args, kwargs, true, false);
  Tag own = tag_of(*tensor::borrow(receiver.get()));
  Tensor x = tensor::borrow(receiver.get())->tensor();
  // The warning comes before the write: where a warnings filter turns it into an exception, the
  // receiver is left unchanged.
  if (tensor::has_internal_overlap(x.layout())) {
    // An expanded receiver: every filled position writes its memory location,
    // also where an unfilled position shares it.
    if (PyErr_WarnEx(PyExc_UserWarning,
                     "Use of masked_fill_ on expanded tensors is deprecated. Please clone() the tensor before "
                     "performing this operation. This also applies to advanced indexing e.g. tensor[mask] = scalar",
                     1) < 0)
      throw PyErrSet{};
    const std::vector<std::size_t> dims(x.dims());
    const std::vector<std::size_t> written =
        set_positions(op, tensor_arg(op, args, kwargs, 1, "mask").tensor(), dims);
    // Take one element expanded to three with the mask [true, false, false]: r is [v, old, old],
    // and all three land in one location, so a plain write in order would end with old. `written`
    // holds position 0, which tells the engine whose value the shared location must get.
    r = ew::ok(op, ondrel::cpu::share_overlapping_writes(r, x.layout(), written));
  }
  write_back(op, receiver.get(), tagged(std::move(r), own));
  return receiver;
}

PyRef masked_select_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase mask = tensor_arg(op, args, kwargs, 1, "mask");
  if (tag_of(mask) != tag::kBool) raise(PyExc_RuntimeError, "masked_select: expected BoolTensor for mask");
  const Tensor& x = self.tensor();
  const Tensor& m = mask.tensor();
  // Either side may widen the other: an x of shape [3] with a mask of shape [2, 1] holding true,
  // false selects over [2, 3] and yields the three values of x once.
  std::vector<std::size_t> B = broadcast_shape(op, x.dims(), m.dims());
  const ondrel::Shape shape(B);
  Tensor xb = ew::ok(op, x.broadcast_as(shape));
  Tensor mb = ew::ok(op, ew::ok(op, m.broadcast_as(shape)).to_dtype(DType::U8));
  // Upstream selects nothing without its kernel, which has no wide unsigned form.
  if (ew::is_wide_unsigned(tag_of(self)) && ew::ok(op, ondrel::cpu::mask_count(mb)) > 0)
    ew::kernel_refusal("masked_select", tag_of(self));
  return finish(ew::ok(op, ondrel::cpu::masked_select(xb, mb)), tag_of(self));
}

PyRef masked_scatter_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase mask = tensor_arg(op, args, kwargs, 1, "mask");
  PyTensorBase source = tensor_arg(op, args, kwargs, 2, "source");
  if (tag_of(mask) != tag::kBool)
    raise(PyExc_RuntimeError, std::string("masked_scatter_ only supports boolean masks, but got mask with dtype ") +
                                  scalar_type_name(tag_of(mask)));
  Tag tag = tag_of(self);
  // The dtypes must be equal; nothing is promoted here.
  if (tag_of(source) != tag)
    raise(PyExc_RuntimeError, std::string("masked_scatter: expected self and source to have same dtypes but got") +
                                  scalar_type_name(tag) + " and " + scalar_type_name(tag_of(source)));
  const Tensor& x = self.tensor();
  const Tensor& m = mask.tensor();
  std::vector<std::size_t> B = broadcast_shape(op, x.dims(), m.dims());
  // Upstream's kernel has no wide unsigned form, even for nothing to scatter.
  ew::refuse_wide_unsigned("masked_scatter", tag);
  const ondrel::Shape shape(B);
  Tensor mb = ew::ok(op, ew::ok(op, m.broadcast_as(shape)).to_dtype(DType::U8));
  // Counted on the broadcast mask, since each repeat uses up a source element: one true in a mask
  // of shape [2, 1] over a self of shape [2, 3] needs three.
  const std::size_t selected = ew::ok(op, ondrel::cpu::mask_count(mb));
  const Tensor& s = source.tensor();
  // Only the source's element count matters, not its shape, and a surplus is allowed. With the
  // mask [true, false, true] and the source [7, 8, 9], the set positions get 7 and 8, and 9 goes
  // unused.
  if (s.elem_count() < selected)
    raise(PyExc_RuntimeError, "Number of elements of source < number of ones in mask");
  Tensor xb = ew::ok(op, x.broadcast_as(shape));
  return finish(ew::ok(op, ondrel::cpu::masked_scatter(xb, mb, s)), tag);
}

}  // namespace

std::span<const OpRow> masked_rows() {
  // Static storage is required: the returned span only points at the rows, and would dangle if
  // they were an ordinary local array.
  static constexpr OpRow kRows[] = {
      {.key = "aten.masked_fill.Scalar", .fn = masked_fill, .float8 = "masked_fill", .rule = autograd::masked_fill_rule, .reads = autograd::Reads::Operands, .rule_skips_operands = true},
      {.key = "aten.masked_fill.Tensor", .fn = masked_fill, .sel = kMaskedFillTensorValue, .grad_fn = "MaskedFillBackward1"},
      {.key = "aten.masked_fill_.Scalar", .fn = masked_fill_inplace, .float8 = "masked_fill", .overlapping_write = true, .out_of_place = keys::masked_fill_Scalar},
      {.key = "aten.masked_select.default", .fn = masked_select_default,
        .meta = MetaStride::ValueShaped, .readback = HostReadback::Refused, .capture = CaptureRefusal::ValueShaped},
      {.key = "aten.masked_scatter.default", .fn = masked_scatter_default, .readback = HostReadback::Refused},
  };
  return kRows;
}

}  // namespace torch_c::aten
