"""Large-tensor results do not depend on the number of worker threads: the
same operations run in fresh processes under several ONDREL_NUM_THREADS
values and under torch.set_num_threads give identical bits."""
import os

import pytest

from conftest import LOAD_C, run_oracle, run_python

SCRIPT = r'''
import sys
import torch
if len(sys.argv) > 1:
    torch.set_num_threads(int(sys.argv[1]))
g = torch.Generator().manual_seed(7)
a = torch.randn(1031, 977, generator=g)
b = torch.randn(1031, 977, generator=g)
i = torch.randint(-1000, 1000, (700003,), generator=g)
m1 = torch.randn(300, 257, generator=g)
m2 = torch.randn(257, 311, generator=g)
bm1 = torch.randn(6, 130, 70, generator=g)
bm2 = torch.randn(6, 70, 90, generator=g)
x = torch.randn(4, 16, 40, 40, generator=g)
w = torch.randn(32, 16, 3, 3, generator=g)
c3 = torch.randn(64, 96, 80, generator=g)
bm3 = torch.randn(2, 300, 257, generator=g)
bm4 = torch.randn(2, 257, 311, generator=g)
big = torch.randn(3_000_001, generator=g) * torch.rand(3_000_001, generator=g).mul(8).exp()
rows = torch.randn(8, 250_000, generator=g)
bn = torch.randn(16, 8, 64, 64, generator=g)
q4, k4, v4 = (torch.randn(2, 3, 301, 40, generator=g), torch.randn(2, 3, 283, 40, generator=g),
              torch.randn(2, 3, 283, 40, generator=g))
mk4 = torch.randn(301, 283, generator=g)
heads = torch.randn(4, 130, 3, 4, 16, generator=g).permute(2, 0, 3, 1, 4).unbind(0)
w_lin, b_lin = torch.randn(1000, 257, generator=g), torch.randn(1000, generator=g)
w_wide, x_row = torch.randn(20011, 300, generator=g), torch.randn(1, 300, generator=g)
put_rows = torch.randint(0, 20011, (3000,), generator=g)
# One-row products whose outputs run along the matrix's rows (split into
# strips of columns) and a row of a longer sequence against a transposed
# weight (a batch of one, read in place).
g2 = torch.Generator().manual_seed(11)
w_tall, x_tall = torch.randn(3001, 1001, generator=g2), torch.randn(1, 3001, generator=g2)
seq_rows = torch.randn(1, 8, 300, generator=g2)
sdpa = torch.nn.functional.scaled_dot_product_attention
filled = a.clone()
# Below the plain maps' parallel threshold, above that of the costly ones; the
# odd length leaves a partial last chunk and a partial last vector.
small = a.reshape(-1)[:127_001]
filled[:, 1:900].fill_(1.25)


def grads_of(loss_of, *leaves):
    leaves = [t.clone().requires_grad_() for t in leaves]
    loss_of(*leaves).backward()
    return [t.grad for t in leaves]


sdpa_grads = grads_of(lambda q, k, v: (sdpa(q, k, v, is_causal=True) * v4[:, :, :1]).sum(), q4, k4, v4)
(tanh_grad,) = grads_of(lambda x: (x.tanh() * b).sum(), a)
(pow3_grad,) = grads_of(lambda x: (torch.pow(x, 3) * b).sum(), a)
(lsm_grad,) = grads_of(lambda x: (torch.log_softmax(x, -1) * b[:320]).sum(), a[:320])
emb_table = torch.nn.Parameter(w_wide[:5000].clone())
torch.nn.functional.embedding((put_rows % 5000).reshape(30, 100), emb_table).mul(w_wide[5000:8000].reshape(30, 100, 300)).sum().backward()
ln_params = [a.clone().requires_grad_(), torch.nn.Parameter(b[1].clone()), torch.nn.Parameter(b[2].clone())]
(torch.nn.functional.layer_norm(ln_params[0], [977], ln_params[1], ln_params[2]) * b[0]).sum().backward()
ln_param_grads = [t.grad for t in ln_params]
torch.manual_seed(5)
dropped = torch.nn.functional.dropout(a, 0.1, training=True)
native_dropped, native_mask = torch.native_dropout(a, 0.2, True)
ln_grads = grads_of(lambda x, w, b: (torch.nn.functional.layer_norm(x, [977], w, b) * b[0]).sum(), a, b[1], b[2])
(ce_grad,) = grads_of(lambda x: torch.nn.functional.cross_entropy(x, torch.arange(1031) % 977), a)
results = {
    "add": a + b, "mul_scalar": a * 3.5, "exp": a.exp(), "tanh": a.tanh(),
    "sub_bcast_row": a - b[0], "int_add": i + i, "int_mul": i * 3,
    "to_f16": a.to(torch.float16), "to_f64": a.to(torch.float64), "int_to_f32": i.to(torch.float32),
    "t_contiguous": a.t().contiguous(), "clone": a.clone(),
    "where": torch.where(a > 0, a, b), "fill": torch.full((1031, 977), 2.5),
    "mm": m1 @ m2, "mm_t": m1.t().contiguous().t() @ m2, "mm_big": a[:600] @ b.t()[:, :700],
    "bmm": torch.bmm(bm1, bm2), "conv2d": torch.ops.aten.convolution.default(x, w, None, [1, 1], [1, 1], [1, 1], False, [0, 0], 1),
    "sum": a.sum(), "sum_dim": a.sum(0), "mean_dim": a.mean(1), "sum_mid": c3.reshape(64, 48, 160).sum(1), "sum_last": a.sum(1),
    "sum_f64_dim": a.double().sum(0), "sum_t_dim": a.t().sum(1),
    "where_scalar": torch.where(a > 0, a, 0.5), "where_bcast": torch.where(a > 0, a, b[0]),
    "where_strided": torch.where(a.t() > 0, a.t(), b.t()), "zeros": torch.zeros(1031, 977),
    "fill_view": filled, "expand_copy": b[0].expand(1031, 977).contiguous(),
    "slice_step_copy": a[:, ::2].contiguous(), "slice_cols_copy": a[:, 3:900].contiguous(),
    "permute_copy": c3.permute(2, 0, 1).contiguous(),
    "mm_wide": a[:40] @ b.t(), "mm_f64": m1.double() @ m2.double(), "bmm_rows": torch.bmm(bm3, bm4),
    "rows_to_f64": a[:, :900].to(torch.float64), "gt": (a > b).to(torch.int64), "le_scalar": (a <= 0.25).to(torch.int64),
    "conv2d_1x1": torch.ops.aten.convolution.default(x, w[:, :, :1, :1].contiguous(), None, [1, 1], [0, 0], [1, 1], False, [0, 0], 1),
    "gt_f16": (a.half() > b.half()).to(torch.int64), "le_bf16": (a.bfloat16() <= b.bfloat16()).to(torch.int64),
    "ne_f16_scalar": (a.half() != 0.25).to(torch.int64), "lt_f64": (a.double() < b.double()).to(torch.int64),
    "t_contiguous_f16": a.half().t().contiguous(), "transpose_batched": c3.transpose(1, 2).contiguous(),
    "t_contiguous_rows": a[:, 5:800].t().contiguous(),
    "cat_transposed": torch.cat([c3.transpose(1, 2), c3[:, :50].transpose(1, 2) * 2], 2),
    "to_bf16": a.to(torch.bfloat16).float(), "f16_to_f32": (a * 70000).half().float(),
    "sum_big": big.sum(), "sum_big_f64": big.double().sum(), "sum_big_strided": big[1::3].sum(),
    "neg_t": -a.t(), "mean_big": big.mean(), "sum_rows": rows.sum(1), "sum_lead": rows.sum(0),
    "half_sum_big": big.half().sum().float(), "norm_big": big.norm(), "norm1_rows": torch.linalg.vector_norm(rows, 1, 1),
    "norm_inf_big": big.norm(float("inf")), "norm1_lead": rows.norm(1, 0), "var_big": big.var(), "std_rows": rows.std(1),
    "var_lead": rows.var(0), "logsumexp_rows": rows.logsumexp(1), "logsumexp_big": big.logsumexp(0),
    "softmax_rows": torch.softmax(rows, -1), "log_softmax_rows": torch.log_softmax(rows, -1),
    "softmax_lead": torch.softmax(rows, 0), "cumsum_big": big.cumsum(0),
    "layer_norm": torch.nn.functional.layer_norm(rows, [250_000]),
    "rms_norm": torch.nn.functional.rms_norm(rows, [250_000]),
    "group_norm": torch.nn.functional.group_norm(bn, 2),
    "batch_norm": torch.nn.functional.batch_norm(bn, None, None, training=True),
    "nll": torch.nn.functional.nll_loss(torch.log_softmax(rows.t()[:, :5], 1), torch.arange(250_000) % 5),
    "sdpa": sdpa(q4, k4, v4), "sdpa_causal": sdpa(q4, k4, v4, is_causal=True),
    "sdpa_mask": sdpa(q4, k4, v4, attn_mask=mk4), "sdpa_heads": sdpa(*heads, is_causal=True),
    "linear": torch.nn.functional.linear(m1, w_lin, b_lin), "sigmoid": a.sigmoid(),
    "gelu_tanh": torch.nn.functional.gelu(a, approximate="tanh"), "softplus": torch.nn.functional.softplus(a),
    "pow3": a ** 3, "pow_general": a.abs() ** 1.7, "pow_f64": a.double() ** 2.5, "log": a.abs().log(),
    "topk": torch.topk(a, 50).values, "topk_idx": torch.topk(a, 50, dim=0).indices,
    "randn_fill": torch.randn(700003, generator=g), "rand_fill": torch.rand(700003, generator=g),
    "randn_f64_fill": torch.randn(300007, generator=g, dtype=torch.float64),
    "sdpa_grad_q": sdpa_grads[0], "sdpa_grad_k": sdpa_grads[1], "sdpa_grad_v": sdpa_grads[2],
    "tanh_grad": tanh_grad, "pow3_grad": pow3_grad, "log_softmax_grad": lsm_grad, "cross_entropy_grad": ce_grad,
    "tanh_small": small.tanh(), "tanh_small_f64": small.double().tanh(), "exp_small": small.exp(),
    "erf_small": small.erf(), "sin_small": small.sin(), "gelu_small": torch.nn.functional.gelu(small),
    "gelu_tanh_small": torch.nn.functional.gelu(small, approximate="tanh"), "sigmoid_small": small.sigmoid(),
    "silu_small": torch.nn.functional.silu(small), "softplus_small": torch.nn.functional.softplus(small),
    "pow_tensor": a.abs() ** b, "pow_scalar_base": torch.pow(1.5, a), "pow_general_t": a.abs().t() ** 1.7,
    "conv2d_depthwise": torch.ops.aten.convolution.default(x, w[:16, :1].contiguous(), None, [1, 1], [1, 1], [1, 1], False, [0, 0], 16),
    "conv1d": torch.ops.aten.convolution.default(c3[:8], c3[8:24, :, :3].contiguous(), None, [1], [1], [1], False, [0], 1),
    "linear_row": torch.nn.functional.linear(x_row, w_wide, b_lin[:1].expand(20011).contiguous()),
    "row_times_matrix": x_row[:, :257] @ w_wide[:257], "matrix_times_col": w_wide @ x_row[0],
    "row_times_tall_matrix": x_tall @ w_tall, "addmm_row_tall": torch.addmm(w_tall[0], x_tall, w_tall),
    "last_row_times_weight_t": torch.nn.functional.linear(seq_rows[:, -1:, :], w_wide),
    "lerp_": a.clone().lerp_(b, 0.3), "lerp_tensor_": a.clone().lerp_(b, (b - a).abs().remainder(1.0)),
    "addcmul_": a.clone().addcmul_(b, a, value=0.01), "addcdiv_": a.clone().addcdiv_(b, a.abs() + 0.5, value=-0.1),
    "add_alpha_": a.clone().add_(b, alpha=-0.3), "mul_scalar_": a.clone().mul_(0.999),
    "index_put_acc": torch.zeros(20011, 300).index_put_((put_rows,), w_wide[:3000], accumulate=True),
    "gather_rows": torch.gather(a, 0, torch.randint(0, 1031, (900, 977), generator=g)),
    "cumsum_rows": rows.cumsum(1), "cumsum_lead": rows.cumsum(0), "cumprod_rows": (rows * 0.01 + 1).cumprod(1),
    "embedding_param_grad": emb_table.grad,
    "layer_norm_grad_x": ln_grads[0], "layer_norm_grad_w": ln_grads[1], "layer_norm_grad_b": ln_grads[2],
    "layer_norm_param_grad_x": ln_param_grads[0], "layer_norm_param_grad_w": ln_param_grads[1],
    "layer_norm_param_grad_b": ln_param_grads[2],
    "bernoulli_": torch.empty(700003).bernoulli_(0.9, generator=g),
    "bernoulli_f64_": torch.empty(300007, dtype=torch.float64).bernoulli_(0.3, generator=g),
    "uniform_f64_": torch.empty(300007, dtype=torch.float64).uniform_(-2.0, 3.0, generator=g),
    "dropout": dropped, "native_dropout": native_dropped, "native_dropout_mask": native_mask.to(torch.int64),
    "arange_f32": torch.arange(-3.25, 70001.0, 0.1), "arange_f64": torch.arange(0.5, 30011.0, 0.0625, dtype=torch.float64),
    "arange_f16": torch.arange(-1.5, 700.0, 0.001, dtype=torch.float16),
    "arange_bf16": torch.arange(0.25, 300.0, 0.0007, dtype=torch.bfloat16).float(),
}
BITS = {torch.float32: torch.int32, torch.float64: torch.int64, torch.int64: torch.int64}
for k, v in results.items():
    if v.dtype == torch.float16:
        v = v.float()  # exact
    # Exact integer fingerprints of the bit patterns (wrapping int64 sums do
    # not depend on their order).
    bits = v.contiguous().reshape(-1).view(BITS[v.dtype]).to(torch.int64)
    pos = torch.arange(1, bits.numel() + 1, dtype=torch.int64)
    print(k, v.dtype, tuple(v.shape), bits.sum().item(), (bits * pos).sum().item(), ((bits ^ (pos * 40503)) * pos).sum().item())
'''


def digests(env=None, args=()):
    code = "import sys; sys.argv += %r\n" % (list(args),) + SCRIPT
    r = run_python(code, env=env)
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


@pytest.fixture(scope="module")
def serial():
    return digests({"ONDREL_NUM_THREADS": "1"})


@pytest.mark.parametrize("threads", sorted({"2", "3", "8", str(os.cpu_count() or 4)}, key=int))
def test_env_thread_count_gives_identical_bits(serial, threads):
    assert digests({"ONDREL_NUM_THREADS": threads}) == serial


@pytest.mark.parametrize("threads", ["1", "2"])
def test_set_num_threads_gives_identical_bits(serial, threads):
    assert digests(args=[threads]) == serial


@pytest.mark.parametrize("threads", [1, 3])
def test_get_num_threads_follows_set(threads):
    r = run_python("import torch; torch.set_num_threads(%d); print(torch.get_num_threads())" % threads)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(threads)


def test_get_num_threads_follows_env():
    r = run_python("import torch; print(torch.get_num_threads())", env={"ONDREL_NUM_THREADS": "3"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "3"


OMP_ENV = r"""
import os
os.environ.pop("ONDREL_NUM_THREADS", None)
os.environ["OMP_NUM_THREADS"] = %r
import torch
print(torch.get_num_threads())
"""


def _extension_alone(script):
    """`script` with its `import torch` replaced by loading the extension alone: the count is the extension's
    own (torch.get_num_threads is torch._C's), read in a fresh interpreter a fifth as costly as torch's."""
    head, tail = script.split("import torch\n")
    return head + LOAD_C + tail.replace("torch.get_num_threads()", "C.get_num_threads()")


# A launcher's OMP_NUM_THREADS sets the default count as upstream reads it:
# a count, the first of a list, blanks around it; never above the processors;
# anything else leaves the processor count.
@pytest.mark.parametrize("value", ["1", "3", " 2", "2 ", "+2", "2,4", "07", "0", "-1", "abc", "3x", ",4", "100000"])
def test_default_threads_follow_omp_num_threads(value):
    r = run_python(_extension_alone(OMP_ENV % value))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == run_oracle(OMP_ENV % value).strip()


def test_ondrel_num_threads_wins_over_omp_num_threads():
    r = run_python("import torch; print(torch.get_num_threads())",
                   env={"ONDREL_NUM_THREADS": "3", "OMP_NUM_THREADS": "2"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "3"


AFFINITY = r"""
import os
cpus = sorted(os.sched_getaffinity(0))
os.sched_setaffinity(0, set(cpus[:%d]))
import torch
print(torch.get_num_threads())
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no affinity masks here")
@pytest.mark.parametrize("cpus", [1, 2], ids=["one_cpu", "two_cpus"])
def test_default_threads_follow_the_affinity_mask(cpus):
    if len(os.sched_getaffinity(0)) < cpus:
        pytest.skip("fewer processors than the case needs")
    r = run_python(_extension_alone(AFFINITY % cpus))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == run_oracle(AFFINITY % cpus).strip() == str(cpus)


# Two Python threads at once: the module lets go of the interpreter lock
# during large products and convolutions, so the threads' engine work
# overlaps. Each thread's training gives the bits it gives alone.
TWO_THREADS = r'''
import threading
import torch

torch.manual_seed(0)

def make(seed):
    g = torch.Generator().manual_seed(seed)
    net = torch.nn.Sequential(torch.nn.Conv2d(3, 16, 3, padding=1), torch.nn.ReLU(), torch.nn.Flatten(),
                              torch.nn.Linear(16 * 12 * 12, 256), torch.nn.Tanh(), torch.nn.Linear(256, 10))
    with torch.no_grad():
        for p in net.parameters():
            p.copy_(torch.randn(p.shape, generator=g) * 0.05)
    return net, torch.randn(32, 3, 12, 12, generator=g), torch.randint(0, 10, (32,), generator=g)

def train(net, x, y, out, key):
    opt = torch.optim.SGD(net.parameters(), lr=0.05, momentum=0.9)
    for _ in range(8):
        opt.zero_grad()
        loss = torch.nn.functional.cross_entropy(net(x), y)
        loss.backward()
        opt.step()
    out[key] = [p.detach().clone() for p in net.parameters()] + [loss.detach()]

serial, threaded = {}, {}
for k in (1, 2):
    train(*make(k), serial, k)
runs = [threading.Thread(target=train, args=(*make(k), threaded, k)) for k in (1, 2)]
for t in runs: t.start()
for t in runs: t.join()
for k in (1, 2):
    assert all(torch.equal(a, b) for a, b in zip(serial[k], threaded[k])), k
print("ok")
'''

# Two Python threads each running the kernels that let go of the interpreter
# lock when large (unary maps, activations, reductions, copies, casts, the
# direct arithmetic and the optimiser's in-place updates, joins, a checkpoint read
# out of a mapped file) on inputs of their own and on one shared read-only
# tensor: each thread's results are the bits it gets alone.
KERNELS_TWO_THREADS = r'''
import os, tempfile, threading
import torch
import torch.nn.functional as F

shared = torch.randn(300, 400, generator=torch.Generator().manual_seed(9))
path = os.path.join(tempfile.mkdtemp(), "w.pt")
torch.save({"w": shared * 3}, path)

def work(seed):
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(300, 400, generator=g)
    y = torch.randn(300, 400, generator=g).abs() + 0.5
    out = [x.exp(), x.tanh(), y.sqrt(), y.log(), x.erf(), x.sin(), F.gelu(x), F.gelu(x, approximate="tanh"),
           F.silu(x), torch.sigmoid(x), F.softplus(x), F.relu(x), x.sum(), x.mean(1), x.sum(0, keepdim=True),
           x.clone(), x.t().contiguous(), x.to(torch.float64), x.to(torch.float16), x.half().float(),
           x + y, x * 2.5, -x, shared.exp(), shared.sum(1), shared.t().contiguous(), shared + x,
           torch.cat([x, shared, y], 1), torch.stack([y, shared.t().t()]), torch.cat([x.t(), y.t()])]
    z = torch.empty(400, 300)
    z.copy_(x.t())
    out.append(z)
    p = x.clone()
    p.mul_(0.9); p.add_(y); p.add_(y, alpha=-0.5); p.lerp_(y, 0.1); p.addcmul_(x, y, value=0.2)
    p.addcdiv_(x, y, value=-0.3); p.abs_().sqrt_(); p.exp_(); p.fill_(0.25)
    out.append(p)
    out.append(torch.load(path, mmap=True)["w"])
    return out

def run(seed, into):
    into[seed] = work(seed)

serial, threaded = {}, {}
for k in (1, 2):
    run(k, serial)
runs = [threading.Thread(target=run, args=(k, threaded)) for k in (1, 2)]
for t in runs: t.start()
for t in runs: t.join()
for k in (1, 2):
    for i, (a, b) in enumerate(zip(serial[k], threaded[k])):
        assert a.dtype == b.dtype and torch.equal(a, b), (k, i)
print("ok")
'''

# Two Python threads each training a small decoder (embedding, layer norm,
# an RMS norm outside the graph, causal attention, softmax, cross-entropy) over one shared read-only
# table: the row kernels and their gradients let go of the interpreter lock
# when large, and each thread's training gives the bits it gives alone.
DECODERS_TWO_THREADS = r'''
import threading
import torch
import torch.nn.functional as F

shared = torch.randn(1000, 128, generator=torch.Generator().manual_seed(3)) * 0.1

class Decoder(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.emb = torch.nn.Embedding(1000, 128)
        self.ln = torch.nn.LayerNorm(128)
        self.qkv = torch.nn.Linear(128, 384)
        self.out = torch.nn.Linear(128, 1000)

    def forward(self, ids):
        x = self.emb(ids) + shared[ids]
        q, k, v = (z.view(8, 32, 4, 32).transpose(1, 2) for z in self.qkv(self.ln(x)).split(128, dim=2))
        x = x + F.scaled_dot_product_attention(q, k, v, is_causal=True).transpose(1, 2).reshape(8, 32, 128)
        x = F.gelu(x) + F.rms_norm(x.detach(), [128])
        return F.log_softmax(self.out(x), -1) + x.softmax(-1).sum(-1, keepdim=True)

def make(seed):
    torch.manual_seed(seed)
    g = torch.Generator().manual_seed(seed)
    return Decoder(), torch.randint(0, 1000, (8, 32), generator=g), torch.randint(0, 1000, (8 * 32,), generator=g)

def train(seed, net, ids, target, out):
    opt = torch.optim.AdamW(net.parameters(), lr=1e-3)
    for _ in range(4):
        opt.zero_grad()
        loss = F.nll_loss(net(ids).reshape(-1, 1000), target)
        loss.backward()
        opt.step()
    out[seed] = [p.detach().clone() for p in net.parameters()] + [loss.detach()]

serial, threaded = {}, {}
for k in (1, 2):
    train(k, *make(k), serial)
runs = [threading.Thread(target=train, args=(k, *make(k), threaded)) for k in (1, 2)]
for t in runs: t.start()
for t in runs: t.join()
for k in (1, 2):
    assert all(torch.equal(a, b) for a, b in zip(serial[k], threaded[k])), k
print("ok")
'''

# One thread adds to a shared tensor in place while another multiplies it
# by ones: every product row sums one whole state of the tensor.
WRITE_WHILE_READ = r'''
import threading
import torch

shared = torch.zeros(256, 256)
ones = torch.ones(256, 256)
seen = []
def write():
    for _ in range(60):
        shared.add_(1.0)
def read():
    for _ in range(60):
        p = shared @ ones
        assert torch.equal(p, p.flatten()[0].expand_as(p)), "a product saw a half-made write"
        seen.append(p[0, 0].item() / 256)
runs = [threading.Thread(target=write), threading.Thread(target=read)]
for t in runs: t.start()
for t in runs: t.join()
assert seen == sorted(seen) and all(v == int(v) for v in seen), seen
assert torch.equal(shared, torch.full((256, 256), 60.0))
print("ok")
'''

# The same with the other kernels that run without the interpreter lock as
# the readers: a copy, a cast, a unary map, a sum and a join of two views of
# the tensor each see one whole state of the tensor the writer updates in place.
WRITE_WHILE_MAPPED = r'''
import threading
import torch

shared = torch.zeros(256, 256)
seen = []
def write():
    for _ in range(60):
        shared.add_(1.0)
        shared.mul_(1.0)
def read():
    for _ in range(40):
        for r in (shared.clone(), shared.t().contiguous(), shared.double(), shared.exp().log().round(), shared.sum(1) / 256,
                  shared.softmax(-1) * 256, torch.nn.functional.layer_norm(shared, [256]) + 1,
                  torch.cat([shared, shared.t()]), torch.stack([shared, shared], 1)):
            assert torch.equal(r, r.flatten()[0].expand_as(r)), "a kernel saw a half-made write"
        seen.append(shared.sum().item() / 65536)
runs = [threading.Thread(target=write), threading.Thread(target=read)]
for t in runs: t.start()
for t in runs: t.join()
assert seen == sorted(seen) and all(v == int(v) for v in seen), seen
assert torch.equal(shared, torch.full((256, 256), 60.0))
print("ok")
'''


def runs_ok(script, upstream_too):
    r = run_python(script)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().endswith("ok"), r.stdout
    if upstream_too:
        # Upstream holds the same: the script asks no more than it gives.
        # Its kernels run on one thread here: with several, two Python
        # threads' kernels compete for its workers and its results may
        # change with the load (seen in CI), which is no fault of the script.
        assert run_oracle("import torch\ntorch.set_num_threads(1)\n" + script).strip().endswith("ok")


def test_two_python_threads_match_serial_runs():
    runs_ok(TWO_THREADS, upstream_too=True)


def test_kernels_of_two_python_threads_match_serial_runs():
    runs_ok(KERNELS_TWO_THREADS, upstream_too=True)


def test_decoders_of_two_python_threads_over_shared_weights_match_serial_runs():
    runs_ok(DECODERS_TWO_THREADS, upstream_too=True)


def test_kernels_read_a_tensor_written_in_place_by_another_thread_whole():
    # Upstream leaves such reads unordered; here the storage's lock orders them.
    runs_ok(WRITE_WHILE_MAPPED, upstream_too=False)


def test_product_reads_a_tensor_written_in_place_by_another_thread_whole():
    # Upstream leaves such a read unordered (a product may see half a write);
    # here the storage's lock orders it, the interpreter lock released or not.
    r = run_python(WRITE_WHILE_READ)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().endswith("ok"), r.stdout
