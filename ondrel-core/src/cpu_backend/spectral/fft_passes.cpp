// One-axis Fourier passes over tensors (rows read as float64, transformed by
// the row kernels of fft.cpp, written back in the result's element type).
#include "ondrel/cpu_backend/spectral/fft_passes.hpp"

#include <utility>
#include <vector>

#include "ondrel/cpu_backend/spectral/fft.hpp"

namespace ondrel::cpu {
namespace {

// Row layout for a pass along one axis. For dims {2, 3, 4} and axis 0, perm is {1, 2, 0}, inverse
// {2, 0, 1}, dims {3, 4, 2} and rows 12.
struct FftAxisOrder {
  std::vector<std::size_t> perm, inverse, dims;  // dims in perm order
  std::size_t rows = 1;                          // product of the other extents
};

// Every axis but `axis` in order, then `axis`.
FftAxisOrder fft_axis_order(const std::vector<std::size_t>& dims, std::size_t axis) {
  FftAxisOrder o;
  for (std::size_t i = 0; i < dims.size(); ++i)
    if (i != axis) {
      o.perm.push_back(i);
      // Stays 1 when `axis` is the only dimension and becomes 0 when another extent is 0.
      o.rows *= dims[i];
    }
  o.perm.push_back(axis);
  o.inverse.resize(dims.size());
  for (std::size_t i = 0; i < dims.size(); ++i) {
    // perm[i] names the source axis at place i, so storing i at that index gives the permutation
    // that undoes it.
    o.inverse[o.perm[i]] = i;
    o.dims.push_back(dims[o.perm[i]]);
  }
  return o;
}

Result<std::vector<double>> fft_read_rows(const Tensor& plane, const std::vector<std::size_t>& perm) {
  // The permuted view is made contiguous before flattening, so the points of one row along the
  // axis lie next to each other, as the row kernels index them.
  Tensor t = ONDREL_TRY(ONDREL_TRY(plane.permute(perm)).contiguous());
  t = ONDREL_TRY(ONDREL_TRY(t.to_dtype(DType::F64)).flatten_all());
  return t.to_vec1<double>();
}

Result<Tensor> fft_write_rows(std::vector<double> values, const FftAxisOrder& o, std::size_t last, DType dtype,
                              const Device& device) {
  std::vector<std::size_t> dims = o.dims;
  // The transform may change the length of the axis (f coefficients or n points), so the last
  // extent is replaced; `values` must hold rows * last elements.
  dims.back() = last;
  HostVec<double> data(values.begin(), values.end());
  Tensor t = ONDREL_TRY(Tensor::from_vec_impl(std::move(data), Shape(dims), device, false));
  t = ONDREL_TRY(t.to_dtype(dtype));
  // The axis is still last here; the inverse permutation puts it back in its original place.
  return t.permute(o.inverse);
}

}  // namespace

Result<FftPlanes> fft_pass_c2c(const Tensor& re, const Tensor& im, std::size_t axis, bool inverse, double factor) {
  const std::vector<std::size_t> dims(re.dims().begin(), re.dims().end());
  // The order comes from re's dims alone and is applied to im too, so both planes must have the
  // same shape.
  const FftAxisOrder o = fft_axis_order(dims, axis);
  const std::vector<double> vr = ONDREL_TRY(fft_read_rows(re, o.perm));
  const std::vector<double> vi = ONDREL_TRY(fft_read_rows(im, o.perm));
  std::vector<double> ore, oim;
  dft_rows_c2c(vr, vi, dims[axis], inverse, factor, ore, oim);
  return FftPlanes{ONDREL_TRY(fft_write_rows(std::move(ore), o, dims[axis], re.dtype(), re.device())),
                   ONDREL_TRY(fft_write_rows(std::move(oim), o, dims[axis], re.dtype(), re.device()))};
}

Result<FftPlanes> fft_pass_r2c(const Tensor& x, std::size_t axis, std::size_t f, double factor, DType dtype) {
  const std::vector<std::size_t> dims(x.dims().begin(), x.dims().end());
  const FftAxisOrder o = fft_axis_order(dims, axis);
  const std::vector<double> values = ONDREL_TRY(fft_read_rows(x, o.perm));
  std::vector<double> ore, oim;
  // Each row of dims[axis] real points gives f coefficients, which is why f is the last extent
  // written below.
  dft_rows_r2c(values, o.rows, dims[axis], f, factor, ore, oim);
  return FftPlanes{ONDREL_TRY(fft_write_rows(std::move(ore), o, f, dtype, x.device())),
                   ONDREL_TRY(fft_write_rows(std::move(oim), o, f, dtype, x.device()))};
}

Result<Tensor> fft_pass_c2r(const Tensor& re, const Tensor& im, std::size_t axis, std::size_t n, double factor) {
  const std::vector<std::size_t> dims(re.dims().begin(), re.dims().end());
  const FftAxisOrder o = fft_axis_order(dims, axis);
  const std::vector<double> vr = ONDREL_TRY(fft_read_rows(re, o.perm));
  const std::vector<double> vi = ONDREL_TRY(fft_read_rows(im, o.perm));
  std::vector<double> out;
  // dims[axis] counts the coefficients given per row, n the points produced; the two are
  // independent arguments.
  dft_rows_c2r(vr, vi, o.rows, dims[axis], n, factor, out);
  return fft_write_rows(std::move(out), o, n, re.dtype(), re.device());
}

}  // namespace ondrel::cpu
