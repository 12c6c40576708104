#!/usr/bin/env bash
# Builds everything and runs every test through ctest: the GoogleTest engine
# tests and the pytest module tests (on every core), with their bit-exactness
# and thread-invariance suites once more at each instruction-set level below
# the processor's own (ctest label "levels", tests/CMakeLists.txt), then the engine and Metal
# tests again in a second build under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the engine tests in a third under
# ThreadSanitizer (the Metal emulation's fibers stay out of that one); last the
# aarch64 cross build of the engine, the Metal runtime and their tests, run
# under qemu-user (tools/run_arm64_tests.sh). A fresh machine is set up first
# (tools/setup_env.sh), partly in the background of the host build. Each
# check tree compiles in the background, at the lowest priority, while the
# tests before it run. Each stage prints its wall-clock
# and processor time, and a table of all of them closes the run
# (bench/ci_stages.py reads them back from a saved log).

set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/stage_times.sh"
export ONDREL_STAGE_LOG
ONDREL_STAGE_LOG=$(mktemp)
run_start=$(date +%s.%N)
# A stage still running in the background when the run fails is ended with it.
bg_pid=
trap '[ -n "$bg_pid" ] && stage_kill_tree "$bg_pid" && rm -f "$bg_log"; stage_summary "$run_start"; rm -f "$ONDREL_STAGE_LOG"' EXIT

# What the build needs is set up first; the rest (the oracle environment, the
# arm64 tool chain and libraries: downloads and unpacking, little processor
# time) is set up in the background while the host build compiles.
stage setup "$root/tools/setup_env.sh" build
setup_rest_log=$(mktemp)
# (Its stage line counts its own time; the run's total wall time counts it twice.)
stage setup-rest "$root/tools/setup_env.sh" rest >"$setup_rest_log" 2>&1 &
setup_rest_pid=$!
# A fresh tree is configured without the native benches, which no test runs
# (a tree configured before keeps its choice; -DONDREL_BENCHES=ON adds them).
host_cfg=()
[ -f "$root/build/cmake/CMakeCache.txt" ] || host_cfg=(-DONDREL_BENCHES=OFF)
ONDREL_SETUP_PART=build stage host-build "$root/tools/build.sh" "${host_cfg[@]}"
setup_rest_rc=0
wait "$setup_rest_pid" || setup_rest_rc=$?
cat "$setup_rest_log"
rm -f "$setup_rest_log"
[ "$setup_rest_rc" = 0 ] || exit "$setup_rest_rc"
jobs=$(nproc 2>/dev/null || echo 2)

# Each check tree compiles in the background while the tests before it run,
# at the lowest priority (nice 19): it takes the processor time the tests
# leave, where a suite's last processes run on fewer processors than there
# are, or a worker waits for a child, and the whole machine once they end.
# Its output is printed when it is waited for.
start_background() {  # COMMAND... (a stage)
  bg_log=$(mktemp)
  ( renice -n 19 -p "$BASHPID" >/dev/null; "$@" ) >"$bg_log" 2>&1 &
  bg_pid=$!
}
finish_background() {
  local rc=0
  wait "$bg_pid" || rc=$?
  bg_pid=
  cat "$bg_log"
  rm -f "$bg_log"
  return $rc
}

. "$root/tools/ccache_env.sh"
# Sanitizer builds keep line tables only (-g1): full debug information would
# double their compile time and adds nothing to a report. Their libraries
# compile in unity batches of 32 files rather than 8: an unoptimised batch
# spends most of its time emitting the inline engine code it instantiates,
# once per batch (four batches of 8 took 48 processor-seconds under
# ASan/UBSan, the same 32 files in one batch 33). The shipped module's tree
# keeps batches of 8.
# They link with mold where it is installed (tools/setup_env.sh installs it;
# the cross tool chain keeps its own linker).
check_linker=()
command -v ld.mold >/dev/null && check_linker=(-DONDREL_LINKER=mold)
asan_build() {
  cmake -S "$root" -B "$root/build/asan" -G Ninja -DONDREL_SANITIZE=ON -DONDREL_UNITY_BATCH=32 "${check_linker[@]}" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
    -DONDREL_PYTHON="$root/build/py313/bin/python" >/dev/null
  cmake --build "$root/build/asan" --target engine_tests metal_tests
}
start_background stage asan-build asan_build
stage host-tests ctest --test-dir "$root/build/cmake" --output-on-failure -j "$jobs" "$@"
finish_background

# The engine tests open the host Metal device but run none of its kernels:
# the host's copies of the kernels compile unoptimised in this tree.
tsan_build() {
  cmake -S "$root" -B "$root/build/tsan" -G Ninja -DONDREL_TSAN=ON -DONDREL_UNITY_BATCH=32 "${check_linker[@]}" -DONDREL_TESTS_UNOPTIMISED=ON -DONDREL_MSL_HOST_OPT=-O0 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DONDREL_PYTHON="$root/build/py313/bin/python" >/dev/null
  cmake --build "$root/build/tsan" --target engine_tests
}
start_background stage tsan-build tsan_build
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  stage asan-tests ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs" -L sanitize
finish_background

# The arm64 tree (tools/run_arm64_tests.sh) compiles meanwhile and runs its
# suites under qemu-user last.
start_background env ONDREL_ARM64_RUN=0 "$root/tools/run_arm64_tests.sh"
# The engine suite's shards (tests/CMakeLists.txt) side by side.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  stage tsan-tests ctest --test-dir "$root/build/tsan" --output-on-failure -j "$jobs" -R '^engine_[0-9]+$'
finish_background
ONDREL_ARM64_BUILD=0 "$root/tools/run_arm64_tests.sh"
