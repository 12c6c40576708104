// A CPU storage's memory read as elements of another type: a second storage
// over the same block (host_vec_alias), not a copy.
#include <string>
#include <variant>

#include "ondrel/cpu_backend/memory/cpu_storage.hpp"

namespace ondrel {

namespace {

// The element of a variant alternative: its vector's, one byte for the storage-only types.
template <class V>
struct ElementOf {
  using type = uint8_t;
};
template <class V>
  requires requires { typename V::value_type; }
struct ElementOf<V> {
  using type = typename V::value_type;
};

// The alternative I of the variant over the first n elements' bytes of `bytes`.
template <std::size_t I, class T>
Result<CpuStorage> alias_as(const HostVec<T>& bytes, std::size_t n) {
  using V = std::variant_alternative_t<I, CpuStorage::Variant>;
  using U = typename ElementOf<V>::type;
  std::optional<HostVec<U>> v = host_vec_alias<U>(bytes, n);
  if (!v) return Error::bt(Error::msg("bytes_as: the host vector cannot be laid over another vector's memory"));
  if constexpr (requires { typename V::value_type; }) {
    return CpuStorage(CpuStorage::Variant(std::in_place_index<I>, std::move(*v)));
  } else {
    return CpuStorage(CpuStorage::Variant(std::in_place_index<I>, V{std::move(*v)}));
  }
}

template <std::size_t I = 0, class T>
Result<CpuStorage> alias_dispatch(DType dtype, const HostVec<T>& bytes, std::size_t n) {
  if constexpr (I == kDTypeCount) {
    return Error::bt(Error::msg("bytes_as: unknown dtype"));
  } else {
    if (static_cast<std::size_t>(dtype) != I) return alias_dispatch<I + 1>(dtype, bytes, n);
    return alias_as<I>(bytes, n);
  }
}

}  // namespace

Result<CpuStorage> CpuStorage::bytes_as(DType dtype) const {
  const std::size_t width = size_in_bytes(dtype);
  if (width == 0)
    return Error::bt(Error::msg(std::string("bytes_as: ") + dtype_debug_name(dtype) +
                                " elements are not a whole number of bytes"));
  return std::visit(
      [&](const auto& v) -> Result<CpuStorage> {
        const auto& vec = [&]() -> const auto& {
          if constexpr (requires { v.bytes; }) return v.bytes;
          else return v;
        }();
        using T = typename std::decay_t<decltype(vec)>::value_type;
        return alias_dispatch(dtype, vec, vec.size() * sizeof(T) / width);
      },
      v_);
}

}  // namespace ondrel
