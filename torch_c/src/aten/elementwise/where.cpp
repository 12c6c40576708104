// where: the four selecting forms (tensor or scalar values on either side)
// and the one-argument form, which returns the coordinates of the nonzero
// elements.
#include "aten/elementwise/where.hpp"

#include <string>
#include <vector>

#include "aten/elementwise/arith.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "ondrel/cpu_backend/indexing/mask_nonzero.hpp"
#include "tensor/reduced.hpp"
#include "tensor/tensor.hpp"
#include "autograd/rules/rules.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {

using ondrel::ComparisonOp;
using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

// Selects elements by a condition, or lists the positions where a tensor is nonzero. The selecting
// handlers read their arguments, check the condition's dtype, settle one result dtype and turn a
// scalar into a zero-dimensional constant on the device of a tensor operand; then where_select
// broadcasts the three operands and selects in the result's storage type. The one-argument handler
// shares none of that: it gathers all coordinates in one buffer and returns a tuple of views into
// it.
void where_condition_check(Tag dtype) {
  if (dtype == tag::kBool || dtype == tag::kUInt8) return;
  raise(PyExc_RuntimeError, std::string("where expected condition to be a boolean tensor, but got a tensor with dtype ") +
                                scalar_type_name(dtype));
}

// No promotion happens here: the caller must have settled the result dtype, and both values are
// converted to its storage. The return value is a bare engine tensor, which the handlers below
// pass to finish with the same dtype tag.
Tensor where_select(std::string_view label, const PyTensorBase& condition, const Tensor& on_true,
                    const Tensor& on_false, Tag result) {
  DType storage = ew::storage_of(label, result);
  const Tensor& c = condition.tensor();
  // The common shape is built in two steps, so each of the three operands can widen it: a
  // condition of shape [3, 1] with values of shapes [4] and [] gives [3, 4].
  ondrel::Shape shape = ew::ok(label, c.shape().broadcast_shape_binary_op(on_true.shape(), "where"));
  shape = ew::ok(label, shape.broadcast_shape_binary_op(on_false.shape(), "where"));
  // The CPU selection walks broadcast views as they are; other devices get
  // contiguous operands.
  bool cpu = c.device().is_cpu();
  // This reads shape by reference, so it may be called only after both broadcasts above. It also
  // spreads the zero-dimensional constants of the scalar forms over the full shape.
  auto expanded = [&](const Tensor& t) {
    Tensor b = ew::ok(label, t.broadcast_as(shape));
    return cpu ? b : ew::ok(label, b.contiguous());
  };
  Tensor mask = expanded(c);
  // A uint8 condition selects on_true for every nonzero value, so it is compared with zero to get
  // a mask: 0, 1, 7 becomes false, true, true.
  if (ew::tag_of(condition) != tag::kBool) mask = ew::ok(label, mask.cmp(uint8_t{0}, ComparisonOp::NotEqual));
  // Converting before broadcasting touches only the elements the operand holds: a zero-dimensional
  // value is converted once, however large the result is.
  auto prepare = [&](const Tensor& t) { return expanded(ew::ok(label, reduced::to_dtype(t, storage))); };
  return ew::ok(label, mask.where_cond(prepare(on_true), prepare(on_false)));
}

namespace {

enum class Kind { Bool, Int, Float };

// Whatever is neither bool nor int falls to Float, ScalarKind::Complex included, since the dtype
// choices below tell only these three kinds apart.
Kind kind_of(PyObject* o) {
  switch (scalar_kind(o)) {
    case ScalarKind::Bool: return Kind::Bool;
    case ScalarKind::Int: return Kind::Int;
    default: return Kind::Float;
  }
}

// The scalar slot's tensor refusal.
void refuse_tensor_scalar(std::string_view name, PyObject* o, bool padded) {
  if (!tensor::is_tensor(o)) return;
  raise(PyExc_RuntimeError, "aten::where() Expected a value of type 'number' for argument '" + std::string(name) +
                                "'" + (padded ? "              " : " ") + "but instead found type Tensor");
}

// The scalar range-checked against the result dtype and made a zero-dim
// constant on the device.
Tensor scalar_constant(std::string_view op, PyObject* obj, const ScalarArg& s, Kind kind, Tag result,
                       const ondrel::Device& device) {
  // The check takes the Python object and runs ahead of every branch, so no constant is made from
  // a value that was refused.
  checked_convert(obj, kind != Kind::Float, result, true);
  DType storage = ew::storage_of(op, result);
  // Both callers leave the result bool only when the scalar itself is bool, since an int moves it
  // to int64 and a float to the default float. True is stored as 1, False as 0.
  if (result == tag::kBool) return ew::ok(op, host_const(uint8_t{ew::scalar_f64(s) != 0.0}, device));
  if (ew::is_int_storage(storage)) {
    DType chain[] = {storage};
    // std::get throws unless s holds an int64. A float scalar does not come this way, because both
    // callers have then already replaced an integer dtype by the default float.
    return ew::ok(op, host_const(std::get<int64_t>(s), chain, device));
  }
  DType chain[] = {storage};
  return ew::ok(op, host_const(ew::scalar_f64(s), chain, device));
}

// An empty slot raises the missing-argument error here, so callers can use the returned scalar
// without testing it.
ScalarArg bound_scalar(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  ScalarArg s = scalar_arg(op, args, kwargs, pos, name);
  if (!ew::has_value(s)) throw missing(op, name);
  return s;
}

// Only self and other decide the result dtype. The condition is checked after all three arguments
// are read, so an absent argument is reported before a bad condition dtype.
PyRef where_self(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase condition = tensor_arg(op, args, kwargs, 0, "condition");
  PyTensorBase self = tensor_arg(op, args, kwargs, 1, "self");
  PyTensorBase other = tensor_arg(op, args, kwargs, 2, "other");
  where_condition_check(ew::tag_of(condition));
  Tag result = operand_dtype(op, self, other);
  return finish(where_select(op, condition, self.tensor(), other.tensor(), result), result);
}

// where.ScalarSelf (the scalar at position 1) and where.ScalarOther (at 2).
PyRef where_one_scalar(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t scalar_pos) {
  PyTensorBase condition = tensor_arg(op, args, kwargs, 0, "condition");
  std::string_view scalar_name = scalar_pos == 1 ? "self" : "other";
  std::string_view tensor_name = scalar_pos == 1 ? "other" : "self";
  Py_ssize_t tensor_pos = scalar_pos == 1 ? 2 : 1;
  // Arguments are fetched in the order of their positions, so that if both values are absent the
  // error names self, whichever of the two is the scalar.
  PyRef first = scalar_pos == 1 ? required(op, args, kwargs, 1, "self") : PyRef();
  PyTensorBase value = tensor_arg(op, args, kwargs, tensor_pos, tensor_name);
  PyRef obj = scalar_pos == 1 ? first : required(op, args, kwargs, 2, "other");
  where_condition_check(ew::tag_of(condition));
  refuse_tensor_scalar(scalar_name, obj.get(), scalar_pos == 1);
  ScalarArg s = bound_scalar(op, args, kwargs, static_cast<Py_ssize_t>(scalar_pos), scalar_name);
  Kind kind = kind_of(obj.get());
  Tag t = ew::tag_of(value);
  // The scalar changes the tensor's dtype only when its kind ranks higher: a uint8 tensor with 3
  // stays uint8, a bool tensor with 3 becomes int64, an int32 tensor with 2.5 becomes the default
  // float, and a float64 tensor with 2.5 stays float64.
  Tag result = t;
  if (kind == Kind::Int && t == tag::kBool) result = tag::kInt64;
  if (kind == Kind::Float && !is_float_kind(t)) result = ew::default_float();
  const Tensor& v = value.tensor();
  Tensor c = scalar_constant(op, obj.get(), s, kind, result, v.device());
  // The scalar is taken where the condition holds if it stood at position 1, and where it does not
  // hold if it stood at position 2.
  Tensor r = scalar_pos == 1 ? where_select(op, condition, c, v, result) : where_select(op, condition, v, c, result);
  return finish(std::move(r), result);
}

// With no value tensor the dtype follows from the two kinds alone: True and False give bool, True
// and 3 give int64, 1 and 2.5 give the default float. The constants go to the condition's device.
PyRef where_scalar_scalar(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase condition = tensor_arg(op, args, kwargs, 0, "condition");
  PyRef self = required(op, args, kwargs, 1, "self");
  PyRef other = required(op, args, kwargs, 2, "other");
  where_condition_check(ew::tag_of(condition));
  refuse_tensor_scalar("self", self.get(), false);
  refuse_tensor_scalar("other", other.get(), false);
  Kind a = kind_of(self.get()), b = kind_of(other.get());
  Tag result = a == Kind::Bool && b == Kind::Bool                     ? tag::kBool
               : a != Kind::Float && b != Kind::Float ? tag::kInt64
                                                      : ew::default_float();
  ScalarArg sa = bound_scalar(op, args, kwargs, 1, "self");
  ScalarArg sb = bound_scalar(op, args, kwargs, 2, "other");
  const ondrel::Device& device = condition.tensor().device();
  Tensor ca = scalar_constant(op, self.get(), sa, a, result, device);
  Tensor cb = scalar_constant(op, other.get(), sb, b, result, device);
  return finish(where_select(op, condition, ca, cb, result), result);
}

// The bool or uint8 restriction of the other forms is not applied here. For a 2 by 3 input that is
// nonzero at (0, 1) and (1, 2), the rows are 0, 1 and 1, 2, returned as two int64 tensors.
PyRef where_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase condition = tensor_arg(op, args, kwargs, 0, "condition");
  const Tensor& c = condition.tensor();
  // Upstream counts first, in a kernel with no wide unsigned form.
  ew::refuse_wide_unsigned("nonzero_count_cpu", tag_of(condition));
  ondrel::cpu::MaskCoordinates found = ew::ok(op, ondrel::cpu::mask_nonzero_coordinates(c));
  const std::size_t rank = c.rank(), n = found.count;
  // A zero-dimensional input still gives one column: a nonzero value yields a single tensor
  // holding one 0, a zero value a single tensor of length 0.
  const std::size_t columns = rank == 0 ? 1 : rank;
  // One buffer of one row of positions per dimension (a 0-dim input: one row
  // of zeros); each part is a view of its row, at offset k * n.
  ondrel::HostVec<int64_t> rows = rank == 0 ? ondrel::HostVec<int64_t>(n, 0) : std::move(found.coords);
  Tensor all = ew::ok(op, Tensor::from_vec_impl(std::move(rows), ondrel::Shape({columns, n}), c.device(), false));
  PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(columns)));
  if (!out) throw PyErrSet{};
  for (std::size_t k = 0; k < columns; ++k) {
    // The parts share the storage of all, so no positions are copied. With n = 2, part 1 begins
    // two elements after the start of all.
    Tensor t = ew::ok(op, all.as_strided({n}, {1}, all.layout().start_offset() + k * n));
    // PyTuple_SetItem takes over the reference, hence the release. If a later step throws, out
    // drops the tuple together with the parts already stored.
    PyTuple_SetItem(out.get(), static_cast<Py_ssize_t>(k),
                    tensor::promote(finish(std::move(t), tag::kInt64)).release());
  }
  return out;
}

}  // namespace

// For the two one-scalar rows the selector is the scalar's position, which the handler also uses
// to fetch it. The one-argument row is marked ValueShaped because the length of its results
// depends on the input's values, not on its shape alone.
std::span<const OpRow> where_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.where.self", .fn = where_self, .meta = MetaStride::Elementwise, .rule = autograd::where_rule, .reads = autograd::Reads::Nothing, .meta_kernel = meta::kernel::where_self, .layout_numbers = true},
      {.key = "aten.where.ScalarSelf", .fn = where_one_scalar, .sel = 1, .meta = MetaStride::Elementwise, .meta_kernel = meta::kernel::where_scalar_self, .layout_numbers = true},
      {.key = "aten.where.ScalarOther", .fn = where_one_scalar, .sel = 2, .meta = MetaStride::Elementwise, .meta_kernel = meta::kernel::where_scalar_other, .layout_numbers = true},
      {.key = "aten.where.Scalar", .fn = where_scalar_scalar, .meta = MetaStride::Elementwise, .layout_numbers = true},
      {.key = "aten.where.default", .fn = where_default,
        .float8 = "nonzero_count_cpu", .readback = HostReadback::Refused, .capture = CaptureRefusal::ValueShaped, .meta_kernel = meta::kernel::where_nonzero},
  };
  return kRows;
}

}  // namespace torch_c::aten
