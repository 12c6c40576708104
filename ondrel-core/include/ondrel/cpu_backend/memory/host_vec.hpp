// Host element vectors of CPU storages. The allocator does not initialise
// trivially copyable elements on resize: a storage that a kernel or a copy
// will write completely is allocated without touching its memory first.
// A block of bytes filled before its element type was known (a checkpoint
// record read straight from its file) becomes a vector's memory as it is
// through `host_vec_adopt`. Small blocks (host_small_blocks.hpp) and blocks
// of the middle sizes (host_block_cache.hpp) are kept for reuse when freed.
// A vector may share its block with vectors of other element types
// (`host_vec_alias`, shared_blocks.hpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "ondrel/cpu_backend/memory/host_block_cache.hpp"
#include "ondrel/cpu_backend/memory/host_small_blocks.hpp"
#include "ondrel/float_types.hpp"
#include "ondrel/cpu_backend/memory/shared_blocks.hpp"

namespace ondrel {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  T* allocate(std::size_t n) {
    // A block pending from host_vec_adopt is taken first (host_small_take asks for it itself).
    if (small(n)) return static_cast<T*>(host_small_take(n * sizeof(T)));
    if (void* pending = host_pending_take(n * sizeof(T))) [[unlikely]]
      return static_cast<T*>(pending);
    if (cached(n)) return static_cast<T*>(host_block_take(n * sizeof(T)));
    if (large(n)) return static_cast<T*>(host_large_take(n * sizeof(T)));
    return std::allocator<T>::allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (host_block_release_shared(p)) return;
    if (small(n)) {
      host_small_give(p, n * sizeof(T));
    } else if (cached(n)) {
      host_block_give(p, n * sizeof(T));
    } else if (large(n)) {
      host_large_give(p, n * sizeof(T));
    } else {
      std::allocator<T>::deallocate(p, n);
    }
  }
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

 private:
  // Whether n elements are a small block kept per thread (host_small_blocks.hpp).
  static constexpr bool small(std::size_t n) {
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return false;
    } else {
      return n <= kHostSmallMaxBytes / sizeof(T) && host_small_size(n * sizeof(T));
    }
  }
  // Whether n elements go through the cache of freed blocks: the same answer
  // on allocation and on release.
  static constexpr bool cached(std::size_t n) {
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return false;
    } else {
      return n <= kHostBlockCacheMaxBytes / sizeof(T) && host_block_cached_size(n * sizeof(T));
    }
  }
  // Whether n elements are a block of mapped pages (page alignment serves
  // every element type).
  static constexpr bool large(std::size_t n) {
    return n > kHostBlockCacheMaxBytes / sizeof(T) && n <= SIZE_MAX / sizeof(T) && host_large_size(n * sizeof(T));
  }
};

template <class T>
using HostVec = std::vector<T, DefaultInitAllocator<T>>;

// The storages' element vectors are compiled once, optimised, in the engine
// (host_vec.cpp): a file built without optimisation that grows one would
// otherwise carry its own copy of the growth, one call per element.
#define ONDREL_HOST_VEC_ELEMENTS(X) \
  X(std::uint8_t)                   \
  X(std::int8_t)                    \
  X(std::int16_t)                   \
  X(std::uint16_t)                  \
  X(std::int32_t)                   \
  X(std::uint32_t)                  \
  X(std::int64_t)                   \
  X(std::uint64_t)                  \
  X(float)                          \
  X(double)                         \
  X(::ondrel::f16)                  \
  X(::ondrel::bf16)                 \
  X(::ondrel::f8e4m3)

// A vector of n elements whose contents are unspecified.
template <class T>
HostVec<T> host_vec_uninit(std::size_t n) {
  HostVec<T> v;
  v.resize(n);
  return v;
}

// Blocks for host_vec_adopt: memory as the vectors' allocator hands it out,
// so a vector that adopts one frees it as its own.
inline void* host_block_new(std::size_t bytes) {
  if (host_small_size(bytes)) return host_small_take(bytes);
  if (host_block_cached_size(bytes)) return host_block_take(bytes);
  if (host_large_size(bytes)) return host_large_take(bytes);
  return std::allocator<std::byte>().allocate(bytes);
}
inline void host_block_free(void* block, std::size_t bytes) {
  if (host_small_size(bytes)) {
    host_small_give(block, bytes);
  } else if (host_block_cached_size(bytes)) {
    host_block_give(block, bytes);
  } else if (host_large_size(bytes)) {
    host_large_give(block, bytes);
  } else {
    std::allocator<std::byte>().deallocate(static_cast<std::byte*>(block), bytes);
  }
}

// A vector of n elements whose memory is `block` (n * sizeof(T) bytes from
// host_block_new, n > 0), its bytes taken as the elements as they are. The
// vector owns the block from then on; on failure (an exception) the block is
// still the caller's.
namespace detail {
// Reserves n elements in `v` (empty), its allocation served by `block`;
// whether the block was taken (a library whose reserve asks for another size
// allocates elsewhere).
template <class T>
bool reserve_from_block(HostVec<T>& v, void* block, std::size_t n) {
  host_pending_offer(block, n * sizeof(T));
  try {
    v.reserve(n);
  } catch (...) {
    host_pending_withdraw();
    throw;
  }
  return host_pending_withdraw();
}
}  // namespace detail

template <class T>
HostVec<T> host_vec_adopt(void* block, std::size_t n) {
  static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  HostVec<T> v;
  const bool taken = detail::reserve_from_block(v, block, n);
  v.resize(n);
  if (!taken) {
    // A library whose reserve asked for another size: the bytes are copied once instead.
    std::memcpy(static_cast<void*>(v.data()), block, n * sizeof(T));
    host_block_free(block, n * sizeof(T));
  }
  return v;
}

// A vector of n elements of U over the memory of `source` (its first
// n * sizeof(U) bytes, which must lie inside its capacity): both vectors hold
// the block from then on, and a write through either shows in the other.
// The source must not grow while the alias lives (it would move away).
// None when the library's vector cannot be laid over the block.
template <class U, class T>
std::optional<HostVec<U>> host_vec_alias(const HostVec<T>& source, std::size_t n) {
  static_assert(std::is_trivially_copyable_v<U> && alignof(U) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  if (n == 0 || source.capacity() == 0) return HostVec<U>();
  void* block = const_cast<T*>(source.data());
  host_block_share(block, source.capacity() * sizeof(T));
  HostVec<U> v;
  bool taken = false;
  try {
    taken = detail::reserve_from_block(v, block, n);
  } catch (...) {
    host_block_release_shared(block);
    throw;
  }
  if (!taken) {
    host_block_release_shared(block);
    return std::nullopt;
  }
  v.resize(n);
  return v;
}

}  // namespace ondrel

#define ONDREL_HOST_VEC_EXTERN(T) extern template class std::vector<T, ::ondrel::DefaultInitAllocator<T>>;
ONDREL_HOST_VEC_ELEMENTS(ONDREL_HOST_VEC_EXTERN)
#undef ONDREL_HOST_VEC_EXTERN
