// The LSTM operator: argument and parameter checks here; the layers run in
// the engine (ondrel/cpu_backend/recurrent/lstm_tensors.hpp), every step in 64-bit floats with
// the cell and hidden states rounded to the input's dtype after each step.
#include <algorithm>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/handler_util.hpp"
#include "aten/dispatch/host_kernel.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "ondrel/cpu_backend/recurrent/lstm.hpp"
#include "ondrel/cpu_backend/recurrent/lstm_tensors.hpp"
#include "python/err.hpp"
#include "python/info.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

// Serves the LSTM rows of the dispatch table. The tensor overload reads its arguments, checks them
// against one another, hands the engine one flat list of weights and returns the tuple (output,
// h_n, c_n). The checks build on each other: dtype and rank of the input, number of parameters,
// sizes of the states, then the element count of each weight, whose expected value uses the hidden
// size taken from h_0. Two helpers turn Python sequences into vectors of tensors and refuse
// missing flags, and failures leave as exceptions. The packed overload does nothing but raise.
std::vector<PyTensorBase> tensor_list(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                                      const char* name) {
  PyRef v = required(op, args, kwargs, pos, name);
  // A str satisfies the sequence protocol, so it has to be ruled out by its own test.
  if (PyUnicode_Check(v.get()) || !PySequence_Check(v.get()))
    raise(PyExc_TypeError, std::string(op) + ": argument '" + name + "' must be a sequence of tensors");
  const Py_ssize_t n = PySequence_Size(v.get());
  // PySequence_Size returns -1 with the Python error already set; PyErrSet passes that error on
  // instead of raising a new one.
  if (n < 0) throw PyErrSet{};
  std::vector<PyTensorBase> out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The reference is new and is dropped at the end of this turn of the loop, so the vector keeps
    // its own payload rather than a pointer to the item.
    PyRef x = PyRef::steal(PySequence_GetItem(v.get(), i));
    if (!x) throw PyErrSet{};
    if (!tensor::is_tensor(x.get()))
      raise(PyExc_TypeError, std::string(op) + ": argument '" + name + "' must hold tensors");
    out.push_back(tensor::borrow(x.get())->payload_copy());
  }
  return out;
}

// Unlike the optional flags read with value_or, a flag that is absent here is an error and does
// not count as false.
bool required_bool(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, const char* name) {
  std::optional<bool> b = bool_arg(op, args, kwargs, pos, name);
  if (!b) throw missing(op, name);
  return *b;
}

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
  // An integer dropout is widened, so 1 becomes 1.0; whatever else the variant holds counts as
  // 0.0, which means no dropout.
  const double dropout = std::holds_alternative<double>(dropout_arg)    ? std::get<double>(dropout_arg)
                         : std::holds_alternative<int64_t>(dropout_arg) ? static_cast<double>(std::get<int64_t>(dropout_arg))
                                                                        : 0.0;

  // hx[0] and hx[1] are read without further tests below, so the count is settled here.
  if (hx.size() != 2) runtime("lstm expects two hidden states (h_0, c_0), got " + std::to_string(hx.size()));
  // This also guards the cast to size_t further down, where a negative count would become a huge
  // one.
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
  // The sequence axis is 1 with batch_first and 0 without. Only its length is held above zero: an
  // empty batch passes and is handled when the output is laid out.
  if (x.dims()[batch_first ? 1 : 0] == 0) runtime("Expected sequence length to be larger than 0 in RNN");
  // The states meet the weights in products of one dtype: another dtype is
  // refused, not converted.
  for (const PyTensorBase& h : hx)
    if (tag_of(h) != dt)
      runtime("mat1 and mat2 must have the same dtype, but got " + std::string(scalar_type_name(tag_of(h))) + " and " +
              scalar_type_name(dt));
  // P is the number of tensors per layer and direction: two weights, plus two biases if present.
  // Two bidirectional layers with biases give E = 2 * 2 * 4 = 16.
  const std::size_t L = static_cast<std::size_t>(*layers_arg), D = bidirectional ? 2 : 1, P = has_biases ? 4 : 2;
  const std::size_t E = L * D * P;
  if (params.size() != E) {
    // A projection adds one tensor per layer and direction, so the case above would bring 2 * 2 *
    // 5 = 20 parameters. That count gets its own message; other mismatches get the general one.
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
  // There must be one state per layer and direction. The last size is not compared with anything
  // here: it defines H, and the weights are then checked against it.
  if (h0d.size() != 3 || h0d[0] != L * D || h0d[1] != N)
    runtime("Expected hidden[0] size (" + std::to_string(L * D) + ", " + std::to_string(N) + ", H), got " + sizes(h0d));
  if (hx[1].tensor().dims() != h0d)
    runtime("Expected hidden[1] size " + sizes(h0d) + ", got " + sizes(hx[1].tensor().dims()));
  const std::size_t H = h0d[2];

  std::vector<Tensor> w;
  w.reserve(params.size());
  for (const PyTensorBase& p : params) w.push_back(p.tensor());
  for (std::size_t l = 0, in_size = I; l < L; ++l, in_size = D * H)
    for (std::size_t d = 0; d < D; ++d) {
      // Parameters are ordered by layer, then direction, then kind. Layer 1, second direction,
      // with P = 4 starts at (1 * 2 + 1) * 4 = 12 and owns 12 to 15.
      const std::size_t base = (l * D + d) * P;
      // Element counts are compared, not shapes. With H = 20 and 10 columns, the weight must hold
      // 4 * 20 * 10 = 800 elements.
      auto check = [&](std::size_t idx, std::size_t cols) {
        if (w[idx].elem_count() != 4 * H * cols)
          runtime("lstm: parameter " + std::to_string(idx) + " has " + std::to_string(w[idx].elem_count()) +
                  " elements, expected " + std::to_string(4 * H * cols) + " for a (4*" + std::to_string(H) + ", " +
                  std::to_string(cols) + ") weight");
      };
      check(base, in_size);
      check(base + 1, H);
      if (has_biases)
        for (std::size_t b = 2; b < 4; ++b)
          if (w[base + b].elem_count() < 4 * H)
            runtime("lstm: parameter " + std::to_string(base + b) + " has " + std::to_string(w[base + b].elem_count()) +
                    " elements, expected " + std::to_string(4 * H) + " for a bias");
    }
  const ondrel::cpu::LstmShape shape{T, N, I, H, L, D, has_biases, batch_first};
  ondrel::cpu::LstmResults r = red::ok(
      op, ondrel::cpu::lstm_forward_tensors(shape, x, hx[0].tensor(), hx[1].tensor(), w, float_narrower(dt)));
  const ondrel::Device& dev = x.device();
  auto placed = [&](Tensor t) { return tensor::promote(finish(std::move(t), dt)); };
  // Batch first, the output is the time-major sequence seen with its first
  // two axes swapped (strides (D*H, N*D*H, 1)).
  Tensor out = host_result(op, std::move(r.out), dt, dev);
  if (batch_first && out.elem_count() == 0) {
    // An empty batch holds nothing to lay out (and an empty tensor is
    // contiguous whatever its strides): the strides are set as they are.
    const std::size_t dh = out.dims()[2];
    // The max keeps the middle stride at dh when N is 0: with dh = 40 the strides are (40, 40, 1),
    // not (40, 0, 1).
    out = red::ok(op, out.as_strided({out.dims()[0], out.dims()[1], dh}, {dh, std::max<std::size_t>(N, 1) * dh, 1},
                                     out.layout().start_offset()));
  } else if (batch_first) {
    // Swapping to time-major, making that contiguous and swapping back leaves the shape as it was
    // but fixes the strides: N = 3 and D*H = 40 give (40, 120, 1).
    out = red::ok(op, red::ok(op, red::ok(op, out.transpose(0, 1)).contiguous()).transpose(0, 1));
  }
  PyRef o = placed(std::move(out));
  r.hn = host_result(op, std::move(r.hn), dt, dev);
  r.cn = host_result(op, std::move(r.cn), dt, dev);
  PyRef hh = placed(std::move(r.hn));
  PyRef cc = placed(std::move(r.cn));
  PyRef tuple = PyRef::steal(PyTuple_New(3));
  if (!tuple) throw PyErrSet{};
  // PyTuple_SetItem takes over the reference it is given, hence release(); keeping ownership here
  // would drop each result twice.
  PyTuple_SetItem(tuple.get(), 0, o.release());
  PyTuple_SetItem(tuple.get(), 1, hh.release());
  PyTuple_SetItem(tuple.get(), 2, cc.release());
  return tuple;
}

// The packed-sequence overload is refused by name, before any argument is read.
PyRef lstm_data_refusal(std::string_view op, PyObject*, PyObject*, uint32_t) {
  err::raise(err::not_implemented(
      std::string(op) + ": the packed-sequence LSTM overload is not implemented in torch._C shim -- it iterates a "
      "ragged batch described by `batch_sizes` rather than a rectangular (seq, batch, feature) tensor. "
      "`aten.lstm.input` is implemented."));
}

}  // namespace

std::span<const OpRow> lstm_rows() {
  // The array is static, so the returned span stays valid after the call.
  static constexpr OpRow kRows[] = {
      {.key = "aten.lstm.input", .fn = lstm_input, .readback = HostReadback::Refused},
      {.key = "aten.lstm.data", .fn = lstm_data_refusal},
  };
  return kRows;
}

}  // namespace torch_c::aten
