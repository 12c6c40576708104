"""A fixed-seed generated comparison with upstream of a tensor's metadata
and the tensors made from a tensor (meta_methods_programs.py): the new_*
factories with every form of size and their keywords; type, type_as, to
and the shorthands; the metadata queries with negative and out-of-range
dims; data pointer distances and storage sizes of views; as_strided, set_,
resize_ and resize_as_, clone and contiguous by memory format; in-place
arithmetic and out= targets across dtypes; and torch.save / torch.load of
views sharing a storage.

Each program runs on both sides; its answer must be upstream's: values bit
for bit, dtype, shape, strides, storage offset, requires_grad, the plain
values the queries give, or upstream's exception type. Names and overloads
our tables do not list refuse by name and are counted apart."""

from conftest import generated_comparison, reproducer_comparison
from meta_methods_programs import programs, script
from program_draws import REFUSED_BY_NAME, family_count

SEED, COUNT = 20261215, family_count(600)
PROGRAMS = programs(SEED, COUNT)


def _refused(answer):
    return len(answer) == 3 and answer[0] in ("exc", "harness") and isinstance(answer[2], str)


def classify(mine, want):
    """equal | both-refuse | refused-by-name | different. The answers of
    several calls (a sequence) are judged item by item: one different makes
    the program different, else one refused by name counts it apart."""
    if _refused(mine) and any(w in mine[2] for w in REFUSED_BY_NAME):
        return "refused-by-name"
    if _refused(mine) or _refused(want):
        return "both-refuse" if mine[:2] == want[:2] else "different"
    if mine == want:
        return "equal"
    if mine[0] in ("list", "tuple") and mine[0] == want[0] and len(mine[1]) == len(want[1]):
        kinds = {classify(a, b) for a, b in zip(mine[1], want[1])}
        return "different" if "different" in kinds else "refused-by-name" if "refused-by-name" in kinds else "equal"
    return "different"


def label(program):
    return program.splitlines()[-1][:48] if "blank" not in program else program.splitlines()[-2][:48]


# Known differences, by program. A tensor's untyped_storage() is a copy of
# its bytes here (a tensor set_ onto it views the tensor's own engine
# storage): such a storage never grows and is never adopted whole.
GROWS = "set_ past the end of a storage grows it upstream; refused here"
WHOLE = "set_(storage) without a size (a typed storage's element reads and repr go through it) is refused here"
KNOWN = {30: GROWS, 271: GROWS, 320: GROWS, 360: GROWS, 389: GROWS, 461: GROWS, 473: GROWS,
         202: WHOLE, 481: WHOLE, 548: WHOLE, 571: WHOLE}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_metadata_call_matches_upstream) = generated_comparison(
    PROGRAMS, script, lambda p, a, b: classify(a, b), ("equal", "both-refuse", "refused-by-name"),
    COUNT // 3, 30, label, known=KNOWN)


# The generated calls' differences, shrunk: set_ refuses a negative storage
# offset as a RuntimeError, and a typed storage of another dtype than the
# receiver's; new_tensor takes no pin_memory keyword; type() of a name that
# is no legacy tensor type upstream is an invalid type (ValueError);
# to(memory_format=) copies a tensor whose strides do not grow in that
# format's order (dense in it only through dims of size 1) instead of
# handing the tensor back, and a conversion to another dtype in a
# channels-last format gets that format's strides exactly, also on dims of
# size 1.
SIZE1_DENSE = "torch.arange(6.).reshape(2, 1, 3, 1).permute(3, 2, 1, 0)"
REPRODUCERS = [
    "torch.zeros(3).set_(torch.zeros(3).untyped_storage(), -1, [2])",
    "torch.zeros(2, dtype=torch.bfloat16).set_(torch.zeros(3, dtype=torch.float64).storage())",
    "torch.zeros(2).new_tensor(3, pin_memory=False)",
    "torch.zeros(2).type('torch.BogusTensor')",
    "torch.zeros(2).type('torch.Float32Tensor')",
    f"(lambda x: (x.to(memory_format=torch.channels_last).fill_(7), x)[1])({SIZE1_DENSE})",
    f"(lambda x: (x.to(memory_format=torch.channels_last).fill_(7), x)[1])({SIZE1_DENSE}.unsqueeze(2))".replace("channels_last", "channels_last_3d"),
    f"{SIZE1_DENSE}.to(memory_format=torch.channels_last)",
    "torch.arange(6).reshape(1, 1, 3, 2).to(torch.float64, memory_format=torch.channels_last)",
    "torch.arange(6.).reshape(1, 1, 3, 2).bool().to(torch.int8, memory_format=torch.channels_last)",
    "torch.arange(4.).reshape(1, 1, 2, 2, 1).to(torch.float16, memory_format=torch.channels_last_3d)",
    # A view keeps the root of its views alive, so a view of a view names
    # that root as its base even when the program held only the view.
    "(lambda x: x[1:][1:]._base is x)(torch.arange(6.)[1:])",
    "(lambda x: x.t()[0]._base is x)(torch.arange(6.).reshape(2, 3))",
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
