// Processor feature probes.
#pragma once

namespace ondrel::platform {

// True when the processor has hardware half-precision conversion instructions.
bool has_f16_conversion();

// x86: AVX2 and FMA, with the system saving the 256-bit register state
// (XCR0), so that code using them may run. False elsewhere.
bool has_avx2_fma();

// x86: AVX-512 F, CD, BW, DQ and VL (the set of the first AVX-512 server
// processors) besides AVX2 and FMA, with the system saving the opmask and
// 512-bit register state. False elsewhere.
bool has_avx512_core();

// x86: an AMD design (AMD's own or Hygon's). False elsewhere.
bool is_amd_design();

// arm64: Advanced SIMD (always there on Linux's arm64, asked all the same).
// False elsewhere.
bool has_asimd();

// The processors this process may run on: its affinity mask where the system
// has one (a process started under taskset or in a CPU-limited container
// sees only its own), else the processors online; at least 1.
unsigned usable_processors();

// The processors online, whatever this process's affinity; at least 1.
unsigned online_processors();

}  // namespace ondrel::platform
