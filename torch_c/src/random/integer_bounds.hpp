// Integer bounds of randint made to fit a floating dtype: what converting
// an int64 to the dtype and back gives, computed in integers.
#pragma once
#include <cstdint>

namespace torch_c::rng {

// Integer bounds moved to where a floating dtype of `digits` significant
// bits (and largest finite value `max`, 0 for none) can hold them.
int64_t update_from(int64_t from, double max, int digits);
int64_t update_to(int64_t to, double max, int digits);

}  // namespace torch_c::rng
