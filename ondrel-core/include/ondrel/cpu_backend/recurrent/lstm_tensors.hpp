// The LSTM forward over engine tensors: the operands of any dtype, layout and
// device read as float64 in row-major order, the results as host float64
// tensors ([T, N, directions * H] or batch first, and the last states).
#pragma once
#include <span>

#include "ondrel/cpu_backend/recurrent/lstm.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

struct LstmResults {
  Tensor out, hn, cn;
};

// The caller has checked the shapes: x as `s` describes it, h0 and c0
// [layers * directions, N, H], and the parameters' element counts.
Result<LstmResults> lstm_forward_tensors(const LstmShape& s, const Tensor& x, const Tensor& h0, const Tensor& c0,
                                         std::span<const Tensor> params, LstmRounding round);

}  // namespace ondrel::cpu
