#!/usr/bin/env bash
# Cross-builds the engine, the Metal runtime and kernels, platform/ and the
# extension module for aarch64 Linux into build/arm64, and runs the engine and
# Metal test suites under qemu-user.
# Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup_env.sh"
. "$root/tools/ccache_env.sh"
# The engine and the Metal runtime optimised as in the host build (their
# suites run under emulation); the module's own files, only compiled and
# linked, unoptimised.
cmake -S "$root" -B "$root/build/arm64" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/tools/aarch64-toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DONDREL_MODULE_UNOPTIMISED=ON \
  -DONDREL_PYTHON="$root/build/py313/bin/python" >/dev/null
# The module is compiled and linked only (no arm64 interpreter here).
cmake --build "$root/build/arm64" --target engine_tests metal_tests torch_c
# The engine and Metal suites under qemu-user (ONDREL_ARM64_RUN=0 skips them).
if [ "${ONDREL_ARM64_RUN:-1}" = 1 ]; then
  jobs=$(nproc 2>/dev/null || echo 2)
  ctest --test-dir "$root/build/arm64" --output-on-failure -j "$jobs" -L engine "$@"
fi
