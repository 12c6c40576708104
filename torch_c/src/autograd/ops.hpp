// The terms derivative rules are written in: operands read from a recorded
// node, readers that convert them, and small functions that each issue one
// operator call (through the door, or past it when nothing there could see
// the call: aten::native_call).
#pragma once
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aten/dispatch/key_lists.hpp"
#include "autograd/recorder.hpp"

namespace torch_c::autograd {

// Operator keys by name: call(keys::mul_Tensor, ...).
namespace keys = aten::keys;

// One argument of a node as a rule sees it: where it was read from (none for a
// value rebuilt from a literal) and the value.
struct Operand {
  std::optional<Ref> source;
  PyRef value;
  bool literal() const { return !source.has_value(); }
};
using Operands = std::vector<std::optional<Operand>>;
using Shape = std::vector<int64_t>;

// ---- readers ----

Operands bind(const Node& node, const Env& env, std::initializer_list<const char*> names);
Operands bind_list(const Node& node, const Env& env);
double opt_f64(const Operands& ops, std::size_t i, double fallback);
int64_t opt_i64(const Operands& ops, std::size_t i, int64_t fallback);
bool opt_bool(const Operands& ops, std::size_t i, bool fallback);
Shape i64_list(const Operands& ops, std::size_t i, const char* name, std::string_view op);
// The operand's value when bound, present and not None; else null (borrowed).
PyObject* present(const Operands& ops, std::size_t i);
[[noreturn]] void missing(std::string_view op, std::string_view name);
// The operand, or `missing` for its name.
const Operand& need(const Operands& ops, std::size_t i, std::string_view op, const char* name);
Shape dims(PyObject* value);
// "[2, 3]"
std::string list_text(const Shape& s);
int64_t product(const Shape& s);

// Whether a value is a complex tensor.
bool holds_complex(PyObject* v);

// ---- op calls (each one operator call; sum_dims of a complex value one per part) ----

PyRef call(std::string_view op, std::initializer_list<PyRef> args);
PyRef call_kw(std::string_view op, std::initializer_list<PyRef> args,
              std::initializer_list<std::pair<const char*, PyRef>> kwargs);
PyRef add(PyRef a, PyRef b);
PyRef sub(PyRef a, PyRef b);
PyRef mul(PyRef a, PyRef b);
PyRef div(PyRef a, PyRef b);
PyRef neg(PyRef a);
PyRef muls(PyRef a, double s);
PyRef divs(PyRef a, double s);
PyRef matmul(PyRef a, PyRef b);
PyRef transpose(PyRef a, int64_t d0, int64_t d1);
PyRef zeros_like(const PyRef& a);
// New contiguous zeros of shape `s` in the dtype of `g` (a complex pair of
// zero planes for a complex `g`).
PyRef zeros_shaped(const PyRef& g, const Shape& s);
PyRef sum_dims(PyRef a, const Shape& dims, bool keepdim);
PyRef reshape(PyRef a, const Shape& shape);
PyRef expand_to(PyRef a, const Shape& shape);
PyRef cast_like(PyRef a, PyObject* like);
// Whether a tensor holds float16 or bfloat16, whose formulas compute in
// float32 and round once at the end (a rule widens such operands with
// in_float32 and casts its result back with cast_like).
bool half_width(PyObject* t);
bool holds_float16(PyObject* t);
PyRef in_float32(PyRef t);
// f(xs...) where `like` is not half-width; else f of the operands widened to
// float32, rounded once to like's dtype.
template <class F, class... T>
PyRef rounded_once(const PyRef& like, F f, T... xs) {
  if (!half_width(like.get())) return f(std::move(xs)...);
  return cast_like(f(in_float32(std::move(xs))...), like.get());
}
PyRef reduce_to(PyRef g, const Shape& shape);

PyRef py_list(const Shape& s);

// A dimension counted from the end made absolute; an internal error when it
// lies outside a tensor of `rank` dimensions (a 0-dim tensor takes 0 and -1).
int64_t norm_dim(int64_t d, int64_t rank);

}  // namespace torch_c::autograd
