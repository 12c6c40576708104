// The fifteen GGML formats and their constant tables.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ondrel::quantized {

enum class GgmlDType : uint8_t { F32, F16, BF16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q8_1, Q2K, Q3K, Q4K, Q5K, Q6K, Q8K };
inline constexpr std::size_t kGgmlDTypeCount = 15;

// Values per block (B) and bytes per block (S).
std::size_t block_size(GgmlDType t);
std::size_t type_size(GgmlDType t);
// "q4_k", the name the Python surface uses.
std::string_view name(GgmlDType t);
// "Q4K", the variant name.
std::string_view debug_name(GgmlDType t);
// The format of an exact lower-case name.
std::optional<GgmlDType> from_name(std::string_view name);

}  // namespace ondrel::quantized
