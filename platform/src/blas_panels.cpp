// The library's float product in parts (BlasFloatPanels): its packing
// routines and kernel for the kernel set in use, found by their exported
// names, and offered only after a check product made from them matched the
// library's own call bit for bit.
//
// Debian's OpenBLAS exports every kernel set's routines under the set's name
// in capitals ("sgemm_kernel_SKYLAKEX"). Its product steps through the inner
// dimension in chunks of 448 (the last two of a remainder between one and two
// chunks halved, rounded up to 16), packs the left operand's rows in panels
// of at most 16 and the right operand's columns in narrower ones (the
// routine for a stored-as-is left operand is the one the library names
// "itcopy", for a transposed one "incopy"; "oncopy" and "otcopy" for the
// right operand). These were read off the library's results; the check
// below keeps them honest on whatever build is loaded.
#include <dlfcn.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/blas.hpp"

namespace ondrel::platform {

namespace {

template <class F>
F find(const std::string& name, const std::string& core) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, (name + "_" + core).c_str()));
}

// A product made of the parts (inner chunks in order, each operand packed
// in two parts and the output in two blocks of rows) against the library's
// own call, for one transpose form.
bool matches_library(const BlasFloatPanels& p, char ta, char tb) {
  const int m = 80, n = 96, k = 1400;
  const int lda = ta == 'N' ? m : k, ldb = tb == 'N' ? k : n;
  std::vector<float> a(static_cast<std::size_t>(m) * k), b(static_cast<std::size_t>(k) * n);
  unsigned s = 12345;
  auto next = [&s] {
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
  };
  for (float& x : a) x = next();
  for (float& x : b) x = next();
  std::vector<float> want(static_cast<std::size_t>(m) * n), got(want.size(), 0.0f);
  const float one = 1, zero = 0;
  sgemm_(&ta, &tb, &m, &n, &k, &one, a.data(), &lda, b.data(), &ldb, &zero, want.data(), &m);
  const long rs = p.row_align, cs = p.col_align;
  const BlasFloatPanels::Pack pa = ta == 'N' ? p.pack_a_n : p.pack_a_t;
  const BlasFloatPanels::Pack pb = tb == 'N' ? p.pack_b_n : p.pack_b_t;
  // Packed blocks, 64-byte aligned as the kernels load them.
  std::vector<float> space(static_cast<std::size_t>(m + n) * p.inner_chunk + 16 + BlasFloatPanels::kLoadMargin);
  float* pk_a = space.data() + (16 - reinterpret_cast<std::uintptr_t>(space.data()) / sizeof(float) % 16) % 16;
  float* pk_b = pk_a + static_cast<std::size_t>(m) * p.inner_chunk;
  for (long ls = 0, len = 0; ls < k; ls += len) {
    len = p.next_chunk(ls, k);
    auto a_at = [&](long i) { return ta == 'N' ? a.data() + i + ls * lda : a.data() + ls + i * lda; };
    auto b_at = [&](long j) { return tb == 'N' ? b.data() + ls + j * ldb : b.data() + j + ls * ldb; };
    pa(len, rs, a_at(0), lda, pk_a);
    pa(len, m - rs, a_at(rs), lda, pk_a + rs * len);
    pb(len, cs, b_at(0), ldb, pk_b);
    pb(len, n - cs, b_at(cs), ldb, pk_b + cs * len);
    p.kernel(rs, n, len, 1.0f, pk_a, pk_b, got.data(), m);
    p.kernel(m - rs, n, len, 1.0f, pk_a + rs * len, pk_b, got.data() + rs, m);
  }
  return std::memcmp(want.data(), got.data(), want.size() * sizeof(float)) == 0;
}

const BlasFloatPanels* find_panels() {
  std::string core = blas_core_name();
  for (char& ch : core) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (core != "SKYLAKEX" && core != "COOPERLAKE") return nullptr;
  static BlasFloatPanels p{};
  p.pack_a_n = find<BlasFloatPanels::Pack>("sgemm_itcopy", core);
  p.pack_a_t = find<BlasFloatPanels::Pack>("sgemm_incopy", core);
  p.pack_b_n = find<BlasFloatPanels::Pack>("sgemm_oncopy", core);
  p.pack_b_t = find<BlasFloatPanels::Pack>("sgemm_otcopy", core);
  p.kernel = find<decltype(p.kernel)>("sgemm_kernel", core);
  if (!p.pack_a_n || !p.pack_a_t || !p.pack_b_n || !p.pack_b_t || !p.kernel) return nullptr;
  p.inner_chunk = 448;
  p.inner_round = 16;
  p.row_align = 16;
  p.col_align = 64;
  for (char ta : {'N', 'T'})
    for (char tb : {'N', 'T'})
      if (!matches_library(p, ta, tb)) return nullptr;
  return &p;
}

}  // namespace

const BlasFloatPanels* blas_float_panels() {
  // The check compares with the library's call on one thread, its kernel
  // set settled.
  blas_on_calling_thread();
  static const BlasFloatPanels* const panels = find_panels();
  return panels;
}

}  // namespace ondrel::platform
