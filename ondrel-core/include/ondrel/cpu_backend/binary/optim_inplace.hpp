// The in-place updates an optimiser step is made of, each one pass over
// contiguous float32 or float64 elements on the worker pool (a fixed chunk
// grid, so every thread count gives the same bits), with upstream's
// formulas and roundings: a product followed by a sum is one fused
// multiply-add where upstream's CPU kernels fuse it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

enum class Update : uint8_t {
  AddScaled,   // self = fma(a, s, self)                  (add_ with alpha s; sub_ passes -alpha)
  Lerp,        // |s| < 0.5: fma(s, a - self, self), else fma(s - 1, a - self, a)
  LerpTensor,  // the same with the weight b[i]
  AddCMul,     // self = fma(s * a, b, self)
  AddCDiv,     // self = self + (s * a) / b
  Scale,       // self = self * s
  Divide,      // self = self / s
  Shift,       // self = self + s
};

// Runs `op` over n elements: `self` is written, `a` and `b` are read (null
// where the update takes fewer operands); `s` is the scalar, already rounded
// to T by the caller. The operands must not overlap `self` except by being
// `self` itself.
template <class T>
void update_run(Update op, T* self, const T* a, const T* b, T s, std::size_t n);

// The update on tensors: `self` (written) and the operands `a`, `b` (read,
// may be null) must be contiguous CPU tensors of one element type (F32, F64,
// BF16 or F16) and one element count, over storages other than self's. Takes
// the storages' locks and runs update_run; a BF16/F16 update computes in
// float32 on the widened elements (`s` rounded to float32) and rounds each
// result to the type once. An Error, with nothing written, for anything else.
Status update_tensors(Update op, const Tensor& self, const Tensor* a, const Tensor* b, double s);

// The update applied to a new contiguous tensor holding `seed`'s values, in
// one pass: each chunk is copied from the seed and updated while it is at
// hand. The same bits as update_tensors on a copy of `seed`, under the same
// rules of type, size and layout, with `seed` in the receiver's place (the
// operands may share the seed's storage: the result's is new).
Result<Tensor> updated_copy(Update op, const Tensor& seed, const Tensor* a, const Tensor* b, double s);

}  // namespace ondrel::cpu
