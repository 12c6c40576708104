// The LSTM forward on the host: one or more layers, one or both directions,
// every step in double with the cell and hidden states rounded to the
// result dtype after each step. Gates in the order input, forget, cell,
// output; each gate's sum is the input product, then the hidden product
// (each in increasing index), then the two biases added in front.
#pragma once
#include <cstddef>

namespace ondrel::cpu {

struct LstmShape {
  std::size_t T, N, I, H;  // steps, batch, input features, hidden size
  std::size_t layers, directions;
  bool has_biases, batch_first;
};

// The rounding of a state to the result dtype, computed in double.
using LstmRounding = double (*)(double);

// x: [T, N, I] ([N, T, I] batch first); h0, c0: [layers * directions, N, H];
// params: per layer and direction w_ih [4H, in], w_hh [4H, H] and, with
// biases, b_ih and b_hh [4H] (in = I for the first layer, directions * H
// after). Writes out [T, N, directions * H] ([N, T, ...] batch first) and the
// last states hn, cn. With T = 0 the states pass through, rounded.
void lstm_forward(const LstmShape& s, const double* x, const double* h0, const double* c0,
                  const double* const* params, LstmRounding round, double* out, double* hn, double* cn);

}  // namespace ondrel::cpu
