"""Wall time, CPU time and peak RSS of `python -c "import torch"`: our module vs upstream.

Ours: build/py313/bin/python with build/host on PYTHONPATH (torch 2.13.0's
Python files over our _C.abi3.so). Upstream: torch 2.13.0 in the oracle
environment build/oracle. Both run in the same session, alternating, each in
a fresh process; the figures are the medians over --runs runs. CPU time
(user + system of the child) moves less than wall time on a busy machine.

The second table splits the import by module with `-X importtime`
(cumulative microseconds of each module, children included; medians over
the same number of runs): how long `torch._C` itself takes and how long the
modules that ask it most questions at import (`torch._refs`, `torch._prims`,
`torch._decomp`, `torch._meta_registrations`) take on either side.

    build/py313/bin/python bench/import_bench.py [--runs 9] [--code "import torch"] [--no-split]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
OURS = os.path.join(ROOT, "build", "py313", "bin", "python")
ORACLE = os.path.join(ROOT, "build", "oracle", "bin", "python")
HOST = os.path.join(ROOT, "build", "host")

SPLIT_MODULES = ("torch._C", "torch._refs", "torch._prims", "torch._decomp", "torch._decomp.decompositions",
                 "torch._meta_registrations", "torch.fx.node")
_IMPORTTIME = re.compile(r"import time:\s+(\d+) \|\s+(\d+) \|\s*(\S+)")


def run_once(python, code, env, flags=()):
    """Wall seconds, CPU seconds, peak RSS (MiB) and stderr of one child process."""
    t0 = time.perf_counter()
    child = subprocess.Popen([python, *flags, "-c", code], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - t0
    if status != 0:
        raise SystemExit(f"{python} -c {code!r} failed with status {status}:\n{err.decode(errors='replace')}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0, err.decode(errors="replace")


def cumulative_times(stderr):
    """Module name -> cumulative import microseconds, from -X importtime output."""
    out = {}
    for line in stderr.splitlines():
        m = _IMPORTTIME.match(line)
        if m:
            out[m.group(3)] = int(m.group(2))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--code", default="import torch")
    ap.add_argument("--no-split", action="store_true", help="skip the per-module table")
    args = ap.parse_args()

    ours_env = dict(os.environ, PYTHONPATH=HOST)
    oracle_env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    sides = (("ours", OURS, ours_env), ("upstream", ORACLE, oracle_env))
    # warm the file cache for both before measuring
    for _, python, env in sides:
        run_once(python, args.code, env)
    runs = {name: [] for name, _, _ in sides}
    for _ in range(args.runs):
        for name, python, env in sides:
            runs[name].append(run_once(python, args.code, env)[:3])
    med = {name: [statistics.median(r[i] for r in rs) for i in range(3)] for name, rs in runs.items()}
    print(f"{args.code!r}, median of {args.runs} runs, alternating")
    print(f"  {'':10s} {'wall ms':>9s} {'cpu ms':>9s} {'peak RSS MiB':>13s}")
    labels = {"ours": "ours", "upstream": "upstream"}
    for name in ("ours", "upstream"):
        w, c, r = med[name]
        print(f"  {labels[name]:10s} {w * 1e3:9.1f} {c * 1e3:9.1f} {r:13.1f}")
    (ow, oc, orss), (uw, uc, urss) = med["ours"], med["upstream"]
    print(f"  ours/upstream: wall {ow / uw:.2f}   cpu {oc / uc:.2f}   RSS {orss / urss:.2f}")
    print("  (ours: py3.13 with our _C; upstream: py3.11 with torch 2.13.0)")

    if args.no_split:
        return 0
    split = {name: [] for name, _, _ in sides}
    for _ in range(args.runs):
        for name, python, env in sides:
            split[name].append(cumulative_times(run_once(python, args.code, env, ("-X", "importtime"))[3]))
    print(f"\n-X importtime, cumulative ms (module and what it imports), median of {args.runs} runs")
    print(f"  {'module':30s} {'ours':>8s} {'upstream':>9s} {'ratio':>6s}")
    for mod in SPLIT_MODULES:
        o = [s[mod] for s in split["ours"] if mod in s]
        u = [s[mod] for s in split["upstream"] if mod in s]
        if not o or not u:
            continue
        om, um = statistics.median(o) / 1e3, statistics.median(u) / 1e3
        print(f"  {mod:30s} {om:8.1f} {um:9.1f} {om / um:6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
