"""Generated float64 gradient programs (tape_programs.py) on ours and on
upstream, gradients of leaves and intermediates compared. Where upstream
refuses, ours must refuse too or give the leaves' central finite-difference
gradient; where ours refuses, it must say so by name. A failing program is
printed whole, as a standalone reproducer."""
import json
import math

import pytest

from conftest import run_oracle, run_python
from program_draws import family_count
from tape_programs import generate, generate_retained, runner_source

SEEDS = range(20260, 20260 + family_count(400))


def _close(a, b):
    if a is None or b is None:
        return a is None and b is None
    return len(a) == len(b) and all(
        (math.isnan(x) and math.isnan(y)) or math.isclose(x, y, rel_tol=1e-6, abs_tol=1e-9) for x, y in zip(a, b))


def _close_fd(ours, fd):
    return len(ours) == len(fd) and all(
        g is None and all(abs(v) < 1e-5 for v in f) or
        g is not None and len(g) == len(f) and all(math.isclose(x, y, rel_tol=1e-4, abs_tol=1e-5) for x, y in zip(g, f))
        for g, f in zip(ours, fd))


def _run(fn, programs, with_fd):
    out = fn(runner_source(programs, with_fd), timeout=600)
    text = out if isinstance(out, str) else out.stdout
    if not isinstance(out, str):
        assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(text.strip().splitlines()[-1])


def _compare(programs):
    ours = _run(run_python, programs, False)
    oracle = _run(run_oracle, programs, True)
    failures, counts = [], {}
    for p, (a, _), (b, fd) in zip(programs, ours, oracle):
        if a[0] == "ok" and b[0] == "ok":
            kind = "equal" if all(_close(x, y) for x, y in zip(a[1], b[1])) else "different"
            if kind == "equal" and a[2:] != b[2:]:
                kind = "names differ"
        elif a[0] == "error" and b[0] == "error":
            kind = "both refuse"
        elif a[0] == "error":
            kind = "ours refuses by name" if "torch._C" in a[2] else "ours fails"
        else:
            n = len(p["shapes"])
            kind = "upstream refuses, ours finite" if fd is not None and _close_fd(a[1][:n], fd) else "upstream refuses"
            if fd is None:
                kind = "upstream refuses, no reference"
        counts[kind] = counts.get(kind, 0) + 1
        if kind in ("different", "names differ", "ours fails", "upstream refuses"):
            failures.append(f"--- seed {p['seed']} ({kind}, {p['mode']}, shapes {p['shapes']})\n{p['src']}"
                            f"ours: {a}\nupstream: {b}")
    return failures, counts


def test_generated_gradient_programs_match_upstream():
    failures, counts = _compare([generate(s) for s in SEEDS])
    assert not failures, f"{counts}\n" + "\n".join(failures[:6])
    # The programs reach the tape's hard paths, not only refusals.
    assert counts.get("equal", 0) >= len(SEEDS) * 2 // 5, counts


# Views read, then written through another tensor of their storage (or a
# leaf's, under no_grad), with retain_grad() and grad_fn questions before and
# after the write.
RETAINED_SEEDS = range(96000, 96000 + family_count(400))


def test_generated_retained_view_programs_match_upstream():
    failures, counts = _compare([generate_retained(s) for s in RETAINED_SEEDS])
    assert not failures, f"{counts}\n" + "\n".join(failures[:6])
    assert counts.get("equal", 0) >= len(RETAINED_SEEDS) * 3 // 5, counts
