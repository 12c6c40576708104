"""The vulkan device (lavapipe here, a CPU driver) against our CPU path, in one process.

Measures the median time of each call, including the read-back of the result
(a vulkan call is synchronous, so the read-back only copies), on both devices:

- a @ b with [512, 512] operands
- a + b on 1M float32 elements
- layer_norm of [512, 1024] over the last dimension

and prints ours-vulkan / ours-cpu. Lavapipe runs the shaders on the CPU, so the
ratio guards against regressions; it is not a speed claim for a real GPU.

Usage: python bench/vulkan_bench.py [--repeat R]
(the loader environment of tools/vulkan_env.sh must be set)
"""
import argparse
import os
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
OURS = os.path.join(ROOT, "build", "py313", "bin", "python")

WORKER = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
A = torch.ops.aten
repeat = int(sys.argv[1])
assert torch._C._vulkan_probe()["available"], torch._C._vulkan_probe()["error"]

def median_time(fn):
    fn()
    runs = []
    for _ in range(repeat):
        t = time.perf_counter(); fn(); runs.append(time.perf_counter() - t)
    return statistics.median(runs)

g = torch.Generator().manual_seed(0)
a, b = torch.rand(512, 512, generator=g), torch.rand(512, 512, generator=g)
x, y = torch.rand(1 << 20, generator=g), torch.rand(1 << 20, generator=g)
ln = torch.rand(512, 1024, generator=g)
va, vb, vx, vy, vln = (t.to("vulkan") for t in (a, b, x, y, ln))
out = {}
out["mm 512^3"] = (median_time(lambda: A.mm.default(va, vb).cpu()), median_time(lambda: A.mm.default(a, b)))
out["add 1M"] = (median_time(lambda: A.add.Tensor(vx, vy).cpu()), median_time(lambda: A.add.Tensor(x, y)))
out["layer_norm 512x1024"] = (
    median_time(lambda: A.native_layer_norm.default(vln, [1024], None, None, 1e-5)[0].cpu()),
    median_time(lambda: A.native_layer_norm.default(ln, [1024], None, None, 1e-5)))
print(json.dumps(out))
'''


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "build", "host"))
    r = subprocess.run([OURS, "-c", WORKER, str(args.repeat)], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        sys.exit(r.stderr)
    import json
    res = json.loads(r.stdout.strip().splitlines()[-1])
    print(f"{'case':22} {'vulkan ms':>10} {'cpu ms':>10} {'vulkan/cpu':>11}")
    for k, (v, c) in res.items():
        print(f"{k:22} {v * 1e3:10.2f} {c * 1e3:10.2f} {v / c:11.2f}")


if __name__ == "__main__":
    main()
