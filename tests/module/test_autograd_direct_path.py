"""The derivative rules that form their gradients in one kernel for plain CPU
float tensors keep the step-by-step door composition for everything else:
under a dispatch mode (which sees every step) and for the shapes and
dtypes the kernels leave out, the gradients still match upstream's."""

from autograd_cases import upstream_case_table

MODE = ("from torch.utils._python_dispatch import TorchDispatchMode\n"
        "class Through(TorchDispatchMode):\n"
        "    def __torch_dispatch__(self, func, types, args=(), kwargs=None):\n"
        "        return func(*args, **(kwargs or {}))\n")

# each body once as it is and once inside the pass-through mode
BODIES = [
    ("sdpa_causal", "result = check(lambda q, k, v: F.scaled_dot_product_attention(q, k, v, is_causal=True), "
                    "V(1, 2, 5, 3), V(1, 2, 4, 3, seed=1), V(1, 2, 4, 3, seed=2))"),
    ("sdpa_float64", "result = check(lambda q, k, v: F.scaled_dot_product_attention(q, k, v), "
                     "V(2, 1, 3, 4, dtype=torch.float64), V(2, 1, 6, 4, seed=1, dtype=torch.float64), "
                     "V(2, 1, 6, 4, seed=2, dtype=torch.float64))"),
    ("cross_entropy_weight_ignore", "result = check(lambda x: F.cross_entropy(x, torch.tensor([1, 2, 0, 2]), "
                                    "weight=torch.tensor([0.5, 2., 1.]), ignore_index=0), V(4, 3))"),
    ("nll_sum", "result = check(lambda x: F.nll_loss(x, torch.tensor([1, 2, 0]), reduction='sum'), V(3, 4))"),
    ("log_softmax_last", "result = check(lambda a: torch.log_softmax(a, -1), V(2, 3, 5))"),
    ("log_softmax_middle", "result = check(lambda a: torch.log_softmax(a, 1), V(2, 3, 5))"),
    ("layer_norm_affine", "result = check(lambda x, w, b: F.layer_norm(x, [5], w, b), V(2, 3, 5), "
                          "V(5, seed=1), V(5, seed=2))"),
    ("layer_norm_parameters", "P = torch.nn.Parameter\n"
                              "result = check(lambda x, w, b: F.layer_norm(x, [6], w, b), V(3, 4, 6), "
                              "P(V(6, seed=1)), P(V(6, seed=2)))"),
    ("layer_norm_parameter_subclass", "class P(torch.nn.Parameter):\n    pass\n"
                                      "result = check(lambda x, w, b: F.layer_norm(x, [6], w, b), V(3, 4, 6), "
                                      "P(V(6, seed=1)), P(V(6, seed=2)))"),
    ("layer_norm_weight_only", "result = check(lambda x, w: F.layer_norm(x, [5], w), V(4, 5), V(5, seed=1))"),
    ("layer_norm_plain_2d", "result = check(lambda x: F.layer_norm(x, [3, 4], eps=1e-3), "
                            "V(2, 3, 4, dtype=torch.float64))"),
    ("layer_norm_transposed_input", "result = check(lambda x, w, b: F.layer_norm(x.t(), [3], w, b), V(3, 4), "
                                    "V(3, seed=1), V(3, seed=2))"),
    ("embedding_repeats_padding", "result = check(lambda w: F.embedding(torch.tensor([[1, 1, 4], [0, 1, 4]]), w, "
                                  "padding_idx=4), V(5, 3))"),
    ("tanh_strided", "result = check(lambda a: torch.tanh(a.t()), V(3, 4))"),
    ("tanh_float64", "result = check(lambda a: torch.tanh(a) * 2, V(2, 5, dtype=torch.float64))"),
    ("pow_cube", "result = check(lambda a: torch.pow(a, 3), V(3, 4))"),
    ("pow_square_float64", "result = check(lambda a: a ** 2, V(3, 4, dtype=torch.float64))"),
    ("pow_one", "result = check(lambda a: torch.pow(a, 1), V(5))"),
    ("gelu_tanh_composed", "result = check(lambda x: 0.5 * x * (1.0 + torch.tanh(0.7978845608028654 * "
                           "(x + 0.044715 * torch.pow(x, 3)))), V(4, 6))"),
    ("batch_norm_affine", "result = check(lambda x, w, b: F.batch_norm(x, None, None, w, b, True), V(4, 3, 5, 2), "
                          "V(3, seed=1), V(3, seed=2))"),
    ("batch_norm_one_channel", "result = check(lambda x, w, b: F.batch_norm(x, None, None, w, b, True), "
                               "V(5, 1, 3, 2), V(1, seed=1), V(1, seed=2))"),
    ("batch_norm_one_value_per_channel", "result = check(lambda x, w, b: torch.batch_norm(x, w, b, None, None, True, "
                                         "0.1, 1e-5, False), V(1, 3, 1, 1), V(3, seed=1), V(3, seed=2))[1:]"),
    ("batch_norm_transposed_input", "result = check(lambda x, w, b: F.batch_norm(x.transpose(1, 2), None, None, w, b, "
                                    "True), V(3, 5, 4), V(4, seed=1), V(4, seed=2))"),
    ("batch_norm_channels_last", "result = check(lambda x, w, b: F.batch_norm(x.contiguous("
                                 "memory_format=torch.channels_last), None, None, w, b, True), V(2, 3, 4, 5), "
                                 "V(3, seed=1), V(3, seed=2))"),
    ("batch_norm_float64", "result = check(lambda x, w, b: F.batch_norm(x, None, None, w, b, True, eps=1e-3), "
                           "V(4, 3, 6, dtype=torch.float64), V(3, seed=1, dtype=torch.float64), "
                           "V(3, seed=2, dtype=torch.float64))"),
    ("batch_norm_eval", "result = check(lambda x, w, b: F.batch_norm(x, V(3, seed=3), V(3, seed=4, lo=0.5), w, b, "
                        "False), V(4, 3, 5), V(3, seed=1), V(3, seed=2))"),
    ("batch_norm_no_affine", "result = check(lambda x: F.batch_norm(x, None, None, training=True), V(4, 3, 5))"),
    ("batch_norm_frozen_weight", "w = V(3, seed=1)\n"
                                 "result = check(lambda x, b: F.batch_norm(x, None, None, w, b, True), V(6, 3), "
                                 "V(3, seed=2))"),
    ("gelu_exact", "result = check(lambda x: F.gelu(x), V(3, 7, lo=-6.0, hi=6.0))"),
    ("gelu_float64_strided", "result = check(lambda x: F.gelu(x.t()), V(5, 4, dtype=torch.float64))"),
    ("embedding_int32_indices", "result = check(lambda w: F.embedding(torch.tensor([[1, 1], [3, 0]], "
                                "dtype=torch.int32), w), V(5, 2))"),
]
PRELUDE = "import torch.nn.functional as F\n" + MODE
CASES = [(name, PRELUDE + body) for name, body in BODIES] + \
        [(name + "_in_mode", PRELUDE + "with Through():\n    " + body) for name, body in BODIES]


answers, test_against_upstream = upstream_case_table(CASES)


# The one-kernel gradients against the step-by-step composition the mode
# takes, bit for bit: both run on our side, over values that reach every
# branch of the kernels (signed zeros, subnormals, the infinities, NaN, the
# erf's switch at |x| = sqrt(2) and its clamp, exp's underflow) and over
# lengths that leave a partial vector or block, contiguous or not; the
# bfloat16 and float16 log-softmax gradient against its float32 composition.
BITS = r"""
import torch, struct
import torch.nn.functional as F
from torch.utils._python_dispatch import TorchDispatchMode
class Through(TorchDispatchMode):
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        return func(*args, **(kwargs or {}))
special = [0.0, -0.0, 1e-30, -1e-30, 1e-40, -1e-40, float("inf"), -float("inf"), float("nan"), 1.4142135, -1.4142135,
           1.41421366, 5.656854, -5.656854, 8.48, -8.49, 13.5, -13.5, 40.0, -40.0, 1e30, -1e30]
def bits(t):
    kind = "d" if t.dtype == torch.float64 else "f"
    return [struct.pack("<" + kind, v).hex() for v in t.flatten().tolist()]
bad = []
for dtype in (torch.float32, torch.float64):
    g0 = torch.Generator().manual_seed(5)
    for n in (1, 7, 16, 17, 255, 256, 257, 1000, 70000):
        x = torch.randn(n, generator=g0, dtype=dtype) * 4
        x[:min(n, len(special))] = torch.tensor(special[:n], dtype=dtype)
        g = torch.randn(n, generator=g0, dtype=dtype)
        for name, f in (("gelu", lambda a: F.gelu(a)), ("gelu_view", lambda a: F.gelu(a.view(-1, 1).t()).flatten())):
            a = x.clone().requires_grad_(True)
            direct = torch.autograd.grad(f(a), (a,), g)[0]
            with Through():
                b = x.clone().requires_grad_(True)
                composed = torch.autograd.grad(f(b), (b,), g)[0]
            if bits(direct) != bits(composed):
                bad.append((name, str(dtype), n))
# bfloat16: every value of x, under three gradients
x = torch.arange(-32768, 32768, dtype=torch.int32).to(torch.int16).view(torch.bfloat16)
for seed in range(3):
    g = torch.randn(x.shape, generator=torch.Generator().manual_seed(seed)).to(torch.bfloat16)
    a = x.clone().requires_grad_(True)
    direct = torch.autograd.grad(F.gelu(a), (a,), g)[0]
    with Through():
        b = x.clone().requires_grad_(True)
        composed = torch.autograd.grad(F.gelu(b), (b,), g)[0]
    if not torch.equal(direct.view(torch.int16), composed.view(torch.int16)):
        bad.append(("gelu", "bfloat16", seed))
# log-softmax of bfloat16 and float16 rows, the special values in the first row
for dtype in (torch.bfloat16, torch.float16):
    g0 = torch.Generator().manual_seed(6)
    for n in (1, 7, 17, 256, 257, 1000, 70000):
        x = torch.randn(3, n, generator=g0) * 4
        x[0, :min(n, len(special))] = torch.tensor(special[:n])
        x = x.to(dtype)
        g = torch.randn(3, n, generator=g0).to(dtype)
        a = x.clone().requires_grad_(True)
        direct = torch.autograd.grad(torch.log_softmax(a, -1), (a,), g)[0]
        with Through():
            b = x.clone().requires_grad_(True)
            composed = torch.autograd.grad(torch.log_softmax(b, -1), (b,), g)[0]
        if direct.dtype != dtype or not torch.equal(direct.view(torch.int16), composed.view(torch.int16)):
            bad.append(("log_softmax", str(dtype), n))
        # the softmax forward, row by row in one pass, against the float32 kernel's rows narrowed
        one, wide = torch.softmax(x, -1), torch.softmax(x.float(), -1).to(dtype)
        if one.dtype != dtype or not torch.equal(one.view(torch.int16), wide.view(torch.int16)):
            bad.append(("softmax_forward", str(dtype), n))
print(bad)
"""


def test_one_kernel_gradients_keep_the_composed_bits():
    from conftest import run_python
    r = run_python(BITS, timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.strip().splitlines()[-1] == "[]"
