"""A 16 MB float32 all-reduce at 2 and 4 ranks on the loopback address: ours
(the local process group) against upstream's gloo backend, each rank its own
process, the median over the repeats of rank 0's wall time per call. The aim
is ours within 10x of upstream's in the same run, at 2 and at 4 ranks.

Usage: python bench/process_group_bench.py [--repeat R] [--ranks 2 4] [--no-upstream]
"""
import argparse
import json
import os
import socket
import subprocess
import sys

from ours_vs_upstream import MEDIAN, OURS, ROOT, UPSTREAM

WORKER = r'''
import datetime, json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
import torch.distributed as dist
repeat, rank, size, port = (int(a) for a in sys.argv[1:5])
try:
    from torch._C._distributed_c10d import ProcessGroupLocal
    dist.Backend.register_backend("local", lambda store, r, s, timeout: ProcessGroupLocal(r, s, store, timeout),
                                  devices=["cpu"])
    backend = "local"
except ImportError:
    backend = "gloo"
dist.init_process_group(backend, init_method=f"tcp://127.0.0.1:{port}", rank=rank, world_size=size,
                        timeout=datetime.timedelta(seconds=600))
t = torch.full((4 << 20,), float(rank))
''' + MEDIAN + r'''
dist.barrier()
m = median(lambda: dist.all_reduce(t))
if rank == 0:
    print("RESULT " + json.dumps(m))
dist.destroy_process_group()
'''


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_side(python, size, repeat):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if python == OURS:
        env["PYTHONPATH"] = os.path.join(ROOT, "build", "host")
    port = str(free_port())
    procs = [subprocess.Popen([python, "-c", WORKER, str(repeat), str(r), str(size), port], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env) for r in range(size)]
    outs = [p.communicate(timeout=1800) for p in procs]
    for p, (_, err) in zip(procs, outs):
        if p.returncode != 0:
            raise SystemExit(err)
    line = [l for l in outs[0][0].splitlines() if l.startswith("RESULT ")][-1]
    return json.loads(line[len("RESULT "):])


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--repeat", type=int, default=7)
    p.add_argument("--ranks", type=int, nargs="+", default=[2, 4])
    p.add_argument("--no-upstream", action="store_true")
    args = p.parse_args()
    for size in args.ranks:
        ours = run_side(OURS, size, args.repeat)
        line = f"all_reduce 16 MB float32, {size} ranks   ours {ours * 1e3:9.2f} ms"
        if not args.no_upstream:
            theirs = run_side(UPSTREAM, size, args.repeat)
            ratio = ours / theirs
            line += f"   upstream {theirs * 1e3:9.2f} ms   ours / upstream {ratio:6.2f}" + (
                "" if ratio <= 10 else "   (aim: within 10x)")
        print(line)
        sys.stdout.flush()
