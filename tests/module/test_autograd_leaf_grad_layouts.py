"""The layout loss.backward() stores a leaf's first gradient in, against
upstream's, over a table of leaf layouts (dense in row-major and in other
orders, dimensions of one element with odd strides, empty, with gaps),
leaf classes (a tensor, a parameter, a subclass), dtypes and the
ways the gradient reaches the leaf (fresh and row-major, fresh and in the
leaf's order, an expansion nothing owns alone). Strides are compared where a
dimension has more than one element; values, dtype and shape always."""

from autograd_cases import upstream_case_table

LEAVES = {
    "rowmajor": ((2, 3), (3, 1)),
    "transposed": ((2, 3), (1, 2)),
    "permuted3": ((2, 3, 4), (1, 8, 2)),
    "ones_odd_strides": ((1, 3, 1), (7, 1, 5)),
    "one_dim_moved": ((3, 1, 4), (1, 12, 3)),
    "equal_strides": ((1, 1), (1, 1)),
    "empty": ((0, 3), (1, 5)),
    "empty_transposed": ((3, 0), (1, 3)),
    "gaps": ((2, 3), (6, 2)),
    "scalar": ((), ()),
    "channels_last": ((2, 3, 2, 2), (12, 1, 6, 3)),
}

# How the gradient reaches the leaf: `g` a fresh row-major tensor of the
# leaf's shape, or through a permutation of the leaf, or a sum's expansion.
REACH = {
    "mul": "(x * g).sum()",
    "permuted": "(x.permute(*reversed(range(x.dim()))) * g.permute(*reversed(range(g.dim())))).sum()",
    "sum": "x.sum() * 1.5",
}

CLASSES = {
    "tensor": "x = base.requires_grad_()",
    "parameter": "x = torch.nn.Parameter(base)",
    "subclass": "class Sub(torch.Tensor): pass\nx = torch.Tensor._make_subclass(Sub, base, True)",
}


def _case(leaf, reach, cls, dtype):
    shape, strides = LEAVES[leaf]
    return (f"{leaf}-{reach}-{cls}-{dtype}",
            f"base = torch.empty_strided({shape}, {strides}, dtype=torch.{dtype})\n"
            f"base.copy_(torch.arange(base.numel(), dtype=torch.float64).reshape({shape}) / 7)\n"
            f"{CLASSES[cls]}\n"
            f"g = (torch.arange(x.numel(), dtype=torch.float64).reshape({shape}) - 2).to(torch.{dtype})\n"
            f"({REACH[reach]}).backward()\n"
            f"result = [x.grad, [s if n != 1 else None for n, s in zip(x.grad.shape, x.grad.stride())],\n"
            f"          x.grad.is_contiguous(), type(x.grad).__name__]")


CASES = [_case(leaf, reach, "tensor", "float64") for leaf in LEAVES for reach in REACH]
CASES += [_case(leaf, reach, cls, "float32") for leaf in ("transposed", "permuted3", "ones_odd_strides", "empty")
          for reach in ("mul", "permuted") for cls in ("parameter", "subclass")]
CASES += [_case(leaf, "mul", "tensor", dtype) for leaf in ("transposed", "channels_last", "gaps")
          for dtype in ("float16", "bfloat16", "float32")]

answers, test_against_upstream = upstream_case_table(CASES)
