"""GPT-2 small's training step by operator family, ours against upstream
torch in one run: each family is called at the shapes the model uses
(batch 4 x 128, width 768, 12 heads, 12 layers, vocabulary 50257) and its
median time per call is multiplied by the calls one training step makes, so
the rows add up to about a step (forward and backward apart). With --token,
the same for one token generated with the KV cache instead (batch 1, a
cache of 24 positions, the middle of bench/gpt2_bench.py's generation):
the four products of a layer and the lm_head, attention over the cache,
the cache's two appends, layer norm, GELU, the residual adds, the head
merge, the greedy pick, and a per-call row for the dispatch of one small
operator (a token makes about 12 layers x 40 of them). Each side runs
in its own process at 1 and at 4 threads (torch.set_num_threads), the
processes alternating over --rounds rounds, out of the box (no
OMP_WAIT_POLICY) unless --passive.

Usage: build/py313/bin/python bench/gpt2_ops_bench.py [--repeat R] [--rounds N] [--threads 1,4]
           [--only SUBSTRING] [--no-upstream] [--passive] [--token]
"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ours_vs_upstream import MEDIAN, OURS, UPSTREAM, run  # noqa: E402

# Both workers' first lines: imports, the repeat count, the thread count,
# the family filter, `median` and a seeded generator.
HEAD = r'''
import json, math, statistics, sys, time, warnings
warnings.simplefilter("ignore")
import torch
import torch.nn.functional as F
repeat = int(sys.argv[1])
torch.set_num_threads(int(sys.argv[2]))
only = sys.argv[3]
''' + MEDIAN + r'''
g = torch.Generator().manual_seed(0)
'''

WORKER = HEAD + r'''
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


TOKEN_WORKER = HEAD + r'''
C, H, V, L, T = 768, 12, 50257, 12, 24
out = {}


def family(name, calls, f):
    if only and only not in name:
        return
    with torch.no_grad():
        out[name] = (median(f), calls)


def conv1d(n_in, n_out):
    x = torch.randn(1, 1, n_in, generator=g)
    w, b = torch.randn(n_in, n_out, generator=g) * 0.02, torch.randn(n_out, generator=g)
    return lambda: torch.addmm(b, x.view(-1, n_in), w).view(1, 1, n_out)


family("addmm [1,768] @ [768,2304] (c_attn)", L, conv1d(C, 3 * C))
family("addmm [1,768] @ [768,768] (attn c_proj)", L, conv1d(C, C))
family("addmm [1,768] @ [768,3072] (c_fc)", L, conv1d(C, 4 * C))
family("addmm [1,3072] @ [3072,768] (mlp c_proj)", L, conv1d(4 * C, C))
wte = torch.randn(V, C, generator=g) * 0.02
hf = torch.randn(1, 1, C, generator=g)
family("lm_head [1,1,768] @ [50257,768]^T", 1, lambda: F.linear(hf, wte))

qkv = torch.randn(1, 1, 3 * C, generator=g)


def head_split():
    q, k, v = qkv.split(C, dim=2)
    return [t.view(1, 1, -1, C // H).transpose(1, 2) for t in (q, k, v)]


family("qkv split + 3 head views", L, head_split)
q, k1, v1 = head_split()
kc = torch.randn(1, H, T - 1, C // H, generator=g)
vc = torch.randn(1, H, T - 1, C // H, generator=g)
family("cache append: 2 cats [1,12,23,64]+[1,12,1,64]",
       L, lambda: (torch.cat([kc, k1], dim=-2), torch.cat([vc, v1], dim=-2)))
kf, vf = torch.cat([kc, k1], dim=-2), torch.cat([vc, v1], dim=-2)
family("sdpa q [1,12,1,64] over 24 cached", L,
       lambda: F.scaled_dot_product_attention(q, kf, vf, attn_mask=None, dropout_p=0.0, is_causal=False, scale=0.125))
att = F.scaled_dot_product_attention(q, kf, vf, scale=0.125)
family("head merge: transpose + reshape", L, lambda: att.transpose(1, 2).reshape(1, 1, -1).contiguous())
x = torch.randn(1, 1, C, generator=g)
lw, lb = torch.randn(C, generator=g), torch.randn(C, generator=g)
family("layer_norm [1,1,768]", 2 * L + 1, lambda: F.layer_norm(x, (C,), lw, lb, 1e-5))
h4 = torch.randn(1, 1, 4 * C, generator=g)
family("gelu_new [1,1,3072] (8 maps)", L,
       lambda: 0.5 * h4 * (1.0 + torch.tanh(math.sqrt(2.0 / math.pi) * (h4 + 0.044715 * torch.pow(h4, 3.0)))))
family("residual add [1,1,768]", 2 * L, lambda: x + x)
logits = torch.randn(1, V, generator=g)
family("greedy pick: argmax [1,50257]", 1, lambda: torch.argmax(logits, dim=-1))
small = torch.randn(4, 4, generator=g)
family("per call: transpose of [4,4]", 12 * 40, lambda: small.transpose(0, 1))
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
    p.add_argument("--token", action="store_true", help="one generated token's operators instead of a step's")
    args = p.parse_args()
    worker, per = (TOKEN_WORKER, "token") if args.token else (WORKER, "step")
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
                for k, (t, calls) in run(side, worker, args.repeat, threads, args.only, prefix="RESULT").items():
                    into.setdefault(k, [calls, []])[1].append(t)
        print(f"threads {threads}: ms per call, and x calls per {per}")
        # A token's rows are tenths of milliseconds: more digits. The
        # per-call row estimates dispatch, which the other rows already hold.
        w, d = (46, 3) if args.token else (40, 1)
        tot = {"ours": 0.0, "upstream": 0.0}
        for name, (calls, ts) in ours.items():
            t = statistics.median(ts)
            counted = not (args.token and name.startswith("per call"))
            line = f"  {name:{w}s} x{calls:<3d} ours {t * 1e3:8.3f} ({t * calls * 1e3:7.{d}f})"
            tot["ours"] += t * calls * counted
            if name in theirs:
                u = statistics.median(theirs[name][1])
                tot["upstream"] += u * calls * counted
                line += f"  upstream {u * 1e3:8.3f} ({u * calls * 1e3:7.{d}f})  ratio {t / u:5.2f}"
            print(line, flush=True)
        line = f"  {'sum per ' + per:{w}s}      ours {'':8s} ({tot['ours'] * 1e3:7.{d}f})"
        if theirs:
            line += f"  upstream {'':8s} ({tot['upstream'] * 1e3:7.{d}f})  ratio {tot['ours'] / tot['upstream']:5.2f}"
        print(line)


if __name__ == "__main__":
    main()
