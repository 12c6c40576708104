// The LSTM forward: layers and directions stepped in double.
#include "ondrel/cpu_backend/recurrent/lstm.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ondrel::cpu {
namespace {

double lstm_sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

}  // namespace

// Weights arrive as P pointers per layer and direction, in the order input-hidden, hidden-hidden,
// then the two biases when present. Each weight matrix stacks four blocks of H rows, one per gate.
// States are laid out as (layer * D + direction, N, H), for reading h0 and c0 as well as for
// writing hn and cn.
void lstm_forward(const LstmShape& s, const double* xin, const double* h0, const double* c0,
                  const double* const* w, LstmRounding narrow, double* result, double* hn, double* cn) {
  const std::size_t T = s.T, N = s.N, I = s.I, H = s.H, L = s.layers, D = s.directions;
  const std::size_t P = s.has_biases ? 4 : 2;
  // Time-major input.
  std::vector<double> layer_in(T * N * I);
  for (std::size_t t = 0; t < T; ++t)
    for (std::size_t n = 0; n < N; ++n)
      for (std::size_t k = 0; k < I; ++k)
        layer_in[(t * N + n) * I + k] = s.batch_first ? xin[(n * T + t) * I + k] : xin[(t * N + n) * I + k];
  std::size_t in_size = I;
  for (std::size_t l = 0; l < L; ++l) {
    std::vector<double> out(T * N * D * H);
    for (std::size_t d = 0; d < D; ++d) {
      const std::size_t base = (l * D + d) * P;
      const double* wih = w[base];
      const double* whh = w[base + 1];
      const std::size_t st = l * D + d;
      // Working copies, so the caller's initial states stay untouched while every step overwrites
      // these in place.
      std::vector<double> h(h0 + st * N * H, h0 + (st + 1) * N * H);
      std::vector<double> c(c0 + st * N * H, c0 + (st + 1) * N * H);
      std::vector<double> hnew(H), cnew(H);
      for (std::size_t k = 0; k < T; ++k) {
        // The second direction walks time backwards: with T = 5, k = 0 handles t = 4. Its output
        // is still stored at t, so both directions line up per time step.
        const std::size_t t = d == 0 ? k : T - 1 - k;
        for (std::size_t n = 0; n < N; ++n) {
          const double* xr = layer_in.data() + (t * N + n) * in_size;
          const double* hr = h.data() + n * H;
          for (std::size_t j = 0; j < H; ++j) {
            double g[4];
            for (std::size_t q = 0; q < 4; ++q) {
              // Row of gate q for hidden unit j: with H = 3, q = 2 and j = 1 it is row 7.
              const std::size_t r = q * H + j;
              double sum = 0.0;
              for (std::size_t m = 0; m < in_size; ++m) {
                const double prod = wih[r * in_size + m] * xr[m];
                sum += prod;
              }
              for (std::size_t m = 0; m < H; ++m) {
                const double prod = whh[r * H + m] * hr[m];
                sum += prod;
              }
              // The biases are added to each other first and then to the sum; another order can
              // change the last bits.
              if (s.has_biases) sum = (w[base + 2][r] + w[base + 3][r]) + sum;
              g[q] = sum;
            }
            const double a = lstm_sigmoid(g[0]) * std::tanh(g[2]);
            const double b = lstm_sigmoid(g[1]) * c[n * H + j];
            // The cell is rounded before the tanh below, so the hidden value derives from the
            // rounded cell.
            cnew[j] = narrow(a + b);
            hnew[j] = narrow(lstm_sigmoid(g[3]) * std::tanh(cnew[j]));
          }
          // Stored only after every j is done, because hr points into h and each unit needs the
          // previous step's whole row.
          for (std::size_t j = 0; j < H; ++j) {
            c[n * H + j] = cnew[j];
            h[n * H + j] = hnew[j];
            out[(t * N + n) * D * H + d * H + j] = hnew[j];
          }
        }
      }
      std::copy(h.begin(), h.end(), hn + st * N * H);
      std::copy(c.begin(), c.end(), cn + st * N * H);
    }
    // The next layer reads both directions side by side, so its input width becomes D * H.
    layer_in = std::move(out);
    in_size = D * H;
  }
  for (std::size_t t = 0; t < T; ++t)
    for (std::size_t n = 0; n < N; ++n)
      for (std::size_t k = 0; k < D * H; ++k)
        result[s.batch_first ? (n * T + t) * D * H + k : (t * N + n) * D * H + k] = layer_in[(t * N + n) * D * H + k];
  // T = 0: the states pass through, rounded to the dtype.
  if (T == 0)
    for (std::size_t i = 0; i < L * D * N * H; ++i) hn[i] = narrow(hn[i]), cn[i] = narrow(cn[i]);
}

}  // namespace ondrel::cpu
