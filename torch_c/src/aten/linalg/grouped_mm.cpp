// Several independent matrix products in one call: the batch axis of two
// 3-D operands, or slices of a 2-D operand cut by cumulative offsets.
// float32, float16 and bfloat16; the reduced floats compute in float32 and
// are rounded once.
#include <optional>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/handler_util.hpp"
#include "aten/dispatch/key_lists.hpp"
#include "aten/linalg/matmul_support.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "objects/dtype.hpp"
#include "python/err.hpp"
#include "tensor/reduced.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Result;
using ondrel::Shape;
using ondrel::Tensor;
using tensor::PyTensorBase;

// Serves a single operator handler, which checks both operands and then splits the work into
// blocks, each multiplied in float32. With two 3-D operands there is one batched block and no
// offsets. A 2-D operand against a 3-D one has its rows or columns cut into runs, each multiplied
// by its group's matrix and joined back in order. Two 2-D operands are cut along their shared
// inner axis, and the products are stacked into a new leading axis. The blocks stay in float32
// until the handler converts the joined result.
constexpr std::string_view kOp = keys::_grouped_mm;

// Half-open range of rows or columns with one owner. An empty group marks indices no offset
// covers, whose output is zero.
struct Run {
  std::size_t start, end;
  std::optional<std::size_t> group;
};

// Strides count elements, so the unit is 4 for float32 and 8 for the two-byte floats. One matrix
// axis must step by 1 and the other by at least that axis's extent, in a multiple of the unit. A
// row-major float32 matrix with strides [8, 1] and 8 columns passes; [6, 1] with 6 columns fails,
// as 6 % 4 is 2. The rank must be at least 2.
bool strides_ok(const Tensor& t, DType storage) {
  const std::size_t r = t.rank();
  const auto& s = t.dims();
  const auto& st = t.layout().stride();
  const std::size_t unit = 16 / ondrel::size_in_bytes(storage);
  if (st[r - 2] == 1 && st[r - 1] >= std::max<std::size_t>(1, s[r - 2])) return st[r - 1] % unit == 0;
  if (st[r - 1] == 1 && st[r - 2] >= std::max<std::size_t>(1, s[r - 1])) return st[r - 2] % unit == 0;
  return false;
}

// Takes two matrices or two batches of them. The product is left in the compute type, so no
// rounding to storage happens per block.
Tensor block(const Tensor& a, const Tensor& b, DType compute) {
  Tensor x = take(kOp, reduced::to_dtype(a, compute));
  Tensor y = take(kOp, reduced::to_dtype(b, compute));
  return take(kOp, gemm_with_layout_fallback([](const Tensor& l, const Tensor& r) { return l.matmul(r); }, x, y));
}

// Each offset is the end of its group, and the next group starts there, even if the offsets
// decrease. With extent 6 and offsets 2, 1, 4, group 2 takes index 1 over from group 0, giving
// [0,1) for group 0, [1,4) for group 2 and [4,6) for none.
std::vector<Run> runs(const std::vector<int32_t>& offs, std::size_t extent) {
  std::vector<std::optional<std::size_t>> owner(extent);
  std::size_t f = 0;
  for (std::size_t g = 0; g < offs.size(); ++g) {
    // The sign is tested before the cast: -1 as an unsigned value would be huge and clamp to the
    // extent instead of 0.
    const std::size_t h = offs[g] < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(offs[g]), extent);
    for (std::size_t i = f; i < h; ++i) owner[i] = g;
    f = h;
  }
  std::vector<Run> out;
  for (std::size_t i = 0; i < extent; ++i) {
    // Two empty owners compare equal, so uncovered neighbours merge too. The runs cover the whole
    // extent without gaps, which lets the joined parts have the full size.
    if (!out.empty() && out.back().group == owner[i]) out.back().end = i + 1;
    else out.push_back({i, i + 1, owner[i]});
  }
  return out;
}

Tensor zeros(std::vector<std::size_t> shape, DType compute, const ondrel::Device& device) {
  return take(kOp, Tensor::zeros_impl(Shape(std::move(shape)), compute, device, false));
}

// The sizes d0 and d1 matter only when there are no parts, which happens when the axis being cut
// has extent 0.
Tensor concat(const std::vector<Tensor>& parts, std::size_t d0, std::size_t d1, std::size_t axis, DType compute,
              const ondrel::Device& device) {
  if (parts.size() == 1) return parts[0];
  if (parts.empty()) return zeros({d0, d1}, compute, device);
  return take(kOp, Tensor::cat(parts, axis));
}

// Matrix g of a 3-D tensor; narrow keeps an axis of size 1, which squeeze drops.
Tensor squeezed(const Tensor& t, std::size_t g) { return take(kOp, take(kOp, t.narrow(0, g, 1)).squeeze(0)); }

PyRef grouped_mm_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase pa = tensor_arg(op, args, kwargs, 0, "self");
  PyTensorBase pb = tensor_arg(op, args, kwargs, 1, "mat2");
  std::optional<PyTensorBase> offs = optional_tensor_arg(op, args, kwargs, 2, "offs");
  std::optional<PyTensorBase> bias = optional_tensor_arg(op, args, kwargs, 3, "bias");
  std::optional<Tag> out_dtype = dtype_arg(op, args, kwargs, 4, "out_dtype");
  const Tensor& a = pa.tensor();
  const Tensor& b = pb.tensor();
  if (a.rank() != 2 && a.rank() != 3) runtime("mat_a has to be 2 or 3d");
  if (b.rank() != 2 && b.rank() != 3) runtime("mat_b has to be 2 or 3d");
  auto float_ok = [](Tag t) { return t == tag::kFloat32 || t == tag::kFloat16 || t == tag::kBFloat16; };
  if (!float_ok(tag_of(pa)))
    runtime("Expected mat_a to be Float32, BFloat16 or Float16 matrix, got " + std::string(scalar_type_name(tag_of(pa))));
  if (!float_ok(tag_of(pb)))
    runtime("Expected mat_b to be Float32, BFloat16 or Float16 matrix, got " + std::string(scalar_type_name(tag_of(pb))));
  if (tag_of(pa) != tag_of(pb))
    runtime("expected m1 and m2 to have the same dtype, but got: " + std::string(c10_name(tag_of(pa))) + " != " +
            c10_name(tag_of(pb)));
  if (bias) runtime("Bias not supported yet");
  if (out_dtype && *out_dtype != tag_of(pa)) runtime("Grouped gemm output dtype must match `mat_a` dtype");
  const bool any_2d = a.rank() == 2 || b.rank() == 2;
  // Offsets are required exactly when an operand is 2-D, so the branch without them below can
  // assume two 3-D operands.
  if (offs.has_value() != any_2d)
    runtime("Have to provide offsets if there is a 2d matrix, or no offset if both matrices are 3d");
  const DType storage = dtype::PyDtype::storage(pa.dtype(), op);
  if (!strides_ok(a, storage) || !strides_ok(b, storage)) runtime("strides should be multiple of 16 bytes");
  const DType compute = DType::F32;
  const ondrel::Device& dev = a.device();
  std::optional<Tensor> r;
  if (!offs) {
    if (b.dims()[0] != a.dims()[0]) runtime("batched dimension has to match");
    if (b.dims()[1] != a.dims()[2]) runtime("contraction dimension of mat_a and mat_b must match");
    r = block(a, b, compute);
  } else {
    if (tag_of(*offs) != tag::kInt32) runtime("Offsets have to be int32");
    if (offs->tensor().rank() != 1) runtime("offs has to be 1D");
    Result<std::vector<int32_t>> ov = offs->tensor().to_vec1<int32_t>();
    if (!ov.ok()) err::raise(err::ondrel_err(op, std::move(ov).error()));
    const std::vector<int32_t> o = std::move(ov).value();
    // Two 2-D operands skip this check, since their slices are bounded by the smaller inner extent
    // below.
    if (!(a.rank() == 2 && b.rank() == 2) && a.dims().back() != b.dims()[b.rank() - 2])
      runtime("contraction dimension of mat_a and mat_b must match");
    std::vector<Tensor> parts;
    if (a.rank() == 2 && b.rank() == 3) {
      // One matrix per offset keeps every group index from runs within the batch axis.
      if (b.dims()[0] != o.size()) runtime("matrix batch sizes have to match");
      const std::size_t m = a.dims()[0], n = b.dims()[2];
      // With 5 rows and offsets 2, 4, rows 0-1 meet matrix 0, rows 2-3 meet matrix 1, and row 4
      // becomes zeros.
      for (const Run& run : runs(o, m)) {
        const std::size_t len = run.end - run.start;
        parts.push_back(run.group ? block(take(kOp, a.narrow(0, run.start, len)), squeezed(b, *run.group), compute)
                                  : zeros({len, n}, compute, dev));
      }
      r = concat(parts, m, n, 0, compute, dev);
    } else if (a.rank() == 3 && b.rank() == 2) {
      if (a.dims()[0] != o.size()) runtime("matrix batch sizes have to match");
      const std::size_t m = a.dims()[1], n = b.dims()[1];
      // Here the columns of the second operand are cut, so the parts join along axis 1.
      for (const Run& run : runs(o, n)) {
        const std::size_t len = run.end - run.start;
        parts.push_back(run.group ? block(squeezed(a, *run.group), take(kOp, b.narrow(1, run.start, len)), compute)
                                  : zeros({m, len}, compute, dev));
      }
      r = concat(parts, m, n, 1, compute, dev);
    } else {
      const std::size_t m = a.dims()[0], n = b.dims()[1];
      const std::size_t kmax = std::min(a.dims()[1], b.dims()[0]);
      std::size_t s = 0;
      for (int32_t off : o) {
        // Clamping to kmax keeps both narrows in bounds. With kmax 4, offsets 2, 2, 5 give the
        // slices [0,2), an empty one and [2,4); the empty slice still adds a zero matrix, so the
        // result has one matrix per offset.
        const std::size_t e = off < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(off), kmax);
        parts.push_back(s < e ? block(take(kOp, a.narrow(1, s, e - s)), take(kOp, b.narrow(0, s, e - s)), compute)
                              : zeros({m, n}, compute, dev));
        s = e;
      }
      r = parts.empty() ? zeros({0, m, n}, compute, dev) : take(kOp, Tensor::stack(parts, 0));
    }
  }
  return finish(take(op, reduced::to_dtype(*r, storage)), tag_of(pa));
}

}  // namespace

std::span<const OpRow> grouped_mm_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten._grouped_mm.default", .fn = grouped_mm_default, .readback = HostReadback::Refused},
  };
  return kRows;
}

}  // namespace torch_c::aten
