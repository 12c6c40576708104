// QR decomposition of every matrix in the last two axes, on the host in
// 64-bit floats with Householder reflections; the result is the named tuple
// (Q, R) in the input's dtype.
#include <cmath>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/handler_util.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "python/err.hpp"

namespace torch_c::aten {
namespace {

using tensor::PyTensorBase;

enum class Mode { Reduced, R, Complete };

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

double sign_of(double a) {
  if (std::isnan(a)) return a;
  return std::signbit(a) ? -1.0 : 1.0;
}

// Factors one m x n matrix (row-major in w, overwritten); writes its c x n
// R and, unless q is null, its m x c Q.
void factor(std::vector<double>& w, std::size_t m, std::size_t n, std::size_t c, double* r, double* q) {
  const std::size_t k = std::min(m, n);
  std::vector<double> tau(k, 0.0), v(m * k, 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    const double alpha = w[j * n + j];
    if (j + 1 < m) {
      double s = 0.0;
      for (std::size_t i = j + 1; i < m; ++i) s += w[i * n + j] * w[i * n + j];
      if (s == 0.0) {
        tau[j] = 0.0;
      } else {
        const double beta = -sign_of(alpha) * std::hypot(alpha, std::sqrt(s));
        const double inv = 1.0 / (alpha - beta);
        for (std::size_t i = j + 1; i < m; ++i) w[i * n + j] *= inv;
        w[j * n + j] = beta;
        tau[j] = (beta - alpha) / beta;
      }
    } else {
      tau[j] = 0.0;
    }
    v[j * k + j] = 1.0;
    for (std::size_t i = j + 1; i < m; ++i) v[i * k + j] = w[i * n + j];
    if (tau[j] != 0.0)
      for (std::size_t l = j + 1; l < n; ++l) {
        double d = w[j * n + l];
        for (std::size_t i = j + 1; i < m; ++i) d += v[i * k + j] * w[i * n + l];
        const double t = tau[j] * d;
        w[j * n + l] -= t;
        for (std::size_t i = j + 1; i < m; ++i) w[i * n + l] -= t * v[i * k + j];
      }
  }
  for (std::size_t i = 0; i < c; ++i)
    for (std::size_t l = 0; l < n; ++l) r[i * n + l] = (l >= i && i < m) ? w[i * n + l] : 0.0;
  if (!q) return;
  for (std::size_t i = 0; i < c && i < m; ++i) q[i * c + i] = 1.0;
  for (std::size_t j = k; j-- > 0;) {
    if (tau[j] == 0.0) continue;
    for (std::size_t l = 0; l < c; ++l) {
      double e = 0.0;
      for (std::size_t i = j; i < m; ++i) e += v[i * k + j] * q[i * c + l];
      const double t = tau[j] * e;
      for (std::size_t i = j; i < m; ++i) q[i * c + l] -= t * v[i * k + j];
    }
  }
}

PyObject* result_type() {
  static PyObject* type = [] {
    PyRef collections = PyRef::steal(PyImport_ImportModule("collections"));
    if (!collections) throw PyErrSet{};
    PyRef nt = PyRef::steal(PyObject_GetAttrString(collections.get(), "namedtuple"));
    if (!nt) throw PyErrSet{};
    PyRef t = PyRef::steal(PyObject_CallFunction(nt.get(), "s(ss)", "linalg_qr", "Q", "R"));
    if (!t) throw PyErrSet{};
    return t.release();
  }();
  return type;
}

PyRef linalg_qr_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase a = tensor_arg(op, args, kwargs, 0, "A");
  const Mode mode = mode_arg(op, args, kwargs);
  const Tag t = tag_of(a);
  if (t == tag::kFloat16 || t == tag::kBFloat16)
    err::raise(err::not_implemented("\"geqrf_cpu\" not implemented for '" + std::string(scalar_type_name(t)) + "'"));
  if (t != tag::kFloat32 && t != tag::kFloat64)
    raise(PyExc_RuntimeError,
          "linalg.qr: Expected a floating point or complex tensor as input. Got " + std::string(scalar_type_name(t)));
  const ondrel::Tensor& x = a.tensor();
  if (x.rank() < 2) raise(PyExc_RuntimeError, "linalg.qr: The input tensor A must have at least 2 dimensions.");
  const auto& d = x.dims();
  const std::size_t rank = d.size(), m = d[rank - 2], n = d[rank - 1], k = std::min(m, n);
  const std::size_t c = mode == Mode::Complete ? m : k;
  std::size_t batch = 1;
  for (std::size_t i = 0; i + 2 < rank; ++i) batch *= d[i];
  Flat flat = read_flat(op, x, t);
  const std::vector<double>& values = std::get<std::vector<double>>(flat.values);
  std::vector<double> qv(mode == Mode::R ? 0 : batch * m * c, 0.0), rv(batch * c * n, 0.0);
  std::vector<double> w(m * n);
  for (std::size_t b = 0; b < batch; ++b) {
    std::copy(values.begin() + b * m * n, values.begin() + (b + 1) * m * n, w.begin());
    factor(w, m, n, c, rv.data() + b * c * n, mode == Mode::R ? nullptr : qv.data() + b * m * c);
  }
  std::vector<std::size_t> qshape(d.begin(), d.end() - 2), rshape(d.begin(), d.end() - 2);
  qshape.push_back(m);
  qshape.push_back(c);
  rshape.push_back(c);
  rshape.push_back(n);
  if (mode == Mode::R) qshape = {0};
  ondrel::Tensor qt = write_flat(op, Flat{std::move(qv)}, qshape, x.device(), t);
  ondrel::Tensor rt = write_flat(op, Flat{std::move(rv)}, rshape, x.device(), t);
  PyRef q = tensor::promote(finish(std::move(qt), t));
  PyRef r = tensor::promote(finish(std::move(rt), t));
  PyRef out = PyRef::steal(PyObject_CallFunctionObjArgs(result_type(), q.get(), r.get(), nullptr));
  if (!out) throw PyErrSet{};
  return out;
}

}  // namespace

std::span<const OpRow> linalg_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.linalg_qr.default", .fn = linalg_qr_default, .readback = HostReadback::Refused},
  };
  return kRows;
}

}  // namespace torch_c::aten
