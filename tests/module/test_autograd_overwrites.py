"""Eager autograd against upstream for writes that replace a graph value's
elements: the overwrite stays in the graph and passes a zero gradient for
the elements it replaced (the full one for those it kept), so the leaves
before it get zeros rather than None, autograd.grad finds them and
optimizers keep their state, and the written tensor taken as the root of
autograd.grad differentiates its current value; and retain_grad() / autograd.grad on a view
whose storage is written afterwards answer for the node the view had when it
was last asked about (read, retained, its grad_fn asked), as upstream's."""
import pytest

from conftest import ours_and_oracle_json
from test_autograd_soundness import TABLE_HELPERS as HELPERS

# Every in-place form that replaces some or all elements of y = w * 2 (and of
# views of it), with whether upstream's grad_fn name of y is compared.
OVERWRITES = HELPERS + r'''
SHAPE = (2, 3)
WEIGHT = torch.arange(1., 7.).reshape(SHAPE)

FORMS = {
    "zero_": (True, lambda y: y.zero_()),
    "fill_scalar": (True, lambda y: y.fill_(5.)),
    "fill_int": (True, lambda y: y.fill_(2)),
    "fill_tensor_constant": (True, lambda y: y.fill_(torch.tensor(5.))),
    "copy_constant": (True, lambda y: y.copy_(torch.full(SHAPE, 7.))),
    "copy_broadcast_row": (True, lambda y: y.copy_(torch.tensor([7., 8., 9.]))),
    "copy_broadcast_scalar": (True, lambda y: y.copy_(torch.tensor(7.))),
    "copy_other_dtype": (True, lambda y: y.copy_(torch.ones(SHAPE, dtype=torch.float64))),
    "mul_zero": (True, lambda y: y.mul_(0)),
    "masked_fill_some": (True, lambda y: y.masked_fill_(torch.tensor([[True, False, True], [False, False, True]]), 0.)),
    "masked_fill_all": (True, lambda y: y.masked_fill_(torch.ones(SHAPE, dtype=torch.bool), -1.)),
    "index_put_constant": (True, lambda y: y.index_put_((torch.tensor([1]),), y.new_tensor(3.))),
    "index_put_mask": (True, lambda y: y.index_put_((torch.tensor([[False, True, True], [True, False, False]]),), y.new_tensor(0.))),
    "index_put_rows": (True, lambda y: y.index_put_((torch.tensor([1]),), y.new_zeros(3))),
    "setitem_ellipsis_tensor": (True, lambda y: y.__setitem__(Ellipsis, torch.ones(SHAPE))),
    "setitem_all_scalar": (False, lambda y: y.__setitem__(slice(None), 4.)),
    "slice_zero_": (False, lambda y: y[:].zero_()),
    "view_zero_": (False, lambda y: y.view(6).zero_()),
    "view_fill_": (False, lambda y: y.view(3, 2).fill_(1.)),
    "setitem_rows_scalar": (False, lambda y: y.__setitem__(slice(1, None), 0.)),
    "setitem_row_tensor": (False, lambda y: y.__setitem__(0, torch.tensor([1., 2., 3.]))),
    "setitem_column": (False, lambda y: y.__setitem__((slice(None), 1), 0.)),
    "select_fill_": (False, lambda y: y[0].fill_(5.)),
    "select_zero_": (False, lambda y: y[1].zero_()),
    "element_fill_": (False, lambda y: y[0, 2].fill_(5.)),
    "transposed_row_zero_": (False, lambda y: y.t()[1].zero_()),
    "stepped_copy_": (False, lambda y: y.view(6)[::2].copy_(torch.tensor([1., 2., 3.]))),
    "view_of_view_fill_": (False, lambda y: y[1].view(3)[1:].fill_(0.)),
    "zero_then_add_": (True, lambda y: y.zero_().add_(torch.ones(SHAPE))),
    "fill_then_mul_": (True, lambda y: y.fill_(2.).mul_(3.)),
}

def run(form, dtype):
    named, write = FORMS[form]
    w = torch.ones(SHAPE, dtype=dtype, requires_grad=True)
    b = torch.full(SHAPE, 0.5, dtype=dtype, requires_grad=True)
    y = w * 2
    write(y)
    # The written tensor itself as a root, before any call reads it: its
    # gradient starts from its current value.
    rooted = attempt(lambda: [g(t) for t in torch.autograd.grad(y, [w], WEIGHT.to(dtype), retain_graph=True)])
    name = type(y.grad_fn).__name__ if named else None
    loss = ((y + b) * WEIGHT.to(dtype)).sum()
    found = attempt(lambda: [g(t) for t in torch.autograd.grad(loss, [w, b], retain_graph=True)])
    loss.backward()
    return [g(w.grad), g(b.grad), found, y.requires_grad, name, g(y), rooted]

out = {}
for form in FORMS:
    for dtype in (torch.float32, torch.float64):
        out["{}-{}".format(form, str(dtype)[6:])] = attempt(lambda: run(form, dtype))
print(json.dumps(out))
'''

OVERWRITE_FORMS = [
    "zero_", "fill_scalar", "fill_int", "fill_tensor_constant", "copy_constant", "copy_broadcast_row",
    "copy_broadcast_scalar", "copy_other_dtype", "mul_zero", "masked_fill_some", "masked_fill_all",
    "index_put_constant", "index_put_mask", "index_put_rows", "setitem_ellipsis_tensor",
    "setitem_all_scalar", "slice_zero_", "view_zero_", "view_fill_", "setitem_rows_scalar", "setitem_row_tensor",
    "setitem_column", "select_fill_", "select_zero_", "element_fill_", "transposed_row_zero_", "stepped_copy_",
    "view_of_view_fill_", "zero_then_add_", "fill_then_mul_",
]
OVERWRITE_IDS = ["{}-{}".format(f, d) for f in OVERWRITE_FORMS for d in ("float32", "float64")]


# An overwritten parameter stays in the optimizer's view: weight decay moves
# it, Adam keeps its state.
OPTIMIZERS = HELPERS + r'''
def train(name):
    w = torch.tensor([1., -2., 3.], requires_grad=True); b = torch.full((3,), 0.5, requires_grad=True)
    opt = {"sgd_weight_decay": lambda: torch.optim.SGD([w, b], lr=0.1, weight_decay=0.1),
           "sgd_momentum": lambda: torch.optim.SGD([w, b], lr=0.1, momentum=0.9, weight_decay=0.01),
           "adam": lambda: torch.optim.Adam([w, b], lr=0.1),
           "adamw": lambda: torch.optim.AdamW([w, b], lr=0.1, weight_decay=0.1)}[name]()
    for step in range(3):
        opt.zero_grad()
        y = w * 2
        y.zero_() if step % 2 == 0 else y.fill_(1.)
        ((y + b * b) * torch.tensor([1., 2., 3.])).sum().backward()
        opt.step()
    return [g(w), g(b), g(w.grad), [sorted(opt.state[p]) for p in (w, b)]]

print(json.dumps({n: attempt(lambda: train(n)) for n in ("sgd_weight_decay", "sgd_momentum", "adam", "adamw")}))
'''


OPTIMIZER_NAMES = ["sgd_weight_decay", "sgd_momentum", "adam", "adamw"]


# retain_grad() on a view, and autograd.grad asked about one, when the view's
# storage is written afterwards: through the base, through the view itself,
# through another view or a view of the view, before or after retain_grad(),
# with the loss reading the base or the view. Each case: the tensor asked
# about (a view of y = x * 3), the write, whether retain_grad() comes after
# the write, and the loss.
RETAINED_VIEWS = HELPERS + r"""
TENS = torch.tensor([10., 20.])
ON_Y = lambda y, v: (y ** 2).sum()
ON_V = lambda y, v: (v ** 2).sum()

CASES = {
    "base_written_over_the_view": (lambda y: y[1:3], lambda y, v: y[2:].mul_(TENS), False, ON_Y),
    "base_written_beside_the_view": (lambda y: y[1:3], lambda y, v: y[3:].mul_(10.), False, ON_Y),
    "base_written_whole": (lambda y: y[1:3], lambda y, v: y.mul_(2.), False, ON_Y),
    "view_itself_written": (lambda y: y[1:3], lambda y, v: v.mul_(5), False, ON_Y),
    "view_itself_added_to": (lambda y: y[1:3], lambda y, v: v.add_(1), False, ON_Y),
    "view_element_set": (lambda y: y[1:3], lambda y, v: v.__setitem__(0, 0.), False, ON_Y),
    "view_of_the_view_written": (lambda y: y.view(2, 2), lambda y, v: v[0].mul_(2), False, ON_Y),
    "whole_view_base_written": (lambda y: y.view(2, 2), lambda y, v: y[0:1].mul_(2), False, ON_Y),
    "overlapping_view_written": (lambda y: y[1:3], lambda y, v: y[0:2].mul_(7.), False, ON_Y),
    "disjoint_view_written": (lambda y: y[1:3], lambda y, v: y[3:].mul_(7.), False, ON_Y),
    "sub_view_of_the_view_retained": (lambda y: y[1:3][0:1], lambda y, v: y.mul_(2), False, ON_Y),
    "written_before_retain_grad": (lambda y: y[1:3], lambda y, v: y[2:].mul_(TENS), True, ON_Y),
    "view_written_before_retain_grad": (lambda y: y[1:3], lambda y, v: v.mul_(5), True, ON_Y),
    "loss_reads_the_written_view": (lambda y: y[1:3], lambda y, v: v.mul_(5), False, ON_V),
    "loss_reads_the_view_after_a_base_write": (lambda y: y[1:3], lambda y, v: y.mul_(2), False, ON_V),
    "loss_reads_the_view_written_before_retain_grad": (lambda y: y[1:3], lambda y, v: y[2:].mul_(TENS), True, ON_V),
    "view_read_before_the_write_only": (lambda y: y[1:3], lambda y, v: (y.mul_(2), v.grad_fn, y[3:].mul_(3)), False, ON_Y),
    "no_write_loss_on_base": (lambda y: y[1:3], lambda y, v: None, False, ON_Y),
    "no_write_loss_on_view": (lambda y: y[1:3], lambda y, v: None, False, lambda y, v: (v ** 2).sum() + y.sum()),
    "retained_result_written_itself": (lambda y: y * 1, lambda y, v: v.mul_(5), False, ON_V),
    "retained_base_written_through_view": (lambda y: y, lambda y, v: y[1:3].mul_(5), False, ON_Y),
    "retained_again_after_the_write": (lambda y: y[1:3], lambda y, v: (y.mul_(2), v.retain_grad()), False, ON_V),
}

def retained(make, write, after, loss):
    x = torch.tensor([1., 2., 3., 4.], requires_grad=True)
    y = x * 3; v = make(y)
    if not after:
        v.retain_grad()
    write(y, v)
    if after:
        v.retain_grad()
    loss(y, v).backward()
    return [g(v.grad), g(x.grad)]

def asked(make, write, after, loss, **kw):
    x = torch.tensor([1., 2., 3., 4.], requires_grad=True)
    y = x * 3; v = make(y)
    write(y, v)
    return attempt(lambda: [g(t) for t in torch.autograd.grad(loss(y, v), v, **kw)])

out = {name: attempt(lambda: retained(*steps)) for name, steps in CASES.items()}
GRADS = {
    "grad_of_view_after_base_write": ("base_written_over_the_view", {}),
    "grad_of_written_view_loss_on_base": ("view_itself_written", {}),
    "grad_of_written_view_allow_unused": ("view_itself_written", {"allow_unused": True}),
    "grad_of_written_view_loss_on_view": ("loss_reads_the_written_view", {}),
    "grad_of_view_read_after_base_write": ("base_written_whole", {}),
}
for name, (case, kw) in GRADS.items():
    make, write, after, loss = CASES[case]
    if name == "grad_of_view_read_after_base_write":
        loss = lambda y, v: (y ** 2).sum() + (v * 1).sum()
    out[name] = attempt(lambda: asked(make, write, after, loss, **kw))
print(json.dumps(out))
"""

RETAINED_VIEW_CASES = [
    "base_written_over_the_view", "base_written_beside_the_view", "base_written_whole", "view_itself_written",
    "view_itself_added_to", "view_element_set", "view_of_the_view_written", "whole_view_base_written",
    "overlapping_view_written", "disjoint_view_written", "sub_view_of_the_view_retained",
    "written_before_retain_grad", "view_written_before_retain_grad", "loss_reads_the_written_view",
    "loss_reads_the_view_after_a_base_write", "loss_reads_the_view_written_before_retain_grad",
    "view_read_before_the_write_only", "no_write_loss_on_base", "no_write_loss_on_view",
    "retained_result_written_itself", "retained_base_written_through_view", "retained_again_after_the_write",
    "grad_of_view_after_base_write", "grad_of_written_view_loss_on_base", "grad_of_written_view_allow_unused",
    "grad_of_written_view_loss_on_view", "grad_of_view_read_after_base_write",
]


# A view (or a chain of them) read before its storage is written through
# another tensor, or through itself, or (for a leaf) under no_grad: the
# gradient every kept tensor retains and the leaf's, with retain_grad() before
# or after the write, the view's node asked about after it or not, and reads
# after it. Each case is a program over the leaf x that sets `loss` and
# `keep`; the grad_fn names of the views among `keep` are asked after the
# program in a run of their own (asking changes which node a view retains the
# gradient of).
READ_BEFORE_WRITE = HELPERS + r"""
ISSUE = "t1 = x * 0.75; t2 = t1.unsqueeze(-1); t2.retain_grad(); t5 = (-t2).sum() * 1.7; "
PROGRAMS = {
    "read_then_base_written_through_a_slice": ISSUE + "t1[1:].relu_(); loss = t5; keep = [t2]",
    "grad_fn_asked_after_the_write": ISSUE + "t1[1:].relu_(); t2.grad_fn; loss = t5; keep = [t2]",
    "is_leaf_asked_after_the_write": ISSUE + "t1[1:].relu_(); t2.is_leaf; loss = t5; keep = [t2]",
    "printed_after_the_write": ISSUE + "t1[1:].relu_(); str(t2); loss = t5; keep = [t2]",
    "retain_grad_again_after_the_write": ISSUE + "t1[1:].relu_(); t2.retain_grad(); loss = t5; keep = [t2]",
    "retain_grad_first_after_the_write":
        "t1 = x * 0.75; t2 = t1.unsqueeze(-1); t5 = (-t2).sum() * 1.7; t1[1:].relu_(); t2.retain_grad(); "
        "loss = t5; keep = [t2]",
    "read_before_and_after_the_write": ISSUE + "t1[1:].relu_(); loss = t5 + (t2 * 3).sum(); keep = [t2]",
    "written_through_a_slice_of_the_view": ISSUE + "t2[1:].relu_(); loss = t5 + (t2 * 3).sum(); keep = [t2]",
    "written_through_the_view_itself": ISSUE + "t2.mul_(2); loss = t5 + (t2 * 3).sum(); keep = [t2]",
    "the_base_retained_too":
        "t1 = x * 0.75; t1.retain_grad(); t2 = t1.unsqueeze(-1); t2.retain_grad(); t5 = (-t2).sum() * 1.7; "
        "t1[1:].relu_(); loss = t5 + (t1 * 2).sum(); keep = [t1, t2]",
    "a_chain_of_two_views":
        "t1 = x * 0.75; t2 = t1.unsqueeze(-1); t3 = t2.transpose(0, 1); t2.retain_grad(); t3.retain_grad(); "
        "t5 = (-t3).sum() * 1.7 + (t2 * 2).sum(); t1[1:].relu_(); loss = t5; keep = [t2, t3]",
    "a_chain_read_after_the_write":
        "t1 = x * 0.75; t2 = t1.unsqueeze(-1); t3 = t2.transpose(0, 1); t2.retain_grad(); t3.retain_grad(); "
        "t5 = (-t3).sum(); t1[:2].mul_(3); loss = t5 + (t3 * t3).sum(); keep = [t2, t3]",
    "a_view_of_the_view_written":
        "t1 = x * 0.75; t2 = t1.view(2, 2); t2.retain_grad(); t5 = t2.sum(); t2[0].mul_(2); "
        "loss = t5 + (t1 * 1.5).sum(); keep = [t2]",
    "leaf_view_then_no_grad_write":
        "t2 = x.unsqueeze(-1); t2.retain_grad(); t5 = (-t2).sum() * 1.7\n"
        "with torch.no_grad(): x[1:].mul_(2)\nloss = t5; keep = [t2]",
    "leaf_view_asked_after_a_no_grad_write":
        "t2 = x.unsqueeze(-1); t2.retain_grad(); t5 = (-t2).sum() * 1.7\n"
        "with torch.no_grad(): x[1:].mul_(2)\nt2.grad_fn; loss = t5; keep = [t2]",
    "leaf_view_read_after_a_no_grad_write":
        "t2 = x.unsqueeze(-1); t2.retain_grad(); t5 = (-t2).sum() * 1.7\n"
        "with torch.no_grad(): x[1:].mul_(2)\nloss = t5 + (t2 * 3).sum(); keep = [t2]",
    "leaf_read_before_and_after_a_no_grad_write":
        "t5 = (x * 2).sum()\nwith torch.no_grad(): x.mul_(2)\nloss = t5 + (x * 3).sum(); keep = []",
    "backward_from_a_written_view":
        "t1 = x * 1; t2 = t1[1:]; t1.mul_(2); t2.retain_grad(); loss = t2; keep = [t1, t2]",
    "backward_from_a_view_of_a_no_grad_written_leaf":
        "t2 = x[1:]; t2.retain_grad()\nwith torch.no_grad(): x.mul_(2)\nloss = t2; keep = [t2]",
}

def program(src):
    env = {"torch": torch, "x": torch.tensor([1., -2., 3., -4.], requires_grad=True)}
    exec(src, env)
    return env

def grads(src):
    env = program(src)
    loss = env["loss"]
    loss.backward(None if loss.dim() == 0 else torch.linspace(0.5, 1.5, loss.numel()).reshape(loss.shape))
    return [g(t.grad) for t in env["keep"]] + [g(env["x"].grad)]

def names(src):
    return [type(t.grad_fn).__name__ for t in program(src)["keep"] if t._base is not None]

print(json.dumps({name: attempt(lambda: [grads(src), names(src)]) for name, src in PROGRAMS.items()}))
"""

READ_BEFORE_WRITE_CASES = [
    "read_then_base_written_through_a_slice", "grad_fn_asked_after_the_write", "is_leaf_asked_after_the_write",
    "printed_after_the_write", "retain_grad_again_after_the_write", "retain_grad_first_after_the_write",
    "read_before_and_after_the_write", "written_through_a_slice_of_the_view", "written_through_the_view_itself",
    "the_base_retained_too", "a_chain_of_two_views", "a_chain_read_after_the_write", "a_view_of_the_view_written",
    "leaf_view_then_no_grad_write", "leaf_view_asked_after_a_no_grad_write", "leaf_view_read_after_a_no_grad_write",
    "leaf_read_before_and_after_a_no_grad_write", "backward_from_a_written_view",
    "backward_from_a_view_of_a_no_grad_written_leaf",
]


# Each table runs once on each side; every case must succeed upstream.
TABLES = {
    "overwrites": (OVERWRITES, OVERWRITE_IDS),
    "optimizers": (OPTIMIZERS, OPTIMIZER_NAMES),
    "retained_views": (RETAINED_VIEWS, RETAINED_VIEW_CASES),
    "read_before_write": (READ_BEFORE_WRITE, READ_BEFORE_WRITE_CASES),
}


@pytest.fixture(scope="module")
def answers():
    done = {}

    def of(table):
        if table not in done:
            done[table] = ours_and_oracle_json(TABLES[table][0])
        return done[table]
    return of


@pytest.mark.parametrize("table,case", [pytest.param(t, c, id="{}-{}".format(t, c))
                                        for t, (_, cases) in TABLES.items() for c in cases])
def test_matches_upstream(answers, table, case):
    ours, oracle = answers(table)
    assert set(oracle) == set(TABLES[table][1])
    assert oracle[case][0] == "ok"
    assert ours[case] == oracle[case]
