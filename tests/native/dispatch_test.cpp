// The dispatcher's post-processing: re-classing (promote), autograd marking, then the
// tape, mutation and capture hooks, in that order and only on a result.
#include <gtest/gtest.h>

#include <set>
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
  EXPECT_EQ(count([](const OpRow& r) { return r.meta == aten::MetaStride::Kernel; }), 61u);
  EXPECT_EQ(count([](const OpRow& r) { return r.meta == aten::MetaStride::ValueShaped; }), 3u);
  EXPECT_EQ(count([](const OpRow& r) { return r.meta == aten::MetaStride::Elementwise; }), 56u);
  EXPECT_EQ(count([](const OpRow& r) { return r.meta == aten::MetaStride::Preserve; }), 3u);
  EXPECT_EQ(count([](const OpRow& r) { return r.complex != nullptr; }), 16u);
  EXPECT_EQ(count([](const OpRow& r) { return r.grad == aten::GradMark::Unmarked; }), 10u);
  EXPECT_EQ(count([](const OpRow& r) { return r.grad == aten::GradMark::Detaches; }), 2u);
  EXPECT_EQ(count([](const OpRow& r) { return r.capture != aten::CaptureRefusal::None; }), 9u);
  // split_with_sizes joined the views: its results share the input's storage.
  EXPECT_EQ(count([](const OpRow& r) { return r.view; }), 18u);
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
  EXPECT_EQ(rules.size(), 74u);
  for (std::string_view k : rules) EXPECT_NE(aten::op_row(k), nullptr) << k;
}

