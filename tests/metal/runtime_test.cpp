// The Metal runtime on the host device: kernel library and pipeline cache,
// kernel errors, command batching and fences, automatic hazard barriers,
// the platform wrappers and the device's buffer pools.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "ondrel/metal_backend/metal_runtime.hpp"
#include "platform/metal/metal.hpp"

// A namespace of its own, not an anonymous one: the runtime's names it
// brings in stay out of the other test files of a unity batch.
namespace metal_runtime_test {
using namespace ondrel_metal;
using ondrel::MetalRuntime;

// Holds an environment variable at a value for one scope. A null `v` removes the variable instead,
// so the unset case is covered even when the shell that runs the tests has it set. Only the
// pointer to the name is kept, so the name must outlive the guard; the callers here pass string
// literals.
struct EnvVar {
  const char* name;
  EnvVar(const char* n, const char* v) : name(n) {
    if (v) setenv(n, v, 1);
    else unsetenv(n);
  }
  // The variable is removed, not put back: after the scope it is unset, whatever it held before
  // the constructor ran.
  ~EnvVar() { unsetenv(name); }
};

// Opens a runtime with caches of its own. The compile log is shared by the process, so it is
// drained first; a test that then counts log entries sees only what its own runtime compiled.
std::shared_ptr<MetalRuntime> open() {
  platform::metal::take_compile_log();
  return std::move(MetalRuntime::open(0)).value();
}

// Fills `len` f32 values of `out` with `value` in one launch.
void fill(const MetalRuntime& rt, const Buffer& out, uint64_t len, float value) {
  // The guard lives until the function returns, which lets the next helper ask for an encoder
  // again. Each call makes one encoder request, and the batching tests count on that: fifty calls
  // are fifty requests.
  auto guard = std::move(rt.command_encoder()).value();
  ComputePipeline p = std::move(rt.kernels().load_pipeline(rt.device(), Source::Unary, "const_set_f32")).value();
  const ComputeCommandEncoder& e = guard.as_ref();
  e.encode_pipeline(p);
  set_params(e, len, value, Output{&out, 0});
  // Each threadgroup is a single thread and stands for two values, so 8 values take 4 groups.
  // Adding 1 before halving rounds an odd length up; otherwise its last value would have no
  // thread.
  e.dispatch_thread_groups((len + 1) / 2, 1, 1, 1, 1, 1);
}

// Copies `len` f32 values from `in` to `out` in one launch.
void copy(const MetalRuntime& rt, const Buffer& in, const Buffer& out, uint64_t len) {
  auto guard = std::move(rt.command_encoder()).value();
  ComputePipeline p = std::move(rt.kernels().load_pipeline(rt.device(), Source::Unary, "copy_f32")).value();
  const ComputeCommandEncoder& e = guard.as_ref();
  e.encode_pipeline(p);
  // The wrapper types tell the encoder how each buffer is used: a BufferOffset is tracked as a
  // read and an Output as a write. The barrier test depends on this distinction.
  set_params(e, len, BufferOffset{&in, 0}, Output{&out, 0});
  e.dispatch_thread_groups((len + 1) / 2, 1, 1, 1, 1, 1);
}

// Brings the first `n` f32 values of a buffer back to the host. The buffer must hold at least `n`
// * 4 bytes.
std::vector<float> read(const MetalRuntime& rt, const Buffer& b, std::size_t n) {
  // The launches are only encoded until this point. Without the wait, the memcpy below could see
  // memory that the kernels have not yet written.
  EXPECT_TRUE(rt.flush_and_wait_current().ok());
  std::vector<float> v(n);
  std::memcpy(v.data(), b.contents(), n * 4);
  return v;
}

TEST(MetalKernels, LibrariesAndPipelinesAreBuiltOncePerKey) {
  auto rt = open();
  Kernels& k = rt->kernels();
  ASSERT_TRUE(k.load_pipeline(rt->device(), Source::Unary, "copy_f32").ok());
  ASSERT_TRUE(k.load_pipeline(rt->device(), Source::Unary, KernelName(std::string("copy_f32"))).ok());
  ASSERT_TRUE(k.load_pipeline(rt->device(), Source::Unary, "copy_f16").ok());
  // Three loads give one library and two pipelines: the literal and the std::string spelling of
  // copy_f32 share a key, and copy_f16 comes from the same source. The single log entry shows that
  // the source was compiled once.
  EXPECT_EQ(k.library_count(), 1u);
  EXPECT_EQ(k.pipeline_count(), 2u);
  EXPECT_EQ(platform::metal::take_compile_log().size(), 1u);
  // No constants and an empty list are two keys; so are equal values of different kinds.
  const char* where = "where_u8_f32";
  ASSERT_TRUE(k.load_pipeline_with_constants(rt->device(), Source::Ternary, where, std::nullopt).ok());
  ASSERT_TRUE(k.load_pipeline_with_constants(rt->device(), Source::Ternary, where, ConstantValues{}).ok());
  ASSERT_TRUE(k.load_pipeline_with_constants(rt->device(), Source::Ternary, where,
                                             ConstantValues{{{0, ConstantValue(uint16_t{1})}}}).ok());
  ASSERT_TRUE(k.load_pipeline_with_constants(rt->device(), Source::Ternary, where,
                                             ConstantValues{{{0, ConstantValue(uint64_t{1})}}}).ok());
  ASSERT_TRUE(k.load_pipeline_with_constants(rt->device(), Source::Ternary, where,
                                             ConstantValues{{{0, ConstantValue(uint64_t{1})}}}).ok());
  // 0.0 and -0.0 are equal constants and find one entry.
  ASSERT_TRUE(k.load_pipeline_with_constants(rt->device(), Source::Ternary, where,
                                             ConstantValues{{{5, ConstantValue(0.0f)}}}).ok());
  ASSERT_TRUE(k.load_pipeline_with_constants(rt->device(), Source::Ternary, where,
                                             ConstantValues{{{5, ConstantValue(-0.0f)}}}).ok());
  // Two pipelines from the Unary source, plus five for `where`: no constants, the empty list, the
  // uint16_t 1, the uint64_t 1 (loaded twice) and the zero at index 5 (loaded with both signs).
  // Only the Ternary source adds a library.
  EXPECT_EQ(k.pipeline_count(), 7u);
  EXPECT_EQ(k.library_count(), 2u);
}

TEST(MetalKernels, UnknownKernelIsAFunctionLoadErrorAndIsNotCached) {
  auto rt = open();
  auto r = rt->kernels().load_pipeline(rt->device(), Source::Unary, "sign_i64");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Error while loading function: sign_i64");
  // The failed lookup must leave no entry behind, or a later load could find a pipeline that was
  // never built.
  EXPECT_EQ(rt->kernels().pipeline_count(), 0u);
  auto c = rt->kernels().load_pipeline_with_constants(rt->device(), Source::Ternary, "nope",
                                                      ConstantValues{{{0, ConstantValue(true)}}});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "Error while loading function: Function nope was not found in the library");
}

// Libraries compile with IEEE NaN and infinity semantics kept, whatever the
// environment says: the safe math mode with precise functions from OS 18 on,
// fast math switched off before it.
TEST(MetalKernels, LibrariesCompileKeepingNanAndInfinity) {
  // One environment value and OS version with the options expected in the compile log. A row
  // expects either the mode and function settings or the older switch, and has -1 for whichever is
  // not used on that OS version.
  struct Case {
    const char* value;
    int os;
    int64_t mode, fp, fast;
  };
  const Case cases[] = {
      {nullptr, 18, 0, 1, -1}, {"1", 18, 0, 1, -1}, {"yes", 19, 0, 1, -1},
      {nullptr, 17, -1, -1, 0}, {"true", 17, -1, -1, 0},
  };
  // The device profile is global to the process, so the original is kept here and put back after
  // the loop. Each case starts from a fresh copy of it and changes only the OS version.
  auto profile = platform::metal::device_profile();
  for (const Case& c : cases) {
    EnvVar env("ONDREL_METAL_ENABLE_FAST_MATH", c.value);
    auto p = profile;
    p.os_major = c.os;
    platform::metal::set_device_profile(p);
    // A new runtime for each case, opened after the variable and the profile are in place. Its
    // library cache is empty, so the load has to compile; a cached library would leave the log
    // without an entry.
    auto rt = open();
    ASSERT_TRUE(rt->kernels().load_library(rt->device(), Source::Fill).ok());
    auto log = platform::metal::take_compile_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].math_mode, c.mode) << (c.value ? c.value : "unset") << " os " << c.os;
    EXPECT_EQ(log[0].math_fp_functions, c.fp);
    EXPECT_EQ(log[0].fast_math_enabled, c.fast);
    EXPECT_TRUE(log[0].keeps_nan_inf);
  }
  platform::metal::set_device_profile(profile);
}

// The host compiler reads the options as the platform's: no setting is fast
// math, the math mode wins over the older switch, and a value outside an
// enumeration fails the compilation.
TEST(MetalKernels, HostCompilerReadsTheMathOptions) {
  auto rt = open();
  std::string text(source_text(Source::Fill));
  // The setters to send to a compile options object, whether compilation should succeed, and
  // whether the result should keep NaN and infinity. `ieee` is not looked at for a case that
  // fails.
  struct Case {
    std::vector<std::pair<const char*, uint64_t>> sets;
    bool ok, ieee;
  };
  const Case cases[] = {
      {{}, true, false},
      {{{"setMathMode:", 2}}, true, false},
      {{{"setMathMode:", 1}}, true, true},
      {{{"setMathMode:", 0}, {"setFastMathEnabled:", 1}}, true, true},
      {{{"setFastMathEnabled:", 1}}, true, false},
      {{{"setFastMathEnabled:", 0}}, true, true},
      {{{"setMathMode:", 3}}, false, false},
      {{{"setMathFloatingPointFunctions:", 2}}, false, false},
  };
  for (const Case& c : cases) {
    // A new options object for each case, so no setting carries over from the case before. The
    // Retained owns it and keeps it alive through the compilation.
    Retained options = Retained::adopt(platform::objc::new_object("MTLCompileOptions"));
    for (auto [sel, v] : c.sets) platform::objc::send(options.get(), sel, v);
    // Compiles directly on the device, past the library cache of Kernels. The same text is
    // therefore compiled again in each case instead of being found under its key.
    auto made = rt->device().new_library_with_source(text, options.get());
    EXPECT_EQ(made.ok(), c.ok) << c.sets.size();
    auto log = platform::metal::take_compile_log();
    if (!c.ok) {
      // A rejected option leaves no log entry, so there is nothing more to compare for this case.
      EXPECT_TRUE(log.empty());
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].keeps_nan_inf, c.ieee) << c.sets.size();
  }
}

TEST(MetalKernels, PoisonedCachesReportLockFailed) {
  auto rt = open();
  // Only the library cache is poisoned at first. The pipeline is not cached yet, so the load goes
  // on to the library cache and fails there; poisoning the pipeline cache as well must give the
  // same kind of error.
  rt->kernels().poison_libraries_for_test();
  auto r = rt->kernels().load_pipeline(rt->device(), Source::Unary, "copy_f32");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Could not lock resource: poisoned lock: another task failed inside");
  rt->kernels().poison_pipelines_for_test();
  EXPECT_EQ(rt->kernels().load_pipeline(rt->device(), Source::Unary, "copy_f32").error().kind(),
            MetalKernelError::Kind::LockFailed);
}

TEST(MetalKernels, ErrorTexts) {
  EXPECT_EQ(MetalKernelError::command_buffer_failed("x").message(), "Command buffer had following error: x");
  EXPECT_EQ(MetalKernelError::poisoned().message(), "Could not lock resource: poisoned lock: another task failed inside");
  EXPECT_EQ(MetalKernelError::library_load("x").message(), "Error while loading library: x");
  EXPECT_EQ(MetalKernelError::function_load("x").message(), "Error while loading function: x");
  EXPECT_EQ(MetalKernelError::dtype_unsupported("F64", "qmatmul").message(), "Unsupported dtype F64 for operation qmatmul");
  EXPECT_EQ(MetalKernelError::compute_function_creation().message(), "Failed to create compute function");
  EXPECT_EQ(MetalKernelError::invalid_input("Null pointer").message(), "Invalid input: Null pointer");
  EXPECT_EQ(MetalKernelError::resource_creation("Buffer").message(), "Failed to create metal resource: Buffer");
  // The message leaves the platform's text out; a caller that needs it has to read payload().
  auto pc = MetalKernelError::pipeline_creation("platform text");
  EXPECT_EQ(pc.message(), "Failed to create pipeline");
  EXPECT_EQ(pc.payload(), "platform text");
  EXPECT_EQ(MetalKernelError::matmul_arguments({1, 2}, {3}, 4, 5, 6).message(), "Invalid matmul arguments [1, 2] [3] (4, 5, 6)");
  EXPECT_EQ(MetalKernelError::sdpa_head_size("vector", 7, {32, 64}).message(), "Sdpa vector head size was 7, expectd [32, 64]");
  EXPECT_EQ(MetalKernelError::sdpa_head_dtype("full", "F64").message(), "Sdpa full got dtype F64");
  {
    EnvVar env("ONDREL_BACKTRACE", "1");
    auto bt = MetalKernelError::bt(MetalKernelError::invalid_input("x"));
    EXPECT_EQ(bt.kind(), MetalKernelError::Kind::Backtraced);
    // Searching backwards from position 0 can only match at the start, so this checks a prefix.
    // What follows the newline is the backtrace, which differs between builds and is not compared.
    EXPECT_EQ(bt.message().rfind("Invalid input: x\n", 0), 0u);
  }
  // The guard's scope has ended and the variable is unset, so bt() hands the error back without
  // wrapping it.
  EXPECT_EQ(MetalKernelError::bt(MetalKernelError::invalid_input("x")).kind(), MetalKernelError::Kind::InvalidInput);
  // Library compilation failure doubles its prefix.
  EXPECT_EQ(MetalKernelError::library_load(MetalKernelError::library_load("bad").message()).message(),
            "Error while loading library: Error while loading library: bad");
}

TEST(MetalCommands, EncodersPerBufferFromTheEnvironment) {
  struct Case {
    const char* value;
    uint64_t want;
  };
  // A leading plus is accepted. A minus sign, trailing characters, an empty value and 2^64, one
  // more than a uint64_t can hold, fall back to 50. The largest uint64_t is still taken as it is,
  // and 0 is a real limit, not a request for the default.
  for (Case c : {Case{nullptr, 50}, {"+7", 7}, {"-7", 50}, {"7x", 50}, {"", 50}, {"18446744073709551616", 50},
                 {"18446744073709551615", UINT64_MAX}, {"0", 0}}) {
    EnvVar env("ONDREL_METAL_COMPUTE_PER_BUFFER", c.value);
    EXPECT_EQ(compute_per_buffer_from_env(), c.want) << (c.value ? c.value : "unset");
  }
}

TEST(MetalCommands, BatchesCommitEveryLimitRequests) {
  auto rt = open();
  auto out = std::move(rt->allocate_buffer(64)).value();
  ASSERT_TRUE(rt->commands().flush().ok());
  EXPECT_EQ(rt->commands().committed_count(), 0u);  // nothing requested: nothing committed
  // These fill the first command buffer exactly to the default limit of 50. Reaching the limit
  // commits nothing; the next request does.
  for (int i = 0; i < 50; ++i) fill(*rt, *out, 4, 1.0f);
  EXPECT_EQ(rt->commands().committed_count(), 0u);
  fill(*rt, *out, 4, 2.0f);  // the 51st request commits the first buffer
  EXPECT_EQ(rt->commands().committed_count(), 1u);
  EXPECT_EQ(read(*rt, *out, 4), std::vector<float>(4, 2.0f));
  // The wait inside read() has also emptied the list of committed buffers, so the count starts
  // again from 0.
  EXPECT_EQ(rt->commands().committed_count(), 0u);
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalCommands, LimitZeroGivesEveryLaunchItsOwnBuffer) {
  // Set before open() so that the runtime starts with a limit of 0.
  EnvVar env("ONDREL_METAL_COMPUTE_PER_BUFFER", "0");
  auto rt = open();
  auto out = std::move(rt->allocate_buffer(16)).value();
  fill(*rt, *out, 4, 1.0f);
  fill(*rt, *out, 4, 3.0f);
  // Two requests have caused two commits, where the default limit would still hold both launches
  // in one open buffer.
  EXPECT_EQ(rt->commands().committed_count(), 2u);
  EXPECT_EQ(read(*rt, *out, 4), std::vector<float>(4, 3.0f));
}

TEST(MetalCommands, BlitClosesTheComputeEncoderAndFencesOrderThem) {
  auto rt = open();
  auto a = std::move(rt->allocate_buffer(32)).value();
  auto b = std::move(rt->allocate_buffer(32)).value();
  auto c = std::move(rt->allocate_buffer(32)).value();
  fill(*rt, *a, 8, 5.0f);
  {
    // The braces end the blit encoder before copy() asks for a compute encoder.
    auto blit = std::move(rt->blit_command_encoder()).value();  // ends the compute encoder
    blit.copy_from_buffer(*a, 0, *b, 0, 32);
  }
  // A lower bound, since the compute encoder that wrote `a` may have a registration here besides
  // the blit's.
  EXPECT_GE(rt->commands().registered_fences(), 1u);
  copy(*rt, *b, *c, 8);  // a new compute encoder that waits on the blit's fence
  // The value passes from `a` to `b` in the blit and from `b` to `c` in the kernel. It arrives
  // only if the three encoders run in the order they were made.
  EXPECT_EQ(read(*rt, *c, 8), std::vector<float>(8, 5.0f));
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
  // Completion handlers cleared the compute encoder's registrations; the blit's stays.
  EXPECT_EQ(rt->commands().registered_fences(), 1u);
}

TEST(MetalCommands, FailedCommandBufferIsReportedByTheWait) {
  auto rt = open();
  auto out = std::move(rt->allocate_buffer(16)).value();
  fill(*rt, *out, 4, 1.0f);
  // The launch above sits in a command buffer that is not yet committed, so that buffer is the
  // next one to fail. The error cannot show before the wait, which is where it is checked.
  platform::metal::fail_next_command_buffer("Internal Error (0000000e:Internal Error)");
  ondrel::Status s = rt->flush_and_wait_current();
  ASSERT_FALSE(s.ok());
  // The text of the kernel error, as in the ErrorTexts test, with the prefix that the ondrel error
  // puts before it.
  EXPECT_EQ(s.error().message(),
            "Metal error Command buffer had following error: Internal Error (0000000e:Internal Error)");
  EXPECT_TRUE(rt->flush_and_wait_current().ok());  // an empty buffer is still committed and waited for
}

TEST(MetalEncoder, BarriersExactlyWhereHazardsAre) {
  auto rt = open();
  auto x = std::move(rt->allocate_buffer(16)).value();
  auto y = std::move(rt->allocate_buffer(16)).value();
  auto z = std::move(rt->allocate_buffer(16)).value();
  auto w = std::move(rt->allocate_buffer(16)).value();
  // `z` is filled and waited for in advance, so its write is not among those tracked for the
  // launches below. Otherwise D3, which reads `z`, would need a barrier too.
  fill(*rt, *z, 4, 9.0f);
  ASSERT_TRUE(rt->flush_and_wait_current().ok());
  fill(*rt, *x, 4, 1.0f);  // D1 writes X
  copy(*rt, *x, *y, 4);    // D2 reads X: barrier
  {
    // Asks for the encoder only to look at its state. The braces release the guard before the next
    // helper asks for it.
    auto g = std::move(rt->command_encoder()).value();
    const EncoderState& s = *g.as_ref().state();
    // The barrier before D2 emptied both sets, so they hold D2's accesses alone. Without it, `x`
    // would still be listed as written by D1.
    EXPECT_EQ(s.written_since_barrier, std::unordered_set<uintptr_t>{y->identity()});
    EXPECT_EQ(s.read_since_barrier, std::unordered_set<uintptr_t>{x->identity()});
  }
  copy(*rt, *z, *w, 4);  // D3 reads Z, writes W: no barrier
  {
    auto g = std::move(rt->command_encoder()).value();
    const EncoderState& s = *g.as_ref().state();
    // D3 has added `w` to `y`; the set would hold one buffer had there been a barrier in between.
    EXPECT_EQ(s.written_since_barrier.size(), 2u);
    EXPECT_FALSE(s.barrier);
  }
  // This launch also reads `w`, which D3 wrote, so a read after a write calls for the barrier as
  // well.
  copy(*rt, *w, *x, 4);  // writes X, read since the barrier: barrier (write after read)
  // The 9 travels from `z` through `w` to `x` and replaces the 1 that D1 wrote there, so the value
  // shows that the launches ran in order.
  EXPECT_EQ(read(*rt, *x, 4), std::vector<float>(4, 9.0f));
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalEncoder, EmptyDispatchKeepsItsBindingsForTheNext) {
  auto rt = open();
  auto x = std::move(rt->allocate_buffer(16)).value();
  auto g = std::move(rt->command_encoder()).value();
  ComputePipeline p = std::move(rt->kernels().load_pipeline(rt->device(), Source::Unary, "const_set_f32")).value();
  const ComputeCommandEncoder& e = g.as_ref();
  e.encode_pipeline(p);
  set_params(e, uint64_t{0}, 1.0f, Output{x.get(), 0});
  e.dispatch_thread_groups(0, 1, 1, 1, 1, 1);
  // With zero groups nothing runs, so the output stays a pending write and is not moved to the set
  // of writes that later launches are checked against.
  EXPECT_EQ(e.state()->pending_writes.size(), 1u);
  EXPECT_TRUE(e.state()->written_since_barrier.empty());
}

TEST(MetalDevicePools, BestFitReuseAndRelease) {
  auto rt = open();
  auto a = std::move(rt->allocate_buffer(1000)).value();
  auto b = std::move(rt->allocate_buffer(1000)).value();
  EXPECT_NE(a.get(), b.get());
  // Sizes are rounded up when a buffer is made: 1000 bytes become 1024.
  EXPECT_EQ(a->length(), 1024u);
  // Kept to recognise the buffer after its handle is gone. It is only compared, never used to
  // reach the object.
  Object* first = a->raw();
  a.reset();
  // `a` is free and `b` is still held, so the request for 600 bytes gets the 1024 bytes that `a`
  // had.
  auto c = std::move(rt->allocate_buffer(600)).value();
  EXPECT_EQ(c->raw(), first);
  // A request for no bytes still gives a real buffer, one byte long.
  EXPECT_EQ(std::move(rt->allocate_buffer(0)).value()->length(), 1u);
  // The one-byte buffer was released at the end of its statement. Only `b` and `c` are held, at
  // 1024 bytes each.
  EXPECT_EQ(rt->live_buffer_bytes().value(), 2048u);
  {
    auto big = std::move(rt->allocate_buffer(4096)).value();
    auto mid = std::move(rt->allocate_buffer(2048)).value();
    Object* mid_raw = mid->raw();
    big.reset();
    mid.reset();
    // Both free buffers are large enough for 1500 bytes; the one of 2048 must be chosen over the
    // one of 4096, although the larger was released first.
    EXPECT_EQ(std::move(rt->allocate_buffer(1500)).value()->raw(), mid_raw);
  }
  ASSERT_TRUE(rt->flush_and_wait_current().ok());
  EXPECT_EQ(rt->live_buffer_bytes().value(), 2048u);
  // Uploads are kept under their exact length.
  float three[3] = {1, 2, 3};
  // Three items of 4 bytes each: 12 bytes, not rounded up as in allocate_buffer.
  auto up = std::move(rt->new_buffer_with_data(three, 3, 4)).value();
  EXPECT_EQ(up->length(), 12u);
  Object* up_raw = up->raw();
  up.reset();
  // Ten bytes fit into the free upload of 12, so it is reused and no buffer of 16 is made.
  EXPECT_EQ(std::move(rt->allocate_buffer(10)).value()->raw(), up_raw);
  auto z = std::move(rt->allocate_zeros(12)).value();  // reuses the upload: its whole length is zeroed
  EXPECT_EQ(z->raw(), up_raw);
  // The zeroing is finished only after the wait, so the bytes may not be read before it.
  ASSERT_TRUE(rt->flush_and_wait_current().ok());
  for (uint64_t i = 0; i < z->length(); ++i) EXPECT_EQ(static_cast<unsigned char*>(z->contents())[i], 0);
  // A new runtime has no free upload to offer, so the same request for 12 bytes makes a buffer of
  // 16.
  auto fresh = open();
  auto z16 = std::move(fresh->allocate_zeros(12)).value();
  EXPECT_EQ(z16->length(), 16u);
}

TEST(MetalDevicePools, PoisonedPoolIsALockError) {
  auto rt = open();
  rt->poison_allocation_pool_for_test();
  auto r = rt->allocate_buffer(8);
  ASSERT_FALSE(r.ok());
  // The pool reports its lock in another form than the kernel caches do: the text is quoted inside
  // Poisoned(...), without the words about a resource.
  EXPECT_EQ(r.error().message(), "Metal error Poisoned(\"poisoned lock: another task failed inside\")");
}

TEST(MetalWrappers, DeviceClassesProfileAndRefusals) {
  // The four names differ only in their last letter, and that letter decides the class: p, g, s
  // and d give 0 to 3. Other endings and the empty name give 4, including one that ends in a
  // character outside ASCII.
  EXPECT_EQ(device_class_of("applegpu_g15p"), 0u);
  EXPECT_EQ(device_class_of("applegpu_g15g"), 1u);
  EXPECT_EQ(device_class_of("applegpu_g15s"), 2u);
  EXPECT_EQ(device_class_of("applegpu_g15d"), 3u);
  EXPECT_EQ(device_class_of(""), 4u);
  EXPECT_EQ(device_class_of("unknown"), 4u);
  EXPECT_EQ(device_class_of("g15\xc3\xa9"), 4u);
  auto saved = platform::metal::device_profile();
  auto p = saved;
  // Describes a device that has neither an architecture name nor residency sets. The runtime must
  // still open on it.
  p.has_architecture = false;
  p.residency_sets = false;
  platform::metal::set_device_profile(p);
  {
    auto devices = ondrel_metal::Device::all();
    ASSERT_EQ(devices.size(), 1u);
    // The missing name is replaced by "unknown", which the class function above maps to 4.
    EXPECT_EQ(devices[0].architecture_name(), "unknown");
    EXPECT_EQ(devices[0].device_type(), 4u);
    EXPECT_FALSE(ResidencySet::create(devices[0]).present());
    EXPECT_TRUE(MetalRuntime::open(0).ok());  // opens without a residency set
    // The profile describes a single device, so 0 is the only valid index.
    EXPECT_FALSE(MetalRuntime::open(1).ok());
    auto nul = devices[0].new_buffer_with_data(nullptr, 4, kSharedUntracked);
    EXPECT_EQ(nul.error().message(), "Invalid input: Null pointer");
    // 2^40 bytes is more than the host device grants, which makes the platform's allocation fail.
    EXPECT_EQ(devices[0].new_buffer(uint64_t{1} << 40, kSharedUntracked).error().message(),
              "Failed to create metal resource: Buffer");
  }
  // With no device present the list is empty, which is not an error. The original profile has to
  // be put back afterwards, because it is shared with the tests that follow.
  p.present = false;
  platform::metal::set_device_profile(p);
  EXPECT_TRUE(ondrel_metal::Device::all().empty());
  platform::metal::set_device_profile(saved);
}

}  // namespace metal_runtime_test
