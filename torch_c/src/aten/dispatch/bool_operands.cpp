/*
 * Gives an operator call bool operands whose bytes are 0 or 1, so that code reading them as
 * numbers sees plain truth values. The entry point first lets through operators that only move or
 * share bytes, then scans positional and keyword arguments and swaps each offending tensor for a
 * normalised copy. The caller's tuple, dict and tensors are left as they were: replacements go
 * into a new tuple or dict, built when the first one is needed. An empty result means that nothing
 * had to change.
 */
#include "aten/dispatch/bool_operands.hpp"

#include <array>
#include <cstdint>

#include "aten/dispatch/dtype_tags.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/key_lists.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/tensor_tag.hpp"
#include "python/err.hpp"
#include "ondrel/binary_op.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {

namespace {

using ondrel::Tensor;

// Keys that move bytes without reading them as values: upstream's views and
// the copies it makes byte for byte.
constexpr std::array<std::string_view, 14> kByteMovers = {
    "aten.view.default",     "aten.view.dtype",         "aten.slice.Tensor",     "aten.unsqueeze.default",
    "aten.diagonal.default", "aten.narrow.default",     "aten._unsafe_view.default", "aten.detach.default",
    "aten.alias.default",    "aten.roll.default",       "aten.index_select.default", "aten.where.self",
    "aten.lift_fresh.default", "aten.set_.source_Tensor"};

bool keeps_bytes(const OpRow& row, PyObject* args) {
  if (row.view || row.multi_view || row.grad == GradMark::Detaches) return true;
  for (std::string_view k : kByteMovers)
    if (k == row.key) return true;
  // contiguous() of a tensor already contiguous is the tensor itself.
  if (row.key == "aten.contiguous.default" && args && PyTuple_Size(args) > 0) {
    // Without a copy to make, the result shares the input's bytes, so swapping the input would
    // break that identity.
    auto b = tensor::try_borrow(PyTuple_GetItem(args, 0));
    return b && (*b)->kind() == tensor::ReprKind::Dense && (*b)->tensor().is_contiguous();
  }
  return false;
}

// The 0/1 copy of a CPU bool tensor holding some other byte, or nothing.
std::optional<Tensor> plain_copy(PyObject* o) {
  if (!tensor::is_tensor(o)) return std::nullopt;
  auto b = tensor::try_borrow(o);
  if (!b || (*b)->kind() != tensor::ReprKind::Dense || tag_of(**b) != tag::kBool) return std::nullopt;
  const Tensor& x = (*b)->tensor();
  // An empty tensor has no maximum to take, so it leaves before the reduction.
  if (!x.device().is_cpu() || x.elem_count() == 0) return std::nullopt;
  auto flat = x.flatten_all();
  if (!flat.ok()) return std::nullopt;
  // One maximum over the raw bytes decides for the whole tensor: bytes 0, 1, 2 give 2, which is
  // above 1, and the comparison below then yields 0, 1, 1. A failure at any step leaves the
  // argument as it is.
  auto top = flat.value().reduce_impl(0, false, ondrel::ReduceOp::Max);
  if (!top.ok()) return std::nullopt;
  auto v = top.value().to_scalar<uint8_t>();
  if (!v.ok() || v.value() <= 1) return std::nullopt;
  auto plain = x.cmp(uint8_t{0}, ondrel::ComparisonOp::NotEqual);
  if (!plain.ok()) return std::nullopt;
  return std::move(plain).value();
}

}  // namespace

std::optional<std::pair<PyRef, PyRef>> with_plain_bool_operands(const OpRow& row, PyObject* args, PyObject* kwargs) {
  if (keeps_bytes(row, args)) return std::nullopt;
  // An in-place operator must write to the caller's own tensor, so its receiver at position 0, or
  // under "self", is never swapped.
  const Py_ssize_t first = is_in_place_key(row.key) ? 1 : 0;
  PyRef new_args, new_kwargs;
  const Py_ssize_t n = args ? PyTuple_Size(args) : 0;
  for (Py_ssize_t i = first; i < n; ++i) {
    std::optional<Tensor> plain = plain_copy(PyTuple_GetItem(args, i));
    if (!plain) continue;
    if (!new_args) {
      // A fresh tuple: a whole-tuple slice would be `args` itself.
      new_args = PyRef::steal(PyTuple_New(n));
      if (!new_args) throw PyErrSet();
      for (Py_ssize_t j = 0; j < n; ++j) {
        PyObject* item = PyTuple_GetItem(args, j);
        // PyTuple_GetItem lends its reference while PyTuple_SetItem takes one over, hence the
        // extra count.
        Py_INCREF(item);
        PyTuple_SetItem(new_args.get(), j, item);
      }
    }
    PyRef wrapped = finish(std::move(*plain), tag::kBool);
    PyTuple_SetItem(new_args.get(), i, wrapped.release());
  }
  if (kwargs && PyDict_Check(kwargs)) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (first == 1 && PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "self") == 0) continue;
      // The output tensor is a destination too, and a copy would catch the result in its place.
      if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "out") == 0) continue;
      std::optional<Tensor> plain = plain_copy(value);
      if (!plain) continue;
      if (!new_kwargs) {
        // Writing to a copy also keeps the dict being walked by PyDict_Next unmodified.
        new_kwargs = PyRef::steal(PyDict_Copy(kwargs));
        if (!new_kwargs) throw PyErrSet();
      }
      PyRef wrapped = finish(std::move(*plain), tag::kBool);
      if (PyDict_SetItem(new_kwargs.get(), key, wrapped.get()) != 0) throw PyErrSet();
    }
  }
  if (!new_args && !new_kwargs) return std::nullopt;
  if (!new_args) new_args = PyRef::borrow(args);
  if (!new_kwargs && kwargs) new_kwargs = PyRef::borrow(kwargs);
  return std::make_pair(std::move(new_args), std::move(new_kwargs));
}

}  // namespace torch_c::aten
