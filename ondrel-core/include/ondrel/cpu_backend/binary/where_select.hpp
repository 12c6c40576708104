// Where-select kernels: out[k] = pred[k] != 0 ? on_true[k] : on_false[k] over
// three views of one shape, in row-major order of the predicate's shape.
//
// I is the predicate's host type (uint8_t, uint32_t, int16_t, int8_t, int32_t,
// int64_t): an element is true when its bits are not all zero. T is any of the
// eleven computable host types; values are moved bit for bit. When all three
// layouts are row-major contiguous the operands are walked as plain ranges;
// views of one shape that lie inside their vectors are walked row by row;
// otherwise all three are walked by their strided offsets in lock-step. Large
// results are computed on the worker pool. A range or offset outside its
// vector is a broken invariant and panics.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/layout.hpp"

namespace ondrel::cpu_backend {

template <class I, class T>
HostVec<T> where_select(std::span<const I> pred, const Layout& pred_l,
                            std::span<const T> on_true, const Layout& true_l,
                            std::span<const T> on_false, const Layout& false_l);

}  // namespace ondrel::cpu_backend
