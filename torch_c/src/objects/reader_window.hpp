// A window of a storage's bytes lent to a Python reader (a file object's
// `readinto`) for one call.
//
// The reader gets a memoryview whose buffer is exported by a small object of
// this module's own, so that once the call returns the storage can tell
// whether any view of its bytes is still alive: a reader may keep the view,
// a slice or cast of it (which Python does not let anyone revoke), or an
// export of it. Such a window is closed by handing the exporter the bytes'
// owner: the kept views go on addressing those bytes, which now belong to
// nobody else, while the storage carries on in a copy. Without that a kept
// view would write into the storage after the load, and into whatever got
// its memory once it was freed.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "python/py.hpp"

namespace torch_c::storage {

class StorageBytes;

class ReaderWindow {
 public:
  // A view of the `size` bytes at `at`, which stay valid until close().
  ReaderWindow(uint8_t* at, std::size_t size);
  ReaderWindow(const ReaderWindow&) = delete;
  ReaderWindow& operator=(const ReaderWindow&) = delete;
  ~ReaderWindow();

  PyObject* view() const { return view_.get(); }
  // Releases the view the reader was handed. True when a view of the bytes
  // is still alive (the reader kept one): the caller must then leave() the
  // bytes' owner with the window and write on in a copy. Clears any error
  // the release raised.
  bool close();
  // Keeps `owner` (whose bytes the window addresses) alive as long as a view
  // of the window is; a window that is not left behind refuses new exports
  // once closed.
  void leave(std::shared_ptr<StorageBytes> owner);

 private:
  PyRef exporter_;
  PyRef view_;
};

}  // namespace torch_c::storage
