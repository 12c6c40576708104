#!/bin/sh
# below_cpu_level.sh LEVEL COMMAND...: runs COMMAND with ONDREL_CPU_LEVEL=LEVEL
# when LEVEL lies below this x86-64 processor's own instruction-set level (the
# ordinary suites run at the processor's own); otherwise exits 77, which
# ctest reads as a skipped test (SKIP_RETURN_CODE). The processor's level is
# read as the engine reads it (platform/src/cpu_features.cpp): avx2 needs
# AVX2, FMA and F16C, avx512 the F, CD, BW, DQ and VL sets besides; the
# kernel lists in /proc/cpuinfo only what the system saves the registers of.
set -eu
level=$1
shift
flags=" $(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null | cut -d: -f2) "
has() {
  for f in "$@"; do
    case "$flags" in *" $f "*) ;; *) return 1 ;; esac
  done
}
rank() {
  case $1 in
    baseline) echo 0 ;;
    avx2) echo 1 ;;
    avx512) echo 2 ;;
    *) echo "below_cpu_level.sh: unknown level $1" >&2; exit 2 ;;
  esac
}
own=baseline
if has avx2 fma f16c; then
  own=avx2
  if has avx512f avx512cd avx512bw avx512dq avx512vl; then own=avx512; fi
fi
if [ "$(rank "$level")" -ge "$(rank "$own")" ]; then
  echo "the $level level is not below this processor's own ($own): its suites run it"
  exit 77
fi
ONDREL_CPU_LEVEL=$level exec "$@"
