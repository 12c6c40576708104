// The exact product of integer tensors: 64-bit sums that wrap, narrowed to
// the storage type once.
#include "ondrel/cpu_backend/products/int_matmul.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ondrel/cpu_backend/memory/host_vec.hpp"

namespace ondrel::cpu {

namespace {

// The elements as 64-bit integers in row-major order.
Result<std::vector<int64_t>> int_matmul_operand(const Tensor& t) {
  // Making the tensor contiguous first puts a transposed or sliced view into its logical order,
  // which the flat indices of the product loop rely on.
  Tensor c = ONDREL_TRY(ONDREL_TRY(t.contiguous()).flatten_all());
  if (c.dtype() != DType::I64) c = ONDREL_TRY(c.to_dtype(DType::I64));
  return c.to_vec1<int64_t>();
}

template <class T>
Result<Tensor> int_matmul_narrowed(const std::vector<uint64_t>& v, Shape shape) {
  // The cast keeps the low bits: a sum of 300 becomes 44 as int8_t or uint8_t, and 200 becomes -56
  // as int8_t.
  ondrel::HostVec<T> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<T>(v[i]);
  return Tensor::from_vec_impl<T>(std::move(out), std::move(shape), ondrel::Device::cpu(), false);
}

}  // namespace

Result<Tensor> exact_int_matmul(const Tensor& a, const Tensor& b) {
  if (!a.device().is_cpu() || !b.device().is_cpu())
    return Error::bt(Error::msg(
        "the exact integer matmul is a host kernel and was reached with a non-host operand"));
  const auto& da = a.dims();
  const auto& db = b.dims();
  const std::size_t r = da.size();
  // The order matters: the rank tests keep end() - 2 within da and stop std::equal from reading
  // past db. Batch extents must match exactly; they are not broadcast.
  if (r < 2 || db.size() != r || !std::equal(da.begin(), da.end() - 2, db.begin()))
    return Error::bt(Error::msg(
        "the exact integer matmul takes two operands of equal rank >= 2 with equal batch extents, "
        "got " + Shape(da).debug() + " and " + Shape(db).debug()));
  const std::size_t m = da[r - 2], k = da[r - 1], n = db[r - 1];
  if (db[r - 2] != k)
    return Error::bt(Error::msg("the exact integer matmul got inner extents " + std::to_string(k) +
                                " and " + std::to_string(db[r - 2])));
  // Rank 2 has no batch dimensions, so the loop does not run and one matrix is left.
  std::size_t batch = 1;
  for (std::size_t i = 0; i + 2 < r; ++i) batch *= da[i];
  std::vector<std::size_t> out_dims(da.begin(), da.end() - 2);
  out_dims.push_back(m);
  out_dims.push_back(n);
  Shape shape(std::move(out_dims));
  // Checked before the buffer is sized, as batch * m * n could otherwise wrap to a small number.
  if (!shape.checked_elem_count())
    return Error::bt(Error::msg("matmul: the element count of shape " + shape.debug() + " overflows"));
  const DType t = a.dtype();
  if (t != DType::I8 && t != DType::I16 && t != DType::I32 && t != DType::I64 && t != DType::U8)
    return Error::bt(Error::msg("the exact integer matmul was reached with " +
                                std::string(ondrel::dtype_debug_name(t))));
  // Unsigned arithmetic wraps in 64 bits, as the signed product does in
  // two's complement.
  std::vector<uint64_t> out(batch * m * n, 0);
  // With k = 0 each output is an empty sum, and the zeros already in place are the answer.
  if (batch != 0 && m != 0 && n != 0 && k != 0) {
    std::vector<int64_t> av = ONDREL_TRY(int_matmul_operand(a));
    std::vector<int64_t> bv = ONDREL_TRY(int_matmul_operand(b));
    for (std::size_t i = 0; i < batch; ++i)
      for (std::size_t j = 0; j < m; ++j) {
        uint64_t* row = out.data() + (i * m + j) * n;
        for (std::size_t t2 = 0; t2 < k; ++t2) {
          // A negative value keeps its bits: -1 becomes 2^64 - 1, and times 3 that wraps to 2^64 -
          // 3, the pattern of -3.
          const uint64_t x = static_cast<uint64_t>(av[(i * m + j) * k + t2]);
          const int64_t* brow = bv.data() + (i * k + t2) * n;
          // Having l innermost walks one row of b and one output row in memory order.
          for (std::size_t l = 0; l < n; ++l) row[l] += x * static_cast<uint64_t>(brow[l]);
        }
      }
  }
  // Narrowing once at the end gives the same low bits as wrapping at every step in the narrow type
  // would.
  switch (t) {
    case DType::I8: return int_matmul_narrowed<int8_t>(out, std::move(shape));
    case DType::I16: return int_matmul_narrowed<int16_t>(out, std::move(shape));
    case DType::I32: return int_matmul_narrowed<int32_t>(out, std::move(shape));
    case DType::U8: return int_matmul_narrowed<uint8_t>(out, std::move(shape));
    // Only I64 is left here, since the type check above lets through just the five types.
    default: return int_matmul_narrowed<int64_t>(out, std::move(shape));
  }
}


}  // namespace ondrel::cpu
