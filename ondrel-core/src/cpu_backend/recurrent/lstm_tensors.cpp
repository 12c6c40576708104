// The LSTM forward's operands read into float64 and its results made tensors.
#include "ondrel/cpu_backend/recurrent/lstm_tensors.hpp"

#include <vector>

#include "ondrel/cpu_backend/memory/row_major_values.hpp"

namespace ondrel::cpu {

Result<LstmResults> lstm_forward_tensors(const LstmShape& s, const Tensor& x, const Tensor& h0, const Tensor& c0,
                                         std::span<const Tensor> params, LstmRounding round) {
  // Operands are flattened to row-major doubles, the plain indexing lstm_forward relies on. The
  // first failed conversion returns its error before anything is computed.
  const std::vector<double> xin = ONDREL_TRY(row_major_values<double>(x));
  const std::vector<double> h = ONDREL_TRY(row_major_values<double>(h0)), c = ONDREL_TRY(row_major_values<double>(c0));
  std::vector<std::vector<double>> w;
  w.reserve(params.size());
  for (const Tensor& p : params) w.push_back(ONDREL_TRY(row_major_values<double>(p)));
  // These pointers borrow the buffers held by w, so w must stay alive and unchanged until
  // lstm_forward returns. The order of params is kept, since the kernel finds weights by position.
  std::vector<const double*> wp;
  wp.reserve(w.size());
  for (const auto& v : w) wp.push_back(v.data());
  const std::size_t DH = s.directions * s.H, states = s.layers * s.directions * s.N * s.H;
  HostVec<double> out(s.T * s.N * DH, 0.0), hn(states, 0.0), cn(states, 0.0);
  lstm_forward(s, xin.data(), h.data(), c.data(), wp.data(), round, out.data(), hn.data(), cn.data());
  // Only the output follows batch_first; the states keep layers * directions first either way.
  // With T = 3, N = 2 and DH = 8 the output is (2, 3, 8) or (3, 2, 8).
  const Shape out_shape = s.batch_first ? Shape({s.N, s.T, DH}) : Shape({s.T, s.N, DH});
  const Shape state_shape({s.layers * s.directions, s.N, s.H});
  return LstmResults{ONDREL_TRY(Tensor::from_vec_impl(std::move(out), out_shape, Device::cpu(), false)),
                     ONDREL_TRY(Tensor::from_vec_impl(std::move(hn), state_shape, Device::cpu(), false)),
                     ONDREL_TRY(Tensor::from_vec_impl(std::move(cn), state_shape, Device::cpu(), false))};
}

}  // namespace ondrel::cpu
