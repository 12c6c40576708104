// The TensorBase members that connect tensors with storage objects:
// `untyped_storage()` hands out a snapshot of the tensor's whole engine
// storage, and `set_` rebuilds a tensor from a storage (viewing the bytes a
// reader filled it with, copying any other storage's addressed elements),
// adopts another tensor, or empties the receiver.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "aten/dispatch/hooks.hpp"
#include "python/err.hpp"
#include "objects/storage.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tensor_internal.hpp"
#include "tensor/tensor_util.hpp"

namespace torch_c::tensor {
namespace {

constexpr const char* kSetLabel = "TensorBase.set_";
constexpr const char* kStorageLabel = "TensorBase.untyped_storage";

template <class T>
std::string list_text(const std::vector<T>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// Upstream's scalar-type display names, used by the tensor form's dtype refusal.
std::string display_name(TorchDType t) {
  switch (t.code()) {
    case TorchDType::Float32: return "float";
    case TorchDType::Float64: return "double";
    case TorchDType::Float16: return "c10::Half";
    case TorchDType::BFloat16: return "c10::BFloat16";
    case TorchDType::UInt8: return "unsigned char";
    case TorchDType::Int8: return "signed char";
    case TorchDType::Int16: return "short";
    case TorchDType::Int32: return "int";
    case TorchDType::Int64: return "long long";
    case TorchDType::Bool: return "bool";
    default: return std::string(t.name());
  }
}

// An optional sequence of integers (None and absent are the same); a string is refused.
template <class T>
std::optional<std::vector<T>> int_list(PyObject* o, const char* argname) {
  if (!o || o == Py_None) return std::nullopt;
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o))
    raise(PyExc_TypeError, std::string("set_(): argument '") + argname + "' must be a sequence of ints, not " +
                               type_name(o));
  PyRef seq = PyRef::checked(PySequence_Tuple(o));
  std::vector<T> out;
  for (Py_ssize_t i = 0; i < PyTuple_Size(seq.get()); ++i) {
    const int64_t v = read_i64(PyTuple_GetItem(seq.get(), i), "set_", argname);
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0)
        raise(PyExc_ValueError, std::string("set_(): argument '") + argname + "' must hold non-negative integers");
    }
    out.push_back(static_cast<T>(v));
  }
  return out;
}

std::vector<int64_t> contiguous_stride_signed(const std::vector<std::size_t>& size) {
  std::vector<int64_t> s(size.size());
  int64_t acc = 1;
  for (std::size_t i = size.size(); i-- > 0;) {
    s[i] = acc;
    acc *= static_cast<int64_t>(size[i]);
  }
  return s;
}

void check_rank(const std::vector<std::size_t>& size, const std::vector<int64_t>& stride) {
  if (size.size() != stride.size())
    raise(PyExc_RuntimeError, std::string(kSetLabel) + ": size " + list_text(size) + " has " +
                                  std::to_string(size.size()) + " dimensions but stride " + list_text(stride) +
                                  " has " + std::to_string(stride.size()));
}

// Whether every element of the view (no dimension of size 0) lies among the first `count` elements.
bool within(std::size_t offset, const std::vector<std::size_t>& size, const Dims& stride, std::size_t count) {
  uint64_t last = offset, step = 0;
  for (std::size_t i = 0; i < size.size(); ++i)
    if (__builtin_mul_overflow(uint64_t(size[i] - 1), uint64_t(stride[i]), &step) ||
        __builtin_add_overflow(last, step, &last))
      return false;
  return last < count;
}

// The meta form: the receiver becomes a meta view of the meta storage.
void set_meta(PyObject* self, PyObject* source, std::size_t offset, const std::vector<std::size_t>& size,
              std::optional<std::vector<int64_t>> given_stride, TorchDType tag) {
  std::vector<int64_t> stride = given_stride ? *given_stride : contiguous_stride_signed(size);
  check_rank(size, stride);
  for (int64_t s : stride)
    if (s < 0)
      err::raise(err::not_implemented(std::string(kSetLabel) + "(meta storage, size=" + list_text(size) +
                                      ", stride=" + list_text(stride) +
                                      "): negative stride. Refused rather than guessed at -- upstream reads it back "
                                      "as a different stride."));
  Dims ustride(stride.begin(), stride.end());
  uint64_t extent = 0;
  bool empty = false;
  for (std::size_t d : size) empty = empty || d == 0;
  if (!empty) {
    uint64_t last = offset;
    for (std::size_t i = 0; i < size.size(); ++i) last += ustride[i] * (size[i] - 1);
    extent = element_size(tag) * (last + 1);
  }
  std::shared_ptr<MetaStorage> cell = storage::meta_cell(source);
  if (!cell)
    err::raise(err::not_implemented(std::string(kSetLabel) + ": a meta storage handle without a size cell (storage)"));
  if (cell->nbytes < extent) cell->nbytes = extent;
  PyTensorBase fresh = PyTensorBase::meta_over(Dims(size), std::move(ustride), std::move(cell), offset,
                                               storage::identity_of(source), tag);
  borrow_mut(self)->replace_with(std::move(fresh));
}

// The untyped storage a storage form names: the storage itself or a typed
// storage's untyped one, which must be of the receiver's dtype.
PyRef source_storage(PyObject* source, TorchDType mine) {
  if (storage::is_storage(source)) return PyRef::borrow(source);
  PyRef dt = PyRef::steal(PyObject_GetAttrString(source, "dtype"));
  if (!dt) PyErr_Clear();
  if (dt && dtype::PyDtype::check(dt.get()) && dtype::PyDtype::code(dt.get()) != mine)
    raise(PyExc_RuntimeError, "Expected a Storage of type " + display_name(mine) +
                                  " or an UntypedStorage, but got type " +
                                  std::string(dtype::PyDtype::code(dt.get()).cpp_name()) +
                                  " for argument 1 'storage'");
  PyRef attr = PyRef::steal(PyObject_GetAttrString(source, "_untyped_storage"));
  if (attr && storage::is_storage(attr.get())) return attr;
  if (!attr) PyErr_Clear();
  std::string name = type_name(attr ? attr.get() : source);
  err::raise(err::not_implemented(std::string(kSetLabel) + ": expected a torch.UntypedStorage or a tensor, got " +
                                  (name.empty() ? "?" : name)));
}

// The storage form: copies the addressed elements into a fresh CPU tensor.
void set_storage(PyObject* self, PyObject* examined, std::size_t offset, std::optional<std::vector<std::size_t>> size,
                 std::optional<std::vector<int64_t>> given_stride) {
  if (!size)
    err::raise(err::not_implemented(std::string(kSetLabel) +
                                    "(storage) without an explicit size is not implemented -- it would mean adopting "
                                    "the storage's whole extent, which is the aliasing behaviour this shim does not "
                                    "have"));
  const TorchDType tag = borrow(self)->dtype();
  const std::size_t width = element_size(tag);
  std::size_t n = 1;
  bool overflow = false;
  bool empty = false;
  for (std::size_t d : *size) {
    overflow = overflow || __builtin_mul_overflow(n, d, &n);
    empty = empty || d == 0;
  }
  if (empty) n = 0;
  if (overflow && !empty)
    raise(PyExc_RuntimeError, std::string(kSetLabel) + ": size " + list_text(*size) +
                                  " has more elements than can be addressed");
  if (storage::is_meta(examined) && borrow(self)->as_meta())
    return set_meta(self, examined, offset, *size, std::move(given_stride), tag);
  if (n != 0 && !storage::is_filled(examined))
    err::raise(err::not_implemented(
        std::string(kSetLabel) +
        ": the storage has never been filled. This shim's set_ copies out of the storage instead of aliasing it, so "
        "a tensor built from an empty storage would be silently zero. The caller must deliver the bytes before set_, "
        "not after (see storage and docs/models/CKPT.md §4)."));
  std::vector<int64_t> stride = given_stride ? *given_stride : contiguous_stride_signed(*size);
  check_rank(*size, stride);
  for (int64_t s : stride)
    if (s < 0)
      err::raise(err::not_implemented(std::string(kSetLabel) + ": negative stride in " + list_text(stride) +
                                      ". torch itself does not produce these, so this is refused rather than guessed "
                                      "at."));
  Dims ustride(stride.begin(), stride.end());
  std::span<const uint8_t> bytes = n == 0 && !storage::is_filled(examined) ? std::span<const uint8_t>()
                                                                           : storage::bytes(examined);
  const std::size_t count = bytes.size() / width;
  if (n == 0 && bytes.size() % width != 0) {
    // An empty tensor over a storage that is no whole number of its elements stands alone. Any other empty
    // tensor keeps its offset in the storage, even one past the storage's end, as upstream's does.
    PyTensorBase fresh = from_le_bytes(kSetLabel, {}, *size, tag);
    borrow_mut(self)->replace_with(std::move(fresh));
    return;
  }
  if (n != 0 && (!within(offset, *size, ustride, count) || bytes.size() % width != 0)) {
    // Raises at the first element past the end (or copies, for a storage that is no whole number of elements).
    std::vector<uint8_t> gathered = gather_strided(kSetLabel, bytes, offset, *size, ustride, width, n);
    borrow_mut(self)->replace_with(from_le_bytes(kSetLabel, gathered, *size, tag));
    return;
  }
  // Every tensor set_ from this storage views one flat tensor of its bytes, so views saved together stay one
  // storage after loading (or deep copying), as upstream's do; a tensor of another dtype than the flat one's
  // views the same bytes as its own elements.
  const PyTensorBase* flat = storage::flat_tensor(examined);
  const std::optional<ondrel::DType> own_type = tag.storage_type();
  if (flat && flat->dtype() != tag) {
    const ondrel::Tensor& base = flat->tensor();
    const std::size_t base_bytes = base.storage_len() * ondrel::size_in_bytes(base.dtype());
    if (!own_type || flat->kind() != ReprKind::Dense || !base.device().is_cpu() || base_bytes != bytes.size()) {
      borrow_mut(self)->replace_with(from_le_bytes(kSetLabel, gather_strided(kSetLabel, bytes, offset, *size,
                                                                             ustride, width, n),
                                                   *size, tag));
      return;
    }
    auto view = base.view_bytes_as(*own_type, *size, ustride, offset);
    if (!view.ok()) err::raise(err::ondrel_err(kSetLabel, std::move(view).error()));
    borrow_mut(self)->replace_with(tag == TorchDType::Bool ? PyTensorBase::boolean(std::move(view).value())
                                                           : PyTensorBase::new_(std::move(view).value()));
    return;
  }
  if (!flat) {
    // A storage filled from a file lends its bytes to the flat tensor as they are; others are copied.
    std::optional<ondrel::Tensor> taken;
    if (tag != TorchDType::Bool && own_type) taken = storage::take_bytes(examined, *own_type);
    const std::size_t whole[] = {count};
    flat = &storage::keep_flat_tensor(examined, taken ? PyTensorBase::new_(std::move(*taken))
                                                      : from_le_bytes(kSetLabel, bytes, whole, tag));
  }
  ondrel::Tensor view = flat->tensor().share_storage(
      ondrel::Layout(ondrel::Shape::from_dims(*size), ustride, offset), ondrel::BackpropOp::none());
  borrow_mut(self)->replace_with(tag == TorchDType::Bool ? PyTensorBase::boolean(std::move(view))
                                                         : PyTensorBase::new_(std::move(view)));
}

// Upstream gives a tensor set_ under grad mode, where it or its source
// requires grad, a node whose backward refuses (a view of one the node that
// remakes it). The tape records no set_: the receiver would keep its old node
// and a backward would pass a gradient through values it no longer holds, so
// such a set_ is refused by name (under torch.no_grad() it runs).
void refuse_set_in_graph(PyObject* self, PyObject* source) {
  if (!records_grad()) return;
  auto wants_grad = [](PyObject* t) {
    PyRef flag = PyRef::steal(PyObject_GetAttrString(t, "requires_grad"));
    if (!flag) throw PyErrSet{};
    const int on = PyObject_IsTrue(flag.get());
    if (on < 0) throw PyErrSet{};
    return on == 1;
  };
  if (wants_grad(self) || (is_tensor(source) && wants_grad(source)))
    err::raise(err::not_implemented(
        "not implemented in torch._C shim: TensorBase.set_ of a tensor that requires grad, or from one, with grad "
        "mode on (upstream's node for it refuses in backward; the tape records none). Call it under "
        "torch.no_grad()."));
}

}  // namespace

PyObject* meth_set(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    aten::hooks::refuse_if_capturing(
        "set_ points a tensor at another storage inside the region; no operator records it, so a replay would read "
        "the capture-time contents of that storage");
    static const char* kw[] = {"source", "storage_offset", "size", "stride", nullptr};
    PyObject *source = Py_None, *off = nullptr, *sz = Py_None, *st = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOO:set_", const_cast<char**>(kw), &source, &off, &sz, &st))
      throw PyErrSet{};
    int64_t offset = off ? read_i64(off, "set_", "storage_offset") : 0;
    if (offset < 0) raise(PyExc_RuntimeError, "Tensor: invalid storage offset " + std::to_string(offset));
    auto size = int_list<std::size_t>(sz, "size");
    auto stride = int_list<int64_t>(st, "stride");
    PyRef examined = source == Py_None || is_tensor(source) ? PyRef() : source_storage(source, borrow(self)->dtype());
    // Every form replaces the receiver's data: an in-place write, refused on a
    // leaf that requires grad (or a view of one) as the other writes are.
    aten::hooks::check_receiver_write(self);
    refuse_set_in_graph(self, source);

    if (source == Py_None) {
      const TorchDType tag = borrow(self)->dtype();
      const ondrel::DType et = dtype::PyDtype::storage(tag, kSetLabel);
      auto z = ondrel::Tensor::zeros_impl(ondrel::Shape::from_dims(std::vector<std::size_t>{0}), et,
                                          ondrel::Device::cpu(), false);
      if (!z.ok()) err::raise(err::ondrel_err(kSetLabel, std::move(z).error()));
      PyTensorBase fresh = tag == TorchDType::Bool ? PyTensorBase::boolean(std::move(z).value())
                                                   : PyTensorBase::new_(std::move(z).value());
      borrow_mut(self)->replace_with(std::move(fresh));
    } else if (is_tensor(source)) {
      PyTensorBase copy = borrow(source)->payload_copy();
      if (offset != 0 || size || stride)
        err::raise(err::not_implemented(std::string(kSetLabel) +
                                        "(tensor, storage_offset, size, stride) is "
                                        "aten.set_.source_Tensor_storage_offset, a distinct overload that re-lays-out "
                                        "the source rather than adopting it, and is not implemented in this shim"));
      const TorchDType mine = borrow(self)->dtype();
      if (copy.dtype() != mine)
        raise(PyExc_RuntimeError, "Could not set tensor of type " + display_name(copy.dtype()) +
                                      " to a tensor of type " + display_name(mine));
      borrow_mut(self)->replace_with(std::move(copy));
    } else {
      set_storage(self, examined.get(), static_cast<std::size_t>(offset), std::move(size), std::move(stride));
    }
    return PyRef::borrow(self);
  });
}

namespace {

// The whole engine storage, each element as its little-endian bytes, in one bytes object.
PyRef storage_bytes(const ondrel::CpuStorage& cpu, TorchDType tag) {
  return std::visit(
      [&](const auto& vec) -> PyRef {
        using V = std::decay_t<decltype(vec)>;
        if constexpr (requires { typename V::value_type; }) {
          using T = typename V::value_type;
          if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, int16_t> ||
                        std::is_same_v<T, int8_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> ||
                        std::is_same_v<T, ondrel::bf16> || std::is_same_v<T, ondrel::f16> ||
                        std::is_same_v<T, float> || std::is_same_v<T, double>) {
            auto [bytes, out] = new_bytes(vec.size() * sizeof(T));
            if (!vec.empty()) std::memcpy(out, vec.data(), vec.size() * sizeof(T));
            return std::move(bytes);
          }
        }
        err::raise(err::not_implemented(
            std::string(kStorageLabel) + ": torch._C shim cannot read the raw bytes of a torch." +
            std::string(tag.name()) +
            " tensor's ondrel storage -- tensor::storage_snapshot names the storage kinds it can read, and this is "
            "not one of them"));
      },
      cpu.variant());
}

}  // namespace

StorageAddress storage_address(const ondrel::Storage& s, std::size_t fallback_width) {
  if (const ondrel::CpuStorage* cpu = s.as_cpu())
    return std::visit(
        [&](const auto& v) -> StorageAddress {
          if constexpr (requires { v.bytes; })
            return {reinterpret_cast<uintptr_t>(v.bytes.data()), 1};
          else
            return {reinterpret_cast<uintptr_t>(v.data()), sizeof(typename std::decay_t<decltype(v)>::value_type)};
        },
        cpu->variant());
  return {reinterpret_cast<uintptr_t>(&s), fallback_width};
}

PyObject* meth_untyped_storage(PyObject* self, PyObject*) {
  return guarded([&] {
    SharedBorrow b = borrow(self);
    if (const MetaRepr* m = b->as_meta()) return storage::meta(m->storage, m->storage_id);
    const ondrel::Tensor& t = b->tensor();
    device::PyDevice dev = b->device_label();
    if (dev.type != "cpu")
      err::raise(err::not_implemented(std::string(kStorageLabel) +
                                      ": reading a tensor's storage is implemented for the CPU backend only in "
                                      "torch._C shim; this tensor is on " + dev.str()));
    PyRef data;
    uintptr_t origin;
    uintptr_t empty_origin;
    {
      ondrel::StorageReadGuard g = t.storage();
      const ondrel::CpuStorage* cpu = g->as_cpu();
      if (!cpu)
        err::raise(err::not_implemented(std::string(kStorageLabel) +
                                        ": torch._C shim can read the storage of a CPU tensor only"));
      data = storage_bytes(*cpu, b->dtype());
      origin = storage_address(*g, 1).base;
      // An empty storage has no address: the engine storage itself names it,
      // the same for all its views (torch.save writes one record for them).
      empty_origin = reinterpret_cast<uintptr_t>(&*g);
    }
    const std::size_t width = element_size(b->dtype());
    const std::size_t nbytes = static_cast<std::size_t>(PyBytes_Size(data.get()));
    if (nbytes % width != 0)
      raise(PyExc_RuntimeError, std::string(kStorageLabel) + ": torch._C shim internal error -- " +
                                    std::to_string(nbytes) + " storage bytes is not a whole number of torch." +
                                    std::string(b->dtype().name()) + " elements (" + std::to_string(width) +
                                    " bytes each)");
    PyRef snap = storage::snapshot(std::move(data), origin, empty_origin);
    // A tensor set_ onto this storage views the tensor's own engine storage
    // (its flat tensor is that storage, whole), so a write through either
    // shows in the other, as upstream's storage sharing has it.
    const TorchDType tag = b->dtype();
    const std::optional<ondrel::DType> own_type = tag.storage_type();
    if (b->kind() == ReprKind::Dense && (tag == TorchDType::Bool || (own_type && *own_type == t.dtype()))) {
      const std::size_t whole[] = {t.storage_len()};
      ondrel::Tensor flat = t.share_storage(ondrel::Layout(ondrel::Shape::from_dims(whole), {1}, 0),
                                            ondrel::BackpropOp::none());
      storage::keep_flat_tensor(snap.get(), tag == TorchDType::Bool ? PyTensorBase::boolean(std::move(flat))
                                                                   : PyTensorBase::new_(std::move(flat)));
    }
    return snap;
  });
}

std::vector<uint8_t> gather_strided(std::string_view label, std::span<const uint8_t> bytes, std::size_t offset,
                                    std::span<const std::size_t> size, std::span<const std::size_t> stride,
                                    std::size_t width, std::size_t count) {
  const uint64_t len = bytes.size();
  // The byte just past the element at `counter` (all of the view's last elements when null), or nothing on overflow.
  auto end_of = [&](const std::size_t* counter) -> std::optional<uint64_t> {
    uint64_t index = offset, end = 0, step = 0;
    for (std::size_t i = 0; i < size.size(); ++i) {
      const uint64_t at = counter ? counter[i] : (size[i] ? size[i] - 1 : 0);
      if (__builtin_mul_overflow(at, uint64_t(stride[i]), &step) || __builtin_add_overflow(index, step, &index))
        return std::nullopt;
    }
    if (__builtin_add_overflow(index, uint64_t(1), &end) || __builtin_mul_overflow(end, uint64_t(width), &end))
      return std::nullopt;
    return end;
  };
  auto out_of_bounds = [&](std::optional<uint64_t> end) {
    raise(PyExc_RuntimeError, std::string(label) + ": the view (offset " + std::to_string(offset) + ", size " +
                                  list_text(std::vector<std::size_t>(size.begin(), size.end())) + ", stride " +
                                  list_text(std::vector<std::size_t>(stride.begin(), stride.end())) +
                                  ") reaches byte " +
                                  (end ? std::to_string(*end) : std::string("more than 18446744073709551615")) +
                                  " of a storage holding " + std::to_string(len));
  };
  // The farthest element (strides are never negative here) is checked before anything is gathered: a view
  // past the end is refused before room is made for it, and before a walk that could repeat elements inside the
  // storage for a long time first.
  if (count) {
    const std::optional<uint64_t> last = end_of(nullptr);
    if (!last || *last > len) out_of_bounds(last);
  }
  std::vector<uint8_t> out;
  out.reserve(count * width);
  std::vector<std::size_t> counter(size.size(), 0);
  for (std::size_t k = 0; k < count; ++k) {
    const std::optional<uint64_t> at = end_of(counter.data());
    if (!at || *at > len) out_of_bounds(at);
    const uint64_t end = *at;
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(end - width),
               bytes.begin() + static_cast<std::ptrdiff_t>(end));
    for (std::size_t i = size.size(); i-- > 0;) {
      if (++counter[i] < size[i]) break;
      counter[i] = 0;
    }
  }
  return out;
}

}  // namespace torch_c::tensor
