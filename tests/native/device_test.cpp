/*
 * Checks how device values are built from text and an optional index, how they print, compare and
 * hash, and how they pass to Python objects and back. Failing calls run inside error_of, which
 * returns the message and, given a pointer, also reports the exception type.
 */
#include <gtest/gtest.h>

#include "objects/device.hpp"
#include "native_env.hpp"

using namespace torch_c;
using device::PyDevice;
using native_env::error_of;

TEST(PyDevice, CheckedCombinesTextAndExplicitIndex) {
  EXPECT_EQ(PyDevice::checked("vulkan", std::nullopt), (PyDevice{"vulkan", std::nullopt}));
  EXPECT_EQ(PyDevice::checked("cuda", 2), (PyDevice{"cuda", 2}));
  EXPECT_EQ(PyDevice::checked("cuda:1", std::nullopt), (PyDevice{"cuda", 1}));
  PyObject* type = nullptr;
  // An index in the text clashes with a separate one; the message ends with the bare type, cuda,
  // not cuda:1.
  EXPECT_EQ(error_of([] { PyDevice::checked("cuda:1", 2); }, &type),
            "type (string) must not include an index because index was passed explicitly: cuda");
  EXPECT_EQ(type, PyExc_RuntimeError);
  EXPECT_EQ(error_of([] { PyDevice::checked("cuda", -1); }), "Device index must not be negative");
  EXPECT_EQ(error_of([] { PyDevice::checked("", std::nullopt); }), "Device string must not be empty");
}

TEST(PyDevice, FixedConstructorsAndText) {
  EXPECT_EQ(PyDevice::cpu().str(), "cpu");
  EXPECT_TRUE(PyDevice::meta().is_meta());
  EXPECT_EQ(PyDevice::meta().repr(), "device(type='meta')");
  EXPECT_EQ((PyDevice{"cuda", 0}).str(), "cuda:0");
  EXPECT_NE((PyDevice{"cuda", 0}), (PyDevice{"cuda", std::nullopt}));
  // Unequal values may in general share a hash; this pair must not, so the hash has to tell a
  // missing index from 0.
  EXPECT_NE((PyDevice{"cuda", 0}).hash(), (PyDevice{"cuda", std::nullopt}).hash());
}

TEST(PyDevice, ExtractAcceptsOnlyDeviceObjects) {
  PyDevice d{"mps", 1};
  PyRef o = d.to_python();
  EXPECT_TRUE(device::is_device(o.get()));
  // The name given here is the one the error text quotes as the argument.
  EXPECT_EQ(PyDevice::extract(o.get(), "left"), d);
  PyRef s = py_str("cpu");
  PyObject* type = nullptr;
  EXPECT_EQ(error_of([&] { PyDevice::extract(s.get(), "left"); }, &type),
            "argument 'left' must be torch.device, not str");
  EXPECT_EQ(type, PyExc_TypeError);
  // coerce, by contrast, parses strings.
  EXPECT_EQ(PyDevice::coerce(s.get()), PyDevice::cpu());
}
