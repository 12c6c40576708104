"""The kernels of a training step and of token-by-token generation, ours
against upstream torch in one run: one-row products (the decode step's
linear and the language-model head), the embedding table's gradient
(index_put_ with accumulate, embedding forward and backward), gather, cumsum,
the optimiser's in-place updates on 1M elements and a whole AdamW step over
10M parameters. Each side runs in its own process at 1 and at 4 threads
(torch.set_num_threads), the processes alternating, and the median of the
repeated calls is printed with the ratio ours / upstream.

Usage: python bench/training_kernels_bench.py [--repeat R] [--rounds N] [--threads 1,4] [--no-upstream]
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
repeat = int(sys.argv[1])
torch.set_num_threads(int(sys.argv[2]))
''' + MEDIAN + r'''
g = torch.Generator().manual_seed(0)
out = {}
x768 = torch.randn(1, 768, generator=g)
w_fc, b_fc = torch.randn(3072, 768, generator=g), torch.randn(3072, generator=g)
w_head = torch.randn(50257, 768, generator=g)
F = torch.nn.functional
out["linear one row 768->3072"] = median(lambda: F.linear(x768, w_fc, b_fc))
out["lm_head one row 768->50257"] = median(lambda: F.linear(x768, w_head))

table = torch.zeros(50257, 768)
rows = torch.randint(0, 50257, (512,), generator=g)
upd = torch.randn(512, 768, generator=g)
out["index_put_ accumulate 512 rows [50257,768]"] = median(lambda: table.index_put_((rows,), upd, accumulate=True))
src = torch.randn(50257, 768, generator=g)
gidx = torch.randint(0, 50257, (512, 768), generator=g)
out["gather 512x768 from [50257,768]"] = median(lambda: torch.gather(src, 0, gidx))
cs = torch.randn(4096, 1024, generator=g)
out["cumsum [4096,1024] dim 1"] = median(lambda: cs.cumsum(1))
emb = torch.nn.Embedding(50257, 768)
tok = torch.randint(0, 50257, (4, 128), generator=g)

def emb_step():
    emb.weight.grad = None
    emb(tok).sum().backward()

out["embedding fwd+bwd [50257,768], 4x128"] = median(emb_step)

n = 1 << 20
a = torch.randn(n, generator=g)
b = torch.randn(n, generator=g)
c = torch.rand(n, generator=g) + 0.5
out["lerp_ 1M"] = median(lambda: a.lerp_(b, 0.1))
out["addcmul_ 1M"] = median(lambda: a.addcmul_(b, c, value=0.001))
out["addcdiv_ 1M"] = median(lambda: a.addcdiv_(b, c, value=-0.001))
out["sqrt 1M"] = median(lambda: c.sqrt())
out["add_ 1M"] = median(lambda: a.add_(b))
out["add_ alpha 1M"] = median(lambda: a.add_(b, alpha=-0.01))
out["mul_ scalar 1M"] = median(lambda: a.mul_(0.999))

params = [torch.nn.Parameter(torch.randn(1000, 1000, generator=g)) for _ in range(10)]
for p in params:
    p.grad = torch.randn(1000, 1000, generator=g)
opt = torch.optim.AdamW(params, lr=1e-3)
out["AdamW step 10M params"] = median(opt.step)
print("RESULT" + json.dumps(out))
'''


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repeat", type=int, default=9)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--threads", default="1,4")
    p.add_argument("--no-upstream", action="store_true")
    args = p.parse_args()
    for threads in args.threads.split(","):
        ours, theirs = alternate(WORKER, args.rounds, args.repeat, threads, upstream=not args.no_upstream)
        print(f"threads {threads}")
        print_medians(ours, theirs)


if __name__ == "__main__":
    main()
