// The operator match: one exact lookup of the operator key among the rows,
// then the handler that serves it, or its complex-pair side.
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/bool_operands.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/scans.hpp"
#include "python/err.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {

namespace {

[[noreturn]] void unknown(std::string_view op) {
  err::raise(err::not_implemented("aten op not implemented in torch._C shim: " + std::string(op)));
}

}  // namespace

PyRef aten_dispatch_inner(std::string_view op, PyObject* args, PyObject* kwargs) {
  return aten_dispatch_inner_at(op_key_index(op), op, args, kwargs);
}

PyRef aten_dispatch_inner_at(int i, std::string_view op, PyObject* args, PyObject* kwargs,
                             const OperandScan* scan) {
  if (i < 0) unknown(op);
  const OpRow& r = *op_rows()[static_cast<size_t>(i)];
  std::optional<OperandScan> own;
  if (!scan) scan = &own.emplace(scan_operands(args, kwargs));
  // Kept alive for the call: bool operands read as 0/1 (bool_operands.hpp).
  // The 0/1 copies hold the same dtypes and devices: the scan still holds.
  std::optional<std::pair<PyRef, PyRef>> plain;
  if (scan->cpu_bool) plain = with_plain_bool_operands(r, args, kwargs);
  if (plain) {
    args = plain->first.get();
    kwargs = plain->second.get();
  }
  if (r.complex && (r.complex_test ? r.complex_test(op, args, kwargs, *scan) : scan->self_complex))
    return r.complex(op, args, kwargs, 0);
  return r.fn(op, args, kwargs, r.sel);
}

}  // namespace torch_c::aten
