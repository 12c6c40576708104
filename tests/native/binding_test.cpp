// Argument binders, shape helpers, promotion checks and host narrowing of the
// operator layer, called the way handlers call them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/promotion.hpp"
#include "native_env.hpp"

using namespace torch_c;
using namespace torch_c::aten;
using native_env::error_of;

namespace {

// Passed to the helpers as the operator name. The expected messages spell it out literally, so
// changing it here breaks those comparisons.
constexpr std::string_view kOp = "aten.test.default";

// Evaluates in the namespace of __main__, where exec leaves its classes, so an expression such as
// Gen() finds them. The caller must hold the interpreter lock.
PyRef eval(const char* expr) {
  PyRef main = PyRef::checked(PyImport_AddModuleRef("__main__"));
  PyRef globals = PyRef::checked(PyModule_GetDict(main.get()));
  // PyModule_GetDict returns a borrowed reference; this one is taken for the PyRef, which gives it
  // up again when it goes out of scope.
  Py_INCREF(globals.get());
  // Py_eval_input accepts a single expression only, so class definitions have to go through exec.
  PyRef code = PyRef::checked(Py_CompileString(expr, "<test>", Py_eval_input));
  return PyRef::checked(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
}

// Runs statements in __main__. The names outlive the call and are shared by all tests, so a class
// defined again under the same name, as IndexBad is, replaces the earlier one.
void exec(const char* src) {
  PyRef main = PyRef::checked(PyImport_AddModuleRef("__main__"));
  // The borrowed pointer is kept raw and needs no extra reference: main holds the module, and the
  // module holds its dictionary.
  PyObject* globals = PyModule_GetDict(main.get());
  PyRef code = PyRef::checked(Py_CompileString(src, "<test>", Py_file_input));
  PyRef r = PyRef::checked(PyEval_EvalCode(code.get(), globals, globals));
}

// The type and message of whatever `f` raises: a PyError value, or a Python
// exception already set (PyErrSet).
template <class F>
std::pair<PyObject*, std::string> raised(F&& f) {
  try {
    f();
  } catch (const PyError& e) {
    return {e.type, e.message};
  } catch (const PyErrSet&) {
    // Hands over a new reference and clears the interpreter's error state, so the next call starts
    // without a pending exception.
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    PyRef s = PyRef::steal(PyObject_Str(exc));
    // The text is copied into a C++ string before the exception is released. The type is returned
    // without a reference of its own, which suffices for comparing with the built-in exception
    // types.
    std::string msg = s ? str_of(s.get()) : "";
    Py_DECREF(exc);
    return {type, msg};
  }
  // A null type means that f raised nothing; the promotion tests rely on this to assert success.
  // C++ exceptions of other types pass through to the test.
  return {nullptr, ""};
}

// Owns the argument tuple and the keyword dict. The binders get raw pointers from it, so a Call
// has to live until the binder has returned.
struct Call {
  PyRef args, kwargs;
};

// A call from Python syntax: "(1, 2), {'alpha': 3}".
Call call(const char* args, const char* kwargs = "None") {
  PyRef a = eval(args);
  PyRef k = eval(kwargs);
  // None turns into an empty PyRef, as CPython passes a null kwargs pointer when a call has no
  // keywords.
  return {a, k.get() == Py_None ? PyRef() : k};
}

}  // namespace

TEST(Binding, LookupPrefersPositionAndReportsMissing) {
  // 'self' is given twice, as 10 by position and 11 by keyword, and the position wins. The tuple
  // has no slot 1, so 'other' is found by keyword.
  Call c = call("(10,)", "{'self': 11, 'other': 12}");
  EXPECT_EQ(PyLong_AsLong(optional(c.args.get(), c.kwargs.get(), 0, "self").get()), 10);
  EXPECT_EQ(PyLong_AsLong(optional(c.args.get(), c.kwargs.get(), 1, "other").get()), 12);
  EXPECT_FALSE(optional(c.args.get(), c.kwargs.get(), 2, "alpha"));
  // A null kwargs pointer is accepted and counts as having no keywords.
  EXPECT_FALSE(optional(c.args.get(), nullptr, 1, "other"));
  auto [type, msg] = raised([&] { required(kOp, c.args.get(), c.kwargs.get(), 2, "alpha"); });
  EXPECT_EQ(type, PyExc_TypeError);
  EXPECT_EQ(msg, "aten.test.default: missing required argument 'alpha'");
  // None is an object for `required`; the typed binders refuse it.
  Call n = call("(None,)");
  EXPECT_EQ(required(kOp, n.args.get(), nullptr, 0, "self").get(), Py_None);
}

TEST(Binding, ErrorTable) {
  // Gen carries no shim attributes, which makes it a foreign generator. Layout defines __str__,
  // and its text ends the sparse layout message; Fmt has none, so the channels_last message has to
  // be built from _shim_name.
  exec(
      "class IndexBad:\n"
      "    def __index__(self): raise ValueError('no')\n"
      "    def __float__(self): return 2.5\n"
      "class Gen:\n"
      "    pass\n"
      "class Layout:\n"
      "    _shim_name = 'sparse_coo'\n"
      "    def __str__(self): return 'torch.sparse_coo'\n"
      "class Fmt:\n"
      "    _shim_name = 'channels_last'\n");
  // One failing call with the exception it must raise; what only labels a failure in the output.
  struct Case {
    const char* what;
    std::function<void()> f;
    PyObject* type;
    std::string message;
  };
  auto c = [](const char* a, const char* k = "None") { return call(a, k); };
  // Each lambda builds its own Call, so the Python objects are made when the case runs and
  // released before the next one. The first cases exercise the argument binders, then come the
  // arguments refused when set to unsupported values, then the dimension and shape helpers. Some
  // of the limits: a 0-d tensor counts as having one dimension, hence the range [-1, 0]; 7
  // elements do not divide by 2; and with a 0 in the shape any inferred size would fit, so {0, -1}
  // is refused.
  const Case cases[] = {
      {"missing tensor", [&] { Call x = c("()"); tensor_arg(kOp, x.args.get(), nullptr, 0, "self"); },
       PyExc_TypeError, "aten.test.default: missing required argument 'self'"},
      {"mistyped tensor", [&] { Call x = c("(3,)"); tensor_arg(kOp, x.args.get(), nullptr, 0, "self"); },
       PyExc_TypeError, "aten.test.default: argument 'self' must be a torch._C.TensorBase, got int"},
      {"mistyped optional tensor",
       [&] { Call x = c("()", "{'weight': 'w'}"); optional_tensor_arg(kOp, x.args.get(), x.kwargs.get(), 1, "weight"); },
       PyExc_TypeError, "aten.test.default: argument 'weight' must be a torch._C.TensorBase or None, got str"},
      {"mistyped receiver", [&] { Call x = c("([1],)"); tensor_receiver(kOp, x.args.get(), nullptr); },
       PyExc_TypeError, "aten.test.default: argument 'self' must be a torch._C.TensorBase"},
      {"scalar from str", [&] { Call x = c("(1, 'x')"); scalar_arg(kOp, x.args.get(), nullptr, 1, "other"); },
       PyExc_TypeError, "aten.test.default: argument 'other' must be a number, got str"},
      {"scalar from complex", [&] { Call x = c("(1, 2j)"); scalar_arg(kOp, x.args.get(), nullptr, 1, "other"); },
       PyExc_NotImplementedError,
       "aten.test.default: argument 'other' as a complex scalar is not implemented in torch._C shim (got 2j)"},
      {"scalar overflow", [&] { Call x = c("(1, 2**70)"); scalar_arg(kOp, x.args.get(), nullptr, 1, "other"); },
       PyExc_OverflowError, ""},
      {"int from float", [&] { Call x = c("(1, 2.5)"); int_arg(kOp, x.args.get(), nullptr, 1, "dim"); },
       PyExc_TypeError, ""},
      {"bool from int", [&] { Call x = c("(1,)"); bool_arg(kOp, x.args.get(), nullptr, 0, "keepdim"); },
       PyExc_TypeError, "aten.test.default: argument 'keepdim' must be bool, not int"},
      {"dtype from str", [&] { Call x = c("('float32',)"); dtype_arg(kOp, x.args.get(), nullptr, 0, "dtype"); },
       PyExc_TypeError, "aten.test.default: argument 'dtype' must be torch.dtype, not str"},
      {"float from str", [&] { Call x = c("('x',)"); float_arg(kOp, x.args.get(), nullptr, 0, "eps", 0.0); },
       PyExc_TypeError, ""},
      {"shape from str", [&] { Call x = c("('ab',)"); shape_arg(kOp, x.args.get(), nullptr, 0, "size"); },
       PyExc_TypeError, ""},
      {"shape holding a float", [&] { Call x = c("([2, 1.5],)"); shape_arg(kOp, x.args.get(), nullptr, 0, "size"); },
       PyExc_TypeError, ""},
      {"missing shape", [&] { Call x = c("()"); shape_arg(kOp, x.args.get(), nullptr, 1, "size"); },
       PyExc_TypeError, "aten.test.default: missing required argument 'size'"},
      {"pair of three", [&] { Call x = c("([1, 2, 3],)"); pair_arg(kOp, x.args.get(), nullptr, 0, "kernel_size"); },
       PyExc_RuntimeError, "aten.test.default: expected kernel_size to be a single value or a list of 2 values, got 3"},
      {"foreign generator", [&] { Call x = c("()", "{'generator': Gen()}"); generator_arg(kOp, x.args.get(), x.kwargs.get(), 2); },
       PyExc_NotImplementedError,
       "aten.test.default: this generator was not made by torch._C shim's torch.Generator() (it has no stream of its "
       "own here); only torch.default_generator and generators from torch.Generator() are implemented"},
      {"pin_memory", [&] { Call x = c("(None, None, True)"); reject_unsupported(kOp, x.args.get(), nullptr, {{1, "layout"}, {2, "pin_memory"}}); },
       PyExc_NotImplementedError, "aten.test.default: argument 'pin_memory' not implemented in torch._C shim (got True)"},
      {"memory_format slot", [&] { Call x = c("(None, None, Fmt())"); reject_unsupported(kOp, x.args.get(), nullptr, {{0, "layout"}, {1, "pin_memory"}, {2, "memory_format"}}); },
       PyExc_NotImplementedError, ""},
      {"sparse layout", [&] { Call x = c("(Layout(),)"); reject_layout(kOp, x.args.get(), nullptr, 0); },
       PyExc_NotImplementedError, "aten.test.default: argument 'layout' not implemented in torch._C shim (got torch.sparse_coo)"},
      {"channels_last", [&] { Call x = c("()", "{'memory_format': Fmt()}"); reject_memory_format(kOp, x.args.get(), x.kwargs.get(), 3); },
       PyExc_NotImplementedError, "aten.test.default: memory_format=torch.channels_last is not implemented in torch._C shim"},
      {"dim out of range", [&] { normalise_dim(kOp, 1, 0); },
       PyExc_IndexError, "aten.test.default: Dimension out of range (expected to be in range of [-1, 0], but got 1)"},
      {"negative dim out of range", [&] { normalise_dim(kOp, -4, 3); },
       PyExc_IndexError, "aten.test.default: Dimension out of range (expected to be in range of [-3, 2], but got -4)"},
      {"index out of range", [&] { normalise_index(kOp, 4, 4); },
       PyExc_IndexError, "aten.test.default: index 4 is out of bounds for dimension with size 4"},
      {"negative index out of range", [&] { normalise_index(kOp, -5, 4); },
       PyExc_IndexError, "aten.test.default: index -5 is out of bounds for dimension with size 4"},
      {"shape not dividing", [&] { resolve_shape(kOp, {2, -1}, 7); },
       PyExc_RuntimeError, "shape '[2, -1]' is invalid for input of size 7"},
      {"two inferred", [&] { resolve_shape(kOp, {-1, -1}, 4); }, PyExc_RuntimeError, "only one dimension can be inferred"},
      {"zero with inferred", [&] { resolve_shape(kOp, {0, -1}, 0); },
       PyExc_RuntimeError, "shape '[0, -1]' is invalid for input of size 0"},
      {"negative shape", [&] { resolve_shape(kOp, {2, -3}, 6); },
       PyExc_RuntimeError, "aten.test.default: invalid shape dimension -3"},
      {"expand leading -1", [&] { expand_target(kOp, {3}, {-1, 3}, tag::kFloat32); }, PyExc_RuntimeError,
       "The expanded size of the tensor (-1) isn't allowed in a leading, non-existing dimension 0"},
      {"expand too few", [&] { expand_target(kOp, {2, 3}, {3}, tag::kInt64); }, PyExc_RuntimeError,
       "expand(torch.LongTensor{[2, 3]}, size=[3]): the number of sizes provided (1) must be greater or equal to "
       "the number of dimensions in the tensor (2)"},
      {"expand negative", [&] { expand_target(kOp, {3}, {-2}, tag::kFloat32); }, PyExc_RuntimeError,
       "The expanded size of the tensor (-2) must match the existing size (3) at non-singleton dimension 0.  Target "
       "sizes: [-2].  Tensor sizes: [3]"},
      {"expand negative singleton", [&] { expand_target(kOp, {1}, {-2}, tag::kFloat32); }, PyExc_RuntimeError,
       "numel: integer multiplication overflow"},
      {"broadcast", [&] { broadcast_shape(kOp, {2, 3}, {4, 3}); }, PyExc_RuntimeError,
       "The size of tensor a (2) must match the size of tensor b (4) at non-singleton dimension 0"},
  };
  // An empty message leaves the text to the interpreter's own conversion.
  for (const Case& k : cases) {
    auto [type, msg] = raised(k.f);
    // Compares type pointers, so the exact class is required and a subclass of the expected
    // exception does not pass.
    EXPECT_EQ(type, k.type) << k.what;
    if (!k.message.empty()) EXPECT_EQ(msg, k.message) << k.what;
  }
}

TEST(Binding, Conversions) {
  // IndexBad fails in __index__ but offers __float__, while Idx offers __index__ alone. The two
  // generator classes differ in the default flag, and only MyGen has an id.
  exec(
      "class IndexBad:\n"
      "    def __index__(self): raise ValueError('no')\n"
      "    def __float__(self): return 2.5\n"
      "class Idx:\n"
      "    def __index__(self): return 7\n"
      "class DefaultGen:\n"
      "    _shim_is_default_generator = True\n"
      "class MyGen:\n"
      "    _shim_is_default_generator = False\n"
      "    _shim_gen_id = 12\n");
  // The leading 0 in each tuple fills slot 0 so that the value under test sits in slot 1. The
  // result holds a plain number or monostate, so it can outlive the Call made here.
  auto scalar = [](const char* a, const char* k = "None") {
    Call x = call(a, k);
    return scalar_arg(kOp, x.args.get(), x.kwargs.get(), 1, "other");
  };
  // Booleans arrive as the integers 1 and 0; std::get would throw if another alternative were
  // held.
  EXPECT_EQ(std::get<int64_t>(scalar("(0, True)")), 1);
  EXPECT_EQ(std::get<int64_t>(scalar("(0, False)")), 0);
  EXPECT_EQ(std::get<int64_t>(scalar("(0, -3)")), -3);
  EXPECT_EQ(std::get<double>(scalar("(0, 0.5)")), 0.5);
  // The ValueError from __index__ does not surface: the binder goes on to __float__ and yields
  // 2.5.
  EXPECT_EQ(std::get<double>(scalar("(0, IndexBad())")), 2.5);
  EXPECT_EQ(std::get<int64_t>(scalar("(0, Idx())")), 7);
  // An explicit None and an absent argument give the same empty alternative.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(scalar("(0, None)")));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(scalar("(0,)")));
  EXPECT_EQ(std::get<int64_t>(scalar("(0,)", "{'other': 4}")), 4);

  Call a = call("(0, 0)");
  // Without an alpha the binder supplies the integer 1, not the double 1.0.
  EXPECT_EQ(std::get<int64_t>(alpha_arg(kOp, a.args.get(), nullptr)), 1);
  Call a2 = call("(0, 0)", "{'alpha': 2}");
  EXPECT_EQ(std::get<int64_t>(alpha_arg(kOp, a2.args.get(), a2.kwargs.get())), 2);
  // An int alpha is read exactly, beyond a double's precision too.
  Call a3 = call("(0, 0)", "{'alpha': 2**53 + 1}");
  // Through a double this value would come back as 9007199254740992.
  EXPECT_EQ(std::get<int64_t>(alpha_arg(kOp, a3.args.get(), a3.kwargs.get())), 9007199254740993);
  Call a4 = call("(0, 0)", "{'alpha': 0.5}");
  EXPECT_EQ(std::get<double>(alpha_arg(kOp, a4.args.get(), a4.kwargs.get())), 0.5);

  Call b = call("(None, True)");
  // None gives an empty optional, which a handler can tell apart from an explicit False.
  EXPECT_FALSE(bool_arg(kOp, b.args.get(), nullptr, 0, "keepdim").has_value());
  EXPECT_EQ(bool_arg(kOp, b.args.get(), nullptr, 1, "keepdim"), true);

  Call s = call("(5, (2, 3), [4], [1, 2])");
  // A bare integer is taken as a shape of one dimension.
  EXPECT_EQ(shape_arg(kOp, s.args.get(), nullptr, 0, "size"), (std::vector<int64_t>{5}));
  EXPECT_EQ(shape_arg(kOp, s.args.get(), nullptr, 1, "size"), (std::vector<int64_t>{2, 3}));
  // A list of one value fills both halves of the pair, so [4] becomes (4, 4), while [1, 2] is
  // taken as it stands.
  EXPECT_EQ(pair_arg(kOp, s.args.get(), nullptr, 2, "stride"), (std::pair<int64_t, int64_t>{4, 4}));
  EXPECT_EQ(pair_arg(kOp, s.args.get(), nullptr, 3, "stride"), (std::pair<int64_t, int64_t>{1, 2}));
  Call d = call("(0, -1)");
  // No slot or name is passed here: the helper reads slot 1 itself and wraps the bare -1 into a
  // list of one.
  EXPECT_EQ(optional_shape(kOp, d.args.get(), nullptr), (std::vector<int64_t>{-1}));
  EXPECT_EQ(int_arg(kOp, d.args.get(), nullptr, 1, "dim"), -1);

  Call g = call("(None, DefaultGen(), MyGen())");
  // None and the default generator both come back empty; only a generator with its own stream
  // yields an id, here 12.
  EXPECT_FALSE(generator_arg(kOp, g.args.get(), nullptr, 0).has_value());
  EXPECT_FALSE(generator_arg(kOp, g.args.get(), nullptr, 1).has_value());
  EXPECT_EQ(generator_arg(kOp, g.args.get(), nullptr, 2), 12u);

  Call f = call("(1, 'x')");
  // The integer 1 is accepted and widened to 1.0. Slot 3 below lies past the end of the tuple, so
  // the default 0.5 is returned.
  EXPECT_EQ(float_arg(kOp, f.args.get(), nullptr, 0, "eps", 0.5), 1.0);
  EXPECT_EQ(float_arg(kOp, f.args.get(), nullptr, 3, "eps", 0.5), 0.5);

  // Negative dimensions count from the end; a 0-d tensor takes -1 and 0.
  EXPECT_EQ(normalise_dim(kOp, -1, 0), 0u);
  EXPECT_EQ(normalise_dim(kOp, -1, 3), 2u);
  EXPECT_EQ(normalise_index(kOp, -1, 4), 3u);
  // The -1 is inferred as 6 / 2 = 3. An empty shape has the product 1, so in the next line it
  // matches a single element.
  EXPECT_EQ(resolve_shape(kOp, {2, -1}, 6), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(resolve_shape(kOp, {}, 1), (std::vector<std::size_t>{}));
  // Sizes line up from the right: -1 keeps the existing 3, and the 2 adds a new leading dimension.
  EXPECT_EQ(expand_target(kOp, {3}, {2, -1}, tag::kFloat32), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(broadcast_shape(kOp, {2, 3}, {3}), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(broadcast_shape(kOp, {}, {}), (std::vector<std::size_t>{}));
  EXPECT_EQ(python_list({0, 1}), "[0, 1]");
  EXPECT_EQ(python_list({}), "[]");

  Call ok = call("(None, False, 'torch.strided')");
  // None and False count as not set. The string in slot 2 is not in the list, so it is never
  // looked at. These calls have no expectation around them, since a throw by itself fails the
  // test.
  reject_unsupported(kOp, ok.args.get(), nullptr, {{0, "layout"}, {1, "pin_memory"}});
  exec("class Strided:\n    _shim_name = 'strided'\nclass Preserve:\n    _shim_name = 'preserve_format'\n");
  Call ok2 = call("(Strided(), Preserve())");
  reject_layout(kOp, ok2.args.get(), nullptr, 0);
  reject_memory_format(kOp, ok2.args.get(), nullptr, 1);
}

TEST(Promotion, ChecksThatRaise) {
  // Returns what the conversion raised, a null type meaning that it passed. is_int tells the check
  // whether to treat the value as an integer or a float, and skip turns the overflow check off, as
  // the two 70000 cases show.
  auto conv = [](const char* v, bool is_int, Tag t, bool skip = false) {
    PyRef o = eval(v);
    return raised([&] { checked_convert(o.get(), is_int, t, skip); });
  };
  EXPECT_EQ(conv("256", true, tag::kUInt8).second, "value cannot be converted to type uint8_t without overflow");
  // For uint8, -1 is let through although the type is unsigned, while -256 is refused, its
  // magnitude being past 255.
  EXPECT_EQ(conv("-1", true, tag::kUInt8).first, nullptr);
  EXPECT_EQ(conv("-256", true, tag::kUInt8).first, PyExc_RuntimeError);
  EXPECT_EQ(conv("70000", true, tag::kFloat16).second, "value cannot be converted to type c10::Half without overflow");
  EXPECT_EQ(conv("70000", true, tag::kFloat16, true).first, nullptr);
  // 65504 is the largest finite half and passes. Infinity passes too, because the type can
  // represent it, whereas an int32 below has no NaN and ends at 2147483647.
  EXPECT_EQ(conv("65504.0", false, tag::kFloat16).first, nullptr);
  EXPECT_EQ(conv("float('inf')", false, tag::kFloat16).first, nullptr);
  EXPECT_EQ(conv("float('nan')", false, tag::kInt32).second, "value cannot be converted to type int without overflow");
  EXPECT_EQ(conv("2.5e9", false, tag::kInt32).second, "value cannot be converted to type int without overflow");
  EXPECT_EQ(conv("True", true, tag::kBool).first, nullptr);
  // 2**70 does not even fit 64 bits, so the error is Python's OverflowError instead of the
  // RuntimeError of the range check.
  EXPECT_EQ(conv("2**70", true, tag::kInt8).first, PyExc_OverflowError);

  EXPECT_EQ(raised([] { inplace_cast_check(tag::kFloat32, tag::kInt64); }).second,
            "result type Float can't be cast to the desired output type Long");
  EXPECT_EQ(raised([] { inplace_cast_check(tag::kBool, tag::kBool); }).first, nullptr);
  EXPECT_EQ(raised([] { require_same_dtype("aten.mm.default", tag::kFloat32, tag::kFloat16); }).second,
            "aten.mm.default: expected both operands to have the same dtype, but got: float32 != float16 -- upstream "
            "requires equal dtypes here too and does not promote");
  // Both orders are tried because the message must name the Float8 type first whichever side it is
  // on. The complex64 message below keeps the operands in the order given.
  auto f8a = raised([] { promote_tags(kOp, tag::kFloat8E4M3Fn, tag::kFloat32); });
  auto f8b = raised([] { promote_tags(kOp, tag::kFloat32, tag::kFloat8E4M3Fn); });
  EXPECT_EQ(f8a.first, PyExc_RuntimeError);
  EXPECT_EQ(f8a.second, "Promotion for Float8 Types is not supported, attempted to promote Float8_e4m3fn and Float");
  EXPECT_EQ(f8b.second, f8a.second);
  auto nr = raised([] { promote_tags(kOp, tag::kComplex64, tag::kFloat32); });
  EXPECT_EQ(nr.first, PyExc_NotImplementedError);
  EXPECT_EQ(nr.second, "aten.test.default: dtype promotion not implemented in torch._C shim: complex64 vs float32");
  // A floating type wins over an integer type even when it is narrower: int32 with float16 gives
  // float16.
  EXPECT_EQ(promote_tag_list(kOp, {tag::kInt32, tag::kInt32, tag::kFloat16}), tag::kFloat16);
  EXPECT_EQ(raised([] { promote_tag_list(kOp, {tag::kFloat32, tag::kComplex64}); }).second,
            "aten.test.default: dtype promotion not implemented in torch._C shim: float32 vs complex64");
}

TEST(HostValues, Narrowers) {
  FloatNarrower h = float_narrower(tag::kFloat16);
  // 65520 lies halfway between 65504 and 65536, the next step that a half can no longer hold, so
  // it rounds to infinity while 65519 falls back to 65504.
  EXPECT_EQ(h(65519.0), 65504.0);
  EXPECT_TRUE(std::isinf(h(65520.0)));
  // The smallest half subnormal is about 6e-8; 1e-8 is less than half of that and rounds to zero.
  EXPECT_EQ(h(1e-8), 0.0);
  EXPECT_TRUE(std::isnan(h(std::nan(""))));
  EXPECT_EQ(h(5.960464477539063e-08), 5.960464477539063e-08);  // the smallest subnormal
  // 1 + 2^-10 is the first half above 1 and survives; 1 + 2^-11 in the next line lies midway
  // between the two.
  EXPECT_EQ(h(1.0009765625), 1.0009765625);
  EXPECT_EQ(h(1.00048828125), 1.0);  // a tie goes to even
  // A negative value that rounds to zero keeps its sign, which comparing with 0.0 would not show.
  EXPECT_TRUE(std::signbit(h(-1e-9)));
  EXPECT_EQ(float_narrower(tag::kFloat32)(0.1), static_cast<double>(0.1f));
  // bf16 steps by 2^-7 above 1, so 1 + 2^-8 is a tie and goes to the even neighbour 1.0.
  EXPECT_EQ(float_narrower(tag::kBFloat16)(1.00390625), 1.0);
  EXPECT_EQ(float_narrower(tag::kFloat64)(0.1), 0.1);
  // Integers wrap modulo the width: 200 - 256 = -56 here, and 40000 - 65536 = -25536 for int16
  // below.
  EXPECT_EQ(int_narrower(tag::kInt8)(200), -56);
  EXPECT_EQ(int_narrower(tag::kUInt8)(-1), 255);
  // Bool does not wrap: a value other than zero becomes 1, so -3 gives 1.
  EXPECT_EQ(int_narrower(tag::kBool)(-3), 1);
  EXPECT_EQ(int_narrower(tag::kInt16)(40000), -25536);
  EXPECT_EQ(int_narrower(tag::kUInt32)(-1), 4294967295LL);
  EXPECT_EQ(int_narrower(tag::kInt64)(-7), -7);
}

TEST(HostValues, ConstantsAndFlats) {
  using ondrel::DType;
  // The constant passes through each type in turn and ends in the last one, so 0.1 is rounded to
  // F32 first and then to BF16. The expected value below is built with from_f32 for that reason.
  const ondrel::DType chain[] = {DType::F32, DType::BF16};
  auto c = host_const(0.1, chain, ondrel::Device::cpu());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value().dtype(), DType::BF16);
  auto back = c.value().to_dtype(DType::F64);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().to_scalar<double>().value(), ondrel::bf16::from_f32(0.1f).to_f64());

  ondrel::Tensor t = write_flat(kOp, Flat{std::vector<double>{1.5, 2.5}}, {2}, ondrel::Device::cpu(), tag::kInt32);
  EXPECT_EQ(t.dtype(), DType::I32);
  // Conversion to an integer type cuts the fraction off: 1.5 becomes 1, where rounding to nearest
  // would give 2.
  EXPECT_EQ(t.to_vec1<int32_t>().value(), (std::vector<int32_t>{1, 2}));
  ondrel::Tensor b = write_flat(kOp, Flat{std::vector<int64_t>{0, 1, 1, 0}}, {2, 2}, ondrel::Device::cpu(), tag::kBool);
  // Bool tensors are read back as one byte per element; the (2, 2) tensor is flattened first
  // because to_vec1 wants one dimension.
  EXPECT_EQ(b.flatten_all().value().to_vec1<uint8_t>().value(), (std::vector<uint8_t>{0, 1, 1, 0}));
  ondrel::Tensor h = write_flat(kOp, Flat{std::vector<double>{0.1, 3.0}}, {2}, ondrel::Device::cpu(), tag::kBFloat16);
  // Here the expected bf16 comes straight from the double, without the F32 step of the constant
  // above.
  EXPECT_EQ(h.to_dtype(DType::F64).value().to_vec1<double>().value(),
            (std::vector<double>{ondrel::bf16::from_f64(0.1).to_f64(), 3.0}));
  Flat f{std::vector<int64_t>{}};
  // empty_like(3) returns three elements, not none, and keeps the integer kind of the Flat it is
  // called on, even though that one is empty.
  EXPECT_EQ(f.empty_like(3).size(), 3u);
  EXPECT_FALSE(f.empty_like(3).is_f64());
  // The answer depends on the device: the CPU stores F64, while Metal has no double type and the
  // same tag raises a TypeError.
  EXPECT_EQ(storage_for(kOp, tag::kFloat64, ondrel::Device::Kind::Cpu), DType::F64);
  auto mps = raised([] { storage_for(kOp, tag::kFloat64, ondrel::Device::Kind::Metal); });
  EXPECT_EQ(mps.first, PyExc_TypeError);
  EXPECT_EQ(raised([] { storage_for(kOp, tag::kComplex64, ondrel::Device::Kind::Cpu); }).second,
            "aten.test.default: dtype not storable by the ondrel backend in torch._C shim: torch.complex64");
  auto full = host_full(int64_t{3}, DType::U8, std::vector<std::size_t>{2, 2}, ondrel::Device::cpu());
  ASSERT_TRUE(full.ok());
  // The integer value does not decide the storage; the requested U8 does. The shape {2, 2} gives
  // the 4 elements checked below.
  EXPECT_EQ(full.value().dtype(), DType::U8);
  EXPECT_EQ(full.value().elem_count(), 4u);
}
