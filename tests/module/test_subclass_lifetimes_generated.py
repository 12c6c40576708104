"""A fixed-seed generated comparison with upstream of how long tensor-subclass
instances and weakly referenced tensors live while a graph reaches them
(subclass_lifetime_programs.py): an instance a later call saved lives while
that call's node does, whatever its class, and its `__del__` runs once, when
the last reference goes; one no call saved goes when the program lets go of
it; a leaf lives while the graph reads it. Each program logs which watched
values are alive and which instances' `__del__` ran at each checkpoint, the
leaves' gradients and retained gradients after each backward, and how often
each hook ran; the log must be upstream's (gradients within 1e-12) up to the
same exception type."""
import pytest

from conftest import generated_comparison, run_oracle, run_python
from lifetime_programs import classify_log
from subclass_lifetime_programs import programs, script
from program_draws import family_count

SEED, COUNT = 20261217, family_count(150)
PROGRAMS = programs(SEED, COUNT)


def classify(program, ours, theirs):
    return classify_log(ours, theirs, refusal_ends_log=False)


# Programs whose difference is known and not yet mended (index: why).
LINGERS = "an instance the tape owns goes at the tape's next sweep rather than when the graph lets go of it"
KNOWN = {i: LINGERS for i in (32, 51, 57, 70, 85, 89, 96, 117, 122, 126, 131, 135)}


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_subclass_lifetime_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse", "refused-by-name"), COUNT // 3, 0,
    lambda p: p.splitlines()[3].strip()[:40], known=KNOWN)


# Whole programs in a child process each (the process must end normally and
# print upstream's lines): the dying subclass instance the graph still reads,
# a weak reference to a leaf the program dropped, a retained non-leaf, and a
# class given by assignment after the tape held the tensor.
CHILD_PROGRAMS = {
    "subclass-del-in-graph": """
LOG = []
class S(torch.Tensor):
    def __del__(self): LOG.append("del")
s = torch.tensor([1.0, 2.0], requires_grad=True).as_subclass(S); y = (s * s).sum(); del s; gc.collect()
print(LOG)
y.backward()
del y; gc.collect()
print(LOG)
""",
    "weakref-to-dropped-leaf": """
a = torch.tensor([1.0, 2.0], requires_grad=True)
w = weakref.ref(a)
y = (a * a).sum(); del a; gc.collect()
print(w() is not None, w() is not None and w().is_leaf)
print(torch.autograd.grad(y, w())[0].tolist())
del y; gc.collect(); print(w() is None)
""",
    "leaf-outlives-backward": """
a = torch.tensor([1.0, 2.0], requires_grad=True)
w = weakref.ref(a)
y = (a * a).sum(); del a; gc.collect()
y.backward(); print(w() is not None and w().grad.tolist())
del y; gc.collect(); print(w() is None)
""",
    "retained-nonleaf-dies": """
x = torch.tensor([1.0, 2.0], requires_grad=True)
h = x * 3; h.retain_grad(); w = weakref.ref(h)
y = (h * h).sum(); y.backward(retain_graph=True)
print(w().grad.tolist()); del h; gc.collect(); print(w() is not None)
y.backward(); print(x.grad.tolist())
del y; gc.collect(); print(w() is None)
""",
    "class-assigned-after-record": """
LOG = []
class S(torch.Tensor):
    def __del__(self): LOG.append("del")
x = torch.tensor([1.0, 2.0], dtype=torch.float64, requires_grad=True)
p = x * 2; p.__class__ = S
q = p.exp(); r = (p * 3).sum() + q.sum(); del p, q; gc.collect()
print(LOG)
r.backward(); print(x.grad.tolist())
del r; gc.collect(); print(LOG)
""",
}


# A backward consumes the tape's hold on the leaves it read; upstream's graph
# keeps its leaves while a result reaches it.
KNOWN_CHILD = {"leaf-outlives-backward": "a consumed graph lets go of its leaves while a result still reaches it"}


@pytest.mark.parametrize("name", [
    pytest.param(n, marks=[pytest.mark.xfail(strict=True, reason=KNOWN_CHILD[n])] if n in KNOWN_CHILD else [])
    for n in CHILD_PROGRAMS])
def test_lifetime_program_ends_as_upstream(name):
    code = "import gc, weakref\nimport torch\n" + CHILD_PROGRAMS[name]
    r = run_python(code, fresh=True)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout == run_oracle(code, fresh=True)
