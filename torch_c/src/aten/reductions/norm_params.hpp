// What the normalisation layers (layer, group and RMS) share: which dtype
// their statistics take beside the weight and bias, the mixed-dtype refusal,
// and the row pieces of their handlers (layer_norm.cpp).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aten/dispatch/dtype_tags.hpp"
#include "python/py.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten::red {

// The dtype of the statistics beside the weight and bias when their dtypes
// are mixed, nullopt when not. The first of them given decides: if its
// dtype is the input's, they are not mixed; else every one given must be
// float32 and the input half or bfloat16, and the statistics are float32.
std::optional<Tag> mixed_parameter_dtype(Tag input, const std::optional<tensor::PyTensorBase>& w,
                                         const std::optional<tensor::PyTensorBase>& b);
// The dtype of the statistics when the dtypes are not mixed (checked after
// the shapes): the input's, which must be one `kernel` computes, and each
// of the weight and bias given must be of it.
Tag unmixed_parameter_dtype(Tag input, const std::optional<tensor::PyTensorBase>& w,
                            const std::optional<tensor::PyTensorBase>& b, const char* kernel);

// The extent of dims[from, to).
std::size_t norm_extent_product(const std::vector<std::size_t>& dims, std::size_t from, std::size_t to);
// A parameter as a contiguous CPU tensor of the compute type `like`.
ondrel::Tensor norm_parameter_in(std::string_view op, const std::optional<tensor::PyTensorBase>& p,
                                 ondrel::DType like);

// Results of the row kernels: output, mean, rstd (compute type, CPU).
struct NormRows {
  ondrel::Tensor y, mean, rstd;
};
// The rows × d rows of `x` (a CPU tensor of the compute type) normalised;
// `storage` is the input's own dtype. Group normalisation passes `groups`
// (rows per sample) and `span` (elements per channel) with per-channel w
// and b; layer normalisation 0 and 0.
NormRows normalise_norm_rows(std::string_view op, const ondrel::Tensor& x, std::size_t rows, std::size_t d,
                             double eps, const std::optional<ondrel::Tensor>& w,
                             const std::optional<ondrel::Tensor>& b, ondrel::DType storage, std::size_t groups = 0,
                             std::size_t span = 0);

// The result on the input's device in `storage`, shaped `shape`.
ondrel::Tensor norm_result_on(std::string_view op, const ondrel::Tensor& t, ondrel::DType storage,
                              const std::vector<std::size_t>& shape, const ondrel::Device& device);
// The (output, mean, rstd) tuple of the promoted results.
PyRef norm_triple(PyRef a, PyRef b, PyRef c);
// The (output, mean, rstd) of an input with no rows: zeros of `dims` in
// `storage` finished as `own`, and of `stats` in `pstorage` as `param`.
PyRef norm_empty_triple(std::string_view op, const std::vector<std::size_t>& dims, ondrel::DType storage, Tag own,
                        const std::vector<std::size_t>& stats, ondrel::DType pstorage, Tag param,
                        const ondrel::Device& device);
// Zeros of `shape` in `storage` on `device`.
ondrel::Tensor norm_zeros(std::string_view op, const std::vector<std::size_t>& shape, ondrel::DType storage,
                          const ondrel::Device& device);

}  // namespace torch_c::aten::red
