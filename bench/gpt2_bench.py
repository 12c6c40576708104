"""GPT-2 small (124M, from a `transformers` GPT2Config with random weights;
nothing is downloaded): one training step on batch 4 x 128 (forward with the
loss, backward, AdamW's step, zero_grad, each timed), greedy generation of
32 tokens with the KV cache, and the training process's peak resident memory
(max RSS), its resident memory after each zero_grad, and the kernel's share
(system time and minor page faults of start-up and of each timed run) --
our torch._C against upstream torch in the same run, at 1 and 4 threads.

`transformers` is installed for the benchmark alone, pinned, into its own
virtual environments under build/bench-venv/ (one on our Python 3.13 side,
one on the oracle's 3.11 side), each of which sees its parent environment's
packages through a .pth file; the test environments are never touched.

The two sides run in alternating processes (ours, upstream, ours, ...) for
--rounds rounds; times are medians over every timed step of every round,
memory figures medians over the rounds, ratios ours / upstream.

Both sides run out of the box: OMP_WAIT_POLICY is removed from their
environment, so upstream's OpenMP workers spin between parallel regions as
they do for a user. --passive sets OMP_WAIT_POLICY=PASSIVE for both sides
instead (upstream's workers then sleep at once; on a shared machine, where
spinning workers stall each other, that keeps upstream's 4-thread runs from
taking minutes, but it slows upstream on a quiet one).

Usage: build/py313/bin/python bench/gpt2_bench.py [--rounds R] [--steps S]
           [--threads 1,4] [--only train|generate] [--no-upstream] [--host DIR]
           [--passive]
Run it pinned and apart from other work, e.g. under taskset -c 2-7.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ours_vs_upstream import OURS, ROOT, UPSTREAM  # noqa: E402

# The newest release that imports and runs GPT-2 on torch 2.13.0 under both
# Python 3.11 and 3.13.
TRANSFORMERS = "transformers==5.27.1"
VENVS = os.path.join(ROOT, "build", "bench-venv")

WORKER = r'''
import json, os, resource, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
from transformers import GPT2Config, GPT2LMHeadModel
mode, threads, steps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
torch.set_num_threads(threads)
BATCH, SEQ, PROMPT, NEW = 4, 128, 8, 32


def usage():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_stime, r.ru_minflt


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


torch.manual_seed(0)
model = GPT2LMHeadModel(GPT2Config())
out = {}
if mode == "train":
    model.train()
    opt = torch.optim.AdamW(model.parameters(), lr=1e-4)
    idx = torch.randint(0, model.config.vocab_size, (BATCH, SEQ))
    phases = {"forward": [], "backward": [], "AdamW step": [], "zero_grad": [], "training step": []}
    after = []
    for i in range(steps + 1):
        if i == 1:
            warm = usage()
        t0 = time.perf_counter()
        loss = model(idx, labels=idx).loss
        t1 = time.perf_counter()
        loss.backward()
        t2 = time.perf_counter()
        opt.step()
        t3 = time.perf_counter()
        opt.zero_grad()
        t4 = time.perf_counter()
        del loss
        after.append(rss())
        if i:
            for k, t in zip(phases, (t1 - t0, t2 - t1, t3 - t2, t4 - t3, t4 - t0)):
                phases[k].append(t)
    out = {"times": phases, "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, "after": after}
else:
    model.eval()
    prompt = torch.randint(0, model.config.vocab_size, (1, PROMPT))
    runs = []
    with torch.no_grad():
        for i in range(steps + 1):
            if i == 1:
                warm = usage()
            t0 = time.perf_counter()
            ids = model.generate(prompt, max_new_tokens=NEW, min_new_tokens=NEW, do_sample=False, use_cache=True,
                                 pad_token_id=model.config.eos_token_id)
            runs.append(time.perf_counter() - t0)
    assert ids.shape == (1, PROMPT + NEW), ids.shape
    out = {"times": {"generate 32 tokens": runs[1:]}, "tokens": ids[0].tolist()}
end = usage()
out["system"] = {"sys s, start-up": warm[0], "sys ms per timed run": (end[0] - warm[0]) / steps * 1e3,
                 "minor faults, start-up": warm[1], "minor faults per run": (end[1] - warm[1]) / steps}
print("RESULT " + json.dumps(out))
'''


def venv_python(side):
    return os.path.join(VENVS, side, "bin", "python")


def ensure_venv(side, parent):
    """Creates build/bench-venv/<side> on the parent environment's
    interpreter, lets it see the parent's packages, and installs the pinned
    transformers into it (once)."""
    marker = os.path.join(VENVS, side, ".installed")
    if os.path.exists(marker) and open(marker).read().strip() == TRANSFORMERS:
        return
    target = os.path.join(VENVS, side)
    subprocess.run([parent, "-m", "venv", "--clear", target], check=True)
    py = venv_python(side)
    site = subprocess.run([py, "-c", "import site; print(site.getsitepackages()[0])"], check=True,
                          capture_output=True, text=True).stdout.strip()
    parent_site = subprocess.run([parent, "-c", "import site; print(site.getsitepackages()[0])"], check=True,
                                 capture_output=True, text=True).stdout.strip()
    with open(os.path.join(site, "parent-env.pth"), "w") as f:
        f.write(os.path.realpath(parent_site) + "\n")
    r = subprocess.run([py, "-m", "pip", "install", "-q", "--disable-pip-version-check", TRANSFORMERS])
    if r.returncode != 0:
        raise SystemExit(f"could not install {TRANSFORMERS} into {target} (is the package index reachable?)")
    with open(marker, "w") as f:
        f.write(TRANSFORMERS + "\n")


def run(side, mode, threads, steps, host, passive):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env.pop("OMP_WAIT_POLICY", None)
    if passive:
        env["OMP_WAIT_POLICY"] = "PASSIVE"
    if side == "ours":
        env["PYTHONPATH"] = host
    r = subprocess.run([venv_python(side), "-c", WORKER, mode, str(threads), str(steps)], capture_output=True,
                       text=True, env=env, timeout=3600)
    if r.returncode != 0:
        raise SystemExit(f"{side} {mode} at {threads} threads failed:\n{r.stderr[-4000:]}")
    line = [l for l in r.stdout.splitlines() if l.startswith("RESULT ")][-1]
    return json.loads(line[len("RESULT "):])


def gib(n):
    return f"{n / 2**30:6.2f} GB"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--steps", type=int, default=3, help="timed steps (or generations) per process")
    p.add_argument("--threads", default="1,4")
    p.add_argument("--only", choices=("train", "generate"))
    p.add_argument("--no-upstream", action="store_true")
    p.add_argument("--host", default=os.path.join(ROOT, "build", "host"),
                   help="where our torch package is (a copy of build/host to compare builds)")
    p.add_argument("--passive", action="store_true", help="run both sides with OMP_WAIT_POLICY=PASSIVE")
    args = p.parse_args()
    sides = ["ours"] + ([] if args.no_upstream else ["upstream"])
    ensure_venv("ours", OURS)
    if not args.no_upstream:
        ensure_venv("upstream", UPSTREAM)
    modes = [args.only] if args.only else ["train", "generate"]
    print("OMP_WAIT_POLICY=PASSIVE on both sides" if args.passive else "out of the box (no OMP_WAIT_POLICY)")
    print(f"{'threads':>7s} {'measure':22s} {'ours':>11s} {'upstream':>11s} {'ratio':>6s}")
    for threads in (int(t) for t in args.threads.split(",")):
        for mode in modes:
            times = {s: {} for s in sides}
            system = {s: {} for s in sides}
            mem = {s: {"peak": [], "after": []} for s in sides}
            tokens = {}
            for _ in range(args.rounds):
                for s in sides:
                    res = run(s, mode, threads, args.steps, args.host, args.passive)
                    for k, v in res["times"].items():
                        times[s].setdefault(k, []).extend(v)
                    for k, v in res["system"].items():
                        system[s].setdefault(k, []).append(v)
                    if mode == "train":
                        mem[s]["peak"].append(res["peak"])
                        mem[s]["after"].append(res["after"])
                    else:
                        tokens[s] = res["tokens"]
            for k in times["ours"]:
                o = statistics.median(times["ours"][k])
                line = f"{threads:7d} {k:22s} {o * 1e3:8.1f} ms"
                if "upstream" in times:
                    u = statistics.median(times["upstream"][k])
                    line += f" {u * 1e3:8.1f} ms {o / u:6.2f}"
                print(line, flush=True)
            # The kernel's share: start-up is the imports, the model and the
            # untimed first run; a timed run is a training step or a
            # generation.
            for k in system["ours"]:
                line = f"{threads:7d} {k:22s}" + "".join(f" {statistics.median(system[s][k]):11.6g}" for s in sides)
                print(line, flush=True)
            if mode == "train":
                o = statistics.median(mem["ours"]["peak"])
                line = f"{threads:7d} {'peak memory (max RSS)':22s} {gib(o):>11s}"
                if "upstream" in mem:
                    u = statistics.median(mem["upstream"]["peak"])
                    line += f" {gib(u):>11s} {o / u:6.2f}"
                print(line)
                for s in sides:
                    steps = [statistics.median(r[i] for r in mem[s]["after"]) for i in range(len(mem[s]["after"][0]))]
                    print(f"{threads:7d} RSS after zero_grad, {s:8s}: " + " ".join(gib(x).strip() for x in steps))
            elif len(tokens) == 2 and tokens["ours"] != tokens["upstream"]:
                print(f"{threads:7d} (the greedy tokens differ between the sides)")


if __name__ == "__main__":
    main()
