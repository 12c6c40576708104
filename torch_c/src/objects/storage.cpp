/*
 * Implements the Python type torch._C.StorageBase, a range of bytes over a reference-counted
 * StorageBytes buffer. A new storage owns a buffer and counts as unfilled until a fill method,
 * copy_ or from_file delivers its bytes; slices share the parent's buffer at a shifted offset.
 * Snapshots carry a tensor's bytes together with the identity they came from, and meta storages
 * carry a size and an identity but no bytes; the writing methods use these marks to refuse. The
 * functions after the anonymous namespace are the C++ side, which makes snapshots and meta
 * storages and hands filled bytes over to tensors. register_module has to run first, because until
 * then there is no type to make or recognise a storage with.
 */
#include "objects/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "aten/dispatch/hooks.hpp"
#include "objects/device.hpp"
#include "objects/reader_window.hpp"
#include "objects/storage_bytes.hpp"
#include "python/err.hpp"
#include "python/gil.hpp"
#include "tensor/tensor_internal.hpp"

namespace torch_c::storage {
namespace {

// State of one storage object. Its bytes are [offset, offset + size) of `buffer`, and several
// payloads may hold the same buffer, which is how slices alias without copying.
struct Payload {
  bool meta = false;
  // Dereferenced without a null check throughout, so an assignment must always leave a real buffer
  // here; an empty storage holds one of zero bytes.
  std::shared_ptr<StorageBytes> buffer = std::make_shared<StorageBytes>(0);
  // Counted from the start of `buffer`, not from the parent slice.
  std::size_t offset = 0;
  std::size_t size = 0;
  // Set by snapshot() to the source's identity and by meta() to the storage id. Slices inherit it,
  // so they answer the same identity, and a nonzero value makes the writing methods refuse.
  uint64_t origin = 0;  // 0: absent
  // An empty snapshot's engine storage, which names it where no address does
  // (its views name the same one); 0: absent.
  uint64_t empty_origin = 0;
  // Set for meta storages only. The cell is shared, so a new nbytes written by another holder
  // shows in the next size query here.
  std::shared_ptr<tensor::MetaStorage> meta_size;
  // True once the storage's bytes were delivered in full. take_bytes lends nothing before that,
  // and a slice copies the flag as it stands when the slice is made.
  bool filled = false;
  // The bytes as one flat tensor, made by the first set_ that reads them and shared by the later ones.
  std::shared_ptr<tensor::PyTensorBase> flat;
};

// Python allocates this struct without running C++ constructors, so the Payload sits in an aligned
// byte array: tp_new constructs it in place and tp_dealloc destroys it. `live` tells whether it
// exists at the moment.
struct StorageObject {
  PyObject_HEAD
  uint8_t live;
  alignas(Payload) unsigned char payload[sizeof(Payload)];
};

// Holds its own reference, taken in register_module. Null before that, when is_storage answers
// false for everything.
PyTypeObject* g_type = nullptr;
// The class made_storage calls, set at most once through _set_storage_class. While it is null the
// base type is used.
PyObject* STORAGE_CLASS = nullptr;

// Does not check the type: `o` must already be known to be a storage, or the cast reads foreign
// memory. std::launder is needed because the Payload was created by placement new inside a byte
// array.
Payload& P(PyObject* o) {
  auto* so = reinterpret_cast<StorageObject*>(o);
  if (!so->live) raise(PyExc_RuntimeError, "StorageBase: the object was not initialised");
  return *std::launder(reinterpret_cast<Payload*>(so->payload));
}

// A meta storage keeps `size` at 0 and its true size in the shared cell, so a size that is shown
// to Python must come from here and not from the field.
uint64_t storage_size(const Payload& p) { return p.meta_size ? p.meta_size->nbytes : p.size; }

// Tries the recorded origins first, then the buffer's address. A buffer without an address is
// named by its StorageBytes object, so two separate empty buffers still differ. The offset is left
// out, so a slice sharing the parent's origin or buffer address names the same storage.
uintptr_t identity(const Payload& p) {
  if (p.origin) return p.origin;
  if (p.empty_origin) return p.empty_origin;
  const uintptr_t at = p.buffer->address();
  return at ? at : reinterpret_cast<uintptr_t>(p.buffer.get());
}

// The payload's bytes within its buffer (a view's part of them).
std::span<uint8_t> window(const Payload& p) {
  std::span<uint8_t> all = p.buffer->data();
  // Clamps to the buffer instead of trusting the payload: offset 6 and size 8 over a 10-byte
  // buffer give 4 bytes, and an offset at or past the end gives none. The result can therefore be
  // shorter than p.size.
  if (p.offset >= all.size()) return {};
  return all.subspan(p.offset, std::min(p.size, all.size() - p.offset));
}

// The window for a writer that writes all of it: a whole buffer is not zeroed first.
std::span<uint8_t> fill_window(const Payload& p) {
  // Only an exact cover of the buffer may skip the zeroing; with a part, the bytes around it
  // belong to other holders. The caller must then write every byte or deal with the rest itself,
  // as m_shim_fill_from does.
  if (p.offset == 0 && p.size == p.buffer->size()) return p.buffer->fill_target();
  return window(p);
}

// Counts the holders of the buffer, such as slices. It turns false again once they are gone, so a
// storage whose slices have all been collected can be filled after all.
bool shared(const Payload& p) { return p.buffer.use_count() > 1; }

PyError meta_refusal(const std::string& label, const Payload& p) {
  return err::not_implemented(
      "torch._C shim: " + label + " on a storage of a meta tensor. A meta storage here carries a size (" +
      std::to_string(storage_size(p)) +
      " bytes) and an identity and no bytes at all, which is what meta_utils.py's aliasing memo asks of it; it is "
      "not a buffer of zeros standing in for one. Refused rather than answered (docs/graph/EXPORT5.md §2, "
      "storage.rs)");
}

PyError snapshot_refusal(const std::string& label) {
  return err::not_implemented(
      "torch._C shim: " + label +
      " on a storage returned by TensorBase.untyped_storage(). That storage is a *snapshot* of the tensor's bytes, "
      "not a window onto them -- ondrel owns its buffer and cannot lend it out -- so a write here would be "
      "invisible to the tensor it came from. Refused rather than accepted silently: write to the tensor instead "
      "(docs/models/SAVE.md §3, storage.rs)");
}

PyError filled_refusal(const std::string& label) {
  return err::not_implemented("torch._C shim: " + label +
                              " -- this shim's storages are filled once, by the reader that delivers their bytes, and "
                              "are read-only afterwards (storage.rs)");
}

PyError write_refusal(const std::string& label, const Payload& p) {
  return p.origin ? snapshot_refusal(label) : filled_refusal(label);
}

// A new object of `cls` made by calling it with 0; must be a StorageBase.
PyRef new_of_class(PyObject* cls) {
  // Size 0 gives an object with an empty buffer of its own, which the caller then replaces. A
  // Python subclass can return anything from __new__, so the result is checked before P() may
  // touch it.
  PyRef zero = py_int(0);
  PyRef o = PyRef::checked(PyObject_CallFunctionObjArgs(cls, zero.get(), nullptr));
  if (!is_storage(o.get()))
    raise(PyExc_TypeError, "expected a StorageBase instance from " + tensor::type_name(cls) + "(0), got " +
                               tensor::type_name(o.get()));
  return o;
}

PyRef made_storage() {
  return new_of_class(STORAGE_CLASS ? STORAGE_CLASS : reinterpret_cast<PyObject*>(g_type));
}

// ---- type slots ----

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kw[] = {"size", "device", nullptr};
    // `size` is optional and may be positional; the `$` in the format makes `device` keyword-only.
    PyObject *size_obj = nullptr, *dev = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$O:StorageBase", const_cast<char**>(kw), &size_obj, &dev))
      throw PyErrSet{};
    std::size_t size = 0;
    if (size_obj) {
      if (!PyLong_Check(size_obj))
        raise(PyExc_TypeError, "StorageBase(): argument 'size' must be int, not " + tensor::type_name(size_obj));
      const int64_t v = int64_of(size_obj);
      // The message prints the value as an unsigned 64-bit number, so a size of -1 is reported as
      // 18446744073709551615.
      if (v < 0)
        raise(PyExc_RuntimeError,
              "[enforce fail at alloc_cpu.cpp:98] ((ptrdiff_t)nbytes) >= 0. alloc_cpu() seems to have been called "
              "with negative number: " + std::to_string(static_cast<unsigned long long>(v)));
      size = static_cast<std::size_t>(v);
    }
    // Compares the text of str(device), so a string and a device object are treated alike. The
    // match is exact: "cpu" passes and "cpu:0" is refused.
    if (dev != Py_None) {
      PyRef s = PyRef::checked(PyObject_Str(dev));
      std::string text = str_of(s.get());
      if (text != "cpu")
        err::raise(err::not_implemented("torch._C shim: UntypedStorage(device=\"" + text +
                                        "\") -- storages here are CPU byte buffers only"));
    }
    // Takes the allocator from the type actually being made, so a subclass gets its own instance
    // size. The memory arrives zeroed, hence `live` is 0 until it is set below.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyRef o = PyRef::checked(alloc(type, 0));
    auto* so = reinterpret_cast<StorageObject*>(o.get());
    // If this constructor throws, `live` is still 0 and tp_dealloc will not destroy a Payload that
    // was never built.
    Payload* p = new (so->payload) Payload();
    so->live = 1;
    // The payload is already live with an empty buffer, so when the allocation fails, releasing
    // `o` tears down a complete object. length_error is caught beside bad_alloc because a
    // container rejects an impossible size before it asks for memory.
    try {
      p->buffer = std::make_shared<StorageBytes>(size);
    } catch (const std::bad_alloc&) {
      err::raise(err::cpu_alloc_failure(size));
    } catch (const std::length_error&) {
      err::raise(err::cpu_alloc_failure(size));
    }
    p->size = size;
    return o;
  });
}

void tp_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto* so = reinterpret_cast<StorageObject*>(self);
  if (so->live) {
    // Cleared before the destructor runs, so code reached from it that comes back to this object
    // gets the error from P() instead of a half-destroyed payload.
    so->live = 0;
    std::launder(reinterpret_cast<Payload*>(so->payload))->~Payload();
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  // An instance of a heap type owns a reference to its type. It is dropped last, since freeing the
  // object may still need the type.
  Py_DECREF(tp);
}

// Example: storage[8:12] of a filled CPU storage prints "<torch._C.StorageBase 4 bytes on cpu,
// view at +8>". A slice that starts at 0 carries no view note.
PyObject* tp_repr(PyObject* self) {
  return guarded([&] {
    const Payload& p = P(self);
    std::string s = "<torch._C.StorageBase " + std::to_string(storage_size(p)) + " bytes on " +
                    (p.meta ? "meta" : "cpu");
    if (p.offset) s += ", view at +" + std::to_string(p.offset);
    if (!p.filled) s += ", unfilled";
    return py_str(s + ">");
  });
}

// A length slot reports failure as -1 with an exception set, so C++ exceptions are turned into
// Python ones here by hand.
Py_ssize_t mp_length(PyObject* self) {
  try {
    return static_cast<Py_ssize_t>(storage_size(P(self)));
  } catch (...) {
    set_python_error_from_current_exception();
    return -1;
  }
}

// A capture region records operator keys only: a storage's bytes read into
// Python or copied into another storage would be frozen into the trace.
void refuse_storage_read_in_capture() {
  aten::hooks::refuse_if_capturing(
      "a storage's bytes were read or copied inside the region (UntypedStorage indexing, copy_, bytes(), "
      "copy.deepcopy); no operator records it, so a replay would use the capture-time bytes");
}

// Serves storage[i], which returns one byte as an int, and storage[a:b], which returns a new
// object of the same class over the same buffer.
PyObject* mp_subscript(PyObject* self, PyObject* key) {
  return guarded([&]() -> PyRef {
    // Placed ahead of both branches, so slicing is refused in a capture region as well, although
    // it copies nothing by itself.
    refuse_storage_read_in_capture();
    const Payload& p = P(self);
    if (p.meta) err::raise(err::not_implemented("Not available for 'meta' device type"));
    if (PySlice_Check(key)) {
      // The step is examined before PySlice_Unpack, which has its own error for a step of 0; this
      // way 0, 2, -1 and non-integers all get the same message.
      PyRef step = PyRef::checked(PyObject_GetAttrString(key, "step"));
      if (step.get() != Py_None) {
        bool one = false;
        if (PyLong_Check(step.get())) {
          int overflow = 0;
          // On overflow the call returns -1 without raising, so a huge step simply leaves `one`
          // false.
          one = PyLong_AsLongLongAndOverflow(step.get(), &overflow) == 1 && !overflow;
        }
        if (!one) {
          PyRef s = PyRef::checked(PyObject_Str(step.get()));
          raise(PyExc_RuntimeError,
                "Trying to slice with a step of " + str_of(s.get()) + ", but only a step of 1 is supported");
        }
      }
      Py_ssize_t start, stop, stp;
      if (PySlice_Unpack(key, &start, &stop, &stp) < 0) throw PyErrSet{};
      // Resolves negative and oversized bounds. With size 10, [-4:20] becomes start 6 and stop 10,
      // so the slice adds 6 to the offset and covers 4 bytes.
      PySlice_AdjustIndices(static_cast<Py_ssize_t>(p.size), &start, &stop, 1);
      PyRef o = new_of_class(reinterpret_cast<PyObject*>(Py_TYPE(self)));
      Payload& v = P(o.get());
      const Payload& parent = P(self);
      // Releases the empty buffer from the constructor and takes a share in the parent's. While
      // both objects live, shared() is true for each, which blocks later fills.
      v.buffer = parent.buffer;
      // Adding the parent's offset makes a slice of a slice address the buffer directly: [2:] of a
      // view at +6 lies at +8.
      v.offset = parent.offset + static_cast<std::size_t>(start);
      // Crossed bounds such as [5:3] give an empty storage, not an error and not a wrapped
      // unsigned size.
      v.size = stop > start ? static_cast<std::size_t>(stop - start) : 0;
      v.filled = parent.filled;
      v.origin = parent.origin;
      v.meta = parent.meta;
      v.meta_size = nullptr;
      return o;
    }
    const int64_t index = tensor::read_i64(key, "__getitem__", "index");
    const int64_t size = static_cast<int64_t>(p.size);
    // For size 10, index -1 becomes 9, while -11 becomes -1 and fails the range test. The message
    // quotes the index as the caller wrote it.
    const int64_t i = index < 0 ? index + size : index;
    if (i < 0 || i >= size)
      raise(PyExc_IndexError,
            "index " + std::to_string(index) + " out of range for storage of size " + std::to_string(p.size));
    std::span<const uint8_t> bytes = window(p);
    // p.size can exceed what the buffer really holds, because window() clamps, so the index is
    // checked against the actual span as well.
    if (static_cast<std::size_t>(i) >= bytes.size())
      raise(PyExc_IndexError,
            "index " + std::to_string(index) + " out of range for storage of size " + std::to_string(bytes.size()));
    return py_int(bytes[static_cast<std::size_t>(i)]);
  });
}

// Raises on every path. Deletion arrives here as a null `value`; the closing return only gives the
// lambda its result type.
int mp_ass_subscript(PyObject* self, PyObject*, PyObject* value) {
  return guarded_int([&] {
    const Payload& p = P(self);
    if (!value) err::raise(err::not_implemented("can't delete item"));
    const std::string label = "UntypedStorage.__setitem__";
    if (p.meta) err::raise(meta_refusal(label, p));
    err::raise(write_refusal(label, p));
    return 0;
  });
}

// ---- members ----

PyObject* m_size(PyObject* self, PyObject*) {
  // Registered as both size and nbytes: the element of a storage is one byte, so the two numbers
  // are equal.
  return guarded([&] { return PyRef::checked(PyLong_FromUnsignedLongLong(storage_size(P(self)))); });
}
PyObject* m_element_size(PyObject*, PyObject*) { return guarded([] { return py_int(1); }); }
// The base is `origin` when there is one, not the address of the copy held here. The offset is
// added, unlike in _cdata: origin 4096 with offset 16 answers 4112. A meta storage has no address
// and answers 0.
PyObject* m_data_ptr(PyObject* self, PyObject*) {
  return guarded([&] {
    const Payload& p = P(self);
    if (p.meta) return py_int(0);
    const uintptr_t base = p.origin ? p.origin : p.buffer->address();
    return PyRef::checked(PyLong_FromUnsignedLongLong(base + p.offset));
  });
}
PyObject* g_cdata(PyObject* self, void*) {
  return guarded([&] { return PyRef::checked(PyLong_FromUnsignedLongLong(identity(P(self)))); });
}
// Returns the same plain integer as _cdata and takes no reference, which is why _free_weak_ref has
// nothing to release.
PyObject* m_weak_ref(PyObject* self, PyObject*, PyObject*) { return g_cdata(self, nullptr); }
PyObject* m_free_weak_ref(PyObject*, PyObject*, PyObject*) { return guarded([] { return PyRef::borrow(Py_None); }); }
PyObject* m_expired(PyObject*, PyObject*, PyObject*) {
  return guarded([]() -> PyRef {
    err::raise(err::not_implemented(
        "UntypedStorage._expired is not implemented in torch._C shim: `_weak_ref()` answers a storage identity and "
        "retains nothing, so there is no liveness to report. Answering `False` here would be a guess. Nothing on the "
        "torch.export path calls this -- torch/_subclasses/fake_tensor.py tracks liveness with weakref.ref on the "
        "tensors and uses StorageWeakRef only as a dict key."));
  });
}
PyObject* m_false(PyObject*, PyObject*) { return guarded([] { return py_bool(false); }); }
PyObject* g_false(PyObject*, void*) { return guarded([] { return py_bool(false); }); }
PyObject* g_device(PyObject* self, void*) {
  return guarded([&] {
    return (P(self).meta ? device::PyDevice::meta() : device::PyDevice::cpu()).to_python();
  });
}
PyObject* m_get_filename(PyObject*, PyObject*) { return guarded([] { return PyRef::borrow(Py_None); }); }
PyObject* g_filled(PyObject* self, void*) { return guarded([&] { return py_bool(P(self).filled); }); }
// Looks at `origin` alone, so an empty snapshot that is named by empty_origin answers False.
PyObject* g_is_snapshot(PyObject* self, void*) { return guarded([&] { return py_bool(P(self).origin != 0); }); }

PyObject* m_shim_bytes(PyObject* self, PyObject*) {
  return guarded([&] {
    refuse_storage_read_in_capture();
    const Payload& p = P(self);
    if (p.meta) err::raise(meta_refusal("UntypedStorage._shim_bytes", p));
    // If the storage covers its whole buffer and the buffer has a bytes object to offer, that
    // object is returned without a copy; bytes are immutable, so sharing it cannot change the
    // storage. A slice copies its window.
    PyObject* whole = p.offset == 0 && p.size == p.buffer->size() ? p.buffer->bytes_object() : nullptr;
    if (whole) return PyRef::borrow(whole);
    std::span<const uint8_t> bytes = window(p);
    return PyRef::checked(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
  });
}

// Fills the whole storage from one bytes-like object. The checks all come before the copy, so a
// refused call leaves the bytes as they were.
PyObject* m_shim_fill(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kw[] = {"data", nullptr};
    PyObject* data = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_shim_fill", const_cast<char**>(kw), &data)) throw PyErrSet{};
    Payload& p = P(self);
    if (p.origin) err::raise(snapshot_refusal("UntypedStorage._shim_fill"));
    // The bytes go straight from the caller's buffer into the storage: one copy.
    BufferView view;
    const bool exported = view.acquire(data);
    // A failed acquire leaves its own Python error set; it is cleared so that the TypeError below
    // takes its place.
    if (!exported) PyErr_Clear();
    if (!exported || !view.unsigned_bytes())
      raise(PyExc_TypeError, "_shim_fill(): argument 'data' must be a bytes-like object of unsigned bytes, not " +
                                 tensor::type_name(data));
    // Only an exact match is accepted, so there is never an unwritten rest to zero.
    // _shim_fill_from is the one that allows a short read.
    if (view.size() != p.size)
      raise(PyExc_ValueError, "torch._C shim: UntypedStorage._shim_fill got " + std::to_string(view.size()) +
                                  " bytes for a storage of " + std::to_string(p.size) + " bytes");
    if (shared(p))
      err::raise(err::not_implemented(
          "torch._C shim: UntypedStorage._shim_fill on a storage whose bytes are shared with a view -- this shim's "
          "views alias, so the fill would be visible to some holders and not others. Fill the storage before "
          "slicing it (see storage.rs)"));
    view.copy_to(fill_window(p).data());
    p.filled = true;
    return PyRef::borrow(Py_None);
  });
}

// Fills the storage by calling `readinto(window)` on windows over its own bytes until they are full or the reader
// has no more: the file's bytes land in the storage with no buffer between. Returns the count read; the storage
// counts as filled only when it is full.
PyObject* m_shim_fill_from(PyObject* self, PyObject* readinto) {
  return guarded([&] {
    Payload& p = P(self);
    const std::string label = "UntypedStorage._shim_fill_from";
    if (p.meta) err::raise(meta_refusal(label, p));
    if (p.origin) err::raise(snapshot_refusal(label));
    // A shared buffer is refused because the loop may replace p.buffer, which would leave a slice
    // behind on the old one.
    if (p.filled || shared(p)) err::raise(filled_refusal(label));
    std::span<uint8_t> target = fill_window(p);
    // Bytes reported by the reader so far; the next window starts here.
    std::size_t done = 0;
    // A short read leaves no byte unwritten: a whole buffer is replaced by a fresh one (zeroed when first
    // touched, so a false size claim costs no memory), a window's rest is zeroed.
    struct ZeroRest {
      Payload& p;
      std::span<uint8_t>& target;
      std::size_t& done;
      // Runs on every way out of the function, exceptions included. `target` and `done` are
      // references, so it works with their latest values and the current buffer.
      ~ZeroRest() {
        if (done >= target.size()) return;
        if (p.offset == 0 && p.size == p.buffer->size()) {
          // A destructor must not let an exception escape, least of all while another one unwinds.
          // If the allocation fails, control falls through to the memset.
          try {
            p.buffer = std::make_shared<StorageBytes>(p.size);
            return;
          } catch (...) {
          }
        }
        // With a target of 10 bytes and 4 read, this clears the 6 bytes from index 4 on.
        std::memset(target.data() + done, 0, target.size() - done);
      }
    } zero_rest{p, target, done};
    // Each turn lends only the part still missing. For 10 bytes and a reader that delivers 4, 4
    // and 2, the windows are 10, 6 and 2 bytes long. An empty storage never calls the reader.
    while (done < target.size()) {
      ReaderWindow lent(target.data() + done, target.size() - done);
      // steal() is used so that a failed call yields a null `got` instead of throwing here: the
      // window must be closed before the error may travel on.
      PyRef got = PyRef::steal(PyObject_CallFunctionObjArgs(readinto, lent.view(), nullptr));
      // Takes the reader's exception out of the interpreter so that closing the window runs with
      // no error set; it is put back further down.
      PyObject* pending = got ? nullptr : PyErr_GetRaisedException();
      // The reader kept a view of the window: those bytes stay with the views, the storage goes on in a copy.
      if (lent.close()) {
        auto copy = std::make_shared<StorageBytes>(p.buffer->size());
        std::span<uint8_t> from = p.buffer->fill_target();
        std::memcpy(copy->fill_target().data(), from.data(), from.size());
        // The copy is installed in the same step that gives up the old buffer, so p.buffer is
        // never null. The old one goes to the lent window, which the surviving views still point
        // into.
        lent.leave(std::exchange(p.buffer, std::move(copy)));
      }
      // The reader ran Python code, which may have moved the storage on too.
      target = fill_window(p);
      // Raised only after the window is closed and `target` is refreshed, so ZeroRest clears the
      // buffer the storage now has.
      if (pending) {
        PyErr_SetRaisedException(pending);
        throw PyErrSet{};
      }
      // A non-blocking Python reader returns None when it has no data at the moment. None, zero
      // and negative counts all end the loop as a short read.
      if (got.get() == Py_None) break;
      long long n = PyLong_AsLongLong(got.get());
      // -1 is both a possible value and the error signal, so only a pending exception makes it a
      // failure.
      if (n == -1 && PyErr_Occurred()) throw PyErrSet{};
      if (n <= 0) break;
      // An overstated count would push `done` past the end, and the next subtraction would wrap to
      // a huge window. The cast is sound because n is positive here.
      if (static_cast<unsigned long long>(n) > target.size() - done)
        raise(PyExc_ValueError, label + ": the reader reported " + std::to_string(n) + " bytes for a window of " +
                                    std::to_string(target.size() - done));
      done += static_cast<std::size_t>(n);
    }
    // A short read leaves this false, so take_bytes will not lend the storage. A storage of size 0
    // counts as filled at once, since 0 == 0.
    p.filled = done == p.size;
    return py_int(static_cast<long long>(done));
  });
}

// Reverses the byte order of each `elem_size`-byte element in place (a checkpoint written on a big-endian machine
// is swapped so right after its bytes are read, before any tensor reads them).
PyObject* m_byteswap(PyObject* self, PyObject* arg) {
  return guarded([&] {
    Payload& p = P(self);
    const std::string label = "UntypedStorage._byteswap";
    if (p.meta) err::raise(meta_refusal(label, p));
    if (p.origin) err::raise(snapshot_refusal(label));
    long long width = PyLong_AsLongLong(arg);
    if (width == -1 && PyErr_Occurred()) throw PyErrSet{};
    if (width != 1 && width != 2 && width != 4 && width != 8)
      raise(PyExc_RuntimeError, label + ": elem_size must be 1, 2, 4 or 8, got " + std::to_string(width));
    // A partial element at the end could not be swapped: 12 bytes at width 8 would leave 4 over.
    if (p.size % static_cast<std::size_t>(width) != 0)
      raise(PyExc_RuntimeError, label + ": a storage of " + std::to_string(p.size) +
                                    " bytes is not a whole number of " + std::to_string(width) + "-byte elements");
    // With nothing to swap the call succeeds before the sharing test, so width 1 is accepted on
    // shared or mapped storages too.
    if (width == 1 || p.size == 0) return PyRef::borrow(Py_None);
    if (p.flat || shared(p) || p.buffer->mapped())
      err::raise(err::not_implemented(
          "torch._C shim: " + label + " on a storage whose bytes are already lent to tensors or mapped from a "
          "file -- the swap would reach some holders and not others. Swap a storage before any tensor is made "
          "from it (torch.load does), and load a big-endian checkpoint without mmap"));
    std::span<uint8_t> bytes = window(p);
    const std::size_t w = static_cast<std::size_t>(width);
    // At width 4 the bytes 01 02 03 04 become 04 03 02 01. A second call with the same width
    // restores the original order.
    for (std::size_t at = 0; at + w <= bytes.size(); at += w) std::reverse(bytes.begin() + at, bytes.begin() + at + w);
    return PyRef::borrow(Py_None);
  });
}

PyObject* m_copy_(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kw[] = {"source", "non_blocking", nullptr};
    PyObject *source = Py_None, *nb = Py_False;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:copy_", const_cast<char**>(kw), &source, &nb))
      throw PyErrSet{};
    // Checked for its type only; the copy is finished when the call returns, whichever value is
    // given.
    tensor::require_arg(PyBool_Check(nb), nb, "copy_", "non_blocking", "bool");
    refuse_storage_read_in_capture();
    Payload& p = P(self);
    const std::string label = "UntypedStorage.copy_";
    if (p.meta) err::raise(meta_refusal(label, p));
    if (p.origin) err::raise(snapshot_refusal(label));
    if (p.filled) err::raise(filled_refusal(label));
    // Calling copy_() without a source is allowed by the signature but refused here with the
    // read-only message.
    if (source == Py_None) err::raise(filled_refusal(label));
    if (!is_storage(source))
      err::raise(err::not_implemented("torch._C shim: UntypedStorage.copy_(source) where source is a " +
                                      tensor::type_name(source) +
                                      " -- the only source this shim can read bytes from is another UntypedStorage "
                                      "(storage.rs)"));
    const Payload& s = P(source);
    if (s.meta) err::raise(meta_refusal("UntypedStorage.copy_(source=...)", s));
    std::span<const uint8_t> from = window(s);
    // The source is copied out first, so the memcpy below never sees overlapping ranges, even when
    // a storage is given itself as source.
    std::vector<uint8_t> b(from.begin(), from.end());
    if (b.size() != p.size)
      raise(PyExc_RuntimeError, "size mismatch, source has " + std::to_string(b.size()) +
                                    " bytes and destination has " + std::to_string(p.size));
    if (p.buffer.use_count() > 1)
      err::raise(err::not_implemented(
          "torch._C shim: UntypedStorage.copy_ into a storage whose bytes are shared with a view -- this shim's "
          "views alias, so the fill would be visible to some holders and not others. Fill the storage before "
          "slicing it (see storage.rs)"));
    // An empty storage skips the memcpy, whose pointers must be valid even for zero bytes, but is
    // still marked as filled.
    if (!b.empty()) std::memcpy(fill_window(p).data(), b.data(), b.size());
    p.filled = true;
    return PyRef::borrow(self);
  });
}

// Raises on every path and never parses its arguments, so a caller sees the refusal rather than a
// complaint about the signature.
PyObject* m_resize_(PyObject* self, PyObject*, PyObject*) {
  return guarded([&]() -> PyRef {
    const Payload& p = P(self);
    if (p.meta)
      err::raise(err::not_implemented(
          "torch._C shim: UntypedStorage.resize_ on a storage of a meta tensor. Upstream resizes one; this shim "
          "refuses it by name (this storage is " +
          std::to_string(storage_size(p)) + " bytes; docs/graph/EXPORT5.md §2)"));
    err::raise(write_refusal("UntypedStorage.resize_", p));
  });
}

PyObject* m_write_file(PyObject*, PyObject*, PyObject*) {
  return guarded([]() -> PyRef {
    err::raise(err::not_implemented(
        "torch._C shim: UntypedStorage._write_file -- this is the legacy (non-zip) torch.save container, reached by "
        "_use_new_zipfile_serialization=False. It is refused, not missing: the legacy format fills a storage *after* "
        "_rebuild_tensor has called set_, and this shim's set_ copies instead of aliasing, so anything written in "
        "that format reads back as zeros here (docs/models/CKPT.md §4, docs/models/SAVE.md §6). Save with the "
        "default zip container, which this build both writes and reads"));
  });
}

// Moving a storage into memory shared with other processes (Tensor.share_memory_,
// Module.share_memory, torch.multiprocessing's reductions).
PyObject* m_share_cpu(PyObject*, PyObject*, PyObject*) {
  return guarded([]() -> PyRef {
    err::raise(err::not_implemented(
        "not implemented in torch._C shim: UntypedStorage.share_memory_ (Tensor.share_memory_, "
        "Module.share_memory) -- storages are buffers of this process; none is placed in memory another process "
        "can map"));
  });
}

PyObject* m_from_buffer(PyObject*, PyObject*, PyObject*) {
  return guarded([]() -> PyRef {
    err::raise(err::not_implemented("not implemented in torch._C shim: UntypedStorage.from_buffer"));
  });
}

PyObject* m_getstate(PyObject*, PyObject*) {
  return guarded([]() -> PyRef {
    err::raise(err::not_implemented(
        "torch._C shim: UntypedStorage does not pickle on its own. torch.save does not need it to -- it writes "
        "storages as zip records through persistent_id (docs/models/SAVE.md) -- so this is reached only by pickling "
        "a storage directly"));
  });
}

// Makes a filled storage of class `cls` from the first `nbytes` bytes of a file. With nbytes left
// at 0 the result is empty, whatever the file's length.
PyObject* m_from_file(PyObject* cls, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kw[] = {"filename", "shared", "nbytes", nullptr};
    PyObject *fname = nullptr, *shared_obj = Py_False, *nbytes_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:from_file", const_cast<char**>(kw), &fname, &shared_obj,
                                     &nbytes_obj))
      throw PyErrSet{};
    tensor::require_arg(PyUnicode_Check(fname), fname, "from_file", "filename", "str");
    tensor::require_arg(PyBool_Check(shared_obj), shared_obj, "from_file", "shared", "bool");
    const std::string name = str_of(fname);
    int64_t nbytes = nbytes_obj ? tensor::read_i64(nbytes_obj, "from_file", "nbytes") : 0;
    if (shared_obj == Py_True)
      err::raise(err::not_implemented(
          "torch._C shim: UntypedStorage.from_file(\"" + name +
          "\", shared=True) -- shared=True is MAP_SHARED, which requires writes through the storage to reach the "
          "file and other processes. This shim's storages are owned buffers and cannot do that; shared=False is "
          "MAP_PRIVATE and is supported, which is what torch.load(mmap=True) and safetensors both ask for"));
    if (nbytes < 0)
      raise(PyExc_RuntimeError, "unable to mmap " + std::to_string(nbytes) + " bytes from file <" + name +
                                    ">: Invalid argument (22)");
    // Takes the error number by value, because building the message could itself change errno.
    auto open_error = [&](int e) {
      raise(PyExc_RuntimeError, "unable to open file <" + name + "> in read-only mode: " + std::strerror(e) + " (" +
                                    std::to_string(e) + ")");
    };
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) open_error(errno);
    const uint64_t fsize = static_cast<uint64_t>(st.st_size);
    auto size_error = [&](uint64_t have) {
      raise(PyExc_RuntimeError, "file <" + name + "> size <" + std::to_string(have) +
                                    "> is smaller than the required mapping size <" + std::to_string(nbytes) + ">");
    };
    // The negative case was rejected above, so the cast keeps the value.
    if (fsize < static_cast<uint64_t>(nbytes)) size_error(fsize);
    // A directory can report a nonzero size and so pass the test above; it is turned away here
    // with the error mmap would give.
    if (nbytes > 0 && S_ISDIR(st.st_mode))
      raise(PyExc_RuntimeError, "unable to mmap " + std::to_string(nbytes) + " bytes from file <" + name +
                                    ">: No such device (19)");
    std::shared_ptr<StorageBytes> buffer;
    // Zero bytes take the other branch, since mmap rejects an empty length.
    if (S_ISREG(st.st_mode) && nbytes > 0) {
      // A regular file is mapped private: its pages are read when touched, and given back once set_ has
      // copied them into a tensor.
      const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) open_error(errno);
      try {
        // The descriptor is closed after success and after a system_error alike; a mapping stays
        // valid once the descriptor it came from is closed.
        buffer = StorageBytes::map_file(fd, static_cast<std::size_t>(nbytes));
      } catch (const std::system_error& e) {
        ::close(fd);
        raise(PyExc_RuntimeError, "unable to mmap " + std::to_string(nbytes) + " bytes from file <" + name +
                                      ">: " + std::strerror(e.code().value()) + " (" +
                                      std::to_string(e.code().value()) + ")");
      }
      ::close(fd);
    } else {
      // Reset so that the message cannot show a number left by an earlier call; a stream need not
      // set errno when it fails.
      errno = 0;
      std::ifstream in(name, std::ios::binary);
      if (!in) open_error(errno ? errno : 0);
      // Only the mapped bytes are read: the file may be longer, or endless.
      std::vector<uint8_t> data(static_cast<std::size_t>(nbytes));
      if (nbytes > 0) in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(nbytes));
      if (in.bad()) open_error(errno ? errno : 0);
      // Reaching the end early sets the stream's eof and fail bits but not bad, so a file that
      // shrank after stat is caught by the count.
      if (in.gcount() < nbytes) size_error(static_cast<uint64_t>(in.gcount()));
      buffer = std::make_shared<StorageBytes>(std::move(data));
    }
    // The object is made only once the buffer is ready, so a file error leaves no storage behind.
    // Calling `cls` gives a subclass instance when from_file was called on a subclass.
    PyRef o = new_of_class(cls);
    Payload& p = P(o.get());
    p.buffer = std::move(buffer);
    p.offset = 0;
    p.size = static_cast<std::size_t>(nbytes);
    p.origin = 0;
    p.filled = true;
    return o;
  });
}

PyObject* fn_set_storage_class(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* kw[] = {"cls", nullptr};
    PyObject* cls = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_set_storage_class", const_cast<char**>(kw), &cls))
      throw PyErrSet{};
    // The first class wins and later calls change nothing. The reference is kept from then on.
    // `cls` is not tested here; an unsuitable one shows up when new_of_class first calls it.
    if (!STORAGE_CLASS) STORAGE_CLASS = PyRef::borrow(cls).release();
    return PyRef::borrow(Py_None);
  });
}

// _free_weak_ref and _expired are static because they are called with an identity and no storage;
// from_file and from_buffer are class methods so that they know the subclass. CPython reads the
// table up to the null entry and keeps pointers into it, so it needs static lifetime.
PyMethodDef kMethods[] = {
    {"size", m_size, METH_NOARGS, "size($self)\n--\n\n"},
    {"nbytes", m_size, METH_NOARGS, "nbytes($self)\n--\n\n"},
    {"element_size", m_element_size, METH_NOARGS, "element_size($self)\n--\n\n"},
    {"data_ptr", m_data_ptr, METH_NOARGS, "data_ptr($self)\n--\n\n"},
    {"_weak_ref", kw_fn(m_weak_ref), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_free_weak_ref", kw_fn(m_free_weak_ref), METH_VARARGS | METH_KEYWORDS | METH_STATIC, nullptr},
    {"_expired", kw_fn(m_expired), METH_VARARGS | METH_KEYWORDS | METH_STATIC, nullptr},
    {"is_shared", m_false, METH_NOARGS, "is_shared($self)\n--\n\n"},
    {"_get_filename", m_get_filename, METH_NOARGS, "_get_filename($self)\n--\n\n"},
    {"_shim_bytes", m_shim_bytes, METH_NOARGS, "_shim_bytes($self)\n--\n\n"},
    {"_shim_fill", kw_fn(m_shim_fill), METH_VARARGS | METH_KEYWORDS, "_shim_fill($self, data)\n--\n\n"},
    {"_shim_fill_from", m_shim_fill_from, METH_O, "_shim_fill_from($self, readinto)\n--\n\n"},
    {"_byteswap", m_byteswap, METH_O, "_byteswap($self, elem_size)\n--\n\n"},
    {"copy_", kw_fn(m_copy_), METH_VARARGS | METH_KEYWORDS, "copy_($self, source=None, non_blocking=False)\n--\n\n"},
    {"resize_", kw_fn(m_resize_), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"from_file", kw_fn(m_from_file), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_file($cls, filename, shared=False, nbytes=0)\n--\n\n"},
    {"_write_file", kw_fn(m_write_file), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_share_fd_cpu_", kw_fn(m_share_cpu), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_share_filename_cpu_", kw_fn(m_share_cpu), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"from_buffer", kw_fn(m_from_buffer), METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr},
    {"__getstate__", m_getstate, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// No entry has a setter, so assigning to one of these attributes raises AttributeError.
PyGetSetDef kGetSet[] = {
    {"_cdata", g_cdata, nullptr, nullptr, nullptr},
    {"is_cuda", g_false, nullptr, nullptr, nullptr},
    {"is_hpu", g_false, nullptr, nullptr, nullptr},
    {"is_sparse", g_false, nullptr, nullptr, nullptr},
    {"is_sparse_csr", g_false, nullptr, nullptr, nullptr},
    {"device", g_device, nullptr, nullptr, nullptr},
    {"_shim_filled", g_filled, nullptr, nullptr, nullptr},
    {"_shim_is_snapshot", g_is_snapshot, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(tp_repr)},
    {Py_mp_length, reinterpret_cast<void*>(mp_length)},
    {Py_sq_length, reinterpret_cast<void*>(mp_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(mp_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(mp_ass_subscript)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>("StorageBase(size=0, *, device=None)\n--\n\n")},
    {0, nullptr},
};

// BASETYPE lets Python derive from the type, which _set_storage_class and new_of_class build on.
PyType_Spec kSpec = {
    "torch._C.StorageBase",
    static_cast<int>(sizeof(StorageObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    kSlots,
};

PyMethodDef kSetStorageClass = {"_set_storage_class", kw_fn(fn_set_storage_class), METH_VARARGS | METH_KEYWORDS,
                                "_set_storage_class(cls)\n--\n\n"};

}  // namespace

// Accepts subclasses too, and any object at all may be passed, provided it is not null once the
// type exists.
bool is_storage(PyObject* o) { return g_type && PyObject_TypeCheck(o, g_type); }

// Tests the type first and so takes any object, unlike is_filled and the accessors below, which go
// straight to P() and require a storage.
bool is_meta(PyObject* o) { return is_storage(o) && P(o).meta; }

bool is_filled(PyObject* o) { return P(o).filled; }

// Null until keep_flat_tensor has stored one. The pointer is borrowed from the storage and lasts
// only as long as the storage keeps that tensor.
const tensor::PyTensorBase* flat_tensor(PyObject* o) { return P(o).flat.get(); }

// Replaces an earlier flat tensor, which ends references to it obtained here before. From now on
// m_byteswap refuses to swap this storage.
const tensor::PyTensorBase& keep_flat_tensor(PyObject* o, tensor::PyTensorBase flat) {
  Payload& p = P(o);
  p.flat = std::make_shared<tensor::PyTensorBase>(std::move(flat));
  return *p.flat;
}

// Returns the bytes as a tensor, by copying out of a file mapping or by letting the buffer adopt
// the type. An empty optional is no error: it tells the caller that the bytes must be obtained
// another way.
std::optional<ondrel::Tensor> take_bytes(PyObject* o, ondrel::DType dtype) {
  const Payload& p = P(o);
  if (p.meta || p.origin || !p.filled) return std::nullopt;
  if (p.buffer->mapped()) {
    // A large read out of the mapped file (page faults, the copy) lets other
    // threads run; it holds the mapping itself, never the storage object.
    if (p.size < kAllowThreadsMinWork * sizeof(float)) return p.buffer->copy_out(p.offset, p.size, dtype);
    const std::shared_ptr<StorageBytes> mapping = p.buffer;
    // Read into locals while the GIL is still held; after it is released another thread may change
    // or free the payload `p` refers to.
    const std::size_t offset = p.offset, size = p.size;
    // Declared after `mapping`, so it is destroyed first and the GIL is held again before that
    // reference is dropped.
    AllowThreads allow;
    return mapping->copy_out(offset, size, dtype);
  }
  // adopt() works on the buffer as a whole, so a slice, such as 6 bytes at offset 2, cannot use
  // it.
  if (p.offset != 0 || p.size != p.buffer->size()) return std::nullopt;
  return p.buffer->adopt(dtype);
}

// Null for a storage that is not meta. Otherwise the caller shares the cell, and a size written to
// it shows in the storage as well.
std::shared_ptr<tensor::MetaStorage> meta_cell(PyObject* o) { return P(o).meta ? P(o).meta_size : nullptr; }

uint64_t identity_of(PyObject* o) { return identity(P(o)); }

// The span is borrowed and dies with the buffer, so the storage must stay alive and unchanged
// while it is read. `filled` is not tested here.
std::span<const uint8_t> bytes(PyObject* o) {
  const Payload& p = P(o);
  if (p.meta) err::raise(meta_refusal("UntypedStorage bytes", p));
  return window(p);
}

// Wraps a Python bytes object as a filled storage that reports the identity it came from. The size
// is taken from the bytes, not from the caller.
PyRef snapshot(PyRef bytes, uintptr_t origin, uintptr_t empty_origin) {
  PyRef o = made_storage();
  Payload& p = P(o.get());
  p.buffer = std::make_shared<StorageBytes>(std::move(bytes));
  p.size = p.buffer->size();
  p.offset = 0;
  p.origin = origin;
  // Kept only when there is no address, so just one of the two names the storage.
  p.empty_origin = origin ? 0 : empty_origin;
  p.filled = true;
  return o;
}

// Makes a storage without bytes: its buffer and `size` stay empty, `cell` supplies the size and
// `storage_id` becomes its identity. Because `filled` is false and `meta` true, take_bytes never
// lends from it.
PyRef meta(std::shared_ptr<tensor::MetaStorage> cell, uint64_t storage_id) {
  PyRef o = made_storage();
  Payload& p = P(o.get());
  p.buffer = std::make_shared<StorageBytes>(0);
  p.offset = 0;
  p.size = 0;
  p.origin = storage_id;
  p.meta_size = std::move(cell);
  p.filled = false;
  p.meta = true;
  return o;
}

void register_module(PyObject* module) {
  PyRef type = PyRef::checked(PyType_FromSpec(&kSpec));
  g_type = reinterpret_cast<PyTypeObject*>(type.get());
  // This extra reference belongs to g_type, so the type outlives the module attribute if that is
  // deleted.
  Py_INCREF(type.get());
  module_add(module, "StorageBase", type);
  module_add(module, "_set_storage_class", make_function(&kSetStorageClass, module));
}

}  // namespace torch_c::storage
