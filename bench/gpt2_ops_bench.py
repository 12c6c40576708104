"""GPT-2 small's training step by operator family, ours against upstream
torch in one run: each family is called at the shapes the model uses
(batch 4 x 128, width 768, 12 heads, 12 layers, vocabulary 50257) and its
median time per call is multiplied by the calls one training step makes, so
the rows add up to about a step (forward and backward apart). Each side runs
in its own process at 1 and at 4 threads (torch.set_num_threads), the
processes alternating over --rounds rounds, out of the box (no
OMP_WAIT_POLICY) unless --passive.

Usage: build/py313/bin/python bench/gpt2_ops_bench.py [--repeat R] [--rounds N] [--threads 1,4]
           [--only SUBSTRING] [--no-upstream] [--passive]
"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ours_vs_upstream import MEDIAN, OURS, UPSTREAM, run  # noqa: E402

WORKER = r'''
import json, math, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
import torch.nn.functional as F
repeat = int(sys.argv[1])
torch.set_num_threads(int(sys.argv[2]))
only = sys.argv[3]
''' + MEDIAN + r'''
g = torch.Generator().manual_seed(0)
B, T, C, H, V, L = 4, 128, 768, 12, 50257, 12
out = {}


def family(name, calls, make):
    """make() builds the inputs and returns (forward, backward or None); the
    forward is timed under no_grad, so no graph is recorded or kept between
    calls. backward() runs one backward of a fresh forward and returns its time."""
    if only and only not in name:
        return
    fwd, bwd = make()
    with torch.no_grad():
        out[name + " fwd"] = (median(fwd), calls)
    if bwd is not None:
        bwd()
        out[name + " bwd"] = (statistics.median(bwd() for _ in range(repeat)), calls)


def timed_backward(build):
    """A backward timer: build() makes a fresh graph and returns (y, grad)."""
    def run():
        y, gy = build()
        t0 = time.perf_counter()
        y.backward(gy)
        return time.perf_counter() - t0
    return run


def leaf(*shape, scale=1.0):
    return (torch.randn(*shape, generator=g) * scale).requires_grad_()


def linear(n_in, n_out):
    def make():
        x, w, b = leaf(B * T, n_in), leaf(n_in, n_out, scale=0.02), leaf(n_out)
        gy = torch.randn(B * T, n_out, generator=g)
        f = lambda: torch.addmm(b, x, w)
        return f, timed_backward(lambda: (torch.addmm(b, x, w), gy))
    return make


family("addmm 768->2304 (qkv)", L, linear(C, 3 * C))
family("addmm 768->768 (attn proj)", L, linear(C, C))
family("addmm 768->3072 (mlp fc)", L, linear(C, 4 * C))
family("addmm 3072->768 (mlp proj)", L, linear(4 * C, C))


def lm_head():
    x, w = leaf(B, T, C), leaf(V, C, scale=0.02)
    gy = torch.randn(B, T, V, generator=g)
    f = lambda: F.linear(x, w)
    return f, timed_backward(lambda: (F.linear(x, w), gy))


family("lm_head linear 768->50257", 1, lm_head)


def attention():
    q, k, v = (leaf(B, H, T, C // H) for _ in range(3))
    gy = torch.randn(B, H, T, C // H, generator=g)
    sdpa = lambda: F.scaled_dot_product_attention(q, k, v, dropout_p=0.1, is_causal=True)
    f = lambda: sdpa()
    return f, timed_backward(lambda: (sdpa(), gy))


family("sdpa causal, dropout 0.1", L, attention)


def cross_entropy():
    x = leaf(B * T, V)
    t = torch.randint(0, V, (B * T,), generator=g)
    f = lambda: F.cross_entropy(x, t)
    return f, timed_backward(lambda: (F.cross_entropy(x, t), None))


family("cross_entropy [512,50257]", 1, cross_entropy)


def layer_norm():
    x, w, b = leaf(B, T, C), leaf(C), leaf(C)
    gy = torch.randn(B, T, C, generator=g)
    f = lambda: F.layer_norm(x, (C,), w, b)
    return f, timed_backward(lambda: (F.layer_norm(x, (C,), w, b), gy))


family("layer_norm [4,128,768]", 2 * L + 1, layer_norm)


def gelu_new(x):
    return 0.5 * x * (1.0 + torch.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * torch.pow(x, 3.0))))


def gelu():
    x = leaf(B, T, 4 * C)
    gy = torch.randn(B, T, 4 * C, generator=g)
    f = lambda: gelu_new(x)
    return f, timed_backward(lambda: (gelu_new(x), gy))


family("gelu_new [4,128,3072] (8 maps)", L, gelu)


def dropout():
    x = leaf(B, T, C)
    gy = torch.randn(B, T, C, generator=g)
    f = lambda: F.dropout(x.detach(), 0.1, training=True)
    return f, timed_backward(lambda: (F.dropout(x, 0.1, training=True), gy))


family("dropout 0.1 [4,128,768]", 2 * L + 1, dropout)


def residual():
    a, b = leaf(B, T, C), leaf(B, T, C)
    gy = torch.randn(B, T, C, generator=g)
    f = lambda: a + b
    return f, timed_backward(lambda: (a + b, gy))


family("residual add [4,128,768]", 2 * L, residual)


def head_split():
    x = leaf(B, T, 3 * C)
    gy = torch.randn(B, T, C, generator=g)
    def split():
        q, k, v = x.split(C, dim=2)
        return sum(t.view(B, T, H, C // H).transpose(1, 2).transpose(1, 2).contiguous().view(B, T, C)
                   for t in (q, k, v))
    f = split
    return f, timed_backward(lambda: (split(), gy))


family("head split/merge views+copies", L, head_split)


def embedding():
    w = leaf(V, C, scale=0.02)
    idx = torch.randint(0, V, (B, T), generator=g)
    gy = torch.randn(B, T, C, generator=g)
    f = lambda: F.embedding(idx, w)
    def bwd():
        w.grad = None
        y = F.embedding(idx, w)
        t0 = time.perf_counter()
        y.backward(gy)
        return time.perf_counter() - t0
    return f, bwd


family("embedding wte [50257,768]", 1, embedding)


def zero_grad():
    shapes = [(V, C), (1024, C)] + [s for _ in range(L) for s in
              [(C,), (C,), (C, 3 * C), (3 * C,), (C, C), (C,), (C,), (C,), (C, 4 * C), (4 * C,), (4 * C, C), (C,)]]
    ps = [torch.nn.Parameter(torch.zeros(s)) for s in shapes] + [torch.nn.Parameter(torch.zeros(C)) for _ in range(2)]
    opt = torch.optim.AdamW(ps, lr=1e-4)
    grads = [torch.randn(s, generator=g) for s in shapes] + [torch.randn(C, generator=g) for _ in range(2)]

    def run():
        for p, gr in zip(ps, grads):
            p.grad = gr.clone()
        t0 = time.perf_counter()
        opt.zero_grad()
        return time.perf_counter() - t0
    return (lambda: None), None, run


if not only or "zero_grad" in only:
    _, _, zg = zero_grad()
    zg()
    out["zero_grad (124M grads)"] = (statistics.median(zg() for _ in range(repeat)), 1)


def per_call():
    a = torch.randn(4, 4, generator=g)
    return lambda: a.transpose(0, 1), None


family("per call: transpose of [4,4]", 1, per_call)
print("RESULT" + json.dumps(out))
'''


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repeat", type=int, default=7)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--threads", default="1,4")
    p.add_argument("--only", default="", help="families whose name holds this text")
    p.add_argument("--no-upstream", action="store_true")
    p.add_argument("--passive", action="store_true", help="run both sides with OMP_WAIT_POLICY=PASSIVE")
    args = p.parse_args()
    os.environ.pop("OMP_WAIT_POLICY", None)
    if args.passive:
        os.environ["OMP_WAIT_POLICY"] = "PASSIVE"
    print("OMP_WAIT_POLICY=PASSIVE on both sides" if args.passive else "out of the box (no OMP_WAIT_POLICY)")
    for threads in args.threads.split(","):
        ours, theirs = {}, {}
        for _ in range(args.rounds):
            for side, into in ((OURS, ours), (UPSTREAM, theirs)):
                if side == UPSTREAM and args.no_upstream:
                    continue
                for k, (t, calls) in run(side, WORKER, args.repeat, threads, args.only, prefix="RESULT").items():
                    into.setdefault(k, [calls, []])[1].append(t)
        print(f"threads {threads}: ms per call, and x calls per step")
        tot = {"ours": 0.0, "upstream": 0.0}
        for name, (calls, ts) in ours.items():
            t = statistics.median(ts)
            line = f"  {name:40s} x{calls:<3d} ours {t * 1e3:8.3f} ({t * calls * 1e3:7.1f})"
            tot["ours"] += t * calls
            if name in theirs:
                u = statistics.median(theirs[name][1])
                tot["upstream"] += u * calls
                line += f"  upstream {u * 1e3:8.3f} ({u * calls * 1e3:7.1f})  ratio {t / u:5.2f}"
            print(line, flush=True)
        line = f"  {'sum per step':40s}      ours {'':8s} ({tot['ours'] * 1e3:7.1f})"
        if theirs:
            line += f"  upstream {'':8s} ({tot['upstream'] * 1e3:7.1f})  ratio {tot['ours'] / tot['upstream']:5.2f}"
        print(line)


if __name__ == "__main__":
    main()
