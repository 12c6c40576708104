// Index select, index add and index copy: one dimension indexed by a list of
// positions; the engine selects, adds and copies in the tensor's own type.
#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "aten/elementwise/arith.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "ondrel/cpu_backend/indexing/index_bounds.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/shape/transpose_copy.hpp"
#include "aten/shape/view_support.hpp"
#include "python/err.hpp"
#include "tensor/tensor_util.hpp"
#include "autograd/rules/rules.hpp"
#include "ondrel/cpu_backend/indexing/index_add.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

// Upstream's refusal of position p outside dimension d: along the second
// dimension its own kernel's RuntimeError, elsewhere the IndexError.
[[noreturn]] void refuse_position(const Tensor& x, std::size_t d, int64_t p) {
  if (x.rank() >= 2 && d == 1)
    raise(PyExc_RuntimeError, "INDICES element is out of DATA bounds, id=" + std::to_string(p) +
                                  " axis_dim=" + std::to_string(x.dims()[d]));
  raise(PyExc_IndexError, "index out of range in self");
}

// The Metal index-select reads an index past the extent as the last row:
// on mps the positions are checked here first, with the CPU's error.
void check_metal_positions(std::string_view op, const Tensor& x, const Tensor& ids, std::size_t d) {
  if (!x.device().is_metal()) return;
  const std::size_t size = x.rank() == 0 ? 1 : x.dims()[d];
  if (std::optional<int64_t> p = ew::ok(op, ondrel::cpu::first_index_outside(ids, size))) refuse_position(x, d, *p);
}

// The rows of `x` along d at `ids`. A position outside the dimension is
// refused as upstream does, naming it as given (the engine's error reads a
// negative position as unsigned).
Tensor selected(std::string_view op, const Tensor& x, const Tensor& ids, std::size_t d) {
  ondrel::Result<Tensor> r = x.index_select(ids, d);
  if (!r.ok() && r.error().without_backtrace().is<ondrel::Error::IndexOutOfBounds>()) {
    const std::size_t size = x.rank() == 0 ? 1 : x.dims()[d];
    if (std::optional<int64_t> p = ew::ok(op, ondrel::cpu::first_index_outside(ids, size))) refuse_position(x, d, *p);
  }
  return ew::ok(op, std::move(r));
}

PyRef index_select_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Tensor& x = self.tensor();
  const std::size_t r = x.rank();
  std::size_t d = normalise_dim(op, required_int(op, args, kwargs, 1, "dim"), r);
  PyTensorBase index = tensor_arg(op, args, kwargs, 2, "index");
  Tag it = tag_of(index);
  const Tensor& idx = index.tensor();
  // The index's rank before its dtype, as upstream checks them.
  if (idx.rank() > 1)
    raise(PyExc_IndexError, "index_select(): Index is supposed to be a vector, but got dim: " +
                                std::to_string(idx.rank()) + " with type: " + scalar_type_name(it) +
                                " and size: " + tensor::dims_text(idx.dims()));
  if (it != tag::kInt32 && it != tag::kInt64)
    raise(PyExc_RuntimeError,
          std::string("index_select(): Expected dtype int32 or int64 for index, got ") + scalar_type_name(it));
  if (r == 0 && idx.elem_count() != 1)
    raise(PyExc_RuntimeError, "index_select(): Index to scalar can have only 1 value, got " +
                                  std::to_string(idx.elem_count()) + " value(s)");
  // Upstream's kernel for a self of at most one dimension has no wide
  // unsigned form, empty or not; larger ones copy slices, which it has.
  if (r <= 1) ew::refuse_wide_unsigned("index_select", tag_of(self));
  Tensor ids = ew::ok(op, ew::ok(op, idx.to_dtype(ondrel::DType::I64)).flatten_all());
  check_metal_positions(op, x, ids, d);
  if (r >= 2 && x.elem_count() == 0 && ids.elem_count() > 0) {
    // An empty tensor of two or more dimensions takes upstream's kernel
    // for empty tensors, whose refusals are RuntimeErrors.
    if (x.dims()[d] == 0) raise(PyExc_RuntimeError, "index_select(): self indexing axis dim should be positive");
    if (std::optional<int64_t> p = ew::ok(op, ondrel::cpu::first_index_outside(ids, x.dims()[d])))
      raise(PyExc_RuntimeError, "INDICES element is out of DATA bounds, id=" + std::to_string(*p) +
                                    " axis_dim=" + std::to_string(x.dims()[d]));
  }
  if (r == 0) {
    Tensor one = ew::ok(op, x.reshape(ondrel::Shape({1})));
    Tensor picked = selected(op, one, ids, 0);
    return finish(ew::ok(op, picked.reshape(ondrel::Shape())), tag_of(self));
  }
  return finish(selected(op, contiguous_of(op, x), ids, d), tag_of(self));
}

// A dimension in [-n, n) with n = max(rank, 1), without the key prefix.
std::size_t plain_dim(int64_t dim, std::size_t rank) {
  const int64_t n = rank == 0 ? 1 : static_cast<int64_t>(rank);
  if (dim < -n || dim >= n)
    raise(PyExc_IndexError, "Dimension out of range (expected to be in range of [" + std::to_string(-n) + ", " +
                                std::to_string(n - 1) + "], but got " + std::to_string(dim) + ")");
  return static_cast<std::size_t>(dim < 0 ? dim + n : dim);
}

enum SelectForm : uint32_t { kIndexOut = 0, kIndexInPlace = 1 };

// The out-of-place result, or the in-place write into the receiver.
PyRef deliver(std::string_view op, PyObject* receiver, Tensor result, Tag tag, uint32_t form) {
  if (form == kIndexOut) return finish(std::move(result), tag);
  write_back(op, receiver, tagged(std::move(result), tag));
  return PyRef::borrow(receiver);
}

PyRef index_add_common(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t form) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  int64_t dim_given = required_int(op, args, kwargs, 1, "dim");
  PyTensorBase index = tensor_arg(op, args, kwargs, 2, "index");
  PyTensorBase source = tensor_arg(op, args, kwargs, 3, "source");
  ScalarArg alpha = scalar_arg(op, args, kwargs, 4, "alpha");
  Tensor x = tensor::borrow(receiver.get())->tensor();
  Tag own = tag_of(*tensor::borrow(receiver.get()));
  const std::vector<std::size_t> sizes = x.dims();
  const std::size_t r = sizes.size();
  const std::size_t d = plain_dim(dim_given, r);
  Tag it = tag_of(index);
  if (it != tag::kInt32 && it != tag::kInt64)
    raise(PyExc_RuntimeError,
          std::string("index_add_(): Expected dtype int32/int64 for index but got: ") + scalar_type_name(it));
  const Tensor& idx = index.tensor();
  if (idx.rank() > 1)
    raise(PyExc_IndexError, "index_add_(): Index is supposed to be a vector, but got dim: " +
                                std::to_string(idx.rank()) + " with type: " + scalar_type_name(it) +
                                " and size: " + tensor::dims_text(idx.dims()));
  if (tag_of(source) != own)
    raise(PyExc_RuntimeError, std::string("index_add_(): self (") + scalar_type_name(own) + ") and source (" +
                                  scalar_type_name(tag_of(source)) + ") must have the same scalar type");
  const Tensor& src = source.tensor();
  const std::vector<std::size_t>& ss = src.dims();
  // The source's own dimension first, then the number of positions, then
  // the other dimensions against the receiver's, as upstream checks them.
  const std::size_t q = ss.size();
  if (d >= std::max<std::size_t>(q, 1))
    raise(PyExc_RuntimeError, "index_add_(): Indexing dim " + std::to_string(d) +
                                  " is out of bounds of the source tensor with dim " + std::to_string(q));
  if (q == 0) {
    if (idx.elem_count() != 1) raise(PyExc_IndexError, "Dimension specified as 0 but tensor has no dimensions");
  } else if (idx.elem_count() != ss[d]) {
    raise(PyExc_RuntimeError, "index_add_(): Number of indices (" + std::to_string(idx.elem_count()) +
                                  ") should be equal to source.size(dim): (" + std::to_string(ss[d]) +
                                  "), for dim: " + std::to_string(d));
  }
  auto shape_error = [&] {
    raise(PyExc_RuntimeError,
          "source tensor shape must match self tensor shape, excluding the specified dimension. Got self.shape = " +
              tensor::dims_text(sizes) + " source.shape = " + tensor::dims_text(ss));
  };
  if (q != r) shape_error();
  for (std::size_t k = 0; k < r; ++k)
    if (k != d && ss[k] != sizes[k]) shape_error();
  // Upstream refuses a position with an IndexError, except where it adds
  // with an int64 index and an alpha of 1 (a number, not a bool) along the
  // first or the last of two or more dimensions: a RuntimeError there.
  const bool scattered = [&] {
    if (r < 2 || it != tag::kInt64 || (d != 0 && d != r - 1)) return false;
    PyRef alpha_given = optional(args, kwargs, 4, "alpha");
    return !(alpha_given && PyBool_Check(alpha_given.get())) &&
           (std::holds_alternative<std::monostate>(alpha) ||
            (std::holds_alternative<int64_t>(alpha) && std::get<int64_t>(alpha) == 1) ||
            (std::holds_alternative<double>(alpha) && std::get<double>(alpha) == 1.0));
  }();
  const std::size_t bound = r == 0 ? 1 : sizes[d];
  // None of upstream's three roads has a wide unsigned form: a self of at
  // most one dimension refuses whatever it adds; a larger one refuses only
  // when something is added, in its scatter before the positions are read,
  // in its slice additions at the first slice (after its position).
  if (ew::is_wide_unsigned(own)) {
    if (r < 2) ew::kernel_refusal("index_add_", own);
    if (idx.elem_count() > 0 && x.elem_count() > 0 && src.elem_count() > 0) {
      const Tensor first = ew::ok(op, ew::ok(op, idx.reshape(ondrel::Shape({idx.elem_count()}))).narrow(0, 0, 1));
      if (!scattered && ew::ok(op, ondrel::cpu::first_index_outside(first, bound)))
        raise(PyExc_IndexError, "index out of range in self");
      ew::kernel_refusal(scattered ? "scatter_gather_tensor_cpu" : "add_stub", own);
    }
  }
  // alpha is converted to the receiver's dtype, which refuses a value out of its range.
  if (PyRef given = optional(args, kwargs, 4, "alpha"); given && given.get() != Py_None && !tensor::is_tensor(given.get()))
    checked_convert(given.get(), PyLong_Check(given.get()) != 0, own, false);
  // A source with no elements adds nothing: its positions are not checked,
  // and neither are those into an empty receiver of two or more dimensions.
  if (src.elem_count() > 0 && (r < 2 || x.elem_count() > 0)) {
    if (std::optional<int64_t> p = ew::ok(op, ondrel::cpu::first_index_outside(idx, bound))) {
      if (!scattered) raise(PyExc_IndexError, "index out of range in self");
      raise(PyExc_RuntimeError, "index " + std::to_string(*p) + " is out of bounds for dimension " +
                                    std::to_string(d) + " with size " + std::to_string(bound));
    }
  }
  if (idx.elem_count() == 0 || x.elem_count() == 0 || src.elem_count() == 0) {
    if (form == kIndexInPlace) return receiver;
    return finish(ew::ok(op, x.compact_copy()), own);
  }
  ondrel::cpu::IndexAddScale scale;
  scale.logical = own == tag::kBool;
  if (std::holds_alternative<int64_t>(alpha)) {
    scale.alpha = static_cast<double>(std::get<int64_t>(alpha));
    scale.int_alpha = std::get<int64_t>(alpha);
  } else if (std::holds_alternative<double>(alpha)) {
    scale.alpha = std::get<double>(alpha);
    scale.int_alpha = static_cast<int64_t>(scale.alpha);
  }
  Tensor result = ew::ok(op, ondrel::cpu::index_add(x, d, idx, src, scale));
  return deliver(op, receiver.get(), std::move(result), own, form);
}

// "3 4" for [3, 4]: the slice shape without the entry at min(len - 1, dim).
std::string slice_text(const std::vector<std::size_t>& shape, std::size_t dim, std::vector<std::size_t>* out) {
  std::vector<std::size_t> s = shape;
  if (!s.empty()) s.erase(s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size() - 1, dim)));
  std::string text;
  for (std::size_t i = 0; i < s.size(); ++i) text += (i ? " " : "") + std::to_string(s[i]);
  if (out) *out = s;
  return text;
}

PyRef index_copy_common(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t form) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  int64_t dim_given = required_int(op, args, kwargs, 1, "dim");
  PyTensorBase index = tensor_arg(op, args, kwargs, 2, "index");
  PyTensorBase source = tensor_arg(op, args, kwargs, 3, "source");
  Tensor x = tensor::borrow(receiver.get())->tensor();
  Tag own = tag_of(*tensor::borrow(receiver.get()));
  const std::vector<std::size_t> sizes = x.dims();
  const std::size_t r = sizes.size();
  const std::size_t d = plain_dim(dim_given, r);
  const Tensor& idx = index.tensor();
  if (idx.rank() > 1)
    raise(PyExc_IndexError, "index_copy_(): Index should have dimension 1 or 0 (got " + std::to_string(idx.rank()) + ")");
  // The counts and ranks first, then the dtypes, as upstream checks them.
  const Tensor& src = source.tensor();
  const std::vector<std::size_t>& ss = src.dims();
  const std::size_t k = idx.elem_count(), q = ss.size();
  if (q == 0) {
    if (k != 1)
      raise(PyExc_IndexError,
            "index_copy_(): When source is scalar, index should have one element (got " + std::to_string(k) + ")");
  } else if (q != r && r != 0) {
    raise(PyExc_IndexError,
          "index_copy_(): When source and destination are not scalars, their dimensionality must match. Source "
          "dimensionality (" + std::to_string(q) + "), destination dimensionality (" + std::to_string(r) + ")");
  }
  Tag it = tag_of(index);
  if (it != tag::kInt64)
    raise(PyExc_RuntimeError, std::string("index_copy_(): Expected a long tensor for index, but got ") +
                                  scalar_type_name(it));
  if (tag_of(source) != own)
    raise(PyExc_RuntimeError, std::string("index_copy_(): self and source expected to have the same dtype, but got "
                                          "(self) ") +
                                  scalar_type_name(own) + " and (source) " + scalar_type_name(tag_of(source)));
  std::vector<std::size_t> xs, srcs;
  std::string xt = slice_text(sizes, d, &xs), st = slice_text(ss, d, &srcs);
  if (xs != srcs)
    raise(PyExc_RuntimeError, "index_copy_(): Source/destination tensor must have same slice shapes. Destination "
                              "slice shape: " + xt + " at dimension " + std::to_string(d) +
                                  " and source slice shape: " + st + " at dimension 0.");
  // The number of positions after the slice shapes, as upstream checks them.
  if (q > 0 && ss[std::min(q - 1, d)] != k)
    raise(PyExc_IndexError, "index_copy_(): Number of indices (" + std::to_string(k) +
                                ") should be equal to source.size(dim) (" + std::to_string(ss[std::min(q - 1, d)]) +
                                ")");
  // Upstream's kernel has no wide unsigned form, even for nothing to copy.
  ew::refuse_wide_unsigned("index_copy_cpu", own);
  // Checked first so that no value reaches the engine unchecked (the
  // engine's scatter would pass over the largest int64 as "no element").
  // A source with no elements copies nothing: its positions are not checked.
  const std::size_t bound = r == 0 ? 1 : sizes[d];
  if (src.elem_count() == 0) {
    if (form == kIndexInPlace) return receiver;
    return finish(ew::ok(op, x.compact_copy()), own);
  }
  // Upstream copies into an empty receiver through a view it cannot make,
  // a RuntimeError whatever the positions.
  if (x.elem_count() == 0)
    raise(PyExc_RuntimeError, "index_copy_(): cannot copy " + std::to_string(src.elem_count()) +
                                  " elements into an empty tensor of shape " + tensor::dims_text(sizes));
  if (std::optional<int64_t> v = ew::ok(op, ondrel::cpu::first_index_outside(idx, bound)))
    raise(PyExc_IndexError, "index_copy_(): index " + std::to_string(*v) + " is out of bounds for dimension " +
                                std::to_string(d) + " with size " + std::to_string(bound));
  std::vector<std::size_t> xshape = r == 0 ? std::vector<std::size_t>{1} : sizes;
  std::vector<std::size_t> sshape = q == 0 ? std::vector<std::size_t>{1} : ss;
  Tensor target = ew::ok(op, x.reshape(ondrel::Shape(xshape)));
  Tensor from = ew::ok(op, ew::ok(op, src.reshape(ondrel::Shape(sshape))).contiguous());
  std::vector<std::size_t> ones(sshape.size(), 1);
  ones[d] = k;
  Tensor ix = ew::ok(op, ew::ok(op, idx.to_dtype(ondrel::DType::I64)).reshape(ondrel::Shape(ones)));
  ix = ew::ok(op, ew::ok(op, ix.broadcast_as(ondrel::Shape(sshape))).contiguous());
  Tensor result = ew::ok(op, contiguous_of(op, target).scatter(ix, from, d));
  result = ew::ok(op, result.reshape(ondrel::Shape(sizes)));
  return deliver(op, receiver.get(), std::move(result), own, form);
}

}  // namespace

std::span<const OpRow> index_select_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.index_select.default", .fn = index_select_default},
      {.key = "aten.index_add.default", .fn = index_add_common, .sel = kIndexOut, .readback = HostReadback::Refused},
      {.key = "aten.index_add_.default", .fn = index_add_common, .sel = kIndexInPlace, .readback = HostReadback::Refused, .rule = autograd::index_add_rule, .reads = autograd::Reads::Nothing},
      {.key = "aten.index_copy.default", .fn = index_copy_common, .sel = kIndexOut},
      {.key = "aten.index_copy_.default", .fn = index_copy_common, .sel = kIndexInPlace},
  };
  return kRows;
}

}  // namespace torch_c::aten
