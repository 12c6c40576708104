// Upstream's refusal of a value written into a tensor whose shape it does not
// broadcast to, shared by the engine-error conversion and the meta kernels.
#pragma once
#include <cstddef>
#include <optional>
#include <vector>

#include "python/err.hpp"

namespace torch_c::err {

// The refusal of a value of shape `in` written into a tensor of shape `out`
// (it must broadcast to exactly `out`); none when it does.
std::optional<PyError> broadcast_into_refusal(const std::vector<std::size_t>& out, const std::vector<std::size_t>& in);

}  // namespace torch_c::err
