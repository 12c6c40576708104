"""Forward + backward of a two-layer MLP per training step, ours against upstream.

The model is Linear(784, 256) -> ReLU -> Linear(256, 10) on a batch of 64 with
a cross-entropy loss; one step is the forward, loss.backward() and zeroing the
gradients. The same worker runs in two separate processes -- our module
(Python 3.13, build/host on the path) and upstream torch 2.13.0 (build/oracle)
-- and the script prints the median time per step of each and their ratio,
then where our step's time goes: the forward alone, the backward alone, and
the number of operator calls the eager tape recorded and the sweep issued.

Usage: python bench/autograd_mlp_bench.py [--repeat R] [--steps N] [--threads T]
"""
import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
OURS = os.path.join(ROOT, "build", "py313", "bin", "python")
UPSTREAM = os.path.join(ROOT, "build", "oracle", "bin", "python")

WORKER = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
repeat, steps, threads = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
if threads and "--upstream" in sys.argv:
    torch.set_num_threads(threads)
torch.manual_seed(0)
fc1, fc2 = torch.nn.Linear(784, 256), torch.nn.Linear(256, 10)
params = list(fc1.parameters()) + list(fc2.parameters())
x = torch.randn(64, 784)
y = torch.randint(0, 10, (64,))
A = torch.ops.aten

def forward():
    # Linear -> ReLU -> Linear -> cross-entropy, written with the operators those layers reach
    h = torch.relu(torch.addmm(fc1.bias, x, fc1.weight.t()))
    logits = torch.addmm(fc2.bias, h, fc2.weight.t())
    return A.nll_loss_forward.default(A._log_softmax.default(logits, 1, False), y, None, 1, -100)[0]

def step():
    loss = forward()
    loss.backward()
    for p in params:
        p.grad = None

def median(fn):
    runs = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(steps):
            fn()
        runs.append((time.perf_counter() - t0) / steps)
    return statistics.median(runs)

step()
out = {"step": median(step)}
with torch.no_grad():
    out["forward (no grad)"] = median(forward)
losses = []
def backward_only():
    losses.pop().backward()
def timed_backward():
    runs = []
    for _ in range(repeat):
        total = 0.0
        for _ in range(steps):
            losses.append(forward())
            t0 = time.perf_counter()
            backward_only()
            total += time.perf_counter() - t0
            for p in params:
                p.grad = None
        runs.append(total / steps)
    return statistics.median(runs)
out["backward"] = timed_backward()
C = torch._C
if hasattr(C, "_eager_tape_size"):
    C._eager_reset()
    loss = forward()
    out["tape nodes per step"] = C._eager_tape_size()
print(json.dumps(out))
'''


def run(python, ours, repeat, steps, threads):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if threads:
        env["OMP_NUM_THREADS"] = env["ONDREL_NUM_THREADS"] = str(threads)
    if ours:
        env["PYTHONPATH"] = os.path.join(ROOT, "build", "host")
    r = subprocess.run([python, "-c", WORKER, str(repeat), str(steps), str(threads)] + ([] if ours else ["--upstream"]), capture_output=True, text=True, env=env)
    if r.returncode != 0:
        sys.exit(r.stderr[-3000:])
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--steps", type=int, default=10)
    ap.add_argument("--threads", type=int, default=0, help="threads of both sides (0: their defaults)")
    args = ap.parse_args()
    ours = run(OURS, True, args.repeat, args.steps, args.threads)
    theirs = run(UPSTREAM, False, args.repeat, args.steps, args.threads)
    print("%-22s %12s %12s %8s" % ("per step", "ours", "upstream", "ratio"))
    for k in ("step", "forward (no grad)", "backward"):
        print("%-22s %9.3f ms %9.3f ms %7.2fx" % (k, ours[k] * 1e3, theirs[k] * 1e3, ours[k] / theirs[k]))
    if "tape nodes per step" in ours:
        print("eager tape nodes per step:", ours["tape nodes per step"])


if __name__ == "__main__":
    main()
