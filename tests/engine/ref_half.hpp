// The compiler's own binary16 type, an independent reference for the
// engine's conversions. GCC before 13 has no _Float16 in C++ on aarch64;
// there its storage type __fp16 has the same conversions (one rounding from
// float32 and float64, exact widening).
#pragma once

#if defined(__aarch64__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
using RefHalf = __fp16;
#else
using RefHalf = _Float16;
#endif
