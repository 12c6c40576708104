"""torch._C._distributed_c10d: the stores, the module surface, and the TCP store across processes."""
import os
import socket
import subprocess
import sys
import textwrap

from conftest import HOST, LOAD_C, run_python
from native_names import needs_import_torch


def run_ok(body, timeout=120):
    r = run_python(LOAD_C + "d = C._distributed_c10d\n" + textwrap.dedent(body), timeout=timeout)
    assert r.returncode == 0, r.stderr[-4000:]
    assert "Traceback" not in r.stderr, r.stderr
    return r.stdout


def test_local_store_operations():
    run_ok("""
        s = d.Store()
        s.set("k", "x"); assert s.get("k") == b"x"
        s.set("b", b"\\xff"); assert s.get("b") == b"\\xff"
        assert s.add("n", 2) == 2 and s.add("n", 2) == 4 and s.get("n") == b"4"
        s.set("bad", "abc")
        try:
            s.add("bad", 1)
        except ValueError:
            pass
        else:
            raise AssertionError("add on a non-integer value")
        try:
            s.get("absent")
        except RuntimeError as e:
            assert str(e) == "Key absent not found in store"
        # compare_set
        assert s.compare_set("c", "", "v") == b"v" and s.get("c") == b"v"
        assert s.compare_set("c2", "w", "v") == b"w" and not s.check(["c2"])
        assert s.compare_set("c", "w", "z") == b"v" and s.get("c") == b"v"
        assert s.compare_set("c", "v", "z") == b"z"
        # wait / queues
        assert s.wait(["k", "c"]) is None
        try:
            s.wait(["k", "a", "b2"])
        except RuntimeError as e:
            assert str(e).startswith("torch._C._distributed_c10d.Store.wait: ['a', 'b2'] absent.")
        else:
            raise AssertionError("wait on absent keys returned")
        s.queue_push("q", "1"); s.queue_push("q", "2")
        assert s.queue_len("q") == 2 and s.queue_pop("q") == b"1" and s.queue_pop("q") == b"2"
        try:
            s.queue_pop("q")
        except RuntimeError as e:
            assert str(e) == ("torch._C._distributed_c10d.Store.queue_pop: queue 'q' is empty and, at "
                              "world_size 1, nothing else can fill it")
        assert s.queue_len("nothing") == 0
        n = s.num_keys()
        assert s.delete_key("k") is True and s.delete_key("k") is False and s.num_keys() == n - 1
        assert s.list_keys()[0] == "b"
        s.multi_set(["m1", "m2", "m3"], ["a", "b"])
        assert s.multi_get(["m1", "m2"]) == [b"a", b"b"] and not s.check(["m3"])
        import datetime
        assert s.timeout == datetime.timedelta(seconds=300)
        s.set_timeout(datetime.timedelta(seconds=5)); assert s.timeout.total_seconds() == 5
        assert isinstance(d.HashStore(), d.Store)
        f = d.FileStore("/nonexistent/path", 2)
        assert f.path == "/nonexistent/path" and f.num_keys() == 0
    """)


def test_prefix_store_views():
    run_ok("""
        base = d.HashStore()
        a = d.PrefixStore("grp", base)
        b = d.PrefixStore("grp/", base)
        a.set("k", "1")
        assert base.get("grp/k") == b"1" and b.get("k") == b"1"
        b.set("j", "2")
        assert base.list_keys() == ["grp/k", "grp/j"]
        assert a.num_keys() == b.num_keys() == 2
        assert a.add("n", 3) == 3 and base.get("grp/n") == b"3"
        nested = d.PrefixStore("inner", a)
        nested.set("x", "y")
        assert base.get("grp/inner/x") == b"y"
        a.queue_push("q", "v")
        assert base.queue_len("grp/q") == 0 and a.queue_len("q") == 1
        assert a.list_keys() == []
    """)


def test_tcp_store_refuses_world_size_one_before_any_socket():
    run_ok("""
        import socket
        opened = []
        real = socket.socket
        socket.socket = lambda *a, **k: opened.append(1) or real(*a, **k)
        try:
            d.TCPStore("127.0.0.1", 1, 1, True)
        except NotImplementedError as e:
            assert str(e).startswith("torch._C._distributed_c10d.TCPStore: no transport is built into this shim")
        else:
            raise AssertionError("world_size 1 accepted")
        assert opened == []
    """)


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


MASTER = """
import sys, time
port = int(sys.argv[1])
s = d.TCPStore(host_name="127.0.0.1", port=port, world_size=2, is_master=True, timeout=None, extra=1)
print("ready", flush=True)
line = sys.stdin.readline()          # the client is blocked in get() now
s.set("late", b"\\x00\\xffv")
s.set("one", "1")
time.sleep(0.2)
s.set("two", "2")
assert s.add("counter", 5) == 5      # local to this process
sys.stdin.readline()
"""

CLIENT = """
import sys
port = int(sys.argv[1])
s = d.TCPStore("127.0.0.1", port, 2, False)
print("connected", flush=True)
assert s.get("late") == b"\\x00\\xffv"
s.wait(["one", "two"])
assert s.multi_get(["one", "two"]) == [b"1", b"2"]
assert s.add("counter", 1) == 1      # not shared with the master
print("done", flush=True)
"""


def _spawn(code, port):
    env = dict(os.environ, PYTHONPATH=HOST)
    return subprocess.Popen([sys.executable, "-c", LOAD_C + "d = C._distributed_c10d\n" + code, str(port)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env)


def test_tcp_store_between_two_processes_on_loopback():
    port = _free_port()
    master = _spawn(MASTER, port)
    client = None
    try:
        assert master.stdout.readline().strip() == "ready"
        client = _spawn(CLIENT, port)
        assert client.stdout.readline().strip() == "connected"
        master.stdin.write("go\n")
        master.stdin.flush()
        out, err = client.communicate(timeout=60)
        assert client.returncode == 0, err
        assert out.strip() == "done"
        master.stdin.write("stop\n")
        master.stdin.flush()
        _, err = master.communicate(timeout=60)
        assert master.returncode == 0, err
    finally:
        for p in (master, client):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()


def test_tcp_store_server_protocol():
    run_ok("""
        import socket, json, struct
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0)); port = probe.getsockname()[1]
        s = d.TCPStore("127.0.0.1", port, 2, True)

        def request(conn, obj):
            body = json.dumps(obj).encode()
            conn.sendall(struct.pack(">I", len(body)) + body)
            n = struct.unpack(">I", conn.recv(4))[0]
            data = b""
            while len(data) < n:
                data += conn.recv(n - len(data))
            return data

        with socket.create_connection(("127.0.0.1", port)) as c:
            assert request(c, {"cmd": "set", "key": "k", "value": "v"}) == b'{"status": "ok"}'
            assert request(c, {"cmd": "get", "key": "k"}) == b'{"status": "ok", "value": "v"}'
            assert request(c, {"cmd": "wait", "keys": ["k"]}) == b'{"status": "ok"}'
            # an unknown command keeps the connection open
            assert request(c, {"cmd": "nope"}) == b'{"status": "error", "msg": "unknown cmd"}'
            assert request(c, {"cmd": "get", "key": "k"}) == b'{"status": "ok", "value": "v"}'
        with socket.create_connection(("127.0.0.1", port)) as c:
            c.settimeout(10)
            c.sendall(struct.pack(">I", 0))      # a zero-length frame closes the connection
            assert c.recv(4) == b""
        with socket.create_connection(("127.0.0.1", port)) as c:
            c.settimeout(10)
            c.sendall(struct.pack(">I", 3) + b"{{{")  # not JSON: the handler ends, the server lives
            assert c.recv(4) == b""
        assert s.get("k") == b"v"
    """)


def test_reduce_op_and_enumerations():
    run_ok("""
        R = d.ReduceOp
        members = list(R.RedOpType)
        assert [m.name for m in members] == ["SUM", "AVG", "PRODUCT", "MIN", "MAX", "BAND", "BOR", "BXOR",
                                             "PREMUL_SUM", "UNUSED"]
        assert [m.value for m in members] == list(range(10))
        assert R.SUM is R.RedOpType.SUM and R.RedOpType.__qualname__ == "ReduceOp.RedOpType"
        assert R(R.MAX) == R.MAX and R.MAX == R(R.MAX) and hash(R(R.MAX)) == hash(R.MAX)
        assert R(R(R.MIN)).op is R.MIN
        assert repr(R(R.MIN)) == "<torch.distributed.distributed_c10d.ReduceOp.MIN: 3>"
        p = R.PREMUL_SUM(0.5)
        assert isinstance(p, R) and p.factor == 0.5 and R().factor is None
        try:
            R.AVG(0.5)
        except TypeError as e:
            assert str(e) == "torch._C._distributed_c10d: only ReduceOp.PREMUL_SUM takes a factor, not AVG"
        else:
            raise AssertionError("AVG took a factor")
        assert [m.name for m in d.DebugLevel] == ["OFF", "INFO", "DETAIL"]
        assert d.ProcessGroup.BackendType.UNDEFINED.value == 0 and d.ProcessGroup.BackendType.CUSTOM.value == 6
        assert d.ErrorType.REMOTE_ERROR.value == 3 and d.BuiltinCommHookType.FP16_COMPRESS.value == 1
        assert d.ReduceOp.__module__ == "torch._C._distributed_c10d"
    """)


def test_option_records():
    run_ok("""
        import datetime
        o = d.AllreduceOptions()
        assert o.reduceOp == d.ReduceOp.SUM and o.asyncOp is True and o.sparseIndices is None
        assert o.timeout == datetime.timedelta(minutes=30)
        assert not hasattr(d.AllreduceCoalescedOptions(), "sparseIndices")
        assert isinstance(d.AllreduceCoalescedOptions(), d.AllreduceOptions)
        a, b = d.BarrierOptions(), d.BarrierOptions()
        assert a.device_ids == [] and a.device_ids is not b.device_ids
        g = d.GatherOptions(rootRank=2, extra="x")
        assert g.rootRank == 2 and g.extra == "x"
        assert repr(g) == "GatherOptions(rootRank=2, timeout=datetime.timedelta(seconds=1800), asyncOp=True)"
        assert d._DEFAULT_FIRST_BUCKET_BYTES == 1048576
        assert d._DEFAULT_NO_TIMEOUT == datetime.timedelta(milliseconds=-1)
        assert d._DEFAULT_PG_NCCL_TIMEOUT == datetime.timedelta(minutes=10)
    """)


def test_absent_backends_placeholders_and_catchall():
    run_ok("""
        try:
            from torch._C._distributed_c10d import ProcessGroupGloo
        except ImportError:
            pass
        else:
            raise AssertionError("ProcessGroupGloo imported")
        try:
            d.ProcessGroupNCCL
        except AttributeError as e:
            assert "ProcessGroupNCCL" in str(e) and "no wire backend is compiled in" in str(e)
        assert d._shim_absent_backends == sorted(["ProcessGroupGloo", "ProcessGroupNCCL", "ProcessGroupUCC",
                                                   "ProcessGroupXCCL", "ProcessGroupMPI", "_ProcessGroupWrapper"])
        try:
            d.Reducer().prepare_for_backward()
        except NotImplementedError as e:
            assert str(e) == "not implemented in torch._C shim: Reducer.prepare_for_backward"
        assert issubclass(d._StoreCollectives, d._ControlCollectives)
        h = d._hash_tensors
        assert repr(h) == "<unimplemented torch._C._distributed_c10d._hash_tensors>"
        try:
            h([])
        except NotImplementedError as e:
            assert str(e).startswith("torch._C._distributed_c10d._hash_tensors: not implemented;")
        T = d.SomeNewName
        assert isinstance(T, type) and T is d.SomeNewName and (T | None) is not None
        x = d.some_new_name
        try:
            bool(x)
        except NotImplementedError as e:
            assert "was asked for a truth value" in str(e)
        else:
            raise AssertionError("truth value answered")
        try:
            d.__wrapped__
        except AttributeError:
            pass
    """)


def test_process_group_registry_and_forwarding():
    run_ok("""
        pg = d.ProcessGroup(d.HashStore(), 0, 1)
        try:
            pg.allreduce([])
        except RuntimeError as e:
            assert str(e).startswith("torch._C._distributed_c10d.ProcessGroup.allreduce: this group has no backend")
        else:
            raise AssertionError("forwarded without a backend")

        class Cpu:
            type = "cpu"

        class Backend(d.Backend):
            def allreduce(self, *args, **kwargs):
                return ("called", args, kwargs)

        be = Backend(0, 1)
        pg._register_backend(Cpu(), d.ProcessGroup.BackendType.CUSTOM, be)
        assert pg._get_backend("cpu") is be and pg._get_backend_name() == "custom"
        assert pg.allreduce([1], opts=2) == ("called", ([1],), {"opts": 2})
        try:
            pg._get_backend("meta")
        except RuntimeError as e:
            assert str(e) == "torch._C._distributed_c10d.ProcessGroup: no backend registered for device meta"
        assert repr(pg) == "<torch.distributed.ProcessGroup rank=0 size=1 name=''>"
        assert be.name() == "Backend" and be.get_error() is d.ErrorType.SUCCESS and not be.supports_splitting
        try:
            d._resolve_process_group("g")
        except ValueError as e:
            assert str(e) == ("torch._C._distributed_c10d._resolve_process_group: no group named 'g' has been "
                              "registered")
        d._unregister_process_group("g")
        d._register_process_group("g", pg)
        assert d._resolve_process_group("g") is pg and d._shim_registered_process_groups == {"g": pg}
        try:
            d._current_process_group()
        except RuntimeError as e:
            assert "none is current" in str(e)
        assert d._get_global_rank() == -1
        d._set_global_rank(3); assert d._get_global_rank() == 3
        assert d.get_debug_level() is d.DebugLevel.OFF
        d.set_debug_level_from_env(); assert d.get_debug_level() is d.DebugLevel.OFF
        assert d._get_work_registry_size() == 0
        assert pg._start_coalescing("cpu") is None and isinstance(pg._end_coalescing("cpu"), d.Work)
        w = d.Work()
        assert w.wait() is True and w.is_completed() and w.result() == []
        assert isinstance(d.FakeProcessGroup._create_internal(1, 4), d.Backend)
    """)


@needs_import_torch()
def test_c10d_init_swaps_the_process_group_metatype_under_torch():
    r = run_python("import torch, torch.distributed\n"
                   "from torch._opaque_base import OpaqueBaseMeta\n"
                   "d = torch._C._distributed_c10d\n"
                   "assert torch._C._c10d_init() is True\n"
                   "assert type(d.ProcessGroup) is OpaqueBaseMeta\n"
                   "assert torch.distributed.is_available()\n")
    assert r.returncode == 0, r.stderr[-3000:]


def test_tcp_store_timeouts_bounds_and_port_release():
    run_ok("""
        import datetime, gc, json, socket, struct, time
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0)); port = probe.getsockname()[1]
        s = d.TCPStore("127.0.0.1", port, 2, True, timeout=datetime.timedelta(seconds=1), wait_for_workers=False)
        got = []
        for call in (lambda: s.get("missing"), lambda: s.wait(["a", "b"]),
                     lambda: s.wait(["a"], datetime.timedelta(milliseconds=300))):
            t0 = time.monotonic()
            try:
                call()
            except RuntimeError as e:
                got.append([type(e).__name__, type(e).__mro__[1].__name__, str(e), time.monotonic() - t0 < 5])
        assert got == [["DistStoreError", "DistError", "wait timeout after 1000ms, keys: /missing", True],
                       ["DistStoreError", "DistError", "wait timeout after 1000ms, keys: /a, /b", True],
                       ["DistStoreError", "DistError", "wait timeout after 300ms, keys: /a", True]], got
        # Idle connections and a frame announcing 4 GiB cost the server
        # neither threads nor memory, and every later client is served.
        idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(400)]
        hostile = socket.create_connection(("127.0.0.1", port))
        hostile.sendall(struct.pack(">I", 0xFFFFFFFF) + b"{")
        s.set("k", b"v")
        assert s.get("k") == b"v"
        hostile.settimeout(10)
        assert hostile.recv(4) == b""
        for c in idle:
            c.close()
        # A client whose master never comes gives up at its timeout.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0)); nobody = probe.getsockname()[1]
        try:
            d.TCPStore("127.0.0.1", nobody, 2, False, timeout=datetime.timedelta(milliseconds=500))
        except RuntimeError as e:
            assert type(e).__name__ == "DistNetworkError"
            assert str(e) == ("The client socket has timed out after 500ms while trying to connect to "
                              f"(127.0.0.1, {nobody}).")
        else:
            raise AssertionError("connected to nobody")
        # The port is free again once the store goes away.
        del s; gc.collect()
        s = d.TCPStore("127.0.0.1", port, 2, True, wait_for_workers=False)
        s.set("again", "1")
        assert s.get("again") == b"1"
    """)
