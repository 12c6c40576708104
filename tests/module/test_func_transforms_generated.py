"""A fixed-seed generated comparison with upstream of torch.func's
transforms, tensor subclasses and autocast (func_transforms_programs.py):
vmap (in_dims and out_dims as ints, None, negative and nested tuples and
dicts, nested vmaps, chunk_size, the randomness modes, batches of size 0
and 1, closures over captured tensors that read them or write into them,
functions that return tuples, dicts and numbers), grad, grad_and_value,
vjp, jvp, jacrev, jacfwd and hessian (argnums, has_aux, nested, .item()
inside), functional_call (replaced, tied, missing and surplus names,
strict), tensor subclasses with and without __torch_function__ (made by
_make_subclass, their constructor, as_subclass and nn.Parameter's; the
types of what operators return, DisableTorchFunctionSubclass,
has_torch_function), and torch.autocast on the CPU (on, off, nested, an
unsupported dtype) around linear, matmul, conv, softmax, sum, layer_norm
and mixed additions, with what is_autocast_enabled and get_autocast_dtype
answer.

Each program runs on both sides; its result must carry upstream's dtypes,
shapes, strides and the types of its tensors, values bit for bit in a
program marked exact and within a tolerance of the dtype otherwise; or
upstream's exception type. The default generator must stand where
upstream's stands afterwards. Names our tables do not list refuse by name
(most of torch.func's transforms, vmap beyond a batched scalar, enabling
autocast); those are counted apart."""
from conftest import generated_comparison, reproducer_comparison
from func_transforms_programs import programs, script
from program_draws import exact_or_close, family_count

SEED, COUNT = 20261215, family_count(600)
PROGRAMS = programs(SEED, COUNT)
# Relative tolerance per dtype of a program not marked exact.
TOLERANCE = {"torch.float64": 1e-11, "torch.float32": 1e-5, "torch.float16": 2e-3, "torch.bfloat16": 1.6e-2}


def classify(program, ours, theirs):
    """equal | both-refuse | refused-by-name | no-rule | different."""
    return exact_or_close(program, ours, theirs, TOLERANCE)


# Larger counts also show two exception types of upstream's that vmap's
# batched scalar does not raise: a random operator in randomness='error'
# mode, and .item() of a batch of one, fail later here (a ValueError about
# the outputs) where upstream raises a RuntimeError at the call.
KNOWN = {}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse", "refused-by-name", "no-rule"),
    COUNT // 5, 20, lambda p: next(line for line in p.splitlines() if line.startswith(("r =", "    r =", "with")))[:40],
    known=KNOWN)


# The generated programs' differences, shrunk: a batched output returned
# with out_dims=None is upstream's ValueError, not the batched value.
REPRODUCERS = [
    "torch.func.vmap(lambda a: a * 2, out_dims=None)(torch.arange(3.))",
    "torch.func.vmap(lambda a, b: a - b, out_dims=None)(torch.arange(3.), torch.ones(3))",
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
