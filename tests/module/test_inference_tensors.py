"""Tensors made inside `torch.inference_mode()` against upstream: outside the
mode they take no in-place write (views of them neither; the detached
aliases `detach()` and `.data` do), cannot be made to require grad and cannot
be saved for backward -- each refusal upstream's RuntimeError and message --
while the tensors computed from them outside the mode (clone, sums,
products), views of ordinary tensors taken inside the mode and tensors made
under no_grad or inference_mode(False) are ordinary tensors. A refused write
leaves the tensor as it was (upstream's kernels have written some of them
already when they raise), so only the answer of the refused call is compared."""
from expr_oracle import expr_params, upstream_table

ENV = r'''
def made_in(mode, make=lambda: torch.arange(3.)):
    with mode:
        return make()
def inf(make=lambda: torch.arange(3.)):
    return made_in(torch.inference_mode(), make)
w = torch.ones(3, requires_grad=True)
def view_inside(f):
    base = torch.arange(3.)
    with torch.inference_mode():
        return f(base)
def within(mode, f):
    with mode:
        return f()
def nested(outer, inner, f):
    with outer:
        with inner:
            return f()
def written(t, f):
    f(t)
    return t
def set_requires_grad(t):
    t.requires_grad = True
    return t.requires_grad
def grad_of(f):
    x = torch.ones(3, requires_grad=True)
    f(x).sum().backward()
    return x.grad
'''

WRITES = expr_params(
    # An inference tensor, and views of it made inside or outside the mode.
    "inf().add_(1)", "inf().zero_()", "inf().fill_(2.)", "inf().copy_(torch.ones(3))", "inf().sin_()",
    "inf().mul_(w)", "inf().__setitem__(0, 5.)", "inf().__iadd__(1)", "inf().uniform_().shape",
    "inf().clamp_(0, 1)", "inf()[1:].add_(1)", "inf().view(3, 1).t().add_(1)", "inf().reshape(3).mul_(2)",
    "inf(lambda: torch.arange(3.)[1:]).add_(1)", "inf(lambda: torch.arange(6.).view(2, 3)).unbind(0)[0].add_(1)",
    "inf(lambda: torch.arange(3)).add_(1)", "inf().as_strided((2,), (1,)).add_(1)",
    # Refused under no_grad and inference_mode(False) too; allowed inside the mode.
    "within(torch.no_grad(), lambda: inf().add_(1))",
    "within(torch.inference_mode(False), lambda: inf().add_(1))",
    "within(torch.inference_mode(), lambda: inf().add_(1))",
    "nested(torch.inference_mode(), torch.inference_mode(False), lambda: inf().add_(1))",
    # The detached aliases take writes; views of them do not.
    "inf().detach().add_(1)", "inf().data.mul_(3)", "inf().detach().zero_()", "inf().data.copy_(torch.ones(3))",
    "inf().detach()[1:].add_(1)", "inf().data[1:].add_(1)", "inf().detach().__setitem__(0, 5.)",
    # Ordinary tensors: computed from one outside the mode, or made outside it.
    "inf().clone().add_(1)", "inf().sum().add_(1)", "(inf() * 2).add_(1)", "torch.zeros_like(inf()).add_(1)",
    "written(torch.ones(3), lambda t: t.copy_(inf()))", "written(torch.ones(3), lambda t: t.__setitem__(0, inf()[0]))",
    "view_inside(lambda b: b.view(3)).add_(1)", "view_inside(lambda b: b[1:]).mul_(2)",
    "made_in(torch.no_grad()).add_(1)",
    "nested(torch.inference_mode(), torch.inference_mode(False), lambda: torch.ones(3)).add_(1)",
    "written(torch.ones(3), lambda t: within(torch.inference_mode(), lambda: t.add_(1)))",
)

REQUIRES_GRAD = expr_params(
    "inf().requires_grad_()", "set_requires_grad(inf())", "inf()[1:].requires_grad_()",
    "inf().detach().requires_grad_()", "inf().data.requires_grad_()", "inf().requires_grad_(False)",
    "inf().requires_grad_(False).requires_grad", "torch.nn.Parameter(inf())",
    "torch.nn.Parameter(inf(), requires_grad=False) * 1", "inf().clone().requires_grad_().is_leaf",
    "(inf() + 0).requires_grad_().requires_grad", "within(torch.no_grad(), lambda: inf().requires_grad_())",
    "within(torch.inference_mode(), lambda: inf().requires_grad_().requires_grad)",
    "made_in(torch.no_grad()).requires_grad_().requires_grad",
)

SAVED = expr_params(
    # A rule that reads the inference tensor's value refuses when recorded.
    "w * inf()", "inf() * w", "w / inf()", "inf() / w", "w.exp() * inf()", "torch.mm(w.view(1, 3), inf().view(3, 1))",
    "w * inf().detach()", "w * inf().data", "w * inf()[0:3]", "torch.maximum(w, inf())",
    "torch.autograd.grad((w * inf()).sum(), w)",
    "within(torch.inference_mode(False), lambda: w * inf())",
    # Nothing saved, a value no rule reads, no graph, or an ordinary copy: computed.
    "w + inf()", "inf() - w", "torch.cat([w, inf()])", "w * inf().clone()", "w * inf().sum()",
    "within(torch.no_grad(), lambda: w * inf())", "within(torch.inference_mode(), lambda: w * inf())",
    "grad_of(lambda x: x * inf().clone())", "grad_of(lambda x: x + inf())", "grad_of(lambda x: x * 2 + inf()[1:2])",
    "grad_of(lambda x: x * made_in(torch.no_grad()))",
)

upstream_writes, test_inference_tensor_writes = upstream_table(ENV, WRITES, fixture="upstream_writes")
upstream_requires_grad, test_inference_tensor_requires_grad = upstream_table(ENV, REQUIRES_GRAD,
                                                                             fixture="upstream_requires_grad")
upstream_saved, test_inference_tensor_saved_for_backward = upstream_table(ENV, SAVED, fixture="upstream_saved")
