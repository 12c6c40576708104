"""A fixed-seed generated comparison with upstream of how long recorded
results live (lifetime_programs.py): a result the program drops is freed at
once unless something still reaches it -- a later call that saved it, a view
of it, another result of its call that is in use -- as upstream frees a
graph node and what it saved when the last thing reaching it goes. Each
program logs which of the values it watched (by weak reference) are alive
after a collection, before and after a backward from a value it kept, and
the leaves' gradients; the log must be upstream's (gradients within 1e-12)
up to the same exception type. A log that ends in a refusal by name
(NotImplementedError) where upstream went on is counted apart."""
from conftest import generated_comparison
from lifetime_programs import classify_log, programs, script
from expr_oracle import expr_params, upstream_table
from program_draws import family_count

SEED, COUNT = 20261215, family_count(300)
PROGRAMS = programs(SEED, COUNT)


def classify(program, ours, theirs):
    return classify_log(ours, theirs, refusal_ends_log=True)


# Programs whose difference is known and not yet mended (index: why).
# A refusal by name of a gradient or placeholder comes before upstream's own error.
REFUSED_FIRST = "this system refuses by name before upstream raises its own error"
KNOWN = {
    100: REFUSED_FIRST,
    287: REFUSED_FIRST,
}


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_lifetime_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse", "refused-by-name"), COUNT // 2, 5,
    lambda p: p.splitlines()[3].strip()[:40], known=KNOWN)


# Shrunk cases the tape's prompt release once got wrong: a write into a
# custom Function's view of an operand the program dropped, and a backward
# after a complex view of a leaf was dropped (its node released). A view
# holds its base while it lives, through a backward too, and `_base` is that
# object even when the program dropped every other reference to it; the base
# goes with the last view. An operand a rule reads goes once that rule's node
# goes (released, or consumed by a backward) while a later node still reaches
# the operand's own node.
SHRUNK_ENV = r'''
import gc, weakref
class Tail(torch.autograd.Function):
    @staticmethod
    def forward(ctx, a):
        return a[1:]
    @staticmethod
    def backward(ctx, g):
        return torch.cat([torch.zeros(1), g])
def err(f):
    try:
        f()
        return "ok"
    except Exception as e:
        return type(e).__name__ + ": " + str(e)[:60]
def tail_write(pick):
    x = torch.ones(3, requires_grad=True)
    return err(lambda: pick(Tail.apply(x * 1)).relu_())
def complex_after_dropped_view(drop):
    R = torch.arange(12., dtype=torch.float64).view(2, 3, 2)
    if drop:
        t = torch.view_as_complex(R.clone().requires_grad_())
        del t
    z = torch.view_as_complex(R.clone()).requires_grad_()
    w = z * 2
    w.mul_(torch.view_as_complex(R + 1))
    return torch.autograd.grad(w.abs().sum(), [z])[0]
def view_lifetimes(make, retain, pick):
    x = torch.arange(12., dtype=torch.float64).view(4, 3).requires_grad_()
    y = make(x)
    v = pick(y)
    r = weakref.ref(y)
    del y
    gc.collect()
    log = [r() is not None, v._base is r()]
    if retain is not None:
        (v * 1).sum().backward(retain_graph=retain)
        gc.collect()
        log += [r() is not None, v._base is r(), x.grad]
    del v
    gc.collect()
    return log + [r() is None]
def base_of_temporary():
    v = torch.ones(4)[1:]
    w = v[1:]
    return [v._base, w._base is v._base, v._base._base]
def operand_after_its_reader(retained, consumed):
    x = torch.arange(12., dtype=torch.float64).view(4, 3).requires_grad_()
    a = x.clone()
    p = a.pow(2)
    s = a + a
    r = weakref.ref(a)
    del a
    log = []
    if retained:
        (p * 1).sum().backward(retain_graph=True)
    gc.collect()
    log.append(r() is not None)
    if consumed:
        p.sum().backward()
    gc.collect()
    log.append(r() is not None)
    del p
    gc.collect()
    return log + [r() is not None, s.grad_fn is not None]
def split_of_max_values():
    x = torch.arange(12., dtype=torch.float64).view(4, 3).requires_grad_()
    v, i = (x * 1).max(0)
    a, b = v.split(2)
    r = weakref.ref(v)
    del v, b
    gc.collect()
    log = [r() is not None, a._base is r()]
    del a
    gc.collect()
    return log + [r() is None]
def dropped_result_freed():
    x = torch.randn(4, 3).requires_grad_()
    y = x * 2
    r = weakref.ref(y)
    del y
    gc.collect()
    return r() is None
'''
SHRUNK = expr_params("tail_write(lambda t: t)", "tail_write(lambda t: t[0])", "complex_after_dropped_view(True)",
                     "complex_after_dropped_view(False)", "dropped_result_freed()",
                     "view_lifetimes(lambda x: x * 3, None, lambda y: y.unsqueeze(0).squeeze(0))",
                     "view_lifetimes(lambda x: x * 3, True, lambda y: y.unsqueeze(0).squeeze(0))",
                     "view_lifetimes(lambda x: x + 1, False, lambda y: y.expand(4, 3))",
                     "view_lifetimes(lambda x: x / 3, True, lambda y: y.t().t()[1:])",
                     "view_lifetimes(lambda x: torch.ones(4, 3), None, lambda y: y.view(2, 6))",
                     "base_of_temporary()", "operand_after_its_reader(True, True)", "operand_after_its_reader(False, True)",
                     "operand_after_its_reader(True, False)",
                     "split_of_max_values()")
upstream_shrunk, test_shrunk_lifetime_cases = upstream_table(SHRUNK_ENV, SHRUNK, rtol=1e-12, atol=0,
                                                             fixture="upstream_shrunk")
