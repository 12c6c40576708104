/*
 * Builds the draws of the random operators into tensors and describes floating dtypes for their
 * bound checks. A caller looks up a dtype's precision first, draws int64 values within the bounds
 * that leaves, and then hands them over to be narrowed. Any engine failure along the way is raised
 * under the operator's name.
 */
#include "aten/factories/random_common.hpp"

#include <cmath>
#include <sstream>

#include "aten/factories/factory_common.hpp"
#include "tensor/reduced.hpp"

namespace torch_c::aten {

using ondrel::DType;
using ondrel::Tensor;

std::string number_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::ostringstream o;
  // Default stream precision keeps six significant digits, so 0.1234567 prints as 0.123457.
  o << v;
  return o.str();
}

std::optional<FloatDigits> float_digits(Tag dtype) {
  switch (dtype) {
    case tag::kFloat32: return FloatDigits{24, 0.0};
    case tag::kFloat64: return FloatDigits{53, 0.0};
    // Only float16 needs a largest value here: int64 reaches about 9.2e18, far beyond 65504 but
    // well inside the other three.
    case tag::kFloat16: return FloatDigits{11, 65504.0};
    case tag::kBFloat16: return FloatDigits{8, 0.0};
    default: return std::nullopt;
  }
}

Tensor randint_narrow(std::string_view op, std::vector<int64_t> values, DType storage,
                      const std::vector<std::size_t>& shape, const ondrel::Device& device) {
  ondrel::Shape s{std::vector<std::size_t>(shape)};
  const bool through_f32 = storage == DType::F32 || storage == DType::F16 || storage == DType::BF16;
  if (!through_f32 && storage != DType::F64) {
    Tensor t = ew::ok(op, Tensor::from_vec(std::move(values), std::move(s), device));
    return ew::ok(op, reduced::to_dtype(t, storage));
  }
  // The engine's cast rounds each int64 once; the reduced types then round
  // that float32 on the device, as a float32 tensor made there would.
  Tensor t = ew::ok(op, Tensor::from_vec(std::move(values), std::move(s), ondrel::Device::cpu()));
  t = ew::ok(op, reduced::to_dtype(t, through_f32 ? DType::F32 : DType::F64));
  if (!device.is_cpu()) t = ew::ok(op, t.to_device(device));
  return through_f32 ? ew::ok(op, reduced::to_dtype(t, storage)) : t;
}

}  // namespace torch_c::aten
