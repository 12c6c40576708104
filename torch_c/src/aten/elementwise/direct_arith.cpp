// The direct arithmetic. A call is served here only when the door, the
// handler and the tape would reduce to the same engine operation:
//   - no torch-dispatch mode is held and no capture is recording;
//   - the tensor operands are exactly torch.Tensor (no __torch_dispatch__), an
//     in-place receiver exactly torch.Tensor or torch.nn.Parameter;
//   - they are dense CPU tensors of one dtype, float32 or float64, and one
//     shape (no promotion, no broadcasting); out of place, additionally laid
//     out row-major with exactly row-major strides (the result then is
//     row-major, as upstream lays it out);
//   - a scalar operand is a Python float or int (not a bool, nor a subclass)
//     that the tensor's dtype holds as the general road would put it there:
//     a finite float (within float32's range for a float32 tensor), an int
//     the dtype represents exactly;
//   - no operand wants a gradient while grad mode is on (nothing to mark);
//   - in place, additionally: the receiver row-major over its own storage,
//     open to writes, and a tensor operand row-major as well.
// A scalar enters the computation as the general road makes it enter: rounded
// to the tensor's dtype, then one correctly rounded operation per element
// (division is a true division by the rounded scalar).
// Negation and the sum of every element take one operand under the same
// conditions and call the engine operation the general handler calls on it
// (the engine's negation, exact; its accurate blocked sum of the whole
// tensor, a 0-dim result of the operand's dtype).
#include "aten/elementwise/direct_arith.hpp"

#include <cfloat>
#include <cmath>
#include <optional>
#include <utility>

#include "aten/dispatch/direct_gate.hpp"
#include "aten/dispatch/key_lists.hpp"
#include "aten/elementwise/arith.hpp"
#include "aten/elementwise/direct_scalar.hpp"
#include "aten/dispatch/host_values.hpp"
#include "ondrel/cpu_backend/binary/optim_inplace.hpp"
#include "python/gil.hpp"
#include "tensor/tensor_util.hpp"
#include "tensor/tensor_write.hpp"
#include "tensor/update_turn.hpp"

namespace torch_c::aten::direct {
namespace {

using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

// Exactly row-major strides: upstream's layout rule then gives a row-major
// result, the layout the engine's operations give.
bool has_row_major_strides(const Tensor& x) { return tensor::are_contiguous_strides(x.dims(), x.layout().stride()); }

// The receiver (or first operand) of a direct call.
std::optional<DirectOperand> operand(PyObject* self) { return float_operand(self); }

// The operand of an out-of-place direct call.
std::optional<DirectOperand> row_major_direct_operand(PyObject* self) {
  std::optional<DirectOperand> a = float_operand(self);
  if (!a || !has_row_major_strides(a->x)) return std::nullopt;
  return a;
}

// The second operand as a tensor matching `a` (a float_operand) in dtype,
// element type and shape, or none.
std::optional<DirectOperand> matching(const DirectOperand& a, PyObject* other) {
  std::optional<DirectOperand> b = further_direct_operand(other, a);
  if (!b || !((*a.self).dtype() == (*b->self).dtype()) || a.x.dtype() != b->x.dtype() || a.x.shape() != b->x.shape())
    return std::nullopt;
  return b;
}

// The scalar as a rank-0 tensor of the computation's type.
ondrel::Result<Tensor> scalar_tensor(double v, DType d) {
  if (d == DType::F32) return Tensor::new_scalar<float>(static_cast<float>(v), ondrel::Device::cpu());
  return Tensor::new_scalar<double>(v, ondrel::Device::cpu());
}

ondrel::Result<Tensor> compute(Arith op, const Tensor& x, const Tensor& y) {
  switch (op) {
    case Arith::Add: return x.add(y);
    case Arith::Sub: return x.sub(y);
    case Arith::Mul: return x.mul(y);
    default: return x.div(y);
  }
}

ondrel::Result<Tensor> compute_with_scalar(Arith op, const Tensor& x, const Tensor& c) {
  switch (op) {
    case Arith::Add: return x.broadcast_add(c);
    case Arith::Sub: return x.broadcast_sub(c);
    case Arith::Mul: return x.broadcast_mul(c);
    default: return x.broadcast_div(c);
  }
}

ondrel::Status compute_into(Arith op, const Tensor& x, const Tensor& y) {
  // x + y and x - y as one pass fused with a factor of 1 or -1 (exact, so
  // the bits of the plain sum and difference).
  using ondrel::cpu::Update;
  switch (op) {
    case Arith::Add: return ondrel::cpu::update_tensors(Update::AddScaled, x, &y, nullptr, 1.0);
    case Arith::Sub: return ondrel::cpu::update_tensors(Update::AddScaled, x, &y, nullptr, -1.0);
    case Arith::Mul: return x.mul_assign(y);
    default: return x.div_assign(y);
  }
}

// p[i] op c over n elements, on the engine's update pass (x - c is x + (-c)
// exactly).
template <class T>
void scalar_into(Arith op, T* p, std::size_t n, T c) {
  using ondrel::cpu::Update;
  switch (op) {
    case Arith::Add: return ondrel::cpu::update_run<T>(Update::Shift, p, nullptr, nullptr, c, n);
    case Arith::Sub: return ondrel::cpu::update_run<T>(Update::Shift, p, nullptr, nullptr, -c, n);
    case Arith::Mul: return ondrel::cpu::update_run<T>(Update::Scale, p, nullptr, nullptr, c, n);
    default: return ondrel::cpu::update_run<T>(Update::Divide, p, nullptr, nullptr, c, n);
  }
}

constexpr std::string_view kInPlaceLabel[] = {keys::add_Tensor_, keys::sub_Tensor_, keys::mul_Tensor_,
                                              keys::div_Tensor_};

// The receiver may be written element by element in place.
bool writable(const Tensor& x) { return x.is_contiguous() && x.elem_count() != 0 && !tensor::writes_barred(x); }

// A new result wrapped as a tensor, or a decline when the engine refused.
PyRef fresh(ondrel::Result<Tensor> r) {
  if (!r.ok()) return PyRef();
  return tensor::wrap_engine(std::move(r).value());
}

}  // namespace

PyRef arith(Arith op, PyObject* self, PyObject* other) {
  std::optional<DirectOperand> a = row_major_direct_operand(self);
  if (!a) return PyRef();
  ondrel::Result<Tensor> r = [&]() -> ondrel::Result<Tensor> {
    if (std::optional<double> s = plain_scalar(other, a->x.dtype())) {
      ondrel::Result<Tensor> c = scalar_tensor(*s, a->x.dtype());
      if (!c.ok()) return c;
      return on_own_handles(
          a->x.elem_count(), [op](const Tensor& x, const Tensor& k) { return compute_with_scalar(op, x, k); }, a->x,
          c.value());
    }
    std::optional<DirectOperand> b = matching(*a, other);
    if (!b || !has_row_major_strides(b->x)) return ondrel::Error::msg("declined");
    return on_own_handles(
        a->x.elem_count(), [op](const Tensor& x, const Tensor& y) { return compute(op, x, y); }, a->x, b->x);
  }();
  return fresh(std::move(r));
}

PyRef arith_in_place(Arith op, PyObject* self, PyObject* other) {
  // The update's turn is taken before any borrow: a wait for it holds none.
  tensor::UpdateTurn turn(self);
  std::optional<DirectOperand> a = float_operand(self, true);
  if (!a || !writable(a->x)) return PyRef();
  if (std::optional<double> s = plain_scalar(other, a->x.dtype())) {
    const DType d = a->x.dtype();
    hooks::check_receiver_write(self);
    auto fill = [&](void* p, std::size_t n) {
      if (d == DType::F32)
        scalar_into(op, static_cast<float*>(p), n, static_cast<float>(*s));
      else
        scalar_into(op, static_cast<double*>(p), n, *s);
    };
    const bool written = tensor::write_dense(*a->self, kInPlaceLabel[static_cast<int>(op)], d, fill, true);
    if (!written) return PyRef();
    hooks::note_receiver_write(self);
    return PyRef::borrow(self);
  }
  std::optional<DirectOperand> b = matching(*a, other);
  if (!b || !b->x.is_contiguous() || a->x.same_storage(b->x)) return PyRef();
  hooks::check_receiver_write(self);
  const ondrel::Status st = on_own_handles(
      a->x.elem_count(), [op](const Tensor& x, const Tensor& y) { return compute_into(op, x, y); }, a->x, b->x);
  if (!st.ok()) return PyRef();
  hooks::note_receiver_write(self);
  return PyRef::borrow(self);
}

PyRef arith_alpha(Arith op, PyObject* self, PyObject* other, PyObject* alpha) {
  if (op != Arith::Add && op != Arith::Sub) return PyRef();
  double value = 0;
  if (PyFloat_CheckExact(alpha)) {
    value = PyFloat_AsDouble(alpha);
  } else if (PyLong_CheckExact(alpha)) {
    // An int read exactly as a double; the general road reads larger ones
    // (and negates the subtrahend's alpha) as int64 values.
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(alpha, &overflow);
    if (overflow || i > (1LL << 53) || i < -(1LL << 53)) return PyRef();
    value = static_cast<double>(i);
  } else {
    return PyRef();
  }
  // alpha = 1 takes the plain sum's own step.
  if (value == 1.0) return PyRef();
  std::optional<DirectOperand> a = row_major_direct_operand(self);
  if (!a) return PyRef();
  std::optional<DirectOperand> b = matching(*a, other);
  if (!b || !has_row_major_strides(b->x)) return PyRef();
  // Both are dense CPU operands of one shape and dtype, row-major.
  const bool subtract = op == Arith::Sub;
  std::optional<Tensor> r = fused_alpha(subtract ? "aten.sub.Tensor" : "aten.add.Tensor", a->x, b->x, a->x.dtype(),
                                        value, subtract, true);
  if (!r) return PyRef();
  return tensor::wrap_engine(std::move(*r));
}

PyRef neg(PyObject* self) {
  std::optional<DirectOperand> a = row_major_direct_operand(self);
  if (!a) return PyRef();
  return fresh(on_own_handles(a->x.elem_count(), [](const Tensor& x) { return x.neg(); }, a->x));
}

PyRef sum(PyObject* self) {
  std::optional<DirectOperand> a = operand(self);
  if (!a) return PyRef();
  return fresh(on_own_handles(a->x.elem_count(), [](const Tensor& x) { return x.sum_all(); }, a->x));
}

PyRef item(PyObject* self) {
  if (!plain_for_door(self) || !direct_calm()) return PyRef();
  std::optional<tensor::SharedBorrow> t = tensor::try_borrow(self);
  if (!t) return PyRef();
  std::optional<PyRef> v = one_cpu_value(**t);
  return v ? std::move(*v) : PyRef();
}

}  // namespace torch_c::aten::direct
