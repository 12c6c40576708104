// The CPU storage's element-wise entries: unary operations, the affine and
// power maps, two-operand arithmetic, comparison and where-condition. Each
// checks the element types and runs the kernel instance of the operands' type.
#include <type_traits>

#include "ondrel/cpu_backend/unary/affine.hpp"
#include "ondrel/cpu_backend/binary/binary_kernels.hpp"
#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
#include "ondrel/cpu_backend/support/map.hpp"
#include "ondrel/cpu_backend/unary/unary.hpp"
#include "ondrel/cpu_backend/binary/where_select.hpp"
#include "ondrel/unary_op.hpp"

namespace ondrel {

namespace {

// Carries the operation as a type, so each Op gets its own kernel instance and no test of the
// operation is made at run time. f takes both operands as spans of one T, so the two storages must
// have the same element type before it can be called.
template <class Op>
struct BinaryMap : Map2<BinaryMap<Op>> {
  static constexpr const char* OP = Op::name;
  template <class T>
  Result<HostVec<T>> f(std::span<const T> lhs, const Layout& ll, std::span<const T> rhs, const Layout& rl) const {
    // The kernel wants both layouts before both spans, while f receives each span followed by its
    // layout. Keep lhs with ll and rhs with rl when editing, since a swap still compiles and would
    // change Sub and Div.
    return cpu_backend::binary_kernel<Op, T>(ll, rl, lhs, rhs);
  }
};

// Unlike BinaryMap, the operation is a run-time value passed on to the kernel, so one type covers
// every ComparisonOp. The result's elements are uint8_t whatever T the operands have, hence the
// separate base.
struct Cmp : Map2U8<Cmp> {
  static constexpr const char* OP = "cmp";
  ComparisonOp op;
  explicit Cmp(ComparisonOp o) : op(o) {}
  template <class T>
  Result<HostVec<uint8_t>> f(std::span<const T> lhs, const Layout& ll, std::span<const T> rhs,
                             const Layout& rl) const {
    return cpu_backend::cmp_kernel<T>(op, ll, rl, lhs, rhs);
  }
};

// The condition's vector and layout, borrowed for the call; I is one of the
// six integer types.
template <class I>
struct WCond : Map2<WCond<I>> {
  static constexpr const char* OP = "where";
  // A view with no ownership: the condition's storage and its layout must both outlive this
  // object. where_cond meets that by building it as a temporary and mapping it within one
  // expression.
  std::span<const I> pred;
  const Layout& pred_l;
  WCond(std::span<const I> p, const Layout& l) : pred(p), pred_l(l) {}
  template <class T>
  Result<HostVec<T>> f(std::span<const T> t, const Layout& tl, std::span<const T> fv, const Layout& fl) const {
    return cpu_backend::where_select<I, T>(pred, pred_l, t, tl, fv, fl);
  }
};

// Holds both parameters as double because T is unknown until the storage's type has been
// dispatched; f then converts each with affine_param<T>, once per call and not once per element.
struct Affine : Map1<Affine> {
  double mul, add;
  Affine(double m, double a) : mul(m), add(a) {}
  template <class T>
  Result<HostVec<T>> f(std::span<const T> in, const Layout& layout) const {
    return affine_kernel<T>(in, layout, affine_param<T>(mul), affine_param<T>(add));
  }
};

// Decides for which element types powf compiles its kernel. A type left out of this list still
// builds, but powf answers it with DTypeNotSupported.
template <class T>
constexpr bool kFloating = std::is_same_v<T, bf16> || std::is_same_v<T, f16> || std::is_same_v<T, float> ||
                           std::is_same_v<T, double> || std::is_same_v<T, f8e4m3>;

// Gates the instantiation of WCond. A floating-point condition is refused, not compared with zero.
template <class T>
constexpr bool kIntegerCondition =
    std::is_same_v<T, uint8_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, int16_t> ||
    std::is_same_v<T, int8_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>;

}  // namespace

template <class Op>
Result<CpuStorage> CpuStorage::unary_impl(const Layout& layout) const {
  // The first callable receives the elements as a typed span; the second receives only a DType and
  // turns it into the error.
  return detail::visit_cpu(
      *this,
      [&]<class T>(std::span<const T> in) -> Result<CpuStorage> {
        return CpuStorage(unary_kernel<Op, T>(in, layout));
      },
      [](DType dt) -> Result<CpuStorage> { return Error::bt(Error(Error::DTypeNotSupported{dt, "unary"})); });
}

// unary_impl is a template defined in this source file, so other sources can link only to the
// instances made here. An operation added to ONDREL_UNARY_OPS gets its instance without further
// edits.
#define ONDREL_UNARY_IMPL(Op) template Result<CpuStorage> CpuStorage::unary_impl<Op>(const Layout&) const;
ONDREL_UNARY_OPS(ONDREL_UNARY_IMPL)
#undef ONDREL_UNARY_IMPL

Result<CpuStorage> CpuStorage::affine(const Layout& layout, double mul, double add) const {
  return Affine(mul, add).map(*this, layout);
}

Result<CpuStorage> CpuStorage::powf(const Layout& layout, double e) const {
  return detail::visit_cpu(
      *this,
      [&]<class T>(std::span<const T> in) -> Result<CpuStorage> {
        // The test must be made at compile time: the lambda is instantiated for integer types too,
        // and a plain if would require powf_kernel to compile for them.
        if constexpr (kFloating<T>) {
          return CpuStorage(powf_kernel<T>(in, layout, e));
        } else {
          // An int64_t storage, for example, ends here with the same kind of error as the fallback
          // below, its DType recovered from T.
          return Error::bt(Error(Error::DTypeNotSupported{WithDType<T>::dtype, "powf"}));
        }
      },
      [](DType dt) -> Result<CpuStorage> { return Error::bt(Error(Error::DTypeNotSupported{dt, "powf"})); });
}

template <class Op>
Result<CpuStorage> CpuStorage::binary_impl(const CpuStorage& rhs, const Layout& lhs_l, const Layout& rhs_l) const {
  return BinaryMap<Op>().map(*this, lhs_l, rhs, rhs_l);
}

// These instances are written out by hand, so a new binary operation needs a line of its own here
// or its callers fail to link.
template Result<CpuStorage> CpuStorage::binary_impl<op::Add>(const CpuStorage&, const Layout&, const Layout&) const;
template Result<CpuStorage> CpuStorage::binary_impl<op::Sub>(const CpuStorage&, const Layout&, const Layout&) const;
template Result<CpuStorage> CpuStorage::binary_impl<op::Mul>(const CpuStorage&, const Layout&, const Layout&) const;
template Result<CpuStorage> CpuStorage::binary_impl<op::Div>(const CpuStorage&, const Layout&, const Layout&) const;
template Result<CpuStorage> CpuStorage::binary_impl<op::Maximum>(const CpuStorage&, const Layout&,
                                                                 const Layout&) const;
template Result<CpuStorage> CpuStorage::binary_impl<op::Minimum>(const CpuStorage&, const Layout&,
                                                                 const Layout&) const;

Result<CpuStorage> CpuStorage::cmp(ComparisonOp op, const CpuStorage& rhs, const Layout& lhs_l,
                                   const Layout& rhs_l) const {
  return Cmp(op).map(*this, lhs_l, rhs, rhs_l);
}

Result<CpuStorage> CpuStorage::where_cond(const Layout& layout, const CpuStorage& on_true, const Layout& true_l,
                                          const CpuStorage& on_false, const Layout& false_l) const {
  return std::visit(
      [&](const auto& v) -> Result<CpuStorage> {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (detail::is_host_vec<V>::value) {
          using I = typename detail::is_host_vec<V>::elem;
          if constexpr (kIntegerCondition<I>) {
            return WCond<I>(std::span<const I>(v.data(), v.size()), layout).map(on_true, true_l, on_false, false_l);
          }
        }
        // This storage is the condition, so the type reported is the condition's and not that of
        // the branches.
        return Error::bt(Error(Error::DTypeNotSupported{dtype(), "where-cond"}));
      },
      variant());
}

}  // namespace ondrel
