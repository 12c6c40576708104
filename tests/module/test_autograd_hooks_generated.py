"""A fixed-seed generated comparison with upstream of autograd's hooks
(autograd_hooks_programs.py): tensor hooks on leaves, graph values and
views; hooks and pre-hooks on nodes (a custom Function's, a graph value's);
post-accumulate hooks; module full backward hooks and pre-hooks; saved-tensor
hooks; torch.autograd.grad and backward(inputs=...) beside hooks on tensors
not asked for, a second backward and anomaly mode.

Each program logs what every hook saw, in the order the hooks ran, and the
gradients and .grad after; the log must be upstream's (values within the
dtype's tolerance) up to the same exception type. A log that ends in a
refusal by name where upstream went on is counted apart (hooks on graph
values and their nodes, the nodes' next_functions and saved values,
saved-tensor hooks and anomaly mode are refused so: a grad_fn here names
the call that made a tensor and has no graph behind it)."""

from conftest import generated_comparison
from autograd_hooks_programs import programs, script
from program_draws import family_count
from test_autograd_bookkeeping_generated import classify_log

SEED, COUNT = 20261221, family_count(2000)
PROGRAMS = programs(SEED, COUNT)


# Programs whose difference is known and not yet mended (index: why).
FREED = ("a backward through a graph whose saved values are freed: upstream runs the nodes before the first that "
         "reads one (a module's pre-hooks among them), the sweep here refuses before it runs any")
KNOWN = {
    **dict.fromkeys([895, 1051], FREED),
}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_hook_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, lambda program, ours, theirs: classify_log(ours, theirs),
    ("equal", "both-refuse", "refused-by-name", "size1-strides"),
    COUNT // 6, COUNT // 6,
    lambda p: p.splitlines()[-1][:40],
    known=KNOWN)
