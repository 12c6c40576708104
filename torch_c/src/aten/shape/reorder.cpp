// Flip, roll, repeat, diagonals and triangles (diagonals copied by the
// engine in the tensor's own element type).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "autograd/rules/rules.hpp"
#include "aten/shape/memory_format.hpp"
#include "aten/shape/transpose_copy.hpp"
#include "aten/shape/view_support.hpp"
#include "tensor/tensor_util.hpp"
#include "aten/meta/meta.hpp"
#include "ondrel/cpu_backend/indexing/diagonal.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

// Whether upstream flips `x` along `dims` with its flip kernel rather than a
// strided copy. Its result takes a dense input's layout (a row-major one
// otherwise) and is walked with the result's unit-step dimension innermost;
// the copy serves a walk whose innermost dimension is not flipped and reads
// the input in unit steps. A flip that moves nothing (only dimensions of size
// 1 or stride 0 flipped) needs neither.
bool flips_through_kernel(const Tensor& x, const std::vector<std::size_t>& dims) {
  const std::vector<std::size_t> sizes = x.dims();
  const std::vector<std::size_t> steps = x.layout().stride();
  bool moves = false;
  for (std::size_t d : dims) moves = moves || (sizes[d] > 1 && steps[d] != 0);
  if (!moves || x.elem_count() == 0) return false;
  std::vector<std::size_t> kept;
  for (std::size_t d = 0; d < sizes.size(); ++d)
    if (sizes[d] > 1) kept.push_back(d);
  std::vector<std::size_t> by_step = kept;
  std::sort(by_step.begin(), by_step.end(), [&](std::size_t a, std::size_t b) { return steps[a] < steps[b]; });
  bool dense = true;
  std::size_t next = 1;
  for (std::size_t d : by_step) {
    dense = dense && steps[d] == next;
    next *= sizes[d];
  }
  const std::size_t inner = dense ? by_step.front() : kept.back();
  return std::find(dims.begin(), dims.end(), inner) != dims.end() || steps[inner] != 1;
}

PyRef flip_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  PyRef given = optional(args, kwargs, 1, "dims");
  if (!given || given.get() == Py_None) throw missing(op, "dims");
  refuse_unmaskable_rank(x.rank());
  std::vector<int64_t> list = shape_arg(op, args, kwargs, 1, "dims");
  std::vector<std::size_t> dims = unrepeated_dims(op, list, x.rank());
  if (x.rank() == 0) dims.clear();
  if (ew::is_wide_unsigned(tag_of(self)) && flips_through_kernel(x, dims)) ew::kernel_refusal("flip_cpu", tag_of(self));
  Tensor c = contiguous_of(op, x);
  // The result takes the input's layout, as upstream's does.
  return finish(in_input_layout(op, unshared(op, ew::ok(op, c.flip(dims)), x), x), tag_of(self));
}

// Rotates dimension d by `shift`: the last r entries move to the front.
Tensor rotate(std::string_view op, const Tensor& x, std::size_t d, int64_t shift) {
  if (x.rank() == 0) return x;
  const int64_t n = static_cast<int64_t>(x.dims()[d]);
  if (n == 0) return x;
  int64_t r = shift % n;
  if (r < 0) r += n;
  if (r == 0) return x;
  const std::size_t ru = static_cast<std::size_t>(r), nu = static_cast<std::size_t>(n);
  Tensor parts[] = {ew::ok(op, x.narrow(d, nu - ru, ru)), ew::ok(op, x.narrow(d, 0, nu - ru))};
  return ew::ok(op, Tensor::cat(parts, d));
}

PyRef roll_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::vector<int64_t> shifts = shape_arg(op, args, kwargs, 1, "shifts");
  // The shifts are symbolic sizes upstream, where the least int64 is no number.
  if (std::find(shifts.begin(), shifts.end(), std::numeric_limits<int64_t>::min()) != shifts.end())
    raise(PyExc_RuntimeError, std::string(op) + ": SymIntArrayRef expected to contain only concrete integers");
  PyRef dims_given = optional(args, kwargs, 2, "dims");
  std::vector<int64_t> dims;
  if (dims_given && dims_given.get() != Py_None) dims = shape_arg(op, args, kwargs, 2, "dims");
  if (!dims.empty() && dims.size() != shifts.size())
    raise(PyExc_RuntimeError, "shifts and dimensions must align. shifts: " + std::to_string(shifts.size()) +
                                  ", dims:" + std::to_string(dims.size()));
  if (dims.empty() && shifts.size() != 1)
    raise(PyExc_RuntimeError, "shifts and dimensions must align. shifts: " + std::to_string(shifts.size()) + ", dims:0");
  const Tensor& x = self.tensor();
  // An empty input is copied in its own layout whatever the dims name (a
  // flattened roll of several dims is row-major).
  if (x.elem_count() == 0 && (!dims.empty() || x.rank() == 1))
    return finish(format_copy(op, x, MemoryFormat::Preserve), tag_of(self));
  if (dims.empty()) {
    Tensor flat = ew::ok(op, x.flatten_all());
    Tensor rolled = rotate(op, flat, 0, shifts[0]);
    return finish(unshared(op, ew::ok(op, rolled.reshape(x.shape())), x), tag_of(self));
  }
  // Upstream rolls one dimension after another, each result channels-last
  // when its input looks so and row-major when it did not move.
  Tensor cur = x;
  bool channels_last = suggests_channels_last(x) && x.elem_count() > 0;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    const std::size_t d = normalise_axis_dim(op, dims[i], x.rank());
    const int64_t n = static_cast<int64_t>(x.dims()[d]);
    if (n > 0 && shifts[i] % n == 0) channels_last = false;
    cur = rotate(op, cur, d, shifts[i]);
  }
  Tensor rolled = unshared(op, contiguous_of(op, cur), x);
  return finish(channels_last ? keep_channels_last(op, std::move(rolled), x) : std::move(rolled), tag_of(self));
}

PyRef repeat_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::vector<int64_t> repeats = shape_arg(op, args, kwargs, 1, "repeats");
  const Tensor& x = self.tensor();
  if (repeats.size() < x.rank())
    raise(PyExc_RuntimeError,
          "Number of dimensions of repeat dims can not be smaller than number of dimensions of tensor");
  const std::size_t lead = repeats.size() - x.rank();
  std::vector<std::size_t> padded(lead, 1);
  padded.insert(padded.end(), x.dims().begin(), x.dims().end());
  std::vector<int64_t> targets(repeats.size());
  for (std::size_t i = 0; i < repeats.size(); ++i)
    if (__builtin_mul_overflow(static_cast<int64_t>(padded[i]), repeats[i], &targets[i]))
      // A product beyond int64 is refused, never wrapped round.
      raise(PyExc_RuntimeError, "repeat: the size " + std::to_string(padded[i]) + " repeated " +
                                    std::to_string(repeats[i]) + " times is beyond the largest size");
  for (std::size_t i = 0; i < repeats.size(); ++i)
    if (targets[i] < 0 || repeats[i] < 0)
      raise(PyExc_RuntimeError, "Trying to create tensor with negative dimension " +
                                    std::to_string(targets[i] < 0 ? targets[i] : repeats[i]) + ": " +
                                    python_list(targets));
  const std::vector<std::size_t> target_dims(targets.begin(), targets.end());
  // A result whose bytes upstream's allocator cannot count is refused with its words.
  (void)tensor::checked_storage_bytes(target_dims, tensor::element_size(self.dtype()), true);
  // The result is read as each dimension's repeats, each stepping over one
  // copy of the input along it: that step (the row-major stride, an empty
  // dimension stepping as one, times the input's size) must fit int64, an
  // empty result's too.
  int64_t step = 1;
  for (std::size_t i = target_dims.size(); i-- > 0;) {
    int64_t over = 0;
    if (__builtin_mul_overflow(step, static_cast<int64_t>(padded[i]), &over))
      raise(PyExc_RuntimeError, std::string(op) + ": a step over one copy of the input does not fit int64");
    if (i > 0) step *= std::max<int64_t>(targets[i], 1);  // a row-major stride, checked above
  }
  std::optional<std::size_t> count = ondrel::Shape(target_dims).checked_elem_count();
  if (!count || *count > (std::size_t{1} << 40))
    raise(PyExc_RuntimeError, std::string(op) + ": the repeated tensor is too large to allocate (" +
                                  python_list(targets) + ")");
  if (*count == 0) {
    // Nothing to copy, however many repeats.
    ondrel::Shape shape(std::vector<std::size_t>(targets.begin(), targets.end()));
    return finish(ew::ok(op, Tensor::zeros_impl(shape, x.dtype(), x.device(), false)), tag_of(self));
  }
  Tensor cur = lead ? ew::ok(op, x.reshape(ondrel::Shape(padded))) : x;
  for (std::size_t i = 0; i < repeats.size(); ++i) {
    const int64_t k = repeats[i];
    if (k == 0 || cur.dims()[i] == 0) {
      std::vector<std::size_t> zdims(cur.dims());
      zdims[i] = 0;
      cur = ew::ok(op, Tensor::zeros_impl(ondrel::Shape(zdims), cur.dtype(), cur.device(), false));
    } else if (k > 1) {
      std::vector<Tensor> copies(static_cast<std::size_t>(k), cur);
      cur = ew::ok(op, Tensor::cat(copies, i));
    }
  }
  return finish(ew::ok(op, cur.compact_copy()), tag_of(self));
}

PyRef diag_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  int64_t k = int_arg(op, args, kwargs, 1, "diagonal").value_or(0);
  if (x.rank() != 1 && x.rank() != 2)
    raise(PyExc_RuntimeError, "diag(): Supports 1D or 2D tensors. Got " + std::to_string(x.rank()) + "D");
  Tag tag = tag_of(self);
  const uint64_t ak = magnitude(k);
  if (x.rank() == 1) {
    const std::size_t n = x.dims()[0];
    if (ak > static_cast<uint64_t>(INT64_MAX) - n)
      raise(PyExc_RuntimeError, std::string(op) + ": diagonal " + std::to_string(k) + " of a vector of " +
                                    std::to_string(n) + " elements gives a result too large to allocate");
    const std::size_t m = n + ak;
    check_result_size(op, {m, m});
    return finish(ew::ok(op, ondrel::cpu::diagonal_matrix(x, k)), tag);
  }
  return finish(ew::ok(op, ondrel::cpu::diagonal_of(x, k)), tag);
}

enum Triangle : uint32_t { kLower = 0, kUpper = 1 };

PyRef tril_triu(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t which) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  int64_t k = int_arg(op, args, kwargs, 1, "diagonal").value_or(0);
  if (x.rank() < 2)
    raise(PyExc_RuntimeError,
          std::string(which == kLower ? "tril" : "triu") + ": input tensor must have at least 2 dimensions");
  Tensor c = contiguous_of(op, x);
  if (c.elem_count() == 0) return finish(unshared(op, std::move(c), x), tag_of(self));
  ew::refuse_wide_unsigned(which == kLower ? "tril" : "triu", tag_of(self));
  const std::size_t rows = c.dims()[c.rank() - 2], cols = c.dims()[c.rank() - 1];
  ondrel::HostVec<uint8_t> mask(rows * cols);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) {
      int64_t diff = static_cast<int64_t>(j) - static_cast<int64_t>(i);
      mask[i * cols + j] = which == kLower ? diff <= k : diff >= k;
    }
  Tensor m = ew::ok(op, Tensor::from_vec_impl(std::move(mask), ondrel::Shape({rows, cols}), c.device(), false));
  m = ew::ok(op, ew::ok(op, m.broadcast_as(c.shape())).contiguous());
  Tensor zeros = ew::ok(op, Tensor::zeros_impl(c.shape(), c.dtype(), c.device(), false));
  return finish(ew::ok(op, m.where_cond(c, zeros)), tag_of(self));
}

}  // namespace

std::span<const OpRow> reorder_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.flip.default", .fn = flip_default, .float8 = "flip_cpu", .rule = autograd::flip_rule, .reads = autograd::Reads::Nothing},
      {.key = "aten.roll.default", .fn = roll_default},
      {.key = "aten.repeat.default", .fn = repeat_default, .meta = MetaStride::Kernel, .meta_kernel = meta::kernel::repeat},
      {.key = "aten.diag.default", .fn = diag_default, .readback = HostReadback::Refused},
      {.key = "aten.tril.default", .fn = tril_triu, .sel = kLower, .meta = MetaStride::Kernel, .float8 = "tril", .meta_kernel = meta::kernel::tril},
      {.key = "aten.triu.default", .fn = tril_triu, .sel = kUpper, .meta = MetaStride::Kernel, .float8 = "triu", .meta_kernel = meta::kernel::triu},
  };
  return kRows;
}

}  // namespace torch_c::aten
