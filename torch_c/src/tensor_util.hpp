// Small helpers shared by the tensor object's source files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device.hpp"
#include "ondrel/tensor.hpp"

namespace torch_c::tensor {

// Whether a NUL-terminated text is valid UTF-8.
bool valid_utf8(const char* s);

// Row-major strides of `dims` (a size of 0 or 1 contributes a factor of 1).
std::vector<std::size_t> contiguous_strides(std::span<const std::size_t> dims);

// Row-major contiguity of sizes and strides (the tensor object's own test).
bool sizes_strides_contiguous(std::span<const std::size_t> sizes, std::span<const std::size_t> strides);

// "[2, 3]".
std::string dims_text(std::span<const std::size_t> dims);

// The Python device of an engine device: cpu, cuda:0 or mps:0.
device::PyDevice device_of(const ondrel::Device& d);

// The engine device of a Python device (its refusals are raised).
ondrel::Device engine_device(const device::PyDevice& d);

// The elements of a view in row-major order, read from its storage (a Metal
// storage is read back first). T must be the tensor's own element type.
template <ondrel::HostElement T>
ondrel::Result<std::vector<T>> host_elements(const ondrel::Tensor& t) {
  ondrel::StorageReadGuard guard = t.storage();
  auto collect = [&](const ondrel::CpuStorage& cpu) -> ondrel::Result<std::vector<T>> {
    std::span<const T> s = ONDREL_TRY(cpu.as_slice<T>());
    const ondrel::Layout& layout = t.layout();
    if (auto range = layout.contiguous_offsets()) {
      if (range->second > s.size()) ondrel::panic("tensor view lies outside its storage");
      return std::vector<T>(s.begin() + range->first, s.begin() + range->second);
    }
    std::vector<T> out;
    out.reserve(t.elem_count());
    ondrel::StridedIndex idx = layout.strided_index();
    while (auto o = idx.next()) {
      if (*o >= s.size()) ondrel::panic("tensor view lies outside its storage");
      out.push_back(s[*o]);
    }
    return out;
  };
  if (const ondrel::CpuStorage* cpu = guard->as_cpu()) return collect(*cpu);
  ondrel::CpuStorage host = ONDREL_TRY(guard->to_cpu_storage());
  return collect(host);
}

}  // namespace torch_c::tensor
