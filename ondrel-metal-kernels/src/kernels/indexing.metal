// Kernels: index-select, gather, scatter, scatter-add and index-add along one
// dimension. A tensor around dimension dim is (left, extent, right); an index
// equal to the largest value of its type marks a missing entry.
#include <metal_stdlib>
using namespace metal;

template <typename I>
METAL_FUNC bool is_absent(I id) {
  return id == numeric_limits<I>::max();
}

METAL_FUNC size_t strided_position(size_t idx, size_t num_dims, constant size_t* dims, constant size_t* strides) {
  size_t at = 0;
  for (size_t d = 0; d < num_dims; d++) {
    size_t k = num_dims - 1 - d;
    at += (idx % dims[k]) * strides[k];
    idx /= dims[k];
  }
  return at;
}

template <typename T, typename I>
METAL_FUNC void index_select(size_t dst_size, size_t left_size, size_t src_dim_size, size_t right_size,
                             size_t ids_size, bool contiguous, size_t num_dims, constant size_t* src_dims,
                             constant size_t* src_strides, const device T* input, const device I* ids,
                             device T* output, uint tid) {
  if (tid >= dst_size) return;
  const I id = ids[(tid / right_size) % ids_size];
  if (is_absent(id)) {
    output[tid] = T(0);
    return;
  }
  const size_t j = min(size_t(id), src_dim_size - 1);
  const size_t r = tid % right_size;
  const size_t l = tid / right_size / ids_size;
  const size_t s = l * src_dim_size * right_size + j * right_size + r;
  output[tid] = input[contiguous ? s : strided_position(s, num_dims, src_dims, src_strides)];
}

template <typename T, typename I>
METAL_FUNC void gather(size_t dst_size, size_t src_dim_size, size_t right_size, size_t ids_size,
                       const device T* input, const device I* ids, device T* output, uint tid) {
  if (tid >= dst_size) return;
  const I id = ids[tid];
  if (is_absent(id)) {
    output[tid] = T(0);
    return;
  }
  const size_t r = tid % right_size;
  const size_t l = tid / right_size / ids_size;
  output[tid] = input[(l * src_dim_size + size_t(id)) * right_size + r];
}

// One thread per (left, right) column walks the indexed extent in order, so
// the last of several entries naming one destination wins.
template <typename T, typename I, bool ADD>
METAL_FUNC void scatter(size_t dst_size, size_t src_dim_size, size_t right_size, size_t dst_dim_size,
                        const device T* input, const device I* ids, device T* output, uint tid) {
  if (tid >= dst_size) return;
  const size_t r = tid % right_size;
  const size_t l = tid / right_size;
  for (size_t j = 0; j < src_dim_size; j++) {
    const size_t s = (l * src_dim_size + j) * right_size + r;
    const I id = ids[s];
    if (is_absent(id)) continue;
    const size_t d = (l * dst_dim_size + size_t(id)) * right_size + r;
    output[d] = ADD ? T(output[d] + input[s]) : input[s];
  }
}

template <typename T, typename I>
METAL_FUNC void index_add(size_t dst_size, size_t src_dim_size, size_t right_size, size_t dst_dim_size,
                          size_t ids_dim_size, const device T* input, const device I* ids, device T* output,
                          uint tid) {
  if (tid >= dst_size) return;
  const size_t r = tid % right_size;
  const size_t l = tid / right_size;
  for (size_t j = 0; j < ids_dim_size; j++) {
    const I id = ids[j];
    if (is_absent(id)) continue;
    const size_t d = (l * dst_dim_size + size_t(id)) * right_size + r;
    output[d] = T(output[d] + input[(l * src_dim_size + j) * right_size + r]);
  }
}

#define INDEX_SELECT(NAME, T, I)                                                                                \
  kernel void NAME(constant size_t& dst_size [[buffer(0)]], constant size_t& left_size [[buffer(1)]],           \
                   constant size_t& src_dim_size [[buffer(2)]], constant size_t& right_size [[buffer(3)]],      \
                   constant size_t& ids_size [[buffer(4)]], constant bool& contiguous [[buffer(5)]],            \
                   constant size_t* src_dims [[buffer(6)]], constant size_t* src_strides [[buffer(7)]],         \
                   const device T* input [[buffer(8)]], const device I* ids [[buffer(9)]],                      \
                   device T* output [[buffer(10)]], constant size_t& num_dims [[buffer(11)]],                   \
                   uint tid [[thread_position_in_grid]]) {                                                      \
    index_select<T, I>(dst_size, left_size, src_dim_size, right_size, ids_size, contiguous, num_dims, src_dims, \
                       src_strides, input, ids, output, tid);                                                   \
  }

#define GATHER(NAME, T, I)                                                                                      \
  kernel void NAME(constant size_t& dst_size [[buffer(0)]], constant size_t& left_size [[buffer(1)]],           \
                   constant size_t& src_dim_size [[buffer(2)]], constant size_t& right_size [[buffer(3)]],      \
                   constant size_t& ids_size [[buffer(4)]], const device T* input [[buffer(5)]],                \
                   const device I* ids [[buffer(6)]], device T* output [[buffer(7)]],                           \
                   uint tid [[thread_position_in_grid]]) {                                                      \
    gather<T, I>(dst_size, src_dim_size, right_size, ids_size, input, ids, output, tid);                        \
  }

#define SCATTER(NAME, T, I, ADD)                                                                                \
  kernel void NAME(constant size_t& dst_size [[buffer(0)]], constant size_t& left_size [[buffer(1)]],           \
                   constant size_t& src_dim_size [[buffer(2)]], constant size_t& right_size [[buffer(3)]],      \
                   constant size_t& dst_dim_size [[buffer(4)]], const device T* input [[buffer(5)]],            \
                   const device I* ids [[buffer(6)]], device T* output [[buffer(7)]],                           \
                   uint tid [[thread_position_in_grid]]) {                                                      \
    scatter<T, I, ADD>(dst_size, src_dim_size, right_size, dst_dim_size, input, ids, output, tid);              \
  }

#define INDEX_ADD(NAME, T, I)                                                                                   \
  kernel void NAME(constant size_t& dst_size [[buffer(0)]], constant size_t& left_size [[buffer(1)]],           \
                   constant size_t& src_dim_size [[buffer(2)]], constant size_t& right_size [[buffer(3)]],      \
                   constant size_t& dst_dim_size [[buffer(4)]], constant size_t& ids_dim_size [[buffer(5)]],    \
                   const device T* input [[buffer(6)]], const device I* ids [[buffer(7)]],                      \
                   device T* output [[buffer(8)]], uint tid [[thread_position_in_grid]]) {                      \
    index_add<T, I>(dst_size, src_dim_size, right_size, dst_dim_size, ids_dim_size, input, ids, output, tid);   \
  }

#define SELECT_AND_GATHER(ITAG, I)                 \
  INDEX_SELECT(is_##ITAG##_u8, uchar, I)           \
  INDEX_SELECT(is_##ITAG##_u32, uint, I)           \
  INDEX_SELECT(is_##ITAG##_i64, long, I)           \
  INDEX_SELECT(is_##ITAG##_i8, char, I)            \
  INDEX_SELECT(is_##ITAG##_f32, float, I)          \
  INDEX_SELECT(is_##ITAG##_f16, half, I)           \
  GATHER(gather_##ITAG##_u32, uint, I)             \
  GATHER(gather_##ITAG##_i64, long, I)             \
  GATHER(gather_##ITAG##_i8, char, I)              \
  GATHER(gather_##ITAG##_f32, float, I)            \
  GATHER(gather_##ITAG##_f16, half, I)             \
  SCATTER(s_##ITAG##_i8, char, I, false)           \
  SCATTER(s_##ITAG##_f32, float, I, false)         \
  SCATTER(s_##ITAG##_f16, half, I, false)          \
  SCATTER(sa_##ITAG##_i8, char, I, true)           \
  SCATTER(sa_##ITAG##_f32, float, I, true)         \
  SCATTER(sa_##ITAG##_f16, half, I, true)          \
  INDEX_ADD(ia_##ITAG##_u8, uchar, I)              \
  INDEX_ADD(ia_##ITAG##_u32, uint, I)              \
  INDEX_ADD(ia_##ITAG##_i64, long, I)              \
  INDEX_ADD(ia_##ITAG##_i8, char, I)               \
  INDEX_ADD(ia_##ITAG##_f32, float, I)             \
  INDEX_ADD(ia_##ITAG##_f16, half, I)

SELECT_AND_GATHER(u8, uchar)
SELECT_AND_GATHER(u32, uint)
SELECT_AND_GATHER(i64, long)
GATHER(gather_u8_u8, uchar, uchar)
SCATTER(s_u32_u32, uint, uint, false)
SCATTER(sa_u32_u32, uint, uint, true)

#if defined(__HAVE_BFLOAT__)
#define BFLOAT_INDEXING(ITAG, I)                   \
  INDEX_SELECT(is_##ITAG##_bf16, bfloat, I)        \
  GATHER(gather_##ITAG##_bf16, bfloat, I)          \
  SCATTER(s_##ITAG##_bf16, bfloat, I, false)       \
  SCATTER(sa_##ITAG##_bf16, bfloat, I, true)       \
  INDEX_ADD(ia_##ITAG##_bf16, bfloat, I)
BFLOAT_INDEXING(u8, uchar)
BFLOAT_INDEXING(u32, uint)
BFLOAT_INDEXING(i64, long)
#endif
