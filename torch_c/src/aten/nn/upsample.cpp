// Upsampling on the host: nearest (1-D, 2-D), linear, bilinear and bicubic.
// Each axis gets a table of source indices and weights, built once; the
// planes are then filled from it. Float64 works in 64-bit floats, every
// other dtype in 32-bit floats; results are rounded once to the dtype.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/handler_util.hpp"
#include "aten/dispatch/host_alloc.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "python/err.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

enum Method : uint32_t { kNearest1d, kNearest2d, kLinear1d, kBilinear2d, kBicubic2d };

struct MethodTraits {
  std::size_t spatial;
  bool has_align;
  const char* refusal;  // kernel named when a dtype is refused
};

constexpr MethodTraits kMethodTraits[] = {
    {1, false, "compute_indices_weights_nearest"},
    {2, false, "upsample_nearest2d_channels_last"},
    {1, true, "compute_indices_weights_linear"},
    {2, true, "upsample_bilinear2d_channels_last"},
    {2, true, "compute_indices_weights_cubic"},
};

std::optional<double> opt_float(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                                const char* name) {
  PyRef v = optional(args, kwargs, pos, name);
  if (!v || v.get() == Py_None) return std::nullopt;
  return float_arg(op, args, kwargs, pos, name, 0.0);
}

// The scale of one axis at the working precision F.
template <class F>
F axis_scale(int64_t in, int64_t out, std::optional<double> s, bool align) {
  if (align) return out > 1 ? static_cast<F>(in - 1) / static_cast<F>(out - 1) : F(0);
  if (s && *s > 0) return static_cast<F>(1.0 / *s);
  return static_cast<F>(in) / static_cast<F>(out);
}

struct Lin {
  int64_t i0, i1;
  double l0, l1;
};

template <class F>
std::vector<Lin> linear_table(int64_t in, int64_t out, std::optional<double> s, bool align, bool fused) {
  std::vector<Lin> t(static_cast<std::size_t>(out));
  const F scale = axis_scale<F>(in, out, s, align);
  for (int64_t i = 0; i < out; ++i) {
    if (in == out) {
      t[i] = {i, i, 1.0, 0.0};
      continue;
    }
    F r;
    if (align) r = static_cast<F>(i) * scale;
    else if (fused) r = std::fma(static_cast<F>(i) + F(0.5), scale, F(-0.5));
    else r = (static_cast<F>(i) + F(0.5)) * scale - F(0.5);
    if (r < 0) r = 0;
    const int64_t i0 = static_cast<int64_t>(r);
    const F l1 = r - static_cast<F>(i0), l0 = F(1) - l1;
    t[i] = {std::min(i0, in - 1), std::min(i0 + 1, in - 1), static_cast<double>(l0), static_cast<double>(l1)};
  }
  return t;
}

struct Cubic {
  int64_t idx[4];
  double w[4];
};

template <class F>
std::vector<Cubic> cubic_table(int64_t in, int64_t out, std::optional<double> s, bool align, FloatNarrower narrow) {
  std::vector<Cubic> t(static_cast<std::size_t>(out));
  const F scale = axis_scale<F>(in, out, s, align);
  const F A = F(-0.75);
  for (int64_t i = 0; i < out; ++i) {
    const F r = align ? static_cast<F>(i) * scale : (static_cast<F>(i) + F(0.5)) * scale - F(0.5);
    const F fl = std::floor(r);
    const int64_t idx = static_cast<int64_t>(fl);
    const F x = r - fl;
    auto outer = [&](F v) { return ((A * v - F(5) * A) * v + F(8) * A) * v - F(4) * A; };
    auto inner = [&](F v) { return ((A + F(2)) * v - (A + F(3))) * v * v + F(1); };
    const F w[4] = {outer(x + F(1)), inner(x), inner(F(1) - x), outer(F(2) - x)};
    Cubic c;
    for (int k = 0; k < 4; ++k) {
      c.w[k] = narrow(static_cast<double>(w[k]));
      c.idx[k] = std::min(std::max<int64_t>(idx - 1 + k, 0), in - 1);
    }
    t[i] = c;
  }
  return t;
}

template <class F>
std::vector<double> compute(Method m, const std::vector<double>& x, std::size_t planes, int64_t H, int64_t W,
                            int64_t OH, int64_t OW, std::optional<double> sh, std::optional<double> sw, bool align,
                            FloatNarrower narrow) {
  std::vector<double> out(planes * OH * OW);
  if (m == kNearest1d || m == kNearest2d) {
    const F fh = axis_scale<F>(H, OH, sh, false), fw = axis_scale<F>(W, OW, sw, false);
    // The 2-D operator copies equal sizes and halves the index of doubled
    // sizes whatever the scale; the 1-D one always follows the scale.
    const bool shortcuts = m == kNearest2d;
    auto index = [shortcuts](int64_t i, int64_t in, int64_t out, F f) {
      if (shortcuts && out == in) return i;
      if (shortcuts && out == 2 * in) return i >> 1;
      return std::min(static_cast<int64_t>(std::floor(static_cast<F>(i) * f)), in - 1);
    };
    std::vector<int64_t> rows(OH), cols(OW);
    for (int64_t i = 0; i < OH; ++i) rows[i] = index(i, H, OH, fh);
    for (int64_t j = 0; j < OW; ++j) cols[j] = index(j, W, OW, fw);
    for (std::size_t p = 0; p < planes; ++p)
      for (int64_t i = 0; i < OH; ++i)
        for (int64_t j = 0; j < OW; ++j) out[(p * OH + i) * OW + j] = x[(p * H + rows[i]) * W + cols[j]];
    return out;
  }
  if (m == kLinear1d) {
    auto t = linear_table<F>(W, OW, sw, align, true);
    for (std::size_t p = 0; p < planes; ++p)
      for (int64_t j = 0; j < OW; ++j) {
        const F a = static_cast<F>(x[p * W + t[j].i0]), b = static_cast<F>(x[p * W + t[j].i1]);
        const F hi = static_cast<F>(t[j].l1) * b;
        out[p * OW + j] = static_cast<double>(std::fma(static_cast<F>(t[j].l0), a, hi));
      }
    return out;
  }
  if (m == kBilinear2d) {
    auto ty = linear_table<F>(H, OH, sh, align, false);
    auto tx = linear_table<F>(W, OW, sw, align, false);
    for (std::size_t p = 0; p < planes; ++p)
      for (int64_t i = 0; i < OH; ++i)
        for (int64_t j = 0; j < OW; ++j) {
          auto v = [&](int64_t y, int64_t xx) { return static_cast<F>(x[(p * H + y) * W + xx]); };
          const F l0 = static_cast<F>(tx[j].l0), l1 = static_cast<F>(tx[j].l1);
          const F top = l0 * v(ty[i].i0, tx[j].i0) + l1 * v(ty[i].i0, tx[j].i1);
          const F bot = l0 * v(ty[i].i1, tx[j].i0) + l1 * v(ty[i].i1, tx[j].i1);
          out[(p * OH + i) * OW + j] = static_cast<double>(static_cast<F>(ty[i].l0) * top + static_cast<F>(ty[i].l1) * bot);
        }
    return out;
  }
  auto ty = cubic_table<F>(H, OH, sh, align, narrow);
  auto tx = cubic_table<F>(W, OW, sw, align, narrow);
  for (std::size_t p = 0; p < planes; ++p)
    for (int64_t i = 0; i < OH; ++i)
      for (int64_t j = 0; j < OW; ++j) {
        F total = 0;
        for (int k = 0; k < 4; ++k) {
          F row = 0;
          for (int q = 0; q < 4; ++q)
            row += static_cast<F>(tx[j].w[q]) * static_cast<F>(x[(p * H + ty[i].idx[k]) * W + tx[j].idx[q]]);
          total += row * static_cast<F>(ty[i].w[k]);
        }
        out[(p * OH + i) * OW + j] = static_cast<double>(total);
      }
  return out;
}

PyRef upsample(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  const Method m = static_cast<Method>(sel);
  const MethodTraits& traits = kMethodTraits[sel];
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::vector<int64_t> os = shape_arg(op, args, kwargs, 1, "output_size");
  bool align = false;
  Py_ssize_t next = 2;
  if (traits.has_align) {
    std::optional<bool> a = bool_arg(op, args, kwargs, 2, "align_corners");
    if (!a) throw missing(op, "align_corners");
    align = *a;
    next = 3;
  }
  std::optional<double> sh, sw;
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
  if (d.size() != n + 2)
    runtime("It is expected input_size equals to " + std::to_string(n + 2) + ", but got size " +
            std::to_string(d.size()));
  const int64_t H = n == 2 ? static_cast<int64_t>(d[2]) : 1, W = static_cast<int64_t>(d.back());
  const int64_t OH = n == 2 ? os[0] : 1, OW = os.back();
  if (H < 1 || W < 1 || OH < 1 || OW < 1) {
    if (n == 1)
      runtime("Input and output sizes should be greater than 0, but got input (W: " + std::to_string(W) +
              ") output (W: " + std::to_string(OW) + ")");
    runtime("Input and output sizes should be greater than 0, but got input (H: " + std::to_string(H) + ", W: " +
            std::to_string(W) + ") output (H: " + std::to_string(OH) + ", W: " + std::to_string(OW) + ")");
  }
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
  if (!(is_float_kind(dt) || (nearest && dt == tag::kUInt8)))
    err::raise(err::not_implemented("\"" + std::string(traits.refusal) + "\" not implemented for '" +
                                    scalar_type_name(dt) + "'"));
  std::vector<std::size_t> shape{d[0], d[1]};
  for (int64_t v : os) shape.push_back(static_cast<std::size_t>(v));
  check_host_alloc(shape);
  const std::size_t planes = d[0] * d[1];
  const std::size_t total = planes * static_cast<std::size_t>(OH * OW);
  if (d[0] == 0) {
    Flat z = dt == tag::kUInt8 ? Flat{std::vector<int64_t>(total, 0)} : Flat{std::vector<double>(total, 0.0)};
    return finish(write_flat(op, std::move(z), shape, t.device(), dt), dt);
  }
  Flat in = read_flat(op, t, dt);
  if (!in.is_f64()) {
    // uint8 nearest: exact copies of the source bytes.
    const auto& xi = std::get<std::vector<int64_t>>(in.values);
    std::vector<double> xd(xi.begin(), xi.end());
    std::vector<double> r = compute<float>(m, xd, planes, H, W, OH, OW, sh, sw, false, float_narrower(dt));
    std::vector<int64_t> ri(r.begin(), r.end());
    return finish(write_flat(op, Flat{std::move(ri)}, shape, t.device(), dt), dt);
  }
  const auto& x = std::get<std::vector<double>>(in.values);
  std::vector<double> r = dt == tag::kFloat64
                              ? compute<double>(m, x, planes, H, W, OH, OW, sh, sw, align, float_narrower(dt))
                              : compute<float>(m, x, planes, H, W, OH, OW, sh, sw, align, float_narrower(dt));
  return finish(write_flat(op, Flat{std::move(r)}, shape, t.device(), dt), dt);
}

}  // namespace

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
