"""A fixed-seed generated comparison with upstream of torch.stft, torch.istft,
their round trips and the window functions (stft_programs.py): 1-d and
batched real and complex signals, every n_fft / hop_length / win_length
relation, windows of the right and wrong size and dtype, center with each
pad_mode, normalized, onesided, return_complex, istft's length=, the
gradients of the signal, torch.*_window with periodic= and dtype= and
torch.signal.windows with sym=.

Each program's result must carry upstream's dtype, shape and strides and
its values within units in the last place of the dtype (of the largest
magnitude for the transforms, whose terms cancel), and its gradients
likewise; or both sides refuse with the same exception type. Names our
tables do not serve and derivative rules the tape lacks are counted apart,
and so is a complex signal or window: this system's stft transforms real
frames only and refuses the complex path by its wording (COMPLEX_PATH)."""
import math

import pytest
import torch

from conftest import generated_comparison, reproducer_comparison
from elementwise_programs import answer_kind
from program_draws import NO_RULE, REFUSED_BY_NAME, family_count, size1_strides_only, values_within
from stft_programs import programs, script

SEED, COUNT = 20261215, family_count(600)
PROGRAMS = programs(SEED, COUNT)
TOLERANCE = {"torch.float64": 2.3e-16, "torch.float32": 1.2e-7, "torch.float16": 9.8e-4, "torch.bfloat16": 7.9e-3,
             "torch.complex64": 1.2e-7, "torch.complex128": 2.3e-16, "torch.complex32": 9.8e-4}
# Units in the last place, of the largest magnitude: a window's values are
# sums of cosines that cancel (upstream computes a float32 Kaiser window in
# float32, its Bessel function's argument's rounding multiplied by beta), a
# transform's a sum of up to a few hundred terms (an inverse divided by the
# windows' overlap).
WINDOW_ULPS, TRANSFORM_ULPS = 64, 256


def same_tensor(a, b, ulps, summed):
    if a[0] == "seq" and b[0] == "seq":
        return len(a[2]) == len(b[2]) and all(same_tensor(x, y, ulps, summed) for x, y in zip(a[2], b[2]))
    if a[0] == "py" or b[0] in ("py", "seq") or a[:3] != b[:3]:
        return a == b
    if a[3] == b[3] or a[0] not in TOLERANCE:
        return a[3] == b[3]
    rel = ulps * TOLERANCE[a[0]]
    scale = max((abs(float(v)) for v in b[3] if math.isfinite(float(v))), default=0.0) if summed else 0.0
    return values_within(a[3], b[3], rel, rel * scale)


COMPLEX_PATH = "stft is built on _fft_r2c only"


def named(r):
    return isinstance(r, list) and r[:1] in (["exc"], ["harness"]) and any(w in r[2] for w in REFUSED_BY_NAME)


def classify(program, mine, want):
    """equal | both-refuse | refused-by-name | refused-complex | no-rule | size1-strides | different."""
    if mine[0][0] == "exc" and COMPLEX_PATH in mine[0][2]:
        return "refused-complex"
    transform = "stft" in program.splitlines()[-1]

    def alike(a, b, gradient):
        ulps = TRANSFORM_ULPS if transform or gradient else WINDOW_ULPS

        def same(x, y):
            return same_tensor(x, y, ulps, True)
        if same(a, b):
            return "equal"
        return "size1-strides" if size1_strides_only(a, b, same) else "different"

    return answer_kind(mine, want, alike, named, (NO_RULE,))


# Programs whose difference is known and not yet mended (index: why).
KNOWN = {}

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_stft_program_matches_upstream) = generated_comparison(
    PROGRAMS, script, classify,
    ("equal", "both-refuse", "refused-by-name", "refused-complex", "no-rule"),
    COUNT // 8, 20,
    lambda p: p.splitlines()[-1][6:50],
    known=KNOWN)


# The generated calls' differences, shrunk: the frames are windowed in the
# dtype the signal and the window promote to (a half signal under a float
# window is transformed, a float one under a double window in double); the
# real form is the complex result's pairs, innermost in memory; a transposed
# signal's frames lie outermost in the result (all dims' strides row-major,
# those of size 1 too); a complex window function's dtype passes its check
# and its values refuse past two samples. (A complex result is read through
# view_as_real, its pairs' strides.)
X = "torch.arange(16.)"
REPRODUCERS = [
    f"torch.view_as_real(torch.stft({X}.half(), 4, hop_length=4, window=torch.ones(4), center=False, return_complex=True))",
    f"torch.view_as_real(torch.stft({X}.bfloat16(), 4, hop_length=4, window=torch.ones(4).half(), center=False, return_complex=True))",
    f"torch.view_as_real(torch.stft({X}, 4, hop_length=4, window=torch.ones(4, dtype=torch.float64), center=False, return_complex=True))",
    f"torch.stft({X}, 4, hop_length=4, window=torch.ones(4), center=False, return_complex=False)",
    f"torch.stft({X}.reshape(2, 8), 2, hop_length=1, window=torch.ones(2), return_complex=False)",
    f"torch.view_as_real(torch.stft({X}.reshape(8, 2).t(), 4, hop_length=2, window=torch.ones(4), center=False, return_complex=True))",
    f"torch.stft({X}.reshape(8, 2).t(), 4, hop_length=2, window=torch.ones(4), center=False, return_complex=False)",
    f"torch.stft({X}[:3].reshape(3, 1), 1, hop_length=2, window=torch.ones(1), center=False, return_complex=False)",
    f"torch.stft({X}[:8].reshape(8, 1).t(), 4, hop_length=2, window=torch.ones(4), center=False, return_complex=False)",
    "torch.hann_window(2, dtype=torch.complex64)",
    "torch.kaiser_window(5, periodic=False, dtype=torch.complex128)",
]

reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)


def test_complex_window_is_refused_as_a_complex_signal_is():
    """Not read as a real window: refused by the complex path's wording."""
    with pytest.raises(NotImplementedError, match=COMPLEX_PATH):
        torch.stft(torch.arange(16.), 4, window=torch.complex(torch.ones(4), torch.zeros(4)), return_complex=True)
