"""The local process group: ranks in separate processes joined over loopback.

Each multi-rank test starts every rank of one scenario of pg_worker.py as its
own Python process (a fork of the worker's server, torch imported) and
compares what each rank reports with the arithmetic the collective promises
(rank-ordered folds on the hub)."""
import json
import math
import os
import socket
import struct
import subprocess
import sys
import tempfile
import textwrap

import pytest

from conftest import _ORACLE, _OURS, ORACLE_PYTHON, _oracle_env, _ours_env, run_python

HERE = os.path.dirname(__file__)
WORKER = os.path.join(HERE, "pg_worker.py")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Scenarios whose ranks see when a peer's process ends: a fresh interpreter
# holds its group's sockets open through its finalisation (rank 0's store
# waits there for its peers), a fork ends at once, so their ranks start as
# fresh interpreters, as a user starts them.
ENDING_SEEN_BY_PEERS = ("late",)


def start_ranks(scenario, size, env=None, python=None):
    """The ranks, each forked from the worker's server of its side (the
    variables pg_worker reads added), or a fresh interpreter where a server
    cannot start one or the scenario needs it."""
    port = free_port()
    env = dict(env or {}, PG_TEST_READY_DIR=tempfile.mkdtemp(prefix="pg-ready-"))
    server = _OURS if python is None else _ORACLE
    ranks = []
    for r in range(size):
        argv = [scenario, str(r), str(size), str(port)]
        rank = None if scenario in ENDING_SEEN_BY_PEERS else server.start_script(WORKER, argv, env)
        if rank is None:
            e = dict(_ours_env() if python is None else _oracle_env(), **env)
            rank = subprocess.Popen([python or sys.executable, WORKER] + argv, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, env=e)
        ranks.append(rank)
    return ranks


def run_ranks(scenario, size, env=None, timeout=120, python=None):
    return collect_ranks(start_ranks(scenario, size, env, python), timeout)


def collect_ranks(procs, timeout=120):
    results = []
    for r, p in enumerate(procs):
        out, errtext = p.communicate(timeout=timeout)
        assert p.returncode == 0, f"rank {r}: {errtext[-3000:]}"
        lines = [line for line in out.splitlines() if line.strip()]
        results.append(json.loads(lines[-1]) if lines else None)
    return results


def run_ok(body):
    r = run_python("import torch\nfrom torch._C._distributed_c10d import *\n" + textwrap.dedent(body))
    assert r.returncode == 0, r.stderr[-3000:]
    return r.stdout


# ---- world size 1 ----

def test_world_of_one_needs_no_peer():
    out = run_ok("""
        g = ProcessGroupLocal()
        assert (g.name(), g.rank(), g.size()) == ("local", 0, 1)
        t = torch.tensor([1.5, -2.0])
        def opts(cls, **kw):
            o = cls(); o.asyncOp = False
            for k, v in kw.items(): setattr(o, k, v)
            return o
        for op in ReduceOp.RedOpType:
            if op in (ReduceOp.PREMUL_SUM, ReduceOp.UNUSED):
                continue
            w = g.allreduce([t], opts(AllreduceOptions, reduceOp=ReduceOp(op)))
            assert w.result()[0] is t and w.wait() is True and t.tolist() == [1.5, -2.0]
        for root in (0, -1):
            g.reduce([t], opts(ReduceOptions, rootRank=root)); g.broadcast([t], opts(BroadcastOptions, rootRank=root))
        errors = []
        for call in (lambda: g.allreduce([t], opts(AllreduceOptions, reduceOp=ReduceOp(ReduceOp.PREMUL_SUM))),
                     lambda: g.allreduce([t], opts(AllreduceOptions, reduceOp=ReduceOp.UNUSED)),
                     lambda: g.broadcast([t], opts(BroadcastOptions, rootRank=1)),
                     lambda: g.allgather([[t, t]], [t], None),
                     lambda: g.send([t], 1), lambda: g.recv([t], 1), lambda: g.recv_anysource([t]),
                     lambda: g.allreduce_partial([t]),
                     lambda: ProcessGroupLocal(1, 1), lambda: ProcessGroupLocal(0, 0),
                     lambda: ProcessGroupLocal(0, True), lambda: ProcessGroupLocal(0, 2.5),
                     lambda: ProcessGroupLocal(0, 2)):
            try:
                call()
            except Exception as e:
                errors.append([type(e).__name__, str(e)])
            else:
                errors.append(None)
        w = g.barrier()
        print(json.dumps([errors, w.result(), w.is_completed()]))
    """.replace("print(json", "import json; print(json"))
    errors, barrier, done = json.loads(out)
    pg = "torch._C._distributed_c10d.ProcessGroupLocal"
    assert errors[0][0] == "NotImplementedError" and errors[0][1].startswith(
        f"{pg}.allreduce with ReduceOp.PREMUL_SUM: PREMUL_SUM is `sum(factor * x_i)`")
    assert errors[1] == ["NotImplementedError", f"{pg}.allreduce with ReduceOp.UNUSED: UNUSED names no reduction"]
    assert errors[2] == ["ValueError", f"{pg}.broadcast: rootRank 1 is not in a world of size 1"]
    assert errors[3] == ["ValueError", f"{pg}.allgather: output list has 2 slots for a world of size 1"]
    assert errors[4][0] == "NotImplementedError" and errors[4][1].startswith(
        f"{pg}.send: there is no route from rank 0 to rank 1. The topology is a star through rank 0")
    assert errors[5] == ["NotImplementedError", f"{pg}.recv: there is no route from rank 1 to rank 0; the topology "
                                                "is a star through rank 0"]
    assert errors[6][1] == f"{pg}.recv_anysource: the star gives no way to name the sender of the next frame that " \
                           "arrives"
    assert errors[7] == ["NotImplementedError", f"{pg}.allreduce_partial at world_size 1: a world of one has no "
                                                "survivor set to report"]
    assert errors[8] == ["ValueError", f"{pg}: rank 1 is not in a world of size 1"]
    assert [e[1] for e in errors[9:12]] == [f"{pg}: world_size {v} is not a positive integer"
                                            for v in ("0", "True", "2.5")]
    assert errors[12][0] == "NotImplementedError" and errors[12][1].startswith(
        f"{pg} at world_size 2 with no store: the ranks find each other through a Store")
    assert barrier == [] and done is True


# ---- several ranks ----

def avg_int_refusal(dtype):
    kind = {"int64": "Long", "int32": "Int"}[dtype]
    return ["RuntimeError", f"result type Float can't be cast to the desired output type {kind}"]

def expected_collectives(size):
    exp = {}
    for r in range(size):
        e = {}
        vals = [[[q + 1, 2 * q - 3], [q * q, 7]] for q in range(size)]
        for op in ("SUM", "PRODUCT", "MIN", "MAX", "AVG"):
            for dtype in ("float32", "float64", "int64", "int32"):
                flat = [[row[i][j] for row in vals] for i in range(2) for j in range(2)]
                if op == "SUM":
                    red = [sum(c) for c in flat]
                elif op == "PRODUCT":
                    red = [math.prod(c) for c in flat]
                elif op == "MIN":
                    red = [min(c) for c in flat]
                elif op == "MAX":
                    red = [max(c) for c in flat]
                elif dtype.startswith("int"):
                    # Upstream sums in place, then refuses to divide an integer tensor.
                    red = [sum(c) for c in flat]
                else:
                    red = [sum(c) / size for c in flat]
                if dtype.startswith("float"):
                    red = [float(v) for v in red]
                label = f"torch.{dtype}" if op != "AVG" or dtype.startswith("float") else avg_int_refusal(dtype)
                e[f"allreduce/{op}/{dtype}"] = [label, [red[:2], red[2:]]]
        e["allreduce/0d"] = [[], float(sum(range(size)))]
        e["allreduce/empty"] = [0, 3]
        e["reduce"] = [float(sum(10 * q for q in range(size))), float(size)] if r == size - 1 else [10.0 * r, 1.0]
        e["broadcast"] = [size - 1, size + 99]
        e["allgather"] = [[float(q), q + 0.5] for q in range(size)]
        e["allgather_base"] = [float(q) for q in range(size) for _ in range(3)]
        e["gather"] = [[q * 3.0] for q in range(size)] if r == 0 else []
        e["scatter"] = [(1 % size) * 100.0 + r]
        rs = [float(sum(10 * q + 2 * r + k for q in range(size))) for k in range(2)]
        e["reduce_scatter"] = rs
        e["reduce_scatter_base"] = rs
        e["alltoall"] = [[10.0 * s + r] for s in range(size)]
        e["alltoall_base"] = [float(100 * s + 2 * r + k) for s in range(size) for k in range(2)]
        pg = "torch._C._distributed_c10d.ProcessGroupLocal"
        e["uneven"] = ["RuntimeError", "Number of tensor splits not equal to group size"] if size != 2 else [
                       "NotImplementedError", f"{pg}.all_to_all_single with uneven output_split_sizes at world_size "
                       f"{size}: output_split_sizes=[1, 3] is not one width repeated. An uneven all-to-all needs "
                       "every rank to know every other rank's split vector before it can place its own chunk, which "
                       "is an exchange this backend does not do. Equal splits are implemented "
                       "(docs/distributed/COLLECT2.md)"]
        e["bitwise"] = ["NotImplementedError", None]
        e["barrier"] = []
        exp[r] = e
    return exp


@pytest.mark.parametrize("size", [2, 4])
def test_collectives_across_processes(size):
    results = run_ranks("collectives", size)
    expected = expected_collectives(size)
    for r, got in enumerate(results):
        for key, want in expected[r].items():
            if key == "bitwise":
                assert got[key][0] == want[0] and "bitwise reductions are not implemented" in got[key][1]
                continue
            assert got[key] == want, (r, key)


def test_hub_folds_in_rank_order():
    results = run_ranks("ordering", 3)
    f32_avg = struct.unpack("f", struct.pack("f", 5 / 3))[0]
    for got in results:
        # (1e8 + 1) + -1e8 in float32 is 0; any other order would give 1.
        assert got == {"sum": [0.0], "avg_int": [avg_int_refusal("int64"), [5]], "avg_float": [f32_avg], "max_nan_first": "[nan]",
                       "max_nan_later": [1.0]}


def test_asynchronous_collectives_publish_on_wait():
    for r, got in enumerate(run_ranks("asynchronous", 2)):
        assert got == {"before": [r + 1.0], "ok": [True, True], "after": [3.0], "kw": ["Work", [1.0]],
                       "restart": [2.0], "result": [[2.0]]}


def test_lost_peer_is_a_clear_error():
    results = run_ranks("lost_peer", 3)
    for r in (0, 1):
        assert results[r]["allreduce"] == ["RuntimeError",
                                           "connection closed: rank(s) [2] did not contribute to this allreduce"]
        missing, slots = results[r]["partial"]
        assert missing == [2] and slots == [[0.0], [1.0], [-5.0]]
    assert results[2] is None


def test_fold_error_reaches_every_rank_and_the_group_goes_on():
    results = run_ranks("fold_error", 3, timeout=60)
    first = results[0]
    assert first["shapes"][0] == "RuntimeError" and first["flags"] is not None
    for got in results:
        assert got == {"shapes": first["shapes"], "flags": first["flags"], "after": [6.0]}


def test_rogue_greeting_is_refused():
    """A client that is not a rank of the group announces itself at the hub's
    port: the hub's rendezvous raises, naming the ranks already arrived."""
    port = free_port()
    code = textwrap.dedent(f"""
        import socket, struct, threading, time, json
        from torch._C._distributed_c10d import ProcessGroupLocal, TCPStore
        store = TCPStore("127.0.0.1", {port}, 3, True)
        def rogue():
            store.wait(["pg_local_port"])
            p = int(store.get("pg_local_port"))
            s = socket.create_connection(("127.0.0.1", p))
            s.sendall(struct.pack(">I", 7))
            time.sleep(1)
        threading.Thread(target=rogue, daemon=True).start()
        try:
            ProcessGroupLocal(0, 3, store)
        except RuntimeError as e:
            print(json.dumps(str(e)))
    """)
    r = run_python("import torch\n" + code, timeout=60, peer_threads=True)
    assert r.returncode == 0, r.stderr[-3000:]
    assert json.loads(r.stdout.strip().splitlines()[-1]) == (
        "torch._C._distributed_c10d.ProcessGroupLocal: a peer announced itself as rank 7 in a world of size 3; [] "
        "had already arrived")


def test_hostile_frame_length_costs_no_memory():
    """A frame announcing 4 GiB that never arrives is a lost peer, not a 4 GiB allocation."""
    # The leaf of this two-rank group is a raw socket.
    port = free_port()
    code = textwrap.dedent(f"""
        import socket, struct, threading, json, resource, torch
        from torch._C._distributed_c10d import ProcessGroupLocal, TCPStore, AllreduceOptions
        store = TCPStore("127.0.0.1", {port}, 2, True)
        def rogue():
            store.wait(["pg_local_port"])
            s = socket.create_connection(("127.0.0.1", int(store.get("pg_local_port"))))
            s.sendall(struct.pack(">I", 1))
            s.sendall(struct.pack(">I", 0xFFFFFFF0) + b"[1, 2")
            s.close()
        threading.Thread(target=rogue, daemon=True).start()
        g = ProcessGroupLocal(0, 2, store)
        o = AllreduceOptions(); o.asyncOp = False
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            g.allreduce([torch.tensor([1.0])], o)
        except RuntimeError as e:
            msg = str(e)
        grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(json.dumps([msg, grown_kib < 512 * 1024]))
    """)
    r = run_python(code, timeout=60)
    assert r.returncode == 0, r.stderr[-3000:]
    msg, small = json.loads(r.stdout.strip().splitlines()[-1])
    assert msg == "connection closed: rank(s) [1] did not contribute to this allreduce" and small


def test_init_process_group_with_the_local_backend_matches_gloo():
    probe = run_python("import torch\ntorch._C._accelerator_getAccelerator()")
    if probe.returncode != 0:
        pytest.skip("torch.distributed.init_process_group needs torch._C._accelerator_getAccelerator")
    results = run_ranks("init_process_group", 3, env={"PG_TEST_INIT_PORT": str(free_port())})
    if not os.path.exists(ORACLE_PYTHON):
        pytest.skip("oracle environment missing")
    upstream = run_ranks("init_process_group", 3, python=ORACLE_PYTHON,
                         env={"PG_TEST_INIT_PORT": str(free_port()), "PG_TEST_BACKEND": "gloo"})
    for r, got in enumerate(results):
        assert got == upstream[r]
        assert got["all_reduce"] == [6.0, 6.0] and got["world"] == [r, 3]


MISMATCH_CASES = ["allreduce/hub-shape", "allreduce/leaf-shape", "allreduce/dtype", "allreduce/leaf-dtype", "reduce",
                  "broadcast", "broadcast/dtype", "allgather", "allgather/slot-dtype", "allgather_base", "gather",
                  "scatter", "reduce_scatter", "reduce_scatter_base", "alltoall", "async"]


@pytest.mark.parametrize("size", [2, 3, 4])
def test_disagreeing_tensors_raise_on_every_rank_and_the_group_goes_on(size):
    results = run_ranks("mismatch", size, timeout=60)
    pg = "torch._C._distributed_c10d.ProcessGroupLocal"
    others = "".join(f"; rank {r}: torch.float32 of shape [1]" for r in range(1, size))
    tail = "; nothing was folded and no rank's tensors changed"
    first = results[0]
    assert first["allreduce/hub-shape"][0] == [
        "RuntimeError", f"{pg}.allreduce: the ranks' tensors do not agree in shape and dtype -- rank 0: "
                        f"torch.float32 of shape [3]{others}. In this allreduce, every rank passes tensors of one "
                        f"shape and dtype{tail}"]
    assert f"rank 0: torch.int64 of shape [2]; rank 1: torch.float32 of shape [2]" in first["allreduce/dtype"][0][1]
    assert f"rank {size - 1}: torch.float64 of shape [2]" in first["allreduce/leaf-dtype"][0][1]
    assert f"rank 0 sends rank {size - 1} torch.float32 of shape [2] where rank {size - 1} receives torch.float32 " \
           "of shape [1]" in first["scatter"][0][1]
    assert "rank 1 sends rank 0 torch.float32 of shape [2] where rank 0 receives torch.float32 of shape [1]" \
        in first["alltoall"][0][1]
    for r, got in enumerate(results):
        for key in MISMATCH_CASES:
            error, unchanged = got[key]
            name = key.split("/")[0]
            name = {"async": "allreduce", "allgather_base": "_allgather_base",
                    "reduce_scatter_base": "reduce_scatter"}.get(name, name)
            # The same type and text everywhere, and nothing folded into any rank's tensors.
            assert error == first[key][0] and unchanged, (r, key)
            assert error[0] == "RuntimeError" and error[1].startswith(f"{pg}.{name}: the ranks' tensors do not "
                                                                      "agree in shape and dtype -- "), (r, key)
            assert error[1].endswith(tail)
        assert got["after"] == [size * (size + 1) / 2]
        assert got["after_gather"] == [[float(q)] for q in range(size)]


TIMED_OUT = "Timed out waiting 1500ms for recv operation to complete"


@pytest.mark.parametrize("delay, expected", [
    pytest.param("0.5", lambda r: {"first": [None, [3.0]], "second": [None, [21.0]]}, id="inside-the-timeout"),
    pytest.param("3.5", lambda r: {"first": [["RuntimeError", TIMED_OUT], [1.0 + r]],
                                   "second": [["RuntimeError", "Application timeout caused pair closure"], [10.0 + r]]},
                 id="beyond-the-timeout"),
])
def test_a_late_rank_never_pairs_two_calls(delay, expected):
    results = run_ranks("late", 2, env={"PG_TEST_DELAY": delay, "PG_TEST_TIMEOUT": "1.5"}, timeout=90)
    for r, got in enumerate(results):
        assert got == expected(r), r


def test_splits_roots_and_integer_average_refused_on_every_rank():
    for size in (2, 3):
        results = run_ranks("refusals", size, timeout=90)
        for r, got in enumerate(results):
            assert got["a2a/total"] == ["RuntimeError", "Split sizes doesn't match total dim 0 size"]
            assert got["a2a/count"] == ["RuntimeError", "Number of tensor splits not equal to group size"]
            assert got["a2a/input"] == ["RuntimeError", "Split sizes doesn't match total dim 0 size"]
            assert got["a2a/divide"] == ["RuntimeError", "Tensor's dim 0 does not divide equally across group size"]
            error, value = got["broadcast/src"]
            assert error[0] == "RuntimeError" and "the ranks name different roots" in error[1] and value == [r]
            assert error == results[0]["broadcast/src"][0]
            total = sum(2 + q for q in range(size))
            assert got["avg/int"] == [avg_int_refusal("int64"), [size, total]]
            assert got["avg/half"] == [1.0, total / size]
            assert got["after"] == [size * (size + 1) / 2]


def test_reinitialisation_on_the_same_port():
    probe = run_python("import torch\ntorch._C._accelerator_getAccelerator()")
    if probe.returncode != 0:
        pytest.skip("torch.distributed.init_process_group needs torch._C._accelerator_getAccelerator")
    size = 3
    results = run_ranks("reinit", size, env={"PG_TEST_INIT_PORT": str(free_port())}, timeout=120)
    for got in results:
        assert got == [[3.0], [6.0]]


ROGUE_FRAMES = [
    pytest.param("b'\\xff\\xfe'", id="bad-utf8"),
    pytest.param("b'{\"n\": '", id="bad-json"),
    pytest.param("b'[1, 2]'", id="wrong-structure"),
    pytest.param("b'[' * 100000 + b']' * 100000", id="too-deep"),
    pytest.param("b'{\"n\": ' + b'9' * 5000 + b'}'", id="too-many-digits"),
    pytest.param("json.dumps({'n': 1, 'p': {'d': [[[2], 'torch.float32']], 'v': base64.b64encode(b'abcd').decode()}})"
                 ".encode()", id="short-values"),
    pytest.param("json.dumps({'n': 1, 'p': {'d': [[[2], 'torch.float32']], 'v': '!!!!'}}).encode()",
                 id="not-base64"),
    pytest.param("json.dumps({'n': 1, 'p': {'d': [[[2], 'torch.float32']], 'v': [1.0, 2.0]}}).encode()",
                 id="values-as-numbers"),
    pytest.param("json.dumps({'n': 7, 'p': {'d': [[[2], 'torch.float32']], 'v': ''}}).encode()",
                 id="another-collective"),
    pytest.param("(json.dumps({'n': 1, 'p': {'d': [[[2], 'torch.float32']], 'v': {'$b': 0}}, 'b': [4]}).encode(), "
                 "b'abcd')", id="short-bytes"),
    pytest.param("(json.dumps({'n': 1, 'p': {'d': [[[2], 'torch.float32']], 'v': {'$b': 1}}, 'b': [8]}).encode(), "
                 "b'abcdefgh')", id="bytes-not-listed"),
    pytest.param("json.dumps({'n': 1, 'p': {'d': [[[2], 'torch.float32']], 'v': {'$b': 0}}, 'b': [-8]}).encode()",
                 id="negative-length"),
]


@pytest.mark.parametrize("body", ROGUE_FRAMES)
def test_malformed_frame_is_the_groups_error_on_every_rank(body):
    """Rank 2 is a raw socket sending one malformed frame: the hub and the
    honest leaf raise the same RuntimeError and no tensor changes."""
    port = free_port()
    code = textwrap.dedent(f"""
        import base64, json, socket, struct, threading, datetime, torch
        from torch._C._distributed_c10d import ProcessGroupLocal, TCPStore, AllreduceOptions
        timeout = datetime.timedelta(seconds=20)
        store = TCPStore("127.0.0.1", {port}, 3, True, timeout=timeout)
        def rogue():
            store.wait(["pg_local_port"])
            s = socket.create_connection(("127.0.0.1", int(store.get("pg_local_port"))))
            s.sendall(struct.pack(">I", 2))
            body, tail = {body}, b""
            if isinstance(body, tuple):  # a JSON body and the bytes that follow it
                body, tail = body
            s.sendall(struct.pack(">I", len(body)) + body + tail)
            s.recv(1 << 16)
        results = {{}}
        def rank(r):
            g = ProcessGroupLocal(r, 3, store, timeout)
            o = AllreduceOptions(); o.asyncOp = False
            t = torch.tensor([1.0, 2.0])
            try:
                g.allreduce([t], o)
                results[r] = [None, t.tolist()]
            except Exception as e:
                results[r] = [[type(e).__name__, str(e)], t.tolist()]
        threads = [threading.Thread(target=f, args=a) for f, a in ((rogue, ()), (rank, (1,)))]
        for th in threads: th.start()
        rank(0)
        for th in threads: th.join(30)
        print(json.dumps(results))
    """)
    r = run_python("import torch\n" + code, timeout=90, peer_threads=True)
    assert r.returncode == 0, r.stderr[-3000:]
    results = json.loads(r.stdout.strip().splitlines()[-1])
    assert results["0"] == results["1"], results
    error, value = results["0"]
    assert error[0] == "RuntimeError" and "ProcessGroupLocal" in error[1] and "rank" in error[1], error
    assert value == [1.0, 2.0]


def oracle_gloo_env(env):
    return dict(env, PG_TEST_INIT_PORT=str(free_port()), PG_TEST_BACKEND="gloo")


@pytest.mark.parametrize("absent", [pytest.param("", id="late"), pytest.param("1", id="never-arrives")])
def test_a_rank_late_beyond_the_timeout_of_init_process_group(absent):
    """init_process_group(timeout=2 s), the backend registered without
    passing the timeout on; rank 1 reaches the all-reduce 4 s late or
    never. Rank 0 raises upstream's error type and timeout text after about
    the timeout, as gloo does in the same run."""
    probe = run_python("import torch\ntorch._C._accelerator_getAccelerator()")
    if probe.returncode != 0:
        pytest.skip("torch.distributed.init_process_group needs torch._C._accelerator_getAccelerator")
    env = {"PG_TEST_TIMEOUT": "2", "PG_TEST_DELAY": "4", "PG_TEST_ABSENT": absent}
    ours = start_ranks("late_beyond_timeout", 2, dict(env, PG_TEST_INIT_PORT=str(free_port())))
    upstream = start_ranks("late_beyond_timeout", 2, oracle_gloo_env(env), python=ORACLE_PYTHON) \
        if os.path.exists(ORACLE_PYTHON) else None
    ours = collect_ranks(ours, timeout=30)
    hub = ours[0]
    assert hub["error"][0] == "RuntimeError" and hub["error"][1] == \
        "Timed out waiting 2000ms for recv operation to complete", hub
    # About the timeout (a loaded machine may wake the rank a little late).
    assert 1.8 < hub["seconds"] < 3.8, hub
    if absent:
        assert ours[1] is None
    else:
        assert ours[1]["error"][0] == "RuntimeError"
    if upstream is not None:
        theirs = collect_ranks(upstream, timeout=30)
        assert theirs[0]["error"][0] == hub["error"][0] and theirs[0]["error"][1].endswith(hub["error"][1])
        assert abs(theirs[0]["seconds"] - hub["seconds"]) < 1.8


def test_object_collectives_are_refused_on_every_rank_and_the_group_goes_on():
    probe = run_python("import torch\ntorch._C._accelerator_getAccelerator()")
    if probe.returncode != 0:
        pytest.skip("torch.distributed.init_process_group needs torch._C._accelerator_getAccelerator")
    size = 3
    results = run_ranks("object_collectives", size, env={"PG_TEST_TIMEOUT": "3",
                                                         "PG_TEST_INIT_PORT": str(free_port())}, timeout=30)
    for got in results:
        for name in ("all_gather_object", "broadcast_object_list", "gather_object", "scatter_object_list"):
            kind, text = got[name]
            assert kind == "NotImplementedError", (name, got[name])
            assert text.startswith(f"not implemented in torch._C shim: torch.distributed.{name} -- "), text
        assert got["after"] == [float(sum(range(size)))]
