"""Hostile and damaged checkpoint files: every one is made here by a fixture
(no binary files in the tree), loaded by this module and by upstream, and
compared by exception type; the ones that could cost memory out of
proportion are loaded in a child process that reports its peak memory."""
import io
import json
import random
import struct
import textwrap
import zipfile
import zlib

import pytest

from conftest import run_oracle, run_python

MiB = 1 << 20


def build_zip(entries, mangle=None):
    """A zip file of `entries`, dicts with `name` and `data` (the bytes on disk) and optionally `method`,
    `size` (the declared size), `crc`, `flags`. `mangle(parts)` may edit the pieces before they are joined."""
    out = bytearray()
    central = bytearray()
    for e in entries:
        name = e["name"].encode()
        data = e["data"]
        method = e.get("method", 0)
        size = e.get("size", len(data))
        crc = e.get("crc", None)
        flags = e.get("flags", 0)
        header = len(out)
        fields = (20, flags, method, 0, 0x21, crc if crc is not None else e.get("plain_crc", zlib.crc32(data)),
                  len(data), size, len(name))
        out += b"PK\x03\x04" + struct.pack("<HHHHHLLLHH", *fields, 0) + name + data
        central += b"PK\x01\x02" + struct.pack("<HHHHHHLLLHHHHHLL", 20, *fields, 0, 0, 0, 0, 0, header) + name
    count = len(entries)
    end = b""
    if count > 0xFFFF:
        # zip64 end record and its locator, and the classic end record saying "look there"
        end = (b"PK\x06\x06" + struct.pack("<QHHLLQQQQ", 44, 45, 45, 0, 0, count, count, len(central), len(out)) +
               b"PK\x06\x07" + struct.pack("<LQL", 0, len(out) + len(central), 1))
        count = 0xFFFF
    end += b"PK\x05\x06" + struct.pack("<HHHHLLH", 0, 0, count, count, len(central), len(out), 0)
    parts = {"body": out, "central": central, "end": bytearray(end)}
    if mangle:
        mangle(parts)
    return bytes(parts["body"] + parts["central"] + parts["end"])


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def zero_bomb(total):
    """A raw deflate stream of `total` zero bytes (a multiple of 1 MiB): one fully flushed block of zeros
    compresses to the same bytes every time, so it is made once and repeated."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    unit = c.compress(bytes(MiB)) + c.flush(zlib.Z_FULL_FLUSH)
    return unit * (total // MiB) + c.flush()


# The upstream archive of {"w": arange(4.)}, plus a pickle that builds a tensor of size (2**40,) over its
# 4-element storage, as (name, payload) lists.
BASE = r'''
import io, json, collections, torch
def entries(obj):
    buf = io.BytesIO()
    torch.save(obj, buf)
    import zipfile
    z = zipfile.ZipFile(buf)
    return [[i.filename, z.read(i).hex()] for i in z.infolist()]
class Huge:
    def __reduce_ex__(self, proto):
        s = torch.storage.TypedStorage(wrap_storage=torch.arange(4.0).untyped_storage(), dtype=torch.float32,
                                       _internal=True)
        return (torch._utils._rebuild_tensor_v2, (s, 0, (2 ** 40,), (1,), False, collections.OrderedDict()))
print(json.dumps({"good": entries({"w": torch.arange(4.0)}), "huge": entries({"w": Huge()})}))
'''


@pytest.fixture(scope="module")
def base():
    got = json.loads(run_oracle(BASE).strip().splitlines()[-1])
    return {k: [{"name": n, "data": bytes.fromhex(h)} for n, h in v] for k, v in got.items()}


def _edit(entries, record, **changes):
    out = []
    for e in entries:
        e = dict(e)
        if e["name"].endswith("/" + record):
            e.update(changes)
        out.append(e)
    return out


def _drop(entries, record):
    return [e for e in entries if not e["name"].endswith("/" + record)]


def _deflated(entries, record=None):
    return [dict(e, data=deflate(e["data"]), method=8, size=len(e["data"]), plain_crc=zlib.crc32(e["data"]))
            if record is None or e["name"].endswith("/" + record) else e for e in entries]


def _flip_payload(entries, record):
    return [dict(e, data=bytes([e["data"][0] ^ 0xFF]) + e["data"][1:], crc=zlib.crc32(e["data"]))
            if e["name"].endswith("/" + record) else e for e in entries]


def _end_field(offset, fmt, delta):
    def mangle(parts):
        value, = struct.unpack_from(fmt, parts["end"], offset)
        struct.pack_into(fmt, parts["end"], offset, value + delta)
    return mangle


def _first_sig(part, at=0):
    def mangle(parts):
        parts[part][at:at + 4] = b"XXXX"
    return mangle


def _local_sig_of(record):
    def mangle(parts):
        at = parts["body"].find(b"PK\x03\x04", parts["body"].find(("/" + record).encode()) - 64)
        parts["body"][at:at + 4] = b"XXXX"
    return mangle


def crafted(base):
    """name -> file bytes, for the table of damaged files."""
    good = base["good"]
    whole = build_zip(good)
    four = struct.pack("<4f", 9.0, 9.0, 9.0, 9.0)
    cuts = {"local-header": 20, "first-name": 40, "first-payload": 100, "half": len(whole) // 2,
            "directory": len(whole) - 100, "end-record": len(whole) - 10, "last-byte": len(whole) - 1}
    files = {f"cut-{label}": whole[:n] for label, n in cuts.items()}
    files.update({
        "empty": b"",
        "not-a-zip": b"this is not a checkpoint at all" * 10,
        "end-disk-number": build_zip(good, _end_field(6, "<H", 1)),
        "end-entries-on-disk": build_zip(good, _end_field(8, "<H", 1)),
        "end-count-high": build_zip(good, _end_field(10, "<H", 1)),
        "end-count-low": build_zip(good, _end_field(10, "<H", -1)),
        "end-directory-size-high": build_zip(good, _end_field(12, "<L", 4096)),
        "end-directory-size-low": build_zip(good, _end_field(12, "<L", -1)),
        "end-directory-offset-past": build_zip(good, _end_field(16, "<L", 4096)),
        "end-directory-offset-low": build_zip(good, _end_field(16, "<L", -1)),
        "central-signature": build_zip(good, _first_sig("central", 0)),
        "local-signature-data": build_zip(good, _local_sig_of("data/0")),
        "payload-crc": build_zip(_flip_payload(good, "data/0")),
        "deflated-crc": build_zip(_edit(_deflated(good, "data/0"), "data/0", crc=12345)),
        "method-99": build_zip(_edit(good, "data/0", method=99)),
        "encrypted": build_zip(_edit(good, "data/0", flags=1)),
        "version-99": build_zip(_edit(good, "version", data=b"99\n")),
        "version-0": build_zip(_edit(good, "version", data=b"0\n")),
        "version-abc": build_zip(_edit(good, "version", data=b"abc\n")),
        "no-version": build_zip(_drop(good, "version")),
        "missing-data-0": build_zip(_drop(good, "data/0")),
        "missing-data-pkl": build_zip(_drop(good, "data.pkl")),
        "record-claims-more": build_zip(_edit(good, "data/0", size=17)),
        "deflated-short": build_zip(_edit(_deflated(good, "data/0"), "data/0", data=deflate(bytes(8)))),
        "deflated-long": build_zip(_edit(_deflated(good, "data/0"), "data/0", data=deflate(bytes(MiB)),
                                         plain_crc=zlib.crc32(bytes(16)))),
        "deflated-garbage": build_zip(_edit(_deflated(good, "data/0"), "data/0", data=b"\xff" * 12)),
        "huge-size": build_zip(base["huge"]),
        "version-7": build_zip(_edit(good, "version", data=b"7\n")),
        "all-deflated": build_zip(_deflated(good)),
        "duplicate-data-0": build_zip(good + [{"name": good[0]["name"].split("/")[0] + "/data/0", "data": four}]),
    })
    return files


LOAD_ALL = r'''
import json, sys, warnings
warnings.simplefilter("ignore")
import torch
out = {}
for name, path in sorted(json.loads(sys.argv[1] if len(sys.argv) > 1 else PATHS).items()):
    try:
        out[name] = ["ok", torch.load(path)["w"].tolist()]
    except BaseException as e:
        out[name] = [type(e).__name__, str(e)]
print(json.dumps(out))
'''

# Files both sides load, and what they must give; the duplicate is refused here (upstream silently takes the
# first copy, so two readers of one file can disagree).
LOADS = {"version-7", "all-deflated"}
# A stored record whose bytes fail the directory's CRC-32 loads on both sides, as it is.
REFUSED_HERE_ONLY = {"duplicate-data-0"}


@pytest.fixture(scope="module")
def damaged(base, tmp_path_factory):
    d = tmp_path_factory.mktemp("damaged")
    paths = {}
    for name, data in crafted(base).items():
        p = d / (name + ".pt")
        p.write_bytes(data)
        paths[name] = str(p)
    code = LOAD_ALL.replace("PATHS", repr(json.dumps(paths)))
    theirs = json.loads(run_oracle(code).strip().splitlines()[-1])
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-3000:]
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    return ours, theirs


DAMAGED = ["cut-local-header", "cut-first-name", "cut-first-payload", "cut-half", "cut-directory",
           "cut-end-record", "cut-last-byte", "empty", "not-a-zip", "end-disk-number", "end-entries-on-disk",
           "end-count-high", "end-count-low", "end-directory-size-high", "end-directory-size-low",
           "end-directory-offset-past", "end-directory-offset-low", "central-signature", "local-signature-data",
           "payload-crc", "deflated-crc", "method-99", "encrypted", "version-99", "version-0", "version-abc",
           "no-version", "missing-data-0", "missing-data-pkl", "record-claims-more", "deflated-short",
           "deflated-long", "deflated-garbage", "huge-size", "version-7", "all-deflated", "duplicate-data-0"]


def test_the_table_covers_every_crafted_file(damaged):
    assert sorted(damaged[0]) == sorted(damaged[1]) == sorted(DAMAGED)


@pytest.mark.parametrize("name", DAMAGED)
def test_damaged_file_raises_upstreams_type(damaged, name):
    ours, theirs = damaged[0][name], damaged[1][name]
    if name in LOADS:
        assert ours == theirs == ["ok", [0.0, 1.0, 2.0, 3.0]]
    elif name in REFUSED_HERE_ONLY:
        assert theirs[0] == "ok"
        assert ours[0] == "RuntimeError" and "twice" in ours[1], ours
    elif theirs[0] == "ok":
        # Upstream loads a few damaged records without looking (a stored record failing its CRC, deflated ones
        # inflating past or short of the declared size, garbage, a wrong CRC); this reader refuses them with
        # upstream's type for a damaged file.
        assert ours[0] == "RuntimeError" and ours[1], (ours, theirs)
    else:
        assert ours[0] == theirs[0], (ours, theirs)
        assert ours[0] in ("EOFError", "UnpicklingError") or ours[1], ours


@pytest.mark.parametrize("name", ["version-99", "version-0", "version-abc", "no-version"])
def test_version_messages_are_upstreams(damaged, name):
    ours, theirs = damaged
    assert ours[name][0] == "RuntimeError"
    assert theirs[name][1].endswith(ours[name][1]), (ours[name], theirs[name])


def test_reader_refuses_a_truncated_file_with_runtime_error(base):
    data = build_zip(base["good"])
    r = run_python(textwrap.dedent(f'''
        import io, torch
        for n in (0, 100, {len(data) // 2}):
            try:
                torch._C.PyTorchFileReader(io.BytesIO({data!r}[:n]))
                print("opened")
            except RuntimeError as e:
                print("RuntimeError", "central directory" in str(e))
    '''))
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.split("\n")[:3] == ["RuntimeError True"] * 3


# --- memory -----------------------------------------------------------------

PEAK = r'''
import json, resource, sys, warnings
warnings.simplefilter("ignore")
import torch

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()

before = resident()
try:
    got = torch.load(PATH, mmap=MMAP)
    w = got["w"] if isinstance(got, dict) else got
    outcome = ["ok", w.numel() if hasattr(w, "numel") else len(got)]
except BaseException as e:
    outcome = [type(e).__name__, str(e)[:200]]
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
print(json.dumps([outcome, peak]))
'''


# A child's ru_maxrss starts at what the process it was forked from held before exec; the test process is
# large, so the measuring child is started by a small one.
LAUNCH = r'''
import subprocess, sys
r = subprocess.run([sys.executable, "-c", CODE], capture_output=True, text=True)
sys.stdout.write(r.stdout)
sys.stderr.write(r.stderr)
sys.exit(r.returncode)
'''


def _peak(path, mmap=False, oracle=False):
    code = LAUNCH.replace("CODE", repr(PEAK.replace("PATH", repr(str(path))).replace("MMAP", repr(mmap))))
    if oracle:
        out = run_oracle(code, fresh=True)
    else:
        r = run_python(code, timeout=300)
        assert r.returncode == 0, r.stderr[-3000:]
        out = r.stdout
    return json.loads(out.strip().splitlines()[-1])


def _tensor_file(base, payload, method, nbytes, numel):
    """The base archive with its pickle saying `numel` float32 elements and data/0 replaced."""
    pkl = next(e for e in base["good"] if e["name"].endswith("/data.pkl"))["data"]
    # The pickle says 4 elements in two places: the storage's numel and the size tuple.
    pkl = pkl.replace(b"K\x04", b"J" + struct.pack("<i", numel))
    entries = _edit(_edit(base["good"], "data.pkl", data=pkl), "data/0", data=payload, method=method,
                    size=nbytes, plain_crc=zlib.crc32(bytes(nbytes)))
    return build_zip(entries)


@pytest.fixture(scope="module")
def hostile(base, tmp_path_factory):
    d = tmp_path_factory.mktemp("hostile")
    tensor = 64 * MiB
    files = {
        # 1 GiB of zeros behind a record that declares 16 bytes.
        "bomb": build_zip(_edit(base["good"], "data/0", data=zero_bomb(1 << 30), method=8, size=16,
                                plain_crc=zlib.crc32(bytes(16)))),
        # A real 64 MiB float32 tensor whose record is deflated (some 64 KiB on disk).
        "deflated-tensor": _tensor_file(base, zero_bomb(tensor), 8, tensor, tensor // 4),
        "stored-tensor": _tensor_file(base, bytes(tensor), 0, tensor, tensor // 4),
        "huge-size": build_zip(base["huge"]),
        # A deflated record that claims the 64 MiB tensor and inflates to 70 kB of noise (which deflate cannot
        # shrink, so the claim is within what its compressed length could hold).
        "deflated-short-claim": _tensor_file(base, deflate(random.Random(0).randbytes(70_000)), 8, tensor,
                                             tensor // 4),
    }
    paths = {}
    for name, data in files.items():
        (d / (name + ".pt")).write_bytes(data)
        paths[name] = d / (name + ".pt")
    return paths, tensor


@pytest.mark.parametrize("name,mmap", [("bomb", False), ("huge-size", False), ("deflated-short-claim", False),
                                       ("deflated-tensor", False),
                                       ("stored-tensor", False), ("stored-tensor", True)])
def test_peak_memory_is_bounded_by_the_data_held(hostile, name, mmap):
    paths, tensor = hostile
    (outcome, peak) = _peak(paths[name], mmap)
    (theirs, _) = _peak(paths[name], mmap, oracle=True)
    if name == "bomb":
        # Upstream stops inflating at the declared 16 bytes and loads them; the rest of the record is refused
        # here, as a damaged file.
        assert theirs[0] == "ok" and outcome[0] == "RuntimeError", (outcome, theirs)
    else:
        assert outcome[0] == theirs[0], (outcome, theirs)
    if outcome[0] == "ok":
        assert outcome == theirs
        assert peak <= 1.25 * tensor, peak / MiB
    else:
        assert outcome[1], outcome
        assert peak <= 16 * MiB, peak / MiB


def test_a_wide_directory_stays_lean(base, tmp_path):
    """200,000 directory entries: the index costs a small multiple of the directory's own bytes."""
    good = base["good"]
    prefix = good[0]["name"].split("/")[0]
    filler = [{"name": f"{prefix}/extra/{i}", "data": b""} for i in range(200_000)]
    path = tmp_path / "wide.pt"
    data = build_zip(good + filler)
    path.write_bytes(data)
    (outcome, peak) = _peak(path)
    assert outcome == ["ok", 4]
    assert peak <= 2 * len(data), (peak / MiB, len(data) / MiB)


# A reader that keeps what its readinto was handed (the buffer itself, a
# slice or a cast of it, or an export of it) and writes through it after the
# load: never into the loaded tensors, nor into tensors that got the memory
# of freed ones. The buffer itself is released (writes raise); a view made
# from it addresses bytes no tensor uses any more.
KEPT_READINTO = r'''
import ctypes, io, json, torch

N = 1 << 16


class Keeper(io.BytesIO):
    def __init__(self, data, keep):
        super().__init__(data)
        self.keep, self.kept = keep, []

    def readinto(self, b):
        got = super().readinto(b)
        self.kept.append(self.keep(b))
        return got


def scribble(kept):
    out = set()
    for b in kept:
        try:
            if isinstance(b, memoryview):
                b[:] = b"\xff" * len(b)
            else:
                ctypes.memset(ctypes.addressof(b), 0xFF, ctypes.sizeof(b))
            out.add("written")
        except Exception as e:
            out.add(type(e).__name__)
    return sorted(out)


saved = io.BytesIO()
torch.save([torch.ones(N) * (k + 1) for k in range(4)], saved)
KEEPS = {
    "buffer": lambda b: b,
    "slice": lambda b: b[:],
    "cast": lambda b: b.cast("B"),
    "export": lambda b: (ctypes.c_char * len(b)).from_buffer(b),
}
res = {}
for name, keep in KEEPS.items():
    f = Keeper(saved.getvalue(), keep)
    ts = torch.load(f)
    scribble(f.kept)
    loaded = [float(t.sum()) for t in ts] == [N * (k + 1.0) for k in range(4)]
    del ts
    fresh = [torch.zeros(N) for _ in range(8)]
    writes = scribble(f.kept)
    res[name] = [loaded, writes, sorted({float(t.sum()) for t in fresh})]
print(json.dumps(res))
'''


def test_a_reader_that_keeps_its_buffers_cannot_write_into_tensors():
    r = run_python(KEPT_READINTO)
    assert r.returncode == 0, r.stderr[-4000:]
    res = json.loads(r.stdout.strip().splitlines()[-1])
    assert res == {"buffer": [True, ["ValueError"], [0.0]], "slice": [True, ["written"], [0.0]],
                   "cast": [True, ["written"], [0.0]], "export": [True, ["written"], [0.0]]}


# Readers that answer short (ours reads on; upstream refuses such a reader)
# or fail (the reader's own exception comes through; upstream's reader
# answers with an AttributeError of its own).
ODD_READERS = r'''
import io, json, torch

class Short(io.BytesIO):
    def readinto(self, b):
        return super().readinto(memoryview(b)[:777])

class Failing(io.BytesIO):
    def readinto(self, b):
        raise OSError("the disk went away")

state = {"a": torch.arange(50000.), "b": torch.arange(7, dtype=torch.int64)}
saved = io.BytesIO()
torch.save(state, saved)
out = {}
loaded = torch.load(Short(saved.getvalue()))
out["short"] = all(torch.equal(loaded[k], state[k]) for k in state)
try:
    torch.load(Failing(saved.getvalue()))
    out["failing"] = "loaded"
except Exception as e:
    out["failing"] = type(e).__name__
print(json.dumps(out))
'''


def test_short_and_failing_readers():
    r = run_python(ODD_READERS)
    assert r.returncode == 0, r.stderr[-4000:]
    assert json.loads(r.stdout.strip().splitlines()[-1]) == {"short": True, "failing": "OSError"}
