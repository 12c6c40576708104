#include <algorithm>

#include "platform/blas.hpp"
#include "platform/cpu_features.hpp"

// OpenBLAS's own thread controls: the count its products may use, and the
// stop of the worker threads it starts when it is loaded. Its threaded build
// restarts them by itself should a later call ask for more than one thread.
extern "C" void openblas_set_num_threads(int num_threads);
extern "C" int blas_thread_shutdown_(void);

namespace ondrel::platform {

void blas_on_calling_thread() {
  static const bool pinned = [] {
    openblas_set_num_threads(1);
    // Idle workers would only hold their stacks and work buffers.
    blas_thread_shutdown_();
    // With no worker left, the kernel set may change (blas_core.cpp).
    blas_choose_core();
    // The pages its kernels prefetch, for the products that may run at once.
    blas_map_work_buffers(std::min(usable_processors(), 64u));
    return true;
  }();
  (void)pinned;
}

}  // namespace ondrel::platform
