#!/usr/bin/env bash
# Sets up the machine (tools/setup_env.sh), configures and builds everything
# into build/cmake, and assembles build/host.  Extra arguments go to cmake.
# ONDREL_SETUP_PART=build sets up only what the build needs (tools/run_tests.sh
# sets up the rest meanwhile).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup_env.sh" "${ONDREL_SETUP_PART:-all}"
. "$root/tools/ccache_env.sh"
cmake -S "$root" -B "$root/build/cmake" -G Ninja \
  -DONDREL_PYTHON="$root/build/py313/bin/python" "$@" >/dev/null
cmake --build "$root/build/cmake"
