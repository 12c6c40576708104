// In-place arithmetic into a tensor's own storage (add_assign and its
// siblings): the written values are the out-of-place operation's bit for bit,
// only the receiver's elements change, and every refused pair leaves the
// receiver as it was.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kernel_test_util.hpp"
#include "ondrel/tensor.hpp"

namespace {

using namespace ondrel;

using ktest::make;

// Runs add, sub, mul and div through a table that pairs each out-of-place method with its
// assigning twin, so an entry added to the table is tested for both matching results and refusals.
// Values are read back as bit patterns widened to uint64_t, which gives one comparison type for
// both float widths. The success check writes into a window of a larger storage and then reads
// that storage through the wider tensor. The refusal check copies the receiver first, tries the
// whole table on it and compares afterwards.
template <class T>
uint64_t bits(T v) {
  if constexpr (sizeof(T) == 4) return std::bit_cast<uint32_t>(v);
  else return std::bit_cast<uint64_t>(v);
}

// The tensor's own elements in row-major order, as bit patterns (so NaN
// payloads and signed zeros compare).
template <class T>
std::vector<uint64_t> bits_of(const Tensor& t) {
  std::vector<uint64_t> out;
  for (T v : ktest::values<T>(t)) out.push_back(bits(v));
  return out;
}

struct Op {
  const char* name;
  // Both pointers are to const methods: the in-place form changes the elements in the storage the
  // tensor refers to, not the tensor object itself, so a const receiver can still be written.
  Result<Tensor> (Tensor::*out_of_place)(const Tensor&) const;
  Status (Tensor::*in_place)(const Tensor&) const;
};

const Op kOps[] = {
    {"add", &Tensor::add, &Tensor::add_assign},
    {"sub", &Tensor::sub, &Tensor::sub_assign},
    {"mul", &Tensor::mul, &Tensor::mul_assign},
    {"div", &Tensor::div, &Tensor::div_assign},
};

template <class T>
void check_matches_out_of_place() {
  const T inf = std::numeric_limits<T>::infinity();
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // Paired by position, these reach 0 / 0 and inf + -inf (both NaN), a negative zero divided by 3,
  // and 1e-30 * 1e-30, which underflows to zero in float but stays nonzero in double.
  const std::vector<T> lhs = {T(1.5), T(-2), T(0), T(-0.0), inf, nan, T(3.25), T(1e-30), T(7)};
  const std::vector<T> rhs = {T(2.25), T(0.5), T(0), T(3), -inf, T(1), T(-1), T(1e-30), T(0.1)};
  for (const Op& op : kOps) {
    SCOPED_TRACE(op.name);
    Tensor expected = (make<T>(lhs, Shape({3, 3})).*op.out_of_place)(make<T>(rhs, Shape({3, 3}))).value();
    // The receiver is the middle row of a larger storage: the rows around it stay as they were.
    std::vector<T> padded(3, T(9));
    // The flat order is 3 guards, 9 values, 3 guards: 15 elements for shape [5, 3], with the
    // receiver at flat indices 3 to 11.
    padded.insert(padded.end(), lhs.begin(), lhs.end());
    padded.insert(padded.end(), 3, T(9));
    Tensor base = make<T>(padded, Shape({5, 3}));
    Tensor receiver = base.narrow(0, 1, 3).value();
    ASSERT_TRUE((receiver.*op.in_place)(make<T>(rhs, Shape({3, 3}))).ok());
    EXPECT_EQ(bits_of<T>(receiver), bits_of<T>(expected));
    // Base shares the receiver's storage, so a write outside the window shows up here at indices 0
    // to 2 or 12 to 14.
    std::vector<uint64_t> all = bits_of<T>(base);
    for (std::size_t i : {0u, 1u, 2u, 12u, 13u, 14u}) EXPECT_EQ(all[i], bits(T(9))) << i;
  }
}

TEST(BinaryAssign, MatchesTheOutOfPlaceOperationFloat32) { check_matches_out_of_place<float>(); }
TEST(BinaryAssign, MatchesTheOutOfPlaceOperationFloat64) { check_matches_out_of_place<double>(); }

TEST(BinaryAssign, RefusalsWriteNothing) {
  Tensor grid = make<float>({1, 2, 3, 4, 5, 6}, Shape({2, 3}));
  struct Case {
    const char* what;
    std::function<Tensor()> receiver;
    // The operand is built from the receiver so that a case can hand back the same tensor and have
    // both share one storage.
    std::function<Tensor(const Tensor&)> operand;
  };
  // The shape mismatch uses a one-element operand, which a broadcasting operation would accept, so
  // it also shows that the assigning forms do not broadcast.
  const Case cases[] = {
      {"shape mismatch", [] { return make<float>({1, 2, 3}, Shape({3})); },
       [](const Tensor&) { return make<float>({1}, Shape({1})); }},
      {"element types differ", [] { return make<float>({1, 2}, Shape({2})); },
       [](const Tensor&) { return make<double>({1, 2}, Shape({2})); }},
      {"integer receiver", [] { return make<int64_t>({1, 2}, Shape({2})); },
       [](const Tensor&) { return make<int64_t>({1, 2}, Shape({2})); }},
      {"one storage", [] { return make<float>({1, 2}, Shape({2})); }, [](const Tensor& r) { return r; }},
      {"non-contiguous receiver", [&] { return grid.contiguous().value().copy().value().t().value(); },
       [](const Tensor&) { return make<float>({1, 1, 1, 1, 1, 1}, Shape({3, 2})); }},
      {"non-contiguous operand", [] { return make<float>({1, 2, 3, 4, 5, 6}, Shape({3, 2})); },
       [&](const Tensor&) { return grid.t().value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tensor r = c.receiver();
    Tensor o = c.operand(r);
    // A copy is needed because another handle on the same storage would change along with the
    // receiver and hide a write.
    Tensor before = r.copy().value();
    // The four operations run on one receiver in turn, so the single comparison after the loop
    // catches a write by any of them.
    for (const Op& op : kOps) EXPECT_FALSE((r.*op.in_place)(o).ok()) << op.name;
    if (r.dtype() == DType::F32) EXPECT_EQ(bits_of<float>(r), bits_of<float>(before));
    else EXPECT_EQ(bits_of<int64_t>(r), bits_of<int64_t>(before));
  }
}

TEST(BinaryAssign, EmptyOperandsSucceedWithoutWriting) {
  Tensor r = make<float>({}, Shape({0}));
  // Zero elements count as success, not as a refusal.
  EXPECT_TRUE(r.add_assign(make<float>({}, Shape({0}))).ok());
}

}  // namespace
