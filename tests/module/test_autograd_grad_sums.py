"""Two gradients reaching one tensor are summed, and the sweep writes the
sum into the earlier gradient when nothing else can see it (a weight read
twice, a tied embedding). Where something can -- one gradient object handed
to both operands of an addition, a view of a view's gradient, a hook or
retain_grad keeping it, the caller's own seed -- the sum is a new tensor and
what was kept is unchanged. Every case compares the bits, dtype and strides
of the gradients with upstream."""

import pytest

from autograd_cases import upstream_case_table

T = "torch.tensor"
# The bits of a tensor, its dtype and strides: sums are compared exactly.
BITS = ("def bits(t):\n"
        "    return [str(t.dtype), list(t.stride()), [float(v).hex() for v in t.detach().flatten().tolist()]]\n")
W = f"w = torch.linspace(-1.3, 2.1, 24).reshape(4, 6).requires_grad_()\n"
A = f"a = torch.linspace(0.7, -1.9, 24).reshape(4, 6)\n"

CASES = [(name, BITS + src) for name, src in [
    # the in-place sum: a weight read twice, in float32 and float64
    ("weight_read_twice", W + A + "((w * a).sum() + (w * 3.1).sum()).backward()\nresult = [bits(w.grad)]"),
    ("weight_read_three_times", W + A + "((w * a).sum() + (w / 7.).sum() + (w * w).sum()).backward()\n"
                                        "result = [bits(w.grad)]"),
    # the sum lands in the first gradient's buffer, as upstream's does
    ("sum_written_into_first_gradient", W + A + "ptrs = []\n"
                                            "class Double(torch.autograd.Function):\n"
                                            "    @staticmethod\n    def forward(ctx, x):\n        return x * 2.\n"
                                            "    @staticmethod\n    def backward(ctx, g):\n        r = g * 2.\n"
                                            "        ptrs.append(r.data_ptr())\n        return r\n"
                                            "s = (w * 3.).sum()\nu = Double.apply(w)\n((u * a).sum() + s).backward()\n"
                                            "result = [bits(w.grad), w.grad.data_ptr() == ptrs[0]]"),
    ("sum_into_view_of_lone_value", W + A + "class Double(torch.autograd.Function):\n"
                                            "    @staticmethod\n    def forward(ctx, x):\n        return x * 2.\n"
                                            "    @staticmethod\n    def backward(ctx, g):\n"
                                            "        return (g * 2.).view(24).view(4, 6)\n"
                                            "s = (w * 3.).sum()\nu = Double.apply(w)\n((u * a).sum() + s).backward()\n"
                                            "result = [bits(w.grad), w.grad._base is None]"),
    ("float64_weight", "w = torch.linspace(-1.3, 2.1, 24, dtype=torch.float64).reshape(4, 6).requires_grad_()\n"
                       "a = torch.linspace(0.7, -1.9, 24, dtype=torch.float64).reshape(4, 6)\n"
                       "((w * a).sum() + (w * w).sum()).backward()\nresult = [bits(w.grad)]"),
    # (its products' last bits are not upstream's: values within a tolerance)
    ("tied_embedding", "e = torch.linspace(-0.5, 0.8, 40).reshape(10, 4).requires_grad_()\n"
                       "i = torch.tensor([[1, 3, 3, 9], [0, 1, 2, 9]])\nh = torch.nn.functional.embedding(i, e) * 1.5\n"
                       "logits = h @ e.t()\n"
                       "torch.nn.functional.cross_entropy(logits.reshape(-1, 10), i.reshape(-1)).backward()\n"
                       "result = [e.grad, list(e.grad.stride())]"),
    ("signed_zeros", "w = torch.tensor([0., -0., 1., -1.], requires_grad=True)\n"
                     "((w * torch.tensor([-0., -0., 0., -0.])).sum() + (w * torch.tensor([0., -0., -0., -0.])).sum())"
                     ".backward()\nresult = [bits(w.grad)]"),
    ("accumulated_twice_into_grad", W + A + "for k in range(2):\n    ((w * a).sum() + (w * (k + 2.)).sum()).backward()\n"
                                            "result = [bits(w.grad)]"),
    # one gradient object reaching both operands
    ("y_is_a_plus_a", W + "v = w * 2.\n(v + v).sum().backward()\nresult = [bits(w.grad)]"),
    ("view_plus_view", W + "x = w.view(24)\nz = x + x\n(z * torch.arange(24.)).sum().backward()\n"
                           "result = [bits(w.grad)]"),
    ("add_hands_one_gradient_on", W + A + "v = w * 2.\nu = v + a\n((u * a).sum() + (v * 3.).sum()).backward()\n"
                                          "result = [bits(w.grad)]"),
    # a hook keeps the gradient a later one is added to
    ("function_keeps_its_gradient", W + A + "kept = []\n"
                                        "class Keep(torch.autograd.Function):\n"
                                        "    @staticmethod\n    def forward(ctx, x):\n        return x * 1.\n"
                                        "    @staticmethod\n    def backward(ctx, g):\n        kept.append(g)\n        return g\n"
                                        "v = w * 2.\ns = (v * 3.).sum()\nu = Keep.apply(v)\n"
                                        "((u * a).sum() + s).backward()\nresult = [bits(w.grad), bits(kept[0])]"),
    ("hook_keeps_leaf_gradient", W + A + "kept = []\nw.register_hook(lambda g: kept.append(g))\n"
                                         "((w * a).sum() + (w * 3.).sum()).backward()\n"
                                         "result = [bits(w.grad), bits(kept[0]), w.grad.data_ptr() == kept[0].data_ptr()]"),
    # a retained gradient is not written by a later sum
    ("retained_result_read_twice", W + A + "h = w * 2.\nh.retain_grad()\n((h * a).sum() + (h * 3.).sum()).backward()\n"
                                           "first = h.grad\nfirst_bits = bits(first)\n"
                                           "((h * a).sum() + (h * 5.).sum()).backward()\n"
                                           "result = [bits(w.grad), first_bits, bits(first), bits(h.grad)]"),
    ("retained_and_passed_on", W + A + "h = w * 2.\nh.retain_grad()\nu = h + 0.\n"
                                       "((u * a).sum() + (h * 3.).sum() + (u * u).sum()).backward()\n"
                                       "result = [bits(w.grad), bits(h.grad)]"),
    # the caller's seed reaching a tensor twice stays the caller's
    ("seed_read_twice", W + "s = torch.linspace(1., 2., 24).reshape(4, 6)\nv = w * 2.\n(v + v).backward(s)\n"
                            "result = [bits(w.grad), bits(s)]"),
    ("autograd_grad_twice", W + A + "loss = (w * a).sum() + (w * w).sum()\n"
                                    "g1, = torch.autograd.grad(loss, w, retain_graph=True)\nb1 = bits(g1)\n"
                                    "g2, = torch.autograd.grad(loss, w)\nresult = [b1, bits(g1), bits(g2)]"),
]]

answers, test_against_upstream = upstream_case_table(CASES)

