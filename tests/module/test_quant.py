"""Block-quantised tensors from Python: blocks byte for byte and values bit
for bit against the gguf package's independent numpy quantisers and
dequantisers, quantised linear layers against the dequantised weight, results
independent of the worker count, a GGUF file round trip, and the refusals."""
import hashlib
import json
import os
import tempfile

import numpy as np
import pytest

from conftest import run_python

gguf = pytest.importorskip("gguf")
from gguf import GGMLQuantizationType as T  # noqa: E402
from gguf.quants import dequantize, quantize  # noqa: E402

WEIGHT_FORMATS = ["f32", "f16", "bf16", "q4_0", "q4_1", "q5_0", "q5_1", "q8_0", "q2_k", "q3_k", "q4_k", "q5_k", "q6_k"]
GGUF_TYPE = {"f32": T.F32, "f16": T.F16, "bf16": T.BF16, "q4_0": T.Q4_0, "q4_1": T.Q4_1, "q5_0": T.Q5_0,
             "q5_1": T.Q5_1, "q8_0": T.Q8_0, "q2_k": T.Q2_K, "q3_k": T.Q3_K, "q4_k": T.Q4_K, "q5_k": T.Q5_K,
             "q6_k": T.Q6_K}
# Formats whose quantiser the package has; the K formats it only dequantises.
GGUF_QUANTISES = {"f16", "bf16", "q4_0", "q4_1", "q5_0", "q5_1", "q8_0"}


def weight_rows():
    """8 rows of 512: random rows and the edge rows of the block formats."""
    rng = np.random.default_rng(1)
    x = rng.standard_normal((8, 512)).astype(np.float32)
    x[0] = 0.0                                   # all zeros
    x[1] = 0.3                                   # constant
    x[2, 100] = 1e4                              # one huge outlier
    x[3] = rng.standard_normal(512).astype(np.float32) * np.float32(1e-40)  # subnormals
    x[4, :32] = np.arange(32, dtype=np.float32) - 16.5  # codes landing on .5
    x[5, :32] = -8.0                             # max negative, equal magnitudes
    x[5, 16] = 8.0
    x[6, :256] = np.float32(5.0)                 # a constant super-block
    return x


HELPERS = r"""
import json, sys, os
import numpy as np
import torch
C = torch._C

def T(a):
    a = np.ascontiguousarray(a, dtype=np.float32)
    return C._dequantize(C._quantized_from_blob(a.tobytes(), list(a.shape), "f32"))

def vals(t):
    return np.asarray(t.tolist(), dtype=np.float32)

def catch(f):
    try:
        f()
    except Exception as e:
        return [type(e).__name__, str(e)]
    return None
"""

CHILD = HELPERS + r"""
out = sys.argv[1] if len(sys.argv) > 1 else os.environ["QUANT_OUT"]
x = np.load(os.path.join(out, "x.npy"))
acts = np.load(os.path.join(out, "a.npy"))
res = {}
blobs = {}
for f in json.loads(os.environ["QUANT_FORMATS"]):
    q = C._quantize(T(x), f)
    blob = C._quantized_blob(q)
    blobs[f] = np.frombuffer(blob, dtype=np.uint8)
    d = C._dequantize(q)
    np.save(os.path.join(out, f + ".deq.npy"), vals(d))
    back = C._quantized_from_blob(blob, [8, 512], f)
    res[f] = {
        "format": C._quantized_format(q), "nbytes": C._quantized_nbytes(q), "shape": list(q.shape),
        "dtype": str(q.dtype), "blob_again": C._quantized_blob(back) == blob,
        "deq_again": np.array_equal(vals(C._dequantize(back)).view(np.uint32), vals(d).view(np.uint32)),
    }
    # Linear layers: odd row count (7 weight rows), mat-vec and batches.
    w7 = C._quantize(T(x[:7]), f)
    for name, a in [("m1", acts[:1]), ("m5", acts[:5]), ("b3", acts[:6].reshape(2, 3, 512))]:
        np.save(os.path.join(out, f + "." + name + ".npy"), vals(C._quantized_linear(T(a), w7)))
    bias = T(np.arange(7, dtype=np.float32))
    np.save(os.path.join(out, f + ".bias.npy"), vals(C._quantized_linear(T(acts[:2]), w7, bias)))
    np.save(os.path.join(out, f + ".w7.npy"), vals(C._dequantize(w7)))
np.savez(os.path.join(out, "blobs.npz"), **blobs)
json.dump(res, open(os.path.join(out, "res.json"), "w"))
"""


@pytest.fixture(scope="module")
def ours():
    with tempfile.TemporaryDirectory() as d:
        x = weight_rows()
        acts = np.random.default_rng(2).standard_normal((6, 512)).astype(np.float32)
        np.save(os.path.join(d, "x.npy"), x)
        np.save(os.path.join(d, "a.npy"), acts)
        r = run_python(CHILD, script_env={"QUANT_OUT": d, "QUANT_FORMATS": json.dumps(WEIGHT_FORMATS)})
        assert r.returncode == 0, r.stderr
        res = json.load(open(os.path.join(d, "res.json")))
        blobs = dict(np.load(os.path.join(d, "blobs.npz")))
        arrays = {n[:-4]: np.load(os.path.join(d, n)) for n in os.listdir(d) if n.endswith(".npy")}
        yield {"x": x, "acts": acts, "res": res, "blobs": blobs, "arrays": arrays}


@pytest.mark.parametrize("fmt", WEIGHT_FORMATS)
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_blocks_against_gguf(ours, fmt):
    x, blob = ours["x"], ours["blobs"][fmt]
    t = GGUF_TYPE[fmt]
    block, size = gguf.GGML_QUANT_SIZES[t]
    assert blob.size == x.size // block * size
    info = ours["res"][fmt]
    assert info["format"] == fmt and info["nbytes"] == blob.size and info["shape"] == [8, 512]
    assert info["dtype"] == "torch.float32" and info["blob_again"] and info["deq_again"]
    # Our blocks dequantised by the package give our dequantisation bit for bit.
    ref = dequantize(blob.reshape(8, -1), t).astype(np.float32)
    np.testing.assert_array_equal(ref.view(np.uint32), ours["arrays"][fmt + ".deq"].view(np.uint32))
    # Where the package quantises, the bytes are the same, except on row 3:
    # its subnormal values give a block scale d whose reciprocal overflows to
    # infinity, so x * id is +-inf. We convert that with saturation (codes 0
    # or the top code by sign, or -128/127); the package's numpy casts of inf
    # give 0. Saturation is the rule for block quantisers, so we keep it.
    if fmt in GGUF_QUANTISES:
        ref_bytes = quantize(x, t).view(np.uint8).reshape(8, -1)
        keep = [r for r in range(8) if r != 3 or fmt in ("f16", "bf16")]
        np.testing.assert_array_equal(ref_bytes[keep], blob.reshape(8, -1)[keep])
    if fmt == "f32":
        np.testing.assert_array_equal(blob.view(np.float32).reshape(8, 512), x)


NON_FINITE_CHILD = HELPERS + r"""
x = np.load(os.environ["QUANT_X"])
out = {f: vals(C._dequantize(C._quantize(T(x), f))).tolist() for f in json.loads(os.environ["QUANT_FORMATS"])}
print(json.dumps(out))
"""

# One row of four super-blocks per case: a non-finite or out-of-range value in
# the second, the rest ordinary values.
NON_FINITE = {"nan": np.nan, "-nan": -np.nan, "inf": np.inf, "-inf": -np.inf, "1e30": 1e30, "-1e30": -1e30}


@pytest.fixture(scope="module")
def non_finite():
    rng = np.random.default_rng(7)
    base = rng.standard_normal(1024).astype(np.float32)
    rows = {}
    for name, v in NON_FINITE.items():
        r = base.copy()
        r[256 + 37] = v
        rows[name] = r
    x = np.stack(list(rows.values()))
    with tempfile.TemporaryDirectory() as d:
        np.save(os.path.join(d, "x.npy"), x)
        r = run_python(NON_FINITE_CHILD, script_env={"QUANT_X": os.path.join(d, "x.npy"),
                                                     "QUANT_FORMATS": json.dumps(WEIGHT_FORMATS[3:])})
        assert r.returncode == 0, r.stderr
        got = json.loads(r.stdout.strip().splitlines()[-1])
    return x, {f: np.asarray(v, dtype=np.float32) for f, v in got.items()}


@pytest.mark.parametrize("fmt", WEIGHT_FORMATS[3:])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_non_finite_blocks(non_finite, fmt):
    """A block holding a NaN gives NaN throughout, as the package's quantiser
    does (the legacy formats match it element for element, infinities and
    1e30 included); a K super-block that cannot stand for its values gives
    NaN throughout; the other blocks of the row are untouched."""
    x, got = non_finite
    ours = got[fmt].reshape(x.shape)
    t = GGUF_TYPE[fmt]
    if fmt in GGUF_QUANTISES:
        ref = dequantize(quantize(x, t), t).astype(np.float32)
        np.testing.assert_array_equal(np.isnan(ours), np.isnan(ref))
        np.testing.assert_array_equal(np.where(np.isnan(ref), 0, ours), np.where(np.isnan(ref), 0, ref))
    else:
        assert np.isnan(ours[:, 256:512]).all()
        # The other super-blocks hold the same ordinary values in every row.
        others = np.concatenate([ours[:, :256], ours[:, 512:]], axis=1)
        assert np.isfinite(others).all()
        np.testing.assert_array_equal(others, np.repeat(others[:1], len(others), axis=0))
    assert not np.isfinite(ours[~np.isfinite(x)]).any()


TOLERANCE = {"f32": 1e-4, "f16": 1e-2, "bf16": 6e-2, "q4_0": 0.6, "q4_1": 0.6, "q5_0": 0.3, "q5_1": 0.3,
             "q8_0": 0.08, "q2_k": 2.5, "q3_k": 1.2, "q4_k": 0.6, "q5_k": 0.3, "q6_k": 0.15}


@pytest.mark.parametrize("fmt", WEIGHT_FORMATS)
def test_linear_matches_dequantised_weight(ours, fmt):
    a = ours["acts"].astype(np.float64)
    w = ours["arrays"][fmt + ".w7"].astype(np.float64)
    tol = TOLERANCE[fmt] * np.sqrt(512) / 10 + 1e-3
    scale = np.abs(w).max(axis=1) + 1
    np.testing.assert_allclose(ours["arrays"][fmt + ".m1"], a[:1] @ w.T, atol=tol * scale.max())
    np.testing.assert_allclose(ours["arrays"][fmt + ".m5"], a[:5] @ w.T, atol=tol * scale.max())
    np.testing.assert_allclose(ours["arrays"][fmt + ".b3"].reshape(6, 7), a @ w.T, atol=tol * scale.max())
    np.testing.assert_allclose(ours["arrays"][fmt + ".bias"], a[:2] @ w.T + np.arange(7), atol=tol * scale.max())
    if fmt == "f32":  # exact for a float32 weight up to the product's summation order
        np.testing.assert_allclose(ours["arrays"][fmt + ".m5"], a[:5] @ w.T, rtol=1e-5, atol=1e-4)


THREADS_CHILD = HELPERS + r"""
rng = np.random.default_rng(5)
w = rng.standard_normal((22, 512)).astype(np.float32)
a = rng.standard_normal((3, 512)).astype(np.float32)
out = {}
for f in ["q4_0", "q5_1", "q8_0", "q4_k", "q6_k", "q3_k", "f16", "bf16", "f32"]:
    y = vals(C._quantized_linear(T(a), C._quantize(T(w), f)))
    out[f] = y.view(np.uint32).tolist()
# Weights past the size from which the dequantisation and the activation's
# scan run on the threads, products through the tiles and, with a NaN in the
# activation, through the dequantised weight; sha256 of the bits and the blocks.
import hashlib
digest = lambda t: hashlib.sha256(vals(t).tobytes()).hexdigest()
big = rng.standard_normal((256, 2048)).astype(np.float32)
act = rng.standard_normal((600, 2048)).astype(np.float32)
bad = act.copy()
bad[301, 9] = np.nan
for f in ["q8_0", "q4_0", "q4_k", "f16"]:
    q = C._quantize(T(big), f)
    out[f + " big"] = [digest(C._dequantize(q)), digest(C._quantized_linear(T(act), q)),
                       digest(C._quantized_linear(T(bad), q)), C._quantized_blob(q).hex()]
print(json.dumps(out))
"""


def test_results_do_not_depend_on_the_worker_count():
    outs = []
    for n in ["1", "2", str(os.cpu_count() or 4)]:
        r = run_python(THREADS_CHILD, env={"ONDREL_NUM_THREADS": n})
        assert r.returncode == 0, r.stderr
        outs.append(json.loads(r.stdout.strip().splitlines()[-1]))
    assert outs[0] == outs[1] == outs[2]
    # The threads' dequantisation gives the package's values bit for bit.
    for f in ["q8_0", "q4_0", "q4_k", "f16"]:
        blocks = np.frombuffer(bytes.fromhex(outs[0][f + " big"][3]), dtype=np.uint8).reshape(256, -1)
        want = dequantize(blocks, GGUF_TYPE[f]).astype(np.float32)
        assert outs[0][f + " big"][0] == hashlib.sha256(want.tobytes()).hexdigest(), f


DENSE_F16_CHILD = HELPERS + r"""
rng = np.random.default_rng(7)
w = rng.standard_normal((6, 256)).astype(np.float32)
a = rng.standard_normal((3, 256)).astype(np.float32)
out = {}
for f in ["q4_0", "q6_k", "f16"]:
    q = C._quantize(T(w), f)
    y = C._quantized_linear(T(a), q)
    out[f] = [str(y.dtype), vals(y).tolist(), vals(C._dequantize(q)).tolist()]
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def dense_f16_answers():
    """DENSE_F16_CHILD's answers for every format, from one process with the float16 switch on."""
    r = run_python(DENSE_F16_CHILD, env={"ONDREL_DEQUANTIZE_ALL_F16": "1"})
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("fmt", ["q4_0", "q6_k", "f16"])
def test_dense_float16_weight_gives_a_float32_result(dense_f16_answers, fmt):
    # With the float16 switch a quantised weight becomes a dense float16
    # weight: the product takes float16 operands and rounds to float16, and
    # comes back as float32. Float weights keep the dense float32 path.
    dtype, y, wd = dense_f16_answers[fmt]
    assert dtype == "torch.float32"
    rng = np.random.default_rng(7)
    rng.standard_normal((6, 256))
    a = rng.standard_normal((3, 256)).astype(np.float32)
    w = np.asarray(wd, dtype=np.float32)
    if fmt == "f16":
        want = a.astype(np.float64) @ w.T.astype(np.float64)
        np.testing.assert_allclose(y, want, rtol=1e-5, atol=1e-5)
        return
    a16, w16 = a.astype(np.float16).astype(np.float64), w.astype(np.float16).astype(np.float64)
    want = (a16 @ w16.T).astype(np.float16).astype(np.float32)
    np.testing.assert_allclose(y, want, rtol=2e-3, atol=2e-3)
    assert np.all(np.asarray(y, dtype=np.float32) == np.asarray(y, dtype=np.float32).astype(np.float16))


GGUF_CHILD = HELPERS + r"""
path = sys.argv[1] if len(sys.argv) > 1 else os.environ["GGUF_PATH"]
from gguf import GGUFReader
reader = GGUFReader(path)
out = {}
for t in reader.tensors:
    fmt = {"Q4_0": "q4_0", "Q8_0": "q8_0", "Q4_K": "q4_k"}[t.tensor_type.name]
    shape = [int(s) for s in reversed(t.shape.tolist())]
    q = C._quantized_from_blob(bytes(np.asarray(t.data).tobytes()), shape, fmt)
    out[t.name] = vals(C._dequantize(q)).reshape(-1).view(np.uint32).tolist()
print(json.dumps(out))
"""


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_gguf_file_round_trip(ours):
    x = ours["x"]
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "w.gguf")
        writer = gguf.GGUFWriter(path, "test")
        q40 = quantize(x, T.Q4_0)
        q80 = quantize(x, T.Q8_0)
        q4k = ours["blobs"]["q4_k"].reshape(8, -1)
        writer.add_tensor("w.q4_0", q40, raw_shape=q40.shape, raw_dtype=T.Q4_0)
        writer.add_tensor("w.q8_0", q80, raw_shape=q80.shape, raw_dtype=T.Q8_0)
        writer.add_tensor("w.q4_k", q4k, raw_shape=q4k.shape, raw_dtype=T.Q4_K)
        writer.write_header_to_file()
        writer.write_kv_data_to_file()
        writer.write_tensors_to_file()
        writer.close()
        r = run_python(GGUF_CHILD, script_env={"GGUF_PATH": path})
        assert r.returncode == 0, r.stderr
        got = json.loads(r.stdout.strip().splitlines()[-1])
    for name, blocks, t in [("w.q4_0", q40, T.Q4_0), ("w.q8_0", q80, T.Q8_0), ("w.q4_k", q4k, T.Q4_K)]:
        want = dequantize(blocks, t).astype(np.float32).reshape(-1).view(np.uint32)
        assert got[name] == want.tolist(), name


ERRORS = {
    "unknown": ("C._quantize(T(np.zeros((2, 32))), 'Q4_0')", "NotImplementedError",
                'torch._C._quantize: unknown quantisation format "Q4_0". This build has: f32, f16, bf16, q4_0, q4_1, '
                "q5_0, q5_1, q8_0, q8_1, q2_k, q3_k, q4_k, q5_k, q6_k, q8_k"),
    "unknown-space": ("C._quantized_from_blob(b'', [0, 32], 'q4_0 ')", "NotImplementedError",
                      'torch._C._quantized_from_blob: unknown quantisation format "q4_0 ". This build has: f32, f16, '
                      "bf16, q4_0, q4_1, q5_0, q5_1, q8_0, q8_1, q2_k, q3_k, q4_k, q5_k, q6_k, q8_k"),
    "activation-side": ("C._quantize(T(np.zeros((2, 256))), 'q8_k')", "NotImplementedError",
                        "torch._C._quantize: q8_k is an activation-side block format -- ondrel quantises the *input* "
                        "to it inside vec_dot and no weight format names it as a VecDotType, so a weight stored this "
                        "way has no matmul. Use q8_0."),
    "scalar": ("C._quantize(torch.tensor(1.0), 'q4_0')", "NotImplementedError",
               "torch._C._quantize: a 0-d tensor cannot be quantised"),
    "last-dim": ("C._quantize(T(np.zeros((2, 33))), 'q4_0')", "NotImplementedError",
                 "torch._C._quantize: q4_0 stores 32 elements per block, so it must have their last dim divisible by "
                 "block size -- got 33, which is not a multiple of 32 (shape [2, 33])"),
    "blob-length": ("C._quantized_from_blob(bytes(70), [2, 64], 'q4_0')", "ValueError",
                    "torch._C._quantized_from_blob: q4_0 stores 32 elements in 18 bytes, so a [2, 64] tensor needs 72 "
                    "bytes; got 70"),
    "blob-not-divisible": ("C._quantized_from_blob(bytes(18), [33], 'q4_0')", "ValueError",
                           "torch._C._quantized_from_blob: q4_0 stores 32 elements in 18 bytes, so a [33] tensor "
                           "needs 18 bytes; got 18"),
    "blob-scalar": ("C._quantized_from_blob(bytes(4), [], 'f32')", "RuntimeError",
                    "torch._C._quantized_from_blob: ondrel: scalar tensor cannot be quantized []"),
    "blob-huge-shape": ("C._quantized_from_blob(b'', [2**40, 2**40], 'f32')", "ValueError", None),
    "blob-type": ("C._quantized_from_blob(bytearray(4), [1], 'f32')", "TypeError", None),
    "shape-str": ("C._quantized_from_blob(b'', '0', 'f32')", "TypeError", None),
    "dense": ("C._dequantize(T(np.zeros((2, 32))))", "NotImplementedError",
              "torch._C._dequantize: expected a block-quantised tensor (torch._C._quantize), got a dense one"),
    "linear-f16": ("C._quantized_linear(torch.tensor([[1.0] * 32], dtype=torch.float16), "
                   "C._quantize(T(np.zeros((4, 32))), 'q4_0'))", "NotImplementedError",
                   "torch._C._quantized_linear: the activation must be float32, got torch.float16. ondrel's QMatMul "
                   "takes f32 or f16 only, and widening here would spend time the caller cannot see. "
                   "docs/numerics/DTYPE.md §6.2."),
    "linear-shape": ("C._quantized_linear(T(np.zeros((2, 48))), C._quantize(T(np.zeros((16, 64))), 'q4_0'))",
                     "RuntimeError",
                     "torch._C._quantized_linear: mat1 and mat2 shapes cannot be multiplied ([2, 48] and 64x16)"),
    "linear-1d": ("C._quantized_linear(T(np.zeros(64)), C._quantize(T(np.zeros((16, 64))), 'q4_0'))",
                  "RuntimeError", None),
    "bias-shape": ("C._quantized_linear(T(np.zeros((2, 64))), C._quantize(T(np.zeros((16, 64))), 'q4_0'), "
                   "T(np.zeros((1, 16))))", "RuntimeError",
                   "torch._C._quantized_linear: bias shape [1, 16] does not match out_features 16"),
    "bias-dtype": ("C._quantized_linear(T(np.zeros((2, 64))), C._quantize(T(np.zeros((16, 64))), 'q4_0'), "
                   "torch.tensor([0.0] * 16, dtype=torch.float64))", "NotImplementedError",
                   "torch._C._quantized_linear: the bias must be float32, got torch.float64"),
    "weight-3d": ("C._quantized_linear(T(np.zeros((2, 32))), C._quantize(T(np.zeros((2, 2, 32))), 'q4_0'))",
                  "RuntimeError", None),
}

VALUES_CHILD = HELPERS + r"""
cases = json.loads(os.environ["QUANT_CASES"])
out = {k: catch(lambda c=c: eval(c)) for k, c in cases.items()}
q = C._quantize(T(np.zeros((0, 32))), "q4_0")
out["empty"] = [list(q.shape), C._quantized_blob(q) == b"", list(C._dequantize(q).shape)]
e = C._quantized_from_blob(b"", [0, 32], "q4_0")
out["empty-blob"] = [list(e.shape), C._quantized_nbytes(e)]
w = C._quantize(T(np.ones((4, 64))), "q4_0")
out["small"] = [list(w.shape), C._quantized_nbytes(w), len(C._quantized_blob(w))]
out["kw"] = C._quantized_format(tensor=C._quantize(tensor=T(np.ones((1, 32))), format="q8_0"))
ints = torch.tensor([[1, 2] * 16], dtype=torch.int32)
out["ints"] = vals(C._dequantize(C._quantize(ints, "f32"))).tolist()
z = C._quantized_linear(T(np.ones((2, 64))), C._quantize(T(np.zeros((0, 64))), "q4_0"))
out["zero-rows"] = list(z.shape)
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def refusals():
    r = run_python(VALUES_CHILD, script_env={"QUANT_CASES": json.dumps({k: v[0] for k, v in ERRORS.items()})})
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("case", [pytest.param(k, id=k) for k in ERRORS])
def test_refusals(refusals, case):
    _, typ, msg = ERRORS[case]
    got = refusals[case]
    assert got is not None, "no exception"
    assert got[0] == typ, got
    if msg is not None:
        assert got[1] == msg


def test_small_and_empty_tensors(refusals):
    assert refusals["empty"] == [[0, 32], True, [0, 32]]
    assert refusals["empty-blob"] == [[0, 32], 0]
    assert refusals["small"] == [[4, 64], 144, 144]
    assert refusals["kw"] == "q8_0"
    assert refusals["ints"] == [[1.0, 2.0] * 16]
    assert refusals["zero-rows"] == [2, 0]
