// Host element vectors of CPU storages. The allocator does not initialise
// trivially copyable elements on resize: a storage that a kernel or a copy
// will write completely is allocated without touching its memory first.
#pragma once
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace ondrel {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    // Trivially copyable element types (the numbers and the 16- and 8-bit
    // float structs) live in the allocated memory as it is; nothing is written.
    if constexpr (!(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>)) {
      ::new (static_cast<void*>(p)) U;
    }
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::allocator_traits<std::allocator<T>>::construct(static_cast<std::allocator<T>&>(*this), p,
                                                        std::forward<Args>(args)...);
  }
};

template <class T>
using HostVec = std::vector<T, DefaultInitAllocator<T>>;

// A vector of n elements whose contents are unspecified.
template <class T>
HostVec<T> host_vec_uninit(std::size_t n) {
  HostVec<T> v;
  v.resize(n);
  return v;
}

}  // namespace ondrel
