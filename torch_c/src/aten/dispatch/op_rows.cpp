// The operator rows of every family, gathered once into one table ordered by
// (key length, key bytes), and checked against the fixed key lists.
//
// To add an operator family: give its file a `<family>_rows()` function
// (op_table.hpp) and add one line for it to kFamilies below. The list names
// every family function, so a static link keeps them all.
#include <algorithm>
#include <atomic>
#include <array>
#include <string>
#include <unordered_set>

#include "aten/dispatch/key_lists.hpp"
#include "aten/dispatch/op_table.hpp"
#include "ondrel/panic.hpp"

namespace torch_c::aten {

std::span<const OpRow> arith_rows();
std::span<const OpRow> compare_rows();
std::span<const OpRow> factory_rows();
std::span<const OpRow> fill_rows();
std::span<const OpRow> multinomial_rows();
std::span<const OpRow> random_rows();
std::span<const OpRow> range_rows();
std::span<const OpRow> window_rows();
std::span<const OpRow> lift_rows();
std::span<const OpRow> copy_rows();
std::span<const OpRow> dim_view_rows();
std::span<const OpRow> alias_rows();
std::span<const OpRow> reshape_rows();
std::span<const OpRow> join_rows();
std::span<const OpRow> reorder_rows();
std::span<const OpRow> padding_rows();
std::span<const OpRow> advanced_index_rows();
std::span<const OpRow> index_select_rows();
std::span<const OpRow> gather_scatter_rows();
std::span<const OpRow> masked_rows();
std::span<const OpRow> nonzero_rows();
std::span<const OpRow> sorting_rows();
std::span<const OpRow> searching_rows();
std::span<const OpRow> unary_float_rows();
std::span<const OpRow> rounding_rows();
std::span<const OpRow> activation_rows();
std::span<const OpRow> division_mode_rows();
std::span<const OpRow> power_rows();
std::span<const OpRow> where_rows();
std::span<const OpRow> clamp_rows();
std::span<const OpRow> bitwise_rows();
std::span<const OpRow> extremum_rows();
std::span<const OpRow> special_rows();
std::span<const OpRow> diff_rows();
std::span<const OpRow> matmul_rows();
std::span<const OpRow> attention_rows();
std::span<const OpRow> grouped_mm_rows();
std::span<const OpRow> linalg_rows();
std::span<const OpRow> complex_rows();
std::span<const OpRow> fft_rows();
std::span<const OpRow> stft_rows();
std::span<const OpRow> convolution_rows();
std::span<const OpRow> pooling_rows();
std::span<const OpRow> embedding_rows();
std::span<const OpRow> upsample_rows();
std::span<const OpRow> unfold_rows();
std::span<const OpRow> lstm_rows();
std::span<const OpRow> inline_arm_rows();
std::span<const OpRow> dropout_rows();
namespace red {
std::span<const OpRow> sum_rows();
std::span<const OpRow> extrema_rows();
std::span<const OpRow> logical_rows();
std::span<const OpRow> cumulative_rows();
std::span<const OpRow> logsumexp_rows();
std::span<const OpRow> variance_rows();
std::span<const OpRow> softmax_rows();
std::span<const OpRow> layer_norm_rows();
std::span<const OpRow> group_norm_rows();
std::span<const OpRow> rms_norm_rows();
std::span<const OpRow> batch_norm_rows();
std::span<const OpRow> nll_loss_rows();
std::span<const OpRow> vector_norm_rows();
std::span<const OpRow> histc_rows();
}  // namespace red

namespace {

constexpr RowFamily kFamilies[] = {
    arith_rows,
    compare_rows,
    factory_rows,
    fill_rows,
    multinomial_rows,
    random_rows,
    range_rows,
    window_rows,
    lift_rows,
    copy_rows,
    dim_view_rows,
    alias_rows,
    reshape_rows,
    join_rows,
    reorder_rows,
    padding_rows,
    advanced_index_rows,
    index_select_rows,
    gather_scatter_rows,
    masked_rows,
    nonzero_rows,
    sorting_rows,
    searching_rows,
    unary_float_rows,
    rounding_rows,
    activation_rows,
    division_mode_rows,
    power_rows,
    where_rows,
    clamp_rows,
    bitwise_rows,
    extremum_rows,
    special_rows,
    diff_rows,
    red::sum_rows,
    red::extrema_rows,
    red::logical_rows,
    red::cumulative_rows,
    red::logsumexp_rows,
    red::variance_rows,
    red::softmax_rows,
    red::layer_norm_rows,
    red::group_norm_rows,
    red::rms_norm_rows,
    red::batch_norm_rows,
    red::nll_loss_rows,
    red::vector_norm_rows,
    red::histc_rows,
    matmul_rows,
    attention_rows,
    grouped_mm_rows,
    linalg_rows,
    complex_rows,
    fft_rows,
    stft_rows,
    convolution_rows,
    pooling_rows,
    embedding_rows,
    upsample_rows,
    unfold_rows,
    lstm_rows,
    inline_arm_rows,
    dropout_rows,
};

// Whether `name` is a grad_fn class name: a camel-case word, "Backward" and
// the number of the overload's formula (or upstream's one "CopyBackwards"), or
// "NotImplemented".
bool is_grad_fn_name(std::string_view name) {
  // Upstream's node of an operator that has no derivative at all.
  if (name == "NotImplemented") return true;
  const size_t at = name.rfind("Backward");
  if (at == 0 || at == std::string_view::npos || name[0] < 'A' || name[0] > 'Z') return false;
  const std::string_view number = name.substr(at + 8);
  return number == "s" || (!number.empty() && std::all_of(number.begin(), number.end(),
                                                         [](char c) { return c >= '0' && c <= '9'; }));
}

struct Table {
  std::vector<const OpRow*> rows;
  // Start of each key length's run in `rows`.
  std::array<uint16_t, kMaxKeyLength + 2> start{};
  // The grad_fn name of each row, in the order of `rows`.
  std::vector<std::string> grad_fn_names;

  Table() {
    for (RowFamily family : kFamilies)
      for (const OpRow& r : family()) rows.push_back(&r);
    // A factory's result is a fresh value: it never joins the graph, also
    // when it takes its dtype, device or shape from a tensor that does.
    for (const OpRow& r : factory_rows())
      if (r.grad != GradMark::Unmarked)
        ondrel::panic("torch._C shim: factory row whose results join the graph: " + std::string(r.key));
    std::sort(rows.begin(), rows.end(), [](const OpRow* a, const OpRow* b) {
      return a->key.size() != b->key.size() ? a->key.size() < b->key.size() : a->key < b->key;
    });
    size_t i = 0;
    for (size_t len = 0; len <= kMaxKeyLength + 1; ++len) {
      while (i < rows.size() && rows[i]->key.size() < len) ++i;
      start[len] = static_cast<uint16_t>(i);
    }
    check();
    for (const OpRow* r : rows)
      grad_fn_names.push_back(r->grad_fn.empty() ? camel_case_grad_fn_name(r->key) : std::string(r->grad_fn));
  }

  // Index of the key in `rows`, or -1.
  // The row last found: one call asks for its key's row several times (the
  // dispatcher, the tape's and the upload's hooks). Checked against the row's
  // key before it is used, so a stale or racing value only costs the search.
  mutable std::atomic<int> last_found{-1};

  int index(std::string_view key) const {
    const int hit = last_found.load(std::memory_order_relaxed);
    if (hit >= 0 && rows[static_cast<size_t>(hit)]->key == key) return hit;
    if (key.size() < kMinKeyLength || key.size() > kMaxKeyLength) return -1;
    auto first = rows.begin() + start[key.size()], last = rows.begin() + start[key.size() + 1];
    auto it = std::lower_bound(first, last, key, [](const OpRow* r, std::string_view k) { return r->key < k; });
    if (it == last || (*it)->key != key) return -1;
    const int found = static_cast<int>(it - rows.begin());
    last_found.store(found, std::memory_order_relaxed);
    return found;
  }
  const OpRow* find(std::string_view key) const {
    const int i = index(key);
    return i < 0 ? nullptr : rows[static_cast<size_t>(i)];
  }

  // Every fixed key has exactly one row, every row's key is a fixed key,
  // every row has a handler, and the facts a row gives beside its handler
  // agree: what a rule reads only with a rule, several views only on a view,
  // a grad_fn name of upstream's form, an out-of-place form only on an
  // in-place row without a rule, naming a row with one, one float8 refusal,
  // a meta kernel only where the output shape does not depend on values.
  void check() const {
    std::unordered_set<std::string_view> fixed;
    for (auto list : {implemented_keys(), implemented_awaiting_golden_keys(), refused_by_name_keys()})
      for (std::string_view k : list)
        if (!fixed.insert(k).second) ondrel::panic("torch._C shim: operator key listed twice: " + std::string(k));
    for (size_t k = 0; k < rows.size(); ++k) {
      const OpRow& r = *rows[k];
      if (k > 0 && rows[k - 1]->key == r.key) ondrel::panic("torch._C shim: operator key has two rows: " + std::string(r.key));
      if (!fixed.contains(r.key)) ondrel::panic("torch._C shim: operator row for an unlisted key: " + std::string(r.key));
      if (!r.fn) ondrel::panic("torch._C shim: operator row without a handler: " + std::string(r.key));
      if (!r.rule && (r.reads != autograd::Reads::Results || r.rule_skips_operands ||
                      r.operand_reads != autograd::OperandReads::All || r.rule_keeps_results))
        ondrel::panic("torch._C shim: operator row says what a rule reads but has no rule: " + std::string(r.key));
      if (!r.view && r.multi_view)
        ondrel::panic("torch._C shim: operator row says how its views are made but is not a view: " + std::string(r.key));
      if (!r.grad_fn.empty() && !is_grad_fn_name(r.grad_fn))
        ondrel::panic("torch._C shim: operator row with a malformed grad_fn name: " + std::string(r.key));
      if (!r.out_of_place.empty()) {
        const OpRow* plain = find(r.out_of_place);
        if (r.rule || !is_in_place_key(r.key) || !plain || !plain->rule || is_in_place_key(plain->key))
          ondrel::panic("torch._C shim: in-place operator row names no out-of-place row with a rule: " +
                        std::string(r.key));
      }
      if (!r.float8.empty() && r.float8_gate)
        ondrel::panic("torch._C shim: operator row with two float8 refusals: " + std::string(r.key));
      if (r.meta == MetaStride::ValueShaped && r.meta_kernel)
        ondrel::panic("torch._C shim: value-shaped operator row with a meta kernel: " + std::string(r.key));
      if (r.key.size() < kMinKeyLength || r.key.size() > kMaxKeyLength)
        ondrel::panic("torch._C shim: operator key outside the match's lengths: " + std::string(r.key));
    }
    if (rows.size() != fixed.size()) ondrel::panic("torch._C shim: a listed operator key has no row");
  }
};

const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

void install_operator_families() { (void)table(); }

std::span<const OpRow* const> op_rows() { return table().rows; }

int op_key_index(std::string_view key) { return table().index(key); }

// The operator's name of a key (log_softmax of aten.log_softmax.default)
// in camel case, a letter after a digit starting a word too ("avg_pool2d" is
// "AvgPool2D"), followed by "Backward0": the grad_fn name of a row that does
// not name its own.
std::string camel_case_grad_fn_name(std::string_view key) {
  const size_t from = key.find('.') + 1;
  const std::string_view op = key.substr(from, key.find('.', from) - from);
  std::string name;
  bool upper = true;
  for (char c : op) {
    if (c == '_') {
      upper = true;
      continue;
    }
    name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = c >= '0' && c <= '9';
  }
  return name + "Backward0";
}

std::string_view row_grad_fn_name(const OpRow& row) {
  const int i = op_key_index(row.key);
  return i < 0 ? row.grad_fn : table().grad_fn_names[static_cast<size_t>(i)];
}

std::string row_view_label(const OpRow& row) {
  std::string name(row_grad_fn_name(row));
  const size_t at = name.rfind("Backward");
  if (at == std::string::npos) return name;
  return name.substr(0, at) + (name.substr(at + 8) == "0" ? "" : name.substr(at + 8));
}

const OpRow* op_row(std::string_view key) { return table().find(key); }

std::vector<std::string_view> row_keys_where(bool (*pred)(const OpRow&)) {
  std::vector<std::string_view> out;
  for (const OpRow* r : table().rows)
    if (pred(*r)) out.push_back(r->key);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace torch_c::aten
