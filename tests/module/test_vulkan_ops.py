"""Operators on vulkan tensors against the same call on CPU tensors."""
import math

import pytest
import torch

aten = torch.ops.aten

if not torch._C._vulkan_probe()["available"]:
    pytestmark = pytest.mark.skip(reason=f"no vulkan device: {torch._C._vulkan_probe()['error']}")


def vk(t):
    return t.to("vulkan")


def close(got, want, tol=1e-5):
    assert got.device.type == "cpu"
    assert got.shape == want.shape and got.dtype == want.dtype
    for g, w in zip(got.reshape(-1).tolist(), want.reshape(-1).tolist()):
        if isinstance(w, float) and math.isnan(w):
            assert math.isnan(g)
        else:
            assert abs(g - w) <= tol * (1 + abs(w)), (g, w)


def rand(*shape, seed=0):
    g = torch.Generator().manual_seed(seed)
    return torch.rand(*shape, generator=g) * 4 - 2


SHAPES = [pytest.param((), id="0d"), pytest.param((1,), id="1"), pytest.param((31,), id="31"),
          pytest.param((3, 33), id="3x33"), pytest.param((2, 3, 5), id="2x3x5")]


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("op", ["add", "sub", "mul", "div"])
def test_binary_same_shape(op, shape):
    a, b = rand(*shape, seed=1), rand(*shape, seed=2) + 3
    fn = getattr(aten, op).Tensor
    close(fn(vk(a), vk(b)).cpu(), fn(a, b))


@pytest.mark.parametrize("sa,sb", [((3, 1, 5), (4, 1)), ((2, 3), (3,)), ((1,), (2, 2)), ((5, 1), (1, 7))],
                         ids=["3d", "row", "one", "outer"])
@pytest.mark.parametrize("op", ["add", "sub", "mul", "div"])
def test_binary_broadcasting(op, sa, sb):
    a, b = rand(*sa, seed=3), rand(*sb, seed=4) + 3
    fn = getattr(aten, op).Tensor
    close(fn(vk(a), vk(b)).cpu(), fn(a, b))


def test_add_sub_alpha():
    a, b = rand(2, 3), rand(2, 3, seed=5)
    for alpha in (1, 1.0, True):
        close(aten.add.Tensor(vk(a), vk(b), alpha=alpha).cpu(), aten.add.Tensor(a, b))
    # A number slot of a direct call takes Python numbers only, on every device.
    with pytest.raises(RuntimeError, match="Expected a value of type 'number' for argument 'alpha'"):
        aten.add.Tensor(vk(a), vk(b), alpha="x")
    with pytest.raises(NotImplementedError, match=r"a\+b and has no alpha \(docs/devices/VULKAN3.md\)"):
        aten.add.Tensor(vk(a), vk(b), alpha=2)
    with pytest.raises(NotImplementedError, match=r"has no alpha \(docs/devices/VULKAN4.md"):
        aten.sub.Tensor(vk(a), vk(b), alpha=2)
    with pytest.raises(RuntimeError, match="must match the size of tensor b"):
        aten.add.Tensor(vk(a), vk(rand(4)))


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("name", ["neg", "relu", "tanh", "clone"])
def test_unary(name, shape):
    a = rand(*shape, seed=6)
    fn = getattr(aten, name).default
    close(fn(vk(a)).cpu(), fn(a))


@pytest.mark.parametrize("approximate", ["none", "tanh"])
def test_gelu(approximate):
    a = rand(4097, seed=7) * 3
    close(aten.gelu.default(vk(a), approximate=approximate).cpu(), aten.gelu.default(a, approximate=approximate))


def test_scalar_ops():
    a = rand(33, seed=8)
    close(aten.mul.Scalar(vk(a), 2.5).cpu(), aten.mul.Scalar(a, 2.5))
    close(aten.div.Scalar(vk(a), 3).cpu(), aten.div.Scalar(a, 3))


@pytest.mark.parametrize("m,k,n", [(1, 1, 1), (3, 33, 5), (31, 2, 32)], ids=["1", "odd", "wide"])
def test_mm(m, k, n):
    a, b = rand(m, k, seed=9), rand(k, n, seed=10)
    close(aten.mm.default(vk(a), vk(b)).cpu(), aten.mm.default(a, b), 1e-4)


def test_softmax_rows_and_refusals():
    a = rand(3, 33, seed=11)
    e = (a - a.max(dim=-1, keepdim=True).values).exp()
    want = e / e.sum(dim=-1, keepdim=True)
    close(aten._softmax.default(vk(a), -1, False).cpu(), want)
    close(aten._safe_softmax.default(vk(a), 1).cpu(), want)
    with pytest.raises(NotImplementedError, match="last dimension only, got dim=0 of a 2-D tensor"):
        aten._softmax.default(vk(a), 0, False)
    with pytest.raises(IndexError, match=r"range of \[-2, 1\], but got 2"):
        aten._softmax.default(vk(a), 2, False)
    with pytest.raises(NotImplementedError, match="cannot cast to dtype float64"):
        aten._safe_softmax.default(vk(a), -1, dtype=torch.float64)
    ninf = torch.full((1, 4), -math.inf)
    assert aten._safe_softmax.default(vk(ninf), -1).cpu().tolist() == [[0.0] * 4]
    assert aten._softmax.default(vk(torch.tensor(3.0)), 0, False).cpu().tolist() == 1.0


def test_reductions_all_and_scalars():
    a = rand(4, 33, seed=12)
    assert abs(aten.sum.default(vk(a)).item() - a.sum().item()) < 1e-4
    assert abs(aten.mean.default(vk(a)).item() - a.mean().item()) < 1e-5
    assert aten.all.default(vk(torch.tensor([True, True, False]))).item() is False
    assert aten.all.default(vk(torch.tensor([True] * 65))).item() is True
    assert aten.all.default(vk(torch.zeros(0, dtype=torch.bool))).item() is True
    with pytest.raises(NotImplementedError, match="only for bool tensors"):
        aten.all.default(vk(a))
    with pytest.raises(ValueError, match="expected a tensor with exactly one element, got 2 elements"):
        aten._local_scalar_dense.default(vk(torch.tensor([1.0, 2.0])))
    assert vk(torch.tensor([[1.5]])).item() == 1.5
    assert vk(torch.tensor([-7])).item() == -7


def test_upload_round_trips_and_refusals():
    before = torch._C._vulkan_counters()
    x = vk(torch.tensor([0, 7, -3]))
    after = torch._C._vulkan_counters()
    assert after["host_uploads"] == before["host_uploads"] + 1
    assert x.device.type == "vulkan" and x.dtype == torch.int64 and x.cpu().tolist() == [0, 7, -3]
    assert vk(torch.tensor(2.5)).shape == () and vk(torch.tensor(2.5)).cpu().tolist() == 2.5
    assert torch.tensor([0, 3, 0]).to("vulkan", dtype=torch.bool).cpu().tolist() == [False, True, False]
    # bool to int64 is converted on the host; the index range is exact.
    b = torch.tensor([True, False, True]).to("vulkan", dtype=torch.int64)
    assert b.dtype == torch.int64 and b.cpu().tolist() == [1, 0, 1]
    assert aten.embedding.default(vk(rand(2, 4)), b).shape == (3, 4)
    e = vk(torch.zeros(0, dtype=torch.int64))
    assert e.shape == (0,) and aten.embedding.default(vk(rand(2, 4)), e).shape == (0, 4)
    with pytest.raises(NotImplementedError, match="not float64"):
        vk(torch.zeros(2, dtype=torch.float64))
    with pytest.raises(NotImplementedError, match=r"cannot change dtype on the way in \(float64 to float32\)"):
        torch.zeros(2, dtype=torch.float64).to("vulkan", dtype=torch.float32)
    with pytest.raises(NotImplementedError, match="int64 element 1 is 2147483648"):
        vk(torch.tensor([0, 2**31]))
    with pytest.raises(NotImplementedError, match=r"cannot change dtype \(float32 to float64\)"):
        vk(torch.ones(2)).to(torch.float64)


def test_factories_and_like():
    assert torch.zeros(2, 3, device="vulkan").cpu().tolist() == [[0.0] * 3] * 2
    assert torch.ones(2, 3, device="vulkan").cpu().tolist() == [[1.0] * 3] * 2
    got = torch.arange(0, 0.4, 0.1, device="vulkan", dtype=torch.float32).cpu().tolist()
    assert got == [torch.tensor(0.1).item() * 0 + 0, *[(torch.tensor([0.1]) * float(i)).item() for i in (1, 2, 3)]]
    with pytest.raises(NotImplementedError, match="stores float32 only, not int64"):
        torch.zeros(2, device="vulkan", dtype=torch.int64)
    v = vk(rand(2, 3))
    assert aten.ones_like.default(v).cpu().tolist() == [[1.0] * 3] * 2
    before = torch._C._vulkan_counters()["shader_dispatches"]
    e = aten.zeros_like.default(vk(torch.zeros(0, 3)))
    assert e.shape == (0, 3) and torch._C._vulkan_counters()["shader_dispatches"] == before
    with pytest.raises(NotImplementedError, match="device=cpu on a vulkan input .* producing a cpu tensor"):
        aten.zeros_like.default(v, device="cpu")


def test_refused_keys_name_themselves():
    v = vk(rand(3))
    with pytest.raises(NotImplementedError) as e:
        aten.exp.default(v)
    msg = str(e.value)
    assert msg.startswith("aten.exp.default: not implemented for the vulkan device. This build teaches the vulkan "
                          "device 45 ops by name -- aten._local_scalar_dense.default, ")
    assert msg.endswith("Move the tensor with .cpu() to compute aten.exp.default.")
    with pytest.raises(NotImplementedError, match="_vulkan_storage: expected a tensor on the vulkan device, got one on cpu"):
        torch._C._vulkan_storage(torch.ones(3))


def test_storage_sharing():
    x = vk(rand(2, 3))
    s = torch._C._vulkan_storage(x)
    assert list(s) == ["id", "shares", "exclusive", "shape", "view_copy"]
    assert s["shares"] == 1 and s["exclusive"] is True and s["shape"] == [2, 3] and s["view_copy"] is False
    assert torch._C._vulkan_storage(x[1])["view_copy"] is True
    v = aten.view.default(x, [3, 2])
    sv = torch._C._vulkan_storage(v)
    assert sv["id"] == s["id"] and sv["shares"] == 2 and sv["exclusive"] is False and sv["shape"] == [3, 2]
    del v
    assert torch._C._vulkan_storage(x)["shares"] == 1
    assert torch._C._vulkan_storage(t=aten.neg.default(x))["id"] != s["id"]
    with pytest.raises(TypeError, match="_vulkan_storage: expected a torch._C.TensorBase"):
        torch._C._vulkan_storage([1])


def test_inplace_and_shared_guard():
    a = rand(2, 3)
    x = vk(a)
    assert aten.add_.Tensor(x, vk(a), alpha=2) is x
    close(x.cpu(), a + 2 * a)
    aten.add_.Tensor(x, x)
    close(x.cpu(), (a + 2 * a) * 2)
    aten.mul_.Scalar(x, 0.5)
    close(x.cpu(), (a + 2 * a))
    aten.fill_.Scalar(x, 7)
    assert x.cpu().tolist() == [[7.0] * 3] * 2
    aten.zero_.default(x)
    assert x.cpu().tolist() == [[0.0] * 3] * 2
    v = aten.view.default(x, [6])
    with pytest.raises(NotImplementedError, match=r"VkBuffer is shared -- .* reports shares=2, so 1 other"):
        aten.zero_.default(x)
    del v
    with pytest.raises(NotImplementedError, match=r"in-place add has no broadcast -- self \[2, 3\] and other \[3\]"):
        aten.add_.Tensor(x, vk(rand(3)))
    # A missing argument is refused at the door, in upstream's words.
    with pytest.raises(RuntimeError, match=r"aten::fill_\(\) is missing value for argument 'value'"):
        aten.fill_.Scalar(x)


@pytest.mark.parametrize("name,args", [
    ("t", ()), ("transpose", (0, 1)), ("transpose3", (1, 2)), ("transpose02", (0, 2)),
    ("slice", (1, 1, None, 2)), ("select", (0, 1)), ("select_neg", (1, -1)), ("expand", ([4, 2, 3],)),
], ids=lambda v: str(v))
def test_materialised_views(name, args):
    a = rand(2, 3) if name in ("t", "transpose", "expand") else rand(2, 3, 5)
    fn = {"t": aten.t.default, "transpose": aten.transpose.int, "transpose3": aten.transpose.int,
          "transpose02": aten.transpose.int, "slice": aten.slice.Tensor, "select": aten.select.int,
          "select_neg": aten.select.int, "expand": aten.expand.default}[name]
    got = fn(vk(a), *args)
    assert torch._C._vulkan_storage(got)["exclusive"]
    close(got.cpu(), fn(a, *args).contiguous())


def test_products():
    a, b = rand(2, 1, 3, 4, seed=20), rand(5, 4, 6, seed=21)
    close(aten.matmul.default(vk(a), vk(b)).cpu(), aten.matmul.default(a, b), 1e-4)
    v, m = rand(3, seed=22), rand(3, 4, seed=23)
    close(aten.matmul.default(vk(v), vk(m)).cpu(), aten.matmul.default(v, m), 1e-4)
    close(aten.matmul.default(vk(m.t().contiguous()), vk(v)).cpu(), aten.matmul.default(m.t().contiguous(), v), 1e-4)
    assert aten.matmul.default(vk(v), vk(v)).shape == ()
    x, y = rand(2, 3, 4, seed=24), rand(2, 4, 5, seed=25)
    close(aten.bmm.default(vk(x), vk(y)).cpu(), aten.bmm.default(x, y), 1e-4)
    with pytest.raises(RuntimeError, match=r"to be: \[2, 4\] but got: \[3, 4\]"):
        aten.bmm.default(vk(x), vk(rand(3, 4, 5)))
    with pytest.raises(RuntimeError, match=r"cannot be multiplied \(2x3 and 4x5\)"):
        aten.mm.default(vk(rand(2, 3)), vk(rand(4, 5)))
    p, q = rand(2, 3, seed=26), rand(3, 3, seed=27)
    for bias in (rand(3, seed=28), rand(2, 3, seed=29)):
        close(aten.addmm.default(vk(bias), vk(p), vk(q), beta=1, alpha=1.0).cpu(), aten.addmm.default(bias, p, q), 1e-4)
    with pytest.raises(NotImplementedError, match="beta = alpha = 1 and was given beta=0.5 != 1"):
        aten.addmm.default(vk(rand(3)), vk(p), vk(q), beta=0.5)
    with pytest.raises(NotImplementedError, match=r"bias of shape \[3\] or \[2, 3\] and was given \[1, 3\]"):
        aten.addmm.default(vk(rand(1, 3)), vk(p), vk(q))


@pytest.mark.parametrize("dim,keepdim", [(None, False), ([1], False), ([0, 2], True), ([-1], True), ([], False),
                                         ([], True), (None, True)])
@pytest.mark.parametrize("op", ["sum", "mean"])
def test_reductions_over_dims(op, dim, keepdim):
    a = rand(3, 4, 33, seed=30)
    fn = getattr(aten, op).dim_IntList if op == "sum" else aten.mean.dim
    close(fn(vk(a), dim, keepdim).cpu(), fn(a, dim, keepdim), 1e-5)


@pytest.mark.parametrize("shape,dim", [
    pytest.param((1_000_003,), None, id="all-1M"),
    pytest.param((3, 70_000), [1], id="rows"),
    pytest.param((70_000, 3), [0], id="leading"),
    pytest.param((5, 9000, 2), [0, 1], id="two-dims"),
])
@pytest.mark.parametrize("op", ["sum", "mean"])
def test_long_reductions(op, shape, dim):
    # Far more positions per output than one invocation adds up.
    a = rand(*shape, seed=34) + 0.5
    fn = getattr(aten, op).dim_IntList if op == "sum" else aten.mean.dim
    close(fn(vk(a), dim, False).cpu(), fn(a.double(), dim, False).float(), 1e-6)



def near(got, want, tol, scale=None):
    # |got - want| within tol of the scale (default: the reference's magnitude, at least 1).
    assert got.device.type == "cpu" and got.shape == want.shape and got.dtype == want.dtype
    scale = want.abs().clamp(min=1) if scale is None else scale
    err = ((got.double() - want.double()).abs() / scale.double()).max().item() if want.numel() else 0.0
    assert err <= tol, err


def long_row_case(name, n):
    # (vulkan result, CPU result, tolerance, scale) for rows of n positions.
    a = rand(2, n, seed=50)
    if name in ("softmax", "safe_softmax"):
        fn = aten._softmax.default if name == "softmax" else aten._safe_softmax.default
        args = (-1, False) if name == "softmax" else (-1,)
        want = fn(a.double(), *args).float()
        return fn(vk(a), *args).cpu(), want, 1e-4, None
    if name == "layer_norm":
        w, b = rand(n, seed=51), rand(n, seed=52)
        got = aten.native_layer_norm.default(vk(a), [n], vk(w), vk(b), 1e-5)
        want = aten.native_layer_norm.default(a.double(), [n], w.double(), b.double(), 1e-5)
        return torch.cat([t.cpu().reshape(-1) for t in got]), torch.cat([t.float().reshape(-1) for t in want]), 1e-4, None
    if name == "mm":
        b = rand(n, 3, seed=53)
        return (aten.mm.default(vk(a), vk(b)).cpu(), aten.mm.default(a.double(), b.double()).float(), 1e-5,
                aten.mm.default(a.abs(), b.abs()).clamp(min=1))
    if name == "bmm":
        b = rand(2, n, 3, seed=54)
        a3 = a.reshape(2, 1, n)
        return (aten.bmm.default(vk(a3), vk(b)).cpu(), aten.bmm.default(a3.double(), b.double()).float(), 1e-5,
                aten.bmm.default(a3.abs(), b.abs()).clamp(min=1))
    if name == "attention":  # the scores' softmax and logsumexp run over n keys, the product over n values
        q, k, v = rand(1, 1, 2, 4, seed=55), rand(1, 1, n, 4, seed=56), rand(1, 1, n, 4, seed=57)
        got = aten._scaled_dot_product_flash_attention_for_cpu.default(vk(q), vk(k), vk(v))
        want = aten._scaled_dot_product_flash_attention_for_cpu.default(q.double(), k.double(), v.double())
        return torch.cat([t.cpu().reshape(-1) for t in got]), torch.cat([t.float().reshape(-1) for t in want]), 1e-4, None
    assert name == "all"
    flags = torch.ones(n, dtype=torch.bool)
    last = flags.clone()
    last[-1] = False
    return (torch.stack([aten.all.default(vk(flags)).cpu(), aten.all.default(vk(last)).cpu()]),
            torch.stack([aten.all.default(flags), aten.all.default(last)]), 0, torch.ones(2))


@pytest.mark.parametrize("n", [1, 1000, 30_000, 100_000, 1_000_000], ids=["1", "1000", "30k", "100k", "1M"])
@pytest.mark.parametrize("name", ["softmax", "safe_softmax", "layer_norm", "mm", "bmm", "attention", "all"])
def test_long_rows_match_cpu(name, n):
    # One invocation's loops end after 65536 passes on lavapipe: longer rows run chunk by chunk.
    got, want, tol, scale = long_row_case(name, n)
    if got.dtype == torch.bool:
        assert got.tolist() == want.tolist()
    else:
        near(got, want, tol, scale)


def test_layer_norm():
    a, w, b = rand(4, 5, 33, seed=31), rand(5, 33, seed=32), rand(5, 33, seed=33)
    for args in ((w, b), (None, None), (w, None)):
        got = aten.native_layer_norm.default(vk(a), [5, 33], *[vk(t) if t is not None else None for t in args], 1e-5)
        flat = a.reshape(4, 165)
        mean = flat.mean(dim=1, keepdim=True)
        rstd = 1 / ((flat - mean) ** 2).mean(dim=1, keepdim=True).add(1e-5).sqrt()
        y = ((flat - mean) * rstd).reshape(4, 5, 33)
        if args[0] is not None:
            y = y * w
        if args[1] is not None:
            y = y + b
        close(got[0].cpu(), y, 1e-4)
        close(got[1].cpu(), mean.reshape(4, 1, 1), 1e-5)
        close(got[2].cpu(), rstd.reshape(4, 1, 1), 1e-4)
    with pytest.raises(RuntimeError, match=r"expected input with shape \[\*, 7\], but got input of size\[4,5,33\]"):
        aten.native_layer_norm.default(vk(a), [7], None, None, 1e-5)


@pytest.mark.parametrize("row", [
    pytest.param([1e30, 1.0], id="variance_overflows"),
    pytest.param([-1e30, 1.0, 2.0], id="negative_mean"),
    pytest.param([1e20, 1e20], id="constant_row_past_the_square_root_of_max"),
    pytest.param([3e38, 1e38], id="near_max"),
])
def test_layer_norm_rows_past_float_range_are_nan(row):
    # Upstream and the CPU answer NaN for a row whose mean squared overflows;
    # an infinite variance read as rstd 0 would give zeros instead.
    x = torch.tensor([row, [1.0] + [2.0] * (len(row) - 1)])
    want = torch.nn.functional.layer_norm(x, (len(row),))
    got = torch.nn.functional.layer_norm(vk(x), (len(row),)).cpu()
    assert torch.isnan(want[0]).all()
    close(got, want)


def test_gather_and_embedding_prove_ranges():
    src = rand(4, 6, seed=34)
    idx = torch.tensor([[5, 0], [1, 1], [3, 2], [0, 5]])
    close(aten.gather.default(vk(src), 1, vk(idx)).cpu(), aten.gather.default(src, 1, idx))
    w = rand(5, 33, seed=35)
    ids = torch.tensor([[4, 0, 2], [1, 1, 3]])
    close(aten.embedding.default(vk(w), vk(ids)).cpu(), aten.index_select.default(w, 0, ids.reshape(-1)).reshape(2, 3, 33))
    before = torch._C._vulkan_counters()["shader_dispatches"]
    with pytest.raises(RuntimeError, match="index 6 is out of bounds for dimension 1 with size 6"):
        aten.gather.default(vk(src), 1, vk(torch.tensor([[6, 0]] * 4)))
    with pytest.raises(IndexError, match=r"index out of range in self: -1 is not in \[0, 5\)"):
        aten.embedding.default(vk(w), vk(torch.tensor([0, -1])))
    view = aten.slice.Tensor(vk(torch.tensor([0, 1, 9])), 0, 0, 2)
    with pytest.raises(IndexError, match=r"view of another.*\[0, 9\]\. 9 is not in \[0, 5\)"):
        aten.embedding.default(vk(w), view)
    assert torch._C._vulkan_counters()["shader_dispatches"] == before + 1  # only the slice ran


def test_mlp_and_attention_forward_match_cpu():
    torch.manual_seed(0)
    x, w1, b1, w2 = rand(3, 8, seed=40), rand(16, 8, seed=41), rand(16, seed=42), rand(4, 16, seed=43)
    h = aten.addmm.default(vk(b1), vk(x), aten.t.default(vk(w1)))
    y = aten.mm.default(aten.gelu.default(h), aten.t.default(vk(w2)))
    want = aten.mm.default(aten.gelu.default(aten.addmm.default(b1, x, w1.t())), w2.t())
    close(y.cpu(), want, 1e-4)
    q, k, v = rand(2, 3, 5, 8, seed=44), rand(2, 3, 7, 8, seed=45), rand(2, 3, 7, 8, seed=46)
    o, lse = aten._scaled_dot_product_flash_attention_for_cpu.default(vk(q), vk(k), vk(v))
    s = torch.matmul(q, k.transpose(-2, -1)) / math.sqrt(8)
    e = (s - s.max(dim=-1, keepdim=True).values).exp()
    close(o.cpu(), torch.matmul(e / e.sum(dim=-1, keepdim=True), v), 1e-4)
    assert lse.shape == (2, 3, 5)
    with pytest.raises(NotImplementedError, match="only for is_causal=False"):
        aten._scaled_dot_product_flash_attention_for_cpu.default(vk(q), vk(k), vk(v), is_causal=True)


# Upstream's messages for a [3, 2] tensor.
@pytest.mark.parametrize("target,size,existing,dim", [([3, 4], 4, 2, 1), ([2, 4, 2], 4, 3, 1), ([3, 2, 1], 1, 2, 2)],
                         ids=["wider", "leading", "innermost-first"])
def test_expand_refuses_what_cannot_broadcast(target, size, existing, dim):
    a = vk(torch.tensor([[1., 2.], [3., 4.], [5., 6.]]))
    with pytest.raises(RuntimeError) as e:
        a.expand(*target)
    assert str(e.value) == (f"The expanded size of the tensor ({size}) must match the existing size ({existing}) at "
                            f"non-singleton dimension {dim}.  Target sizes: {target}.  Tensor sizes: [3, 2]")


@pytest.mark.parametrize("call", [
    pytest.param(lambda t: t.reshape(-1), id="reshape-method"),
    pytest.param(lambda t: t.view(6), id="view-method"),
    pytest.param(lambda t: aten.reshape.default(t, shape=[6]), id="reshape-shape-keyword"),
    pytest.param(lambda t: aten.view.default(t, size=[3, -1]), id="view-size-keyword"),
    pytest.param(lambda t: aten._unsafe_view.default(t, [2, 3]), id="unsafe-view"),
])
def test_view_and_reshape_read_size_or_shape(call):
    a = rand(2, 3, seed=40)
    close(call(vk(a)).cpu(), call(a))


def test_view_and_reshape_refusals():
    a = vk(rand(2, 3))
    with pytest.raises(RuntimeError, match=r"aten::reshape\(\) is missing value for argument 'shape'"):
        aten.reshape.default(a)
    with pytest.raises(RuntimeError, match=r"shape '\[4\]' is invalid for input of size 6"):
        aten.view.default(a, [4])
    with pytest.raises(RuntimeError, match="only one dimension can be inferred"):
        aten.reshape.default(a, [-1, -1])


@pytest.mark.parametrize("args,kwargs,message", [
    (("tanh",), {}, 'aten::gelu() takes 1 positional argument(s) but 2 was/were given.  Declaration: '
                    'aten::gelu(Tensor self, *, str approximate="none") -> Tensor'),
    ((), {"approximate": None}, "aten::gelu() Expected a value of type 'str' for argument 'approximate' but "
                                "instead found type 'NoneType'.\nPosition: 1\nValue: None\nDeclaration: "
                                'aten::gelu(Tensor self, *, str approximate="none") -> Tensor\nCast error details: '
                                "Unable to cast Python instance of type <class 'NoneType'> to C++ type '?' "
                                "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"),
    ((), {"approximate": "erf"}, "approximate argument must be either none or tanh."),
], ids=["positional", "none", "erf"])
def test_gelu_argument_refusals(args, kwargs, message):
    with pytest.raises(RuntimeError) as e:
        aten.gelu.default(vk(rand(3)), *args, **kwargs)
    assert str(e.value) == message


def test_slice_step_zero_is_the_cpu_value_error():
    a = rand(4, 3)
    with pytest.raises(ValueError) as cpu:
        aten.slice.Tensor(a, 0, 0, None, 0)
    with pytest.raises(ValueError) as dev:
        aten.slice.Tensor(vk(a), 0, 0, None, 0)
    assert str(dev.value) == str(cpu.value) == "step must be greater than zero, got 0"


@pytest.mark.parametrize("call", [
    pytest.param(lambda t: aten.neg.default(t), id="neg"),
    pytest.param(lambda t: aten.gelu.default(t), id="gelu"),
    pytest.param(lambda t: aten.add.Tensor(t, t), id="add"),
    pytest.param(lambda t: aten.sum.dim_IntList(t, [1]), id="sum-dim"),
    pytest.param(lambda t: aten.mm.default(t, vk(rand(3, 2))), id="mm"),
    pytest.param(lambda t: aten.bmm.default(vk(rand(1, 0, 3)), vk(rand(1, 3, 2))), id="bmm"),
])
def test_empty_results_launch_nothing(call):
    t = vk(torch.zeros(0, 3))
    before = torch._C._vulkan_counters()
    got = call(t)
    after = torch._C._vulkan_counters()
    assert got.numel() == 0
    launches = [k for k in before if "dispatch" in k or "launch" in k]
    assert launches and all(after[k] == before[k] for k in launches)


# ---- every served key against the CPU over IEEE's corners ----
#
# Values cycle through zeros of both signs, infinities, NaN, float32's
# largest and smallest normal magnitudes, subnormals and ordinary numbers; inputs come
# contiguous, as a strided host view uploaded, and as a view materialised on
# the device. Exact operators must give the CPU's bits (NaN for NaN, the sign
# of zero); the others within a stated number of float32 ulps.

INF, NAN = math.inf, math.nan
SPECIAL = [0.0, -0.0, 1.0, -2.5, INF, -INF, NAN, 3e38, -3e38, 1.5e-38, -1.5e-38, 1e-40, -1e-45, 1e-30, 1e-8, -1e-8, 7.0,
           1e10]


def special(*shape, seed=0, specials=True):
    g = torch.Generator().manual_seed(seed)
    n = math.prod(shape)
    plain = torch.rand(n, generator=g) * 6 - 3
    if not specials:
        return plain.reshape(shape)
    picks = torch.tensor(SPECIAL)[torch.randint(0, len(SPECIAL), (n,), generator=g)]
    return torch.where(torch.rand(n, generator=g) < 0.5, picks, plain).reshape(shape)


LAYOUTS = ["contiguous", "host-strided", "device-view"]


def laid_out(layout, shape, seed=0, specials=True):
    """(cpu tensor, the same values on the vulkan device) in the given layout."""
    if layout == "contiguous" or len(shape) == 0:
        a = special(*shape, seed=seed, specials=specials)
        return a, vk(a)
    if layout == "host-strided":  # every other column of a wider host tensor, uploaded as it is
        wide = special(*shape[:-1], 2 * shape[-1], seed=seed, specials=specials)
        a = wide[..., ::2]
        assert not a.is_contiguous()
        return a, vk(a)
    # the last two axes swapped on the device
    src = special(*shape[:-2], shape[-1], shape[-2], seed=seed, specials=specials) if len(shape) > 1 else None
    if src is None:
        wide = special(2 * shape[0], seed=seed, specials=specials)
        return wide[1::2], aten.slice.Tensor(vk(wide), 0, 1, None, 2)
    return src.transpose(-1, -2), aten.transpose.int(vk(src), -1, -2)


def is_inf(x):  # the module's tensors have no isinf/isfinite members
    return x.abs() == INF


def is_finite(x):
    return (x == x) & ~is_inf(x)


def with_value(row, i, value):
    row = row.clone()
    row[i] = value
    return row


def f32_spacing(x):
    """The float32 spacing at each (finite) value of x, as float64."""
    def one(v):
        v = abs(v)
        return 2.0 ** -149 if v < 2.0 ** -126 else 2.0 ** (math.frexp(v)[1] - 24)
    return torch.tensor([one(v) for v in x.reshape(-1).tolist()], dtype=torch.float64).reshape(x.shape)


def bits(x):
    return x.float().contiguous().view(torch.int32)


def match(got, want, ulps=0, what=""):
    """got (a vulkan result) against want (the CPU's): dtype, shape, NaN and
    infinity positions exactly; finite values bit for bit (ulps=0, which also
    checks the sign of zero) or within `ulps` float32 spacings."""
    assert got.device.type == "vulkan", what
    got = got.cpu()
    assert got.dtype == want.dtype and got.shape == want.shape, (what, got.dtype, want.dtype, got.shape, want.shape)
    if not want.dtype.is_floating_point:
        assert torch.equal(got, want), what
        return
    g, w = got.double().reshape(-1), want.double().reshape(-1)
    assert torch.equal(g.isnan(), w.isnan()), (what, g, w)
    inf = is_inf(w)
    assert torch.equal(g[inf], w[inf]) and not is_inf(g[~inf]).any(), (what, g, w)
    fin = is_finite(w)
    if ulps == 0:
        assert torch.equal(bits(g[fin]), bits(w[fin])), (what, g, w)
    else:
        err = (g[fin] - w[fin]).abs() / f32_spacing(w[fin])
        assert err.numel() == 0 or err.max().item() <= ulps, (what, err.max().item(), g[fin][err.argmax()].item(),
                                                              w[fin][err.argmax()].item())


# Keys the tests below call by name outside the tables.
OTHER_KEYS = {
    "aten.gelu.default", "aten.sum.default", "aten.mean.default", "aten.sum.dim_IntList", "aten.mean.dim",
    "aten._softmax.default", "aten._safe_softmax.default", "aten.native_layer_norm.default",
    "aten._scaled_dot_product_flash_attention_for_cpu.default", "aten.add_.Tensor", "aten.mul_.Scalar",
    "aten.fill_.Scalar", "aten.zero_.default", "aten.ones_like.default", "aten.zeros_like.default",
    "aten.gather.default", "aten.embedding.default", "aten._local_scalar_dense.default", "aten._to_copy.default",
    "aten.all.default",
}


def called(key, *args, **kwargs):
    assert key in OTHER_KEYS or any(key == row[0] for row in UNARY + BINARY + PRODUCTS + VIEWS), key
    pkt, overload = key.rsplit(".", 1)
    return getattr(getattr(aten, pkt.removeprefix("aten.")), overload)(*args, **kwargs)


# key, arguments after the tensor, ulps against the CPU
UNARY = [
    ("aten.neg.default", (), 0), ("aten.relu.default", (), 0), ("aten.clone.default", (), 0),
    ("aten.mul.Scalar", (2.5,), 0), ("aten.mul.Scalar", (-0.0,), 0), ("aten.div.Scalar", (3,), 0),
    ("aten.div.Scalar", (0.0,), 0), ("aten.tanh.default", (), 3),
]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("key,args,ulps", UNARY, ids=lambda v: str(v))
def test_elementwise_table(key, args, ulps, layout):
    for shape in [(), (37,), (5, 9)]:
        a, d = laid_out(layout, shape, seed=len(shape))
        match(called(key, d, *args), called(key, a, *args), ulps, (key, shape))


def gelu_reference(x, approximate):
    """float64 gelu without the float forms' cancellation in the negative tail."""
    x = x.double()
    if approximate == "tanh":
        w = 2 * math.sqrt(2 / math.pi) * (x + 0.044715 * x * x * x)
        return x / (1 + aten.exp.default(-w))
    erfc = torch.tensor([math.erfc(-v / math.sqrt(2)) for v in x.reshape(-1).tolist()], dtype=torch.float64)
    return 0.5 * x * erfc.reshape(x.shape)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("approximate", ["none", "tanh"])
def test_gelu_table(approximate, layout):
    # Finite inputs within a few ulp of the float64 value (the CPU's float32
    # form loses the negative tail to cancellation: 1 + erf(z) for z < -3);
    # non-finite inputs give the CPU's answer.
    for shape in [(), (37,), (5, 9)]:
        a, d = laid_out(layout, shape, seed=len(shape))
        want = torch.where(is_finite(a), gelu_reference(a, approximate).float(),
                           aten.gelu.default(a, approximate=approximate))
        match(called("aten.gelu.default", d, approximate=approximate), want, 8, shape)


@pytest.mark.parametrize("x", [1e-30, -1e-30, 1e-8, 1e-6, -1e-6, 1e-4, 0.3, 0.624, 0.626, 2.0, -5.0, 9.5, -9.5, 20.0],
                         ids=lambda v: repr(v))
def test_tanh_and_gelu_are_accurate_over_the_range(x):
    # The built-in's exponential form lost the small range: tanh(1e-8) was 2.98e-8.
    t = torch.tensor([x])
    match(called("aten.tanh.default", vk(t)), torch.tanh(t.double()).float(), 3, x)
    for approximate in ("none", "tanh"):
        want = gelu_reference(t, approximate).float()
        match(called("aten.gelu.default", vk(t), approximate=approximate), want, 8, (x, approximate))


BINARY = [("aten.add.Tensor", 0), ("aten.sub.Tensor", 0), ("aten.mul.Tensor", 0), ("aten.div.Tensor", 0)]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("sa,sb", [((5, 9), (5, 9)), ((5, 9), (9,)), ((5, 1), (1, 9)), ((), (5, 9))],
                         ids=["same", "row", "outer", "scalar"])
@pytest.mark.parametrize("key,ulps", BINARY, ids=lambda v: str(v))
def test_binary_table(key, ulps, sa, sb, layout):
    a, da = laid_out(layout, sa, seed=1)
    b, db = laid_out(layout, sb, seed=2)
    match(called(key, da, db), called(key, a, b), ulps, key)
    match(called(key, db, da), called(key, b, a), ulps, key)


def reduction_rows(width):
    """Rows of distinct IEEE character, the CPU's answer for each fixed by IEEE
    alone (no summation order can change it)."""
    plain = special(width, seed=9, specials=False)
    rows = {
        "plain": plain,
        "inf": with_value(plain, -1, INF),
        "-inf": with_value(plain, 0, -INF),
        "nan": with_value(plain, width // 2, NAN),
        "overflow": torch.full((width,), 3e38),
        "-overflow": torch.full((width,), -3e38),
        "tiny": plain * 1e-30,
        "-0.0": torch.full((width,), -0.0),
    }
    if width > 1:
        rows["opposite-infs"] = with_value(with_value(plain, 0, INF), -1, -INF)
    return list(rows), torch.stack(list(rows.values()))


def float32_sum_mean(key, a, *dims_keepdim):
    """The CPU's answer, but for a mean the float32 sum divided by the count:
    the device accumulates in float32, so a mean whose float32 sum overflows is
    infinite there (as upstream's CPU mean is), where the CPU's own mean, summed
    wider, stays finite."""
    if "mean" not in key:
        return called(key, a, *dims_keepdim)
    if not dims_keepdim:
        return called("aten.sum.default", a) / max(a.numel(), 1)
    dims, keepdim = dims_keepdim
    count = 1
    for dim in dims:
        count *= a.shape[dim]
    return called("aten.sum.dim_IntList", a, dims, keepdim) / max(count, 1)


@pytest.mark.parametrize("layout", ["contiguous", "device-view"])
@pytest.mark.parametrize("key", ["aten.sum.default", "aten.mean.default", "aten.sum.dim_IntList", "aten.mean.dim"])
def test_reduction_table(key, layout):
    for width in (1, 2, 33, 5000):
        names, rows = reduction_rows(width)
        a, d = rows, vk(rows)
        if layout == "device-view":
            d = aten.t.default(vk(rows.t().contiguous()))
        # Finite answers within 2 ulp of the float64 sum (the device's sum is
        # compensated, the CPU's is not); the rest exactly the CPU's.
        if key.endswith("default"):
            for i, name in enumerate(names):
                row_d = aten.select.int(d, 0, i)
                want = float32_sum_mean(key, a[i])
                exact = called(key, a[i].double()).float()
                match(called(key, row_d), torch.where(is_finite(want), exact, want), 2, (key, name, width))
            continue
        for dims, keepdim in (([1], False), ([-1], True), ([0, 1], False)):
            want, exact = float32_sum_mean(key, a, dims, keepdim), called(key, a.double(), dims, keepdim).float()
            match(called(key, d, dims, keepdim), torch.where(is_finite(want), exact, want), 2, (key, dims, width))


def test_sum_of_infinities_and_overflow_is_the_cpu_answer():
    # The compensation's correction once computed inf - inf: [inf, 1].sum() was NaN.
    for values in ([INF, 1.0], [INF], [3e38, 3e38], [-3e38, -3e38, 1.0], [INF, -INF], [NAN, 1.0], [-INF, 2.0]):
        t = torch.tensor(values)
        for key in ("aten.sum.default", "aten.mean.default"):
            match(called(key, vk(t)), float32_sum_mean(key, t), 0, values)
    # The compensation still holds for finite data: 1e8 + 1 - 1e8 in float32.
    assert called("aten.sum.default", vk(torch.tensor([1e8, 1.0, -1e8]))).item() == 1.0


def row_cases(width):
    """Rows for the row kernels: plain, and one IEEE corner each."""
    plain = special(width, seed=12, specials=False)
    rows = [plain, plain * 1e-30, plain * 1e30, torch.full((width,), -INF), with_value(plain, -1, INF),
            with_value(plain, 0, NAN), with_value(plain, -1, -INF), torch.full((width,), -0.0)]
    return torch.stack(rows)


@pytest.mark.parametrize("width", [1, 33, 5000])
@pytest.mark.parametrize("key", ["aten._softmax.default", "aten._safe_softmax.default"])
def test_softmax_table(key, width):
    a = row_cases(width)
    args = (-1, False) if key == "aten._softmax.default" else (-1,)
    want = called(key, a.double(), *args).float()
    match(called(key, vk(a), *args), want, 4 if width < 5000 else 64, (key, width))
    # The CPU's float32 answer has the same non-finite pattern.
    match(called(key, vk(a), *args), torch.where(is_finite(want), want, called(key, a, *args)), 64, key)


@pytest.mark.parametrize("width", [1, 33, 5000])
def test_layer_norm_table(width):
    # Finite rows close to float64; rows holding an infinity or NaN are not
    # finite exactly where the CPU's are (the CPU follows upstream's vector
    # blocks in choosing NaN or the infinity for a mean; where both give an
    # infinity it is the same one).
    a = row_cases(width)[[0, 1, 4, 5, 6, 7]]
    w, b = special(width, seed=13, specials=False), special(width, seed=14, specials=False)
    got = called("aten.native_layer_norm.default", vk(a), [width], vk(w), vk(b), 1e-5)
    want = aten.native_layer_norm.default(a.double(), [width], w.double(), b.double(), 1e-5)
    cpu = aten.native_layer_norm.default(a, [width], w, b, 1e-5)
    fin = torch.tensor([True, True, False, False, False, True]).reshape(6, 1)
    for g, d, c in zip(got, want, cpu):
        g = g.cpu()
        rows = fin.expand(g.shape[0], g.reshape(6, -1).shape[1]).reshape(g.shape)
        near(torch.where(rows, g, 0.0), torch.where(rows, d.float(), 0.0), 1e-4)
        assert torch.equal(is_finite(g), is_finite(c)), (width, g, c)
        both = is_inf(g) & is_inf(c)
        assert torch.equal(g[both], c[both])


def test_attention_table():
    q, k, v = special(1, 2, 3, 4, seed=15, specials=False), special(1, 2, 5, 4, seed=16, specials=False), \
        special(1, 2, 5, 4, seed=17, specials=False)
    k[0, 0, 2, 1] = NAN
    v[0, 1, 3, 0] = INF
    key = "aten._scaled_dot_product_flash_attention_for_cpu.default"
    got = called(key, vk(q), vk(k), vk(v))
    want = aten._scaled_dot_product_flash_attention_for_cpu.default(q, k, v)
    for g, w in zip(got, want):
        match(g, w, 64, key)


PRODUCTS = [
    ("aten.mm.default", [(5, 7), (7, 3)]), ("aten.bmm.default", [(2, 5, 7), (2, 7, 3)]),
    ("aten.matmul.default", [(2, 5, 7), (7, 3)]), ("aten.matmul.default", [(7,), (7, 3)]),
    ("aten.addmm.default", [(3,), (5, 7), (7, 3)]),
]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("key,shapes", PRODUCTS, ids=lambda v: str(v))
def test_products_table(key, shapes, layout):
    # Finite inputs within rounding of the CPU; a NaN or an infinity reaches
    # exactly the outputs it reaches on the CPU.
    pairs = [laid_out(layout, s, seed=20 + i, specials=False) for i, s in enumerate(shapes)]
    want = called(key, *[p[0] for p in pairs])
    scale = called(key, *[p[0].abs() for p in pairs]).clamp(min=1)
    near(called(key, *[p[1] for p in pairs]).cpu(), want, 1e-5, scale)
    cpu = [p[0].contiguous().clone() for p in pairs]
    cpu[-2].view(-1)[0] = NAN
    cpu[-1].view(-1)[-1] = INF
    want, got = called(key, *cpu), called(key, *[vk(c) for c in cpu]).cpu()
    assert torch.equal(got.isnan(), want.isnan()) and torch.equal(is_inf(got), is_inf(want)), (got, want)
    assert torch.equal(got[is_inf(got)], want[is_inf(want)])


VIEWS = [
    ("aten.t.default", (5, 9), ()), ("aten.transpose.int", (3, 5, 4), (0, 2)), ("aten.slice.Tensor", (5, 9), (1, 1, 8, 3)),
    ("aten.select.int", (5, 9), (0, -2)), ("aten.expand.default", (5, 1), ([3, 5, 4],)),
    ("aten.view.default", (5, 9), ([9, 5],)), ("aten.reshape.default", (5, 9), ([-1],)),
    ("aten._unsafe_view.default", (5, 9), ([3, 15],)), ("aten.alias.default", (5, 9), ()),
    ("aten.detach.default", (5, 9), ()), ("aten.contiguous.default", (5, 9), ()),
]


@pytest.mark.parametrize("key,shape,args", VIEWS, ids=lambda v: str(v))
def test_views_table(key, shape, args):
    # Moving values never changes them: NaN, -0.0 and the infinities arrive bit for bit.
    for layout in ("contiguous", "host-strided"):
        a, d = laid_out(layout, shape, seed=30)
        want = called(key, a, *args)
        match(called(key, d, *args), want.contiguous(), 0, (key, layout))


def test_in_place_and_fills_table():
    a, b = special(5, 9, seed=40), special(5, 9, seed=41)
    x, y = vk(a), vk(b)
    for alpha in (1, 2):
        got, want = x.clone(), a.clone()
        called("aten.add_.Tensor", got, y, alpha=alpha)
        want.add_(b, alpha=alpha)
        match(got, want, 0, alpha)
    for value in (2.5, -0.0, INF, NAN):
        got, want = x.clone(), a.clone()
        called("aten.mul_.Scalar", got, value)
        match(got, want.mul_(value), 0, value)
        match(called("aten.fill_.Scalar", got, value), torch.full_like(a, value), 0, value)
    match(called("aten.zero_.default", x.clone()), torch.zeros_like(a), 0)
    match(called("aten.ones_like.default", x), torch.ones_like(a), 0)
    match(called("aten.zeros_like.default", x), torch.zeros_like(a), 0)


def test_indexing_table():
    src = special(4, 6, seed=50)
    idx = torch.tensor([[5, 0], [1, 1], [3, 2], [0, 5]])
    match(called("aten.gather.default", vk(src), 1, vk(idx)), aten.gather.default(src, 1, idx), 0)
    ids = torch.tensor([[3, 0, 2], [1, 1, 3]])
    match(called("aten.embedding.default", vk(src), vk(ids)), aten.embedding.default(src, ids), 0)


def test_scalars_flags_and_round_trips_table():
    for value in SPECIAL:
        t = torch.tensor([value])
        got = called("aten._local_scalar_dense.default", vk(t))
        want = t.item()
        assert (math.isnan(got) and math.isnan(want)) or (got == want and math.copysign(1, got) == math.copysign(1, want))
    a = special(7, 5, seed=60)
    back = called("aten._to_copy.default", a, device="vulkan")
    match(back, a, 0)
    assert torch.equal(called("aten._to_copy.default", back, device="cpu").view(torch.int32)[~a.isnan()],
                       a.view(torch.int32)[~a.isnan()])
    for flags in ([True] * 70, [True, False], [], [False] * 3):
        t = torch.tensor(flags, dtype=torch.bool)
        match(called("aten.all.default", vk(t)), aten.all.default(t), 0, flags)


@pytest.mark.parametrize("values", [
    pytest.param([1.5, -0.0, INF, -INF, NAN, 3e38, 1e-30], id="corners"),
    pytest.param([[1.0, 2.0], [3.0, 4.5]], id="matrix"),
    pytest.param(2.25, id="0d"),
    pytest.param(torch.zeros(0, 3), id="empty"),
    pytest.param(torch.arange(2000.0).reshape(40, 50), id="summarised"),
])
def test_print_reads_the_tensor_back_once(values):
    # Printing formatted the values with operators the device does not serve (aten.abs);
    # now it reads them back once (nothing to read for an empty tensor).
    a = values if isinstance(values, torch.Tensor) else torch.tensor(values)
    d = vk(a)
    before = torch._C._vulkan_counters()
    text = repr(d)
    assert torch._C._vulkan_counters()["host_downloads"] == before["host_downloads"] + (a.numel() > 0)
    assert str(d) == text
    want, label = repr(a), f"device='{d.device}'"
    if "size=" in want:
        assert text == want.replace(", size=", f", {label}, size=")
    else:
        assert text == f"{want[:-1]}, {label})"


def test_the_tables_reach_every_served_key():
    tables = {k for k, *_ in UNARY + BINARY + PRODUCTS + VIEWS}
    assert set(torch._C._vulkan_ops()) == tables | OTHER_KEYS
