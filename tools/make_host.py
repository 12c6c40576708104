"""Assembles build/host: torch 2.13.0's Python files with our torch._C.

The wheel's Python package files (torch/ and torchgen/) are extracted once;
every native library of the wheel is left out. Our `_C.abi3.so` is then
copied in place of upstream's `_C` extension on every build.

torch/__init__.py loads `lib/libtorch_global_deps.so` with ctypes at import
on Linux (it pre-loads CUDA and OpenMP libraries for upstream's own
extension). Nothing of ours needs it, but the import fails without a file
there, so an empty shared library of our own, built by this script with the
C compiler, takes its place.

torch/__init__.py also checks that `torch/bin/torch_shm_manager` exists
before it calls `_initExtension` (upstream's shared-memory helper for
multiprocessing). The module starts no such helper; a placeholder script
that refuses to run takes its place.

The extracted Python files are byte-compiled once by the interpreter that
runs this script (Python 3.13), as pip does when it installs a wheel, so an
import does not recompile torch's sources in environments that do not write
bytecode (PYTHONDONTWRITEBYTECODE).
"""
import argparse
import compileall
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

STAMP = ".extracted-3"
NATIVE_SUFFIXES = (".so", ".dylib", ".dll", ".pyd", ".a", ".lib")


# Upstream's native libraries, C++ headers and build files: none of it is used.
EXCLUDED_DIRS = ("torch/lib/", "torch/include/", "torch/share/", "torch/bin/")


def is_native(name: str) -> bool:
    base = os.path.basename(name)
    return (name.startswith(EXCLUDED_DIRS) or base.endswith(NATIVE_SUFFIXES)
            or ".so." in base)


def extract(wheel: str, host: str) -> None:
    tmp = host + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    with zipfile.ZipFile(wheel) as zf:
        for info in zf.infolist():
            name = info.filename
            top = name.split("/", 1)[0]
            if top not in ("torch", "torchgen") or info.is_dir() or is_native(name):
                continue
            zf.extract(info, tmp)
    build_global_deps_stub(os.path.join(tmp, "torch", "lib"))
    write_shm_manager_placeholder(os.path.join(tmp, "torch", "bin"))
    for top in ("torch", "torchgen"):
        compileall.compile_dir(os.path.join(tmp, top), quiet=2, workers=0, stripdir=tmp,
                               prependdir=host)
    with open(os.path.join(tmp, STAMP), "w") as f:
        f.write(os.path.basename(wheel) + "\n")
    shutil.rmtree(host, ignore_errors=True)
    os.rename(tmp, host)


def build_global_deps_stub(libdir: str) -> None:
    os.makedirs(libdir, exist_ok=True)
    with tempfile.TemporaryDirectory() as td:
        src = os.path.join(td, "empty.c")
        with open(src, "w") as f:
            f.write("/* Placeholder loaded by torch/__init__.py; exports nothing. */\n"
                    "int torch_c_global_deps_placeholder;\n")
        cc = os.environ.get("CC", "cc")
        subprocess.run([cc, "-shared", "-fPIC", "-o",
                        os.path.join(libdir, "libtorch_global_deps.so"), src], check=True)


def write_shm_manager_placeholder(bindir: str) -> None:
    os.makedirs(bindir, exist_ok=True)
    path = os.path.join(bindir, "torch_shm_manager")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                "# Placeholder: torch._C has no shared-memory manager process.\n"
                "echo 'torch_shm_manager: not available with this torch._C' >&2\n"
                "exit 1\n")
    os.chmod(path, 0o755)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--wheel-dir", required=True)
    ap.add_argument("--host", required=True)
    ap.add_argument("--module", required=True)
    args = ap.parse_args()
    wheels = sorted(glob.glob(os.path.join(args.wheel_dir, "torch-2.13.0*.whl")))
    if not wheels:
        sys.exit("make_host: no torch 2.13.0 wheel in %s; run tools/setup_env.sh" % args.wheel_dir)
    if not os.path.exists(os.path.join(args.host, STAMP)):
        extract(wheels[0], args.host)
    dest = os.path.join(args.host, "torch", "_C.abi3.so")
    tmp = dest + ".new"
    shutil.copyfile(args.module, tmp)
    os.replace(tmp, dest)


if __name__ == "__main__":
    main()
