# ---------------------------------------------------------------------------
# ProcessGroupLocal: processes on one machine joined in a star over the IPv4
# loopback interface, rank 0 the hub. Every collective is one exchange: each
# leaf sends one frame to the hub, the hub folds all contributions in
# ascending rank order and sends the one result back to every leaf, so the
# result is the same bits on every rank and every run.
#
# Wire: a leaf greets with its rank (4 bytes, big-endian); after that every
# message is a frame: a 4-byte big-endian length and a UTF-8 JSON body, then
# the raw bytes of the tensors the body refers to (their lengths listed in
# the body), each checked on arrival against the dtype and element count the
# receiver expects. Every frame
# carries the collective's number, so a rank can never be matched with
# another call; every wait is bounded by the group's timeout, and after a
# timeout the group is out of service on every rank.
# ---------------------------------------------------------------------------
import ctypes as _pg_ctypes
import json
import struct as _pg_struct
import threading

_PG_DEFAULT_TIMEOUT = 1800.0
_PG_PORT_KEY = "pg_local_port"
_PG_NAME = "torch._C._distributed_c10d.ProcessGroupLocal"
# Largest piece read from a socket at once: a hostile length prefix costs no
# more memory than the bytes that actually arrive.
_PG_READ_CHUNK = 1 << 20
# Bytes of a tensor reserved before they arrive.
_PG_BLOB_RESERVE = 64 << 20


def _pg_is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _pg_read_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(min(n - len(buf), _PG_READ_CHUNK))
        if not chunk:
            raise RuntimeError("connection closed")
        buf += chunk
    return bytes(buf)


def _pg_read_bytes(sock, n):
    """Exactly n bytes as a bytearray, received in place. Past
    _PG_BLOB_RESERVE the buffer grows (doubling) as bytes arrive, so a length
    nobody sends costs no more than that."""
    buf = bytearray(min(n, _PG_BLOB_RESERVE))
    view = memoryview(buf)
    got = 0
    while got < n:
        if got == len(buf):
            view.release()
            buf.extend(bytes(min(len(buf), n - len(buf))))
            view = memoryview(buf)
        k = sock.recv_into(view[got:], min(len(buf) - got, _PG_READ_CHUNK * 16))
        if not k:
            raise RuntimeError("connection closed")
        got += k
    view.release()
    return buf


class _PgMalformed(Exception):
    """A frame that is not a 4-byte length and a UTF-8 JSON body."""


class _PgBlob:
    """Bytes that travel raw after a frame's JSON text: a tensor's bytes
    (with the tensor they are read from) or bytes received. In the text a
    blob is {"$b": i}, the i-th of the lengths listed under the frame's "b"."""

    __slots__ = ("data", "tensor", "index")

    def __init__(self, data=None, tensor=None, index=None):
        self.data = data
        self.tensor = tensor
        self.index = index  # of a blob read from a frame, until its bytes arrive


def _pg_blob_ref(obj):
    if len(obj) == 1 and "$b" in obj:
        index = obj["$b"]
        if not _pg_is_int(index) or index < 0:
            raise ValueError("blob reference")
        return _PgBlob(index=index)
    return obj


def _pg_read_frame(sock):
    (n,) = _pg_struct.unpack(">I", _pg_read_exact(sock, 4))
    body = _pg_read_exact(sock, n)
    refs = []

    def hook(obj):
        ref = _pg_blob_ref(obj)
        if ref is not obj:
            refs.append(ref)
        return ref

    try:
        frame = json.loads(body.decode("utf-8"), object_hook=hook)
    except (UnicodeDecodeError, ValueError, RecursionError) as exc:
        raise _PgMalformed(type(exc).__name__) from None
    lengths = frame.get("b", []) if isinstance(frame, dict) else []
    if not isinstance(lengths, list) or not all(_pg_is_int(k) and k >= 0 for k in lengths):
        raise _PgMalformed("blob lengths")
    if any(ref.index >= len(lengths) for ref in refs):
        raise _PgMalformed("blob reference")
    blobs = [_pg_read_bytes(sock, k) for k in lengths]
    for ref in refs:
        ref.data = blobs[ref.index]
    return frame


def _pg_frame(value):
    """A frame's pieces: the length and JSON text, then the raw bytes of every
    blob in the value, in the order the text refers to them."""
    blobs = []

    def refer(obj):
        if isinstance(obj, _PgBlob):
            blobs.append(obj.data)
            return {"$b": len(blobs) - 1}
        raise TypeError(f"Object of type {type(obj).__name__} is not JSON serializable")

    text = json.dumps(value, default=refer)
    if blobs:
        # Every frame is an object with at least one member.
        text = text[:-1] + ", \"b\": " + json.dumps([len(b) for b in blobs]) + "}"
    body = text.encode("utf-8")
    return [_pg_struct.pack(">I", len(body)) + body] + [b for b in blobs if len(b)]


def _pg_send(sock, pieces):
    for piece in pieces:
        sock.sendall(piece)


def _pg_pack(t):
    """A tensor's bytes as a blob, read in place (the tensor, made contiguous,
    is kept with them): a collective does not write its tensors before its
    exchange has sent them."""
    c = t.detach()
    if c.device.type != "cpu":
        c = c.cpu()
    c = c.contiguous()
    n = c.numel() * c.element_size()
    data = memoryview((_pg_ctypes.c_char * n).from_address(c.data_ptr())).cast("B") if n else b""
    return _PgBlob(data, c)


def _pg_unpack(value, dtype, shape, device=None, fresh=True):
    """A tensor of `dtype` and `shape` from a blob, or the group's RuntimeError
    when the value is not a blob of exactly that many bytes. Unless `fresh`,
    the tensor may share the blob's memory (for a caller that only reads it)."""
    import torch
    if not isinstance(value, _PgBlob) or value.data is None:
        raise RuntimeError(f"{_PG_NAME}: a rank sent a malformed tensor (a {type(value).__name__}, not bytes)")
    known = value.tensor
    if known is not None and known.dtype == dtype and known.numel() == torch.Size(shape).numel():
        out = known.reshape(shape)
        out = out.clone() if fresh else out
        return out if device is None or out.device == torch.device(device) else out.to(device)
    out = torch.empty(shape, dtype=dtype)
    want = out.numel() * out.element_size()
    if len(value.data) != want:
        raise RuntimeError(f"{_PG_NAME}: a rank sent {len(value.data)} bytes where {dtype} of shape {list(shape)} "
                           f"holds {want}")
    if want:
        source = value.data
        if not isinstance(source, bytearray):
            source = bytearray(source)
        _pg_ctypes.memmove(out.data_ptr(), (_pg_ctypes.c_char * want).from_buffer(source), want)
    return out if device is None or out.device == torch.device(device) else out.to(device)


# The exception types a failed fold on the hub is re-raised as on the leaves.
_PG_FOLD_ERRORS = {e.__name__: e for e in (RuntimeError, TypeError, ValueError, IndexError, NotImplementedError)}


def _pg_peer_gone(exc):
    if isinstance(exc, (OSError, EOFError)):
        return True
    return isinstance(exc, RuntimeError) and "connection closed" in str(exc)


def _pg_red_op(opts):
    op = getattr(opts, "reduceOp", None) if opts is not None else None
    if isinstance(op, ReduceOp):
        return op.op
    return op


def _pg_check_op(name, opts):
    op = _pg_red_op(opts)
    if op is _RedOpType.PREMUL_SUM:
        raise NotImplementedError(
            f"{_PG_NAME}.{name} with ReduceOp.PREMUL_SUM: PREMUL_SUM is `sum(factor * x_i)`, which at world_size 1 "
            "is `factor * x` and not `x` -- so this is not the identity the other reductions are, and it is not "
            "implemented")
    if op is _RedOpType.UNUSED:
        raise NotImplementedError(f"{_PG_NAME}.{name} with ReduceOp.UNUSED: UNUSED names no reduction")
    return op


def _pg_reduction_kind(name, opts, size):
    op = _pg_red_op(opts)
    if op is None:
        return _RedOpType.SUM
    if op in (_RedOpType.BAND, _RedOpType.BOR, _RedOpType.BXOR):
        raise NotImplementedError(
            f"{_PG_NAME}.{name} with ReduceOp.{op.name} at world_size {size}: the bitwise reductions are not "
            "implemented. SUM, PRODUCT, MIN, MAX and AVG are (docs/distributed/COLLECT2.md); BAND, BOR and BXOR are "
            "defined only on integral dtypes -- upstream gloo raises `Cannot use ReduceOp.BAND with non-integral "
            "dtype` -- and the float tables this layer's federated callers reduce are exactly the ones upstream "
            "would refuse, so there was no caller to build it for")
    return op


def _pg_tensor_like(value, template, fresh=True):
    return _pg_unpack(value, template.dtype, template.shape, template.device, fresh)


def _pg_reduce_fold(template, kind):
    """The hub's fold of one reduction: contributions in ascending rank order.
    AVG folds as SUM; each rank divides its copy of the sum, as upstream does."""
    import torch

    def fold(payloads, ranks):
        acc = _pg_tensor_like(payloads[0], template)
        for p in payloads[1:]:
            t = _pg_tensor_like(p, template, fresh=False)
            if kind is _RedOpType.PRODUCT:
                acc.mul_(t)
            elif kind is _RedOpType.MIN:
                # The running value stays unless the newcomer is smaller, so a
                # NaN met first is kept and a NaN met later is passed over.
                acc = torch.where(t < acc, t, acc)
            elif kind is _RedOpType.MAX:
                acc = torch.where(acc < t, t, acc)
            else:
                acc.add_(t)
        return _pg_pack(acc)

    return fold


def _pg_average(t, kind, size):
    if kind is _RedOpType.AVG:
        t.div_(size)


def _pg_pick_fold(root, name):
    def fold(payloads, ranks):
        for p, r in zip(payloads, ranks):
            if r == root:
                return p
        raise RuntimeError(
            f"connection closed: rank {root} is the root of this {name} and did not arrive, so there is nothing to "
            "send")

    return fold


def _pg_gather_fold(payloads, ranks):
    return {str(r): p for p, r in zip(payloads, ranks)}


def _pg_constant_fold(payloads, ranks):
    return 0


# Agreement. Every contribution travels as {"d": descriptors, "v": values},
# a descriptor being [shape, dtype] of one tensor the rank passed. The hub
# checks the descriptors of every rank before it folds anything, so a
# mismatch becomes one error frame: every rank raises the same text, no rank's
# tensors change, and the next collective starts in step.

def _pg_desc(t):
    return [list(t.shape), str(t.dtype)]


def _pg_show(desc):
    return f"{desc[1]} of shape {desc[0]}"


def _pg_same_disagreement(descs, ranks):
    flat = [d for rank_descs in descs for d in rank_descs]
    if all(d == flat[0] for d in flat):
        return None
    parts = []
    for rank_descs, r in zip(descs, ranks):
        distinct = []
        for d in rank_descs:
            if d not in distinct:
                distinct.append(d)
        parts.append(f"rank {r}: " + " and ".join(_pg_show(d) for d in distinct))
    return "; ".join(parts)


def _pg_pair_disagreement(descs, ranks):
    # descs[i] = {"in": [what rank i sends to each rank or None],
    #             "out": [what rank i receives from each rank or None]}
    parts = []
    for send, s in zip(descs, ranks):
        for recv, r in zip(descs, ranks):
            a, b = send["in"][r], recv["out"][s]
            if a is not None and b is not None and a != b:
                parts.append(f"rank {s} sends rank {r} {_pg_show(a)} where rank {r} receives {_pg_show(b)}")
    return "; ".join(parts) or None


def _pg_agreeing(name, fold, pairwise=False):
    def checked(payloads, ranks):
        for p, r in zip(payloads, ranks):
            if not isinstance(p, dict) or "d" not in p or "v" not in p:
                raise RuntimeError(f"{_PG_NAME}.{name}: rank {r} sent a malformed contribution")
        roots = [p.get("root") for p in payloads]
        if any(root != roots[0] for root in roots):
            named = "; ".join(f"rank {r}: {root}" for r, root in zip(ranks, roots))
            raise RuntimeError(
                f"{_PG_NAME}.{name}: the ranks name different roots -- {named}. Every rank of a {name} names the "
                "same root; nothing was sent and no rank's tensors changed")
        descs = [p["d"] for p in payloads]
        try:
            text = (_pg_pair_disagreement if pairwise else _pg_same_disagreement)(descs, ranks)
        except (TypeError, KeyError, IndexError):
            raise RuntimeError(f"{_PG_NAME}.{name}: a rank sent malformed tensor descriptions") from None
        if text is not None:
            rule = ("every chunk sent matches the tensor that receives it" if pairwise else
                    "every rank passes tensors of one shape and dtype")
            raise RuntimeError(
                f"{_PG_NAME}.{name}: the ranks' tensors do not agree in shape and dtype -- {text}. In this {name}, "
                f"{rule}; nothing was folded and no rank's tensors changed")
        try:
            return fold([p["v"] for p in payloads], ranks)
        except (KeyError, IndexError, TypeError, AttributeError) as exc:
            if isinstance(exc, TypeError) and not _pg_structural(exc):
                raise
            raise RuntimeError(f"{_PG_NAME}.{name}: a rank sent values of the wrong structure") from None

    return checked


def _pg_structural(exc):
    # TypeErrors of indexing and unpacking a frame, as opposed to a refusal
    # of the fold's own tensor arithmetic.
    text = str(exc)
    return any(w in text for w in ("subscriptable", "indices must be", "not iterable", "unhashable"))


def _pg_copy_in(dest, value):
    dest.copy_(_pg_tensor_like(value, dest, fresh=False))


def _pg_flat_tensors(obj):
    out = []
    if isinstance(obj, (list, tuple)):
        for item in obj:
            out.extend(_pg_flat_tensors(item))
    elif obj is not None:
        out.append(obj)
    return out


def _pg_stage(obj):
    if obj is None:
        return None
    if isinstance(obj, (list, tuple)):
        return [_pg_stage(item) for item in obj]
    if hasattr(obj, "clone"):
        return obj.clone()
    raise TypeError(f"{_C10D}: cannot take ownership of a {type(obj).__name__!r} as a collective output")


def _pg_publish(dest, staged):
    if isinstance(dest, (list, tuple)) and isinstance(staged, list):
        for d, s in zip(dest, staged):
            _pg_publish(d, s)
    elif dest is not None and staged is not None:
        dest.copy_(staged)


def _pg_timeout_seconds(timeout):
    if timeout is None:
        return None
    seconds = timeout.total_seconds() if hasattr(timeout, "total_seconds") else float(timeout)
    return seconds if seconds > 0 else None


class AsyncWork(Work):
    """A collective running on the group's worker thread; publishes its staged
    output onto the caller's output at the first synchronisation point."""

    def __init__(self, dest, staged):
        super().__init__()
        self._shim_dest = dest
        self._shim_staged = staged
        self._shim_finished = threading.Event()
        self._shim_exception = None
        self._shim_published = False
        self._shim_publish_lock = threading.Lock()

    def _shim_publish(self):
        with self._shim_publish_lock:
            if self._shim_published or self._shim_exception is not None:
                return
            _pg_publish(self._shim_dest, self._shim_staged)
            self._shim_published = True

    def is_completed(self):
        if not self._shim_finished.is_set():
            return False
        self._shim_publish()
        return True

    def is_success(self):
        return self._shim_finished.is_set() and self._shim_exception is None

    def exception(self):
        return self._shim_exception

    def wait(self, timeout=None):
        if not self._shim_finished.wait(_pg_timeout_seconds(timeout)):
            raise RuntimeError(f"{_C10D}.Work.wait: the collective did not complete within {timeout!r}")
        self._shim_publish()
        if self._shim_exception is not None:
            raise self._shim_exception
        return True

    def synchronize(self):
        self.wait()
        return None

    def result(self):
        self.wait()
        return _pg_flat_tensors(self._shim_dest)


# Collectives that run on the worker thread when their options ask for
# asynchrony, with the position of their output argument.
_PG_ASYNC_COLLECTIVES = {
    "allreduce": 0, "reduce": 0, "broadcast": 0, "allgather": 0, "_allgather_base": 0, "gather": 0,
    "scatter": 0, "reduce_scatter": 0, "_reduce_scatter_base": 0, "alltoall": 0, "alltoall_base": 0,
    "barrier": None,
}


def _pg_group_seconds(timeout, store):
    seconds = _pg_timeout_seconds(timeout)
    if seconds is None and timeout is None and store is not None:
        try:
            seconds = _pg_timeout_seconds(store.timeout)
        except Exception:  # a store without a timeout of its own
            seconds = None
    return _PG_DEFAULT_TIMEOUT if seconds is None else seconds


def _pg_timed_out(seconds):
    return RuntimeError(f"Timed out waiting {int(round(seconds * 1000))}ms for recv operation to complete")


_PG_CLOSED_AFTER_TIMEOUT = "Application timeout caused pair closure"


class ProcessGroupLocal(Backend):
    def __init__(self, rank=0, size=1, store=None, timeout=None):
        if not _pg_is_int(size) or size < 1:
            raise ValueError(f"{_PG_NAME}: world_size {size!r} is not a positive integer")
        if not _pg_is_int(rank) or not 0 <= rank < size:
            raise ValueError(f"{_PG_NAME}: rank {rank!r} is not in a world of size {size}")
        super().__init__(rank, size)
        self._shim_store = store
        self._shim_peers = {}
        self._shim_hub = None
        self._shim_queue = None
        self._shim_thread = None
        self._shim_seq = 0
        self._shim_broken = None
        self._shim_seconds = _pg_group_seconds(timeout, store)
        if size > 1:
            if store is None:
                raise NotImplementedError(
                    f"{_PG_NAME} at world_size {size} with no store: the ranks find each other through a Store -- "
                    "rank 0 publishes the port it bound and the others wait on that key -- and none was passed")
            if rank == 0:
                self._shim_accept_leaves()
            else:
                self._shim_join_hub()

    # ---- rendezvous ----

    def _shim_accept_leaves(self):
        import socket
        import time
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        deadline = time.monotonic() + self._shim_seconds
        try:
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("127.0.0.1", 0))
            listener.listen(self._shim_size)
            port = listener.getsockname()[1]
            self._shim_store.set(_PG_PORT_KEY, str(port).encode("utf-8"))
            while len(self._shim_peers) < self._shim_size - 1:
                listener.settimeout(max(0.0, deadline - time.monotonic()))
                try:
                    conn, _ = listener.accept()
                    conn.settimeout(self._shim_seconds)
                    (peer,) = _pg_struct.unpack(">I", _pg_read_exact(conn, 4))
                except socket.timeout:
                    absent = [r for r in range(1, self._shim_size) if r not in self._shim_peers]
                    raise RuntimeError(
                        f"{_PG_NAME}: timed out after {int(round(self._shim_seconds * 1000))}ms waiting for rank(s) "
                        f"{absent} to join") from None
                if not 1 <= peer < self._shim_size or peer in self._shim_peers:
                    conn.close()
                    raise RuntimeError(
                        f"{_PG_NAME}: a peer announced itself as rank {peer} in a world of size {self._shim_size}; "
                        f"{sorted(self._shim_peers)} had already arrived")
                self._shim_peers[peer] = conn
            # Every leaf has read the port: a group created later on the same
            # store waits for its own.
            self._shim_store.delete_key(_PG_PORT_KEY)
        finally:
            listener.close()

    def _shim_join_hub(self):
        import socket
        self._shim_store.wait([_PG_PORT_KEY])
        port = int(bytes(self._shim_store.get(_PG_PORT_KEY)).decode("utf-8"))
        sock = socket.create_connection(("127.0.0.1", port), timeout=self._shim_seconds)
        sock.sendall(_pg_struct.pack(">I", self._shim_rank))
        self._shim_hub = sock

    def __del__(self):
        for sock in list(getattr(self, "_shim_peers", {}).values()) + [getattr(self, "_shim_hub", None)]:
            if sock is not None:
                try:
                    sock.close()
                except OSError:
                    pass

    def name(self):
        return "local"

    def set_timeout(self, timeout):
        super().set_timeout(timeout)
        self._shim_seconds = _pg_group_seconds(timeout, None)

    _set_default_timeout = set_timeout

    # ---- the exchange ----

    def _shim_exchange(self, payload, fold):
        q = self._shim_queue
        if q is not None and threading.current_thread() is not self._shim_thread:
            q.join()
        if self._shim_size == 1:
            return fold([payload], [0]), ()
        if self._shim_broken is not None:
            raise RuntimeError(self._shim_broken)
        self._shim_seq += 1
        if self._shim_rank == 0:
            return self._shim_hub_exchange(payload, fold)
        return self._shim_leaf_exchange(payload)

    def _shim_leaf_exchange(self, payload):
        import socket
        seq = self._shim_seq
        hub = self._shim_hub
        try:
            hub.settimeout(self._shim_seconds)
            _pg_send(hub, _pg_frame({"n": seq, "p": payload}))
            envelope = _pg_read_frame(hub)
        except socket.timeout:
            # The hub is told, so that it raises too rather than pairing this
            # call with a later one.
            self._shim_broken = _PG_CLOSED_AFTER_TIMEOUT
            try:
                hub.settimeout(1.0)
                _pg_send(hub, _pg_frame({"n": seq, "abort": "timeout"}))
            except OSError:
                pass
            raise _pg_timed_out(self._shim_seconds) from None
        except _PgMalformed as exc:
            self._shim_broken = f"{_PG_NAME}: the group is out of step after a malformed frame from rank 0"
            raise RuntimeError(f"{_PG_NAME}: rank 0 sent a malformed frame ({exc})") from None
        except Exception as exc:
            if not _pg_peer_gone(exc):
                raise
            return None, tuple(r for r in range(self._shim_size) if r != self._shim_rank)
        if not isinstance(envelope, dict) or envelope.get("n") != seq:
            self._shim_broken = f"{_PG_NAME}: the group is out of step after a malformed frame from rank 0"
            raise RuntimeError(f"{_PG_NAME}: rank 0 answered collective #{seq} with a frame that is not its answer")
        if "error" in envelope:
            try:
                kind, message, timed_out = envelope["error"]
                message = str(message)
            except (TypeError, ValueError):
                kind, message, timed_out = "RuntimeError", f"{_PG_NAME}: rank 0 sent a malformed error frame", False
            if timed_out:
                self._shim_broken = _PG_CLOSED_AFTER_TIMEOUT
            raise _PG_FOLD_ERRORS.get(kind, RuntimeError)(message)
        missing = envelope.get("missing")
        if "result" not in envelope or not isinstance(missing, list):
            raise RuntimeError(f"{_PG_NAME}: rank 0 sent a malformed answer to collective #{seq}")
        return envelope["result"], tuple(missing)

    def _shim_hub_read(self, r, seq, deadline):
        """Rank r's contribution to collective `seq`."""
        import time
        sock = self._shim_peers[r]
        sock.settimeout(max(0.001, deadline - time.monotonic()))
        frame = _pg_read_frame(sock)
        if not isinstance(frame, dict):
            raise _PgMalformed("not an object")
        if "abort" in frame:
            raise TimeoutError()
        if frame.get("n") != seq or "p" not in frame:
            raise _PgMalformed(f"not contribution #{seq}")
        return frame["p"]

    def _shim_aborted_leaves(self, ranks, seq):
        """Leaves that gave up on collective `seq` while the hub was folding it."""
        import select
        socks = {self._shim_peers[r]: r for r in ranks}
        try:
            readable, _, _ = select.select(list(socks), [], [], 0)
        except (OSError, ValueError):
            return []
        gone = []
        for sock in readable:
            try:
                sock.settimeout(1.0)
                frame = _pg_read_frame(sock)
            except Exception:
                frame = None
            if not isinstance(frame, dict) or "abort" in frame:
                gone.append(socks[sock])
        return gone

    def _shim_hub_exchange(self, payload, fold):
        import socket
        import time
        seq = self._shim_seq
        deadline = time.monotonic() + self._shim_seconds
        payloads, present, missing = [payload], [0], []
        failure = None
        timed_out = False
        for r in sorted(self._shim_peers):
            try:
                payloads.append(self._shim_hub_read(r, seq, deadline))
                present.append(r)
            except (socket.timeout, TimeoutError):
                timed_out = True
            except _PgMalformed as exc:
                # The frame was whole, so the stream is still in step: the
                # others hear the same error and the group goes on.
                present.append(r)
                payloads.append(None)
                if failure is None:
                    failure = RuntimeError(f"{_PG_NAME}: rank {r} sent a malformed frame ({exc})")
            except Exception as exc:
                if not _pg_peer_gone(exc):
                    raise
                missing.append(r)
        if not timed_out and failure is None:
            try:
                result = fold(payloads, present)
                frame = _pg_frame({"n": seq, "missing": missing, "result": result})
            except Exception as exc:
                failure = exc
            if failure is None and self._shim_aborted_leaves(present[1:], seq):
                timed_out = True
        if timed_out:
            self._shim_broken = _PG_CLOSED_AFTER_TIMEOUT
            failure = _pg_timed_out(self._shim_seconds)
        if failure is not None:
            # Every leaf gets the same error, so the next collective starts in
            # step; after a timeout every leaf, the late ones included, is told.
            kind = type(failure).__name__ if type(failure) in _PG_FOLD_ERRORS.values() else "RuntimeError"
            frame = _pg_frame({"n": seq, "missing": missing, "error": [kind, str(failure), timed_out]})
        late = []
        for r in (sorted(self._shim_peers) if timed_out else present[1:]):
            try:
                self._shim_peers[r].settimeout(self._shim_seconds)
                _pg_send(self._shim_peers[r], frame)
            except Exception as exc:
                if not _pg_peer_gone(exc) and not isinstance(exc, socket.timeout):
                    raise
                late.append(r)
        if failure is not None:
            raise failure
        if late:
            raise RuntimeError(
                f"connection closed: rank(s) {late} contributed to this collective and then went away before the "
                "result reached them, so the survivors do not agree about who was in it")
        return result, tuple(missing)

    def _shim_strict(self, payload, fold, wording):
        result, missing = self._shim_exchange(payload, fold)
        if missing:
            raise RuntimeError(f"connection closed: rank(s) {list(missing)} {wording}")
        return result

    def _shim_agreed(self, name, descs, values, fold, wording=None, pairwise=False, root=None):
        """One exchange whose contributions the hub first checks for agreement
        (see _pg_agreeing); strict unless `wording` is None."""
        payload = {"d": descs, "v": values}
        if root is not None:
            payload["root"] = root
        fold = _pg_agreeing(name, fold, pairwise)
        if wording is None:
            return self._shim_exchange(payload, fold)
        return self._shim_strict(payload, fold, wording)

    def _shim_root(self, name, opts):
        root = getattr(opts, "rootRank", 0) if opts is not None else 0
        if self._shim_size == 1:
            if root not in (0, -1) or isinstance(root, bool):
                raise ValueError(f"{_PG_NAME}.{name}: rootRank {root} is not in a world of size 1")
        elif not _pg_is_int(root) or not 0 <= root < self._shim_size:
            raise ValueError(f"{_PG_NAME}.{name}: rootRank {root!r} is not in a world of size {self._shim_size}")
        return root

    # ---- asynchronous collectives ----

    def _shim_submit(self, work, body):
        if self._shim_queue is None:
            import queue
            self._shim_queue = queue.Queue()
            self._shim_thread = threading.Thread(
                target=_pg_worker, args=(self._shim_queue,), name=f"ProcessGroupLocal-async-rank{self._shim_rank}",
                daemon=True)
            self._shim_thread.start()
        self._shim_queue.put((work, body))

    def shutdown(self, *args, **kwargs):
        q, t = self._shim_queue, self._shim_thread
        if q is not None:
            q.put(None)
            if t is not None:
                t.join(60)
        self._shim_queue = None
        self._shim_thread = None
        return None

    abort = shutdown

    def _sum_fold(self, template):
        return _pg_reduce_fold(template, _RedOpType.SUM)

    # ---- reductions ----

    def allreduce(self, tensors, opts=None):
        _pg_check_op("allreduce", opts)
        if self._shim_size > 1:
            kind = _pg_reduction_kind("allreduce", opts, self._shim_size)
            for t in tensors:
                result = self._shim_agreed("allreduce", [_pg_desc(t)], _pg_pack(t), _pg_reduce_fold(t, kind),
                                           "did not contribute to this allreduce")
                _pg_copy_in(t, result)
                _pg_average(t, kind, self._shim_size)
        return Work(tensors)

    def allreduce_partial(self, tensors, opts=None):
        if self._shim_size == 1:
            raise NotImplementedError(f"{_PG_NAME}.allreduce_partial at world_size 1: a world of one has no "
                                      "survivor set to report")
        _pg_check_op("allreduce_partial", opts)
        kind = _pg_reduction_kind("allreduce_partial", opts, self._shim_size)
        missing = ()
        for t in tensors:
            result, missing = self._shim_agreed("allreduce_partial", [_pg_desc(t)], _pg_pack(t),
                                                _pg_reduce_fold(t, kind))
            if result is not None:
                _pg_copy_in(t, result)
                _pg_average(t, kind, self._shim_size - len(missing))
        return Work(tensors), missing

    def allreduce_coalesced(self, tensors, opts=None):
        if self._shim_size > 1:
            raise NotImplementedError(f"{_PG_NAME}.allreduce_coalesced: Only world_size 1 is implemented")
        _pg_check_op("allreduce_coalesced", opts)
        return Work(tensors)

    def reduce(self, tensors, opts=None):
        _pg_check_op("reduce", opts)
        root = self._shim_root("reduce", opts)
        if self._shim_size > 1:
            kind = _pg_reduction_kind("reduce", opts, self._shim_size)
            for t in tensors:
                result = self._shim_agreed("reduce", [_pg_desc(t)], _pg_pack(t), _pg_reduce_fold(t, kind),
                                           "did not contribute to this reduce", root=root)
                if self._shim_rank == root:
                    _pg_copy_in(t, result)
                    _pg_average(t, kind, self._shim_size)
        return Work(tensors)

    def broadcast(self, tensors, opts=None):
        root = self._shim_root("broadcast", opts)
        if self._shim_size > 1:
            for t in tensors:
                result = self._shim_agreed("broadcast", [_pg_desc(t)], _pg_pack(t), _pg_pick_fold(root, "broadcast"),
                                           "never reached this broadcast", root=root)
                _pg_copy_in(t, result)
        return Work(tensors)

    # ---- gathers ----

    def _shim_gather_values(self, name, source, slots=(), root=None):
        descs = [_pg_desc(source)] + [_pg_desc(t) for t in slots]
        return self._shim_agreed(name, descs, _pg_pack(source), _pg_gather_fold,
                                 "did not contribute to this allgather", root=root)

    def _shim_allgather(self, name, output_lists, inputs, strict):
        missing = ()
        for outputs, source in zip(output_lists, inputs):
            if len(outputs) != self._shim_size:
                raise ValueError(f"{_PG_NAME}.{name}: output list has {len(outputs)} slots for a world of size "
                                 f"{self._shim_size}")
            if self._shim_size == 1:
                outputs[0].copy_(source)
                continue
            if strict:
                gathered = self._shim_gather_values(name, source, outputs)
            else:
                descs = [_pg_desc(source)] + [_pg_desc(t) for t in outputs]
                gathered, missing = self._shim_agreed(name, descs, _pg_pack(source), _pg_gather_fold)
                gathered = gathered or {}
            for key, values in gathered.items():
                _pg_copy_in(outputs[int(key)], values)
        return Work(_pg_flat_tensors(output_lists)), missing

    def allgather(self, output_lists, inputs, opts=None):
        return self._shim_allgather("allgather", output_lists, inputs, True)[0]

    def allgather_partial(self, output_lists, inputs, opts=None):
        if self._shim_size == 1:
            raise NotImplementedError(f"{_PG_NAME}.allgather_partial at world_size 1: a world of one has no "
                                      "survivor set to report")
        return self._shim_allgather("allgather_partial", output_lists, inputs, False)

    def _allgather_base(self, output, source, opts=None):
        if self._shim_size == 1:
            output.copy_(source)
            return Work([output])
        import torch
        # The output as the input's shape when it holds one input per rank, so
        # that a wrong size or dtype shows as a disagreement.
        fits = output.numel() == self._shim_size * source.numel()
        slot = [list(source.shape) if fits else list(output.shape), str(output.dtype)]
        gathered = self._shim_agreed("_allgather_base", [_pg_desc(source), slot], _pg_pack(source), _pg_gather_fold,
                                     "did not contribute to this allgather")
        parts = [_pg_unpack(gathered[str(r)], output.dtype, source.shape).reshape(-1) for r in range(self._shim_size)]
        output.copy_(torch.cat(parts).reshape(output.shape))
        return Work([output])

    def all_gather_single(self, output, source, opts=None):
        return self._allgather_base(output, source, opts)

    def _shim_size_one_copies(self, name, outputs, inputs):
        if self._shim_size > 1:
            raise NotImplementedError(f"{_PG_NAME}.{name}: Only world_size 1 is implemented")
        for out, src in zip(outputs, inputs):
            out.copy_(src)
        return Work(outputs)

    def all_gather_single_coalesced(self, outputs, inputs, opts=None):
        return self._shim_size_one_copies("all_gather_single_coalesced", outputs, inputs)

    def allgather_into_tensor_coalesced(self, outputs, inputs, opts=None):
        return self._shim_size_one_copies("allgather_into_tensor_coalesced", outputs, inputs)

    def allgather_coalesced(self, output_lists, inputs, opts=None):
        if self._shim_size > 1:
            raise NotImplementedError(f"{_PG_NAME}.allgather_coalesced: Only world_size 1 is implemented")
        for outputs, src in zip(output_lists, inputs):
            outputs[0].copy_(src)
        return Work(inputs)

    def gather(self, output_lists, inputs, opts=None):
        root = self._shim_root("gather", opts)
        if self._shim_size == 1:
            for outputs, src in zip(output_lists, inputs):
                outputs[0].copy_(src)
            return Work(_pg_flat_tensors(output_lists))
        for i, source in enumerate(inputs):
            outputs = output_lists[i] if i < len(output_lists) else []
            gathered = self._shim_gather_values("gather", source, outputs if self._shim_rank == root else (), root)
            if self._shim_rank != root:
                continue
            if len(outputs) != self._shim_size:
                raise ValueError(f"{_PG_NAME}.gather: the root's output list has {len(outputs)} slots for a world "
                                 f"of size {self._shim_size}")
            for key, values in gathered.items():
                _pg_copy_in(outputs[int(key)], values)
        return Work(_pg_flat_tensors(output_lists))

    # ---- scatters ----

    def scatter(self, outputs, input_lists, opts=None):
        root = self._shim_root("scatter", opts)
        if self._shim_size == 1:
            for out, chunks in zip(outputs, input_lists):
                out.copy_(chunks[0])
            return Work(outputs)
        for i, out in enumerate(outputs):
            payload = None
            sends = [None] * self._shim_size
            receives = [None] * self._shim_size
            receives[root] = _pg_desc(out)
            if self._shim_rank == root:
                chunks = input_lists[i] if i < len(input_lists) else []
                if len(chunks) != self._shim_size:
                    raise ValueError(f"{_PG_NAME}.scatter: the root's input list has {len(chunks)} chunks for a "
                                     f"world of size {self._shim_size}")
                payload = [_pg_pack(c) for c in chunks]
                sends = [_pg_desc(c) for c in chunks]
            result = self._shim_agreed("scatter", {"in": sends, "out": receives}, payload,
                                       _pg_pick_fold(root, "scatter"), "never reached this scatter", pairwise=True,
                                       root=root)
            _pg_copy_in(out, result[self._shim_rank])
        return Work(outputs)

    def reduce_scatter(self, outputs, input_lists, opts=None):
        _pg_check_op("reduce_scatter", opts)
        if self._shim_size == 1:
            for out, chunks in zip(outputs, input_lists):
                out.copy_(chunks[0])
            return Work(outputs)
        kind = _pg_reduction_kind("reduce_scatter", opts, self._shim_size)
        for out, chunks in zip(outputs, input_lists):
            if len(chunks) != self._shim_size:
                raise ValueError(f"{_PG_NAME}.reduce_scatter: the input list has {len(chunks)} chunks for a world "
                                 f"of size {self._shim_size}")
            chunk_fold = _pg_reduce_fold(out, kind)

            def fold(payloads, ranks, chunk_fold=chunk_fold):
                return [chunk_fold([p[j] for p in payloads], ranks) for j in range(self._shim_size)]

            descs = [_pg_desc(out)] + [_pg_desc(c) for c in chunks]
            result = self._shim_agreed("reduce_scatter", descs, [_pg_pack(c) for c in chunks], fold,
                                       "did not contribute to this reduce_scatter")
            _pg_copy_in(out, result[self._shim_rank])
            _pg_average(out, kind, self._shim_size)
        return Work(outputs)

    def _reduce_scatter_base(self, output, source, opts=None):
        _pg_check_op("_reduce_scatter_base", opts)
        if self._shim_size == 1:
            output.copy_(source)
            return Work([output])
        flat = source.reshape(-1)
        width = output.numel()
        if flat.numel() != self._shim_size * width:
            raise ValueError(f"{_PG_NAME}.reduce_scatter_tensor: the input holds {flat.numel()} elements, which is "
                             f"not {self._shim_size} chunks of the output's {width}")
        chunks = [flat[i * width:(i + 1) * width].reshape(output.shape) for i in range(self._shim_size)]
        # The list form's synchronous body: this may already run on the worker thread.
        self._sync_reduce_scatter([output], [chunks], opts)
        return Work([output])

    def reduce_scatter_single(self, output, source, opts=None):
        return self._reduce_scatter_base(output, source, opts)

    def _shim_coalesced_scatter(self, name, outputs, inputs, opts):
        if self._shim_size > 1:
            raise NotImplementedError(
                f"{_PG_NAME}.{name} at world_size {self._shim_size}: only the uncoalesced `reduce_scatter` and "
                "`reduce_scatter_tensor` are implemented above one rank (docs/distributed/COLLECT2.md)")
        _pg_check_op(name, opts)
        for out, src in zip(outputs, inputs):
            out.copy_(src)
        return Work(outputs)

    def reduce_scatter_single_coalesced(self, outputs, inputs, opts=None):
        return self._shim_coalesced_scatter("reduce_scatter_single_coalesced", outputs, inputs, opts)

    def reduce_scatter_tensor_coalesced(self, outputs, inputs, opts=None):
        return self._shim_coalesced_scatter("reduce_scatter_tensor_coalesced", outputs, inputs, opts)

    # ---- all-to-all ----

    def alltoall(self, outputs, inputs, opts=None):
        if self._shim_size == 1:
            for out, src in zip(outputs, inputs):
                out.copy_(src)
            return Work(outputs)
        if len(inputs) != self._shim_size or len(outputs) != self._shim_size:
            raise ValueError(f"{_PG_NAME}.alltoall: {len(inputs)} inputs and {len(outputs)} outputs in a world of "
                             f"size {self._shim_size}")
        descs = {"in": [_pg_desc(c) for c in inputs], "out": [_pg_desc(o) for o in outputs]}
        matrix = self._shim_agreed("alltoall", descs, [_pg_pack(c) for c in inputs], _pg_gather_fold,
                                   "never reached this alltoall", pairwise=True)
        for s in range(self._shim_size):
            _pg_copy_in(outputs[s], matrix[str(s)][self._shim_rank])
        return Work(outputs)

    def alltoall_base(self, output, source, output_split_sizes=None, input_split_sizes=None, opts=None):
        if self._shim_size == 1:
            output.copy_(source)
            return Work([output])
        import torch
        for tensor, splits in ((source, input_split_sizes), (output, output_split_sizes)):
            rows = tensor.shape[0] if tensor.dim() else 1
            if splits:
                if len(splits) != self._shim_size:
                    raise RuntimeError("Number of tensor splits not equal to group size")
                if sum(splits) != rows:
                    raise RuntimeError("Split sizes doesn't match total dim 0 size")
            elif rows % self._shim_size:
                raise RuntimeError("Tensor's dim 0 does not divide equally across group size")
        for arg, splits in (("output_split_sizes", output_split_sizes), ("input_split_sizes", input_split_sizes)):
            if splits and any(s != splits[0] for s in splits):
                raise NotImplementedError(
                    f"{_PG_NAME}.all_to_all_single with uneven {arg} at world_size {self._shim_size}: "
                    f"{arg}={list(splits)} is not one width repeated. An uneven all-to-all needs every rank to know "
                    "every other rank's split vector before it can place its own chunk, which is an exchange this "
                    "backend does not do. Equal splits are implemented (docs/distributed/COLLECT2.md)")
        flat = source.reshape(-1)
        count = flat.numel()
        if count % self._shim_size:
            raise ValueError(f"{_PG_NAME}.all_to_all_single: {count} input elements do not divide into "
                             f"{self._shim_size} equal chunks")
        if output.numel() != count:
            raise ValueError(f"{_PG_NAME}.all_to_all_single: the output holds {output.numel()} elements where "
                             f"{count} are being scattered into it")
        width = count // self._shim_size
        chunks = [flat[i * width:(i + 1) * width] for i in range(self._shim_size)]
        received = [torch.zeros(width, dtype=output.dtype, device=output.device) for _ in range(self._shim_size)]
        self._sync_alltoall(received, chunks, opts)
        output.copy_(torch.cat(received).reshape(output.shape))
        return Work([output])

    def all_to_all_single(self, output, source, output_split_sizes=None, input_split_sizes=None, opts=None):
        return self.alltoall_base(output, source, output_split_sizes, input_split_sizes, opts)

    # ---- barrier and point to point ----

    def barrier(self, opts=None):
        if self._shim_size > 1:
            self._shim_strict(0, _pg_constant_fold, "never reached this barrier")
        return Work()

    def send(self, tensors, dst_rank, tag=0):
        raise NotImplementedError(
            f"{_PG_NAME}.send: there is no route from rank {self._shim_rank} to rank {dst_rank}. The topology is a "
            "star through rank 0 (docs/distributed/FEDERATED4.md), so a message between two leaves would have to be "
            "relayed by the hub, and a relay that the hub can read is not the primitive secure aggregation needs. "
            "Refused rather than faked")

    def recv(self, tensors, src_rank, tag=0):
        raise NotImplementedError(f"{_PG_NAME}.recv: there is no route from rank {src_rank} to rank "
                                  f"{self._shim_rank}; the topology is a star through rank 0")

    def recv_anysource(self, tensors, tag=0):
        raise NotImplementedError(f"{_PG_NAME}.recv_anysource: the star gives no way to name the sender of the next "
                                  "frame that arrives")

    def _start_coalescing(self, *args, **kwargs):
        return None

    def _end_coalescing(self, *args, **kwargs):
        return Work()


def _pg_worker(q):
    while True:
        job = q.get()
        try:
            if job is None:
                return
            work, body = job
            try:
                body()
            except BaseException as exc:  # the thread outlives every job
                work._shim_exception = exc
            work._shim_finished.set()
        finally:
            q.task_done()


def _pg_async_wrapper(name, position):
    sync = getattr(ProcessGroupLocal, name)

    def collective(self, *args, **kwargs):
        opts = next((a for a in args if hasattr(a, "asyncOp")), None)
        if opts is None:
            opts = next((v for v in kwargs.values() if hasattr(v, "asyncOp")), None)
        wants_async = bool(getattr(opts, "asyncOp", False)) if opts is not None else False
        if (self._shim_size == 1 or not wants_async or
                (position is not None and len(args) < position + 1)):
            return sync(self, *args, **kwargs)
        dest = args[position] if position is not None else None
        staged = _pg_stage(dest)
        if position is not None:
            args = args[:position] + (staged,) + args[position + 1:]
        work = AsyncWork(dest, staged)
        self._shim_submit(work, lambda: sync(self, *args, **kwargs))
        return work

    collective.__name__ = name
    collective.__qualname__ = "ProcessGroupLocal." + name
    return collective


for _pg_name, _pg_position in _PG_ASYNC_COLLECTIVES.items():
    setattr(ProcessGroupLocal, "_sync_" + _pg_name, getattr(ProcessGroupLocal, _pg_name))
    setattr(ProcessGroupLocal, _pg_name, _pg_async_wrapper(_pg_name, _pg_position))
del _pg_name, _pg_position
