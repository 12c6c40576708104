/*
 * Thin wrappers that send Objective-C messages to Metal devices, buffers, libraries, pipelines and
 * residency sets. Creation calls turn a null result into an error value, and objects they obtain
 * are held in Retained. Residency sets are the exception: failing to get one yields an empty set
 * whose operations do nothing.
 */
#include "ondrel_metal/metal/objects.hpp"

#include "platform/metal/metal.hpp"

namespace ondrel_metal {

using platform::objc::as_object;
using platform::objc::as_pointer;
using platform::objc::as_string;
using platform::objc::as_u64;
using platform::objc::send;

std::string error_text(Object* nserror) { return as_string(send(nserror, "localizedDescription")); }

uint64_t Buffer::length() const { return as_u64(send(raw(), "length")); }
// Metal returns null here for buffers in private storage, which the CPU cannot address.
void* Buffer::contents() const { return const_cast<void*>(as_pointer(send(raw(), "contents"))); }

// Holds the system default device alone, or nothing when there is none.
std::vector<Device> Device::all() {
  std::vector<Device> out;
  if (Object* d = platform::metal::MTLCreateSystemDefaultDevice()) out.emplace_back(Retained::adopt(d));
  return out;
}

KResult<Retained> Device::new_command_queue() const {
  Object* q = as_object(send(raw(), "newCommandQueue"));
  if (q == nullptr) return MetalKernelError::resource_creation("CommandQueue");
  return Retained::adopt(q);
}

KResult<Buffer> Device::new_buffer(uint64_t length, uint64_t options) const {
  Object* b = as_object(send(raw(), "newBufferWithLength:options:", length, options));
  if (b == nullptr) return MetalKernelError::resource_creation("Buffer");
  return Buffer(Retained::adopt(b));
}

KResult<Buffer> Device::new_buffer_with_data(const void* data, uint64_t length, uint64_t options) const {
  // Checked first, so null is refused even for a length of 0.
  if (data == nullptr) return MetalKernelError::invalid_input("Null pointer");
  Object* b = as_object(send(raw(), "newBufferWithBytes:length:options:", data, length, options));
  if (b == nullptr) return MetalKernelError::resource_creation("Buffer");
  return Buffer(Retained::adopt(b));
}

std::string Device::architecture_name() const {
  Object* arch = as_object(send(raw(), "architecture"));
  // The fallback "unknown" ends in n, so device_class_of puts it in class 4.
  if (arch == nullptr) return "unknown";
  return as_string(send(arch, "name"));
}

// Classifies by the last letter alone: "applegpu_g13g" gives 1 and "applegpu_g14s" gives 2. The
// empty case comes first because back() on an empty string is undefined.
uint32_t device_class_of(const std::string& name) {
  if (name.empty()) return 4;
  // A multi-byte last character ends in a continuation byte: class 4.
  switch (name.back()) {
    case 'p': return 0;
    case 'g': return 1;
    case 's': return 2;
    case 'd': return 3;
    default: return 4;
  }
}

uint32_t Device::device_type() const { return device_class_of(architecture_name()); }
uint64_t Device::registry_id() const { return as_u64(send(raw(), "registryID")); }
uint64_t Device::recommended_max_working_set_size() const {
  return as_u64(send(raw(), "recommendedMaxWorkingSetSize"));
}
uint64_t Device::current_allocated_size() const { return as_u64(send(raw(), "currentAllocatedSize")); }

KResult<Retained> Device::new_library_with_source(const std::string& text, Object* options) const {
  Object* err = nullptr;
  // The address of err is passed so that Metal can store an error object there.
  Object* lib = as_object(send(raw(), "newLibraryWithSource:options:error:", text, options,
                               static_cast<const void*>(&err)));
  // Takes ownership on both paths, and keeps err alive while error_text reads it.
  Retained owned_err = Retained::adopt(err);
  // Success is judged by the library, not by err, since Metal can report warnings along with a
  // usable library.
  if (lib == nullptr) return MetalKernelError::library_load(error_text(err));
  return Retained::adopt(lib);
}

KResult<Retained> Device::new_compute_pipeline_state_with_function(Object* function) const {
  Object* err = nullptr;
  Object* p = as_object(send(raw(), "newComputePipelineStateWithFunction:error:", function,
                             static_cast<const void*>(&err)));
  Retained owned_err = Retained::adopt(err);
  // As with libraries, the returned object decides the outcome and err only supplies the message.
  if (p == nullptr) return MetalKernelError::pipeline_creation(error_text(err));
  return Retained::adopt(p);
}

// Returns an empty set if the descriptor or the set itself cannot be created. Callers need no
// error path, because insert and remove test present().
ResidencySet ResidencySet::create(const Device& device) {
  ResidencySet s;
  Retained desc = Retained::adopt(platform::objc::new_object("MTLResidencySetDescriptor"));
  if (!desc) return s;
  Object* err = nullptr;
  Object* set = as_object(send(device.raw(), "newResidencySetWithDescriptor:error:", desc.get(),
                               static_cast<const void*>(&err)));
  Retained owned_err = Retained::adopt(err);
  if (set == nullptr) return s;
  s.obj_ = Retained::adopt(set);
  send(set, "requestResidency");
  return s;
}

// Metal applies additions and removals only at commit, so each change is committed at once.
void ResidencySet::insert(const Buffer& b) const {
  if (!present()) return;
  send(raw(), "addAllocation:", b.raw());
  send(raw(), "commit");
}

// Needs its own commit as well; until then the allocation stays in the set.
void ResidencySet::remove(const Buffer& b) const {
  if (!present()) return;
  send(raw(), "removeAllocation:", b.raw());
  send(raw(), "commit");
}

}  // namespace ondrel_metal
