"""A fixed-seed generated comparison with upstream of torch-function modes
over plain tensors (torch_function_modes_programs.py): a recording mode, two
nested, a mode that answers in the function's place and one that declines;
around operators (reflected and in place too), indexing and index
assignment, Tensor methods, property reads, torch functions and
torch.nn.functional calls, with DisableTorchFunction or
DisableTorchFunctionSubclass inside or not.

Each program runs on both sides; its result must carry upstream's dtypes,
shapes, strides, values (bit for bit but for sums and products) and the log
the modes wrote (each call's function name, positional argument types and
keyword names, in order), or the call must raise upstream's exception type
after the same log."""
from conftest import generated_comparison
from program_draws import exact_or_close, family_count
from torch_function_modes_programs import programs, script

SEED, COUNT = 20261218, family_count(300)
PROGRAMS = programs(SEED, COUNT)
# Relative tolerance per dtype of a program not marked exact (sums and products round in their own order).
TOLERANCE = {"torch.float64": 1e-11, "torch.float32": 1e-5}


def classify(program, ours, theirs):
    """equal | both-refuse | refused-by-name | no-rule | different."""
    kind = exact_or_close(program, ours, theirs, TOLERANCE)
    # A refusal must come after the same calls reached the mode.
    if kind == "both-refuse" and ours[0][-1] != theirs[0][-1]:
        return "different"
    return kind


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse", "refused-by-name"), COUNT // 2, 10,
    lambda p: " ".join(line.strip()[4:30] for line in p.splitlines() if line.strip().startswith("r = ")))
