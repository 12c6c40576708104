// QR decomposition of every matrix in the last two axes, computed by the
// engine (ondrel/cpu_backend/products/qr.hpp) in 64-bit floats with Householder
// reflections; the result is the named tuple (Q, R) in the input's dtype.
#include <algorithm>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/handler_util.hpp"
#include "aten/dispatch/host_kernel.hpp"
#include "aten/dispatch/host_values.hpp"
#include "objects/return_types.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "ondrel/cpu_backend/products/qr.hpp"
#include "python/err.hpp"

namespace torch_c::aten {
namespace {

using tensor::PyTensorBase;

// Factors a batch of matrices into Q and R for one operator handler. The handler reads the mode,
// refuses unsupported dtypes, widens the input to 64-bit and has the engine fill one host buffer
// per factor. Each buffer becomes a tensor of the input's dtype on the input's device, is laid out
// column-major and goes into the returned pair. The mode sets the extent shared by Q and R, and
// whether Q is computed at all.
enum class Mode { Reduced, R, Complete };

// A missing or None mode means reduced, and names must match exactly, case included. A value that
// is not a string leaves Python's own error set, which PyErrSet passes on.
Mode mode_arg(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyRef v = optional(args, kwargs, 1, "mode");
  if (!v || v.get() == Py_None) return Mode::Reduced;
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v.get(), &len);
  if (!s) throw PyErrSet{};
  const std::string text(s, static_cast<std::size_t>(len));
  if (text == "reduced") return Mode::Reduced;
  if (text == "r") return Mode::R;
  if (text == "complete") return Mode::Complete;
  raise(PyExc_RuntimeError, "qr received unrecognized mode '" + text +
                                "' but expected one of 'reduced' (default), 'r', or 'complete'");
}

PyObject* result_type() { return objects::return_type("linalg_qr", {"Q", "R"}); }

// Upstream's factors are column-major: each matrix's transpose stored row-major
// and seen through a transposed view, batches outermost; an extent of 0 or 1
// steps as if it were 1, as upstream's strides do.
ondrel::Tensor column_major_factor(std::string_view op, const ondrel::Tensor& t) {
  const std::size_t r = t.rank();
  // The contiguous call is what reorders the elements; a transposed view alone would keep the old
  // storage order.
  ondrel::Tensor flipped = red::ok(op, red::ok(op, t.transpose(r - 2, r - 1)).contiguous());
  std::vector<std::size_t> dims = t.dims(), strides(r);
  std::size_t step = 1;
  // The row axis steps first. Sizes [2, 3, 4] give strides of 1 for the rows, 3 for the columns
  // and 12 for the batch.
  for (std::size_t i : {r - 2, r - 1}) {
    strides[i] = step;
    step *= std::max<std::size_t>(dims[i], 1);
  }
  // Counts down from the innermost batch axis without unsigned wraparound, and does nothing for a
  // plain matrix.
  for (std::size_t i = r - 2; i-- > 0;) {
    strides[i] = step;
    step *= std::max<std::size_t>(dims[i], 1);
  }
  return red::ok(op, flipped.as_strided(std::move(dims), std::move(strides), 0));
}

PyRef linalg_qr_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase a = tensor_arg(op, args, kwargs, 0, "A");
  const Mode mode = mode_arg(op, args, kwargs);
  const Tag t = tag_of(a);
  if (a.dims().size() < 2) raise(PyExc_RuntimeError, "linalg.qr: The input tensor A must have at least 2 dimensions.");
  // Half floats and complex types are tested ahead of the general dtype check so that they raise
  // their own errors.
  if (t == tag::kFloat16 || t == tag::kBFloat16)
    err::raise(err::not_implemented("\"geqrf_cpu\" not implemented for '" + std::string(scalar_type_name(t)) + "'"));
  if (is_complex(t)) err::raise(tensor::no_real_storage(a.dtype()));
  if (t != tag::kFloat32 && t != tag::kFloat64)
    raise(PyExc_RuntimeError,
          "linalg.qr: Expected a floating point or complex tensor as input. Got " + std::string(scalar_type_name(t)));
  const ondrel::Tensor& x = a.tensor();
  const auto& d = x.dims();
  const std::size_t rank = d.size(), m = d[rank - 2], n = d[rank - 1], k = std::min(m, n);
  // The extent shared by Q and R. A 5x3 input gives Q 5x3 and R 3x3 when reduced, but Q 5x5 and R
  // 5x3 when complete.
  const std::size_t c = mode == Mode::Complete ? m : k;
  // Stays 1 for a single matrix and becomes 0 if a leading axis is empty.
  std::size_t batch = 1;
  for (std::size_t i = 0; i + 2 < rank; ++i) batch *= d[i];
  const ondrel::Tensor wide = host_operand(op, x, ondrel::DType::F64);
  // Mode r allocates nothing for Q, and the null pointer passed below goes with that.
  ondrel::HostVec<double> qv(mode == Mode::R ? 0 : batch * m * c, 0.0), rv(batch * c * n, 0.0);
  auto factor = [&](const double* values) {
    ondrel::cpu::qr_householder(values, batch, m, n, c, rv.data(), mode == Mode::R ? nullptr : qv.data());
  };
  // An empty matrix is never read (its complete Q is still the identity).
  if (wide.elem_count() == 0) factor(nullptr);
  else red::with_elements<double>(op, wide, [&](std::span<const double> values) { factor(values.data()); });
  std::vector<std::size_t> qshape(d.begin(), d.end() - 2), rshape(d.begin(), d.end() - 2);
  qshape.push_back(m);
  qshape.push_back(c);
  rshape.push_back(c);
  rshape.push_back(n);
  // In mode r the Q returned is a 1-D tensor of no elements, without the batch axes, matching the
  // empty buffer.
  if (mode == Mode::R) qshape = {0};
  ondrel::Tensor qt = host_result(op, red::host_tensor<double>(op, std::move(qv), qshape), t, x.device());
  ondrel::Tensor rt = host_result(op, red::host_tensor<double>(op, std::move(rv), rshape), t, x.device());
  // Mode r must skip this step for Q, because a 1-D tensor has no pair of matrix axes to swap.
  if (mode != Mode::R) qt = column_major_factor(op, qt);
  rt = column_major_factor(op, rt);
  PyRef q = tensor::promote(finish(std::move(qt), t));
  PyRef r = tensor::promote(finish(std::move(rt), t));
  PyRef out = objects::return_value(result_type(), {q.get(), r.get()});
  if (!out) throw PyErrSet{};
  return out;
}

}  // namespace

std::span<const OpRow> linalg_rows() {
  // The table is static, so the returned span stays valid after the call.
  static constexpr OpRow kRows[] = {
      {.key = "aten.linalg_qr.default", .fn = linalg_qr_default, .readback = HostReadback::Refused},
  };
  return kRows;
}

}  // namespace torch_c::aten
