"""Wall time and peak RSS of `python -c "import torch"`: our module vs upstream.

Ours: build/py313/bin/python with build/host on PYTHONPATH (torch 2.13.0's
Python files over our _C.abi3.so). Upstream: torch 2.13.0 in the oracle
environment build/oracle. Both run in the same session, alternating, each in
a fresh process; the figures are the medians over --runs runs.

    build/py313/bin/python bench/import_bench.py [--runs 7] [--code "import torch"]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
OURS = os.path.join(ROOT, "build", "py313", "bin", "python")
ORACLE = os.path.join(ROOT, "build", "oracle", "bin", "python")
HOST = os.path.join(ROOT, "build", "host")


def run_once(python, code, env):
    """Wall seconds and peak RSS (MiB) of one child process."""
    t0 = time.perf_counter()
    pid = subprocess.Popen([python, "-c", code], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(pid.pid, 0)
    wall = time.perf_counter() - t0
    if status != 0:
        raise SystemExit(f"{python} -c {code!r} failed with status {status}")
    return wall, usage.ru_maxrss / 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--code", default="import torch")
    args = ap.parse_args()

    ours_env = dict(os.environ, PYTHONPATH=HOST)
    oracle_env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    # warm the file cache for both before measuring
    run_once(OURS, args.code, ours_env)
    run_once(ORACLE, args.code, oracle_env)
    ours, upstream = [], []
    for _ in range(args.runs):
        ours.append(run_once(OURS, args.code, ours_env))
        upstream.append(run_once(ORACLE, args.code, oracle_env))
    ow = statistics.median(w for w, _ in ours)
    uw = statistics.median(w for w, _ in upstream)
    orss = statistics.median(r for _, r in ours)
    urss = statistics.median(r for _, r in upstream)
    print(f"{args.code!r}, median of {args.runs} runs")
    print(f"  ours     (py3.13, our _C):      {ow * 1000:8.1f} ms   peak RSS {orss:7.1f} MiB")
    print(f"  upstream (py3.11, torch 2.13):  {uw * 1000:8.1f} ms   peak RSS {urss:7.1f} MiB")
    print(f"  wall-time ratio ours/upstream: {ow / uw:.2f}   RSS ratio: {orss / urss:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
