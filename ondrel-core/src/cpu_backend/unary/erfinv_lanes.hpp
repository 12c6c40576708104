// The inverse error function's central piece (|y| <= 0.85) over vector
// lanes, for float32 and float64 elements: the float64 rational function of
// erfinv_f64 (special_functions.cpp) with its operations in the same order,
// so a lane gives the bits the element form gives. Lanes outside the piece
// (|y| > 0.85, NaN), whose form needs a logarithm, are slow lanes: their
// results are left unspecified and the caller takes the element form.
#pragma once
#include <cstddef>

namespace ondrel::cpu::erfinv_detail {

// Wichura's rational approximation of the normal quantile near its centre
// (numerator and denominator, constant term first).
inline constexpr double kCentreNum[8] = {3.3871328727963666080e0,   1.3314166789178437745e+2,
                                         1.9715909503065514427e+3,  1.3731693765509461125e+4,
                                         4.5921953931549871457e+4,  6.7265770927008700853e+4,
                                         3.3430575583588128105e+4,  2.5090809287301226727e+3};
inline constexpr double kCentreDen[8] = {1.0,
                                         4.2313330701600911252e+1,  6.8718700749205790830e+2,
                                         5.3941960214247511077e+3,  2.1213794301586595867e+4,
                                         3.9307895800092710610e+4,  2.8729085735721942674e+4,
                                         5.2264952788528545610e+3};
inline constexpr double kCentreEdge = 0.85;

// y[i] = erfinv(x[i]) for i < n where |x[i]| <= 0.85, rounded to the element
// type; true when some element lies outside.
bool erfinv_centre_lanes(const float* x, float* y, std::size_t n);
bool erfinv_centre_lanes(const double* x, double* y, std::size_t n);
// The same on 16-byte vectors whatever the processor, for comparing widths.
bool erfinv_centre_lanes_narrow(const float* x, float* y, std::size_t n);

}  // namespace ondrel::cpu::erfinv_detail
