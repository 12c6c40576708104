"""A fixed-seed generated comparison with upstream of printing tensors and
of turning them into Python and NumPy values (printing_programs.py): repr,
str and format of every dtype, value mix, shape, layout and print option,
on meta too; item, tolist, int, float, bool, complex and the uses of a
tensor as an index; len, iter, reversed, `in` and hash; tensors to NumPy
and back; numbers on either side of an operator and first in the
arithmetic functions; copy, deepcopy and pickle.

Each program runs on both sides; its text must be upstream's character for
character, its values bit for bit (floats seen through float.hex), its
tensors and arrays of upstream's dtype, shape and strides, or it must raise
upstream's exception type. Names and overloads our tables do not list, and
the forms this system refuses by name (a tensor to NumPy, pickling through
the legacy storage format), are counted apart."""
from conftest import generated_comparison, reproducer_comparison
from printing_programs import programs, script
from program_draws import call_line, family_count

SEED, COUNT = 20261214, family_count(600)
PROGRAMS = programs(SEED, COUNT)
# This system's wording for a name, an overload or a form its tables do not
# serve, and for a dtype it does not hold.
REFUSED_BY_NAME = ("not implemented in torch._C shim", "no matching overload in torch._C shim",
                   "dtype not storable by the ondrel backend in torch._C shim", "held as a pair of real tensors",
                   "torch._C shim implements this only for", "It is refused, not missing")


def classify(mine, want):
    """equal | both-refuse | refused-by-name | different."""
    head, their_head = mine[0], want[0]
    if head[0] in ("exc", "harness") and any(w in head[2] for w in REFUSED_BY_NAME):
        return "refused-by-name"
    if head[0] == "harness" or their_head[0] == "harness":
        return "different"
    if head[0] == "exc" or their_head[0] == "exc":
        return "both-refuse" if head[:2] == their_head[:2] else "different"
    return "equal" if mine == want else "different"


# The differences left (index: why). A tensor here owns its memory: one
# made from an array copies the array's bytes, so a later write to the
# array does not show in it.
OWN_MEMORY = "as_tensor copies the array's bytes: a write to the array does not show in the tensor"
KNOWN = {34: OWN_MEMORY}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_printing_matches_upstream) = generated_comparison(
    PROGRAMS, script, lambda p, a, b: classify(a, b), ("equal", "both-refuse", "refused-by-name"),
    COUNT // 2, 30, lambda p: call_line(p)[6:46], known=KNOWN)


# The generated programs' differences, shrunk: Python's int, float and
# index conversions refuse a tensor of other than one element with their own
# exception types; the arithmetic operators read a number in their first
# tensor slot as a tensor of the dtype they compute in (so `number // t`
# works, and a float number over a float16 tensor stays float16); an array
# with a negative stride or a foreign byte order is refused, and a tensor
# made from an array keeps its strides (as_tensor and the legacy
# constructors of its dtype exactly, torch.tensor by the preserve-format
# rule); an index that walks every dimension whole gives an alias, a lone
# slice a slice; floor division records no derivative; `==` reads an array
# on its right as a tensor; an empty tensor keeps the strides it is made
# with.
NP = "__import__('numpy')"
REPRODUCERS = [
    "int(torch.tensor([1, 2]))",
    "float(torch.zeros(0))",
    "torch.tensor([3, 4]).__index__()",
    "[0, 1, 2][torch.zeros(0, dtype=torch.int64):]",
    "3 // torch.tensor([1, 2], dtype=torch.int8)",
    "2.5 // torch.tensor(1.5, dtype=torch.float16)",
    f"{NP}.int64(3) // torch.tensor([2.0, -0.5])",
    "torch.floor_divide(300, torch.tensor([1, 2], dtype=torch.int8))",
    "torch.floor_divide(-1, torch.tensor([3], dtype=torch.uint8))",
    "torch.add(2**40, torch.tensor([1, 2], dtype=torch.int8))",
    "torch.add(True, torch.tensor([1, 2], dtype=torch.int8))",
    "torch.add(3, torch.tensor([True, False]))",
    "torch.sub(1e10, torch.tensor([1.0, 2.0], dtype=torch.float16), alpha=2)",
    "torch.mul(3, 2.5)",
    "torch.mul(2.5, torch.tensor(3))",
    "torch.div(2.5, torch.tensor(1.0, dtype=torch.float16))",
    "torch.div(300, torch.tensor([1, 2], dtype=torch.int8))",
    f"torch.mul({NP}.bool_(True), torch.tensor([3, -2], dtype=torch.int16))",
    f"torch.sub({NP}.bool_(True), 0.25)",
    f"torch.tensor({NP}.arange(3.0)[::-1])",
    f"torch.as_tensor({NP}.arange(3, dtype='>i4'))",
    f"torch.tensor({NP}.arange(6.0).reshape(2, 3).T)",
    f"torch.tensor({NP}.arange(24.0).reshape(2, 3, 4).transpose(1, 2, 0)[:, ::2], dtype=torch.float32)",
    f"torch.tensor({NP}.zeros((0, 3)).T)",
    f"torch.as_tensor({NP}.broadcast_to({NP}.arange(3.0), (2, 3)))",
    f"torch.as_tensor({NP}.arange(24.0).reshape(2, 3, 4).transpose(1, 2, 0)[:, ::2])",
    f"torch.Tensor({NP}.arange(6.0).reshape(2, 3).T)",
    f"torch.tensor([1.5, 2.0]) == {NP}.array([[1.5], [3.0]])",
    f"torch.tensor([1, 2]) == {NP}.array(2, dtype={NP}.int8)",
    "torch.empty_strided((2, 0), (1, 2))",
    "torch.empty_strided((0,), (0,)).clone()",
] + [f"torch.tensor(list(repr({e}).encode()))" for e in (  # a text as the tensor of its bytes
    "torch.ones(2, 1, requires_grad=True)[:, 0:1]",
    "torch.ones(3, requires_grad=True)[..., -5:]",
    "torch.ones((), requires_grad=True)[...]",
    "torch.ones(3, requires_grad=True)[:]",
    "torch.ones(2, requires_grad=True) // 2",
)]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
