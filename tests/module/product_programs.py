"""A seeded generator of calls to the products: matmul over every pairing of
ranks with broadcast batch dims, mm, bmm, mv, dot, vdot, inner, outer and
ger, addmm, addmv, addr, addbmm and baddbmm with their factors, einsum,
tensordot, kron, linalg.multi_dot and chain_matmul, linalg.vecdot, cross
and linalg.cross, trace, and F.linear and F.bilinear; as functions, methods,
operators, in-place and out= forms.

A program is standalone source text over index_programs' runner (its
`leaf` makes a data tensor in a dtype and a layout: contiguous, transposed,
stepped or expanded); the program binds `out`, leaves the tensors named
`in_*` as they were, and where it binds `wrt` the gradients of `out` with
respect to those tensors are compared too. Its first line, `# k=N`, names
the longest sum of products behind one result element: the tolerance of a
float result grows with it (the two sides' BLAS libraries sum in orders of
their own)."""
import index_programs
from index_programs import RUNNER
from program_draws import draw_programs

FLOATS = ["float32", "float64", "float16", "bfloat16"]
INTS = ["int64", "int32", "int16", "int8", "uint8"]
SIZES = [0, 1, 1, 2, 2, 3, 3, 4, 5, 7]
# Factors of the add-products: numbers of each kind, zero and one, bools.
FACTORS = ["1", "0", "0.5", "2", "-1", "2.5", "0.0", "True", "False", "3"]


class Gen(index_programs.Gen):
    """Draws the pieces of one program (index_programs' leaves, with draws of their own)."""

    def dtype(self, ints=0.15, complex_=0.04, bool_=0.02):
        r = self.rng.random()
        if r < bool_:
            return "bool"
        if r < bool_ + complex_:
            return self.pick("complex64", "complex128")
        if r < bool_ + complex_ + ints:
            return self.pick(*INTS)
        return self.pick("float32", "float32", "float64", "float64", "float16", "bfloat16")

    def other(self, dt, p=0.06):
        """A second operand's dtype: the first's, now and then another."""
        return dt if not self.chance(p) else self.pick("float32", "float64", "int64", "float16", "bool")

    def size(self):
        return self.pick(*SIZES) if not self.chance(0.05) else self.pick(17, 33)

    def kind(self, dtype):
        if dtype in FLOATS:
            return self.pick("halves", "halves", "ties", "normal", "normal", "nan" if self.chance(0.2) else "halves")
        if dtype.startswith("complex"):
            return self.pick("halves", "ties")
        return "big" if dtype == "int64" and self.chance(0.1) else "count"

    def leaf(self, shape, dtype, kind=None, grad=False):
        return super().leaf(shape, dtype, kind or self.kind(dtype), grad)

    def grad(self, *dtypes):
        return all(d in FLOATS for d in dtypes) and self.chance(0.35)

    def batch(self, n):
        return tuple(self.pick(1, 1, 2, 3, 0 if self.chance(0.1) else 2) for _ in range(n))


def operands(g, shapes, dts, grad, wrt=True):
    """Lines binding a, b, c, ... (kept inputs), and `wrt` when asked."""
    names = "abcd"[:len(shapes)]
    code = "".join(f"{n} = in_{n} = {g.leaf(s, d, grad=grad)}\n" for n, s, d in zip(names, shapes, dts))
    if grad and wrt:
        code += f"wrt = [{', '.join(names)}]\n"
    return code


def out_form(g, call, dt, shape, alias=None):
    """The call with an out= tensor: the right shape, an empty or a wrong one
    (resized), another dtype, or (rarely) an input as the out."""
    if alias and g.chance(0.15):
        return f"r = {call}, out={alias})\nout = (r is {alias}, {alias})\n"
    size = g.pick(tuple(shape), tuple(shape), (0,), (2, 2), tuple(shape))
    odt = dt if g.chance(0.85) else g.pick("float64", "int64", "float32", "float16")
    return f"o = torch.empty({size!r}, dtype=torch.{odt})\nr = {call}, out=o)\nout = (r is o, o)\n"


def matmul_shapes(g):
    """Two operand shapes of ranks 1 to 4, the inner sizes agreeing (rarely
    not), the batch dims broadcastable (rarely not); and the inner size."""
    ra, rb = g.pick(1, 1, 2, 2, 2, 3, 3, 4), g.pick(1, 1, 2, 2, 2, 3, 3, 4)
    m, k, n = g.size(), g.size(), g.size()
    a = (k,) if ra == 1 else (m, k)
    b = (k,) if rb == 1 else (k, n)
    nb = max(ra, rb) - 2
    batch = g.batch(max(nb, 0))
    if ra > 2:
        a = tuple(s if g.chance(0.7) else 1 for s in batch[len(batch) - (ra - 2):]) + a
    if rb > 2:
        b = tuple(s if g.chance(0.7) else 1 for s in batch[len(batch) - (rb - 2):]) + b
    if g.chance(0.05):
        b = (b[0] + 1,) + b[1:] if rb <= 2 else b[:-2] + (b[-2] + 1, b[-1])
    elif g.chance(0.04) and len(a) > 2:
        a = (a[0] + 2,) + a[1:]
    return a, b, k


def two_operand_call(g, fn, forms, shapes, dts, k, out_shape, alias=None):
    """A program calling fn on a and b in one of `forms`: fn, method, op (@), out."""
    form = g.pick(*forms)
    grad = form != "out" and g.grad(*dts)
    code = f"# k={k}\n" + operands(g, shapes, dts, grad)
    if form == "fn":
        return code + f"out = torch.{fn}(a, b)\n"
    if form == "method":
        return code + f"out = a.{fn}(b)\n"
    if form == "op":
        return code + "out = a @ b\n"
    return code + out_form(g, f"torch.{fn}(a, b", dts[0], out_shape, alias)


def gen_matmul(g):
    a, b, k = matmul_shapes(g)
    dt = g.dtype()
    dt2 = g.other(dt)
    shape = [s for s in a[:-1]] + [s for s in b[-1:]] if len(a) > 1 and len(b) > 1 else [1]
    return two_operand_call(g, "matmul", ("fn", "fn", "fn", "method", "op", "op", "out"), [a, b], [dt, dt2], k, shape, "a")


def gen_mm(g):
    m, k, n = g.size(), g.size(), g.size()
    dt = g.dtype()
    dt2 = g.other(dt)
    b_shape = (k if g.chance(0.95) else k + 1, n) if g.chance(0.97) else (k,)
    a_shape = (m, k) if g.chance(0.97) else (2, m, k)
    return two_operand_call(g, "mm", ("fn", "fn", "method", "method", "out"), [a_shape, b_shape], [dt, dt2], k, (m, n), "b")


def gen_bmm(g):
    bt, m, k, n = g.pick(1, 2, 3, 0 if g.chance(0.1) else 2), g.size(), g.size(), g.size()
    dt = g.dtype()
    dt2 = g.other(dt)
    b_shape = (bt if g.chance(0.95) else bt + 1, k if g.chance(0.95) else k + 1, n)
    return two_operand_call(g, "bmm", ("fn", "fn", "method", "out"), [(bt, m, k), b_shape], [dt, dt2], k, (bt, m, n))


def gen_vector_products(g):
    """mv, dot, vdot, inner, outer, ger."""
    fn = g.pick("mv", "dot", "vdot", "inner", "outer", "outer", "outer", "ger")
    m, k = g.size(), g.size()
    dt = g.dtype()
    dt2 = g.other(dt)
    if fn == "mv":
        shapes = [(m, k), (k if g.chance(0.95) else k + 1,)]
    elif fn in ("dot", "vdot"):
        shapes = [(k,), (k if g.chance(0.95) else k + 1,)]
        if g.chance(0.05):
            shapes[1] = (k, 1)
    elif fn == "inner":
        shapes = [tuple(g.size() for _ in range(g.pick(0, 1, 2, 2))) + (k,), tuple(g.size() for _ in range(g.pick(0, 1, 2))) + (k,)]
        if g.chance(0.15):
            shapes[g.pick(0, 1)] = ()
    else:
        shapes, k = [(m,), (g.size(),)], 1
    shape = {"mv": (m,), "dot": (), "vdot": (), "inner": ()}.get(fn, shapes[0][:1] + shapes[1][:1])
    return two_operand_call(g, fn, ("fn", "fn", "method", "out"), shapes, [dt, dt2], k, shape)


def factors(g, dt):
    """The beta= and alpha= arguments (either may be left out)."""
    parts = []
    for name in ("beta", "alpha"):
        if g.chance(0.55):
            f = g.pick(*FACTORS)
            if dt in INTS and g.chance(0.7):
                f = g.pick("1", "0", "2", "-1", "3", "True")
            parts.append(f"{name}={f}")
    return parts


def input_shape(g, full):
    """The added input: the result's shape or one broadcasting to it (rarely not)."""
    r = g.rng.random()
    if r < 0.45:
        return tuple(full)
    if r < 0.6:
        return tuple(full[-1:])
    if r < 0.7:
        return ()
    if r < 0.85:
        return tuple(1 if g.chance(0.5) else s for s in full)
    if r < 0.93 and full:
        return tuple(full[:-1]) + (full[-1] + 1,)
    return (2,) + tuple(full)


def gen_add_products(g):
    """addmm, addmv, addr, addbmm, baddbmm: function, method, in-place, out=."""
    fn = g.pick("addmm", "addmm", "addmm", "addmm", "addmv", "addr", "addbmm", "baddbmm", "baddbmm", "baddbmm")
    bt, m, k, n = g.pick(1, 2, 3, 0 if g.chance(0.1) else 2), g.size(), g.size(), g.size()
    shapes, full = {"addmm": ([(m, k), (k, n)], (m, n)), "addmv": ([(m, k), (k,)], (m,)),
                    "addr": ([(m,), (n,)], (m, n)), "addbmm": ([(bt, m, k), (bt, k, n)], (m, n)),
                    "baddbmm": ([(bt, m, k), (bt, k, n)], (bt, m, n))}[fn]
    if fn == "addr":
        k = 1
    if fn in ("addbmm", "baddbmm"):
        k *= bt if fn == "addbmm" else 1
    if g.chance(0.04):
        shapes[1] = tuple(s + 1 if i == 0 else s for i, s in enumerate(shapes[1]))
    dt = g.dtype()
    dt_in, dt2 = g.other(dt), g.other(dt)
    form = g.pick("fn", "fn", "fn", "method", "method", "inplace", "out")
    ishape = input_shape(g, full) if form != "inplace" else (tuple(full) if g.chance(0.9) else input_shape(g, full))
    grad = form in ("fn", "method") and g.grad(dt, dt2, dt_in)
    kind = "nan" if g.chance(0.2) and dt_in in FLOATS else None
    code = f"# k={max(k, 1)}\n" + operands(g, shapes, [dt, dt2], grad, wrt=False)
    code += (f"x = {g.leaf(ishape, dt_in, kind)}\n" if form == "inplace"
             else f"x = in_x = {g.leaf(ishape, dt_in, kind, grad=grad)}\n")
    if grad:
        code += "wrt = [x, a, b]\n"
    args = ", ".join(["a", "b"] + factors(g, dt))
    if form == "fn":
        return code + f"out = torch.{fn}(x, {args})\n"
    if form == "method":
        return code + f"out = x.{fn}({args})\n"
    if form == "inplace":
        return code + f"r = x.{fn}_({args})\nout = (r is x, x)\n"
    return code + out_form(g, f"torch.{fn}(x, {args}", dt, full, "x" if ishape == tuple(full) else None)


def gen_alpha_beta_edges(g):
    """beta=0 ignores NaN and infinity in the input; alpha=0 skips the product
    (upstream's kernels then leave NaN in the operands out or not, by path)."""
    fn = g.pick("addmm", "addmm", "baddbmm", "baddbmm", "addmv", "addr", "addbmm")
    m, k, n = g.pick(1, 2, 3), g.pick(0, 1, 2, 3), g.pick(1, 2, 4)
    shapes, full = {"addmm": ([(m, k), (k, n)], (m, n)), "addmv": ([(m, k), (k,)], (m,)),
                    "addr": ([(m,), (n,)], (m, n)), "addbmm": ([(2, m, k), (2, k, n)], (m, n)),
                    "baddbmm": ([(2, m, k), (2, k, n)], (2, m, n))}[fn]
    dt = g.pick("float32", "float64", "float16", "bfloat16", "int64", "int32")
    fill = g.pick("float('nan')", "float('inf')", "-float('inf')") if dt in FLOATS else "7"
    ishape = g.pick(tuple(full), tuple(full[-1:]), ())
    beta = g.pick("0", "0.0", "False", "0" if dt in INTS else "-0.0")
    alpha = g.pick(None, "0", "1", "2")
    args = f"a, b, beta={beta}" + (f", alpha={alpha}" if alpha else "")
    code = (f"# k={max(k, 1)}\n" + f"a = in_a = {g.leaf(shapes[0], dt, 'nan' if dt in FLOATS and g.chance(0.3) else None)}\n"
            + f"b = in_b = {g.leaf(shapes[1], dt)}\n" + f"x = in_x = torch.full({ishape!r}, {fill}, dtype=torch.{dt})\n")
    form = g.pick("fn", "inplace", "out")
    if form == "inplace":
        return code.replace("x = in_x = ", "x = ").replace(f"{ishape!r}", f"{tuple(full)!r}") + \
            f"r = x.{fn}_({args})\nout = (r is x, x)\n"
    if form == "out":
        return code + out_form(g, f"torch.{fn}(x, {args}", dt, full)
    return code + f"out = torch.{fn}(x, {args})\n"


EINSUMS = [
    ("ij,jk->ik", [("i", "j"), ("j", "k")]), ("ij,jk", [("i", "j"), ("j", "k")]), ("ij->ji", [("i", "j")]),
    ("ii->i", [("i", "i")]), ("ii", [("i", "i")]), ("ij->", [("i", "j")]), ("ij->j", [("i", "j")]),
    ("i,j->ij", [("i",), ("j",)]), ("i,i->", [("i",), ("i",)]), ("i,i->i", [("i",), ("i",)]),
    ("bij,bjk->bik", [("b", "i", "j"), ("b", "j", "k")]), ("...ij,...jk->...ik", [("b", "i", "j"), ("j", "k")]),
    ("...i,...i->...", [("b", "i"), ("b", "i")]), ("i...->...", [("i", "j", "k")]), ("iij->ij", [("i", "i", "j")]),
    ("iji->j", [("i", "j", "i")]), ("ij,ij->ij", [("i", "j"), ("i", "j")]), ("ij,kj->ik", [("i", "j"), ("k", "j")]),
    ("bn,anm,bm->ba", [("b", "n"), ("a", "n", "m"), ("b", "m")]), ("i,j,k->ijk", [("i",), ("j",), ("k",)]),
    ("ijk->kji", [("i", "j", "k")]), ("ij,jk,kl->il", [("i", "j"), ("j", "k"), ("k", "l")]),
    ("i->", [("i",)]), (",i->i", [(), ("i",)]), ("ab,ab->", [("a", "b"), ("a", "b")]),
    ("ij,jk->ki", [("i", "j"), ("j", "k")]), ("ij,j->i", [("i", "j"), ("j",)]), ("...,...->...", [("i",), ("i",)]),
    ("ij,jk->ikx", [("i", "j"), ("j", "k")]), ("ij,jk->ii", [("i", "j"), ("j", "k")]), ("ijk", [("i", "j")]),
    ("ij,jk->ik", [("i", "j"), ("x", "k")]), ("ii->i", [("i", "x")]),
]


def gen_einsum(g):
    eq, labels = g.pick(*EINSUMS)
    sizes = {c: g.pick(0 if g.chance(0.08) else 1, 1, 2, 3, 4) for c in "ijkblanmx"}
    if "x" in sizes:
        sizes["x"] = sizes["i"] + sizes["j"] + 1
    dt = g.dtype(ints=0.1, complex_=0.03, bool_=0.01)
    grad = g.grad(dt)
    shapes = [tuple(sizes[c] for c in ls) for ls in labels]
    k = 1
    for c in set(eq.split("->")[0]) - set(eq.split("->")[-1] if "->" in eq else ""):
        k *= sizes.get(c, 1)
    code = f"# k={k}\n" + operands(g, shapes, [dt] * len(shapes), grad)
    names = ", ".join("abcd"[:len(shapes)])
    if g.chance(0.2):
        return code + f"out = torch.einsum({eq!r}, [{names}])\n"
    return code + f"out = torch.einsum({eq!r}, {names})\n"


def gen_misc(g):
    """tensordot, kron, multi_dot, chain_matmul, vecdot, cross, trace, linear, bilinear."""
    fn = g.pick("tensordot", "kron", "multi_dot", "chain_matmul", "vecdot", "cross", "lcross", "trace", "bilinear",
                *["linear"] * 9)
    dt = g.dtype(ints=0.12, complex_=0.03)
    s = [g.size() for _ in range(4)]
    if fn == "tensordot":
        dims = g.pick(0, 1, 2, "([1], [0])", "([0, 1], [1, 0])", "([1], [1])")
        shapes = {0: [(s[0], s[1]), (s[2],)], 1: [(s[0], s[1]), (s[1], s[2])], 2: [(s[0], s[1], s[2]), (s[1], s[2])],
                  "([1], [0])": [(s[0], s[1]), (s[1], s[3])], "([0, 1], [1, 0])": [(s[0], s[1]), (s[1], s[0], s[2])],
                  "([1], [1])": [(s[0], s[1]), (s[2], s[1] if g.chance(0.9) else s[1] + 1)]}[dims]
        k, call = max(s[1], 1) * max(s[2] if dims == 2 else 1, 1) * (s[0] if dims == "([0, 1], [1, 0])" else 1), \
            f"torch.tensordot(a, b, dims={dims})"
    elif fn == "kron":
        shapes = [tuple(g.pick(1, 2, 3) for _ in range(g.pick(0, 1, 2, 3))) for _ in range(2)]
        k, call = 1, "torch.kron(a, b)"
    elif fn in ("multi_dot", "chain_matmul"):
        n = g.pick(2, 3, 4) if fn == "multi_dot" else g.pick(1, 2, 3)
        dims = [g.size() for _ in range(n + 1)]
        shapes = [(dims[i], dims[i + 1]) for i in range(n)]
        if fn == "multi_dot" and g.chance(0.5):
            shapes[0] = shapes[0][1:]
        if fn == "multi_dot" and g.chance(0.4):
            shapes[-1] = shapes[-1][:1]
        if g.chance(0.05):
            shapes[-1] = (shapes[-1][0] + 1,) + shapes[-1][1:]
        k = 1
        for d in dims:
            k *= max(d, 1)
        names = ", ".join("abcd"[:n])
        call = f"torch.linalg.multi_dot([{names}])" if fn == "multi_dot" else f"torch.chain_matmul({names})"
    elif fn == "vecdot":
        shapes = [(s[0], s[1]), (s[1],) if g.chance(0.5) else (s[0], s[1])]
        d = g.pick(None, -1, 0, 1)
        k, call = max(s[1], s[0]), "torch.linalg.vecdot(a, b" + (f", dim={d})" if d is not None else ")")
    elif fn in ("cross", "lcross"):
        three = (s[0], 3) if g.chance(0.6) else (3, s[0])
        shapes = [three, three if g.chance(0.8) else (1, 3) if three[1] == 3 else (3, 1)]
        if g.chance(0.05):
            shapes = [(s[0], 2), (s[0], 2)]
        d = g.pick(None, -1, 0, 1)
        k = 2
        call = ("torch.cross(a, b" if fn == "cross" else "torch.linalg.cross(a, b") + (f", dim={d})" if d is not None else ")")
    elif fn == "trace":
        shapes = [g.pick((s[0], s[1]), (s[0], s[0]), (s[0],), (2, s[0], s[1]))]
        k, call = max(s[0], 1), "torch.trace(a)"
    elif fn == "linear":
        batch = tuple(g.pick(1, 2, 3) for _ in range(g.pick(0, 1, 1, 2)))
        shapes = [batch + (s[0],), g.pick((s[1], s[0]), (s[1], s[0]), (s[0],), (s[1], s[0] + 1))]
        if g.chance(0.6):
            shapes.append(g.pick((s[1],), (s[1],), (), (1,)) if len(shapes[1]) == 2 else ())
        k, call = max(s[0], 1), "torch.nn.functional.linear(" + ", ".join("abc"[:len(shapes)]) + ")"
    else:
        n = g.pick(1, 2, 3)
        shapes = [(n, s[0]), (n, s[1]), (s[2], s[0], s[1])]
        if g.chance(0.6):
            shapes.append((s[2],))
        k, call = max(s[0] * s[1], 1), "torch.nn.functional.bilinear(" + ", ".join("abcd"[:len(shapes)]) + ")"
    grad = g.grad(dt)
    code = f"# k={k}\n" + operands(g, shapes, [dt] * len(shapes), grad)
    if fn in ("kron", "cross", "lcross", "tensordot", "vecdot") and g.chance(0.2):
        full = {"kron": (0,), "cross": shapes[0], "lcross": shapes[0], "tensordot": (1,), "vecdot": (s[0],)}[fn]
        return code.replace("wrt = ", "ignored = ") + out_form(g, call[:-1], dt, full)
    return code + f"out = {call}\n"


GENERATORS = [
    (gen_matmul, 30), (gen_mm, 10), (gen_bmm, 7), (gen_vector_products, 5), (gen_add_products, 20),
    (gen_alpha_beta_edges, 6), (gen_einsum, 12), (gen_misc, 12),
]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
