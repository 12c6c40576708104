// Padding: constant padding (real tensors and complex pairs) and reflection
// and replication padding of one to three trailing dimensions.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "aten/shape/memory_format.hpp"
#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "aten/shape/transpose_copy.hpp"
#include "aten/shape/view_support.hpp"
#include "python/err.hpp"
#include "tensor/strides.hpp"
#include "tensor/tensor_util.hpp"
#include "autograd/rules/rules.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {

// Maps a position in the padded output to the input index it copies; s may lie outside the input.
// The size n must be at least 1, and reflecting any position other than 0 needs at least 2. pad_nd
// meets this by refusing empty dimensions and reflection pads of n or more.
std::size_t pad_source(int64_t s, std::size_t n, bool reflect) {
  const int64_t last = static_cast<int64_t>(n) - 1;
  if (!reflect) return static_cast<std::size_t>(std::clamp<int64_t>(s, 0, last));
  // Mirrors about the first and last elements without repeating them. With n = 4, position -2
  // becomes 2, and position 5 becomes 2 * 3 - 5 = 1. The loop repeats because a position far
  // outside can land beyond the other end after one mirroring.
  while (s < 0 || s > last) {
    int64_t a = s < 0 ? -s : s;
    s = a <= last ? a : 2 * last - a;
  }
  return static_cast<std::size_t>(s);
}

namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

// Output position j less the leading pad l, saturated to int64: a crop by
// the most negative pad must not wrap (the position is clamped after).
int64_t source_position(std::size_t j, int64_t l) {
  // The subtraction is done in 128 bits because j - l can leave int64: j = 0 with l = -2**63 gives
  // 2**63, which is held at INT64_MAX.
  const __int128 s = static_cast<__int128>(j) - l;
  return s > INT64_MAX ? INT64_MAX : s < INT64_MIN ? INT64_MIN : static_cast<int64_t>(s);
}

// Checks shared by both constant paddings: even length, at most two per dim.
void check_constant_pad(const std::vector<int64_t>& pad, std::size_t rank) {
  // The length test comes first and does not look at the rank, which lets callers use it before
  // they have one.
  if (pad.size() % 2 != 0)
    raise(PyExc_RuntimeError, "Length of pad must be even but instead it equals " + std::to_string(pad.size()));
  if (pad.size() > 2 * rank)
    raise(PyExc_RuntimeError,
          "Length of pad should be no more than twice the number of dimensions of the input. Pad length is " +
              std::to_string(pad.size()) + "while the input has " + std::to_string(rank) + "dimensions.");
}

// Crops and pads `x` pair by pair from the last dimension; `block` makes a
// fill block of given sizes.
template <class Block>
Tensor constant_pad(std::string_view op, Tensor x, const std::vector<int64_t>& pad, Block&& block) {
  // Works out the grown sizes before any allocation so that an impossible result is refused early.
  // Crops are ignored here, because each dimension is grown in full before the next one is
  // cropped. A sum beyond 64 bits is held at the maximum instead of wrapping to a small size.
  std::vector<uint64_t> padded(x.dims().begin(), x.dims().end());
  // Pads come in (before, after) pairs starting from the last dimension, so pair c belongs to
  // dimension rank - 1 - c. The index stays in range because check_constant_pad limits the number
  // of pairs to the rank.
  for (std::size_t c = 0; c * 2 < pad.size(); ++c) {
    uint64_t& s = padded[x.rank() - 1 - c];
    unsigned __int128 grown = static_cast<unsigned __int128>(s) +
                              static_cast<uint64_t>(std::max<int64_t>(pad[2 * c], 0)) +
                              static_cast<uint64_t>(std::max<int64_t>(pad[2 * c + 1], 0));
    s = grown > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(grown);
  }
  check_result_size(op, padded);
  // Decides the layout rule for the whole call: one positive entry is enough to make the result a
  // pad, even if other dimensions are only cropped.
  const bool grows = std::any_of(pad.begin(), pad.end(), [](int64_t p) { return p > 0; });
  if (grows) x = contiguous_of(op, x);
  for (std::size_t c = 0; c * 2 < pad.size(); ++c) {
    const std::size_t d = x.rank() - 1 - c;
    const int64_t before = pad[2 * c], after = pad[2 * c + 1];
    // The crops, as magnitudes: a pad may be the most negative int64.
    const uint64_t cb = before < 0 ? magnitude(before) : 0, ca = after < 0 ? magnitude(after) : 0;
    // Crops come before growth, so one pair can do both: size 5 with (-2, 3) is narrowed to the
    // last 3 elements and then grown to 6.
    if (cb > 0 || ca > 0) {
      const uint64_t n = x.dims()[d];
      // Written as ca > n - cb because cb + ca could overflow. The first half of the test
      // guarantees that n - cb does not go below 0.
      if (cb > n || ca > n - cb) raise(PyExc_RuntimeError, "narrow(): length must be non-negative.");
      x = ew::ok(op, x.narrow(d, static_cast<std::size_t>(cb), static_cast<std::size_t>(n - cb - ca)));
    }
    // A dimension that is only cropped or left alone needs no fill block and stays a view of what
    // came before.
    if (before <= 0 && after <= 0) continue;
    // The result of this dimension is filled whole and x written into it,
    // so only the result is allocated.
    const std::size_t lead = before > 0 ? static_cast<std::size_t>(before) : 0;
    std::vector<std::size_t> dims(x.dims());
    dims[d] += lead + (after > 0 ? static_cast<std::size_t>(after) : 0);
    // The block is made contiguous before the write so that it has elements of its own to write
    // into. x then goes in at offset lead along d: size 3 with pads (1, 2) fills 6 places and
    // overwrites places 1 to 3.
    Tensor out = ew::ok(op, block(dims).contiguous());
    ew::ok(op, out.slice_set(ew::ok(op, x.contiguous()), d, lead));
    x = out;
  }
  // A crop alone is upstream's copy of the cropped view (its strides kept
  // where it is dense); a pad is a fresh row-major tensor, whose strides and
  // offset are not those of a crop taken on the way.
  if (!grows) return format_copy(op, x, MemoryFormat::Preserve);
  // A crop in a later round leaves an offset. With pads (1, 1, -1, 0) on a matrix, the last
  // dimension grows first and the first row is then cut off, so the view starts one row into the
  // storage.
  if (x.layout().start_offset() != 0) x = ew::ok(op, x.compact_copy());
  const std::vector<std::size_t>& sizes = x.dims();
  return with_strides(op, std::move(x), strides::contiguous(strides::Dims(sizes.begin(), sizes.end())));
}

PyRef constant_pad_nd(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::vector<int64_t> pad = int_list_arg(op, args, kwargs, 1, "pad");
  ScalarArg value = scalar_arg(op, args, kwargs, 2, "value");
  // With an odd length the call raises at its first test, so the rank of 0 passed here is not
  // used. The full check follows once the tensor is at hand.
  if (pad.size() % 2 != 0) check_constant_pad(pad, 0);
  const Tensor& x = self.tensor();
  check_constant_pad(pad, x.rank());
  Tag tag = tag_of(self);
  PyRef given = optional(args, kwargs, 2, "value");
  // The converted value is not used; the call is made for its check of the fill value against the
  // tensor's dtype. Bool tensors skip it because their fill is reduced to 0 or 1 below.
  if (given && given.get() != Py_None && !tensor::is_tensor(given.get()) && tag != tag::kBool)
    checked_convert(given.get(), std::holds_alternative<int64_t>(value) && !PyFloat_Check(given.get()), tag, false);
  ondrel::DType storage = storage_type(op, tag);
  auto block = [&](const std::vector<std::size_t>& dims) {
    if (tag == tag::kBool) {
      // Any non-zero number counts as true, so 0.5 fills with 1. A value that is neither a double
      // nor an integer fills with 0.
      bool on = std::holds_alternative<double>(value) ? std::get<double>(value) != 0.0
                : std::holds_alternative<int64_t>(value) && std::get<int64_t>(value) != 0;
      return ew::ok(op, host_full(int64_t{on ? 1 : 0}, storage, dims, x.device()));
    }
    if (std::holds_alternative<double>(value))
      return ew::ok(op, host_full(std::get<double>(value), storage, dims, x.device()));
    // An absent value falls through to an integer fill of 0.
    int64_t v = std::holds_alternative<int64_t>(value) ? std::get<int64_t>(value) : 0;
    return ew::ok(op, host_full(v, storage, dims, x.device()));
  };
  // A channels-last input keeps its layout, as upstream's does.
  return finish(keep_memory_format(op, unshared(op, constant_pad(op, x, pad, block), x), x), tag);
}

PyRef complex_constant_pad_nd(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::vector<int64_t> pad = int_list_arg(op, args, kwargs, 1, "pad");
  double value = 0.0;
  PyRef given = optional(args, kwargs, 2, "value");
  if (given && given.get() != Py_None) {
    value = PyFloat_AsDouble(given.get());
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid fill, so the pending
    // error decides. It is cleared before PyObject_Str runs, since that may call Python code.
    if (value == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      PyRef text = PyRef::checked(PyObject_Str(given.get()));
      const char* s = PyUnicode_AsUTF8AndSize(text.get(), nullptr);
      err::raise(err::not_implemented(std::string(op) + ": a non-real pad value is not implemented in torch._C shim (got " +
                                      (s ? s : "?") + ")"));
    }
  }
  auto [re, im] = self.complex_parts(op);
  if (pad.size() % 2 != 0) check_constant_pad(pad, 0);
  check_constant_pad(pad, re.rank());
  // Each part is padded separately with the same pad list, so the two results keep equal shapes.
  // The fill block starts as zeros and is brought to the fill value by the affine step.
  auto padded = [&](const Tensor& part, double fill) {
    return constant_pad(op, part, pad, [&](const std::vector<std::size_t>& dims) {
      Tensor z = ew::ok(op, Tensor::zeros_impl(ondrel::Shape(dims), part.dtype(), part.device(), false));
      return ew::ok(op, z.affine(0.0, fill));
    });
  };
  // The fill value is real, so it goes into the real part only and the imaginary part is padded
  // with 0.
  Tensor pre = unshared(op, padded(re, value), re), pim = unshared(op, padded(im, 0.0), im);
  return tensor::create(PyTensorBase::complex(std::move(pre), std::move(pim)));
}

enum PadMode : uint32_t { kReflect = 0, kReplicate = 1 };

// A reflection or replication pad may crop its padded dimensions down to
// nothing one at a time, but not all of them at once.
void check_padded_not_empty(const std::vector<std::size_t>& in, const std::vector<int64_t>& out, std::size_t k,
                            bool reflect) {
  // Looks at the last k dimensions only and returns as soon as one of them keeps a size of at
  // least 1. Everything after that loop builds the error message.
  const std::size_t r = in.size();
  for (std::size_t i = r - k; i < r; ++i)
    if (out[i] >= 1) return;
  static constexpr const char* kNames[] = {"D", "H", "W"};
  std::string given = "input (", got = "Calculated output";
  for (std::size_t i = r - k; i < r; ++i) {
    // Names are matched from the end, so the last dimension is W for any k; with k = 2 the names
    // are H and W. For k = 3 and sizes 2, 3, 4 the text starts "input (D: 2 H: 3, W: 4".
    const char* name = kNames[3 - (r - i)];
    // The separators differ by rank and mode exactly as upstream's messages do.
    const bool last = i + 1 == r;
    given += std::string(name) + ": " + std::to_string(in[i]) + (last ? "" : k == 3 && i == r - 3 ? " " : ", ");
    got += " " + std::string(name) + ": " + std::to_string(out[i]);
  }
  if (k == 2 && !reflect) given += " ";
  raise(PyExc_RuntimeError, given + ") is too small. " + got);
}

// What a reflection or replication pad row's selector stands for.
struct PadKind {
  // The number of trailing dimensions padded; the padding list must hold twice as many entries.
  std::size_t k;
  PadMode mode;
  const char* kernel;
};

// Indexed directly by the sel value of the rows in padding_rows, so the order here and the numbers
// there must change together.
constexpr PadKind kPadKinds[] = {
    {1, kReflect, "reflection_pad1d"},   {2, kReflect, "reflection_pad2d"},   {3, kReflect, "reflection_pad3d"},
    {1, kReplicate, "replication_pad1d"}, {2, kReplicate, "replication_pad2d"}, {3, kReplicate, "replication_pad3d"},
};

PyRef pad_nd(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel) {
  const PadKind& key = kPadKinds[sel];
  const std::size_t k = key.k;
  const bool reflect = key.mode == kReflect;
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::vector<int64_t> padding = int_list_arg(op, args, kwargs, 1, "padding");
  if (padding.size() != 2 * k) {
    std::string m = "padding size is expected to be " + std::to_string(2 * k);
    if (reflect) m += ", but got: " + std::to_string(padding.size());
    raise(PyExc_RuntimeError, m);
  }
  const Tensor& x = self.tensor();
  const std::vector<std::size_t>& dims = x.dims();
  bool shape_ok = x.rank() == k + 1 || x.rank() == k + 2;
  // With a batch dimension the check starts at index 1, so a batch of size 0 is allowed. Without
  // one, the leading dimension must be non-zero too.
  for (std::size_t i = x.rank() == k + 2 ? 1 : 0; shape_ok && i < x.rank(); ++i) shape_ok = dims[i] != 0;
  if (!shape_ok)
    raise(PyExc_RuntimeError, "Expected " + std::to_string(k + 1) + "D or " + std::to_string(k + 2) +
                                  "D (batch mode) tensor with possibly 0 batch size and other non-zero dimensions "
                                  "for input, but got: " + tensor::dims_text(dims));
  if (tag_of(self) == tag::kBool)
    err::raise(err::not_implemented("\"" + std::string(key.kernel) + "\" not implemented for 'Bool'"));
  std::vector<int64_t> out(dims.begin(), dims.end());
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t d = x.rank() - 1 - i;
    const int64_t l = padding[2 * i], r = padding[2 * i + 1], n = static_cast<int64_t>(dims[d]);
    // Reflection does not repeat the edge element, so a side has at most n - 1 elements to draw
    // on. Size 3 with a left pad of 2 reads 2, 1, 0, 1, 2. Replication has no such limit.
    if (reflect && (l >= n || r >= n))
      raise(PyExc_RuntimeError, "Argument #" + std::to_string(4 + 2 * i) +
                                    ": Padding size should be less than the corresponding input dimension, but got: "
                                    "padding (" + std::to_string(l) + ", " + std::to_string(r) + ") at dimension " +
                                    std::to_string(d) + " of input " + tensor::dims_text(dims));
    // Added in 128 bits because either pad may be near the int64 limits. Too large a size is
    // refused here, while one that is too small is held at INT64_MIN and left to the checks below.
    const __int128 wide = static_cast<__int128>(n) + l + r;
    if (wide > INT64_MAX)
      raise(PyExc_RuntimeError, std::string(op) + ": the padded size of dimension " + std::to_string(d) +
                                    " is too large to allocate");
    out[d] = wide < INT64_MIN ? INT64_MIN : static_cast<int64_t>(wide);
  }
  // Runs before the negative size check, so a result whose padded dimensions all vanish gets the
  // "too small" message. A single negative size beside a positive one passes here and is refused
  // by the next loop.
  check_padded_not_empty(dims, out, k, reflect);
  for (int64_t s : out)
    if (s < 0) {
      if (reflect && k == 2) raise(PyExc_RuntimeError, "numel: integer multiplication overflow");
      raise(PyExc_RuntimeError,
            "Trying to create tensor with negative dimension " + std::to_string(s) + ": " + python_list(out));
    }
  // The cast to unsigned is sound only because negative sizes have been refused above.
  check_result_size(op, std::vector<uint64_t>(out.begin(), out.end()));
  Tensor cur = contiguous_of(op, x);
  // One dimension is padded per round, each starting from the previous round's result. Corners
  // therefore come out as padding of padding, with no separate handling.
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t d = x.rank() - 1 - i;
    const int64_t l = padding[2 * i], r = padding[2 * i + 1];
    if (l == 0 && r == 0) continue;
    const std::size_t m = static_cast<std::size_t>(out[d]);
    const std::size_t n = dims[d];
    ondrel::HostVec<int64_t> ids(m);
    // Example with n = 4, l = 2 and r = 1: the positions run from -2 to 4. Reflection reads 2, 1,
    // 0, 1, 2, 3, 2, and replication reads 0, 0, 0, 1, 2, 3, 3. A negative l starts further in,
    // which is a crop.
    for (std::size_t j = 0; j < m; ++j)
      ids[j] = static_cast<int64_t>(pad_source(source_position(j, l), n, reflect));
    Tensor index = ew::ok(op, Tensor::from_vec_impl(std::move(ids), ondrel::Shape({m}), cur.device(), false));
    cur = ew::ok(op, ew::ok(op, cur.index_select(index, d)).contiguous());
  }
  // A channels-last input keeps its layout, as upstream's does.
  return finish(keep_memory_format(op, unshared(op, std::move(cur), x), x), tag_of(self));
}

}  // namespace

// The array is static, so the returned span outlives the call. The six reflection and replication
// rows share pad_nd and differ only in key and sel, while the constant pad has a second function
// for complex tensors.
std::span<const OpRow> padding_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.constant_pad_nd.default", .fn = constant_pad_nd,
        .complex = complex_constant_pad_nd, .meta = MetaStride::Kernel, .rule = autograd::pad_rule, .reads = autograd::Reads::Operands, .rule_skips_operands = true, .complex_op = true, .meta_kernel = meta::kernel::pad},
      {.key = "aten.reflection_pad1d.default", .fn = pad_nd, .sel = 0},
      {.key = "aten.reflection_pad2d.default", .fn = pad_nd, .sel = 1},
      {.key = "aten.reflection_pad3d.default", .fn = pad_nd, .sel = 2},
      {.key = "aten.replication_pad1d.default", .fn = pad_nd, .sel = 3},
      {.key = "aten.replication_pad2d.default", .fn = pad_nd, .sel = 4},
      {.key = "aten.replication_pad3d.default", .fn = pad_nd, .sel = 5},
  };
  return kRows;
}

}  // namespace torch_c::aten
