// The engine's data-parallel pool: a blocking parallel loop over an index
// range. Every index is one task; tasks run on the pool's threads and on the
// calling thread, and a task may itself run a parallel loop. Callers give
// each task a disjoint part of their output, so results never depend on the
// number of threads.
#pragma once
#include <cstddef>
#include <functional>

#include "ondrel/result.hpp"

namespace ondrel {

// Runs task(i) for every i in [0, n) and waits for all of them. After a task
// fails, tasks not yet started are skipped; the error of a failing task is
// returned.
Status parallel_for(std::size_t n, const std::function<Status(std::size_t)>& task);

// Threads that run tasks, the calling thread included: the count the
// environment asks for (cpu::configured_thread_count).
std::size_t pool_threads();

}  // namespace ondrel
