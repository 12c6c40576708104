// The Vulkan runtime on the device of this process (lavapipe in CI): context,
// buffers and transfers, dispatch and every compute kernel against a host
// reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "native_env.hpp"
#include "vulkan/vk_errors.hpp"
#include "vulkan/vk_runtime.hpp"
#include "vulkan/vk_spirv.hpp"
#include "native_tensors.hpp"

namespace {
using namespace torch_c::vulkan;
using Buf = std::shared_ptr<torch_c::vulkan::VkBuffer>;
using VBuf = torch_c::vulkan::VkBuffer;

// The context is either a usable device or a string with the reason there is none; null stands for
// the second case. The pointer refers into the object that context() returns by reference, so
// callers do not own it.
const VkContext* ready() {
  const auto& c = context();
  return std::get_if<VkContext>(&c);
}

// Declares ctx in the test that uses it, so it can appear once per scope. GTEST_SKIP returns from
// the enclosing function, which means the macro belongs directly in a test body and not in a
// helper.
#define REQUIRE_DEVICE()                                                      \
  const VkContext* ctx = ready();                                             \
  if (!ctx) GTEST_SKIP() << "no vulkan device: " << std::get<std::string>(context())

// Sizes are given in 32-bit words, the unit of the kernels here. On failure the message is
// recorded first, because the std::get that follows then throws and would hide the reason.
Buf alloc(const VkContext& c, size_t words) {
  auto r = c.alloc(words * 4);
  if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
  return std::get<Buf>(r);
}
// Floats travel through the word upload as bit patterns, so signed zeros and NaN arrive as they
// were written. An upload returns an optional error, hence EXPECT_FALSE for success.
Buf from_floats(const VkContext& c, const std::vector<float>& v) {
  Buf b = alloc(c, v.size());
  std::vector<uint32_t> w(v.size());
  for (size_t i = 0; i < v.size(); ++i) w[i] = std::bit_cast<uint32_t>(v[i]);
  EXPECT_FALSE(c.upload_i32(*b, w));
  return b;
}
// Converting a negative int32 to uint32 wraps modulo 2^32 and keeps its bits: -1 becomes
// 0xFFFFFFFF.
Buf from_ints(const VkContext& c, const std::vector<int32_t>& v) {
  Buf b = alloc(c, v.size());
  std::vector<uint32_t> w(v.begin(), v.end());
  EXPECT_FALSE(c.upload_i32(*b, w));
  return b;
}
std::vector<float> floats(const VkContext& c, const Buf& b, size_t n) {
  auto r = c.download(*b, n);
  return std::get<std::vector<float>>(r);
}
// The vector of shared pointers keeps the buffers alive while the dispatch works with raw ones.
// The ASSERT leaves only this helper: after a failed dispatch the calling test carries on and
// compares whatever the output holds.
void run(const VkContext& c, const char* name, std::vector<Buf> bufs, std::vector<uint32_t> words) {  // NOLINT
  std::vector<const VBuf*> raw;
  for (auto& b : bufs) raw.push_back(b.get());
  auto e = c.dispatch_kernel_words(name, spirv_module(name), raw, words);
  ASSERT_FALSE(e) << *e;
}
// A fixed seed makes the inputs repeatable, so a failing index can be reproduced. Tests give each
// input its own seed to keep operands from being equal.
std::vector<float> random_floats(size_t n, unsigned seed, float lo = -3.0f, float hi = 3.0f) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}
using native_tensors::bits;

// Lengths on both sides of 32, a single element, and one past 4096, so that kernels meet sizes
// that divide evenly as well as sizes that leave a remainder.
const size_t kSizes[] = {1, 31, 32, 33, 4097};

// The expected values name one particular setup: a device other than llvmpipe, or a loader under a
// different name, makes this test fail, whereas having no device at all skips it.
TEST(VulkanContext, ReportsLavapipeAndItsLoader) {
  REQUIRE_DEVICE();
  EXPECT_EQ(ctx->loader, "libvulkan.dylib");
  EXPECT_NE(ctx->device_name.find("llvmpipe"), std::string::npos);
  EXPECT_EQ(ctx->device_type, "CPU");
  EXPECT_EQ(loader_candidates(), std::vector<std::string>{"libvulkan.dylib"});
  // Built once: the same object every time.
  EXPECT_EQ(&context(), &context());
}

// Needs no device, because the plan is computed purely from the list of names passed in. An
// extension that is not recognised is simply left out.
TEST(VulkanContext, InstancePlanFromOfferedExtensions) {
  InstancePlan none = instance_plan({"VK_KHR_surface"});
  EXPECT_TRUE(none.extensions.empty());
  EXPECT_EQ(none.flags, 0u);
  EXPECT_FALSE(none.layer_settings);
  InstancePlan both = instance_plan({"VK_EXT_layer_settings", "VK_KHR_portability_enumeration"});
  ASSERT_EQ(both.extensions.size(), 2u);
  // The order in the plan is fixed and does not follow the order offered: portability enumeration
  // comes first although it was listed second. Its presence also sets the instance flag.
  EXPECT_STREQ(both.extensions[0], "VK_KHR_portability_enumeration");
  EXPECT_STREQ(both.extensions[1], "VK_EXT_layer_settings");
  EXPECT_EQ(both.flags, 1u);
  EXPECT_TRUE(both.layer_settings);
  const LayerSettingsCreateInfoEXT& s = fast_math_off_settings();
  EXPECT_EQ(s.sType, 1000496000);
  EXPECT_EQ(s.pNext, nullptr);
  ASSERT_EQ(s.settingCount, 1u);
  EXPECT_STREQ(s.pSettings[0].pLayerName, "MoltenVK");
  EXPECT_STREQ(s.pSettings[0].pSettingName, "MVK_CONFIG_FAST_MATH_ENABLED");
  EXPECT_EQ(s.pSettings[0].type, 1);
  EXPECT_EQ(s.pSettings[0].valueCount, 1u);
  // The value is stored behind an untyped pointer and has to be read back as an int32. Zero turns
  // off MoltenVK's fast math, which could otherwise assume away NaN and infinity or reorder the
  // compensated sums that the kernel tests rely on.
  EXPECT_EQ(*static_cast<const int32_t*>(s.pSettings[0].pValues), 0);
}

// Each candidate is a device type with the flags of its queue families, and the answer is a pair
// of device index and family index.
TEST(VulkanContext, DeviceChoice) {
  const VkQueueFlags C = VK_QUEUE_COMPUTE_BIT, G = VK_QUEUE_GRAPHICS_BIT;
  using P = std::pair<size_t, uint32_t>;
  // A discrete GPU wins over an integrated one even when listed later; between equals, as in the
  // next case, the first one stays.
  EXPECT_EQ(choose_device({{VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, {C}}, {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {C}}}),
            P(1, 0));
  EXPECT_EQ(choose_device({{VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {C}}, {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {C}}}),
            P(0, 0));
  // The first family that offers compute is taken, so {G, G, C | G} gives index 2. A device
  // without such a family is passed over, whatever its type.
  EXPECT_EQ(choose_device({{VK_PHYSICAL_DEVICE_TYPE_CPU, {G, G, C | G}}}), P(0, 2));
  EXPECT_EQ(choose_device({{VK_PHYSICAL_DEVICE_TYPE_CPU, {C, C}}}), P(0, 0));
  EXPECT_EQ(choose_device({{VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {G}}}), std::nullopt);
  EXPECT_EQ(choose_device({}), std::nullopt);
}

TEST(VulkanContext, MemoryTypeChoiceAndResultTexts) {
  VkPhysicalDeviceMemoryProperties p{};
  p.memoryTypeCount = 3;
  p.memoryTypes[0].propertyFlags = 1;  // device-local only
  p.memoryTypes[1].propertyFlags = 6;  // host-visible coherent
  p.memoryTypes[2].propertyFlags = 7;  // all three
  // Bit i of the mask allows memory type i. With all three allowed, type 2 wins because it is
  // host-visible, coherent and device-local; without it type 1 still serves. Type 0 alone cannot
  // be mapped by the host, so there is no choice.
  EXPECT_EQ(choose_memory_type(p, 0b111), 2u);
  EXPECT_EQ(choose_memory_type(p, 0b011), 1u);
  EXPECT_EQ(choose_memory_type(p, 0b001), std::nullopt);
  // Known codes give a sentence, while the last one falls back to its constant name without the
  // VK_ prefix.
  EXPECT_EQ(result_text(VK_TIMEOUT), "A wait operation has not completed in the specified time");
  EXPECT_EQ(result_text(VK_ERROR_OUT_OF_HOST_MEMORY), "A host memory allocation has failed");
  EXPECT_EQ(result_text(VK_ERROR_OUT_OF_POOL_MEMORY), "ERROR_OUT_OF_POOL_MEMORY");
}

TEST(VulkanBuffers, SizesTransfersAndCounters) {
  REQUIRE_DEVICE();
  // Vulkan does not allow a buffer of size zero, so small requests, zero included, are raised to
  // at least one 32-bit word.
  for (uint64_t bytes : {0, 1, 3, 4}) {
    auto b = std::get<Buf>(ctx->alloc(bytes));
    EXPECT_GE(b->size, 4u);
  }
  EXPECT_GE(std::get<Buf>(ctx->alloc(5))->size, 5u);
  Buf b = from_ints(*ctx, {-1, 7, INT32_MIN});
  // Integers come back sign-extended to 64 bits: the word 0xFFFFFFFF reads as -1 and not as
  // 4294967295.
  auto got = std::get<std::vector<int64_t>>(ctx->download_i32(*b, 3));
  EXPECT_EQ(got, (std::vector<int64_t>{-1, 7, INT32_MIN}));
  // A download of no elements still succeeds and still counts as one transfer, so the counter
  // measures calls and not bytes.
  uint64_t before = counters().host_downloads.load();
  EXPECT_TRUE(std::get<std::vector<float>>(ctx->download(*b, 0)).empty());
  EXPECT_EQ(counters().host_downloads.load(), before + 1);
  // Once an exact range is known, a later estimate does not replace it, even a wider one: {-9, 9}
  // leaves {0, 5} in place.
  b->set_range({0, 5, true});
  b->set_range({-9, 9, false});
  EXPECT_EQ(b->range()->lo, 0);
  EXPECT_EQ(b->range()->hi, 5);
  EXPECT_TRUE(b->range()->exact);
}

TEST(VulkanBuffers, ShaderWordLimit) {
  // The bound itself, 2^32 - 1, still fits in a shader word. One more would wrap to 0 in 32 bits,
  // so it is refused with NotImplementedError.
  EXPECT_EQ(shader_u32("op", "output element count", 4294967295ull), 4294967295u);
  PyObject* type = nullptr;
  std::string e = native_env::error_of([] { shader_u32("op", "output element count", 4294967296ull); }, &type);
  EXPECT_EQ(type, PyExc_NotImplementedError);
  EXPECT_EQ(e,
            "op: the output element count is 4294967296, which does not fit the 32-bit index "
            "every vulkan shader in this build uses (bound 4294967295). A view is materialised on this device, so "
            "its size is a real allocation and a real index, not a free stride (docs/devices/VULKAN7.md §2).");
}

TEST(VulkanDispatch, CountsEmptyDispatchesAndRefusesRaggedModules) {
  REQUIRE_DEVICE();
  Buf a = from_floats(*ctx, {1.0f}), out = alloc(*ctx, 1);
  uint64_t before = counters().shader_dispatches.load();
  // The first word is the element count. A count of 0 is still submitted and still raises the
  // dispatch counter by one.
  run(*ctx, "copy_f32", {a, a, out}, {0, 0, 0, 0});
  EXPECT_EQ(counters().shader_dispatches.load(), before + 1);
  // 1031 = 4 * 257 + 3, so the module does not end on a SPIR-V word boundary. Trying it twice
  // shows that the first failure leaves nothing in the kernel cache that would let the second
  // attempt through, and neither attempt is counted.
  std::vector<uint8_t> ragged(1031, 0);
  const VBuf* raw[] = {a.get()};
  uint32_t w[] = {1};
  for (int k = 0; k < 2; ++k) {
    auto e = ctx->dispatch_kernel_words("ragged_test", ragged, raw, w);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, "ragged_test: SPIR-V length is not a multiple of 4");
  }
  EXPECT_EQ(counters().shader_dispatches.load(), before + 1);
  // The total number of built-in kernels; it has to be changed together with the set of shaders.
  EXPECT_EQ(spirv_names().size(), 29u);
}

// Elementwise kernels of one or two inputs against the host.
struct Elementwise {
  const char* name;
  int inputs;
  std::vector<uint32_t> extra;  // words 1..3
  float (*ref)(float, float);
  float tol;  // relative; 0 = bit-exact
};

TEST(VulkanKernels, ElementwiseMatchHost) {
  REQUIRE_DEVICE();
  // For scalar_f32, word 1 carries the bits of the scalar and word 2 selects the operation: 0
  // multiplies, 7 divides. Kernels expected to round exactly like the host have tolerance 0;
  // division and tanh are allowed a small relative error.
  const Elementwise cases[] = {
      {"add_f32", 2, {}, [](float a, float b) { return a + b; }, 0},
      {"sub_f32", 2, {0, 0, 0}, [](float a, float b) { return a - b; }, 0},
      {"mul_f32", 2, {0, 0, 0}, [](float a, float b) { return a * b; }, 0},
      {"div_f32", 2, {0, 0, 0}, [](float a, float b) { return a / b; }, 3e-7f},
      {"copy_f32", 1, {0, 0, 0}, [](float a, float) { return a; }, 0},
      {"neg_f32", 1, {0, 0, 0}, [](float a, float) { return -a; }, 0},
      {"relu_f32", 1, {0, 0, 0}, [](float a, float) { return a < 0.0f ? 0.0f : a; }, 0},
      {"tanh_f32", 1, {0, 0, 0}, [](float a, float) { return std::tanh(a); }, 2e-6f},
      {"scalar_f32", 1, {bits(2.5f), 0, 0}, [](float a, float) { return a * 2.5f; }, 0},
      {"scalar_f32", 1, {bits(2.5f), 7, 0}, [](float a, float) { return a / 2.5f; }, 3e-7f},
  };
  for (const auto& c : cases) {
    for (size_t n : kSizes) {
      // The second operand stays within 0.5 to 4, which keeps the divisor away from zero.
      auto a = random_floats(n, 1), b = random_floats(n, 2, 0.5f, 4.0f);
      Buf ba = from_floats(*ctx, a), bb = from_floats(*ctx, b), out = alloc(*ctx, n);
      std::vector<uint32_t> words{static_cast<uint32_t>(n)};
      words.insert(words.end(), c.extra.begin(), c.extra.end());
      // Three buffers are bound even for kernels of one input: slot 1 then holds b, which must not
      // influence the result.
      run(*ctx, c.name, {ba, bb, out}, words);
      auto got = floats(*ctx, out, n);
      for (size_t i = 0; i < n; ++i) {
        float want = c.ref(a[i], b[i]);
        // With tolerance 0 the margin is exactly 0 and the comparison demands equality. Otherwise
        // a small absolute term is added so that results near zero are not held to a vanishing
        // relative bound.
        ASSERT_NEAR(got[i], want, c.tol * std::fabs(want) + (c.tol ? 1e-7f : 0)) << c.name << " n=" << n << " i=" << i;
      }
    }
  }
}

TEST(VulkanKernels, ReluKeepsSignedZeroAndNaN) {
  REQUIRE_DEVICE();
  float nan = std::numeric_limits<float>::quiet_NaN();
  // A relu written as max(a, 0) could turn -0 into +0 or NaN into 0. The kernel must replace just
  // the values below zero, as the reference a < 0 ? 0 : a does.
  Buf in = from_floats(*ctx, {-0.0f, nan, -1.0f}), out = alloc(*ctx, 3);
  run(*ctx, "relu_f32", {in, in, out}, {3, 0, 0, 0});
  auto got = floats(*ctx, out, 3);
  EXPECT_TRUE(std::signbit(got[0]) && got[0] == 0.0f);
  EXPECT_TRUE(std::isnan(got[1]));
  EXPECT_EQ(got[2], 0.0f);
}

// Distance in units of the float32 spacing at the reference value.
double ulps(float got, double want) {
  float w = static_cast<float>(want);
  double spacing = std::nextafter(std::fabs(w), std::numeric_limits<float>::infinity()) - std::fabs(w);
  return std::fabs(static_cast<double>(got) - want) / spacing;
}

// Inputs over the whole range: tiny, around the kernels' branch points, the
// tails, signed zeros and the non-finite values.
std::vector<float> wide_inputs() {
  std::vector<float> v{0.0f, -0.0f, 1e-30f, -1e-30f, 1e-8f, -1e-8f, 1e-6f, 1e-4f, 0.624f, 0.625f, 0.626f, 1.2374f,
                       1.2375f, 3.535f, 3.536f, 9.0f, 11.0f, -11.0f, 11.5f, -11.5f, 14.0f, -14.0f, 1e20f, -1e20f,
                       3e38f, -3e38f};
  // The step is 2^-10, which float32 adds without rounding over this range, so the loop hits -14
  // and 14 exactly. The next loop grows by one percent instead, to cover the magnitudes near zero
  // that even steps would miss.
  for (float x = -14.0f; x <= 14.0f; x += 0.0009765625f) v.push_back(x);
  for (float x = 1e-7f; x < 10.0f; x *= 1.01f) {
    v.push_back(x);
    v.push_back(-x);
  }
  return v;
}

// Both forms avoid adding 1 to a value close to -1, which would lose the digits of the result for
// large negative x. The tanh form uses 0.5 * (1 + tanh(u)) = 1 / (1 + exp(-2u)), and the exact
// form uses erfc in place of 1 + erf.
double gelu_ref(double x, bool tanh_form) {
  if (tanh_form) {
    double w = 2 * 0.7978845608028654 * (x + 0.044715 * x * x * x);
    return x / (1 + std::exp(-w));
  }
  return 0.5 * x * std::erfc(-x / std::sqrt(2.0));
}

TEST(VulkanKernels, TanhAndGeluWithinAFewUlpOverTheWholeRange) {
  REQUIRE_DEVICE();
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  auto a = wide_inputs();
  // Marks where the non-finite values begin: inf, -inf and NaN sit at finite, finite + 1 and
  // finite + 2. The ulp loop stops before them, since the distance is not defined there.
  const size_t finite = a.size();
  a.insert(a.end(), {inf, -inf, nan});
  const size_t n = a.size();
  Buf in = from_floats(*ctx, a), t = alloc(*ctx, n), ge = alloc(*ctx, n), gt = alloc(*ctx, n);
  run(*ctx, "tanh_f32", {in, in, t}, {static_cast<uint32_t>(n), 0, 0, 0});
  run(*ctx, "gelu_f32", {in, in, ge}, {static_cast<uint32_t>(n), 0, 0, 0});
  run(*ctx, "gelu_f32", {in, in, gt}, {static_cast<uint32_t>(n), 1, 0, 0});
  auto got_t = floats(*ctx, t, n), got_e = floats(*ctx, ge, n), got_g = floats(*ctx, gt, n);
  for (size_t i = 0; i < finite; ++i) {
    double x = a[i];
    ASSERT_LE(ulps(got_t[i], std::tanh(x)), 2.0) << "tanh " << a[i] << " gave " << got_t[i];
    // Below float32's normal range the device may flush to zero.
    double e = gelu_ref(x, false), g = gelu_ref(x, true);
    if (std::fabs(e) >= std::numeric_limits<float>::min())
      ASSERT_LE(ulps(got_e[i], e), 6.0) << "gelu " << a[i] << " gave " << got_e[i];
    else
      ASSERT_LE(std::fabs(got_e[i]), std::numeric_limits<float>::min()) << a[i];
    if (std::fabs(g) >= std::numeric_limits<float>::min())
      ASSERT_LE(ulps(got_g[i], g), 4.0) << "gelu tanh " << a[i] << " gave " << got_g[i];
    else
      ASSERT_LE(std::fabs(got_g[i]), std::numeric_limits<float>::min()) << a[i];
  }
  // The sign of zero is kept.
  EXPECT_TRUE(std::signbit(got_t[1]) && std::signbit(got_e[1]) && std::signbit(got_g[1]));
  // tanh(+-inf) = +-1; gelu(inf) = inf; gelu(-inf) = -inf * 0 = NaN as on the CPU; NaN stays NaN.
  EXPECT_EQ(got_t[finite], 1.0f);
  EXPECT_EQ(got_t[finite + 1], -1.0f);
  EXPECT_EQ(got_g[finite], inf);
  EXPECT_TRUE(std::isnan(got_g[finite + 1]));
  for (const auto* g : {&got_t, &got_e, &got_g}) EXPECT_TRUE(std::isnan((*g)[finite + 2]));
}

TEST(VulkanKernels, GeluBothForms) {
  REQUIRE_DEVICE();
  // Mode 1 selects the tanh form. Mode 2 is checked against the same erfc reference as mode 0, so
  // it must not be mistaken for the tanh form.
  for (uint32_t mode : {0u, 1u, 2u}) {
    size_t n = 4097;
    auto a = random_floats(n, 3, -6.0f, 6.0f);
    Buf in = from_floats(*ctx, a), out = alloc(*ctx, n);
    run(*ctx, "gelu_f32", {in, in, out}, {static_cast<uint32_t>(n), mode, 0, 0});
    auto got = floats(*ctx, out, n);
    for (size_t i = 0; i < n; ++i) ASSERT_LE(ulps(got[i], gelu_ref(a[i], mode == 1)), mode == 1 ? 4.0 : 6.0) << mode << " " << a[i];
  }
}

TEST(VulkanKernels, InPlaceFillAndBias) {
  REQUIRE_DEVICE();
  for (size_t n : kSizes) {
    auto a = random_floats(n, 4), b = random_floats(n, 5);
    Buf x = from_floats(*ctx, a);
    // Word 1 holds the scalar and word 2 the operation: 0 multiplies in place, and 3, used next,
    // overwrites each element with the scalar whatever it held before.
    run(*ctx, "inplace_scalar_f32", {x}, {static_cast<uint32_t>(n), bits(-2.0f), 0, 0});
    auto got = floats(*ctx, x, n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], a[i] * -2.0f);
    run(*ctx, "inplace_scalar_f32", {x}, {static_cast<uint32_t>(n), bits(9.0f), 3, 0});
    got = floats(*ctx, x, n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], 9.0f);
    Buf s = from_floats(*ctx, a), o = from_floats(*ctx, b);
    run(*ctx, "inplace_add_f32", {s, o}, {static_cast<uint32_t>(n), bits(0.5f), 0, 0});
    got = floats(*ctx, s, n);
    // Halving b is exact for these values, so a fused and an unfused multiply-add round the same
    // way and equality can be required.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], std::fma(0.5f, b[i], a[i]));
    Buf f = alloc(*ctx, n);
    // fill_f32 reads no input, but the layout has three slots, so the target is bound to each of
    // them.
    run(*ctx, "fill_f32", {f, f, f}, {static_cast<uint32_t>(n), bits(-1.5f), 0, 0});
    got = floats(*ctx, f, n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], -1.5f);
    // The bias repeats every cols elements. 4097 = 3 * 1365 + 2, so the last row is cut short and
    // the kernel has to stop in the middle of it. Of the bias buffer just the first cols values
    // take part.
    uint32_t cols = n > 3 ? 3 : 1;
    Buf in = from_floats(*ctx, a), bias = from_floats(*ctx, b), out = alloc(*ctx, n);
    run(*ctx, "bias_add_f32", {in, bias, out}, {static_cast<uint32_t>(n), cols, 0, 0});
    got = floats(*ctx, out, n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], a[i] + b[i % cols]);
  }
}

// Builds the parameter block of the strided kernels: four header words, then the sizes and each
// list of strides, every list padded with zeros to 8 entries. One list of strides gives 4 + 8 + 8
// = 20 words. The position of each list is therefore fixed and does not depend on the rank.
std::vector<uint32_t> strided_words(uint32_t n, uint32_t w1, uint32_t w2, const std::vector<uint32_t>& size,
                                    std::vector<std::vector<uint32_t>> strides) {
  std::vector<uint32_t> w{n, w1, w2, 0};
  // Takes its argument by value because it resizes it.
  auto pad = [&](std::vector<uint32_t> v) {
    v.resize(8, 0);
    w.insert(w.end(), v.begin(), v.end());
  };
  pad(size);
  for (auto& s : strides) pad(s);
  return w;
}

TEST(VulkanKernels, BroadcastBinary) {
  REQUIRE_DEVICE();
  // out [3, 5, 7]; a [3, 1, 7]; b [5, 1].
  auto a = random_floats(21, 6), b = random_floats(5, 7, 0.5f, 2.0f);
  Buf ba = from_floats(*ctx, a), bb = from_floats(*ctx, b), out = alloc(*ctx, 105);
  for (uint32_t op : {0u, 1u, 2u, 3u, 9u}) {
    // Broadcasting is expressed through zero strides: a does not move along dim 1, and b moves
    // along dim 1 alone. Output [2, 4, 6] reads a[2*7 + 6] = a[20] and b[4]. Operation 9 is
    // expected to divide, just like 3.
    run(*ctx, "broadcast_binary_f32", {ba, bb, out}, strided_words(105, 3, op, {3, 5, 7}, {{7, 0, 1}, {0, 1, 0}}));
    auto got = floats(*ctx, out, 105);
    for (uint32_t i = 0; i < 3; ++i)
      for (uint32_t j = 0; j < 5; ++j)
        for (uint32_t k = 0; k < 7; ++k) {
          float x = a[i * 7 + k], y = b[j];
          float want = op == 0 ? x + y : op == 1 ? x - y : op == 2 ? x * y : x / y;
          ASSERT_EQ(got[(i * 5 + j) * 7 + k], want) << op;
        }
  }
}

TEST(VulkanKernels, GathersAndEmbedding) {
  REQUIRE_DEVICE();
  // A [4, 6] source; the transposed slice [1:, ::2] as a strided gather.
  std::vector<int32_t> src(24);
  for (int i = 0; i < 24; ++i) src[i] = i * 3 - 7;
  Buf s = from_ints(*ctx, src), out = alloc(*ctx, 9);
  // Offset 6 skips row 0, and strides {2, 6} step through columns first because the slice is
  // transposed. Output [1, 2] reads src[6 + 1*2 + 2*6] = src[20], which is 53.
  run(*ctx, "strided_gather_u32", {s, s, out}, strided_words(9, 2, 6, {3, 3}, {{2, 6}}));
  auto got = std::get<std::vector<int64_t>>(ctx->download_i32(*out, 9));
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) ASSERT_EQ(got[c * 3 + r], src[6 + r * 6 + 2 * c]);
  // The scatter puts the gathered view back where it came from: negated
  // values land on exactly those 9 words, the other 15 stay.
  std::vector<int32_t> back(9);
  // The sources lie between -7 and 62, so values below -1000 cannot be confused with them and a
  // word written to the wrong place shows up.
  for (int i = 0; i < 9; ++i) back[i] = -static_cast<int32_t>(got[i]) - 1000;
  Buf b = from_ints(*ctx, back);
  run(*ctx, "strided_scatter_u32", {b, b, s}, strided_words(9, 2, 6, {3, 3}, {{2, 6}}));
  auto after = std::get<std::vector<int64_t>>(ctx->download_i32(*s, 24));
  std::vector<int64_t> want(src.begin(), src.end());
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) want[6 + r * 6 + 2 * c] = back[c * 3 + r];
  ASSERT_EQ(after, want);
  s = from_ints(*ctx, src);  // the source as it was, for the gathers below
  // gather along dim 1 of the [4, 6] source with a [4, 2] index.
  std::vector<int32_t> idx{5, 0, 1, 1, 3, 2, 0, 5};
  Buf bi = from_ints(*ctx, idx), g = alloc(*ctx, 8);
  run(*ctx, "gather_u32_i32", {s, bi, g}, strided_words(8, 2, 1, {4, 2}, {{6, 1}}));
  got = std::get<std::vector<int64_t>>(ctx->download_i32(*g, 8));
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 2; ++j) ASSERT_EQ(got[i * 2 + j], src[i * 6 + idx[i * 2 + j]]);
  // embedding: 5 rows of 33 values, 7 lookups.
  auto w = random_floats(5 * 33, 8);
  // Rows 2 and 4 are looked up twice and out of order. Output 40 belongs to lookup 40 / 33 = 1,
  // which is row 0, at column 7.
  std::vector<int32_t> rows{4, 0, 2, 2, 1, 3, 4};
  Buf bw = from_floats(*ctx, w), br = from_ints(*ctx, rows), e = alloc(*ctx, 7 * 33);
  run(*ctx, "embedding_i32_f32", {bw, br, e}, {7 * 33, 33, 0, 0});
  auto ge = floats(*ctx, e, 7 * 33);
  for (int i = 0; i < 7 * 33; ++i) ASSERT_EQ(ge[i], w[rows[i / 33] * 33 + i % 33]);
}

TEST(VulkanKernels, TransposesAndProducts) {
  REQUIRE_DEVICE();
  // The dimensions are all different, so swapping two of them in a kernel cannot give the right
  // answer by accident.
  const uint32_t B = 3, M = 33, K = 31, N = 5;
  auto a = random_floats(B * M * K, 9), b = random_floats(B * K * N, 10);
  Buf ba = from_floats(*ctx, a), bb = from_floats(*ctx, b);
  Buf t = alloc(*ctx, M * K);
  // The buffer holds three matrices, but the count M * K limits this kernel to the first one. The
  // batched kernel below gets the full count with the same M and K.
  run(*ctx, "transpose2d_f32", {ba, ba, t}, {M * K, M, K, 0});
  auto gt = floats(*ctx, t, M * K);
  for (uint32_t r = 0; r < M; ++r)
    for (uint32_t c = 0; c < K; ++c) ASSERT_EQ(gt[c * M + r], a[r * K + c]);
  Buf tb = alloc(*ctx, B * M * K);
  run(*ctx, "transpose_batched2d_f32", {ba, ba, tb}, {B * M * K, M, K, 0});
  auto gtb = floats(*ctx, tb, B * M * K);
  for (uint32_t x = 0; x < B; ++x)
    for (uint32_t r = 0; r < M; ++r)
      for (uint32_t c = 0; c < K; ++c) ASSERT_EQ(gtb[x * M * K + c * M + r], a[x * M * K + r * K + c]);
  Buf mm = alloc(*ctx, M * N), bmm = alloc(*ctx, B * M * N);
  // matmul_f32 reads the first matrix of each buffer, so its result is compared with batch 0 of
  // the reference. bmm_f32 takes one word more and is given M as well, which it needs to find the
  // start of each batch.
  run(*ctx, "matmul_f32", {ba, bb, mm}, {M * N, 0, K, N});
  run(*ctx, "bmm_f32", {ba, bb, bmm}, {B * M * N, M, K, N, 0});
  auto gm = floats(*ctx, mm, M * N), gb = floats(*ctx, bmm, B * M * N);
  for (uint32_t x = 0; x < B; ++x)
    for (uint32_t m = 0; m < M; ++m)
      for (uint32_t n = 0; n < N; ++n) {
        float acc = 0;
        for (uint32_t k = 0; k < K; ++k) acc = std::fma(a[(x * M + m) * K + k], b[(x * K + k) * N + n], acc);
        // The driver may compute fma unfused: a few units in the last place.
        ASSERT_NEAR(gb[(x * M + m) * N + n], acc, 1e-5f);
        if (x == 0) {
          ASSERT_NEAR(gm[m * N + n], acc, 1e-5f);
        }
      }
}

TEST(VulkanKernels, SumDimsCompensated) {
  REQUIRE_DEVICE();
  // in [4, 5, 6]; keep dim 1, reduce dims 0 and 2: 24 positions per output,
  // in chunks of `chunk` (one partial sum per chunk, outputs in rows).
  auto a = random_floats(120, 11);
  Buf in = from_floats(*ctx, a), out = alloc(*ctx, 20);
  for (uint32_t chunk : {4096u, 7u}) {
    // Rounds up: 24 positions in chunks of 7 give 4 partial sums, the last over positions 21 to
    // 23, while a chunk of 4096 covers them in one.
    const uint32_t chunks = (24 + chunk - 1) / chunk;
    for (uint32_t mean : {0u, 1u}) {
      // The kept dimension comes first in the sizes and strides, followed by the reduced ones. In
      // the [4, 5, 6] input the strides are 6 for dim 1, 30 for dim 0 and 1 for dim 2.
      auto words = strided_words(5 * chunks, 1, 2, {5, 4, 6}, {{6, 30, 1}});
      words[3] = mean ? 25 : 0;  // the divisor 24, plus one
      // This kernel has a fifth header word, the chunk length, so it is inserted before the sizes
      // that strided_words has already laid out.
      words.insert(words.begin() + 4, chunk);
      run(*ctx, "sum_dims_f32", {in, in, out}, words);
      auto got = floats(*ctx, out, 5 * chunks);
      for (uint32_t j = 0; j < 5; ++j)
        for (uint32_t c = 0; c < chunks; ++c) {
          float sum = 0, comp = 0;
          for (uint32_t q = c * chunk; q < std::min(24u, (c + 1) * chunk); ++q) {
            // Position q runs over dims 0 and 2 together: for j = 2 and q = 13 it reads a[2*30 +
            // 2*6 + 1] = a[73].
            float v = a[(q / 6) * 30 + j * 6 + q % 6], t = sum + v;
            // Recovers what the addition rounded away, starting from the larger operand, and keeps
            // it in comp. The results are compared for equality, so this loop must perform the
            // same float operations in the same order as the kernel.
            if (std::isfinite(t)) comp += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
            sum = t;
          }
          float want = std::isfinite(sum) ? sum + comp : sum;
          // Each partial sum is divided by the full 24, not by the length of its chunk, so that
          // adding the partial results gives the mean.
          if (mean) want /= 24.0f;
          ASSERT_EQ(got[j * chunks + c], want) << chunk << " " << mean;
        }
    }
  }
  // No reduced dimension: a copy.
  Buf one = alloc(*ctx, 120);
  auto words = strided_words(120, 1, 0, {120}, {{1}});
  words.insert(words.begin() + 4, 4096u);
  run(*ctx, "sum_dims_f32", {in, in, one}, words);
  EXPECT_EQ(floats(*ctx, one, 120), a);
}

TEST(VulkanKernels, SumDimsNonFinite) {
  REQUIRE_DEVICE();
  // Infinities and overflow give the uncompensated sum's +-Inf, opposite
  // infinities and NaN give NaN; the compensation must not turn either into
  // inf - inf. Each row of 4 is one output, in one chunk and in chunks of 1.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float big = 3e38f;
  // Eight rows of four. In the row big, big, -big, -big the running sum overflows at the second
  // value and stays infinite although the exact sum is 0. In the last row the 1 is lost beside
  // 1e30 and only the compensation brings it back.
  std::vector<float> a{inf, 1, 0, 0,  -inf, 1, 2, 3,  big, big, 0, 0,  -big, -big, 1, 0,
                       inf, -inf, 0, 0,  nan, 1, 0, 0,  big, big, -big, -big,  1e30f, 1, -1e30f, 0};
  const float want[] = {inf, -inf, inf, -inf, nan, nan, inf, 1};
  Buf in = from_floats(*ctx, a), out = alloc(*ctx, 32);
  for (uint32_t chunk : {4096u, 1u}) {
    const uint32_t chunks = chunk == 1 ? 4 : 1;
    for (uint32_t mean : {0u, 1u}) {
      auto words = strided_words(8 * chunks, 1, 1, {8, 4}, {{4, 1}});
      // The divisor 4 is stored plus one, as 5. With chunks of 1 no divisor is set, so each
      // partial sum must return its input value unchanged.
      words[3] = mean && chunks == 1 ? 5 : 0;
      words.insert(words.begin() + 4, chunk);
      run(*ctx, "sum_dims_f32", {in, in, out}, words);
      auto got = floats(*ctx, out, 8 * chunks);
      for (uint32_t j = 0; j < 8; ++j) {
        float w = want[j];
        if (chunks == 1) {
          if (mean) w /= 4.0f;
          // NaN compares unequal to itself and needs its own test. Infinity divided by 4 is still
          // infinity, so the same expected values serve for the mean.
          EXPECT_TRUE(std::isnan(w) ? std::isnan(got[j]) : got[j] == w) << j << " " << got[j];
        } else {
          for (uint32_t c = 0; c < 4; ++c) EXPECT_TRUE(got[j * 4 + c] == a[j * 4 + c] ||
                                                       (std::isnan(a[j * 4 + c]) && std::isnan(got[j * 4 + c])));
        }
      }
    }
  }
}

TEST(VulkanKernels, RowKernels) {
  REQUIRE_DEVICE();
  float inf = std::numeric_limits<float>::infinity();
  const uint32_t R = 3, L = 33;
  auto a = random_floats(R * L, 12);
  // The last row is entirely -inf. Subtracting its maximum gives -inf - (-inf) = NaN, so plain
  // softmax yields NaN there, while the safe variant must give 0.
  for (uint32_t j = 0; j < L; ++j) a[2 * L + j] = -inf;
  Buf in = from_floats(*ctx, a), sm = alloc(*ctx, R * L), safe = alloc(*ctx, R * L), lse = alloc(*ctx, R);
  run(*ctx, "softmax_lastdim_f32", {in, in, sm}, {R, L, 0, 0});
  run(*ctx, "safe_softmax_lastdim_f32", {in, in, safe}, {R, L, 0, 0});
  run(*ctx, "logsumexp_lastdim_f32", {in, in, lse}, {R, L, 0, 0});
  auto gs = floats(*ctx, sm, R * L), gf = floats(*ctx, safe, R * L), gl = floats(*ctx, lse, R);
  for (uint32_t r = 0; r < 2; ++r) {
    // The reference subtracts the row maximum before exp, so the largest term is exp(0) = 1 and
    // nothing overflows. The logarithm of the sum gets the maximum added back.
    float m = a[r * L];
    for (uint32_t j = 1; j < L; ++j) m = std::max(m, a[r * L + j]);
    double s = 0;
    for (uint32_t j = 0; j < L; ++j) s += std::exp(double(a[r * L + j]) - m);
    for (uint32_t j = 0; j < L; ++j) {
      float want = static_cast<float>(std::exp(double(a[r * L + j]) - m) / s);
      ASSERT_NEAR(gs[r * L + j], want, 1e-6f);
      // On rows with finite values the safe kernel must agree with the plain one bit for bit.
      ASSERT_EQ(gf[r * L + j], gs[r * L + j]);
    }
    ASSERT_NEAR(gl[r], m + std::log(s), 1e-5f);
  }
  for (uint32_t j = 0; j < L; ++j) {
    EXPECT_TRUE(std::isnan(gs[2 * L + j]));
    EXPECT_EQ(gf[2 * L + j], 0.0f);
  }
  EXPECT_EQ(gl[2], 0.0f);
}

TEST(VulkanKernels, LayerNorm) {
  REQUIRE_DEVICE();
  const uint32_t R = 5, L = 31;
  auto x = random_floats(R * L, 13), w = random_floats(L, 14), b = random_floats(L, 15);
  Buf bx = from_floats(*ctx, x), bw = from_floats(*ctx, w), bb = from_floats(*ctx, b);
  // Bit 0 multiplies by the weight and bit 1 adds the bias, so 0, 1 and 3 cover neither, weight
  // alone and both. The weight and bias buffers are bound in each case, even when the flags ignore
  // them.
  for (uint32_t flags : {0u, 1u, 3u}) {
    Buf y = alloc(*ctx, R * L), mean = alloc(*ctx, R), rstd = alloc(*ctx, R);
    run(*ctx, "native_layer_norm_f32", {bx, bw, bb, y, mean, rstd}, {R, L, flags, bits(1e-5f), 0, 0});
    auto gy = floats(*ctx, y, R * L), gm = floats(*ctx, mean, R), gr = floats(*ctx, rstd, R);
    for (uint32_t r = 0; r < R; ++r) {
      // The kernel's row sums are compensated: within a rounding or two of the exact ones.
      double s = 0;
      for (uint32_t j = 0; j < L; ++j) s += x[r * L + j];
      float mu = static_cast<float>(s / L);
      double v = 0;
      for (uint32_t j = 0; j < L; ++j) {
        // Deviations are measured from the mean after it was rounded to float, the same value that
        // the kernel reports and that the reference below subtracts.
        double d = x[r * L + j] - double(mu);
        v += d * d;
      }
      // The third output is the reciprocal of the standard deviation. The variance divides by L,
      // not L - 1, and epsilon is added before the root so that a constant row does not divide by
      // zero.
      float rs = static_cast<float>(1.0 / std::sqrt(v / L + double(1e-5f)));
      ASSERT_NEAR(gm[r], mu, 2e-7f * std::abs(mu) + 1e-12f);
      ASSERT_NEAR(gr[r], rs, 1e-6f * rs);
      for (uint32_t j = 0; j < L; ++j) {
        float want = (x[r * L + j] - mu) * rs;
        if (flags & 1) want *= w[j];
        if (flags & 2) want += b[j];
        ASSERT_NEAR(gy[r * L + j], want, 1e-5f) << flags;
      }
    }
  }
}

TEST(VulkanKernels, AllBool) {
  REQUIRE_DEVICE();
  for (size_t n : kSizes) {
    // Any non-zero word counts as true, so the value is 3 rather than 1. Later the single zero
    // goes to the last position, where a kernel that mishandled the tail would miss it.
    std::vector<int32_t> v(n, 3);
    Buf in = from_ints(*ctx, v), out = from_ints(*ctx, {1});
    run(*ctx, "all_bool_i32", {in, out}, {static_cast<uint32_t>(n), 0, 0, 0});
    EXPECT_EQ(std::get<std::vector<int64_t>>(ctx->download_i32(*out, 1))[0], 1);
    v[n - 1] = 0;
    Buf in0 = from_ints(*ctx, v);
    out = from_ints(*ctx, {1});
    run(*ctx, "all_bool_i32", {in0, out}, {static_cast<uint32_t>(n), 0, 0, 0});
    EXPECT_EQ(std::get<std::vector<int64_t>>(ctx->download_i32(*out, 1))[0], 0);
  }
  // With a count of 0 the output word is not written and -5 survives. The caller must therefore
  // seed the output with 1, as above, to obtain true for an empty input.
  Buf in = from_ints(*ctx, {0}), out = from_ints(*ctx, {-5});
  run(*ctx, "all_bool_i32", {in, out}, {0, 0, 0, 0});
  EXPECT_EQ(std::get<std::vector<int64_t>>(ctx->download_i32(*out, 1))[0], -5);
}

}  // namespace

namespace {
TEST(VulkanDispatch, KernelCacheIsKeyedByName) {
  const torch_c::vulkan::VkContext* ctx = ready();
  if (!ctx) GTEST_SKIP();
  std::string name = "neg_f32";  // a name at an address of its own
  Buf in = from_floats(*ctx, {2.0f}), out = alloc(*ctx, 1);
  run(*ctx, "neg_f32", {in, in, out}, {1, 0, 0, 0});
  // Read after the first run, when neg_f32 is certain to be in the cache. The second run passes
  // the same characters at another address, so a cache keyed by pointer would grow by one.
  size_t cached = ctx->kernels.size();
  run(*ctx, name.c_str(), {in, in, out}, {1, 0, 0, 0});
  EXPECT_EQ(ctx->kernels.size(), cached);
  EXPECT_EQ(floats(*ctx, out, 1)[0], -2.0f);
}
}  // namespace
