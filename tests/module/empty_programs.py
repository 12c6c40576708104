"""A seeded generator of programs over tensors with a dimension of size 0
(beside 0-dim and size-1 neighbours), and the runner both sides execute
them with: views (select, stepped slices, unbind, split, chunk,
transposes, permute, expand, view, reshape, flatten, unflatten, squeeze,
unsqueeze, as_strided, unfold), copies and fresh tensors in a
memory format (contiguous, clone, to, the *_like and new_* factories,
channels-last empties), element-wise functions, methods, in-place and out=
forms, reductions with and without dims, cat and stack with empty pieces,
matrix products with zero inner or outer sizes, and the index, mask,
gather and scatter family with empty indices.

A program is standalone source text over the runner's `leaf`, which makes a
tensor of a shape, dtype and layout (contiguous, transposed, stepped,
expanded, permuted or channels-last, the layout taken of the empty tensor
itself); it binds `out`, and `nv = True` where the values are left open
(empty factories). Leaves made with `grad` take the gradient of `out` by
torch.autograd.grad. Each result is described as [dtype, shape, strides,
[storage offset, values]], a sequence of those, or the exception's type and
first message line."""

import re

from program_draws import CHILD_SIDE, Draws, draw_programs

RUNNER = r'''
import json, math, warnings
warnings.simplefilter("ignore")
import torch
''' + CHILD_SIDE + r'''
EDGES = [0.0, -0.0, 1.0, -2.0, 0.5, float("inf"), float("-inf"), float("nan"), 1e30, 3.0, -1e-40]
LIMITS = {torch.uint8: (0, 255), torch.int8: (-128, 127), torch.int16: (-32768, 32767),
          torch.int32: (-2 ** 31, 2 ** 31 - 1), torch.int64: (-2 ** 63, 2 ** 63 - 1)}
LEAVES = []

def fill(n, dt, seed):
    """n values of dtype `dt`: small integers, the float edges, the integer limits."""
    vals = [((i * 7 + seed) % 9) - 4 for i in range(n)]
    if dt.is_floating_point or dt.is_complex:
        return torch.tensor([EDGES[(seed + i) % len(EDGES)] if (i + seed) % 3 == 0 else float(v)
                             for i, v in enumerate(vals)], dtype=torch.float64).to(torch.float32).to(dt)
    if dt == torch.bool:
        return torch.tensor([v > 0 for v in vals], dtype=torch.bool)
    lo, hi = LIMITS[dt]
    return torch.tensor([(lo, hi)[i % 2] if (i + seed) % 4 == 0 else min(max(v, lo), hi) for i, v in enumerate(vals)],
                        dtype=dt)

def leaf(shape, dtype, layout="c", seed=0, grad=False):
    """A tensor of `shape`: c contiguous, t a transpose of the last two dims,
    s every other element of the last dim, e an expansion of a size-1 first
    dim, p a permutation (reversed dims) of a contiguous tensor, cl
    channels-last (4 or 5 dims)."""
    shape = tuple(shape)
    dt = getattr(torch, dtype)
    layout, base = base_shape(shape, layout, reversed_dims=True)
    x = fill(math.prod(base), dt, seed).reshape(base)
    if grad and (dt.is_floating_point or dt.is_complex):
        x.requires_grad_(True)
        LEAVES.append(x)
    return laid_out(x, layout, shape)

def describe(r, nv=False):
    if isinstance(r, torch.Tensor):
        v = r.detach()
        if nv:
            vals = None
        elif v.dtype.is_complex:
            vals = [repr(c) for c in v.flatten().tolist()]
        elif v.dtype.is_floating_point:
            vals = [repr(f) for f in v.double().flatten().tolist()]
        else:
            vals = v.flatten().tolist()
        return [str(v.dtype), list(v.shape), list(v.stride()), [v.storage_offset(), vals]]
    if isinstance(r, (tuple, list)):
        return ["seq", [describe(x, nv) for x in r]]
    return ["py", repr(r)]

def run(program):
    ns = {"torch": torch, "leaf": leaf, "nv": False}
    return run_with_gradients(program, ns, LEAVES, lambda r: describe(r, ns["nv"]), torch.ones_like,
                              tell_grad=unless_none(describe), absent=None, listed=False)

print(json.dumps([run(p) for p in PROGRAMS]))
'''

DTYPES = ["bool", "uint8", "int8", "int16", "int32", "int64", "float16", "bfloat16", "float32", "float32",
          "float64", "complex64"]
FLOATS = ("float16", "bfloat16", "float32", "float64")
MEMORY_FORMATS = ("torch.contiguous_format", "torch.preserve_format", "torch.channels_last", "torch.channels_last_3d")


class Gen(Draws):
    """Draws the pieces of one program."""

    def shape(self, rank=None, empty=0.9):
        """A shape of `rank` (0 to 5) dims, with one or more dims of size 0 at
        any place with chance `empty`."""
        rank = self.pick(1, 2, 2, 3, 3, 4, 4, 5) if rank is None else rank
        dims = [self.pick(1, 2, 3, 4, 5) for _ in range(rank)]
        if rank and self.chance(empty):
            for _ in range(self.pick(1, 1, 1, 2)):
                dims[self.rng.randrange(rank)] = 0
        return tuple(dims)

    def dtype(self, floats=0.5):
        return self.pick(*FLOATS) if self.chance(floats) else self.pick(*DTYPES)

    def leaf(self, shape, dtype, grad=False):
        layouts = ["c", "c", "c"]
        if len(shape) >= 2:
            layouts += ["t", "p"]
        if shape:
            layouts += ["s"] + (["e"] if shape[0] != 0 or self.chance(0.3) else [])
        if len(shape) in (4, 5):
            layouts += ["cl", "cl"]
        grad = grad and dtype in FLOATS
        return f"leaf({shape!r}, {dtype!r}, {self.pick(*layouts)!r}, {self.next_seed() % 97}, {grad})"

    def dim(self, rank, wrong=0.05):
        if rank == 0 or self.chance(wrong):
            return self.pick(rank, -rank - 1, 0)
        return self.rng.randrange(-rank, rank)

    def index(self, size, wrong=0.1):
        if size == 0 or self.chance(wrong):
            return self.pick(0, size, -size - 1, 1)
        return self.rng.randrange(-size, size)


def view_step(g, x, shape):
    """One view of `x` (of `shape`): the source text and the result's shape (None when unknown)."""
    r = len(shape)
    choices = ["unsqueeze", "expand", "flatten", "reshape", "slice"]
    if r:
        choices += ["select", "select", "unbind", "split", "chunk", "slice", "squeeze", "permute", "view",
                    "unflatten", "unfold", "as_strided", "transpose"]
    if r >= 2:
        choices += ["transpose", "t" if r == 2 else "transpose"]
    if r <= 1:
        choices += ["t"]
    op = g.pick(*choices)
    d = g.dim(r)
    nd = d % r if r and -r <= d < r else None
    if op == "select":
        i = g.index(shape[nd]) if nd is not None else 0
        how = g.pick(f"{x}.select({d}, {i})", f"{x}[{', '.join([':'] * (nd or 0) + [str(i)])}]")
        ok = nd is not None and -shape[nd] <= i < shape[nd]
        return how, shape[:nd] + shape[nd + 1:] if ok else None
    if op == "slice":
        parts = []
        for k in range(min(r, g.pick(1, 1, 2))):
            a, b, step = g.pick(None, 0, 1, 2, -1, 5), g.pick(None, 0, 1, 3, -1, 7), g.pick(None, 1, 2, 3)
            parts.append(f"{'' if a is None else a}:{'' if b is None else b}{'' if step is None else f':{step}'}")
        if not parts:
            parts = [g.pick("None", "...", "None, ...")]
        return f"{x}[{', '.join(parts)}]", None
    if op == "unbind":
        n = shape[nd] if nd is not None else 0
        k = g.rng.randrange(n) if n else 0
        return (f"{x}.unbind({d})[{k}]" if n else f"{x}.unbind({d})"), (shape[:nd] + shape[nd + 1:] if n else None)
    if op == "split":
        size = g.pick(1, 2, 3, 0) if g.chance(0.9) else g.pick([1, 0], [0], [2, 1])
        return f"{x}.split({size}, {d})[{g.pick(0, 1, -1)}]", None
    if op == "chunk":
        return f"{x}.chunk({g.pick(1, 2, 3)}, {d})[{g.pick(0, -1)}]", None
    if op == "t":
        return f"{x}.t()", shape[::-1] if r <= 2 else None
    if op == "transpose":
        d2 = g.dim(r)
        if nd is None or not -r <= d2 < r:
            return f"{x}.transpose({d}, {d2})", None
        s = list(shape)
        s[nd], s[d2 % r] = s[d2 % r], s[nd]
        return f"{x}.transpose({d}, {d2})", tuple(s)
    if op == "permute":
        p = list(range(r))
        g.rng.shuffle(p)
        return f"{x}.permute({', '.join(map(str, p))})", tuple(shape[k] for k in p)
    if op == "unsqueeze":
        k = g.rng.randint(-r - 1, r)
        s = list(shape)
        s.insert(k % (r + 1), 1)
        return f"{x}.unsqueeze({k})", tuple(s)
    if op == "squeeze":
        return g.pick(f"{x}.squeeze()", f"{x}.squeeze({d})"), None
    if op == "expand":
        target = [s if s != 1 else g.pick(1, 0, 3) for s in shape]
        if g.chance(0.2):
            target = [g.pick(0, 2)] + target
        if g.chance(0.3) and target:
            target[g.rng.randrange(len(target))] = -1
        if g.chance(0.05) and target:
            target[-1] = g.pick(0, 2, 7)
        ok = all(t != -1 for t in target) and all(t == s or s == 1 for t, s in zip(target[-r or len(target):], shape))
        return f"{x}.expand({', '.join(map(str, target))})", tuple(target) if ok and len(target) >= r else None
    if op in ("view", "reshape"):
        n = 1
        for s in shape:
            n *= s
        if n == 0:
            target = g.pick((0,), (-1,), (0, -1), (2, 0, 3), (0, 5), (1, 0), (-1, 0), (3, -1), tuple(reversed(shape)))
        else:
            target = g.pick((-1,), (n,), (1, -1), (n, 1))
        return f"{x}.{op}{target!r}" if len(target) > 1 else f"{x}.{op}({target[0]})", None
    if op == "flatten":
        if r >= 2 and g.chance(0.7):
            a = g.rng.randrange(r)
            return f"{x}.flatten({a}, {g.rng.randrange(a, r)})", None
        return f"{x}.flatten()", None
    if op == "unflatten":
        n = shape[nd] if nd is not None else 0
        sizes = g.pick((0, -1), (1, 0), (2, -1), (-1, 1), (0, 3)) if n == 0 else g.pick((1, n), (n, 1), (-1, 1))
        return f"{x}.unflatten({d}, {sizes!r})", None
    if op == "unfold":
        n = shape[nd] if nd is not None else 0
        return f"{x}.unfold({d}, {g.pick(0, 1, 2, n, n + 1)}, {g.pick(1, 2)})", None
    # as_strided: sizes with a 0, strides and an offset within the storage or past it.
    size = tuple(g.pick(0, 1, 2, 3) for _ in range(g.pick(1, 2, 3)))
    stride = tuple(g.pick(0, 1, 2, 5) for _ in size)
    return f"{x}.as_strided({size!r}, {stride!r}, {g.pick(0, 0, 1, 3, 100)})", None


def gen_view(g):
    shape = g.shape()
    lines = [f"x = {g.leaf(shape, g.dtype(), g.chance(0.25))}"]
    expr = "x"
    for k in range(g.pick(1, 2, 2, 3)):
        text, shape = view_step(g, expr, shape)
        lines.append(f"v{k} = {text}")
        expr = f"v{k}"
        if shape is None:
            break
    tail = g.pick("", "", "", ".contiguous()", ".clone()", " * 2", ".sum(0)" if shape else "")
    if re.search(r"\.unbind\(-?\d+\)$", lines[-1]):
        tail = ""  # a tuple
    lines.append(f"out = {expr}{tail}")
    return "\n".join(lines)


def gen_copy(g):
    rank = g.pick(2, 3, 4, 4, 4, 5, 5)
    shape, dt = g.shape(rank), g.dtype(0.3)
    x = g.leaf(shape, dt, g.chance(0.2))
    mf = g.pick(*MEMORY_FORMATS)
    other = g.pick(*DTYPES)
    form = g.pick("contiguous", "clone", "to", "to_dtype", "empty_like", "zeros_like", "ones_like", "full_like",
                  "new_empty", "new_zeros", "empty", "zeros_mf", "is_contiguous", "rand_like")
    nv = form in ("empty_like", "new_empty", "empty", "rand_like")
    call = {
        "contiguous": f"{x}.contiguous(memory_format={mf})",
        "clone": f"{x}.clone(memory_format={mf})" if g.chance(0.8) else f"torch.clone({x})",
        "to": f"{x}.to(memory_format={mf})",
        "to_dtype": f"{x}.to(torch.{other})" if g.chance(0.7) else f"{x}.to(torch.{other}, memory_format={mf})",
        "empty_like": f"torch.empty_like({x}, memory_format={mf})",
        "zeros_like": f"torch.zeros_like({x}, dtype=torch.{other})" if g.chance(0.4)
        else f"torch.zeros_like({x}, memory_format={mf})",
        "ones_like": f"torch.ones_like({x})",
        "full_like": f"torch.full_like({x}, {g.pick(2, 1.5, True)})",
        "new_empty": f"{x}.new_empty({g.shape(rank)!r})",
        "new_zeros": f"{x}.new_zeros({g.shape()!r})",
        "empty": f"torch.empty({shape!r}, dtype=torch.{dt}, memory_format={mf})",
        "zeros_mf": f"torch.zeros({shape!r}, dtype=torch.{dt}).contiguous(memory_format={mf})",
        "is_contiguous": f"[{x}.is_contiguous(), {x}.is_contiguous(memory_format={mf})]",
        "rand_like": f"torch.{g.pick('rand', 'randn')}_like({x})" if dt in FLOATS else f"torch.empty_like({x})",
    }[form]
    return (f"nv = {nv}\n" if nv else "") + f"out = {call}"


UNARY = ["exp", "neg", "abs", "sin", "sqrt", "relu", "sigmoid", "logical_not", "bitwise_not", "sign", "round",
         "floor", "isnan", "reciprocal", "tanh", "ceil"]
BINARY = ["add", "sub", "mul", "div", "maximum", "pow", "eq", "lt", "ge", "ne", "logical_and", "bitwise_and",
          "bitwise_xor", "floor_divide", "remainder", "fmod"]
OPS = {"add": "+", "sub": "-", "mul": "*", "div": "/", "eq": "==", "lt": "<", "ge": ">=", "bitwise_and": "&",
       "pow": "**", "floor_divide": "//", "remainder": "%"}


def broadcast_partner(g, shape):
    """A shape broadcasting with `shape`: the same, with dims set to 1, fewer dims, or a mismatch."""
    s = list(shape)
    pick = g.pick("same", "ones", "fewer", "scalar", "bad", "same")
    if pick == "ones":
        for k in range(len(s)):
            if g.chance(0.5):
                s[k] = 1
    elif pick == "fewer":
        s = s[g.rng.randint(0, len(s)):]
    elif pick == "scalar":
        s = []
    elif pick == "bad" and s:
        k = g.rng.randrange(len(s))
        s[k] = g.pick(2, 3) if s[k] == 0 else 0
    if g.chance(0.25):
        s = [1] * g.pick(1, 2) + s
    return tuple(s)


def gen_elementwise(g):
    shape = g.shape(g.pick(1, 2, 2, 3, 4))
    dt = g.dtype(0.55)
    grad = g.chance(0.3)
    a = g.leaf(shape, dt, grad)
    form = g.pick("unary", "unary", "binary", "binary", "binary", "scalar", "where", "inplace", "out", "clamp")
    if form == "unary":
        f = g.pick(*UNARY)
        return f"out = {g.pick(f'torch.{f}({a})', f'{a}.{f}()')}"
    if form == "clamp":
        return f"out = torch.clamp({a}, {g.pick('min=-1', 'max=2', 'min=0, max=1')})"
    other_shape, other_dt = broadcast_partner(g, shape), g.pick(dt, dt, *DTYPES)
    b = g.leaf(other_shape, other_dt, grad)
    if g.chance(0.3):
        a, b = b, a
    f = g.pick(*BINARY)
    if form == "binary":
        if f in OPS and g.chance(0.5):
            return f"out = {a} {OPS[f]} {b}"
        return f"out = torch.{f}({a}, {b})"
    if form == "scalar":
        s = g.pick(1, 2.5, True, -3, "float('nan')")
        return f"out = {g.pick(f'{a} + {s}', f'{a} * {s}', f'{s} - {a}', f'torch.add({a}, {b}, alpha=2)')}"
    if form == "where":
        c = g.leaf(broadcast_partner(g, shape), "bool")
        return f"out = torch.where({c}, {a}, {g.pick(b, '0.5', '2')})"
    if form == "inplace":
        op = g.pick("add_", "mul_", "sub_", "copy_", "clamp_", "fill_", "zero_", "neg_", "exp_", "div_")
        recv = g.leaf(shape, dt)
        arg = {"clamp_": "min=0", "fill_": "3", "zero_": "", "neg_": "", "exp_": ""}.get(op, b)
        return f"x = {recv}\nr = x.{op}({arg})\nout = (x, r is x)"
    out_shape = g.pick(shape, (0,), (), broadcast_partner(g, shape))
    out_dt = g.pick(dt, dt, "float32", "int64", "bool")
    return (f"o = torch.empty({out_shape!r}, dtype=torch.{out_dt})\nr = torch.{f}({a}, {b}, out=o)\n"
            f"out = (o, r is o)")


REDUCTIONS = ["sum", "prod", "mean", "amax", "argmax", "argmin", "min", "max", "all", "any", "std", "var", "norm",
              "logsumexp", "cumsum", "cumprod", "var_mean"]


def gen_reduction(g):
    shape = g.shape(g.pick(0, 1, 1, 2, 2, 3, 3, 4), 0.92)
    r = len(shape)
    f = g.pick(*REDUCTIONS)
    dt = g.dtype(0.5 if f not in ("all", "any", "count_nonzero") else 0.2)
    x = g.leaf(shape, dt, g.chance(0.3))
    args = []
    form = g.pick("full", "dim", "dim", "dims", "dtype")
    if f in ("cumsum", "cumprod") or form in ("dim", "dims"):
        if form == "dims" and f in ("sum", "mean", "amax", "std", "var", "logsumexp", "norm", "var_mean", "all", "any"):
            args.append(repr(tuple(sorted({g.dim(r, 0) for _ in range(g.pick(1, 2))}))) if r else "()")
        else:
            args.append(str(g.dim(r)))
        if f not in ("cumsum", "cumprod") and g.chance(0.5):
            args.append(f"keepdim={g.chance(0.5)}")
    if f in ("std", "var", "var_mean") and g.chance(0.4):
        args.append(f"correction={g.pick(0, 1, 2)}")
    if f in ("sum", "prod", "cumsum", "mean", "nansum") and form == "dtype":
        args.append(f"dtype=torch.{g.pick('float64', 'int64', 'float32', 'int16')}")
    if f == "norm" and args:
        args[0] = f"dim={args[0]}"
    if f == "var_mean":
        return f"out = torch.var_mean({', '.join([x] + args)})"
    if g.chance(0.5):
        return f"out = torch.{f}({', '.join([x] + args)})"
    return f"out = {x}.{f}({', '.join(args)})"


def gen_cat(g):
    rank = g.pick(1, 2, 2, 3)
    base = list(g.shape(rank, 0.5))
    d = g.dim(rank, 0.05)
    nd = d % rank if -rank <= d < rank else 0
    pieces = []
    for _ in range(g.pick(1, 2, 3)):
        s = list(base)
        s[nd] = g.pick(0, 0, 1, 2)
        if g.chance(0.15):
            s = [0]
        elif g.chance(0.05) and rank > 1:
            s[(nd + 1) % rank] = g.pick(0, 5)
        pieces.append(g.leaf(tuple(s), g.pick(*(["float32"] * 4 + DTYPES)), g.chance(0.2)))
    f = g.pick("cat", "cat", "stack")
    if f == "stack":
        same = tuple(base)
        pieces = [g.leaf(same, "float32", g.chance(0.2)) for _ in range(g.pick(1, 2, 3))]
    if g.chance(0.15):
        return f"o = torch.empty({g.pick((0,), (2, 0), tuple(base))!r})\nr = torch.{f}([{', '.join(pieces)}], {d}, out=o)\nout = (o, r is o)"
    return f"out = torch.{f}([{', '.join(pieces)}], {d})"


def gen_product(g):
    n, k, m, b = (g.pick(0, 0, 1, 2, 3) for _ in range(4))
    dt = g.pick("float32", "float32", "float64", "int64", "float16", "bfloat16", "complex64")
    f = g.pick("mm", "matmul", "bmm", "addmm", "matmul_batched", "baddbmm")
    grad = g.chance(0.3)
    L = lambda s: g.leaf(s, dt, grad)  # noqa: E731
    if f == "mm":
        return f"out = torch.mm({L((n, k))}, {L((k if g.chance(0.9) else k + 1, m))})"
    if f == "matmul":
        return f"out = {L((n, k)[g.pick(0, 0, 1):])} @ {L((k, m)[:g.pick(1, 2, 2)])}"
    if f == "matmul_batched":
        return f"out = torch.matmul({L((b, n, k))}, {L((k, m)[g.pick(0, 1, 0):])})"
    if f == "bmm":
        return f"out = torch.bmm({L((b, n, k))}, {L((b, k, m))})"
    if f == "baddbmm":
        return f"out = torch.baddbmm({L((b, n, m))}, {L((b, n, k))}, {L((b, k, m))}, beta={g.pick(0, 1, 0.5)})"
    return f"out = torch.addmm({L((n, m)[g.pick(0, 1, 0):])}, {L((n, k))}, {L((k, m))}, beta={g.pick(0, 1, 2)})"


def gen_index(g):
    shape = g.shape(g.pick(1, 2, 2, 3), 0.7)
    r = len(shape)
    dt = g.dtype(0.5)
    x = g.leaf(shape, dt, g.chance(0.25))
    d = g.dim(r, 0.03)
    empty_ix = "torch.zeros(0, dtype=torch.long)"
    ix_shape = tuple(0 if k == (d % r) else s for k, s in enumerate(shape))
    ix = f"torch.zeros({ix_shape!r}, dtype=torch.{g.pick('long', 'long', 'int32')})"
    mask = g.leaf(shape, "bool")
    f = g.pick("index_select", "bool_mask", "int_index", "gather", "scatter", "masked_fill", "masked_select",
               "index_add", "nonzero", "masked_scatter", "where1")
    calls = {
        "index_select": f"torch.index_select({x}, {d}, {empty_ix})",
        "bool_mask": f"{x}[{mask}]",
        "int_index": f"{x}[{empty_ix}]" if g.chance(0.5) else f"{x}[:, {empty_ix}]" if r > 1 else f"{x}[{empty_ix}]",
        "gather": f"torch.gather({x}, {d}, {ix})",
        "scatter": f"torch.scatter({x}, {d}, {ix}, {g.pick('1.5', x)})",
        "masked_fill": f"{x}.masked_fill({mask}, {g.pick(2, 0.5, True)})",
        "masked_select": f"torch.masked_select({x}, {mask})",
        "index_add": f"{x}.index_add({d}, {empty_ix}, {g.leaf(ix_shape, dt)})",
        "nonzero": f"torch.nonzero({x})" if g.chance(0.7) else f"torch.nonzero({x}, as_tuple=True)",
        "masked_scatter": f"{x}.masked_scatter({mask}, {g.leaf(shape, dt)})",
        "where1": f"torch.where({mask})",
    }
    return f"out = {calls[f]}"


def gen_factory(g):
    shape = g.shape(g.pick(1, 2, 3, 4))
    dt = g.pick(*DTYPES)
    call = g.pick(
        f"torch.zeros({shape!r}, dtype=torch.{dt})", f"torch.ones({', '.join(map(str, shape))})",
        f"torch.full({shape!r}, {g.pick(7, 1.5, True)})", f"torch.arange({g.pick(0, 3, 5)}, {g.pick(0, 3, 1)})",
        f"torch.arange({g.pick(0, 2)}, {g.pick(0, 2)}, {g.pick(1, -1, 0.5)}, dtype=torch.{g.pick('float32', 'int64')})",
        f"torch.linspace(0, 1, {g.pick(0, 1)})", f"torch.eye({g.pick(0, 2)}, {g.pick(0, 3)})",
        f"torch.tensor({g.pick([], [[]], [[], []], [[[]]])!r}, dtype=torch.{dt})",
        f"torch.empty_strided({shape!r}, {tuple(g.pick(0, 1, 3) for _ in shape)!r})",
        f"torch.zeros({shape!r}).{g.pick('numel()', 'dim()', 'nbytes', 'is_contiguous()', 'untyped_storage().nbytes()')}",
        f"torch.randn({shape!r}, generator=torch.Generator().manual_seed(1))[..., :0]")
    nv = "empty_strided" in call
    return (f"nv = {nv}\n" if nv else "") + f"out = {call}"


GENERATORS = [(gen_view, 10), (gen_copy, 5), (gen_elementwise, 7), (gen_reduction, 7), (gen_cat, 3),
              (gen_product, 3), (gen_index, 4), (gen_factory, 2)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
