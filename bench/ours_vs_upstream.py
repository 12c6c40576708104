"""Runs one benchmark worker under our module and under upstream torch, each
in its own process at its default thread count, and prints the medians and
the ratio ours / upstream per measurement."""
import argparse
import json
import os
import statistics
import subprocess

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
OURS = os.path.join(ROOT, "build", "py313", "bin", "python")
UPSTREAM = os.path.join(ROOT, "build", "oracle", "bin", "python")

# Worker text: the median wall time of `repeat` calls after one warm-up call
# (the worker defines `repeat` and imports `statistics` and `time`); another
# clock may be passed (time.process_time: the process's processor time,
# which a one-thread measurement keeps when other work preempts it).
MEDIAN = r'''def median(fn, clock=time.perf_counter):
    fn()
    runs = []
    for _ in range(repeat):
        t0 = clock()
        fn()
        runs.append(clock() - t0)
    return statistics.median(runs)
'''

# Worker text up to its measurements: imports, the repeat count (argv[1]),
# torch.set_num_threads(argv[2]) and `median`.
THREADED_WORKER_HEAD = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
repeat = int(sys.argv[1])
torch.set_num_threads(int(sys.argv[2]))
''' + MEDIAN


def dump_total(path):
    """The instruction total of one callgrind dump."""
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise SystemExit("no totals in " + path)


def run(python, worker, repeat, *flags, prefix=""):
    """Runs `worker` under `python` (our module on the path for OURS, no
    PYTHONPATH for upstream) with the repeat count and `flags` as arguments;
    returns the JSON of its last output line starting with `prefix`."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if python == OURS:
        env["PYTHONPATH"] = os.path.join(ROOT, "build", "host")
    r = subprocess.run([python, "-c", worker, str(repeat), *flags], capture_output=True, text=True, env=env,
                       timeout=1800)
    if r.returncode != 0:
        raise SystemExit(r.stderr)
    line = [l for l in r.stdout.strip().splitlines() if l.startswith(prefix)][-1]
    return json.loads(line[len(prefix):])


def compare(worker, width=40):
    """Parses --repeat/--no-upstream, runs both sides, prints the table and
    returns our measurements."""
    p = argparse.ArgumentParser()
    p.add_argument("--repeat", type=int, default=7)
    p.add_argument("--no-upstream", action="store_true")
    args = p.parse_args()
    ours = run(OURS, worker, args.repeat)
    theirs = {} if args.no_upstream else run(UPSTREAM, worker, args.repeat)
    print_rows(ours, theirs, ours, width)
    return ours


def print_rows(ours, theirs, names, width, label=lambda name: name):
    """Prints one line per name: our median, upstream's where it has one, and
    the ratio ours / upstream; `label` gives the line's first column."""
    for name in names:
        t = ours[name]
        line = f"{label(name):{width}s} ours {t * 1e3:9.2f} ms"
        if name in theirs:
            line += f"   upstream {theirs[name] * 1e3:9.2f} ms   ratio {t / theirs[name]:6.2f}"
        print(line)


def alternate(worker, rounds, repeat, *flags, upstream=True):
    """Runs `worker` (printing "RESULT" and a JSON object of times) on our
    side and upstream's in alternating processes, `rounds` times, so both see
    the same load over time; returns each side's times by name, one per
    round (upstream's empty when `upstream` is false)."""
    ours, theirs = {}, {}
    for _ in range(rounds):
        for k, v in run(OURS, worker, repeat, *flags, prefix="RESULT").items():
            ours.setdefault(k, []).append(v)
        if upstream:
            for k, v in run(UPSTREAM, worker, repeat, *flags, prefix="RESULT").items():
                theirs.setdefault(k, []).append(v)
    return ours, theirs


def print_medians(ours, theirs, width=44, indent="  "):
    """Prints, per name of `alternate`'s results, the median of our rounds,
    upstream's where it has the name, and the ratio ours / upstream."""
    for name, ts in ours.items():
        t = statistics.median(ts)
        line = f"{indent}{name:{width}s} ours {t * 1e3:9.3f} ms"
        if name in theirs:
            u = statistics.median(theirs[name])
            line += f"   upstream {u * 1e3:9.3f} ms   ratio {t / u:7.2f}"
        print(line, flush=True)
