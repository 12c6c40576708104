// The end of a thread for the lists a thread keeps of freed things (vectors,
// blocks). Such a list is a `constinit thread_local` object, so that its
// uses need no thread-local initialisation check; what it holds is let go
// when its thread ends, registered by the first thing the thread keeps.
#pragma once

namespace ondrel {

// `Release(list)` runs when the thread that called `arm(list)` ends (the
// list of that thread). Out of line: only here is the registering
// thread-local object used.
template <class List, void (*Release)(List&)>
class ThreadEnd {
 public:
  [[gnu::noinline]] static void arm(List& list) { guard.list = &list; }

 private:
  struct Guard {
    List* list = nullptr;
    ~Guard() {
      if (list) Release(*list);
    }
  };
  static inline thread_local Guard guard;
};

}  // namespace ondrel
