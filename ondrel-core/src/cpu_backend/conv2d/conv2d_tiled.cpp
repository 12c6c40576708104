// The general CPU 2-D convolution: output positions of each image in tiles of
// 512; each tile unfolds its windows into a patch and multiplies the
// flattened kernel by it. Images and tiles run on the data-parallel pool;
// every tile writes only its own output positions.
#include <cstdint>
#include <vector>

#include "ondrel/cpu_backend/conv.hpp"
#include "ondrel/cpu_backend/kernel_vec.hpp"
#include "ondrel/cpu_backend/matmul.hpp"
#include "ondrel/thread_pool.hpp"

namespace ondrel::cpu_backend {

namespace {
constexpr std::size_t kTile = 512;
}

template <class T>
Result<HostVec<T>> conv2d_tiled(const ParamsConv2D& p, std::span<const T> inp, const Layout& inp_l,
                                std::span<const T> k, const Layout& k_l) {
  const auto& sv = inp_l.stride();
  if (sv.size() != 4) return Error::bt(Error(Error::RankMismatch{4, sv.size(), Shape(std::vector<std::size_t>(sv))}));
  const auto [s0, s1, s2, s3] = std::array<std::size_t, 4>{sv[0], sv[1], sv[2], sv[3]};
  const auto [ks0, ks1, ks2, ks3] = ONDREL_TRY(dims4(k_l.stride()));
  const T* idata = inp.data() + inp_l.start_offset();
  const T* kdata = k.data() + k_l.start_offset();
  const auto dims = ONDREL_TRY(p.out_dims());
  const std::size_t out_h = dims[2], out_w = dims[3];
  const std::size_t total = out_h * out_w;
  const std::size_t k_size = p.c_in * p.h_k * p.w_k;
  const std::size_t num_tiles = (total >> 9) + ((total & 511) != 0 ? 1 : 0);
  HostVec<T> out(p.b_size * p.c_out * total, T{});

  // Channels-last copy of the input and the kernel flattened in the same
  // (kernel row, kernel column, channel) order as the patch rows.
  const std::size_t cs2 = p.c_in, cs1 = p.w_in * p.c_in, cs0 = p.h_in * p.w_in * p.c_in;
  HostVec<T> cl(p.b_size * cs0, T{});
  for (std::size_t b = 0; b < p.b_size; ++b)
    for (std::size_t h = 0; h < p.h_in; ++h)
      for (std::size_t w = 0; w < p.w_in; ++w) {
        T* dst = cl.data() + b * cs0 + h * cs1 + w * cs2;
        const T* src = idata + b * s0 + h * s2 + w * s3;
        for (std::size_t ci = 0; ci < p.c_in; ++ci) dst[ci] = src[ci * s1];
      }
  HostVec<T> kflat;
  kflat.reserve(p.c_out * k_size);
  for (std::size_t co = 0; co < p.c_out; ++co)
    for (std::size_t kh = 0; kh < p.h_k; ++kh)
      for (std::size_t kw = 0; kw < p.w_k; ++kw)
        for (std::size_t ci = 0; ci < p.c_in; ++ci) kflat.push_back(kdata[co * ks0 + ci * ks1 + kh * ks2 + kw * ks3]);
  const Layout kl = Layout::contiguous(Shape({p.c_out, k_size}));
  T* outp = out.data();

  Status st = parallel_for(p.b_size, [&](std::size_t b) -> Status {
    const T* img = cl.data() + b * cs0;
    T* oimg = outp + b * p.c_out * total;
    return parallel_for(num_tiles, [&](std::size_t t) -> Status {
      const std::size_t start = t * kTile, end = std::min(total, start + kTile), size = end - start;
      // The patch is built position by position (each window's taps are
      // adjacent, channels innermost) and handed to the product as the
      // transposed view of a (k_size, size) matrix.
      HostVec<T> patch(k_size * size, T{});
      for (std::size_t j = 0; j < size; ++j) {
        const std::size_t pos = start + j, oy = pos / out_w, ox = pos % out_w;
        T* col = patch.data() + j * k_size;
        for (std::size_t kh = 0; kh < p.h_k; ++kh) {
          const int64_t iy = static_cast<int64_t>(oy * p.stride + kh * p.dilation) - static_cast<int64_t>(p.padding);
          if (iy < 0 || iy >= static_cast<int64_t>(p.h_in)) continue;
          for (std::size_t kw = 0; kw < p.w_k; ++kw) {
            const int64_t ix = static_cast<int64_t>(ox * p.stride + kw * p.dilation) - static_cast<int64_t>(p.padding);
            if (ix < 0 || ix >= static_cast<int64_t>(p.w_in)) continue;
            const T* src = img + static_cast<std::size_t>(iy) * cs1 + static_cast<std::size_t>(ix) * cs2;
            std::copy(src, src + p.c_in, col + (kh * p.w_k + kw) * p.c_in);
          }
        }
      }
      const Layout pl = ONDREL_TRY(Layout::contiguous(Shape({size, k_size})).transpose(0, 1));
      HostVec<T> prod = ONDREL_TRY((MatMul{1, p.c_out, size, k_size}.f<T>(std::span<const T>(kflat), kl,
                                                                          std::span<const T>(patch), pl)));
      for (std::size_t co = 0; co < p.c_out; ++co)
        std::copy(prod.begin() + co * size, prod.begin() + (co + 1) * size, oimg + co * total + start);
      return {};
    });
  });
  if (!st.ok()) return std::move(st).error();
  return out;
}

#define ONDREL_INSTANTIATE(T)                                                                          \
  template Result<HostVec<T>> conv2d_tiled<T>(const ParamsConv2D&, std::span<const T>, const Layout&, \
                                              std::span<const T>, const Layout&);
ONDREL_ELEMENT_TYPES(ONDREL_INSTANTIATE)
#undef ONDREL_INSTANTIATE

}  // namespace ondrel::cpu_backend
