"""Element-wise operators on mps tensors (the emulated Metal device) against the
same operators on CPU tensors, in one child process for the whole file.

Every case builds its input on the CPU, uploads it with .to("mps"), applies the
same expression to both and reads the mps result back with .cpu(). Results
computed by Metal kernels in the element type the CPU path uses must be the
same bits (signed zeros and NaN positions included); scalar powers of floats
are taken in float32 on the device (float64 on the CPU), so those are compared
within a tolerance. Cases the
Metal backend does not serve must raise their Python exception, never crash
and never hand back a value computed elsewhere.
"""
import json
import math

import pytest

from conftest import ERR_HELPER, ours_and_oracle_json, run_python

# Inputs: x is a 2 x n tensor of the dtype (floats spread over [-3, 3] with
# both signed zeros, signed integers over [-30, 30], unsigned over [0, 30],
# bool alternating); y is a second operand of the same form with other values.
# Layouts: "c" contiguous, "t" the transpose of an n x 2 tensor, "s" every
# second column of a 2 x 2n tensor. The view is taken on each device after
# the upload of the contiguous base.
CHILD = r'''
import json, math, warnings
warnings.simplefilter("ignore")
import torch
F = {"float32": torch.float32, "float16": torch.float16, "bfloat16": torch.bfloat16, "int64": torch.int64,
     "int32": torch.int32, "int16": torch.int16, "int8": torch.int8, "uint8": torch.uint8, "bool": torch.bool,
     "uint32": torch.uint32, "float64": torch.float64, "complex64": torch.complex64}

def values(dtype, count, shift):
    v = torch.linspace(-3.0, 3.0, count) + shift
    if count >= 4:
        v[1], v[2] = 0.0, -0.0
    if dtype.is_floating_point:
        return v.to(dtype)
    if dtype == torch.bool:
        return torch.arange(count) % 3 == 0
    if dtype in (torch.uint8, torch.uint32):
        return (v.abs() * 10).to(torch.int64).to(dtype)
    return (v * 10).to(torch.int64).to(dtype)

def base(dtype, n, layout, shift):
    if layout == "t":
        return values(dtype, 2 * n, shift).reshape(n, 2)
    if layout == "s":
        return values(dtype, 4 * n, shift).reshape(2, 2 * n)
    return values(dtype, 2 * n, shift).reshape(2, n)

def view(t, layout):
    if layout == "t":
        return t.t()
    if layout == "s":
        return t[:, ::2]
    return t

def encode(t):
    def one(v):
        if isinstance(v, float) and (not math.isfinite(v) or (v == 0 and math.copysign(1, v) < 0)):
            return repr(v)
        return v
    flat = t.reshape(-1).tolist() if t.dim() else [t.tolist()]
    return {"device": str(t.device), "dtype": str(t.dtype), "shape": list(t.shape), "values": [one(v) for v in flat]}

def outcome(f):
    try:
        r = f()
        return {"ok": True, **encode(r)} if isinstance(r, torch.Tensor) else {"ok": True, "value": r}
    except Exception as e:
        return {"ok": False, "exc": type(e).__name__, "message": str(e)}

out = {}
for cid, dtype, n, layout, expr in json.loads(TABLE):
    f = eval("lambda x, y: " + expr)
    dt = F[dtype]
    bx, by = base(dt, n, layout, 0.0), base(dt, n, layout, 0.75)
    cpu = outcome(lambda: f(view(bx, layout), view(by, layout)))
    def on_mps():
        r = f(view(bx.to("mps"), layout), view(by.to("mps"), layout))
        if isinstance(r, torch.Tensor):
            assert r.device.type == "mps", "result on " + str(r.device)
            return r.cpu()
        return r
    out[cid] = {"cpu": cpu, "mps": outcome(on_mps)}
print(json.dumps(out))
'''

FLOATS = ("float32", "float16", "bfloat16")
INTS = ("int64", "int8", "uint8")
LAYOUTS = ("c", "t", "s")

# (name, expression, dtypes, layouts): results must be the same bits.
SAME = [
    ("abs", "x.abs()", FLOATS + INTS, LAYOUTS),
    ("neg", "-x", FLOATS + ("int64", "int8"), LAYOUTS),
    ("exp", "x.exp()", FLOATS, LAYOUTS),
    ("log", "x.log()", FLOATS, LAYOUTS),
    ("sin", "x.sin()", FLOATS, LAYOUTS),
    ("cos", "x.cos()", FLOATS, LAYOUTS),
    ("tanh", "x.tanh()", FLOATS, LAYOUTS),
    ("sqrt", "x.sqrt()", FLOATS, LAYOUTS),
    ("rsqrt", "x.rsqrt()", FLOATS, LAYOUTS),
    ("ceil", "x.ceil()", FLOATS, LAYOUTS),
    ("sign", "x.sign()", FLOATS, ("c",)),
    ("sign_int", "x.sign()", INTS, LAYOUTS),
    ("erf", "x.erf()", FLOATS, LAYOUTS),
    ("gelu", "torch.nn.functional.gelu(x)", FLOATS, LAYOUTS),
    ("floor", "x.floor()", FLOATS, LAYOUTS),
    ("round", "x.round()", FLOATS, LAYOUTS),
    ("silu", "torch.nn.functional.silu(x)", FLOATS, LAYOUTS),
    ("sigmoid", "x.sigmoid()", FLOATS, LAYOUTS),
    ("gelu_tanh", "torch.nn.functional.gelu(x, approximate='tanh')", FLOATS, LAYOUTS),
    ("reciprocal", "x.reciprocal()", FLOATS, ("c",)),
    ("relu", "x.relu()", FLOATS + ("int64", "int8"), ("c",)),
    ("clamp", "x.clamp(-1, 2)", FLOATS + INTS, LAYOUTS),
    ("clamp_nan", "x.log().clamp(-1, 0.5)", FLOATS, ("c", "t")),
    ("clamp_min", "x.clamp(min=0.5)", FLOATS + ("int64",), ("c",)),
    ("hardtanh", "torch.nn.functional.hardtanh(x)", FLOATS + ("int64", "int8"), LAYOUTS),
    ("leaky_relu", "torch.nn.functional.leaky_relu(x, 0.25)", FLOATS, LAYOUTS),
    ("logical_not", "x.logical_not()", FLOATS + INTS + ("bool",), LAYOUTS),
    ("bitwise_not", "~x", INTS + ("bool",), LAYOUTS),
    ("square_f32", "x ** 2", ("float32",), LAYOUTS),
    ("square_int", "x ** 2", ("int64",), LAYOUTS),
    ("pow_int", "x ** 3", ("int64",), LAYOUTS),
    ("add", "x + y", FLOATS + INTS, LAYOUTS),
    ("sub", "x - y", FLOATS + INTS, LAYOUTS),
    ("mul", "x * y", FLOATS + INTS, LAYOUTS),
    ("div", "x / y", FLOATS + INTS, LAYOUTS),
    ("add_alpha", "torch.add(x, y, alpha=2)", FLOATS + ("int64", "uint8"), LAYOUTS),
    ("sub_alpha", "torch.sub(x, y, alpha=3)", ("float16", "bfloat16", "int64"), ("c",)),
    # A float32 alpha: the CPU fuses the product into the sum, as upstream's
    # CPU kernel does, and the mps device rounds the product first, as
    # upstream's graph does; the two agree where the product is exact.
    ("sub_alpha_exact", "torch.sub(x, y, alpha=4)", ("float32",), ("c",)),
    ("add_scalar", "x + 3", FLOATS + INTS, LAYOUTS),
    ("mul_scalar", "x * 3", FLOATS + INTS, LAYOUTS),
    ("div_scalar", "x / 4", FLOATS + INTS, LAYOUTS),
    ("rsub", "1 - x", FLOATS + ("int64",), LAYOUTS),
    ("row_broadcast", "x + y[:1]", FLOATS + INTS, LAYOUTS),
    ("column_broadcast", "x * y[:, :1]", FLOATS + INTS, LAYOUTS),
    ("element_broadcast_left", "y[0, 0] - x", FLOATS + INTS, ("c", "t")),
    ("element_broadcast_right", "x - y[0, 0]", FLOATS + INTS, ("c", "t")),
    ("eq", "x == y", FLOATS + INTS + ("bool",), LAYOUTS),
    ("ne", "x != x", FLOATS + INTS, LAYOUTS),
    ("lt", "x < y", FLOATS + INTS, LAYOUTS),
    ("le", "x <= y", FLOATS + INTS, ("c", "t")),
    ("gt", "x > y", FLOATS + INTS, ("c", "t")),
    ("ge", "x >= y[:1]", FLOATS + INTS, ("c", "t")),
    ("lt_scalar", "x < 1", FLOATS + INTS, LAYOUTS),
    ("ge_scalar_float", "x >= 0.5", FLOATS + INTS, ("c", "t")),
    ("eq_zero", "x == 0", FLOATS + INTS + ("bool",), ("c",)),
    ("masked_fill", "x.masked_fill(y > 0, 5)", FLOATS + INTS, ("c",)),
    ("logical_and", "torch.logical_and(x, y)", FLOATS + INTS + ("bool",), ("c",)),
    ("logical_and_nan", "torch.logical_and(x.log(), y)", FLOATS, ("c",)),
    ("cast_bool_nan", "x.log().bool()", FLOATS, ("c", "t")),
    ("compare_nan", "x.log() < y", FLOATS, ("c",)),
    ("where", "torch.where(y > 0, x, y)", FLOATS + INTS, ("c",)),
    ("where_bool_values", "torch.where(x, y, x)", ("bool",), ("c",)),
    ("exp_of_int", "x.exp()", INTS + ("bool",), ("c",)),
    ("cast_bool", "x.bool()", FLOATS + INTS, LAYOUTS),
    ("cast_float_of_bool", "x.float()", ("bool",), LAYOUTS),
    ("item", "x[1, 2].item()", FLOATS + INTS + ("bool",), ("c", "t")),
    ("tolist", "x.tolist()", FLOATS + INTS + ("bool",), ("c", "t")),
    ("view_readback", "x[1:, 1:]", FLOATS + INTS, LAYOUTS),
    # A zero-dimensional CPU tensor is a scalar to every device.
    ("cpu_scalar_right", "x + torch.tensor(2.5)", FLOATS + INTS, ("c", "t")),
    ("cpu_scalar_left", "torch.tensor(3) * x", FLOATS + INTS, ("c",)),
    ("cpu_scalar_where", "torch.where(y > 0, x, torch.tensor(0.5))", FLOATS, ("c",)),
    ("cpu_scalar_in_place", "x.clone().sub_(torch.tensor(1.25))", FLOATS, ("c",)),
]

# Casts between every pair of the types the Metal cast kernels serve, on
# values every target can hold.
CAST_TYPES = ("float32", "float16", "bfloat16", "int64", "int8", "uint8")
for src in CAST_TYPES:
    for dst in CAST_TYPES:
        if src != dst:
            SAME.append((f"cast_to_{dst}", f"x.abs().to(torch.{dst})", (src,), ("c", "t")))
SAME.append(("cast_to_uint32", "x.abs().to(torch.uint32)", ("float32", "int64", "uint8"), ("c", "t")))

# Odd lengths around the thread-group size and the per-thread work of the
# contiguous kernels.
LENGTHS = (1, 3, 255, 511, 1023, 1025, 4097)
LONG = [("long_add", "x + y", "float32"), ("long_exp", "x.exp()", "float32"), ("long_cast", "x.to(torch.float16)",
        "float32"), ("long_lt", "x < y", "float16"), ("long_mul", "x * y", "int64"), ("long_abs", "x.abs()", "int8")]


def cases():
    out = []
    for name, expr, dtypes, layouts in SAME:
        for dt in dtypes:
            for layout in layouts:
                out.append((f"{name}-{dt}-{layout}", dt, 37, layout, expr))
    for name, expr, dt in LONG:
        for n in LENGTHS:
            for layout in ("c", "t"):
                out.append((f"{name}-{dt}-{layout}-{n}", dt, n, layout, expr))
    return out


# Results within a tolerance: the Metal power takes x^e in float32 where the
# CPU takes it in float64.
CLOSE = [
    ("pow_cube", "x ** 3", FLOATS, LAYOUTS),
    ("pow_half", "x ** 0.5", FLOATS + ("int64", "uint8"), LAYOUTS),
    ("pow_negative", "x ** -1.5", FLOATS + ("int64",), ("c", "t")),
    ("pow_tenth", "x.pow(0.1)", FLOATS, ("c",)),
    ("square_reduced", "x ** 2", ("float16", "bfloat16"), ("c", "t")),
]
CLOSE_CASES = [(f"{name}-{dt}-{layout}", dt, 37, layout, expr)
               for name, expr, dtypes, layouts in CLOSE for dt in dtypes for layout in layouts]
TOLERANCE = {"float32": 1e-5, "float16": 2e-3, "bfloat16": 1e-2}

# Cases the Metal backend refuses: the exception type and a fragment of its
# message. The CPU computes each of them.
MPS_INT = ("not implemented for {} tensors on the mps device. ondrel's Metal backend in this build instantiates "
           "its kernels for float32, float16, bfloat16, uint8, uint32, int64 and int8 only")
READBACK = ": not implemented for the mps device. This kernel reads the tensor back to host memory"
REFUSED = [
    ("int32_add", "int32", "x + y", "NotImplementedError", "aten.add.Tensor: " + MPS_INT.format("int32")),
    ("int16_abs", "int16", "x.abs()", "NotImplementedError", "aten.abs.default: " + MPS_INT.format("int16")),
    ("int32_cast_off", "int32", "x.float()", "NotImplementedError", "aten._to_copy.default: " + MPS_INT.format("int32")),
    ("int16_lt", "int16", "x < y", "NotImplementedError", MPS_INT.format("int16")),
    ("cast_to_int32", "float32", "x.int()", "RuntimeError",
     "aten._to_copy.default: ondrel: Metal contiguous to_dtype F32 I32 not implemented"),
    ("cast_to_int16", "int64", "x.to(torch.int16)", "RuntimeError",
     "aten._to_copy.default: ondrel: Metal contiguous to_dtype I64 I16 not implemented"),
    ("cast_to_float64", "float32", "x.double()", "TypeError",
     "Cannot convert a MPS Tensor to float64 dtype as the MPS framework doesn't support float64. Please use "
     "float32 instead."),
    ("where_indices", "float32", "torch.where(x > 0)[0]", "NotImplementedError", "aten.where.default" + READBACK),
    ("maximum", "float32", "torch.maximum(x, y)", "NotImplementedError", "aten.maximum.default" + READBACK),
    ("pow_tensor", "float32", "x ** y", "NotImplementedError", "aten.pow.Tensor_Tensor" + READBACK),
    ("pow_scalar_base", "float32", "2 ** x", "NotImplementedError", "aten.pow.Scalar" + READBACK),
    ("log2", "float32", "x.log2()", "NotImplementedError", "aten.log2.default" + READBACK),
    ("remainder", "int64", "x % 7", "NotImplementedError", "aten.remainder.Scalar" + READBACK),
    ("log_softmax", "float32", "x.log_softmax(-1)", "NotImplementedError", "aten._log_softmax.default" + READBACK),
    ("sign_int32", "int32", "x.sign()", "NotImplementedError", "aten.sign.default: " + MPS_INT.format("int32")),
    ("mixed_devices", "float32", "x + y.cpu()", "RuntimeError",
     "Expected all tensors to be on the same device, but found at least two devices, mps:0 and cpu! "
     "(aten.add.Tensor in torch._C shim)"),
]
REFUSED_CASES = [(f"refused-{name}", dt, 37, "c", expr) for name, dt, expr, _, _ in REFUSED]

# Operators whose Metal kernels are not part of the element-wise set (copies,
# indexing, reductions, products, joins, random fills): each either computes
# the CPU's answer on the device or raises a Python exception.
EITHER = [
    ("contiguous", "x.t().contiguous()", "float32"),
    ("clone", "x.clone()", "float32"),
    ("fill", "x.clone().fill_(7)", "float32"),
    ("zero", "x.clone().zero_()", "int64"),
    ("add_inplace", "x.clone().add_(y)", "float32"),
    ("mul_inplace_scalar", "x.clone().mul_(2)", "float16"),
    ("add_alpha_int8", "torch.add(x, y, alpha=2)", "int8"),
    ("where_scalar_other", "torch.where(y > 0, x, 0.0)", "float32"),
    ("sum", "x.sum()", "float32"),
    ("mean_dim", "x.mean(1)", "float32"),
    ("amax", "x.amax(0)", "int64"),
    ("softmax", "x.softmax(-1)", "float32"),
    ("matmul", "x @ y.t()", "float32"),
    ("cat", "torch.cat([x, y])", "float32"),
    ("index_select", "x.index_select(1, torch.tensor([2, 0], device=x.device))", "float32"),
    ("gather", "x.gather(1, torch.zeros(2, 3, dtype=torch.int64, device=x.device))", "float32"),
    ("relu_strided", "x.t().relu()", "float32"),
    ("logical_and_strided", "torch.logical_and(x.t(), y.t())", "int64"),
    ("where_strided", "torch.where(y.t() > 0, x.t(), y.t())", "float32"),
    ("where_broadcast_condition", "torch.where(y[:1] > 0, x, y)", "float32"),
    ("cumsum", "x.cumsum(1)", "float32"),
    ("argmax", "x.argmax()", "float32"),
]
# The only case here that may still raise; every other one computes on the device.
MAY_RAISE = {"cumsum"}
# Device kernels that sum in their own tile or block order: close to the CPU, not bit-equal.
SUMMED_IN_ANOTHER_ORDER = {"matmul", "sum", "mean_dim", "softmax", "cumsum"}
EITHER_CASES = [(f"either-{name}", dt, 37, "c", expr) for name, expr, dt in EITHER]


@pytest.fixture(scope="module")
def results():
    table = cases() + CLOSE_CASES + REFUSED_CASES + EITHER_CASES
    r = run_python("TABLE = %r\n" % json.dumps(table) + CHILD, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


def decode(v):
    return float(v) if isinstance(v, str) else v


def same_bits(a, b):
    a, b = decode(a), decode(b)
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return type(a) is type(b) and a == b


def assert_same(cpu, mps):
    assert cpu["ok"], cpu
    assert mps["ok"], mps
    if "value" in cpu:
        if isinstance(cpu["value"], list):
            assert json.dumps(mps["value"]) == json.dumps(cpu["value"])
        else:
            assert same_bits(mps["value"], cpu["value"]), (mps["value"], cpu["value"])
        return
    assert (mps["dtype"], mps["shape"]) == (cpu["dtype"], cpu["shape"])
    bad = [(i, c, m) for i, (c, m) in enumerate(zip(cpu["values"], mps["values"])) if not same_bits(c, m)]
    assert not bad, bad[:5]


@pytest.mark.parametrize("case", [pytest.param(c[0], id=c[0]) for c in cases()])
def test_same_bits_as_the_cpu(results, case):
    assert_same(results[case]["cpu"], results[case]["mps"])


@pytest.mark.parametrize("case", [pytest.param(c[0], id=c[0]) for c in CLOSE_CASES])
def test_powers_within_tolerance(results, case):
    cpu, mps = results[case]["cpu"], results[case]["mps"]
    assert cpu["ok"] and mps["ok"], (cpu, mps)
    assert (mps["dtype"], mps["shape"]) == (cpu["dtype"], cpu["shape"])
    tol = TOLERANCE.get(case.split("-")[1], TOLERANCE["float32"])
    for c, m in zip(cpu["values"], mps["values"]):
        c, m = decode(c), decode(m)
        assert math.isnan(c) == math.isnan(m)
        if math.isinf(c):
            assert m == c
        elif not math.isnan(c):
            assert abs(c - m) <= tol * max(1.0, abs(c)), (c, m)


@pytest.mark.parametrize("name,exc,fragment", [pytest.param(n, e, f, id=n) for n, _, _, e, f in REFUSED])
def test_refused_on_mps_with_its_exception(results, name, exc, fragment):
    got = results[f"refused-{name}"]
    if name != "mixed_devices":
        assert got["cpu"]["ok"], got["cpu"]
    assert not got["mps"]["ok"], got["mps"]
    assert got["mps"]["exc"] == exc
    assert fragment in got["mps"]["message"], got["mps"]["message"]


@pytest.mark.parametrize("case", [pytest.param(c[0], id=c[0]) for c in EITHER_CASES])
def test_other_families_compute_on_the_device_or_raise(results, case):
    cpu, mps = results[case]["cpu"], results[case]["mps"]
    if not mps["ok"]:
        assert case.split("-", 1)[1] in MAY_RAISE, mps
        assert mps["exc"] in ("RuntimeError", "NotImplementedError"), mps
        return
    if case.split("-", 1)[1] not in SUMMED_IN_ANOTHER_ORDER:
        assert_same(cpu, mps)
        return
    assert cpu["ok"], cpu
    assert (mps["dtype"], mps["shape"]) == (cpu["dtype"], cpu["shape"])
    # Products and reductions may sum in another order on the device: within
    # a tolerance of the result's scale.
    want, got = [decode(v) for v in cpu["values"]], [decode(v) for v in mps["values"]]
    scale = max([abs(v) for v in want if math.isfinite(v)] + [1.0])
    for w, g in zip(want, got):
        assert math.isnan(w) == math.isnan(g) and (math.isnan(w) or abs(w - g) <= 1e-5 * scale), (w, g)


DEVICE_CHILD = r"""
import json, math, warnings
warnings.simplefilter("ignore")
import torch
C = torch._C
""" + ERR_HELPER + r"""
def bits(t):
    return [repr(v) for v in t.reshape(-1).tolist()]
out = {}
src = torch.tensor([[0.0, -0.0, 1.5, -2.25, 100.0], [3.0, 7.0, -1.0, 0.5, 65.0]])
rows = {}
for name in ("float32", "float16", "bfloat16", "int64", "int32", "int16", "int8", "uint8", "uint32", "bool"):
    c = src.to(getattr(torch, name)) if name != "uint8" and name != "uint32" else src.abs().to(getattr(torch, name))
    m = c.to("mps")
    back = m.cpu()
    tb = m.t().cpu()
    rows[name] = [str(m.device), str(m.dtype), m.is_mps, list(m.shape), bits(back) == bits(c), bits(tb) == bits(c.t()),
                  bits(c.t().to("mps").cpu()) == bits(c.t())]
out["uploads"] = rows
e = torch.zeros(0, 3).to("mps")
z = torch.tensor(2.5).to("mps")
out["shapes"] = [list(e.cpu().shape), e.cpu().tolist(), list(z.shape), z.cpu().item(), (z + z).cpu().item(),
                 (z * torch.ones(3).to("mps")).cpu().tolist()]
out["refusals"] = [err(lambda: src.to("mps:1")), err(lambda: src.double().to("mps")),
                   err(lambda: torch.ones(2, dtype=torch.float64, device="mps")),
                   err(lambda: src.to(torch.complex64).to("mps"))]
cz = torch.complex(src, -src).to("mps")
out["complex"] = [str(cz.device), str(cz.dtype), cz.cpu().real.tolist() == src.tolist(),
                  cz.cpu().imag.tolist() == (-src).tolist()]
out["example"] = [str((torch.ones(3, device="mps") + 1).device), (torch.ones(3, device="mps") + 1).cpu().tolist()]
out["factories"] = [torch.zeros(2, 3, device="mps", dtype=torch.int8).cpu().tolist(),
                    torch.full((2,), 3.5, device="mps", dtype=torch.float16).cpu().tolist(),
                    torch.arange(5, device="mps").cpu().tolist(),
                    torch.ones(2, device="mps", dtype=torch.bool).cpu().tolist()]
out["same_device"] = [src.to("mps").device == src.to("mps:0").device, str(src.to("mps").to("mps").device)]
a, b = src.to("mps"), (src * 2).to("mps")
before = C._metal_counters()
r = ((a * b + a).exp() < b).to(torch.float16)
r = r - a.to(torch.float16)
middle = C._metal_counters()
host = r.cpu()
after = C._metal_counters()
want = (((src * (src * 2) + src).exp() < src * 2).to(torch.float16) - src.to(torch.float16))
out["chain"] = [bits(host) == bits(want), {k: middle[k] - before[k] for k in before if k != "built"},
                {k: after[k] - middle[k] for k in before if k != "built"}]
out["availability"] = [torch.backends.mps.is_built(), torch.backends.mps.is_available(), C._mps_is_available(),
                       C._has_mps]
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def device_results():
    r = run_python(DEVICE_CHILD, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


def test_uploads_of_every_element_type_round_trip(device_results):
    for name, row in device_results["uploads"].items():
        # device, dtype, is_mps, shape; then the bits back from a contiguous
        # read, a transposed view read on the device, and a strided upload.
        assert row == ["mps:0", "torch." + name, True, [2, 5], True, True, True], name


def test_empty_and_zero_dim_tensors(device_results):
    assert device_results["shapes"] == [[0, 3], [], [], 2.5, 5.0, [2.5, 2.5, 2.5]]


def test_device_refusals(device_results):
    missing, f64_upload, f64_factory, complex_upload = device_results["refusals"]
    assert complex_upload is None and device_results["complex"] == ["mps:0", "torch.complex64", True, True]
    assert missing[0] == "NotImplementedError"
    assert missing[1].startswith("torch._C shim: the mps device is compiled in but did not open" + " " * 18 +
                                 "(metal device 1): ")
    f64 = ["TypeError", "Cannot convert a MPS Tensor to float64 dtype as the MPS framework doesn't support "
                        "float64. Please use float32 instead."]
    assert f64_upload == f64 and f64_factory == f64


def test_factories_and_the_first_example(device_results):
    assert device_results["example"] == ["mps:0", [2.0, 2.0, 2.0]]
    assert device_results["factories"] == [[[0, 0, 0], [0, 0, 0]], [3.5, 3.5], [0, 1, 2, 3, 4], [True, True]]
    assert device_results["same_device"] == [True, "mps:0"]


def test_an_element_wise_chain_runs_on_the_device_and_reads_back_once(device_results):
    same, during, readback = device_results["chain"]
    assert same
    # mul, add, exp, lt and two casts are one kernel each; the float16
    # subtraction widens both sides, subtracts in float32 and rounds once
    # (four kernels). Nothing crosses the host boundary until .cpu().
    assert during == {"compute_encoders": 10, "blit_encoders": 0, "host_uploads": 0, "host_upload_bytes": 0,
                      "host_downloads": 0, "host_download_bytes": 0}
    assert readback["host_downloads"] == 1 and readback["host_download_bytes"] == 20
    assert readback["compute_encoders"] == 0 and readback["host_uploads"] == 0


def test_mps_backend_reports_available(device_results):
    assert device_results["availability"] == [True, True, True, True]


# Factories built on the host in the target dtype and uploaded; fill_ with a
# zero-dimensional value from the other device; operators whose kernels would
# compute on the host, refused by name; the shading language's sign of NaN.
FACTORY_CHILD = r"""
import json, math
import torch
C = torch._C
""" + ERR_HELPER + r"""
def bits(t):
    return [repr(v) for v in t.reshape(-1).tolist()]
FACTORIES = {
    "arange-float": "torch.arange(5.0, device=D)",
    "arange-step": "torch.arange(-1, 2, 0.3, device=D)",
    "arange-float16": "torch.arange(4, dtype=torch.float16, device=D)",
    "eye": "torch.eye(3, device=D)",
    "eye-m-bfloat16": "torch.eye(2, 3, dtype=torch.bfloat16, device=D)",
    "linspace": "torch.linspace(0, 1, 5, device=D)",
    "hann": "torch.hann_window(6, device=D)",
    "kaiser": "torch.kaiser_window(7, device=D)",
    "ones-int32": "torch.ones(2, dtype=torch.int32, device=D)",
    "full-int32": "torch.full((3,), 7, dtype=torch.int32, device=D)",
    "ones-int16": "torch.ones(2, dtype=torch.int16, device=D)",
}
out = {"factories": {}}
for name, expr in FACTORIES.items():
    cpu = eval(expr, {"torch": torch, "D": "cpu"})
    dev = eval(expr, {"torch": torch, "D": "mps"})
    out["factories"][name] = [str(dev.device), str(dev.dtype) == str(cpu.dtype), bits(dev.cpu()) == bits(cpu)]
m = torch.zeros(3, device="mps").fill_(torch.tensor(2.5))
c = torch.zeros(3).fill_(torch.tensor(2.0, device="mps"))
h = torch.zeros(2, dtype=torch.float16, device="mps").fill_(torch.tensor(3, device="mps"))
out["fill"] = [str(m.device), m.cpu().tolist(), str(c.device), c.tolist(), h.cpu().tolist(),
               err(lambda: torch.zeros(3).fill_(torch.ones(2, device="mps")))]
x = torch.tensor([[float("nan"), -2.0, 0.0], [3.0, -0.0, 1.5]])
out["sign"] = [bits(x.to("mps").sign().cpu()), bits(x.sign())]
i = torch.tensor([[-7, 0, 3], [2**62, -(2**63), 1]])
out["sign_int64"] = [str(i.to("mps").sign().device), bits(i.to("mps").sign().cpu()), bits(i.sign())]
x = torch.tensor([[1.0, -2.0, 0.5], [3.0, 4.0, -1.5]])
REFUSED = {
    "layer_norm": lambda t: torch.nn.functional.layer_norm(t, [3]),
    "rms_norm": lambda t: torch.nn.functional.rms_norm(t, [3]),
    "group_norm": lambda t: torch.nn.functional.group_norm(t.reshape(1, 2, 3), 1),
    "batch_norm": lambda t: torch.nn.functional.batch_norm(t, None, None, training=True),
    "cumprod": lambda t: t.cumprod(1),
    "cumsum-int64": lambda t: t.long().cumsum(1),
    "cumsum": lambda t: t.cumsum(1),
}
out["refused"] = {}
for name, f in REFUSED.items():
    t = x.to("mps")
    before = C._metal_counters()
    e = err(lambda: f(t))
    after = C._metal_counters()
    out["refused"][name] = [e, after["host_downloads"] - before["host_downloads"]]
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def factory_results():
    r = run_python(FACTORY_CHILD, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


FACTORY_NAMES = ["arange-float", "arange-step", "arange-float16", "eye", "eye-m-bfloat16", "linspace",
                 "hann", "kaiser", "ones-int32", "full-int32", "ones-int16"]


@pytest.mark.parametrize("name", FACTORY_NAMES)
def test_factories_give_the_cpu_values(factory_results, name):
    assert factory_results["factories"][name] == ["mps:0", True, True]


def test_fill_takes_a_zero_dim_value_from_either_device(factory_results):
    mps, on_mps, cpu, on_cpu, half, wrong_rank = factory_results["fill"]
    assert (mps, on_mps, cpu, on_cpu, half) == ("mps:0", [2.5] * 3, "cpu", [2.0] * 3, [3.0, 3.0])
    assert wrong_rank == ["TypeError", "aten.fill_.Tensor: argument 'value' as a tensor must be zero-dim, got 1D"]


def test_sign_of_nan_and_of_zeros_is_zero_as_on_the_cpu(factory_results):
    mps, cpu = factory_results["sign"]
    assert mps == cpu and mps[0] == mps[2] == mps[4] == "0.0"


KEYS = {"layer_norm": "aten.native_layer_norm.default", "rms_norm": "aten.rms_norm.default",
        "group_norm": "aten.native_group_norm.default", "batch_norm": "aten.native_batch_norm.default",
        "cumprod": "aten.cumprod.default", "cumsum-int64": "aten.cumsum.default", "cumsum": "aten.cumsum.default"}


@pytest.mark.parametrize("name", sorted(KEYS))
def test_host_computed_operators_are_refused_by_name(factory_results, name):
    (kind, message), downloads = factory_results["refused"][name]
    assert kind == "NotImplementedError" and message.startswith(KEYS[name] + READBACK)
    assert downloads == 0


def test_sign_of_int64_is_computed_on_the_device(factory_results):
    device, mps, cpu = factory_results["sign_int64"]
    assert device == "mps:0" and mps == cpu == ["-1", "0", "1", "1", "-1", "1"]


# NaN, infinities, signed zeros, tiny and out-of-range values (a 5 x 5 tensor,
# read as it is and through its transpose) on the device against the CPU, bit
# for bit: floating to integer conversions saturate (NaN gives 0) where the
# plain conversion of the shading language is undefined.
SPECIAL = [-6.3, 300.0, "inf", "-inf", "nan", "-0.0", 0.0, 1e-6, -1e-4, 0.5, -2.75, 3.9, 1e10, -1e10, 3e38, -7e4,
           255.5, -128.7, 4294967296.0, 9.3e18, -9.3e18, 2147483648.0, -2147483904.0, 127.9, 1e-40]
SPECIAL_EXPRS = {
    "sign": "x.sign()", "erf": "x.erf()", "gelu": "torch.nn.functional.gelu(x)", "abs": "x.abs()", "neg": "-x",
    "floor": "x.floor()", "ceil": "x.ceil()", "relu": "x.relu()", "to_uint8": "x.to(torch.uint8)",
    "to_int8": "x.to(torch.int8)", "to_int64": "x.to(torch.int64)", "to_uint32": "x.to(torch.uint32)",
    "to_float16": "x.to(torch.float16)", "lt": "x < 0.5", "eq_self": "x == x",
}
SPECIAL_CHILD = r"""
import json, math, warnings
warnings.simplefilter("ignore")
import torch
def bits(t):
    return [repr(v) for v in t.reshape(-1).tolist()]
base = torch.tensor([float(v) for v in SPECIAL], dtype=torch.float32).reshape(5, 5)
out = {}
for name, expr in EXPRS.items():
    f = eval("lambda x: " + expr)
    for dt in ("float32", "float16", "bfloat16"):
        for layout in ("c", "t"):
            x = base.to(getattr(torch, dt))
            view = (lambda t: t.t()) if layout == "t" else (lambda t: t)
            try:
                cpu = f(view(x))
                r = f(view(x.to("mps")))
                out[f"{name}-{dt}-{layout}"] = [str(r.device), str(r.dtype) == str(cpu.dtype), bits(r.cpu()), bits(cpu)]
            except Exception as e:
                out[f"{name}-{dt}-{layout}"] = [type(e).__name__, str(e)[:300]]
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def special_results():
    code = "SPECIAL = %r\nEXPRS = %r\n" % (SPECIAL, SPECIAL_EXPRS) + SPECIAL_CHILD
    r = run_python(code, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("case", [pytest.param(f"{n}-{dt}-{lay}", id=f"{n}-{dt}-{lay}") for n in SPECIAL_EXPRS
                                  for dt in FLOATS for lay in ("c", "t")])
def test_special_values_give_the_cpu_bits(special_results, case):
    got = special_results[case]
    device, same_dtype, mps, cpu = got
    assert device == "mps:0" and same_dtype
    assert mps == cpu


def test_float_to_integer_conversions_saturate_on_the_device(special_results):
    # The saturating conversion: [-6.3, 300, inf, nan] to uint8 is [0, 255, 255, 0].
    assert special_results["to_uint8-float32-c"][2][:5] == ["0", "255", "255", "0", "0"]
    assert special_results["to_int64-float32-c"][2][:5] == ["-6", "300", str(2**63 - 1), str(-2**63), "0"]


# Where upstream is the reference: the special values through erf, gelu and
# sign, and conversions of values every target holds, on the device against
# upstream's CPU.
ORACLE_CHILD = r"""
import json, warnings
warnings.simplefilter("ignore")
import torch
x = torch.tensor([float(v) for v in SPECIAL], dtype=torch.float32)
dev = "mps" if hasattr(torch._C, "_metal_counters") else "cpu"
def on(t):
    return t.to(dev)
def back(t):
    return [repr(v) for v in t.cpu().tolist()]
g = x[x.abs() <= 1e10]
out = {"erf": back(on(x).erf()), "gelu": back(torch.nn.functional.gelu(on(g))), "gelu_x": back(g),
       "sign": back(on(x).sign()), "erf16": back(on(x).half().erf().float())}
fits = {"uint8": (0, 255), "int8": (-128, 127), "int64": (-2.0**62, 2.0**62)}
for name, (lo, hi) in fits.items():
    v = x[(x >= lo) & (x <= hi)]
    out[name] = back(on(v).to(getattr(torch, name)))
print(json.dumps(out))
"""


def test_special_values_match_upstream():
    code = "SPECIAL = %r\n" % (SPECIAL,) + ORACLE_CHILD
    ours, theirs = ours_and_oracle_json(code)
    for key in ("sign", "uint8", "int8", "int64"):
        assert ours[key] == theirs[key], key
    # erf within three units in the last place of either side (of a subnormal
    # argument within one subnormal step; in float16 within one step, where
    # upstream's erf(1e-6) is a step above the rounded value); gelu as
    # x * (1 + erf) / 2 on both sides, whose 1 + erf cancels for negative x:
    # within |x| units of 1.
    xs = [float(v) for v in theirs["gelu_x"]]
    n = len(ours["erf"])
    for key, tol, slack in (("erf", 3.6e-7, [3e-45] * n), ("erf16", 1e-3, [6e-8] * n),
                            ("gelu", 3.6e-7, [6e-8 * abs(v) for v in xs])):
        assert len(ours[key]) == len(theirs[key]), key
        for a, b, s in zip(ours[key], theirs[key], slack):
            a, b = float(a), float(b)
            assert math.isnan(a) == math.isnan(b) and (math.isnan(a) or abs(a - b) <= tol * abs(b) + s), (key, a, b)
