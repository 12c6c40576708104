// Meta kernels of the indexing operators: advanced indexing, gather,
// embedding and nonzero (refused where the shape depends on the values).
#include <algorithm>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/meta/meta.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "python/err.hpp"

namespace torch_c::aten::meta {
namespace {

using tensor::PyTensorBase;

// The two dtypes accepted as integer positions. Bool and uint8 are left out, and index_tensor
// treats those as masks before it asks this.
bool index_dtype(Tag t) { return t == tag::kInt64 || t == tag::kInt32; }

// The indexed dimensions of self are replaced by the common broadcast shape of the index tensors.
// The index values cannot be read, so no range check on them takes place.
PyRef index_tensor(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  PyRef list = required(op, args, kwargs, 1, "indices");
  // A Python string is also a sequence, so it is excluded by name; otherwise it would fail later
  // on its characters.
  if (!PySequence_Check(list.get()) || PyUnicode_Check(list.get()))
    raise(PyExc_TypeError, std::string(op) + ": expected a list of Tensors or None for argument 'indices'");
  Py_ssize_t n = PySequence_Size(list.get());
  if (n < 0) throw PyErrSet{};
  Dims x = shape_of(self);
  if (n == 0) raise(PyExc_IndexError, "at least one index must be provided");
  // None entries count towards this limit as well: three entries on a two-dimensional tensor are
  // refused even if one of them is None.
  if (static_cast<std::size_t>(n) > x.size())
    raise(PyExc_IndexError, "too many indices for tensor of dimension " + std::to_string(x.size()) + " (got " +
                                std::to_string(n) + ")");
  std::vector<std::size_t> positions;
  Dims index_shape;
  for (Py_ssize_t k = 0; k < n; ++k) {
    // The new reference is held for the whole pass of the loop, which keeps the borrowed tensor
    // below alive.
    PyRef entry = PyRef::checked(PySequence_GetItem(list.get(), k));
    // None leaves its dimension whole. It records no position, so it can separate two index
    // tensors and change where their shape is placed.
    if (entry.get() == Py_None) continue;
    if (!tensor::is_tensor(entry.get()))
      raise(PyExc_TypeError, std::string(op) + ": expected a list of Tensors or None for argument 'indices'");
    auto t = tensor::borrow(entry.get());
    Tag tag = ew::tag_of(*t);
    // Masks are caught before the general dtype test, so they get the explanation about unknown
    // extents instead of being reported as a wrong index dtype.
    if (tag == tag::kBool || tag == tag::kUInt8)
      raise(PyExc_NotImplementedError,
            std::string(op) + " with a " + torch_name(tag) +
                " mask has no meta kernel, and cannot have one: the output's extent is the number of TRUE entries in "
                "the mask, which is a property of the mask's VALUES, and a meta tensor holds none. This is the same "
                "boundary upstream draws -- a bool mask on a meta tensor reaches torch.nonzero's meta registration, "
                "which refuses for the same reason. The integer-index half of this op IS answered. See "
                "docs/kernels/METAEMB.md §5.");
    if (!index_dtype(tag))
      raise(PyExc_IndexError,
            std::string("tensors used as indices must be long, int, byte or bool tensors, but got ") + torch_name(tag));
    Dims s = shape_of(*t);
    // The first tensor sets the shape and later ones broadcast with it: [3, 1] and then [4] give
    // [3, 4]. The test is on positions and not on k, because None entries may come before the
    // first tensor.
    index_shape = positions.empty() ? s : broadcast_shape(op, index_shape, s);
    // Positions are appended in rising order, which the adjacency test and the use of positions[0]
    // as the lowest one depend on.
    positions.push_back(static_cast<std::size_t>(k));
  }
  // With nothing but None entries no dimension is indexed, and the result has the shape of self.
  if (positions.empty()) return fresh(x, ew::tag_of(self));
  bool consecutive = true;
  for (std::size_t i = 1; i < positions.size(); ++i) consecutive = consecutive && positions[i] == positions[i - 1] + 1;
  auto indexed = [&](std::size_t d) { return std::find(positions.begin(), positions.end(), d) != positions.end(); };
  Dims out;
  // Adjacent index tensors put their shape where the first of them stood. For self [5, 6, 7, 8]
  // indexed at 1 and 2 with index shape [3], the result is [5, 3, 8].
  if (consecutive) {
    out.assign(x.begin(), x.begin() + positions[0]);
    out.insert(out.end(), index_shape.begin(), index_shape.end());
    for (std::size_t d = positions[0]; d < x.size(); ++d)
      if (!indexed(d)) out.push_back(x[d]);
  } else {
    // Index tensors that are not adjacent have no single place to go, so their shape leads. For
    // self [5, 6, 7, 8] indexed at 0 and 2 with index shape [3], the result is [3, 6, 8].
    out = index_shape;
    for (std::size_t d = 0; d < x.size(); ++d)
      if (!indexed(d)) out.push_back(x[d]);
  }
  return fresh(out, ew::tag_of(self));
}

PyRef gather(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  auto dim = dim_arg(op, args, kwargs, 1, "dim");
  if (!dim) err::raise(missing(op, "dim"));
  PyTensorBase index = tensor_arg(op, args, kwargs, 2, "index");
  bool_arg(op, args, kwargs, 3, "sparse_grad");
  if (!index_dtype(ew::tag_of(index))) runtime("gather(): Expected dtype int32/int64 for index");
  Dims x = shape_of(self), i = shape_of(index);
  // A tensor without dimensions is compared as if it had shape [1]. The result below still uses
  // the original index shape, so a zero-dimensional index gives a zero-dimensional result.
  Dims xs = x.empty() ? Dims{1} : x, is = i.empty() ? Dims{1} : i;
  if (xs.size() != is.size()) runtime("Index tensor must have the same number of dimensions as input tensor");
  std::size_t d = normalise_dim(op, *dim, x.size());
  // The index may be smaller than self, and along d it may have any extent. For self [4, 5] and
  // dim 1, an index of [3, 9] passes and gives [3, 9], while [6, 2] fails at dimension 0.
  for (std::size_t k = 0; k < xs.size(); ++k)
    if (k != d && is[k] > xs[k])
      runtime("Size does not match at dimension " + std::to_string(k) + " expected index " + bracketed(is) +
              " to be no larger than self " + bracketed(xs) + " apart from dimension " + std::to_string(d));
  return fresh(i, ew::tag_of(self));
}

PyRef embedding(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyTensorBase weight = tensor_arg(op, args, kwargs, 0, "weight");
  PyTensorBase indices = tensor_arg(op, args, kwargs, 1, "indices");
  // scale_grad_by_freq changes only the gradient; a sparse gradient has no
  // representation here.
  bool_arg(op, args, kwargs, 3, "scale_grad_by_freq");
  // An absent flag counts as false, so just an explicit request for sparse gradients is refused.
  if (bool_arg(op, args, kwargs, 4, "sparse").value_or(false))
    raise(PyExc_NotImplementedError, std::string(op) +
                                         ": argument 'sparse' only affects the backward pass, whose sparse gradient "
                                         "torch._C shim does not represent");
  Dims w = shape_of(weight);
  // This check also protects the read of w[1] below.
  if (w.size() != 2) runtime(std::string(op) + ": weight must be 2D, got " + std::to_string(w.size()) + "D");
  Tag it = ew::tag_of(indices);
  if (!index_dtype(it))
    runtime(std::string("Expected tensor for argument #1 'indices' to have one of the following scalar types: Long, "
                        "Int; but got ") + legacy_tensor_type_name(it) + " instead (while checking arguments for embedding)");
  Dims out = shape_of(indices);
  // Each index is replaced by a row of the weight: indices of [2, 7] with a weight of [100, 16]
  // give [2, 7, 16].
  out.push_back(w[1]);
  return fresh(out, ew::tag_of(weight));
}

PyRef nonzero(std::string_view op, PyObject* args, PyObject* kwargs, bool where) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, where ? "condition" : "self");
  // The flag is looked up on each call, so a change to the setting takes effect at the next one. A
  // failed import, attribute read or truth test passes on the Python error.
  PyRef config = PyRef::checked(PyImport_ImportModule("torch.fx.experimental._config"));
  PyRef flag = PyRef::checked(PyObject_GetAttrString(config.get(), "meta_nonzero_assume_all_nonzero"));
  int on = PyObject_IsTrue(flag.get());
  if (on < 0) throw PyErrSet{};
  if (!on)
    raise(PyExc_NotImplementedError, "The register_meta function for torch.nonzero() raises unimplemented by default, as a correct "
            "data-independent implementation does not exist. This implementation returns a fake value, assuming all "
            "elements of the tensor are non-zero. To enable this registration, please set "
            "'torch.fx.experimental._config.meta_nonzero_assume_all_nonzero' to True.");
  Dims x = shape_of(self);
  // Under the assumption that all elements are nonzero, the count is the product of the extents.
  // Starting at 1 makes a tensor without dimensions count as one element, and an extent of 0 makes
  // the count 0.
  std::size_t n = 1;
  for (std::size_t s : x) n *= s;
  // One row per element and one column per dimension: an input of [2, 3] gives [6, 2]. The where
  // form below returns two tensors of shape [6] for the same input.
  if (!where) return fresh({n, x.size()}, tag::kInt64);
  PyRef tuple = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(x.size())));
  // PyTuple_SetItem takes over the reference it is given, so each new tensor is released into the
  // tuple instead of being held by its PyRef.
  for (std::size_t d = 0; d < x.size(); ++d)
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(d), fresh({n}, tag::kInt64).release());
  return tuple;
}

}  // namespace

namespace kernel {

// The meta:: prefix is needed on these calls: the bare name would find the function of this inner
// namespace, which would then call itself without end.
PyRef index_tensor(std::string_view op, PyObject* args, PyObject* kwargs) {
  return meta::index_tensor(op, args, kwargs);
}
PyRef gather(std::string_view op, PyObject* args, PyObject* kwargs) { return meta::gather(op, args, kwargs); }
PyRef embedding(std::string_view op, PyObject* args, PyObject* kwargs) { return meta::embedding(op, args, kwargs); }
PyRef nonzero(std::string_view op, PyObject* args, PyObject* kwargs) {
  return meta::nonzero(op, args, kwargs, false);
}
PyRef where_nonzero(std::string_view op, PyObject* args, PyObject* kwargs) {
  return meta::nonzero(op, args, kwargs, true);
}

}  // namespace kernel

}  // namespace torch_c::aten::meta
