/*
 * Turns operator arguments into device buffers and back, and converts failures on the way into
 * Python errors that name the operator. An operator typically checks the dtype, takes the VkTensor
 * out of its operand, allocates with new_buffer, dispatches through run_kernel or the chunked
 * runners, and wraps the output buffer as a tensor object. Index tensors also rely on a value
 * range stored on their buffer, which lets bounds be checked without a readback. Storage is one
 * 32-bit word per element, so int64 and bool values are widened or converted again in to_cpu.
 */
#include "vulkan/vk_tensors.hpp"

#include "aten/dispatch/binding.hpp"
#include "ondrel/cpu_backend/memory/bool_bytes.hpp"
#include "python/err.hpp"
#include "vulkan/vk_errors.hpp"
#include "vulkan/vk_spirv.hpp"

namespace torch_c::vulkan {

// The empty shape of a 0-D tensor gives 1, and a single zero extent makes the whole product 0.
std::size_t elem_count(const std::vector<std::size_t>& shape) {
  std::size_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

// Int64 and bool pass in both directions; float32 matches only itself, since its words hold float
// bits.
bool same_words(TorchDType from, TorchDType to) {
  auto f = from.code(), t = to.code();
  return f == t || (f == TorchDType::Int64 && t == TorchDType::Bool) || (f == TorchDType::Bool && t == TorchDType::Int64);
}

void check_dtype(std::string_view op, TorchDType tag) {
  if (tag.code() == TorchDType::Float32) return;
  err::raise(err::not_implemented(std::string(op) + ": the vulkan device in this build stores float32 only, not " +
                                  std::string(tag.name()) +
                                  ". The shader is f32 and there is no conversion path that would not be a silent "
                                  "one (docs/devices/VULKAN3.md)."));
}

StorageKind check_storage_dtype(std::string_view op, TorchDType tag) {
  switch (tag.code()) {
    case TorchDType::Float32: return StorageKind::Float;
    case TorchDType::Int64: return StorageKind::Index;
    case TorchDType::Bool: return StorageKind::Truth;
    default:
      err::raise(err::not_implemented(
          std::string(op) +
          ": the vulkan device in this build stores float32, and int64 indices as int32 (docs/devices/VULKAN6.md "
          "§1) -- not " +
          std::string(tag.name()) +
          ". The shader is f32 and there is no conversion path that would not be a silent one "
          "(docs/devices/VULKAN3.md)."));
  }
}

// The result is a copy of the shape plus a shared reference to the buffer, so it keeps the device
// memory alive even if the Python tensor goes away.
VkTensor vk_tensor(const tensor::PyTensorBase& t, std::string_view op) {
  if (const auto* v = std::get_if<tensor::VulkanRepr>(&t.repr())) return v->t;
  device::PyDevice d = t.device_label();
  std::string label = d.type + (d.index ? ":" + std::to_string(*d.index) : "");
  err::raise(err::not_implemented(std::string(op) + ": expected a tensor on the vulkan device, got one on " + label));
}

// The dtype is tested before the device, so an int64 tensor on the cpu is refused for its dtype.
VkTensor self_vk(std::string_view op, PyObject* args, PyObject* kwargs) {
  tensor::PyTensorBase self = aten::tensor_arg(op, args, kwargs, 0, "self");
  check_dtype(op, self.dtype());
  return vk_tensor(self, op);
}

// The size passed to alloc is in bytes: 10 words ask for 40, and 0 words still ask for 4, so an
// empty tensor has a real buffer to bind.
std::shared_ptr<VkBuffer> new_buffer(std::string_view op, const VkContext& ctx, uint64_t words) {
  auto r = ctx.alloc(4 * (words == 0 ? 1 : words));
  if (auto* e = std::get_if<std::string>(&r)) vk_error(op, std::move(*e));
  return std::get<std::shared_ptr<VkBuffer>>(std::move(r));
}

void run_kernel(std::string_view op, const VkContext& ctx, const char* kernel,
                std::initializer_list<const std::shared_ptr<VkBuffer>*> buffers, std::vector<uint32_t> words) {
  // These raw pointers own nothing; the caller's shared pointers must outlive the dispatch.
  std::vector<const VkBuffer*> raw;
  for (const auto* b : buffers) raw.push_back(b->get());
  if (auto e = ctx.dispatch_kernel_words(kernel, spirv_module(kernel), raw, words)) vk_error(op, std::move(*e));
}

// A length of 10000 gives three dispatches, starting at 0, 4096 and 8192. `words` is a private
// copy whose slot `at` is rewritten each time, so it must already have that slot.
void run_chunks(std::string_view op, const VkContext& ctx, const char* kernel,
                const std::vector<const std::shared_ptr<VkBuffer>*>& buffers, std::vector<uint32_t> words,
                std::size_t len, std::size_t at) {
  std::vector<const VkBuffer*> raw;
  for (const auto* b : buffers) raw.push_back(b->get());
  std::size_t start = 0;
  // The test comes last so that a length of 0 still dispatches once, letting the kernel write the
  // result of an empty loop.
  do {
    words[at] = shader_u32(op, "chunk start", start);
    if (auto e = ctx.dispatch_kernel_words(kernel, spirv_module(kernel), raw, words)) vk_error(op, std::move(*e));
    start += kRowChunk;
  } while (start < len);
}

void run_row_phases(std::string_view op, const VkContext& ctx, const char* kernel,
                    const std::vector<const std::shared_ptr<VkBuffer>*>& buffers, std::vector<uint32_t> words,
                    std::size_t len, std::size_t at, uint32_t phases) {
  // words[at] is not touched on this path, so the caller must have put 0 there to select the
  // whole-row phase.
  if (len <= kRowChunk) return run_chunks(op, ctx, kernel, buffers, std::move(words), len, at + 1);
  // A phase covers all chunks before the next one starts, so a later phase can use totals over the
  // full row. With three phases and a length of 10000 this makes nine dispatches.
  for (uint32_t ph = 1; ph <= phases; ++ph) {
    words[at] = ph;
    run_chunks(op, ctx, kernel, buffers, words, len, at + 1);
  }
}

void upload(std::string_view op, const VkContext& ctx, const VkBuffer& buf, std::span<const uint32_t> words) {
  if (auto e = ctx.upload_i32(buf, words)) vk_error(op, std::move(*e));
}

PyRef wrap(std::shared_ptr<VkBuffer> buffer, std::vector<std::size_t> shape, TorchDType tag) {
  return tensor::wrap(tensor::PyTensorBase::vulkan(VkTensor{std::move(shape), std::move(buffer)}, tag));
}

// Shares the buffer of `t` with the new tensor object; no device data is copied.
PyRef wrap_vk(const VkTensor& t, TorchDType tag) { return tensor::wrap(tensor::PyTensorBase::vulkan(t, tag)); }

ondrel::Tensor to_cpu(std::string_view op, const VkTensor& t, TorchDType tag) {
  const VkContext& ctx = require(op);
  std::size_t n = elem_count(t.shape);
  StorageKind kind = check_storage_dtype(op, tag);
  ondrel::Shape shape(t.shape);
  // Unwraps an engine result, or raises its error under the operator's name.
  auto ok = [&](auto r) {
    if (!r.ok()) err::raise(err::ondrel_err(op, std::move(r).error()));
    return std::move(r).value();
  };
  if (kind == StorageKind::Float) {
    auto r = ctx.download(*t.buffer, n);
    if (auto* e = std::get_if<std::string>(&r)) vk_error(op, std::move(*e));
    return ok(ondrel::Tensor::from_vec(std::get<std::vector<float>>(std::move(r)), shape, ondrel::Device::cpu()));
  }
  // Both int64 and bool are held as int32 words on the device and arrive here as int64 values; the
  // bool case then needs one more conversion.
  auto r = ctx.download_i32(*t.buffer, n);
  if (auto* e = std::get_if<std::string>(&r)) vk_error(op, std::move(*e));
  auto values = std::get<std::vector<int64_t>>(std::move(r));
  if (kind == StorageKind::Index) return ok(ondrel::Tensor::from_vec(std::move(values), shape, ondrel::Device::cpu()));
  return ok(ondrel::cpu::bool_tensor_from_integers(values, shape, ondrel::Device::cpu()));
}

// Works from the recorded range alone and never reads the indices. The missing-range refusal comes
// first, so it applies even when count is 0.
void check_index_range(std::string_view op, const VkTensor& idx, std::size_t bound, std::size_t count, bool gather,
                       std::size_t dim) {
  auto r = idx.buffer->range();
  if (!r)
    err::raise(err::not_implemented(
        std::string(op) +
        ": this index tensor carries no recorded range, so its values cannot be checked against the table without "
        "reading the device back. Copy the indices to the vulkan device with .to(\"vulkan\") "
        "(docs/devices/VULKAN6.md §2)."));
  int64_t b = static_cast<int64_t>(bound);
  // Both ends of the range are inclusive: with bound 10, a range of 0 to 9 passes and 0 to 10 does
  // not. With no indices to check, the range is irrelevant.
  if (count == 0 || (r->lo >= 0 && r->hi < b)) return;
  // When both ends are out of range, the negative one is reported.
  int64_t bad = r->lo < 0 ? r->lo : r->hi;
  // The ends of an exact range are values the tensor really holds, so the error can name one as
  // the bad index. An inherited range may be wider than the view's own values, hence the separate
  // message below.
  if (r->exact) {
    if (gather)
      raise(PyExc_RuntimeError, "index " + std::to_string(bad) + " is out of bounds for dimension " +
                                    std::to_string(dim) + " with size " + std::to_string(bound));
    raise(PyExc_IndexError,
          "index out of range in self: " + std::to_string(bad) + " is not in [0, " + std::to_string(bound) + ")");
  }
  raise(PyExc_IndexError,
        std::string(op) +
            ": this index tensor is a view of another, and the only bound on its values this device holds without "
            "reading it back is the one inherited from that source: [" +
            std::to_string(r->lo) + ", " + std::to_string(r->hi) + "]. " + std::to_string(bad) + " is not in [0, " +
            std::to_string(bound) +
            "), so the indices cannot be shown to be in range and are not gathered. Its own values may all be in "
            "range; upload them directly with .to(\"vulkan\") to record their exact range (docs/devices/VULKAN7.md "
            "§3).");
}

std::optional<double> number_or_none(PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  PyRef v = aten::optional(args, kwargs, pos, name);
  if (!v || v.get() == Py_None) return std::nullopt;
  double d = PyFloat_AsDouble(v.get());
  // -1.0 is both a valid number and the error signal, so the pending exception tells them apart.
  // It is cleared because returning none must not leave a Python error set.
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return d;
}

}  // namespace torch_c::vulkan
