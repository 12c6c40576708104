/*
 * Turns view requests into buffer copies and runs the in-place operators. Each view operator
 * checks its arguments, describes the result as shape, strides and offset counted in row-major
 * source elements, and hands that to a gather kernel, or to a dedicated transpose kernel for
 * common float32 swaps. A view that equals its source shares the buffer instead of copying it.
 * Real copies are registered with link_copy so that later writes can be carried between copy and
 * source. In-place operators rely on a fixed order: check exclusivity, plan the family write, run
 * the kernel, then finish the plan.
 */
#include "vulkan/vk_views.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "aten/dispatch/binding.hpp"
#include "aten/shape/view_support.hpp"
#include "python/broadcast_refusal.hpp"
#include "python/err.hpp"
#include "vulkan/vk_errors.hpp"
#include "vulkan/vk_view_copies.hpp"

namespace torch_c::vulkan {
namespace {

using Shape = std::vector<std::size_t>;

}  // namespace

// The separator goes before each element except the first, so an empty shape gives "[]".
std::string bracketed(const Shape& v, const char* sep) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + std::to_string(v[i]);
  return s + "]";
}

// Rank 8 itself passes; 9 is the first rank refused.
void rank_bound(std::string_view op, std::size_t rank) {
  if (rank > 8)
    err::raise(err::not_implemented(
        std::string(op) + ": a rank-" + std::to_string(rank) +
        " view is above the rank 8 the vulkan view kernels carry in their push constants. The bound is this "
        "build's, the same on every device, and a higher rank refuses rather than being reshaped by some other "
        "route (docs/devices/VULKAN7.md §2)."));
}

// A 0-d tensor counts as rank 1 here, so it accepts 0 and -1. With rank 3, -1 becomes 2, while 3
// and -4 raise, and the message reports the value the caller passed rather than the wrapped one.
std::size_t wrap_dim(int64_t dim, std::size_t rank) {
  int64_t r = static_cast<int64_t>(rank < 1 ? 1 : rank);
  int64_t d = dim < 0 ? dim + r : dim;
  if (d < 0 || d >= r)
    raise(PyExc_IndexError, "Dimension out of range (expected to be in range of [" + std::to_string(-r) + ", " +
                                std::to_string(r - 1) + "], but got " + std::to_string(dim) + ")");
  return static_cast<std::size_t>(d);
}

namespace {

// The value as float32, or NotImplementedError "{before}{type name}{after}".
float number_or_refuse(PyObject* v, const std::string& before, const char* after) {
  // -1.0 is both a legal value and the failure return, so only a pending Python error tells them
  // apart.
  double d = PyFloat_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) {
    // The conversion error has to be cleared before another is raised in its place. If looking up
    // the type name fails as well, that error is cleared too and the message goes out with an
    // empty name.
    PyErr_Clear();
    PyRef tn = PyRef::steal(PyType_GetName(Py_TYPE(v)));
    if (!tn) PyErr_Clear();
    err::raise(err::not_implemented(before + (tn ? str_of(tn.get()) : std::string()) + after));
  }
  return static_cast<float>(d);
}

// For arguments that have no default; slice_vulkan calls int_arg directly because its bounds and
// step may be left out.
int64_t int_required(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  auto v = aten::int_arg(op, args, kwargs, pos, name);
  if (!v) err::raise(err::not_implemented(std::string(op) + ": vulkan: missing argument '" + std::string(name) + "'"));
  return *v;
}

// Swaps the last two dimensions with a dedicated float32 kernel. The caller must ensure rank 2 or
// more, since rk - 2 would wrap around below that, and must have established the dtype.
PyRef transpose_kernel(std::string_view op, const VkTensor& x, bool batched) {
  const VkContext& ctx = require(op);
  std::size_t n = elem_count(x.shape), rk = x.shape.size();
  std::size_t R = x.shape[rk - 2], C = x.shape[rk - 1];
  Shape out = x.shape;
  std::swap(out[rk - 2], out[rk - 1]);
  // An empty tensor still gets a buffer and a link; only the dispatch is skipped.
  auto buf = new_buffer(op, ctx, n);
  if (n > 0)
    run_kernel(op, ctx, batched ? "transpose_batched2d_f32" : "transpose2d_f32", {&x.buffer, &x.buffer, &buf},
               {shader_u32(op, "output element count", n), static_cast<uint32_t>(R), static_cast<uint32_t>(C), 0});
  // The link must describe the same layout the kernel wrote, because a later regather reads
  // through it. For a (2,3) source the strides [3,1] become [1,3] for the (3,2) output: stepping
  // down one output row moves one source element.
  Shape strides = contiguous_strides(x.shape);
  std::swap(strides[rk - 2], strides[rk - 1]);
  link_copy(x, buf, out, strides, 0);
  return wrap(std::move(buf), out, TorchDType::Float32);
}

}  // namespace

// Strides are in elements, not bytes: [2,3,4] gives [12,4,1]. A zero dimension makes every stride
// to its left zero, and an empty shape gives no strides.
Shape contiguous_strides(const Shape& shape) {
  Shape s(shape.size());
  std::size_t acc = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    s[i] = acc;
    acc *= shape[i];
  }
  return s;
}

// Common end of the view operators: either wraps the source buffer again or gathers the described
// elements into a new one and links it.
PyRef materialise_view(std::string_view op, const VkTensor& src, TorchDType tag, Shape shape, Shape strides,
                       std::size_t offset) {
  rank_bound(op, shape.size());
  // The identity view shares the buffer, with no dispatch and no link. The share count rises as a
  // result, so require_exclusive will refuse in-place writes while both tensors live.
  if (shape.size() == src.shape.size() && offset == 0 && shape == src.shape && strides == contiguous_strides(shape))
    return wrap_vk(src, tag);
  std::size_t n = elem_count(shape);
  // Built before the context is requested or a buffer allocated, so if this raises nothing has
  // been created yet.
  std::vector<uint32_t> w = strided_words(op, shape, strides, offset, elem_count(src.shape));
  const VkContext& ctx = require(op);
  auto buf = new_buffer(op, ctx, n);
  if (n != 0) run_kernel(op, ctx, "strided_gather_u32", {&src.buffer, &src.buffer, &buf}, std::move(w));
  // The view holds only elements of the source, so the source's bounds still enclose it. Values in
  // 0..9 sliced down to 3..5 keep the bounds 0 and 9, which the slice never reaches; the third
  // field is set to false.
  if (tag.code() == TorchDType::Int64)
    if (auto r = src.buffer->range()) buf->set_range({r->lo, r->hi, false});
  // Must come before the return, which moves both the buffer and the shape away.
  link_copy(src, buf, shape, strides, offset);
  return wrap(std::move(buf), std::move(shape), tag);
}

// Counts handles on the buffer minus the caller's own. A lone tensor plus the caller's VkTensor
// gives 2 - 1 = 1 and passes; one alias makes it 3 - 1 = 2 and is refused.
void require_exclusive(std::string_view op, const VkTensor& t, long local_copies) {
  long shares = t.buffer.use_count() - local_copies;
  if (shares <= 1) return;
  err::raise(err::not_implemented(
      std::string(op) + ": this tensor's VkBuffer is shared -- `_C._vulkan_storage()` reports shares=" +
      std::to_string(shares) + ", so " + std::to_string(shares - 1) +
      " other tensor(s) are built on exactly these bytes. Writing in place would change all of them without naming "
      "any of them, and this device has no version counter with which they could find out. `detach`, `alias`, "
      "`contiguous`, `view` and `reshape` all share here, because a VkTensor has no strides and so has nothing "
      "else to be (docs/devices/VULKAN11.md §2). Drop the alias, or use the out-of-place spelling -- `a = a + b` "
      "rather than `a += b` -- which allocates and is always sound."));
}

PyRef t_vulkan(std::string_view op, PyObject* args, PyObject* kwargs) {
  tensor::PyTensorBase self = aten::tensor_arg(op, args, kwargs, 0, "self");
  check_dtype(op, self.dtype());
  VkTensor x = vk_tensor(self, op);
  if (x.shape.size() > 2)
    raise(PyExc_RuntimeError,
          "t() expects a tensor with <= 2 dimensions, but self is " + std::to_string(x.shape.size()) + "D");
  // Tensors of rank 0 and 1 are their own transpose, so the result shares the buffer.
  if (x.shape.size() < 2) return wrap_vk(x, self.dtype());
  return transpose_kernel(op, x, false);
}

PyRef transpose_int(std::string_view op, PyObject* args, PyObject* kwargs) {
  tensor::PyTensorBase self = aten::tensor_arg(op, args, kwargs, 0, "self");
  check_storage_dtype(op, self.dtype());
  VkTensor x = vk_tensor(self, op);
  std::size_t rank = x.shape.size();
  // Both dimensions are wrapped before the early return, so an out-of-range one raises even when
  // there is nothing to swap.
  std::size_t d0 = wrap_dim(int_required(op, args, kwargs, 1, "dim0"), rank);
  std::size_t d1 = wrap_dim(int_required(op, args, kwargs, 2, "dim1"), rank);
  if (rank < 2 || d0 == d1) return wrap_vk(x, self.dtype());
  bool f32 = self.dtype().code() == TorchDType::Float32;
  if (f32 && rank == 2) return transpose_kernel(op, x, false);
  // min and max accept the two dimensions in either order. Other rank-3 swaps, such as 0 with 1,
  // fall through to the strided gather.
  if (f32 && rank == 3 && std::min(d0, d1) == 1 && std::max(d0, d1) == 2) return transpose_kernel(op, x, true);
  Shape shape = x.shape, strides = contiguous_strides(x.shape);
  // Swapping sizes and strides together describes the transpose without touching data: (2,3,4)
  // with strides [12,4,1], swapped on 0 and 2, becomes (4,3,2) with [1,4,12].
  std::swap(shape[d0], shape[d1]);
  std::swap(strides[d0], strides[d1]);
  return materialise_view(op, x, self.dtype(), shape, strides, 0);
}

PyRef slice_vulkan(std::string_view op, PyObject* args, PyObject* kwargs) {
  tensor::PyTensorBase self = aten::tensor_arg(op, args, kwargs, 0, "self");
  check_storage_dtype(op, self.dtype());
  VkTensor x = vk_tensor(self, op);
  if (x.shape.empty()) raise(PyExc_IndexError, "slice() cannot be applied to a 0-dim tensor.");
  std::size_t dim = wrap_dim(aten::int_arg(op, args, kwargs, 1, "dim").value_or(0), x.shape.size());
  int64_t size = static_cast<int64_t>(x.shape[dim]);
  int64_t step = aten::int_arg(op, args, kwargs, 4, "step").value_or(1);
  // A positive step is also what the rounding division below depends on.
  if (step <= 0) raise(PyExc_ValueError, "step must be greater than zero, got " + std::to_string(step));
  // A negative bound counts from the end once and is then clamped rather than refused. For size 5,
  // -2 becomes 3, -9 becomes 0 and 100 becomes 5.
  auto clampi = [&](std::optional<int64_t> v, int64_t dflt) {
    int64_t s = v.value_or(dflt);
    if (s < 0) s += size;
    return std::clamp<int64_t>(s, 0, size);
  };
  int64_t start = clampi(aten::int_arg(op, args, kwargs, 2, "start"), 0);
  int64_t end = clampi(aten::int_arg(op, args, kwargs, 3, "end"), size);
  // An end at or before the start yields an empty slice, not an error.
  int64_t length = std::max<int64_t>(end - start, 0);
  Shape shape = x.shape, strides = contiguous_strides(x.shape);
  std::size_t cs = strides[dim];
  // Rounds up so that a partial last step still counts. Rows 1 to 4 of a (4,5) tensor with step 2
  // have length 3, giving (3 + 1) / 2 = 2 rows, with stride 10 and offset 5.
  shape[dim] = static_cast<std::size_t>((length + step - 1) / step);
  strides[dim] = cs * static_cast<std::size_t>(step);
  return materialise_view(op, x, self.dtype(), shape, strides, static_cast<std::size_t>(start) * cs);
}

PyRef select_vulkan(std::string_view op, PyObject* args, PyObject* kwargs) {
  tensor::PyTensorBase self = aten::tensor_arg(op, args, kwargs, 0, "self");
  check_storage_dtype(op, self.dtype());
  VkTensor x = vk_tensor(self, op);
  if (x.shape.empty()) raise(PyExc_IndexError, "select() cannot be applied to a 0-dim tensor.");
  std::size_t dim = wrap_dim(int_required(op, args, kwargs, 1, "dim"), x.shape.size());
  int64_t index = int_required(op, args, kwargs, 2, "index");
  int64_t size = static_cast<int64_t>(x.shape[dim]);
  // A dimension of size 0 refuses every index.
  if (index < -size || index >= size)
    raise(PyExc_IndexError, "select(): index " + std::to_string(index) + " out of range for tensor of size " +
                                bracketed(x.shape) + " at dimension " + std::to_string(dim));
  if (index < 0) index += size;
  Shape shape = x.shape, strides = contiguous_strides(x.shape);
  // The stride is saved before it is erased because the offset needs it. Selecting index -1 on
  // dimension 1 of (2,3,4) gives index 2 and stride 4, hence offset 8, shape (2,4) and strides
  // [12,1].
  std::size_t removed = strides[dim];
  shape.erase(shape.begin() + dim);
  strides.erase(strides.begin() + dim);
  return materialise_view(op, x, self.dtype(), shape, strides, static_cast<std::size_t>(index) * removed);
}

PyRef expand_vulkan(std::string_view op, PyObject* args, PyObject* kwargs) {
  tensor::PyTensorBase self = aten::tensor_arg(op, args, kwargs, 0, "self");
  check_storage_dtype(op, self.dtype());
  VkTensor x = vk_tensor(self, op);
  std::vector<int64_t> size = aten::shape_arg(op, args, kwargs, 1, "size");
  Shape target = aten::expand_target(op, x.shape, size, aten::tag_of(self));
  if (target == x.shape) return wrap_vk(x, self.dtype());
  rank_bound(op, target.size());
  Shape cs = contiguous_strides(x.shape), strides(target.size(), 0);
  // Target dimensions align from the right, and the new leading ones keep stride 0. The
  // subtraction relies on expand_target never returning fewer dimensions than the source has.
  std::size_t lead = target.size() - x.shape.size();
  // Stride 0 rereads the same element along a stretched dimension. Expanding (3,1) to (2,3,4)
  // gives strides [0,1,0].
  for (std::size_t i = lead; i < target.size(); ++i)
    strides[i] = x.shape[i - lead] == target[i] ? cs[i - lead] : 0;
  return materialise_view(op, x, self.dtype(), target, strides, 0);
}

PyRef scalar_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t mode, const char* scalar_name) {
  PyRef obj = aten::required(op, args, kwargs, 0, "self");
  auto base = tensor::try_borrow(obj.get());
  if (!base) raise(PyExc_TypeError, std::string(op) + ": argument 'self' must be a torch._C.TensorBase");
  float value = 0.0f;
  if (scalar_name) {
    std::string_view name = scalar_name;
    PyRef v = aten::optional(args, kwargs, 1, name);
    if (!v) err::raise(err::not_implemented(std::string(op) + ": vulkan: missing argument '" + std::string(name) + "'"));
    value = number_or_refuse(v.get(), std::string(op) + ": the vulkan device's scalar kernel takes a number, not ",
                             ". A 0-d tensor goes through the .Tensor overload.");
  }
  check_dtype(op, (*base)->dtype());
  VkTensor x = vk_tensor(**base, op);
  // Has to precede the plan: the plan's chain holds its own handle on the written buffer, which
  // would inflate the share count.
  require_exclusive(op, x);
  FamilyWrite family = plan_family_write(op, x, nullptr);
  std::size_t n = elem_count(x.shape);
  // Returns after the checks, so an empty tensor on a shared buffer is still refused.
  if (n == 0) return obj;
  const VkContext& ctx = require(op);
  // The push words are integers, so the float travels as its bit pattern: 1.0 is sent as
  // 0x3F800000.
  run_kernel(op, ctx, "inplace_scalar_f32", {&x.buffer}, {static_cast<uint32_t>(n), std::bit_cast<uint32_t>(value), mode, 0});
  finish_family_write(op, family);
  return obj;
}

PyRef add_inplace(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyRef obj = aten::required(op, args, kwargs, 0, "self");
  (void)aten::tensor_arg(op, args, kwargs, 0, "self");  // type checks only: the
  (void)aten::tensor_arg(op, args, kwargs, 1, "other");  // copies are not kept
  PyRef other_obj = aten::required(op, args, kwargs, 1, "other");
  // Borrowing reads the tensors in place, so the only extra buffer handles here are x and y, which
  // the exclusivity check subtracts by number.
  auto self_b = tensor::borrow(obj.get());
  auto other_b = tensor::borrow(other_obj.get());
  const tensor::PyTensorBase& self = *self_b;
  const tensor::PyTensorBase& other = *other_b;
  float alpha = 1.0f;
  // An explicit None means the same as leaving alpha out: 1.
  if (PyRef a = aten::optional(args, kwargs, 2, "alpha"); a && a.get() != Py_None) {
    alpha = number_or_refuse(a.get(), std::string(op) + ": the vulkan kernel's alpha must be a number, not ", ".");
  }
  check_dtype(op, self.dtype());
  check_dtype(op, other.dtype());
  // Each VkTensor holds its own handle. In a.add_(a) the count is therefore 3, the tensor plus x
  // and y, and subtracting 2 leaves the single owner.
  VkTensor x = vk_tensor(self, op), y = vk_tensor(other, op);
  // Shapes that cannot be written into the receiver are refused as upstream
  // refuses them; only a broadcast into it is beyond this kernel.
  if (auto refusal = err::broadcast_into_refusal(x.shape, y.shape)) err::raise(std::move(*refusal));
  if (x.shape != y.shape)
    err::raise(err::not_implemented(
        std::string(op) + ": the vulkan in-place add has no broadcast -- self " + bracketed(x.shape) + " and other " +
        bracketed(y.shape) +
        ". The out-of-place `aten.add.Tensor` broadcasts (docs/devices/VULKAN7.md); writing that shape into a fixed "
        "destination is a different kernel and nothing measured has needed it, so it refuses here rather than "
        "reaching for the CPU."));
  // In a.add_(a) the other operand is the receiver itself, not another sharer.
  require_exclusive(op, x, x.buffer == y.buffer ? 2 : 1);
  // Passing y lets the plan refuse an operand from the receiver's own family before the kernel
  // changes anything.
  FamilyWrite family = plan_family_write(op, x, &y);
  std::size_t n = elem_count(x.shape);
  if (n == 0) return obj;
  const VkContext& ctx = require(op);
  run_kernel(op, ctx, "inplace_add_f32", {&x.buffer, &y.buffer}, {static_cast<uint32_t>(n), std::bit_cast<uint32_t>(alpha), 0, 0});
  finish_family_write(op, family);
  return obj;
}

}  // namespace torch_c::vulkan
