#include "ondrel/cpu_backend/memory/copy_strided.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/panic.hpp"

namespace ondrel::cpu_backend::detail {
namespace {

// An empty range is never read or written: any start passes.
void check_range(std::size_t start, std::size_t len, std::size_t size, const char* what) {
  if (len == 0) return;
  if (start > size || len > size - start)
    panic(std::string("copy: ") + what + " range " + std::to_string(start) + ".." +
          std::to_string(start) + "+" + std::to_string(len) + " outside a vector of " +
          std::to_string(size) + " elements");
}

// a * b with a panic instead of a silent wrap.
std::size_t mul_checked(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) panic("copy: element count overflows");
  return r;
}

template <std::size_t W>
struct Elem {
  unsigned char b[W];
};

// Walks the leading `k` dimensions of a view (the ones that do not form the
// contiguous inner block) in row-major order and hands each block start to
// `f`, the last two dimensions in square tiles so that a transposing walk
// reads and writes whole cache lines.  `f(pos, src_offset)` receives the
// block's row-major position and its storage offset.
template <class F>
void walk_outer(const std::size_t* dims, const std::size_t* strides, std::size_t k,
                std::size_t start, F&& f) {
  if (k == 0) {
    f(0, start);
    return;
  }
  for (std::size_t d = 0; d < k; ++d)
    if (dims[d] == 0) return;
  if (k == 1) {
    for (std::size_t i = 0; i < dims[0]; ++i) f(i, start + i * strides[0]);
    return;
  }
  const std::size_t a = dims[k - 2], b = dims[k - 1];
  const std::size_t sa = strides[k - 2], sb = strides[k - 1];
  const std::size_t plane = a * b;
  std::vector<std::size_t> ctr(k - 2, 0);
  std::size_t base = start, pos = 0;
  constexpr std::size_t kTile = 32;
  for (;;) {
    for (std::size_t i0 = 0; i0 < a; i0 += kTile) {
      const std::size_t i1 = i0 + kTile < a ? i0 + kTile : a;
      for (std::size_t j0 = 0; j0 < b; j0 += kTile) {
        const std::size_t j1 = j0 + kTile < b ? j0 + kTile : b;
        for (std::size_t i = i0; i < i1; ++i)
          for (std::size_t j = j0; j < j1; ++j) f(pos + i * b + j, base + i * sa + j * sb);
      }
    }
    pos += plane;
    // Odometer over the dimensions before the last two.
    std::size_t d = k - 2;
    for (;;) {
      if (d == 0) return;
      --d;
      if (++ctr[d] < dims[d]) {
        base += strides[d];
        break;
      }
      base -= (dims[d] - 1) * strides[d];
      ctr[d] = 0;
    }
  }
}

// A view whose last two walked dimensions are a transposed plane (the
// second-to-last has stride 1, the last a larger one): each square tile is
// read as whole source rows into a small buffer and written out as whole
// destination rows, so that neither side walks memory with a large stride
// element by element. One call fills the destination rows [i0, i0 + T), a
// contiguous block of the output.
template <std::size_t W>
void transpose_tiles(const std::byte* src, std::byte* out, std::size_t a, std::size_t b,
                     std::size_t sb, std::size_t base, std::size_t i0) {
  constexpr std::size_t T = 64;
  alignas(64) unsigned char buf[T * T * W];
  const std::size_t ti = i0 + T < a ? T : a - i0;
  for (std::size_t j0 = 0; j0 < b; j0 += T) {
    const std::size_t tj = j0 + T < b ? T : b - j0;
    // buf[jj][ii] = source element (i0 + ii, j0 + jj)
    for (std::size_t jj = 0; jj < tj; ++jj)
      std::memcpy(buf + jj * T * W, src + (base + i0 + (j0 + jj) * sb) * W, ti * W);
    for (std::size_t ii = 0; ii < ti; ++ii) {
      std::byte* o = out + ((i0 + ii) * b + j0) * W;
      for (std::size_t jj = 0; jj < tj; ++jj) std::memcpy(o + jj * W, buf + (jj * T + ii) * W, W);
    }
  }
}

template <std::size_t W>
void transpose_planes(const std::byte* src, std::byte* dst, const std::size_t* dims,
                      const std::size_t* strides, std::size_t k, std::size_t start) {
  constexpr std::size_t T = 64;
  const std::size_t a = dims[k - 2], b = dims[k - 1], sb = strides[k - 1];
  std::vector<std::size_t> ctr(k - 2, 0);
  std::size_t base = start;
  std::byte* out = dst;
  const std::size_t row_tiles = (a + T - 1) / T;
  const bool split = a * b >= cpu::split_min(cpu::kGrainCopy);
  std::size_t planes = 1;
  for (std::size_t d = 0; d + 2 < k; ++d) planes *= dims[d];
  if (!split && planes > 1 && planes * a * b >= cpu::split_min(cpu::kGrainCopy)) {
    // Many small planes (the heads of an attention layer): whole planes on
    // the worker pool, each writing its own contiguous block.
    std::vector<std::size_t> bases(planes);
    std::size_t at = start;
    for (std::size_t p = 0; p < planes; ++p) {
      bases[p] = at;
      for (std::size_t d = k - 2; d-- > 0;) {
        if (++ctr[d] < dims[d]) {
          at += strides[d];
          break;
        }
        at -= (dims[d] - 1) * strides[d];
        ctr[d] = 0;
      }
    }
    cpu::parallel_indices(planes, [&](std::size_t p) {
      for (std::size_t t = 0; t < row_tiles; ++t) transpose_tiles<W>(src, dst + p * a * b * W, a, b, sb, bases[p], t * T);
    });
    return;
  }
  for (;;) {
    // Row tiles write disjoint contiguous blocks of the plane.
    if (split)
      cpu::parallel_indices(row_tiles, [&](std::size_t t) { transpose_tiles<W>(src, out, a, b, sb, base, t * T); });
    else
      for (std::size_t t = 0; t < row_tiles; ++t) transpose_tiles<W>(src, out, a, b, sb, base, t * T);
    out += a * b * W;
    std::size_t d = k - 2;
    for (;;) {
      if (d == 0) return;
      --d;
      if (++ctr[d] < dims[d]) {
        base += strides[d];
        break;
      }
      base -= (dims[d] - 1) * strides[d];
      ctr[d] = 0;
    }
  }
}

// Number of leading dimensions that do not join the contiguous inner block
// (the same walk the block plan makes), and the block length.
std::size_t outer_dims(const Layout& l, std::size_t* block_len) {
  const auto dims = l.dims();
  const auto& strides = l.stride();
  std::size_t bl = 1, d = dims.size();
  // An empty view is one empty block, however many empty rows its other
  // dimensions count.
  for (std::size_t sz : dims)
    if (sz == 0) {
      *block_len = 0;
      return 0;
    }
  while (d > 0) {
    const std::size_t sz = dims[d - 1];
    if (sz == 1) {
      --d;
      continue;
    }
    if (strides[d - 1] != bl) break;
    bl *= sz;
    --d;
  }
  *block_len = bl;
  return d;
}

// True when the byte ranges [a, a + an) and [b, b + bn) do not overlap.
bool disjoint(const std::byte* a, std::size_t an, const std::byte* b, std::size_t bn) {
  const auto ai = reinterpret_cast<std::uintptr_t>(a), bi = reinterpret_cast<std::uintptr_t>(b);
  return ai + an <= bi || bi + bn <= ai;
}

// Source strides up to this many elements are walked along the row; larger
// ones go through the tiled walk.
constexpr std::size_t kRowWalkMaxStride = 16;

template <std::size_t W>
void copy_indexed(const std::byte* src, std::size_t src_len, std::byte* dst, std::size_t dst_len,
                  std::size_t dst_offset, const Layout& l) {
  std::size_t block_len = 1;
  const std::size_t k = outer_dims(l, &block_len);
  const auto dims = l.dims();
  const auto& strides = l.stride();
  std::size_t n = 1;
  for (std::size_t d = 0; d < k; ++d) n = mul_checked(n, dims[d]);
  const std::size_t total = mul_checked(n, block_len);
  check_range(dst_offset, total, dst_len, "destination");
  if (total == 0) return;
  // The largest offset the walk reaches must lie inside the source.
  std::size_t last = l.start_offset();
  for (std::size_t d = 0; d < k; ++d) last += (dims[d] - 1) * strides[d];
  check_range(last, block_len, src_len, "source");
  const bool transposed = block_len == 1 && strides[k - 2] == 1;
  if (!transposed && total >= cpu::split_min(cpu::kGrainCopy) && (block_len > 1 || strides[k - 1] <= kRowWalkMaxStride) &&
      disjoint(src + l.start_offset() * W, (last - l.start_offset() + block_len) * W, dst + dst_offset * W,
               total * W)) {
    // Large copies into a separate buffer: rows of the outer walk on the
    // worker pool, each row written in order.
    std::byte* out = dst + dst_offset * W;
    const std::size_t len = dims[k - 1], step = strides[k - 1], bytes = block_len * W;
    cpu::parallel_strided_rows<1>(
        std::span<const std::size_t>(dims.data(), k), {strides.data()}, {l.start_offset()},
        [&](std::size_t row, const std::array<std::size_t, 1>& off) {
          std::byte* d = out + row * len * bytes;
          const std::byte* s = src + off[0] * W;
          if (block_len == 1) {
            auto* de = reinterpret_cast<Elem<W>*>(d);
            auto* se = reinterpret_cast<const Elem<W>*>(s);
            for (std::size_t i = 0; i < len; ++i) de[i] = se[i * step];
          } else {
            for (std::size_t i = 0; i < len; ++i) std::memcpy(d + i * bytes, s + i * step * W, bytes);
          }
        },
        block_len);
    return;
  }
  if (transposed) {
    transpose_planes<W>(src, dst + dst_offset * W, dims.data(), strides.data(), k,
                        l.start_offset());
  } else if (block_len == 1) {
    auto* s = reinterpret_cast<const Elem<W>*>(src);
    auto* o = reinterpret_cast<Elem<W>*>(dst) + dst_offset;
    walk_outer(dims.data(), strides.data(), k, l.start_offset(),
               [&](std::size_t pos, std::size_t off) { std::memcpy(o + pos, s + off, W); });
  } else {
    walk_outer(dims.data(), strides.data(), k, l.start_offset(),
               [&](std::size_t pos, std::size_t off) {
                 std::memcpy(dst + (dst_offset + pos * block_len) * W, src + off * W,
                             block_len * W);
               });
  }
}

template <std::size_t W>
void fill_elems(std::byte* dst, const std::byte* value, std::size_t n) {
  Elem<W> v;
  std::memcpy(&v, value, W);
  auto* out = reinterpret_cast<Elem<W>*>(dst);
  cpu::parallel_chunks(n, [&](std::size_t b, std::size_t e) {
    if constexpr (W == 1) {
      std::memset(out + b, static_cast<int>(v.b[0]), e - b);
    } else {
      for (std::size_t i = b; i < e; ++i) out[i] = v;
    }
  }, cpu::kGrainCopy);
}

// A view that repeats one element along every dimension (all strides zero):
// the element is written over the destination range.
void spread_one(const std::byte* src, std::size_t src_len, std::byte* dst, std::size_t dst_len,
                std::size_t width, std::size_t dst_offset, const Layout& l, std::size_t k) {
  std::size_t n = 1;
  for (std::size_t d = 0; d < k; ++d) n = mul_checked(n, l.dims()[d]);
  check_range(dst_offset, n, dst_len, "destination");
  if (n == 0) return;
  check_range(l.start_offset(), 1, src_len, "source");
  std::byte value[8];
  if (width > sizeof value) panic("copy: unsupported element width " + std::to_string(width));
  std::memcpy(value, src + l.start_offset() * width, width);
  std::byte* out = dst + dst_offset * width;
  switch (width) {
    case 1: return fill_elems<1>(out, value, n);
    case 2: return fill_elems<2>(out, value, n);
    case 4: return fill_elems<4>(out, value, n);
    case 8: return fill_elems<8>(out, value, n);
    default: panic("copy: unsupported element width " + std::to_string(width));
  }
}

}  // namespace

void copy2d_bytes(const std::byte* src, std::size_t src_len, std::byte* dst, std::size_t dst_len,
                  std::size_t width, std::size_t d1, std::size_t d2, std::size_t src_stride,
                  std::size_t dst_stride, std::size_t src_offset, std::size_t dst_offset) {
  if (d1 == 0) return;
  if (d2 == dst_stride && d2 == src_stride) {
    const std::size_t n = mul_checked(d1, d2);
    check_range(src_offset, n, src_len, "source");
    check_range(dst_offset, n, dst_len, "destination");
    std::byte* d = dst + dst_offset * width;
    const std::byte* from = src + src_offset * width;
    if (n >= cpu::split_min(cpu::kGrainCopy) && disjoint(from, n * width, d, n * width)) {
      cpu::parallel_chunks(n, [&](std::size_t b, std::size_t e) {
        std::memcpy(d + b * width, from + b * width, (e - b) * width);
      }, cpu::kGrainCopy);
    } else if (n) {
      std::memmove(d, from, n * width);
    }
    return;
  }
  const std::size_t src_last = src_offset + mul_checked(d1 - 1, src_stride);
  const std::size_t dst_last = dst_offset + mul_checked(d1 - 1, dst_stride);
  if (mul_checked(d1, d2) >= cpu::split_min(cpu::kGrainCopy)) {
    check_range(src_last, d2, src_len, "source");
    check_range(dst_last, d2, dst_len, "destination");
    if (disjoint(src + src_offset * width, (src_last - src_offset + d2) * width, dst + dst_offset * width,
                 (dst_last - dst_offset + d2) * width)) {
      // Separate buffers: rows on the worker pool.
      cpu::parallel_rows(d1, d2, [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i)
          std::memcpy(dst + (dst_offset + i * dst_stride) * width, src + (src_offset + i * src_stride) * width,
                      d2 * width);
      });
      return;
    }
  }
  for (std::size_t i = 0; i < d1; ++i) {
    const std::size_t so = src_offset + mul_checked(i, src_stride);
    const std::size_t dof = dst_offset + mul_checked(i, dst_stride);
    check_range(so, d2, src_len, "source");
    check_range(dof, d2, dst_len, "destination");
    if (d2) std::memmove(dst + dof * width, src + so * width, d2 * width);
  }
}

void copy_strided_src_bytes(const std::byte* src, std::size_t src_len, std::byte* dst,
                            std::size_t dst_len, std::size_t width, std::size_t dst_offset,
                            const Layout& l) {
  std::size_t block_len = 1;
  const std::size_t k = outer_dims(l, &block_len);
  const auto dims = l.dims();
  if (k == 0) {
    check_range(l.start_offset(), block_len, src_len, "source");
    check_range(dst_offset, block_len, dst_len, "destination");
    if (block_len == 0) return;
    std::byte* d = dst + dst_offset * width;
    const std::byte* from = src + l.start_offset() * width;
    const std::size_t bytes = block_len * width;
    if (disjoint(d, bytes, from, bytes)) {  // copied in chunks
      cpu::parallel_chunks(block_len, [&](std::size_t b, std::size_t e) {
        std::memcpy(d + b * width, from + b * width, (e - b) * width);
      }, cpu::kGrainCopy);
    } else {
      std::memmove(d, from, bytes);
    }
    return;
  }
  if (block_len == 1) {
    bool spread = true;
    for (std::size_t d = 0; d < k; ++d) spread = spread && l.stride()[d] == 0;
    if (spread) return spread_one(src, src_len, dst, dst_len, width, dst_offset, l, k);
  }
  if (k == 1) {
    copy2d_bytes(src, src_len, dst, dst_len, width, dims[0], block_len, l.stride()[0], block_len,
                 l.start_offset(), dst_offset);
    return;
  }
  switch (width) {
    case 1: return copy_indexed<1>(src, src_len, dst, dst_len, dst_offset, l);
    case 2: return copy_indexed<2>(src, src_len, dst, dst_len, dst_offset, l);
    case 4: return copy_indexed<4>(src, src_len, dst, dst_len, dst_offset, l);
    case 8: return copy_indexed<8>(src, src_len, dst, dst_len, dst_offset, l);
    default: panic("copy: unsupported element width " + std::to_string(width));
  }
}

}  // namespace ondrel::cpu_backend::detail
