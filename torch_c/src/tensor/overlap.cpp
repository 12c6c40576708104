// Memory overlap between an in-place operator's receiver and its operands.
#include "tensor/overlap.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/err.hpp"
#include "tensor/strides.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tensor_write.hpp"

namespace torch_c::tensor {
namespace {

using ondrel::Result;
using ondrel::Tensor;

bool dense(const Tensor& t) {
  const auto& d = t.dims();
  const auto& s = t.layout().stride();
  return strides::is_non_overlapping_and_dense(strides::Dims(d.begin(), d.end()), strides::Dims(s.begin(), s.end()));
}

// The bytes [begin, end) a dense tensor occupies.
std::array<uint64_t, 2> span_of(const Tensor& t) {
  const uint64_t size = ondrel::size_in_bytes(t.dtype());
  const uint64_t begin = static_cast<uint64_t>(t.layout().start_offset()) * size;
  return {begin, begin + static_cast<uint64_t>(t.elem_count()) * size};
}

// Operators that store a value in every chosen element without reading the
// receiver or their operands element by element.
constexpr std::array<std::string_view, 5> kStoresOnly = {
    "aten.fill_.Tensor", "aten.fill_.Scalar", "aten.masked_fill_.Scalar", "aten.masked_fill_.Tensor",
    "aten.zero_.default"};

// Operators that read their source out of order: any memory the source
// (or the index) shares with the receiver is refused. The positions of
// those operands in the call.
struct IndexForm {
  std::string_view key;
  int index, source;
};
constexpr std::array<IndexForm, 5> kIndexFamily = {{{"aten.index_add_.default", 2, 3},
                                                    {"aten.index_copy_.default", 2, 3},
                                                    {"aten.index_put_.default", -1, 2},
                                                    {"aten.scatter_.src", 2, 3},
                                                    {"aten.scatter_.value", 2, -1}}};

bool listed(std::span<const std::string_view> keys, std::string_view op) {
  return std::find(keys.begin(), keys.end(), op) != keys.end();
}

[[noreturn]] void refuse() {
  raise(PyExc_RuntimeError,
        "unsupported operation: some elements of the input tensor and the written-to tensor refer to a single memory "
        "location. Please clone() the tensor before performing the operation.");
}

// The memory of a tensor operand as one real tensor: a dense tensor's own
// (borrowed while this lives, not copied: this runs on every in-place
// call), or a complex pair whose planes interleave in one storage as its
// view_as_real (each element's two parts a last dimension of 2).
struct Memory {
  SharedBorrow borrow;
  std::optional<Tensor> view;
  const Tensor& tensor() const { return view ? *view : borrow->tensor(); }
};

// None for a tensor being replaced and for a complex pair of separate planes.
std::optional<Memory> memory_of(PyObject* o) {
  if (!is_tensor(o)) return std::nullopt;
  std::optional<SharedBorrow> b = try_borrow(o);
  if (!b) return std::nullopt;
  const PyTensorBase& t = **b;
  if (t.kind() == ReprKind::Dense) return Memory{std::move(*b), std::nullopt};
  const auto* c = std::get_if<ComplexRepr>(&t.repr());
  if (!c || !interleaved(*c)) return std::nullopt;
  std::vector<std::size_t> dims = c->re.dims(), stride = c->re.layout().stride();
  dims.push_back(2);
  stride.push_back(1);
  Result<Tensor> v = c->re.as_strided(std::move(dims), std::move(stride), c->re.layout().start_offset());
  if (!v.ok()) return std::nullopt;
  return Memory{std::move(*b), std::move(v).value()};
}

void check_operand(const Tensor& receiver, PyObject* o, bool full_too) {
  std::optional<Memory> m = memory_of(o);
  if (!m) return;
  const Overlap s = overlap_between(receiver, m->tensor());
  if (s == Overlap::Partial || (full_too && s == Overlap::Full)) refuse();
}

// The same elements in the same places: one storage, offset, sizes and strides.
bool same_elements(const Tensor& receiver, PyObject* o) {
  std::optional<Memory> m = memory_of(o);
  if (!m) return false;
  const Tensor& t = m->tensor();
  return receiver.same_storage(t) && receiver.dtype() == t.dtype() &&
         receiver.layout().start_offset() == t.layout().start_offset() && receiver.dims() == t.dims() &&
         receiver.layout().stride() == t.layout().stride();
}

}  // namespace

Overlap overlap_between(const Tensor& a, const Tensor& b) {
  if (a.elem_count() == 0 || b.elem_count() == 0 || !a.same_storage(b)) return Overlap::None;
  if (!dense(a) || !dense(b)) return Overlap::Unknown;
  const auto [a0, a1] = span_of(a);
  const auto [b0, b1] = span_of(b);
  if (a0 == b0 && a1 == b1) {
    // Dimensions of size 1 address nothing: their strides do not count.
    const auto& da = a.dims();
    const auto& db = b.dims();
    if (da != db) return Overlap::Partial;
    for (std::size_t i = 0; i < da.size(); ++i)
      if (da[i] != 1 && a.layout().stride()[i] != b.layout().stride()[i]) return Overlap::Partial;
    return Overlap::Full;
  }
  return a0 < b1 && b0 < a1 ? Overlap::Partial : Overlap::None;
}

bool elements_overlap(const ondrel::Layout& layout) {
  const auto& d = layout.dims();
  const auto& s = layout.stride();
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i] == 0) return false;
    if (d[i] > 1) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return s[x] < s[y]; });
  // Each dimension stepping past everything the inner ones reach: no overlap.
  uint64_t reach = 0;
  bool separate = true;
  for (std::size_t i : order) {
    if (static_cast<uint64_t>(s[i]) <= reach) {
      separate = false;
      break;
    }
    reach += static_cast<uint64_t>(s[i]) * (d[i] - 1);
  }
  if (separate) return false;
  // Interleaved or overlapping: every element's offset, compared.
  std::vector<uint64_t> offsets{0};
  for (std::size_t i : order) {
    const std::size_t n = offsets.size();
    for (std::size_t k = 1; k < d[i]; ++k)
      for (std::size_t j = 0; j < n; ++j) offsets.push_back(offsets[j] + static_cast<uint64_t>(s[i]) * k);
  }
  std::sort(offsets.begin(), offsets.end());
  return std::adjacent_find(offsets.begin(), offsets.end()) != offsets.end();
}

void refuse_overlapping_operands(std::string_view op, PyObject* args, PyObject* kwargs, bool overlapping_receiver) {
  if (!args || PyTuple_Size(args) < 1) return;
  PyObject* self = PyTuple_GetItem(args, 0);
  if (!is_tensor(self)) return;
  std::optional<Memory> memory = memory_of(self);
  if (!memory) return;
  const Tensor& receiver = memory->tensor();
  if (op == "aten.copy_.default" && PyTuple_Size(args) > 1 && same_elements(receiver, PyTuple_GetItem(args, 1)))
    return;  // a copy onto itself writes nothing
  if (!overlapping_receiver && has_internal_overlap(receiver.layout()))
    raise(PyExc_RuntimeError,
          "unsupported operation: more than one element of the written-to tensor refers to a single memory location. "
          "Please clone() the tensor before performing the operation.");
  if (listed(kStoresOnly, op)) return;
  for (const IndexForm& f : kIndexFamily) {
    if (f.key != op) continue;
    for (int at : {f.index, f.source})
      if (at > 0 && at < PyTuple_Size(args)) check_operand(receiver, PyTuple_GetItem(args, at), true);
    return;
  }
  for (Py_ssize_t i = 1; i < PyTuple_Size(args); ++i) {
    PyObject* o = PyTuple_GetItem(args, i);
    if (o != self) check_operand(receiver, o, false);
  }
  if (kwargs && PyDict_Check(kwargs)) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &pos, &k, &v))
      if (v != self) check_operand(receiver, v, false);
  }
}

}  // namespace torch_c::tensor
