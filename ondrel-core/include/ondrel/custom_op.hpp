// Kernels supplied from outside the engine, run on engine tensors: the engine
// calls the forward of the backend where the input's storage lives.
#pragma once
#include <optional>
#include <string>
#include <utility>

#include "ondrel/tensor.hpp"

namespace ondrel {

template <class S>
using FwdResult = Result<std::pair<S, Shape>>;

// One input, a new storage and its shape out. The returned shape must
// describe exactly the returned storage's elements in row-major order.
class CustomOp1 {
 public:
  virtual ~CustomOp1() = default;
  virtual std::string name() const = 0;
  virtual FwdResult<CpuStorage> cpu_fwd(const CpuStorage& s, const Layout& l) const = 0;
  virtual FwdResult<CudaStorage> cuda_fwd(const CudaStorage& s, const Layout& l) const;
  virtual FwdResult<MetalStorage> metal_fwd(const MetalStorage& s, const Layout& l) const;
  // The gradient slot; nothing calls it.
  virtual Result<std::optional<Tensor>> bwd(const Tensor& arg, const Tensor& res, const Tensor& grad_res) const;
};

// Two inputs.
class CustomOp2 {
 public:
  virtual ~CustomOp2() = default;
  virtual std::string name() const = 0;
  virtual FwdResult<CpuStorage> cpu_fwd(const CpuStorage& s1, const Layout& l1, const CpuStorage& s2,
                                        const Layout& l2) const = 0;
  virtual FwdResult<CudaStorage> cuda_fwd(const CudaStorage& s1, const Layout& l1, const CudaStorage& s2,
                                          const Layout& l2) const;
  virtual FwdResult<MetalStorage> metal_fwd(const MetalStorage& s1, const Layout& l1, const MetalStorage& s2,
                                            const Layout& l2) const;
  virtual Result<std::pair<std::optional<Tensor>, std::optional<Tensor>>> bwd(const Tensor& arg1, const Tensor& arg2,
                                                                             const Tensor& res,
                                                                             const Tensor& grad_res) const;
};

// One input, written in place.
class InplaceOp1 {
 public:
  virtual ~InplaceOp1() = default;
  virtual std::string name() const = 0;
  virtual Status cpu_fwd(CpuStorage& s, const Layout& l) const = 0;
  virtual Status cuda_fwd(CudaStorage& s, const Layout& l) const;
  virtual Status metal_fwd(MetalStorage& s, const Layout& l) const;
};

}  // namespace ondrel
