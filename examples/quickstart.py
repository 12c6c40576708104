"""A first look at torch on our torch._C: `import torch` and what already works.

Run with build/host on PYTHONPATH (tools/run_example.sh does that).
"""
import warnings


def section(title):
    print()
    print(title)
    print("-" * len(title))


def main():
    with warnings.catch_warnings():
        # The audio fallback announces itself when no torchaudio is installed.
        warnings.simplefilter("ignore", RuntimeWarning)
        import torch
        import torch.distributed as dist
        import torch.fx  # noqa: F401
        import torch.nn  # noqa: F401

    C = torch._C
    section("The package")
    print("torch", torch.__version__, "on torch._C built for", C._shim_target())
    print("torch._C publishes", len(C.__all__), "public names;", len(C._shim_off_switches),
          "probed names stay absent (CUDA, XPU, RPC, ... are off)")
    print("CUDA available:", torch.cuda.is_available(), "| distributed available:", dist.is_available())

    section("Types and labels")
    print("default dtype:", torch.get_default_dtype(), "| float16 eps:", torch.finfo(torch.float16).eps)
    print("labels:", torch.strided, torch.channels_last, torch.per_tensor_affine)
    print("device:", torch.device("cpu"), "| size:", torch.Size([2, 3]), "numel", torch.Size([2, 3]).numel())

    section("Tensors from Python data")
    t = torch.tensor([[1.0, 2.0], [3.0, 4.0]])
    print(type(t).__name__, "shape", t.shape, t.dtype, "on", t.device, "strides", t.stride())
    print("values:", t.tolist())
    print("legacy constructors:", torch.IntTensor([2, 3]).tolist(), torch.Tensor(2, 3).shape)
    print("the operator door knows", len(C._aten_all_implemented()), "operator keys")

    section("Arithmetic")
    a = torch.tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    b = torch.tensor([0.5, 2.0, 4.0])
    print("a + b (broadcast):", (a + b).tolist())
    print("2 * a - 1:", (2 * a - 1).tolist())
    print("torch.add(a, b, alpha=2):", torch.add(a, b, alpha=2).tolist())
    i = torch.tensor([1, 2, 3])
    print("int64 / 2 ->", (i / 2).dtype, (i / 2).tolist(), "| int64 * 2.5 ->", (i * 2.5).dtype)
    h = torch.tensor([1.0, 2.0, 3.0], dtype=torch.float16)
    print("float16 / 3 (computed in float32, rounded once):", (h / 3).tolist())
    x = torch.tensor([1.0, 2.0, 3.0])
    same = x
    x += b
    print("x += b keeps the object:", x is same, x.tolist())
    try:
        i /= 2
    except RuntimeError as e:
        print("int64 /= 2 ->", type(e).__name__ + ":", e)
    print("1 / 0 on float:", (torch.tensor([1.0, -1.0, 0.0]) / 0).tolist())

    section("Comparisons")
    print("a > b:", (a > b).tolist(), "| a == 2:", (a == 2).tolist())
    print("torch.equal(a, a):", torch.equal(a, a), "| allclose(a, a + 1e-9):", torch.allclose(a, a + 1e-9))

    section("Operator schemas (from torchgen's native_functions.yaml)")
    print(torch.ops.aten.add.Tensor._schema)
    with torch.no_grad():
        inside = torch.is_grad_enabled()
    print("grad mode on:", torch.is_grad_enabled(), "| inside torch.no_grad():", inside)

    section("Distributed: the in-process store")
    store = dist.HashStore()
    store.set("greeting", "hello")
    print("get:", store.get("greeting"), "| add:", store.add("counter", 2), store.add("counter", 3))
    print("ReduceOp members:", [op.name for op in dist.ReduceOp.RedOpType])

    section("Training: a two-layer MLP with torch.optim.SGD (examples/train_mlp.py)")
    import train_mlp

    try:
        losses = train_mlp.train(torch)
    except NotImplementedError as e:
        print("not yet:", e)
    else:
        for step in (0, 10, 20, 30, len(losses) - 1):
            print("step %2d  loss %.4f" % (step, losses[step]))
        x = torch.tensor([1.0, 2.0, 3.0], requires_grad=True)
        y = (x * x).sum()
        y.backward()
        print("d/dx sum(x*x) at", x.tolist(), "=", x.grad.tolist(), "| grad_fn:", type(y.grad_fn).__name__)

    section("Not yet built")
    try:
        torch.zeros(2, 3)
    except NotImplementedError as e:
        print("torch.zeros(2, 3) ->", type(e).__name__ + ":", e)


if __name__ == "__main__":
    main()
