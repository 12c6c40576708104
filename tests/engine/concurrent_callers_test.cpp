// Two caller threads using the engine at once, as two Python threads do
// while the module has let go of the interpreter lock: products,
// convolutions, unary maps, reductions, copies and casts over shared
// read-only weights give the results one caller alone gets, and a tensor written in place by one thread while another
// reads it is only ever seen whole (the storage lock orders the write and
// the read). Run under ThreadSanitizer in tools/run_tests.sh.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "ondrel/cpu_backend/attention/attention.hpp"
#include "ondrel/cpu_backend/gradients/direct_grads.hpp"
#include "ondrel/cpu_backend/softmax/softmax.hpp"
#include "ondrel/cpu_backend/attention/attention.hpp"
#include "ondrel/cpu_backend/gradients/direct_grads.hpp"
#include "ondrel/cpu_backend/indexing/masked.hpp"
#include "ondrel/cpu_backend/softmax/softmax.hpp"
#include "ondrel/cpu_backend/binary/vector_power.hpp"
#include "ondrel/tensor.hpp"
#include "tensor_test_util.hpp"

using namespace ondrel;

namespace {

Tensor F(std::vector<std::size_t> dims, unsigned seed) {
  std::size_t n = 1;
  for (auto d : dims) n *= d;
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i) + seed));
  return Tensor::from_vec(std::move(v), Shape(std::move(dims)), Device::cpu()).value();
}

using ttest::values;

// One "model step": two products through the shared weight (the second on a
// transposed view, as a backward product reads it), a convolution with the
// shared filter, and a sum; then the kernels the module also runs without
// the interpreter lock, on the step's own tensors and on the shared weight:
// unary maps, row sums, a transposed copy and casts there and back.
struct Step {
  std::vector<float> product, backward, conv;
  std::vector<float> total;
  std::vector<float> unary, rows, copied, cast;
};

Step step(const Tensor& x, const Tensor& w, const Tensor& img, const Tensor& filt) {
  Tensor y = x.matmul(w).value();
  Tensor g = y.matmul(w.t().value()).value();
  Tensor c = img.conv2d(filt, 1, 1, 1, 1).value();
  Tensor u = y.tanh().value().add(w.exp().value().gelu_erf().value().narrow(0, 0, 128).value()).value();
  const std::size_t dim[] = {1};
  Tensor r = g.sum_impl(dim, false).value().add(w.sum_impl(dim, false).value().narrow(0, 0, 128).value()).value();
  Tensor t = w.t().value().contiguous().value();
  Tensor h = g.to_dtype(DType::F16).value().to_dtype(DType::F64).value().to_dtype(DType::F32).value();
  return {values(y), values(g), values(c), values(c.sum_all().value().reshape(Shape({1})).value()),
          values(u), values(r), values(t), values(h)};
}

void expect_same(const Step& a, const Step& b) {
  EXPECT_EQ(a.product, b.product);
  EXPECT_EQ(a.backward, b.backward);
  EXPECT_EQ(a.conv, b.conv);
  EXPECT_EQ(a.total, b.total);
  EXPECT_EQ(a.unary, b.unary);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.copied, b.copied);
  EXPECT_EQ(a.cast, b.cast);
}

// The row kernels of a transformer's step, which the module also runs
// without the interpreter lock: softmax forward and gradient, log-softmax's
// gradient, layer-norm gradients, causal attention forward and backward, and
// the embedding table's gradient, on shared read-only inputs.
std::vector<std::vector<float>> row_step(const Tensor& x, const Tensor& g, const Tensor& q, const Tensor& ids) {
  std::vector<std::vector<float>> out;
  out.push_back(values(cpu::softmax(x, 1, cpu::SoftmaxKind::Softmax, DType::F32).value()));
  const Tensor y = cpu::softmax(x, 1, cpu::SoftmaxKind::Log, DType::F32).value();
  out.push_back(values(cpu::softmax_grad(y.exp().value(), g).value()));
  out.push_back(values(cpu::log_softmax_grad(y, g).value()));
  const std::size_t dim[] = {1};
  const Tensor mean = x.mean_keepdim(dim).value();
  const Tensor var = x.broadcast_sub(mean).value().sqr().value().mean_keepdim(dim).value();
  const Tensor rstd = var.affine(1.0, 1e-5).value().sqrt().value().recip().value();
  const std::optional<Tensor> w = g.narrow(0, 0, 1).value().reshape(Shape({x.dims()[1]})).value();
  for (const auto& t : cpu::layer_norm_grads<float>(x, mean, rstd, w, g, x.dims()[1], true).value())
    out.push_back(values(*t));
  auto [o, lse] = attention::attend_rows<float>(q, q, q, std::nullopt, true, 0.125).value();
  out.push_back(values(o));
  for (const Tensor& t : attention::attend_rows_backward<float>(q, q, q, o, q, lse, true, 0.125).value())
    out.push_back(values(t));
  out.push_back(values(*cpu::embedding_grad<float>(ids, g, 700, 3).value()));
  return out;
}

// f0 and f1 each called `rounds` times, on two threads at once: their
// results in call order.
template <class F0, class F1>
auto on_two_threads(int rounds, F0 f0, F1 f1) {
  std::vector<decltype(f0())> got0(rounds), got1(rounds);
  std::thread a([&] {
    for (auto& r : got0) r = f0();
  });
  std::thread b([&] {
    for (auto& r : got1) r = f1();
  });
  a.join();
  b.join();
  return std::pair{std::move(got0), std::move(got1)};
}

}  // namespace

TEST(ConcurrentCallers, RowKernelsOnSharedInputsGiveTheSerialResults) {
  const Tensor x = F({512, 768}, 7), g = F({512, 768}, 8), q = F({1, 4, 96, 64}, 9);
  std::vector<int64_t> idv(512);
  for (std::size_t i = 0; i < idv.size(); ++i) idv[i] = static_cast<int64_t>((i * 37) % 700);
  const Tensor ids = Tensor::from_vec(std::move(idv), Shape({512}), Device::cpu()).value();
  const auto want = row_step(x, g, q, ids);
  auto [got0, got1] = on_two_threads(3, [&] { return row_step(x, g, q, ids); }, [&] { return row_step(x, g, q, ids); });
  for (std::size_t r = 0; r < got0.size(); ++r) {
    EXPECT_EQ(got0[r], want);
    EXPECT_EQ(got1[r], want);
  }
}

TEST(ConcurrentCallers, SharedWeightsGiveTheSerialResults) {
  const Tensor w = F({256, 256}, 1);
  const Tensor filt = F({16, 8, 3, 3}, 2);
  const Tensor x0 = F({128, 256}, 3), x1 = F({128, 256}, 4);
  const Tensor i0 = F({2, 8, 24, 24}, 5), i1 = F({2, 8, 24, 24}, 6);
  const Step want0 = step(x0, w, i0, filt), want1 = step(x1, w, i1, filt);
  auto [got0, got1] = on_two_threads(6, [&] { return step(x0, w, i0, filt); }, [&] { return step(x1, w, i1, filt); });
  for (std::size_t r = 0; r < got0.size(); ++r) {
    expect_same(got0[r], want0);
    expect_same(got1[r], want1);
  }
}

TEST(ConcurrentCallers, ReaderSeesWholeInPlaceWrites) {
  constexpr std::size_t kElems = 1 << 16;
  constexpr int kWrites = 40;
  const Tensor shared = Tensor::full<float>(0.0f, Shape({kElems}), Device::cpu()).value();
  const Tensor one = Tensor::full<float>(1.0f, Shape({kElems}), Device::cpu()).value();
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(shared.add_assign(one).ok());
  });
  std::vector<float> seen;
  std::thread reader([&] {
    for (int i = 0; i < kWrites; ++i) {
      // A copy and a sum, each under one read of the storage: every element
      // holds the same count of finished writes.
      const std::vector<float> v = values(shared.contiguous().value().affine(1.0, 0.0).value());
      for (float e : v) ASSERT_EQ(e, v[0]);
      // A unary map and a cast there and back, each one read as well.
      for (const Tensor& r : {shared.sqrt().value(), shared.to_dtype(DType::F64).value().to_dtype(DType::F32).value()}) {
        const std::vector<float> m = values(r);
        for (float e : m) ASSERT_EQ(e, m[0]);
      }
      // Softmax rows over a view of it: each row of equal elements gives
      // equal probabilities whichever count of writes it saw.
      const std::vector<float> p = values(
          cpu::softmax(shared.reshape(Shape({64, kElems / 64})).value(), 1, cpu::SoftmaxKind::Softmax, DType::F32).value());
      for (float e : p) ASSERT_EQ(e, p[0]);
      const float s = values(shared.sum_all().value().reshape(Shape({1})).value())[0];
      ASSERT_EQ(std::fmod(s, static_cast<float>(kElems)), 0.0f);
      seen.push_back(v[0]);
    }
  });
  writer.join();
  reader.join();
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
  EXPECT_EQ(values(shared), std::vector<float>(kElems, static_cast<float>(kWrites)));
}

// The kernels that read two storages at once, each called with its operands
// in both orders on two threads. Each takes the pair's locks together, in
// the one process-wide order: a kernel that held one operand's lock while it
// waited for the other's could wait forever once a writer queues on the
// second (ThreadSanitizer, in tools/run_tests.sh, reports the inverted order
// even when the timing spares it). Each call gives its serial result.
TEST(ConcurrentCallers, TwoOperandKernelsLockBothStoragesInOneOrder) {
  using Pair = std::function<std::vector<float>(const Tensor&, const Tensor&)>;
  struct Case {
    const char* name;
    Tensor x, y;
    Pair f;
  };
  const Tensor a = F({64, 96}, 1), b = F({64, 96}, 2);
  const Tensor pos_a = a.abs().value(), pos_b = b.abs().value();
  const Tensor mask_a = a.cmp(0.0f, ComparisonOp::Greater).value(), mask_b = b.cmp(0.0f, ComparisonOp::Greater).value();
  const auto layer_norm = [](const Tensor& x, const Tensor& g) {
    const std::size_t dim[] = {1};
    const Tensor mean = x.mean_keepdim(dim).value();
    const Tensor var = x.broadcast_sub(mean).value().sqr().value().mean_keepdim(dim).value();
    const Tensor rstd = var.affine(1.0, 1e-5).value().sqrt().value().recip().value();
    return values(*cpu::layer_norm_grads<float>(x, mean, rstd, std::nullopt, g, x.dims()[1], false).value()[0]);
  };
  const Case cases[] = {
      {"tanh_grad", a, b, [](const Tensor& y, const Tensor& g) { return values(cpu::tanh_grad<float>(y, g).value()); }},
      {"small_power_grad", a, b,
       [](const Tensor& x, const Tensor& g) { return values(cpu::small_power_grad<float>(x, g, 3).value()); }},
      {"softmax_grad", a, b, [](const Tensor& y, const Tensor& g) { return values(cpu::softmax_grad(y, g).value()); }},
      {"log_softmax_grad", a, b,
       [](const Tensor& y, const Tensor& g) { return values(cpu::log_softmax_grad(y, g).value()); }},
      {"layer_norm_grads", a, b, layer_norm},
      {"vector_pow", pos_a, pos_b, [](const Tensor& x, const Tensor& e) { return values(*cpu::vector_pow(x, e)); }},
      {"attend_rows", a, b,
       [](const Tensor& q, const Tensor& k) {
         const Shape s({1, 2, 32, 96});
         const Tensor q4 = q.reshape(s).value(), k4 = k.reshape(s).value();
         return values(attention::attend_rows<float>(q4, k4, k4, std::nullopt, false, 0.125).value().first);
       }},
      {"masked_select", mask_a, mask_b,
       [](const Tensor& x, const Tensor& m) {
         return values(cpu::masked_select(x, m).value().to_dtype(DType::F32).value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> xy = c.f(c.x, c.y), yx = c.f(c.y, c.x);
    auto [got0, got1] = on_two_threads(20, [&] { return c.f(c.x, c.y); }, [&] { return c.f(c.y, c.x); });
    for (std::size_t r = 0; r < got0.size(); ++r) {
      EXPECT_EQ(got0[r], xy);
      EXPECT_EQ(got1[r], yx);
    }
  }
}
