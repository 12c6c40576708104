// Processor feature probes.
#pragma once

namespace ondrel::platform {

// True when the processor has hardware half-precision conversion instructions.
bool has_f16_conversion();

}  // namespace ondrel::platform
