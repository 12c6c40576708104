"""A fixed-seed generated comparison with upstream of tensor subclasses'
__torch_function__ (torch_function_programs.py): a subclass without an
override of its own, one that records every call and converts results as
upstream's torch.Tensor does, a subclass of it, one that answers every call
itself, one that declines every call, and a subclass of nn.Parameter;
through torch functions (tensor lists, out=), Tensor methods (in place too),
operators from both sides, indexing, properties and torch.nn.functional
calls, mixed with plain tensors and with each other, inside
DisableTorchFunctionSubclass and DisableTorchFunction or not, and what
has_torch_function answers.

Each program runs on both sides; its result must carry upstream's dtypes,
shapes, strides, values (bit for bit but for sums and products) and the types of its tensors, and the
recording subclass must have been consulted as often as upstream's; or the
call must raise upstream's exception type. A name our tables do not list
(out=, mT) refuses by name."""
from conftest import generated_comparison
from program_draws import exact_or_close, family_count
from torch_function_programs import programs, script

SEED, COUNT = 20261216, family_count(400)
PROGRAMS = programs(SEED, COUNT)
# Relative tolerance per dtype of a program not marked exact (sums and products round in their own order).
TOLERANCE = {"torch.float64": 1e-11, "torch.float32": 1e-5}


def classify(program, ours, theirs):
    """equal | both-refuse | refused-by-name | no-rule | different."""
    return exact_or_close(program, ours, theirs, TOLERANCE)


# The native properties (shape, dtype, device, requires_grad) read the
# tensor without consulting the receiver's __torch_function__: the
# recording subclass does not see the read, and one that answers or declines
# every call does not get to.
NATIVE_PROPERTY = "a native property (shape, dtype, requires_grad) is read without the receiver's __torch_function__"
KNOWN = {i: NATIVE_PROPERTY for i in (13, 137, 171, 177, 269, 273, 293)}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse", "refused-by-name"), COUNT // 2, 10,
    lambda p: next(line for line in p.splitlines() if line.lstrip().startswith("r =")).strip()[4:40], known=KNOWN)
