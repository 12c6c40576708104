"""A fixed-seed generated comparison with upstream of torch.save / torch.load
over the options of a save and a load (serialize_programs.py), across the
two sides: each program's object is saved on both sides, and each file is
loaded on both sides.

Upstream's load of its own file is the reference. The two files of one
program hold the same records, byte for byte and aligned alike (the zip
framing around them is the zip module's; the serialization id upstream draws
anew on every save is left out). Ours loading upstream's
file, upstream loading ours and ours loading ours must each give the same
description (container structure, every tensor's type, dtype, shape,
strides, storage offset, requires_grad, values bit for bit, storage sharing
and a write through a shared storage) or the same exception type. A save
that cannot be written (a folder, a path under a missing folder or under a
regular file) must fail as upstream's does and leave the folder as it was.

Counted apart: names our tables refuse (REFUSED_BY_NAME and the refusals
below, by their words), programs whose objects the two sides build
differently, and damaged files our reader refuses with a RuntimeError where
upstream's reads them or fails in its unpickler: ours checks every record's
CRC-32 and the zip directory, upstream's does not."""
import json

import pytest

from conftest import assert_same_value_or_error, reproducer_comparison
from exchange_programs import alike as _alike, exchanged, refused as _refused
from program_draws import REFUSED_BY_NAME
from serialize_programs import programs, script

SEED, COUNT = 20261217, 400
PROGRAMS = programs(SEED, COUNT)

# Refusals by name of what this build does not hold: storages on another
# device (map_location="meta"), the legacy container, the bytes of a float8
# tensor.
REFUSED = REFUSED_BY_NAME + ('torch._C shim: UntypedStorage(device="', "torch._C shim: UntypedStorage._write_file",
                             "torch._C shim cannot read the raw bytes")


# Differences between the two sides' files left as they are, outside what
# the comparison above checks (their records' names, sizes, alignment and
# small records byte for byte; every loaded value bit for bit).
KNOWN = {
    "zip framing": "the zip module writes sizes in the local headers, no data descriptors, version 20 and Unix "
                   "attributes; upstream's writer other values there. Neither reader reads them",
    ".data/serialization_id": "upstream writes a fresh id on every save, read back only for a log event; "
                              "ours writes none",
    "data.pkl bytes": "the pickler memoises by object identity: a string met twice is written once or twice as "
                      "the interpreter (3.13 here, 3.11 upstream) shares it; the objects pickled are the same",
    "memory format from protocol 4": "ours pickles torch.channels_last as the global torch.channels_last, "
                                     "upstream as the dotted global torch.channels_last of torch._utils (the first "
                                     "module its pickler finds holding torch); each side loads both",
}


def _damage_kind(ours, reference, built):
    """Where ours and upstream part on one damaged file: ours refuses it with
    the reader's RuntimeError, or ours reads it whole (the damage lies in a
    part of the container a load does not need: its description is the
    undamaged object's) where upstream refuses."""
    if _alike(ours, reference):
        return None
    if _refused(ours) and ours[1] == "RuntimeError":
        return "finds-damage"
    if _refused(reference) and ours == built[:3]:
        return "reads-past-damage"
    return "different"


def classify(row, program):
    """equal | both-refuse | refused-by-name | builds-differ | finds-damage | reads-past-damage | records-differ |
    different."""
    mine, upstream, ref, ours_of_theirs, theirs_of_ours, ours_of_ours = row
    if any(_refused(x) and any(w in x[2] for w in REFUSED) for x in row):
        return "refused-by-name"
    if _refused(mine) or _refused(upstream):
        # A target no file can be written at: the same error, the folder left as it was.
        return "both-refuse" if mine[:2] == upstream[:2] and mine[3:] == upstream[3:] else "different"
    if program["damage"]:
        kinds = {_damage_kind(ours_of_theirs, ref, upstream), _damage_kind(ours_of_ours, theirs_of_ours, mine)} - {None}
        if kinds:
            return "different" if "different" in kinds else min(kinds)
    if not (_alike(ours_of_theirs, ref) and _alike(ours_of_ours, theirs_of_ours)):
        return "different"
    if mine[:3] != upstream[:3]:
        return "builds-differ"
    if None not in (mine[3], upstream[3]) and mine[3] != upstream[3]:
        # The same object saved with the same options: the same records, byte for byte, equally aligned.
        return "records-differ"
    if not program["damage"] and not _alike(theirs_of_ours, ref):
        # (A damaged file of ours is not the damaged file of upstream's.)
        return "different"
    return "both-refuse" if _refused(ref) else "equal"


@pytest.fixture(scope="module")
def answers(tmp_path_factory):
    return exchanged(script, PROGRAMS, tmp_path_factory.mktemp("serialize"))


def test_generated_round_trips_reach_every_class_of_answer(answers):
    kinds = [classify(row, p) for row, p in zip(answers, PROGRAMS)]
    # About a quarter refuse by name: the dtypes no storage here holds, the legacy container, other devices.
    assert kinds.count("equal") > COUNT // 4
    assert kinds.count("both-refuse") > COUNT // 8
    assert kinds.count("finds-damage") > 3 and kinds.count("reads-past-damage") > 0


@pytest.mark.parametrize("index", [pytest.param(i, id=f"{i}-{p['build'].splitlines()[-1][6:50]}")
                                   for i, p in enumerate(PROGRAMS)])
def test_generated_round_trip_matches_upstream(answers, index):
    kind = classify(answers[index], PROGRAMS[index])
    assert kind in ("equal", "both-refuse", "refused-by-name", "builds-differ", "finds-damage", "reads-past-damage"), (
        f"{kind}\n{json.dumps(PROGRAMS[index], indent=1)}\n" + "\n".join(f"{n}: {x}" for n, x in zip(
            ("built ours", "built upstream", "upstream<-upstream", "ours<-upstream", "upstream<-ours", "ours<-ours"),
            answers[index])))


# Shrunk reproducers of what the generated round trips found, each compared
# with upstream by its value (a repr) or its exception type.
_TEMP = "__import__('tempfile')"
_PICKLE = "__import__('pickle')"
_COPY = "__import__('copy')"
REPRODUCERS = [
    # A path no checkpoint can be opened at fails with RuntimeError.
    f"torch.save([1], {_TEMP}.mkdtemp())",
    f"torch.save([1], {_TEMP}.mkdtemp() + '/absent/x.pt')",
    f"torch.save([1], {_TEMP}.mkstemp()[1] + '/x.pt')",
    # Memory formats refuse pickling below protocol 4, pickle as globals from it, and copy as themselves.
    f"{_PICKLE}.dumps(torch.channels_last, 2)",
    f"{_PICKLE}.loads({_PICKLE}.dumps(torch.channels_last, 4)) is torch.channels_last",
    f"{_COPY}.deepcopy(torch.contiguous_format) is torch.contiguous_format",
    # A quantization scheme pickles as the global it is.
    f"{_PICKLE}.dumps(torch.per_channel_affine, 2)",
    f"{_COPY}.copy(torch.per_tensor_affine) is torch.per_tensor_affine",
    # torch.Size pickles as a call at protocols 0 and 1 too.
    f"{_PICKLE}.dumps(torch.Size([2, 3]), 0)",
    f"{_PICKLE}.dumps(torch.Size([]), 1)",
    # The views of an empty tensor share its storage, and a checkpoint holds it once.
    "(lambda t: (lambda a, b: a._cdata == b._cdata)(t.untyped_storage(), t[:1].untyped_storage()))(torch.zeros(0))",
    "(lambda t, f: (torch.save([t, t[:1], t.view(0, 3)], f), "
    "sorted(n for n in __import__('zipfile').ZipFile(f).namelist() if '/data/' in n))[1])"
    "(torch.zeros(0, dtype=torch.int16), __import__('io').BytesIO())",
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS,
                                                                                    assert_same_value_or_error)
