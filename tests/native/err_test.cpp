/*
 * Checks how refusals and engine errors become PyError values, and how those reach Python. The
 * first tests build a PyError and look at its type and message; the last throws one through
 * guarded and reads the exception back from the interpreter. The GIL has to be held, as it is on
 * the thread that runs the tests.
 */
#include <gtest/gtest.h>

#include "python/err.hpp"
#include "native_env.hpp"
#include "ondrel/error.hpp"

using namespace torch_c;

TEST(Err, EngineErrorsBecomeRuntimeErrorsLabelledByTheCaller) {
  ondrel::Error e = ondrel::Error::msg("shape mismatch in add, lhs: [2, 3], rhs: [3]");
  PyError p = err::ondrel_err("aten.add.Tensor", e);
  EXPECT_EQ(p.type, PyExc_RuntimeError);
  EXPECT_EQ(p.message, "aten.add.Tensor: ondrel: shape mismatch in add, lhs: [2, 3], rhs: [3]");
  // This error carries no text of its own here, so the expected string is built from its
  // message().
  ondrel::Error cuda{ondrel::Error::CudaNotBuilt{}};
  PyError q = err::ondrel_err("torch.tensor", cuda);
  EXPECT_EQ(q.message, "torch.tensor: ondrel: " + cuda.message());
}

TEST(Err, RefusalsAreNotImplementedErrorsWithTheMessageUnchanged) {
  PyError empty = err::not_implemented(std::string());
  EXPECT_EQ(empty.type, PyExc_NotImplementedError);
  EXPECT_EQ(empty.message, "");
  // The braces show that the text is never treated as a format string, whether it arrives as a
  // view or as an owned string.
  std::string_view borrowed = "torch._C shim: {} {0} stays {}";
  EXPECT_EQ(err::not_implemented(borrowed).message, borrowed);
  EXPECT_EQ(err::not_implemented(std::string(borrowed)).message, borrowed);
}

TEST(Err, RaisedValuesReachPythonWithTypeAndMessage) {
  PyObject* r = guarded([]() -> PyRef { err::raise(err::not_implemented("refused {here}")); });
  ASSERT_EQ(r, nullptr);
  ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_NotImplementedError));
  // Fetching the exception clears the error indicator and hands over a reference. The type check
  // therefore comes first, the object is released by hand below, and the second round starts with
  // no error pending.
  PyObject* exc = PyErr_GetRaisedException();
  PyRef text = PyRef::steal(PyObject_Str(exc));
  EXPECT_EQ(str_of(text.get()), "refused {here}");
  Py_DECREF(exc);
  r = guarded([]() -> PyRef { err::raise(err::ondrel_err("aten.mul.Tensor", ondrel::Error::msg("boom"))); });
  ASSERT_EQ(r, nullptr);
  ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
  exc = PyErr_GetRaisedException();
  text = PyRef::steal(PyObject_Str(exc));
  EXPECT_EQ(str_of(text.get()), "aten.mul.Tensor: ondrel: boom");
  Py_DECREF(exc);
}
