"""Quantised products against the dequantise-then-linear reference: gradients
for the activation and the bias, non-finite and large activations, and the
keywords the quantisation functions take."""
import json
import textwrap

import pytest

from conftest import run_python

SETUP = """
import json
import torch
C = torch._C
torch.manual_seed(0)
"""


def run_json(body):
    r = run_python(SETUP + textwrap.dedent(body))
    assert r.returncode == 0, r.stderr[-4000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("shape, with_bias, needs", [
    pytest.param([3, 64], True, "ab", id="2d-activation-and-bias"),
    pytest.param([2, 3, 64], False, "a", id="3d-activation"),
    pytest.param([4, 64], True, "b", id="bias-only"),
    pytest.param([1, 2, 2, 64], True, "a", id="4d-activation"),
])
def test_gradients_match_the_dequantised_linear(shape, with_bias, needs):
    got = run_json(f"""
        q = C._quantize(torch.randn(8, 64), "q8_0")
        w = C._dequantize(q)
        x0, b0, mix = torch.randn({shape}), torch.randn(8), torch.randn(64, 8)
        def grads(f):
            x = x0.clone().requires_grad_("a" in "{needs}")
            b = b0.clone().requires_grad_("b" in "{needs}") if {with_bias} else None
            y = f(x, b)
            (y * torch.arange(8.)).sum().add((x @ mix).sum()).backward()
            return y, [t.grad for t in (x, b) if t is not None and t.requires_grad]
        y, ours = grads(lambda x, b: C._quantized_linear(x, q, b))
        r, ref = grads(lambda x, b: torch.nn.functional.linear(x, w, b))
        print(json.dumps({{"requires_grad": y.requires_grad, "has_grad_fn": y.grad_fn is not None,
                          "values": torch.allclose(y, r, atol=1e-5),
                          "grads": [torch.allclose(g, h, atol=1e-5) for g, h in zip(ours, ref)],
                          "count": [len(ours), len(ref)]}}))
    """)
    assert got == {"requires_grad": True, "has_grad_fn": True, "values": True,
                   "grads": [True] * len(needs), "count": [len(needs)] * 2}


def test_no_gradient_asked_stays_outside_the_graph_and_a_trainable_weight_refuses():
    got = run_json("""
        q = C._quantize(torch.randn(8, 64), "q8_0")
        x = torch.randn(2, 64, requires_grad=True)
        with torch.no_grad():
            y = C._quantized_linear(x, q)
        plain = C._quantized_linear(torch.randn(2, 64), q)
        q.requires_grad_()
        try:
            C._quantized_linear(torch.randn(2, 64), q)
            refusal = None
        except NotImplementedError as e:
            refusal = str(e)
        print(json.dumps([y.requires_grad, plain.requires_grad, plain.grad_fn is None, refusal]))
    """)
    assert got[:3] == [False, False, True]
    assert got[3].startswith("torch._C._quantized_linear: the quantised weight requires grad")


@pytest.mark.parametrize("device", ["cpu", "mps"])
@pytest.mark.parametrize("fmt", ["q4_0", "q5_1", "q8_0", "q2_k", "q4_k", "q6_k"])
def test_non_finite_and_large_activations_match_the_dequantised_product(fmt, device):
    got = run_json(f"""
        dense = torch.randn(8, 256)
        w = C._dequantize(C._quantize(dense, "{fmt}"))
        x = torch.randn(5, 256)
        x[0, 5] = float("nan")
        x[1, 7] = float("inf")
        x[2, 3] = -float("inf")
        x[3, 9] = 3e7
        ref = x @ w.T
        q = C._quantize(dense.to("{device}"), "{fmt}")
        y = C._quantized_linear(x.to("{device}"), q).cpu()
        inf = ref.abs() == float("inf")
        finite = ~(ref.isnan() | inf)
        print(json.dumps({{"nan": torch.equal(y.isnan(), ref.isnan()),
                          "inf": torch.equal(y.abs() == float("inf"), inf) and torch.equal(y[inf], ref[inf]),
                          "finite": torch.allclose(y[finite], ref[finite], rtol=1e-4)}}))
    """)
    assert got == {"nan": True, "inf": True, "finite": True}


@pytest.mark.parametrize("call, name", [
    pytest.param("C._quantize(torch.randn(1, 32), 'q4_0', foo=1)", "_quantize() got an unexpected keyword argument 'foo'",
                 id="quantize"),
    pytest.param("C._quantized_from_blob(bytes(34), [1, 32], 'q8_0', device='mps')",
                 "_quantized_from_blob() got an unexpected keyword argument 'device'", id="from-blob"),
    pytest.param("C._quantized_linear(torch.randn(1, 32), q, bias=None, out=None)",
                 "_quantized_linear() got an unexpected keyword argument 'out'", id="linear"),
    pytest.param("C._dequantize(tensor=q, dtype=torch.float16)",
                 "_dequantize() got an unexpected keyword argument 'dtype'", id="dequantize"),
    pytest.param("C._quantized_blob(q, copy=True)", "_quantized_blob() got an unexpected keyword argument 'copy'",
                 id="blob"),
])
def test_unknown_keywords_are_refused(call, name):
    got = run_json(f"""
        q = C._quantize(torch.randn(2, 32), "q8_0")
        try:
            {call}
            print(json.dumps(None))
        except Exception as e:
            print(json.dumps([type(e).__name__, str(e)]))
    """)
    assert got == ["TypeError", name]


def test_known_keywords_still_bind():
    got = run_json("""
        w = torch.randn(2, 32)
        q = C._quantize(tensor=w, format="q8_0")
        blob = C._quantized_blob(tensor=q)
        r = C._quantized_from_blob(data=blob, shape=[2, 32], format="q8_0")
        x = torch.randn(1, 32)
        y = C._quantized_linear(input=x, weight=r, bias=torch.zeros(2))
        print(json.dumps([torch.equal(C._dequantize(tensor=r), C._dequantize(q)), list(y.shape)]))
    """)
    assert got == [True, [1, 2]]


@pytest.mark.parametrize("layout", ["dense", "strided"])
@pytest.mark.parametrize("value, at", [
    pytest.param("float('nan')", "-1, -1", id="nan-last"),
    pytest.param("float('nan')", "0, 0", id="nan-first"),
    pytest.param("-float('inf')", "2, 129", id="neg-inf"),
    pytest.param("8319008.0", "1, 31", id="at-limit"),
    pytest.param("8319009.0", "1, 31", id="past-limit"),
])
def test_one_non_finite_or_large_element_is_found(value, at, layout):
    # One element anywhere in the activation decides the whole product's road.
    got = run_json(f"""
        dense = torch.randn(8, 256)
        w = C._dequantize(C._quantize(dense, "q8_0"))
        x = (torch.randn(256, 4).t() if "{layout}" == "strided" else torch.randn(4, 256))
        x[{at}] = {value}
        ref = x @ w.T
        y = C._quantized_linear(x, C._quantize(dense, "q8_0"))
        inf = ref.abs() == float("inf")
        finite = ~(ref.isnan() | inf)
        print(json.dumps({{"nan": torch.equal(y.isnan(), ref.isnan()), "inf": torch.equal(y[inf], ref[inf]),
                          "finite": torch.allclose(y[finite], ref[finite], rtol=1e-2,
                                                   atol=max(0.1, 1e-5 * ref[finite].abs().max().item()))}}))
    """)
    assert got == {"nan": True, "inf": True, "finite": True}


@pytest.mark.parametrize("fmt", ["q4_0", "q8_0"])
@pytest.mark.parametrize("shape, n", [
    pytest.param([3, 4096], 700, id="three-rows"),
    pytest.param([32, 1024], 300, id="one-panel"),
    pytest.param([40, 2048], 1000, id="panels-and-a-longer-last"),
    pytest.param([40, 4096], 2112, id="uneven-panels-per-thread-count"),
    pytest.param([4, 40960], 130, id="panels-past-the-size-bound"),
    pytest.param([512, 2048], 4096, id="one-thread-panels-past-8mb"),
    pytest.param([512, 4096], 4096, id="bench-sized-512-rows"),
    pytest.param([512, 4096], 6144, id="one-thread-panels-past-64mb"),
    pytest.param([2, 17, 1024], 600, id="3d-activation"),
    pytest.param([64, 1376], 530, id="inner-chunks-across-blocks"),
    pytest.param([130, 4096], 1040, id="uneven-activation-strips"),
    pytest.param([5, 64], 8, id="small"),
])
def test_non_finite_activation_gives_the_dense_product_bit_for_bit(fmt, shape, n):
    # The float road is the product with the dequantised weight itself:
    # every bit, NaN and infinities included, at any thread count.
    got = run_json(f"""
        shape, n = {shape}, {n}
        k = shape[-1]
        q = C._quantize(torch.randn(n, k), "{fmt}")
        x = torch.randn(shape)
        flat = x.view(-1, k)
        flat[0, 1] = float("nan")
        flat[-1, k // 2] = float("inf")
        flat[flat.shape[0] // 2, 3] = -3e7
        want = x @ C._dequantize(q).t()
        out = []
        for threads in (1, 3, 4, 8):
            torch.set_num_threads(threads)
            y = C._quantized_linear(x, q)
            out.append([list(y.shape) == list(want.shape), torch.equal(y.view(torch.int32), want.view(torch.int32)),
                        bool(y.isnan().any())])
        print(json.dumps(out))
    """)
    assert got == [[True, True, True]] * 4


@pytest.mark.parametrize("level, core", [
    pytest.param("avx512", None, id="avx512"),
    pytest.param("avx2", None, id="avx2"),
    pytest.param("avx2", "Zen", id="avx2-zen-blas"),
    pytest.param("baseline", None, id="baseline"),
])
def test_non_finite_activation_gives_the_dense_product_at_every_level(level, core):
    # Each instruction-set level (a level above the processor's runs at the
    # processor's) with the BLAS kernels a machine of that level runs: the
    # float road keeps the dense product's bits at 1, 2 and 8 threads, both
    # formats, on shapes cut into panels by the thread count.
    env = {"ONDREL_CPU_LEVEL": level}
    if core:
        env["OPENBLAS_CORETYPE"] = core
    r = run_python(SETUP + textwrap.dedent("""
        out = []
        for fmt in ("q8_0", "q4_0"):
            for shape, n in (([600, 2048], 256), ([40, 4096], 2112)):
                k = shape[-1]
                q = C._quantize(torch.randn(n, k), fmt)
                x = torch.randn(shape)
                x[shape[0] // 2, 9] = float("nan")
                x[-1, 5] = -float("inf")
                want = (x @ C._dequantize(q).t()).view(torch.int32)
                for threads in (1, 2, 8):
                    torch.set_num_threads(threads)
                    out.append(torch.equal(C._quantized_linear(x, q).view(torch.int32), want))
        print(json.dumps(out))
    """), env=env, fresh=True)
    assert r.returncode == 0, r.stderr[-4000:]
    assert json.loads(r.stdout.strip().splitlines()[-1]) == [True] * 12


@pytest.mark.parametrize("fmt", ["q4_0", "q8_0"])
@pytest.mark.parametrize("m, k, n", [
    pytest.param(2, 64, 5, id="one-pair-odd-weight-rows"),
    pytest.param(7, 96, 6, id="odd-rows"),
    pytest.param(131, 256, 13, id="past-one-tile-of-rows"),
    pytest.param(260, 1024, 67, id="uneven-tiles-both-ways"),
    pytest.param(9, 2240, 130, id="blocks-past-one-step"),
])
def test_tiled_product_rows_match_one_row_products_at_every_thread_count(fmt, m, k, n):
    # Several finite rows take the tiled product, one row the plain dot
    # products: every output is the same dot product of its two rows, bit for
    # bit, whatever torch.set_num_threads asks for.
    got = run_json(f"""
        m, k, n = {m}, {k}, {n}
        q = C._quantize(torch.randn(n, k), "{fmt}")
        x = torch.randn(m, k) * 3
        torch.set_num_threads(1)
        want = torch.cat([C._quantized_linear(x[r:r + 1], q) for r in range(m)]).view(torch.int32)
        out = []
        for threads in (1, 2, 3, 4):
            torch.set_num_threads(threads)
            y = C._quantized_linear(x, q)
            out.append([threads, torch.get_num_threads(), torch.equal(y.view(torch.int32), want)])
        print(json.dumps(out))
    """)
    assert got == [[t, t, True] for t in (1, 2, 3, 4)]
