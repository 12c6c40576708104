// The library's work buffers mapped ahead of its kernels' prefetches
// (blas.hpp, blas_map_work_buffers).
//
// The library hands a buffer to each product through its exported
// blas_memory_alloc / blas_memory_free, always the first buffer no call holds:
// holding `count` of them at once, before any product runs, gives exactly the
// first `count`, the ones that many products running at once take. Each is
// mapped for reading in one call (MADV_POPULATE_READ, Linux 5.14 on), which
// reports a failure rather than raising a signal, and counted once mincore
// finds every page of the stretch there. The entry points are weak
// references: a library without them links and runs as before.
#include <algorithm>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "platform/blas.hpp"

extern "C" {
void* blas_memory_alloc(int procpos) __attribute__((weak));
void blas_memory_free(void* buffer) __attribute__((weak));
}

namespace ondrel::platform {

namespace {

#if defined(__linux__)
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

// Maps the pages of [start, start + span) for reading; false where the
// system cannot (before Linux 5.14; an emulator may take the advice and
// ignore it, so the pages are looked at afterwards) or part of the stretch is
// not mapped.
bool map_for_reading(void* start, std::size_t span) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto* first = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(start) & ~(page - 1));
  if (madvise(first, span, MADV_POPULATE_READ) != 0) return false;
  std::vector<unsigned char> present((span + page - 1) / page);
  if (mincore(first, span, present.data()) != 0) return false;
  return std::all_of(present.begin(), present.end(), [](unsigned char v) { return (v & 1) != 0; });
}
#else
bool map_for_reading(void*, std::size_t) { return false; }
#endif

// Each buffer held at once takes the library's whole buffer of address space
// (128 MiB in its usual build), and an allocation the library cannot make
// never returns (a process limited to 2 GiB hangs there): under a limit on
// the address space only the first buffer, the one any product on the
// calling thread takes anyway, is held.
unsigned buffers_to_hold(unsigned count) {
#if defined(__linux__)
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return std::min(count, 1u);
#endif
  return count;
}

}  // namespace

unsigned blas_map_work_buffers(unsigned count) {
  if (!blas_memory_alloc || !blas_memory_free) return 0;
  count = buffers_to_hold(count);
  std::vector<void*> held;
  held.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    void* buffer = blas_memory_alloc(0);
    if (!buffer) break;
    held.push_back(buffer);
  }
  unsigned mapped = 0;
  for (void* buffer : held) mapped += map_for_reading(buffer, kBlasBufferSpan) ? 1 : 0;
  for (void* buffer : held) blas_memory_free(buffer);
  return mapped;
}

}  // namespace ondrel::platform
