// The default slots of the custom operations, their storage routing and the
// tensor entry points.
#include "ondrel/custom_op.hpp"

namespace ondrel {

// A plain error, built without Error::bt, so it carries no backtrace even when backtraces are on.
// It is returned rather than raised as a panic, which leaves the choice of what to do next to the
// caller.
FwdResult<CudaStorage> CustomOp1::cuda_fwd(const CudaStorage&, const Layout&) const {
  return Error(Error::CudaBackend{"no cuda implementation for " + name()});
}
FwdResult<MetalStorage> CustomOp1::metal_fwd(const MetalStorage&, const Layout&) const {
  return Error(Error::Metal{MetalError("no metal implementation for " + name())});
}
// Goes through Error::bt, so with backtraces on the NoBackward kind sits inside a Backtraced
// wrapper. Code that tests for the kind has to look through without_backtrace() first.
Result<std::optional<Tensor>> CustomOp1::bwd(const Tensor&, const Tensor&, const Tensor&) const {
  return Error::bt(Error(Error::NoBackward{name()}));
}

FwdResult<CudaStorage> CustomOp2::cuda_fwd(const CudaStorage&, const Layout&, const CudaStorage&,
                                           const Layout&) const {
  return Error(Error::CudaBackend{"no cuda implementation for " + name()});
}
FwdResult<MetalStorage> CustomOp2::metal_fwd(const MetalStorage&, const Layout&, const MetalStorage&,
                                             const Layout&) const {
  return Error(Error::Metal{MetalError("no metal implementation for " + name())});
}
Result<std::pair<std::optional<Tensor>, std::optional<Tensor>>> CustomOp2::bwd(const Tensor&, const Tensor&,
                                                                               const Tensor&,
                                                                               const Tensor&) const {
  return Error::bt(Error(Error::NoBackward{name()}));
}

Status InplaceOp1::cuda_fwd(CudaStorage&, const Layout&) const {
  return Error(Error::CudaBackend{"no cuda implementation for " + name()});
}
Status InplaceOp1::metal_fwd(MetalStorage&, const Layout&) const {
  return Error(Error::Metal{MetalError("no metal implementation for " + name())});
}

namespace {

// Lifts a backend's typed result to the common Storage, so that one return type serves all three
// backends. An error passes through with its kind unchanged.
template <class S>
Result<std::pair<Storage, Shape>> wrap_fwd(FwdResult<S> r) {
  if (!r.ok()) return std::move(r).error();
  // The pair is moved out of the result and both halves are moved on, so this step asks for no
  // copy of the storage.
  auto [s, shape] = std::move(r).value();
  return std::pair<Storage, Shape>(Storage(std::move(s)), std::move(shape));
}

}  // namespace

// backend() must agree with the alternative held in v_: std::get throws std::bad_variant_access
// when they differ.
Result<std::pair<Storage, Shape>> Storage::apply_op1(const Layout& layout, const CustomOp1& c) const {
  switch (backend()) {
    case Backend::Cpu: return wrap_fwd(c.cpu_fwd(std::get<CpuStorage>(v_), layout));
    case Backend::Cuda: return wrap_fwd(c.cuda_fwd(std::get<CudaStorage>(v_), layout));
    case Backend::Metal: return wrap_fwd(c.metal_fwd(std::get<MetalStorage>(v_), layout));
  }
  // Each case above returns, so control gets here only with a backend value outside the three
  // listed.
  return Error(Error::CudaNotBuilt{});
}

Result<std::pair<Storage, Shape>> Storage::apply_op2(const Layout& layout, const Storage& rhs,
                                                     const Layout& rhs_layout, const CustomOp2& c) const {
  const std::string op = c.name();
  // The device check comes first, so its error leaves before either storage is unpacked or the
  // operation runs.
  ONDREL_TRY(same_device(rhs, op));
  if (backend() == Backend::Cpu && rhs.backend() == Backend::Cpu)
    return wrap_fwd(c.cpu_fwd(std::get<CpuStorage>(v_), layout, std::get<CpuStorage>(rhs.v_), rhs_layout));
  if (backend() == Backend::Metal && rhs.backend() == Backend::Metal)
    return wrap_fwd(c.metal_fwd(std::get<MetalStorage>(v_), layout, std::get<MetalStorage>(rhs.v_), rhs_layout));
  if (backend() == Backend::Cuda && rhs.backend() == Backend::Cuda)
    return wrap_fwd(c.cuda_fwd(std::get<CudaStorage>(v_), layout, std::get<CudaStorage>(rhs.v_), rhs_layout));
  // The three tests above accept equal backends only. A mixed pair that got past same_device, say
  // Cpu on the left and Metal on the right, matches none of them and is reported with both
  // locations.
  return Error::bt(Error(Error::BinaryDeviceMismatch{op, device().location(), rhs.device().location()}));
}

// The operation writes into the storage it is given, so there is no new storage or shape to wrap
// and its Status goes back as it is.
Status Storage::inplace_op1(const Layout& layout, const InplaceOp1& c) {
  switch (backend()) {
    case Backend::Cpu: return c.cpu_fwd(std::get<CpuStorage>(v_), layout);
    case Backend::Cuda: return c.cuda_fwd(std::get<CudaStorage>(v_), layout);
    case Backend::Metal: return c.metal_fwd(std::get<MetalStorage>(v_), layout);
  }
  return Error(Error::CudaNotBuilt{});
}

Result<Tensor> Tensor::apply_op1_no_bwd(const CustomOp1& c) const {
  // The lambda bounds the life of the read guard: the storage is held while the operation runs and
  // let go before the result tensor is built.
  Result<std::pair<Storage, Shape>> r = [&] {
    StorageReadGuard self = storage();
    return self->apply_op1(layout(), c);
  }();
  auto [s, shape] = ONDREL_TRY(std::move(r));
  // BackpropOp::none() records no operation for the result, so c.bwd is not reached through it.
  return from_storage(std::move(s), std::move(shape), BackpropOp::none(), false);
}

Result<Tensor> Tensor::apply_op2_no_bwd(const Tensor& rhs, const CustomOp2& c) const {
  Result<std::pair<Storage, Shape>> r = [&]() -> Result<std::pair<Storage, Shape>> {
    // Both storages are held together for the whole call. Index 0 is this tensor and index 1 is
    // rhs, in the order listed here, and each must be paired with its own layout.
    StorageLocks locks{{this}, {&rhs}};
    return locks.read(0).apply_op2(layout(), locks.read(1), rhs.layout(), c);
  }();
  auto [s, shape] = ONDREL_TRY(std::move(r));
  return from_storage(std::move(s), std::move(shape), BackpropOp::none(), false);
}

Status Tensor::inplace_op1(const InplaceOp1& c) const {
  // The write guard lasts until the operation has returned its Status. The method can be const
  // because the tensor's own members stay as they are, layout included.
  StorageWriteGuard self = storage_mut();
  return self->inplace_op1(layout(), c);
}

}  // namespace ondrel
