// The seventeen embedded shader sources, by Source index.
#include <cstddef>

#include "ondrel_metal/kernel.hpp"

// The explicit extern gives the names external linkage, which const objects at namespace scope
// lack by default. The array has no bound here, so sizeof cannot measure it and each text needs
// its own length symbol: fill yields ondrel_msl_fill and ondrel_msl_fill_length.
#define ONDREL_MSL_TEXT(stem)              \
  extern const char ondrel_msl_##stem[];   \
  extern const std::size_t ondrel_msl_##stem##_length;
// The order of these lines is free, but a new stem also needs an entry at the same position in
// each of the four tables below.
ONDREL_MSL_TEXT(affine)
ONDREL_MSL_TEXT(binary)
ONDREL_MSL_TEXT(cast)
ONDREL_MSL_TEXT(convolution)
ONDREL_MSL_TEXT(fill)
ONDREL_MSL_TEXT(matmul)
ONDREL_MSL_TEXT(matmul_vector)
ONDREL_MSL_TEXT(indexing)
ONDREL_MSL_TEXT(sort)
ONDREL_MSL_TEXT(quantized)
ONDREL_MSL_TEXT(random)
ONDREL_MSL_TEXT(reduce)
ONDREL_MSL_TEXT(argsort)
ONDREL_MSL_TEXT(ternary)
ONDREL_MSL_TEXT(unary)
ONDREL_MSL_TEXT(attention)
ONDREL_MSL_TEXT(softmax)
#undef ONDREL_MSL_TEXT

namespace ondrel_metal {

namespace {
// Position is the Source value: matmul sits at index 5 here and must do so in the other tables
// too. Too many entries fail to compile, while too few leave null pointers at the end.
const char* const kTexts[kSourceCount] = {
    ondrel_msl_affine, ondrel_msl_binary, ondrel_msl_cast, ondrel_msl_convolution,
    ondrel_msl_fill, ondrel_msl_matmul, ondrel_msl_matmul_vector, ondrel_msl_indexing,
    ondrel_msl_sort, ondrel_msl_quantized, ondrel_msl_random, ondrel_msl_reduce,
    ondrel_msl_argsort, ondrel_msl_ternary, ondrel_msl_unary, ondrel_msl_attention, ondrel_msl_softmax,
};
// Holds addresses rather than values because an address is a link-time constant, so the table is
// ready before any dynamic initialisation runs.
const std::size_t* const kLengthRefs[kSourceCount] = {
    &ondrel_msl_affine_length, &ondrel_msl_binary_length, &ondrel_msl_cast_length,
    &ondrel_msl_convolution_length, &ondrel_msl_fill_length, &ondrel_msl_matmul_length,
    &ondrel_msl_matmul_vector_length, &ondrel_msl_indexing_length, &ondrel_msl_sort_length,
    &ondrel_msl_quantized_length, &ondrel_msl_random_length, &ondrel_msl_reduce_length,
    &ondrel_msl_argsort_length, &ondrel_msl_ternary_length, &ondrel_msl_unary_length,
    &ondrel_msl_attention_length, &ondrel_msl_softmax_length,
};
}  // namespace

// The same start addresses as kTexts, in the same order, held as integers.
const uint64_t kSourceStarts[kSourceCount] = {
    reinterpret_cast<uint64_t>(ondrel_msl_affine), reinterpret_cast<uint64_t>(ondrel_msl_binary),
    reinterpret_cast<uint64_t>(ondrel_msl_cast), reinterpret_cast<uint64_t>(ondrel_msl_convolution),
    reinterpret_cast<uint64_t>(ondrel_msl_fill), reinterpret_cast<uint64_t>(ondrel_msl_matmul),
    reinterpret_cast<uint64_t>(ondrel_msl_matmul_vector), reinterpret_cast<uint64_t>(ondrel_msl_indexing),
    reinterpret_cast<uint64_t>(ondrel_msl_sort), reinterpret_cast<uint64_t>(ondrel_msl_quantized),
    reinterpret_cast<uint64_t>(ondrel_msl_random), reinterpret_cast<uint64_t>(ondrel_msl_reduce),
    reinterpret_cast<uint64_t>(ondrel_msl_argsort), reinterpret_cast<uint64_t>(ondrel_msl_ternary),
    reinterpret_cast<uint64_t>(ondrel_msl_unary), reinterpret_cast<uint64_t>(ondrel_msl_attention),
    reinterpret_cast<uint64_t>(ondrel_msl_softmax),
};
// Narrowed to 32 bits, so an entry equals the real length only while its text is shorter than 4
// GiB.
const uint32_t kSourceLengths[kSourceCount] = {
    static_cast<uint32_t>(ondrel_msl_affine_length), static_cast<uint32_t>(ondrel_msl_binary_length),
    static_cast<uint32_t>(ondrel_msl_cast_length), static_cast<uint32_t>(ondrel_msl_convolution_length),
    static_cast<uint32_t>(ondrel_msl_fill_length), static_cast<uint32_t>(ondrel_msl_matmul_length),
    static_cast<uint32_t>(ondrel_msl_matmul_vector_length), static_cast<uint32_t>(ondrel_msl_indexing_length),
    static_cast<uint32_t>(ondrel_msl_sort_length), static_cast<uint32_t>(ondrel_msl_quantized_length),
    static_cast<uint32_t>(ondrel_msl_random_length), static_cast<uint32_t>(ondrel_msl_reduce_length),
    static_cast<uint32_t>(ondrel_msl_argsort_length), static_cast<uint32_t>(ondrel_msl_ternary_length),
    static_cast<uint32_t>(ondrel_msl_unary_length), static_cast<uint32_t>(ondrel_msl_attention_length),
    static_cast<uint32_t>(ondrel_msl_softmax_length),
};

// The view points straight at the embedded bytes, so nothing is copied and it stays valid for the
// whole run.
std::string_view source_text(Source s) {
  // No range check follows, so s must be below kSourceCount.
  auto i = static_cast<std::size_t>(s);
  // Passing the length avoids a scan for a terminator.
  return std::string_view(kTexts[i], *kLengthRefs[i]);
}

}  // namespace ondrel_metal
