/*
 * Fixes the text of the error variants, their numeric order, and the optional backtrace wrapping.
 * Errors are built directly and compared by message, index or variant type. The backtrace tests
 * change a process-wide environment variable through a scoped guard, which must be alive when the
 * error is created because that is when wrapping is decided. A wrapped error shows the inner
 * message first and the trace after it, and the inner error can be taken back out.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "ondrel/error.hpp"
#include "ondrel/layout.hpp"

namespace ondrel {
namespace {

// Scoped value of the backtrace switch.
class BacktraceEnv {
 public:
  // Sets the variable for the guard's lifetime, or removes it when given null. The old value is
  // copied into a string first, because the pointer from getenv may stop being valid once the
  // environment changes.
  explicit BacktraceEnv(const char* value) {
    if (const char* old = std::getenv("ONDREL_BACKTRACE")) old_ = old;
    if (value) {
      setenv("ONDREL_BACKTRACE", value, 1);
    } else {
      unsetenv("ONDREL_BACKTRACE");
    }
  }
  // Puts back what the constructor found, removing the variable if it was absent before. Nested
  // guards must end in reverse order of creation, as block scoping ensures, or an older value
  // would be restored too early.
  ~BacktraceEnv() {
    if (old_) {
      setenv("ONDREL_BACKTRACE", old_->c_str(), 1);
    } else {
      unsetenv("ONDREL_BACKTRACE");
    }
  }

 private:
  // Empty means the variable was not set at all, which is different from being set to an empty
  // string.
  std::optional<std::string> old_;
};

// Gives the shared, read-only form in which the context, path and backtrace variants hold their
// inner error.
std::shared_ptr<const Error> boxed(Error e) { return std::make_shared<const Error>(std::move(e)); }

TEST(Error, MessagesOfEveryVariant) {
  // The rows also fix the order of nested text: WithContext prints the context before the error,
  // whereas WrappedWithContext prints the error first and then the context in quotes with its
  // inner quotes escaped. Braces in a free message are printed as they are, not treated as format
  // fields.
  struct Case {
    Error err;
    const char* text;
  } cases[] = {
      {Error::WrongDType{"unexpected dtype", DType::F32, DType::U8}, "unexpected dtype, expected: F32, got: U8"},
      {Error::BinaryDTypeMismatch{"add", DType::F32, DType::BF16}, "dtype mismatch in add, lhs: F32, rhs: BF16"},
      {Error::DTypeNotSupported{DType::F6E2M3, "map1"}, "unsupported dtype F6E2M3 for op map1"},
      {Error::DimIndexOutOfRange{"narrow", 5, Shape{2, 3}}, "narrow: dimension index 5 out of range for shape [2, 3]"},
      {Error::DimIndexOutOfRange{"dim", -1, Shape{}}, "dim: dimension index -1 out of range for shape []"},
      {Error::DimIndexRepeated{"sum", {1, 1}, Shape{2, 3}}, "sum: duplicate dim index [1, 1] for shape [2, 3]"},
      {Error::RankMismatch{3, 2, Shape{4, 5}}, "unexpected rank, expected: 3, got: 2 ([4, 5])"},
      {Error::WrongShape{"bad", Shape{2}, Shape{3, 1}}, "bad, expected: [2], got: [3, 1]"},
      {Error::BufferSizeMismatch{7, Shape{2, 3}},
       "Shape mismatch, got buffer of size 7 which is compatible with shape [2, 3]"},
      {Error::BinaryShapeMismatch{"add", Shape{2, 3}, Shape{3, 2}}, "shape mismatch in add, lhs: [2, 3], rhs: [3, 2]"},
      {Error::CatShapeMismatch{1, Shape{2, 3}, 2, Shape{4, 3, 1}},
       "shape mismatch in cat for dim 1, shape for arg 1: [2, 3] shape for arg 2: [4, 3, 1]"},
      {Error::SplitNotEven{Shape{5}, 0, 2}, "Cannot divide tensor of shape [5] equally along dim 0 into 2"},
      {Error::NotSingleDim{"argmax", {0, 1}}, "argmax can only be performed on a single dimension"},
      {Error::EmptyInput{"cat"}, "empty tensor for cat"},
      {Error::BinaryDeviceMismatch{"add", DeviceLocation::cpu(), DeviceLocation::metal(7)},
       "device mismatch in add, lhs: Cpu, rhs: Metal { gpu_id: 7 }"},
      {Error::BinaryDeviceMismatch{"mul", DeviceLocation::cuda(0), DeviceLocation::cpu()},
       "device mismatch in mul, lhs: Cuda { gpu_id: 0 }, rhs: Cpu"},
      {Error::NarrowArgs{"start + len > dim_len", Shape{4}, 0, 3, 2},
       "narrow invalid args start + len > dim_len: [4], dim: 0, start: 3, len:2"},
      {Error::Conv1dArgs{"bad kernel", Shape{1, 2, 8}, Shape{3, 2, 9}, 1, 2},
       "conv1d invalid args bad kernel: inp: [1, 2, 8], k: [3, 2, 9], pad: 1, stride: 2"},
      {Error::IndexOutOfBounds{"index-select", 9, 4}, "index-select invalid index 9 with dim size 4"},
      {Error::NotBroadcastable{Shape{3}, Shape{2}}, "cannot broadcast [3] to [2]"},
      {Error::VariableNotSettable{"w"}, "cannot set variable w"},
      {Error::MatMulStriding{std::make_shared<const MatMulUnexpectedStriding>(MatMulUnexpectedStriding{
           Layout(Shape{2, 3}, {1, 2}, 0), Layout::contiguous_with_offset(Shape{3, 4}, 5), {1, 2, 4, 3},
           "non-contiguous lhs"})},
       "MatMulUnexpectedStriding { lhs_l: Layout { shape: [2, 3], stride: [1, 2], start_offset: 0 }, "
       "rhs_l: Layout { shape: [3, 4], stride: [4, 1], start_offset: 5 }, bmnk: (1, 2, 4, 3), "
       "msg: \"non-contiguous lhs\" }"},
      {Error::NotContiguous{"gather"}, "gather only supports contiguous tensors"},
      {Error::NeedsOneTensor{"cat"}, "cat expects at least one tensor"},
      {Error::NeedsTwoTensors{"where"}, "where expects at least two tensors"},
      {Error::NoBackward{"qmatmul"}, "backward is not supported for qmatmul"},
      {Error::TensorNotFound{"w.bias"}, "cannot find tensor w.bias"},
      {Error::CudaBackend{"cuda says no"}, "cuda says no"},
      {Error::Metal{MetalError("buffer allocation failed")}, "Metal error buffer allocation failed"},
      {Error::IntConversion{"out of range integral type conversion attempted"},
       "out of range integral type conversion attempted"},
      {Error::NpyFormat{"bad magic"}, "npy/npz error bad magic"},
      {Error::ZipArchive{"zip: bad entry"}, "zip: bad entry"},
      {Error::IntParse{"invalid digit found in string"}, "invalid digit found in string"},
      {Error::Utf8{"invalid utf-8 sequence"}, "invalid utf-8 sequence"},
      {Error::Io{"No such file or directory"}, "No such file or directory"},
      {Error::TensorFileFormat{"header too large"}, "header too large"},
      {Error::TensorFileDType{"F8_E5M2"}, "unsupported safetensor dtype F8_E5M2"},
      {Error::Wrapped{"outer thing"}, "outer thing"},
      {Error::WrappedWithContext{"Custom { kind: Other }", "while \"loading\""},
       "Custom { kind: Other }\n\"while \\\"loading\\\"\""},
      {Error::WithContext{boxed(Error::msg("bad header")), "loading weights"}, "loading weights\nbad header"},
      {Error::PathContext{"/tmp/m.bin", boxed(Error::EmptyInput{"cat"})}, "path: \"/tmp/m.bin\" empty tensor for cat"},
      {Error::Backtraced{boxed(Error::msg("inner")), "0: frame"}, "inner\n0: frame"},
      {Error::Message{"free text {}"}, "free text {}"},
      {Error::MissingValue{}, "unwrap none"},
  };
  // The index is printed on failure because the message alone may not show which variant produced
  // it.
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.text) << "variant " << c.err.index();
}

TEST(Error, NotBuiltTextsAreFixed) {
  Error cuda = Error::CudaNotBuilt{};
  Error metal = Error::MetalNotBuilt{};
  // Two separately built errors must give the same text. Apart from that, just the backend's name
  // and the absence of line breaks are required, so the wording itself can change.
  EXPECT_EQ(cuda.message(), Error(Error::CudaNotBuilt{}).message());
  EXPECT_NE(cuda.message().find("CUDA"), std::string::npos);
  EXPECT_NE(metal.message().find("Metal"), std::string::npos);
  EXPECT_EQ(cuda.message().find('\n'), std::string::npos);
  EXPECT_EQ(metal.message().find('\n'), std::string::npos);
}

TEST(Error, VariantIndexFollowsDeclarationOrder) {
  // Indexes count from 0 in declaration order, so inserting a variant shifts those after it and
  // breaks the numbers below.
  EXPECT_EQ(Error(Error::WrongDType{"x", DType::U8, DType::U8}).index(), 0u);
  // A default-built value carries no striding details; asking for its index does not need them,
  // whereas its message would.
  EXPECT_EQ(Error(Error::MatMulStriding{}).index(), 19u);
  EXPECT_EQ(Error(Error::Metal{}).index(), 28u);
  EXPECT_EQ(Error::msg("x").index(), 42u);
  EXPECT_EQ(Error(Error::MissingValue{}).index(), 43u);
  EXPECT_TRUE(Error::msg("x").is<Error::Message>());
  EXPECT_EQ(Error::msg("x").get_if<Error::Message>()->text, "x");
  // Asking for a variant the error does not hold gives null, so callers must test the pointer
  // before using it.
  EXPECT_EQ(Error::msg("x").get_if<Error::EmptyInput>(), nullptr);
}

TEST(Error, BacktraceOffByDefault) {
  // Null leaves the variable unset, and "0" counts as off even though it is set. The cast gives
  // the list a single element type, which the loop needs in order to deduce it.
  for (const char* value : {static_cast<const char*>(nullptr), "", "0"}) {
    // Created inside the loop, the guard restores the environment at the end of each pass, so one
    // value cannot leak into the next.
    BacktraceEnv env(value);
    Error e = Error::bt(Error::EmptyInput{"cat"});
    EXPECT_TRUE(e.is<Error::EmptyInput>());
    EXPECT_EQ(e.message(), "empty tensor for cat");
  }
}

TEST(Error, BacktraceWhenSwitchedOn) {
  BacktraceEnv env("1");
  Error e = Error::bt(Error::EmptyInput{"cat"});
  // ASSERT stops the test here, since the text checks below make sense only for a wrapped error.
  ASSERT_TRUE(e.is<Error::Backtraced>());
  std::string text = e.message();
  // Being strictly longer than the message plus its newline shows that some trace text follows,
  // without fixing what the frames look like.
  ASSERT_GT(text.size(), std::string("empty tensor for cat\n").size());
  // The message has 20 characters, so 21 takes in the newline that separates it from the trace.
  EXPECT_EQ(text.substr(0, 21), "empty tensor for cat\n");
  // Unwrapping gives back the original variant, so code can still branch on the error kind with
  // backtraces switched on.
  EXPECT_TRUE(e.without_backtrace().is<Error::EmptyInput>());
  // Copies share nothing observable: both display the same text.
  Error copy = e;
  EXPECT_EQ(copy.message(), text);
}

}  // namespace
}  // namespace ondrel
