// Calls a generic function with a value of the element type a storage type
// holds, for the types the indexing and ordering kernels compute on.
#pragma once
#include <cstdint>
#include <optional>

#include "ondrel/dtype.hpp"
#include "ondrel/float_types.hpp"

namespace ondrel::cpu {

// f(T{}) for the element type of `dt`; nullopt (f not called) for the packed
// sub-byte and scale types.
template <class F>
auto visit_element(DType dt, F&& f) -> std::optional<decltype(f(float{}))> {
  switch (dt) {
    case DType::U8: return f(uint8_t{});
    case DType::U32: return f(uint32_t{});
    case DType::I8: return f(int8_t{});
    case DType::I16: return f(int16_t{});
    case DType::I32: return f(int32_t{});
    case DType::I64: return f(int64_t{});
    case DType::BF16: return f(bf16{});
    case DType::F16: return f(f16{});
    case DType::F32: return f(float{});
    case DType::F64: return f(double{});
    case DType::F8E4M3: return f(f8e4m3{});
    case DType::F6E2M3:
    case DType::F6E3M2:
    case DType::F4:
    case DType::F8E8M0: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace ondrel::cpu
