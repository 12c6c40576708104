// Vulkan tensors as the operators see them: reading operands, the dtype
// checks, new buffers and dispatches that raise, wrapping results and reading
// them back to the CPU.
#pragma once
#include <Python.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "objects/dtype.hpp"
#include "ondrel/tensor.hpp"
#include "tensor/tensor.hpp"
#include "vulkan/vk_runtime.hpp"

namespace torch_c::vulkan {

enum class StorageKind { Float, Index, Truth };

using dtype::TorchDType;

std::size_t elem_count(const std::vector<std::size_t>& shape);
// True when a tensor of `from` can be relabelled `to` without a conversion:
// the same dtype, or int64 and bool (both int32 words here).
bool same_words(TorchDType from, TorchDType to);
// NotImplementedError unless the tag is float32.
void check_dtype(std::string_view op, TorchDType tag);
// The storage kind of float32, int64 and bool; NotImplementedError otherwise.
StorageKind check_storage_dtype(std::string_view op, TorchDType tag);
// The tensor's VkTensor, or the device refusal.
VkTensor vk_tensor(const tensor::PyTensorBase& t, std::string_view op);
// The float32 receiver at position 0 ("self") on the device.
VkTensor self_vk(std::string_view op, PyObject* args, PyObject* kwargs);

// A new buffer of `words` 32-bit words (at least one), RuntimeError on failure.
std::shared_ptr<VkBuffer> new_buffer(std::string_view op, const VkContext& ctx, uint64_t words);
// One kernel dispatch; RuntimeError on failure.
void run_kernel(std::string_view op, const VkContext& ctx, const char* kernel,
                std::initializer_list<const std::shared_ptr<VkBuffer>*> buffers, std::vector<uint32_t> words);
// Positions one invocation visits per dispatch of a kernel that loops over a
// row or reduction: lavapipe ends an invocation's loops after 65536 passes in
// all (counted over every loop of the invocation), so a longer loop runs as
// one dispatch per chunk of this many positions, chunks in order.
constexpr std::size_t kRowChunk = 4096;
// Runs `kernel` once per chunk of a loop over `len` positions in order, with
// words[at] the chunk's first position (one run when len is 0).
void run_chunks(std::string_view op, const VkContext& ctx, const char* kernel,
                const std::vector<const std::shared_ptr<VkBuffer>*>& buffers, std::vector<uint32_t> words,
                std::size_t len, std::size_t at);
// Runs a row kernel whose words[at] selects the phase and words[at + 1] the
// chunk start: phase 0 (the whole row in one invocation) for rows of at most
// kRowChunk positions, else phases 1 .. `phases` in order, each chunk by chunk.
void run_row_phases(std::string_view op, const VkContext& ctx, const char* kernel,
                    const std::vector<const std::shared_ptr<VkBuffer>*>& buffers, std::vector<uint32_t> words,
                    std::size_t len, std::size_t at, uint32_t phases);
// Uploads words; RuntimeError on failure.
void upload(std::string_view op, const VkContext& ctx, const VkBuffer& buf, std::span<const uint32_t> words);

// A new tensor object over the buffer, re-classed as the registered tensor class.
PyRef wrap(std::shared_ptr<VkBuffer> buffer, std::vector<std::size_t> shape, TorchDType tag);
PyRef wrap_vk(const VkTensor& t, TorchDType tag);
// The number at `pos` / `name`, or none when absent, None or not a number.
std::optional<double> number_or_none(PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name);
// Proves every index of `idx` lies in [0, bound) from the buffer's recorded
// range (`gather`: the refusal names dimension `dim` as gather's does).
void check_index_range(std::string_view op, const VkTensor& idx, std::size_t bound, std::size_t count, bool gather,
                       std::size_t dim);
// The values read back into a CPU engine tensor (F32, I64 or U8 for bool).
ondrel::Tensor to_cpu(std::string_view op, const VkTensor& t, TorchDType tag);

}  // namespace torch_c::vulkan
