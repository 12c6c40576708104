// Tiled products of Q4_0 / Q8_0 weight rows with BlockQ8_0 activation rows:
// a few weight rows unpacked once are run against many activation rows while
// both sit in cache. Every output is the same value dot_q4_0_q8_0 /
// dot_q8_0_q8_0 gives for its pair of rows: the same exact integer lane sums
// per block, and the same float steps in block order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ondrel/quantized/blocks.hpp"

namespace ondrel::quantized::simd {

// Whether the tiled form runs on this processor (the vector forms enabled,
// x86 with AVX2 and F16C).
bool tiles_enabled();
// false: the AVX2 tiles even where the wide ones or the narrow ones in
// 512-bit registers run; true: back to the processor check (set before a
// panel is sized).
void set_wide_tiles_for_testing(bool on);

// Activation rows per block of the products dealt to the threads: 256 for
// the wide tiles (each block unpacks its weight rows once), 128 for the
// narrow ones.
std::size_t tile_rows();

// Activation rows rearranged for the tiles, in pairs of rows (a last odd
// row paired with itself). Where the processor takes the wide tiles: per row
// and block its 32 codes in lane order and its scale as a float, and per
// pair and block both rows' codes plus 128 as unsigned bytes (the first 16
// of both rows, then the last 16 of both) and both scales. Where it takes
// the narrow tiles in 512-bit registers (lanes): per pair and block the
// codes lane by lane (below). Elsewhere (narrow): per pair and block the
// first 16 codes of both rows, then the last 16 of both (each run in lane
// order), and both scales.
struct TilePanel {
  std::size_t rows = 0, blocks = 0;
  std::vector<int8_t> codes;
  std::vector<float> scales;
  struct Wide {
    std::vector<uint8_t> codes;  // pairs x blocks x 64
    std::vector<float> scales;   // pairs x blocks x 2
  } wide;
  struct Narrow {
    std::vector<int8_t> codes;  // pairs x blocks x 64
    std::vector<float> scales;  // pairs x blocks x 2
  } narrow;
  // Per pair and block, for lane k and half h (codes 16h .. 16h + 15), the
  // lane's four codes of that half (lane order) of row a, then of row b, at
  // byte 16k + 8h; -8 x each row's lane sum (lane k: row a's, then row
  // b's); both scales.
  struct Lanes {
    std::vector<int8_t> codes;  // pairs x blocks x 64
    std::vector<int32_t> sums;  // pairs x blocks x 8
    std::vector<float> scales;  // pairs x blocks x 2
  } lanes;
};

// Sizes the panel for m rows of nb blocks.
void tile_panel_size(std::size_t m, std::size_t nb, TilePanel& panel);
// Fills rows [r0, r1) of the panel (r0 even, r1 even or the last row);
// false when a code is -128 (the tiles need every activation code within
// +-127; such products take the plain dot products).
bool tile_panel_rows(const BlockQ8_0* act, std::size_t r0, std::size_t r1, TilePanel& panel);

// dst[r * ldd + j] for every panel row r in [r0, r1) and weight row j in
// [j0, j1) (r0 even, r1 even or the panel's last row); w holds the weight
// rows, nb blocks each.
void tile_product(const BlockQ8_0* w, const TilePanel& panel, std::size_t r0, std::size_t r1, std::size_t j0,
                  std::size_t j1, float* dst, std::size_t ldd);
void tile_product(const BlockQ4_0* w, const TilePanel& panel, std::size_t r0, std::size_t r1, std::size_t j0,
                  std::size_t j1, float* dst, std::size_t ldd);

}  // namespace ondrel::quantized::simd
