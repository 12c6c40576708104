// Pooling on the host: argument checks and output shapes for average and
// maximum over 1-D and 2-D windows and adaptive averages; the windows run in
// the engine (ondrel/cpu_backend/pooling/pooling.hpp) over the input's elements in
// the work type. Leading dimensions fold into planes; the last one or two are
// the window axes. Float32, float16 and bfloat16 compute in 32-bit floats,
// float64 in 64 bits, integers in wrapping 64-bit integers.
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/handler_util.hpp"
#include "aten/dispatch/host_alloc.hpp"
#include "aten/dispatch/host_kernel.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/shape/memory_format.hpp"
#include "ondrel/cpu_backend/pooling/pooling.hpp"
#include "python/err.hpp"
#include "tensor/strides.hpp"
#include "tensor/tensor.hpp"
#include "autograd/rules/rules.hpp"
#include "aten/dispatch/float8_gate.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

// Checks pooling arguments, works out output shapes and runs the engine's window loops over
// planes. An operator folds the leading dimensions into a plane count, then passes a kernel to
// pooled_tensor, which converts the input to the work type, runs the kernel and converts the
// result back to the dtype. The fixed-window pools get their lengths from out_len, while the
// adaptive ones take them from the caller. The order of the checks decides which error a bad call
// reports, and the later steps rely on the earlier ones for valid indexing, division and casts to
// unsigned sizes.
[[noreturn]] void kernel_refusal(PyObject* type, const char* kernel, Tag t) {
  raise(type, "\"" + std::string(kernel) + "\" not implemented for '" + scalar_type_name(t) + "'");
}


// Upstream's pools take an empty batch but no other empty dimension: the
// input holds `spatial` + 1 non-empty dimensions, or one more for a batch.
void require_nonempty_planes(const std::vector<std::size_t>& d, std::size_t spatial, const char* prefix) {
  // Only a leading batch dimension may be zero, so the scan starts after it. With two window axes,
  // (0, 3, 8, 8) passes while (4, 0, 8, 8) is refused, and so is (0, 8, 8), which has no batch.
  const bool batched = d.size() == spatial + 2;
  bool ok = batched || d.size() == spatial + 1;
  for (std::size_t i = batched ? 1 : 0; ok && i < d.size(); ++i) ok = d[i] != 0;
  if (!ok)
    runtime(std::string(prefix) + "Expected " + std::to_string(spatial + 1) + "D or " + std::to_string(spatial + 2) +
            "D (batch mode) tensor with optional 0 dim batch size for input, but got:" + sizes(d));
}

// Output length of a window axis, upstream's rule (Euclidean division; in
// ceil mode the last window must start inside the input or left padding).
int64_t out_len(int64_t in, int64_t k, int64_t pad, int64_t stride, int64_t dil, bool ceil) {
  // n is the room left for the first window to move. The stride must not be zero, which callers
  // check beforehand. For in = 5, k = 2, stride = 2 without padding or dilation, n = 3, giving 2
  // windows, or 3 in ceil mode.
  const int64_t n = in + 2 * pad - dil * (k - 1) - 1;
  int64_t q = n / stride, r = n % stride;
  // C++ division truncates toward zero, so a negative remainder is made non-negative and the
  // quotient adjusted. For in = 2, k = 3, stride = 2, n is -1: q goes from 0 to -1 and the result
  // is 0, which callers refuse. Without this step a window that does not fit would count as one.
  if (r < 0) {
    r += std::abs(stride);
    q -= stride > 0 ? 1 : -1;
  }
  if (ceil && r != 0) ++q;
  // This drops a last window that would start past the input. For in = 3, k = 1, stride = 3, n is
  // 2 and ceil mode raises q to 1; that window would start at 3, so the length is 1 and not 2.
  if (ceil && q * stride >= in + pad) return q;
  return q + 1;
}

// An argument left out and an explicit None both give an empty list, which callers take as a
// request for the default.
std::vector<int64_t> list_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, const char* name) {
  PyRef v = optional(args, kwargs, pos, name);
  if (!v || v.get() == Py_None) return {};
  return shape_arg(op, args, kwargs, pos, name);
}

// A single value serves both axes. An empty list raises like any other wrong size, so a caller
// with a default has to test for empty first.
std::pair<int64_t, int64_t> pair_of(const std::vector<int64_t>& v, const std::string& bad) {
  if (v.size() == 1) return {v[0], v[0]};
  if (v.size() == 2) return {v[0], v[1]};
  runtime(bad);
}

// The input seen as a stack of equal planes: (2, 3, 8, 8) with two window axes has lead {2, 3} and
// count 6. The count stays 1 when there are no leading dimensions and is 0 when one of them is 0.
struct Planes {
  std::vector<std::size_t> lead;  // leading dimensions
  std::size_t count = 1;          // their product
};

// Needs at least `spatial` dimensions, or the iterator would step before the start of d; the
// callers check the rank first.
Planes planes_of(const std::vector<std::size_t>& d, std::size_t spatial) {
  Planes p;
  p.lead.assign(d.begin(), d.end() - spatial);
  for (std::size_t x : p.lead) p.count *= x;
  return p;
}

// The 2-D pools read the channel size as dimension -3 first.
void check_rank3(const std::vector<std::size_t>& d) {
  if (d.size() < 3) {
    // A scalar is reported as if it had rank 1, with range [-1, 0]; a matrix gives [-2, 1].
    const auto r = static_cast<int64_t>(d.size());
    raise(PyExc_IndexError, "Dimension out of range (expected to be in range of [" + std::to_string(-std::max<int64_t>(r, 1)) +
                                ", " + std::to_string(std::max<int64_t>(r, 1) - 1) + "], but got -3)");
  }
}

// kernel(const T* in, T* out) over the input in the work type, the result
// rounded once to the dtype: T is the host type of `work`.
template <class Kernel>
Tensor pooled_tensor(std::string_view op, const Tensor& t, Tag dt, ondrel::DType work, std::vector<std::size_t> shape,
                     Kernel kernel) {
  const Tensor x = host_operand(op, t, work);
  // Only the type of the argument matters: it selects T, and the value is ignored. The lambda
  // moves `shape` away, so it may run only once, which holds because the conditional below
  // evaluates a single branch.
  auto run = [&](auto zero) {
    using T = decltype(zero);
    return host_kernel<T>(op, x, std::move(shape), [&](const T* src, T* dst) { kernel(src, dst); });
  };
  // A work type other than the two float types runs in int64, so integer callers must pass I64.
  Tensor r = work == ondrel::DType::F32 ? run(float{}) : work == ondrel::DType::F64 ? run(double{}) : run(int64_t{});
  // A channels-last input keeps its layout, as upstream's pools keep it.
  return keep_channels_last(op, host_result(op, std::move(r), dt, t.device()), t);
}

// Wraps the result for Python straight away. Callers that still have to change the layout or the
// rank use pooled_tensor and finish the tensor themselves.
template <class Kernel>
PyRef pooled(std::string_view op, const Tensor& t, Tag dt, ondrel::DType work, std::vector<std::size_t> shape,
             Kernel kernel) {
  return finish(pooled_tensor(op, t, dt, work, std::move(shape), kernel), dt);
}

// ---- avg_pool2d ----

PyRef avg_pool2d_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  auto pair_or = [&](Py_ssize_t pos, const char* name) {
    std::vector<int64_t> v = list_arg(op, args, kwargs, pos, name);
    return v;
  };
  std::vector<int64_t> kv = shape_arg(op, args, kwargs, 1, "kernel_size");
  std::vector<int64_t> sv = pair_or(2, "stride"), pv = pair_or(3, "padding");
  const bool ceil = bool_arg(op, args, kwargs, 4, "ceil_mode").value_or(false);
  const bool count_pad = bool_arg(op, args, kwargs, 5, "count_include_pad").value_or(true);
  std::optional<int64_t> divisor = int_arg(op, args, kwargs, 6, "divisor_override");
  auto msg = [](const char* name, std::size_t) {
    return "avg_pool2d: " + std::string(name) + " must either be a single int, or a tuple of two ints";
  };
  // The kernel is resolved first because an omitted stride takes its values. An empty kernel_size
  // has no default and raises here.
  auto [kh, kw] = pair_of(kv, msg("kernel_size", kv.size()));
  auto [sh, sw] = sv.empty() ? std::pair{kh, kw} : pair_of(sv, msg("stride", sv.size()));
  auto [ph, pw] = pv.empty() ? std::pair<int64_t, int64_t>{0, 0} : pair_of(pv, msg("padding", pv.size()));
  const Tensor& t = self.tensor();
  const auto& d = t.dims();
  // Comes before the general rank test so that a rank below 3 is reported as an IndexError about
  // dimension -3, not as a RuntimeError.
  check_rank3(d);
  if (d.size() != 3 && d.size() != 4)
    runtime("non-empty 3D or 4D (batch mode) tensor expected for input, but got: " + sizes(d));
  if (sh == 0 || sw == 0) runtime("stride should not be zero");
  if (kh < 1 || kw < 1) runtime("avg_pool2d: kernel_size must be greater than zero");
  if (ph < 0 || pw < 0) runtime("avg_pool2d: padding must be non-negative");
  // Doubling the padding avoids rounding: a kernel of 3 allows a padding of 1, since 2 * 2 = 4
  // exceeds 3.
  if (2 * ph > kh)
    runtime("pad should be at most half of effective kernel size, but got pad=" + std::to_string(ph) +
            ", kernel_size=" + std::to_string(kh) + " and dilation=1");
  if (2 * pw > kw)
    runtime("pad should be at most half of effective kernel size, but got pad=" + std::to_string(pw) +
            ", kernel_size=" + std::to_string(kw) + " and dilation=1");
  // An absent divisor is fine and reaches the engine as an empty optional; only an explicit zero
  // is refused.
  if (divisor && *divisor == 0) runtime("divisor must be not zero");
  require_nonempty_planes(d, 2, "");
  // The lengths are signed because out_len can return zero or less, which has to be caught before
  // the casts to size_t below.
  const int64_t H = static_cast<int64_t>(d[d.size() - 2]), W = static_cast<int64_t>(d.back());
  const int64_t oh = out_len(H, kh, ph, sh, 1, ceil), ow = out_len(W, kw, pw, sw, 1, ceil);
  const std::size_t C = d[d.size() - 3];
  if (oh < 1 || ow < 1)
    runtime("Given input size: (" + std::to_string(C) + "x" + std::to_string(H) + "x" + std::to_string(W) +
            "). Calculated output size: (" + std::to_string(C) + "x" + std::to_string(oh) + "x" + std::to_string(ow) +
            "). Output size is too small");
  // The element type is refused after the shapes, as upstream's kernel does.
  const Tag dt = tag_of(self);
  // Among the integer types only int64 is averaged; max_pool2d takes the narrower ones too.
  if (!(is_float_kind(dt) || dt == tag::kInt64)) kernel_refusal(PyExc_NotImplementedError, "avg_pool2d", dt);
  Planes p = planes_of(d, 2);
  std::vector<std::size_t> shape = p.lead;
  shape.push_back(static_cast<std::size_t>(oh));
  shape.push_back(static_cast<std::size_t>(ow));
  check_host_alloc(shape);
  const ondrel::cpu::PoolGeometry2d g{H, W, oh, ow, kh, kw, sh, sw, ph, pw};
  // An empty input averages to zeros.
  const bool empty = t.elem_count() == 0;
  return pooled(op, t, dt, dt == tag::kInt64 ? ondrel::DType::I64 : float_work_type(dt), shape,
                [&](const auto* src, auto* dst) {
                  if (!empty) ondrel::cpu::avg_pool2d_planes(src, dst, p.count, g, count_pad, divisor);
                });
}

// ---- max pools ----

PyRef max_pool1d_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  // Unlike pair_of, this treats an empty list as the default and accepts exactly one value
  // otherwise.
  auto one = [&](std::vector<int64_t> v, const char* name, int64_t dflt) -> int64_t {
    if (v.empty()) return dflt;
    if (v.size() != 1)
      runtime("max_pool1d() " + std::string(name) + " must be an int, list of ints or tuple of ints of size 1 but got size " +
              std::to_string(v.size()));
    return v[0];
  };
  // An empty kernel_size becomes 0 and is refused by the k < 1 test below. k has to be read before
  // the stride, whose default it is.
  const int64_t k = one(shape_arg(op, args, kwargs, 1, "kernel_size"), "kernel_size", 0);
  const int64_t s = one(list_arg(op, args, kwargs, 2, "stride"), "stride", k);
  const int64_t pad = one(list_arg(op, args, kwargs, 3, "padding"), "padding", 0);
  const int64_t dil = one(list_arg(op, args, kwargs, 4, "dilation"), "dilation", 1);
  const bool ceil = bool_arg(op, args, kwargs, 5, "ceil_mode").value_or(false);
  const Tensor& t = self.tensor();
  const auto& d = t.dims();
  require_nonempty_planes(d, 1, "max_pool1d: ");
  if (k < 1) runtime("max_pool1d() kernel_size must be greater than zero, but got " + std::to_string(k));
  if (s < 1) runtime("max_pool1d() stride must be greater than zero, but got " + std::to_string(s));
  if (dil < 1) runtime("max_pool1d() dilation must be greater than zero, but got " + std::to_string(dil));
  if (pad < 0) runtime("max_pool1d() padding must be non-negative, but got " + std::to_string(pad));
  // Integer division: a kernel of 3 allows a padding of 1, and a kernel of 1 allows none. Dilation
  // does not widen this limit.
  if (pad > k / 2)
    runtime("max_pool1d() padding should be at most half of kernel size, but got padding=" + std::to_string(pad) +
            " and kernel_size=" + std::to_string(k));
  const int64_t L = static_cast<int64_t>(d.back());
  // For L = 10, k = 3, pad = 1, stride 1 and dilation 2, the window spans 5 elements, so n = 10 +
  // 2 - 4 - 1 = 7 and the length is 8.
  const int64_t out = out_len(L, k, pad, s, dil, ceil);
  if (out < 1) runtime("max_pool1d() Invalid computed output size: " + std::to_string(out));
  const Tag dt = tag_of(self);
  if (!is_float_kind(dt)) kernel_refusal(PyExc_NotImplementedError, "max_pool1d_impl", dt);
  Planes p = planes_of(d, 1);
  std::vector<std::size_t> shape = p.lead;
  shape.push_back(static_cast<std::size_t>(out));
  check_host_alloc(shape);
  // The tensor is kept unfinished because its strides may still be replaced below.
  Tensor r = pooled_tensor(op, t, dt, float_work_type(dt), shape, [&](const auto* src, auto* dst) {
    ondrel::cpu::max_pool1d_planes(src, dst, p.count, L, out, k, s, pad, dil);
  });
  // With a gradient to record upstream pools the input as a plane of height
  // one through its indices form, whose result keeps a channels-last layout:
  // a batch whose channels lie innermost gets its result with them innermost.
  if (d.size() == 3 && tensor::records_grad() && tensor::in_graph(self)) {
    const auto& st = t.layout().stride();
    // The input with a unit height put in. A (2, 3, 5) batch with channels innermost has strides
    // (15, 1, 3), so the plane is (2, 3, 1, 5) with strides (15, 1, 15, 3).
    const strides::Dims plane{d[0], d[1], 1, d[2]}, plane_st{st[0], st[1], st[2] * d[2], st[2]};
    if (strides::strides_like_channels_last(plane, plane_st)) {
      const auto c = static_cast<uint64_t>(d[1]), lo = static_cast<uint64_t>(out);
      // The strides use the output length, not the input's: 3 channels and an output length of 2
      // give (6, 1, 3).
      r = with_strides(op, std::move(r), {c * lo, 1, c});
    }
  }
  return finish(std::move(r), dt);
}

PyRef max_pool2d_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  auto pr = [&](std::vector<int64_t> v, const char* name, int64_t a, int64_t b) -> std::pair<int64_t, int64_t> {
    // The fallback is a pair, so an omitted stride follows the kernel on each axis separately. An
    // empty kernel_size becomes (0, 0) and fails the size check below.
    if (v.empty()) return {a, b};
    return pair_of(v, "max_pool2d: " + std::string(name) + " must either be a single int, or a tuple of two ints");
  };
  auto [kh, kw] = pr(shape_arg(op, args, kwargs, 1, "kernel_size"), "kernel_size", 0, 0);
  auto [sh, sw] = pr(list_arg(op, args, kwargs, 2, "stride"), "stride", kh, kw);
  auto [ph, pw] = pr(list_arg(op, args, kwargs, 3, "padding"), "padding", 0, 0);
  auto [dh, dw] = pr(list_arg(op, args, kwargs, 4, "dilation"), "dilation", 1, 1);
  const bool ceil = bool_arg(op, args, kwargs, 5, "ceil_mode").value_or(false);
  // Zero has its own message and is tested before the kernel and the rank, so the later stride
  // check is left with negative values.
  if (sh == 0 || sw == 0) runtime("stride should not be zero");
  const Tensor& t = self.tensor();
  const auto& d = t.dims();
  if (kh < 1 || kw < 1)
    runtime("kernel size should be greater than zero, but got kH: " + std::to_string(kh) + " kW: " + std::to_string(kw));
  if (sh < 1 || sw < 1)
    runtime("stride should be greater than zero, but got dH: " + std::to_string(sh) + " dW: " + std::to_string(sw));
  if (dh < 1 || dw < 1)
    runtime("dilation should be greater than zero, but got dilationH: " + std::to_string(dh) + " dilationW: " +
            std::to_string(dw));
  for (int64_t pad : {ph, pw})
    if (pad < 0) runtime("pad must be non-negative, but got pad: " + std::to_string(pad));
  // The padding against half the effective kernel, computed in 128 bits: a
  // huge kernel or dilation must not wrap.
  for (auto [pad, k, dil] : {std::tuple{ph, kh, dh}, std::tuple{pw, kw, dw}})
    if (static_cast<__int128>(pad) > (static_cast<__int128>(k - 1) * dil + 1) / 2)
      runtime("pad should be at most half of effective kernel size, but got pad=" + std::to_string(pad) +
              ", kernel_size=" + std::to_string(k) + " and dilation=" + std::to_string(dil));
  // The rank has to be settled before the sizes at d.size() - 2 and d.size() - 3 are read.
  if (d.size() != 3 && d.size() != 4) runtime("non-empty 3D or 4D (batch mode) tensor expected for input");
  require_nonempty_planes(d, 2, "");
  // Past the dilated kernel, the padding is held to half the kernel itself.
  if (ph > kh / 2 || pw > kw / 2)
    runtime("pad should be smaller than or equal to half of kernel size, but got padW = " + std::to_string(pw) +
            ", padH = " + std::to_string(ph) + ", kW = " + std::to_string(kw) + ", kH = " + std::to_string(kh));
  // Both padding limits hold from here on. For a kernel of 3 dilated by 4, which spans 9 elements,
  // the first allows a padding of 4 but the second only 1.
  const int64_t H = static_cast<int64_t>(d[d.size() - 2]), W = static_cast<int64_t>(d.back());
  const int64_t oh = out_len(H, kh, ph, sh, dh, ceil), ow = out_len(W, kw, pw, sw, dw, ceil);
  const std::size_t C = d[d.size() - 3];
  if (oh < 1 || ow < 1)
    runtime("Given input size: (" + std::to_string(C) + "x" + std::to_string(H) + "x" + std::to_string(W) +
            "). Calculated output size: (" + std::to_string(C) + "x" + std::to_string(oh) + "x" + std::to_string(ow) +
            "). Output size is too small");
  const Tag dt = tag_of(self);
  // The last comparison relies on the numeric order of the tags: whatever is numbered above bool
  // is refused. The other integer types pass and are pooled in int64.
  if (dt == tag::kBool || is_complex(dt) || dt > tag::kBool)
    kernel_refusal(PyExc_NotImplementedError, suggests_channels_last(t) ? "max_pool2d_channels_last" : "max_pool2d", dt);
  Planes p = planes_of(d, 2);
  std::vector<std::size_t> shape = p.lead;
  shape.push_back(static_cast<std::size_t>(oh));
  shape.push_back(static_cast<std::size_t>(ow));
  check_host_alloc(shape);
  // The dilations fill the last two fields, which avg_pool2d leaves out, and must be the ones
  // given to out_len, or the windows and the output shape would disagree.
  const ondrel::cpu::PoolGeometry2d g{H, W, oh, ow, kh, kw, sh, sw, ph, pw, dh, dw};
  return pooled(op, t, dt, is_float_kind(dt) ? float_work_type(dt) : ondrel::DType::I64, shape,
                [&](const auto* src, auto* dst) { ondrel::cpu::max_pool2d_planes(src, dst, p.count, g); });
}

// ---- adaptive averages ----

PyRef adaptive_pool(std::string_view op, PyObject* args, PyObject* kwargs, std::size_t spatial) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::vector<int64_t> os = shape_arg(op, args, kwargs, 1, "output_size");
  const Tensor& t = self.tensor();
  const auto& d = t.dims();
  const char* name = spatial == 2 ? "adaptive_avg_pool2d" : "adaptive_avg_pool1d";
  if (spatial == 2) {
    if (d.size() != 3 && d.size() != 4)
      runtime("adaptive_avg_pool2d(): Expected 3D or 4D tensor, but got " + sizes(d));
    if (os.size() != 2) runtime("adaptive_avg_pool2d: output_size must be 2");
  } else {
    if (os.size() != 1)
      runtime("adaptive_avg_pool1d() argument 'output_size' should contain one int (got " + std::to_string(os.size()) +
              ")");
    if (d.size() != 2 && d.size() != 3)
      runtime("Expected 2 to 3 dimensions, but got " + std::to_string(d.size()) +
              "-dimensional tensor for argument #1 'self' (while checking arguments for adaptive_avg_pool1d)");
  }
  // A negative size would turn into a huge one in the cast to size_t below; zero is allowed and
  // gives an empty result.
  for (int64_t v : os)
    if (v < 0) runtime(std::string(name) + ": elements of output_size must be greater than or equal to 0 but received " + python_list(os));
  const Tag dt = tag_of(self);
  // A single output cell is upstream's mean over the plane, which refuses
  // other element types in its own words and takes empty planes.
  const bool single = os.back() == 1 && (spatial == 1 || os[0] == 1);
  // This type check applies only to a single output cell. Other output sizes meet theirs further
  // down, with a different exception type and text.
  if (single && !(dt == tag::kFloat32 || dt == tag::kFloat64 || dt == tag::kFloat16 || dt == tag::kBFloat16))
    runtime("mean(): could not infer output dtype. Input dtype must be either a floating point or complex dtype. Got: " +
            std::string(scalar_type_name(dt)));
  if (!single) {
    // Otherwise the planes (as upstream's 2-D pool sees a 1-D input: with a
    // unit height) must not be empty.
    std::vector<std::size_t> seen(d.begin(), d.end());
    // The unit height goes in just before the length: (2, 3, 5) is checked, and reported, as (2,
    // 3, 1, 5).
    if (spatial == 1) seen.insert(seen.end() - 1, 1);
    // Only the last two sizes are tested, so an empty batch or channel dimension passes.
    for (std::size_t i = seen.size() - 2; i < seen.size(); ++i)
      if (seen[i] == 0)
        runtime("adaptive_avg_pool2d(): Expected input to have non-zero size for non-batch dimensions, but input has "
                "sizes " + sizes(seen) + " with dimension " + std::to_string(i) + " being empty");
  }
  Planes p = planes_of(d, spatial);
  std::vector<std::size_t> shape = p.lead;
  for (int64_t v : os) shape.push_back(static_cast<std::size_t>(v));
  check_host_alloc(shape);
  const int64_t OH = spatial == 2 ? os[0] : 1, OW = os.back();
  const int64_t H = spatial == 2 ? static_cast<int64_t>(d[d.size() - 2]) : 1, W = static_cast<int64_t>(d.back());
  // With no output cells there is nothing to average. Returning before the type check below means
  // an integer input gets an empty result of its own dtype and is not refused.
  if (OH * OW == 0)
    return finish(keep_channels_last(op, red::ok(op, Tensor::zeros_impl(ondrel::Shape(shape), storage_of(op, dt), t.device(), false)), t), dt);
  if (!(dt == tag::kFloat32 || dt == tag::kFloat64 || dt == tag::kFloat16 || dt == tag::kBFloat16))
    kernel_refusal(PyExc_NotImplementedError, "adaptive_avg_pool2d", dt);  // upstream pools 1-D inputs as 2-D ones
  // pooled_tensor instantiates the kernel for int64 as well as the float types, so the engine call
  // is compiled for float outputs only. The type check above keeps integer inputs from reaching
  // the empty version.
  auto kernel = [&](const auto* src, auto* dst) {
    if constexpr (std::is_floating_point_v<std::remove_pointer_t<decltype(dst)>>)
      ondrel::cpu::adaptive_avg_pool_planes(src, dst, p.count, H, W, OH, OW);
  };
  if (spatial == 1 && d.size() == 3) {
    // Upstream pools the input with a unit height added and removes it again:
    // an input whose strides look channels-last that way keeps that layout.
    // The unit height's stride is upstream's unsqueeze stride: length times
    // the length's stride.
    std::vector<std::size_t> tall = {shape[0], shape[1], 1, shape[2]};
    const auto& st = t.layout().stride();
    // A view of the same elements, with the start offset carried over so that a slice still reads
    // its own data. A contiguous (2, 3, 5) input with strides (15, 5, 1) becomes (2, 3, 1, 5) with
    // strides (15, 5, 5, 1).
    Tensor t4 = red::ok(op, t.as_strided({d[0], d[1], 1, d[2]}, {st[0], st[1], d[2] * st[2], st[2]},
                                         t.layout().start_offset()));
    // t4 is passed and not t, because the channels-last decision is made on the tensor given here.
    Tensor r = pooled_tensor(op, t4, dt, float_work_type(dt), std::move(tall), kernel);
    // Removes the unit height again, so (2, 3, 1, 4) comes back as (2, 3, 4).
    return finish(red::ok(op, r.squeeze(2)), dt);
  }
  return pooled(op, t, dt, float_work_type(dt), shape, kernel);
}

PyRef adaptive_avg_pool2d_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  return adaptive_pool(op, args, kwargs, 2);
}

PyRef adaptive_avg_pool1d_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  return adaptive_pool(op, args, kwargs, 1);
}

}  // namespace

std::span<const OpRow> pooling_rows() {
  // Static storage keeps the returned span valid. The 2-D averages name a backward rule that reads
  // the operands, while the max pools and the 1-D adaptive average carry only a grad_fn name.
  static constexpr OpRow kRows[] = {
      {.key = "aten.avg_pool2d.default", .fn = avg_pool2d_default,
        .float8 = "avg_pool2d", .readback = HostReadback::Refused, .rule = autograd::avg_pool2d, .reads = autograd::Reads::Operands},
      {.key = "aten.max_pool1d.default", .fn = max_pool1d_default, .readback = HostReadback::Refused, .grad_fn = "SqueezeBackward1"},
      {.key = "aten.max_pool2d.default", .fn = max_pool2d_default,
        .float8 = "max_pool2d", .readback = HostReadback::Refused, .grad_fn = "MaxPool2DWithIndicesBackward0"},
      {.key = "aten.adaptive_avg_pool2d.default", .fn = adaptive_avg_pool2d_default, .readback = HostReadback::Refused, .rule = autograd::adaptive_avg_pool2d, .reads = autograd::Reads::Operands, .rule_skips_operands = true},
      {.key = "aten.adaptive_avg_pool1d.default", .fn = adaptive_avg_pool1d_default, .readback = HostReadback::Refused, .float8_gate = float8_adaptive_avg_pool1d, .grad_fn = "SqueezeBackward1"},
  };
  return kRows;
}

}  // namespace torch_c::aten
