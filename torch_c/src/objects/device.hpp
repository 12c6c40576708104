// The device value of the module and the Python class `device`: a device type
// text from the fixed list of device types and an optional index, parsed from
// device strings ("cuda:1") with upstream's messages.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "python/py.hpp"

namespace torch_c::device {

struct EngineDevice;

// The 20 device type names, in the order the parser's refusal lists them.
extern const std::string_view kDeviceTypes[20];

struct PyDevice {
  std::string type;
  std::optional<int64_t> index;

  static PyDevice cpu() { return {"cpu", std::nullopt}; }
  static PyDevice meta() { return {"meta", std::nullopt}; }

  // Parses `text` and combines it with an explicit index (RuntimeError on a
  // bad string, a doubled index or a negative explicit index).
  static PyDevice checked(std::string_view text, std::optional<int64_t> explicit_index);
  // A device argument: a `device`, a device string; bools, ints and anything
  // else are refused with upstream's (or, for ints, this module's) message.
  static PyDevice coerce(PyObject* o);
  // Argument conversion of module functions declaring a device parameter:
  // only `device` instances are accepted.
  static PyDevice extract(PyObject* o, const char* argname);

  bool is_meta() const { return type == "meta"; }
  // "cpu", "cuda:1".
  std::string str() const;
  // "device(type='cpu')", "device(type='cuda', index=1)".
  std::string repr() const;
  int64_t hash() const;
  bool operator==(const PyDevice&) const = default;

  // A new Python `device` object holding this value.
  PyRef to_python() const;

  // The engine device this device computes on (or a Python exception for the
  // devices this build refuses). Defined with the device gates.
  EngineDevice resolve() const;
};

// Splits and validates a device string: the type and the optional index.
std::pair<std::string, std::optional<int64_t>> parse_device_string(std::string_view text);

// A RuntimeError carrying `text`.
PyError runtime_err(std::string text);

// Whether `o` is a `device` object.
bool is_device(PyObject* o);

// Adds the class `device` and the device functions to the module.
void register_module(PyObject* module);
// Adds the device layer's tables, rule, probe and counter functions.
void register_functions(PyObject* module);

}  // namespace torch_c::device
