"""Convolutions on our torch._C against upstream torch.

Runs the same convolutions ("aten.convolution.default") in two separate
processes -- our module (Python 3.13, build/host on the path) and upstream
torch 2.13.0 (build/oracle), each at its default thread count -- and prints
the median time of each and the ratio ours / upstream:

- conv2d of float32 [8, 64, 56, 56] with 3x3 x 64 (padding 1)
- conv2d of float32 [8, 64, 56, 56] with 1x1 x 256
- depthwise conv2d of float32 [8, 64, 56, 56], 3x3 (groups 64, padding 1)
- conv1d of float32 [8, 256, 4096] with k=3 x 256 (padding 1)
- the input gradient of the first row: the transposed convolution of a
  [8, 64, 56, 56] output gradient by the same 3x3 x 64 kernel (padding 1)
- the weight gradient (autograd, the graph kept) of a stride-2 conv2d of
  float32 [32, 16, 16, 16] with 3x3 x 32 (padding 1), as in a small CNN
- that CNN's first layer: a stride-2 conv2d of float32 [32, 3, 32, 32] with
  3x3 x 16 (padding 1), and its weight gradient as above
- the input gradient of the stride-2 layer above: the transposed
  convolution of its [32, 32, 8, 8] output gradient (stride 2, padding 1,
  output padding 1)
- that CNN's batch norms in training: the input, weight and bias gradients
  (autograd, the graph kept) of BatchNorm2d over [32, 16, 16, 16] and
  [32, 32, 8, 8]

Usage: python bench/convolution_bench.py [--repeat R] [--no-upstream]

At one thread on both sides:
  ONDREL_NUM_THREADS=1 OMP_NUM_THREADS=1 python bench/convolution_bench.py
"""
from ours_vs_upstream import MEDIAN, compare

WORKER = r'''
import json, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import numpy as np
import torch
repeat = int(sys.argv[1])
rng = np.random.default_rng(0)
if hasattr(torch._C, "_aten_dispatch"):
    conv = lambda *a: torch._C._aten_dispatch("aten.convolution.default", *a)
else:
    conv = torch.ops.aten.convolution.default

def T(*shape):
    return torch.tensor(rng.standard_normal(shape, dtype=np.float32))

''' + MEDIAN + r'''
x = T(8, 64, 56, 56)
w3, w1, wd = T(64, 64, 3, 3), T(256, 64, 1, 1), T(64, 1, 3, 3)
x1, k1 = T(8, 256, 4096), T(256, 256, 3)
xs, ws = T(32, 16, 16, 16), T(32, 16, 3, 3).requires_grad_(True)
ys = torch.nn.functional.conv2d(xs, ws, None, 2, 1)
gs = T(*ys.shape)
xf, wf = T(32, 3, 32, 32), T(16, 3, 3, 3).requires_grad_(True)
yf = torch.nn.functional.conv2d(xf, wf, None, 2, 1)
gf = T(*yf.shape)
wsd = ws.detach()
# The batch norms' training gradients of the same small CNN.
bn_cases = []
for shape in ((32, 16, 16, 16), (32, 32, 8, 8)):
    bx = T(*shape).requires_grad_(True)
    bn = torch.nn.BatchNorm2d(shape[1])
    bn_cases.append((bx, bn, bn(bx), T(*shape)))
res = {
    "conv2d 3x3x64": median(lambda: conv(x, w3, None, [1], [1], [1], False, [0], 1)),
    "conv2d 1x1x256": median(lambda: conv(x, w1, None, [1], [0], [1], False, [0], 1)),
    "conv2d depthwise 3x3": median(lambda: conv(x, wd, None, [1], [1], [1], False, [0], 64)),
    "conv1d k=3 [8,256,4096]": median(lambda: conv(x1, k1, None, [1], [1], [1], False, [0], 1)),
    "conv2d 3x3x64 input grad": median(lambda: conv(x, w3, None, [1], [1], [1], True, [0], 1)),
    "conv2d s2 3x3x32 weight grad": median(lambda: torch.autograd.grad(ys, ws, gs, retain_graph=True)),
    "conv2d s2 3x3x16 [32,3,32,32]": median(lambda: conv(xf, wf.detach(), None, [2], [1], [1], False, [0], 1)),
    "conv2d s2 3x3x16 weight grad": median(lambda: torch.autograd.grad(yf, wf, gf, retain_graph=True)),
    "conv2d s2 3x3x32 input grad": median(lambda: conv(gs, wsd, None, [2], [1], [1], True, [1], 1)),
}
for bx, bn, by, bg in bn_cases:
    name = "batch norm grads " + ",".join(map(str, bx.shape))
    res[name] = median(lambda: torch.autograd.grad(by, [bx, bn.weight, bn.bias], bg, retain_graph=True))

print(json.dumps(res))
'''


def main():
    compare(WORKER, 32)


if __name__ == "__main__":
    main()
