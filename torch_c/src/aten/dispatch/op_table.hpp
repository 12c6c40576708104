// The operator table: one row per operator key, holding everything the
// module knows about that key -- the handler that serves it, its complex-pair
// side, its meta kernel and how the meta road lays out its result, the float8 refusal, whether
// the mps and cuda devices refuse it because its kernel reads back to host
// memory, whether autograd marks its results, whether capture refuses it and
// whether it is a view, its derivative rule and its vulkan entry.
//
// Every operator family lives in its own file and declares its rows there:
//
//     std::span<const OpRow> <family>_rows() {
//       static constexpr OpRow kRows[] = {{.key = "aten.x.y", .fn = x_y}, ...};
//       return kRows;
//     }
//
// op_rows.cpp lists those functions, one line per family, and checks on first
// use that the rows name every fixed key (key_lists.hpp) exactly once and no
// other. Every list of keys the module reports is read off the rows.
#pragma once
#include <Python.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "aten/dispatch/key_lists.hpp"
#include "autograd/rules/rule_row.hpp"
#include "python/py.hpp"

namespace torch_c::aten {

// The common handler signature: the operator key (label of messages and
// engine errors), the positional tuple and the keyword dictionary (or
// nullptr) of the call, and the selector the row fixes for the key.
using OpHandler = PyRef (*)(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t sel);

// How the vulkan device serves a key: the call as the door received it.
using VulkanEntry = PyRef (*)(std::string_view op, PyObject* args, PyObject* kwargs);

// The output shape, dtype and stride of a call on meta tensors.
using MetaKernel = PyRef (*)(std::string_view op, PyObject* args, PyObject* kwargs);

// Refuses a call whose float8 operands and arguments upstream cannot run.
struct OperandScan;
using Float8Gate = void (*)(std::string_view op, PyObject* args, PyObject* kwargs, const OperandScan& scan);

// Whether a call belongs on the complex side of a routing arm.
using ComplexTest = bool (*)(std::string_view op, PyObject* args, PyObject* kwargs, const OperandScan& scan);

// Where a meta call's output stride comes from.
enum class MetaStride : uint8_t {
  Unshown,      // the meta kernel's stride is not shown to be upstream's: strided operands are refused
  Kernel,       // the meta kernel gives upstream's stride itself
  Elementwise,  // upstream's elementwise layout rule over the operands
  Preserve,     // upstream's preserve-format rule over the one operand
  ValueShaped,  // the output shape depends on values: no meta kernel, by design
};

// What the GPU devices do with a key whose kernel reads back to host memory.
enum class HostReadback : uint8_t {
  None,     // computes on the device
  Refused,  // refused on mps and cuda, rather than computed on the host under a GPU label
  Allowed,  // reads back, and is allowed anyway
};

// What autograd marks on the results of a call that has grad-requiring operands.
enum class GradMark : uint8_t {
  Marked,    // the results carry the key as their producing operator
  Unmarked,  // the results stay unmarked (fresh values, or leaving the graph)
  Detaches,  // unmarked, and the result, an alias, is detached from the graph
};

// Why a capture region refuses to record the key (in-place keys are refused
// by their form, not by their rows).
enum class CaptureRefusal : uint8_t {
  None,
  ValueShaped,   // the output shape depends on tensor values
  MaskIndexed,   // as ValueShaped when one of the indices (argument 1) is a bool or uint8 mask
  HostValue,     // reads a tensor value onto the host
  Random,        // draws random numbers
  RunningStats,  // writes running statistics in place when it is given them in training
};

// An operand its derivative rule gives no gradient (a loss's class weights,
// running statistics): its place in the schema and its name; -1: none.
struct FixedOperand {
  int8_t pos = -1;
  std::string_view name = {};
};

struct OpRow {
  std::string_view key;
  OpHandler fn = nullptr;
  uint32_t sel = 0;
  // The complex-pair side: taken when `complex_test` holds (when it is null:
  // when argument 0 / "self" holds a complex pair).
  OpHandler complex = nullptr;
  ComplexTest complex_test = nullptr;
  MetaStride meta = MetaStride::Unshown;
  // Upstream's CPU kernel named when float8 operands are refused; empty when
  // the key is not refused outright for float8.
  std::string_view float8 = {};
  HostReadback readback = HostReadback::None;
  // For a refused key: the dtypes whose CPU result agrees with upstream
  // element-wise, named in the refusal.
  std::string_view readback_dtypes = {};
  GradMark grad = GradMark::Marked;
  // Its result takes the dtype its `dtype=` argument names and its derivative
  // holds for every result: a call with grad-requiring operands whose result
  // is of an integer or bool dtype is refused ("Autograd not support dtype").
  bool refuses_undifferentiable_result = false;
  CaptureRefusal capture = CaptureRefusal::None;
  // Its result is not a tensor and depends only on the operands' metadata,
  // so a capture may record it.
  bool metadata_only_result = false;
  // Its in-place write may go into a receiver whose elements overlap: each
  // element is written with a value that does not depend on the others.
  bool overlapping_write = false;
  // Its handler refuses a receiver whose elements overlap, after its own
  // checks of dtype and arguments and before it draws (the random fills, as
  // upstream orders their checks); the dispatcher leaves that check to it.
  bool receiver_overlap_late = false;
  // Its k-th result is made from its k-th tensor operand alone (broadcast_tensors):
  // only the results of operands in the graph join it.
  bool result_per_operand = false;
  // A view operator: its result shares its first operand's storage.
  bool view = false;
  // A view operator that returns several views of one base.
  bool multi_view = false;
  // The derivative rule of the key (autograd/rules.hpp) and what it reads;
  // null: differentiated by its out-of-place form's rule, or not at all.
  autograd::Rule rule = nullptr;
  autograd::Reads reads = autograd::Reads::Results;
  // The rule reads no tensor operand's value (only its own results, or none).
  bool rule_skips_operands = false;
  // Which operands' values the rule reads, when it reads any.
  autograd::OperandReads operand_reads = autograd::OperandReads::All;
  // The rule takes shapes from its results' values, so the tape keeps them.
  bool rule_keeps_results = false;
  // The vulkan device's entry for the key (vulkan/vk_entries.hpp); null: refused on vulkan.
  VulkanEntry vulkan = nullptr;
  // A call on host operands may ask for a vulkan result, which the vulkan
  // device's upload serves.
  bool vulkan_upload = false;
  // Takes its source operand from any device itself (moving it, or reading a
  // zero-dimensional value on the host): the device scan lets its operands
  // differ and leaves its CPU scalars where they are.
  bool any_device_source = false;
  // Named by _complex_ops(): the key computes on complex pairs.
  bool complex_op = false;
  // A float8 refusal that depends on the call's arguments
  // (aten/dispatch/float8_gate.hpp); consulted when `float8` is empty.
  Float8Gate float8_gate = nullptr;
  // The meta kernel of the key (aten/meta/meta.hpp); null: no meta kernel.
  MetaKernel meta_kernel = nullptr;
  // An in-place key without a rule of its own that is differentiated by the
  // rule of its out-of-place form (mul_.Tensor by keys::mul_Tensor), recorded
  // with the receiver's value from before the write as its first operand.
  std::string_view out_of_place = {};
  // The class name of the grad_fn of its results when it is not the
  // operator's name in camel case followed by "Backward0" ("PowBackward1");
  // a view's backward node is named by it in messages (row_grad_fn_name).
  std::string_view grad_fn = {};
  // Operands the rule gives no gradient: upstream refuses a call with one
  // that requires grad while grad mode is on, before the kernel runs.
  std::array<FixedOperand, 2> fixed_operands = {};
  // Under the element-wise layout rule: a Python number in an operand's place
  // counts as a zero-dimensional operand (the arithmetic and comparison
  // overloads taking a Scalar, where's scalar branches).
  bool layout_numbers = false;
  // Under the element-wise layout rule: integral and bool operands are
  // converted to a floating dtype before the result is laid out (true
  // division), so two of one integral dtype both count as their copies.
  bool layout_float_operands = false;
  // The result keeps its one operand's layout by the preserve-format rule
  // (the `*_like` factories with memory_format=torch.preserve_format).
  bool layout_preserve = false;
};

using RowFamily = std::span<const OpRow> (*)();

// Every row, ordered by (key length, key bytes): the order of the match.
std::span<const OpRow* const> op_rows();
// The row of `key`, or null.
const OpRow* op_row(std::string_view key);
// Index of the key in op_rows(), or -1.
int op_key_index(std::string_view key);
// The keys of the rows that satisfy `pred`, in byte order.
std::vector<std::string_view> row_keys_where(bool (*pred)(const OpRow&));
// The class name of the grad_fn of the key's results: the row's `grad_fn`,
// or the operator's name in camel case followed by "Backward0"
// (LogSoftmaxBackward0 for aten.log_softmax.default, Im2ColBackward0 for
// aten.im2col.default), made once per row.
std::string_view row_grad_fn_name(const OpRow& row);
// The grad_fn name a key gets from its operator's name alone (camel case and
// "Backward0"): the name of a row that declares none, and of a key that has no
// row (a tensor's producing key can be set to any text).
std::string camel_case_grad_fn_name(std::string_view key);
// The name of a view's backward node in messages: its grad_fn name without
// "Backward0", or without "Backward" when the number is not 0 ("Squeeze1").
std::string row_view_label(const OpRow& row);
// Gathers the rows of every family and checks them against the fixed key
// lists (once; a broken table is a panic at start-up).
void install_operator_families();

// The last step of the dispatcher on the engine road: hands the call to the
// handler of its key, or refuses it.
PyRef aten_dispatch_inner(std::string_view op, PyObject* args, PyObject* kwargs);
// The same with the key's index in op_rows() already found (-1 when none),
// and the dispatcher's scan of these operands when it has made one.
PyRef aten_dispatch_inner_at(int entry, std::string_view op, PyObject* args, PyObject* kwargs,
                             const OperandScan* scan = nullptr);

}  // namespace torch_c::aten
