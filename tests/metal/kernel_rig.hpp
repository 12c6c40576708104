// Running one kernel of the embedded sources directly on the host device:
// buffers from host vectors, a pipeline by name, one dispatch with the
// arguments a test binds, and the values read back. Every rig checks at the
// end that the hazard checker found nothing.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ondrel/float_types.hpp"
#include "ondrel/metal_backend/metal_runtime.hpp"
#include "ondrel_metal/metal/encoder.hpp"
#include "platform/metal/metal.hpp"

namespace kernel_rig {

using ondrel_metal::ComputeCommandEncoder;
using ondrel_metal::ConstantValues;
using ondrel_metal::Output;
using ondrel_metal::SharedBuffer;
using ondrel_metal::Source;

// Host element types and their conversions through double.
template <class T>
double to_f64(T v) {
  if constexpr (std::is_same_v<T, ondrel::f16> || std::is_same_v<T, ondrel::bf16>) return v.to_f64();
  else return static_cast<double>(v);
}
template <class T>
T from_f64(double v) {
  if constexpr (std::is_same_v<T, ondrel::f16> || std::is_same_v<T, ondrel::bf16>) return T::from_f64(v);
  else return static_cast<T>(v);
}

struct Grid {
  uint64_t gx = 1, gy = 1, gz = 1, tx = 1, ty = 1, tz = 1;
};

class Rig {
 public:
  Rig() : rt_(std::move(ondrel::MetalRuntime::open(0)).value()) { platform::metal::take_hazard_reports(); }
  ~Rig() { EXPECT_TRUE(platform::metal::take_hazard_reports().empty()) << "hazards reported"; }

  template <class T>
  SharedBuffer put(const std::vector<T>& v) {
    return std::move(rt_->new_buffer_with_data(v.data(), v.size(), sizeof(T))).value();
  }
  SharedBuffer zeros(std::size_t bytes) { return std::move(rt_->allocate_zeros(bytes == 0 ? 1 : bytes)).value(); }

  template <class T>
  std::vector<T> get(const SharedBuffer& b, std::size_t n) {
    EXPECT_TRUE(rt_->flush_and_wait_current().ok());
    std::vector<T> out(n);
    if (n) std::memcpy(out.data(), b->contents(), n * sizeof(T));
    return out;
  }

  // Loads the kernel (the test fails when it does not resolve), binds through
  // `bind` and records one dispatch of grid.g* threadgroups of grid.t* threads.
  void launch(Source source, const std::string& name, const Grid& grid,
              const std::function<void(const ComputeCommandEncoder&)>& bind,
              std::optional<ConstantValues> constants = std::nullopt) {
    auto p = rt_->kernels().load_pipeline_with_constants(rt_->device(), source, ondrel_metal::KernelName(name),
                                                         std::move(constants));
    ASSERT_TRUE(p.ok()) << name << ": " << p.error().message();
    auto guard = std::move(rt_->command_encoder()).value();
    const ComputeCommandEncoder& e = guard.as_ref();
    e.encode_pipeline(p.value());
    bind(e);
    e.dispatch_thread_groups(grid.gx, grid.gy, grid.gz, grid.tx, grid.ty, grid.tz);
  }

  // Whether the kernel resolves in the source's library.
  bool resolves(Source source, const std::string& name) {
    return rt_->kernels().load_pipeline(rt_->device(), source, ondrel_metal::KernelName(name)).ok();
  }

 private:
  std::shared_ptr<ondrel::MetalRuntime> rt_;
};

}  // namespace kernel_rig
