"""A seeded generator of calls that take a list of dims (the reductions,
flip, squeeze over dims, the vector norms) over tensors of up to 66 dims,
around the 64 upstream holds such a list in: each call is one expression.

The tensors are small (dims of size 1, none to two of them of size 2, now
and then one of size 0; values 0, 1, 2, 3 so that every result is exact or
nearly so), on the CPU or on the meta device; the dims are left out, given
as None, () or [], as an int (negative and out of range too) or as a tuple
or a list (with a repeat now and then), positionally or by keyword, with
keepdim now and then; None and the empty list are drawn for every operator,
where upstream's signature may refuse them. A few operators that take one
dim but no mask (cumsum, softmax) are drawn as controls."""
import random
import re

RANKS = (1, 2, 3, 63, 64, 64, 65, 65, 66)
# name: (the call over x with the dims argument D; the argument's name; what
# D may be: n left out, N None, e () or [], i an int, t a tuple or a list;
# k: keepdim may be given; what D may be on the meta device, where only the
# calls with a meta kernel of ours are drawn).
CALLS = {
    "sum": ("x.sum(D)", "dim", "nNeitk", "nNeitk"), "mean": ("torch.mean(x, D)", "dim", "nNeitk", "nNeitk"),
    "prod": ("x.prod(D)", "dim", "Nik", ""), "amax": ("x.amax(D)", "dim", "nNeitk", "nNeitk"),
    "amax_fn": ("torch.amax(x, D)", "dim", "nNeitk", "nNeitk"), "max": ("x.max(D)[0]", "dim", "Nik", "Nik"),
    "min": ("torch.min(x, D).indices", "dim", "ik", "ik"), "argmax": ("x.argmax(D)", "dim", "nNik", "nNik"),
    "var": ("x.var(D)", "dim", "nNeitk", "nNeitk"), "std": ("torch.std(x, D)", "dim", "nNeitk", "nNeitk"),
    "var_mean": ("torch.var_mean(x, D)[1]", "dim", "nNeitk", "nNeitk"),
    "logsumexp": ("x.logsumexp(D)", "dim", "Neitk", "Neitk"), "any": ("x.any(D)", "dim", "nNeitk", "n"),
    "all": ("(x > 0).all(D)", "dim", "nNeitk", ""), "norm": ("x.norm(2, D)", "dim", "nNeitk", ""),
    "norm_dim": ("torch.ops.aten.norm.ScalarOpt_dim(x, 2, D)", "dim", "Neitk", "eitk"),
    "vector_norm": ("torch.linalg.vector_norm(x, 2, D)", "dim", "nNeitk", ""),
    "flip": ("x.flip(D)", "dims", "Neit", ""), "squeeze": ("x.squeeze(D)", "dim", "Neit", "eit"),
    "roll": ("x.roll(1, D)", "dims", "nNeit", ""), "cumsum": ("x.cumsum(D)", "dim", "Ni", "i"),
    "softmax": ("x.softmax(D)", "dim", "i", ""),
}


def tensor(rng, rank, device):
    """A float tensor of `rank` dims: all of size 1 but for none to two of
    size 2, or one of size 0."""
    shape = [1] * rank
    for d in rng.sample(range(rank), min(rank, rng.choice((0, 0, 1, 2)))):
        shape[d] = 2
    if rng.random() < 0.1:
        shape[rng.randrange(rank)] = 0
    runs = []
    for s in shape:
        if runs and runs[-1][0] == s:
            runs[-1][1] += 1
        else:
            runs.append([s, 1])
    text = " + ".join(f"[{s}] * {k}" if k > 1 else f"[{s}]" for s, k in runs)
    count = 0 if 0 in shape else 2 ** shape.count(2)
    where = ", device='meta'" if device == "meta" else ""
    return f"torch.arange({count}.{where}).reshape({text})"


def dims(rng, rank, kind, listed):
    """The dims argument (source text, "" when left out) of a call; `listed`:
    a sequence of dims is spelled as a list."""
    one = lambda: rng.choice((0, rank - 1, -1, -rank, rank, -rank - 1, rng.randrange(rank)))
    if kind == "n":
        return ""
    if kind == "N":
        return "None"
    if kind == "e":
        return "[]" if listed else "()"
    if kind == "i":
        return str(one())
    picked = [rng.randrange(rank) for _ in range(rng.choice((1, 2, 3)))]
    if rng.random() < 0.15:
        picked.append(picked[0])
    if rng.random() < 0.1:
        picked.append(one())
    if listed:
        return "[" + ", ".join(map(str, picked)) + "]"
    return "(" + "".join(f"{d}, " for d in picked) + ")"


def program(rng):
    """A call's label (operator, rank, device, the kind of dims argument
    with l for a list, w for a keyword and k for keepdim, and "ones" for a
    tensor of one element) and text."""
    device = "meta" if rng.random() < 0.25 else "cpu"
    name = rng.choice(sorted(n for n, (_, _, kinds, meta_kinds) in CALLS.items() if device == "cpu" or meta_kinds))
    text, word, kinds, meta_kinds = CALLS[name]
    kinds = meta_kinds if device == "meta" else kinds
    rank = rng.choice(RANKS)
    kind = rng.choice(kinds.replace("k", ""))
    listed = kind in "et" and rng.random() < 0.4
    d = dims(rng, rank, kind, listed)
    kind += "l" if listed else ""
    if d and rng.random() < 0.3:
        d = f"{word}={d}"
        kind += "w"
    if "k" in kinds and d and rng.random() < 0.3:
        d += ", keepdim=True"
        kind += "k"
    x = tensor(rng, rank, device)
    one = "-ones" if x.startswith("torch.arange(1.") else ""
    return f"{name}-{rank}-{device}-{kind}{one}", re.sub(r"\bx\b", x, text.replace("D", d), count=1)


def programs(seed, count):
    rng = random.Random(seed)
    return [program(random.Random(rng.randrange(1 << 30))) for _ in range(count)]
