/*
 * Computes scaled dot-product attention and each query row's log-sum-exp, one batch and head at a
 * time, over blocks of query rows and keys. attend copies the operands into flat arrays, scores a
 * block with dot, and has exp_reduce_sum turn the scores into exponentials relative to the row's
 * running maximum. The maxima m, sums l and weighted values acc carry over between key blocks, so
 * these must run in ascending order, and a raised maximum rescales what came before. Lane
 * grouping, fusing and summation order are spelled out because they decide the last bits of the
 * result.
 */
#include "ondrel/cpu_backend/attention/attention.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "ondrel/float_types.hpp"
#include "ondrel/cpu_backend/casts/reduced.hpp"
#include "reference_blocks.hpp"

namespace ondrel::attention {
namespace {

using ondrel::DType;
using ondrel::Result;
using ondrel::Shape;
using ondrel::Tensor;

constexpr float fbits(uint32_t b) { return std::bit_cast<float>(b); }

template <class F>
Result<std::vector<F>> read(const Tensor& t) {
  Result<Tensor> conv = std::is_same_v<F, double> ? reduced::to_dtype(t, DType::F64) : t.to_dtype(DType::F32);
  Tensor c = ONDREL_TRY(ONDREL_TRY(std::move(conv)).flatten_all());
  return c.to_vec1<F>();
}

// 2^n for n within the normal exponent range.
float pow2(int n) { return std::bit_cast<float>(static_cast<uint32_t>(n + 127) << 23); }

// Splits x into n powers of two and a remainder r, evaluates a fifth-degree polynomial in r and
// scales by 2^n. NaN and range are not checked, so the caller must bound x first to keep n within
// what pow2 accepts. For x = 0, both r and s are 0 and the result is exactly 1.
float exp_poly5(float x) {
  const float n = std::round(x * fbits(0x3fb8aa3b));
  float r = std::fma(n, fbits(0xbf317200), x);
  r = std::fma(n, fbits(0xb5bfbe8e), r);
  const float r2 = r * r;
  float p = std::fma(r, fbits(0x3e2aaf33), fbits(0x3efffedb));
  const float q = std::fma(r, fbits(0x3c072010), fbits(0x3d2b9f17));
  p = std::fma(q, r2, p);
  const float s = std::fma(p, r2, r * fbits(0x3f7ffff6));
  const float two_n = pow2(static_cast<int>(n));
  // This is (1 + s) * 2^n with a single rounding.
  return std::fma(s, two_n, two_n);
}

float exp_poly3(float x) {
  // NaN and both ends of the range leave before n is cast to int32_t, which is undefined for NaN
  // and for values that do not fit.
  if (std::isnan(x)) return x;
  if (x < fbits(0xc2af5dc1)) return 0.0f;
  if (x > fbits(0x42b0c0a5)) return std::numeric_limits<float>::infinity();
  const float n = std::round(x * fbits(0x3fb8aa3b));
  const float r = std::fma(n, fbits(0xbf317218), x);
  const float p = std::fma(r, fbits(0x3e2ac976), fbits(0x3f00be9a));
  const float e = std::fma(p, r * r, r + 1.0f);
  // Adds n straight to the exponent field; a negative n works through unsigned wrap-around. With e
  // = 1 and n = -1, 0x3f800000 + 0xff800000 wraps to 0x3f000000, which is 0.5.
  const uint32_t bits = std::bit_cast<uint32_t>(e) + (static_cast<uint32_t>(static_cast<int32_t>(n)) << 23);
  return std::bit_cast<float>(bits);
}

template <class F>
F round_kind(F v, uint8_t kind) {
  // The value takes a round trip through the 16-bit type and stays a float; for double, kind has
  // no effect.
  if constexpr (std::is_same_v<F, float>) {
    if (kind == kBFloat16) return ondrel::bf16::from_f32(v).to_f32();
    if (kind == kFloat16) return ondrel::f16::from_f32(v).to_f32();
  }
  return v;
}

// Four fused partial sums over whole groups of four, the tail into the
// first; fewer than four values: one fused chain.
template <class F>
F dot(const F* a, const F* b, std::size_t n) {
  if (n == 0) return F(0);
  if (n < 4) {
    F s = 0;
    for (std::size_t e = 0; e < n; ++e) s = std::fma(a[e], b[e], s);
    // Adding +0 turns a -0, left by a negative product that underflowed, into +0.
    return s + F(0);
  }
  F acc[4] = {0, 0, 0, 0};
  const std::size_t whole = n / 4 * 4;
  // For n = 6, whole is 4: elements 0 to 3 go to their own sums, then 4 and 5 both join acc[0].
  for (std::size_t e = 0; e < whole; ++e) acc[e % 4] = std::fma(a[e], b[e], acc[e % 4]);
  for (std::size_t e = whole; e < n; ++e) acc[0] = std::fma(a[e], b[e], acc[0]);
  return acc[3] + (acc[2] + (acc[1] + acc[0]));
}

template <class F>
F platform_exp(F x) {
  if constexpr (std::is_same_v<F, float>) return std::exp(x);
  else return std::exp(x);
}

// Lanes of the exponential sums: one 32-byte vector of F where upstream's
// vectors have that width, otherwise two float64, four float32, eight for
// the reduced kinds.
template <class F>
std::size_t sum_lanes(uint8_t kind) {
  if (reference_lanes<F>() * sizeof(F) == 32) return reference_lanes<F>();
  return std::is_same_v<F, double> ? 2 : kind == kNotReduced ? 4 : 8;
}

// Exponentials of x - mx over a row, stored (rounded by kind) into `out`;
// returns their sum in the reference kernel's order. NaN in the vector part
// gives +inf where that kernel's float32 vector exponential does.
template <class F>
F exp_reduce_sum(const F* x, F mx, F* out, std::size_t cols, std::size_t lanes, uint8_t kind) {
  // Room for the widest case; lanes must be 2, 4 or 8 to match the summation orders below.
  F lane_sum[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const bool nan_overflows = vector_exp_nan_overflows();
  const std::size_t vec = cols / lanes * lanes;
  for (std::size_t c0 = 0; c0 < vec; c0 += lanes) {
    F e[8];
    if constexpr (std::is_same_v<F, double>) {
      for (std::size_t j = 0; j < lanes; ++j) e[j] = std::exp(x[c0 + j] - mx);
    } else if (kind == kNotReduced) {
      bool small = true;
      // One lane beyond the limit, or a NaN, for which the comparison is false, sends the whole
      // group to the slower path, so a value's exponential can depend on its neighbours.
      for (std::size_t j = 0; j < lanes; ++j) small = small && std::fabs(x[c0 + j] - mx) <= fbits(0x42aeaf15);
      for (std::size_t j = 0; j < lanes; ++j) {
        const F d = x[c0 + j] - mx;
        // d is also NaN when x and mx are the same infinity.
        e[j] = small ? exp_poly5(d) : nan_overflows && d != d ? std::numeric_limits<F>::infinity() : std::exp(d);
      }
    } else {
      for (std::size_t j = 0; j < lanes; ++j) e[j] = exp_poly3(x[c0 + j] - mx);
    }
    for (std::size_t j = 0; j < lanes; ++j) {
      // The sum takes the exponential before rounding to kind; only the stored copy is rounded.
      lane_sum[j] += e[j];
      out[c0 + j] = round_kind(e[j], kind);
    }
  }
  const F* s = lane_sum;
  F sum;
  if (lanes == 2) sum = s[1] + s[0];
  else if (lanes == 4) sum = (s[2] + s[0]) + (s[3] + s[1]);
  else sum = ((s[2] + s[6]) + (s[0] + s[4])) + ((s[3] + s[7]) + (s[1] + s[5]));
  for (std::size_t c = vec; c < cols; ++c) {
    const F e = platform_exp(x[c] - mx);
    sum += e;
    out[c] = round_kind(e, kind);
  }
  return sum;
}

}  // namespace

// Value rows must be E wide like the query's, and a mask must already hold all B * H * L * S
// elements, since it is indexed without broadcasting.
template <class F>
Result<std::pair<Tensor, Tensor>> attend(const Tensor& query, const Tensor& key, const Tensor& value,
                                         const std::optional<Tensor>& mask, bool is_causal, uint8_t kind,
                                         double scale_in) {
  const auto [B, H, L, E] = ONDREL_TRY(query.dims4());
  const std::size_t S = ONDREL_TRY(key.dims4())[2];
  const std::vector<F> q = ONDREL_TRY(read<F>(query));
  const std::vector<F> k = ONDREL_TRY(read<F>(key));
  const std::vector<F> v = ONDREL_TRY(read<F>(value));
  std::vector<F> mk;
  if (mask) mk = ONDREL_TRY(read<F>(*mask));
  const F scale = static_cast<F>(scale_in);
  const std::size_t lanes = sum_lanes<F>(kind);
  const F ninf = -std::numeric_limits<F>::infinity();

  ondrel::HostVec<F> out(B * H * L * E, F(0));
  ondrel::HostVec<F> lse(B * H * L, F(0));
  const std::size_t bq = reference_query_block(L);
  const std::size_t bk = reference_key_block(S);

  if (B * H != 0 && L != 0) {
    std::vector<F> score(bq * bk), prob(bq * bk), acc(bq * E), m(bq), l(bq), column(bk);
    for (std::size_t bh = 0; bh < B * H; ++bh) {
      const F* qb = q.data() + bh * L * E;
      const F* kb = k.data() + bh * S * E;
      const F* vb = v.data() + bh * S * E;
      const F* mb = mask ? mk.data() + bh * L * S : nullptr;
      for (std::size_t i0 = 0; i0 < L; i0 += bq) {
        const std::size_t rows = std::min(bq, L - i0);
        std::fill(m.begin(), m.end(), ninf);
        std::fill(l.begin(), l.end(), F(0));
        std::fill(acc.begin(), acc.end(), F(0));
        const std::size_t num_keys = reference_keys(i0, rows, S, is_causal);
        for (std::size_t n = 0; n < num_keys; n += bk) {
          // The width is bounded by S and not by num_keys, so a causal block may include keys past
          // the cut; the fill with -inf below removes them.
          const std::size_t cols = std::min(bk, S - n);
          for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c)
              score[r * bk + c] = dot(qb + (i0 + r) * E, kb + (n + c) * E, E);
          if (is_causal)
            for (std::size_t r = 0; r < rows; ++r)
              for (std::size_t c = 0; c < cols; ++c)
                if (n + c > i0 + r) score[r * bk + c] = ninf;
          const std::size_t vec = cols / lanes * lanes;
          for (std::size_t r = 0; r < rows; ++r) {
            F* row = score.data() + r * bk;
            F t = ninf;
            bool nan = false;
            if (!mb) {
              for (std::size_t c = 0; c < cols; ++c) row[c] = row[c] * scale;
            } else {
              const F* mrow = mb + (i0 + r) * S + n;
              // Whole vector groups round the product before adding the mask, while the tail fuses
              // both, so moving the boundary vec changes bits.
              for (std::size_t c = 0; c < vec; ++c) {
                const F p = row[c] * scale;
                row[c] = p + mrow[c];
              }
              for (std::size_t c = vec; c < cols; ++c) row[c] = std::fma(row[c], scale, mrow[c]);
            }
            for (std::size_t c = 0; c < cols; ++c) {
              // A NaN score fails the comparison below and would be lost from the maximum, so it
              // is noted separately.
              nan = nan || std::isnan(row[c]);
              if (row[c] > t) t = row[c];
            }
            if (nan && !max_skips_nan<F>(S, mb != nullptr)) t = std::numeric_limits<F>::quiet_NaN();
            // A NaN t fails the comparison and is taken. An earlier NaN in m[r] gives way to t,
            // but c then becomes NaN and carries it on into l and acc.
            const F mnew = m[r] > t ? m[r] : t;
            F* prow = prob.data() + r * bk;
            // No key so far can be picked. Going on would compute -inf - -inf, which is NaN; zero
            // weights leave acc, m and l as they were.
            if (mnew == ninf) {
              std::fill(prow, prow + cols, F(0));
              continue;
            }
            const F sum = exp_reduce_sum(row, mnew, prow, cols, lanes, kind);
            // Brings the earlier sum to the new maximum. With score 1 in the first block and 3 in
            // the second, l is 1, c is e^-2 = 0.135 and l becomes 1.135; log(1.135) + 3 = 3.127 is
            // the log-sum-exp of both. In the first block m is -inf, so a finite maximum gives c =
            // 0.
            const F c = platform_exp(m[r] - mnew);
            const F cl = c * l[r];
            l[r] = sum + cl;
            m[r] = mnew;
            // acc must be rescaled before this block's values are added below; the first block
            // overwrites it instead.
            if (n > 0)
              for (std::size_t e = 0; e < E; ++e) acc[r * E + e] = acc[r * E + e] * c;
          }
          for (std::size_t e = 0; e < E; ++e) {
            // Gathers one value component across the keys, because dot reads contiguous elements.
            for (std::size_t c = 0; c < cols; ++c) column[c] = vb[(n + c) * E + e];
            for (std::size_t r = 0; r < rows; ++r) {
              const F d = dot(prob.data() + r * bk, column.data(), cols);
              acc[r * E + e] = n == 0 ? d : d + acc[r * E + e];
            }
          }
        }
        for (std::size_t r = 0; r < rows; ++r) {
          // A row with no key to pick still has m = -inf and l = 0; these replacements give output
          // 0 and log-sum-exp log(1) + 0 = 0.
          if (m[r] == ninf) m[r] = 0;
          if (l[r] == 0) l[r] = 1;
          const F inv = F(1) / l[r];
          F* orow = out.data() + (bh * L + i0 + r) * E;
          for (std::size_t e = 0; e < E; ++e) orow[e] = round_kind(acc[r * E + e] * inv, kind);
          lse[bh * L + i0 + r] = std::log(l[r]) + m[r];
        }
      }
    }
  }
  Tensor o = ONDREL_TRY(Tensor::from_vec_impl<F>(std::move(out), Shape({B, H, L, E}), query.device(), false));
  Tensor s = ONDREL_TRY(Tensor::from_vec_impl<F>(std::move(lse), Shape({B, H, L}), query.device(), false));
  return std::pair{std::move(o), std::move(s)};
}

// The float version also serves the reduced kinds, which differ through kind alone.
template Result<std::pair<Tensor, Tensor>> attend<float>(const Tensor&, const Tensor&, const Tensor&,
                                                         const std::optional<Tensor>&, bool, uint8_t, double);
template Result<std::pair<Tensor, Tensor>> attend<double>(const Tensor&, const Tensor&, const Tensor&,
                                                          const std::optional<Tensor>&, bool, uint8_t, double);

}  // namespace ondrel::attention
