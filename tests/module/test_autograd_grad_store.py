"""How loss.backward() stores a leaf's first gradient: as it is when nothing
else can reach it, as a copy when the program can still see the gradient
(a seed the user holds, a hook that kept it, one gradient object reaching
two leaves). Either way .grad never aliases a tensor the program can
change; the cases compare values, strides and sharing with upstream."""

from autograd_cases import upstream_case_table
from conftest import run_python

T = "torch.tensor"

CASES = [
    # the seed flows unchanged through a view (the stored values; whether
    # .grad shares the seed's storage is checked on our side below)
    ("seed_through_view", f"x = {T}([[1., 2.], [3., 4.]], requires_grad=True); s = {T}([1., 2., 3., 4.])\n"
                          f"x.view(4).backward(s)\nresult = [x.grad, list(x.grad.stride())]"),
    # one gradient object reaches two leaves
    ("add_two_leaves", f"a = {T}([1., 2.], requires_grad=True); b = {T}([3., 4.], requires_grad=True)\n"
                       f"(a + b).sum().backward()\nsame = a.grad.data_ptr() == b.grad.data_ptr()\n"
                       f"a.grad.add_(5.)\nresult = [a.grad, b.grad, same]"),
    # a hook that keeps the gradient it saw
    ("hook_keeps_grad", f"x = {T}([1., 2., 3.], requires_grad=True); kept = []\n"
                        f"x.register_hook(lambda g: kept.append(g))\n(x * 2.).sum().backward()\n"
                        f"shared = x.grad.data_ptr() == kept[0].data_ptr()\nkept[0].add_(100.)\n"
                        f"result = [x.grad, shared]"),
    # a hook that answers with a tensor it keeps
    ("hook_replaces_grad", f"x = {T}([1., 2.], requires_grad=True); mine = {T}([7., 8.])\n"
                           f"x.register_hook(lambda g: mine)\n(x * 3.).sum().backward()\n"
                           f"shared = x.grad.data_ptr() == mine.data_ptr()\nmine.add_(1.)\nresult = [x.grad, shared]"),
    # fresh gradients, stored and then accumulated into
    ("fresh_then_accumulate", f"w = {T}([[1., 2.], [3., 4.]], requires_grad=True); x = {T}([[1., -1.], [2., 0.5]])\n"
                              f"(x @ w).sum().backward()\nfirst = w.grad\n"
                              f"(x @ w * 2.).sum().backward()\nresult = [w.grad, w.grad is first, list(w.grad.stride())]"),
    ("transposed_weight", f"w = {T}([[1., 2., 3.], [4., 5., 6.]], requires_grad=True); x = {T}([[1., -1., 2.]])\n"
                          f"(x @ w.t()).sum().backward()\nresult = [w.grad, list(w.grad.stride()), w.grad.is_contiguous()]"),
    ("x_plus_x", f"x = {T}([1., 2.], requires_grad=True)\n(x + x).sum().backward()\nresult = [x.grad]"),
    ("inputs_twice", f"x = {T}([1., 2.], requires_grad=True)\n(x * x).sum().backward(inputs=[x, x])\n"
                     f"result = [x.grad]"),
    ("grad_not_requiring_grad", f"x = {T}([1., 2.], requires_grad=True)\n(x * 3.).sum().backward()\n"
                                f"result = [x.grad.requires_grad, x.grad.grad_fn is None, x.grad.is_leaf]"),
    # one backward reaching a leaf that has .grad, a fresh leaf and a
    # retained result; then a leaf with a post-accumulate hook beside one without
    ("held_fresh_and_retained", f"a = {T}([1., 2.], requires_grad=True); b = {T}([3., 4.], requires_grad=True)\n"
                                f"a.grad = {T}([10., 20.]); held = a.grad\nh = a * b; h.retain_grad()\n"
                                f"(h * h).sum().backward()\n"
                                f"result = [a.grad, a.grad is held, b.grad, h.grad, list(b.grad.stride())]"),
    ("post_accumulate_beside_plain", f"a = {T}([1., 2.], requires_grad=True); b = {T}([3., 4.], requires_grad=True)\n"
                                     f"seen = []\na.register_post_accumulate_grad_hook(lambda t: seen.append(t.grad * 1.))\n"
                                     f"(a * b).sum().backward()\n(a * b * 2.).sum().backward()\n"
                                     f"result = [a.grad, b.grad] + seen"),
    # a leaf of a subclass and a transposed leaf take the general accumulation
    ("subclass_and_transposed", f"class Mine(torch.nn.Parameter): pass\n"
                                f"p = Mine({T}([[1., 2.], [3., 4.]]))\n"
                                f"q = {T}([[1., 2.], [3., 4.]]).t().detach().requires_grad_()\n"
                                f"(p * q).sum().backward()\n"
                                f"result = [p.grad, type(p.grad).__name__, q.grad, list(q.grad.stride())]"),
]


# Upstream lets a leaf's .grad share storage with a seed the caller still
# holds when the seed reaches the leaf through views only; here such a
# gradient is stored as a copy, so writes to the seed never reach .grad.
SEED_STAYS_THE_CALLERS = """
import torch
for make in (lambda x: x.view(4), lambda x: x.reshape(2, 2), lambda x: x.t().t()):
    x = torch.tensor([[1., 2.], [3., 4.]], requires_grad=True)
    s = torch.ones(2, 2) if make(x).dim() == 2 else torch.ones(4)
    make(x).backward(s)
    assert x.grad.data_ptr() != s.data_ptr()
    s.add_(10.)
    assert x.grad.tolist() == [[1., 1.], [1., 1.]], x.grad
print("ok")
"""


def test_seed_stays_the_callers():
    r = run_python(SEED_STAYS_THE_CALLERS)
    assert r.returncode == 0 and r.stdout.strip().endswith("ok"), r.stderr[-3000:]


answers, test_against_upstream = upstream_case_table(CASES)
