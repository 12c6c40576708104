// Block formats: quantise and dequantise 16M floats per format (millions of
// values per second), and the Q4_0, Q8_0 and Q4_K row dots over a 4096 x 4096
// weight against the memory-read rate of the same weight bytes, single
// threaded. Medians of 5 runs (3 for the slow K quantisers).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "ondrel/quantized/k_quants.hpp"

using namespace ondrel::quantized;

namespace {

// A multiple of both block lengths used below: 524,288 blocks of 32 values or 65,536 blocks of
// 256. It also equals 4096 x 4096, so the same data serves as the weight matrix of the dot rows.
constexpr std::size_t kN = std::size_t{16} << 20;
// Writes to volatile objects must be performed, which keeps the compiler from discarding the timed
// work as unused.
volatile float g_sink;
volatile uint64_t g_isink;

double median_seconds(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  // With an odd number of runs this is the true middle: index 2 of 5, index 1 of 3.
  return t[t.size() / 2];
}

template <class B>
void convert_row(const char* name, const std::vector<float>& x, std::size_t bs, int runs) {
  // bs is passed by hand and has to be the number of values one B holds. The division truncates,
  // so x.size() must be a multiple of it.
  std::vector<B> blocks(x.size() / bs);
  std::vector<float> y(x.size());
  // Quantising comes first because the dequantise timing below reads the blocks it leaves behind.
  const double q = median_seconds(runs, [&] { from_float(x, std::span<B>(blocks)); });
  const double d = median_seconds(5, [&] {
    to_float(std::span<const B>(blocks), y);
    g_sink = y[y.size() / 2];
  });
  std::printf("%-5s quantise %8.1f Mval/s   dequantise %8.1f Mval/s\n", name, x.size() / q / 1e6, x.size() / d / 1e6);
}

// Sum of the words of a buffer: the read rate of its bytes.
double read_rate(const std::vector<uint8_t>& bytes) {
  const auto* w = reinterpret_cast<const uint64_t*>(bytes.data());
  const std::size_t n = bytes.size() / 8;
  const double s = median_seconds(5, [&] {
    // Four separate sums let the additions of one step proceed without waiting for each other, so
    // memory rather than a single dependency chain sets the pace. Unsigned overflow just wraps.
    uint64_t a = 0, b = 0, c = 0, d = 0;
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
      a += w[i];
      b += w[i + 1];
      c += w[i + 2];
      d += w[i + 3];
    }
    g_isink = a + b + c + d;
  });
  return bytes.size() / s / 1e9;
}

template <class B, class P>
void dot_row(const char* name, const std::vector<float>& w, const std::vector<float>& a, std::size_t bs,
             std::size_t rows, std::size_t k) {
  // The weight is one run of blocks, row after row, so k must be a multiple of bs for each row to
  // start on a block boundary.
  std::vector<B> wb(rows * k / bs);
  // The block length of the vector's format is chosen by comparing sizes: a P as large as BlockQ8K
  // holds 256 values, anything else 32. For k = 4096 that gives 16 or 128 blocks.
  std::vector<P> ab(k / (sizeof(P) == sizeof(BlockQ8K) ? 256 : 32));
  from_float(w, std::span<B>(wb));
  from_float(a, std::span<P>(ab));
  const std::size_t nb = k / bs;
  const double s = median_seconds(5, [&] {
    // Adding up every row's result makes each dot product count towards the stored value, so none
    // can be skipped.
    float acc = 0;
    for (std::size_t r = 0; r < rows; ++r)
      acc += vec_dot(k, std::span<const B>(wb.data() + r * nb, nb), std::span<const P>(ab));
    g_sink = acc;
  });
  // Only the size matters here: the read rate is measured on a zero-filled buffer with as many
  // bytes as the quantised weight.
  std::vector<uint8_t> bytes(wb.size() * sizeof(B));
  const double bw = read_rate(bytes);
  // The vector's own bytes are left out of the rate. They are the same small block run for each
  // row.
  const double rate = bytes.size() / s / 1e9;
  std::printf("%-5s dot over %zux%zu: %6.2f GB/s of weight bytes, read rate %6.2f GB/s, ratio %.2f\n", name, rows, k,
              rate, bw, rate / bw);
}

}  // namespace

int main() {
  std::mt19937 gen(1);
  std::normal_distribution<float> dist;
  std::vector<float> x(kN);
  for (auto& v : x) v = dist(gen);
  convert_row<BlockQ4_0>("q4_0", x, 32, 5);
  convert_row<BlockQ4_1>("q4_1", x, 32, 5);
  convert_row<BlockQ5_0>("q5_0", x, 32, 5);
  convert_row<BlockQ5_1>("q5_1", x, 32, 5);
  convert_row<BlockQ8_0>("q8_0", x, 32, 5);
  convert_row<BlockQ8_1>("q8_1", x, 32, 5);
  convert_row<BlockQ8K>("q8_k", x, 256, 5);
  convert_row<BlockQ2K>("q2_k", x, 256, 3);
  convert_row<BlockQ3K>("q3_k", x, 256, 3);
  convert_row<BlockQ4K>("q4_k", x, 256, 3);
  convert_row<BlockQ5K>("q5_k", x, 256, 3);
  convert_row<BlockQ6K>("q6_k", x, 256, 3);
  const std::size_t k = 4096, rows = 4096;
  // The vector is the first 4096 values of x, which are also row 0 of the weight.
  std::vector<float> a(x.begin(), x.begin() + k);
  dot_row<BlockQ4_0, BlockQ8_0>("q4_0", x, a, 32, rows, k);
  dot_row<BlockQ8_0, BlockQ8_0>("q8_0", x, a, 32, rows, k);
  dot_row<BlockQ4K, BlockQ8K>("q4_k", x, a, 256, rows, k);
}
