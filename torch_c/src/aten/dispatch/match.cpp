// The operator match: one exact lookup of the operator key among the keys
// this module recognises, then the handler that serves it.
//
// To add an operator family: write its file with
//     void register_<family>_ops(OpTable& table)
// and add one line for it to kFamilies below.
#include <algorithm>
#include <array>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/key_lists.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/scans.hpp"
#include "python/err.hpp"
#include "ondrel/panic.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {

// ---- operator families ----
void register_arith_ops(OpTable& table);
void register_compare_ops(OpTable& table);
void register_factory_ops(OpTable& table);
void register_fill_ops(OpTable& table);
void register_multinomial_ops(OpTable& table);
void register_random_ops(OpTable& table);
void register_range_ops(OpTable& table);
void register_window_ops(OpTable& table);
void register_lift_ops(OpTable& table);
void register_copy_ops(OpTable& table);
void register_dim_view_ops(OpTable& table);
void register_alias_ops(OpTable& table);
void register_reshape_ops(OpTable& table);
void register_join_ops(OpTable& table);
void register_reorder_ops(OpTable& table);
void register_padding_ops(OpTable& table);
void register_advanced_index_ops(OpTable& table);
void register_index_select_ops(OpTable& table);
void register_gather_scatter_ops(OpTable& table);
void register_masked_ops(OpTable& table);
void register_nonzero_ops(OpTable& table);
void register_sorting_ops(OpTable& table);
void register_searching_ops(OpTable& table);
void register_unary_float_ops(OpTable& table);
void register_rounding_ops(OpTable& table);
void register_activation_ops(OpTable& table);
void register_division_mode_ops(OpTable& table);
void register_power_ops(OpTable& table);
void register_where_ops(OpTable& table);
void register_clamp_ops(OpTable& table);
void register_bitwise_ops(OpTable& table);
void register_extremum_ops(OpTable& table);
void register_special_ops(OpTable& table);
void register_diff_ops(OpTable& table);
void register_reduction_ops(OpTable& table);
void register_matmul_ops(OpTable& table);
void register_attention_ops(OpTable& table);
void register_grouped_mm_ops(OpTable& table);
void register_linalg_ops(OpTable& table);
void register_complex_ops(OpTable& table);
void register_fft_ops(OpTable& table);
void register_stft_ops(OpTable& table);
void register_convolution_ops(OpTable& table);
void register_pooling_ops(OpTable& table);
void register_embedding_ops(OpTable& table);
void register_upsample_ops(OpTable& table);
void register_unfold_ops(OpTable& table);
void register_lstm_ops(OpTable& table);
void register_inline_arm_ops(OpTable& table);
void register_dropout_ops(OpTable& table);

constexpr FamilyRegistration kFamilies[] = {
    register_arith_ops,
    register_compare_ops,
    register_factory_ops,
    register_fill_ops,
    register_multinomial_ops,
    register_random_ops,
    register_range_ops,
    register_window_ops,
    register_lift_ops,
    register_copy_ops,
    register_dim_view_ops,
    register_alias_ops,
    register_reshape_ops,
    register_join_ops,
    register_reorder_ops,
    register_padding_ops,
    register_advanced_index_ops,
    register_index_select_ops,
    register_gather_scatter_ops,
    register_masked_ops,
    register_nonzero_ops,
    register_sorting_ops,
    register_searching_ops,
    register_unary_float_ops,
    register_rounding_ops,
    register_activation_ops,
    register_division_mode_ops,
    register_power_ops,
    register_where_ops,
    register_clamp_ops,
    register_bitwise_ops,
    register_extremum_ops,
    register_special_ops,
    register_diff_ops,
    register_reduction_ops,
    register_matmul_ops,
    register_attention_ops,
    register_grouped_mm_ops,
    register_linalg_ops,
    register_complex_ops,
    register_fft_ops,
    register_stft_ops,
    register_convolution_ops,
    register_pooling_ops,
    register_embedding_ops,
    register_upsample_ops,
    register_unfold_ops,
    register_lstm_ops,
    register_inline_arm_ops,
    register_dropout_ops,
};

namespace {

// How a key's arm chooses between its real and its complex handler.
enum class Arm : uint8_t {
  Direct,          // the one handler
  ComplexSelf,     // complex side when argument 0 / "self" is a complex pair
  ComplexOperand,  // complex side when `self` or `other` is a complex pair
  RefusedByName,
};

struct Entry {
  OpHandler fn = nullptr;
  uint32_t sel = 0;
  OpHandler complex_fn = nullptr;
  ComplexTest complex_test = nullptr;
  Arm arm = Arm::Direct;
};

std::array<Entry, kOpKeyCount> g_entries;

// Start of each length's run in the key list (sorted by length, then bytes).
struct Buckets {
  std::array<uint16_t, kMaxKeyLength + 2> start{};
  Buckets() {
    auto keys = op_keys();
    if (keys.size() != kOpKeyCount) ondrel::panic("torch._C shim: operator key table has the wrong size");
    size_t i = 0;
    for (size_t len = 0; len <= kMaxKeyLength + 1; ++len) {
      while (i < keys.size() && keys[i].size() < len) ++i;
      start[len] = static_cast<uint16_t>(i);
    }
    for (size_t k = 1; k < keys.size(); ++k) {
      bool ordered = keys[k - 1].size() < keys[k].size() ||
                     (keys[k - 1].size() == keys[k].size() && keys[k - 1] < keys[k]);
      if (!ordered) ondrel::panic("torch._C shim: operator key table out of order");
    }
  }
};

const Buckets& buckets() {
  static const Buckets b;
  return b;
}

// Index of the key in op_keys(), or -1.
int find_key(std::string_view key) {
  if (key.size() < kMinKeyLength || key.size() > kMaxKeyLength) return -1;
  const Buckets& b = buckets();
  auto keys = op_keys();
  auto first = keys.begin() + b.start[key.size()], last = keys.begin() + b.start[key.size() + 1];
  auto it = std::lower_bound(first, last, key);
  return it != last && *it == key ? static_cast<int>(it - keys.begin()) : -1;
}

int index_of(std::string_view key) {
  int i = find_key(key);
  if (i < 0) ondrel::panic("torch._C shim: operator table entry for an unknown key: " + std::string(key));
  return i;
}

[[noreturn]] void unknown(std::string_view op) {
  err::raise(err::not_implemented("aten op not implemented in torch._C shim: " + std::string(op)));
}

// Either `self` or `other` holds the complex pair.
bool either_operand_complex(std::string_view op, PyObject* args, PyObject* kwargs) {
  tensor::ReprKind a = tensor_arg_kind(op, args, kwargs, 0, "self");
  tensor::ReprKind b = tensor_arg_kind(op, args, kwargs, 1, "other");
  return a == tensor::ReprKind::Complex || b == tensor::ReprKind::Complex;
}

void set_arms() {
  static constexpr std::string_view kComplexSelf[] = {
      "aten.mul.Scalar",          "aten.abs.default",          "aten.unsqueeze.default",
      "aten.copy_.default",       "aten.clone.default",        "aten.alias.default",
      "aten.detach.default",      "aten.lift_fresh.default",   "aten.lift_fresh_copy.default",
      "aten.contiguous.default",  "aten.view.default",         "aten._unsafe_view.default",
      "aten.slice.Tensor",        "aten.constant_pad_nd.default", "aten._to_copy.default",
  };
  for (std::string_view k : kComplexSelf) g_entries[index_of(k)].arm = Arm::ComplexSelf;
  g_entries[index_of("aten.mul.Tensor")].arm = Arm::ComplexOperand;
  g_entries[index_of("aten.lstm.data")].arm = Arm::RefusedByName;
}

bool g_installed = false;

}  // namespace

void OpTable::add(std::string_view key, OpHandler fn, uint32_t sel) {
  Entry& e = g_entries[index_of(key)];
  if (e.fn) ondrel::panic("torch._C shim: operator key served twice: " + std::string(key));
  e.fn = fn;
  e.sel = sel;
}

void OpTable::add_complex(std::string_view key, OpHandler fn, ComplexTest test) {
  Entry& e = g_entries[index_of(key)];
  if (e.arm != Arm::ComplexSelf && e.arm != Arm::ComplexOperand)
    ondrel::panic("torch._C shim: no complex arm for operator key: " + std::string(key));
  if (e.complex_fn) ondrel::panic("torch._C shim: complex side served twice: " + std::string(key));
  e.complex_fn = fn;
  e.complex_test = test;
}

// Fills the table from every family once.
void install_operator_families() {
  if (g_installed) return;
  g_installed = true;
  set_arms();
  OpTable table;
  for (FamilyRegistration reg : kFamilies)
    if (reg) reg(table);
}

bool key_served(std::string_view key) {
  int i = find_key(key);
  return i >= 0 && g_entries[static_cast<size_t>(i)].fn != nullptr;
}

int op_key_index(std::string_view key) { return find_key(key); }

PyRef aten_dispatch_inner(std::string_view op, PyObject* args, PyObject* kwargs) {
  return aten_dispatch_inner_at(find_key(op), op, args, kwargs);
}

PyRef aten_dispatch_inner_at(int i, std::string_view op, PyObject* args, PyObject* kwargs) {
  if (i < 0) unknown(op);
  const Entry& e = g_entries[static_cast<size_t>(i)];
  if (!e.fn && !e.complex_fn && e.arm != Arm::RefusedByName) unknown(op);
  switch (e.arm) {
    case Arm::Direct: break;
    case Arm::RefusedByName:
      err::raise(err::not_implemented(
          "aten.lstm.data: the packed-sequence LSTM overload is not implemented in torch._C shim -- it iterates a "
          "ragged batch described by `batch_sizes` rather than a rectangular (seq, batch, feature) tensor. "
          "`aten.lstm.input` is implemented."));
    case Arm::ComplexSelf:
    case Arm::ComplexOperand: {
      bool complex = e.complex_test       ? e.complex_test(args, kwargs)
                     : e.arm == Arm::ComplexSelf ? first_arg_is_complex(args, kwargs)
                                                 : either_operand_complex(op, args, kwargs);
      if (complex) {
        if (!e.complex_fn) unknown(op);
        return e.complex_fn(op, args, kwargs, 0);
      }
      break;
    }
  }
  if (!e.fn) unknown(op);
  return e.fn(op, args, kwargs, e.sel);
}

}  // namespace torch_c::aten
