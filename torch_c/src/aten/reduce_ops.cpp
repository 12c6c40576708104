// The reductions as one operator family: each of its files registers its keys.
#include <algorithm>

#include "aten/reduce_support.hpp"

namespace torch_c::aten {

namespace red {

ondrel::Tensor squeeze_desc(std::string_view op, ondrel::Tensor t, std::vector<std::size_t> dims) {
  std::sort(dims.begin(), dims.end());
  for (auto it = dims.rbegin(); it != dims.rend(); ++it) t = ok(op, t.squeeze(*it));
  return t;
}

PyRef pair_result(PyRef a, PyRef b) {
  PyRef pa = tensor::promote(std::move(a));
  PyRef pb = tensor::promote(std::move(b));
  return PyRef::checked(PyTuple_Pack(2, pa.get(), pb.get()));
}

}  // namespace red

void register_reduction_ops(OpTable& table) {
  red::register_sum_ops(table);
  red::register_extrema_ops(table);
  red::register_logical_ops(table);
  red::register_cumulative_ops(table);
  red::register_logsumexp_ops(table);
  red::register_variance_ops(table);
}

}  // namespace torch_c::aten
