// The derivative rule of embedding: the table's gradient as one engine pass
// for plain CPU operands (ondrel/cpu_backend/gradients/direct_grads.hpp), an
// accumulating index_put_ of the gradient rows otherwise. With
// scale_grad_by_freq each row is scaled by the reciprocal of the number of
// times its index occurs among the indices.
#include <optional>

#include "autograd/derivative.hpp"
#include "autograd/rules/rules.hpp"
#include "autograd/rules/rules_support.hpp"
#include "autograd/direct.hpp"
#include "python/gil.hpp"
#include "objects/dtype.hpp"
#include "ondrel/cpu_backend/gradients/direct_grads.hpp"

namespace torch_c::autograd {

Grads embedding_backward(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"weight", "indices", "padding_idx", "scale_grad_by_freq", "sparse"});
  PyRef weight = need(ops, 0, c.op(), "weight").value;
  PyRef indices = need(ops, 1, c.op(), "indices").value;
  Shape ws = dims(weight.get());
  if (ws.size() != 2) refuse("embedding's gradient is written for a 2-D table and this one is " + list_text(ws));
  int64_t V = ws[0], D = ws[1];
  PyObject* scale = present(ops, 3);
  const int scaled = scale ? PyObject_IsTrue(scale) : 0;
  if (scaled < 0) throw PyErrSet{};
  const bool by_freq = scaled == 1;
  if (c.direct && !by_freq) {
    // The table's values are never read, only its dtype: a parameter (the
    // usual table) takes this path as a plain tensor does.
    auto w = cpu_float_dtype(weight.get());
    auto g = plain_cpu_float(c.out_grads[0].get());
    auto ix = plain_cpu(indices.get(), dtype::TorchDType::Int64);
    std::optional<int64_t> pad;
    bool pad_ok = true;
    if (PyObject* p = present(ops, 2)) {
      long long v = PyLong_AsLongLong(p);
      if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        pad_ok = false;
      } else {
        pad = v;
      }
    }
    if (w && g && ix && pad_ok && *w == g->dtype() && g->dims().back() == static_cast<std::size_t>(D)) {
      // The table's gradient is V x D fresh elements however few rows are read.
      auto r = maybe_without_gil(allow_threads_for(static_cast<std::size_t>(V) * g->dims().back(), *g), [&] {
        return g->dtype() == ondrel::DType::F64
                   ? ondrel::cpu::embedding_grad<double>(*ix, *g, static_cast<std::size_t>(V), pad)
                   : ondrel::cpu::embedding_grad<float>(*ix, *g, static_cast<std::size_t>(V), pad);
      });
      if (r.ok() && r.value()) return Grads{ops, {wrap_result(std::move(*r.value())), PyRef()}};
    }
  }
  int64_t n = product(dims(indices.get()));
  PyRef idx = reshape(indices, {n});
  PyRef rows = reshape(c.g(), {n, D});
  if (PyObject* p = present(ops, 2)) {
    long long pad = PyLong_AsLongLong(p);
    if (pad == -1 && PyErr_Occurred()) {
      PyErr_Clear();
    } else {
      PyRef keep = reshape(call(keys::ne_Scalar, {idx, py_int(pad)}), {n, 1});
      rows = call(keys::where_ScalarOther, {keep, rows, py_float(0.0)});
    }
  }
  PyRef dt = PyRef::checked(PyObject_GetAttrString(weight.get(), "dtype"));
  // The counts and the gradient are made on the table's device.
  PyRef device = PyRef::checked(PyObject_GetAttrString(weight.get(), "device"));
  if (by_freq) {
    // Each index's count among the indices, read back at every position. The
    // counts are integers: in the table's dtype a half or bfloat16 count
    // would stop growing (at 2048 or 256) and divide by a rounded number.
    PyRef counts = call_kw(keys::zeros, {py_list({V})},
                           {{"dtype", dtype::interned(dtype::TorchDType::Int64)}, {"device", device}});
    PyRef ones = call_kw(keys::ones, {py_list({n})},
                         {{"dtype", dtype::interned(dtype::TorchDType::Int64)}, {"device", device}});
    PyRef at = PyRef::checked(PyList_New(0));
    if (PyList_Append(at.get(), idx.get()) < 0) throw PyErrSet{};
    counts = call(keys::index_put_, {counts, at, ones, py_bool(true)});
    // Each row is multiplied by its count's reciprocal, correctly rounded to
    // the table's dtype (from float64), as upstream scales its rows.
    PyRef per_row = call(keys::index_select, {counts, py_int(0), idx});
    per_row = call_kw(keys::_to_copy, {per_row}, {{"dtype", dtype::interned(dtype::TorchDType::Float64)}});
    PyRef inv = call_kw(keys::_to_copy, {call(keys::reciprocal, {per_row})}, {{"dtype", dt}});
    rows = call(keys::mul_Tensor, {rows, reshape(inv, {n, 1})});
  }
  PyRef z = call_kw(keys::zeros, {py_list({V, D})}, {{"dtype", dt}, {"device", device}});
  PyRef l = PyRef::checked(PyList_New(0));
  if (PyList_Append(l.get(), idx.get()) < 0) throw PyErrSet{};
  PyRef gw = call(keys::index_put_, {z, l, rows, py_bool(true)});
  return Grads{ops, {gw, PyRef()}};
}

}  // namespace torch_c::autograd
