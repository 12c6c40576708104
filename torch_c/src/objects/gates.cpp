/*
 * Turns a Python device into an engine device and refuses, with worded Python errors, work that a
 * GPU label would misdescribe. resolve() hands out Metal devices from a per-ordinal list kept
 * under a mutex; for cuda it classifies an engine error text and attaches the matching hint. The
 * read-back gates look the operator up in the operator table and raise when its row is marked as
 * refused. Totals are kept in relaxed atomics and per-operator counts in a map with its own lock;
 * both are handed out as copies.
 */
#include "objects/gates.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "aten/dispatch/op_table.hpp"
#include "objects/dtype.hpp"
#include "python/err.hpp"
#include "ondrel/dtype.hpp"
#include "ondrel/error.hpp"

namespace torch_c::device {
namespace {

// These are the values classify_cuda_refusal() can return. A new reason also needs an entry in
// kCudaHints, or its refusals carry the fallback hint.
constexpr std::string_view kCudaRefusalReasons[] = {"not_built", "no_driver", "no_device", "wrong_arch",
                                                    "unclassified"};

struct Hint {
  std::string_view reason, text;
};
// Looked up by reason, so the order is free except for the last entry: cuda_refusal_hint() falls
// back to it, so "unclassified" has to stay at the end.
constexpr Hint kCudaHints[] = {
    {"not_built",
     "This artefact has no CUDA in it. The CUDA build is a separate wheel, not a flag on this one: the engine links "
     "its CUDA libraries dynamically, so a CUDA-enabled `_C.so` names libcuda, libcudart and libcublas as load-time "
     "dependencies and would fail to import on a machine without them, taking `import torch` with it "
     "(docs/devices/CUDA.md \u00a73)."},
    {"wrong_arch",
     "There is a GPU and it is older than the kernels in this build. PTX is forward-compatible only: the driver can "
     "JIT sm_N code onto sm_M for M > N and cannot go the other way, and this build's statically compiled kernels "
     "are exact-arch with no JIT at all (docs/devices/CUDA.md \u00a72). Rebuild with CUDA_COMPUTE_CAP set to this "
     "device's capability."},
    {"no_driver",
     "The CUDA libraries loaded but the driver did not answer. This is usually a host with the toolkit and no kernel "
     "module, or a container started without `--gpus`, or a driver older than the runtime (docs/devices/CUDA.md "
     "\u00a74)."},
    {"no_device",
     "The driver answered and there is no such device. Check the index against `_C._cuda_probe()['device_count']`, "
     "and CUDA_VISIBLE_DEVICES (docs/devices/CUDA.md \u00a74)."},
    {"unclassified",
     "This build does not recognise that failure. The driver's own words are above, unedited; docs/devices/CUDA.md "
     "\u00a74 has the token table this was matched against and is where a new one should be added."},
};

// Independent event counts that order no other memory, which is why relaxed operations are enough
// for them.
std::atomic<uint64_t> g_cuda_resolves{0};
std::atomic<uint64_t> g_cuda_refusals{0};
std::atomic<uint64_t> g_cuda_dispatches{0};
std::atomic<uint64_t> g_cuda_readback_refusals{0};

std::mutex g_cuda_dispatched_lock;
// Guarded by g_cuda_dispatched_lock, and empty until the first dispatch is noted.
std::optional<std::map<std::string, uint64_t>> g_cuda_dispatched_ops;

// Opened devices per ordinal, appended and never removed. The lock is held
// across lookup, open and append, so an ordinal is never opened twice.
// Nothing can open a CUDA device in this build, so the CUDA list stays empty.
std::mutex g_metal_devices_lock;
std::vector<std::pair<uint32_t, ondrel::Device>> g_metal_devices;
std::mutex g_cuda_devices_lock;
std::vector<std::pair<uint32_t, ondrel::Device>> g_cuda_devices;

// Case-sensitive substring search. An empty token would match every text, so the lists must not
// contain one.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> tokens) {
  for (std::string_view t : tokens)
    if (text.find(t) != std::string_view::npos) return true;
  return false;
}

bool is_alnum_ascii(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether `text`, split at every character that is not an ASCII letter or
// digit, has a piece exactly equal to `word`.
bool has_word(std::string_view text, std::string_view word) {
  // Each pass skips separators, then takes the piece [i, j). "F32->I32" gives "F32" and "I32", so
  // the word "I32" is found; "I320" is a single piece and does not match it. After trailing
  // separators the piece is empty, and the j > i test rejects it.
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_alnum_ascii(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && is_alnum_ascii(text[j])) ++j;
    if (j > i && text.substr(i, j - i) == word) return true;
    i = j;
  }
  return false;
}

// name_mps_int_refusal() has one branch per type listed here; a type added only to this list would
// never be named in a refusal.
constexpr ondrel::DType kMpsUnsupportedIntDtypes[] = {ondrel::DType::I16, ondrel::DType::I32};

}  // namespace

std::span<const ondrel::DType> mps_unsupported_int_dtypes() { return kMpsUnsupportedIntDtypes; }

std::vector<std::string> mps_unsupported_int_dtype_names() {
  std::vector<std::string> out;
  // A type without a torch dtype is left out, so positions in the result need not line up with the
  // engine list.
  for (ondrel::DType t : kMpsUnsupportedIntDtypes)
    if (auto d = dtype::TorchDType::from_storage(t)) out.emplace_back(d->name());
  return out;
}

// The read-back lists are read off the operator rows, in byte order of the keys.
std::span<const std::string_view> host_readback_ops() {
  // Built on the first call and kept for the life of the process, so the returned span stays
  // valid. The elements are views and rely on the table's keys staying in place.
  static const std::vector<std::string_view> keys =
      aten::row_keys_where([](const aten::OpRow& r) { return r.readback == aten::HostReadback::Refused; });
  return keys;
}

std::span<const ReadbackNote> host_readback_notes() {
  static const std::vector<ReadbackNote> notes = [] {
    std::vector<ReadbackNote> out;
    // Selected by the dtype note alone, whatever the row's readback value is. The keys come from
    // the table itself, so op_row(k) is dereferenced without a null test.
    for (std::string_view k : aten::row_keys_where([](const aten::OpRow& r) { return !r.readback_dtypes.empty(); }))
      out.push_back({k, aten::op_row(k)->readback_dtypes});
    return out;
  }();
  return notes;
}

std::span<const std::string_view> readback_but_allowed() {
  // A row has a single readback value, so a key listed here is never in host_readback_ops() and
  // passes the gate.
  static const std::vector<std::string_view> keys =
      aten::row_keys_where([](const aten::OpRow& r) { return r.readback == aten::HostReadback::Allowed; });
  return keys;
}
std::span<const std::string_view> cuda_refusal_reasons() { return kCudaRefusalReasons; }

// The first match wins, so the order of the tests is part of the result. A text holding both
// "compute capability" and CUDA_ERROR_INVALID_DEVICE is "wrong_arch", because the capability
// wording is tested before the error tokens.
std::string_view classify_cuda_refusal(std::string_view text) {
  if (contains_any(text, {"has not been built with cuda support"})) return "not_built";
  if (contains_any(text, {"compute capability"})) return "wrong_arch";
  if (contains_any(text, {"CUDA_ERROR_NOT_INITIALIZED", "CUDA_ERROR_STUB_LIBRARY", "CUDA_ERROR_SYSTEM_DRIVER_MISMATCH",
                          "CUDA_ERROR_SYSTEM_NOT_READY", "CUDA_ERROR_COMPAT_NOT_SUPPORTED_ON_DEVICE"}))
    return "no_driver";
  if (contains_any(text, {"CUDA_ERROR_NO_DEVICE", "CUDA_ERROR_INVALID_DEVICE", "CUDA_ERROR_DEVICE_UNAVAILABLE",
                          "CUDA_ERROR_DEVICE_NOT_LICENSED"}))
    return "no_device";
  if (contains_any(text, {"CUDA_ERROR_NO_BINARY_FOR_GPU", "CUDA_ERROR_INVALID_PTX", "CUDA_ERROR_UNSUPPORTED_PTX_VERSION"}))
    return "wrong_arch";
  return "unclassified";
}

std::string_view cuda_refusal_hint(std::string_view reason) {
  for (const Hint& h : kCudaHints)
    if (h.reason == reason) return h.text;
  // An unknown reason gets the last entry, so a refusal message always has a hint.
  return kCudaHints[std::size(kCudaHints) - 1].text;
}

void host_readback_gate(std::string_view key, std::string_view device, std::string_view article,
                        std::string_view lister, std::string_view document) {
  const aten::OpRow* row = aten::op_row(key);
  // A key without a row passes just like a row that is not refused; the gate acts only on an
  // explicit Refused.
  if (!row || row->readback != aten::HostReadback::Refused) return;
  // Stays empty when the row lists no dtypes, and the message then runs straight on to the count.
  std::string note;
  if (!row->readback_dtypes.empty())
    note = " On the CPU this op agrees with upstream element-wise for " + std::string(row->readback_dtypes) +
           "; no dtype of it computes on " + std::string(device) +
           ", so .cpu() is the whole answer rather than a dtype change.";
  std::string d(device);
  // The count is the size of host_readback_ops(), the same list the gate's condition selects, so
  // the number follows the table when rows change. The article is a parameter because the sentence
  // needs "a cuda" but "an mps".
  err::raise(err::not_implemented(
      std::string(key) + ": not implemented for the " + d +
      " device. This kernel reads the tensor back to host memory and computes there, so it would return a correct "
      "value that the GPU did not compute, under " + std::string(article) + " " + d +
      " label -- the shim refuses that rather than doing it silently. Move the tensor with .cpu() to ask for the CPU "
      "on purpose." + note + " " + std::to_string(host_readback_ops().size()) + " of the ops this build implements "
      "are refused on " + d + " for this reason; torch._C." + std::string(lister) + "() lists them (" +
      std::string(document) + ")."));
}

void cuda_host_readback_gate(std::string_view key) {
  try {
    host_readback_gate(key, "cuda", "a", "_shim_cuda_host_readback_ops", "docs/devices/CUDA.md");
  } catch (const PyError&) {
    // Counts the refusal and rethrows the same exception; a key that passes the gate leaves the
    // counter alone.
    g_cuda_readback_refusals.fetch_add(1, std::memory_order_relaxed);
    throw;
  }
}

void mps_host_readback_gate(std::string_view key) {
  host_readback_gate(key, "mps", "an", "_shim_mps_host_readback_ops", "docs/devices/MPS.md");
}

void note_cuda_dispatch(std::string_view key) {
  // The total is raised before the lock is taken, so a concurrent reader can briefly see it
  // disagree with the sum of the per-operator counts.
  g_cuda_dispatches.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(g_cuda_dispatched_lock);
  if (!g_cuda_dispatched_ops) g_cuda_dispatched_ops.emplace();
  // A new key starts at 0, so its first call leaves 1.
  ++(*g_cuda_dispatched_ops)[std::string(key)];
}

CudaCounters cuda_counters() {
  // Four separate loads: with calls in flight, the values may belong to slightly different
  // moments.
  return {g_cuda_resolves.load(std::memory_order_relaxed), g_cuda_refusals.load(std::memory_order_relaxed),
          g_cuda_dispatches.load(std::memory_order_relaxed), g_cuda_readback_refusals.load(std::memory_order_relaxed)};
}

std::map<std::string, uint64_t> cuda_dispatched_ops() {
  std::lock_guard<std::mutex> lock(g_cuda_dispatched_lock);
  // Copied while the lock is held, so the caller can walk the result without locking.
  return g_cuda_dispatched_ops ? *g_cuda_dispatched_ops : std::map<std::string, uint64_t>{};
}

EngineDevice PyDevice::resolve() const {
  // Without an index the ordinal is 0, so "mps" and "mps:0" share one list entry.
  const uint32_t ordinal = index && *index >= 0 && *index <= UINT32_MAX ? static_cast<uint32_t>(*index) : 0;
  if (type == "cpu") return EngineDevice{};
  if (type == "meta")
    err::raise(err::not_implemented(
        "torch._C shim: the meta device has no backend to resolve to -- a meta tensor holds shape and dtype and no "
        "storage, so this call site has to branch on PyDevice::is_meta() before resolving (docs/devices/META.md)"));
  if (type == "mps") {
    std::lock_guard<std::mutex> lock(g_metal_devices_lock);
    for (const auto& [o, dev] : g_metal_devices)
      if (o == ordinal) return EngineDevice{EngineDevice::Kind::Metal, ordinal, dev};
    // A failed open adds nothing to the list, so the next resolve of this ordinal tries again.
    ondrel::Result<ondrel::Device> opened = ondrel::Device::new_metal(ordinal);
    if (!opened.ok())
      err::raise(err::not_implemented("torch._C shim: the mps device is compiled in but did not open                  "
                                      "(metal device " + std::to_string(ordinal) + "): " + opened.error().message()));
    // The list takes its copy of the handle first; the return below moves the value out of
    // `opened`, so swapping the two would store a moved-from device.
    g_metal_devices.emplace_back(ordinal, opened.value());
    return EngineDevice{EngineDevice::Kind::Metal, ordinal, std::move(opened).value()};
  }
  if (type == "cuda") {
    std::lock_guard<std::mutex> lock(g_cuda_devices_lock);
    for (const auto& [o, dev] : g_cuda_devices) {
      if (o == ordinal) {
        g_cuda_resolves.fetch_add(1, std::memory_order_relaxed);
        return EngineDevice{EngineDevice::Kind::Cuda, o, dev};
      }
    }
    // With the list empty, each cuda resolve arrives here and g_cuda_resolves stays 0. No open is
    // attempted: the error is built in place for its text, which then goes through the same
    // classification as any other failure text.
    std::string text = ondrel::Error(ondrel::Error::CudaNotBuilt{}).message();
    std::string_view reason = classify_cuda_refusal(text);
    g_cuda_refusals.fetch_add(1, std::memory_order_relaxed);
    err::raise(err::not_implemented("cuda:" + std::to_string(ordinal) + " is not available -- reason: " +
                                    std::string(reason) + ". " + std::string(cuda_refusal_hint(reason)) +
                                    " The underlying error was: " + text));
  }
  err::raise(err::not_implemented("device not available in torch._C shim: " + type));
}

void metal_dtype_gate(const EngineDevice& device, ondrel::DType type) {
  // Both conditions are needed: float64 on the CPU passes, and so does any other dtype on Metal.
  if (device.is_metal() && type == ondrel::DType::F64)
    raise(PyExc_TypeError,
          "Cannot convert a MPS Tensor to float64 dtype as the MPS framework doesn't support float64. Please use "
          "float32 instead.");
}

PyError name_mps_int_refusal(std::string_view key, std::span<const ondrel::DType> types, PyError error,
                             std::string_view text) {
  // Operand types are tried in order and the first one the text names decides. With operands I32
  // and I16 and a text containing only "_i16", I32 is passed over and the message says int16. A
  // type that the text names but no operand has is not reported.
  for (ondrel::DType t : types) {
    std::string_view token, word, name;
    if (t == ondrel::DType::I16) {
      token = "_i16", word = "I16", name = "int16";
    } else if (t == ondrel::DType::I32) {
      token = "_i32", word = "I32", name = "int32";
    } else {
      continue;
    }
    // The lower-case token may sit anywhere, as in "cast_i16_f32", while the upper-case name has
    // to be a whole word, so "UI16" does not count as "I16".
    if (text.find(token) == std::string_view::npos && !has_word(text, word)) continue;
    std::string n(name);
    return err::not_implemented(
        std::string(key) + ": not implemented for " + n +
        " tensors on the mps device. ondrel's Metal backend in this build instantiates its kernels for float32, "
        "float16, bfloat16, uint8, uint32, int64 and int8 only, so an " + n +
        " tensor on mps is storage no Metal kernel can read -- not arithmetic, not reductions, and not even a cast off "
        "it. Move it with .cpu() to compute on the host with the dtype kept, or cast with .to(torch.int64) before "
        ".to(\"mps\") to keep the computation on the GPU with the dtype widened. The shim does not widen to int64 for "
        "you: the widening cast is itself one of the missing Metal kernels, so performing it would mean reading the "
        "tensor back to the host and returning a value the GPU did not compute under an mps label "
        "(docs/numerics/DTYPEDEV.md \u00a74.2).");
  }
  // Failures with another cause keep their own wording. The exception is returned, not raised, so
  // throwing it is up to the caller.
  return error;
}

}  // namespace torch_c::device
