// The host Metal device: kernels compiled from the embedded text, barrier and
// SIMD-group semantics against plain loops, command-buffer ordering,
// completion handlers and the hazard checker.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <vector>

#include "platform/metal/metal.hpp"

// The kernel text is passed on with its explicit length, not as a terminated string.
extern const char ondrel_msl_emulation_probe[];
extern const std::size_t ondrel_msl_emulation_probe_length;

namespace {
using platform::objc::as_object;
using platform::objc::as_u64;
using platform::objc::Object;
using platform::objc::send;
using platform::objc::Size3;

// Holds the device, a queue and the library built from the probe source. `queue` is initialised
// from `device`, so the declaration order matters. Objects returned by `pipeline`, `buffer` and
// `zeros` belong to the caller, and each test releases them before the Env goes away.
struct Env {
  Object* device = platform::metal::MTLCreateSystemDefaultDevice();
  Object* queue = as_object(send(device, "newCommandQueue"));
  Object* library = nullptr;
  Env() {
    Object* err = nullptr;
    std::string text(ondrel_msl_emulation_probe, ondrel_msl_emulation_probe_length);
    library = as_object(send(device, "newLibraryWithSource:options:error:", text, static_cast<Object*>(nullptr),
                             static_cast<const void*>(&err)));
  }
  ~Env() {
    library->release();
    queue->release();
    device->release();
  }
  // The function object is needed only to build the pipeline, so it is released here and the
  // caller owns just the pipeline.
  Object* pipeline(const char* name) {
    Object* f = as_object(send(library, "newFunctionWithName:", std::string(name)));
    Object* err = nullptr;
    Object* p = as_object(send(device, "newComputePipelineStateWithFunction:error:", f, static_cast<const void*>(&err)));
    f->release();
    return p;
  }
  Object* buffer(const std::vector<float>& v) {
    return as_object(send(device, "newBufferWithBytes:length:options:", static_cast<const void*>(v.data()),
                          uint64_t{v.size() * 4}, uint64_t{256}));
  }
  Object* zeros(std::size_t n) {
    return as_object(send(device, "newBufferWithLength:options:", uint64_t{n * 4}, uint64_t{256}));
  }
  // Copies straight from the buffer's memory without waiting for anything, so call it after
  // `run_and_wait` has returned for the work that writes the buffer.
  static std::vector<float> read(Object* b, std::size_t n) {
    std::vector<float> out(n);
    std::memcpy(out.data(), platform::objc::as_pointer(send(b, "contents")), n * 4);
    return out;
  }
};

// Encoders on `cb` must have been ended before this call, since a command buffer cannot be
// committed with one still open.
void run_and_wait(Object* cb) {
  send(cb, "commit");
  send(cb, "waitUntilCompleted");
}

TEST(MetalHost, ThreadgroupReductionMatchesLoop) {
  Env env;
  std::vector<float> src(4 * 64);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i % 7) - 2.5f;
  Object* in = env.buffer(src);
  Object* out = env.zeros(4);
  Object* p = env.pipeline("tg_reduce_f32");
  Object* cb = as_object(send(env.queue, "commandBuffer"));
  Object* enc = as_object(send(cb, "computeCommandEncoderWithDispatchType:", uint64_t{1}));
  send(enc, "setComputePipelineState:", p);
  send(enc, "setBuffer:offset:atIndex:", in, uint64_t{0}, uint64_t{0});
  send(enc, "setBuffer:offset:atIndex:", out, uint64_t{0}, uint64_t{1});
  // One float of threadgroup memory for each of the 64 threads.
  send(enc, "setThreadgroupMemoryLength:atIndex:", uint64_t{64 * 4}, uint64_t{0});
  // Four threadgroups of 64 threads cover the 256 inputs, and each group writes one sum to `out`.
  send(enc, "dispatchThreadgroups:threadsPerThreadgroup:", Size3{4, 1, 1}, Size3{64, 1, 1});
  send(enc, "endEncoding");
  run_and_wait(cb);
  // The tree order of the kernel, computed by a loop.
  for (int g = 0; g < 4; ++g) {
    std::vector<float> s(src.begin() + g * 64, src.begin() + (g + 1) * 64);
    // Each pass folds the upper half onto the lower: at w = 32, s[0..31] gain s[32..63], then w =
    // 16, and so on until s[0] holds the total after w = 1. Following the kernel's order of
    // additions allows an exact comparison.
    for (int w = 32; w > 0; w >>= 1)
      for (int t = 0; t < w; ++t) s[t] += s[t + w];
    EXPECT_EQ(Env::read(out, 4)[g], s[0]) << g;
  }
  for (Object* o : {enc, cb, p, out, in}) o->release();
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalHost, SimdSumAndShuffleMatchLoops) {
  Env env;
  // The 101 threads split into threadgroups of 64 and 37, and into SIMD groups of 32, 32, 32 and
  // 5, which is why `sums` has four slots.
  const std::size_t n = 96 + 5;  // a partial last SIMD group in a partial threadgroup
  std::vector<float> src(n);
  for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<float>(i) * 0.5f;
  Object* in = env.buffer(src);
  Object* sums = env.zeros(4);
  Object* shuffled = env.zeros(n);
  Object* p = env.pipeline("simd_probe_f32");
  uint32_t delta = 3;
  Object* cb = as_object(send(env.queue, "commandBuffer"));
  Object* enc = as_object(send(cb, "computeCommandEncoderWithDispatchType:", uint64_t{1}));
  send(enc, "setComputePipelineState:", p);
  send(enc, "setBuffer:offset:atIndex:", in, uint64_t{0}, uint64_t{0});
  send(enc, "setBuffer:offset:atIndex:", sums, uint64_t{0}, uint64_t{1});
  send(enc, "setBuffer:offset:atIndex:", shuffled, uint64_t{0}, uint64_t{2});
  send(enc, "setBytes:length:atIndex:", static_cast<const void*>(&delta), uint64_t{4}, uint64_t{3});
  // This call takes the total number of threads, not of threadgroups, so 101 need not be a
  // multiple of 64.
  send(enc, "dispatchThreads:threadsPerThreadgroup:", Size3{n, 1, 1}, Size3{64, 1, 1});
  send(enc, "endEncoding");
  run_and_wait(cb);
  auto got_sums = Env::read(sums, 4), got_sh = Env::read(shuffled, n);
  for (std::size_t sg = 0; sg * 32 < n; ++sg) {
    std::size_t first = sg * 32, last = std::min(n, first + 32);
    float s = 0;
    for (std::size_t i = first; i < last; ++i) s += src[i];
    EXPECT_EQ(got_sums[sg], s) << sg;
    // Each thread receives the value 3 places further on within its own SIMD group, and keeps its
    // own value when that place is past the group's end. In the last group, 96 to 100, thread 97
    // gets element 100 while thread 98 keeps element 98.
    for (std::size_t i = first; i < last; ++i) EXPECT_EQ(got_sh[i], i + delta < last ? src[i + delta] : src[i]) << i;
  }
  for (Object* o : {enc, cb, p, shuffled, sums, in}) o->release();
}

TEST(MetalHost, SimdgroupMatrixMultiplyAccumulate) {
  Env env;
  std::vector<float> a(64), b(64), c(64);
  for (int i = 0; i < 64; ++i) {
    // Small integers in `a` and `c` and quarters in `b` keep each product and sum exact in float,
    // so the order of accumulation cannot change the result.
    a[i] = static_cast<float>(i % 5) - 1;
    b[i] = static_cast<float>(i % 3) + 0.25f;
    c[i] = static_cast<float>(i);
  }
  Object *ba = env.buffer(a), *bb = env.buffer(b), *bc = env.buffer(c), *bd = env.zeros(64);
  Object* p = env.pipeline("simd_mma_f32");
  Object* cb = as_object(send(env.queue, "commandBuffer"));
  Object* enc = as_object(send(cb, "computeCommandEncoderWithDispatchType:", uint64_t{1}));
  send(enc, "setComputePipelineState:", p);
  Object* bufs[] = {ba, bb, bc, bd};
  for (uint64_t i = 0; i < 4; ++i) send(enc, "setBuffer:offset:atIndex:", bufs[i], uint64_t{0}, i);
  // One threadgroup of 32 threads.
  send(enc, "dispatchThreadgroups:threadsPerThreadgroup:", Size3{1, 1, 1}, Size3{32, 1, 1});
  send(enc, "endEncoding");
  run_and_wait(cb);
  auto d = Env::read(bd, 64);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      // The expected value is C + A * B on row-major 8 x 8 matrices, so the sum starts from the
      // element of `c`.
      float s = c[i * 8 + j];
      for (int k = 0; k < 8; ++k) s += a[i * 8 + k] * b[k * 8 + j];
      EXPECT_EQ(d[i * 8 + j], s);
    }
  for (Object* o : {enc, cb, p, ba, bb, bc, bd}) o->release();
}

TEST(MetalHost, CompletionHandlersRunAfterCommitInOrder) {
  Env env;
  std::vector<int> order;
  std::mutex m;
  std::vector<Object*> cbs;
  for (int i = 0; i < 5; ++i) {
    Object* cb = as_object(send(env.queue, "commandBuffer"));
    // The handler must be added before the commit. It captures `i` by value because the loop
    // variable is gone when it runs, and it locks because it may run on another thread.
    send(cb, "addCompletedHandler:", platform::objc::Block([&, i](Object* self) {
           std::lock_guard l(m);
           // A handler must see its own buffer as completed, while the check after this loop
           // expects status 0 for one not yet committed.
           EXPECT_EQ(as_u64(send(self, "status")), 4u);
           order.push_back(i);
         }));
    cbs.push_back(cb);
  }
  EXPECT_EQ(as_u64(send(cbs[0], "status")), 0u);
  for (Object* cb : cbs) send(cb, "commit");
  // Waiting for the last buffer alone is enough only if the earlier ones, with their handlers,
  // finish before it. The check of `order` relies on that.
  send(cbs.back(), "waitUntilCompleted");
  {
    std::lock_guard l(m);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  }
  for (Object* cb : cbs) cb->release();
}

TEST(MetalHost, HazardCheckerFindsMissingBarriersAndFences) {
  Env env;
  std::vector<float> src(8, 1.0f);
  uint32_t n = 8;
  Object *a = env.buffer(src), *b = env.zeros(8), *c = env.zeros(8);
  Object* p = env.pipeline("scale_f32");
  // Reads `in` and writes `out` in one dispatch. It adds no barrier, so ordering between launches
  // is left to the caller, which is what this test varies.
  auto launch = [&](Object* enc, Object* in, Object* out) {
    send(enc, "setComputePipelineState:", p);
    send(enc, "setBuffer:offset:atIndex:", in, uint64_t{0}, uint64_t{0});
    send(enc, "setBuffer:offset:atIndex:", out, uint64_t{0}, uint64_t{1});
    send(enc, "setBytes:length:atIndex:", static_cast<const void*>(&n), uint64_t{4}, uint64_t{2});
    send(enc, "dispatchThreads:threadsPerThreadgroup:", Size3{8, 1, 1}, Size3{8, 1, 1});
  };
  Object* cb = as_object(send(env.queue, "commandBuffer"));
  Object* enc = as_object(send(cb, "computeCommandEncoderWithDispatchType:", uint64_t{1}));
  launch(enc, a, b);
  launch(enc, b, c);  // reads b, written without a barrier
  // Taking the reports also clears them. The conflict inside one encoder is already reported here,
  // before anything is committed.
  EXPECT_EQ(platform::metal::take_hazard_reports().size(), 1u);
  // With the barrier in place, reading `c` and writing `a` no longer conflicts with the two
  // launches before it.
  send(enc, "memoryBarrierWithScope:", uint64_t{1});
  launch(enc, c, a);
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
  Object* fence = as_object(send(env.device, "newFence"));
  // The fence is updated after the last launch of this encoder, so an encoder that waits on it is
  // ordered after all three.
  send(enc, "updateFence:", fence);
  send(enc, "endEncoding");
  // A second encoder that reads `a` without waiting is reported when it runs;
  // a third that waits on the fence is not.
  Object* enc2 = as_object(send(cb, "computeCommandEncoderWithDispatchType:", uint64_t{1}));
  launch(enc2, a, b);
  send(enc2, "endEncoding");
  Object* enc3 = as_object(send(cb, "computeCommandEncoderWithDispatchType:", uint64_t{1}));
  // The wait has to come before the launch it protects. It covers both the read of `a` and the
  // write of `c`, which the first encoder wrote.
  send(enc3, "waitForFence:", fence);
  launch(enc3, a, c);
  send(enc3, "endEncoding");
  run_and_wait(cb);
  // Conflicts between encoders appear only once the command buffer has run, so the reports are
  // taken after the wait.
  auto reports = platform::metal::take_hazard_reports();
  // Encoder 1 reads `a` that encoder 0 wrote, and writes `b` that encoder 0 read.
  ASSERT_EQ(reports.size(), 2u);
  for (Object* o : {enc3, enc2, fence, enc, cb, p, a, b, c}) o->release();
}

TEST(MetalHost, UnknownSourceAndFunctionAreErrors) {
  Env env;
  Object* err = nullptr;
  Object* lib = as_object(send(env.device, "newLibraryWithSource:options:error:", std::string("kernel void x() {}"),
                               static_cast<Object*>(nullptr), static_cast<const void*>(&err)));
  // Text the host does not recognise gives a null library and an error object, which the caller
  // must release.
  EXPECT_EQ(lib, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_FALSE(platform::objc::as_string(send(err, "localizedDescription")).empty());
  err->release();
  // An unknown function name is signalled by null alone, since this call has no error argument.
  EXPECT_EQ(as_object(send(env.library, "newFunctionWithName:", std::string("missing"))), nullptr);
}

}  // namespace
