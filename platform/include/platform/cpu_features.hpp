// Processor feature probes.
#pragma once

namespace ondrel::platform {

// True when the processor has hardware half-precision conversion instructions.
bool has_f16_conversion();

// The processors this process may run on: its affinity mask where the system
// has one (a process started under taskset or in a CPU-limited container
// sees only its own), else the processors online; at least 1.
unsigned usable_processors();

}  // namespace ondrel::platform
