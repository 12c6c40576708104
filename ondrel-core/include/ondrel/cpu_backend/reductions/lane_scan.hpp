// Branch-free scans of one contiguous row: its maximum or minimum with a NaN
// flag, and element-wise (x - shift) / scale, four floats or two doubles per
// step where the element type allows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ondrel::cpu {

// Eight independent running extrema held in registers, and a NaN flag.
template <class T, bool Min>
T row_extremum_value(const T* p, std::size_t n, bool& nan) {
  auto pick = [](T v, T l) { return (Min ? v < l : v > l) ? v : l; };
  T l0 = p[0], l1 = p[0], l2 = p[0], l3 = p[0], l4 = p[0], l5 = p[0], l6 = p[0], l7 = p[0];
  bool n0 = false, n1 = false;
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    T v0 = p[k], v1 = p[k + 1], v2 = p[k + 2], v3 = p[k + 3], v4 = p[k + 4], v5 = p[k + 5], v6 = p[k + 6], v7 = p[k + 7];
    l0 = pick(v0, l0);
    l1 = pick(v1, l1);
    l2 = pick(v2, l2);
    l3 = pick(v3, l3);
    l4 = pick(v4, l4);
    l5 = pick(v5, l5);
    l6 = pick(v6, l6);
    l7 = pick(v7, l7);
    n0 |= (v0 != v0) | (v1 != v1) | (v2 != v2) | (v3 != v3);
    n1 |= (v4 != v4) | (v5 != v5) | (v6 != v6) | (v7 != v7);
  }
  T m = pick(pick(pick(l1, l0), pick(l3, l2)), pick(pick(l5, l4), pick(l7, l6)));
  for (; k < n; ++k) {
    T v = p[k];
    m = pick(v, m);
    n0 |= v != v;
  }
  nan = n0 || n1 || m != m;
  return m;
}

// Four-lane float and two-lane double forms of the scan above: compares give
// lane masks, which select the new extremum and collect NaN lanes.
typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));
typedef double v2d __attribute__((vector_size(16)));
typedef int64_t v2l __attribute__((vector_size(16)));

template <class V, class M, class T, bool Min>
T vector_extremum_value(const T* p, std::size_t n, bool& nan) {
  constexpr std::size_t W = sizeof(V) / sizeof(T);
  V a, b;
  for (std::size_t j = 0; j < W; ++j) a[j] = b[j] = p[0];
  M nans = {};
  std::size_t k = 0;
  for (; k + 2 * W <= n; k += 2 * W) {
    V x, y;
    std::memcpy(&x, p + k, sizeof x);
    std::memcpy(&y, p + k + W, sizeof y);
    M mx = Min ? (x < a) : (x > a);
    M my = Min ? (y < b) : (y > b);
    a = (V)(((M)x & mx) | ((M)a & ~mx));
    b = (V)(((M)y & my) | ((M)b & ~my));
    nans |= (x != x) | (y != y);
  }
  auto pick = [](T v, T l) { return (Min ? v < l : v > l) ? v : l; };
  T m = a[0];
  bool any = false;
  for (std::size_t j = 0; j < W; ++j) {
    m = pick(a[j], m);
    m = pick(b[j], m);
    any = any || nans[j] != 0;
  }
  for (; k < n; ++k) {
    T v = p[k];
    m = pick(v, m);
    any = any || v != v;
  }
  nan = any || m != m;
  return m;
}

template <class T, bool Min>
T extremum_value(const T* p, std::size_t n, bool& nan) {
  if constexpr (std::is_same_v<T, float>) return vector_extremum_value<v4f, v4i, T, Min>(p, n, nan);
  else if constexpr (std::is_same_v<T, double>) return vector_extremum_value<v2d, v2l, T, Min>(p, n, nan);
  else return row_extremum_value<T, Min>(p, n, nan);
}

template <class T>
void shift_scale_row(const T* p, std::size_t n, T shift, T scale, T* out) {
  std::size_t k = 0;
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    using V = std::conditional_t<std::is_same_v<T, float>, v4f, v2d>;
    constexpr std::size_t W = sizeof(V) / sizeof(T);
    V vs, vd;
    for (std::size_t j = 0; j < W; ++j) {
      vs[j] = shift;
      vd[j] = scale;
    }
    if (scale == T(1)) {
      // x / 1 is x: the same values without the division.
      for (; k + W <= n; k += W) {
        V x;
        std::memcpy(&x, p + k, sizeof x);
        x = x - vs;
        std::memcpy(out + k, &x, sizeof x);
      }
    }
    for (; k + W <= n; k += W) {
      V x;
      std::memcpy(&x, p + k, sizeof x);
      x = (x - vs) / vd;
      std::memcpy(out + k, &x, sizeof x);
    }
  }
  for (; k < n; ++k) out[k] = (p[k] - shift) / scale;
}

}  // namespace ondrel::cpu
