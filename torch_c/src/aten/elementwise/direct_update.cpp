// The direct optimiser updates. Served under the conditions of the direct
// arithmetic (direct_arith.cpp: no mode, no capture, plain dense CPU float32
// or float64 tensors, nothing to record, a contiguous writable receiver),
// with every tensor operand of the receiver's dtype and shape, contiguous
// and over another storage, and each scalar a Python float or int the dtype
// holds. The scalar is rounded to the dtype as upstream's kernels round it.
// float16/bfloat16 receivers take lerp_, addcmul_, addcdiv_, mul_ by a
// number and add_/sub_ of a number here too, computed in float32 (the scalar
// rounded to float32; a sum's number to the receiver's type first) and
// rounded once, as upstream's kernels compute them.
#include "aten/elementwise/direct_update.hpp"

#include <optional>

#include "aten/dispatch/direct_gate.hpp"
#include "aten/dispatch/key_lists.hpp"
#include "aten/elementwise/arith.hpp"
#include "aten/elementwise/direct_scalar.hpp"
#include "ondrel/cpu_backend/binary/optim_inplace.hpp"
#include "python/gil.hpp"
#include "tensor/tensor_write.hpp"
#include "tensor/update_turn.hpp"

namespace torch_c::aten::direct {
namespace {

using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;
using Engine = ondrel::cpu::Update;

// A tensor operand for receiver `a`: same dtype tag and shape, contiguous,
// over another storage.
std::optional<DirectOperand> operand_for(const DirectOperand& a, PyObject* o) {
  std::optional<DirectOperand> b = update_operand(o);
  if (!b || !((*a.self).dtype() == (*b->self).dtype()) || a.x.shape() != b->x.shape() || !b->x.is_contiguous() ||
      a.x.same_storage(b->x))
    return std::nullopt;
  return b;
}

// The keyword scalar (1 when absent) as the value it takes in dtype d.
std::optional<double> factor(PyObject* scalar, DType d) {
  if (scalar == nullptr) return 1.0;
  return plain_scalar(scalar, d);
}

}  // namespace

PyRef update_in_place(Update op, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* scalar) {
  if (op == Update::Scale || op == Update::AddNumber || op == Update::SubNumber) {
    // Served for float16/bfloat16 receivers only: any other declines on a
    // look at its dtype, before the turn (the look's borrow ends with it).
    std::optional<tensor::SharedBorrow> look = tensor::try_borrow(self);
    if (!look) return PyRef();
    const tensor::TorchDType t = (*look)->dtype();
    if (!(t == tensor::TorchDType::BFloat16 || t == tensor::TorchDType::Float16)) return PyRef();
  }
  // The update's turn is taken before any borrow: a wait for it holds none.
  tensor::UpdateTurn turn(self);
  std::optional<DirectOperand> a = update_operand(self, true);
  if (!a || !a->x.is_contiguous() || a->x.elem_count() == 0 || tensor::writes_barred(a->x)) return PyRef();
  const bool reduced = a->x.dtype() == DType::BF16 || a->x.dtype() == DType::F16;
  // The type the update computes in, which its scalar is read for.
  const DType d = reduced ? DType::F32 : a->x.dtype();
  // The engine pass over the receiver, or a decline when it refuses.
  auto run = [&](Engine kind, const DirectOperand* t1, const DirectOperand* t2, double s) -> PyRef {
    hooks::check_receiver_write(self);
    // On handles of the pass's own (an absent operand stands in as the
    // receiver, unused): it may run without the interpreter lock.
    const ondrel::Status st = on_own_handles(
        a->x.elem_count(),
        [&](const Tensor& rx, const Tensor& ry, const Tensor& rz) {
          return ondrel::cpu::update_tensors(kind, rx, t1 ? &ry : nullptr, t2 ? &rz : nullptr, s);
        },
        a->x, t1 ? t1->x : a->x, t2 ? t2->x : a->x);
    if (!st.ok()) return PyRef();
    hooks::note_receiver_write(self);
    return PyRef::borrow(self);
  };
  switch (op) {
    case Update::Lerp: {
      if (nargs != 2 || scalar != nullptr) return PyRef();
      std::optional<DirectOperand> end = operand_for(*a, args[0]);
      if (!end) return PyRef();
      if (std::optional<double> w = plain_scalar(args[1], d)) return run(Engine::Lerp, &*end, nullptr, *w);
      std::optional<DirectOperand> weight = operand_for(*a, args[1]);
      return weight ? run(Engine::LerpTensor, &*end, &*weight, 0.0) : PyRef();
    }
    case Update::AddCMul:
    case Update::AddCDiv: {
      if (nargs != 2) return PyRef();
      std::optional<DirectOperand> t1 = operand_for(*a, args[0]);
      std::optional<DirectOperand> t2 = operand_for(*a, args[1]);
      std::optional<double> v = factor(scalar, d);
      if (!t1 || !t2 || !v) return PyRef();
      return run(op == Update::AddCMul ? Engine::AddCMul : Engine::AddCDiv, &*t1, &*t2, *v);
    }
    case Update::Add:
    case Update::Sub: {
      // Sums with alpha round a reduced type's product by upstream's own rule (the general road).
      if (nargs != 1 || reduced) return PyRef();
      std::optional<DirectOperand> t1 = operand_for(*a, args[0]);
      std::optional<double> v = factor(scalar, d);
      if (!t1 || !v) return PyRef();
      // The factor is rounded to the dtype first, then negated (exact).
      const double s = d == DType::F32 ? static_cast<double>(static_cast<float>(*v)) : *v;
      return run(Engine::AddScaled, &*t1, nullptr, op == Update::Sub ? -s : s);
    }
    case Update::Scale: {
      if (nargs != 1 || scalar != nullptr || !reduced) return PyRef();
      std::optional<double> s = plain_scalar(args[0], d);
      return s ? run(Engine::Scale, nullptr, nullptr, *s) : PyRef();
    }
    case Update::AddNumber:
    case Update::SubNumber: {
      if (nargs != 1 || scalar != nullptr || !reduced) return PyRef();
      std::optional<double> v = plain_scalar(args[0], d);
      if (!v) return PyRef();
      // x - c is x + (-c) exactly.
      const bool sub = op == Update::SubNumber;
      const float c = reduced_number_value(sub ? keys::sub_Tensor_ : keys::add_Tensor_, sub ? kArithSub : kArithAdd, *v,
                                           a->x.dtype());
      return run(Engine::Shift, nullptr, nullptr, sub ? -static_cast<double>(c) : static_cast<double>(c));
    }
  }
  return PyRef();
}

}  // namespace torch_c::aten::direct
