// The calling thread's state that every call reads: grad mode, the depth of
// torch-dispatch handlers, the torch-function switches and mode depth, and
// the thread's tag in tensor borrows. It is one thread-local object: the
// module is loaded at run time, where each thread-local object costs a call
// into the dynamic loader in every function that touches it, so a call's
// entry looks this one up once and hands what it read down.
#pragma once
#include <cstddef>
#include <cstdint>

namespace torch_c {

struct ThreadState {
  // Grad mode, per thread as upstream's: a backward or a no_grad block in
  // one thread leaves another thread's recording alone.
  bool grad_enabled = true;
  // Inference mode, per thread: tensors made while it is on are inference
  // tensors (PyTensorBase::inference).
  bool inference = false;
  // Depth of torch-dispatch mode handlers running on this thread.
  int below_autograd = 0;
  // The torch-function state: 0 enabled, 1 subclasses' overrides off
  // (DisableTorchFunctionSubclass), 2 all off (DisableTorchFunction).
  long function_state = 0;
  // Depth of this thread's torch-function mode stack.
  std::size_t function_modes = 0;
  // A small number naming the thread, distinct for every thread of the
  // process; 0 until first asked.
  uint32_t tag = 0;
};

// Constant-initialised: its uses need no thread-local initialisation check.
extern constinit thread_local ThreadState t_thread_state;

// The object's address, looked up once: the compiler would otherwise look it
// up again after each call in between rather than keep it in a register.
inline ThreadState& thread_state() {
  ThreadState* p = &t_thread_state;
  asm("" : "+r"(p));
  return *p;
}

// The thread's tag, given on its first use.
uint32_t first_thread_tag(ThreadState& s);
inline uint32_t thread_tag(ThreadState& s) { return s.tag != 0 ? s.tag : first_thread_tag(s); }

}  // namespace torch_c
