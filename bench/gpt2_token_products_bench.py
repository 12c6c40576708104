"""The matrix-vector products of one GPT-2 small token generated with the KV
cache, our torch._C against upstream torch at 1 and 4 threads: the four
Conv1D products of a layer (torch.addmm of the bias, the token's [1, 768]
row and the [in, out] weight) and the lm_head (F.linear of the [1, 1, 768]
hidden state by the [50257, 768] tied embedding), each at its own shape, and
a token's worth of them (12 layers of the four, each layer with weights of
its own, then the lm_head).

The two sides run in alternating processes for --rounds rounds, out of the
box (no OMP_WAIT_POLICY) unless --passive; a figure is the median of the
rounds' medians, the ratio ours / upstream.

Usage: build/py313/bin/python bench/gpt2_token_products_bench.py [--rounds R] [--repeat N]
           [--threads 1,4] [--no-upstream] [--passive]
Time it on quiet cores, e.g. under taskset -c 4-7.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ours_vs_upstream import THREADED_WORKER_HEAD, alternate, print_medians  # noqa: E402

WORKER = THREADED_WORKER_HEAD + r'''
import torch.nn.functional as F
g = torch.Generator().manual_seed(0)
C, V, L = 768, 50257, 12
x = torch.randn(1, C, generator=g)
wide = torch.randn(1, 4 * C, generator=g)
conv = {
    "attn c_attn  [1,768] @ [768,2304]": (x, torch.randn(C, 3 * C, generator=g) * 0.02, torch.randn(3 * C, generator=g)),
    "attn c_proj  [1,768] @ [768,768]": (x, torch.randn(C, C, generator=g) * 0.02, torch.randn(C, generator=g)),
    "mlp c_fc     [1,768] @ [768,3072]": (x, torch.randn(C, 4 * C, generator=g) * 0.02, torch.randn(4 * C, generator=g)),
    "mlp c_proj   [1,3072] @ [3072,768]": (wide, torch.randn(4 * C, C, generator=g) * 0.02, torch.randn(C, generator=g)),
}
wte = torch.randn(V, C, generator=g) * 0.02
h = torch.randn(1, 1, C, generator=g)
res = {}
with torch.no_grad():
    for name, (a, w, b) in conv.items():
        res[name] = median(lambda: torch.addmm(b, a, w))
    res["lm_head      [1,1,768] @ [50257,768]^T"] = median(lambda: F.linear(h, wte))

    # Each layer its own weights, as in the model: a token streams all of them.
    layers = [[(a, w.clone(), b.clone()) for a, w, b in conv.values()] for _ in range(L)]

    def token():
        for layer in layers:
            for a, w, b in layer:
                torch.addmm(b, a, w)
        F.linear(h, wte)
    res["one token's products (12 layers + lm_head)"] = median(token)
print("RESULT" + json.dumps(res))
'''


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--repeat", type=int, default=100)
    p.add_argument("--threads", default="1,4")
    p.add_argument("--no-upstream", action="store_true")
    p.add_argument("--passive", action="store_true", help="OMP_WAIT_POLICY=PASSIVE on both sides")
    args = p.parse_args()
    os.environ.pop("OMP_WAIT_POLICY", None)
    if args.passive:
        os.environ["OMP_WAIT_POLICY"] = "PASSIVE"
    for threads in args.threads.split(","):
        ours, theirs = alternate(WORKER, args.rounds, args.repeat, threads, upstream=not args.no_upstream)
        print(f"{threads} thread(s): median ms per call")
        print_medians(ours, theirs)


if __name__ == "__main__":
    main()
