#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh machine.
# Idempotent: each step is skipped when its result is already in place.
#   - Debian packages (compiler tool chain, OpenBLAS's pthread build, SLEEF, GoogleTest, ccache, the mold linker)
#   - build/py313: a Python 3.13 venv with torch's pure-Python dependencies, pytest, numpy
#   - build/oracle: a Python 3.11 venv with upstream torch 2.13.0 (reference only)
#   - build/wheel: the torch 2.13.0 wheel whose Python files make up build/host
#   - the arm64 cross tool chain, qemu-user and the arm64 libraries (multiarch)
# `setup_env.sh build` sets up only what the host build needs (the packages,
# build/py313, the wheel); `setup_env.sh rest` the others (the arm64 packages,
# build/oracle), which tools/run_tests.sh installs meanwhile in the background;
# no argument sets up both.
set -euo pipefail
part=${1:-all}
case $part in build|rest|all) ;; *) echo "usage: $0 [build|rest]" >&2; exit 2 ;; esac
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
mkdir -p "$build"

# The packages of a list that are not installed yet, in `missing`. With arm64
# libraries installed beside the native ones a bare name is ambiguous to dpkg,
# so the native architecture's copy is asked for too.
missing_of() {
  missing=()
  local p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || dpkg -s "$p:$(dpkg --print-architecture)" >/dev/null 2>&1 || missing+=("$p")
  done
}

# The engine links OpenBLAS's pthread build from its own directory: unlike the
# serial build it may be called from several threads at once. Installing it
# does not change which build the rest of the system uses by default.
# mold links the check trees' test programs (tools/run_tests.sh): a few
# seconds where the system linker takes tens with their debug line tables.
apt_pkgs=(ninja-build ccache libopenblas0-pthread libopenblas-pthread-dev libgtest-dev libsleef-dev
          glslc libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers mold)
# The arm64 check (tools/run_arm64_tests.sh): Debian's cross compiler, qemu's
# user-mode emulator and the arm64 builds of the libraries the engine links,
# installed beside the host's (multiarch).
arm64_pkgs=(g++-aarch64-linux-gnu qemu-user libopenblas0-pthread:arm64 libopenblas-pthread-dev:arm64
            libgtest-dev:arm64 libsleef-dev:arm64)
missing_of "${apt_pkgs[@]}"
host_missing=("${missing[@]}")
missing_of "${arm64_pkgs[@]}"
arm64_missing=("${missing[@]}")
# The arm64 architecture is added before the index update (the build's update
# then serves the rest too); each part installs only its own list.
[ "$part" = rest ] && host_missing=()
if [ ${#arm64_missing[@]} -gt 0 ]; then
  dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
fi
[ "$part" = build ] && arm64_missing=()
if [ $((${#host_missing[@]} + ${#arm64_missing[@]})) -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # One index update for both lists: the rest skips it after a recent one.
  if [ "$part" != rest ] || [ -z "$(find "$build/.apt-updated" -mmin -120 2>/dev/null)" ]; then
    apt-get update -q >/dev/null
    touch "$build/.apt-updated"
  fi
fi
if [ ${#host_missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${host_missing[*]}"
  # Keep the system's BLAS choices as they were (other programs may use them).
  alts=$(update-alternatives --get-selections 2>/dev/null | grep -E '^lib(open)?(blas|lapack)' || true)
  apt-get install -y -q "${host_missing[@]}" >/dev/null
  while read -r name _ path; do
    [ -n "$name" ] && [ -e "$path" ] && update-alternatives --set "$name" "$path" >/dev/null 2>&1 || true
  done <<< "$alts"
fi
if [ ${#arm64_missing[@]} -gt 0 ]; then
  echo "setup: installing the arm64 tool chain and libraries: ${arm64_missing[*]}"
  apt-get install -y -q --no-install-recommends "${arm64_missing[@]}" >/dev/null
fi

find_python() {  # $1 = major.minor
  local v=$1 c
  for c in "python$v" "$(pyenv root 2>/dev/null)/versions/$v"*/bin/"python$v" /usr/bin/"python$v" /usr/local/bin/"python$v"; do
    if [ -x "$(command -v "$c" 2>/dev/null)" ] && "$c" -c 'import sys' >/dev/null 2>&1; then
      command -v "$c"; return 0
    fi
  done
  return 1
}

py311=$(find_python 3.11) || { echo "setup: no Python 3.11 found" >&2; exit 1; }

if [ "$part" != rest ]; then
  py313=$(find_python 3.13) || { echo "setup: no Python 3.13 found" >&2; exit 1; }
  stamp="$build/py313/.ready-2"
  if [ ! -f "$stamp" ]; then
    echo "setup: creating build/py313 from $py313"
    rm -rf "$build/py313"
    "$py313" -m venv "$build/py313"
    "$build/py313/bin/pip" install -q typing_extensions sympy filelock networkx jinja2 fsspec pyyaml pytest numpy gguf \
      pytest-xdist
    touch "$stamp"
  fi

  # Later additions to the venv, each installed once.
  if ! "$build/py313/bin/python" -c "import xdist" >/dev/null 2>&1; then
    "$build/py313/bin/pip" install -q pytest-xdist
  fi

  # The wheel first: the oracle installs from the same file, so that a fresh
  # machine fetches it once.
  if ! ls "$build"/wheel/torch-2.13.0*.whl >/dev/null 2>&1; then
    echo "setup: fetching the torch 2.13.0 wheel"
    mkdir -p "$build/wheel"
    "$py311" -m pip download -q --no-deps -d "$build/wheel" torch==2.13.0
  fi
fi

if [ "$part" = build ]; then
  echo "setup: ready to build"
  exit 0
fi

stamp="$build/oracle/.ready-1"
if [ ! -f "$stamp" ]; then
  echo "setup: creating build/oracle (upstream torch 2.13.0 on $py311)"
  rm -rf "$build/oracle"
  "$py311" -m venv "$build/oracle"
  wheel=$(ls "$build"/wheel/torch-2.13.0*.whl | head -1)
  "$build/oracle/bin/pip" install -q "$wheel" numpy pyyaml
  touch "$stamp"
fi

echo "setup: environment ready"
