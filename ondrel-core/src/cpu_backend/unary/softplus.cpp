// Softplus: the vector form over contiguous float32/float64 blocks, the
// scalar form over any other view.
#include "ondrel/cpu_backend/softplus.hpp"

#include <cmath>
#include <cstddef>
#include <span>

#include "cpu_backend/unary/wide_elements.hpp"
#include "ondrel/cpu_backend/host_routines.hpp"
#include "ondrel/cpu_backend/parallel_chunks.hpp"

namespace ondrel::cpu {
namespace {

// One chunk: beta * x into the output, exp and log1p over it in place, then
// the threshold's choice, block by block.
template <class T>
void softplus_chunk(const T* in, T* out, std::size_t n, T beta, T threshold) {
  constexpr std::size_t kBlock = 1024;
  for (std::size_t b = 0; b < n; b += kBlock) {
    const std::size_t len = n - b < kBlock ? n - b : kBlock;
    // The output block doubles as scratch, holding beta * x, then its exp, then log1p of that; in
    // must not overlap out, since the last loop reads the inputs again.
    for (std::size_t i = b; i < b + len; ++i) out[i] = beta * in[i];
    vec_exp(out + b, out + b, len);
    vec_log1p(out + b, out + b, len);
    // The product is formed again because out no longer holds it. Past the threshold the input
    // itself is taken, which also drops an overflowed exp: in float32 with beta 1 and threshold
    // 20, x = 100 gives exp = inf but the result is 100. A NaN fails the comparison and stays NaN.
    for (std::size_t i = b; i < b + len; ++i) out[i] = beta * in[i] > threshold ? in[i] : out[i] / beta;
  }
}

template <class T>
Result<Tensor> softplus_contiguous(const Tensor& x, double beta, double threshold) {
  HostVec<T> out = host_vec_uninit<T>(x.elem_count());
  {
    StorageReadGuard g = x.storage();
    const CpuStorage* cpu = g->as_cpu();
    if (cpu == nullptr) return Error::msg("softplus: operand not in host memory");
    std::span<const T> all = ONDREL_TRY(cpu->as_slice<T>());
    const std::size_t start = x.layout().start_offset();
    // Testing start first keeps the unsigned subtraction from wrapping: with 10 stored elements
    // and start 8, a view of 3 fails because 3 > 2.
    if (start > all.size() || out.size() > all.size() - start) panic("softplus: the view reaches past its storage");
    const T* in = all.data() + start;
    T* y = out.data();
    parallel_chunks(
        out.size(),
        [&](std::size_t b, std::size_t e) { softplus_chunk<T>(in + b, y + b, e - b, T(beta), T(threshold)); },
        kGrainTranscendental);
  }
  return Tensor::from_vec_impl<T>(std::move(out), Shape(x.dims()), Device::cpu(), false);
}

}  // namespace

Result<Tensor> softplus(const Tensor& x, double beta, double threshold, RoundToPrecision round, bool vector_form) {
  // Contiguity is required because the chunks index from one raw pointer; other element types fall
  // through to the scalar form even when vector_form is set.
  if (vector_form && x.device().is_cpu() && x.is_contiguous()) {
    if (x.dtype() == DType::F32) return softplus_contiguous<float>(x, beta, threshold);
    if (x.dtype() == DType::F64) return softplus_contiguous<double>(x, beta, threshold);
  }
  return wide::visit_element(x.dtype(), "softplus", [&]<class T>() -> Result<Tensor> {
    if constexpr (!wide::kFloating<T>) {
      return Error::msg("softplus: the operand must be of a floating type");
    } else if constexpr (std::is_same_v<T, double>) {
      return wide::map_view<T, T>(x, "softplus", [beta, threshold](double e) {
        const double bx = e * beta;
        return bx > threshold ? e : std::log1p(std::exp(bx)) / beta;
      });
    } else {
      // Narrowed once so that the product, the comparison and the quotient all stay in float32.
      const float b = static_cast<float>(beta), th = static_cast<float>(threshold);
      return wide::map_view<T, T>(x, "softplus", [b, th, round](T v) {
        const float xf = static_cast<float>(wide::widen(v));
        const float bx = b * xf;
        // round sees the float32 result widened exactly to float64, before narrowing to T.
        return wide::narrow<T>(round(static_cast<double>(bx > th ? xf : std::log1p(std::exp(bx)) / b)));
      });
    }
  });
}

}  // namespace ondrel::cpu
