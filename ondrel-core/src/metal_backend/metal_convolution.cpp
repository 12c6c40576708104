// The Metal storage's convolutions. Forward convolutions unfold the input
// (im2col) and multiply by the kernel; the transposed 1-D convolution
// multiplies first and folds (col2im) when its parameters allow, otherwise
// it runs a direct kernel, as the transposed 2-D convolution always does.
#include <optional>

#include "metal_launch.hpp"
#include "ondrel/panic.hpp"
#include "ondrel_metal/kernels/convolution.hpp"

namespace ondrel {

namespace {

using ondrel_metal::LaunchContext;

// The element types the unfolding and folding kernels exist for.
bool conv_type(DType dt) {
  // An unlisted type has to be caught here, before a kernel name is built from it.
  // conv_transpose2d does not use this list but a shorter one of its own.
  return dt == DType::U8 || dt == DType::U32 || dt == DType::BF16 || dt == DType::F16 || dt == DType::F32;
}

// Returning a plain Error lets the same helper end a launch lambda, which yields a Status, and
// conv_transpose1d itself, which yields a Result.
Error not_implemented(const std::string& what, DType dt) {
  return Error::bt(Error::msg(what + " " + dtype_debug_name(dt) + " not implemented"));
}

// The kernel (c_out, c_in, ...) read as the right operand (b, k, c_out) of the
// product with the unfolded input: a shared (batch stride 0) transposed
// view of a contiguous copy when the kernel is not contiguous itself.
struct KernelOperand {
  // Set when the kernel had to be packed, empty when the caller's own storage is used. Keeping it
  // here keeps the packed storage alive through the multiplication.
  std::optional<MetalStorage> copy;
  // Describes `copy` when that is set and the caller's kernel otherwise, so storage and layout
  // must be picked together.
  Layout layout;
};

Result<KernelOperand> kernel_operand(const MetalStorage& kernel, const Layout& kernel_l, std::size_t b,
                                     std::size_t c_out, std::size_t k) {
  // kernel_l merely initialises the member; the layout is replaced before the operand is returned.
  KernelOperand op{std::nullopt, kernel_l};
  std::size_t offset = kernel_l.start_offset();
  if (!kernel_l.is_contiguous()) {
    op.copy = ONDREL_TRY(contiguous_copy(kernel, kernel_l));
    // The packed copy starts at element 0, so the offset into the original storage no longer
    // applies.
    offset = 0;
  }
  // Flattening the trailing kernel dimensions into k is valid for dense data only, hence the
  // packing above. With c_out 8 and k 15 this view is (1, 8, 15) with strides (120, 15, 1).
  Layout l = Layout::contiguous_with_offset(Shape({1, c_out, k}), offset);
  // In the same example the swap gives (1, 15, 8) with strides (120, 1, 15), and the broadcast
  // then lets b batches read the one set of weights without repeating it in memory.
  op.layout = ONDREL_TRY(ONDREL_TRY(l.transpose(1, 2)).broadcast_as(Shape({b, k, c_out})));
  return op;
}

// The product of the unfolded input (b, m, k) with the kernel, copied out
// through the view `res_view` of the (b, m, c_out) result.
template <class View>
Result<MetalStorage> unfolded_product(const MetalStorage& col, std::array<std::size_t, 3> bmk,
                                      const MetalStorage& kernel, const Layout& kernel_l, std::size_t c_out,
                                      View res_view) {
  auto [b, m, k] = bmk;
  KernelOperand op = ONDREL_TRY(kernel_operand(kernel, kernel_l, b, c_out, k));
  // The reference may point into op, so op must stay in scope until the product has been recorded.
  const MetalStorage& w = op.copy ? *op.copy : kernel;
  // The sizes are given as batch, rows, columns and inner length. The unfolded input is dense from
  // element 0, which is why a plain contiguous layout describes it.
  MetalStorage res = ONDREL_TRY(col.matmul(w, {b, m, c_out, k}, Layout::contiguous(Shape({b, m, k})), op.layout));
  // res_view rearranges the layout alone; contiguous_copy then moves the elements, so the returned
  // storage is dense in the permuted order.
  Layout view = ONDREL_TRY(res_view(Layout::contiguous(Shape({b, m, c_out}))));
  return contiguous_copy(res, view);
}

}  // namespace

// Turns each output position into a row of c_in * k_size input values, so that the convolution
// becomes one batched matrix product. The input's third dimension is read as its length.
Result<MetalStorage> MetalStorage::conv1d(const Layout& l, const MetalStorage& kernel, const Layout& kernel_l,
                                          const ParamsConv1D& params) const {
  ONDREL_ASSERT(params.stride != 0, "attempt to divide by zero");
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  const auto& dims = l.dims();
  // A dilated kernel spans dilation * (k_size - 1) + 1 elements. Length 10, padding 1, kernel size
  // 3, dilation 1 and stride 2 give (10 + 2 - 2 - 1) / 2 + 1 = 5 positions. The arithmetic is
  // unsigned, so the padded length must not be shorter than that span.
  std::size_t l_out = (dims[2] + 2 * params.padding - params.dilation * (params.k_size - 1) - 1) / params.stride + 1;
  std::size_t b = params.b_size, k = params.k_size * params.c_in;
  std::size_t dst_el = b * l_out * k;
  ondrel_metal::SharedBuffer out = ONDREL_TRY(rt->new_buffer(dst_el, dtype_));
  Status s = with_encoder(*rt, [&](const LaunchContext& c) -> Status {
    // With the test inside the launch, a failed allocation or encoder request is reported ahead of
    // an unsupported type.
    if (!conv_type(dtype_)) return not_implemented("Metal conv1d", dtype_);
    return launched(ondrel_metal::call_im2col1d_strided(
        c, kernel_name("im2col1d", dtype_, false), dims, l.stride(),
        {params.k_size, params.stride, params.padding, params.dilation}, operand(*this, l), *out));
  });
  if (!s.ok()) return std::move(s).error();
  // The buffer is moved into a storage after the launch, because the launch still dereferences
  // `out`. dst_el counts elements, not bytes.
  MetalStorage col(std::move(out), device_, dst_el, dtype_);
  // The product is laid out as (b, l_out, c_out); the swap puts the channels ahead of the
  // positions.
  return unfolded_product(col, {b, l_out, k}, kernel, kernel_l, params.c_out,
                          [](const Layout& r) { return r.transpose(1, 2); });
}

// Works as conv1d does, with both spatial dimensions merged into the row count: each of the h_out
// * w_out positions supplies one row of c_in * h_k * w_k values.
Result<MetalStorage> MetalStorage::conv2d(const Layout& l, const MetalStorage& kernel, const Layout& kernel_l,
                                          const ParamsConv2D& params) const {
  ONDREL_ASSERT(params.stride != 0, "attempt to divide by zero");
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  const auto& dims = l.dims();
  // Height and width share stride, padding and dilation, so just the two sizes vary. Input 32 with
  // kernel 3, padding 1, dilation 1 and stride 1 gives (32 + 2 - 2 - 1) / 1 + 1 = 32.
  auto extent = [&](std::size_t in, std::size_t kk) {
    return (in + 2 * params.padding - params.dilation * (kk - 1) - 1) / params.stride + 1;
  };
  std::size_t h_out = extent(dims[2], params.h_k), w_out = extent(dims[3], params.w_k);
  std::size_t b = params.b_size, k = params.c_in * params.h_k * params.w_k;
  // Overlapping windows repeat input values, so this buffer can be far larger than the input:
  // batch 1, 3 channels, 32 by 32 positions and a 3 by 3 kernel need 1024 * 27 = 27648 elements.
  std::size_t dst_el = b * h_out * w_out * k;
  ondrel_metal::SharedBuffer out = ONDREL_TRY(rt->new_buffer(dst_el, dtype_));
  Status s = with_encoder(*rt, [&](const LaunchContext& c) -> Status {
    if (!conv_type(dtype_)) return not_implemented("Metal conv2d", dtype_);
    return launched(ondrel_metal::call_im2col_strided(
        c, kernel_name("im2col", dtype_, false), dims, l.stride(),
        {params.h_k, params.w_k, params.stride, params.padding, params.dilation}, operand(*this, l), *out));
  });
  if (!s.ok()) return std::move(s).error();
  MetalStorage col(std::move(out), device_, dst_el, dtype_);
  // (b, h_out * w_out, c_out) read as (b, h_out, w_out, c_out), then (b, c_out, h_out, w_out).
  return unfolded_product(col, {b, h_out * w_out, k}, kernel, kernel_l, params.c_out,
                          [&](const Layout& r) -> Result<Layout> {
                            Layout r4 = Layout::contiguous(Shape({b, h_out, w_out, params.c_out}));
                            // Two swaps are needed to keep height before width: the first gives
                            // (b, w_out, h_out, c_out), the second (b, c_out, h_out, w_out).
                            // Swapping 1 and 3 alone would leave width first.
                            return ONDREL_TRY(r4.transpose(1, 2)).transpose(1, 3);
                          });
}

Result<MetalStorage> MetalStorage::conv_transpose1d(const Layout& l, const MetalStorage& kernel,
                                                    const Layout& kernel_l,
                                                    const ParamsConvTranspose1D& params) const {
  ONDREL_ASSERT(params.stride != 0, "attempt to divide by zero");
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  std::size_t l_out = params.l_out();
  std::size_t dst_el = params.b_size * params.c_out * l_out;
  // The folding launch takes a kernel size and a stride but no dilation or padding, so those must
  // have their neutral values. The kernel must be dense because its last two dimensions are merged
  // by hand-written strides below.
  bool fold = kernel_l.is_contiguous() && params.dilation == 1 && params.padding == 0 && params.output_padding == 0;
  if (fold) {
    auto [b, c_in, l_in] = ONDREL_TRY(l.shape().dims3());
    auto [c_in2, c_out, k_size] = ONDREL_TRY(kernel_l.shape().dims3());
    // c_in is the dimension summed over in the product, so both operands must agree on it.
    if (c_in != c_in2) {
      return Error::bt(Error::msg("convtr1d: shape mismatch on c_in " + l.shape().debug() + " " +
                                  kernel_l.shape().debug()));
    }
    ondrel_metal::SharedBuffer out = ONDREL_TRY(rt->new_buffer(dst_el, dtype_));
    if (!conv_type(dtype_)) return not_implemented("metal col2im1d", dtype_);
    // col (b, l_in, c_out * k_size) = input^T (b, l_in, c_in) x kernel (c_in, c_out * k_size).
    Layout w(Shape({b, c_in, k_size * c_out}), {0, k_size * c_out, 1}, kernel_l.start_offset());
    Layout lt = ONDREL_TRY(l.transpose(1, 2));
    // The batch stride of 0 in w reuses one kernel for each batch. With c_in 4, c_out 2 and k_size
    // 3, w has shape (b, 4, 6) and strides (0, 6, 1).
    MetalStorage col = ONDREL_TRY(matmul(kernel, {b, l_in, c_out * k_size, c_in}, lt, w));
    // The product's last dimension splits into (c_out, k_size) without moving data, since the
    // kernel stores k_size innermost.
    const std::size_t fold_shape[4] = {b, l_in, c_out, k_size};
    // Folding places each row's window at its position times the stride and sums where windows
    // overlap. With l_in 3, k_size 4 and stride 2 the windows start at 0, 2 and 4 and cover 8
    // elements.
    Status s = with_encoder(*rt, [&](const LaunchContext& c) -> Status {
      return launched(ondrel_metal::call_col2im1d(c, kernel_name("col2im1d", dtype_, false), fold_shape, k_size,
                                                  params.stride, ondrel_metal::BufferOffset{col.buffer().get(), 0},
                                                  *out));
    });
    if (!s.ok()) return std::move(s).error();
    return MetalStorage(std::move(out), device_, dst_el, dtype_);
  }
  // The direct kernel receives the strides of both operands, so neither is packed first, and it
  // also handles the dilation and padding that folding cannot.
  ondrel_metal::SharedBuffer out = ONDREL_TRY(rt->new_buffer(dst_el, dtype_));
  Status s = with_encoder(*rt, [&](const LaunchContext& c) -> Status {
    if (!conv_type(dtype_)) return not_implemented("Metal conv_transpose1d", dtype_);
    ondrel_metal::ConvTranspose1dParams p{params.dilation, params.stride, params.padding, params.output_padding,
                                          params.c_out,    l_out,         params.b_size};
    // Buffers and byte offsets are separate arguments here, so operand() serves just to scale each
    // start offset by its element size.
    return launched(ondrel_metal::call_conv_transpose1d(
        c, kernel_name("conv_transpose1d", dtype_, false), p, l.dims(), l.stride(), kernel_l.dims(),
        kernel_l.stride(), *buffer_, operand(*this, l).offset_in_bytes, *kernel.buffer_,
        operand(kernel, kernel_l).offset_in_bytes, *out));
  });
  if (!s.ok()) return std::move(s).error();
  return MetalStorage(std::move(out), device_, dst_el, dtype_);
}

Result<MetalStorage> MetalStorage::conv_transpose2d(const Layout& l, const MetalStorage& kernel,
                                                    const Layout& kernel_l,
                                                    const ParamsConvTranspose2D& params) const {
  ONDREL_ASSERT(params.stride != 0, "attempt to divide by zero");
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  // Both ranks are checked before the dims and strides are handed to the launch, and before the
  // output is allocated.
  if (l.dims().size() != 4) {
    return Error::bt(Error::msg("unexpected input shape for conv_transpose2d " + l.shape().debug() + ", expected 4"));
  }
  if (kernel_l.dims().size() != 4) {
    return Error::bt(
        Error::msg("unexpected kernel shape for conv_transpose2d " + kernel_l.shape().debug() + ", expected 4"));
  }
  std::size_t out_h = params.out_h(), out_w = params.out_w();
  std::size_t dst_el = out_w * params.c_out * params.b_size * out_h;
  ondrel_metal::SharedBuffer out = ONDREL_TRY(rt->new_buffer(dst_el, dtype_));
  Status s = with_encoder(*rt, [&](const LaunchContext& c) -> Status {
    // This list is narrower than conv_type: U8 and U32 are refused for the two-dimensional
    // transpose.
    if (dtype_ != DType::BF16 && dtype_ != DType::F16 && dtype_ != DType::F32)
      return not_implemented("Metal conv_transpose2d", dtype_);
    ondrel_metal::ConvTranspose2dParams p{params.dilation,
                                          params.stride,
                                          params.padding,
                                          params.output_padding,
                                          params.c_out,
                                          out_w,
                                          out_h,
                                          params.b_size,
                                          l.dims(),
                                          l.stride(),
                                          kernel_l.dims(),
                                          kernel_l.stride(),
                                          operand(*this, l).offset_in_bytes,
                                          operand(kernel, kernel_l).offset_in_bytes};
    return launched(ondrel_metal::call_conv_transpose2d(c, kernel_name("conv_transpose2d", dtype_, false), p,
                                                        *buffer_, *kernel.buffer_, *out));
  });
  if (!s.ok()) return std::move(s).error();
  return MetalStorage(std::move(out), device_, dst_el, dtype_);
}

}  // namespace ondrel
