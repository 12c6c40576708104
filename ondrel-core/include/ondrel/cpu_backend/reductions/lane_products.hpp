// Products along one dimension of contiguous data viewed as outer × n ×
// inner, one per (outer, inner) lane in increasing index along the lane.
// Floating results: each element and every running product rounded to the
// result's precision (`round`) from 1. Integer results: each element (a
// float truncated toward zero, saturating, NaN as 0) and every running
// product wrapped in int64 and then narrowed into the result type (`narrow`).
#pragma once
#include <cstddef>
#include <cstdint>

#include "ondrel/cpu_backend/support/round_to_precision.hpp"

namespace ondrel::cpu {

using NarrowInteger = int64_t (*)(int64_t);

struct ProductLanes {
  std::size_t outer, n, inner;
};

void lane_products(const double* x, ProductLanes l, RoundToPrecision round, double* out);
void lane_products(const int64_t* x, ProductLanes l, RoundToPrecision round, double* out);
void lane_products(const double* x, ProductLanes l, NarrowInteger narrow, int64_t* out);
void lane_products(const int64_t* x, ProductLanes l, NarrowInteger narrow, int64_t* out);

}  // namespace ondrel::cpu
