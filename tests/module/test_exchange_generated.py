"""A fixed-seed generated comparison with upstream of saved files exchanged
between the two sides (exchange_programs.py): each object is built and saved
on both sides, and each file is loaded on both sides.

Upstream's load of its own file is the reference. Ours loading upstream's
file, upstream loading ours and ours loading ours must each give the same
description: container structure and scalars, every tensor's type
(Parameter or Tensor), dtype, shape, strides, storage offset, requires_grad,
storage size and values bit for bit, which tensors share one storage and
that a write through one shows in the others. A refusal to save or load is
compared by its exception type; names our tables do not list refuse by name
and are counted apart. Where the two sides build different objects (the
builds run operators of their own), the program is counted apart too: the
exchange is then still checked, ours against what upstream loads of our
file."""

import pytest

from exchange_programs import alike as _alike, exchanged, programs, refused as _refused, script
from program_draws import REFUSED_BY_NAME

SEED, COUNT = 20261214, 300
PROGRAMS = programs(SEED, COUNT)


def classify(row):
    """equal | both-refuse | refused-by-name | builds-differ | different."""
    mine, upstream, ref, ours_of_theirs, theirs_of_ours, ours_of_ours = row
    if any(_refused(x) and any(w in x[2] for w in REFUSED_BY_NAME) for x in row):
        return "refused-by-name"
    if _refused(mine) or _refused(upstream):
        return "both-refuse" if _alike(mine, upstream) else "different"
    if not (_alike(ours_of_theirs, ref) and _alike(ours_of_ours, theirs_of_ours)):
        return "different"
    if mine != upstream:
        return "builds-differ"
    if not _alike(theirs_of_ours, ref):
        return "different"
    return "both-refuse" if _refused(ref) else "equal"


@pytest.fixture(scope="module")
def answers(tmp_path_factory):
    return exchanged(script, PROGRAMS, tmp_path_factory.mktemp("exchange"))


def test_generated_files_reach_every_class_of_answer(answers):
    kinds = [classify(row) for row in answers]
    assert kinds.count("equal") > COUNT // 2
    assert kinds.count("both-refuse") > 10


@pytest.mark.parametrize("index", [pytest.param(i, id=f"{i}-{p['build'].splitlines()[-1][6:50]}")
                                   for i, p in enumerate(PROGRAMS)])
def test_generated_exchange_matches_upstream(answers, index):
    kind = classify(answers[index])
    assert kind in ("equal", "both-refuse", "refused-by-name", "builds-differ"), (
        f"{kind}\n{PROGRAMS[index]}\n" + "\n".join(f"{n}: {x}" for n, x in zip(
            ("built ours", "built upstream", "upstream<-upstream", "ours<-upstream", "upstream<-ours", "ours<-ours"),
            answers[index])))
