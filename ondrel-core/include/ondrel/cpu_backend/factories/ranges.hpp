// One-dimensional sequences (arange, linspace) and the identity matrix,
// computed element by element from their own index, so results do not
// depend on the thread count.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ondrel::cpu {

// v toward zero, saturating at the int64 bounds; NaN gives 0.
int64_t truncate_saturating_i64(double v);

// out[i] = start + i * step in wrapping 64-bit integers, converted to T
// (int64_t or float).
template <class T>
void arange_int(int64_t start, int64_t step, T* out, std::size_t n);

// A floating arange (T float or double) laid out as upstream's CPU kernel
// makes it: in blocks of two runs of 32 bytes' worth of values, each run
// stepped by fused multiply-adds from its first value rounded to T
// (base = fma(step, i0, start), then fma(j, step, base)); the positions after
// the last whole block are fma(step, i, start). Computed in double, each
// value rounded once to T; the layout depends on n only, never on threads.
template <class T>
void arange_float(double start, double step, T* out, std::size_t n);

// The rounding of a value to a result dtype, computed in double.
using SequenceRounding = double (*)(double);

// arange for the 16-bit float types: the layout of arange_float with runs of
// 16 values, computed in float (start and step rounded to float first),
// every value rounded to the dtype by `round`.
void arange_half(double start, double step, SequenceRounding round, double* out, std::size_t n);

// `steps` evenly spaced values from start to end: the first half stepped up
// from start, the second down from end, each by one fused multiply-add.
// float64 works in double, float32 in float (start, end and steps - 1
// rounded to float first); the result rounded once to T.
template <class T>
void linspace_fma(double start, double end, int64_t steps, T* out);

// linspace for the half types: every operation rounded to the dtype by
// `round`, in the order start + step * i (first half) and end - step *
// (steps - 1 - i) (second half), the positions i and steps - 1 - i and
// the count steps - 1 rounded to the dtype as well.
void linspace_rounded(double start, double end, int64_t steps, SequenceRounding round, double* out);

// linspace of integers: stepped in double, each value truncated toward zero
// (saturating; NaN gives 0).
void linspace_int(int64_t start, int64_t end, int64_t steps, int64_t* out);

// Ones on the main diagonal of a zeroed rows x cols row-major matrix.
template <class T>
void eye_fill(T* out, std::size_t rows, std::size_t cols);

}  // namespace ondrel::cpu
