// Advanced indexing (index.Tensor) and index assignment
// (index_put_). Index values are checked and combined on the
// host; indexing gathers whole rows with one engine selection, assignment
// writes the chosen elements of a CPU receiver in place with the engine (other
// receivers: a host copy updated and written back once).
#include "aten/indexing/advanced_index.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "aten/elementwise/arith.hpp"
#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/shape/transpose_copy.hpp"
#include "aten/shape/view_support.hpp"
#include "ondrel/cpu_backend/indexing/index_offsets.hpp"
#include "ondrel/cpu_backend/indexing/index_put.hpp"
#include "ondrel/cpu_backend/indexing/mask_nonzero.hpp"
#include "ondrel/cpu_backend/indexing/masked.hpp"
#include "python/err.hpp"
#include "tensor/strides.hpp"
#include "tensor/tensor_util.hpp"
#include "tensor/tensor_write.hpp"
#include "autograd/rules/rules.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {

void check_mask_shape(std::string_view label, const ondrel::Tensor& mask, std::size_t d0,
                      std::span<const std::size_t> input_sizes) {
  const std::size_t k = mask.rank();
  if (k == 0)
    err::raise(err::not_implemented(std::string(label) +
                                    ": a 0-dim boolean mask is not implemented in torch._C shim -- upstream reaches an "
                                    "internal assertion on this input rather than defining it"));
  const std::vector<std::size_t>& ms = mask.dims();
  for (std::size_t i = 0; i < k; ++i) {
    bool faces = d0 + i < input_sizes.size();
    if (!faces || ms[i] != input_sizes[d0 + i])
      raise(PyExc_IndexError, "The shape of the mask " + tensor::dims_text(ms) + " at index " + std::to_string(i) +
                                  " does not match the shape of the indexed tensor " + tensor::dims_text(input_sizes) +
                                  " at index " + std::to_string(d0 + i));
  }
}

namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

// The items of the index list: tensors (as object copies) or None.
std::vector<std::optional<PyTensorBase>> index_items(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyRef v = required(op, args, kwargs, 1, "indices");
  if (PyUnicode_Check(v.get())) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  PyRef seq = PyRef::checked(PySequence_Fast(v.get(), "indices must be a sequence"));
  Py_ssize_t n = PySequence_Size(seq.get());
  if (n < 0) throw PyErrSet{};
  std::vector<std::optional<PyTensorBase>> out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::checked(PySequence_GetItem(seq.get(), i));
    if (item.get() == Py_None) {
      out.emplace_back(std::nullopt);
    } else if (!tensor::is_tensor(item.get())) {
      PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(item.get())));
      const char* s = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
      if (!s) PyErr_Clear();
      raise(PyExc_TypeError, std::string(op) + ": indices must be tensors or None, got " + (s ? s : ""));
    } else {
      out.emplace_back(tensor::borrow(item.get())->payload_copy());
    }
  }
  return out;
}

void too_many(std::size_t rank, std::size_t items) {
  if (items > rank)
    raise(PyExc_IndexError, "too many indices for tensor of dimension " + std::to_string(rank) + " (got " +
                                std::to_string(items) + ")");
}

[[noreturn]] void bad_index_dtype() {
  raise(PyExc_IndexError, "tensors used as indices must be long, int, byte or bool tensors");
}

bool is_mask_tag(Tag t) { return t == tag::kBool || t == tag::kUInt8; }
bool is_int_index_tag(Tag t) { return t == tag::kInt32 || t == tag::kInt64; }

// The offsets the indices choose, with upstream's refusal of shapes that do
// not broadcast. A value outside its dimension is refused by the caller
// (`refuse_outside`), which knows whether anything is selected at all:
// indices that select no element are not range checked.
ondrel::cpu::IndexOffsets chosen_offsets(std::string_view op, std::span<const ondrel::cpu::OffsetIndex> indices,
                                         std::span<const std::size_t> sizes, std::span<const int64_t> weights) {
  ondrel::cpu::IndexOffsets r = ew::ok(op, ondrel::cpu::index_offsets(indices, sizes, weights));
  if (r.unbroadcastable) {
    std::string shapes;
    for (std::size_t k = 0; k < r.unbroadcastable->size(); ++k)
      shapes += (k ? ", " : "") + tensor::dims_text((*r.unbroadcastable)[k]);
    raise(PyExc_IndexError, "shape mismatch: indexing tensors could not be broadcast together with shapes " + shapes);
  }
  return r;
}

void refuse_outside(const ondrel::cpu::IndexOffsets& r) {
  if (r.outside)
    raise(PyExc_IndexError, "index " + std::to_string(r.outside->value) + " is out of bounds for dimension " +
                                std::to_string(r.outside->dim) + " with size " + std::to_string(r.outside->size));
}

// Positions into a dimension of size 0 name no element, whatever else the
// selection holds.
constexpr const char* kEmptyDimension = "index is out of bounds for dimension with size 0";
void refuse_empty_dimension(const PyTensorBase& index, std::size_t d, std::span<const std::size_t> sizes) {
  if (d < sizes.size() && sizes[d] == 0 && index.tensor().elem_count() > 0)
    raise(PyExc_IndexError, kEmptyDimension);
}

std::size_t product(std::span<const std::size_t> sizes) {
  std::size_t n = 1;
  for (std::size_t s : sizes) n *= s;
  return n;
}

// The strides upstream gives an advanced-index result: the dimension order
// of the indexed tensor (its strides at the dimensions the result keeps),
// then that of the index tensors among the broadcast dimensions, row-major
// where neither decides. `at` is where the broadcast dimensions stand in the
// result, `kept` the input dimensions the result keeps, in result order.
strides::Dims index_result_strides(const Tensor& x, std::span<const ondrel::cpu::OffsetIndex> indices,
                                   std::span<const std::size_t> shape, std::size_t at, std::size_t nb,
                                   std::span<const std::size_t> kept) {
  const std::size_t rank = shape.size();
  std::vector<strides::Dims> operands;
  strides::Dims own(rank, 0);
  for (std::size_t i = 0, k = 0; i < rank; ++i)
    if (i < at || i >= at + nb) own[i] = x.layout().stride()[kept[k++]];
  operands.push_back(std::move(own));
  // Each index tensor is read as its own values placed into the result's
  // dimensions: its strides along the broadcast dimensions it spans, and
  // along the other dimensions of size 1 the strides a row-major reshape
  // gives it (its element count before the broadcast dimensions, 1 after).
  for (const auto& index : indices) {
    strides::Dims s(rank, 0);
    std::vector<std::size_t> dims{0}, st{1};
    if (!index.mask) {
      dims = index.index.dims();
      st = index.index.layout().stride();
    } else {
      dims[0] = nb > 0 ? shape[at + nb - 1] : 0;
    }
    std::size_t count = 1;
    for (std::size_t n : dims) count *= std::max<std::size_t>(n, 1);
    for (std::size_t j = 0; j < dims.size() && j < nb; ++j) {
      const std::size_t i = at + nb - dims.size() + j;
      if (dims[j] == shape[i]) s[i] = st[j];
    }
    for (std::size_t i = 0; i < rank; ++i)
      if ((i < at || i >= at + nb) && shape[i] == 1) s[i] = i < at ? count : 1;
    operands.push_back(std::move(s));
  }
  const strides::Dims sizes(shape.begin(), shape.end());
  return strides::elementwise_stride(sizes, operands, false);
}

// `t` (row-major) copied into the strides `wanted` (dense in some order).
Tensor laid_out(std::string_view op, const Tensor& t, const strides::Dims& wanted) {
  const std::size_t rank = t.rank();
  Tensor r = t;
  if (rank >= 2 && wanted != strides::contiguous(strides::Dims(t.dims().begin(), t.dims().end()))) {
    std::vector<std::size_t> order(rank);
    for (std::size_t i = 0; i < rank; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return wanted[a] > wanted[b]; });
    Tensor packed = contiguous_of(op, ew::ok(op, t.permute(order)));
    std::vector<std::size_t> back(rank);
    for (std::size_t i = 0; i < rank; ++i) back[order[i]] = i;
    r = ew::ok(op, packed.permute(back));
  }
  // Dense in that order already: the strides of dimensions of size 1 (and
  // of a tensor without elements) are set to the wanted ones.
  const std::vector<std::size_t> st(wanted.begin(), wanted.end());
  if (r.layout().stride() != st) r = ew::ok(op, r.as_strided(t.dims(), st, r.layout().start_offset()));
  return r;
}

// x[mask] with one mask over the leading dimensions: the rows are the flat
// positions of the true elements, gathered at once.
std::optional<Tensor> leading_mask_rows(std::string_view op, const Tensor& x, const Tensor& mask) {
  const std::size_t k = mask.rank();
  if (k == 0 || k > x.rank()) return std::nullopt;
  for (std::size_t i = 0; i < k; ++i)
    if (mask.dims()[i] != x.dims()[i]) return std::nullopt;
  Tensor flat = ew::ok(op, ew::ok(op, contiguous_of(op, mask).flatten_all()).to_dtype(ondrel::DType::U8));
  ondrel::HostVec<int64_t> rows = ew::ok(op, ondrel::cpu::mask_nonzero_positions(flat));
  const std::size_t n = rows.size(), P = flat.elem_count();
  std::vector<std::size_t> rest(x.dims().begin() + static_cast<std::ptrdiff_t>(k), x.dims().end());
  std::size_t Q = 1;
  for (std::size_t s : rest) Q *= s;
  Tensor table = ew::ok(op, contiguous_of(op, x).reshape(ondrel::Shape({P, Q})));
  Tensor ids = ew::ok(op, Tensor::from_vec_impl(std::move(rows), ondrel::Shape({n}), x.device(), false));
  std::vector<std::size_t> shape{n};
  shape.insert(shape.end(), rest.begin(), rest.end());
  return ew::ok(op, ew::ok(op, table.index_select(ids, 0)).reshape(ondrel::Shape(shape)));
}

PyRef index_tensor(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::vector<std::optional<PyTensorBase>> items = index_items(op, args, kwargs);
  const Tensor& x = self.tensor();
  const std::size_t r = x.rank();
  too_many(r, items.size());
  if (items.size() == 1 && items[0] && is_mask_tag(tag_of(*items[0])) && x.is_contiguous())
    if (auto picked = leading_mask_rows(op, x, items[0]->tensor())) return finish(std::move(*picked), tag_of(self));
  std::vector<ondrel::cpu::OffsetIndex> indices;
  std::vector<std::size_t> dims_of;  // the input dimension of each index, masks expanded
  std::size_t d = 0;
  for (const auto& item : items) {
    if (!item) {
      ++d;
      continue;
    }
    Tag t = tag_of(*item);
    if (is_int_index_tag(t)) {
      indices.push_back({item->tensor(), d, false});
      dims_of.push_back(d);
      ++d;
    } else if (is_mask_tag(t)) {
      const Tensor& m = item->tensor();
      check_mask_shape(op, m, d, x.dims());
      indices.push_back({m, d, true});
      for (std::size_t j = 0; j < m.rank(); ++j) dims_of.push_back(d + j);
      d += m.rank();
    } else {
      bad_index_dtype();
    }
  }
  if (dims_of.empty()) return finish(x, tag_of(self));
  for (std::size_t dim : dims_of)
    if (dim >= r) raise(PyExc_IndexError, "too many indices for tensor of dimension " + std::to_string(r));
  // Each index's weight: the row-major stride of its dimension among the
  // indexed ones.
  std::vector<int64_t> weights(r, 0);
  int64_t w = 1;
  for (std::size_t k = dims_of.size(); k-- > 0;) {
    weights[dims_of[k]] = w;
    w *= static_cast<int64_t>(x.dims()[dims_of[k]]);
  }
  ondrel::cpu::IndexOffsets chosen = chosen_offsets(op, indices, x.dims(), weights);
  const std::vector<std::size_t>& B = chosen.shape;
  const std::size_t nb = B.size();
  if (product(B) != 0)
    for (const auto& index : indices)
      if (!index.mask && x.dims()[index.dim] == 0)
        raise(PyExc_IndexError, kEmptyDimension);
  // Gather whole rows of the input permuted to (indexed dims, rest dims).
  std::vector<std::size_t> perm, rest, kept;
  std::vector<bool> indexed(r, false);
  std::size_t P = 1, Q = 1;
  for (std::size_t dim : dims_of) {
    perm.push_back(dim);
    indexed[dim] = true;
    P *= x.dims()[dim];
  }
  for (std::size_t k = 0; k < r; ++k)
    if (!indexed[k]) {
      perm.push_back(k);
      rest.push_back(x.dims()[k]);
      kept.push_back(k);
      Q *= x.dims()[k];
    }
  bool adjacent = true;
  for (std::size_t k = 1; k < dims_of.size(); ++k) adjacent = adjacent && dims_of[k] == dims_of[k - 1] + 1;
  // The broadcast dimensions stand where the indexed ones stood when those
  // are adjacent, else in front.
  const std::size_t at = adjacent ? dims_of[0] : 0;
  std::vector<std::size_t> shape(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(at));
  shape.insert(shape.end(), B.begin(), B.end());
  shape.insert(shape.end(), rest.begin() + static_cast<std::ptrdiff_t>(at), rest.end());
  const strides::Dims wanted = index_result_strides(x, indices, shape, at, nb, kept);
  if (product(shape) == 0) {
    // Nothing is selected: no index value is read, none is range checked.
    Tensor empty = ew::ok(op, Tensor::zeros_impl(ondrel::Shape(shape), x.dtype(), x.device(), false));
    return finish(laid_out(op, empty, wanted), tag_of(self));
  }
  refuse_outside(chosen);
  const std::size_t N = chosen.offsets.size();
  Tensor permuted = contiguous_of(op, ew::ok(op, x.permute(perm)));
  Tensor table = ew::ok(op, permuted.reshape(ondrel::Shape({P, Q})));
  Tensor ids = ew::ok(op, Tensor::from_vec_impl(std::move(chosen.offsets), ondrel::Shape({N}), x.device(), false));
  Tensor picked = ew::ok(op, table.index_select(ids, 0));
  std::vector<std::size_t> gathered = B;
  gathered.insert(gathered.end(), rest.begin(), rest.end());
  Tensor result = ew::ok(op, picked.reshape(ondrel::Shape(gathered)));
  if (at > 0) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < at; ++i) order.push_back(nb + i);
    for (std::size_t i = 0; i < nb; ++i) order.push_back(i);
    for (std::size_t i = nb + at; i < nb + rest.size(); ++i) order.push_back(i);
    result = contiguous_of(op, ew::ok(op, result.permute(order)));
  }
  result = laid_out(op, result, wanted);
  return finish(std::move(result), tag_of(self));
}

// Whether index_put_ writes the receiver in place: both on the CPU in one
// element type, the receiver open to writes with no element reached twice by
// its view, the values in another storage. Otherwise the engine writes a
// row-major host copy of the receiver, which goes back through its view.
bool writes_in_place(const Tensor& x, const Tensor& v) {
  return x.device().is_cpu() && v.device().is_cpu() && v.dtype() == x.dtype() && !x.same_storage(v) &&
         !tensor::has_internal_overlap(x.layout()) && !tensor::writes_barred(x);
}

// The one element of a real tensor as a double.
double one_double(std::string_view op, const Tensor& t) {
  const Tensor one = ew::ok(op, ew::ok(op, t.reshape(ondrel::Shape({1}))).to_dtype(ondrel::DType::F64));
  ondrel::Result<std::vector<double>> read = one.to_vec1<double>();
  if (!read.ok()) err::raise(err::ondrel_err(op, std::move(read).error()));
  return read.value()[0];
}

// The one value of `values` as a zero-dimensional tensor of dtype `own`,
// converted as masked_fill_ converts its number: a complex one stores its
// real part (a non-zero imaginary part fits only a bool receiver). A value
// that requires grad is read the same way; the tape gives it the gradient of
// the filled positions, in its own dtype.
Tensor fill_value(std::string_view op, const PyTensorBase& values, Tag own) {
  const Tag given = tag_of(values);
  if (is_complex(own))
    err::raise(err::not_implemented(std::string(op) + ": a mask fill of a complex receiver by a value of another "
                                                      "dtype is not implemented in torch._C shim"));
  const ondrel::DType storage = storage_type(op, own);
  if (is_float_kind(given) || is_complex(given)) {
    double v;
    ondrel::Device device = ondrel::Device::cpu();
    if (is_complex(given)) {
      auto [re, im] = values.complex_parts(op);
      device = re.device();
      PyRef number = PyRef::checked(PyComplex_FromDoubles(one_double(op, re), one_double(op, im)));
      checked_convert(number.get(), false, own, false);
      v = complex_fill_real(number.get());
    } else {
      device = values.tensor().device();
      v = one_double(op, values.tensor());
    }
    if (own == tag::kBool) return ew::ok(op, host_full(int64_t{v != 0.0 ? 1 : 0}, storage, std::nullopt, device));
    if (!double_fits(v, own)) conversion_overflow(own);
    if (is_float_kind(own)) return ew::ok(op, host_full(v, storage, std::nullopt, device));
    return ew::ok(op, host_full(static_cast<int64_t>(v), storage, std::nullopt, device));
  }
  const ondrel::Device device = values.tensor().device();
  const Tensor one = ew::ok(op, values.tensor().reshape(ondrel::Shape({1})));
  ondrel::Result<std::vector<int64_t>> read = ew::ok(op, one.to_dtype(ondrel::DType::I64)).to_vec1<int64_t>();
  if (!read.ok()) err::raise(err::ondrel_err(op, std::move(read).error()));
  const int64_t v = read.value()[0];
  if (own == tag::kBool) return ew::ok(op, host_full(int64_t{v != 0 ? 1 : 0}, storage, std::nullopt, device));
  if (!int_fits(v, own)) conversion_overflow(own);
  return ew::ok(op, host_full(v, storage, std::nullopt, device));
}

PyRef index_put_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  std::vector<std::optional<PyTensorBase>> items = index_items(op, args, kwargs);
  PyTensorBase values = tensor_arg(op, args, kwargs, 2, "values");
  bool accumulate = bool_arg(op, args, kwargs, 3, "accumulate").value_or(false);
  Tensor x = tensor::borrow(receiver.get())->tensor();
  Tag own = tag_of(*tensor::borrow(receiver.get()));
  const std::vector<std::size_t> sizes = x.dims();
  const std::size_t r = sizes.size();
  too_many(r, items.size());
  // A CPU receiver of a type the engine serves is updated in place through
  // its own strides; anything else is updated on a host copy (contiguous
  // offsets) and written back.
  // A complex value is a pair of real planes: it is read by its real one
  // until it is stored as a fill value (or refused for its dtype).
  const Tensor& value_plane = is_complex(tag_of(values)) ? values.complex_parts(op).first : values.tensor();
  const bool in_place = writes_in_place(x, value_plane);
  const std::vector<std::size_t> xstr = in_place ? x.layout().stride() : contiguous_strides(sizes);
  std::optional<std::size_t> p;
  std::size_t c = 0;
  std::vector<std::size_t> S;
  ondrel::HostVec<int64_t> offsets;
  std::optional<ondrel::cpu::IndexOutside> outside;
  const std::vector<int64_t> weights(xstr.begin(), xstr.end());
  // Every index is checked (its dtype, its dimensions, a mask's shape)
  // before the refusals of the call as a whole and the value's dtype.
  std::optional<ondrel::cpu::OffsetIndex> chosen_index;
  std::size_t tensors = 0;
  std::size_t d = 0;
  for (const auto& item : items) {
    if (!item) {
      ++d;
      continue;
    }
    Tag t = tag_of(*item);
    ondrel::cpu::OffsetIndex index{item->tensor(), d, false};
    std::size_t width = 1;
    if (is_int_index_tag(t)) {
      if (d >= r) raise(PyExc_IndexError, "too many indices for tensor of dimension " + std::to_string(r));
      refuse_empty_dimension(*item, d, sizes);
    } else if (is_mask_tag(t)) {
      check_mask_shape(op, index.index, d, sizes);
      index.mask = true;
      width = index.index.rank();
    } else {
      bad_index_dtype();
    }
    if (tensors++ == 0) {
      chosen_index = index;
      p = d;
      c = width;
    }
    d += width;
  }
  if (tensors > 1)
    err::raise(err::not_implemented(std::string(op) + ": more than one index tensor is not implemented in torch._C shim"));
  // Upstream fills through masked_fill_ where one mask is the only tensor of
  // the index list (the other items None) and one value is written without
  // accumulating: a byte mask is refused there, and a wide unsigned receiver
  // by that kernel's name, as by index_put's anywhere else.
  const auto given = [](const std::optional<PyTensorBase>& item) { return item.has_value(); };
  const auto lone = std::find_if(items.begin(), items.end(), given);
  const bool filled = std::count_if(items.begin(), items.end(), given) == 1 && is_mask_tag(tag_of(**lone)) &&
                      value_plane.elem_count() == 1 && !accumulate;
  if (filled && tag_of(**lone) == tag::kUInt8)
    raise(PyExc_RuntimeError, "masked_fill_ only supports boolean masks, but got mask with dtype unsigned char");
  if (filled || tag_of(values) == own) ew::refuse_wide_unsigned(filled ? "masked_fill" : "index_put", own);
  // On masked_fill_'s road the one value is read as a number and stored in
  // the receiver's dtype, whatever its own: truncated into an integral one,
  // refused where the receiver cannot hold it, as a fill value is.
  std::optional<Tensor> stored;
  if (filled && tag_of(values) != own) stored = fill_value(op, values, own);
  if (!stored && tag_of(values) != own)
    raise(PyExc_RuntimeError, std::string("Index put requires the source and destination dtypes match, got ") +
                                  scalar_type_name(own) + " for the destination and " +
                                  scalar_type_name(tag_of(values)) + " for the source.");
  if (chosen_index) {
    ondrel::cpu::IndexOffsets chosen = chosen_offsets(op, {&*chosen_index, 1}, sizes, weights);
    outside = std::move(chosen.outside);
    offsets = std::move(chosen.offsets);
    S = std::move(chosen.shape);
  }
  if (!p)
    err::raise(err::not_implemented(std::string(op) + ": an all-None index list is not implemented in torch._C shim"));
  // Target shape: sizes before p, the index shape, sizes after the covered dims.
  std::vector<std::size_t> T(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(*p));
  T.insert(T.end(), S.begin(), S.end());
  T.insert(T.end(), sizes.begin() + static_cast<std::ptrdiff_t>(*p + c), sizes.end());
  const Tensor& vt = stored ? *stored : values.tensor();
  const std::vector<std::size_t>& V = vt.dims();
  bool fits = V.size() <= T.size();
  for (std::size_t i = 0; fits && i < V.size(); ++i) {
    std::size_t t = T[T.size() - V.size() + i];
    fits = V[i] == t || V[i] == 1;
  }
  if (!fits)
    raise(PyExc_RuntimeError, "shape mismatch: value tensor of shape " + tensor::dims_text(V) +
                                  " cannot be broadcast to indexing result of shape " + tensor::dims_text(T));
  const std::size_t total = product(T);
  if (total == 0) return receiver;
  refuse_outside({.outside = outside});
  // Strides of the walk over T.
  const std::size_t n = T.size();
  std::vector<std::size_t> rstr(n, 0), istr(n, 0);
  std::vector<std::size_t> own_s = contiguous_strides(S);
  for (std::size_t i = 0; i < n; ++i) {
    if (i < *p) rstr[i] = xstr[i];
    else if (i < *p + S.size()) istr[i] = own_s[i - *p];
    else rstr[i] = xstr[i - S.size() + c];
  }
  ondrel::cpu::IndexPutWalk walk{T, rstr, istr, std::vector<std::size_t>(n, 0), {}};
  const Tensor src = in_place ? vt : ew::ok(op, vt.to_device(ondrel::Device::cpu()));
  const std::vector<std::size_t>& vs = src.layout().stride();
  for (std::size_t i = 0; i < V.size(); ++i)
    if (V[i] != 1) walk.src_stride[n - V.size() + i] = vs[i];
  // One element chosen by a 0-dim index: a walk of one position.
  if (n == 0) walk = {{1}, {0}, {0}, {0}, {}};
  walk.offsets.assign(offsets.begin(), offsets.end());
  const Tensor dst = in_place ? x : ew::ok(op, ew::ok(op, x.to_device(ondrel::Device::cpu())).compact_copy());
  ondrel::Status st = ondrel::cpu::index_put_tensors(dst, src, walk, accumulate, own == tag::kBool);
  if (!st.ok()) err::raise(err::ondrel_err(op, std::move(st).error()));
  if (in_place) return receiver;
  Tensor result = dst;
  if (tensor::has_internal_overlap(x.layout())) {
    // The written positions in walk order, for the elements sharing memory.
    std::vector<std::size_t> at(n, 0), written;
    written.reserve(total);
    for (std::size_t step = 0; step < total; ++step) {
      std::size_t io = 0, ro = 0;
      for (std::size_t i = 0; i < n; ++i) {
        io += at[i] * istr[i];
        ro += at[i] * rstr[i];
      }
      written.push_back(static_cast<std::size_t>(offsets[io]) + ro);
      for (std::size_t i = n; i-- > 0;) {
        if (++at[i] < T[i]) break;
        at[i] = 0;
      }
    }
    result = ew::ok(op, ondrel::cpu::share_overlapping_writes(result, x.layout(), written));
  }
  if (!x.device().is_cpu()) result = ew::ok(op, result.to_device(x.device()));
  write_back(op, receiver.get(), tagged(std::move(result), own));
  return receiver;
}

}  // namespace

std::span<const OpRow> advanced_index_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.index.Tensor", .fn = index_tensor, .readback = HostReadback::Refused, .capture = CaptureRefusal::MaskIndexed, .rule = autograd::index_rule, .reads = autograd::Reads::Nothing, .meta_kernel = meta::kernel::index_tensor},
      {.key = "aten.index_put_.default", .fn = index_put_inplace, .readback = HostReadback::Refused, .overlapping_write = true, .rule = autograd::index_put_rule, .reads = autograd::Reads::Nothing},
  };
  return kRows;
}

}  // namespace torch_c::aten
