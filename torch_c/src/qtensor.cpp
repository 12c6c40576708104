/*
 * Answers a block format's name, bytes per block and values per block from one constant table.
 */
#include "qtensor.hpp"

namespace torch_c::quant {
namespace {
struct Facts {
  std::string_view name;
  std::size_t type_size;
  std::size_t block_size;
};
// Rows must stay in GgmlDType's order, because the enum value is the index and is not
// range-checked. A q4_0 block packs 32 values into 18 bytes, so 64 values take 36 bytes.
constexpr Facts kFacts[] = {
    {"f32", 4, 1},      {"f16", 2, 1},      {"bf16", 2, 1},     {"q4_0", 18, 32},   {"q4_1", 20, 32},
    {"q5_0", 22, 32},   {"q5_1", 24, 32},   {"q8_0", 34, 32},   {"q8_1", 36, 32},   {"q2_k", 84, 256},
    {"q3_k", 110, 256}, {"q4_k", 144, 256}, {"q5_k", 176, 256}, {"q6_k", 210, 256}, {"q8_k", 292, 256},
};
}  // namespace

std::string_view ggml_name(GgmlDType t) { return kFacts[static_cast<int>(t)].name; }
std::size_t ggml_type_size(GgmlDType t) { return kFacts[static_cast<int>(t)].type_size; }
std::size_t ggml_block_size(GgmlDType t) { return kFacts[static_cast<int>(t)].block_size; }

}  // namespace torch_c::quant
