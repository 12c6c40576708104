"""The operator families of the small models (small_models_bench.py) at one
thread, ours against upstream torch: each family on its model's shapes,
forward alone (under no_grad) and forward with backward (every floating
operand a leaf that wants a gradient, one fixed gradient of the output).
The sides run in alternating processes for --rounds rounds; a figure is the
median over the rounds of each process's median call, and the ratio is
ours / upstream.

Usage: build/py313/bin/python bench/small_model_families_bench.py [--repeat R] [--rounds N]
           [--only TEXT] [--no-upstream]
Time it on quiet cores, e.g. under taskset -c 4-7.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ours_vs_upstream import MEDIAN, alternate, print_medians  # noqa: E402

WORKER = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
import torch.nn.functional as F
repeat, only = int(sys.argv[1]), sys.argv[2]
torch.set_num_threads(1)
''' + MEDIAN + r'''
g = torch.Generator().manual_seed(0)
out = {}


def r(*shape, dt=torch.float32):
    return torch.randn(shape, generator=g).to(dt)


def case(name, f, args):
    if only not in name:
        return
    with torch.no_grad():
        out[name + " fwd"] = median(lambda: f(*args))
    leaves = [a.detach().requires_grad_(a.is_floating_point()) for a in args]
    go = r(*f(*leaves).shape, dt=args[0].dtype)
    out[name + " fwd+bwd"] = median(lambda: f(*leaves).backward(go))


def attention(qkv):
    q, k, v = (t.view(4, 64, 4, 16).transpose(1, 2) for t in qkv.split(64, dim=2))
    return F.scaled_dot_product_attention(q, k, v, is_causal=True)


lm_targets, mlp_targets = torch.randint(0, 512, (256,), generator=g), torch.randint(0, 10, (64,), generator=g)
tokens = torch.randint(0, 512, (4, 64), generator=g)
for dt, tag in ((torch.float32, "f32"), (torch.bfloat16, "bf16")):
    case(f"lm layer_norm {tag}", lambda x, w, b: F.layer_norm(x, (64,), w, b), [r(4, 64, 64, dt=dt), r(64, dt=dt), r(64, dt=dt)])
    case(f"lm attention {tag}", attention, [r(4, 64, 192, dt=dt)])
    case(f"lm gelu {tag}", F.gelu, [r(4, 64, 256, dt=dt)])
    case(f"lm cross_entropy {tag}", lambda x: F.cross_entropy(x, lm_targets), [r(256, 512, dt=dt)])
case("lm embedding f32", lambda w: F.embedding(tokens, w), [r(512, 64)])
case("lm head linear f32", F.linear, [r(4, 64, 64), r(512, 64), r(512)])
case("cnn conv1 f32", lambda x, w, b: F.conv2d(x, w, b, 2, 1), [r(32, 3, 32, 32), r(16, 3, 3, 3), r(16)])
case("cnn conv2 f32", lambda x, w, b: F.conv2d(x, w, b, 2, 1), [r(32, 16, 16, 16), r(32, 16, 3, 3), r(32)])
case("cnn batch_norm f32", lambda x, w, b: F.batch_norm(x, None, None, w, b, True), [r(32, 16, 16, 16), r(16), r(16)])
case("mlp linear 784 f32", F.linear, [r(64, 784), r(256, 784), r(256)])
case("mlp linear 256 f32", F.linear, [r(64, 256), r(10, 256), r(10)])
case("mlp relu f32", F.relu, [r(64, 256)])
case("mlp cross_entropy f32", lambda x: F.cross_entropy(x, mlp_targets), [r(64, 10)])
case("f64 linear", F.linear, [r(32, 16, dt=torch.float64), r(1, 16, dt=torch.float64), r(1, dt=torch.float64)])
f64_target = r(32, 1, dt=torch.float64)
case("f64 mse", lambda x: F.mse_loss(x, f64_target), [r(32, 1, dt=torch.float64)])
print("RESULT" + json.dumps(out))
'''


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repeat", type=int, default=31)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--only", default="", help="only the families whose name holds this text")
    p.add_argument("--no-upstream", action="store_true")
    args = p.parse_args()
    ours, theirs = alternate(WORKER, args.rounds, args.repeat, args.only, upstream=not args.no_upstream)
    print("families at 1 thread")
    print_medians(ours, theirs, width=32)


if __name__ == "__main__":
    main()
