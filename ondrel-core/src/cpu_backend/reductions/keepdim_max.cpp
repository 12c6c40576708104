// The maximum over one dimension, kept with size 1, in the input's element
// type: sixteen lanes over whole blocks, folded in lane order, then the tail;
// a slice holding a NaN gives the quiet NaN.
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

#include "ondrel/cpu_backend/reductions/keepdim_max.hpp"

#include "ondrel/custom_op.hpp"
#include "ondrel/float_types.hpp"
#include "ondrel/panic.hpp"

namespace ondrel::cpu {
namespace {

using ondrel::CpuStorage;
using ondrel::Error;
using ondrel::FwdResult;
using ondrel::HostVec;
using ondrel::Layout;
using ondrel::Result;
using ondrel::Shape;
using ondrel::Tensor;

Error amax_message(std::string text) { return Error::bt(Error::msg(std::move(text))); }

// The element types that can hold a NaN here; amax_row drops the NaN checks for the others.
template <class T>
constexpr bool kAmaxFloat = std::is_same_v<T, float> || std::is_same_v<T, double> ||
                        std::is_same_v<T, ondrel::f16> || std::is_same_v<T, ondrel::bf16>;

template <class T>
bool amax_is_nan(T v) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) return std::isnan(v);
  else return v.is_nan();
}

// a > b in the element's own order (IEEE for the floats).
template <class T>
bool amax_greater(T a, T b) {
  // Both half types convert to float32 exactly, so the comparison keeps their order.
  if constexpr (std::is_same_v<T, ondrel::f16> || std::is_same_v<T, ondrel::bf16>) return a.to_f32() > b.to_f32();
  else return a > b;
}

// One fixed bit pattern per type, so the result does not carry the sign or payload of whichever
// NaN was read.
template <class T>
T amax_quiet_nan() {
  if constexpr (std::is_same_v<T, float>) return std::bit_cast<float>(uint32_t{0x7FC00000});
  else if constexpr (std::is_same_v<T, double>) return std::bit_cast<double>(uint64_t{0x7FF8000000000000});
  else if constexpr (std::is_same_v<T, ondrel::f16>) return ondrel::f16::from_bits(0x7E00);
  else return ondrel::bf16::from_bits(0x7FC0);
}

// The maximum of R values `step` apart: sixteen lanes over the whole
// blocks of sixteen, folded in lane order, then the tail.
template <class T>
T amax_row(const T* v, std::size_t r, std::size_t step) {
  // Each lane starts from v[0], so r must be at least 1. In a row shorter than sixteen no lane
  // changes, the fold gives v[0], and the tail does all the work.
  T lanes[16];
  for (T& l : lanes) l = v[0];
  bool nan = false;
  // With r = 35, positions 0 to 31 go to the lanes and 32 to 34 to the tail.
  const std::size_t whole = r / 16 * 16;
  for (std::size_t p = 0; p < whole; ++p) {
    const T x = v[p * step];
    // A NaN loses every comparison, and one in v[0] would never be replaced, so it is tracked in a
    // flag apart from the maxima.
    if constexpr (kAmaxFloat<T>) nan |= amax_is_nan(x);
    // Strictly greater keeps the value already held on a tie. This shows with +0 and -0, which
    // compare equal: the lane and fold order decides which zero is returned.
    if (amax_greater(x, lanes[p % 16])) lanes[p % 16] = x;
  }
  T run = lanes[0];
  for (int i = 1; i < 16; ++i)
    if (amax_greater(lanes[i], run)) run = lanes[i];
  for (std::size_t p = whole; p < r; ++p) {
    const T x = v[p * step];
    if constexpr (kAmaxFloat<T>) nan |= amax_is_nan(x);
    if (amax_greater(x, run)) run = x;
  }
  if constexpr (kAmaxFloat<T>) {
    if (nan) return amax_quiet_nan<T>();
  }
  return run;
}

// Carries the dimension to the kernel. cpu_fwd needs a contiguous layout, which amax_keepdim
// arranges before applying the op, and reports bad input as an error.
class AMaxOp final : public ondrel::CustomOp1 {
 public:
  explicit AMaxOp(std::size_t dim) : dim_(dim) {}
  std::string name() const override { return "amax_keepdim"; }

  FwdResult<CpuStorage> cpu_fwd(const CpuStorage& s, const Layout& l) const override {
    const auto& dims = l.dims();
    const std::size_t n = dims.size();
    if (dim_ >= n)
      return amax_message("amax_keepdim over dimension " + std::to_string(dim_) + " of a rank-" +
                     std::to_string(n) + " tensor");
    std::size_t count = 1;
    for (std::size_t d : dims) count *= d;
    // A maximum over nothing has no value, and the division by r below needs a nonzero size. A
    // zero count after this check therefore comes from another dimension.
    if (dims[dim_] == 0) return amax_message("amax_keepdim of an empty tensor");
    std::vector<std::size_t> out_dims(dims.begin(), dims.end());
    out_dims[dim_] = 1;
    // No rows to reduce: an empty result, whatever the view's offset.
    if (count == 0)
      return std::visit(
          [&](const auto& vec) -> FwdResult<CpuStorage> {
            using V = std::remove_cvref_t<decltype(vec)>;
            // Storage alternatives without a value_type are not element vectors and are refused.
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
                return amax_message(
                    "amax_keepdim reached its kernel with a non-contiguous layout");
              // The end offset is checked against the buffer before a pointer into it is formed,
              // since amax_row checks no bounds.
              if (range->second > vec.size())
                return amax_message("amax_keepdim's layout addresses " + std::to_string(range->second) +
                               " elements of a " + std::to_string(vec.size()) + "-element buffer");
              const T* x = vec.data() + range->first;
              std::size_t inner = 1;
              for (std::size_t i = dim_ + 1; i < n; ++i) inner *= dims[i];
              const std::size_t results = count / r;
              HostVec<T> out;
              out.reserve(results);
              for (std::size_t o = 0; o < results; ++o) {
                // Result o is column o % inner of outer block o / inner, and its elements lie
                // inner apart. For shape [2, 3, 4] over dimension 1, inner = 4 and r = 3, so o = 6
                // starts at (6 - 2) * 3 + 2 = 14 and reads 14, 18 and 22.
                const std::size_t base = inner == 1 ? o * r : (o - o % inner) * r + o % inner;
                out.push_back(amax_row(x + base, r, inner));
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
    return amax_message("amax_keepdim has no kernel for this ondrel dtype");
  }
  std::size_t dim_;
};

}  // namespace

// A tensor on another device is copied to the host, reduced by one recursive call, and the result
// is sent back to that device.
Result<Tensor> amax_keepdim(const Tensor& t, std::size_t dim) {
  if (!t.device().is_cpu()) {
    Tensor host = ONDREL_TRY(t.to_device(ondrel::Device::cpu()));
    Tensor r = ONDREL_TRY(amax_keepdim(host, dim));
    return r.to_device(t.device());
  }
  // The kernel refuses a layout with gaps, so a strided view is made contiguous first.
  Tensor c = ONDREL_TRY(t.contiguous());
  return c.apply_op1_no_bwd(AMaxOp(dim));
}

}  // namespace ondrel::cpu
