// The LSTM forward's operands read into float64 and its results made tensors.
#include "ondrel/cpu_backend/recurrent/lstm_tensors.hpp"

#include <vector>

#include "ondrel/cpu_backend/reduced.hpp"

namespace ondrel::cpu {
namespace {

// The elements in row-major order as float64, on the host.
Result<std::vector<double>> lstm_operand_f64(const Tensor& t) {
  Tensor x = t.device().is_cpu() ? t : ONDREL_TRY(t.to_device(Device::cpu()));
  if (x.dtype() != DType::F64) x = ONDREL_TRY(reduced::to_dtype(x, DType::F64));
  if (x.elem_count() == 0) return std::vector<double>{};
  return ONDREL_TRY(x.flatten_all()).to_vec1<double>();
}

}  // namespace

Result<LstmResults> lstm_forward_tensors(const LstmShape& s, const Tensor& x, const Tensor& h0, const Tensor& c0,
                                         std::span<const Tensor> params, LstmRounding round) {
  const std::vector<double> xin = ONDREL_TRY(lstm_operand_f64(x)), h = ONDREL_TRY(lstm_operand_f64(h0)),
                            c = ONDREL_TRY(lstm_operand_f64(c0));
  std::vector<std::vector<double>> w;
  w.reserve(params.size());
  for (const Tensor& p : params) w.push_back(ONDREL_TRY(lstm_operand_f64(p)));
  std::vector<const double*> wp;
  wp.reserve(w.size());
  for (const auto& v : w) wp.push_back(v.data());
  const std::size_t DH = s.directions * s.H, states = s.layers * s.directions * s.N * s.H;
  HostVec<double> out(s.T * s.N * DH, 0.0), hn(states, 0.0), cn(states, 0.0);
  lstm_forward(s, xin.data(), h.data(), c.data(), wp.data(), round, out.data(), hn.data(), cn.data());
  const Shape out_shape = s.batch_first ? Shape({s.N, s.T, DH}) : Shape({s.T, s.N, DH});
  const Shape state_shape({s.layers * s.directions, s.N, s.H});
  return LstmResults{ONDREL_TRY(Tensor::from_vec_impl(std::move(out), out_shape, Device::cpu(), false)),
                     ONDREL_TRY(Tensor::from_vec_impl(std::move(hn), state_shape, Device::cpu(), false)),
                     ONDREL_TRY(Tensor::from_vec_impl(std::move(cn), state_shape, Device::cpu(), false))};
}

}  // namespace ondrel::cpu
