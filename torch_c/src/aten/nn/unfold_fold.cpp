// Unfold (every sliding kernel window of an image becomes one column) and
// fold (the columns summed back into an image): argument checks and shapes
// here, the windows in the engine (ondrel/cpu_backend/pooling/unfold_fold.hpp) over
// the input's elements: unfold copies them in their own precision, fold sums
// float dtypes in 64-bit floats (rounded once), bool as a logical or.
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/handler_util.hpp"
#include "aten/dispatch/host_alloc.hpp"
#include "aten/dispatch/host_kernel.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "ondrel/cpu_backend/pooling/unfold_fold.hpp"
#include "python/err.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

// Handlers that cut images into columns of kernel windows and sum such columns back. Both follow
// one path: read the arguments into a Window, reject bad values, count the blocks along each axis,
// then check the dtype and the allocation size. After that the input is converted to a working
// dtype and the engine runs over N * C separate planes through a lambda instantiated for the
// matching C++ type. The order of the checks matters twice: it decides which error a caller sees,
// and later arithmetic divides by values that earlier checks proved positive.
std::string two(std::pair<int64_t, int64_t> p) { return "(" + std::to_string(p.first) + ", " + std::to_string(p.second) + ")"; }

// Float kinds and bool pass; every other dtype raises a not-implemented error that names `kernel`,
// which differs between the two handlers.
void im2col_dtype_check(std::string_view op, const char* kernel, Tag t) {
  if (is_float_kind(t) || t == tag::kBool) return;
  err::raise(err::not_implemented("\"" + std::string(kernel) + "\" not implemented for '" + scalar_type_name(t) + "'"));
}

// "{what} should be greater than zero, but got {name}_height: {} {name}_width: {}".
void positive(const char* what, const char* name, std::pair<int64_t, int64_t> p) {
  // One bad component is enough to fail, and the message then shows both.
  if (p.first < 1 || p.second < 1)
    runtime(std::string(what) + " should be greater than zero, but got " + name + "_height: " + std::to_string(p.first) +
            " " + name + "_width: " + std::to_string(p.second));
}



// Each pair holds height first and width second. The struct checks nothing itself, so
// positive_window must run before blocks(), which divides by the stride.
struct Window {
  std::pair<int64_t, int64_t> k, dil, pad, stride;
  // Counts the window positions along one axis. A dilated kernel covers d * (kk - 1) + 1 elements,
  // so n is the furthest start offset in the padded axis. With size 5, padding 1, dilation 1,
  // kernel 3 and stride 2, n = 5 + 2 - 2 - 1 = 4, which gives 4 / 2 + 1 = 3 blocks.
  int64_t blocks(int64_t size, bool height) const {
    const int64_t kk = height ? k.first : k.second, d = height ? dil.first : dil.second;
    const int64_t p = height ? pad.first : pad.second, s = height ? stride.first : stride.second;
    const int64_t n = size + 2 * p - d * (kk - 1) - 1;
    // C++ division truncates toward zero, which would report one block for a kernel that doesn't
    // fit. With size 2, kernel 3, stride 2 and no padding, n is -1: truncation gives 0 + 1 = 1,
    // while this branch gives -1 + 1 = 0, which the callers reject.
    return (n >= 0 ? n / s : -((-n + s - 1) / s)) + 1;  // floor division
  }
};

// The engine's view of a window over an H x W image of bh x bw blocks.
ondrel::cpu::SlidingWindow sliding(const Window& w, int64_t H, int64_t W, int64_t bh, int64_t bw) {
  // The fields are filled by position and the values all share one type, so the compiler can't
  // catch two that are swapped.
  return {w.k.first, w.k.second, w.dil.first, w.dil.second, w.pad.first, w.pad.second, w.stride.first, w.stride.second,
          H, W, bh, bw};
}

// `first` is the position of kernel_size: 1 for im2col, 2 for col2im, where output_size comes
// before it. Values are only read here, not range-checked.
Window bind_window(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t first) {
  Window w;
  w.k = pair_arg(op, args, kwargs, first, "kernel_size");
  w.dil = pair_arg(op, args, kwargs, first + 1, "dilation");
  w.pad = pair_arg(op, args, kwargs, first + 2, "padding");
  w.stride = pair_arg(op, args, kwargs, first + 3, "stride");
  return w;
}

// Padding is left out because zero is valid for it; the handlers test it for negative values
// themselves.
void positive_window(const Window& w) {
  positive("kernel size", "kernel", w.k);
  positive("dilation", "dilation", w.dil);
  positive("stride", "stride", w.stride);
}

// Turns [C, H, W] or [N, C, H, W] into [C * kk, L] or [N, C * kk, L], where kk is the kernel area
// and L the number of blocks. A [1, 3, 4, 4] input with kernel 2, stride 2, dilation 1 and no
// padding has 2 blocks per axis and yields [1, 12, 4].
PyRef im2col_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const Window w = bind_window(op, args, kwargs, 1);
  const Tag dt = tag_of(self);
  const Tensor& t = self.tensor();
  const auto& d = t.dims();
  positive_window(w);
  if (w.pad.first < 0 || w.pad.second < 0)
    runtime("padding should be non-negative, but got pad_height: " + std::to_string(w.pad.first) +
            " pad_width: " + std::to_string(w.pad.second));
  // The shape check reads dimension 1, and dimension 2 only when 1 is not
  // empty, as upstream's does: a too-short input is an IndexError there.
  auto out_of_range = [&](int64_t at) {
    // A 0-dim tensor has no valid index range to print, so it gets its own message.
    if (d.empty()) raise(PyExc_IndexError, "Dimension specified as " + std::to_string(at) + " but tensor has no dimensions");
    const auto r = static_cast<int64_t>(d.size());
    raise(PyExc_IndexError, "Dimension out of range (expected to be in range of [" + std::to_string(-r) + ", " +
                                std::to_string(r - 1) + "], but got " + std::to_string(at) + ")");
  };
  if (d.size() < 2) out_of_range(1);
  // A 2-D input with an empty dimension 1 passes this line and is refused by the RuntimeError
  // below instead.
  if (d.size() == 2 && d[1] != 0) out_of_range(2);
  // The rank test must come before d[2] is read, since a 2-D input can get this far.
  const bool planes = d[1] != 0 && d.size() >= 3 && d[2] != 0;
  // In 3-D, dimension 0 is the channel count and must not be zero; in 4-D it is the batch, which
  // may be.
  if (!((d.size() == 3 && d[0] != 0 && planes) || (d.size() == 4 && planes && d[3] != 0)))
    runtime("Expected 3D or 4D (batch mode) tensor with possibly 0 batch size and other non-zero dimensions for "
            "input, but got: " + sizes(d));
  const bool batched = d.size() == 4;
  const std::size_t N = batched ? d[0] : 1, C = d[batched ? 1 : 0];
  const int64_t H = static_cast<int64_t>(d[d.size() - 2]), W = static_cast<int64_t>(d.back());
  const int64_t bh = w.blocks(H, true), bw = w.blocks(W, false);
  if (bh < 1 || bw < 1)
    runtime("Given input with spatial size " + two({H, W}) + ", kernel_size=" + two(w.k) + ", dilation=" + two(w.dil) +
            ", padding=" + two(w.pad) + ", calculated shape of the array of sliding blocks as " + two({bh, bw}) +
            ", but its components must be at least one.");
  // The element type is refused after every shape check, as upstream's kernel does.
  im2col_dtype_check(op, "im2col_out_cpu", dt);
  const std::size_t kk = static_cast<std::size_t>(w.k.first * w.k.second), L = static_cast<std::size_t>(bh * bw);
  // The factors are handed over separately, before C * kk is multiplied for the shape.
  const std::size_t want[] = {N, C, kk, L};
  check_host_alloc(want);
  std::vector<std::size_t> shape;
  if (batched) shape.push_back(N);
  shape.push_back(C * kk);
  shape.push_back(L);
  const ondrel::DType work = dt == tag::kBool ? ondrel::DType::U8 : float_work_type(dt);
  const Tensor x = host_operand(op, t, work);
  // The argument's value is never used; it only carries the element type into the lambda.
  auto run = [&](auto zero) {
    using T = decltype(zero);
    return host_kernel<T>(op, x, shape, [&](const T* src, T* dst) {
      ondrel::cpu::unfold_planes<T>(src, dst, N * C, sliding(w, H, W, bh, bw));
    });
  };
  // T has to match `work`, because x was already converted to that dtype.
  Tensor r = work == ondrel::DType::U8 ? run(uint8_t{}) : work == ondrel::DType::F32 ? run(float{}) : run(double{});
  return finish(host_result(op, std::move(r), dt, t.device()), dt);
}

// Takes [C * kk, L] or [N, C * kk, L] back to [C, H, W] or [N, C, H, W], with H and W from
// output_size. A [1, 12, 4] input with output_size (4, 4), kernel 2 and stride 2 has C = 12 / 4 =
// 3 and yields [1, 3, 4, 4].
PyRef col2im_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  const std::pair<int64_t, int64_t> os = pair_arg(op, args, kwargs, 1, "output_size");
  const Window w = bind_window(op, args, kwargs, 2);
  const Tag dt = tag_of(self);
  const Tensor& t = self.tensor();
  const auto& d = t.dims();
  positive_window(w);
  if (w.pad.first < 0 || w.pad.second < 0)
    runtime("padding should be non-negative, but got pad_height: " + std::to_string(w.pad.first) +
            " pad_width: " + std::to_string(w.pad.second));
  if (!((d.size() == 2 && d[0] != 0 && d[1] != 0) || (d.size() == 3 && d[1] != 0 && d[2] != 0)))
    runtime("Expected 2D or 3D (batch mode) tensor for input with possibly 0 batch size and non-zero dimensions for "
            "input, but got: " + sizes(d));
  const bool batched = d.size() == 3;
  const std::size_t N = batched ? d[0] : 1, CK = d[batched ? 1 : 0];
  const std::size_t kk = static_cast<std::size_t>(w.k.first * w.k.second);
  // The remainder needs a nonzero kk, which positive_window has established by now.
  if (CK % kk != 0)
    runtime("Expected size of input's dimension 1 to be divisible by the product of kernel_size, but got "
            "input.size(1)=" + std::to_string(CK) + " and kernel_size=" + two(w.k) + ".");
  const std::size_t C = CK / kk;
  // The blocks are counted over the output image, since the input holds only columns.
  const int64_t bh = w.blocks(os.first, true), bw = w.blocks(os.second, false);
  const std::string head = "Given output_size=" + two(os) + ", kernel_size=" + two(w.k) + ", dilation=" +
                           two(w.dil) + ", padding=" + two(w.pad) + ", stride=" + two(w.stride);
  if (static_cast<int64_t>(d.back()) != bh * bw)
    runtime(head + ", expected size of input's dimension 2 to match the calculated number of sliding blocks " +
            std::to_string(bh) + " * " + std::to_string(bw) + " = " + std::to_string(bh * bw) +
            ", but got input.size(2)=" + std::to_string(d.back()) + ".");
  // Still needed after the product check: two counts of -1 multiply to 1 and would match an input
  // with a single column.
  if (bh < 1 || bw < 1)
    runtime(head + ", calculated shape of the array of sliding blocks as " + two({bh, bw}) +
            ", but its components must be at least one.");
  // Padding can make room for a block even in an empty image: size 0, padding 1 and kernel 2 give
  // n = 0, hence one block.
  if (os.first < 1 || os.second < 1)
    runtime("Expected output spatial size to be positive, but got: output_size=" + two(os));
  im2col_dtype_check(op, "col2im_out_cpu", dt);
  const std::size_t want[] = {N, C, static_cast<std::size_t>(os.first), static_cast<std::size_t>(os.second)};
  check_host_alloc(want);
  std::vector<std::size_t> shape;
  if (batched) shape.push_back(N);
  shape.push_back(C);
  shape.push_back(static_cast<std::size_t>(os.first));
  shape.push_back(static_cast<std::size_t>(os.second));
  // float16 and bfloat16 add in their own precision, every other float in float64.
  const ondrel::DType storage = storage_of(op, dt);
  const bool half = storage == ondrel::DType::F16 || storage == ondrel::DType::BF16;
  const ondrel::DType work = dt == tag::kBool ? ondrel::DType::U8 : half ? storage : ondrel::DType::F64;
  const Tensor x = host_operand(op, t, work);
  auto run = [&](auto zero) {
    using T = decltype(zero);
    return host_kernel<T>(op, x, shape, [&](const T* src, T* dst) {
      ondrel::cpu::fold_planes<T>(src, dst, N * C, sliding(w, os.first, os.second, bh, bw));
    });
  };
  Tensor r = work == ondrel::DType::U8     ? run(uint8_t{})
             : work == ondrel::DType::F16  ? run(ondrel::f16{})
             : work == ondrel::DType::BF16 ? run(ondrel::bf16{})
                                           : run(double{});
  return finish(host_result(op, std::move(r), dt, t.device()), dt);
}

}  // namespace

// The table is static, so the returned span stays valid after the call.
std::span<const OpRow> unfold_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.im2col.default", .fn = im2col_default, .readback = HostReadback::Refused},
      {.key = "aten.col2im.default", .fn = col2im_default, .readback = HostReadback::Refused},
  };
  return kRows;
}

}  // namespace torch_c::aten
