"""A seeded generator of calls to the structure and reordering operators
(roll, repeat, tile, repeat_interleave, Tensor.unfold, diag, tril and triu,
meshgrid, flatten and unflatten, einsum, outer and ger, linalg.qr,
as_strided, expand_as, and the rest of the family: rot90, movedim and its
aliases, narrow, narrow_copy, diagonal, diag_embed, diagflat, tensor_split,
the h/v/d splits and stacks, column_stack, row_stack, cartesian_prod,
combinations, block_diag, atleast_1d/2d/3d, ravel), as functions, methods,
in-place and out= forms, and the runner both sides execute them with.

A program is standalone source text over index_programs' runner: `leaf`
makes a data tensor in a layout, the program binds `out` (a program that
asks whether a result shares its input's storage binds a tuple of the
result, that answer and the result's view flag), tensors named `in_*` must
be left as they were, and a program that binds `wrt` has the gradients of
`out` with respect to those tensors compared. A program whose result is
computed by arithmetic (einsum, outer, qr) says so in a first comment line,
`# rounded`: its float values are compared within a dtype's tolerance, the
rest bit for bit."""

from index_programs import Gen as IndexGen, RUNNER, numel
from program_draws import draw_programs

DATA = ["bool", "uint8", "int8", "int16", "int32", "int64", "float16", "bfloat16", "float32", "float32", "float64",
        "complex64"]
FLOATS = ("float16", "bfloat16", "float32", "float64")
SHAPES = [(), (0,), (1,), (5,), (3, 4), (4, 3), (2, 5), (2, 3, 4), (3, 0), (0, 3), (2, 1, 3), (1, 6), (3, 3),
          (2, 2, 3, 2), (1, 1)]


class Gen(IndexGen):
    """index_programs' draws over all eleven dtypes, with integer limits among the integer values."""

    shapes = SHAPES
    dtypes = DATA

    def leaf(self, shape, dtype, kind=None, grad=False):
        if kind is None and dtype not in FLOATS and dtype not in ("bool", "complex64"):
            kind = "big" if self.chance(0.3) else "count"
        return super().leaf(shape, dtype, kind, grad)

    def grad_leaf(self, shape, dtype=None):
        """A float leaf that takes a gradient (contiguous or in a layout)."""
        return self.leaf(shape, dtype or self.pick("float32", "float64"), self.pick("halves", "ties"), grad=True)

    def form(self, *forms):
        return self.pick(*forms)


def shares(name="r"):
    """The line binding `out` to a result, whether it shares x's storage, and its view flag."""
    return (f"out = ({name}, {name}.untyped_storage().data_ptr() == x.untyped_storage().data_ptr(), "
            f"{name}._is_view())\n")


def head(g, shape=None, dt=None, grad=None):
    """x, a kept input: a leaf that takes a gradient now and then (then `wrt` is bound by the caller)."""
    shape = g.shape() if shape is None else shape
    if grad is None:
        grad = g.chance(0.2)
    if grad:
        return f"x = in_x = {g.grad_leaf(shape)}\n", shape, True
    return f"x = in_x = {g.leaf(shape, dt or g.dtype())}\n", shape, False


def tail(call, grad):
    """A program's last lines; a result described with its sharing is a tuple, so a
    program that takes gradients describes the result alone."""
    if grad:
        return call.replace(shares(), "out = r\n") + "wrt = (x,)\n"
    return call


def gen_roll(g):
    code, shape, grad = head(g)
    rank = len(shape)
    big = lambda: g.pick(1, -1, 2, -3, 7, 0, -13, 100) if g.chance(0.9) else g.pick(2 ** 40, -(2 ** 62))
    r = g.rng.random()
    if r < 0.3:
        args = f"{big()}"
    elif r < 0.6:
        args = f"{big()}, {g.dim(rank)}"
    else:
        n = g.pick(1, 2, 2, 3) if rank >= 2 else 1
        shifts = tuple(big() for _ in range(n))
        dims = tuple(g.dim(rank) for _ in range(n + (1 if g.chance(0.06) else 0)))
        args = f"{shifts!r}, {dims!r}" if g.chance(0.7) else f"shifts={list(shifts)!r}, dims={list(dims)!r}"
    call = g.pick(f"out = torch.roll(x, {args})\n", f"out = x.roll({args})\n")
    return tail(code + call, grad)


def gen_repeat(g):
    code, shape, grad = head(g)
    rank = len(shape)
    n = rank + g.pick(0, 0, 1, 2, -1 if rank else 0)
    reps = [g.pick(1, 2, 3, 0, 1, 2) for _ in range(max(n, 0))]
    if g.chance(0.04) and reps:
        reps[g.rng.randrange(len(reps))] = -1
    fn = g.pick("repeat", "repeat", "tile", "tile")
    if fn == "tile":
        reps = reps[:g.rng.randint(0, len(reps))] if g.chance(0.3) else reps
        call = g.pick(f"out = torch.tile(x, {tuple(reps)!r})\n", f"out = x.tile({reps!r})\n",
                      f"out = x.tile(*{tuple(reps)!r})\n" if reps else f"out = x.tile({tuple(reps)!r})\n")
    else:
        call = g.pick(f"out = x.repeat({tuple(reps)!r})\n", f"out = x.repeat(*{tuple(reps)!r})\n" if reps else
                      "out = x.repeat(())\n", f"out = x.repeat({reps!r})\n")
    return tail(code + call, grad)


def gen_repeat_interleave(g):
    code, shape, grad = head(g)
    rank = len(shape)
    dim = g.pick(None, None, *([g.dim(rank)] * 3))
    size = numel(shape) if dim is None else (shape[dim] if rank and -rank <= dim < rank else 1)
    r = g.rng.random()
    if r < 0.35:
        reps = str(g.pick(0, 1, 2, 3, -1 if g.chance(0.2) else 2))
    elif r < 0.5:
        reps = f"torch.tensor({g.pick(0, 2, 3)})"
    else:
        n = size if g.chance(0.9) else size + 1
        vals = [g.pick(0, 1, 2, 3) for _ in range(n)]
        if vals and g.chance(0.05):
            vals[0] = -1
        rdt = g.pick("int64", "int64", "int32") if g.chance(0.95) else g.pick("float32", "int16")
        reps = f"torch.tensor({vals!r}, dtype=torch.{rdt})"
        if g.chance(0.15):
            return code + f"rep = in_rep = {reps}\nout = torch.repeat_interleave(rep)\n"
    args = reps + ("" if dim is None else f", dim={dim}" if g.chance(0.7) else f", {dim}")
    if g.chance(0.2):
        args += f", output_size={g.pick(0, 3, 6, 4)}"
    call = g.pick(f"out = torch.repeat_interleave(x, {args})\n", f"out = x.repeat_interleave({args})\n")
    return tail(code + call, grad)


def gen_unfold(g):
    code, shape, grad = head(g)
    rank = len(shape)
    d = g.dim(rank)
    size = shape[d] if rank and -rank <= d < rank else 1
    sz = g.pick(1, 2, size, size + 1 if g.chance(0.2) else 1, 0)
    step = g.pick(1, 1, 2, 3, 0 if g.chance(0.15) else 1)
    call = f"r = x.unfold({d}, {sz}, {step})\n" + shares()
    return tail(code + call, grad)


def gen_diag(g):
    shape = g.pick((5,), (3,), (0,), (1,), (3, 4), (4, 3), (3, 3), (1, 5), (0, 3), (), (2, 2, 2))
    code, shape, grad = head(g, shape)
    off = g.pick(0, 0, 1, -1, 2, -3, 5, -6)
    r = g.rng.random()
    if r < 0.45:
        call = f"out = torch.diag(x, {off})\n" if off or g.chance(0.5) else "out = torch.diag(x)\n"
    elif r < 0.8:
        call = f"out = x.diag({off})\n" if g.chance(0.5) else f"out = x.diag(diagonal={off})\n"
    else:
        call = (f"o = torch.empty({g.pick((0,), (1,))!r}, dtype=x.dtype)\n"
                f"r = torch.diag(x, {off}, out=o)\nout = (r is o, o)\n")
        grad = False
    return tail(code + call, grad)


def gen_tri(g):
    fn = g.pick("tril", "triu")
    shape = g.pick((3, 4), (4, 3), (3, 3), (2, 3, 4), (2, 2, 3, 2), (0, 3), (3, 0), (2, 0, 3), (1, 1), (5,), ())
    off = g.pick(0, 0, 1, -1, 2, -2, 4, -5, 10, -10)
    arg = "" if off == 0 and g.chance(0.4) else (f"{off}" if g.chance(0.6) else f"diagonal={off}")
    form = g.pick("fn", "method", "method", "inplace", "out", "view")
    if form == "inplace":
        code = f"x = {g.leaf(shape, g.dtype())}\n"
        return code + f"r = x.{fn}_({arg})\nout = (r is x, x)\n"
    if form == "view":
        # An in-place write through a view: the base sees it.
        shape = g.pick((4, 6), (3, 4), (2, 4, 6))
        code = f"b = {g.leaf(shape, g.dtype())}\n"
        view = g.pick("b.transpose(-1, -2)", "b[..., ::2]", "b[..., 1:, :]", "b[1:]")
        return code + f"x = {view}\nr = x.{fn}_({arg})\nout = (r is x, b)\n"
    code, shape, grad = head(g, shape)
    if form == "out":
        return code + (f"o = torch.empty({g.pick((0,), shape)!r}, dtype=x.dtype)\n"
                       f"r = torch.{fn}(x{', ' + arg if arg else ''}, out=o)\nout = (r is o, o)\n")
    call = f"out = torch.{fn}(x{', ' + arg if arg else ''})\n" if form == "fn" else f"out = x.{fn}({arg})\n"
    return tail(code + call, grad)


def gen_meshgrid(g):
    n = g.pick(1, 2, 2, 3)
    code, names, grad = "", [], g.chance(0.2)
    dt = g.dtype()
    for k in range(n):
        s = g.pick((3,), (2,), (0,), (1,), (4,), ()) if g.chance(0.92) else (2, 2)
        code += f"a{k} = in_a{k} = {g.grad_leaf(s) if grad else g.leaf(s, dt if g.chance(0.9) else g.dtype())}\n"
        names.append(f"a{k}")
    idx = g.pick(None, "'ij'", "'xy'", "'xy'") if g.chance(0.97) else "'yx'"
    kw = "" if idx is None else f", indexing={idx}"
    args = ", ".join(names)
    call = g.pick(f"out = torch.meshgrid({args}{kw})\n", f"out = torch.meshgrid([{args}]{kw})\n",
                  f"out = torch.meshgrid(({args},){kw})\n")
    if g.chance(0.3):
        call = call.replace("out =", "r =") + "out = (r, [t._is_view() for t in r])\n"
    if grad:
        call += f"out = torch.stack([t * (k + 1) for k, t in enumerate(out)]) if isinstance(out, tuple) else out\n"
        call += f"wrt = ({args},)\n"
    return code + call


def gen_flatten(g):
    code, shape, grad = head(g)
    rank = len(shape)
    if g.chance(0.55):
        args = g.pick("", f"{g.dim(rank)}", f"{g.dim(rank)}, {g.dim(rank)}", f"start_dim={g.dim(rank)}",
                      f"end_dim={g.dim(rank)}")
        call = g.pick(f"r = torch.flatten(x{', ' + args if args else ''})\n", f"r = x.flatten({args})\n")
        return tail(code + call + shares(), grad)
    d = g.dim(rank)
    size = shape[d] if rank and -rank <= d < rank else 1
    sizes = g.pick((size,), (1, size), (size, 1), (-1,), (1, -1), (-1, 1, 1))
    if size and size % 2 == 0 and g.chance(0.4):
        sizes = g.pick((2, size // 2), (-1, 2), (size // 2, -1))
    if g.chance(0.1):
        sizes = g.pick((size + 1,), (-1, -1), (0, -1), ())
    call = g.pick(f"r = x.unflatten({d}, {sizes!r})\n", f"r = torch.unflatten(x, {d}, {sizes!r})\n")
    return tail(code + call + shares(), grad)


EINSUMS = [
    ("ij,ij->ij", [(1, 3), (2, 3)]), ("ij,ij->ij", [(2, 1), (1, 3)]), ("ij,jk", [(2, 3), (3, 4)]),
    ("ba", [(2, 3)]), ("ij->ji", [(0, 3)]), ("...ij->...ji", [(2, 3, 4)]), ("...j,j...->...", [(2, 3), (3, 2)]),
    ("i j , j k -> i k", [(2, 3), (3, 2)]), ("Ab,bC->AC", [(2, 3), (3, 2)]), ("i,i", [(4,), (4,)]),
    ("i,j", [(3,), (2,)]), ("i,j->ij", [(0,), (3,)]), ("bij,bjk->bik", [(1, 2, 3), (2, 3, 4)]),
    ("...,...", [(2, 3), (3,)]), ("i...->i", [(3, 2, 2)]), ("ij,j->i", [(3, 1), (4,)]), ("->", [()]),
    (",->", [(), ()]), ("ij,jk->ik", [(2, 3), (4, 3)]), ("ij->k", [(2, 3)]), ("ij", [(2, 3, 4)]),
]


def gen_einsum(g):
    eq, shapes = g.pick(*EINSUMS)
    dt = g.pick("float32", "float64", "float32", "int64", "complex64") if g.chance(0.9) else g.dtype()
    grad = dt in ("float32", "float64") and g.chance(0.3)
    code = "# rounded\n"
    names = []
    for k, s in enumerate(shapes):
        text = g.grad_leaf(s, dt) if grad else g.leaf(s, dt, "halves" if dt in FLOATS else None)
        code += f"a{k} = in_a{k} = {text}\n"
        names.append(f"a{k}")
    args = ", ".join(names)
    call = g.pick(f"out = torch.einsum({eq!r}, {args})\n", f"out = torch.einsum({eq!r}, [{args}])\n")
    return code + call + (f"wrt = ({args},)\n" if grad else "")


def gen_outer(g):
    fn = g.pick("outer", "outer", "ger")
    sa, sb = g.pick((3,), (0,), (1,), (4,), ()), g.pick((2,), (0,), (1,), (5,), (2, 2) if g.chance(0.1) else (3,))
    grad = g.chance(0.25)
    code = "# rounded\n"
    if grad:
        code += f"a = in_a = {g.grad_leaf(sa)}\nb = in_b = {g.grad_leaf(sb)}\n"
    else:
        da = g.dtype()
        db = da if g.chance(0.7) else g.dtype()
        code += f"a = in_a = {g.leaf(sa, da)}\nb = in_b = {g.leaf(sb, db)}\n"
    call = g.pick(f"out = torch.{fn}(a, b)\n", f"out = a.{fn}(b)\n", f"out = torch.{fn}(a, vec2=b)\n")
    return code + call + ("wrt = (a, b)\n" if grad else "")


def gen_qr(g):
    shape = g.pick((3, 3), (4, 2), (2, 4), (2, 3, 2), (1, 1), (0, 3), (3, 0), (5,), (1, 4), (4, 1))
    dt = g.pick("float32", "float64", "float64", "complex64") if g.chance(0.9) else g.pick("int64", "float16")
    mode = g.pick(None, "'reduced'", "'complete'", "'r'") if g.chance(0.97) else "'full'"
    grad = dt in ("float32", "float64") and mode != "'r'" and g.chance(0.25) and 0 not in shape
    kind = g.pick("normal", "halves")
    leaf = g.leaf(shape, dt, kind if dt in FLOATS or dt == "complex64" else None, grad=grad)
    code = f"# rounded\nx = in_x = {leaf}\n"
    kw = "" if mode is None else f", mode={mode}"
    call = f"out = tuple(torch.linalg.qr(x{kw}))\n"
    if grad:
        call += "out = out[0] * 2 + out[1].sum() if out[0].shape[-1] == out[1].shape[-2] else out[0]\nwrt = (x,)\n"
    return code + call


def gen_as_strided(g):
    shape = g.pick((12,), (3, 4), (4, 6), (2, 3, 4), (0,), (), (1, 6))
    code, shape, grad = head(g, shape)
    n = numel(shape)
    sizes = g.pick((2, 2), (3,), (2, 3), (), (0, 2), (2, 2, 2), (4,))
    strides = tuple(g.pick(0, 1, 2, 3, 1) for _ in sizes)
    if g.chance(0.05):
        strides = strides[:-1] if strides else (1,)
    offset = g.pick(None, None, 0, 1, 2, n) if g.chance(0.95) else -1
    args = f"{sizes!r}, {strides!r}" + ("" if offset is None else f", {offset}")
    call = g.pick(f"r = x.as_strided({args})\n", f"r = torch.as_strided(x, {args})\n")
    if g.chance(0.3) and len(shape) >= 2:
        code += g.pick("x = x.transpose(-1, -2)\n", "x = x[1:]\n", "x = x[..., ::2]\n")
    return tail(code + call + shares(), grad)


def gen_expand_as(g):
    code, shape, grad = head(g)
    target = g.pick(tuple(shape), (2,) + tuple(shape), (3, 2) + tuple(shape),
                    tuple(4 if s == 1 else s for s in shape), (5,), (0,) + tuple(shape))
    code += f"o = in_o = {g.leaf(target, g.dtype())}\n"
    call = "r = x.expand_as(o)\n" + shares()
    return tail(code + call, grad)


def gen_unserved(g):
    """The rest of the family: served where the tables list them, refused by name where not."""
    code, shape, grad = head(g, g.pick((3, 4), (2, 3, 4), (4,), (), (0, 3), (2, 2)), grad=False)
    rank = len(shape)
    d1, d2 = g.dim(rank), g.dim(rank)
    call = g.pick(
        f"out = torch.rot90(x, {g.pick(1, 2, 3, -1, 5)}, ({d1}, {d2}))\n",
        f"out = torch.movedim(x, {d1}, {d2})\n", f"out = x.moveaxis({d1}, {d2})\n",
        f"out = torch.swapaxes(x, {d1}, {d2})\n", f"out = x.swapdims({d1}, {d2})\n",
        f"out = x.narrow({d1}, {g.pick(0, 1, -1)}, {g.pick(0, 1, 2)})\n",
        f"out = torch.narrow_copy(x, {d1}, 0, 1)\n",
        f"out = torch.diagonal(x, {g.pick(0, 1, -1)}, {d1}, {d2})\n", f"out = x.diagonal(dim1={d1}, dim2={d2})\n",
        f"out = torch.diag_embed(x, {g.pick(0, 1, -2)})\n", f"out = torch.diagflat(x, {g.pick(0, 1, -2)})\n",
        f"out = torch.tensor_split(x, {g.pick(2, 3, '(1, 3)', 'torch.tensor([1, 2])')}, {d1})\n",
        "out = torch.hsplit(x, 2)\n", "out = torch.vsplit(x, [1])\n", "out = torch.dsplit(x, 2)\n",
        "out = torch.hstack([x, x])\n", "out = torch.vstack((x, x))\n", "out = torch.dstack([x, x])\n",
        "out = torch.column_stack([x, x])\n", "out = torch.row_stack([x, x])\n",
        "out = torch.cartesian_prod(x.flatten()[:3], x.flatten()[:2])\n",
        f"out = torch.combinations(x.flatten()[:4], {g.pick(2, 3, 0)}, with_replacement={g.chance(0.5)})\n",
        "out = torch.block_diag(x, x[:1])\n" if rank <= 2 else "out = torch.block_diag(x)\n",
        "out = torch.atleast_1d(x)\n", "out = torch.atleast_2d(x, x)\n", "out = torch.atleast_3d([x])\n",
        "out = x.ravel()\n", "out = torch.ravel(x)\n", "out = x.mT\n",
    )
    return code + call


def gen_chain(g):
    """A served structure operator on the result of another, gradients through both."""
    shape = g.pick((3, 4), (2, 3), (4,), (2, 2, 3))
    code = f"x = in_x = {g.grad_leaf(shape)}\n"
    first = g.pick("x.roll(1, 0)", "x.repeat(2, *[1] * x.dim())", "x.unfold(0, 2, 1)", "x.flatten()",
                   "x.repeat_interleave(2, dim=0)", "x.tril(-1) if x.dim() >= 2 else x * 1", "x.expand(2, *x.shape)",
                   "x.as_strided((2, 2), (1, 1))", "torch.tile(x, (2,))")
    second = g.pick("y.roll(-1)", "y.triu(1) if y.dim() >= 2 else y", "y.flatten(0, -1)", "y.unflatten(0, (1, -1))",
                    "y.tile((1, 2))", "y.repeat_interleave(torch.tensor(2))", "torch.diag(y.flatten()[:3])",
                    "y.unfold(-1, 1, 2)")
    return code + f"y = {first}\nout = {second}\nwrt = (x,)\n"


# Weights: the served operators drawn most; the unserved names enough to
# count their refusals.
GENERATORS = [
    (gen_roll, 10), (gen_repeat, 10), (gen_repeat_interleave, 10), (gen_unfold, 8), (gen_diag, 7), (gen_tri, 12),
    (gen_meshgrid, 6), (gen_flatten, 8), (gen_einsum, 6), (gen_outer, 5), (gen_qr, 6), (gen_as_strided, 7),
    (gen_expand_as, 5), (gen_unserved, 8), (gen_chain, 6),
]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
