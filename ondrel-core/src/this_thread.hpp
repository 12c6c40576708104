// A thread-local object's address, looked up once. In a shared library GCC
// looks the address up again (a call into the dynamic loader) at every use
// of the object in a function; a function that reads and writes it several
// times takes it once through here and keeps it in a register.
#pragma once

namespace ondrel {

template <class T>
inline T& this_thread(T& object) {
  T* p = &object;
  asm("" : "+r"(p));
  return *p;
}

}  // namespace ondrel
