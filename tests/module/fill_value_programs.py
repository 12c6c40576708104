"""A seeded generator of writes of one value into a tensor of another dtype:
a bool mask subscript (alone, after a slice or an integer, before an
integer), an integer-tensor subscript, a slice subscript, masked_fill and
masked_fill_, index_put_ with a mask or with positions, and fill_. The value
is a Python bool, int, float or complex, or a zero-dimensional tensor (one of
a single element now and then) of any dtype, at the edges of the receiver's
dtype: its largest and smallest values and one past them, -1, fractions, NaN,
the infinities, huge numbers and the largest int64. Each write either
converts the value into the receiver's dtype or refuses it, as upstream
does. The programs run on elementwise_programs' runner (the last line binds
`out`)."""
import math

from elementwise_programs import Gen, script  # noqa: F401  (script: the runner the programs run on)
from program_draws import draw_programs

RECEIVERS = ["bool", "uint8", "uint8", "int8", "int16", "int32", "int64", "int64", "float16", "bfloat16", "float32",
             "float64", "complex64"]
VALUE_DTYPES = ["bool", "uint8", "int8", "int16", "int32", "int64", "float16", "bfloat16", "float32", "float64",
                "complex64", "complex128"]
INT_RANGES = {"bool": (0, 1), "uint8": (0, 255), "int8": (-128, 127), "int16": (-2 ** 15, 2 ** 15 - 1),
              "int32": (-2 ** 31, 2 ** 31 - 1), "int64": (-2 ** 63, 2 ** 63 - 1)}
FLOAT_MAX = {"float16": 65504.0, "bfloat16": 3.3895313892515355e38, "float32": 3.4028234663852886e38,
             "float64": 1.7976931348623157e308}
SPECIAL = [float("nan"), float("inf"), float("-inf"), 1e30, -1e30, 1e300, 0.5, -0.5, 2.5, -3.25, 0.0, -0.0, 1.0, -1.0,
           255.5, 256.0, -1e-3]


def edge_values(receiver):
    """Numbers at the edges of converting into `receiver`."""
    if receiver in INT_RANGES:
        lo, hi = INT_RANGES[receiver]
        ints = [lo, hi, lo - 1, hi + 1, -1, 0, 1, 2 ** 63 - 1, -2 ** 63, hi // 2 + 1]
        return ints + [float(v) for v in (lo, hi, lo - 1, hi + 1)] + SPECIAL
    top = FLOAT_MAX.get(receiver, FLOAT_MAX["float32"])
    return [top, -top, top * 1.0001, top * 2, 65519.0, 65520.0, 70000.0, 2 ** 63 - 1, -1] + SPECIAL


def fits(value, dtype):
    """Whether torch.tensor(value, dtype=dtype) holds the value as it is."""
    if dtype in INT_RANGES:
        lo, hi = INT_RANGES[dtype]
        return math.isfinite(value) and value == int(value) and lo <= value <= hi
    return True


def literal(value):
    if isinstance(value, float):
        if math.isnan(value):
            return "float('nan')"
        if math.isinf(value):
            return "float('inf')" if value > 0 else "float('-inf')"
    return repr(value)


def portable(value, receiver, as_float):
    """Whether upstream converts `value` into `receiver` alike on every
    processor: a float out of an integral dtype's range (an int64's 2**63
    included) converts by the processor's own rule where nothing checks it."""
    if receiver not in INT_RANGES or receiver == "bool" or not as_float:
        return True
    lo, hi = INT_RANGES[receiver]
    return lo <= value < float(hi) + 1 and not (receiver == "int64" and abs(value) >= 2.0 ** 63 - 1024)


def value_text(g, receiver, checked=True, lone=False):
    """A Python number or a tensor holding an edge value of `receiver`; with
    `checked` false (a write that converts a tensor without checking it) an
    edge value every processor converts alike; `lone`: a zero-dimensional
    tensor, never one of a single element."""
    value = g.pick(*edge_values(receiver))
    kind = g.pick("int", "float", "bool", "complex", "tensor", "tensor", "tensor", "tensor")
    if receiver == "int64" and isinstance(value, float) and kind in ("float", "complex", "tensor"):
        # A float at 2**63 passes the check and converts by the processor's rule.
        while isinstance(value, float) and not portable(value, receiver, True):
            value = g.pick(*edge_values(receiver))
    if kind == "bool":
        return g.pick("True", "False")
    if kind == "complex":
        return "complex({}, {})".format(literal(float(value)), g.pick("0.0", "0.0", "1.0"))
    if kind == "int":
        return literal(int(value)) if isinstance(value, int) or (math.isfinite(value) and value == int(value)) \
            else literal(value)
    if kind == "float":
        return literal(float(value))
    dtype = g.pick(*[d for d in VALUE_DTYPES if fits(value, d)])
    as_float = dtype not in INT_RANGES
    if not checked:
        while not (portable(value, receiver, as_float) and fits(value, dtype)):
            value = g.pick(*edge_values(receiver))
    number = float(value) if as_float else int(value)
    if dtype == "bool":
        number = bool(number)
    shape = "" if lone or g.chance(0.85) else "[{}]"
    return "torch.tensor({}, dtype=torch.{})".format(shape.format(literal(number)) if shape else literal(number), dtype)


def gen_fill(g):
    receiver = g.pick(*RECEIVERS)
    form = g.pick("mask", "mask", "mask2", "index", "slice", "masked_fill", "masked_fill_", "index_put_mask",
                  "index_put_index", "fill_")
    value = value_text(g, receiver, form not in ("index", "slice", "fill_"), form == "fill_")
    two = form == "mask2" or g.chance(0.3)
    shape = (2, 3) if two else (3,)
    lines = ["a = torch.arange(6).reshape({}).to(torch.{})".format(shape, receiver) if two else
             "a = torch.tensor([1, 0, 2]).to(torch.{})".format(receiver),
             "m = torch.tensor([True, False, True])"]
    tensor_value = value.startswith("torch.")
    if form == "mask":
        call = "a.__setitem__(m, v)" if not two else "a.__setitem__(({}, m), v)".format(g.pick("slice(None)", "0",
                                                                                           "Ellipsis"))
    elif form == "mask2":
        lines[0] = "a = torch.arange(6).reshape(3, 2).to(torch.{})".format(receiver)
        call = "a.__setitem__(({}), v)".format(g.pick("m, 0", "m, slice(None)", "m"))
    elif form == "index":
        call = "a.__setitem__(torch.tensor([0, {}]), v)".format(g.pick(1, 0))
    elif form == "slice":
        call = "a.__setitem__(slice(0, 2), v)"
    elif form in ("masked_fill", "masked_fill_"):
        if two and g.chance(0.5):
            lines[1] = "m = torch.tensor([[True, False, True], [False, False, True]])"
        return "\n".join(lines + ["v = " + value, "out = a.{}(m, v)".format(form)])
    elif form == "index_put_mask":
        if not tensor_value:
            value = "torch.tensor({})".format(value)
        call = "torch.ops.aten.index_put_(a, [None, m], v)" if two else "a.index_put_((m,), v)"
    elif form == "index_put_index":
        if not tensor_value:
            value = "torch.tensor({})".format(value)
        call = "a.index_put_((torch.tensor([0, 2]),), v)"
    else:
        call = "a.fill_(v)"
    lines.append("v = " + value)
    if call.startswith("a.__setitem__"):
        return "\n".join(lines + ["out = {} or a".format(call)])
    return "\n".join(lines + ["out = " + call])


def programs(seed, count):
    """Writes of an edge value of another dtype into a tensor, in every write form."""
    return draw_programs(seed, count, [(gen_fill, 1)], Gen)
