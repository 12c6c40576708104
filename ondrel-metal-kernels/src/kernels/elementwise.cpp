/*
 * Launches the kernels that work element by element: unary, constant fill, 2-D copy, binary,
 * affine, elu, cast and conditional select. Contiguous variants bind a length and count threads
 * with looping_threads, so one thread may handle several small elements; strided variants bind the
 * shape and strides, and mostly use one thread per element. Arguments land in the shader's slots
 * in the order given, counting from 0. The output is bound at offset 0 unless the launcher takes
 * it as a BufferOffset.
 */
#include "ondrel_metal/kernels/elementwise.hpp"

#include "launch.hpp"

namespace ondrel_metal {

KResult<void> call_unary_contiguous(const LaunchContext& c, KernelName name, std::size_t dtype_size,
                                    std::size_t len, BufferOffset input, const Buffer& output) {
  // With 2-byte elements a thread takes 4, so len 10 needs 3 threads. Those cover 12 places, which
  // is why the true length is bound and not the thread count.
  return launch_linear(c, Source::Unary, std::move(name), std::nullopt, looping_threads(dtype_size, len),
                       [&](const ComputeCommandEncoder& e) { set_params(e, uint64_t{len}, input, out0(output)); });
}

KResult<void> call_unary_strided(const LaunchContext& c, KernelName name, Dims shape, BufferOffset input,
                                 Dims strides, BufferOffset output) {
  // One thread per element. An empty shape gives 1, since the product starts there, and a zero
  // extent gives 0.
  uint64_t len = product(shape);
  return launch_linear(c, Source::Unary, std::move(name), std::nullopt, len, [&](const ComputeCommandEncoder& e) {
    set_params(e, len, uint64_t{shape.size()}, shape, strides, input, out_at(output));
  });
}

KResult<void> call_const_set_contiguous(const LaunchContext& c, KernelName name, std::size_t dtype_size,
                                        std::size_t len, const void* value, std::size_t value_size,
                                        BufferOffset output) {
  return launch_linear(c, Source::Unary, std::move(name), std::nullopt, looping_threads(dtype_size, len),
                       [&](const ComputeCommandEncoder& e) {
                         set_param(e, 0, uint64_t{len});
                         // The fill value's type is known only at run time, so it is bound as raw
                         // bytes; value must point to at least value_size readable bytes.
                         // set_params has no place for such an argument, hence the explicit slot
                         // numbers.
                         e.set_bytes_directly(1, value_size, value);
                         set_param(e, 2, out_at(output));
                       });
}

KResult<void> call_const_set_strided(const LaunchContext& c, KernelName name, Dims shape, const void* value,
                                     std::size_t value_size, Dims strides, BufferOffset output) {
  uint64_t len = product(shape);
  return launch_linear(c, Source::Unary, std::move(name), std::nullopt, len, [&](const ComputeCommandEncoder& e) {
    // These four arguments take slots 0 to 3, so the value goes to 4 and the output to 5. Adding
    // an argument here means renumbering both.
    set_params(e, len, uint64_t{shape.size()}, shape, strides);
    e.set_bytes_directly(4, value_size, value);
    set_param(e, 5, out_at(output));
  });
}

KResult<void> call_copy2d(const LaunchContext& c, KernelName name, const Buffer& input, const Buffer& output,
                          std::size_t d1, std::size_t d2, std::size_t src_s, std::size_t dst_s,
                          std::size_t src_offset_bytes, std::size_t dst_offset_bytes) {
  // Threadgroup sides: powers of two grown alternately while they fit the
  // extents, at most 2^10 threads in all.
  uint64_t px = 0, py = 0, e = 0;
  // Each round tries to double one side and then the other. With d1 100 and d2 6 the second side
  // stops at 4 and the first goes on to 64, when a round without growth ends the loop. With both
  // extents at 1000 it ends at 32 by 32.
  for (;;) {
    uint64_t before = e;
    if (d1 >= (uint64_t{1} << (px + 1))) ++px, ++e;
    // Tested between the two steps as well, because once one side has stopped growing the sum can
    // reach 10 here: d1 100000 and d2 2 end at 512 by 2.
    if (e == 10) break;
    if (d2 >= (uint64_t{1} << (py + 1))) ++py, ++e;
    if (e == 10 || e == before) break;
  }
  // Uses with_pipeline directly because launch_linear can only record a one-dimensional grid.
  return with_pipeline(
      c, Source::Unary, std::move(name), std::nullopt, [&](const ComputePipeline&, const ComputeCommandEncoder& enc) {
        set_params(enc, int64_t(d1), int64_t(d2), int64_t(src_s), int64_t(dst_s),
                   BufferOffset{&input, src_offset_bytes}, Output{&output, dst_offset_bytes});
        // The first two arguments count threads, not groups, so the extents need not be multiples
        // of the group sides: 100 threads with a side of 64 leave an edge group of 36.
        enc.dispatch_threads(d1, d2, 1, uint64_t{1} << px, uint64_t{1} << py, 1);
      });
}

KResult<void> call_binary_contiguous(const LaunchContext& c, KernelName name, std::size_t dtype_size,
                                     std::size_t len, BufferOffset left, BufferOffset right, const Buffer& output) {
  return launch_linear(c, Source::Binary, std::move(name), std::nullopt, looping_threads(dtype_size, len),
                       [&](const ComputeCommandEncoder& e) { set_params(e, uint64_t{len}, left, right, out0(output)); });
}

KResult<void> call_binary_strided(const LaunchContext& c, KernelName name, std::size_t dtype_size, Dims shape,
                                  BufferOffset left, Dims left_strides, BufferOffset right, Dims right_strides,
                                  const Buffer& output) {
  uint64_t len = product(shape);
  // Despite the strides this follows the looping rule: 20 elements of 4 bytes get 10 threads. The
  // named kernel must therefore step through several elements per thread, unlike the strided unary
  // kernels.
  return launch_linear(c, Source::Binary, std::move(name), std::nullopt, looping_threads(dtype_size, len),
                       [&](const ComputeCommandEncoder& e) {
                         set_params(e, len, uint64_t{shape.size()}, shape, left_strides, right_strides, left, right,
                             out0(output));
                       });
}

KResult<void> call_affine(const LaunchContext& c, KernelName name, std::size_t dtype_size, std::size_t len,
                          BufferOffset input, const Buffer& output, float mul, float add) {
  // Both scalars are bound as float whatever the element type, with mul before add.
  return launch_linear(c, Source::Affine, std::move(name), std::nullopt, looping_threads(dtype_size, len),
                       [&](const ComputeCommandEncoder& e) { set_params(e, uint64_t{len}, mul, add, input, out0(output)); });
}

KResult<void> call_affine_strided(const LaunchContext& c, KernelName name, Dims shape, BufferOffset input,
                                  Dims strides, const Buffer& output, float mul, float add) {
  uint64_t len = product(shape);
  return launch_linear(c, Source::Affine, std::move(name), std::nullopt, len, [&](const ComputeCommandEncoder& e) {
    set_params(e, len, uint64_t{shape.size()}, shape, strides, mul, add, input, out0(output));
  });
}

KResult<void> call_elu(const LaunchContext& c, KernelName name, std::size_t dtype_size, std::size_t len,
                       BufferOffset input, const Buffer& output, float mul) {
  // Elu lives in the Affine source and takes one scalar, so input and output sit one slot earlier
  // than in call_affine.
  return launch_linear(c, Source::Affine, std::move(name), std::nullopt, looping_threads(dtype_size, len),
                       [&](const ComputeCommandEncoder& e) { set_params(e, uint64_t{len}, mul, input, out0(output)); });
}

KResult<void> call_elu_strided(const LaunchContext& c, KernelName name, Dims shape, BufferOffset input,
                               Dims strides, const Buffer& output, float mul) {
  uint64_t len = product(shape);
  return launch_linear(c, Source::Affine, std::move(name), std::nullopt, len, [&](const ComputeCommandEncoder& e) {
    set_params(e, len, uint64_t{shape.size()}, shape, strides, mul, input, out0(output));
  });
}

KResult<void> call_cast_contiguous(const LaunchContext& c, KernelName name, std::size_t dtype_size,
                                   std::size_t len, BufferOffset input, const Buffer& output) {
  // Input and output elements may differ in size, yet one dtype_size sets the thread count; it
  // must match the number of elements the kernel handles per thread.
  return launch_linear(c, Source::Cast, std::move(name), std::nullopt, looping_threads(dtype_size, len),
                       [&](const ComputeCommandEncoder& e) { set_params(e, uint64_t{len}, input, out0(output)); });
}

KResult<void> call_cast_strided(const LaunchContext& c, KernelName name, Dims shape, BufferOffset input,
                                Dims strides, const Buffer& output) {
  uint64_t len = product(shape);
  return launch_linear(c, Source::Cast, std::move(name), std::nullopt, len, [&](const ComputeCommandEncoder& e) {
    set_params(e, len, uint64_t{shape.size()}, shape, strides, input, out0(output));
  });
}

KResult<void> call_where_cond(const LaunchContext& c, KernelName name, std::size_t dtype_size, Dims shape,
                              WhereOperand cond, WhereOperand on_true, WhereOperand on_false, const Buffer& output) {
  uint64_t len = product(shape);
  // Contiguity is compiled into the pipeline instead of being bound, so one kernel name can lead
  // to up to eight cached pipelines.
  ConstantValues constants{{{0, ConstantValue(cond.contiguous)},
                            {1, ConstantValue(on_true.contiguous)},
                            {2, ConstantValue(on_false.contiguous)}}};
  return launch_linear(c, Source::Ternary, std::move(name), std::move(constants), looping_threads(dtype_size, len),
                       [&](const ComputeCommandEncoder& e) {
                         // Strides are bound for contiguous operands too, which keeps the slot
                         // numbers equal in all variants.
                         set_params(e, len, uint64_t{shape.size()}, shape, cond.strides, on_true.strides, on_false.strides,
                             cond.buffer, on_true.buffer, on_false.buffer, out0(output));
                       });
}

}  // namespace ondrel_metal
