// The dispatcher's post-processing: re-classing (promote), autograd marking, then the
// tape, mutation and capture hooks, in that order and only on a result.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "aten/dispatch/dispatch.hpp"
#include "aten/dispatch/hooks.hpp"
#include "aten/dispatch/key_lists.hpp"
#include "aten/dispatch/op_table.hpp"
#include "autograd/derivative.hpp"
#include "native_env.hpp"
#include "ondrel/tensor.hpp"
#include "tensor/tensor.hpp"
#include "vulkan/vk_ops.hpp"

using namespace torch_c;

namespace {

std::vector<std::string> g_log;

std::string type_name(PyObject* o) {
  PyRef n = PyRef::checked(PyType_GetName(Py_TYPE(o)));
  return str_of(n.get());
}
bool g_fail = false;

PyRef make_tensor() {
  auto t = ondrel::Tensor::from_vec(std::vector<float>{1.0f, 2.0f}, ondrel::Shape(std::vector<std::size_t>{2}),
                                    ondrel::Device::cpu());
  return tensor::create(tensor::PyTensorBase::new_(std::move(t).value()));
}

PyRef upload(std::string_view op, PyObject*, PyObject*) {
  g_log.push_back("result:" + std::string(op));
  if (g_fail) raise(PyExc_ValueError, "handler failed");
  return make_tensor();
}
void eager(std::string_view, PyObject*, PyObject*, PyObject* r) {
  g_log.push_back("eager:" + type_name(r));
}
void mutation(std::string_view, PyObject*, PyObject*) { g_log.push_back("mutation"); }
void capture(std::string_view, PyObject*, PyObject*, PyObject* r) {
  g_log.push_back("capture:" + type_name(r));
}

// Swaps the dispatcher's hooks for recording ones for one test.
struct HookScope {
  aten::hooks::Offer offer = aten::hooks::maybe_upload;
  aten::hooks::Record e = aten::hooks::eager_record, c = aten::hooks::record_into;
  aten::hooks::Note n = aten::hooks::note_mutation;
  HookScope() {
    aten::hooks::maybe_upload = upload;
    aten::hooks::eager_record = eager;
    aten::hooks::note_mutation = mutation;
    aten::hooks::record_into = capture;
    g_log.clear();
    g_fail = false;
  }
  ~HookScope() {
    aten::hooks::maybe_upload = offer;
    aten::hooks::eager_record = e;
    aten::hooks::note_mutation = n;
    aten::hooks::record_into = c;
    aten::hooks::CAPTURING = false;
  }
};

}  // namespace

TEST(Dispatcher, PostProcessingOrder) {
  HookScope hooks;
  PyRef x = make_tensor();
  tensor::borrow_mut(x.get())->set_requires_grad(true);
  PyRef args = PyRef::checked(PyTuple_Pack(1, x.get()));
  aten::hooks::CAPTURING = true;
  PyRef r = aten::aten_dispatch("aten.add.Tensor", args.get(), nullptr);
  // No tensor class is registered in this process: promote leaves TensorBase.
  EXPECT_EQ(type_name(r.get()), "TensorBase");
  EXPECT_EQ(tensor::borrow(r.get())->from_op(), std::optional<std::string>("aten.add.Tensor"));
  EXPECT_EQ(g_log, (std::vector<std::string>{"result:aten.add.Tensor", "mutation", "eager:TensorBase", "capture:TensorBase"}));

  // Without an operand that wants a gradient nothing is marked or taped.
  g_log.clear();
  aten::hooks::CAPTURING = false;
  PyRef plain = make_tensor();
  PyRef args2 = PyRef::checked(PyTuple_Pack(1, plain.get()));
  PyRef r2 = aten::aten_dispatch("aten.add.Tensor", args2.get(), nullptr);
  EXPECT_FALSE(tensor::borrow(r2.get())->from_op().has_value());
  EXPECT_EQ(g_log, (std::vector<std::string>{"result:aten.add.Tensor", "mutation"}));
}

TEST(Dispatcher, FailureLeavesNoTrace) {
  HookScope hooks;
  aten::hooks::CAPTURING = true;
  g_fail = true;
  PyRef x = make_tensor();
  PyRef args = PyRef::checked(PyTuple_Pack(1, x.get()));
  EXPECT_THROW(aten::aten_dispatch("aten.add.Tensor", args.get(), nullptr), PyError);
  EXPECT_EQ(g_log, (std::vector<std::string>{"result:aten.add.Tensor"}));
}

// Every fixed key has exactly one row and every row's key is a fixed key; the
// rows are in the match's order and each is found by its key.
TEST(OperatorRows, OneRowPerFixedKey) {
  std::set<std::string_view> fixed;
  for (auto list : {aten::implemented_keys(), aten::implemented_awaiting_golden_keys(), aten::refused_by_name_keys()})
    for (std::string_view k : list) EXPECT_TRUE(fixed.insert(k).second) << k;
  auto rows = aten::op_rows();
  std::set<std::string_view> keys;
  for (size_t i = 0; i < rows.size(); ++i) {
    const aten::OpRow& r = *rows[i];
    EXPECT_TRUE(keys.insert(r.key).second) << r.key;
    EXPECT_TRUE(fixed.contains(r.key)) << r.key;
    EXPECT_NE(r.fn, nullptr) << r.key;
    if (i) {
      EXPECT_TRUE(rows[i - 1]->key.size() < r.key.size() || rows[i - 1]->key < r.key) << r.key;
    }
    EXPECT_EQ(aten::op_row(r.key), &r);
    EXPECT_EQ(aten::op_key_index(r.key), static_cast<int>(i));
  }
  EXPECT_EQ(keys, fixed);
  EXPECT_EQ(rows.size(), 326u);
  for (std::string_view miss : {"aten.add.Tenso", "aten.add.Tensor ", "", "prims.collapse_view.default"})
    EXPECT_EQ(aten::op_row(miss), nullptr) << miss;
}

// Every key's name (keys::<name>) is its row's key, and the names in list
// order make the reported lists.
TEST(OperatorRows, KeyNamesAreTheRowsKeys) {
  std::vector<std::string_view> implemented, awaiting, refused;
#define IMPLEMENTED_KEY(name, key) implemented.push_back(aten::keys::name);
#define AWAITING_GOLDEN_KEY(name, key) awaiting.push_back(aten::keys::name);
#define REFUSED_BY_NAME_KEY(name, key) refused.push_back(aten::keys::name);
#include "aten/dispatch/key_lists.inc"
#undef IMPLEMENTED_KEY
#undef AWAITING_GOLDEN_KEY
#undef REFUSED_BY_NAME_KEY
  auto same = [](const std::vector<std::string_view>& a, std::span<const std::string_view> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  };
  EXPECT_TRUE(same(implemented, aten::implemented_keys()));
  EXPECT_TRUE(same(awaiting, aten::implemented_awaiting_golden_keys()));
  EXPECT_TRUE(same(refused, aten::refused_by_name_keys()));
  for (const auto* list : {&implemented, &awaiting, &refused})
    for (std::string_view k : *list) {
      const aten::OpRow* row = aten::op_row(k);
      ASSERT_NE(row, nullptr) << k;
      EXPECT_EQ(row->key, k);
    }
  EXPECT_EQ(aten::keys::add_Tensor, "aten.add.Tensor");
  EXPECT_EQ(aten::keys::add_Tensor_, "aten.add_.Tensor");
  EXPECT_EQ(aten::keys::_softmax, "aten._softmax.default");
  EXPECT_EQ(aten::keys::prims_cos, "prims.cos.default");
  EXPECT_EQ(aten::keys::lstm_data, "aten.lstm.data");
}

TEST(OperatorRows, InPlaceKeys) {
  struct Case {
    std::string_view key;
    bool in_place;
  };
  for (Case c : {Case{"aten.add_.Tensor", true}, Case{"aten.zero_.default", true}, Case{"aten.add.Tensor", false},
                 Case{"aten._softmax.default", false}, Case{"aten.index_put_.default", true},
                 Case{"prims.view_of.default", false}, Case{"", false}, Case{"aten.x_", false}})
    EXPECT_EQ(aten::is_in_place_key(c.key), c.in_place) << c.key;
}

// The facts that tell an overload's form, or what its rule and writes need,
// sit on exactly these rows.
TEST(OperatorRows, FormFactsSitOnTheirRows) {
  using aten::OpRow;
  using Keys = std::vector<std::string_view>;
  struct Case {
    const char* fact;
    bool (*pred)(const OpRow&);
    Keys keys;
  };
  const Case cases[] = {
      {"multi_view", [](const OpRow& r) { return r.multi_view; },
       Keys{"aten.split.Tensor", "aten.unbind.int", "aten.split_with_sizes.default"}},
      {"grad_fn", [](const OpRow& r) { return !r.grad_fn.empty(); },
       Keys{"aten.adaptive_avg_pool1d.default", "aten.broadcast_tensors.default", "aten.clamp.default", "aten.clamp_.default", "aten.clip.default", "aten.contiguous.default",
            "aten.copy_.default", "aten.diff.default", "aten.div.Scalar_mode", "aten.div.Tensor_mode",
            "aten.fill_.Scalar", "aten.fill_.Tensor", "aten.floor_divide.Scalar", "aten.floor_divide.default",
            "aten.multiply.Scalar", "aten.multiply.Tensor",
            "aten.masked_fill.Tensor", "aten.matmul.default", "aten.max.default", "aten.max.other",
            "aten.max_pool1d.default", "aten.max_pool2d.default", "aten.mean.dim", "aten.min.default",
            "aten.min.other", "aten.nll_loss_forward.default", "aten.pow.Scalar", "aten.pow.Tensor_Tensor",
            "aten.prod.dim_int", "aten.sort.stable", "aten.reshape.default", "aten.round.decimals", "aten.round_.decimals",
            "aten.rsub.Scalar", "aten.scatter.value", "aten.scatter_.value", "aten.squeeze.dim", "aten.squeeze.dims",
            "aten.sum.dim_IntList", "aten.t_.default", "aten.unflatten.int", "aten.reshape_as.default",
            "aten.view_as.default"}},
      {"out_of_place", [](const OpRow& r) { return !r.out_of_place.empty(); },
       Keys{"aten.add_.Scalar", "aten.sub_.Scalar", "aten.mul_.Scalar", "aten.div_.Scalar", "aten.mul_.Tensor",
            "aten.div_.Tensor", "aten.cos_.default", "aten.sin_.default", "aten.exp_.default", "aten.log_.default",
            "aten.sqrt_.default", "aten.rsqrt_.default", "aten.tanh_.default", "aten.sigmoid_.default",
            "aten.relu_.default", "aten.neg_.default", "aten.masked_fill_.Scalar", "aten.t_.default",
            "aten.detach_.default", "aten.abs_.default", "aten.clamp_.default", "aten.clamp_min_.default"}},
      {"overlapping_write", [](const OpRow& r) { return r.overlapping_write; },
       Keys{"aten.fill_.Scalar", "aten.zero_.default", "aten.index_put_.default", "aten.masked_fill_.Scalar"}},
      {"any_device_source", [](const OpRow& r) { return r.any_device_source; },
       Keys{"aten.copy_.default", "aten.fill_.Tensor"}},
      {"vulkan_upload", [](const OpRow& r) { return r.vulkan_upload; }, Keys{"aten._to_copy.default"}},
      {"operand_reads", [](const OpRow& r) { return r.operand_reads != autograd::OperandReads::All; },
       Keys{"aten.mul.Tensor", "aten.div.Tensor", "aten.addmm.default", "aten.mm.default", "aten.bmm.default",
            "aten.matmul.default"}},
      {"rule_keeps_results", [](const OpRow& r) { return r.rule_keeps_results; },
       Keys{"aten.split.Tensor", "aten.unbind.int"}},
      {"result_per_operand", [](const OpRow& r) { return r.result_per_operand; },
       Keys{"aten.broadcast_tensors.default"}},
      {"metadata_only_result", [](const OpRow& r) { return r.metadata_only_result; },
       Keys{"aten.is_floating_point.default"}},
      {"layout_preserve", [](const OpRow& r) { return r.layout_preserve; },
       Keys{"aten.empty_like.default", "aten.full_like.default", "aten.ones_like.default", "aten.zeros_like.default"}},
  };
  for (const Case& c : cases) {
    Keys want = c.keys;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(aten::row_keys_where(c.pred), want) << c.fact;
  }
  EXPECT_EQ(aten::op_row("aten.mul.Tensor")->operand_reads, autograd::OperandReads::EachOther);
  EXPECT_EQ(aten::op_row("aten.div.Tensor")->operand_reads, autograd::OperandReads::Quotient);
  EXPECT_EQ(aten::op_row("aten.addmm.default")->operand_reads, autograd::OperandReads::Factors);
  EXPECT_EQ(aten::op_row("aten.mul_.Tensor")->out_of_place, aten::keys::mul_Tensor);
}

// Under the element-wise layout rule a number counts as an operand exactly for
// the overloads that take one in an operand's place (Tensor, Scalar, the
// rounding-mode forms, where's scalar branches), pow's excepted; only element-wise
// rows carry either layout fact.
TEST(OperatorRows, LayoutNumbersSitOnTheScalarOverloads) {
  for (const aten::OpRow* r : aten::op_rows()) {
    const std::string_view key = r->key;
    const size_t dot = key.rfind('.');
    const std::string_view overload = key.substr(dot + 1);
    const bool scalar_form = overload == "Tensor" || overload == "Scalar" || overload == "Tensor_mode" ||
                             overload == "Scalar_mode" || overload == "ScalarOther" || overload == "ScalarSelf" ||
                             overload == "self";
    const bool element_wise = r->meta == aten::MetaStride::Elementwise;
    EXPECT_EQ(r->layout_numbers, element_wise && scalar_form && key.substr(0, dot) != "aten.pow") << key;
    EXPECT_TRUE(element_wise || !r->layout_preserve) << key;
  }
}

// An in-place row without a rule of its own names its out-of-place form
// exactly when that form has a rule: the form spelt from the key's text here
// (the operator's name without its trailing underscore) is the row's fact.
TEST(OperatorRows, InPlaceRowsNameTheirDifferentiatedForm) {
  for (const aten::OpRow* r : aten::op_rows()) {
    if (!aten::is_in_place_key(r->key)) {
      EXPECT_TRUE(r->out_of_place.empty()) << r->key;
      continue;
    }
    const std::string key(r->key);
    const size_t dot = key.rfind('.');
    const aten::OpRow* plain = aten::op_row(key.substr(0, dot - 1) + key.substr(dot));
    const bool by_plain = !r->rule && plain && plain->rule;
    EXPECT_EQ(r->out_of_place, by_plain ? plain->key : std::string_view()) << r->key;
    const aten::OpRow* rule_row = autograd::differentiating_row(r->key);
    EXPECT_EQ(rule_row, r->rule ? r : by_plain ? plain : nullptr) << r->key;
    // A copy of the receiver from before the write is kept for a rule that
    // reads its operand; relu_'s reads only its (written) result.
    const bool reads_operand = by_plain && plain->reads != autograd::Reads::Nothing && !plain->rule_skips_operands;
    EXPECT_EQ(autograd::needs_old_receiver(r->key), reads_operand) << r->key;
  }
}

// The grad_fn class names and view labels the rows give, as upstream names them.
TEST(OperatorRows, GradFnNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"aten.add.Tensor", "AddBackward0"},          {"aten.mul_.Tensor", "MulBackward0"},
      {"aten._log_softmax.default", "LogSoftmaxBackward0"}, {"aten._to_copy.default", "ToCopyBackward0"},
      {"aten.split_with_sizes.default", "SplitWithSizesBackward0"}, {"aten.t.default", "TBackward0"},
      {"aten.bitwise_and.Tensor", "BitwiseAndBackward0"},     {"aten.pow.Scalar", "PowBackward2"},
      {"aten.squeeze.dim", "SqueezeBackward1"},     {"aten.matmul.default", "MmBackward0"},
      {"aten.avg_pool2d.default", "AvgPool2DBackward0"}, {"aten.im2col.default", "Im2ColBackward0"},
      {"aten._fft_r2c.default", "FftR2CBackward0"}, {"aten.copy_.default", "CopyBackwards"},
  };
  for (auto [key, name] : cases) {
    const aten::OpRow* row = aten::op_row(key);
    ASSERT_NE(row, nullptr) << key;
    EXPECT_EQ(aten::row_grad_fn_name(*row), name) << key;
  }
  EXPECT_EQ(aten::row_view_label(*aten::op_row("aten.squeeze.dim")), "Squeeze1");
  EXPECT_EQ(aten::row_view_label(*aten::op_row("aten.reshape.default")), "View");
  EXPECT_EQ(aten::row_view_label(*aten::op_row("aten.split_with_sizes.default")), "SplitWithSizes");
}

// Overloads of one operator whose forms differ reach different meta kernels,
// vulkan entries, rules or complex handlers (each form is told by its row).
TEST(OperatorRows, FormsHaveTheirOwnFunctions) {
  auto row = [](std::string_view k) { return aten::op_row(k); };
  const std::pair<std::string_view, std::string_view> meta_pairs[] = {
      {"aten.view.default", "aten.reshape.default"},      {"aten.squeeze.default", "aten.squeeze.dim"},
      {"aten.squeeze.dim", "aten.squeeze.dims"},          {"aten.split.Tensor", "aten.split_with_sizes.default"},
      {"aten.sum.default", "aten.sum.dim_IntList"},       {"aten.sum.default", "aten.mean.default"},
      {"aten.max.dim", "aten.min.dim"},                   {"aten.var_mean.default", "aten.var_mean.dim"},
      {"aten.add.Tensor", "aten.add.Scalar"},             {"aten.add.Tensor", "aten.mul.Tensor"},
      {"aten.eq.Tensor", "aten.eq.Scalar"},               {"aten.clamp.default", "aten.clamp_min.default"},
      {"aten.where.ScalarSelf", "aten.where.ScalarOther"}, {"aten.tril.default", "aten.triu.default"},
      {"aten.alias.default", "prims.view_of.default"},    {"aten.relu.default", "aten.gelu.default"},
  };
  for (auto [a, b] : meta_pairs) {
    ASSERT_NE(row(a)->meta_kernel, nullptr) << a;
    ASSERT_NE(row(b)->meta_kernel, nullptr) << b;
    EXPECT_NE(row(a)->meta_kernel, row(b)->meta_kernel) << a << " / " << b;
  }
  EXPECT_EQ(row("aten.sub.Scalar")->meta_kernel, row("aten.rsub.Scalar")->meta_kernel);
  EXPECT_EQ(row("aten.var_mean.dim")->meta_kernel, row("aten.var_mean.correction")->meta_kernel);
  EXPECT_NE(row("aten.sum.default")->vulkan, row("aten.mean.dim")->vulkan);
  EXPECT_NE(row("aten.fill_.Scalar")->vulkan, row("aten.zero_.default")->vulkan);
  EXPECT_NE(row("aten.mm.default")->rule, row("aten.matmul.default")->rule);
  EXPECT_NE(row("aten.sum.dim_IntList")->rule, row("aten.mean.dim")->rule);
  EXPECT_NE(row("aten.view.default")->complex, row("aten._unsafe_view.default")->complex);
  EXPECT_NE(row("aten.prod.default")->sel, row("aten.prod.dim_int")->sel);
  EXPECT_NE(row("aten.hann_window.default")->sel, row("aten.hann_window.periodic")->sel);
  EXPECT_NE(row("aten.zeros_like.default")->sel, row("aten.ones_like.default")->sel);
  EXPECT_NE(row("aten.ones_like.default")->sel, row("aten.empty_like.default")->sel);
}

TEST(OperatorRows, Float8KernelNames) {
  auto keys = aten::row_keys_where([](const aten::OpRow& r) { return !r.float8.empty(); });
  EXPECT_EQ(keys.size(), 121u);
  EXPECT_EQ(aten::op_row("aten.add.Tensor")->float8, "add_stub");
  EXPECT_EQ(aten::op_row("aten._softmax.default")->float8, "softmax_lastdim_kernel_impl");
  // pow, matmul and adaptive_avg_pool1d are refused case by case, not by their rows.
  for (std::string_view k : {"aten.pow.Scalar", "aten.pow.Tensor_Scalar", "aten.matmul.default"})
    EXPECT_TRUE(aten::op_row(k)->float8.empty()) << k;
}

// How many rows carry each fact (a lost or doubled fact shows here first).
TEST(OperatorRows, FactCounts) {
  auto count = [](bool (*pred)(const aten::OpRow&)) { return aten::row_keys_where(pred).size(); };
  using aten::OpRow;
  EXPECT_EQ(count([](const OpRow& r) { return r.readback == aten::HostReadback::Refused; }), 92u);
  EXPECT_EQ(count([](const OpRow& r) { return r.readback == aten::HostReadback::Allowed; }), 2u);
  EXPECT_EQ(count([](const OpRow& r) { return !r.readback_dtypes.empty(); }), 9u);
  EXPECT_EQ(count([](const OpRow& r) { return r.meta == aten::MetaStride::Kernel; }), 68u);
  EXPECT_EQ(count([](const OpRow& r) { return r.meta == aten::MetaStride::ValueShaped; }), 3u);
  // The element-wise rows: their results follow the operands' layout on the CPU, mps and meta roads.
  EXPECT_EQ(count([](const OpRow& r) { return r.meta == aten::MetaStride::Elementwise; }), 95u);
  EXPECT_EQ(count([](const OpRow& r) { return r.meta == aten::MetaStride::Preserve; }), 3u);
  // The sums, differences and products take complex pairs out of place and in place.
  EXPECT_EQ(count([](const OpRow& r) { return r.complex != nullptr; }), 28u);
  // Every factory row among them: a factory's result never joins the graph.
  EXPECT_EQ(count([](const OpRow& r) { return r.grad == aten::GradMark::Unmarked; }), 19u);
  EXPECT_EQ(count([](const OpRow& r) { return r.grad == aten::GradMark::Detaches; }), 2u);
  EXPECT_EQ(count([](const OpRow& r) { return r.capture != aten::CaptureRefusal::None; }), 12u);
  // split_with_sizes and unfold joined the views: their results share the input's storage;
  // so do view_as and reshape_as, as view and reshape do, and the parts of a complex tensor,
  // view_as_real and view_as_complex.
  EXPECT_EQ(count([](const OpRow& r) { return r.view; }), 25u);
  // Every refused key with a note is refused.
  for (std::string_view k : aten::row_keys_where([](const OpRow& r) { return !r.readback_dtypes.empty(); }))
    EXPECT_EQ(aten::op_row(k)->readback, aten::HostReadback::Refused) << k;
}

// The vulkan router and the tape keep their own keyed tables (the device's and
// the tape's answer to "is this op served here?"); every key in them has a row.
TEST(OperatorRows, VulkanAndTapeKeysHaveRows) {
  const auto& vk = vulkan::vulkan_ops();
  EXPECT_EQ(vk.size(), 45u);
  for (const std::string& k : vk) EXPECT_NE(aten::op_row(k), nullptr) << k;
  auto rules = autograd::rule_keys();
  EXPECT_EQ(rules.size(), 91u);
  for (std::string_view k : rules) EXPECT_NE(aten::op_row(k), nullptr) << k;
}

