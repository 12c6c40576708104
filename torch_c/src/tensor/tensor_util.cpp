/*
 * Helpers for the tensor sources: text checks and formatting, row-major stride arithmetic, mapping
 * between engine and Python devices, and a copy that shares no storage with its source.
 */
#include "tensor/tensor_util.hpp"

#include "objects/gates.hpp"
#include "python/gil.hpp"

namespace torch_c::tensor {

bool valid_utf8(const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    unsigned c = *p;
    int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    if (extra < 0) return false;
    uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    // The terminating NUL fails the continuation test below, so a sequence cut short returns false
    // before the pointer can pass the end. For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 =
    // 0xE9.
    ++p;
    for (int i = 0; i < extra; ++i, ++p) {
      if ((*p >> 6) != 0x2) return false;
      cp = (cp << 6) | (*p & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, which needs no second byte), surrogates and
    // values past the Unicode range.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
  }
  return true;
}

std::vector<std::size_t> contiguous_strides(std::span<const std::size_t> dims) {
  std::vector<std::size_t> s(dims.size());
  std::size_t acc = 1;
  for (std::size_t k = dims.size(); k-- > 0;) {
    // Dims [2, 3, 4] give [12, 4, 1]; [2, 0, 4] give [4, 4, 1], since a zero must not wipe out the
    // outer strides.
    s[k] = acc;
    acc *= dims[k] > 1 ? dims[k] : 1;
  }
  return s;
}

bool are_contiguous_strides(std::span<const std::size_t> dims, std::span<const std::size_t> strides) {
  if (strides.size() != dims.size()) return false;
  std::size_t acc = 1;
  for (std::size_t k = dims.size(); k-- > 0;) {
    // Axes of size 1 are compared too, so the match is stricter than one that ignores their
    // strides.
    if (strides[k] != acc) return false;
    acc *= dims[k] > 1 ? dims[k] : 1;
  }
  return true;
}

std::string dims_text(std::span<const std::size_t> dims) {
  std::string s = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(dims[i]);
  }
  return s + "]";
}

device::PyDevice device_of(const ondrel::Device& d) {
  switch (d.kind()) {
    case ondrel::Device::Kind::Cpu: return device::PyDevice::cpu();
    case ondrel::Device::Kind::Cuda: return device::PyDevice{"cuda", 0};
    case ondrel::Device::Kind::Metal: return device::PyDevice{"mps", 0};
  }
  return device::PyDevice::cpu();
}

// Resolution opens a Metal device once per ordinal; every later call hands
// out a handle onto that same device.
ondrel::Device engine_device(const device::PyDevice& d) { return d.resolve().device; }

ondrel::Result<ondrel::Tensor> fresh_copy(const ondrel::Tensor& t) {
  if (t.device().is_metal()) return t.compact_copy();
  return on_own_handles(t.elem_count(), [](const ondrel::Tensor& own) { return own.copy(); }, t);
}

}  // namespace torch_c::tensor
