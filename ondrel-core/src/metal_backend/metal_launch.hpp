// Helpers the Metal storage operations share: the device's runtime, kernel
// names and the step that records one launch.
#pragma once
#include <string>

#include "ondrel/metal_backend/metal_storage.hpp"
#include "ondrel_metal/kernels/elementwise.hpp"

namespace ondrel {

// The runtime of an opened device; unbacked device values refuse.
inline Result<const MetalRuntime*> metal_runtime(const MetalDevice& d) {
  if (!d.runtime()) return metal_not_built();
  return d.runtime().get();
}

// Calls f with a default-initialised host vector of n values of the type.
template <class F>
auto visit_dtype_vec(DType dt, std::size_t n, F&& f) {
  switch (dt) {
    case DType::U8: return f(host_vec_uninit<uint8_t>(n));
    case DType::U32: return f(host_vec_uninit<uint32_t>(n));
    case DType::I16: return f(host_vec_uninit<int16_t>(n));
    case DType::I8: return f(host_vec_uninit<int8_t>(n));
    case DType::I32: return f(host_vec_uninit<int32_t>(n));
    case DType::I64: return f(host_vec_uninit<int64_t>(n));
    case DType::BF16: return f(host_vec_uninit<bf16>(n));
    case DType::F16: return f(host_vec_uninit<f16>(n));
    case DType::F32: return f(host_vec_uninit<float>(n));
    case DType::F64: return f(host_vec_uninit<double>(n));
    default: return f(host_vec_uninit<f8e4m3>(n));
  }
}

// An input operand: the storage's buffer at its layout's start offset.
inline ondrel_metal::BufferOffset operand(const MetalStorage& s, const Layout& l) {
  return ondrel_metal::BufferOffset{s.buffer().get(), uint64_t{l.start_offset()} * size_in_bytes(s.dtype())};
}

// The elements [first, first + n) must lie inside a storage of `count`.
inline Status inside(std::size_t first, std::size_t n, std::size_t count, const char* op) {
  if (n != 0 && (first > count || n > count - first))
    return Error::bt(Error::msg(std::string(op) + ": the view reaches past the end of its Metal buffer"));
  return {};
}

// Every element a view can reach lies inside a storage of `count`.
inline Status view_inside(const Layout& l, std::size_t count, const char* op) {
  if (l.shape().elem_count() == 0) return {};
  std::size_t last = l.start_offset();
  for (std::size_t i = 0; i < l.rank(); ++i) last += (l.dims()[i] - 1) * l.stride()[i];
  return inside(l.start_offset(), last - l.start_offset() + 1, count, op);
}

inline std::string kernel_name(std::string_view stem, DType dt, bool strided) {
  std::string n(stem);
  n += '_';
  n += as_str(dt);
  if (strided) n += "_strided";
  return n;
}

// Takes the device's compute encoder (counted), runs `launch` with the
// launch context, and turns kernel-layer failures into engine errors. The
// encoder guard is released on every path.
template <class F>
Status with_encoder(const MetalRuntime& rt, F&& launch) {
  ondrel_metal::CommandsGuard guard = ONDREL_TRY(rt.command_encoder());
  ondrel_metal::LaunchContext ctx{rt.device(), guard, rt.kernels()};
  return launch(ctx);
}

// A new contiguous storage holding the view `l` of `s` (a zero-filled
// storage written by the strided copy).
Result<MetalStorage> contiguous_copy(const MetalStorage& s, const Layout& l);

inline Status launched(const ondrel_metal::KResult<void>& r) {
  if (!r.ok()) return metal_kernel_error(r.error());
  return {};
}

}  // namespace ondrel
