#!/usr/bin/env bash
# Cross-builds the engine, the Metal runtime and kernels, platform/ and the
# extension module's files with aarch64 code of their own for aarch64 Linux
# into build/arm64, and runs the engine and Metal test suites under qemu-user.
# (arm64 has one instruction-set level, neon, so no suite runs again at
# another level as on x86-64.)
# Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/stage_times.sh"
"$root/tools/setup_env.sh"
. "$root/tools/ccache_env.sh"
# The engine and the Metal runtime optimised at -O2 (their suites run under
# emulation, in the same processor time as at -O3, while the engine compiles
# in a sixth less); the module's own files, only compiled, unoptimised, and
# so are the test programs' own files. The libraries compile
# in unity batches of 32 files, as in the sanitizer trees (tools/run_tests.sh):
# four batches of 8 engine files took 48 processor-seconds at -O3, one batch
# of the same 32 files 37.
arm64_build() {
  cmake -S "$root" -B "$root/build/arm64" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/tools/aarch64-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DONDREL_UNITY_BATCH=32 -DONDREL_MODULE_UNOPTIMISED=ON -DONDREL_TESTS_UNOPTIMISED=ON \
    -DONDREL_PYTHON="$root/build/py313/bin/python" >/dev/null
  # No arm64 interpreter here runs the module, and the host build compiles all
  # of its portable code: of the module only the files with code of their own
  # for aarch64 are compiled (ONDREL_ARM64_MODULE=1 compiles and links all of it).
  local targets=(engine_tests metal_tests) src
  if [ "${ONDREL_ARM64_MODULE:-0}" = 1 ]; then
    targets+=(torch_c)
  else
    # A file in a unity batch (ONDREL_UNITY, the default) is compiled with its batch.
    local dir=torch_c/CMakeFiles/torch_c_native.dir unity
    while IFS= read -r src; do
      unity=$(grep -lF "/$src\"" "$root/build/arm64/$dir"/Unity/unity_*.cxx 2>/dev/null | head -1 || true)
      if [ -n "$unity" ]; then
        targets+=("$dir/Unity/${unity##*/}.o")
      else
        targets+=("$dir/${src#torch_c/}.o")
      fi
    done < <(cd "$root" && grep -rlE '__aarch64__|__ARM_NEON|arm_neon\.h' torch_c/src --include='*.cpp' | sort)
  fi
  cmake --build "$root/build/arm64" --target "${targets[@]}"
}
# ONDREL_ARM64_BUILD=0 runs the suites of a tree built before (tools/run_tests.sh
# compiles it in the background of the TSan suite).
if [ "${ONDREL_ARM64_BUILD:-1}" = 1 ]; then
  stage arm64-build arm64_build
fi
# The engine and Metal suites under qemu-user (ONDREL_ARM64_RUN=0 skips them).
if [ "${ONDREL_ARM64_RUN:-1}" = 1 ]; then
  jobs=$(nproc 2>/dev/null || echo 2)
  stage arm64-tests ctest --test-dir "$root/build/arm64" --output-on-failure -j "$jobs" -L engine "$@"
fi
