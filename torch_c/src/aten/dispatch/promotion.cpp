// Type promotion checks that raise Python exceptions.
#include "aten/dispatch/promotion.hpp"

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/tensor_tag.hpp"
#include "python/err.hpp"
#include "python/py.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {

void float8_promotion_refusal(Tag a, Tag b) {
  if (auto msg = float8_promotion_message(a, b)) raise(PyExc_RuntimeError, *msg);
}

void unsigned_promotion_refusal(Tag a, Tag b) {
  auto wide = [](Tag t) { return t == tag::kUInt16 || t == tag::kUInt32 || t == tag::kUInt64; };
  if (a == b || !(wide(a) || wide(b)) || is_float_kind(a) || is_float_kind(b)) return;
  raise(PyExc_RuntimeError, std::string("Promotion for uint16, uint32, uint64 types is not supported, attempted to "
                                        "promote ") + scalar_type_name(a) + " and " + scalar_type_name(b));
}

namespace {
[[noreturn]] void no_rule(std::string_view op, Tag a, Tag b) {
  raise(PyExc_NotImplementedError, std::string(op) + ": dtype promotion not implemented in torch._C shim: " +
                                       torch_name(a) + " vs " + torch_name(b));
}
}  // namespace

Tag promote_tags(std::string_view op, Tag a, Tag b) {
  if (a == b) return a;
  float8_promotion_refusal(a, b);
  Tag r = promote_types(a, b);
  if (r == tag::kNoRule) {
    unsigned_promotion_refusal(a, b);
    no_rule(op, a, b);
  }
  return r;
}

Tag promote_tag_list(std::string_view op, const std::vector<Tag>& tags) {
  if (tags.empty()) raise(PyExc_RuntimeError, std::string(op) + ": dtype promotion of an empty list");
  Tag r = tags[0];
  for (size_t i = 1; i < tags.size(); ++i) {
    if (tags[i] == r) continue;
    float8_promotion_refusal(r, tags[i]);
    Tag next = promote_types(r, tags[i]);
    if (next == tag::kNoRule) {
      unsigned_promotion_refusal(r, tags[i]);
      no_rule(op, r, tags[i]);
    }
    r = next;
  }
  return r;
}

namespace {
}  // namespace

Tag promote_operands(std::string_view op, PyObject* a, PyObject* b) { return promote_tags(op, tag_of_object(a), tag_of_object(b)); }

Tag promote_list(std::string_view op, const std::vector<PyObject*>& tensors) {
  std::vector<Tag> tags;
  tags.reserve(tensors.size());
  for (PyObject* t : tensors) tags.push_back(tag_of_object(t));
  return promote_tag_list(op, tags);
}

void conversion_overflow(Tag target) {
  raise(PyExc_RuntimeError, std::string("value cannot be converted to type ") + c10_name(target) + " without overflow");
}

void checked_convert(PyObject* value, bool is_int, Tag target, bool skip_reduced) {
  if (PyComplex_Check(value)) {
    // A real dtype stores only the real part: a non-zero imaginary part does
    // not fit (a single reduced-precision element is checked as a double).
    const double re = PyComplex_RealAsDouble(value), im = PyComplex_ImagAsDouble(value);
    if (target == tag::kBool || is_complex(target)) return;
    const bool unchecked = convert_unchecked(target, skip_reduced);
    if (im != 0.0 || !(unchecked || double_fits(re, target)))
      raise(PyExc_RuntimeError, std::string("value cannot be converted to type ") +
                                    (unchecked ? "double" : c10_name(target)) + " without overflow");
    return;
  }
  // A Python int from 2**63 to 2**64 is an unsigned 64-bit number, which fits
  // no integral dtype (a wider one is refused by the reader).
  if (unsigned_int(value)) {
    if (target != tag::kBool && !is_float_kind(target) && !is_complex(target)) conversion_overflow(target);
    is_int = false;
  }
  if (convert_unchecked(target, skip_reduced) || is_numpy_bool(value)) return;
  // numpy's integers are checked as the integers they are, not as floats.
  if (!is_int && !PyLong_Check(value) && !PyFloat_Check(value) && !tensor::is_tensor(value) &&
      scalar_kind(value) == ScalarKind::Int)
    is_int = true;
  bool fits;
  if (is_int) {
    long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
    fits = int_fits(v, target);
  } else {
    double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) throw PyErrSet{};
    fits = double_fits(v, target);
  }
  if (!fits) conversion_overflow(target);
}

double complex_fill_real(PyObject* value) {
  const double re = PyComplex_RealAsDouble(value);
  return re == 0.0 && PyComplex_ImagAsDouble(value) != 0.0 ? 1.0 : re;
}

void inplace_cast_check(Tag result, Tag receiver) {
  // A real result for a complex receiver comes from a real kernel reached by
  // a complex pair: refused as the pair's other operations are.
  if (is_complex(receiver) && !is_complex(result)) err::raise(tensor::no_real_storage(torch_dtype(receiver)));
  if (!inplace_cast_ok(result, receiver))
    raise(PyExc_RuntimeError, std::string("result type ") + scalar_type_name(result) +
                                  " can't be cast to the desired output type " + scalar_type_name(receiver));
}

Tag require_same_dtype(std::string_view op, Tag a, Tag b) {
  if (a == b) return a;
  raise(PyExc_RuntimeError, std::string(op) + ": expected both operands to have the same dtype, but got: " +
                                torch_name(a) + " != " + torch_name(b) +
                                " -- upstream requires equal dtypes here too and does not promote");
}

}  // namespace torch_c::aten
