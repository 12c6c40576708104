// Argument binders: every handler reads its arguments by schema position or,
// when the call has fewer positional arguments, by keyword name. Messages
// begin with the operator key. Also the small shape functions handlers share.
#pragma once
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "aten/dispatch/dtype_tags.hpp"
#include "objects/device.hpp"
#include "python/py.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {

// A bound number: no value, Int or Float.
using ScalarArg = std::variant<std::monostate, int64_t, double>;

// The argument at `pos`, else the keyword `name`; null when absent.
PyRef optional(PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name);
// As `optional`, but an absent argument raises the missing-argument TypeError.
PyRef required(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name);
// TypeError "{op}: missing required argument '{name}'".
PyError missing(std::string_view op, std::string_view name);

tensor::PyTensorBase tensor_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                                std::string_view name);
// tensor_arg's checks and errors, giving the tensor object itself (a handler
// that only reads it borrows its payload instead of copying it).
PyRef tensor_object_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                        std::string_view name);
// The representation kind of a tensor argument, with tensor_arg's checks and
// errors but without copying the payload.
tensor::ReprKind tensor_arg_kind(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                                 std::string_view name);
std::optional<tensor::PyTensorBase> optional_tensor_arg(std::string_view op, PyObject* args, PyObject* kwargs,
                                                        Py_ssize_t pos, std::string_view name);
// The receiver object of an in-place operator (position 0, "self").
PyRef tensor_receiver(std::string_view op, PyObject* args, PyObject* kwargs);
// The kind of number a Python scalar argument is, numpy's scalars included
// (a tensor counts by its dtype's category; numpy's bool is read as a float,
// as upstream reads it).
enum class ScalarKind { Bool, Int, Float, Complex };
ScalarKind scalar_kind(PyObject* o);
bool is_numpy_bool(PyObject* o);

// A number argument. A Python int from 2**63 to 2**64 is an unsigned 64-bit
// number, read here as its float value; scalar_meeting reads it against the
// tensor it meets.
ScalarArg scalar_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name);
// A Tensor overload's value slot read as one number (masked_fill.Tensor):
// a tensor of one or more dimensions there reaches upstream's
// kernel, whose refusal is a RuntimeError (scalar_arg's TypeError is the
// refusal of upstream's Python binding, for a number slot).
ScalarArg tensor_slot_number(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                             std::string_view name);
// The bits of a Python int from 2**63 to 2**64 (none for any other object);
// a wider or more negative int raises upstream's OverflowError.
std::optional<uint64_t> unsigned_int(PyObject* o);
// How a number meets a tensor: as an operand of the tensor's dtype (an
// integer converted to an integral dtype wraps) or converted with a range
// check (fill values, bounds, exponents).
enum class Meeting { Wraps, Checked };
// scalar_arg, with an unsigned 64-bit int read as upstream reads it against
// a tensor of dtype `meets`: its wrapped bits for an integral dtype (refused
// by a Checked meeting), its float value for a float or complex one, and
// upstream's promotion refusal for bool (the pair would promote to uint64).
ScalarArg scalar_meeting(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                         std::string_view name, Tag meets, Meeting how = Meeting::Wraps);
// Position 2, "alpha", as scalar_arg reads it (an int exactly); the int 1
// when absent.
ScalarArg alpha_arg(std::string_view op, PyObject* args, PyObject* kwargs);
std::optional<int64_t> int_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                               std::string_view name);
std::optional<int64_t> dim_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                               std::string_view name);
std::optional<bool> bool_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                             std::string_view name);
std::optional<Tag> dtype_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                             std::string_view name);
double float_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name,
                 double default_value);
std::vector<int64_t> shape_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                               std::string_view name);
// Position 1, "dim".
std::optional<std::vector<int64_t>> optional_shape(std::string_view op, PyObject* args, PyObject* kwargs);
std::pair<int64_t, int64_t> pair_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                                     std::string_view name);
device::PyDevice device_arg_or_label(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                                     std::string_view name, const device::PyDevice& default_device);
// The default generator (none) or the stream of a torch.Generator().
std::optional<uint64_t> generator_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos);

// ---- argument refusals ----
struct Slot {
  Py_ssize_t pos;
  std::string_view name;
};
void reject_unsupported(std::string_view op, PyObject* args, PyObject* kwargs, std::initializer_list<Slot> slots);
void reject_layout(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos);
void reject_memory_format(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos);
bool is_strided_layout(PyObject* layout);

// The bound arguments of `_to_copy`: the input, the target dtype (the
// input's when absent) and the target device (the input's when absent).
// layout, pin_memory and memory_format other than the defaults are refused.
struct ToCopyArgs {
  tensor::PyTensorBase self;
  Tag tag;
  device::PyDevice target;
};
ToCopyArgs to_copy_args(std::string_view op, PyObject* args, PyObject* kwargs);

// ---- shape functions ----
std::size_t normalise_dim(std::string_view op, int64_t dim, std::size_t rank);
std::size_t normalise_index(std::string_view op, int64_t index, std::size_t size);
std::vector<std::size_t> resolve_shape(std::string_view op, const std::vector<int64_t>& sizes, std::size_t elem_count);
// The same over sizes the caller holds in a buffer of its own.
std::vector<std::size_t> resolve_shape_span(std::string_view op, std::span<const int64_t> sizes, std::size_t elem_count);
// The sizes expand gives `input` (of dtype `dtype`, named in its refusals).
std::vector<std::size_t> expand_target(std::string_view op, const std::vector<std::size_t>& input,
                                       const std::vector<int64_t>& requested, Tag dtype);
std::vector<std::size_t> broadcast_shape(std::string_view op, const std::vector<std::size_t>& a,
                                         const std::vector<std::size_t>& b);
// "[0, 1]".
std::string python_list(const std::vector<int64_t>& values);

// |v| as an unsigned number: defined for the most negative int64 too.
inline uint64_t magnitude(int64_t v) { return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

}  // namespace torch_c::aten
