#!/usr/bin/env bash
# Runs the hostile-argument sections of tests/module/hostile.py against a
# module built with AddressSanitizer and UndefinedBehaviorSanitizer.
#   tools/hostile_asan.sh [section ...]   (default: every section)
# The module is built in build/asan-mod and placed in a copy of build/host
# (build/host-asan), so build/host keeps the ordinary module.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py="$root/build/py313/bin/python"
. "$root/tools/ccache_env.sh"
cmake -S "$root" -B "$root/build/asan-mod" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DONDREL_SANITIZE=ON \
  -DONDREL_PYTHON="$py" >/dev/null
cmake --build "$root/build/asan-mod" --target torch_c
[ -d "$root/build/host" ] || "$root/tools/build.sh"
rm -rf "$root/build/host-asan"
cp -a "$root/build/host" "$root/build/host-asan"
cp "$root/build/asan-mod/torch_c/_C.abi3.so" "$root/build/host-asan/torch/_C.abi3.so"
sections=("$@")
[ ${#sections[@]} -gt 0 ] || sections=(functions types dispatch operators random)
# libstdc++ is preloaded with the sanitizer runtime so that its exception
# interceptor finds the real __cxa_throw. A failed `new` aborts under the
# sanitizer, so sizes that merely cannot be allocated are left out.
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1
export PYTHONPATH="$root/build/host-asan" HOSTILE_NO_HUGE=1
status=0
for s in "${sections[@]}"; do
  progress=$(mktemp)
  if summary=$(HOSTILE_PROGRESS="$progress" "$py" -W ignore "$root/tests/module/hostile.py" "$s"); then
    echo "$summary" | tail -n 1
    if echo "$summary" | tail -n 1 | grep -q '"system_errors": \[\], "internal_errors": \[\]'; then
      echo "hostile $s: ok"
    else
      echo "hostile $s: error paths reached the boundary unhandled (see the summary above)"
      status=1
    fi
  else
    echo "hostile $s: FAILED during: $(tr -s ' ' < "$progress")"
    status=1
  fi
  rm -f "$progress"
done
exit $status
