// Included first by the kernel files whose element loops must run as vector
// instructions. GCC's default cost model at -O2 vectorises only loops of a
// known trip count; the kernels' runs have any length, so these files ask for
// the full vectoriser. (Clang vectorises such loops at -O2 already.)
#pragma once
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif
