"""A seeded generator of calls to the special functions and the statistics
at the edges of their domains: the error functions and their inverse, i0,
sinc, expm1 and the torch.special namespace (Bessel, gamma-family, normal
distribution functions); softmax and log_softmax over rows of infinities
and NaN with and without dtype=; logsumexp; var, std and var_mean with
every correction and unbiased=; diff with n, dim, prepend and append; histc
with its bounds; fmod and remainder with negative, zero and extreme
divisors; and, drawn now and then, the float helpers and statistics the
tables leave out (they refuse by name). The runner is
elementwise_programs.RUNNER.

Values come from explicit lists of each family's edges (signed zeros,
subnormals, +-1 and the values next to it, poles, overflow thresholds,
the infinities, NaN, integer limits) or from the shared leaf draws, in
float, half, integer and bool dtypes (integers and bools promote), 0-dim,
empty and size-1 shapes and transposed or stepped layouts. A floating
operand may require gradients: the program binds `wrt`."""
from elementwise_programs import FLOATS, RUNNER, Gen as ElementwiseGen, out_tensor
from program_draws import draw_programs
from reduction_programs import correction

# The edges of each family's domain, as Python source of floats.
EDGES = {
    "erfinv": ["1.0", "-1.0", "0.99999994", "-0.99999994", "0.9999999999999999", "0.0", "-0.0", "1e-40", "0.5",
               "1.0000001", "-2.0", "float('nan')", "0.999", "-0.75"],
    "i0": ["0.0", "-0.0", "1.0", "-3.75", "3.75", "8.0", "88.0", "88.75", "89.0", "700.0", "713.9", "714.0",
           "-720.0", "float('inf')", "float('-inf')", "float('nan')", "1e-40", "30.0"],
    "sinc": ["0.0", "-0.0", "1.0", "-1.0", "2.0", "0.5", "1e-40", "1e-20", "6e-8", "1e30", "-1e10", "3.0",
             "float('inf')", "float('nan')", "1e-5"],
    "expm1": ["0.0", "-0.0", "1e-40", "-1e-40", "1e-30", "6e-8", "1e-17", "-1e-10", "88.7", "89.0", "709.7",
              "710.0", "-745.0", "-1e30", "float('inf')", "float('-inf')", "float('nan')", "11.09", "11.1"],
    "erf": ["0.0", "-0.0", "1e-40", "6e-8", "1e-20", "0.5", "3.9", "4.0", "6.0", "-6.0", "27.0", "float('inf')",
            "float('-inf')", "float('nan')", "-1e-30"],
    "sigmoid": ["0.0", "-0.0", "-88.7", "-103.0", "-104.0", "-745.0", "-746.0", "36.8", "37.0", "710.0",
                "float('inf')", "float('-inf')", "float('nan')", "1e-40"],
    "divisor": ["0.0", "-0.0", "-1.0", "-2.0", "-0.5", "1.0", "2.0", "0.5", "1e-3", "-100.0", "171.6", "1e30",
                "-1e30", "float('inf')", "float('-inf')", "float('nan')", "3.5"],
    "gamma": ["0.0", "-0.0", "-1.0", "-2.0", "-0.5", "-1.5", "1.0", "2.0", "0.5", "1e-40", "-1e-40", "171.6",
              "172.0", "1e30", "-1e30", "float('inf')", "float('-inf')", "float('nan')", "-100.0", "3.5"],
}
# torch.special.<name>: the arguments after the tensor (Python source), drawn with the edges of its family.
SPECIAL = {
    "erfcx": ("", "erf"), "log_ndtr": ("", "erf"), "ndtr": ("", "erf"), "ndtri": ("", "erfinv"),
    "i0": ("", "i0"), "i0e": ("", "i0"), "i1": ("", "i0"), "i1e": ("", "i0"), "bessel_j0": ("", "i0"),
    "bessel_j1": ("", "i0"), "bessel_y0": ("", "i0"), "bessel_y1": ("", "i0"), "modified_bessel_i0": ("", "i0"),
    "modified_bessel_k0": ("", "i0"), "scaled_modified_bessel_k1": ("", "i0"), "spherical_bessel_j0": ("", "sinc"),
    "airy_ai": ("", "i0"), "entr": ("", "gamma"), "sinc": ("", "sinc"), "logit": (", eps=1e-6", "erfinv"),
    "digamma": ("", "gamma"), "gammaln": ("", "gamma"), "multigammaln": (", 2", "gamma"), "erfinv": ("", "erfinv"),
    "log1p": ("", "expm1"), "expm1": ("", "expm1"), "expit": ("", "sigmoid"), "erfc": ("", "erf"),
    "softmax": (", 0", "sigmoid"), "log_softmax": (", 0", "sigmoid"), "polygamma": (None, "gamma"),
    "xlog1py": (", 0.5", "gamma"), "xlogy": (", 2.0", "gamma"), "zeta": (", 2.0", "gamma"),
    "gammainc": (", 1.5", "gamma"), "gammaincc": (", 1.5", "gamma"),
}
# The served element-wise functions of this area (Tensor.<name> and torch.<name>): their edges.
SERVED = {"erfinv": "erfinv", "i0": "i0", "sinc": "sinc", "expm1": "expm1", "erf": "erf", "sigmoid": "sigmoid"}
# Float helpers and statistics the tables leave out: calls over a float tensor `a` and an int tensor `k`.
OMITTED = ["torch.frexp(a)", "torch.ldexp(a, k)", "torch.nextafter(a, -a)", "torch.copysign(a, -0.0)",
           "torch.hypot(a, a)", "torch.logaddexp(a, a)", "torch.logaddexp2(a, -a)", "torch.heaviside(a, a)",
           "torch.gcd(k, k)", "torch.lcm(k, -k)", "torch.signbit(a)", "torch.float_power(a, 2)",
           "torch.quantile(a, 0.25)", "torch.nanquantile(a, 0.5, interpolation='midpoint')", "torch.std_mean(a)",
           "torch.cov(a)", "torch.corrcoef(a)", "torch.histogram(a, 3)", "torch.trapezoid(a)",
           "torch.cumulative_trapezoid(a, dx=2)", "torch.lgamma(a)", "torch.digamma(a)", "torch.polygamma(1, a)",
           "torch.mvlgamma(a, 1)", "torch.logit(a, 0.25)", "torch.xlogy(a, a)", "torch.log1p(a)", "torch.erfc(a)"]
DTYPES = [*FLOATS, *FLOATS, "float32", "float64", "bool", "int64", "int32", "uint8", "int8"]
SHAPES = [(), (1,), (5,), (0,), (3, 4), (4, 3), (2, 3, 4), (1, 5), (5, 1), (3, 0), (17,), (2, 2)]
# Rows longer than a vector register, for the reductions.
LONG = [(2, 33), (130,), (3, 70), (40, 3)]
INT_EDGES = {"int64": ["-2**63", "2**63 - 1", "-1", "0", "1", "-7", "7", "3"],
             "int32": ["-2**31", "2**31 - 1", "-1", "0", "1", "-7", "7", "3"],
             "int16": ["-2**15", "2**15 - 1", "-1", "0", "1", "-7", "7"],
             "int8": ["-128", "127", "-1", "0", "1", "-7", "7"], "uint8": ["0", "1", "255", "7", "3"]}


class Gen(ElementwiseGen):
    """Elementwise_programs' draws, with tensors of a family's edge values."""

    def edges(self, family, shape, dtype, grad=False):
        """A tensor of `shape` and `dtype` of edge values of `family` (integer
        dtypes: integer limits and small values), in a drawn layout."""
        n = 1
        for s in shape:
            n *= s
        pool = INT_EDGES.get(dtype, INT_EDGES["int8"] if dtype == "bool" else EDGES[family])
        layout = self.layout(shape) if n else "c"
        base = shape[:-2] + (shape[-1], shape[-2]) if layout == "t" else \
            shape[:-1] + (shape[-1] * 2,) if layout == "s" else shape
        m = 1
        for s in base:
            m *= s
        vals = "[" + ", ".join(self.pick(*pool) for _ in range(m)) + "]"
        if dtype in ("float32", "float64"):
            text = f"torch.tensor({vals}, dtype=torch.float64).to(torch.{dtype})"
        elif dtype in FLOATS:
            text = f"torch.tensor({vals}).to(torch.{dtype})"
        else:
            text = f"torch.tensor({vals}, dtype=torch.{'int64' if dtype == 'bool' else dtype}).to(torch.{dtype})"
        text += f".reshape({base!r})" + (".transpose(-1, -2)" if layout == "t" else "[..., ::2]" if layout == "s" else "")
        return text + (".requires_grad_()" if grad else "")

    def operand(self, family, shape, dtype, grad=False):
        """Edge values of the family, or now and then the shared draws."""
        if self.chance(0.7):
            return self.edges(family, shape, dtype, grad)
        return self.leaf(shape, dtype, None, grad)

    def dim(self, rank):
        return self.pick(*range(-rank, rank)) if rank else self.pick(0, -1)


def with_grad(lines, grad, call):
    return "\n".join(lines + (["wrt = [a]"] if grad else []) + [call])


def gen_unary(g):
    name = g.pick(*SERVED)
    shape, dt = g.pick(*SHAPES), g.pick(*DTYPES)
    form = g.pick("fn", "fn", "method", "inplace", "out")
    grad = form in ("fn", "method") and dt in FLOATS and g.chance(0.4)
    lines = [f"a = {g.operand(SERVED[name], shape, dt, grad)}"]
    if form == "out":
        lines.append(out_tensor(g, shape, dt if dt in FLOATS else "float32"))
        return "\n".join(lines + [f"out = torch.{name}(a, out=o)"])
    call = {"fn": f"out = torch.{name}(a)", "method": f"out = a.{name}()", "inplace": f"out = a.{name}_()"}[form]
    return with_grad(lines, grad, call)


def gen_special(g):
    name = g.pick(*SPECIAL)
    rest, family = SPECIAL[name]
    shape, dt = g.pick(*SHAPES), g.pick(*DTYPES)
    lines = [f"a = {g.operand(family, shape, dt)}"]
    call = f"out = torch.special.polygamma({g.pick(0, 1, 2, 3)}, a)" if rest is None else \
        f"out = torch.special.{name}(a{rest})"
    return "\n".join(lines + [call])


def gen_omitted(g):
    shape = g.pick((), (5,), (3, 4), (0,))
    return "\n".join([f"a = {g.edges('gamma', shape, g.pick(*FLOATS))}",
                      f"k = {g.edges('gamma', shape, g.pick('int64', 'int32'))}", f"out = {g.pick(*OMITTED)}"])


def gen_softmax(g):
    name = g.pick("softmax", "log_softmax")
    shape = g.pick(*[s for s in SHAPES if s], *LONG)
    dt = g.pick(*DTYPES) if g.chance(0.2) else g.pick(*FLOATS)
    d = g.dim(len(shape))
    kw = f", dtype=torch.{g.pick('float32', 'float64', 'float16', 'bfloat16')}" if g.chance(0.3) else ""
    grad = dt in FLOATS and g.chance(0.4)
    lines = [f"a = {g.operand('sigmoid', shape, dt, grad)}"]
    call = g.pick(f"out = torch.{name}(a, {d}{kw})", f"out = a.{name}({d}{kw})",
                  f"out = torch.nn.functional.{name}(a, {d}{kw})")
    if g.chance(0.1):
        # The functional form picks the dim itself (and warns).
        call = g.pick(f"out = torch.nn.functional.{name}(a{kw})", f"out = torch.nn.functional.{name}(a, None{kw})")
    return with_grad(lines, grad, call)


def gen_logsumexp(g):
    shape = g.pick(*SHAPES, *LONG)
    dt = g.pick(*DTYPES)
    rank = len(shape)
    dims = g.pick(g.dim(rank), (g.dim(rank),), tuple(range(rank)), ())
    keep = ", keepdim=True" if g.chance(0.3) else ""
    grad = dt in FLOATS and g.chance(0.4)
    lines = [f"a = {g.operand('sigmoid', shape, dt, grad)}"]
    if g.chance(0.15):
        lines.append(out_tensor(g, (), dt if dt in FLOATS else "float32"))
        return "\n".join(lines + [f"out = torch.logsumexp(a, {dims!r}{keep}, out=o)"])
    return with_grad(lines, grad, g.pick(f"out = torch.logsumexp(a, {dims!r}{keep})", f"out = a.logsumexp({dims!r}{keep})"))


def correction_kw(g):
    """reduction_programs' draw of correction= and unbiased=, or correction=None."""
    return ", correction=None" if g.chance(0.1) else correction(g)


def gen_moments(g):
    name = g.pick("var", "std", "var", "std", "var_mean")
    shape = g.pick(*SHAPES, *LONG, (1,), (2,))
    dt = g.pick(*FLOATS, *FLOATS, "complex64", "int64", "bool")
    rank = len(shape)
    family = g.pick("sigmoid", "gamma", "i0")
    grad = dt in FLOATS and name != "var_mean" and g.chance(0.4)
    lines = [f"a = {g.operand(family, shape, dt, grad)}"]
    dims = g.pick(None, g.dim(rank), (g.dim(rank),), tuple(range(rank)), [])
    corr = correction_kw(g)
    keep = ", keepdim=True" if g.chance(0.3) else ""
    if "unbiased" in corr and dims is None and g.chance(0.5):
        call = f"torch.{name}(a, {corr[11:]})"
    else:
        call = f"torch.{name}(a, {dims!r}{corr}{keep})"
    if name == "var_mean":
        call = f"out = {call}"
    elif g.chance(0.3):
        call = f"out = a.{name}({dims!r}{corr}{keep})"
    elif g.chance(0.15) and "unbiased" not in corr:
        lines.append(out_tensor(g, (), dt if dt in FLOATS else "float32"))
        return "\n".join(lines + [f"out = {call[:-1]}, out=o)"])
    elif g.chance(0.1) and rank:
        call = f"out = torch.{name}(a, {g.dim(rank)}, {g.chance(0.5)}, {g.chance(0.5)})"
    else:
        call = f"out = {call}"
    return with_grad(lines, grad, call)


def gen_diff(g):
    shape = g.pick(*[s for s in SHAPES if s], (6,), (2, 5))
    dt = g.pick(*DTYPES, "int16")
    rank = len(shape)
    d = g.dim(rank)
    grad = dt in FLOATS and g.chance(0.35)
    lines = [f"a = {g.operand('gamma', shape, dt, grad)}"]
    kw = ""
    if g.chance(0.6):
        kw += f", n={g.pick(0, 1, 2, 3, 5, -1)}"
    if g.chance(0.7):
        kw += f", dim={d}"
    for side in ("prepend", "append"):
        if g.chance(0.35):
            ext = list(shape)
            ext[d] = g.pick(1, 2, 0)
            if g.chance(0.1):
                ext = ext[1:] or [2]
            pdt = dt if g.chance(0.7) else g.pick(*DTYPES)
            lines.append(f"{side[0]} = {g.operand('gamma', tuple(ext), pdt)}")
            kw += f", {side}={side[0]}"
    if g.chance(0.15):
        lines.append(out_tensor(g, shape, dt))
        return "\n".join(lines + [f"out = torch.diff(a{kw}, out=o)"])
    call = g.pick(f"out = torch.diff(a{kw})", f"out = a.diff({kw[2:]})")
    return with_grad(lines, grad, call)


def gen_histc(g):
    shape = g.pick(*SHAPES, *LONG)
    dt = g.pick(*FLOATS, *FLOATS, "int64", "bool")
    # The edges' span times the bin count stays finite in the dtype: past it
    # upstream's bin of an element follows its processor's float-to-integer
    # conversion of an infinity.
    family = "erf" if dt in ("float16", "bfloat16") else g.pick("sigmoid", "erf", "gamma")
    lines = [f"a = {g.edges(family, shape, dt)}"]
    bins = g.pick(1, 3, 4, 7, 10, 100)
    lo, hi = g.pick(("0", "0"), ("-1", "1"), ("-2.5", "3"), ("0", "1e30"), ("1", "-1"), ("-1e-40", "1e-40"),
                    ("float('-inf')", "0"), ("0", "float('nan')"), ("-6", "6"), ("3", "3"))
    form = g.pick("plain", "bounds", "bounds", "method", "out")
    if form == "plain":
        return "\n".join(lines + [f"out = torch.histc(a, {bins})"])
    if form == "method":
        return "\n".join(lines + [f"out = a.histc(bins={bins}, min={lo}, max={hi})"])
    if form == "out":
        lines.append(out_tensor(g, (bins,), dt if dt in FLOATS else "float32"))
        return "\n".join(lines + [f"out = torch.histc(a, {bins}, {lo}, {hi}, out=o)"])
    return "\n".join(lines + [f"out = torch.histc(a, bins={bins}, min={lo}, max={hi})"])


# Divisors whose quotients stay finite in float32: where a quotient overflows
# (a subnormal divisor), upstream's remainder follows its vector width.
DIVISORS = ["0", "-1", "1", "-3", "3", "2.5", "-2.5", "0.0", "-0.0", "float('inf')", "float('-inf')",
            "float('nan')", "1e-3", "-2**63", "2**63 - 1", "-7"]


def gen_remainders(g):
    name = g.pick("fmod", "remainder")
    shape = g.pick(*SHAPES)
    dt = g.pick("int64", "int32", "int8", "uint8", "int16", *FLOATS, "float32", "float64")
    grad = dt in FLOATS and g.chance(0.3)
    lines = [f"a = {g.edges('gamma', shape, dt, grad)}"]
    if g.chance(0.5):
        b = g.pick(*DIVISORS)
    else:
        bdt = dt if g.chance(0.7) else g.pick("int64", "int32", "float32", "float64", "float16")
        b = g.edges("divisor", g.other_shape(shape), bdt)
    lines.append(f"b = {b}")
    form = g.pick("fn", "fn", "method", "inplace", "op")
    if form == "op" and name == "remainder":
        call = "out = a % b"
    elif form == "inplace":
        call = f"out = a.{name}_(b)"
    elif form == "method":
        call = f"out = a.{name}(b)"
    else:
        call = f"out = torch.{name}(a, b)"
    return with_grad(lines, grad and form != "inplace", call)


GENERATORS = [(gen_unary, 6), (gen_special, 3), (gen_omitted, 2), (gen_softmax, 4), (gen_logsumexp, 2),
              (gen_moments, 5), (gen_diff, 4), (gen_histc, 3), (gen_remainders, 4)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
