// The result-dtype rule of the powers.
#pragma once
#include <string_view>

#include "aten/dispatch/dtype_tags.hpp"

namespace torch_c::aten {

// The dtype of a power whose tensor side has `dtype`; a float scalar on the
// other side lifts a non-floating dtype to the default float dtype. Bool is
// refused with NotImplementedError.
Tag pow_result_tag(std::string_view op, Tag dtype, bool float_other);

}  // namespace torch_c::aten
