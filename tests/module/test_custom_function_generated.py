"""A fixed-seed generated comparison with upstream of custom autograd
Functions and module hooks (custom_function_programs.py): Functions with ctx
or setup_context over tensor, number and None inputs, their outputs (views,
the input itself, integer ones, numbers, non-differentiable ones), saved
tensors written in place, in-place Functions, materialized or absent
gradients, backwards returning gradients of the wrong number, shape, dtype
or device, grad modes, nesting, double backward and once_differentiable;
forward and full backward hooks and pre-hooks on modules, their
replacements, removal and global forward hooks.

Each program logs what the Function's backward and each hook saw, the
gradients, versions, grad_fn names and next_functions; the log must be
upstream's (values within the dtype's tolerance, dtype, shape and strides
exact) up to the same exception type. A log that ends in a refusal by name
where upstream went on is counted apart, and so is one whose only
difference is the strides of dimensions of size 1, one where both refuse
the backward but ours before the Function's backward or a hook ran, one
where the tape refuses a Function that wrote an input without marking it,
one whose float64 gradients were returned in a narrower dtype (compared in
that dtype's tolerance), and one whose backward returned aliases of one
gradient for two inputs and ran twice (classify tells why)."""
import re

from conftest import generated_comparison
from custom_function_programs import programs, script
from program_draws import family_count
from test_autograd_bookkeeping_generated import classify_log

SEED, COUNT = 20261216, family_count(3000)
PROGRAMS = programs(SEED, COUNT)


# A backward that returns one gradient for two inputs as aliases of one
# storage (the gradient it got, a detached alias, a cast to its own dtype):
# upstream stores each as its leaf's .grad without a copy, so a second
# backward's in-place accumulation into one shows through the other; this
# system copies a gradient whose storage another tensor holds.
ALIASES = re.compile(r"return \((total(\.detach\(\)|\.double\(\)|\.float\(\))?, ?){2}")

# The tape's refusal of a graph it cannot differentiate: it checks every
# value the backward will read before the sweep starts.
CANNOT_DIFFERENTIATE = "torch._C eager: cannot differentiate this graph"


def narrowed(log, dtype):
    """A log with its float64 tensors labelled `dtype`: compared within
    that dtype's tolerance."""
    if isinstance(log, list):
        if log[:1] == ["torch.float64"] and len(log) == 4:
            return [dtype] + log[1:]
        return [narrowed(item, dtype) for item in log]
    return log


def classify(program, ours, theirs):
    """classify_log's answer, or, where ours ends in a refusal after a log
    like the start of upstream's: refuses-earlier where upstream refuses
    the same backward later (the tape checks every value a backward reads
    before its sweep, upstream each node's as it reaches it, after the
    Function backwards and hooks before it ran; its refusal is a
    RuntimeError, ours that or the tape's refusal of a graph it cannot
    differentiate); tape-refuses where upstream goes on and ours is the
    tape's refusal of a graph it cannot differentiate (a Function that wrote
    an input in place without marking it dirty: upstream then differentiates
    as if it had not written it)."""
    kind = classify_log(ours, theirs)
    if kind == "different" and ("float16" in program or ".float()" in program):
        # A float64 input's gradient returned in a narrower dtype and summed
        # to the input's shape there: its last bits follow the order of the
        # sum.
        narrow = "torch.float16" if "float16" in program else "torch.float32"
        if classify_log(narrowed(ours, narrow), narrowed(theirs, narrow)) == "equal":
            return "narrowed-gradient"
    if kind == "different" and "retain_graph=True" in program and ALIASES.search(program):
        return "aliased-gradients"
    if kind != "different" or not ours or ours[-1][0] != "exc":
        return kind
    head = ours[:-1]
    if classify_log(head, theirs[:len(head)]) != "equal":
        return kind
    if theirs[-1][0] != "exc":
        return "tape-refuses" if ours[-1][1] == "NotImplementedError" and CANNOT_DIFFERENTIATE in ours[-1][2] else kind
    if ours[-1][1] == theirs[-1][1] == "RuntimeError" or CANNOT_DIFFERENTIATE in ours[-1][2]:
        return "refuses-earlier"
    return kind


# Programs whose difference is known and not yet mended (index: why).
KNOWN = {
}


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_custom_function_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse", "refused-by-name", "size1-strides",
                                           "refuses-earlier", "tape-refuses", "narrowed-gradient",
                                           "aliased-gradients"),
    COUNT // 4, COUNT // 20, lambda p: p.splitlines()[-1][:40], known=KNOWN)
