// Tensors reaching the Vulkan device: copies from the CPU and the factories
// that fill a new buffer on the device.
#include <bit>
#include <limits>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/op_table.hpp"
#include "python/err.hpp"
#include "vulkan/vk_errors.hpp"
#include "vulkan/vk_tensors.hpp"
#include "vulkan/vk_router.hpp"
#include "vulkan/vulkan_factory.hpp"

namespace torch_c::vulkan {
namespace {

// Calls can be nested, as in maybe_upload, so that a failure at one engine step raises before the
// next step runs.
template <class T>
T engine_ok(std::string_view op, ondrel::Result<T> r) {
  if (!r.ok()) err::raise(err::ondrel_err(op, std::move(r).error()));
  return std::move(r).value();
}

// The buffer is sized from `words`, not from `shape`, so the caller must supply exactly one word
// per element of the shape.
PyRef from_words(std::string_view op, const std::vector<std::size_t>& shape, TorchDType tag,
                 const std::vector<uint32_t>& words) {
  const VkContext& ctx = require(op);
  auto buf = new_buffer(op, ctx, words.size());
  upload(op, ctx, *buf, words);
  return wrap(std::move(buf), shape, tag);
}

}  // namespace

// An empty PyRef means that this call is not a copy onto the device and nothing was done. Once the
// target is known to be vulkan and the source is not, unsupported requests raise instead of
// returning empty.
PyRef maybe_upload(std::string_view op, PyObject* args, PyObject* kwargs) {
  if (const aten::OpRow* row = aten::op_row(op); !row || !row->vulkan_upload) return PyRef();
  std::optional<tensor::PyTensorBase> self;
  try {
    self = aten::tensor_arg(op, args, kwargs, 0, "self");
  } catch (...) {
    // An unreadable receiver counts as "not an upload"; the Python error is cleared so that the
    // empty result does not travel with a pending exception.
    PyErr_Clear();
    return PyRef();
  }
  device::PyDevice source = self->device_label();
  // Without a device argument the target is the source's own device, so a plain dtype change on a
  // cpu tensor leaves at the next test.
  device::PyDevice target = aten::device_arg_or_label(op, args, kwargs, 3, "device", source);
  if (target.type != "vulkan" || source.type == "vulkan") return PyRef();
  TorchDType from = self->dtype();
  auto requested = aten::dtype_arg(op, args, kwargs, 1, "dtype");
  TorchDType to = requested ? TorchDType(static_cast<TorchDType::Code>(*requested)) : from;
  // Int64 to bool and bool to int64 get past this point because both are stored as integer words;
  // float32 to int64 does not.
  if (!same_words(from, to))
    err::raise(err::not_implemented(std::string(op) + ": the vulkan device cannot change dtype on the way in (" +
                                    std::string(from.name()) + " to " + std::string(to.name()) +
                                    ") -- there is no conversion shader. Cast on the cpu first "
                                    "(docs/devices/VULKAN4.md §6)."));
  StorageKind kind = check_storage_dtype(op, to);
  if (source.type != "cpu")
    err::raise(err::not_implemented(std::string(op) + ": the vulkan device accepts a copy from the cpu, not from " +
                                    source.type + " (docs/devices/VULKAN4.md §6)."));
  const ondrel::Tensor& t = self->tensor();
  std::vector<std::size_t> shape = t.dims();
  // Flattening and then making the data contiguous puts the elements in row-major order, the order
  // in which the word buffer is filled. A transposed cpu tensor is therefore uploaded by its
  // logical order, not its memory order.
  ondrel::Tensor flat = engine_ok(op, engine_ok(op, t.flatten_all()).contiguous());
  const VkContext& ctx = require(op);
  std::size_t n = flat.elem_count();
  std::vector<uint32_t> words(n);
  if (kind == StorageKind::Float) {
    auto v = engine_ok(op, flat.to_vec1<float>());
    // Copies the bit pattern, not the numeric value: 1.0f becomes 0x3F800000, which a shader reads
    // back as the same float.
    for (std::size_t i = 0; i < n; ++i) words[i] = std::bit_cast<uint32_t>(v[i]);
  } else if (kind == StorageKind::Index) {
    // A bool source is read as its bytes; every other source as int64.
    std::vector<int64_t> v;
    if (from.code() == TorchDType::Bool) {
      auto b = engine_ok(op, engine_ok(op, flat.to_dtype(ondrel::DType::U8)).to_vec1<uint8_t>());
      v.assign(b.begin(), b.end());
    } else {
      v = engine_ok(op, flat.to_vec1<int64_t>());
    }
    // An empty tensor keeps the range 0 to 0; check_index_range accepts it because its count is 0.
    int64_t lo = 0, hi = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Tested before the narrowing cast below, which would otherwise turn 4294967297 into 1.
      if (v[i] < std::numeric_limits<int32_t>::min() || v[i] > std::numeric_limits<int32_t>::max())
        err::raise(err::not_implemented(
            std::string(op) + ": int64 element " + std::to_string(i) + " is " + std::to_string(v[i]) +
            ", which does not fit the int32 index storage every vulkan device in this build uses (bound "
            "-2147483648..=2147483647). 64-bit integers in a shader need the optional shaderInt64 feature, so the "
            "ceiling is the same everywhere rather than a property of this GPU -- and a value above it is refused "
            "here rather than truncated into a different, plausible index (docs/devices/VULKAN6.md §1)."));
      // The first element seeds both ends. Starting from 0 instead would record 0 to 9 for the
      // values 5 and 9, and the range would no longer be exact.
      lo = i == 0 ? v[i] : std::min(lo, v[i]);
      hi = i == 0 ? v[i] : std::max(hi, v[i]);
      // Going through int32 keeps the sign in two's complement, so -1 is stored as 0xFFFFFFFF.
      words[i] = static_cast<uint32_t>(static_cast<int32_t>(v[i]));
    }
    auto buf = new_buffer(op, ctx, n);
    upload(op, ctx, *buf, words);
    // The range is marked exact because both ends were read from the elements themselves.
    // check_index_range depends on this record to accept the tensor as an index.
    buf->set_range({lo, hi, true});
    return wrap(std::move(buf), shape, to);
  } else {
    auto b = engine_ok(op, engine_ok(op, flat.to_dtype(ondrel::DType::U8)).to_vec1<uint8_t>());
    for (std::size_t i = 0; i < n; ++i) words[i] = b[i] != 0 ? 1u : 0u;
  }
  // Float and bool words share this ending, which records no value range.
  auto buf = new_buffer(op, ctx, n);
  upload(op, ctx, *buf, words);
  return wrap(std::move(buf), shape, to);
}

// Builds the filled words in host memory and uploads them, unlike like_fill, which runs a fill
// kernel. The device is required first, so its absence is reported ahead of an unsupported dtype.
PyRef factory(std::string_view op, const std::vector<std::size_t>& shape, uint8_t dtype, float value) {
  require(op);
  TorchDType tag(static_cast<TorchDType::Code>(dtype));
  check_dtype(op, tag);
  return from_words(op, shape, tag, std::vector<uint32_t>(elem_count(shape), std::bit_cast<uint32_t>(value)));
}

PyRef arange_factory(std::string_view op, std::size_t length, uint8_t dtype, double start, double step) {
  require(op);
  TorchDType tag(static_cast<TorchDType::Code>(dtype));
  check_dtype(op, tag);
  // Start and step are narrowed to float before the loop, so the sequence is computed in single
  // precision throughout.
  float s0 = static_cast<float>(start), st = static_cast<float>(step);
  std::vector<uint32_t> words(length);
  for (std::size_t i = 0; i < length; ++i) {
    // Each value comes from its index rather than from the previous value, so rounding errors do
    // not build up along the sequence. Start 1 and step 0.5 give 2.5 at index 3. The index itself
    // converts exactly up to 2^24.
    float prod = st * static_cast<float>(i);
    words[i] = std::bit_cast<uint32_t>(prod + s0);
  }
  return from_words(op, {length}, tag, words);
}

// Takes only the shape from the input and fills a new buffer on the device. The dtype, memory
// format and device arguments are all checked before anything is allocated.
PyRef like_fill(std::string_view op, PyObject* args, PyObject* kwargs, float value) {
  tensor::PyTensorBase self = aten::tensor_arg(op, args, kwargs, 0, "self");
  check_dtype(op, self.dtype());
  if (auto d = aten::dtype_arg(op, args, kwargs, 1, "dtype"); d && *d != TorchDType::Float32)
    err::raise(err::not_implemented(
        std::string(op) + ": dtype=" + std::string(TorchDType(static_cast<TorchDType::Code>(*d)).name()) +
        " is not available on the vulkan device, which stores float32 only. There is no integer arithmetic on this "
        "backend (docs/devices/VULKAN6.md §1) and handing back a float32 under an int64 request would be the silent "
        "conversion that policy forbids."));
  aten::reject_memory_format(op, args, kwargs, 5);
  // A missing device argument falls back to the input's own label, so only an explicit request for
  // another device is refused below.
  device::PyDevice dev = aten::device_arg_or_label(op, args, kwargs, 3, "device", self.device_label());
  if (dev.type != "vulkan")
    err::raise(err::not_implemented(
        std::string(op) + ": device=" + dev.type +
        " on a vulkan input is not available here. This kernel fills a VkBuffer on the device; producing a " +
        dev.type +
        " tensor would mean a readback, and this backend refuses rather than crossing that boundary behind the "
        "caller's back (docs/devices/VULKAN4.md). Move the input with .cpu() first."));
  VkTensor src = vk_tensor(self, op);
  const VkContext& ctx = require(op);
  std::size_t n = elem_count(src.shape);
  auto out = new_buffer(op, ctx, n);
  // With no elements the one-word buffer is returned as allocated. Otherwise the kernel gets the
  // element count and the fill value's float bits as its first two words.
  if (n > 0)
    run_kernel(op, ctx, "fill_f32", {&src.buffer, &src.buffer, &out},
               {static_cast<uint32_t>(n), std::bit_cast<uint32_t>(value), 0, 0});
  return wrap(std::move(out), src.shape, self.dtype());
}

}  // namespace torch_c::vulkan
