// Small helpers shared by the tensor object's source files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "objects/device.hpp"
#include "ondrel/tensor.hpp"

namespace torch_c::tensor {

// Whether a NUL-terminated text is valid UTF-8.
bool valid_utf8(const char* s);

// Row-major strides of `dims` (a size of 0 or 1 contributes a factor of 1).
std::vector<std::size_t> contiguous_strides(std::span<const std::size_t> dims);
// Whether `strides` are exactly contiguous_strides(dims), read without building them.
bool are_contiguous_strides(std::span<const std::size_t> dims, std::span<const std::size_t> strides);

// Row-major contiguity of sizes and strides (the tensor object's own test).
bool sizes_strides_contiguous(std::span<const std::size_t> sizes, std::span<const std::size_t> strides);

// "[2, 3]".
std::string dims_text(std::span<const std::size_t> dims);

// The Python device of an engine device: cpu, cuda:0 or mps:0.
device::PyDevice device_of(const ondrel::Device& d);

// The engine device of a Python device (its refusals are raised).
ondrel::Device engine_device(const device::PyDevice& d);

// A copy of a view over storage of its own. The engine's copy duplicates a
// host storage but shares a Metal buffer (a later in-place write through
// either tensor would show in both), so a Metal view is copied into a new
// buffer on the device instead, in row-major order.
ondrel::Result<ondrel::Tensor> fresh_copy(const ondrel::Tensor& t);

// Calls f(std::span<const T>) for each run of consecutive storage elements of
// a view, in row-major order, under the storage's read lock (a Metal storage
// is read back first). T must be the tensor's own element type.
template <ondrel::HostElement T, class F>
ondrel::Status for_each_run(const ondrel::Tensor& t, F&& f) {
  if (t.elem_count() == 0) return {};
  ondrel::StorageReadGuard guard = t.storage();
  auto walk = [&](const ondrel::CpuStorage& cpu) -> ondrel::Status {
    std::span<const T> s = ONDREL_TRY(cpu.as_slice<T>());
    ondrel::StridedBlockPlan plan = t.layout().strided_blocks();
    plan.for_each_block([&](std::size_t start, std::size_t len) {
      if (start > s.size() || len > s.size() - start) ondrel::panic("tensor view lies outside its storage");
      f(s.subspan(start, len));
    });
    return {};
  };
  if (const ondrel::CpuStorage* cpu = guard->as_cpu()) return walk(*cpu);
  ondrel::CpuStorage host = ONDREL_TRY(guard->to_cpu_storage());
  return walk(host);
}

// The elements of a view in row-major order, copied once.
template <ondrel::HostElement T>
ondrel::Result<std::vector<T>> host_elements(const ondrel::Tensor& t) {
  std::vector<T> out;
  out.reserve(t.elem_count());
  ONDREL_TRY(for_each_run<T>(t, [&](std::span<const T> run) { out.insert(out.end(), run.begin(), run.end()); }));
  return out;
}

}  // namespace torch_c::tensor
