/*
 * Two CPU kernels run here as one-input custom operations: the maximum over one axis, kept with
 * size 1, and a scale of attention scores that also adds minus infinity above the diagonal. The
 * public functions first make the input contiguous, then hand an operation object holding the
 * parameter to the engine, which calls its cpu_fwd with storage and layout. Both kernels therefore
 * index plain row-major memory from the layout's start offset, and they return an error when the
 * layout is not contiguous. Bad ranks and unsupported element types also come back as error
 * results, while a scale range outside its storage panics.
 */
#include "tensor/tensor_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "ondrel/custom_op.hpp"
#include "ondrel/float_types.hpp"
#include "ondrel/panic.hpp"

namespace torch_c::tensor {
namespace {

using ondrel::CpuStorage;
using ondrel::Error;
using ondrel::FwdResult;
using ondrel::HostVec;
using ondrel::Layout;
using ondrel::Result;
using ondrel::Shape;
using ondrel::Tensor;

Error message(std::string text) { return Error::bt(Error::msg(std::move(text))); }

// Types outside this list skip the NaN test in row_max, so is_nan is not instantiated for
// integers.
template <class T>
constexpr bool kFloat = std::is_same_v<T, float> || std::is_same_v<T, double> ||
                        std::is_same_v<T, ondrel::f16> || std::is_same_v<T, ondrel::bf16>;

template <class T>
bool is_nan(T v) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) return std::isnan(v);
  else return v.is_nan();
}

// a > b in the element's own order (IEEE for the floats).
template <class T>
bool greater(T a, T b) {
  // Both half types widen to f32 without rounding, so the comparison gives the same order as the
  // original values.
  if constexpr (std::is_same_v<T, ondrel::f16> || std::is_same_v<T, ondrel::bf16>) return a.to_f32() > b.to_f32();
  else return a > b;
}

template <class T>
T quiet_nan() {
  // One fixed bit pattern per type, so the sign and payload of the NaN found in the input do not
  // reach the result.
  if constexpr (std::is_same_v<T, float>) return std::bit_cast<float>(uint32_t{0x7FC00000});
  else if constexpr (std::is_same_v<T, double>) return std::bit_cast<double>(uint64_t{0x7FF8000000000000});
  else if constexpr (std::is_same_v<T, ondrel::f16>) return ondrel::f16::from_bits(0x7E00);
  else return ondrel::bf16::from_bits(0x7FC0);
}

// The maximum of R values `step` apart: sixteen lanes over the whole
// blocks of sixteen, folded in lane order, then the tail.
template <class T>
T row_max(const T* v, std::size_t r, std::size_t step) {
  // Needs r >= 1, because each lane starts from v[0]. With r = 35, whole is 32: two passes over
  // the sixteen lanes, then elements 32 to 34 in the tail loop. With r below 16 the tail does all
  // the work.
  T lanes[16];
  for (T& l : lanes) l = v[0];
  bool nan = false;
  const std::size_t whole = r / 16 * 16;
  for (std::size_t p = 0; p < whole; ++p) {
    const T x = v[p * step];
    // A comparison with NaN is false, so a NaN would be passed over without a trace; the flag
    // remembers it and decides the result at the end.
    if constexpr (kFloat<T>) nan |= is_nan(x);
    if (greater(x, lanes[p % 16])) lanes[p % 16] = x;
  }
  T run = lanes[0];
  for (int i = 1; i < 16; ++i)
    if (greater(lanes[i], run)) run = lanes[i];
  for (std::size_t p = whole; p < r; ++p) {
    const T x = v[p * step];
    if constexpr (kFloat<T>) nan |= is_nan(x);
    if (greater(x, run)) run = x;
  }
  if constexpr (kFloat<T>) {
    if (nan) return quiet_nan<T>();
  }
  return run;
}

class AMax final : public ondrel::CustomOp1 {
 public:
  explicit AMax(std::size_t dim) : dim_(dim) {}
  std::string name() const override { return "torch._C shim: amax"; }

  FwdResult<CpuStorage> cpu_fwd(const CpuStorage& s, const Layout& l) const override {
    const auto& dims = l.dims();
    const std::size_t n = dims.size();
    if (dim_ >= n)
      return message("torch._C shim: amax over dimension " + std::to_string(dim_) + " of a rank-" +
                     std::to_string(n) + " tensor");
    std::size_t count = 1;
    for (std::size_t d : dims) count *= d;
    // This test comes before the one for an empty tensor: shape [0, 3] over axis 0 is an error,
    // since a maximum of nothing has no value, while over axis 1 it gives an empty result of shape
    // [0, 1].
    if (dims[dim_] == 0) return message("torch._C shim: amax of an empty tensor");
    std::vector<std::size_t> out_dims(dims.begin(), dims.end());
    out_dims[dim_] = 1;
    // No rows to reduce: an empty result, whatever the view's offset.
    if (count == 0)
      return std::visit(
          [&](const auto& vec) -> FwdResult<CpuStorage> {
            using V = std::remove_cvref_t<decltype(vec)>;
            // Storage alternatives that are not vectors of elements have no value_type and are
            // refused at run time; the test keeps the code below from being compiled for them.
            if constexpr (requires { typename V::value_type; }) {
              return std::pair{CpuStorage(HostVec<typename V::value_type>()), Shape(std::move(out_dims))};
            } else {
              return refuse_type();
            }
          },
          s.variant());
    return std::visit(
        [&](const auto& vec) -> FwdResult<CpuStorage> {
          using V = std::remove_cvref_t<decltype(vec)>;
          if constexpr (requires { typename V::value_type; }) {
            using T = typename V::value_type;
            if constexpr (std::is_same_v<T, ondrel::f8e4m3>) {
              return refuse_type();
            } else {
              const std::size_t r = dims[dim_];
              auto range = l.contiguous_offsets();
              if (!range)
                return message(
                    "torch._C shim: amax reached its kernel with a non-contiguous layout -- tensor::amax_keepdim is "
                    "supposed to have made it contiguous first");
              // The end of the addressed range is checked once here, so the row loop can use raw
              // pointers without a test per element.
              if (range->second > vec.size())
                return message("torch._C shim: amax's layout addresses " + std::to_string(range->second) +
                               " elements of a " + std::to_string(vec.size()) + "-element buffer");
              const T* x = vec.data() + range->first;
              std::size_t inner = 1;
              for (std::size_t i = dim_ + 1; i < n; ++i) inner *= dims[i];
              const std::size_t results = count / r;
              HostVec<T> out;
              out.reserve(results);
              for (std::size_t o = 0; o < results; ++o) {
                // Maps a result index to the first element of its slice. For shape [2, 3, 4] over
                // axis 1, inner is 4 and r is 3; result 5 gives (5 - 1) * 3 + 1 = 13, and row_max
                // then reads 13, 17 and 21. On the last axis inner is 1 and slices simply follow
                // each other.
                const std::size_t base = inner == 1 ? o * r : (o - o % inner) * r + o % inner;
                out.push_back(row_max(x + base, r, inner));
              }
              return std::pair{CpuStorage(std::move(out)), Shape(std::move(out_dims))};
            }
          } else {
            return refuse_type();
          }
        },
        s.variant());
  }

 private:
  static Error refuse_type() {
    return message("torch._C shim: amax has no kernel for this ondrel dtype -- tensor::AMax names the ones it reduces");
  }
  std::size_t dim_;
};

class ScaleCausal final : public ondrel::CustomOp1 {
 public:
  explicit ScaleCausal(double scale) : scale_(scale) {}
  std::string name() const override { return "torch._C shim: scale + causal mask"; }

  FwdResult<CpuStorage> cpu_fwd(const CpuStorage& s, const Layout& l) const override {
    const auto& dims = l.dims();
    const std::size_t n = dims.size();
    if (n < 2)
      return message("torch._C shim: a causal mask needs a rank-2 or deeper score matrix, got rank " +
                     std::to_string(n));
    const std::size_t rows = dims[n - 2], cols = dims[n - 1];
    auto range = l.contiguous_offsets();
    if (!range) return message("torch._C shim: scale + causal mask wants a contiguous score matrix");
    if (s.dtype() == ondrel::DType::F32) return run<float>(s, *range, rows, cols, dims);
    if (s.dtype() == ondrel::DType::F64) return run<double>(s, *range, rows, cols, dims);
    return message(
        "torch._C shim: scale + causal mask has a kernel for float32 and float64 only -- SDPA widens the reduced "
        "precisions before the score matrix exists");
  }

 private:
  template <class T>
  FwdResult<CpuStorage> run(const CpuStorage& s, std::pair<std::size_t, std::size_t> range, std::size_t rows,
                            std::size_t cols, const std::vector<std::size_t>& dims) const {
    // The caller picks T from the storage's dtype, so taking the value of the slice result relies
    // on that match.
    std::span<const T> all = s.as_slice<T>().value();
    if (range.second > all.size()) ondrel::panic("torch._C shim: scale + causal mask range outside its storage");
    const T* x = all.data() + range.first;
    const std::size_t total = range.second - range.first;
    const T c = static_cast<T>(scale_);
    const T ninf = -std::numeric_limits<T>::infinity();
    // The memory starts uninitialised; the two inner loops together write each column of each row,
    // so no element is left unset.
    HostVec<T> out = ondrel::host_vec_uninit<T>(total);
    const std::size_t plane = rows * cols;
    // Guards the division by plane below when either matrix axis is zero.
    if (plane != 0) {
      for (std::size_t b = 0; b < total / plane; ++b)
        for (std::size_t j = 0; j < rows; ++j) {
          const T* src = x + b * plane + j * cols;
          T* dst = out.data() + b * plane + j * cols;
          // Row j keeps columns 0 to j. With 5 columns, row 1 keeps 2 and masks 3; when there are
          // more rows than columns, the later rows keep all of them.
          const std::size_t keep = std::min(cols, j + 1);
          // Adding zero turns a product of -0 into +0, as adding a mask of zeros would.
          for (std::size_t k = 0; k < keep; ++k) dst[k] = src[k] * c + T(0);
          for (std::size_t k = keep; k < cols; ++k) {
            const T p = src[k] * c;
            // The infinity is added, not stored, so a NaN score stays NaN and a product of +inf
            // becomes NaN too.
            dst[k] = p + ninf;
          }
        }
    }
    return std::pair{CpuStorage(std::move(out)), Shape(std::vector<std::size_t>(dims))};
  }
  double scale_;
};

// Whether the layout reads a row-major block whose last two axes were swapped.
}  // namespace

Result<Tensor> amax_keepdim(const Tensor& t, std::size_t dim) {
  // A strided or transposed view is brought into row-major order here; the kernel itself refuses
  // such a layout. A failure returns from this function at once.
  Tensor c = ONDREL_TRY(t.contiguous());
  return c.apply_op1_no_bwd(AMax(dim));
}

Result<Tensor> scale_and_causal_mask(const Tensor& scores, double scale) {
  Tensor c = ONDREL_TRY(scores.contiguous());
  return c.apply_op1_no_bwd(ScaleCausal(scale));
}

}  // namespace torch_c::tensor
