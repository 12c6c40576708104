// Routing of the element-wise two- and three-operand storage operations.
#include "ondrel/storage.hpp"
#include "ondrel/unary_op.hpp"

namespace ondrel {

// One operand needs no device or type check, so the call goes straight to the backend. The
// template body lives in this source file, so other files can link only against the instantiations
// made below.
template <class Op>
Result<Storage> Storage::unary_impl(const Layout& layout) const {
  return route1([&](const CpuStorage& s) { return s.template unary_impl<Op>(layout); },
                [&](const MetalStorage& s) { return s.template unary_impl<Op>(layout); });
}

// Emits an explicit instantiation for an operation type; the list macro applies it to its entries.
// A type left out of that list compiles at the call site but fails to link.
#define ONDREL_UNARY_IMPL(Op) template Result<Storage> Storage::unary_impl<Op>(const Layout&) const;
ONDREL_UNARY_OPS(ONDREL_UNARY_IMPL)
#undef ONDREL_UNARY_IMPL

Result<Storage> Storage::affine(const Layout& layout, double mul, double add) const {
  return route1([&](const CpuStorage& s) { return s.affine(layout, mul, add); },
                [&](const MetalStorage& s) { return s.affine(layout, mul, add); });
}

// The exponent stays a double up to the backend, whatever the element type of the storage; affine
// treats its two factors the same way.
Result<Storage> Storage::powf(const Layout& layout, double e) const {
  return route1([&](const CpuStorage& s) { return s.powf(layout, e); },
                [&](const MetalStorage& s) { return s.powf(layout, e); });
}

// The operation type serves both backends differently: the CPU takes it as a template argument,
// while Metal gets only its `metal_stem` to find a kernel through the shared binary() entry.
// `Op::name` labels the errors. Layouts are passed on unchecked; only device and element type are
// compared here.
template <class Op>
Result<Storage> Storage::binary_impl(const Storage& rhs, const Layout& lhs_l, const Layout& rhs_l) const {
  Status checked = same_device_and_dtype(rhs, Op::name);
  if (!checked.ok()) return std::move(checked).error();
  return route2(
      rhs, Op::name,
      [&](const CpuStorage& a, const CpuStorage& b) { return a.template binary_impl<Op>(b, lhs_l, rhs_l); },
      [&](const MetalStorage& a, const MetalStorage& b) { return a.binary(Op::metal_stem, b, lhs_l, rhs_l); });
}

// These lines are the full set of binary operations that other files can link against. A new
// operation type needs its own line here, besides `name` and `metal_stem` members.
template Result<Storage> Storage::binary_impl<op::Add>(const Storage&, const Layout&, const Layout&) const;
template Result<Storage> Storage::binary_impl<op::Sub>(const Storage&, const Layout&, const Layout&) const;
template Result<Storage> Storage::binary_impl<op::Mul>(const Storage&, const Layout&, const Layout&) const;
template Result<Storage> Storage::binary_impl<op::Div>(const Storage&, const Layout&, const Layout&) const;
template Result<Storage> Storage::binary_impl<op::Maximum>(const Storage&, const Layout&, const Layout&) const;
template Result<Storage> Storage::binary_impl<op::Minimum>(const Storage&, const Layout&, const Layout&) const;

// The comparison is a run-time value, not a template argument, so no instantiations are needed.
// Metal reuses the binary() entry of the arithmetic operations, with the stem looked up from `op`.
Result<Storage> Storage::cmp(ComparisonOp op, const Storage& rhs, const Layout& lhs_l, const Layout& rhs_l) const {
  Status checked = same_device_and_dtype(rhs, "cmp");
  if (!checked.ok()) return std::move(checked).error();
  return route2(
      rhs, "cmp", [&](const CpuStorage& a, const CpuStorage& b) { return a.cmp(op, b, lhs_l, rhs_l); },
      [&](const MetalStorage& a, const MetalStorage& b) { return a.binary(metal_stem(op), b, lhs_l, rhs_l); });
}

// This storage is the condition, and its element type may differ from that of the branches: an U8
// condition can choose between two F32 branches. All three must share a device, and only the
// branches must agree in type.
Result<Storage> Storage::where_cond(const Layout& layout, const Storage& on_true, const Layout& true_l,
                                    const Storage& on_false, const Layout& false_l) const {
  Status checked = same_device(on_true, "where");
  // Each later check runs only while the earlier ones have passed, so the first failure is the one
  // returned.
  if (checked.ok()) checked = same_device(on_false, "where");
  if (checked.ok()) checked = on_true.same_dtype(on_false, "where");
  if (!checked.ok()) return std::move(checked).error();
  const Backend b = backend();
  // The pointers from as_cpu() and as_metal() are dereferenced below without a null test; equal
  // backends on all three storages are what makes them valid.
  if (b == on_true.backend() && b == on_false.backend()) {
    switch (b) {
      case Backend::Cpu:
        return wrap_storage(as_cpu()->where_cond(layout, *on_true.as_cpu(), true_l, *on_false.as_cpu(), false_l));
      case Backend::Metal:
        return wrap_storage(
            as_metal()->where_cond(layout, *on_true.as_metal(), true_l, *on_false.as_metal(), false_l));
      case Backend::Cuda:
        return Error(Error::CudaNotBuilt{});
    }
  }
  // Reached only when the backends differ, since each case of the switch returns.
  return Error::bt(
      Error(Error::BinaryDeviceMismatch{"where", on_true.device().location(), on_false.device().location()}));
}

}  // namespace ondrel
