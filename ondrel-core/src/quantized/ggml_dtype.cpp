/*
 * Answers size and name questions about a weight element type from one constant table. The
 * enumerator's numeric value is the row index, so rows must stand in enumerator order; from_name
 * scans the same rows and casts the index back.
 */
#include "ondrel/quantized/ggml_dtype.hpp"

namespace ondrel::quantized {
namespace {
struct Facts {
  std::string_view name;
  std::string_view debug;
  std::size_t block_size;
  std::size_t type_size;
};
// type_size is the bytes of one whole block: 64 q4_0 values take 64 / 32 * 18 = 36 bytes.
constexpr Facts kFacts[kGgmlDTypeCount] = {
    {"f32", "F32", 1, 4},       {"f16", "F16", 1, 2},       {"bf16", "BF16", 1, 2},     {"q4_0", "Q4_0", 32, 18},
    {"q4_1", "Q4_1", 32, 20},   {"q5_0", "Q5_0", 32, 22},   {"q5_1", "Q5_1", 32, 24},   {"q8_0", "Q8_0", 32, 34},
    {"q8_1", "Q8_1", 32, 36},   {"q2_k", "Q2K", 256, 84},   {"q3_k", "Q3K", 256, 110},  {"q4_k", "Q4K", 256, 144},
    {"q5_k", "Q5K", 256, 176},  {"q6_k", "Q6K", 256, 210},  {"q8_k", "Q8K", 256, 292},
};
const Facts& facts(GgmlDType t) { return kFacts[static_cast<std::size_t>(t)]; }
}  // namespace

std::size_t block_size(GgmlDType t) { return facts(t).block_size; }
std::size_t type_size(GgmlDType t) { return facts(t).type_size; }
std::string_view name(GgmlDType t) { return facts(t).name; }
std::string_view debug_name(GgmlDType t) { return facts(t).debug; }
// Matches the name column exactly, case included: "q4_0" is found, "Q4_0" gives nullopt.
std::optional<GgmlDType> from_name(std::string_view n) {
  for (std::size_t i = 0; i < kGgmlDTypeCount; ++i)
    if (kFacts[i].name == n) return static_cast<GgmlDType>(i);
  return std::nullopt;
}

}  // namespace ondrel::quantized
