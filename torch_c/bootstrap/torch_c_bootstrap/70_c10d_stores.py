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
        keys = [self._shim_key(k) for k in keys]
        if timeout is None:
            return self.underlying_store.wait(keys)
        return self.underlying_store.wait(keys, timeout)

    def num_keys(self):
        return self.underlying_store.num_keys()

    # The timeout is the underlying store's: torch.distributed sets it on the
    # store it rendezvoused through and then hands the group a view of it.
    def set_timeout(self, timeout):
        self.underlying_store.set_timeout(timeout)

    @property
    def timeout(self):
        return self.underlying_store.timeout


# The TCP store's server bounds what a client can make it hold: a frame longer
# than _STORE_MAX_FRAME closes that connection before any of it is buffered,
# a connection that sends nothing for _STORE_IDLE_SECONDS while the server
# waits for its request is closed, and past _STORE_MAX_CONNECTIONS the
# longest-idle connection makes room for the newcomer. One thread serves
# every connection, so neither idle clients nor blocked waits starve others.
_STORE_MAX_FRAME = 64 << 20
_STORE_MAX_CONNECTIONS = 256
_STORE_IDLE_SECONDS = 30.0
_STORE_READ_CHUNK = 1 << 20


class _DistError(RuntimeError):
    pass


class _DistStoreError(_DistError):
    pass


class _DistNetworkError(_DistError):
    pass


class _DistBackendError(_DistError):
    pass


class _DistQueueEmptyError(_DistStoreError):
    pass


class _StoreServerGone(Exception):
    """The server closed a connection before it replied."""


def _store_seconds(timeout, default):
    if timeout is None:
        return default
    seconds = timeout.total_seconds() if hasattr(timeout, "total_seconds") else float(timeout)
    return seconds


def _store_ms(seconds):
    return int(round(seconds * 1000))


def _tcp_recv_exact(sock, n):
    """Reads n bytes; returns what arrived before the end of the stream."""
    chunks = []
    got = 0
    while got < n:
        chunk = sock.recv(min(n - got, _STORE_READ_CHUNK))
        if not chunk:
            break
        chunks.append(chunk)
        got += len(chunk)
    return b"".join(chunks)


def _tcp_frame(obj):
    body = json.dumps(obj).encode("utf-8")
    return len(body).to_bytes(4, "big") + body


class _StoreConnection:
    __slots__ = ("sock", "inbox", "outbox", "last", "pending")

    def __init__(self, sock, now):
        self.sock = sock
        self.inbox = bytearray()
        self.outbox = bytearray()
        self.last = now
        self.pending = None   # the get/wait this connection is blocked in


class _TCPStoreServer:
    """The master's key/value table, served on (host, port) by one thread."""

    def __init__(self, host, port):
        import selectors
        import socket

        self.table = {}
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.bind((host, port))
            # A job's every rank may connect at once: the kernel holds the
            # connections the loop has not accepted yet, and one it cannot
            # hold costs its client a retransmission, a second or more.
            self.sock.listen(socket.SOMAXCONN)
            self.sock.setblocking(False)
            self.wake_r, self.wake_w = socket.socketpair()
        except BaseException:
            self.sock.close()
            raise
        self.wake_r.setblocking(False)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.sock, selectors.EVENT_READ, None)
        self.selector.register(self.wake_r, selectors.EVENT_READ, None)
        self.conns = {}
        self.closed = False
        self.thread = threading.Thread(target=self._loop, name="torch_c-tcpstore", daemon=True)
        self.thread.start()

    def close(self):
        """Stops serving and releases the port; the thread closes every socket."""
        if self.closed:
            return
        self.closed = True
        try:
            self.wake_w.send(b"x")
        except OSError:
            pass
        if threading.current_thread() is not self.thread:
            self.thread.join(5)

    # ---- the loop ----

    def _loop(self):
        import time
        try:
            while not self.closed:
                now = time.monotonic()
                for key, events in self.selector.select(self._next_tick(now)):
                    if key.fileobj is self.sock:
                        self._accept(time.monotonic())
                    elif key.fileobj is self.wake_r:
                        self._drain_wake()
                    else:
                        self._service(key.data, events, time.monotonic())
                self._expire(time.monotonic())
        finally:
            for conn in list(self.conns.values()):
                self._drop(conn)
            for s in (self.sock, self.wake_r, self.wake_w):
                try:
                    self.selector.unregister(s)
                except (KeyError, ValueError, OSError):
                    pass
                s.close()
            self.selector.close()

    def _next_tick(self, now):
        deadlines = [c.pending[2] for c in self.conns.values() if c.pending is not None]
        deadlines.append(now + 1.0)
        return max(0.0, min(deadlines) - now)

    def _drain_wake(self):
        try:
            self.wake_r.recv(64)
        except OSError:
            pass

    def _accept(self, now):
        # Every connection waiting, not one per wake-up: a burst of clients
        # would otherwise fill the kernel's queue while the loop turns.
        for _ in range(_STORE_MAX_CONNECTIONS):
            if not self._accept_one(now):
                return

    def _accept_one(self, now):
        import selectors
        try:
            sock, _ = self.sock.accept()
        except OSError:
            return False
        if len(self.conns) >= _STORE_MAX_CONNECTIONS:
            idle = [c for c in self.conns.values() if c.pending is None and not c.outbox]
            if not idle:
                sock.close()
                return True
            self._drop(min(idle, key=lambda c: c.last))
        sock.setblocking(False)
        conn = _StoreConnection(sock, now)
        self.conns[sock] = conn
        self.selector.register(sock, selectors.EVENT_READ, conn)
        return True

    def _drop(self, conn):
        self.conns.pop(conn.sock, None)
        try:
            self.selector.unregister(conn.sock)
        except (KeyError, ValueError, OSError):
            pass
        conn.sock.close()

    def _service(self, conn, events, now):
        import selectors
        if conn.sock not in self.conns:
            return
        if events & selectors.EVENT_WRITE and conn.outbox:
            if not self._flush(conn):
                return
        if events & selectors.EVENT_READ:
            try:
                chunk = conn.sock.recv(_STORE_READ_CHUNK)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                self._drop(conn)
                return
            if not chunk:
                self._drop(conn)
                return
            conn.last = now
            conn.inbox += chunk
            self._requests(conn, now)

    def _requests(self, conn, now):
        # A malformed request (a zero or oversized length, not UTF-8 JSON, no
        # "cmd", a command's member missing or of the wrong type) closes this
        # connection only; the server and its table carry on.
        while conn.pending is None and len(conn.inbox) >= 4 and conn.sock in self.conns:
            n = int.from_bytes(conn.inbox[:4], "big")
            if n == 0 or n > _STORE_MAX_FRAME:
                self._drop(conn)
                return
            if len(conn.inbox) < 4 + n:
                return
            body = bytes(conn.inbox[4:4 + n])
            del conn.inbox[:4 + n]
            try:
                request = json.loads(body.decode("utf-8"))
                reply = self._handle(conn, request, now)
            except (ValueError, KeyError, TypeError, AttributeError, RecursionError):
                self._drop(conn)
                return
            if reply is not None:
                self._reply(conn, reply)

    def _handle(self, conn, request, now):
        cmd = request["cmd"]
        if cmd == "set":
            key, value = request["key"], request["value"]
            if not isinstance(key, str) or not isinstance(value, str):
                raise TypeError("key and value are strings")
            with self.lock:
                self.table[key] = value
            self._wake_waiters()
            return {"status": "ok"}
        if cmd == "delete":
            key = request["key"]
            if not isinstance(key, str):
                raise TypeError("key is a string")
            with self.lock:
                deleted = self.table.pop(key, None) is not None
            return {"status": "ok", "deleted": deleted}
        if cmd in ("get", "wait"):
            keys = [request["key"]] if cmd == "get" else request["keys"]
            if not isinstance(keys, list) or not all(isinstance(k, str) for k in keys):
                raise TypeError("keys are strings")
            limit = request.get("timeout_ms")
            if limit is not None and (not isinstance(limit, (int, float)) or isinstance(limit, bool)):
                raise TypeError("timeout_ms is a number")
            deadline = float("inf") if limit is None or limit <= 0 else now + limit / 1000.0
            conn.pending = (cmd, keys, deadline)
            return self._answer(conn)
        return {"status": "error", "msg": "unknown cmd"}

    def _answer(self, conn):
        cmd, keys, _ = conn.pending
        with self.lock:
            if not all(k in self.table for k in keys):
                return None
            reply = {"status": "ok", "value": self.table[keys[0]]} if cmd == "get" else {"status": "ok"}
        conn.pending = None
        return reply

    def _wake_waiters(self):
        for conn in list(self.conns.values()):
            if conn.pending is not None and conn.sock in self.conns:
                reply = self._answer(conn)
                if reply is not None:
                    self._reply(conn, reply)
                    self._requests(conn, conn.last)

    def _expire(self, now):
        for conn in list(self.conns.values()):
            if conn.sock not in self.conns:
                continue
            if conn.pending is not None:
                if now >= conn.pending[2]:
                    keys = conn.pending[1]
                    conn.pending = None
                    self._reply(conn, {"status": "timeout", "keys": keys})
                    self._requests(conn, now)
            elif not conn.outbox and now - conn.last > _STORE_IDLE_SECONDS:
                self._drop(conn)

    def _reply(self, conn, reply):
        import selectors
        conn.outbox += _tcp_frame(reply)
        if self._flush(conn) and conn.outbox:
            self.selector.modify(conn.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, conn)

    def _flush(self, conn):
        """Sends what the socket takes now; False when the connection is gone."""
        import selectors
        try:
            sent = conn.sock.send(conn.outbox)
        except (BlockingIOError, InterruptedError):
            sent = 0
        except OSError:
            self._drop(conn)
            return False
        del conn.outbox[:sent]
        if not conn.outbox:
            self.selector.modify(conn.sock, selectors.EVENT_READ, conn)
        return True


class TCPStore(Store):
    def __init__(self, host_name, port, world_size=None, is_master=False, timeout=None, wait_for_workers=True,
                 **kwargs):
        if world_size == 1:
            raise NotImplementedError(
                f"{_C10D}.TCPStore: no transport is built into this shim, and at world_size 1 there is no "
                "peer to reach. Pass a HashStore, or pass store=... to init_process_group")
        super().__init__()
        self._shim_server = None
        self.host = host_name
        self.port = port
        self.is_master = is_master
        self._shim_timeout = _STORE_DEFAULT_TIMEOUT if timeout is None else timeout
        if is_master:
            self._shim_server = _TCPStoreServer(host_name, port)
        else:
            # A client connects once at construction, as upstream's does: a
            # master that never comes is an error after the timeout.
            self._shim_connect().close()

    def __del__(self):
        server = getattr(self, "_shim_server", None)
        if server is not None:
            server.close()

    def _shim_seconds(self):
        seconds = _store_seconds(self._shim_timeout, 300.0)
        return seconds if seconds > 0 else None

    def _shim_connect(self):
        # A client may start before the master has bound its port: a refused
        # connection is retried until the store's timeout.
        import socket
        import time

        limit = self._shim_seconds()
        deadline = None if limit is None else time.monotonic() + limit
        while True:
            try:
                return socket.create_connection((self.host, self.port), timeout=limit)
            except (ConnectionRefusedError, socket.timeout, ConnectionResetError):
                if deadline is not None and time.monotonic() >= deadline:
                    raise _DistNetworkError(
                        f"The client socket has timed out after {_store_ms(limit)}ms while trying to connect to "
                        f"({self.host}, {self.port}).") from None
                time.sleep(0.01)

    def _shim_request(self, request, wait_seconds=None):
        # A server that goes away before it replies (a master re-created on
        # the same port) is asked again; every request is idempotent.
        import time
        limit = self._shim_seconds() if wait_seconds is None else wait_seconds
        deadline = None if limit is None else time.monotonic() + limit
        while True:
            try:
                return self._shim_request_once(request, wait_seconds)
            except _StoreServerGone:
                if deadline is not None and time.monotonic() >= deadline:
                    raise _DistNetworkError(f"{_C10D}.TCPStore: the server closed the connection before "
                                            "replying") from None
                time.sleep(0.05)

    def _shim_request_once(self, request, wait_seconds):
        with self._shim_connect() as conn:
            # The reply of a blocking request may come as late as its own
            # timeout; a server that says nothing past that is gone.
            limit = self._shim_seconds() if wait_seconds is None else wait_seconds
            conn.settimeout(None if limit is None else limit + 5.0)
            try:
                conn.sendall(_tcp_frame(request))
                head = _tcp_recv_exact(conn, 4)
                if len(head) < 4:
                    raise _StoreServerGone()
                n = int.from_bytes(head, "big")
                if n > _STORE_MAX_FRAME:
                    raise _DistNetworkError(f"{_C10D}.TCPStore: the server announced a {n}-byte reply")
                body = _tcp_recv_exact(conn, n)
            except (ConnectionResetError, BrokenPipeError):
                raise _StoreServerGone() from None
            except OSError as exc:
                raise _DistNetworkError(f"{_C10D}.TCPStore: {exc}") from None
            if len(body) < n:
                raise _DistNetworkError(f"{_C10D}.TCPStore: the server closed the connection mid-reply "
                                        f"({len(body)} of {n} bytes)")
        try:
            reply = json.loads(body.decode("utf-8"))
            status = reply["status"]
        except (ValueError, KeyError, TypeError):
            raise _DistNetworkError(f"{_C10D}.TCPStore: the server sent a malformed reply") from None
        if status == "timeout":
            keys = ", ".join("/" + str(k) for k in reply.get("keys") or ())
            raise _DistStoreError(f"wait timeout after {_store_ms(limit)}ms, keys: {keys}")
        return reply

    def _shim_blocking(self, cmd, keys, timeout):
        seconds = self._shim_seconds() if timeout is None else _store_seconds(timeout, None)
        if seconds is not None and seconds <= 0:
            seconds = None
        request = {"cmd": cmd, "timeout_ms": None if seconds is None else _store_ms(seconds)}
        if cmd == "get":
            request["key"] = keys[0]
        else:
            request["keys"] = list(keys)
        return self._shim_request(request, seconds)

    def set(self, key, value):
        if isinstance(value, (bytes, bytearray)):
            value = bytes(value).decode("latin-1")
        self._shim_request({"cmd": "set", "key": key, "value": value})

    def get(self, key):
        reply = self._shim_blocking("get", [key], None)
        return reply["value"].encode("latin-1")

    def wait(self, keys, timeout=None):
        self._shim_blocking("wait", list(keys), timeout)

    def delete_key(self, key):
        return bool(self._shim_request({"cmd": "delete", "key": key}).get("deleted"))
