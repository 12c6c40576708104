"""A fixed-seed generated comparison with upstream of the interchange of
tensors with numpy and Python buffers and of storage manipulation
(interchange_programs.py): arrays of every numpy dtype and layout into
tensors, tensors into arrays, numpy scalars as operands and fill values,
numpy's ufuncs on tensors, torch.frombuffer, storages read and rebound, and
whether a write through one side shows on the other.

Results are compared by dtype, shape, strides, storage offset, the
conjugate and negative bits and values bit for bit (an array by its dtype,
shape, strides and writeable flag), refusals by exception type, and the
categories of the warnings raised; the results of arithmetic whose last
bits are its kernel's own within a few units of their dtype. A refusal by
name of ours is counted apart, and so are the differences this system keeps
by design (ACCEPTED_APART)."""
from conftest import generated_comparison, hex_floats_close, reproducer_comparison
from interchange_programs import programs, script
from program_draws import REFUSED_BY_NAME, family_count

SEED, COUNT = 20261216, family_count(3000)
PROGRAMS = programs(SEED, COUNT)


# Beside the shared wording, this system's refusals by name of the calls
# that would alias memory it does not own, of the numpy dtypes without a
# storage here and of the forms of a call it does not read.
REFUSED_HERE = REFUSED_BY_NAME + ("torch._C shim", "without an explicit size is not implemented")


# The calls that read an array or a buffer into a new tensor where upstream
# views its memory: a tensor here owns its storage (docs/architecture.md),
# so a write through one side after them does not show on the other.
COPYING = ("torch.as_tensor(a", "torch.Tensor(a", "torch.frombuffer(")
# A write in a program, by the side it goes through.
WRITES_TENSOR = ("\nt.zero_()", "\nt.fill_(", "\nt.add_(")


def refused(head):
    return isinstance(head, list) and head[:1] == ["exc"]


def without_sharing(program, head):
    """An answer [t, a] (or [t, pointers equal]) with what only sharing
    decides taken out: the values of the side not written, the pointers'
    relation."""
    if not (isinstance(head, list) and head[:1] == ["seq"] and len(head[1]) == 2):
        return head
    t, other = head[1]
    if not isinstance(other, list):
        return ["seq", [t, "shared?"]]
    if any(w in program for w in WRITES_TENSOR):
        return ["seq", [t, other[:-1] + ["values"]]]
    return ["seq", [t[:-1] + ["values"], other]]


# The operators whose last bits are their kernel's own (a reduction's order
# of additions, a power by repeated products): their values may be a few
# units in the last place of their dtype off.
ARITHMETIC = (".sum(", ".std(", "pow(", "**", "lerp(", "addcmul(", "linspace(", "np.mean(", "np.sum(", " / ")
REL = {"torch.float16": 2.0 ** -8, "torch.bfloat16": 2.0 ** -5, "torch.float32": 2.0 ** -20,
       "torch.float64": 2.0 ** -49, "torch.complex64": 2.0 ** -20, "torch.complex128": 2.0 ** -49}


def close(a, b):
    """Two told results alike but for the values of floating tensors, which
    may be REL[dtype] apart."""
    if isinstance(a, list) and isinstance(b, list) and len(a) == len(b) == 7 and str(a[0]).startswith("torch."):
        return a[:6] == b[:6] and hex_floats_close(a[6], b[6], REL.get(a[0], 0.0))
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(close(x, y) for x, y in zip(a, b))
    return a == b


def classify(program, ours, theirs):
    """equal | close | both-refuse | refused-by-name | not-shared | past-storage-end |
    out-of-range-cast | numpy-complex-alpha | upstream-refuses |
    different-exception | different-warnings | different."""
    (head, warned), (their_head, their_warned) = ours, theirs
    mine, want = refused(head), refused(their_head)
    if mine and any(w in head[2] for w in REFUSED_HERE):
        return "refused-by-name"
    if want and not mine:
        return "upstream-refuses"
    if mine and not want and "reaches byte" in head[2] and ".set_(" in program:
        return "past-storage-end"
    if mine and "without overflow" in head[2] and head[:2] != their_head[:2]:
        return "out-of-range-cast"
    if mine and not want and "alpha must not be a complex number" in head[2] and "np.complex64" in program:
        return "numpy-complex-alpha"
    if mine or want:
        return "both-refuse" if head[:2] == their_head[:2] else "different-exception"
    if head != their_head:
        shared = any(c in program for c in COPYING) and without_sharing(program, head) == without_sharing(
            program, their_head)
        if shared:
            return "not-shared"
        return "close" if any(op in program for op in ARITHMETIC) and close(head, their_head) else "different"
    return "equal" if warned == their_warned else "different-warnings"


# Differences known and kept apart, by class: why each is not mended.
ACCEPTED_APART = (
    # Tensors here own their storage and never alias memory they were read
    # from; the calls that would alias it by request (torch.from_numpy,
    # Tensor.numpy, asarray(copy=False)) are refused by name.
    "not-shared",
    # set_ with a view reaching past its storage's end: upstream grows the
    # storage (its new bytes uninitialised, nothing to compare); ours
    # refuses the view.
    "past-storage-end",
    # An array converted to an integer dtype that cannot hold its values
    # (NaN, infinities, out of range): upstream's answer is its processor's
    # cast (or a refusal of the result's dtype later on); ours refuses as
    # for the same values in a list.
    "out-of-range-cast",
    # numpy's complex64 scalar (no Python complex) as an alpha: upstream
    # reads its real part (numpy warns of the lost imaginary part); ours
    # takes it for the complex number it is, which a real result refuses.
    "numpy-complex-alpha",
)
KNOWN = {}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_interchange_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify, ("equal", "close", "both-refuse", "refused-by-name") + ACCEPTED_APART,
    COUNT // 3, COUNT // 50, lambda p: p.splitlines()[-1][6:40], known=KNOWN)


# The generated calls' differences, shrunk and mended: a tensor made with
# strides given (empty_strided, and so a tensor over an array, its copies
# and conversions) dropped the strides of its dimensions of size 1; the
# legacy constructors read a size only from a Python int, so a 0-dim integer
# array was data and a numpy integer refused, where upstream reads any
# integer by __index__ (but numpy's bool) as a size. Sizes and strides are told as
# a tensor, so that the comparison reads them; the values of a tensor made
# from sizes are uninitialised.
REPRODUCERS = [
    "torch.empty_strided((1,), (2,)).stride()",
    "torch.empty_strided((2, 1), (1, 5)).stride()",
    "torch.empty_strided((1, 3, 1), (9, 1, 4), dtype=torch.int16).stride()",
    "torch.tensor(np.zeros(4)[::2][:1]).stride()",
    "torch.as_tensor(np.zeros(2, dtype=np.int64)[::2], dtype=torch.float64).stride()",
    "torch.Tensor(np.zeros((3, 2), dtype=np.float16)[:1, ::2]).stride()",
    "torch.tensor(np.arange(6, dtype=np.int32).reshape(3, 2)[:, :1].T)",
    "torch.Tensor(np.array(3)).shape",
    "torch.FloatTensor(np.array(3, dtype=np.uint8)).shape",
    "torch.IntTensor(np.array(2)).shape",
    "torch.Tensor(np.int64(2)).shape",
    "torch.Tensor(np.int32(2), 3).shape",
    "torch.Tensor(2, np.int64(3)).shape",
    "torch.Tensor(np.array(2), np.array(3)).shape",
    "torch.Tensor(np.int8(-1))",
    "torch.Tensor(np.array(-1))",
    "torch.Tensor(np.bool_(True))",
    "torch.FloatTensor(np.bool_(True))",
    "torch.Tensor(np.array(True))",
    "torch.Tensor(np.array(2.5))",
    "torch.Tensor(2, True).shape",
]
REPRODUCERS = ["torch.tensor(" + e + ")" if e.endswith((".stride()", ".shape")) else e for e in REPRODUCERS]

# The reproducers are evaluated where only torch is imported.
reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(
    [e.replace("np.", "__import__('numpy').") for e in REPRODUCERS])
