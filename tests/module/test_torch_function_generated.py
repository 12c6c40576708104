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
from expr_oracle import expr_params, upstream_table
from program_draws import exact_or_close, family_count
from torch_function_programs import programs, script

SEED, COUNT = 20261216, family_count(400)
PROGRAMS = programs(SEED, COUNT)
# Relative tolerance per dtype of a program not marked exact (sums and products round in their own order).
TOLERANCE = {"torch.float64": 1e-11, "torch.float32": 1e-5}


def classify(program, ours, theirs):
    """equal | both-refuse | refused-by-name | no-rule | different."""
    return exact_or_close(program, ours, theirs, TOLERANCE)


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse", "refused-by-name"), COUNT // 2, 10,
    lambda p: next(line for line in p.splitlines() if line.lstrip().startswith("r =")).strip()[4:40])


# Shrunk cases: a native property read on a subclass instance asks its type's
# __torch_function__ (func `TensorBase.<name>.__get__`), which may answer in
# its place, unless DisableTorchFunctionSubclass holds; DisableTorchFunction
# stops a torch-function mode at a function's entry too.
SHRUNK_ENV = r'''
class Seen(torch.Tensor):
    log = []
    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        cls.log.append(func.__name__)
        return super().__torch_function__(func, types, args, kwargs)
class Swap(torch.Tensor):
    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        return "answered " + func.__name__
class Mode(torch.overrides.TorchFunctionMode):
    def __init__(self):
        super().__init__()
        self.log = []
    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.log.append(func.__name__)
        return func(*args, **(kwargs or {}))
NATIVE = ("shape", "dtype", "device", "requires_grad", "ndim", "is_cpu", "is_cuda", "is_meta", "is_sparse",
          "is_quantized", "is_nested", "is_leaf", "grad", "grad_fn", "_backward_hooks")
def reads(disable=False):
    s = torch.ones(2, 3).as_subclass(Seen)
    Seen.log.clear()
    if disable:
        with torch._C.DisableTorchFunctionSubclass():
            out = [str(getattr(s, n)) for n in NATIVE]
    else:
        out = [str(getattr(s, n)) for n in NATIVE]
    return [out, list(Seen.log)]
def answered(name):
    return getattr(torch.ones(2).as_subclass(Swap), name)
def modes(make, disable):
    m = Mode()
    with m:
        if disable:
            with torch._C.DisableTorchFunction():
                r = make()
        else:
            r = make()
    return [r, m.log]
'''
SHRUNK = expr_params("reads()", "reads(True)", "answered('shape')", "answered('dtype')", "answered('requires_grad')",
                     "answered('is_cpu')", "answered('device')", "modes(lambda: torch.add(torch.ones(2), 1), True)",
                     "modes(lambda: torch.add(torch.ones(2), 1), False)", "modes(lambda: torch.zeros(2), True)",
                     "modes(lambda: torch.tensor([1.]), True)", "modes(lambda: torch.as_tensor([1.]), True)",
                     "modes(lambda: torch.mul(torch.ones(2), 2), True)", "modes(lambda: torch.zeros(2), False)")
upstream_shrunk, test_shrunk_torch_function_cases = upstream_table(SHRUNK_ENV, SHRUNK, fixture="upstream_shrunk")
