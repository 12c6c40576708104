// One in-place update at a time per memory block.
//
// An in-place operator on the general road reads its receiver, computes a
// fresh result and writes it back; the storage locks order each read and each
// write, not the pair, so two threads updating one memory at once (through
// one tensor, two views of it, or a view of another dtype, whose storage cell
// differs but whose bytes are the same) could each read the old values and
// one write would be lost. An `UpdateTurn` spans a whole in-place call and
// excludes every other thread's update of the same memory.
//
// The turns are a fixed table of mutexes chosen by the memory's address. A
// thread takes at most one turn at a time (an in-place call inside another
// runs in the outer turn), and waits for one with the interpreter lock given
// up and no storage lock held, so no two threads can wait on each other.
#pragma once
#include <Python.h>

#include <mutex>

namespace torch_c::tensor {

class UpdateTurn {
 public:
  // Takes the turn of the receiver's memory (a dense or complex CPU or GPU
  // tensor); nothing for any other object, or when this thread holds a turn.
  // The interpreter lock is held on entry and on return.
  explicit UpdateTurn(PyObject* receiver);
  ~UpdateTurn();
  UpdateTurn(const UpdateTurn&) = delete;
  UpdateTurn& operator=(const UpdateTurn&) = delete;
  // Whether taking the turn gave the interpreter lock up: other threads may
  // have run Python code meanwhile.
  bool waited() const { return waited_; }

 private:
  std::mutex* held_ = nullptr;
  bool waited_ = false;
};

}  // namespace torch_c::tensor
