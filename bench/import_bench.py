"""Wall time, CPU time and peak RSS of `python -c "import torch"`: our module vs upstream.

Ours: build/py313/bin/python with build/host on PYTHONPATH (torch 2.13.0's
Python files over our _C.abi3.so). Upstream: torch 2.13.0 in the oracle
environment build/oracle. Both run in the same session, alternating, each in
a fresh process; the figures are the medians over --runs runs. CPU time
(user + system of the child) moves less than wall time on a busy machine.

The second table splits the import by module with `-X importtime` (each
module's own time, without the modules it imports; medians over the same
number of runs): `torch._C` itself, the modules that ask it most questions
at import (`torch._refs`, `torch._prims`, `torch._decomp.decompositions`,
`torch._meta_registrations`, `torch.fx.node`) and everything else. The two
sides import the same modules but not always in the same order, so only own
times compare. A module's figure includes any garbage collection that happens
to run while it loads; the third table gives the collector's share of the
whole import on each side.

    build/py313/bin/python bench/import_bench.py [--runs 9] [--code "import torch"] [--no-split]
"""
import argparse
import json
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

SPLIT_MODULES = ("torch._C", "torch._refs", "torch._prims", "torch._decomp.decompositions",
                 "torch._meta_registrations", "torch.fx.node")
_IMPORTTIME = re.compile(r"import time:\s+(\d+) \|\s+(\d+) \|\s*(\S+)")

# Runs `import torch` with a collector callback; prints generation -> [collections, seconds] as JSON.
GC_PROBE = """
import gc, json, sys, time
_gc = {0: [0, 0.0], 1: [0, 0.0], 2: [0, 0.0]}
_t = [0.0]
def _cb(phase, info):
    if phase == "start":
        _t[0] = time.perf_counter()
    else:
        e = _gc[info["generation"]]
        e[0] += 1
        e[1] += time.perf_counter() - _t[0]
gc.callbacks.append(_cb)
import torch
gc.callbacks.remove(_cb)
sys.stderr.write("GC " + json.dumps(_gc) + "\\n")
"""


# Times every call `import torch` makes into the Python-written functions of
# our torch._C (calls they make to each other count once, in the outer one);
# prints name -> [calls, seconds] as JSON.
ANSWERS_PROBE = """
import importlib.abc, importlib.machinery, json, sys, time, types
_calls = {}
_depth = [0]
def _timed(name, fn):
    def call(*args, **kwargs):
        if _depth[0]:
            return fn(*args, **kwargs)
        _depth[0] = 1
        t0 = time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            dt = time.perf_counter() - t0
            _depth[0] = 0
            e = _calls.setdefault(name, [0, 0.0])
            e[0] += 1
            e[1] += dt
    return call
class _Hook(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name != "torch._C":
            return None
        sys.meta_path.remove(self)
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        inner = spec.loader
        class _Loader(importlib.abc.Loader):
            def create_module(self, spec):
                return inner.create_module(spec)
            def exec_module(self, module):
                inner.exec_module(module)
                for n, f in list(vars(module).items()):
                    if isinstance(f, types.FunctionType) and f.__code__.co_filename == "torch_c_bootstrap.py":
                        setattr(module, n, _timed(n, f))
        spec.loader = _Loader()
        return spec
sys.meta_path.insert(0, _Hook())
import torch
sys.stderr.write("ANSWERS " + json.dumps(_calls) + "\\n")
"""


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


def own_times(stderr):
    """Module name -> its own import microseconds, from -X importtime output."""
    out = {}
    for line in stderr.splitlines():
        m = _IMPORTTIME.match(line)
        if m:
            out[m.group(3)] = int(m.group(1))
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
    for name in ("ours", "upstream"):
        w, c, r = med[name]
        print(f"  {name:10s} {w * 1e3:9.1f} {c * 1e3:9.1f} {r:13.1f}")
    (ow, oc, orss), (uw, uc, urss) = med["ours"], med["upstream"]
    print(f"  ours/upstream: wall {ow / uw:.2f}   cpu {oc / uc:.2f}   RSS {orss / urss:.2f}")
    print("  (ours: py3.13 with our _C; upstream: py3.11 with torch 2.13.0)")

    if args.no_split:
        return 0
    split = {name: [] for name, _, _ in sides}
    for _ in range(args.runs):
        for name, python, env in sides:
            split[name].append(own_times(run_once(python, args.code, env, ("-X", "importtime"))[3]))
    print(f"\n-X importtime, own ms of each module, median of {args.runs} runs")
    print(f"  {'module':30s} {'ours':>8s} {'upstream':>9s} {'ratio':>6s}")

    def row(label, pick):
        om = statistics.median(pick(s) for s in split["ours"]) / 1e3
        um = statistics.median(pick(s) for s in split["upstream"]) / 1e3
        print(f"  {label:30s} {om:8.1f} {um:9.1f} {om / um if um else float('nan'):6.2f}")

    for mod in SPLIT_MODULES:
        row(mod, lambda s, mod=mod: s.get(mod, 0))
    row("all other modules", lambda s: sum(v for k, v in s.items() if k not in SPLIT_MODULES))
    row("all modules", lambda s: sum(s.values()))

    gcs = {name: [] for name, _, _ in sides}
    for _ in range(args.runs):
        for name, python, env in sides:
            err = run_once(python, GC_PROBE, env)[3]
            line = [l for l in err.splitlines() if l.startswith("GC ")][-1]
            gcs[name].append(json.loads(line[3:]))
    print(f"\ngarbage collection during `import torch`, median of {args.runs} runs (collections, ms)")
    print(f"  {'generation':10s} {'ours':>16s} {'upstream':>16s}")
    for gen in ("0", "1", "2"):
        cells = []
        for name in ("ours", "upstream"):
            n = statistics.median(g[gen][0] for g in gcs[name])
            ms = statistics.median(g[gen][1] for g in gcs[name]) * 1e3
            cells.append(f"{n:5.0f} {ms:8.1f} ms")
        print(f"  {gen:10s} {cells[0]:>16s} {cells[1]:>16s}")
    totals = [statistics.median(sum(v[1] for v in g.values()) for g in gcs[name]) * 1e3 for name in ("ours", "upstream")]
    print(f"  {'all':10s} {totals[0]:13.1f} ms {totals[1]:13.1f} ms")

    answers = []
    for _ in range(args.runs):
        err = run_once(OURS, ANSWERS_PROBE, ours_env)[3]
        answers.append(json.loads([l for l in err.splitlines() if l.startswith("ANSWERS ")][-1][8:]))
    names = sorted({n for a in answers for n in a}, key=lambda n: -statistics.median(a.get(n, [0, 0])[1] for a in answers))
    total = statistics.median(sum(v[1] for v in a.values()) for a in answers) * 1e3
    print(f"\nours: torch._C functions written in Python that `import torch` calls, median of {args.runs} runs")
    print(f"  (time inside each call, collections that run during it included): all {total:.1f} ms")
    for n in names[:8]:
        calls = statistics.median(a.get(n, [0, 0])[0] for a in answers)
        ms = statistics.median(a.get(n, [0, 0])[1] for a in answers) * 1e3
        print(f"  {n:40s} {calls:6.0f} calls {ms:8.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
