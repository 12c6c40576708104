"""torch.save and torch.load of a 100 MiB state dict: our module vs upstream.

Each side runs in its own process (ours: build/py313 with build/host on the
path; upstream: the oracle environment), alternating, --runs times; each
process builds the state dict once, then times --reps saves to a file and
--reps loads of it (plain, then with mmap=True) and reports its medians.
Figures are the medians over processes. Loading is skipped on a side that cannot load yet.

    build/py313/bin/python bench/checkpoint_bench.py [--runs 3] [--reps 3]
"""
import argparse
import json
import os
import statistics
import subprocess
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
OURS = os.path.join(ROOT, "build", "py313", "bin", "python")
ORACLE = os.path.join(ROOT, "build", "oracle", "bin", "python")
HOST = os.path.join(ROOT, "build", "host")

CHILD = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
path, reps = sys.argv[1], int(sys.argv[2])
# 100 MiB: 25 float32 matrices of 1024 x 1024 (4 MiB each)
row = [float(i % 97) for i in range(1024)]
block = torch.tensor([row] * 1024)
state = {f"layer{i}.weight": block if i == 0 else block * 1.0 for i in range(25)}
saves, loads, mapped = [], [], []
for _ in range(reps):
    t0 = time.perf_counter(); torch.save(state, path); saves.append(time.perf_counter() - t0)
try:
    for _ in range(reps):
        t0 = time.perf_counter(); loaded = torch.load(path); loads.append(time.perf_counter() - t0)
    for _ in range(reps):
        t0 = time.perf_counter(); loaded = torch.load(path, mmap=True); mapped.append(time.perf_counter() - t0)
    ok = len(loaded) == 25
except NotImplementedError:
    ok = False
print(json.dumps({"save": statistics.median(saves), "load": statistics.median(loads) if loads and ok else None,
                  "load_mmap": statistics.median(mapped) if mapped and ok else None}))
'''


def run(python, env, path, reps):
    r = subprocess.run([python, "-c", CHILD, path, str(reps)], env=env, capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(r.stderr[-2000:])
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    ours_env = dict(os.environ, PYTHONPATH=HOST)
    oracle_env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    with tempfile.TemporaryDirectory() as d:
        ours, theirs = [], []
        for _ in range(args.runs):
            ours.append(run(OURS, ours_env, os.path.join(d, "ours.pt"), args.reps))
            theirs.append(run(ORACLE, oracle_env, os.path.join(d, "theirs.pt"), args.reps))
    for what in ("save", "load", "load_mmap"):
        o = [r[what] for r in ours if r[what] is not None]
        u = [r[what] for r in theirs if r[what] is not None]
        if not o or not u:
            print(f"{what}: not measured on both sides (ours {len(o)}, upstream {len(u)} runs)")
            continue
        om, um = statistics.median(o), statistics.median(u)
        print(f"{what:9} of a 100 MiB state dict: ours {om * 1000:8.1f} ms, upstream {um * 1000:8.1f} ms, "
              f"ratio {om / um:.2f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
