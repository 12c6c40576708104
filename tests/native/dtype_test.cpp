/*
 * Checks the mapping between dtype codes, their names, the engine's storage types and the Python
 * objects registered for them. The tests walk the codes from 0 up to kCount and compare each
 * answer with a table written out here, so a code without a table row is tested as a refusal. They
 * need the interpreter and the scratch module that the test program's main sets up before it runs
 * them.
 */
#include <gtest/gtest.h>

#include "objects/dtype.hpp"
#include "native_env.hpp"
#include "ondrel/dtype.hpp"

using namespace torch_c;
using dtype::PyDtype;
using dtype::TorchDType;
using D = ondrel::DType;

// The string was captured in main before the registrations ran. By the time a test runs the dtypes
// are registered, so the refusal can no longer be provoked here.
TEST(Dtype, InternedBeforeRegistrationIsRefused) {
  EXPECT_EQ(native_env::g_interned_before_registration,
            "torch._C shim: torch.float32 was never registered on the module");
}

TEST(Dtype, InternedObjectsAreTheRegisteredOnes) {
  for (int c = 0; c < TorchDType::kCount; ++c) {
    // The optional is dereferenced unchecked, so every code below kCount has to name a dtype.
    TorchDType t = *TorchDType::from_code(c);
    PyRef attr = PyRef::checked(PyObject_GetAttrString(native_env::module(), std::string(t.name()).c_str()));
    // Compares pointers, not values: an equal but separate object would fail.
    EXPECT_EQ(dtype::interned(t).get(), attr.get()) << t.name();
  }
  EXPECT_FALSE(TorchDType::from_code(46));
  EXPECT_FALSE(TorchDType::from_code(-1));
}

TEST(Dtype, StorageOfTheTwelveStorableDtypes) {
  // Bool and UInt8 share D::U8, so the mapping to storage cannot be inverted for U8.
  const std::pair<TorchDType::Code, D> storable[] = {
      {TorchDType::Float32, D::F32}, {TorchDType::Float64, D::F64}, {TorchDType::Float16, D::F16},
      {TorchDType::BFloat16, D::BF16}, {TorchDType::UInt8, D::U8},  {TorchDType::UInt32, D::U32},
      {TorchDType::Int8, D::I8},      {TorchDType::Int16, D::I16},  {TorchDType::Int32, D::I32},
      {TorchDType::Int64, D::I64},    {TorchDType::Bool, D::U8},    {TorchDType::Float8E4M3Fn, D::F8E4M3},
  };
  int count = 0;
  for (int c = 0; c < TorchDType::kCount; ++c) {
    TorchDType t = *TorchDType::from_code(c);
    bool expected = false;
    for (auto [code, d] : storable) {
      if (code != t.code()) continue;
      expected = true;
      EXPECT_EQ(PyDtype::storage(t, "label"), d) << t.name();
    }
    EXPECT_EQ(t.has_storage(), expected) << t.name();
    count += expected;
    // For a dtype without a row, storage has to throw, and the caller's label leads the message.
    if (!expected) {
      PyObject* type = nullptr;
      EXPECT_EQ(native_env::error_of([&] { PyDtype::storage(t, "aten.zeros.default"); }, &type),
                "aten.zeros.default: dtype not storable by the ondrel backend in torch._C shim: torch." +
                    std::string(t.name()));
      EXPECT_EQ(type, PyExc_NotImplementedError);
    }
  }
  // Counts dtypes, not rows: two rows with the same code would leave the total at 11.
  EXPECT_EQ(count, 12);
}

TEST(Dtype, FromStorage) {
  const std::pair<D, const char*> rows[] = {
      {D::U8, "uint8"}, {D::U32, "uint32"}, {D::I16, "int16"}, {D::I8, "int8"},   {D::I32, "int32"},
      {D::I64, "int64"}, {D::BF16, "bfloat16"}, {D::F16, "float16"}, {D::F32, "float32"}, {D::F64, "float64"},
      {D::F8E4M3, "float8_e4m3fn"},
  };
  for (auto [d, name] : rows) {
    auto t = TorchDType::from_storage(d);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->name(), name);
    EXPECT_EQ(*t->storage_type(), d);  // round trip (bool is never produced)
  }
  // Engine types with no dtype here give an empty optional, not an error.
  for (D d : {D::F6E2M3, D::F6E3M2, D::F4, D::F8E8M0}) EXPECT_FALSE(TorchDType::from_storage(d));
}

TEST(Dtype, UpstreamNames) {
  EXPECT_EQ(TorchDType(TorchDType::Float32).cpp_name(), "Float");
  EXPECT_EQ(TorchDType(TorchDType::Int64).cpp_name(), "Long");
  EXPECT_EQ(TorchDType(TorchDType::UInt16).cpp_name(), "uint16");
  EXPECT_EQ(TorchDType(TorchDType::Float8E4M3Fn).cpp_name(), "Float8_e4m3fn");
  EXPECT_EQ(TorchDType(TorchDType::Int7).name(), "int7");
}
