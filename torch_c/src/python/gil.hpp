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

// Whether this thread has given up the interpreter lock in an enclosing
// `AllowThreads` scope (an inner scope then leaves it as it is).
inline thread_local bool t_lock_released = false;

class AllowThreads {
 public:
  AllowThreads() : state_(t_lock_released ? nullptr : PyEval_SaveThread()) { t_lock_released = true; }
  ~AllowThreads() {
    if (!state_) return;
    t_lock_released = false;
    PyEval_RestoreThread(state_);
  }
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

inline bool allow_threads_for(std::size_t work, const ondrel::Tensor& a) {
  return work >= kAllowThreadsMinWork && a.device().is_cpu();
}

// f(), with the interpreter lock released when `release` holds. The result
// (an engine value) is made inside; it must hold no Python object.
template <class F>
decltype(auto) maybe_without_gil(bool release, F&& f) {
  if (!release) return std::forward<F>(f)();
  AllowThreads allow;
  return std::forward<F>(f)();
}

// f(own...) on handles of this call's own, copies of `ts` (which may be
// references into Python objects that another thread rebinds meanwhile),
// with the interpreter lock released when the work is at least the threshold
// and every operand is a CPU tensor; f(ts...) with the lock held otherwise.
// f must touch no Python object and raise nothing: it returns the engine's
// result, which the caller checks once the lock is back.
template <class F, class... Ts>
auto on_own_handles(std::size_t work, F&& f, const Ts&... ts) {
  if (work < kAllowThreadsMinWork || !(ts.device().is_cpu() && ...)) return f(ts...);
  return [&](Ts... own) {
    AllowThreads allow;
    return f(own...);
  }(ts...);
}

}  // namespace torch_c
