// Reductions, layer normalisation, gather and embedding on the vulkan device.
#include <algorithm>
#include <bit>

#include "aten/dispatch/binding.hpp"
#include "aten/reductions/reduce_dims.hpp"
#include "python/err.hpp"
#include "vulkan/vk_errors.hpp"
#include "vulkan/vk_ops_impl.hpp"
#include "vulkan/vk_views.hpp"

namespace torch_c::vulkan {
namespace {

using Shape = std::vector<std::size_t>;

// Proves every index lies in [0, bound) from the buffer's recorded range.
void check_index_range(std::string_view op, const VkTensor& idx, std::size_t bound, std::size_t count, bool gather,
                       std::size_t dim) {
  // Works from the range stored with the buffer and does not read the device. A buffer without a
  // range is refused even when count is 0, since this test comes first.
  auto r = idx.buffer->range();
  if (!r)
    err::raise(err::not_implemented(
        std::string(op) +
        ": this index tensor carries no recorded range, so its values cannot be checked against the table without "
        "reading the device back. Copy the indices to the vulkan device with .to(\"vulkan\") "
        "(docs/devices/VULKAN6.md §2)."));
  // Made signed so that it compares correctly with the int64 ends of the range, which may be
  // negative.
  int64_t b = static_cast<int64_t>(bound);
  // With no index to look up the bounds do not matter. Otherwise the closed range [lo, hi] must
  // lie within [0, bound): for bound 5, [0, 4] passes and [0, 5] does not.
  if (count == 0 || (r->lo >= 0 && r->hi < b)) return;
  // At least one end is out of range by now, and the low end is reported first: [-2, 9] against
  // bound 5 gives -2.
  int64_t bad = r->lo < 0 ? r->lo : r->hi;
  // An exact range lets the error name the value as a real index. Otherwise the bounds were
  // inherited and may be wider than the values present, which the last message explains. Exact
  // failures raise RuntimeError for gather and IndexError for embedding.
  if (r->exact) {
    if (gather)
      raise(PyExc_RuntimeError, "index " + std::to_string(bad) + " is out of bounds for dimension " +
                                    std::to_string(dim) + " with size " + std::to_string(bound));
    raise(PyExc_IndexError,
          "index out of range in self: " + std::to_string(bad) + " is not in [0, " + std::to_string(bound) + ")");
  }
  raise(PyExc_IndexError,
        std::string(op) +
            ": this index tensor is a view of another, and the only bound on its values this device holds without "
            "reading it back is the one inherited from that source: [" +
            std::to_string(r->lo) + ", " + std::to_string(r->hi) + "]. " + std::to_string(bad) + " is not in [0, " +
            std::to_string(bound) +
            "), so the indices cannot be shown to be in range and are not gathered. Its own values may all be in "
            "range; upload them directly with .to(\"vulkan\") to record their exact range (docs/devices/VULKAN7.md "
            "§3).");
}

}  // namespace

// Sorts the axes into kept and reduced, describes them to sum_dims_f32 as sizes and strides, and
// relaunches that kernel on its own partial sums until one value per output is left. Sum and mean
// differ only in the divisor sent with the last launch.
PyRef sum_vulkan(std::string_view op, PyObject* args, PyObject* kwargs, bool mean, bool dim_form) {
  tensor::PyTensorBase self = aten::tensor_arg(op, args, kwargs, 0, "self");
  check_dtype(op, self.dtype());
  VkTensor x = vk_tensor(self, op);
  std::size_t rank = x.shape.size();
  rank_bound(op, rank);
  // In the dimension form dim and keepdim come before dtype, hence position 3 instead of 1.
  if (auto d = aten::dtype_arg(op, args, kwargs, dim_form ? 3 : 1, "dtype"); d && *d != TorchDType::Float32)
    err::raise(err::not_implemented(
        std::string(op) + ": dtype=" + std::string(TorchDType(static_cast<TorchDType::Code>(*d)).name()) +
        " is not available on the vulkan device, which accumulates and stores float32 only. There is no integer "
        "arithmetic on this backend (docs/devices/VULKAN6.md §1) and widening that policy to make a reduction pass "
        "would be the silent conversion the policy forbids."));
  // Starts with each axis reduced, which is also the final state when dim is absent or an empty
  // list.
  std::vector<bool> reduced(rank, true);
  bool no_list = true, keepdim = false;
  if (dim_form) {
    auto dims = aten::reduce_dims_named(op, args, kwargs, 1, "dim", rank);
    if (dims && !dims->empty()) {
      no_list = false;
      // A list was given, so start again from nothing reduced and mark just the listed axes. The
      // test on d protects the vector, which is empty for a 0-d tensor.
      reduced.assign(rank, false);
      for (auto d : *dims)
        if (d < rank) reduced[d] = true;
    }
    keepdim = aten::bool_arg(op, args, kwargs, 2, "keepdim").value_or(false);
  }
  Shape cs = contiguous_strides(x.shape);
  std::vector<uint32_t> size, stride;
  Shape kept;
  // Pass 0 collects the kept axes and pass 1 the reduced ones, so the kernel gets them in two
  // groups. Shape [2, 3, 4] with strides 12, 4, 1 reduced over axis 1 gives sizes 2, 4, 3 and
  // strides 12, 1, 4, with v = 8 outputs of 3 values each.
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t d = 0; d < rank; ++d)
      if (reduced[d] == (pass == 1)) {
        size.push_back(shader_u32(op, "axis extent", x.shape[d]));
        stride.push_back(shader_u32(op, "axis stride", cs[d]));
        if (pass == 0) kept.push_back(x.shape[d]);
      }
  std::size_t v = elem_count(kept);
  // Reducing [2, 3, 4] over axis 1 gives [2, 1, 4] with keepdim and [2, 4] without. With neither a
  // list nor keepdim the shape stays empty, a 0-d result.
  Shape out;
  if (keepdim)
    for (std::size_t d = 0; d < rank; ++d) out.push_back(reduced[d] ? 1 : x.shape[d]);
  else if (!no_list)
    out = kept;
  // Each invocation sums one chunk of an output's positions; the partial
  // sums of all chunks, one row per output, are summed the same way until
  // one chunk is left (bounded loops in every invocation).
  const std::size_t count = elem_count(x.shape) / std::max<std::size_t>(v, 1);
  // A mean's divisor travels as count + 1 (0: no division; an empty mean is 0 / 0).
  const std::size_t divisor = mean ? count + 1 : 0;
  const VkContext& ctx = require(op);
  if (v == 0) return wrap(new_buffer(op, ctx, 0), out, self.dtype());  // nothing to launch
  std::shared_ptr<VkBuffer> src = x.buffer;
  std::size_t k = kept.size(), r = rank - kept.size(), len = count;
  // Each round replaces len by the number of chunks. If kRowChunk were 4, a len of 10 would leave
  // 3 partial sums per output and the next round 1. The loop ends only because kRowChunk is
  // greater than 1.
  for (;;) {
    // Rounds up, so a short last chunk is counted. An empty reduction still gets one chunk, so its
    // outputs are written.
    const std::size_t chunks = len == 0 ? 1 : (len + kRowChunk - 1) / kRowChunk;
    // The divisor goes out with the final round alone; sending it earlier would divide the partial
    // sums too. A mean over 6 values sends 7, a sum sends 0.
    std::vector<uint32_t> w{shader_u32(op, "output element count", v * chunks), static_cast<uint32_t>(k),
                            static_cast<uint32_t>(r), chunks == 1 ? shader_u32(op, "mean divisor", divisor) : 0u,
                            static_cast<uint32_t>(kRowChunk)};
    // Padded inside the loop because later rounds start from two-entry lists. The words are five
    // scalars, eight sizes and eight strides, 21 in all; k and r tell where the kept axes end and
    // how many reduced ones follow.
    size.resize(8, 0);
    stride.resize(8, 0);
    w.insert(w.end(), size.begin(), size.end());
    w.insert(w.end(), stride.begin(), stride.end());
    auto buf = new_buffer(op, ctx, v * chunks);
    run_kernel(op, ctx, "sum_dims_f32", {&src, &src, &buf}, std::move(w));
    if (chunks == 1) return wrap(buf, out, self.dtype());
    // The partial sums: v rows of `chunks` contiguous values.
    src = std::move(buf);
    // The next round sees a v x chunks matrix: the kept axis steps by chunks and the reduced one
    // by 1. With v = 8 and 3 chunks, output i sums elements 3i to 3i + 2.
    size = {shader_u32(op, "output element count", v), static_cast<uint32_t>(chunks)};
    stride = {static_cast<uint32_t>(chunks), 1u};
    k = 1;
    r = 1;
    len = chunks;
  }
}

// Collects and checks the arguments on the host, then hands the rows to run_row_phases. Returns a
// tuple of the normalised output, the mean and the rstd, where the last two keep the normalised
// axes with size 1.
PyRef native_layer_norm_vulkan(std::string_view op, PyObject* args, PyObject* kwargs) {
  tensor::PyTensorBase input = aten::tensor_arg(op, args, kwargs, 0, "input");
  std::vector<int64_t> ns = aten::shape_arg(op, args, kwargs, 1, "normalized_shape");
  auto weight = aten::optional_tensor_arg(op, args, kwargs, 2, "weight");
  auto bias = aten::optional_tensor_arg(op, args, kwargs, 3, "bias");
  PyRef eps_obj = aten::required(op, args, kwargs, 4, "eps");
  double eps = PyFloat_AsDouble(eps_obj.get());
  // PyFloat_AsDouble returns -1.0 on failure, which is also a possible eps, so the error indicator
  // decides.
  if (eps == -1.0 && PyErr_Occurred()) throw PyErrSet{};
  check_dtype(op, input.dtype());
  VkTensor x = vk_tensor(input, op);
  if (ns.empty())
    raise(PyExc_RuntimeError,
          "Expected normalized_shape to be at least 1-dimensional, i.e., containing at least one element, but got "
          "normalized_shape = []");
  Shape norm;
  // SIZE_MAX cannot equal a real dimension, so a negative entry fails the comparison below, whose
  // message prints the number as given.
  for (auto s : ns) norm.push_back(s < 0 ? SIZE_MAX : static_cast<std::size_t>(s));
  std::string nl = "[";
  for (std::size_t i = 0; i < ns.size(); ++i) nl += (i ? "," : "") + std::to_string(ns[i]);
  nl += "]";
  // Compares from the right: normalized_shape [3, 4] fits input [2, 3, 4] and [2, 3] does not. The
  // rank test guards the subtraction from end().
  bool fits = x.shape.size() >= norm.size() &&
              std::equal(norm.begin(), norm.end(), x.shape.end() - static_cast<std::ptrdiff_t>(norm.size()));
  if (!fits)
    raise(PyExc_RuntimeError, "Given normalized_shape=" + nl + ", expected input with shape [*, " +
                                  nl.substr(1, nl.size() - 2) + "], but got input of size" + bracketed(x.shape, ","));
  std::optional<VkTensor> wv, bv;
  // Runs the same checks on both optional tensors. Shapes must be equal to normalized_shape, not
  // merely broadcastable to it.
  for (auto [t, name, slot] : {std::tuple{&weight, "weight", &wv}, std::tuple{&bias, "bias", &bv}}) {
    if (!*t) continue;
    check_dtype(op, (*t)->dtype());
    VkTensor v = vk_tensor(**t, op);
    if (v.shape != norm)
      raise(PyExc_RuntimeError, std::string("Expected ") + name + " to be of same shape as normalized_shape, but got " +
                                    name + " of shape " + bracketed(v.shape, ",") + " and normalized_shape = " + nl);
    *slot = v;
  }
  // Input [2, 5, 3, 4] with normalized_shape [3, 4] gives n 12, total 120, rows 10 and stats [2,
  // 5, 1, 1].
  std::size_t n = elem_count(norm), total = elem_count(x.shape), rows = n == 0 ? 0 : total / n;
  Shape stats(x.shape.begin(), x.shape.end() - static_cast<std::ptrdiff_t>(norm.size()));
  stats.insert(stats.end(), norm.size(), 1);
  const VkContext& ctx = require(op);
  // Takes the binding of an absent weight or bias, so the buffer order is the same for each
  // combination.
  auto placeholder = new_buffer(op, ctx, 1);
  auto out = new_buffer(op, ctx, total), mean = new_buffer(op, ctx, rows), rstd = new_buffer(op, ctx, rows);
  const auto& wb = wv ? wv->buffer : placeholder;
  const auto& bb = bv ? bv->buffer : placeholder;
  // Tells the kernel which of the two bindings hold real data: 0 for neither, 3 for both.
  uint32_t flags = (wv ? 1u : 0u) | (bv ? 2u : 0u);
  // The push words are 32-bit integers, so eps is narrowed to float and sent as its bit pattern; a
  // numeric conversion would turn 1e-5 into 0.
  if (rows != 0)
    run_row_phases(op, ctx, "native_layer_norm_f32", {&x.buffer, &wb, &bb, &out, &mean, &rstd},
                   {shader_u32(op, "row count", rows), shader_u32(op, "row length", n), flags,
                    std::bit_cast<uint32_t>(static_cast<float>(eps)), 0, 0},
                   n, 4, 3);
  PyRef o = wrap(out, x.shape, input.dtype()), m = wrap(mean, stats, input.dtype()),
        r = wrap(rstd, stats, input.dtype());
  return PyRef::checked(PyTuple_Pack(3, o.get(), m.get(), r.get()));
}

// The index checks run on the host before the launch. Self may be a float or an int64 tensor as
// far as check_storage_dtype admits it, and the result keeps its dtype.
PyRef gather_vulkan(std::string_view op, PyObject* args, PyObject* kwargs) {
  tensor::PyTensorBase self = aten::tensor_arg(op, args, kwargs, 0, "self");
  auto dim = aten::dim_arg(op, args, kwargs, 1, "dim");
  if (!dim) err::raise(aten::missing(op, "dim"));
  tensor::PyTensorBase index = aten::tensor_arg(op, args, kwargs, 2, "index");
  check_storage_dtype(op, self.dtype());
  if (index.dtype().code() != TorchDType::Int64)
    raise(PyExc_RuntimeError,
          "gather(): Expected dtype int32/int64 for index -- and the vulkan device holds int64 indices only (stored "
          "as int32, docs/devices/VULKAN6.md §1), not " +
              std::string(index.dtype().name()));
  VkTensor x = vk_tensor(self, op), ix = vk_tensor(index, op);
  // Lets a 0-d self or index go through as a single axis of length 1; the result is still wrapped
  // with ix.shape.
  Shape xs = x.shape.empty() ? Shape{1} : x.shape, is = ix.shape.empty() ? Shape{1} : ix.shape;
  if (xs.size() != is.size())
    raise(PyExc_RuntimeError, "Index tensor must have the same number of dimensions as input tensor");
  std::size_t d = aten::normalise_dim(op, *dim, x.shape.size());
  // The axis d is exempt because it is bounded by the index values, not by the index's length.
  for (std::size_t i = 0; i < xs.size(); ++i)
    if (i != d && is[i] > xs[i])
      raise(PyExc_RuntimeError, "Size does not match at dimension " + std::to_string(i) + " expected index " +
                                    bracketed(ix.shape, ", ") + " to be no larger than self " + bracketed(x.shape, ", ") +
                                    " apart from dimension " + std::to_string(d));
  rank_bound(op, xs.size());
  std::size_t k = elem_count(ix.shape);
  // Has to come before the launch, as the kernel is given no bound on axis d: the push words carry
  // the index sizes and the source strides, not the source sizes.
  check_index_range(op, ix, xs[d], k, true, d);
  uint32_t kw = shader_u32(op, "output element count", k);
  shader_u32(op, "source element count", elem_count(x.shape));
  Shape cs = contiguous_strides(xs);
  std::vector<uint32_t> w{kw, static_cast<uint32_t>(xs.size()), static_cast<uint32_t>(d), 0};
  // Axis i of the index is paired with the stride of axis i in self. For self [2, 3, 4] the
  // strides are 12, 4, 1, followed by five zeros.
  std::vector<uint32_t> size(8, 0), stride(8, 0);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    size[i] = static_cast<uint32_t>(is[i]);
    stride[i] = static_cast<uint32_t>(cs[i]);
  }
  w.insert(w.end(), size.begin(), size.end());
  w.insert(w.end(), stride.begin(), stride.end());
  const VkContext& ctx = require(op);
  auto out = new_buffer(op, ctx, k);
  if (k != 0) run_kernel(op, ctx, "gather_u32_i32", {&x.buffer, &ix.buffer, &out}, std::move(w));
  // An int64 result can serve as an index later, and check_index_range would refuse it without a
  // range. The source's bounds cover a selection of its values, though not tightly.
  if (self.dtype().code() == TorchDType::Int64)
    if (auto r = x.buffer->range()) out->set_range({r->lo, r->hi, false});
  return wrap(out, ix.shape, self.dtype());
}

// Looks up one row of weight per index and appends the row length to the index shape: weight [10,
// 4] with indices [2, 3] gives [2, 3, 4], 24 elements from 6 indices.
PyRef embedding_vulkan(std::string_view op, PyObject* args, PyObject* kwargs) {
  tensor::PyTensorBase weight = aten::tensor_arg(op, args, kwargs, 0, "weight");
  tensor::PyTensorBase indices = aten::tensor_arg(op, args, kwargs, 1, "indices");
  check_dtype(op, weight.dtype());
  if (indices.dtype().code() != TorchDType::Int64)
    err::raise(err::not_implemented(std::string(op) +
                                    ": the vulkan embedding kernel indexes with int64 (stored as int32, "
                                    "docs/devices/VULKAN6.md §1), not " +
                                    std::string(indices.dtype().name()) +
                                    ". Upstream's aten::embedding requires Long indices too."));
  VkTensor w = vk_tensor(weight, op), ix = vk_tensor(indices, op);
  if (w.shape.size() != 2)
    raise(PyExc_RuntimeError, "'weight' must be 2-D, got " + std::to_string(w.shape.size()) + "-D");
  std::size_t n = elem_count(ix.shape), D = w.shape[1];
  // The bound is the number of rows, so 10 rows admit 0 to 9. Passing false selects the IndexError
  // wording, which does not use the dimension argument.
  check_index_range(op, ix, w.shape[0], n, false, 0);
  Shape shape = ix.shape;
  shape.push_back(D);
  const VkContext& ctx = require(op);
  auto out = new_buffer(op, ctx, n * D);
  // Either no indices or rows of length 0 leave nothing to copy, and the empty buffer is wrapped
  // as it is.
  if (n * D != 0)
    run_kernel(op, ctx, "embedding_i32_f32", {&w.buffer, &ix.buffer, &out},
               {static_cast<uint32_t>(n * D), static_cast<uint32_t>(D), 0, 0});
  return wrap(out, shape, weight.dtype());
}

}  // namespace torch_c::vulkan
