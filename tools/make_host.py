"""Assembles build/host: torch 2.13.0's Python files with our torch._C.

Every package of the wheel (torch/, torchgen/, functorch/) and its metadata
(the .dist-info directory, so that `importlib.metadata` finds the
distribution) are extracted once; every native library of the wheel is left
out. Our `_C.abi3.so` is then copied in place of upstream's `_C` extension on
every build.

The metadata's RECORD describes what is installed, as an installer's does:
the entries of the files left out are dropped, the files made here
(placeholders, byte-compiled files) are added, and the entry of
`torch/_C.abi3.so` carries the hash and size of our module, rewritten on every
build. WHEEL names the tag of our build (CPython 3.13+, stable ABI) instead of
upstream's.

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
import base64
import compileall
import csv
import glob
import hashlib
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

STAMP = ".extracted-4"
NATIVE_SUFFIXES = (".so", ".dylib", ".dll", ".pyd", ".a", ".lib")


# Upstream's native libraries, C++ headers and build files: none of it is used.
EXCLUDED_DIRS = ("torch/lib/", "torch/include/", "torch/share/", "torch/bin/")


def is_native(name: str) -> bool:
    base = os.path.basename(name)
    return (name.startswith(EXCLUDED_DIRS) or base.endswith(NATIVE_SUFFIXES)
            or ".so." in base)


MODULE_NAME = "torch/_C.abi3.so"


def dist_info_dir(names) -> str:
    tops = {n.split("/", 1)[0] for n in names}
    found = sorted(t for t in tops if t.endswith(".dist-info"))
    if len(found) != 1:
        sys.exit("make_host: expected one .dist-info directory in the wheel, found %r" % found)
    return found[0]


def record_hash(path: str):
    h = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
            size += len(chunk)
    digest = base64.urlsafe_b64encode(h.digest()).rstrip(b"=").decode("ascii")
    return "sha256=" + digest, str(size)


def read_record(text: str):
    return [row for row in csv.reader(text.splitlines()) if row]


def write_rows(path: str, rows) -> None:
    tmp = path + ".new"
    with open(tmp, "w", newline="") as f:
        csv.writer(f, lineterminator="\n").writerows(rows)
    os.replace(tmp, path)


def write_record(root: str, info_dir: str, kept, made) -> None:
    """RECORD of the installed files: `kept` are the wheel's own rows of the
    files extracted unchanged, `made` the paths of files made here."""
    rows = list(kept)
    for rel in sorted(made):
        if rel.endswith(".pyc") or rel == MODULE_NAME:
            rows.append([rel, "", ""])  # byte code, and the module (stamped when copied)
        else:
            rows.append([rel, *record_hash(os.path.join(root, rel))])
    rows.append([info_dir + "/RECORD", "", ""])
    write_rows(os.path.join(root, info_dir, "RECORD"), rows)


def write_wheel_tag(root: str, info_dir: str) -> None:
    path = os.path.join(root, info_dir, "WHEEL")
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    with open(path) as f:
        lines = [l for l in f.read().splitlines() if l and not l.startswith("Tag:")]
    lines.append("Tag: cp313-abi3-" + platform)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def extract(wheel: str, host: str) -> None:
    tmp = host + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    with zipfile.ZipFile(wheel) as zf:
        info_dir = dist_info_dir(zf.namelist())
        record = read_record(zf.read(info_dir + "/RECORD").decode("utf-8"))
        extracted = set()
        for info in zf.infolist():
            name = info.filename
            if info.is_dir() or is_native(name) or name == info_dir + "/RECORD":
                continue
            zf.extract(info, tmp)
            extracted.add(name)
    before = set(walk_files(tmp))
    build_global_deps_stub(os.path.join(tmp, "torch", "lib"))
    write_shm_manager_placeholder(os.path.join(tmp, "torch", "bin"))
    packages = sorted({n.split("/", 1)[0] for n in extracted if "/" in n} - {info_dir})
    for top in packages:
        if os.path.isdir(os.path.join(tmp, top)):
            compileall.compile_dir(os.path.join(tmp, top), quiet=2, workers=0, stripdir=tmp,
                                   prependdir=host)
    write_wheel_tag(tmp, info_dir)
    extracted.discard(info_dir + "/WHEEL")
    made = (set(walk_files(tmp)) - before) | {info_dir + "/WHEEL", MODULE_NAME}
    kept = [row for row in record if row[0] in extracted]
    write_record(tmp, info_dir, kept, made)
    with open(os.path.join(tmp, STAMP), "w") as f:
        f.write(os.path.basename(wheel) + "\n")
    shutil.rmtree(host, ignore_errors=True)
    os.rename(tmp, host)


def walk_files(root: str):
    for d, _, files in os.walk(root):
        for f in files:
            yield os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/")


def stamp_module_record(host: str) -> None:
    """The RECORD line of our module: its hash and size as built."""
    info = [d for d in os.listdir(host) if d.endswith(".dist-info")]
    if len(info) != 1:
        return
    path = os.path.join(host, info[0], "RECORD")
    with open(path, newline="") as f:
        rows = read_record(f.read())
    ours = [MODULE_NAME, *record_hash(os.path.join(host, MODULE_NAME))]
    write_rows(path, [ours if row[0] == MODULE_NAME else row for row in rows])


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
    stamp_module_record(args.host)


if __name__ == "__main__":
    main()
