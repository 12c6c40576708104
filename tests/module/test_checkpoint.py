"""Checkpoints: torch.save/torch.load through this module's zip writer and
reader, untyped storages and set_, and cross-loading with upstream torch in
both directions (upstream runs once for the whole file)."""
import json
import os
import textwrap

import pytest

from conftest import ERR_HELPER, run_oracle, run_python

# Objects saved on each side. Views of one storage must stay one storage.
MAKE = r'''
def objects(views=True):
    m = torch.tensor([[1.5, -2.0, 3.25], [4.0, 5.5, -6.75]])
    base = torch.tensor([float(i) for i in range(12)])
    out = {
        "single": torch.tensor([1.0, 2.0, 3.0]),
        "matrix": m,
        "state": {"w": m, "b": torch.tensor([1, 2, 3], dtype=torch.int64),
                  "h": torch.tensor([0.5, -1.25], dtype=torch.float16),
                  "bf": torch.tensor([3.0, 0.125], dtype=torch.bfloat16),
                  "d": torch.tensor([1e-300, 2.0], dtype=torch.float64),
                  "i8": torch.tensor([-128, 127], dtype=torch.int8),
                  "u8": torch.tensor([0, 255], dtype=torch.uint8),
                  "i16": torch.tensor([-300, 300], dtype=torch.int16),
                  "i32": torch.tensor([-70000, 70000], dtype=torch.int32),
                  "mask": torch.tensor([True, False, True])},
        "nested": [torch.tensor(7), (torch.tensor([], dtype=torch.float32), {"k": torch.tensor([[2]])})],
        "zero_d": torch.tensor(3.5),
        "empty": torch.tensor([], dtype=torch.int64),
    }
    if views:
        out["shared"] = [base, base.as_strided([3, 2], [4, 1], 1), base.as_strided([2, 3], [1, 2], 5)]
    return out
'''

DESCRIBE = ERR_HELPER + r'''
def describe(obj):
    if isinstance(obj, torch.Tensor):
        return {"dtype": str(obj.dtype), "shape": list(obj.shape),
                "values": [float(v) for v in _flat(obj.tolist())]}
    if isinstance(obj, dict):
        return {k: describe(v) for k, v in sorted(obj.items())}
    if isinstance(obj, (list, tuple)):
        return [describe(v) for v in obj]
    return repr(obj)

def _flat(v):
    if isinstance(v, list):
        out = []
        for x in v:
            out.extend(_flat(x))
        return out
    return [v]

def sharing(loaded):
    if "shared" not in loaded:
        return "no views"
    s = loaded["shared"]
    return [s[0].untyped_storage()._cdata == t.untyped_storage()._cdata for t in s[1:]] + \
        [len(s[0].untyped_storage()) == len(t.untyped_storage()) for t in s[1:]]
'''


def _ours(code, **kw):
    r = run_python("import json, os, io, warnings\nwarnings.simplefilter('ignore')\nimport torch\n" + MAKE +
                   DESCRIBE + textwrap.dedent(code), **kw)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


def _probe(expr):
    return run_python("import torch\n" + expr).returncode == 0


# Views of one storage need the view operators; without them the objects leave the shared entry out.
VIEWS = _probe("torch.tensor([1.0, 2.0]).as_strided([1], [1], 1)")
SHARED = [True, True, True, True] if VIEWS else "no views"
needs_empty = pytest.mark.skipif(not _probe("torch.empty((0,), dtype=torch.float32)"),
                                 reason="aten.empty.memory_format is not built yet")
needs_views = pytest.mark.skipif(not VIEWS, reason="aten.as_strided.default is not built yet")


@pytest.fixture(scope="module")
def exchange(tmp_path_factory):
    """Ours writes, upstream loads ours and writes its own, in one oracle run."""
    d = tmp_path_factory.mktemp("ckpt")
    ours_path, theirs_path = str(d / "ours.pt"), str(d / "theirs.pt")
    written = _ours(f'''
        torch.save(objects({VIEWS}), {ours_path!r})
        print(json.dumps(describe(objects({VIEWS}))))
    ''')
    theirs = run_oracle("import json, torch\n" + MAKE + DESCRIBE + textwrap.dedent(f'''
        out = {{}}
        for weights_only in (False, True):
            loaded = torch.load({ours_path!r}, weights_only=weights_only)
            out[str(weights_only)] = describe(loaded)
        out["sharing"] = sharing(torch.load({ours_path!r}))
        torch.save(objects(True), {theirs_path!r})
        out["expected"] = describe(objects(True))
        print(json.dumps(out))
    '''))
    return {"written": written, "theirs": json.loads(theirs.strip().splitlines()[-1]), "theirs_path": theirs_path}


def test_ours_load_in_upstream(exchange):
    theirs = exchange["theirs"]
    assert theirs["False"] == exchange["written"]
    assert theirs["True"] == exchange["written"]
    assert theirs["sharing"] == SHARED


@needs_empty
def test_upstream_files_load_here(exchange):
    got = _ours(f'''
        out = {{}}
        for weights_only in (False, True):
            out[str(weights_only)] = describe(torch.load({exchange["theirs_path"]!r}, weights_only=weights_only))
        loaded = torch.load({exchange["theirs_path"]!r})
        out["sharing"] = sharing(loaded)
        # views loaded from one storage alias it: a write through one is seen by the others
        base, view, _ = loaded["shared"]
        base.add_(100.0)
        out["aliased"] = [view.tolist(), list(view.stride()), view.storage_offset()]
        print(json.dumps(out))
    ''')
    assert got["False"] == exchange["theirs"]["expected"]
    assert got["True"] == exchange["theirs"]["expected"]
    assert got["sharing"] == [True, True, True, True]
    assert got["aliased"] == [[[101.0, 102.0], [105.0, 106.0], [109.0, 110.0]], [4, 1], 1]


@needs_empty
def test_round_trip_here(tmp_path):
    path = str(tmp_path / "x.pt")
    got = _ours(f'''
        torch.save(objects({VIEWS}), {path!r})
        buf = io.BytesIO()
        torch.save(objects({VIEWS}), buf)
        buf.seek(0)
        print(json.dumps([describe(torch.load({path!r})), describe(torch.load(buf)), describe(objects({VIEWS})),
                          sharing(torch.load({path!r}))]))
    ''')
    assert got[0] == got[2] and got[1] == got[2]
    assert got[3] == SHARED


@needs_empty
def test_mmap_load_matches_upstream_and_leaves_the_file_alone(exchange, tmp_path):
    """torch.load(mmap=True) of upstream's file and of ours: the same values as upstream's mapped load, views
    still one storage, and a write into a loaded tensor reaches neither the file nor a later load."""
    ours_path = str(tmp_path / "ours.pt")
    code = f'''
        out = {{}}
        for key, path in (("theirs", {exchange["theirs_path"]!r}), ("ours", {ours_path!r})):
            before = open(path, "rb").read()
            loaded = torch.load(path, mmap=True)
            out[key] = describe(loaded)
            out[key + "-sharing"] = sharing(loaded)
            loaded["single"].add_(100.0)
            out[key + "-written"] = loaded["single"].tolist()
            out[key + "-file-unchanged"] = open(path, "rb").read() == before
            out[key + "-again"] = torch.load(path, mmap=True)["single"].tolist()
        print(json.dumps(out))
    '''
    _ours(f"torch.save(objects({VIEWS}), {ours_path!r})\nprint('{{}}')")
    got = _ours(code)
    theirs = json.loads(run_oracle("import json, torch\n" + MAKE + DESCRIBE + textwrap.dedent(code)).strip()
                        .splitlines()[-1])
    assert got["theirs"] == theirs["theirs"] == exchange["theirs"]["expected"]
    assert got["ours"] == theirs["ours"]
    assert got["theirs-sharing"] == theirs["theirs-sharing"] == [True, True, True, True]
    for key in ("theirs", "ours"):
        assert got[key + "-written"] == theirs[key + "-written"] == [101.0, 102.0, 103.0]
        assert got[key + "-file-unchanged"] and theirs[key + "-file-unchanged"]
        assert got[key + "-again"] == theirs[key + "-again"] == [1.0, 2.0, 3.0]


# --- the container itself ---------------------------------------------------

def test_writer_layout_and_reader(tmp_path):
    path = str(tmp_path / "a.b.c.pt")
    got = _ours(f'''
        import zipfile
        w = torch._C.PyTorchFileWriter({path!r}, True, 64)
        w.write_record("data/0", b"12345678", 8)
        w.write_record("data.pkl", "hello")
        before = w.get_all_written_records()
        w.write_end_of_file()
        w.write_end_of_file()
        z = zipfile.ZipFile({path!r})
        infos = [(i.filename, i.date_time, i.compress_type, i.external_attr >> 16, i.extra) for i in z.infolist()]
        r = torch._C.PyTorchFileReader({path!r})
        offsets = [r.get_record_offset("data/0"), r.get_record_offset("data.pkl")]
        raw = open({path!r}, "rb").read()
        errors = []
        for call in (lambda: w.set_min_version(3), lambda: w.__deepcopy__,
                     lambda: torch._C.PyTorchFileWriter(io.BytesIO()).write_record("x", b"abcd", 3),
                     lambda: torch._C.PyTorchFileWriter(io.BytesIO()).write_record("x", b"ab", compress=True),
                     lambda: torch._C.PyTorchFileWriter(io.BytesIO()).write_record("x", 5),
                     lambda: r.get_record("missing"),
                     lambda: r.get_storage_from_record("data/0", 9, torch.UntypedStorage)):
            try:
                call()
                errors.append(None)
            except Exception as e:
                errors.append([type(e).__name__, str(e)])
        holder = r.get_storage_from_record("data/0", 8, torch.UntypedStorage)
        print(json.dumps({{"archive": w.archive_name(), "before": before, "names": [i[0] for i in infos],
                           "meta": [list(i[1]) + [i[2], oct(i[3]), len(i[4])] for i in infos],
                           "offsets": offsets, "payload0": raw[offsets[0]:offsets[0] + 8].decode(),
                           "records": r.get_all_records(), "version": r.get_record("version").decode(),
                           "has": [r.has_record("data.pkl"), r.has_record("nope")],
                           "sid": [r.serialization_id(), w.serialization_id()],
                           "holder": bytes(holder._typed_storage()._untyped_storage).decode(),
                           "errors": errors}}))
    ''')
    assert got["archive"] == "a.b.c"
    assert got["before"] == ["data/0", "data.pkl"]
    assert got["names"] == ["a.b.c/data/0", "a.b.c/data.pkl", "a.b.c/version"]
    assert all(m == [1980, 1, 1, 0, 0, 0, 0, "0o600", 0] for m in got["meta"])
    assert got["offsets"][0] % 64 == 0 and got["offsets"][1] % 64 == 0
    assert got["payload0"] == "12345678"
    assert got["records"] == ["data/0", "data.pkl", "version"]
    assert got["version"] == "3\n" and got["has"] == [True, False] and got["sid"] == ["", ""]
    assert got["holder"] == "12345678"
    e = got["errors"]
    assert e[0] == ["NotImplementedError", "not implemented in torch._C shim: PyTorchFileWriter.set_min_version"]
    assert e[1][0] == "AttributeError"
    assert e[2] == ["RuntimeError", "torch._C shim: PyTorchFileWriter.write_record('x') was told 3 bytes and given 4"]
    assert e[3][0] == "NotImplementedError" and "compress=True" in e[3][1]
    assert e[4][0] == "NotImplementedError" and "was handed a int for record 'x'" in e[4][1]
    assert e[5] == ["RuntimeError", "PytorchStreamReader failed locating file missing: file not found"]
    assert e[6] == ["RuntimeError", "torch._C shim: record 'data/0' is 8 bytes, but the checkpoint's pickle says 9"]


def test_alignment_pad_never_shorter_than_a_field_head():
    got = _ours('''
        import zipfile
        sizes = []
        for name in ["d", "dd", "ddd", "data/0", "a" * 29, "a" * 30, "a" * 31, "a" * 32]:
            buf = io.BytesIO()
            w = torch._C.PyTorchFileWriter(buf, True, 64)
            w.write_record(name, b"xy")
            w.write_end_of_file()
            info = zipfile.ZipFile(buf).infolist()[0]
            r = torch._C.PyTorchFileReader(io.BytesIO(buf.getvalue()))
            sizes.append([r.get_record_offset(name), r.get_record_offset(name) - 30 - len(info.filename)])
        print(json.dumps(sizes))
    ''')
    for offset, extra in got:
        assert offset % 64 == 0
        assert extra == 0 or extra >= 4


BAD_FILES = r'''
def attempts(good):
    out = {}
    cases = {
        "truncated": good[: len(good) // 2],
        "not-a-zip": b"this is not a checkpoint at all" * 10,
        "empty": b"",
    }
    import zipfile
    src = zipfile.ZipFile(io.BytesIO(good))
    for drop in ("data.pkl", "data/0"):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            for info in src.infolist():
                if not info.filename.endswith("/" + drop):
                    z.writestr(info.filename, src.read(info.filename))
        cases["missing-" + drop] = buf.getvalue()
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for info in src.infolist():
            data = src.read(info.filename)
            if info.filename.endswith("/data/0"):
                data = data[:4]
            z.writestr(info.filename, data)
    cases["short-payload"] = buf.getvalue()
    for name, data in cases.items():
        try:
            torch.load(io.BytesIO(data))
            out[name] = None
        except Exception as e:
            out[name] = type(e).__name__
    return out
'''


@needs_empty
def test_bad_files_raise_clear_errors():
    got = _ours(BAD_FILES + textwrap.dedent('''
        buf = io.BytesIO()
        torch.save({"w": torch.tensor([1.0, 2.0, 3.0, 4.0])}, buf)
        print(json.dumps(attempts(buf.getvalue())))
    '''))
    assert all(v is not None for v in got.values()), got
    assert got["short-payload"] == "RuntimeError"
    assert got["missing-data/0"] == "RuntimeError"


def test_bad_files_reader_level():
    got = _ours('''
        buf = io.BytesIO()
        torch.save({"w": torch.tensor([1.0, 2.0, 3.0, 4.0])}, buf)
        good = buf.getvalue()
        out = []
        for data in (good[: len(good) // 2], b"not a zip" * 20, b""):
            try:
                torch._C.PyTorchFileReader(io.BytesIO(data))
                out.append(None)
            except Exception as e:
                out.append(type(e).__name__)
        print(json.dumps(out))
    ''')
    # upstream's reader raises RuntimeError for each
    assert got == ["RuntimeError", "RuntimeError", "RuntimeError"]


# --- untyped storage and set_ -------------------------------------------------

def test_untyped_storage_and_set():
    got = _ours('''
        out = {}
        x = torch.tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
        s = x.untyped_storage()
        out["nbytes"] = [s.nbytes(), s._cdata == x.untyped_storage()._cdata]
        out["half"] = torch.tensor([1.0, 2.0], dtype=torch.float16).untyped_storage().nbytes()
        t = torch.tensor([0.0])
        r = t.set_(s, 0, [3, 2], [1, 3])
        out["transposed"] = [r is t, t.tolist(), list(t.stride())]
        out["past-end"] = err(lambda: torch.tensor([0.0]).set_(torch.tensor([1.0, 2, 3, 4]).untyped_storage(), 3, [4], [1]))
        out["rank"] = err(lambda: torch.tensor([0.0]).set_(s, 0, [2, 3], [1]))
        out["negative"] = err(lambda: torch.tensor([0.0]).set_(s, 0, [2], [-1]))
        out["no-size"] = err(lambda: torch.tensor([0.0]).set_(s))
        out["not-storage"] = err(lambda: torch.tensor([0.0]).set_(5))
        out["size-string"] = err(lambda: torch.tensor([0.0]).set_(s, 0, "ab"))
        unfilled = torch.UntypedStorage(8)
        out["unfilled"] = err(lambda: torch.tensor([0.0]).set_(unfilled, 0, [1]))
        out["unfilled-empty"] = torch.tensor([0.0]).set_(unfilled, 0, [0]).tolist()
        a = torch.tensor([1.0, 2.0])
        out["empty-form"] = [list(a.set_().shape), str(a.dtype), str(torch.tensor([True]).set_().dtype)]
        out["dtype-mismatch"] = err(lambda: torch.tensor([0.0, 0.0]).set_(torch.tensor([1, 2, 3])))
        b = torch.tensor([7.0, 8.0, 9.0])
        c = torch.tensor([0.0]).set_(b)
        b.add_(1.0)
        out["alias"] = c.tolist()
        out["overload"] = err(lambda: torch.tensor([0.0]).set_(b, 1))
        out["hostile"] = [err(lambda: torch.tensor([0.0]).set_(s, 0, [2**62, 2**62])),
                          err(lambda: torch.tensor([0.0]).set_(s, 0, [3], [2**62])),
                          err(lambda: torch.tensor([0.0]).set_(s, 2**62, [1])),
                          list(torch.tensor([0.0]).set_(s, 0, [2**62, 0]).shape)]
        print(json.dumps(out))
    ''')
    assert got["nbytes"] == [24, True]
    assert got["half"] == 4
    assert got["transposed"] == [True, [[1.0, 4.0], [2.0, 5.0], [3.0, 6.0]], [1, 3]]
    assert got["past-end"] == ["RuntimeError", "TensorBase.set_: the view (offset 3, size [4], stride [1]) reaches "
                                               "byte 28 of a storage holding 16"]
    assert got["rank"] == ["RuntimeError", "TensorBase.set_: size [2, 3] has 2 dimensions but stride [1] has 1"]
    assert got["negative"][0] == "NotImplementedError" and "negative stride in [-1]" in got["negative"][1]
    assert got["no-size"][0] == "NotImplementedError" and "without an explicit size" in got["no-size"][1]
    assert got["not-storage"] == ["NotImplementedError", "TensorBase.set_: expected a torch.UntypedStorage or a "
                                                         "tensor, got int"]
    assert got["size-string"][0] == "TypeError"
    assert got["unfilled"][0] == "NotImplementedError" and "never been filled" in got["unfilled"][1]
    assert got["unfilled-empty"] == []
    assert got["empty-form"] == [[0], "torch.float32", "torch.bool"]
    assert got["dtype-mismatch"] == ["RuntimeError", "Could not set tensor of type long long to a tensor of type "
                                                     "float"]
    assert got["alias"] == [8.0, 9.0, 10.0]
    assert got["overload"][0] == "NotImplementedError"
    assert got["hostile"][0] == ["RuntimeError", "TensorBase.set_: size [4611686018427387904, 4611686018427387904] "
                                                 "has more elements than can be addressed"]
    assert got["hostile"][1][0] == "RuntimeError" and "reaches byte more than" in got["hostile"][1][1]
    assert got["hostile"][2][0] == "RuntimeError" and "reaches byte more than" in got["hostile"][2][1]
    assert got["hostile"][3] == [2**62, 0]


@needs_views
def test_views_share_one_storage_snapshot():
    got = _ours('''
        x = torch.tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
        v = x.as_strided([2], [3], 1)
        print(json.dumps([v.untyped_storage().nbytes(), v.untyped_storage()._cdata == x.untyped_storage()._cdata]))
    ''')
    assert got == [24, True]


@pytest.mark.skipif(not _probe("torch.empty(2, device='meta')"), reason="meta factories are not built yet")
def test_meta_storage_and_meta_set():
    got = _ours('''
        m = torch.empty(2, device="meta")
        s = m.untyped_storage()
        before = s.nbytes()
        r = torch.empty(0, device="meta")
        same = r.set_(s, 1, [4], [1]) is r
        print(json.dumps([before, same, list(r.shape), list(r.stride()), r.storage_offset(),
                          s.nbytes(), err(lambda: torch.tensor([1.0]).set_(s, 0, [1]))[0],
                          list(torch.tensor([1.0]).set_(s, 0, [0]).shape),
                          err(lambda: torch.empty(0, device="meta").set_(s, 0, [2], [-1]))[0]]))
    ''')
    assert got == [8, True, [4], [1], 1, 20, "NotImplementedError", [0], "NotImplementedError"]


# Whole modules, parameters and keep_vars state dicts pickle their tensors
# through `.data`, which is a tensor object of its own sharing the storage.
MODULES = r'''
def module_objects():
    m = torch.nn.Linear(2, 2)
    with torch.no_grad():
        m.weight.copy_(torch.tensor([[1.0, 2.0], [3.0, 4.0]]))
        m.bias.copy_(torch.tensor([0.5, -0.5]))
    p = torch.nn.Parameter(torch.tensor([1.5, 2.5]))
    q = torch.nn.Parameter(torch.tensor([1, 2]), requires_grad=False)
    return {"module": m, "param": p, "frozen": q, "keep_vars": m.state_dict(keep_vars=True)}

def describe_modules(o):
    m, p, q, kv = o["module"], o["param"], o["frozen"], o["keep_vars"]
    return [type(m).__name__, m.weight.tolist(), m.bias.tolist(), type(m.weight).__name__, m.weight.requires_grad,
            type(p).__name__, p.tolist(), p.requires_grad, type(q).__name__, q.tolist(), q.requires_grad,
            sorted(kv), type(kv["weight"]).__name__, kv["weight"].requires_grad, m(torch.ones(1, 2)).tolist()]
'''


def test_whole_modules_and_parameters_cross_load(tmp_path):
    ours_path, theirs_path = str(tmp_path / "ours_module.pt"), str(tmp_path / "theirs_module.pt")
    here = _ours(MODULES + textwrap.dedent(f'''
        torch.save(module_objects(), {ours_path!r})
        print(json.dumps(describe_modules(module_objects())))
    '''))
    theirs = run_oracle("import json, torch\n" + MODULES + textwrap.dedent(f'''
        loaded = describe_modules(torch.load({ours_path!r}, weights_only=False))
        torch.save(module_objects(), {theirs_path!r})
        print(json.dumps([loaded, describe_modules(module_objects())]))
    '''))
    theirs = json.loads(theirs.strip().splitlines()[-1])
    assert theirs[0] == theirs[1] == here
    back = _ours(MODULES + textwrap.dedent(f'''
        print(json.dumps(describe_modules(torch.load({theirs_path!r}, weights_only=False))))
    '''))
    assert back == theirs[1]


# --- a directory that claims more than the file holds --------------------------

FALSE_CLAIM = r'''
import io, resource, struct, torch

def false_claim(claim):
    """A saved one-tensor checkpoint whose zip directory says the tensor's record holds `claim` bytes."""
    buf = io.BytesIO()
    torch.save({"w": torch.arange(4, dtype=torch.float32)}, buf)
    raw = bytearray(buf.getvalue())
    at = raw.find(b"PK\x01\x02")
    while at >= 0:
        n, = struct.unpack("<H", raw[at + 28:at + 30])
        if raw[at + 46:at + 46 + n].endswith(b"/data/0"):
            struct.pack_into("<II", raw, at + 20, claim, claim)
        at = raw.find(b"PK\x01\x02", at + 4)
    return bytes(raw)

data = false_claim(CLAIM)
if CAP:
    # The address space the process already has plus 256 MiB: loading must fit in that.
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))
try:
    torch.load(io.BytesIO(data))
    print("loaded")
except MemoryError:
    print("MemoryError")
except Exception as e:
    print(type(e).__name__)
'''


@pytest.mark.parametrize("claim", [pytest.param(1536 << 20, id="1.5GiB"), pytest.param(100, id="100B"),
                                   pytest.param(17, id="one-past"), pytest.param(15, id="one-short")])
def test_false_size_claim_is_refused_before_allocating(claim):
    code = FALSE_CLAIM.replace("CLAIM", str(claim))
    want = run_oracle(code.replace("CAP", "False")).strip().splitlines()[-1]
    r = run_python(code.replace("CAP", "True"))
    assert r.returncode == 0, r.stderr[-3000:]
    got = r.stdout.strip().splitlines()[-1]
    assert got == want == "RuntimeError"


# --- a record's storage after tensors were made from it ----------------------

RECORD = r'''
import io, json, torch
buf = io.BytesIO()
torch.save({"w": torch.tensor([1.5, -2.0, 3.25, 0.001, 7.0, -0.5, 1e30, 2.0]),
            "m": torch.tensor([True, False, True, True])}, buf)
buf.seek(0)
reader = torch._C.PyTorchFileReader(buf)

def record(nbytes):
    name = [n for n in reader.get_all_records() if n.startswith("data/") and len(reader.get_record(n)) == nbytes][0]
    return reader.get_storage_from_record(name, nbytes, torch.UntypedStorage)._typed_storage()._untyped_storage

def view(s, dtype, offset, size):
    return torch.empty((0,), dtype=dtype).set_(s, offset, size, [1] * len(size) if len(size) == 1 else None)

def raw(s):
    return [s[i] for i in range(len(s))]
'''

RECORD_CASES = [
    pytest.param("s = record(32); t = view(s, torch.float32, 0, [8]); u = view(s, torch.int32, 2, [4])\n"
                 "out = [t.tolist(), u.tolist(), raw(s), len(s)]", id="two-dtypes"),
    pytest.param("s = record(32); before = raw(s[4:12]); t = view(s, torch.float16, 4, [6])\n"
                 "out = [before, t.tolist(), raw(s[4:12])]", id="slice-and-half"),
    pytest.param("s = record(32); t = view(s, torch.float32, 0, [8]); t.add_(1.0)\n"
                 "out = [raw(s), view(s, torch.float32, 0, [8]).tolist()]", id="write-through"),
    pytest.param("s = record(4); t = view(s, torch.bool, 0, [4]); u = view(s, torch.uint8, 0, [4])\n"
                 "out = [t.tolist(), u.tolist(), raw(s)]", id="bool"),
    pytest.param("s = record(32); t = torch.empty((0,), dtype=torch.float64).set_(s, 1, [2, 1], [1, 1])\n"
                 "out = [t.tolist(), raw(s[8:16])]", id="double-strided"),
]


@pytest.mark.parametrize("case", RECORD_CASES)
def test_record_storage_after_tensors_are_made_from_it(case):
    code = RECORD + case + "\nprint(json.dumps(out))\n"
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-3000:]
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    theirs = json.loads(run_oracle(code).strip().splitlines()[-1])
    assert ours == theirs


# --- empty views keep their place -----------------------------------------------

# Objects holding empty views of a storage; each loads with the offset and
# strides it was saved with, in the storage it was saved in.
EMPTY_VIEWS = r'''
def empty_views():
    b = torch.arange(20.)
    return {
        "middle": {"b": b, "e": b[5:5]},
        "end": {"b": b, "e": b[20:]},
        "start": {"b": b, "e": b[:0]},
        "of_view": {"b": b, "e": b[2:10][3:3]},
        "rows": {"b": b, "e": b.view(4, 5)[1:1, 2:]},
        "first": [b[7:7], b],
        "alone": b[5:5],
        "past_end": {"b": b, "e": b.as_strided((0,), (1,), 100)},
        "past_empty": torch.tensor([]).as_strided((0, 2), (2, 1), 5),
        "int64": [torch.arange(6), torch.arange(6)[4:4]],
        "bool": [torch.arange(6) > 2, (torch.arange(6) > 2)[3:3]],
    }

def place(obj):
    tensors = list(obj.values()) if isinstance(obj, dict) else obj if isinstance(obj, list) else [obj]
    first = tensors[-1].untyped_storage()._cdata
    return [[list(t.shape), list(t.stride()), t.storage_offset(), t.untyped_storage().nbytes(),
             t.untyped_storage()._cdata == first, t.tolist()] for t in tensors]

def places(path, weights_only):
    return {k: place(v) for k, v in torch.load(path, weights_only=weights_only).items()}
'''


def test_empty_views_keep_their_place(tmp_path):
    ours_path, theirs_path = str(tmp_path / "ours.pt"), str(tmp_path / "theirs.pt")
    _ours(EMPTY_VIEWS + f"torch.save(empty_views(), {ours_path!r})\nprint(json.dumps(0))\n")
    load_both = (f"files = {{'ours': {ours_path!r}, 'theirs': {theirs_path!r}}}\n"
                 "print(json.dumps({k + str(w): places(p, w) for k, p in files.items() for w in (False, True)}))\n")
    theirs = json.loads(run_oracle("import json, torch\n" + EMPTY_VIEWS + f"torch.save(empty_views(), "
                                   f"{theirs_path!r})\n" + load_both).strip().splitlines()[-1])
    ours = _ours(EMPTY_VIEWS + load_both)
    expected = theirs["theirsFalse"]
    for key in theirs:
        assert theirs[key] == expected, key
        assert ours[key] == expected, key
