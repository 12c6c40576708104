// Small operators computed directly: the floating-dtype predicate, the
// zero-dimensional factory, repeat-index expansion and weight normalisation.
#include <cmath>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/dispatch/handler_util.hpp"
#include "aten/factories/factory_common.hpp"
#include "aten/linalg/matmul_support.hpp"
#include "aten/dispatch/host_alloc.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "objects/dtype.hpp"
#include "ondrel/cpu_backend/indexing/repeat_positions.hpp"
#include "python/err.hpp"
#include "tensor/reduced.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Shape;
using ondrel::Tensor;
using tensor::PyTensorBase;

// The answer comes from the dtype tag alone; the tensor's elements are not read here.
PyRef is_floating_point_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  return PyRef::borrow(is_float_kind(tag_of(self)) ? Py_True : Py_False);
}

// Takes the value as int64 or double, settles dtype and device, then fills a zero-dimensional
// tensor by one of three routes: bool, integer storage or float storage. An absent dtype becomes
// the current default float, even when the value is an integer.
PyRef scalar_tensor_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef s = required(op, args, kwargs, 0, "s");
  ScalarArg value = scalar_arg(op, args, kwargs, 0, "s");
  const Tag dt = dtype_arg(op, args, kwargs, 1, "dtype").value_or(static_cast<Tag>(dtype::default_float().code()));
  reject_layout(op, args, kwargs, 2);
  reject_unsupported(op, args, kwargs, {{4, "pin_memory"}});
  device::PyDevice dev = device_arg_or_label(op, args, kwargs, 3, "device", device::PyDevice::cpu());
  // Called for its check alone, since the result is dropped. It stands before the meta return, so
  // a meta call goes through the same check as a real one.
  if (!tensor::is_tensor(s.get())) checked_convert(s.get(), PyLong_Check(s.get()) != 0, dt, true);
  if (is_meta_label(dev)) return meta_result({}, dt);
  const ondrel::Device d = engine_device_of(dev);
  const bool is_int = std::holds_alternative<int64_t>(value);
  // The double copy serves the bool test and float storage. Above 2^53 it can lose an integer's
  // low digits (9007199254740993 becomes 9007199254740992), so integer storage below reads the
  // int64 itself.
  const double f = is_int ? static_cast<double>(std::get<int64_t>(value)) : std::get<double>(value);
  if (dt == tag::kBool) {
    // Bool compares with zero instead of truncating: 0.5 is stored as 1, where a cast to an
    // integer would give 0.
    Tensor t = take(op, host_full(static_cast<int64_t>(f != 0.0), DType::U8, std::nullopt, d));
    return tensor::create(tensor::PyTensorBase::boolean(std::move(t)));
  }
  const DType storage = storage_for(op, dt, d.kind());
  const bool int_storage = storage == DType::U8 || storage == DType::U32 || storage == DType::I16 ||
                           storage == DType::I8 || storage == DType::I32 || storage == DType::I64;
  // A float value going into integer storage is truncated toward zero, so 2.7 gives 2 and -2.7
  // gives -2.
  Tensor t = int_storage ? take(op, host_full(is_int ? std::get<int64_t>(value) : static_cast<int64_t>(f), storage,
                                              std::nullopt, d))
                         : take(op, host_full(f, storage, std::nullopt, d));
  return finish(std::move(t), dt);
}

// Turns counts into positions, each index repeated as often as its entry says: repeats [2, 0, 3]
// have the total 5 and give [0, 0, 2, 2, 2]. The result keeps the dtype and device of the repeats.
PyRef repeat_interleave_tensor(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase repeats = tensor_arg(op, args, kwargs, 0, "repeats");
  const Tag dt = tag_of(repeats);
  if (dt != tag::kInt32 && dt != tag::kInt64)
    err::raise(err::not_implemented("\"repeat_interleave_cpu\" not implemented for '" +
                                    std::string(scalar_type_name(dt)) + "'"));
  const Tensor& r = repeats.tensor();
  if (r.rank() != 1) runtime("repeat_interleave only accept 1D vector as repeat");
  std::optional<int64_t> output_size = dim_arg(op, args, kwargs, 1, "output_size");
  // An empty optional here means a negative count was found; a failure of the engine itself is
  // raised by ew::ok.
  const std::optional<uint64_t> total = ew::ok(op, ondrel::cpu::repeat_total(r));
  if (!total) runtime("repeats can not be negative");
  const std::size_t want[] = {static_cast<std::size_t>(*total)};
  // The output length depends on the values in the repeats, so the size is checked once the total
  // is known and before the positions are built.
  check_host_alloc(want);
  // Upstream checks the size asked for only against repeats it counts.
  if (output_size && r.elem_count() != 0 && static_cast<uint64_t>(*output_size) != *total)
    runtime("allocated size does not match required size");
  Tensor out = take(op, ondrel::cpu::repeat_positions(r, *total));
  out = take(op, out.to_device(r.device()));
  if (r.dtype() != DType::I64) out = take(op, out.to_dtype(r.dtype()));
  return tensor::create(tensor::PyTensorBase::new_(std::move(out)));
}

// Returns the pair (v * (g / norm), norm), where norm is the 2-norm of v over every dimension but
// dim. With v = [[3, 4], [6, 8]], g = [[10], [5]] and dim 0, norm is [[5], [10]] and the first
// result is [[6, 8], [3, 4]].
PyRef weight_norm_interface(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase v = tensor_arg(op, args, kwargs, 0, "v");
  PyTensorBase g = tensor_arg(op, args, kwargs, 1, "g");
  const int64_t dim = dim_arg(op, args, kwargs, 2, "dim").value_or(0);
  const Tag dt = tag_of(v);
  if (!is_float_kind(dt))
    err::raise(err::not_implemented("\"weight_norm_kernel\" not implemented for '" + std::string(scalar_type_name(dt)) +
                                    "'"));
  if (tag_of(g) != dt)
    runtime("expected scalar type " + std::string(scalar_type_name(dt)) + " but found " + scalar_type_name(tag_of(g)));
  const Tensor& vt = v.tensor();
  const std::size_t R = vt.rank();
  // The floor of 1 gives a zero-dimensional v a valid dim. The summing loop then runs no step and
  // the norm is the absolute value.
  const std::size_t d = normalise_dim(op, dim, std::max<std::size_t>(R, 1));
  if (R > 0 && d != 0 && d != R - 1)
    err::raise(err::not_implemented(
        std::string(op) + ": dim must be 0 or v.dim() - 1, got " + std::to_string(dim) + " for a " +
        std::to_string(R) + "-D v -- upstream trips an internal assertion here rather than raising, and both "
        "measured callers (vits at dim=0, sew_d at dim=v.dim()-1) sit inside the supported range"));
  const DType storage = dtype::PyDtype::storage(v.dtype(), op);
  const DType work = gemm_compute_type(storage);
  // The norm is returned in the working type, not cast back to v's storage, so it needs a tag that
  // matches that type.
  const Tag work_tag = work == DType::F64 ? tag::kFloat64 : work == DType::F32 ? tag::kFloat32 : dt;
  Tensor x = take(op, reduced::to_dtype(vt, work));
  Tensor norm = take(op, x.sqr());
  for (std::size_t a = 0; a < R; ++a) {
    if (a == d) continue;
    const std::size_t axis[] = {a};
    // Keeping the summed dimensions at size one leaves the later axis numbers valid and lets the
    // norm broadcast against g and v: a (4, 3, 5) tensor with dim 0 ends as (4, 1, 1).
    norm = take(op, norm.sum_impl(axis, true));
  }
  norm = take(op, norm.sqrt());
  Tensor gw = take(op, reduced::to_dtype(g.tensor(), work));
  Tensor w = take(op, x.broadcast_mul(take(op, gw.broadcast_div(norm))));
  PyRef wo = tensor::promote(finish(take(op, reduced::to_dtype(w, storage)), dt));
  PyRef no = tensor::promote(finish(std::move(norm), work_tag));
  PyRef tuple = PyRef::steal(PyTuple_New(2));
  if (!tuple) throw PyErrSet{};
  // PyTuple_SetItem takes over the reference it is given, hence the release of both results.
  PyTuple_SetItem(tuple.get(), 0, wo.release());
  PyTuple_SetItem(tuple.get(), 1, no.release());
  return tuple;
}

}  // namespace

// The rows have static storage, so the returned span stays valid after the call.
std::span<const OpRow> inline_arm_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.is_floating_point.default", .fn = is_floating_point_default, .meta = MetaStride::Kernel, .metadata_only_result = true, .meta_kernel = meta::kernel::is_floating_point},
      {.key = "aten.scalar_tensor.default", .fn = scalar_tensor_default},
      {.key = "aten.repeat_interleave.Tensor", .fn = repeat_interleave_tensor,
        .meta = MetaStride::ValueShaped, .readback = HostReadback::Refused, .capture = CaptureRefusal::ValueShaped},
      {.key = "aten._weight_norm_interface.default", .fn = weight_norm_interface, .float8 = "weight_norm_kernel", .meta_kernel = meta::kernel::weight_norm},
  };
  return kRows;
}

}  // namespace torch_c::aten
