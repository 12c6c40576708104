"""Tensor factories, their *_like/new_* forms and fill_/zero_ against upstream.

The expected answers come from tests/module/fixtures/factories_upstream.json
(tools/gen_factories_fixture.py, run under upstream torch). All cases run in
one subprocess of this module with `import torch`.
"""
import pytest

from oracle_cases import gen, load, run_ours, ulp_close
from expr_oracle import expr_params, upstream_table

FIXTURE = load("factories_upstream.json")

# Where this module answers differently on purpose: (exception type, words of
# its own message).
NOT_HERE = "not implemented in torch._C shim"
OWN = {
    # A dense tensor here is always contiguous; upstream hands out the strided layout.
    "torch.empty_strided((2, 3), (1, 2))": ("NotImplementedError", "a non-contiguous stride is not representable"),
    # Devices and layouts this build does not have.
    "torch.zeros(2, layout=torch.sparse_coo)": ("NotImplementedError", "argument 'layout' " + NOT_HERE),
    "torch.empty(2, memory_format=torch.contiguous_format)": ("NotImplementedError",
                                                              "argument 'memory_format' " + NOT_HERE),
    "torch.zeros(2, dtype=torch.complex64)": ("NotImplementedError", "dtype not storable"),
    "torch.zeros(2, dtype=torch.quint8)": ("NotImplementedError", "dtype not storable"),
    "torch.zeros(2, device='xla')": ("NotImplementedError", "device not available in torch._C shim: xla"),
    "torch.zeros(2, device='cuda')": ("NotImplementedError", "cuda:0 is not available"),
    # The fill value is range-checked before the meta route too.
    "torch.full((2,), 300, dtype=torch.uint8, device='meta')": ("RuntimeError",
                                                               "cannot be converted to type uint8_t"),
    # A value tensor of rank above 0 is refused as an argument error.
    "x = torch.zeros(3); x.fill_(torch.tensor([1.5]))": ("TypeError", "as a tensor must be zero-dim, got 1D"),
    # This module's wording for bad empty_strided arguments.
    "torch.empty_strided((2, 3), (3,))": ("RuntimeError", "mismatch in length of strides and shape"),
    "torch.empty_strided((2, -1), (1, 1))": ("RuntimeError", "negative dimension: sizes=[2, -1]"),
    "torch.empty_strided((2, 3), (-1, 1))": ("RuntimeError", "Negative strides are not supported"),
    "torch.arange(3, layout=torch.sparse_coo)": ("NotImplementedError", "argument 'layout' " + NOT_HERE),
    # linspace refuses the dtypes it cannot compute on the meta device too.
    "torch.linspace(0, 1, 3, dtype=torch.bool, device='meta')": ("NotImplementedError",
                                                                "\"linspace_cpu\" not implemented for 'Bool'"),
}
# The same values and shape; the stride differs: a size-1 dimension keeps its
# contiguous stride here.
STRIDE_FREE = {"torch.empty_strided((2, 1), (1, 7))", "torch.eye(0)", "torch.eye(3, 0)"}
# Same exception type as upstream, the wording of this module.
TYPE_ONLY = {
    "torch.zeros(2, -1)", "torch.zeros('ab')", "x = torch.ones(2); x.new_zeros((2, -1))",
    "torch.zeros(2, 2**62, 4)", "torch.arange(0, 1e300, 1e-300)", "x = torch.zeros(3); x.fill_(torch.tensor([1.5]))",
    "x = torch.ones(2); y = x.expand(3, 2); y.fill_(torch.tensor(5.0))",
    "x = torch.zeros(3); x.fill_('a')", "x = torch.zeros(3); x.fill_(None)",
    "torch.arange('a')",
    # Upstream prints the whole TensorOptions, or fails inside a narrow().
    "torch.hann_window(3, dtype=torch.int64)", "torch.kaiser_window(3, dtype=torch.int64)",
    "torch.hann_window(-1, device='meta')",
}
# Float sequences whose upstream values depend on its float32 working
# precision for half types (linspace), and windows whose upstream values come from its vector cosine,
# exponential and square root: here each element is the one formula on the
# host with the C library's functions and without fused multiply-adds; the
# two agree to one unit in the last place of the largest element (four for
# the Kaiser window's Bessel series).
ULP_CLOSE = {
    "torch.linspace(-1e4, 1e4, 1001, dtype=torch.bfloat16)",
}

# Views come from other operator families; these cases wait for them.
PENDING = ("aten op not implemented in torch._C shim: ", "not implemented in torch._C shim: TensorBase.")

@pytest.fixture(scope="module")
def ours():
    return run_ours(FIXTURE)


def strip_values(result):
    if isinstance(result, list):
        return [strip_values(r) for r in result]
    if isinstance(result, dict) and "values" in result:
        return {k: v for k, v in result.items() if k != "values"}
    return result


@pytest.mark.parametrize("case", list(FIXTURE), ids=list(FIXTURE))
def test_matches_upstream(ours, case):
    mine, theirs = ours[case], FIXTURE[case]
    if "error" in mine and mine["msg"].startswith(PENDING):
        pytest.skip("reaches an operator family that is not built yet: " + mine["msg"])
    if case in OWN:
        kind, words = OWN[case]
        assert mine.get("error") == kind and words in mine["msg"], mine
        return
    if case in TYPE_ONLY:
        assert "error" in theirs and mine.get("error") == theirs["error"], (mine, theirs)
        return
    if "empty" in case and "values" in mine:
        # The empty forms hand out uninitialised memory, as upstream's do.
        mine, theirs = strip_values(mine), strip_values(theirs)
    if case in ULP_CLOSE or ("_window(" in case and "values" in theirs):
        mine, theirs = ulp_close(mine, theirs, 4 if "kaiser" in case else 1)
    if case in STRIDE_FREE:
        mine, theirs = dict(mine, stride=None), dict(theirs, stride=None)
    assert mine == theirs


def test_cases_are_the_generator_cases():
    assert list(FIXTURE) == gen.CASES


# --- full over many elements: every element carries the value's exact bits -------

FULL_BITS = r'''
import json, math, struct, torch
out = []
for value, dtype in CASES:
    t = torch.full((3, 100003), value, dtype=dtype)
    flat = t.reshape(-1)
    firsts = [flat[i].item() for i in (0, 1, 150000, flat.numel() - 1)]
    def key(v):
        if isinstance(v, float):
            return "nan" if math.isnan(v) else struct.pack("<d", v).hex()
        return repr(v)
    same = bool(torch.isnan(flat).all()) if isinstance(firsts[0], float) and math.isnan(firsts[0]) \
        else bool((flat == flat[0]).all())
    out.append([str(t.dtype), [key(v) for v in firsts], same])
print(json.dumps(out))
'''

FULL_CASES = ("[(1.5, None), (0.0, None), (-0.0, None), (float('nan'), None), (-1, None), (0, None), "
              "(-1, torch.int8), (255, torch.uint8), (7, torch.int16), (-1, torch.int32), (True, None), "
              "(1.0 / 3.0, torch.float64), (-0.0, torch.float64), (2.5, torch.float16), (-1.0, torch.bfloat16), "
              "(65537, torch.int32)]")


def test_full_many_elements_matches_upstream_bits():
    from conftest import run_oracle, run_python
    code = FULL_BITS.replace("CASES", FULL_CASES)
    want = run_oracle(code).strip().splitlines()[-1]
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.strip().splitlines()[-1] == want


# --- fill_ / zero_ of dense receivers: exact bits, neighbours untouched -----------

FILL_BITS = r'''
import json, math, struct, sys, torch
def bits(t):
    out = []
    for v in t.reshape(-1).tolist():
        if isinstance(v, float):
            out.append("nan" if math.isnan(v) else struct.pack("<d", v).hex())
        else:
            out.append(repr(v))
    return out
def run(code):
    env = {"torch": torch}
    try:
        exec(code, env)
    except Exception as ex:
        return ["err", type(ex).__name__]
    flat = env["x"].reshape(-1)
    if flat.numel() <= 64:
        return [str(flat.dtype), list(env["x"].shape), bits(flat)]
    picks = torch.stack([flat[i] for i in (0, 1, flat.numel() // 2, flat.numel() - 1)])
    same = bool(torch.isnan(flat).all()) if flat.is_floating_point() and math.isnan(flat[0].item()) \
        else bool((flat == flat[0]).all())
    return [str(flat.dtype), list(env["x"].shape), bits(picks), same]
print(json.dumps({c: run(c) for c in json.loads(sys.argv[1])}))
'''


@pytest.mark.parametrize("code", [
    pytest.param("x = torch.empty(300001); x.fill_(-0.0)", id="neg-zero-f32"),
    pytest.param("x = torch.ones(300001, dtype=torch.float64); x.fill_(-0.0)", id="neg-zero-f64"),
    pytest.param("x = torch.empty(300001); x.fill_(float('nan'))", id="nan-f32"),
    pytest.param("x = torch.empty(300001, dtype=torch.float16); x.fill_(float('-inf'))", id="neg-inf-f16"),
    pytest.param("x = torch.empty(300001, dtype=torch.float16); x.fill_(1 / 3)", id="third-f16"),
    pytest.param("x = torch.empty(300001, dtype=torch.float16); x.fill_(65520.0)", id="f16-rounds-to-inf"),
    pytest.param("x = torch.empty(300001, dtype=torch.bfloat16); x.fill_(0.1)", id="tenth-bf16"),
    pytest.param("x = torch.empty(300001, dtype=torch.bfloat16); x.fill_(-0.0)", id="neg-zero-bf16"),
    pytest.param("x = torch.empty(1000, dtype=torch.float64); x.fill_(torch.tensor(-0.0))", id="tensor-value"),
    pytest.param("x = torch.empty(1000, dtype=torch.float16); x.fill_(torch.tensor(1 / 3, dtype=torch.float64))",
                 id="f64-tensor-value-into-f16"),
    pytest.param("x = torch.empty(300001, dtype=torch.int8); x.fill_(-1)", id="int8"),
    pytest.param("x = torch.empty(300001, dtype=torch.uint8); x.fill_(255)", id="uint8"),
    pytest.param("x = torch.empty(1000, dtype=torch.int16); x.fill_(-2.9)", id="int16-truncates"),
    pytest.param("x = torch.empty(1000, dtype=torch.int32); x.fill_(65537)", id="int32"),
    pytest.param("x = torch.empty(1000, dtype=torch.int64); x.fill_(-2**63)", id="int64-min"),
    pytest.param("x = torch.zeros(1000, dtype=torch.int8); x.fill_(128)", id="int8-overflow-refused"),
    pytest.param("x = torch.empty(1000, dtype=torch.bool); x.fill_(float('nan'))", id="bool-nan"),
    pytest.param("x = torch.ones(1000, dtype=torch.bool); x.zero_()", id="bool-zero"),
    pytest.param("x = torch.full((1000,), -0.0); x.zero_()", id="zero-clears-sign"),
    pytest.param("x = torch.ones(1000, dtype=torch.float16); x.zero_()", id="zero-f16"),
    pytest.param("x = torch.tensor(3.0); x.fill_(-0.0)", id="0d-neg-zero"),
    pytest.param("x = torch.tensor(3, dtype=torch.int16); x.fill_(-7)", id="0d-int16"),
    pytest.param("x = torch.tensor(3.0, dtype=torch.bfloat16); x.zero_()", id="0d-zero"),
    pytest.param("x = torch.empty(0); x.fill_(1.5)", id="empty"),
    pytest.param("x = torch.arange(40.).reshape(8, 5); x[2:5].fill_(-0.0)", id="offset-rows"),
    pytest.param("x = torch.arange(40, dtype=torch.int32); x[7:33].fill_(-9)", id="offset-run"),
    pytest.param("x = torch.arange(40.).reshape(8, 5); x[3].zero_()", id="offset-row-zero"),
    pytest.param("x = torch.arange(40.).reshape(8, 5); x[3:4, 1:].fill_(2.5)", id="inner-slice"),
    pytest.param("x = torch.empty(2000); torch.nn.init.zeros_(x)", id="init-zeros"),
    pytest.param("x = torch.empty(2000, dtype=torch.float16); torch.nn.init.ones_(x)", id="init-ones"),
    pytest.param("x = torch.empty(2000, dtype=torch.bfloat16); torch.nn.init.constant_(x, 1 / 3)",
                 id="init-constant"),
])
def test_fill_dense_matches_upstream_bits(code):
    """The receiver's bits (a few picked elements and whether all are equal
    for a large one; every element of a small one, so a slice's neighbours
    in its base are compared too)."""
    import json
    from conftest import run_oracle, run_python
    prog = FILL_BITS.replace("json.loads(sys.argv[1])", repr([code]))
    want = json.loads(run_oracle(prog).strip().splitlines()[-1])
    r = run_python(prog)
    assert r.returncode == 0, r.stderr[-3000:]
    assert json.loads(r.stdout.strip().splitlines()[-1]) == want


# arange of an integer dtype with float bounds or step: upstream steps from the
# truncated start by the truncated step (wrapping into narrow types), and
# int64 counts its elements with the truncated bounds too.
ARANGE_ENV = "r = lambda *a, dt=torch.int64: torch.arange(*a, dtype=dt)\n"
ARANGE_CASES = [pytest.param(f"r({a}, dt=torch.{dt})", id=f"{dt}-{a}") for dt in ("int64", "int32", "int16", "uint8")
                for a in ("0.0, -8.000001, -4.0", "0.5, 10.7, 2.5", "-3.9, 7.2, 1.6", "1.5, -7.5, -2.2", "0.0, 9.999, 3.3",
                          "2.7, 2.9, 0.05", "0.7, 0.9, 1.0", "0.5, 0.2, 1.0", "5.5, 0.2, -0.5", "0, 10, 3")]

upstream_arange, test_integer_arange_with_float_arguments = upstream_table(ARANGE_ENV, ARANGE_CASES, rtol=0, atol=0,
                                                                           fixture="upstream_arange")



# --- arange of the float types: every element carries upstream's exact bits ------

ARANGE_BITS = r'''
import json, struct, torch
def bits(t):
    return [struct.pack("<d", v).hex() for v in t.double().tolist()]
out = {}
for default, code in CASES:
    torch.set_default_dtype(getattr(torch, default))
    t = eval(code)
    out[default + " " + code] = [str(t.dtype), list(t.shape), list(t.stride()), bits(t)]
print(json.dumps(out))
'''

# Lengths on both sides of upstream's blocks of two 32-byte runs (8 float64,
# 16 float32, 32 half values), fractional and negative steps, integer bounds
# under a float dtype, and the float64 default dtype.
FLOAT_ARANGE_CASES = (
    [("float32", f"torch.arange(0, {n} * 0.1, 0.1, dtype=torch.{dt})") for n in (7, 9, 15, 17, 33, 65, 100)
     for dt in ("float64", "float32", "float16", "bfloat16")] +
    [("float32", f"torch.arange({a}, dtype=torch.{dt})")
     for a in ("0.3, 50.7, 0.37", "-3.1, 7.9, 0.013", "5.0, -4.0, -0.3", "1e5, 1.2e5, 0.7", "2000, 2100, 1",
               "16777200, 16777300, 3")
     for dt in ("float64", "float32", "float16", "bfloat16")] +
    [("float32", c) for c in ("torch.arange(0.1, 1.7, 0.1)", "torch.arange(-1, 1, 0.1)", "torch.arange(1, 30000, 1.37)")] +
    [("float64", c) for c in ("torch.arange(0, 1, 0.1)", "torch.arange(-3.1, 7.9, 0.013)", "torch.arange(0.5, 3)",
                              "torch.arange(0, 1000, 0.7)")])


def _arange_bits(run):
    import json
    prog = ARANGE_BITS.replace("CASES", repr(FLOAT_ARANGE_CASES))
    return json.loads(run(prog).strip().splitlines()[-1])


@pytest.fixture(scope="module")
def upstream_arange_bits():
    from conftest import run_oracle
    return _arange_bits(run_oracle)


@pytest.fixture(scope="module")
def our_arange_bits():
    from conftest import run_python

    def run(prog):
        r = run_python(prog)
        assert r.returncode == 0, r.stderr[-3000:]
        return r.stdout
    return _arange_bits(run)


@pytest.mark.parametrize("case", [d + " " + c for d, c in FLOAT_ARANGE_CASES])
def test_float_arange_matches_upstream_bits(upstream_arange_bits, our_arange_bits, case):
    from conftest import requires_wide_vector_oracle
    requires_wide_vector_oracle()  # upstream's blocks round as its processor's kernels do
    assert our_arange_bits[case] == upstream_arange_bits[case]


# A complex fill value on a real dtype: upstream stores the real part when the
# imaginary part is zero and the real part fits, and refuses anything else as
# an overflow (a single float16/bfloat16 element is checked as a double); bool
# takes any value as its truth.
COMPLEX_VALUES = ("(1+2j)", "(3+0j)", "complex(float('nan'), 1)", "(1e300+0j)", "(-0.5+1e-30j)", "1j", "(-0-0j)")
COMPLEX_FILL_CASES = [
    pytest.param(code, id=code) for code in (
        [form.format(dt=dt, v=v)
         for form in ("torch.zeros(2, dtype=torch.{dt}).fill_({v})", "torch.full((2,), {v}, dtype=torch.{dt})",
                      "torch.zeros(2, dtype=torch.{dt}).masked_fill(torch.tensor([True, False]), {v})")
         for dt in ("float32", "float64", "float16", "bfloat16", "int64", "int32", "int16", "int8", "uint8", "bool")
         for v in COMPLEX_VALUES] +
        [f"torch.full((1,), {v}, dtype=torch.{dt})" for dt in ("float16", "bfloat16") for v in COMPLEX_VALUES] +
        [f"torch.zeros((), dtype=torch.float16).fill_({v})" for v in COMPLEX_VALUES] +
        [f"torch.full_like(torch.zeros(2, 3), {v})" for v in COMPLEX_VALUES] +
        ["torch.zeros(2, dtype=torch.uint32).fill_(1+2j)", "torch.ones(2, 2).masked_fill_(torch.tensor([True, False]), 1+2j)",
         "torch.ones(2, 2).masked_fill_(torch.tensor([True, False]), 2+0j)"])]

upstream_complex_fill, test_complex_fill_value_matches_upstream = upstream_table(
    "", COMPLEX_FILL_CASES, rtol=0, atol=0, fixture="upstream_complex_fill")


@pytest.mark.parametrize("code", ["torch.full((2,), 1+2j)", "torch.full((2,), 0j, dtype=torch.complex128)"])
def test_complex_fill_result_dtype_is_refused_by_name(code):
    from expr_oracle import check_raises
    check_raises("", code, NotImplementedError, "dtype not storable by the ondrel backend")


# An empty row-major result reports upstream's strides, which step over a
# zero extent as over an extent of 1.
EMPTY_STRIDES = expr_params(
    "torch.empty(2, 0, 3).stride()", "torch.zeros(0, 0, 0).stride()", "torch.ones(3, 0).stride()",
    "torch.eye(0).stride()", "torch.full((0, 4), 2.0).stride()", "torch.zeros(5, 10)[:, :0].stride()",
    "torch.empty(0, 3).t().stride()", "torch.arange(0.).reshape(2, 0, 4).stride()",
    "torch.zeros(2, 0).gather(1, torch.zeros(2, 0, dtype=torch.long)).stride()",
    "torch.zeros(0, 0, 0).roll(1, 0).stride()", "torch.zeros(3, 0, 2).flip(0).stride()",
    "torch.zeros(2, 0, 3).stride(1)", "torch.zeros(2, 0, 3).contiguous().stride()",
    "torch.zeros(2, 0, 3).clone().stride()", "(torch.zeros(2, 0, 3) + 1).stride()",
)

upstream_empty_strides, test_empty_result_strides_match_upstream = upstream_table(
    "", EMPTY_STRIDES, fixture="upstream_empty_strides")
