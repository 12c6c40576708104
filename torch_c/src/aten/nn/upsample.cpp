// Upsampling: nearest (1-D, 2-D), linear, bilinear and bicubic. Argument
// checks and shapes here; the interpolation runs in the engine
// (ondrel/cpu_backend/pooling/upsample.hpp). Float64 works in 64-bit floats, every
// other float dtype in 32-bit floats, results rounded once to the dtype;
// uint8 nearest copies bytes.
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/handler_util.hpp"
#include "aten/dispatch/host_alloc.hpp"
#include "aten/dispatch/host_kernel.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/shape/memory_format.hpp"
#include "ondrel/cpu_backend/pooling/upsample.hpp"
#include "python/err.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

// One handler serves five upsampling operators, and the selector in each table row picks the
// method. That value does double duty: it indexes kMethodTraits, which fixes the argument layout
// and the expected rank, and it is cast straight to the engine's enum. The handler reads the
// arguments, validates sizes and then dtype, answers an empty batch itself, and otherwise runs the
// engine over batch * channels planes. 1-D inputs take the same route as images of height 1.
enum Method : uint32_t { kNearest1d, kNearest2d, kLinear1d, kBilinear2d, kBicubic2d };
// The handler casts Method to the engine's enum without a lookup, so a shift in these values must
// stop the build.
static_assert(kBicubic2d == static_cast<uint32_t>(ondrel::cpu::UpsampleMethod::Bicubic2d) &&
              kNearest2d == static_cast<uint32_t>(ondrel::cpu::UpsampleMethod::Nearest2d),
              "the row selectors are the engine's methods");

// What differs between the methods before the engine is called. `spatial` is both the required
// length of output_size and the input rank minus 2.
struct MethodTraits {
  std::size_t spatial;
  bool has_align;
  const char* refusal;  // kernel named when a dtype is refused
};

// Indexed by Method value, so the rows must stay in the order of the enum.
constexpr MethodTraits kMethodTraits[] = {
    {1, false, "compute_indices_weights_nearest"},
    {2, false, "upsample_nearest2d_channels_last"},
    {1, true, "compute_indices_weights_linear"},
    {2, true, "upsample_bilinear2d_channels_last"},
    {2, true, "compute_indices_weights_cubic"},
};

// Returns nothing when the argument is absent or None, so the engine can tell "no scale given"
// from a number. The 0.0 passed below is not a marker for absence.
std::optional<double> opt_float(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                                const char* name) {
  PyRef v = optional(args, kwargs, pos, name);
  if (!v || v.get() == Py_None) return std::nullopt;
  return float_arg(op, args, kwargs, pos, name, 0.0);
}

// Maps [N, C, W] or [N, C, H, W] to the same batch and channels with the spatial sizes of
// output_size. For bilinear, [1, 3, 4, 4] with output_size [8, 8] gives [1, 3, 8, 8].
PyRef upsample(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  const Method m = static_cast<Method>(sel);
  const MethodTraits& traits = kMethodTraits[sel];
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::vector<int64_t> os = shape_arg(op, args, kwargs, 1, "output_size");
  bool align = false;
  Py_ssize_t next = 2;
  // align_corners takes position 2 and pushes the scales to position 3; for the nearest methods
  // the scales start at 2.
  if (traits.has_align) {
    std::optional<bool> a = bool_arg(op, args, kwargs, 2, "align_corners");
    if (!a) throw missing(op, "align_corners");
    align = *a;
    next = 3;
  }
  std::optional<double> sh, sw;
  // The single 1-D scale belongs to the width, and `sh` stays empty.
  if (traits.spatial == 1) {
    sw = opt_float(op, args, kwargs, next, "scales");
  } else {
    sh = opt_float(op, args, kwargs, next, "scales_h");
    sw = opt_float(op, args, kwargs, next + 1, "scales_w");
  }
  const std::size_t n = traits.spatial;
  if (os.size() != n)
    runtime("It is expected output_size equals to " + std::to_string(n) + ", but got size " + std::to_string(os.size()));
  const Tensor& t = self.tensor();
  const auto& d = t.dims();
  // This must precede the reads of d[1] and d[2] below.
  if (d.size() != n + 2)
    runtime("It is expected input_size equals to " + std::to_string(n + 2) + ", but got size " +
            std::to_string(d.size()));
  const int64_t H = n == 2 ? static_cast<int64_t>(d[2]) : 1, W = static_cast<int64_t>(d.back());
  const int64_t OH = n == 2 ? os[0] : 1, OW = os.back();
  // Zero and negative output sizes stop here, which is what makes the later casts to std::size_t
  // valid.
  if (H < 1 || W < 1 || OH < 1 || OW < 1) {
    if (n == 1)
      runtime("Input and output sizes should be greater than 0, but got input (W: " + std::to_string(W) +
              ") output (W: " + std::to_string(OW) + ")");
    runtime("Input and output sizes should be greater than 0, but got input (H: " + std::to_string(H) + ", W: " +
            std::to_string(W) + ") output (H: " + std::to_string(OH) + ", W: " + std::to_string(OW) + ")");
  }
  // H * W is at least 1 by now, so this catches an input with no channels. An empty batch is
  // allowed and handled further down.
  if (d[1] * static_cast<std::size_t>(H * W) == 0)
    runtime("Non-empty " + std::to_string(n + 2) + "D data tensor expected but got a tensor with sizes " +
            python_list(std::vector<int64_t>(d.begin(), d.end())));
  const Tag dt = tag_of(self);
  const bool nearest = m == kNearest1d || m == kNearest2d;
  if (dt == tag::kUInt8 && (m == kBilinear2d || m == kBicubic2d))
    err::raise(err::not_implemented(
        std::string(op) +
        ": a uint8 input is not implemented in torch._C shim -- upstream computes it with a separate fixed-point "
        "kernel, not by rounding the float answer (measured: " +
        (m == kBilinear2d ? "round-half-away-from-zero on the float32 result disagrees with upstream on 355 of 5584 "
                            "elements over 60 random shapes"
                          : "rounding the float32 result disagrees with upstream on 140 of 1840 elements over 40 "
                            "random shapes at both align_corners values") +
        "), and reproducing that kernel is its own measurement round"));
  // Nearest also accepts uint8. Linear 1-D with uint8 is refused here, since the check above names
  // only the two 2-D methods.
  if (!(is_float_kind(dt) || (nearest && dt == tag::kUInt8)))
    err::raise(err::not_implemented("\"" + std::string(traits.refusal) + "\" not implemented for '" +
                                    scalar_type_name(dt) + "'"));
  std::vector<std::size_t> shape{d[0], d[1]};
  for (int64_t v : os) shape.push_back(static_cast<std::size_t>(v));
  check_host_alloc(shape);
  const std::size_t planes = d[0] * d[1];
  // An empty batch has nothing to interpolate, so a tensor with the right shape and dtype is
  // returned without calling the engine. It still goes through keep_channels_last, like a computed
  // result.
  if (d[0] == 0)
    return finish(keep_channels_last(op, red::ok(op, Tensor::zeros_impl(ondrel::Shape(shape), storage_of(op, dt), t.device(), false)), t), dt);
  // Filled by position, height before width; absent scales are passed on as empty optionals.
  const ondrel::cpu::UpsampleGeometry g{H, W, OH, OW, sh, sw, align};
  const auto method = static_cast<ondrel::cpu::UpsampleMethod>(m);
  const FloatNarrower narrow = float_narrower(dt);
  // Only the nearest methods can still have a uint8 input at this point.
  const ondrel::DType work = dt == tag::kUInt8 ? ondrel::DType::U8 : float_work_type(dt);
  const Tensor x = host_operand(op, t, work);
  auto run = [&](auto zero) {
    using T = decltype(zero);
    return host_kernel<T>(op, x, shape, [&](const T* src, T* dst) {
      // The branch is chosen at compile time, so the byte routine is instantiated for uint8_t
      // alone and the interpolating one for float and double. Only the latter takes `narrow`.
      if constexpr (std::is_same_v<T, uint8_t>) ondrel::cpu::upsample_nearest_planes<T>(method, src, dst, planes, g);
      else ondrel::cpu::upsample_planes<T>(method, src, dst, planes, g, narrow);
    });
  };
  // The type chosen here must agree with `work`, the dtype x was converted to.
  Tensor r = work == ondrel::DType::U8 ? run(uint8_t{}) : work == ondrel::DType::F32 ? run(float{}) : run(double{});
  // A channels-last input keeps its layout, as upstream's does.
  return finish(keep_channels_last(op, host_result(op, std::move(r), dt, t.device()), t), dt);
}

}  // namespace

// All rows share one handler, so a row with the wrong `sel` would run another method under its
// key.
std::span<const OpRow> upsample_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.upsample_nearest1d.default", .fn = upsample, .sel = kNearest1d, .readback = HostReadback::Refused},
      {.key = "aten.upsample_nearest2d.default", .fn = upsample, .sel = kNearest2d, .readback = HostReadback::Refused},
      {.key = "aten.upsample_linear1d.default", .fn = upsample, .sel = kLinear1d, .readback = HostReadback::Refused},
      {.key = "aten.upsample_bilinear2d.default", .fn = upsample,
        .sel = kBilinear2d, .float8 = "upsample_bilinear2d_channels_last", .readback = HostReadback::Refused},
      {.key = "aten.upsample_bicubic2d.default", .fn = upsample, .sel = kBicubic2d, .readback = HostReadback::Refused},
  };
  return kRows;
}

}  // namespace torch_c::aten
