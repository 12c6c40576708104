"""A seeded generator of calls to the matrix functions: linalg.qr in its
modes over batches (empty batches, 0x0, wide and tall matrices, rank-deficient,
near-singular and identity inputs, column-major, stepped and expanded), with out= pairs and
gradients; the norms with matrix arguments (linalg.norm, linalg.vector_norm,
linalg.matrix_norm, torch.norm and Tensor.norm at every order over 2-tuples
of dims, keepdim, dtype= and out=); tril, triu, diag, diagonal and trace
over batches; batched products of empty and 0x0 matrices; and the rest of
torch.linalg and the classic matrix functions (solve, inv, det, slogdet,
svd, eigh, cholesky, lstsq, lu, pinv, ...) on square, singular,
non-square, integer and empty inputs.

A program is standalone source text over this file's runner: `mat` makes a
matrix (or a batch) of seeded values in a dtype, a structure and a layout,
the program binds `out`, leaves the tensors named `in_*` as they were, may
bind `checks` (numbers computed from its result that must be near zero: a
decomposition's residuals, which hold whatever sign its factors take) and,
where it binds `wrt`, the gradients of `root` (or of `out`) with respect to
those tensors are compared too. Its first line, `# n=N`, names the longest
side of its matrices: the tolerance of a float result grows with it."""
from program_draws import draw_programs
from selection_programs import LEAVES

RUNNER = LEAVES + r'''
def mat(shape, dtype, kind, seed, layout="c"):
    """A tensor of `shape` (matrices in its last two dims) in `dtype`:
    kind normal (seeded normal values), halves, dominant (plus n times the
    identity), rankdef (its last column a copy of its first), zerocol (its
    first column zero), near (its last column its first plus 1e-7), eye (the
    identity), huge and tiny (normal values scaled near the dtype's
    limits: their squares overflow or underflow), nonfinite (one entry NaN or
    an infinity); layout c dense, t column-major, s every other element of a
    wider row, e an expansion of the first matrix over the batch."""
    shape = tuple(shape)
    dt = getattr(torch, dtype)
    x = leaf(shape, "complex128" if dt.is_complex else "float64", "halves" if kind == "halves" else "normal", seed)
    if len(shape) >= 2:
        m, n = shape[-2], shape[-1]
        if kind == "dominant" and m and n:
            x = x + min(m, n) * torch.eye(m, n, dtype=torch.float64)
        elif kind in ("rankdef", "near") and n >= 2:
            x = x.clone()
            x[..., -1] = x[..., 0] + (1e-7 if kind == "near" else 0.0)
        elif kind == "zerocol" and n >= 1:
            x = x.clone()
            x[..., 0] = 0
        elif kind == "eye":
            x = torch.eye(m, n, dtype=torch.float64).expand(shape).clone()
    if kind in ("huge", "tiny", "nonfinite") and not (dt.is_floating_point or dt.is_complex):
        pass
    elif kind in ("huge", "tiny"):
        x = x * {("huge", True): 1e20, ("huge", False): 1e160, ("tiny", True): 1e-20, ("tiny", False): 1e-160}[
            kind, dt in (torch.float32, torch.complex64)]
    elif kind == "nonfinite" and x.numel():
        x = x.clone()
        x.view(-1)[seed % x.numel()] = (float("nan"), float("inf"), -float("inf"))[seed % 3]
    if dt.is_floating_point or dt.is_complex:
        x = x.to(torch.complex64 if dt.is_complex else torch.float32).to(dt) if dt not in (torch.float64, torch.complex128) else x
    else:
        # Whole values in the dtype's range (a negative float's conversion to uint8 is undefined).
        x = x.real.round() if dt != torch.uint8 else x.real.abs().round()
        x = x.to(dt) if dt != torch.bool else x > 0
    x = x.contiguous()
    if layout == "t" and len(shape) >= 2:
        return x.transpose(-1, -2).contiguous().transpose(-1, -2)
    if layout == "s" and len(shape) >= 1:
        y = torch.zeros(shape[:-1] + (2 * shape[-1],), dtype=dt)
        y[..., ::2] = x
        return y[..., ::2]
    if layout == "e" and len(shape) >= 3 and shape[0] > 0:
        return x[:1].expand(shape)
    return x

def residuals(a, q, r, mode):
    """How far q and r are from a QR decomposition of a: the largest entry
    below r's diagonal, |qr - a| (each over a's largest entry) and
    |q^T q - I| (real matrices: the residuals are what a decomposition of
    either side must make small, whatever signs its factors take)."""
    a, q, r = (t.detach().double() for t in (a, q, r))
    scale = (a.abs().max().item() if a.numel() else 0.0) or 1.0
    out = [(r.tril(-1).abs().max().item() if r.numel() else 0.0) / scale]
    if mode != "r":
        eye = torch.eye(q.shape[-1], dtype=torch.float64)
        out.append(((q @ r - a).abs().max().item() if a.numel() else 0.0) / scale)
        out.append((q.transpose(-2, -1) @ q - eye).abs().max().item() if q.numel() else 0.0)
    return out

def run(program):
    ns = {"torch": torch, "mat": mat, "residuals": residuals, "leaf": leaf}
    fault, kept = run_keeping(program, ns)
    if fault:
        return [fault, None, True, None]
    try:
        head = describe(ns["out"])
        checks = ns.get("checks")
        grads = None
        if "wrt" in ns:
            root = ns.get("root", ns["out"])
            try:
                grads = gradients(root, ns["wrt"], cotangent(root), unless_none(describe))
            except Exception as e:
                grads = refusal(e)
    except Exception as e:
        return [harness_fault(e), None, kept, None]
    return [head, grads, kept, checks]

print(json.dumps([run(p) for p in PROGRAMS]))
'''

REALS = ["float32", "float64"]
COMPLEX = ["complex64", "complex128"]
REFUSED_DTYPES = ["int64", "int32", "float16", "bfloat16", "bool", "uint8"]
SIDES = [0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 7]
KINDS = ["normal", "normal", "normal", "halves", "dominant", "rankdef", "zerocol", "near", "eye", "huge", "tiny",
         "nonfinite"]
ORDS = ["None", "2", "-2", "1", "-1", "0", "float('inf')", "-float('inf')", "'fro'", "'nuc'", "3", "0.5"]


class Gen:
    """Draws the pieces of one program."""

    def __init__(self, rng):
        self.rng = rng
        self.seed = rng.randrange(1 << 30)
        self.longest = 1

    def pick(self, *xs):
        return self.rng.choice(xs)

    def chance(self, p):
        return self.rng.random() < p

    def side(self):
        s = self.pick(*SIDES) if not self.chance(0.05) else self.pick(9, 17)
        self.longest = max(self.longest, s)
        return s

    def batch(self):
        return tuple(self.pick(1, 2, 3, 0 if self.chance(0.25) else 2) for _ in range(self.pick(0, 0, 0, 1, 1, 2)))

    def dtype(self, refused=0.08, complex_=0.08):
        if self.chance(refused):
            return self.pick(*REFUSED_DTYPES)
        return self.pick(*REALS) if not self.chance(complex_) else self.pick(*COMPLEX)

    def mat(self, shape, dtype, kind=None, grad=False):
        kind = kind or self.pick(*KINDS)
        layout = "c"
        if 0 not in shape and self.chance(0.4):
            layout = self.pick("t", "t", "s", "e")
        self.seed += 1
        return f"mat({tuple(shape)!r}, {dtype!r}, {kind!r}, {self.seed}, {layout!r})" + (".requires_grad_()" if grad else "")

    def text(self, body):
        return f"# n={self.longest}\n" + body


def gen_qr(g):
    """linalg.qr in a mode (function or keyword), its residuals checked."""
    shape = g.batch() + (g.side(), g.side())
    if g.chance(0.04):
        shape = (g.side(),)
    dt = g.dtype()
    mode = g.pick(None, "reduced", "complete", "r") if g.chance(0.97) else "full"
    kw = "" if mode is None else g.pick(f", mode={mode!r}", f", {mode!r}")
    kind = g.pick(*KINDS)
    code = f"x = in_x = {g.mat(shape, dt, kind)}\n"
    code += f"out = tuple(torch.linalg.qr(x{kw}))\n"
    if dt in REALS and kind == "nonfinite":
        # Where a NaN or an infinity spreads is the factorisation's own
        # business: the factors need only not be all finite.
        code += "checks = [float(all(bool(t.isfinite().all()) for t in out))]\n"
    elif dt in REALS:
        code += f"checks = residuals(x, out[0], out[1], {mode!r})\n"
    return g.text(code)


def gen_qr_out(g):
    """linalg.qr with out=(Q, R): right, empty, wrong shapes or dtypes; the results are the outs."""
    m, n = g.side(), g.side()
    shape = g.batch() + (m, n)
    dt = g.dtype(0.04)
    mode = g.pick("reduced", "complete", "r")
    k = min(m, n) if mode != "complete" else m
    qs = shape[:-2] + ((m, k) if mode != "r" else (0,))
    rs = shape[:-2] + (k if mode != "complete" else m, n)
    q = g.pick(qs, qs, (0,), (2, 2))
    r = g.pick(rs, rs, (0,), (3,))
    odt = dt if g.chance(0.85) else g.pick("float64", "float32", "complex64", "int64")
    code = f"x = in_x = {g.mat(shape, dt)}\n"
    code += f"q = torch.empty({q!r}, dtype=torch.{odt})\nr = torch.empty({r!r}, dtype=torch.{dt})\n"
    if g.chance(0.2):
        code += "q = q.t() if q.dim() == 2 else q\n"
    code += f"res = torch.linalg.qr(x, mode={mode!r}, out=(q, r))\n"
    code += "out = (res[0] is q, res[1] is r, q, r)\n"
    return g.text(code)


def gen_qr_grad(g):
    """Gradients through linalg.qr at well-conditioned inputs."""
    m, n = g.side(), g.side()
    m, n = max(m, 1), max(n, 1)
    shape = g.batch() + (m, n)
    dt = g.pick("float64", "float64", "float32", "complex128")
    mode = g.pick("reduced", "reduced", "complete", "r")
    code = f"x = in_x = {g.mat(shape, dt, g.pick('dominant', 'normal'), grad=True)}\n"
    code += f"out = tuple(torch.linalg.qr(x, mode={mode!r}))\n"
    code += g.pick("root = out[0].sum(-1) * 2 + out[1].sum(-2)[..., :1]\n" if mode != "r" else "root = out[1] * 1\n",
                   "root = out[1] * 1\n", "root = (out[0] @ out[1]) * 1\n" if mode != "r" else "root = out[1].abs()\n",
                   "root = out[0] * 1\n")
    code += "wrt = [x]\n"
    return g.text(code)


def gen_norm(g):
    """The norms over matrices: linalg.norm, matrix_norm, vector_norm,
    torch.norm, Tensor.norm; orders, dims, keepdim, dtype= and out=."""
    shape = g.batch() + (g.side(), g.side())
    if g.chance(0.1):
        shape = g.pick((g.side(),), ())
    dt = g.dtype(0.12)
    grad = dt in REALS + COMPLEX and g.chance(0.25) and 0 not in shape
    code = f"x = in_x = {g.mat(shape, dt, g.pick('normal', 'normal', 'halves', 'rankdef', 'eye', 'huge', 'tiny', 'nonfinite'), grad=grad)}\n"
    o = g.pick(*ORDS)
    rank = len(shape)
    dim = g.pick(None, (-2, -1), (-2, -1), (0, 1), (1, 0), (-1, -2), -1, 0, (0, 0), (-1,), (1, 5))
    if rank < 2 and isinstance(dim, tuple) and len(dim) == 2 and g.chance(0.7):
        dim = None
    keep = g.pick("", "", ", keepdim=True", ", keepdim=False")
    to = "" if g.chance(0.8) else f", dtype=torch.{g.pick('float64', 'complex128', 'float32', 'int64')}"
    form = g.pick("linalg_norm", "linalg_norm", "matrix_norm", "vector_norm", "torch_norm", "method")
    d = "" if dim is None else f", dim={dim!r}"
    if form == "linalg_norm":
        call = f"torch.linalg.norm(x, {o}{d}{keep}{to}"
    elif form == "matrix_norm":
        mo = o if o not in ("None", "0", "3", "0.5") else "'fro'"
        call = f"torch.linalg.matrix_norm(x, {mo}" + (f", dim={dim!r}" if isinstance(dim, tuple) and len(dim) == 2 else "") + keep + to
    elif form == "vector_norm":
        vo = o if o not in ("None", "'fro'", "'nuc'") else "2"
        call = f"torch.linalg.vector_norm(x, {vo}{d}{keep}{to}"
    elif form == "torch_norm":
        p = "" if o == "None" else f", p={o}"
        call = f"torch.norm(x{p}{d}{keep}{to}"
    else:
        p = "" if o == "None" else f"p={o}"
        call = f"x.norm({p}{d if p else d[2:]}{keep}"
    if form != "method" and not grad and g.chance(0.2):
        odt = g.pick("float64", "float32", "complex64", "float16") if g.chance(0.3) else (
            "float32" if dt in ("float32", "complex64") else "float64")
        size = g.pick((), (0,), (2, 2), (1,))
        code += f"o = torch.empty({size!r}, dtype=torch.{odt})\nr = {call}, out=o)\nout = (r is o, o)\n"
        return g.text(code)
    code += f"out = {call})\n"
    if grad:
        code += "wrt = [x]\n"
    return g.text(code)


def gen_triangle(g):
    """tril, triu (function, method, in-place, out=), diag, diagonal and trace over batches."""
    shape = g.batch() + (g.side(), g.side())
    dt = g.dtype(0.3)
    fn = g.pick("tril", "triu", "tril", "triu", "diag", "diagonal", "trace")
    off = g.pick(0, 0, 1, -1, 2, -3, 9, -9)
    grad = dt in REALS + COMPLEX and g.chance(0.25) and fn != "trace"
    if fn == "diag":
        shape = shape[-2:] if g.chance(0.7) else shape[-1:]
    if fn == "trace" and g.chance(0.8):
        shape = shape[-2:]
    code = f"x = in_x = {g.mat(shape, dt, g.pick('normal', 'halves'), grad=grad)}\n"
    form = g.pick("fn", "fn", "method", "inplace", "out") if fn in ("tril", "triu", "diag") else "fn"
    if form == "inplace" and not grad:
        code = code.replace("x = in_x = ", "x = ").replace("'e')", "'c')")
        return g.text(code + f"r = x.{fn}_({off})\nout = (r is x, x)\n" if fn != "diag" else code + "out = x.diag()\n")
    if form == "out" and not grad:
        return g.text(code + f"o = torch.empty({g.pick((0,), (2, 2), shape)!r}, dtype=x.dtype)\n"
                      f"r = torch.{fn}(x, {off}, out=o)\nout = (r is o, o)\n")
    if fn == "diagonal":
        d1, d2 = g.pick((-2, -1), (0, 1), (-1, -2), (0, -1))
        call = f"torch.diagonal(x, {off}, {d1}, {d2})"
    elif fn == "trace":
        call = "torch.trace(x)"
    else:
        call = f"torch.{fn}(x, {off})" if form != "method" else f"x.{fn}({off})"
    code += f"out = {call}\n"
    if grad:
        code += "wrt = [x]\n"
    return g.text(code)


def gen_batched_products(g):
    """Products over batches of empty and 0x0 matrices, and of a QR's factors."""
    b = g.batch() or (g.pick(0, 1, 2),)
    m, k, n = g.side(), g.side(), g.side()
    dt = g.dtype(0.05)
    form = g.pick("matmul", "bmm", "baddbmm", "qtq", "outer", "addmv", "addr")
    if form == "qtq":
        code = f"a = in_a = {g.mat(b + (m, k), dt, g.pick(*[k for k in KINDS if k != 'nonfinite']))}\nout = (lambda q, r: q.transpose(-2, -1) @ a - r)(*torch.linalg.qr(a))\n"
        return g.text(code + "checks = [out.abs().max().item() / (a.abs().max().item() or 1.0) if out.numel() else 0.0]\n")
    if form in ("matmul", "bmm", "baddbmm"):
        # Not huge values: where products overflow, upstream's own answers
        # (infinity or NaN) follow the kernel each call reaches.
        b = b[-1:] if form != "matmul" else b
        kinds = [k for k in KINDS if k != "huge"]
        code = f"a = in_a = {g.mat(b + (m, k), dt, g.pick(*kinds))}\nc = in_c = {g.mat(b + (k, n), dt, g.pick(*kinds))}\n"
        if form == "baddbmm":
            code += f"x = in_x = {g.mat(b + (m, n), dt)}\n"
            return g.text(code + f"out = torch.baddbmm(x, a, c, beta={g.pick(0, 1, 0.5)}, alpha={g.pick(1, 2, 0)})\n")
        return g.text(code + f"out = torch.{form}(a, c)\n")
    if form == "outer":
        return g.text(f"a = in_a = {g.mat((m,), dt)}\nc = in_c = {g.mat((n,), dt)}\nout = torch.outer(a, c)\n")
    if form == "addmv":
        return g.text(f"x = in_x = {g.mat((m,), dt)}\na = in_a = {g.mat((m, k), dt)}\nc = in_c = {g.mat((k,), dt)}\n"
                      "out = torch.addmv(x, a, c)\n")
    return g.text(f"x = in_x = {g.mat((m, n), dt)}\na = in_a = {g.mat((m,), dt)}\nc = in_c = {g.mat((n,), dt)}\n"
                  "out = torch.addr(x, a, c)\n")


# The matrix functions by their calls over a square `a` (or a batch), a
# right-hand side `b` and a vector `v`.
CALLS = [
    "torch.linalg.solve(a, b)", "torch.linalg.solve(a, b, left=False)", "torch.linalg.inv(a)", "torch.linalg.det(a)",
    "torch.linalg.slogdet(a)", "torch.linalg.svd(a)", "torch.linalg.svd(a, full_matrices=False)",
    "torch.linalg.svdvals(a)", "torch.linalg.eigh(a)", "torch.linalg.eigvalsh(a, UPLO='U')", "torch.linalg.eigvals(a)",
    "torch.linalg.cholesky(a)", "torch.linalg.cholesky_ex(a)", "torch.linalg.lstsq(a, b)", "torch.linalg.cond(a)",
    "torch.linalg.matrix_rank(a)", "torch.linalg.pinv(a)", "torch.linalg.matrix_power(a, 3)",
    "torch.linalg.matrix_power(a, 0)", "torch.linalg.matrix_power(a, -1)", "torch.linalg.matrix_exp(a)",
    "torch.linalg.cross(a[..., :3], a[..., :3])", "torch.linalg.vecdot(a, a)", "torch.linalg.multi_dot([a, a])",
    "torch.linalg.householder_product(a, v)", "torch.linalg.lu(a)", "torch.linalg.lu_factor(a)",
    "torch.linalg.lu_solve(*torch.linalg.lu_factor(a), b)", "torch.linalg.solve_triangular(a, b, upper=True)",
    "torch.linalg.ldl_factor(a)", "torch.linalg.inv_ex(a)", "torch.linalg.solve_ex(a, b)",
    "torch.linalg.tensorinv(a, 1)", "torch.linalg.vander(v)", "torch.linalg.diagonal(a)", "torch.det(a)",
    "torch.logdet(a)", "torch.inverse(a)", "a.det()", "a.inverse()", "a.slogdet()", "a.pinverse()",
    "a.matrix_power(2)", "torch.cholesky_solve(b, a)", "torch.cholesky_inverse(a)", "torch.triangular_solve(b, a)",
    "torch.kron(a, a)", "torch.cdist(a, a)", "torch.pdist(a)", "torch.svd(a)", "torch.geqrf(a)", "torch.qr(a)",
    "torch.chain_matmul(a, a)", "torch.linalg.eig(a)", "torch.linalg.norm(a, 2)", "torch.linalg.norm(a, 'nuc')",
]


def gen_matrix_functions(g):
    """One of CALLS on square, singular, non-square, integer or empty inputs."""
    n = g.side()
    m = n if g.chance(0.8) else g.side()
    shape = g.batch() + (m, n)
    dt = g.dtype(0.15)
    call = g.pick(*CALLS)
    code = f"a = in_a = {g.mat(shape, dt, g.pick('dominant', 'normal', 'rankdef', 'zerocol', 'eye'))}\n"
    code += f"b = in_b = {g.mat(shape[:-1] + (g.pick(1, 2),), dt)}\nv = in_v = {g.mat((max(n - 1, 0),), dt)}\n"
    return g.text(code + f"out = {call}\n")


GENERATORS = [
    (gen_qr, 36), (gen_qr_out, 3), (gen_qr_grad, 3), (gen_norm, 24), (gen_triangle, 16),
    (gen_batched_products, 10), (gen_matrix_functions, 6),
]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
