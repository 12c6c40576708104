// Pooling on the host: average and maximum over 1-D and 2-D windows and
// adaptive averages. Leading dimensions fold into planes; the last one or
// two are the window axes. Float32, float16 and bfloat16 average in 32-bit
// floats, float64 in 64 bits, int64 in wrapping integers.
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <string>
#include <tuple>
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

[[noreturn]] void kernel_refusal(PyObject* type, const char* kernel, Tag t) {
  raise(type, "\"" + std::string(kernel) + "\" not implemented for '" + scalar_type_name(t) + "'");
}


// Output length of a window axis, upstream's rule (Euclidean division; in
// ceil mode the last window must start inside the input or left padding).
int64_t out_len(int64_t in, int64_t k, int64_t pad, int64_t stride, int64_t dil, bool ceil) {
  const int64_t n = in + 2 * pad - dil * (k - 1) - 1;
  int64_t q = n / stride, r = n % stride;
  if (r < 0) {
    r += std::abs(stride);
    q -= stride > 0 ? 1 : -1;
  }
  if (ceil && r != 0) ++q;
  if (ceil && q * stride >= in + pad) return q;
  return q + 1;
}

std::vector<int64_t> list_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, const char* name) {
  PyRef v = optional(args, kwargs, pos, name);
  if (!v || v.get() == Py_None) return {};
  return shape_arg(op, args, kwargs, pos, name);
}

std::pair<int64_t, int64_t> pair_of(const std::vector<int64_t>& v, const std::string& bad) {
  if (v.size() == 1) return {v[0], v[0]};
  if (v.size() == 2) return {v[0], v[1]};
  runtime(bad);
}

struct Planes {
  std::vector<std::size_t> lead;  // leading dimensions
  std::size_t count = 1;          // their product
};

Planes planes_of(const std::vector<std::size_t>& d, std::size_t spatial) {
  Planes p;
  p.lead.assign(d.begin(), d.end() - spatial);
  for (std::size_t x : p.lead) p.count *= x;
  return p;
}

// The 2-D pools read the channel size as dimension -3 first.
void check_rank3(const std::vector<std::size_t>& d) {
  if (d.size() < 3) {
    const auto r = static_cast<int64_t>(d.size());
    raise(PyExc_IndexError, "Dimension out of range (expected to be in range of [" + std::to_string(-std::max<int64_t>(r, 1)) +
                                ", " + std::to_string(std::max<int64_t>(r, 1) - 1) + "], but got -3)");
  }
}

// The values of a floating tensor in float32 or float64 precision.
template <class F>
std::vector<F> as(const std::vector<double>& v) {
  return std::vector<F>(v.begin(), v.end());
}

PyRef result(std::string_view op, std::vector<double> values, std::vector<std::size_t> shape, const Tensor& like, Tag t) {
  return finish(write_flat(op, Flat{std::move(values)}, std::move(shape), like.device(), t), t);
}

// ---- avg_pool2d ----

struct AvgGeom {
  int64_t H, W, oh, ow, kh, kw, sh, sw, ph, pw;
  bool count_pad;
  std::optional<int64_t> divisor;
};

// Window sums in Acc, finished by `fin(sum, divisor)`.
template <class Acc, class In, class Out, class Fin>
void avg2d(const std::vector<In>& x, std::vector<Out>& out, std::size_t planes, const AvgGeom& g, Fin fin) {
  for (std::size_t pl = 0; pl < planes; ++pl)
    for (int64_t y = 0; y < g.oh; ++y)
      for (int64_t xo = 0; xo < g.ow; ++xo) {
        int64_t hs = y * g.sh - g.ph, ws = xo * g.sw - g.pw;
        int64_t he = std::min(hs + g.kh, g.H + g.ph), we = std::min(ws + g.kw, g.W + g.pw);
        const int64_t pool = (he - hs) * (we - ws);
        hs = std::max<int64_t>(hs, 0);
        ws = std::max<int64_t>(ws, 0);
        he = std::min(he, g.H);
        we = std::min(we, g.W);
        Acc sum = 0;
        for (int64_t i = hs; i < he; ++i)
          for (int64_t j = ws; j < we; ++j) sum += static_cast<Acc>(x[(pl * g.H + i) * g.W + j]);
        const int64_t div = g.divisor ? *g.divisor : g.count_pad ? pool : (he - hs) * (we - ws);
        out[(pl * g.oh + y) * g.ow + xo] = fin(sum, div);
      }
}

template <class F>
void avg2d_float(const std::vector<double>& in, std::vector<double>& out, std::size_t planes, const AvgGeom& g) {
  avg2d<F>(as<F>(in), out, planes, g, [](F sum, int64_t div) { return static_cast<double>(sum / static_cast<F>(div)); });
}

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
  auto [kh, kw] = pair_of(kv, msg("kernel_size", kv.size()));
  auto [sh, sw] = sv.empty() ? std::pair{kh, kw} : pair_of(sv, msg("stride", sv.size()));
  auto [ph, pw] = pv.empty() ? std::pair<int64_t, int64_t>{0, 0} : pair_of(pv, msg("padding", pv.size()));
  const Tensor& t = self.tensor();
  const auto& d = t.dims();
  check_rank3(d);
  if (d.size() != 3 && d.size() != 4)
    runtime("non-empty 3D or 4D (batch mode) tensor expected for input, but got: " + sizes(d));
  if (sh == 0 || sw == 0) runtime("stride should not be zero");
  if (kh < 1 || kw < 1) runtime("avg_pool2d: kernel_size must be greater than zero");
  if (ph < 0 || pw < 0) runtime("avg_pool2d: padding must be non-negative");
  if (2 * ph > kh)
    runtime("pad should be at most half of effective kernel size, but got pad=" + std::to_string(ph) +
            ", kernel_size=" + std::to_string(kh) + " and dilation=1");
  if (2 * pw > kw)
    runtime("pad should be at most half of effective kernel size, but got pad=" + std::to_string(pw) +
            ", kernel_size=" + std::to_string(kw) + " and dilation=1");
  if (divisor && *divisor == 0) runtime("divisor must be not zero");
  const Tag dt = tag_of(self);
  if (!(is_float_kind(dt) || dt == tag::kInt64)) kernel_refusal(PyExc_NotImplementedError, "avg_pool2d", dt);
  const int64_t H = static_cast<int64_t>(d[d.size() - 2]), W = static_cast<int64_t>(d.back());
  const int64_t oh = out_len(H, kh, ph, sh, 1, ceil), ow = out_len(W, kw, pw, sw, 1, ceil);
  const std::size_t C = d[d.size() - 3];
  if (oh < 1 || ow < 1)
    runtime("Given input size: (" + std::to_string(C) + "x" + std::to_string(H) + "x" + std::to_string(W) +
            "). Calculated output size: (" + std::to_string(C) + "x" + std::to_string(oh) + "x" + std::to_string(ow) +
            "). Output size is too small");
  Planes p = planes_of(d, 2);
  std::vector<std::size_t> shape = p.lead;
  shape.push_back(static_cast<std::size_t>(oh));
  shape.push_back(static_cast<std::size_t>(ow));
  check_host_alloc(shape);
  const std::size_t n = p.count * static_cast<std::size_t>(oh * ow);
  if (t.elem_count() == 0) {
    Flat z = dt == tag::kInt64 ? Flat{std::vector<int64_t>(n, 0)} : Flat{std::vector<double>(n, 0.0)};
    return finish(write_flat(op, std::move(z), shape, t.device(), dt), dt);
  }
  Flat in = read_flat(op, t, dt);
  const AvgGeom g{H, W, oh, ow, kh, kw, sh, sw, ph, pw, count_pad, divisor};
  if (dt == tag::kInt64) {
    std::vector<int64_t> out(n);
    avg2d<uint64_t>(std::get<std::vector<int64_t>>(in.values), out, p.count, g, [](uint64_t sum, int64_t div) {
      return div == 0 ? int64_t{0} : static_cast<int64_t>(sum) / div;
    });
    return finish(write_flat(op, Flat{std::move(out)}, shape, t.device(), dt), dt);
  }
  std::vector<double> out(n);
  const auto& x = std::get<std::vector<double>>(in.values);
  if (dt == tag::kFloat64) avg2d_float<double>(x, out, p.count, g);
  else avg2d_float<float>(x, out, p.count, g);
  return result(op, std::move(out), shape, t, dt);
}

// ---- max pools ----

template <class F>
bool is_nan(F v) {
  if constexpr (std::is_floating_point_v<F>) return std::isnan(v);
  else return false;
}

// The lowest value of F: -inf for floats.
template <class F>
F lowest() {
  if constexpr (std::is_floating_point_v<F>) return -std::numeric_limits<F>::infinity();
  else return std::numeric_limits<F>::min();
}

// The maximum of a window; a NaN wins and ends the window.
template <class F>
F window_max(const std::vector<F>& x, std::size_t base, int64_t start, int64_t k, int64_t dil, int64_t len,
             int64_t step) {
  F m = lowest<F>();
  for (int64_t i = 0; i < k; ++i) {
    const int64_t pos = start + i * dil;
    if (pos < 0 || pos >= len) continue;
    const F v = x[base + static_cast<std::size_t>(pos * step)];
    if (is_nan(v)) return v;
    if (v > m) m = v;
  }
  return m;
}

PyRef max_pool1d_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  auto one = [&](std::vector<int64_t> v, const char* name, int64_t dflt) -> int64_t {
    if (v.empty()) return dflt;
    if (v.size() != 1)
      runtime("max_pool1d() " + std::string(name) + " must be an int, list of ints or tuple of ints of size 1 but got size " +
              std::to_string(v.size()));
    return v[0];
  };
  const int64_t k = one(shape_arg(op, args, kwargs, 1, "kernel_size"), "kernel_size", 0);
  const int64_t s = one(list_arg(op, args, kwargs, 2, "stride"), "stride", k);
  const int64_t pad = one(list_arg(op, args, kwargs, 3, "padding"), "padding", 0);
  const int64_t dil = one(list_arg(op, args, kwargs, 4, "dilation"), "dilation", 1);
  const bool ceil = bool_arg(op, args, kwargs, 5, "ceil_mode").value_or(false);
  const Tensor& t = self.tensor();
  const auto& d = t.dims();
  if (d.size() != 2 && d.size() != 3)
    runtime("max_pool1d: Expected 2D or 3D (batch mode) tensor with optional 0 dim batch size for input, but got:" +
            sizes(d));
  if (k < 1) runtime("max_pool1d() kernel_size must be greater than zero, but got " + std::to_string(k));
  if (s < 1) runtime("max_pool1d() stride must be greater than zero, but got " + std::to_string(s));
  if (dil < 1) runtime("max_pool1d() dilation must be greater than zero, but got " + std::to_string(dil));
  if (pad < 0) runtime("max_pool1d() padding must be non-negative, but got " + std::to_string(pad));
  if (pad > k / 2)
    runtime("max_pool1d() padding should be at most half of kernel size, but got padding=" + std::to_string(pad) +
            " and kernel_size=" + std::to_string(k));
  const int64_t L = static_cast<int64_t>(d.back());
  const int64_t out = out_len(L, k, pad, s, dil, ceil);
  if (out < 1) runtime("max_pool1d() Invalid computed output size: " + std::to_string(out));
  const Tag dt = tag_of(self);
  if (!is_float_kind(dt)) kernel_refusal(PyExc_NotImplementedError, "max_pool1d_impl", dt);
  Planes p = planes_of(d, 1);
  std::vector<std::size_t> shape = p.lead;
  shape.push_back(static_cast<std::size_t>(out));
  check_host_alloc(shape);
  const auto x = std::get<std::vector<double>>(read_flat(op, t, dt).values);
  std::vector<double> r(p.count * static_cast<std::size_t>(out));
  for (std::size_t pl = 0; pl < p.count; ++pl)
    for (int64_t j = 0; j < out; ++j)
      r[pl * out + j] = window_max<double>(x, pl * L, j * s - pad, k, dil, L, 1);
  return result(op, std::move(r), shape, t, dt);
}

template <class F, class V>
std::vector<V> max2d(const std::vector<V>& in, std::size_t planes, int64_t H, int64_t W, int64_t oh, int64_t ow,
                     int64_t kh, int64_t kw, int64_t sh, int64_t sw, int64_t ph, int64_t pw, int64_t dh, int64_t dw) {
  const std::vector<F> x(in.begin(), in.end());
  std::vector<V> out(planes * oh * ow);
  for (std::size_t pl = 0; pl < planes; ++pl)
    for (int64_t y = 0; y < oh; ++y)
      for (int64_t xo = 0; xo < ow; ++xo) {
        F m = lowest<F>();
        for (int64_t i = 0; i < kh && !is_nan(m); ++i) {
          const int64_t iy = y * sh - ph + i * dh;
          if (iy < 0 || iy >= H) continue;
          const F v = window_max<F>(x, (pl * H + iy) * W, xo * sw - pw, kw, dw, W, 1);
          if (is_nan(v) || v > m) m = v;
        }
        out[(pl * oh + y) * ow + xo] = static_cast<V>(m);
      }
  return out;
}

PyRef max_pool2d_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  auto pr = [&](std::vector<int64_t> v, const char* name, int64_t a, int64_t b) -> std::pair<int64_t, int64_t> {
    if (v.empty()) return {a, b};
    return pair_of(v, "max_pool2d: " + std::string(name) + " must either be a single int, or a tuple of two ints");
  };
  auto [kh, kw] = pr(shape_arg(op, args, kwargs, 1, "kernel_size"), "kernel_size", 0, 0);
  auto [sh, sw] = pr(list_arg(op, args, kwargs, 2, "stride"), "stride", kh, kw);
  auto [ph, pw] = pr(list_arg(op, args, kwargs, 3, "padding"), "padding", 0, 0);
  auto [dh, dw] = pr(list_arg(op, args, kwargs, 4, "dilation"), "dilation", 1, 1);
  const bool ceil = bool_arg(op, args, kwargs, 5, "ceil_mode").value_or(false);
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
  if (d.size() != 3 && d.size() != 4) runtime("non-empty 3D or 4D (batch mode) tensor expected for input");
  const int64_t H = static_cast<int64_t>(d[d.size() - 2]), W = static_cast<int64_t>(d.back());
  const int64_t oh = out_len(H, kh, ph, sh, dh, ceil), ow = out_len(W, kw, pw, sw, dw, ceil);
  const std::size_t C = d[d.size() - 3];
  if (oh < 1 || ow < 1)
    runtime("Given input size: (" + std::to_string(C) + "x" + std::to_string(H) + "x" + std::to_string(W) +
            "). Calculated output size: (" + std::to_string(C) + "x" + std::to_string(oh) + "x" + std::to_string(ow) +
            "). Output size is too small");
  const Tag dt = tag_of(self);
  if (dt == tag::kBool || is_complex(dt) || dt > tag::kBool) kernel_refusal(PyExc_RuntimeError, "max_pool2d", dt);
  Planes p = planes_of(d, 2);
  std::vector<std::size_t> shape = p.lead;
  shape.push_back(static_cast<std::size_t>(oh));
  shape.push_back(static_cast<std::size_t>(ow));
  check_host_alloc(shape);
  Flat in = read_flat(op, t, dt);
  if (!in.is_f64()) {
    auto r = max2d<int64_t>(std::get<std::vector<int64_t>>(in.values), p.count, H, W, oh, ow, kh, kw, sh, sw, ph, pw,
                            dh, dw);
    return finish(write_flat(op, Flat{std::move(r)}, shape, t.device(), dt), dt);
  }
  const auto& x = std::get<std::vector<double>>(in.values);
  std::vector<double> r = dt == tag::kFloat64 ? max2d<double>(x, p.count, H, W, oh, ow, kh, kw, sh, sw, ph, pw, dh, dw)
                                              : max2d<float>(x, p.count, H, W, oh, ow, kh, kw, sh, sw, ph, pw, dh, dw);
  return result(op, std::move(r), shape, t, dt);
}

// ---- adaptive averages ----

template <class F>
std::vector<double> adaptive(const std::vector<double>& in, std::size_t planes, int64_t H, int64_t W, int64_t OH,
                             int64_t OW) {
  const std::vector<F> x = as<F>(in);
  std::vector<double> out(planes * OH * OW);
  for (std::size_t pl = 0; pl < planes; ++pl)
    for (int64_t o = 0; o < OH; ++o) {
      const int64_t h0 = o * H / OH, h1 = ((o + 1) * H + OH - 1) / OH;
      for (int64_t q = 0; q < OW; ++q) {
        const int64_t w0 = q * W / OW, w1 = ((q + 1) * W + OW - 1) / OW;
        F sum = 0;
        for (int64_t i = h0; i < h1; ++i)
          for (int64_t j = w0; j < w1; ++j) sum += x[(pl * H + i) * W + j];
        out[(pl * OH + o) * OW + q] = static_cast<double>(sum / static_cast<F>((h1 - h0) * (w1 - w0)));
      }
    }
  return out;
}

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
  for (int64_t v : os)
    if (v < 0) runtime(std::string(name) + ": elements of output_size must be greater than or equal to 0 but received " + python_list(os));
  const Tag dt = tag_of(self);
  Planes p = planes_of(d, spatial);
  std::vector<std::size_t> shape = p.lead;
  for (int64_t v : os) shape.push_back(static_cast<std::size_t>(v));
  check_host_alloc(shape);
  const int64_t OH = spatial == 2 ? os[0] : 1, OW = os.back();
  const int64_t H = spatial == 2 ? static_cast<int64_t>(d[d.size() - 2]) : 1, W = static_cast<int64_t>(d.back());
  if (OH * OW == 0)
    return finish(write_flat(op, Flat{std::vector<double>(0)}, shape, t.device(), dt), dt);
  if (!(dt == tag::kFloat32 || dt == tag::kFloat64 || dt == tag::kFloat16 || dt == tag::kBFloat16))
    kernel_refusal(PyExc_RuntimeError, name, dt);
  const auto x = std::get<std::vector<double>>(read_flat(op, t, dt).values);
  std::vector<double> r =
      dt == tag::kFloat64 ? adaptive<double>(x, p.count, H, W, OH, OW) : adaptive<float>(x, p.count, H, W, OH, OW);
  return result(op, std::move(r), shape, t, dt);
}

PyRef adaptive_avg_pool2d_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  return adaptive_pool(op, args, kwargs, 2);
}

PyRef adaptive_avg_pool1d_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  return adaptive_pool(op, args, kwargs, 1);
}

}  // namespace

std::span<const OpRow> pooling_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.avg_pool2d.default", .fn = avg_pool2d_default,
        .float8 = "avg_pool2d", .readback = HostReadback::Refused},
      {.key = "aten.max_pool1d.default", .fn = max_pool1d_default, .readback = HostReadback::Refused},
      {.key = "aten.max_pool2d.default", .fn = max_pool2d_default,
        .float8 = "max_pool2d", .readback = HostReadback::Refused},
      {.key = "aten.adaptive_avg_pool2d.default", .fn = adaptive_avg_pool2d_default, .readback = HostReadback::Refused},
      {.key = "aten.adaptive_avg_pool1d.default", .fn = adaptive_avg_pool1d_default, .readback = HostReadback::Refused},
  };
  return kRows;
}

}  // namespace torch_c::aten
