/*
 * Lends raw bytes to Python through a small exporter object that counts the buffers taken from it.
 * The constructor makes the exporter and one memoryview over it; close() releases that view and
 * reads the count. If something is still held, leave() gives the exporter a share in the bytes'
 * owner, which is dropped when the exporter dies.
 */
#include "objects/reader_window.hpp"

#include <new>

#include "objects/storage_bytes.hpp"

namespace torch_c::storage {
namespace {

struct WindowExporter {
  PyObject_HEAD
  uint8_t* at;
  Py_ssize_t size;
  Py_ssize_t exports;
  bool open;                                // new exports are served
  // A pointer, because Python allocates this object and runs no C++ constructor or destructor on
  // its fields; window_dealloc() deletes it.
  std::shared_ptr<StorageBytes>* owner;     // set once the window is left behind
};

WindowExporter* exporter_of(PyObject* o) { return reinterpret_cast<WindowExporter*>(o); }

int window_get_buffer(PyObject* self, Py_buffer* view, int flags) {
  WindowExporter* e = exporter_of(self);
  if (!e->open) {
    PyErr_SetString(PyExc_BufferError, "this window of a storage was given back when the read that borrowed it ended");
    view->obj = nullptr;
    return -1;
  }
  // Fills in a writable view and takes a reference to self, so the exporter, and any owner left
  // with it, outlives every export.
  if (PyBuffer_FillInfo(view, self, e->at, e->size, 0, flags) < 0) return -1;
  e->exports += 1;
  return 0;
}

void window_release_buffer(PyObject* self, Py_buffer*) { exporter_of(self)->exports -= 1; }

void window_dealloc(PyObject* self) {
  // Read before the free, since self is gone afterwards. An instance of a heap type holds a
  // reference to its type, which is dropped last.
  PyTypeObject* tp = Py_TYPE(self);
  delete exporter_of(self)->owner;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyType_Slot kWindowSlots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(window_get_buffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(window_release_buffer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(window_dealloc)},
    {Py_tp_doc, const_cast<char*>("A storage window lent to a reader for one read.")},
    {0, nullptr},
};

PyType_Spec kWindowSpec = {
    "torch._C._StorageReadWindow",
    static_cast<int>(sizeof(WindowExporter)),
    0,
    Py_TPFLAGS_DEFAULT,
    kWindowSlots,
};

PyTypeObject* exporter_type() {
  static PyTypeObject* type = nullptr;  // made once, with the interpreter lock held
  if (!type) type = reinterpret_cast<PyTypeObject*>(PyRef::checked(PyType_FromSpec(&kWindowSpec)).release());
  return type;
}

}  // namespace

ReaderWindow::ReaderWindow(uint8_t* at, std::size_t size) {
  PyTypeObject* type = exporter_type();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  exporter_ = PyRef::checked(alloc(type, 0));
  WindowExporter* e = exporter_of(exporter_.get());
  e->at = at;
  e->size = static_cast<Py_ssize_t>(size);
  e->exports = 0;
  e->open = true;
  e->owner = nullptr;
  // Must come last: it calls window_get_buffer(), which reads the fields set above and raises
  // exports to 1.
  view_ = PyRef::checked(PyMemoryView_FromObject(exporter_.get()));
}

ReaderWindow::~ReaderWindow() {
  if (exporter_ && !exporter_of(exporter_.get())->owner) exporter_of(exporter_.get())->open = false;
}

bool ReaderWindow::close() {
  PyRef released = PyRef::steal(PyObject_CallMethod(view_.get(), "release", nullptr));
  if (!released) PyErr_Clear();  // an export of the view itself is still held: counted below
  view_ = PyRef();
  WindowExporter* e = exporter_of(exporter_.get());
  // Slices share the memoryview's one export: a kept slice leaves the count at 1, otherwise the
  // release has brought it to 0. While views live, the window stays open.
  if (e->exports > 0) return true;
  e->open = false;
  return false;
}

void ReaderWindow::leave(std::shared_ptr<StorageBytes> owner) {
  WindowExporter* e = exporter_of(exporter_.get());
  delete e->owner;
  e->owner = new std::shared_ptr<StorageBytes>(std::move(owner));
}

}  // namespace torch_c::storage
