"""The BLAS kernel set our engine runs on, beside the products it decides:
a one-row product (1x768 @ 768x3072, a Linear(768, 3072) on one token) and a
square one (1024^3), float32, one thread on both sides; medians of ours and
of upstream torch and the ratio ours / upstream. A generic kernel set (the
library's fallback for a processor it does not know) shows at once as a
ratio of 2 or more beside its name.

The line above the table names the core in use, who chose it (the user's
OPENBLAS_CORETYPE, the library's own detection, or the platform layer's
selection by vector features) and what the library alone would have chosen
(the same library loaded in a fresh process).

--simulate-fallback re-initialises the library onto its generic core before
our first product (as on a processor it does not know), so the run shows what
the platform layer's selection makes of it.

Usage: build/py313/bin/python bench/blas_core_bench.py [--repeat R]
           [--simulate-fallback] [--no-upstream]
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ours_vs_upstream import MEDIAN, OURS, UPSTREAM, print_rows, run  # noqa: E402

WORKER = r'''
import ctypes, json, os, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
repeat = int(sys.argv[1])
simulate = "--simulate-fallback" in sys.argv
ours = hasattr(torch._C, "_aten_dispatch")
torch.set_num_threads(1)
''' + MEDIAN + r'''
res = {}

def blas():
    for line in open("/proc/self/maps"):
        path = line.split()[-1]
        if os.path.basename(path).startswith("libopenblas"):
            lib = ctypes.CDLL(path)
            lib.openblas_get_corename.restype = ctypes.c_char_p
            return path, lib
    return None, None

if ours:
    path, lib = blas()
    res["library"] = path or ""
    if simulate and lib is not None:
        # As on a processor the library does not know: its generic core
        # before the first product, the environment left as it was.
        generic = "armv8" if os.uname().machine == "aarch64" else "Prescott"
        had = os.environ.get("OPENBLAS_CORETYPE")
        os.environ["OPENBLAS_CORETYPE"] = generic
        lib.gotoblas_dynamic_quit()
        lib.gotoblas_dynamic_init()
        if had is None:
            del os.environ["OPENBLAS_CORETYPE"]
        else:
            os.environ["OPENBLAS_CORETYPE"] = had
        res["before first product"] = lib.openblas_get_corename().decode()
torch.manual_seed(0)
x, w = torch.randn(1, 768), torch.randn(768, 3072)
a, b = torch.randn(1024, 1024), torch.randn(1024, 1024)
res["one-row 1x768 @ 768x3072"] = median(lambda: x @ w)
res["square 1024^3"] = median(lambda: a @ b)
if ours and lib is not None:
    res["core"] = lib.openblas_get_corename().decode()
print("RESULT" + json.dumps(res))
'''

# The library's own choice: the same file loaded in a fresh process.
ALONE = r'''
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.openblas_get_corename.restype = ctypes.c_char_p
print(lib.openblas_get_corename().decode())
'''


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repeat", type=int, default=21)
    p.add_argument("--simulate-fallback", action="store_true")
    p.add_argument("--no-upstream", action="store_true")
    args = p.parse_args()
    flags = ["--simulate-fallback"] if args.simulate_fallback else []
    ours = run(OURS, WORKER, args.repeat, *flags, prefix="RESULT")
    theirs = {} if args.no_upstream else run(UPSTREAM, WORKER, args.repeat, prefix="RESULT")
    core = ours.get("core", "?")
    alone = "?"
    if ours.get("library"):
        alone = subprocess.run([OURS, "-c", ALONE, ours["library"]], capture_output=True, text=True).stdout.strip()
    user = os.environ.get("OPENBLAS_CORETYPE")
    if user is not None:
        by = f"the user (OPENBLAS_CORETYPE={user})"
    elif "before first product" in ours:
        fell = ours["before first product"]
        by = "the platform layer" if core != fell else "nobody (still the generic core)"
        by += f"; simulated fallback to {fell}"
    else:
        by = "the library" if core == alone else "the platform layer"
    print(f"BLAS core in use: {core}, chosen by {by}; the library alone picks {alone}")
    print_rows(ours, theirs, ("one-row 1x768 @ 768x3072", "square 1024^3"), 40,
               label=lambda name: f"{name} [{core}]")


if __name__ == "__main__":
    main()
