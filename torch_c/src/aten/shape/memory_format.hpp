// The memory_format argument of the copy operators.
#pragma once
#include <Python.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "ondrel/tensor.hpp"

namespace torch_c::aten {

// A memory_format argument (absent or None: preserve); any other format is
// refused with reject_memory_format's NotImplementedError.
enum class MemoryFormat { Preserve, Contiguous, ChannelsLast, ChannelsLast3d };
MemoryFormat memory_format_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos);
// Whether the memory-format argument names preserve_format (absent or None: false).
bool preserve_format_named(PyObject* args, PyObject* kwargs, Py_ssize_t pos);

// The rank a channels-last format needs (4 or 5), refused for any other rank.
void require_channels_last_rank(MemoryFormat f, std::size_t rank);

// A copy over new storage in the memory format asked for (preserve: upstream's
// layout for a copy that keeps the input's format).
ondrel::Tensor format_copy(std::string_view op, const ondrel::Tensor& t, MemoryFormat f);

// `t` converted to the engine type `storage` over new storage, laid out in
// the memory format asked for (preserve: a dense input keeps its strides, any
// other is packed densely in its own stride order).
ondrel::Tensor converted_copy(std::string_view op, const ondrel::Tensor& t, ondrel::DType storage, MemoryFormat f);

// The strides a preserved-format copy of `t` gets (for a result that holds
// no values, such as a meta one).
std::vector<std::size_t> preserved_meta_strides(const ondrel::Tensor& t);

// A copy of `t` over new storage with the given strides, which must lay its
// elements out densely (a permutation of a row-major order); `t` itself when
// it has them already or is not a CPU tensor.
ondrel::Tensor with_strides(std::string_view op, ondrel::Tensor t, const std::vector<uint64_t>& wanted);

// A CPU result of `input`'s shape laid out as a preserved-format copy of
// `input` would be (upstream's empty_like layout): the same values, copied
// only when the layouts differ. Results on other devices stay as they are.
ondrel::Tensor in_input_layout(std::string_view op, ondrel::Tensor result, const ondrel::Tensor& input);

// A 4-D tensor whose strides look channels-last (upstream's suggested memory format).
bool suggests_channels_last(const ondrel::Tensor& t);

// A 4-D CPU result in channels-last layout when `input` (or `also`, when
// given) is a 4-D tensor whose strides look channels-last (upstream's
// suggested memory format); otherwise the result as it is.
ondrel::Tensor keep_channels_last(std::string_view op, ondrel::Tensor result, const ondrel::Tensor& input,
                                  const ondrel::Tensor* also = nullptr);

// A 3-D CPU result of a one-dimensional convolution laid out channels-last
// ((N, C, L) with the channels innermost) when its row-major input or its
// weight, each seen as the (N, C, 1, L) tensor it unsqueezes to, looks
// channels-last; otherwise the result as it is.
ondrel::Tensor keep_channels_last_1d(std::string_view op, ondrel::Tensor result, const ondrel::Tensor& input,
                                     const ondrel::Tensor& weight);

// keep_channels_last, and for 5-D results channels_last_3d when `input` is a
// 5-D tensor whose strides look so.
ondrel::Tensor keep_memory_format(std::string_view op, ondrel::Tensor result, const ondrel::Tensor& input);

// An element-wise result over storage of its own: when an identity shortcut
// handed back the input's storage, a copy in the input's layout.
inline ondrel::Tensor own_storage(std::string_view op, ondrel::Tensor result, const ondrel::Tensor& input) {
  return result.same_storage(input) ? format_copy(op, result, MemoryFormat::Preserve) : result;
}

// `result`, or where an identity shortcut handed back the input's storage (an
// integral input's own rounding or first power, an unsigned one's own
// absolute value) a copy laid out as the element-wise kernel it stands for
// lays its result out: a dimension of size 1 does not order it, as it does a
// preserved layout.
ondrel::Tensor own_elementwise(std::string_view op, ondrel::Tensor result, const ondrel::Tensor& input);

}  // namespace torch_c::aten
