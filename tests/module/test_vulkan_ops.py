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
    for alpha in (1, 1.0, True, "x"):
        close(aten.add.Tensor(vk(a), vk(b), alpha=alpha).cpu(), aten.add.Tensor(a, b))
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
    assert list(s) == ["id", "shares", "exclusive", "shape"]
    assert s["shares"] == 1 and s["exclusive"] is True and s["shape"] == [2, 3]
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
    with pytest.raises(NotImplementedError, match="missing argument 'value'"):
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
    with pytest.raises(NotImplementedError, match="aten.reshape.default: vulkan: missing argument 'size'"):
        aten.reshape.default(a)
    with pytest.raises(RuntimeError, match=r"shape '\[4\]' is invalid for input of size 6"):
        aten.view.default(a, [4])
    with pytest.raises(RuntimeError, match="only one dimension can be inferred"):
        aten.reshape.default(a, [-1, -1])


@pytest.mark.parametrize("args,kwargs,message", [
    (("tanh",), {}, 'aten::gelu() takes 1 positional argument(s) but 2 were given. Declaration: '
                    'aten::gelu(Tensor self, *, str approximate="none") -> Tensor'),
    ((), {"approximate": None}, "aten::gelu() expected a value of type 'str' for argument 'approximate'"),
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
