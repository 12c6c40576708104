// Letting other Python threads run while this thread does engine work.
//
// `AllowThreads` gives up the interpreter lock for its lifetime and takes it
// back when it goes, also when an exception leaves the scope, so whatever
// catches the exception (and turns it into a Python exception) runs with the
// lock held again. Inside the scope nothing may touch a Python object, a
// reference count, the tape or the dispatch state: only engine calls on
// tensor handles the thread owns (copies of the handles, never references
// into a Python object, which another thread may rebind meanwhile). The
// engine's storage locks order the threads' reads and writes.
#pragma once
#include <Python.h>

#include <cstddef>
#include <utility>

#include "ondrel/device.hpp"
#include "ondrel/tensor.hpp"

namespace torch_c {

class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// Below this many elements (multiply-adds for a product) the work is too
// short to be worth handing the interpreter lock to another thread and
// waiting to get it back.
inline constexpr std::size_t kAllowThreadsMinWork = 32768;

// Whether work of `work` elements on these operands may run without the
// interpreter lock: CPU tensors only (the GPU backends keep their own
// single-caller queues).
inline bool allow_threads_for(std::size_t work, const ondrel::Tensor& a, const ondrel::Tensor& b) {
  return work >= kAllowThreadsMinWork && a.device().is_cpu() && b.device().is_cpu();
}

// f(), with the interpreter lock released when `release` holds. The result
// (an engine value) is made inside; it must hold no Python object.
template <class F>
decltype(auto) maybe_without_gil(bool release, F&& f) {
  if (!release) return std::forward<F>(f)();
  AllowThreads allow;
  return std::forward<F>(f)();
}

}  // namespace torch_c
