// The engine's one error type: every engine operation returns its value or an
// Error. The value carries the facts of the failure and becomes text only when
// displayed (`message()`).
#pragma once
#define ONDREL_ERROR_HPP_INCLUDING
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ondrel/device_location.hpp"
#include "ondrel/dtype.hpp"
#include "ondrel/metal_error.hpp"
#include "ondrel/shape.hpp"

namespace ondrel {

struct MatMulUnexpectedStriding;  // layout.hpp

class Error {
 public:
  // Variants, in this order. Texts named `op` are the short operation names.
  struct WrongDType { std::string msg; DType expected; DType got; };
  struct BinaryDTypeMismatch { std::string op; DType lhs; DType rhs; };
  struct DTypeNotSupported { DType dtype; std::string op; };
  struct DimIndexOutOfRange { std::string op; int32_t dim; Shape shape; };
  struct DimIndexRepeated { std::string op; std::vector<std::size_t> dims; Shape shape; };
  struct RankMismatch { std::size_t expected; std::size_t got; Shape shape; };
  struct WrongShape { std::string msg; Shape expected; Shape got; };
  struct BufferSizeMismatch { std::size_t buffer_size; Shape shape; };
  struct BinaryShapeMismatch { std::string op; Shape lhs; Shape rhs; };
  struct CatShapeMismatch { std::size_t dim; Shape first_shape; std::size_t n; Shape nth_shape; };
  struct SplitNotEven { Shape shape; std::size_t dim; std::size_t n_parts; };
  struct NotSingleDim { std::string op; std::vector<std::size_t> dims; };
  struct EmptyInput { std::string op; };
  struct BinaryDeviceMismatch { std::string op; DeviceLocation lhs; DeviceLocation rhs; };
  struct NarrowArgs { std::string msg; Shape shape; std::size_t dim; std::size_t start; std::size_t len; };
  struct Conv1dArgs { std::string msg; Shape inp_shape; Shape k_shape; std::size_t padding; std::size_t stride; };
  struct IndexOutOfBounds { std::string op; std::size_t index; std::size_t size; };
  struct NotBroadcastable { Shape src_shape; Shape dst_shape; };
  struct VariableNotSettable { std::string msg; };
  struct MatMulStriding { std::shared_ptr<const MatMulUnexpectedStriding> record; };
  struct NotContiguous { std::string op; };
  struct NeedsOneTensor { std::string op; };
  struct NeedsTwoTensors { std::string op; };
  struct NoBackward { std::string op; };
  struct CudaNotBuilt {};
  struct MetalNotBuilt {};
  struct TensorNotFound { std::string path; };
  struct CudaBackend { std::string text; };       // that error's own message
  struct Metal { MetalError error; };
  struct IntConversion { std::string text; };     // that error's own message
  struct NpyFormat { std::string text; };
  struct ZipArchive { std::string text; };        // that error's own message
  struct IntParse { std::string text; };          // that error's own message
  struct Utf8 { std::string text; };              // that error's own message
  struct Io { std::string text; };                // that error's own message
  struct TensorFileFormat { std::string text; };  // that error's own message
  struct TensorFileDType { std::string dtype; };  // the file format's type name
  struct Wrapped { std::string text; };           // the wrapped value's display
  struct WrappedWithContext { std::string wrapped_debug; std::string context; };
  struct WithContext { std::shared_ptr<const Error> inner; std::string context; };
  struct PathContext { std::string path; std::shared_ptr<const Error> inner; };
  struct Backtraced { std::shared_ptr<const Error> inner; std::string backtrace; };
  struct Message { std::string text; };
  struct MissingValue {};

  using Kind = std::variant<WrongDType, BinaryDTypeMismatch, DTypeNotSupported, DimIndexOutOfRange, DimIndexRepeated,
                            RankMismatch, WrongShape, BufferSizeMismatch, BinaryShapeMismatch, CatShapeMismatch,
                            SplitNotEven, NotSingleDim, EmptyInput, BinaryDeviceMismatch, NarrowArgs, Conv1dArgs,
                            IndexOutOfBounds, NotBroadcastable, VariableNotSettable, MatMulStriding, NotContiguous,
                            NeedsOneTensor, NeedsTwoTensors, NoBackward, CudaNotBuilt, MetalNotBuilt,
                            TensorNotFound, CudaBackend, Metal, IntConversion, NpyFormat, ZipArchive, IntParse,
                            Utf8, Io, TensorFileFormat, TensorFileDType, Wrapped, WrappedWithContext, WithContext,
                            PathContext, Backtraced, Message, MissingValue>;
  static_assert(std::variant_size_v<Kind> == 44);

  template <class V, class K = Kind>
  struct is_variant_of;
  template <class V, class... Alts>
  struct is_variant_of<V, std::variant<Alts...>> : std::bool_constant<(std::is_same_v<V, Alts> || ...)> {};

  // Builds an error from any of its variants.
  template <class V>
    requires is_variant_of<std::remove_cvref_t<V>>::value
  Error(V&& v) : kind_(std::in_place_type<std::remove_cvref_t<V>>, std::forward<V>(v)) {}

  // Copying, moving and destroying are defined in error.cpp: the variant's
  // machinery over all its alternatives is then compiled once, not in every
  // file that passes a Result along.
  Error(const Error& other);
  Error(Error&& other) noexcept(std::is_nothrow_move_constructible_v<Kind>);
  Error& operator=(const Error& other);
  Error& operator=(Error&& other) noexcept(std::is_nothrow_move_assignable_v<Kind>);
  ~Error();

  // Free-text failure: the Message variant.
  static Error msg(std::string text) { return Error(Message{std::move(text)}); }

  // Adds a captured backtrace when capture is switched on for the process
  // (environment variable ONDREL_BACKTRACE set to anything but "" or "0");
  // otherwise returns the error unchanged.
  static Error bt(Error err);
  static bool backtrace_enabled();

  // Display text.
  std::string message() const;

  const Kind& kind() const { return kind_; }
  std::size_t index() const { return kind_.index(); }
  template <class V>
  bool is() const { return std::holds_alternative<V>(kind_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&kind_); }

  // Unwraps Backtraced layers: the error as it was created.
  const Error& without_backtrace() const;

 private:
  Kind kind_;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

// Text in double quotes with escapes, as messages show paths and contexts.
std::string debug_quoted(std::string_view text);

}  // namespace ondrel

#undef ONDREL_ERROR_HPP_INCLUDING
#include "ondrel/result.hpp"
