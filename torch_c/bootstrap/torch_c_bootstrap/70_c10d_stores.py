# ---------------------------------------------------------------------------
# Key/value stores of torch._C._distributed_c10d.
#
# Store keeps everything in process memory; with one participant a key that
# is absent is absent for good, so wait() and queue_pop() raise instead of
# blocking. TCPStore shares set/get/wait between processes through a small
# server in the master process: one TCP connection per request, each message
# a 4-byte big-endian length and a UTF-8 JSON body.
# ---------------------------------------------------------------------------
import datetime
import json
import threading

_C10D = "torch._C._distributed_c10d"
_STORE_DEFAULT_TIMEOUT = datetime.timedelta(seconds=300)


def _store_bytes(value):
    if isinstance(value, str):
        return value.encode("utf-8")
    return bytes(value)


class Store:
    def __init__(self, *args, **kwargs):
        self._shim_entries = {}
        self._shim_queues = {}
        self._shim_timeout = _STORE_DEFAULT_TIMEOUT

    def set(self, key, value):
        self._shim_entries[key] = _store_bytes(value)

    def get(self, key):
        try:
            return self._shim_entries[key]
        except KeyError:
            raise RuntimeError("Key " + str(key) + " not found in store") from None

    def add(self, key, amount):
        current = self._shim_entries.get(key)
        total = (0 if current is None else int(current.decode("utf-8"))) + amount
        self._shim_entries[key] = str(total).encode("utf-8")
        return total

    def check(self, keys):
        return all(k in self._shim_entries for k in keys)

    def compare_set(self, key, expected, desired):
        expected = _store_bytes(expected)
        desired = _store_bytes(desired)
        if key not in self._shim_entries:
            if expected == b"":
                self._shim_entries[key] = desired
                return desired
            return expected
        current = self._shim_entries[key]
        if current == expected:
            self._shim_entries[key] = desired
            return desired
        return current

    def delete_key(self, key):
        return self._shim_entries.pop(key, None) is not None

    def multi_get(self, keys):
        return [self.get(k) for k in keys]

    def multi_set(self, keys, values):
        for k, v in zip(keys, values):
            self.set(k, v)

    def num_keys(self):
        return len(self._shim_entries)

    def list_keys(self):
        return list(self._shim_entries)

    def set_timeout(self, timeout):
        self._shim_timeout = timeout

    @property
    def timeout(self):
        return self._shim_timeout

    def wait(self, keys, timeout=None):
        absent = [k for k in keys if k not in self._shim_entries]
        if absent:
            raise RuntimeError(
                f"{_C10D}.Store.wait: {absent!r} absent. At world_size 1 this process is the only writer, "
                "so no other rank can ever set these keys")

    def queue_push(self, key, value):
        self._shim_queues.setdefault(key, []).append(_store_bytes(value))

    def queue_pop(self, key, block=True):
        queue = self._shim_queues.get(key)
        if not queue:
            raise RuntimeError(
                f"{_C10D}.Store.queue_pop: queue {key!r} is empty and, at world_size 1, nothing else can fill it")
        return queue.pop(0)

    def queue_len(self, key):
        return len(self._shim_queues.get(key, ()))


class HashStore(Store):
    pass


class FileStore(Store):
    def __init__(self, path, numWorkers=-1):
        super().__init__()
        self.path = path


class PrefixStore(Store):
    def __init__(self, prefix, store):
        super().__init__()
        self.prefix = prefix
        self.underlying_store = store

    def _shim_key(self, key):
        if self.prefix.endswith("/"):
            return self.prefix + key
        return self.prefix + "/" + key

    def set(self, key, value):
        return self.underlying_store.set(self._shim_key(key), value)

    def get(self, key):
        return self.underlying_store.get(self._shim_key(key))

    def add(self, key, amount):
        return self.underlying_store.add(self._shim_key(key), amount)

    def check(self, keys):
        return self.underlying_store.check([self._shim_key(k) for k in keys])

    def compare_set(self, key, expected, desired):
        return self.underlying_store.compare_set(self._shim_key(key), expected, desired)

    def delete_key(self, key):
        return self.underlying_store.delete_key(self._shim_key(key))

    def multi_get(self, keys):
        return self.underlying_store.multi_get([self._shim_key(k) for k in keys])

    def multi_set(self, keys, values):
        return self.underlying_store.multi_set([self._shim_key(k) for k in keys], values)

    def wait(self, keys, timeout=None):
        return self.underlying_store.wait([self._shim_key(k) for k in keys])

    def num_keys(self):
        return self.underlying_store.num_keys()


def _tcp_recv_exact(sock, n):
    """Reads n bytes; returns what arrived before the end of the stream."""
    chunks = []
    got = 0
    while got < n:
        chunk = sock.recv(n - got)
        if not chunk:
            break
        chunks.append(chunk)
        got += len(chunk)
    return b"".join(chunks)


def _tcp_frame(obj):
    body = json.dumps(obj).encode("utf-8")
    return len(body).to_bytes(4, "big") + body


class _TCPStoreServer:
    """The master's key/value table, served on (host, port) by daemon threads."""

    def __init__(self, host, port):
        import socket

        self.table = {}
        self.cond = threading.Condition()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen()
        self.thread = threading.Thread(target=self._accept_loop, name="torch_c-tcpstore", daemon=True)
        self.thread.start()

    def _accept_loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), name="torch_c-tcpstore-conn", daemon=True).start()

    def _serve(self, conn):
        # A malformed request (not JSON, no "cmd", a command's member missing)
        # or a dropped connection ends this handler only; the server and its
        # table carry on.
        with conn:
            try:
                while True:
                    head = _tcp_recv_exact(conn, 4)
                    if len(head) < 4:
                        return
                    body = _tcp_recv_exact(conn, int.from_bytes(head, "big"))
                    if not body:
                        return
                    request = json.loads(body.decode("utf-8"))
                    reply = self._handle(request)
                    conn.sendall(_tcp_frame(reply))
            except (ValueError, KeyError, TypeError, AttributeError, OSError):
                return

    def _handle(self, request):
        cmd = request["cmd"]
        with self.cond:
            if cmd == "set":
                self.table[request["key"]] = request["value"]
                self.cond.notify_all()
                return {"status": "ok"}
            if cmd == "get":
                key = request["key"]
                self.cond.wait_for(lambda: key in self.table)
                return {"status": "ok", "value": self.table[key]}
            if cmd == "wait":
                for key in request["keys"]:
                    self.cond.wait_for(lambda: key in self.table)
                return {"status": "ok"}
        return {"status": "error", "msg": "unknown cmd"}


class TCPStore(Store):
    def __init__(self, host_name, port, world_size=None, is_master=False, timeout=None, **kwargs):
        if world_size == 1:
            raise NotImplementedError(
                f"{_C10D}.TCPStore: no transport is built into this shim, and at world_size 1 there is no "
                "peer to reach. Pass a HashStore, or pass store=... to init_process_group")
        super().__init__()
        self.host = host_name
        self.port = port
        self.is_master = is_master
        seconds = timeout.total_seconds() if hasattr(timeout, "total_seconds") else timeout
        self._shim_connect_limit = float(seconds) if seconds is not None and seconds > 0 else 300.0
        self._shim_server = _TCPStoreServer(host_name, port) if is_master else None
        import socket
        import time

        for _ in range(100):
            try:
                probe = socket.create_connection((host_name, port))
            except ConnectionRefusedError:
                time.sleep(0.01)
                continue
            probe.close()
            break

    def _shim_connect(self):
        # A client may start before the master has bound its port: a refused
        # connection is retried until the store's timeout.
        import socket
        import time

        deadline = time.monotonic() + self._shim_connect_limit
        while True:
            try:
                return socket.create_connection((self.host, self.port))
            except ConnectionRefusedError:
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.01)

    def _shim_request(self, request):
        with self._shim_connect() as conn:
            conn.sendall(_tcp_frame(request))
            head = _tcp_recv_exact(conn, 4)
            if len(head) < 4:
                raise ConnectionError(f"{_C10D}.TCPStore: the server closed the connection before replying")
            n = int.from_bytes(head, "big")
            body = _tcp_recv_exact(conn, n)
            if len(body) < n:
                raise ConnectionError(f"{_C10D}.TCPStore: the server closed the connection mid-reply "
                                      f"({len(body)} of {n} bytes)")
        return json.loads(body.decode("utf-8"))

    def set(self, key, value):
        if isinstance(value, (bytes, bytearray)):
            value = bytes(value).decode("latin-1")
        self._shim_request({"cmd": "set", "key": key, "value": value})

    def get(self, key):
        reply = self._shim_request({"cmd": "get", "key": key})
        return reply["value"].encode("latin-1")

    def wait(self, keys, timeout=None):
        self._shim_request({"cmd": "wait", "keys": list(keys)})
