// The LSTM operator on the host: one or more layers, one or both
// directions, every step in 64-bit floats with the cell and hidden states
// rounded to the input's dtype after each step.
#include <cmath>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/handler_util.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "python/err.hpp"
#include "python/info.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

std::vector<PyTensorBase> tensor_list(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                                      const char* name) {
  PyRef v = required(op, args, kwargs, pos, name);
  if (PyUnicode_Check(v.get()) || !PySequence_Check(v.get()))
    raise(PyExc_TypeError, std::string(op) + ": argument '" + name + "' must be a sequence of tensors");
  const Py_ssize_t n = PySequence_Size(v.get());
  if (n < 0) throw PyErrSet{};
  std::vector<PyTensorBase> out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef x = PyRef::steal(PySequence_GetItem(v.get(), i));
    if (!x) throw PyErrSet{};
    if (!tensor::is_tensor(x.get()))
      raise(PyExc_TypeError, std::string(op) + ": argument '" + name + "' must hold tensors");
    out.push_back(tensor::borrow(x.get())->payload_copy());
  }
  return out;
}

bool required_bool(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, const char* name) {
  std::optional<bool> b = bool_arg(op, args, kwargs, pos, name);
  if (!b) throw missing(op, name);
  return *b;
}

std::vector<double> host(std::string_view op, const PyTensorBase& t) {
  Flat f = read_flat(op, t.tensor(), tag_of(t));
  if (f.is_f64()) return std::get<std::vector<double>>(std::move(f.values));
  const auto& v = std::get<std::vector<int64_t>>(f.values);
  return std::vector<double>(v.begin(), v.end());
}

double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

PyRef lstm_input(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase input = tensor_arg(op, args, kwargs, 0, "input");
  std::vector<PyTensorBase> hx = tensor_list(op, args, kwargs, 1, "hx");
  std::vector<PyTensorBase> params = tensor_list(op, args, kwargs, 2, "params");
  const bool has_biases = required_bool(op, args, kwargs, 3, "has_biases");
  std::optional<int64_t> layers_arg = int_arg(op, args, kwargs, 4, "num_layers");
  if (!layers_arg) throw missing(op, "num_layers");
  const ScalarArg dropout_arg = scalar_arg(op, args, kwargs, 5, "dropout");
  const bool train = required_bool(op, args, kwargs, 6, "train");
  const bool bidirectional = required_bool(op, args, kwargs, 7, "bidirectional");
  const bool batch_first = required_bool(op, args, kwargs, 8, "batch_first");
  const double dropout = std::holds_alternative<double>(dropout_arg)    ? std::get<double>(dropout_arg)
                         : std::holds_alternative<int64_t>(dropout_arg) ? static_cast<double>(std::get<int64_t>(dropout_arg))
                                                                        : 0.0;

  if (hx.size() != 2) runtime("lstm expects two hidden states (h_0, c_0), got " + std::to_string(hx.size()));
  if (*layers_arg < 1) runtime("lstm: Expected num_layers greater than 0");
  if (train && dropout > 0)
    err::raise(err::not_implemented(
        std::string(op) + ": dropout=" + info::positional(dropout) +
        " with train=True is not implemented in torch._C shim -- upstream draws a Bernoulli mask from the global RNG "
        "between layers, and this kernel has no route to reproduce that draw. `model.eval()` (train=False) reaches "
        "the same weights with no mask."));
  const Tag dt = tag_of(input);
  if (!is_float_kind(dt))
    err::raise(err::not_implemented("\"lstm_cell\" not implemented for '" + std::string(scalar_type_name(dt)) + "'"));
  const Tensor& x = input.tensor();
  if (x.rank() != 3) runtime("lstm: Expected 3D tensor as input, got " + std::to_string(x.rank()) + "D tensor instead");
  const std::size_t L = static_cast<std::size_t>(*layers_arg), D = bidirectional ? 2 : 1, P = has_biases ? 4 : 2;
  const std::size_t E = L * D * P;
  if (params.size() != E) {
    if (params.size() == L * D * (P + 1))
      err::raise(err::not_implemented(std::string(op) +
                                      ": an LSTM with proj_size != 0 (a `w_hr` projection per layer-direction, " +
                                      std::to_string(params.size()) + " parameters rather than " + std::to_string(E) +
                                      ") is not implemented in torch._C shim"));
    runtime("lstm: expected " + std::to_string(E) + " parameters for num_layers=" + std::to_string(L) +
            ", bidirectional=" + (bidirectional ? "true" : "false") + ", has_biases=" + (has_biases ? "true" : "false") +
            ", got " + std::to_string(params.size()));
  }
  const auto& xd = x.dims();
  const std::size_t T = batch_first ? xd[1] : xd[0], N = batch_first ? xd[0] : xd[1], I = xd[2];
  const auto& h0d = hx[0].tensor().dims();
  if (h0d.size() != 3 || h0d[0] != L * D || h0d[1] != N)
    runtime("Expected hidden[0] size (" + std::to_string(L * D) + ", " + std::to_string(N) + ", H), got " + sizes(h0d));
  if (hx[1].tensor().dims() != h0d)
    runtime("Expected hidden[1] size " + sizes(h0d) + ", got " + sizes(hx[1].tensor().dims()));
  const std::size_t H = h0d[2];

  std::vector<double> xin = host(op, input), h0 = host(op, hx[0]), c0 = host(op, hx[1]);
  std::vector<std::vector<double>> w;
  for (const PyTensorBase& p : params) w.push_back(host(op, p));
  const FloatNarrower narrow = float_narrower(dt);
  // Time-major input.
  std::vector<double> layer_in(T * N * I);
  for (std::size_t t = 0; t < T; ++t)
    for (std::size_t n = 0; n < N; ++n)
      for (std::size_t k = 0; k < I; ++k)
        layer_in[(t * N + n) * I + k] = batch_first ? xin[(n * T + t) * I + k] : xin[(t * N + n) * I + k];
  std::vector<double> hn(L * D * N * H), cn(L * D * N * H);
  std::size_t in_size = I;
  for (std::size_t l = 0; l < L; ++l) {
    std::vector<double> out(T * N * D * H);
    for (std::size_t d = 0; d < D; ++d) {
      const std::size_t base = (l * D + d) * P;
      auto check = [&](std::size_t idx, std::size_t cols) {
        if (w[idx].size() != 4 * H * cols)
          runtime("lstm: parameter " + std::to_string(idx) + " has " + std::to_string(w[idx].size()) +
                  " elements, expected " + std::to_string(4 * H * cols) + " for a (4*" + std::to_string(H) + ", " +
                  std::to_string(cols) + ") weight");
      };
      check(base, in_size);
      check(base + 1, H);
      if (has_biases)
        for (std::size_t b = 2; b < 4; ++b)
          if (w[base + b].size() < 4 * H)
            runtime("lstm: parameter " + std::to_string(base + b) + " has " + std::to_string(w[base + b].size()) +
                    " elements, expected " + std::to_string(4 * H) + " for a bias");
      const std::vector<double>& wih = w[base];
      const std::vector<double>& whh = w[base + 1];
      const std::size_t s = l * D + d;
      std::vector<double> h(h0.begin() + s * N * H, h0.begin() + (s + 1) * N * H);
      std::vector<double> c(c0.begin() + s * N * H, c0.begin() + (s + 1) * N * H);
      std::vector<double> hnew(H), cnew(H);
      for (std::size_t k = 0; k < T; ++k) {
        const std::size_t t = d == 0 ? k : T - 1 - k;
        for (std::size_t n = 0; n < N; ++n) {
          const double* xr = layer_in.data() + (t * N + n) * in_size;
          const double* hr = h.data() + n * H;
          for (std::size_t j = 0; j < H; ++j) {
            double g[4];
            for (std::size_t q = 0; q < 4; ++q) {
              const std::size_t r = q * H + j;
              double sum = 0.0;
              for (std::size_t m = 0; m < in_size; ++m) {
                const double prod = wih[r * in_size + m] * xr[m];
                sum += prod;
              }
              for (std::size_t m = 0; m < H; ++m) {
                const double prod = whh[r * H + m] * hr[m];
                sum += prod;
              }
              if (has_biases) sum = (w[base + 2][r] + w[base + 3][r]) + sum;
              g[q] = sum;
            }
            const double a = sigmoid(g[0]) * std::tanh(g[2]);
            const double b = sigmoid(g[1]) * c[n * H + j];
            cnew[j] = narrow(a + b);
            hnew[j] = narrow(sigmoid(g[3]) * std::tanh(cnew[j]));
          }
          for (std::size_t j = 0; j < H; ++j) {
            c[n * H + j] = cnew[j];
            h[n * H + j] = hnew[j];
            out[(t * N + n) * D * H + d * H + j] = hnew[j];
          }
        }
      }
      std::copy(h.begin(), h.end(), hn.begin() + s * N * H);
      std::copy(c.begin(), c.end(), cn.begin() + s * N * H);
    }
    layer_in = std::move(out);
    in_size = D * H;
  }
  std::vector<double> result(T * N * D * H);
  for (std::size_t t = 0; t < T; ++t)
    for (std::size_t n = 0; n < N; ++n)
      for (std::size_t k = 0; k < D * H; ++k)
        result[batch_first ? (n * T + t) * D * H + k : (t * N + n) * D * H + k] = layer_in[(t * N + n) * D * H + k];
  // T = 0: the states pass through, rounded to the dtype.
  if (T == 0)
    for (std::size_t i = 0; i < hn.size(); ++i) hn[i] = narrow(hn[i]), cn[i] = narrow(cn[i]);
  std::vector<std::size_t> oshape = batch_first ? std::vector<std::size_t>{N, T, D * H} : std::vector<std::size_t>{T, N, D * H};
  std::vector<std::size_t> sshape{L * D, N, H};
  const ondrel::Device& dev = x.device();
  PyRef o = tensor::promote(finish(write_flat(op, Flat{std::move(result)}, oshape, dev, dt), dt));
  PyRef hh = tensor::promote(finish(write_flat(op, Flat{std::move(hn)}, sshape, dev, dt), dt));
  PyRef cc = tensor::promote(finish(write_flat(op, Flat{std::move(cn)}, sshape, dev, dt), dt));
  PyRef tuple = PyRef::steal(PyTuple_New(3));
  if (!tuple) throw PyErrSet{};
  PyTuple_SetItem(tuple.get(), 0, o.release());
  PyTuple_SetItem(tuple.get(), 1, hh.release());
  PyTuple_SetItem(tuple.get(), 2, cc.release());
  return tuple;
}

// The packed-sequence overload is refused by name, before any argument is read.
PyRef lstm_data_refusal(std::string_view, PyObject*, PyObject*, uint32_t) {
  err::raise(err::not_implemented(
      "aten.lstm.data: the packed-sequence LSTM overload is not implemented in torch._C shim -- it iterates a "
      "ragged batch described by `batch_sizes` rather than a rectangular (seq, batch, feature) tensor. "
      "`aten.lstm.input` is implemented."));
}

}  // namespace

std::span<const OpRow> lstm_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.lstm.input", .fn = lstm_input, .readback = HostReadback::Refused},
      {.key = "aten.lstm.data", .fn = lstm_data_refusal},
  };
  return kRows;
}

}  // namespace torch_c::aten
