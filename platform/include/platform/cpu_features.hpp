// Processor feature probes, and the instruction-set level the kernels run at.
#pragma once

namespace ondrel::platform {

// The instruction-set levels kernels are built for, lowest first. Every
// kernel chosen at run time by the processor's features asks cpu_level()
// (the engine through cpu::instruction_level), so one setting moves them all.
//   x86-64: baseline (SSE2), avx2 (AVX2, FMA and F16C), avx512 (the AVX-512
//   set of has_avx512_core besides the AVX2 level).
//   arm64: one level, neon (Advanced SIMD is part of the architecture).
enum class CpuLevel : unsigned char { baseline = 0, avx2 = 1, avx512 = 2 };

// The highest level this processor runs.
CpuLevel processor_cpu_level();

// The level in use: the processor's, lowered to the one ONDREL_CPU_LEVEL
// names (avx512, avx2 or baseline on x86-64; neon on arm64), never raised
// above the processor's. The variable is read once, at the first question;
// a value naming no level of this architecture is ignored, with one line on
// standard error saying so.
CpuLevel cpu_level();

// The name of a level on this architecture ("avx2"; "neon" for arm64's one).
const char* cpu_level_name(CpuLevel level);

// The level ONDREL_CPU_LEVEL's text names on this architecture, or false.
bool parse_cpu_level(const char* text, CpuLevel* level);

// x86: AVX-512's byte dot products (VNNI) where the AVX-512 level is in use.
bool has_avx512_vnni();

// True when the kernels may use hardware half-precision conversion
// instructions: always on arm64, from the AVX2 level on x86.
bool has_f16_conversion();

// x86: AVX2, FMA and F16C, with the system saving the 256-bit register state
// (XCR0), so that code using them may run -- on this processor, whatever
// level is in use. False elsewhere.
bool has_avx2_fma();

// x86: AVX-512 F, CD, BW, DQ and VL (the set of the first AVX-512 server
// processors) besides AVX2 and FMA, with the system saving the opmask and
// 512-bit register state -- on this processor, whatever level is in use.
// False elsewhere.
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
