"""A seeded generator of calls to the element-wise functions of one tensor:
the mathematical functions (roots, exponentials, logarithms, trigonometric
and hyperbolic functions, the error functions, rounding with decimals,
reciprocal, square, nan_to_num, clamp with one bound), the predicates
(isnan, isinf, signbit, ...), bitwise and logical negation, and the
activations of torch.nn.functional with their parameters; as functions,
methods, in-place forms, out= forms and the functional `inplace=True`
forms. The runner is elementwise_programs.RUNNER.

Operands come in eleven dtypes (integer and bool ones promote to the default
float for the floating functions), 0-dim, empty and size-1 shapes, and
transposed, stepped and expanded layouts; their values are the edges of the
functions' domains (selection_programs' "domain" draw: the signed zeros,
subnormals, +-1, the overflow thresholds of exp and cosh, .5 ties, the
infinities and NaN) or integer limits. A floating operand may require
gradients: the program binds `wrt` and the gradients are compared too."""
from elementwise_programs import FLOATS, INTS, RUNNER, Gen as ElementwiseGen, out_tensor
from program_draws import draw_programs

# torch.<name> and Tensor.<name>: the keyword arguments each may be drawn
# with (a name: the values it takes), and whether it has a gradient.
MATH = {
    "abs": ({}, True), "neg": ({}, True), "sign": ({}, True), "sgn": ({}, True), "sqrt": ({}, True),
    "rsqrt": ({}, True), "exp": ({}, True), "exp2": ({}, True), "expm1": ({}, True), "log": ({}, True),
    "log2": ({}, True), "log10": ({}, True), "log1p": ({}, True), "sin": ({}, True), "cos": ({}, True),
    "tan": ({}, True), "asin": ({}, True), "acos": ({}, True), "atan": ({}, True), "sinh": ({}, True),
    "cosh": ({}, True), "tanh": ({}, True), "asinh": ({}, True), "acosh": ({}, True), "atanh": ({}, True),
    "sigmoid": ({}, True), "logit": ({"eps": ["None", "1e-6", "0.25"]}, True), "erf": ({}, True),
    "erfc": ({}, True), "erfinv": ({}, True), "floor": ({}, True), "ceil": ({}, True),
    "round": ({"decimals": ["0", "1", "2", "-1", "3"]}, True), "trunc": ({}, True), "frac": ({}, True),
    "reciprocal": ({}, True), "square": ({}, True),
    "nan_to_num": ({"nan": ["0.0", "2.5", "-1"], "posinf": ["1e4", "7", "None"], "neginf": ["-1e4", "-7"]}, True),
    "relu": ({}, True), "bitwise_not": ({}, False), "logical_not": ({}, False), "isnan": ({}, False),
    "isinf": ({}, False), "isfinite": ({}, False), "isposinf": ({}, False), "isneginf": ({}, False),
    "signbit": ({}, False), "angle": ({}, True), "positive": ({}, True), "deg2rad": ({}, True),
    "rad2deg": ({}, True), "lgamma": ({}, True), "digamma": ({}, True), "i0": ({}, True), "sinc": ({}, True),
}
# The names that have no in-place or out= forms upstream.
NO_INPLACE = ("isnan", "isinf", "isfinite", "isposinf", "isneginf", "signbit", "positive", "angle")
NO_OUT = ("isnan", "isfinite", "positive")
# clamp and clip with one bound (now and then two).
BOUNDS = ["0", "-1", "2", "0.5", "-0.0", "1.5", "float('nan')", "float('inf')", "-2**63", "300"]
# torch.nn.functional.<name>: keyword arguments, whether it has an inplace=
# keyword, and whether it has a gradient.
ACTIVATIONS = {
    "relu": ({}, True), "relu6": ({}, True), "gelu": ({"approximate": ["'none'", "'tanh'"]}, False),
    "silu": ({}, True), "mish": ({}, True),
    "softplus": ({"beta": ["1", "2", "0.5", "-1"], "threshold": ["20", "1", "0.5"]}, False),
    "elu": ({"alpha": ["1.0", "0.5", "2", "-1"]}, True), "selu": ({}, True),
    "celu": ({"alpha": ["1.0", "0.5", "2"]}, True), "hardsigmoid": ({}, True), "hardswish": ({}, True),
    "hardshrink": ({"lambd": ["0.5", "0", "1.0"]}, False), "softshrink": ({"lambd": ["0.5", "0", "1.0"]}, False),
    "tanhshrink": ({}, False), "logsigmoid": ({}, False),
    "hardtanh": ({"min_val": ["-1.0", "0.0", "-2"], "max_val": ["1.0", "6.0", "0.5"]}, True),
    "leaky_relu": ({"negative_slope": ["0.01", "0.2", "-1", "0"]}, True), "softsign": ({}, False),
    "sigmoid": ({}, False), "tanh": ({}, False), "threshold": ({}, True),
}
# The names our tables serve, drawn more often than the rest (which refuse by name).
SERVED = ("abs", "neg", "sign", "sqrt", "rsqrt", "exp", "expm1", "log", "log2", "sin", "cos", "acos", "tanh",
          "sigmoid", "erf", "erfinv", "floor", "ceil", "round", "reciprocal", "square", "nan_to_num", "relu",
          "bitwise_not", "logical_not", "isnan", "isfinite", "i0", "sinc", "clamp", "clip")
SERVED_ACTIVATIONS = ("relu", "gelu", "silu", "softplus", "elu", "tanhshrink", "hardtanh", "leaky_relu",
                      "softsign", "sigmoid", "tanh")
DTYPES = ["bool", *INTS, "int64", "int32", *FLOATS, *FLOATS, "float32", "float64", "complex64"]
SHAPES = [(), (1,), (7,), (0,), (3, 4), (4, 3), (1, 5), (5, 1), (2, 3, 4), (2, 1, 3), (3, 0), (2, 2), (17,)]


class Gen(ElementwiseGen):
    """Elementwise_programs' draws over the domain edges."""

    def kind(self, dtype, divisor=False):
        if dtype in FLOATS:
            return self.pick("domain", "domain", "domain", "normal", "halves", "tiny", "large")
        if dtype.startswith("complex"):
            return self.pick("halves", "ties")
        return self.pick("big", "big", "ties", "halves", "count")

    def unary_dtype(self):
        return self.pick(*DTYPES)

    def kwargs(self, table):
        return {k: self.pick(*vs) for k, vs in table.items() if self.chance(0.6)}


def kw_text(kwargs):
    return "".join(f", {k}={v}" for k, v in kwargs.items())


def operand(g, shape, dt, grad):
    return f"a = {g.leaf(shape, dt, None, grad)}"


def gen_math(g):
    name = g.pick(*SERVED) if g.chance(0.88) else g.pick(*MATH, "clamp", "clip")
    shape = g.pick(*SHAPES)
    dt = g.unary_dtype()
    forms = ["fn", "fn", "method"] + (["inplace", "inplace"] if name not in NO_INPLACE else []) + \
        (["out"] if name not in NO_OUT else [])
    form = g.pick(*forms)
    differentiable = MATH[name][1] if name in MATH else True
    grad = differentiable and form in ("fn", "method") and dt in FLOATS and g.chance(0.4)
    lines = [operand(g, shape, dt, grad)]
    if name in ("clamp", "clip"):
        kwargs = {g.pick("min", "max"): g.pick(*BOUNDS)}
        if g.chance(0.15):
            kwargs.update(min=g.pick(*BOUNDS), max=g.pick(*BOUNDS))
    else:
        kwargs = g.kwargs(MATH[name][0])
    kw = kw_text(kwargs)
    if form == "method":
        call = f"out = a.{name}({kw[2:]})"
    elif form == "inplace":
        call = f"out = a.{name}_({kw[2:]})"
    else:
        call = f"out = torch.{name}(a{kw})"
        if form == "out":
            result_dt = "bool" if name.startswith(("is", "logical", "signbit")) else dt
            lines.append(out_tensor(g, shape, result_dt))
            call = call[:-1] + ", out=o)"
    return "\n".join(lines + (["wrt = [a]"] if grad else []) + [call])


def gen_activation(g):
    name = g.pick(*SERVED_ACTIVATIONS) if g.chance(0.85) else g.pick(*ACTIVATIONS)
    table, has_inplace = ACTIVATIONS[name]
    shape = g.pick(*SHAPES)
    dt = g.unary_dtype() if g.chance(0.3) else g.pick(*FLOATS)
    inplace = has_inplace and g.chance(0.3)
    grad = not inplace and dt in FLOATS and g.chance(0.4)
    lines = [operand(g, shape, dt, grad)]
    args = ", " + ", ".join(g.pick("0.5", "0", "-1.0") for _ in range(2)) if name == "threshold" else ""
    kw = kw_text(g.kwargs(table))
    call = f"out = torch.nn.functional.{name}(a{args}{kw})"
    if inplace:
        call = f"a0 = a; out = torch.nn.functional.{name}(a{args}{kw}, inplace=True)"
    return "\n".join(lines + (["wrt = [a]"] if grad else []) + [call])


GENERATORS = [(gen_math, 3), (gen_activation, 1)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
