// The two real planes of a complex tensor laid out as upstream's complex
// elements are: one storage, each real part followed by its imaginary part.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tensor/complex_planes.hpp"

#include "aten/elementwise/elementwise.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tensor_write.hpp"

namespace torch_c::tensor {
namespace {

using aten::ew::ok;

// Column `k` of the last dimension of `t`, that dimension dropped: a view.
ondrel::Tensor column(std::string_view label, const ondrel::Tensor& t, std::size_t k) {
  const std::size_t last = t.rank() - 1;
  return ok(label, ok(label, t.narrow(last, k, 1)).squeeze(last));
}

}  // namespace

bool interleaved(const ComplexRepr& c) {
  const ondrel::Layout& r = c.re.layout();
  const ondrel::Layout& i = c.im.layout();
  if (!c.re.same_storage(c.im) || r.dims() != i.dims() || r.stride() != i.stride()) return false;
  if (r.start_offset() % 2 != 0 || i.start_offset() != r.start_offset() + 1) return false;
  // Dimensions of size 1 take any stride (upstream halves it, rounding down).
  for (std::size_t k = 0; k < r.rank(); ++k)
    if (r.dims()[k] != 1 && r.stride()[k] % 2 != 0) return false;
  return true;
}

ComplexRepr interleave(std::string_view label, const ComplexRepr& c) {
  const ondrel::Layout& r = c.re.layout();
  const ondrel::Layout& i = c.im.layout();
  if (c.re.device().is_cpu() && r.stride() == i.stride() && r.start_offset() == i.start_offset() &&
      c.re.storage_len() == c.im.storage_len()) {
    // Planes of one layout keep it (strides and offset doubled, the imaginary
    // plane one element further), so the complex tensor keeps the strides and
    // offset it reports. At least one element pair, so that an empty view
    // still has its place.
    const std::size_t len = 2 * std::max<std::size_t>(c.re.storage_len(), 1);
    ondrel::Tensor flat =
        ok(label, ondrel::Tensor::zeros_impl(ondrel::Shape({len}), c.re.dtype(), c.re.device(), false));
    std::vector<std::size_t> stride = r.stride();
    for (std::size_t& s : stride) s *= 2;
    ondrel::Tensor re = ok(label, flat.as_strided(r.dims(), stride, 2 * r.start_offset()));
    ondrel::Tensor im = ok(label, flat.as_strided(r.dims(), stride, 2 * r.start_offset() + 1));
    // A plane's layout may repeat elements (an expanded plane); the copy repeats them alike.
    write_into(PyTensorBase::new_(re), label, PyTensorBase::new_(c.re), true);
    write_into(PyTensorBase::new_(im), label, PyTensorBase::new_(c.im), true);
    return ComplexRepr{std::move(re), std::move(im)};
  }
  const ondrel::Tensor parts[2] = {c.re, c.im};
  ondrel::Tensor both = ok(label, ondrel::Tensor::stack(parts, c.re.rank()));
  return ComplexRepr{column(label, both, 0), column(label, both, 1)};
}

namespace {

void settle_one(PyObject* t) {
  if (Py_REFCNT(t) != 1 || !is_tensor(t) || loose_tape_entries(t) != 0) return;
  std::optional<ExclusiveBorrow> b = try_borrow_mut(t);
  if (!b) return;
  const auto* c = std::get_if<ComplexRepr>(&(*b)->repr());
  if (!c || interleaved(*c) || !c->re.sole_owner() || !c->im.sole_owner()) return;
  ComplexRepr pair = interleave("complex result", *c);
  (*b)->replace_with(PyTensorBase::complex(std::move(pair.re), std::move(pair.im)));
}

}  // namespace

void settle_complex_result(PyObject* result) {
  if (!result) return;
  if (PyTuple_Check(result) || PyList_Check(result)) {
    if (Py_REFCNT(result) != 1) return;
    const bool tuple = PyTuple_Check(result);
    const Py_ssize_t n = tuple ? PyTuple_Size(result) : PyList_Size(result);
    for (Py_ssize_t i = 0; i < n; ++i) settle_one(tuple ? PyTuple_GetItem(result, i) : PyList_GetItem(result, i));
    return;
  }
  settle_one(result);
}

}  // namespace torch_c::tensor
