// Embedding lookup: rows of a weight matrix gathered by integer indices.
// Every index is checked against the row count before anything is read.
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/handler_util.hpp"
#include "aten/linalg/matmul_support.hpp"
#include "aten/dispatch/host_values.hpp"
#include "ondrel/cpu_backend/indexing/index_bounds.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "python/err.hpp"
#include "autograd/rules/rules.hpp"
#include "vulkan/vk_entries.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Shape;
using ondrel::Tensor;
using tensor::PyTensorBase;

PyRef embedding_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase weight = tensor_arg(op, args, kwargs, 0, "weight");
  PyTensorBase indices = tensor_arg(op, args, kwargs, 1, "indices");
  // scale_grad_by_freq changes only the gradient (the derivative rule reads
  // it); a sparse gradient has no representation here.
  bool_arg(op, args, kwargs, 3, "scale_grad_by_freq");
  if (bool_arg(op, args, kwargs, 4, "sparse").value_or(false))
    err::raise(err::not_implemented(std::string(op) +
                                    ": argument 'sparse' only affects the backward pass, whose sparse gradient "
                                    "torch._C shim does not represent"));
  const Tensor& w = weight.tensor();
  if (w.rank() != 2) raise(PyExc_RuntimeError, "'weight' must be 2-D");
  const Tag it = tag_of(indices);
  if (it != tag::kInt64 && it != tag::kInt32)
    raise(PyExc_RuntimeError,
          "Expected tensor for argument #1 'indices' to have one of the following scalar types: Long, Int; but got " +
              std::string(legacy_tensor_type_name(it)) + " instead (while checking arguments for embedding)");
  const Tensor& ix = indices.tensor();
  std::vector<std::size_t> shape = ix.dims();
  shape.push_back(w.dims()[1]);
  Tensor flat = take(op, take(op, ix.contiguous()).flatten_all());
  if (flat.dtype() != DType::I64) flat = take(op, flat.to_dtype(DType::I64));
  auto outside = ondrel::cpu::first_index_outside(flat, w.dims()[0]);
  if (!outside.ok()) err::raise(err::ondrel_err(op, std::move(outside).error()));
  if (outside.value()) {
    // Rows of no columns are gathered by upstream's generic index kernel, whose bounds check words it otherwise.
    if (w.dims()[1] == 0)
      raise(PyExc_RuntimeError, "INDICES element is out of DATA bounds, id=" + std::to_string(*outside.value()) +
                                    " axis_dim=" + std::to_string(w.dims()[0]));
    raise(PyExc_IndexError, "index out of range in self");
  }
  Tensor picked = take(op, take(op, w.contiguous()).index_select(flat, 0));
  return finish(take(op, picked.reshape(Shape(std::move(shape)))), tag_of(weight));
}

}  // namespace

std::span<const OpRow> embedding_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.embedding.default", .fn = embedding_default, .meta = MetaStride::Kernel, .rule = autograd::embedding_backward, .reads = autograd::Reads::Operands, .rule_skips_operands = true, .vulkan = vulkan::entry::embedding_rows, .meta_kernel = meta::kernel::embedding},
  };
  return kRows;
}

}  // namespace torch_c::aten
