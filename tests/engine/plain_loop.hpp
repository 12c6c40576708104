// PLAIN_LOOP marks a test's own reference or input loop that touches only
// the calling thread's memory: the tree built for the race checker compiles
// the tests unoptimised and instruments every load and store, which made such
// loops (tens of millions of steps) the slowest part of its run. Marked ones
// are left uninstrumented, and GCC optimises them.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define PLAIN_LOOP __attribute__((no_sanitize("thread"), optimize("O2")))
#elif defined(__clang__)
#define PLAIN_LOOP __attribute__((no_sanitize("thread")))
#else
#define PLAIN_LOOP
#endif
