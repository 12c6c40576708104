"""Checkpoints that do not start at byte 0 of their stream (after a header,
after another checkpoint, in a BytesIO), checksums of damaged records,
and big-endian files, each side against upstream."""
import json
import textwrap

import pytest

from conftest import run_oracle, run_python

PRELUDE = r'''
import io, json, os, struct, warnings, zipfile
warnings.simplefilter("ignore")
import torch

def payload(tag):
    return {"b": torch.arange(3, dtype=torch.int8), "w": torch.tensor([[1.5, -2.0, 3.25], [4.0, 5.5, -6.75]]),
            "tag": tag}

def describe(obj):
    if isinstance(obj, torch.Tensor):
        return [str(obj.dtype), list(obj.shape), repr(obj.tolist())]
    if isinstance(obj, dict):
        return {k: describe(v) for k, v in sorted(obj.items())}
    return repr(obj)

def err(f):
    try:
        return ["ok", describe(f())]
    except Exception as e:
        return [type(e).__name__, str(e)]
'''

# What comes before the checkpoint in its stream.
PREFIXES = ["none", "header", "checkpoint"]
SINKS = ["file", "bytesio"]

WRITE = r'''
def write_all(directory, side):
    places = {}
    for prefix in PREFIXES:
        for sink in SINKS:
            path = os.path.join(directory, f"{side}-{prefix}-{sink}.pt")
            f = open(path, "wb") if sink == "file" else io.BytesIO()
            if prefix == "header":
                f.write(b"HDR12345")
            elif prefix == "checkpoint":
                torch.save({"a": torch.arange(4.)}, f)
            pos = f.tell()
            torch.save(payload(f"{side} {prefix}"), f)
            if sink == "bytesio":
                with open(path, "wb") as out:
                    out.write(f.getvalue())
            f.close()
            places[path] = pos
    return places
'''

LOAD = r'''
def load_all(places):
    out = {}
    for path, pos in sorted(places.items()):
        data = open(path, "rb").read()
        def from_file():
            with open(path, "rb") as f:
                f.seek(pos)
                return torch.load(f)
        def from_bytesio():
            b = io.BytesIO(data)
            b.seek(pos)
            return torch.load(b, weights_only=True)
        out[path] = {"file": err(from_file), "bytesio": err(from_bytesio),
                     "extracted": err(lambda: torch.load(io.BytesIO(data[pos:])))}
    return out
'''


def _script(body):
    return (PRELUDE + f"PREFIXES = {PREFIXES!r}\nSINKS = {SINKS!r}\n" + WRITE + LOAD + textwrap.dedent(body))


def _ours(body):
    r = run_python(_script(body))
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


def _theirs(body):
    return json.loads(run_oracle(_script(body)).strip().splitlines()[-1])


@pytest.fixture(scope="module")
def positions(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("positions"))
    ours_places = _ours(f"print(json.dumps(write_all({d!r}, 'ours')))")
    theirs_places = _theirs(f"print(json.dumps(write_all({d!r}, 'theirs')))")
    places = {**ours_places, **theirs_places}
    return {"ours": _ours(f"print(json.dumps(load_all({places!r})))"),
            "theirs": _theirs(f"print(json.dumps(load_all({places!r})))"), "places": places}


@pytest.mark.parametrize("writer", ["ours", "theirs"])
@pytest.mark.parametrize("prefix", PREFIXES)
@pytest.mark.parametrize("sink", SINKS)
@pytest.mark.parametrize("loader", ["ours", "theirs"])
def test_checkpoint_at_a_stream_position_loads_on_both_sides(positions, writer, prefix, sink, loader):
    path = next(p for p in positions["places"] if p.endswith(f"/{writer}-{prefix}-{sink}.pt"))
    got = positions[loader][path]
    expected = ["ok", _expected(f"{writer} {prefix}")]
    assert got == {"file": expected, "bytesio": expected, "extracted": expected}


def _expected(tag):
    return {"b": ["torch.int8", [3], "[0, 1, 2]"], "tag": repr(tag),
            "w": ["torch.float32", [2, 3], "[[1.5, -2.0, 3.25], [4.0, 5.5, -6.75]]"]}


# A byte flipped inside one record of a checkpoint: a stored record (the tensor's bytes or the pickle) and the
# same record deflated. The directory's CRC-32 catches each of them.
DAMAGE = r'''
def damaged(record, deflate):
    src = io.BytesIO()
    torch.save(payload("x"), src)
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(src.getvalue())) as zin, zipfile.ZipFile(out, "w") as zout:
        for info in zin.infolist():
            data = zin.read(info)
            if deflate and info.filename.endswith(record):
                info.compress_type = zipfile.ZIP_DEFLATED
            zout.writestr(info, data)
    raw = bytearray(out.getvalue())
    with zipfile.ZipFile(io.BytesIO(bytes(raw))) as z:
        info = z.getinfo("archive/" + record)
        name_len, extra_len = struct.unpack_from("<HH", raw, info.header_offset + 26)
        start = info.header_offset + 30 + name_len + extra_len
    raw[start + info.compress_size // 2] ^= 0x10
    return bytes(raw)
'''


@pytest.mark.parametrize("record,deflate", [
    pytest.param("data/0", False, id="stored-tensor"),
    pytest.param("data/1", False, id="stored-tensor-2"),
    pytest.param("data.pkl", False, id="stored-pickle"),
    pytest.param("data/0", True, id="deflated-tensor"),
    pytest.param("data.pkl", True, id="deflated-pickle"),
])
def test_a_flipped_byte_in_any_record_is_refused(record, deflate):
    got = _ours(DAMAGE + f"print(json.dumps(err(lambda: torch.load(io.BytesIO(damaged({record!r}, {deflate}))))))")
    assert got[0] == "RuntimeError", got
    assert record in got[1], got


def test_files_written_without_checksums_still_load():
    body = ("torch.serialization.set_crc32_options(False)\nb = io.BytesIO()\ntorch.save(payload('nocrc'), b)\n"
            "print(json.dumps(b.getvalue().hex()))\n")
    data = _theirs(body)
    got = _ours(f"print(json.dumps(err(lambda: torch.load(io.BytesIO(bytes.fromhex({data!r}))))))")
    assert got == ["ok", _expected("nocrc")]


# A big-endian checkpoint, made from a little-endian one by swapping every record's elements and marking the
# byte order: upstream swaps the bytes back on load.
BIG = r'''
def big_endian():
    obj = {"f": torch.tensor([1.5, -2.0, 3.25]), "d": torch.tensor([1e-300, 2.0], dtype=torch.float64),
           "i": torch.tensor([-70000, 70000], dtype=torch.int32), "h": torch.tensor([0.5, -1.25], dtype=torch.float16),
           "b": torch.tensor([1, 2], dtype=torch.uint8), "l": torch.tensor([-5, 1 << 40], dtype=torch.int64)}
    widths = {}
    for i, k in enumerate(sorted(obj)):
        widths[f"data/{i}"] = {"f": 4, "d": 8, "i": 4, "h": 2, "b": 1, "l": 8}[k]
    src = io.BytesIO()
    torch.save({k: obj[k] for k in sorted(obj)}, src)
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(src.getvalue())) as zin, zipfile.ZipFile(out, "w") as zout:
        for info in zin.infolist():
            data = zin.read(info)
            short = info.filename.split("/", 1)[1]
            if short == "byteorder":
                data = b"big"
            elif short in widths:
                w = widths[short]
                data = b"".join(data[i:i + w][::-1] for i in range(0, len(data), w))
            zout.writestr(info, data)
    return out.getvalue()

print(json.dumps({"plain": err(lambda: torch.load(io.BytesIO(big_endian()))),
                  "weights_only": err(lambda: torch.load(io.BytesIO(big_endian()), weights_only=True))}))
'''


def test_big_endian_files_load_as_upstream_loads_them():
    theirs = _theirs(BIG)
    assert theirs["plain"][0] == "ok"
    assert _ours(BIG) == theirs
