"""A fixed-seed generated comparison with upstream of what torch.nn.utils,
torch.optim and nn.Module's own machinery reach (utils_programs.py): the
_foreach_* list operators (mixed shapes, dtypes and layouts, numbers, lists
of numbers and tensors as scalars, in-place forms, empty and mismatched
lists), clip_grad_norm_, clip_grad_value_, get_total_norm and
clip_grads_with_norm_ (norm types 2, 1, inf, -inf, 0.5, 0, error_if_nonfinite,
foreach on and off, mixed dtypes, None gradients), parameters_to_vector and
vector_to_parameters, weight_norm and spectral_norm (parametrizations and
the old hooks, removal), registered parametrizations (a user one, a right
inverse, orthogonal, unsafe shapes), pad_sequence, pack_padded_sequence,
pad_packed_sequence, pack_sequence and unpad_sequence with their gradients,
every optimizer with its options (foreach, fused, maximize, weight decay,
amsgrad, nesterov, groups with their own lr, sparse gradients, state dicts
reloaded, zero_grad over views), the lr schedulers stepped, module state
dicts (strict, assign, missing, surplus and misshapen keys), buffers,
conversions, deepcopy and apply, and the torch.nn.init fills.

Each program runs on both sides; its result must carry upstream's dtypes,
shapes and strides, values bit for bit in a program marked exact and within
a tolerance of the dtype otherwise (scaled for an optimizer's steps), and
upstream's parameter identities; or upstream's exception type. The default
generator must stand where upstream's stands afterwards. Names our tables do
not list refuse by name, and the tape has no derivative rule for some of
the operators reached; those are counted apart, and so are strides that
differ from upstream's only at dimensions of size 1."""
from conftest import generated_comparison, reproducer_comparison
from program_draws import answer_class, described_alike, family_count
from utils_programs import programs, script

SEED, COUNT = 20261214, family_count(600)
PROGRAMS = programs(SEED, COUNT)
# Relative tolerance per dtype of a program not marked exact.
TOLERANCE = {"torch.float64": 1e-11, "torch.float32": 1e-5, "torch.complex64": 1e-5, "torch.float16": 2e-3,
             "torch.bfloat16": 1.6e-2}


def alike(ours, theirs, scale, size1=False):
    """described_alike with the dtypes' tolerances; numbers within float32's."""
    return described_alike(ours, theirs, scale, TOLERANCE, 1e-6, size1)


def scale_of(program):
    """0 for a program marked exact; otherwise its steps' growth of the tolerance."""
    if program.startswith("# exact"):
        return 0
    return 8 if "opt" in program else 2


def classify(program, ours, theirs):
    """equal | both-refuse | refused-by-name | no-rule | size1-strides | different."""
    settled = answer_class(ours, theirs)
    if settled:
        return settled
    head, their_head = ours[0], theirs[0]
    scale = scale_of(program)
    if alike(head, their_head, scale):
        return "equal"
    return "size1-strides" if alike(head, their_head, scale, True) else "different"


(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_utils_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "both-refuse", "refused-by-name", "no-rule", "size1-strides"),
    COUNT // 4, 20, lambda p: p.splitlines()[2 if p.startswith("#") else 1][:40],
    known={495: "TensorBase.diagonal, a name our tables do not list, refuses inside orthogonal's right_inverse, "
                "and register_parametrization takes a NotImplementedError there as no right inverse: the "
                "original keeps the first weight where upstream's holds minus the identity"})


# The generated programs' differences, shrunk: Tensor.data set to a tensor
# of another kind of device, or to an integer or bool tensor while the
# receiver asks for a gradient (vector_to_parameters of an integer vector),
# and the predicate nn.Module's conversions ask before setting it (a module
# moved to the meta device gets new parameters).
REPRODUCERS = [
    "(lambda p: setattr(p, 'data', torch.arange(3)))(torch.zeros(3, requires_grad=True))",
    "(lambda p: setattr(p, 'data', torch.ones(2, dtype=torch.bool)))(torch.nn.Parameter(torch.zeros(3)))",
    "(lambda p: setattr(p, 'data', torch.arange(3)))(torch.zeros(3, requires_grad=True) * 2)",
    "(lambda p: [setattr(p, 'data', torch.arange(3)), p][1])(torch.zeros(3))",
    "(lambda p: [setattr(p, 'data', torch.ones(2, dtype=torch.float16)), p][1])(torch.nn.Parameter(torch.zeros(3)))",
    "(lambda p: setattr(p, 'data', torch.empty(3, device='meta')))(torch.zeros(3))",
    "(lambda p: setattr(p, 'data', torch.zeros(3)))(torch.empty(3, device='meta'))",
    "torch.nn.utils.vector_to_parameters(torch.arange(3), [torch.nn.Parameter(torch.zeros(3))])",
    "torch.tensor(torch._has_compatible_shallow_copy_type(torch.zeros(1), torch.zeros(1, device='meta')))",
    "torch.tensor(torch._has_compatible_shallow_copy_type(torch.zeros(1), torch.zeros(2, dtype=torch.int8)))",
    "(lambda m, w: torch.tensor([m.to('meta').weight is w, m.weight.is_meta]))"
    "(*(lambda m: (m, m.weight))(torch.nn.Linear(2, 2)))",
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
