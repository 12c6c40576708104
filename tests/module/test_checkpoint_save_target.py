"""torch.save to a path: a save that is refused or fails leaves the file that
was there byte for byte, with no scratch file beside it; a save that
completes replaces the file, keeping its permissions, and names its records
after the path. Errors and completed saves are compared with upstream's (whose
failed saves do leave a fragment)."""
import pytest

from conftest import ERR_HELPER, ours_and_oracle_json

SCRIPT = ERR_HELPER + r'''
import json, os, pathlib, stat, tempfile, zipfile, warnings
warnings.simplefilter("ignore")
import torch

class Unpicklable:
    def __reduce__(self):
        raise TypeError("cannot pickle this")

good = {"w": torch.arange(6.0).reshape(2, 3), "b": torch.tensor([1, 2])}
FAILING = {
    "legacy-container": (lambda p: torch.save(good, p, _use_new_zipfile_serialization=False)),
    "unpicklable-object": (lambda p: torch.save({"w": good["w"], "x": Unpicklable()}, p)),
    "pathlib-path": (lambda p: torch.save([Unpicklable()], pathlib.Path(p))),
    "through-a-symlink": (lambda p: torch.save([Unpicklable()], p + ".link")),
    "bytes-path": (lambda p: torch.save(good, os.fsencode(p))),
}

def entries(folder):
    return sorted(n for n in os.listdir(folder) if not n.endswith(".link"))

out = {}
for case, save in FAILING.items():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.pt")
        torch.save(good, path)
        os.chmod(path, 0o640)
        os.symlink(path, path + ".link")
        before = open(path, "rb").read()
        error = err(lambda: save(path))
        out[case] = {"error": error[0] if error else None, "unchanged": open(path, "rb").read() == before,
                     "entries": entries(folder), "link": os.path.islink(path + ".link")}
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "fresh.pt")
        os.symlink(path, path + ".link")
        error = err(lambda: save(path))
        out[case + "/no-file-before"] = {"error": error[0] if error else None, "entries": entries(folder)}

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "model.pt")
    torch.save({"old": torch.zeros(1)}, path)
    os.chmod(path, 0o640)
    os.symlink(path, path + ".link")
    torch.save(good, path + ".link")
    loaded = torch.load(path)
    out["replaced"] = {"mode": oct(stat.S_IMODE(os.stat(path).st_mode)), "entries": entries(folder),
                       "link": os.path.islink(path + ".link"), "archive": sorted({n.split("/")[0] for n in zipfile.ZipFile(path).namelist()}),
                       "values": {k: v.tolist() for k, v in loaded.items()}}
print(json.dumps(out))
'''


@pytest.fixture(scope="module")
def answers():
    return ours_and_oracle_json(SCRIPT)


@pytest.mark.parametrize("case", ["legacy-container", "unpicklable-object", "pathlib-path", "through-a-symlink",
                                  "bytes-path"])
def test_a_failed_save_leaves_the_file_byte_for_byte(answers, case):
    ours, theirs = answers
    got = ours[case]
    # Upstream raises the same type, for the legacy container because it
    # writes what this build refuses to (NotImplementedError is the refusal).
    assert got["error"] == (theirs[case]["error"] if case != "legacy-container" else "NotImplementedError")
    assert got["error"] is not None
    assert got["unchanged"] and got["link"]
    assert got["entries"] == ["model.pt"]
    fresh = ours[case + "/no-file-before"]
    assert fresh["error"] == got["error"] and fresh["entries"] == []


def test_a_completed_save_replaces_the_file_as_upstream_does(answers):
    ours, theirs = answers
    assert ours["replaced"] == theirs["replaced"]
    assert ours["replaced"]["mode"] == "0o640" and ours["replaced"]["link"]
