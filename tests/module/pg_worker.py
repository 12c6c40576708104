"""One rank of a local process group: runs a named scenario and prints its
results as JSON on the last line of stdout.

    python pg_worker.py SCENARIO RANK SIZE PORT
"""
import json
import os
import sys
import time

import torch
from torch._C._distributed_c10d import (AllgatherOptions, AllreduceOptions, BroadcastOptions, GatherOptions,
                                        ReduceOp, ReduceOptions, ReduceScatterOptions, ScatterOptions, TCPStore)

try:
    from torch._C._distributed_c10d import ProcessGroupLocal
except ImportError:  # upstream, which runs the same scenarios on gloo
    ProcessGroupLocal = None


def sync_opts(cls, **fields):
    o = cls()
    o.asyncOp = False
    for k, v in fields.items():
        setattr(o, k, v)
    return o


def err(fn):
    try:
        fn()
    except Exception as e:  # reported to the test, which checks type and text
        return [type(e).__name__, str(e)]
    return None


def collectives(g, rank, size):
    out = {}
    for op in ("SUM", "PRODUCT", "MIN", "MAX", "AVG"):
        for dtype in ("float32", "float64", "int64", "int32"):
            t = torch.tensor([[rank + 1, 2 * rank - 3], [rank * rank, 7]], dtype=getattr(torch, dtype))
            e = err(lambda: g.allreduce([t], sync_opts(AllreduceOptions, reduceOp=ReduceOp(getattr(ReduceOp, op)))))
            out[f"allreduce/{op}/{dtype}"] = [e or str(t.dtype), t.tolist()]
    scalar = torch.tensor(float(rank))
    g.allreduce([scalar], sync_opts(AllreduceOptions))
    out["allreduce/0d"] = [list(scalar.shape), scalar.tolist()]
    empty = torch.zeros(0, 3)
    g.allreduce([empty], sync_opts(AllreduceOptions))
    out["allreduce/empty"] = list(empty.shape)

    t = torch.tensor([10.0 * rank, 1.0])
    g.reduce([t], sync_opts(ReduceOptions, rootRank=size - 1))
    out["reduce"] = t.tolist()
    t = torch.tensor([rank, rank + 100], dtype=torch.int64)
    g.broadcast([t], sync_opts(BroadcastOptions, rootRank=size - 1))
    out["broadcast"] = t.tolist()

    slots = [torch.full((2,), -1.0) for _ in range(size)]
    g.allgather([slots], [torch.tensor([rank, rank + 0.5])], sync_opts(AllgatherOptions))
    out["allgather"] = [s.tolist() for s in slots]
    flat = torch.zeros(size * 3)
    g._allgather_base(flat, torch.tensor([rank, rank, rank], dtype=torch.float32), sync_opts(AllgatherOptions))
    out["allgather_base"] = flat.tolist()
    gathered = [torch.zeros(1) for _ in range(size)] if rank == 0 else []
    g.gather([gathered], [torch.tensor([rank * 3.0])], sync_opts(GatherOptions, rootRank=0))
    out["gather"] = [s.tolist() for s in gathered]

    root = 1 % size
    chunks = [torch.tensor([root * 100.0 + i]) for i in range(size)] if rank == root else []
    received = torch.zeros(1)
    g.scatter([received], [chunks], sync_opts(ScatterOptions, rootRank=root))
    out["scatter"] = received.tolist()

    inputs = [torch.tensor([10.0 * rank + 2 * j, 10.0 * rank + 2 * j + 1]) for j in range(size)]
    dest = torch.zeros(2)
    g.reduce_scatter([dest], [inputs], sync_opts(ReduceScatterOptions))
    out["reduce_scatter"] = dest.tolist()
    dest = torch.zeros(2)
    g._reduce_scatter_base(dest, torch.cat(inputs), sync_opts(ReduceScatterOptions))
    out["reduce_scatter_base"] = dest.tolist()

    outs = [torch.zeros(1) for _ in range(size)]
    g.alltoall(outs, [torch.tensor([10.0 * rank + j]) for j in range(size)], None)
    out["alltoall"] = [o.tolist() for o in outs]
    dest = torch.zeros(size * 2)
    g.alltoall_base(dest, torch.arange(size * 2, dtype=torch.float32) + 100 * rank, [2] * size, [2] * size, None)
    out["alltoall_base"] = dest.tolist()
    out["uneven"] = err(lambda: g.alltoall_base(torch.zeros(4), torch.zeros(4), [1, 3], None, None))
    out["bitwise"] = err(lambda: g.allreduce([torch.tensor([1])], sync_opts(AllreduceOptions, reduceOp=ReduceOp.BAND)))
    out["barrier"] = g.barrier(None).result()
    return out


def ordering(g, rank, size):
    # Float sums fold in ascending rank order on the hub, the same bits everywhere.
    t = torch.tensor([[1e8, 1.0, -1e8][rank]], dtype=torch.float32)
    g.allreduce([t], sync_opts(AllreduceOptions))
    i = torch.tensor([[1, 2, 2][rank]], dtype=torch.int64)
    avg_int = err(lambda: g.allreduce([i], sync_opts(AllreduceOptions, reduceOp=ReduceOp.AVG)))
    f = torch.tensor([[1.0, 2.0, 2.0][rank]], dtype=torch.float32)
    g.allreduce([f], sync_opts(AllreduceOptions, reduceOp=ReduceOp.AVG))
    n = torch.tensor([[float("nan"), 1.0, 0.0][rank]])
    g.allreduce([n], sync_opts(AllreduceOptions, reduceOp=ReduceOp.MAX))
    m = torch.tensor([[1.0, float("nan"), 0.0][rank]])
    g.allreduce([m], sync_opts(AllreduceOptions, reduceOp=ReduceOp.MAX))
    return {"sum": t.tolist(), "avg_int": [avg_int, i.tolist()], "avg_float": f.tolist(), "max_nan_first": repr(n.tolist()),
            "max_nan_later": m.tolist()}


def asynchronous(g, rank, size):
    t = torch.tensor([float(rank + 1)])
    work = g.allreduce([t], AllreduceOptions())  # asyncOp defaults to True
    before = t.tolist()
    ok = [work.wait(), work.wait()]
    after = t.tolist()
    kw = torch.tensor([float(rank)])
    direct = g.allreduce(tensors=[kw], opts=AllreduceOptions())  # output by keyword: synchronous
    g.shutdown()
    t2 = torch.tensor([1.0])
    w2 = g.allreduce([t2], AllreduceOptions())
    w2.wait()
    return {"before": before, "ok": ok, "after": after, "kw": [type(direct).__name__, kw.tolist()],
            "restart": t2.tolist(), "result": [x.tolist() for x in w2.result()]}


def lost_peer(g, rank, size):
    # The last rank leaves before the collective; the others must get a clear error.
    if rank == size - 1:
        os._exit(0)
    t = torch.tensor([1.0])
    e = err(lambda: g.allreduce([t], sync_opts(AllreduceOptions)))
    slots = [torch.full((1,), -5.0) for _ in range(size)]
    work, missing = g.allgather_partial([slots], [torch.tensor([float(rank)])], None)
    return {"allreduce": e, "partial": [list(missing), [s.tolist() for s in slots]]}


def fold_error(g, rank, size):
    # Contributions the hub cannot fold: every rank gets the error at once and
    # the group stays in step for the next collective.
    shapes = err(lambda: g.allreduce([torch.ones(2 + rank)], sync_opts(AllreduceOptions)))
    flags = err(lambda: g.allreduce([torch.tensor([True, rank == 0])], sync_opts(AllreduceOptions)))
    t = torch.tensor([float(rank + 1)])
    g.allreduce([t], sync_opts(AllreduceOptions))
    return {"shapes": shapes, "flags": flags, "after": t.tolist()}


def mismatch(g, rank, size):
    # Contributions that disagree in shape or dtype: every rank raises the same
    # error, no rank's tensors change, and the next collective works.
    last = size - 1
    out = {}

    def case(key, call, *watched):
        before = [t.tolist() for t in watched]
        out[key] = [err(call), before == [t.tolist() for t in watched]]

    hub = torch.ones(3) if rank == 0 else torch.ones(1)
    case("allreduce/hub-shape", lambda: g.allreduce([hub], sync_opts(AllreduceOptions)), hub)
    leaf = torch.ones(3) if rank == last else torch.ones(1)
    case("allreduce/leaf-shape", lambda: g.allreduce([leaf], sync_opts(AllreduceOptions)), leaf)
    mixed = torch.tensor([1, 4]) if rank == 0 else torch.tensor([1.5, 4.0])
    case("allreduce/dtype", lambda: g.allreduce([mixed], sync_opts(AllreduceOptions)), mixed)
    mixed_leaf = torch.tensor([1.0, 4.0], dtype=torch.float64 if rank == last else torch.float32)
    case("allreduce/leaf-dtype", lambda: g.allreduce([mixed_leaf], sync_opts(AllreduceOptions)), mixed_leaf)
    r = torch.ones(2) if rank != 1 else torch.ones(2, 1)
    case("reduce", lambda: g.reduce([r], sync_opts(ReduceOptions, rootRank=last)), r)
    b = torch.full((2,), float(rank)) if rank != last else torch.full((3,), float(rank))
    case("broadcast", lambda: g.broadcast([b], sync_opts(BroadcastOptions, rootRank=0)), b)
    b2 = torch.tensor([rank, rank], dtype=torch.int32 if rank == 0 else torch.int64)
    case("broadcast/dtype", lambda: g.broadcast([b2], sync_opts(BroadcastOptions, rootRank=last)), b2)
    slots = [torch.zeros(2) for _ in range(size)]
    src = torch.ones(2) if rank != last else torch.ones(3)
    case("allgather", lambda: g.allgather([slots], [src], sync_opts(AllgatherOptions)), *slots)
    slots2 = [torch.zeros(2, dtype=torch.float64 if rank == 1 else torch.float32) for _ in range(size)]
    case("allgather/slot-dtype", lambda: g.allgather([slots2], [torch.ones(2)], sync_opts(AllgatherOptions)), *slots2)
    flat = torch.zeros(2 * size)
    case("allgather_base", lambda: g._allgather_base(flat, torch.ones(2 if rank else 1), sync_opts(AllgatherOptions)),
         flat)
    gathered = [torch.zeros(1) for _ in range(size)] if rank == 0 else []
    case("gather", lambda: g.gather([gathered], [torch.ones(1 if rank != last else 2)],
                                    sync_opts(GatherOptions, rootRank=0)), *gathered)
    chunks = [torch.ones(1) if j != last else torch.ones(2) for j in range(size)] if rank == 0 else []
    received = torch.zeros(1)
    case("scatter", lambda: g.scatter([received], [chunks], sync_opts(ScatterOptions, rootRank=0)), received)
    dest = torch.zeros(2)
    inputs = [torch.ones(2, dtype=torch.float64 if rank == 1 else torch.float32) for _ in range(size)]
    case("reduce_scatter", lambda: g.reduce_scatter([dest], [inputs], sync_opts(ReduceScatterOptions)), dest)
    dest2 = torch.zeros(2, dtype=torch.float64 if rank == last else torch.float32)
    case("reduce_scatter_base", lambda: g._reduce_scatter_base(dest2, torch.ones(2 * size),
                                                               sync_opts(ReduceScatterOptions)), dest2)
    outs = [torch.zeros(1) for _ in range(size)]
    ins = [torch.ones(1 if rank != 1 or j != 0 else 2) for j in range(size)]
    case("alltoall", lambda: g.alltoall(outs, ins, None), *outs)
    pending = torch.ones(1) if rank == 0 else torch.ones(2)
    work = g.allreduce([pending], AllreduceOptions())  # asynchronous: the error comes at wait
    case("async", lambda: work.wait(), pending)
    t = torch.tensor([float(rank + 1)])
    g.allreduce([t], sync_opts(AllreduceOptions))
    out["after"] = t.tolist()
    slots = [torch.zeros(1) for _ in range(size)]
    g.allgather([slots], [torch.tensor([float(rank)])], sync_opts(AllgatherOptions))
    out["after_gather"] = [s.tolist() for s in slots]
    return out


def late(g, rank, size):
    # Rank 1 comes late to the first collective: inside the group's timeout
    # every rank gets both sums; beyond it every rank raises, the second call
    # included, and no call is paired with another.
    delay = float(os.environ["PG_TEST_DELAY"])
    if rank == 1:
        time.sleep(delay)
    t = torch.tensor([1.0 + rank])
    first = err(lambda: g.allreduce([t], sync_opts(AllreduceOptions)))
    u = torch.tensor([10.0 + rank])
    second = err(lambda: g.allreduce([u], sync_opts(AllreduceOptions)))
    return {"first": [first, t.tolist()], "second": [second, u.tolist()]}


def refusals(g, rank, size):
    out = {}
    x = torch.arange(float(size))
    ones = [1] * size
    out["a2a/total"] = err(lambda: g.alltoall_base(torch.zeros(8), x, ones, ones, None))
    out["a2a/count"] = err(lambda: g.alltoall_base(torch.zeros(size + 1), x, ones + [1], ones, None))
    out["a2a/input"] = err(lambda: g.alltoall_base(x.clone(), x, ones, [2] * size, None))
    out["a2a/divide"] = err(lambda: g.alltoall_base(torch.zeros(size + 1), torch.arange(size + 1.0), None, None,
                                                    None))
    b = torch.tensor([float(rank)])
    out["broadcast/src"] = [err(lambda: g.broadcast([b], sync_opts(BroadcastOptions, rootRank=rank))), b.tolist()]
    i = torch.tensor([1, 2 + rank])
    out["avg/int"] = [err(lambda: g.allreduce([i], sync_opts(AllreduceOptions, reduceOp=ReduceOp.AVG))), i.tolist()]
    f = torch.tensor([1.0, 2.0 + rank], dtype=torch.float16)
    g.allreduce([f], sync_opts(AllreduceOptions, reduceOp=ReduceOp.AVG))
    out["avg/half"] = f.tolist()
    t = torch.tensor([float(rank + 1)])
    g.allreduce([t], sync_opts(AllreduceOptions))
    out["after"] = t.tolist()
    return out


def reinit(g, rank, size):
    import datetime
    import torch.distributed as dist
    port = int(os.environ["PG_TEST_INIT_PORT"])
    dist.Backend.register_backend(
        "local", lambda store, r, s, timeout: ProcessGroupLocal(r, s, store, timeout), devices=["cpu"])
    out = []
    for attempt in range(2):  # the second round re-initialises on the same port
        dist.init_process_group("local", init_method=f"tcp://127.0.0.1:{port}", rank=rank, world_size=size,
                                timeout=datetime.timedelta(seconds=60))
        t = torch.tensor([float(rank + attempt)])
        dist.all_reduce(t)
        out.append(t.tolist())
        dist.destroy_process_group()
    return out


def init_process_group(g, rank, size):
    import torch.distributed as dist
    port = int(os.environ["PG_TEST_INIT_PORT"])
    backend = os.environ.get("PG_TEST_BACKEND", "local")
    if backend == "local":
        dist.Backend.register_backend("local", lambda store, r, s, timeout: ProcessGroupLocal(r, s, store),
                                      devices=["cpu"])
    dist.init_process_group(backend, init_method=f"tcp://127.0.0.1:{port}", rank=rank, world_size=size)
    t = torch.tensor([float(rank + 1), 2.0])
    dist.all_reduce(t)
    m = torch.tensor([rank * 3 - 2, 5 - rank], dtype=torch.int64)
    dist.all_reduce(m, op=dist.ReduceOp.MAX)
    p = torch.tensor([rank + 1.0])
    dist.all_reduce(p, op=dist.ReduceOp.PRODUCT)
    rs = torch.zeros(2)
    dist.reduce_scatter_tensor(rs, torch.arange(2.0 * size) + 10 * rank)
    out = [torch.zeros(2) for _ in range(size)]
    dist.all_gather(out, torch.tensor([float(rank), 1.0]))
    b = torch.tensor([float(rank)])
    dist.broadcast(b, src=size - 1)
    dist.barrier()
    result = {"all_reduce": t.tolist(), "max": m.tolist(), "product": p.tolist(), "reduce_scatter": rs.tolist(),
              "all_gather": [o.tolist() for o in out], "broadcast": b.tolist(),
              "world": [dist.get_rank(), dist.get_world_size()]}
    dist.destroy_process_group()
    return result


def _init_from_env(rank, size):
    """init_process_group on the backend PG_TEST_BACKEND ("local" unless
    given) with the timeout PG_TEST_TIMEOUT. The local backend is registered
    without passing that timeout on: the group takes it from its store."""
    import datetime
    import torch.distributed as dist
    backend = os.environ.get("PG_TEST_BACKEND", "local")
    if backend == "local":
        dist.Backend.register_backend("local", lambda store, r, s, timeout: ProcessGroupLocal(r, s, store),
                                      devices=["cpu"])
    dist.init_process_group(backend, init_method=f"tcp://127.0.0.1:{os.environ['PG_TEST_INIT_PORT']}", rank=rank,
                            world_size=size, timeout=datetime.timedelta(seconds=float(os.environ["PG_TEST_TIMEOUT"])))
    return dist


def late_beyond_timeout(g, rank, size):
    # Rank 1 reaches the all-reduce PG_TEST_DELAY seconds late, or never
    # (PG_TEST_ABSENT): rank 0 must give up after the group's timeout.
    dist = _init_from_env(rank, size)
    if rank == 1:
        time.sleep(float(os.environ["PG_TEST_DELAY"]))
        if os.environ.get("PG_TEST_ABSENT"):
            os._exit(0)
    t = torch.ones(3)
    start = time.monotonic()
    error = err(lambda: dist.all_reduce(t))
    result = {"error": error, "seconds": time.monotonic() - start}
    sys.stdout.write("\n" + json.dumps(result) + "\n")
    sys.stdout.flush()
    os._exit(0)  # no teardown: the group is out of service


def object_collectives(g, rank, size):
    # Each is refused on every rank before anything is sent; the tensor
    # collective after them works.
    dist = _init_from_env(rank, size)
    src = size - 1
    objects = [None] * size
    calls = {
        "all_gather_object": lambda: dist.all_gather_object(objects, {"rank": rank}),
        "broadcast_object_list": lambda: dist.broadcast_object_list([rank, "x"] if rank == src else [None, None],
                                                                    src=src),
        "gather_object": lambda: dist.gather_object(rank, objects if rank == 0 else None, dst=0),
        "scatter_object_list": lambda: dist.scatter_object_list([None], list(range(size)) if rank == src else None,
                                                                src=src),
    }
    out = {name: err(call) for name, call in calls.items()}
    t = torch.tensor([float(rank)])
    dist.all_reduce(t)
    out["after"] = t.tolist()
    dist.destroy_process_group()
    return out


SCENARIOS = {f.__name__: f for f in (collectives, ordering, asynchronous, lost_peer, fold_error, mismatch,
                                     init_process_group, late, refusals, reinit, late_beyond_timeout,
                                     object_collectives)}


def wait_for_every_rank(rank, size):
    # Ranks start as separate processes, and on a loaded machine one may take
    # seconds longer than another to import torch. Each marks itself ready
    # and waits for the others, so that scenarios with short timeouts time
    # the group, not the imports.
    folder = os.environ.get("PG_TEST_READY_DIR")
    if not folder:
        return
    open(os.path.join(folder, f"ready-{rank}"), "w").close()
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if all(os.path.exists(os.path.join(folder, f"ready-{r}")) for r in range(size)):
            return
        time.sleep(0.01)


def main():
    scenario, rank, size, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    wait_for_every_rank(rank, size)
    g = None
    if scenario not in ("init_process_group", "reinit", "late_beyond_timeout", "object_collectives"):
        import datetime
        timeout = datetime.timedelta(seconds=60)
        store = TCPStore("127.0.0.1", port, size, rank == 0, timeout=timeout)
        g = ProcessGroupLocal(rank, size, store, timeout)
        if "PG_TEST_TIMEOUT" in os.environ:
            # Every wait of a collective from here on is bounded by this.
            g.set_timeout(datetime.timedelta(seconds=float(os.environ["PG_TEST_TIMEOUT"])))
            g.barrier(None)
    result = SCENARIOS[scenario](g, rank, size)
    sys.stdout.write("\n" + json.dumps(result) + "\n")
    sys.stdout.flush()
    if g is not None:
        # Keep the sockets open until every rank has read its last envelope.
        time.sleep(0.2)


if __name__ == "__main__":
    main()
