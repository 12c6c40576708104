// Parameter records of the engine's convolutions, one group each: the sizes
// of one group and the padding, stride, dilation (and output padding) shared
// by every spatial axis. ParamsConv2D lives in shape.hpp.
#pragma once
#include <cstddef>
#include <optional>

#include "ondrel/shape.hpp"

namespace ondrel {

struct ParamsConv1D {
  std::size_t b_size = 0;
  std::size_t l_in = 0;
  std::size_t c_out = 0;
  std::size_t c_in = 0;
  std::size_t k_size = 0;
  std::size_t padding = 0;
  std::size_t stride = 1;
  std::size_t dilation = 1;
  std::optional<int> algorithm;  // passed through, not read

  std::size_t l_out() const { return (l_in + 2 * padding - dilation * (k_size - 1) - 1) / stride + 1; }
};

struct ParamsConvTranspose1D {
  std::size_t b_size = 0;
  std::size_t l_in = 0;
  std::size_t c_out = 0;
  std::size_t c_in = 0;
  std::size_t k_size = 0;
  std::size_t padding = 0;
  std::size_t output_padding = 0;
  std::size_t stride = 1;
  std::size_t dilation = 1;

  std::size_t l_out() const {
    return (l_in - 1) * stride + dilation * (k_size - 1) + output_padding + 1 - 2 * padding;
  }
};

struct ParamsConvTranspose2D {
  std::size_t b_size = 0;
  std::size_t i_h = 0;
  std::size_t i_w = 0;
  std::size_t k_h = 0;
  std::size_t k_w = 0;
  std::size_t c_out = 0;
  std::size_t c_in = 0;
  std::size_t padding = 0;
  std::size_t output_padding = 0;
  std::size_t stride = 1;
  std::size_t dilation = 1;

  std::size_t out_h() const {
    return (i_h - 1) * stride + dilation * (k_h - 1) + output_padding + 1 - 2 * padding;
  }
  std::size_t out_w() const {
    return (i_w - 1) * stride + dilation * (k_w - 1) + output_padding + 1 - 2 * padding;
  }
};

}  // namespace ondrel
