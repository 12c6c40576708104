// Kernels: index-select, gather, scatter and index-add. This build carries none of them yet; the library still
// compiles so that look-ups of its kernels fail as unknown functions.
#include <metal_stdlib>
using namespace metal;
