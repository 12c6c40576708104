// Short-time Fourier transform of real signals: optional end padding by one
// index selection, framing as a view (the engine's), windowing, and a
// real-to-complex transform of every frame.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/spectral/complex_support.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/spectral/fft.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/shape/view_support.hpp"
#include "ondrel/cpu_backend/spectral/signal_frames.hpp"
#include "python/err.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;
using ew::ok;

std::string joined(std::span<const std::size_t> dims) {
  std::string s;
  for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s;
}

std::string tri(const std::optional<bool>& b) { return b ? (*b ? "1" : "0") : "None"; }

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Tensor index_on(std::string_view op, ondrel::HostVec<int64_t> ids, const ondrel::Device& device) {
  std::size_t n = ids.size();
  return ok(op, Tensor::from_vec_impl(std::move(ids), ondrel::Shape({n}), device, false));
}

// Pads axis 1 of a B x L tensor by gathering reflected or replicated samples.
Tensor pad_axis_gather(std::string_view op, const Tensor& x, std::size_t before, std::size_t after, bool replicate) {
  const std::size_t l = x.dims()[1];
  ondrel::HostVec<int64_t> ids(before + l + after);
  for (std::size_t i = 0; i < ids.size(); ++i)
    ids[i] = static_cast<int64_t>(pad_source(static_cast<int64_t>(i) - static_cast<int64_t>(before), l, !replicate));
  return ok(op, x.index_select(index_on(op, std::move(ids), x.device()), 1));
}

PyRef stft_kernel(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t center_key) {
  const Py_ssize_t shift = center_key ? 2 : 0;
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::optional<int64_t> n_fft_given = int_arg(op, args, kwargs, 1, "n_fft");
  if (!n_fft_given) err::raise(missing(op, "n_fft"));
  const int64_t n_fft = *n_fft_given;
  const int64_t hop = int_arg(op, args, kwargs, 2, "hop_length").value_or(n_fft / 4);
  const int64_t win_length = int_arg(op, args, kwargs, 3, "win_length").value_or(n_fft);
  std::optional<PyTensorBase> window = optional_tensor_arg(op, args, kwargs, 4, "window");
  bool center = false;
  std::string pad_mode = "reflect";
  if (center_key) {
    center = bool_arg(op, args, kwargs, 5, "center").value_or(true);
    PyRef mode = optional(args, kwargs, 6, "pad_mode");
    if (mode && mode.get() != Py_None) {
      const char* s = PyUnicode_AsUTF8AndSize(mode.get(), nullptr);
      if (!s) throw PyErrSet{};
      pad_mode = s;
    }
  }
  const bool normalized = bool_arg(op, args, kwargs, 5 + shift, "normalized").value_or(false);
  const std::optional<bool> onesided = bool_arg(op, args, kwargs, 6 + shift, "onesided");
  const std::optional<bool> return_complex = bool_arg(op, args, kwargs, 7 + shift, "return_complex");
  const std::optional<bool> align = bool_arg(op, args, kwargs, 8 + shift, "align_to_window");

  const Tag t = tag_of(self);
  const bool complex_pair = self.kind() == tensor::ReprKind::Complex;
  auto desc = [&] {
    std::string w = "None";
    if (window) w = std::string("torch.") + scalar_type_name(tag_of(*window)) + "Tensor{[" + joined(window->dims()) + "]}";
    return std::string("stft(torch.") + scalar_type_name(t) + "Tensor[" + joined(self.dims()) +
           "], n_fft=" + std::to_string(n_fft) + ", hop_length=" + std::to_string(hop) +
           ", win_length=" + std::to_string(win_length) + ", window=" + w + ", normalized=" + (normalized ? "1" : "0") +
           ", onesided=" + tri(onesided) + ", return_complex=" + tri(return_complex) +
           ", align_to_window=" + tri(align) + ")";
  };
  if (!return_complex && !complex_pair)
    raise(PyExc_RuntimeError,
          "stft requires the return_complex parameter be given for real inputs, and will further require that "
          "return_complex=True in a future PyTorch release.");
  if (center && align) raise(PyExc_RuntimeError, "stft align_to_window should only be set when center = false.");
  const bool complex_window =
      window && (is_complex(tag_of(*window)) || window->kind() == tensor::ReprKind::Complex);
  if (is_complex(t) || complex_pair || complex_window)
    err::raise(err::not_implemented(std::string(op) +
                                    ": a complex input or window routes to aten::_fft_c2c upstream and this shim's "
                                    "stft is built on _fft_r2c only (docs/kernels/FFT.md §5). Real inputs are "
                                    "implemented."));
  if (!is_float_kind(t)) raise(PyExc_RuntimeError, desc() + " : expected a tensor of floating point or complex values");
  const std::size_t rank = self.dims().size();
  if (rank == 0 || rank > 2) raise(PyExc_RuntimeError, desc() + " : expected a 1D or 2D tensor");
  // The frames are windowed in the dtype the signal and the window promote
  // to: a half signal under a float window is transformed in float.
  const Tag ct = window ? promote_types(t, tag_of(*window)) : t;
  const DType storage = ew::storage_of(op, ct);
  if (storage != DType::F32 && storage != DType::F64) raise(PyExc_RuntimeError, fft_reduced_float_refusal(ct));
  const Tensor& signal = self.tensor();
  const std::size_t l0 = signal.dims().back();
  const std::size_t batch = rank == 2 ? signal.dims()[0] : 1;
  Tensor x = ok(op, ok(op, ok(op, signal.to_dtype(storage)).contiguous()).reshape(ondrel::Shape({batch, l0})));
  if (center) {
    if (pad_mode != "reflect" && pad_mode != "replicate")
      err::raise(err::not_implemented(
          std::string(op) + ": pad_mode=" + quoted(pad_mode) +
          " -- 'reflect' and 'replicate' are implemented; 'circular' is a new_empty/slice/copy_ composite upstream "
          "(docs/kernels/PAD.md §3) and 'constant' has no aten kernel on this path"));
    if (n_fft > 1 && l0 > 0) {
      const std::size_t half = static_cast<std::size_t>(n_fft / 2);
      // A one-sample signal has nothing to reflect from: its only sample is repeated.
      x = pad_axis_gather(op, x, half, half, pad_mode == "replicate" || l0 == 1);
    }
  }
  // The frames' batch and frame strides as the transform sees them: the
  // padded signal is a fresh row-major copy, an unpadded one the caller's.
  std::size_t batch_stride = x.dims()[1], frame_stride = static_cast<std::size_t>(std::max<int64_t>(hop, 0));
  if (!center && rank == 2) {
    const std::vector<std::size_t>& given_stride = signal.layout().stride();
    batch_stride = given_stride[0];
    frame_stride *= given_stride[1];
  }
  const int64_t len = static_cast<int64_t>(x.dims()[1]);
  if (n_fft < 1 || len < n_fft)
    raise(PyExc_RuntimeError, desc() + " : expected 0 < n_fft < " + std::to_string(len) +
                                  ", but got n_fft=" + std::to_string(n_fft));
  if (hop < 1) raise(PyExc_RuntimeError, desc() + " : expected hop_length > 0, but got hop_length=" + std::to_string(hop));
  if (win_length < 1 || win_length > n_fft)
    raise(PyExc_RuntimeError,
          desc() + " : expected 0 < win_length <= n_fft, but got win_length=" + std::to_string(win_length));
  if (window && (window->dims().size() != 1 || static_cast<int64_t>(window->dims()[0]) != win_length)) {
    auto wd = window->dims();
    raise(PyExc_RuntimeError, desc() + " : expected a 1D window tensor of size equal to win_length=" +
                                  std::to_string(win_length) + ", but got window with size " +
                                  python_list(std::vector<int64_t>(wd.begin(), wd.end())));
  }
  const std::size_t nf = static_cast<std::size_t>(n_fft);
  Tensor framed = ok(op, ondrel::cpu::signal_frames(x, nf, static_cast<std::size_t>(hop)));
  // Without a window, frames shorter than n_fft are taken through a rectangle
  // of win_length ones centred in zeros, as with an explicit window.
  const std::size_t wl = static_cast<std::size_t>(win_length);
  std::optional<Tensor> given;
  if (window) given = ok(op, ok(op, window->tensor().to_dtype(x.dtype())).contiguous());
  else if (wl < nf) given = ok(op, Tensor::ones_impl(ondrel::Shape({wl}), x.dtype(), x.device(), false));
  if (given) {
    Tensor w = *given;
    if (wl < nf) {
      const std::size_t left = (nf - wl) / 2, right = nf - wl - left;
      std::vector<Tensor> parts;
      if (left > 0) parts.push_back(ok(op, Tensor::zeros_impl(ondrel::Shape({left}), w.dtype(), w.device(), false)));
      parts.push_back(w);
      if (right > 0) parts.push_back(ok(op, Tensor::zeros_impl(ondrel::Shape({right}), w.dtype(), w.device(), false)));
      w = ok(op, Tensor::cat(parts, 0));
    }
    framed = ok(op, framed.broadcast_mul(w));
  }
  auto [re, im] = fft_pass_r2c(op, framed, 2, onesided.value_or(true), normalized ? 1 : 0, storage);
  auto arrange = [&](const Tensor& p) {
    // [batch, frequency, frame] as a view of the [batch, frame, frequency]
    // rows, as upstream lays it out; the frames outermost in memory where
    // their stride in the signal is the larger (a transposed signal).
    Tensor q = p;
    if (rank == 2 && frame_stride > batch_stride) {
      // Row-major strides for every dim, those of size 1 too.
      Tensor outer = ok(op, ok(op, q.transpose(0, 1)).contiguous());
      q = ok(op, ok(op, outer.reshape(ondrel::Shape(outer.dims()))).transpose(0, 1));
    }
    q = ok(op, q.transpose(1, 2));
    return rank == 1 ? ok(op, q.squeeze(0)) : q;
  };
  if (*return_complex) return finish_complex(arrange(re), arrange(im));
  // The real form is the complex result's (real, imaginary) pairs: the pairs
  // innermost in memory, under the same view of the rows.
  Tensor planes[2] = {re, im};
  return finish(arrange(ok(op, Tensor::stack(planes, re.rank()))), ct);
}

}  // namespace

std::span<const OpRow> stft_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.stft.default", .fn = stft_kernel, .sel = 0, .readback = HostReadback::Refused},
      {.key = "aten.stft.center", .fn = stft_kernel, .sel = 1, .readback = HostReadback::Refused},
  };
  return kRows;
}

}  // namespace torch_c::aten
