// Kernels of the indexing and reduction sources that no storage operation
// launches (scatter-add, index-add, product reductions, softmax, RMS and
// layer normalisation, rotary embeddings), run directly against host
// references on small inputs.
#include <gtest/gtest.h>

#include <cmath>

#include "kernel_rig.hpp"

namespace {
using namespace kernel_rig;
using ondrel::bf16;
using ondrel::f16;
using ondrel_metal::BufferOffset;
using ondrel_metal::set_params;

// Reference values and kernel inputs start from the same doubles; from_f64 rounds them to T here,
// so with f16 and bf16 the rounding of the inputs is part of the error a tolerance has to cover.
template <class T>
std::vector<T> typed(const std::vector<double>& v) {
  std::vector<T> out;
  for (double x : v) out.push_back(from_f64<T>(x));
  return out;
}

// Every element type used in these tests fits a double exactly, so the comparison adds no rounding
// of its own.
template <class T>
std::vector<double> widened(const std::vector<T>& v) {
  std::vector<double> out;
  for (const T& x : v) out.push_back(to_f64(x));
  return out;
}

// The bound is tol * (1 + |want|): close to absolute near zero and relative for large values. With
// tol 1e-5 and want 3 it is 4e-5. A size mismatch leaves only this helper, so the caller's later
// checks still run.
void expect_near_all(const std::vector<double>& want, const std::vector<double>& got, double tol,
                     const std::string& what) {
  ASSERT_EQ(want.size(), got.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(want[i], got[i], tol * (1 + std::fabs(want[i]))) << what << " at " << i;
}

// Values stay within plus or minus scale, change sign and do not repeat, so a kernel that reads or
// writes the wrong index gives a visibly different result.
std::vector<double> wave(std::size_t n, double scale = 1.0) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * std::sin(0.7 * static_cast<double>(i) + 0.3);
  return v;
}

BufferOffset at0(const SharedBuffer& b) { return BufferOffset{b.get(), 0}; }
Output out(const SharedBuffer& b) { return Output{b.get(), 0}; }

// dst (2, 3, 2) += src (2, 4, 2) along dim 1 with ids of the source's shape
// (scatter-add) or one id per source row (index-add); 255 is absent.
TEST(MetalUnlaunchedKernels, ScatterAddAndIndexAdd) {
  Rig rig;
  const std::vector<double> src = wave(16, 4.0);
  // One id per source element, in the same flat order as src. Ids repeat within a column: for l =
  // 0, r = 0 they are 2, 1, 2, 2, so want[4] becomes 1 + src[0] + src[4] + src[6] and the kernel
  // has to accumulate.
  const std::vector<uint8_t> sids = {2, 0, 1, 1, 2, 255, 2, 2, 0, 0, 1, 2, 0, 0, 255, 1};
  // Starts at 1, like the dst buffer below, so a kernel that overwrites the destination instead of
  // adding to it fails.
  std::vector<double> want(12, 1.0);
  for (std::size_t l = 0; l < 2; ++l)
    for (std::size_t j = 0; j < 4; ++j)
      for (std::size_t r = 0; r < 2; ++r) {
        // For l = 1, j = 2, r = 1 this gives s = 13; sids[13] is 0, so the value lands in want[(3
        // + 0) * 2 + 1] = want[7].
        std::size_t s = (l * 4 + j) * 2 + r;
        if (sids[s] != 255) want[(l * 3 + sids[s]) * 2 + r] += src[s];
      }
  auto in = rig.put(typed<float>(src));
  auto ids = rig.put(sids);
  auto dst = rig.put(std::vector<float>(12, 1.0f));
  rig.launch(Source::Indexing, "sa_u8_f32", Grid{1, 1, 1, 4, 1, 1}, [&](const ComputeCommandEncoder& e) {
    set_params(e, uint64_t{4}, uint64_t{2}, uint64_t{4}, uint64_t{2}, uint64_t{3}, at0(in), at0(ids), out(dst));
  });
  expect_near_all(want, widened(rig.get<float>(dst, 12)), 1e-6, "sa_u8_f32");

  // INT64_MAX is the absent id at this width, so the host loop stops at j < 3. Row 2 is named
  // twice and must receive both rows; row 1 is never named and must stay 0.
  const std::vector<int64_t> iids = {2, 0, 2, INT64_MAX};
  std::vector<double> want_ia(12, 0.0);
  for (std::size_t l = 0; l < 2; ++l)
    for (std::size_t j = 0; j < 3; ++j)
      for (std::size_t r = 0; r < 2; ++r) want_ia[(l * 3 + static_cast<std::size_t>(iids[j])) * 2 + r] += src[(l * 4 + j) * 2 + r];
  // Half precision rounds with a relative error of up to about 4.9e-4, on the inputs and again on
  // the sums, hence the wider tolerance for this kernel.
  auto hin = rig.put(typed<f16>(src));
  auto hids = rig.put(iids);
  auto hdst = rig.put(std::vector<f16>(12, f16::from_f32(0.0f)));
  rig.launch(Source::Indexing, "ia_i64_f16", Grid{1, 1, 1, 4, 1, 1}, [&](const ComputeCommandEncoder& e) {
    set_params(e, uint64_t{4}, uint64_t{2}, uint64_t{4}, uint64_t{2}, uint64_t{3}, uint64_t{4}, at0(hin), at0(hids),
               out(hdst));
  });
  expect_near_all(want_ia, widened(rig.get<f16>(hdst, 12)), 2e-3, "ia_i64_f16");
}

TEST(MetalUnlaunchedKernels, ProductReductions) {
  Rig rig;
  // Two blocks of 100 values near 1; the strided form reads the transpose of a (100, 2) source.
  std::vector<double> v(200);
  // With each factor between 0.99 and 1.01, a product of 100 stays between about 0.37 and 2.7, far
  // from overflow and underflow.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0 + 0.01 * std::sin(static_cast<double>(i));
  auto in = rig.put(typed<float>(v));
  auto dst = rig.put(std::vector<float>(2));
  auto dst_t = rig.put(std::vector<float>(2));
  double p0 = 1, p1 = 1, q0 = 1, q1 = 1;
  for (std::size_t i = 0; i < 100; ++i) {
    // p0 and p1 multiply contiguous blocks; q0 and q1 multiply the even and the odd elements,
    // which are the two columns of a (100, 2) source.
    p0 *= v[i], p1 *= v[100 + i];
    q0 *= v[2 * i], q1 *= v[2 * i + 1];
  }
  // Element (row, i) of the strided view sits at row * 1 + i * 2, so (1, 3) reads v[7], one of the
  // factors of q1.
  const std::vector<uint32_t> dims = {2, 100}, strides = {1, 2};
  rig.launch(Source::Reduce, "fast_mul_f32", Grid{2, 1, 1, 64, 1, 1}, [&](const ComputeCommandEncoder& e) {
    set_params(e, uint32_t{200}, uint32_t{2}, dims, uint32_t{100}, at0(in), out(dst));
    // Eight bytes for each of the 64 threads of a group; the 64 has to follow the group width in
    // the Grid.
    e.set_threadgroup_memory_length(0, 64 * 8);
  });
  rig.launch(Source::Reduce, "fast_mul_f32_strided", Grid{2, 1, 1, 64, 1, 1}, [&](const ComputeCommandEncoder& e) {
    set_params(e, uint32_t{200}, uint32_t{2}, dims, strides, uint32_t{100}, at0(in), out(dst_t));
    e.set_threadgroup_memory_length(0, 64 * 8);
  });
  expect_near_all({p0, p1}, widened(rig.get<float>(dst, 2)), 1e-5, "fast_mul_f32");
  expect_near_all({q0, q1}, widened(rig.get<float>(dst_t, 2)), 1e-5, "fast_mul_f32_strided");
  // Unsigned products wrap.
  auto bytes = rig.put(std::vector<uint8_t>{16, 16, 3});
  auto prod = rig.put(std::vector<uint8_t>(1));
  const std::vector<uint32_t> d3 = {3};
  rig.launch(Source::Reduce, "fast_mul_u8", Grid{1, 1, 1, 1, 1, 1}, [&](const ComputeCommandEncoder& e) {
    set_params(e, uint32_t{3}, uint32_t{1}, d3, uint32_t{3}, at0(bytes), out(prod));
    e.set_threadgroup_memory_length(0, 16);
  });
  // 16 * 16 * 3 = 768 is a multiple of 256, so the wrapped product is 0, where a saturating one
  // would give 255.
  EXPECT_EQ(rig.get<uint8_t>(prod, 1), std::vector<uint8_t>{0});
}

// Computes the three references in double, then runs the softmax, RMS and layer normalisation
// kernels on the same input. The tag completes the kernel names and has to agree with T, since
// nothing here checks the pair.
template <class T>
void row_kernels(const char* tag, double tol) {
  Rig rig;
  // 37 is not a multiple of the 16 threads in a group: two full passes leave 5 columns, which
  // exercises the uneven tail of a row.
  const uint32_t rows = 3, ncols = 37;
  const std::vector<double> x = wave(rows * ncols, 3.0), alpha = wave(ncols, 0.5), beta = wave(ncols, 0.25);
  std::vector<double> soft(x.size()), rms(x.size()), layer(x.size());
  for (uint32_t r = 0; r < rows; ++r) {
    const double* row = &x[r * ncols];
    double m = -INFINITY, s = 0, sq = 0, sum = 0;
    for (uint32_t i = 0; i < ncols; ++i) m = std::max(m, row[i]);
    // Subtracting the maximum keeps every exponential at or below 1, which is why the maximum
    // needs its own pass first. It cancels out in the quotient.
    for (uint32_t i = 0; i < ncols; ++i) s += std::exp(row[i] - m), sq += row[i] * row[i], sum += row[i];
    const double mean = sum / ncols, var = sq / ncols - mean * mean;
    for (uint32_t i = 0; i < ncols; ++i) {
      soft[r * ncols + i] = std::exp(row[i] - m) / s;
      // The 1e-5 under the root has to equal the eps handed to the kernels below, here and in the
      // layer normalisation.
      rms[r * ncols + i] = row[i] / std::sqrt(sq / ncols + 1e-5) * alpha[i];
      layer[r * ncols + i] = (row[i] - mean) / std::sqrt(var + 1e-5) * alpha[i] + beta[i];
    }
  }
  auto in = rig.put(typed<T>(x)), a = rig.put(typed<T>(alpha)), b = rig.put(typed<T>(beta));
  auto o1 = rig.put(std::vector<T>(x.size())), o2 = rig.put(std::vector<T>(x.size())),
       o3 = rig.put(std::vector<T>(x.size()));
  // One group of 16 threads per row; the threadgroup lengths below reserve 4 bytes per thread for
  // each slot.
  const Grid g{rows, 1, 1, 16, 1, 1};
  const float eps = 1e-5f;
  std::string t(tag);
  rig.launch(Source::Reduce, "softmax_" + t, g, [&](const ComputeCommandEncoder& e) {
    set_params(e, at0(in), out(o1), ncols);
    e.set_threadgroup_memory_length(0, 16 * 4);
    e.set_threadgroup_memory_length(1, 16 * 4);
  });
  rig.launch(Source::Reduce, "rmsnorm_" + t, g, [&](const ComputeCommandEncoder& e) {
    set_params(e, at0(in), out(o2), at0(a), ncols, eps);
    e.set_threadgroup_memory_length(0, 16 * 4);
  });
  rig.launch(Source::Reduce, "layernorm_" + t, g, [&](const ComputeCommandEncoder& e) {
    set_params(e, at0(in), out(o3), at0(a), at0(b), ncols, eps);
    e.set_threadgroup_memory_length(0, 16 * 4);
    e.set_threadgroup_memory_length(1, 16 * 4);
  });
  expect_near_all(soft, widened(rig.get<T>(o1, x.size())), tol, "softmax_" + t);
  expect_near_all(rms, widened(rig.get<T>(o2, x.size())), tol, "rmsnorm_" + t);
  expect_near_all(layer, widened(rig.get<T>(o3, x.size())), tol, "layernorm_" + t);
}

TEST(MetalUnlaunchedKernels, SoftmaxAndNormalisations) {
  // Tolerances follow the precision of the type: f16 carries 11 significant bits and bf16 only 8,
  // where a single rounding can already cost about 3.9e-3.
  row_kernels<float>("f32", 1e-5);
  row_kernels<f16>("f16", 4e-3);
  row_kernels<bf16>("bf16", 3e-2);
}

template <class T>
void rotary(const char* tag, double tol) {
  Rig rig;
  const uint32_t b = 2, h = 3, t = 4, d = 6;
  const std::size_t n = b * h * t * d;
  const std::vector<double> x = wave(n, 2.0);
  // Both tables hold t * d / 2 = 12 entries; step ti and pair i use entry ti * 3 + i.
  std::vector<double> c(t * d / 2), s(t * d / 2);
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = std::cos(0.3 * i), s[i] = std::sin(0.3 * i);
  std::vector<double> want_i(n), want(n), want_thd(n);
  for (std::size_t row = 0; row < b * h; ++row)
    for (std::size_t p = 0; p < t * d / 2; ++p) {  // interleaved: pair p of the (t, d) row
      // The (t, d) row is walked as 24 flat values, so p is also the table index. Row 1, pair 4
      // rotates x[32] and x[33] by entry 4.
      std::size_t a0 = row * t * d + 2 * p;
      want_i[a0] = x[a0] * c[p] - x[a0 + 1] * s[p];
      want_i[a0 + 1] = x[a0] * s[p] + x[a0 + 1] * c[p];
    }
  // Pairs element i with element i + d / 2. For ti = 2, i = 1 that is base + 1 with base + 4,
  // turned by entry 7. Results go to w, so both lines read unrotated x.
  auto halves = [&](std::vector<double>& w, std::size_t base, std::size_t ti) {
    for (std::size_t i = 0; i < d / 2; ++i) {
      std::size_t a0 = base + i, a1 = base + i + d / 2, k = ti * (d / 2) + i;
      w[a0] = x[a0] * c[k] - x[a1] * s[k];
      w[a1] = x[a0] * s[k] + x[a1] * c[k];
    }
  };
  for (std::size_t row = 0; row < b * h; ++row)
    for (std::size_t ti = 0; ti < t; ++ti) halves(want, (row * t + ti) * d, ti);  // (b, h, t, d)
  for (std::size_t bi = 0; bi < b; ++bi)
    for (std::size_t ti = 0; ti < t; ++ti)
      for (std::size_t hi = 0; hi < h; ++hi) halves(want_thd, ((bi * t + ti) * h + hi) * d, ti);  // (b, t, h, d)
  auto in = rig.put(typed<T>(x)), cb = rig.put(typed<T>(c)), sb = rig.put(typed<T>(s));
  auto o1 = rig.put(std::vector<T>(n)), o2 = rig.put(std::vector<T>(n)), o3 = rig.put(std::vector<T>(n));
  const Grid g{3, 1, 1, 32, 1, 1};  // 96 threads for 72 pairs
  const uint32_t bh = b * h, td = t * d;
  std::string tg(tag);
  rig.launch(Source::Reduce, "rope_i_" + tg, g,
             [&](const ComputeCommandEncoder& e) { set_params(e, bh, td, at0(in), at0(cb), at0(sb), out(o1)); });
  rig.launch(Source::Reduce, "rope_" + tg, g,
             [&](const ComputeCommandEncoder& e) { set_params(e, bh, td, d, at0(in), at0(cb), at0(sb), out(o2)); });
  rig.launch(Source::Reduce, "rope_thd_" + tg, g, [&](const ComputeCommandEncoder& e) {
    set_params(e, b, t, h, d, at0(in), at0(cb), at0(sb), out(o3));
  });
  expect_near_all(want_i, widened(rig.get<T>(o1, n)), tol, "rope_i_" + tg);
  expect_near_all(want, widened(rig.get<T>(o2, n)), tol, "rope_" + tg);
  expect_near_all(want_thd, widened(rig.get<T>(o3, n)), tol, "rope_thd_" + tg);
}

TEST(MetalUnlaunchedKernels, RotaryEmbeddings) {
  rotary<float>("f32", 1e-6);
  rotary<bf16>("bf16", 3e-2);
}

// Layer normalisation of rows far from zero (1000 + a spread of 1, where the
// one-pass E[x^2] - mean^2 loses most of its digits) and of rows holding NaN or infinity.
TEST(MetalUnlaunchedKernels, LayerNormOfOffsetRowsAndNan) {
  Rig rig;
  const uint32_t ncols = 64;
  std::vector<double> x(2 * ncols);
  // Near 1000 a float resolves about 6e-5, but its square, near 1e6, only 0.0625, which is coarse
  // against a variance of about 0.5.
  for (uint32_t i = 0; i < ncols; ++i) x[i] = 1000.0 + std::sin(0.9 * i);
  for (uint32_t i = 0; i < ncols; ++i) x[ncols + i] = std::cos(0.3 * i);
  x[ncols + 5] = NAN;
  std::vector<double> want(ncols);
  {
    // The float row as the kernel sees it, normalised in double.
    std::vector<double> row(ncols);
    // Rounding to float first keeps the input's own rounding from being counted as kernel error.
    for (uint32_t i = 0; i < ncols; ++i) row[i] = static_cast<float>(x[i]);
    double mean = 0, var = 0;
    for (double r : row) mean += r;
    mean /= ncols;
    for (double r : row) var += (r - mean) * (r - mean);
    var /= ncols;
    for (uint32_t i = 0; i < ncols; ++i) want[i] = (row[i] - mean) / std::sqrt(var + 1e-5);
  }
  auto in = rig.put(typed<float>(x));
  // A scale of 1 and an offset of 0 leave the plain normalised value, which is what want holds.
  auto a = rig.put(std::vector<float>(ncols, 1.0f)), b = rig.put(std::vector<float>(ncols, 0.0f));
  auto o = rig.put(std::vector<float>(x.size()));
  rig.launch(Source::Reduce, "layernorm_f32", Grid{2, 1, 1, 16, 1, 1}, [&](const ComputeCommandEncoder& e) {
    set_params(e, at0(in), out(o), at0(a), at0(b), ncols, 1e-5f);
    e.set_threadgroup_memory_length(0, 16 * 4);
    e.set_threadgroup_memory_length(1, 16 * 4);
  });
  auto got = widened(rig.get<float>(o, x.size()));
  for (uint32_t i = 0; i < ncols; ++i) EXPECT_NEAR(got[i], want[i], 2e-3) << "offset row at " << i;
  // The single NaN at column 5 enters the mean and the variance, so it has to spread to the whole
  // row, while row 0 above stays finite.
  for (uint32_t i = 0; i < ncols; ++i) EXPECT_TRUE(std::isnan(got[ncols + i])) << "NaN row at " << i;
}

}  // namespace
