# ---------------------------------------------------------------------------
# torch._C._distributed_c10d, built whole: reduce ops, option records, the
# stores, work handles, Backend and ProcessGroup, the group registry, and
# the absence of the wire backends that torch.distributed probes for.
# ---------------------------------------------------------------------------
import datetime
import enum
import sys
import types

_C10D_ABSENT_BACKENDS = ("ProcessGroupGloo", "ProcessGroupNCCL", "ProcessGroupUCC", "ProcessGroupXCCL",
                         "ProcessGroupMPI", "_ProcessGroupWrapper")


def _c10d_refusal(name, reason):
    return NotImplementedError(f"{_C10D}.{name}: {reason}")


def _c10d_minutes(n):
    return datetime.timedelta(minutes=n)


class _MissingC10d:
    __slots__ = ("_shim_name",)

    def __init__(self, name):
        self._shim_name = name

    def __call__(self, *args, **kwargs):
        raise _c10d_refusal(self._shim_name, "not implemented; world_size 1 has no peer, so this has no meaning here")

    def __bool__(self):
        raise NotImplementedError(
            f"{_C10D}.{self._shim_name} was asked for a truth value, and a placeholder has no honest answer")

    def __repr__(self):
        return f"<unimplemented {_C10D}.{self._shim_name}>"


class _RedOpType(enum.Enum):
    SUM = 0
    AVG = 1
    PRODUCT = 2
    MIN = 3
    MAX = 4
    BAND = 5
    BOR = 6
    BXOR = 7
    PREMUL_SUM = 8
    UNUSED = 9

    def __call__(self, factor):
        if self is not _RedOpType.PREMUL_SUM:
            raise TypeError(f"{_C10D}: only ReduceOp.PREMUL_SUM takes a factor, not {self.name}")
        op = ReduceOp(self)
        op._shim_factor = factor
        return op


_RedOpType.__name__ = "RedOpType"


class ReduceOp:
    RedOpType = _RedOpType

    def __init__(self, op=_RedOpType.SUM):
        if isinstance(op, ReduceOp):
            op = op.op
        if not isinstance(op, _RedOpType):
            raise TypeError("{}: ReduceOp() expects a ReduceOp.RedOpType, got {}".format(
                _C10D, type(op).__name__))
        self.op = op
        self._shim_factor = None

    @property
    def factor(self):
        return self._shim_factor

    def __eq__(self, other):
        if isinstance(other, ReduceOp):
            return self.op == other.op
        if isinstance(other, _RedOpType):
            return self.op == other
        return NotImplemented

    def __hash__(self):
        return hash(self.op)

    def __repr__(self):
        return f"<torch.distributed.distributed_c10d.ReduceOp.{self.op.name}: {self.op.value}>"


for _member in _RedOpType:
    setattr(ReduceOp, _member.name, _member)
del _member

# An enumeration member compared with a ReduceOp defers to the ReduceOp, in either order.
_RedOpType.__eq__ = lambda self, other: (other.op == self if isinstance(other, ReduceOp)
                                         else (self is other if isinstance(other, _RedOpType) else NotImplemented))
_RedOpType.__hash__ = lambda self: hash((_RedOpType, self._value_))


def _c10d_options_type(name, fields, base=None):
    """An option record: keyword-only construction over declared fields with defaults.

    `fields` is a list of (name, default-factory) pairs."""

    def __init__(self, **kwargs):
        for field, make in fields:
            setattr(self, field, make())
        for key, value in kwargs.items():
            setattr(self, key, value)

    def __repr__(self):
        inner = ", ".join(f"{f}={getattr(self, f)!r}" for f, _ in fields if hasattr(self, f))
        return f"{type(self).__name__}({inner})"

    return type(name, (base,) if base else (), {"__init__": __init__, "__repr__": __repr__,
                                                   "_shim_fields": tuple(f for f, _ in fields)})


def _c10d_sum_op():
    return ReduceOp(_RedOpType.SUM)


def _c10d_timeout():
    return _c10d_minutes(30)


def _c10d_const(v):
    return lambda: v


# Field defaults shared by the records (factories, so every record gets fresh values).
_C10D_REDUCE = ("reduceOp", _c10d_sum_op)
_C10D_TIMEOUT = ("timeout", _c10d_timeout)
_C10D_ASYNC = ("asyncOp", _c10d_const(True))
_C10D_ROOT_RANK = ("rootRank", _c10d_const(0))
_C10D_ROOT_TENSOR = ("rootTensor", _c10d_const(0))

AllreduceOptions = _c10d_options_type("AllreduceOptions", [
    _C10D_REDUCE, _C10D_TIMEOUT, _C10D_ASYNC, ("sparseIndices", _c10d_const(None))])
BroadcastOptions = _c10d_options_type("BroadcastOptions", [
    _C10D_ROOT_RANK, _C10D_ROOT_TENSOR, _C10D_TIMEOUT, _C10D_ASYNC])
AllreduceCoalescedOptions = _c10d_options_type("AllreduceCoalescedOptions", [
    _C10D_REDUCE, _C10D_TIMEOUT, _C10D_ASYNC], AllreduceOptions)
ReduceOptions = _c10d_options_type("ReduceOptions", [
    _C10D_REDUCE, _C10D_ROOT_RANK, _C10D_ROOT_TENSOR, _C10D_TIMEOUT, _C10D_ASYNC])
AllgatherOptions = _c10d_options_type("AllgatherOptions", [_C10D_TIMEOUT, _C10D_ASYNC])
GatherOptions = _c10d_options_type("GatherOptions", [_C10D_ROOT_RANK, _C10D_TIMEOUT, _C10D_ASYNC])
ScatterOptions = _c10d_options_type("ScatterOptions", [_C10D_ROOT_RANK, _C10D_TIMEOUT, _C10D_ASYNC])
ReduceScatterOptions = _c10d_options_type("ReduceScatterOptions", [_C10D_REDUCE, _C10D_TIMEOUT, _C10D_ASYNC])
BarrierOptions = _c10d_options_type("BarrierOptions", [
    ("device_ids", list), ("device", _c10d_const(None)), _C10D_TIMEOUT, _C10D_ASYNC])
AllToAllOptions = _c10d_options_type("AllToAllOptions", [_C10D_TIMEOUT, _C10D_ASYNC])

_C10D_OPTION_TYPES = (AllreduceOptions, BroadcastOptions, AllreduceCoalescedOptions, ReduceOptions,
                      AllgatherOptions, GatherOptions, ScatterOptions, ReduceScatterOptions, BarrierOptions,
                      AllToAllOptions)


class DebugLevel(enum.Enum):
    OFF = 0
    INFO = 1
    DETAIL = 2


class ErrorType(enum.Enum):
    SUCCESS = 0
    TIMEOUT = 1
    COMM_ERROR = 2
    REMOTE_ERROR = 3


class BuiltinCommHookType(enum.Enum):
    ALLREDUCE = 0
    FP16_COMPRESS = 1


class _BackendType(enum.Enum):
    UNDEFINED = 0
    GLOO = 1
    NCCL = 2
    UCC = 3
    MPI = 4
    XCCL = 5
    CUSTOM = 6


_BackendType.__name__ = "BackendType"


class Work:
    """A completed collective."""

    def __init__(self, result=None):
        self._shim_result = list(result) if result is not None else []

    def is_completed(self):
        return True

    def is_success(self):
        return True

    def exception(self):
        return None

    def wait(self, timeout=None):
        return True

    def block_current_stream(self):
        return None

    def synchronize(self):
        return None

    def source_rank(self):
        return 0

    def _source_rank(self):
        return 0

    def result(self):
        return self._shim_result

    def get_future(self):
        raise _c10d_refusal("Work.get_future", "there is no torch.futures.Future in this shim; the work is already "
                                               "complete, so wait() is the whole of it")

    def boxed(self):
        raise _c10d_refusal("Work.boxed", "no TorchScript ScriptObject in this shim")

    @staticmethod
    def unbox(obj):
        raise _c10d_refusal("Work.unbox", "no TorchScript ScriptObject in this shim")


class FakeWork(Work):
    pass


class _BackendOptions:
    def __init__(self, backend="undefined", timeout=None):
        self._shim_backend = backend
        self._timeout = _c10d_minutes(30) if timeout is None else timeout
        self.global_ranks_in_group = []
        self.group_name = ""
        self.use_pg_for_symm_mem_rendezvous = False

    @property
    def backend(self):
        return self._shim_backend


_BackendOptions.__name__ = "Options"


class Backend:
    Options = _BackendOptions

    def __init__(self, rank=0, size=1):
        self._shim_rank = rank
        self._shim_size = size
        self._shim_options = _BackendOptions()
        self._shim_timeout = _c10d_minutes(30)

    def rank(self):
        return self._shim_rank

    def size(self):
        return self._shim_size

    def name(self):
        return type(self).__name__

    @property
    def supports_splitting(self):
        return False

    @property
    def supports_coalescing(self):
        return False

    @property
    def supports_time_estimate(self):
        return False

    @property
    def options(self):
        return self._shim_options

    @property
    def mem_allocator(self):
        return None

    def set_timeout(self, timeout):
        self._shim_timeout = timeout

    def _set_default_timeout(self, timeout):
        self._shim_timeout = timeout

    def _set_sequence_number_for_group(self, *args, **kwargs):
        return None

    def abort(self, *args, **kwargs):
        return None

    def shutdown(self, *args, **kwargs):
        return None

    def eager_connect_single_device(self, *args, **kwargs):
        return None

    def get_error(self):
        return ErrorType.SUCCESS

    def supports_tensor_alloc(self, device=None):
        return False

    def allocate_tensor(self, *args, **kwargs):
        raise _c10d_refusal("Backend.allocate_tensor", "no backend owns memory here; tensors come from the aten "
                                                       "dispatcher")


class FakeProcessGroup(Backend):
    @staticmethod
    def _create_internal(rank, size, options=None):
        return FakeProcessGroup(rank, size)


# ProcessGroup gets a metatype of its own so that _c10d_init can swap it later.
_ProcessGroupMeta = type("_ProcessGroupMeta", (type,), {})


def _c10d_device_key(device):
    return getattr(device, "type", device)


class ProcessGroup(metaclass=_ProcessGroupMeta):
    BackendType = _BackendType

    def __init__(self, store=None, rank=0, size=1, options=None):
        self._shim_store = store
        self._shim_rank = rank
        self._shim_size = size
        self._shim_backends = {}
        self._shim_default_backend_type = _BackendType.UNDEFINED
        self._shim_group_name = ""
        self._shim_group_desc = ""
        self.bound_device_id = None

    def rank(self):
        return self._shim_rank

    def size(self):
        return self._shim_size

    def name(self):
        return self._shim_group_name

    @property
    def group_name(self):
        return self._shim_group_name

    @property
    def group_desc(self):
        return self._shim_group_desc

    def _set_group_name(self, name):
        self._shim_group_name = name

    def _set_group_desc(self, desc):
        self._shim_group_desc = desc

    def _get_backend_name(self):
        return self._shim_default_backend_type.name.lower()

    def get_group_store(self):
        return self._shim_store

    def _set_default_backend(self, backend_type):
        self._shim_default_backend_type = backend_type

    def _register_backend(self, device, backend_type, backend):
        self._shim_backends[_c10d_device_key(device)] = (backend_type, backend)
        self._shim_default_backend_type = backend_type

    def _get_backend(self, device):
        entry = self._shim_backends.get(_c10d_device_key(device))
        if entry is None:
            raise RuntimeError(f"{_C10D}.ProcessGroup: no backend registered for device {device}")
        return entry[1]

    def _has_hooks(self):
        return False

    @property
    def _device_types(self):
        import torch
        return [torch.device(key) for key in self._shim_backends]

    def _set_sequence_number_for_group(self, *args, **kwargs):
        return None

    def _set_default_timeout(self, *args, **kwargs):
        return None

    def set_timeout(self, *args, **kwargs):
        return None

    def abort(self, *args, **kwargs):
        return None

    def shutdown(self, *args, **kwargs):
        return None

    def _start_coalescing(self, *args, **kwargs):
        return None

    def _end_coalescing(self, *args, **kwargs):
        return Work()

    def __repr__(self):
        return f"<torch.distributed.ProcessGroup rank={self._shim_rank} size={self._shim_size} " \
               f"name={self._shim_group_name!r}>"


_PROCESS_GROUP_FORWARDED = (
    "allreduce", "allreduce_coalesced", "reduce", "broadcast", "allgather", "_allgather_base",
    "allgather_coalesced", "allgather_into_tensor_coalesced", "all_gather_single", "all_gather_single_coalesced",
    "gather", "scatter", "reduce_scatter", "_reduce_scatter_base", "reduce_scatter_single",
    "reduce_scatter_single_coalesced", "reduce_scatter_tensor_coalesced", "alltoall", "alltoall_base",
    "all_to_all_single", "barrier", "send", "recv", "recv_anysource", "allreduce_partial", "allgather_partial",
)


def _process_group_forwarder(method):
    def forward(self, *args, **kwargs):
        if not self._shim_backends:
            raise RuntimeError(
                f"{_C10D}.ProcessGroup.{method}: this group has no backend registered. init_process_group has to "
                "choose one, and this build only has 'local' -- which korvane registers")
        backend = next(iter(self._shim_backends.values()))[1]
        return getattr(backend, method)(*args, **kwargs)

    forward.__name__ = method
    forward.__qualname__ = "ProcessGroup." + method
    return forward


for _method in _PROCESS_GROUP_FORWARDED:
    setattr(ProcessGroup, _method, _process_group_forwarder(_method))
del _method


def _c10d_module_catchall(module):
    name = module.__name__

    def __getattr__(attr):
        if attr.startswith("__") and attr.endswith("__"):
            raise AttributeError(attr)
        if attr in _C10D_ABSENT_BACKENDS:
            raise AttributeError(
                f"{_C10D} has no {attr}: this build has no transport, so no wire backend is compiled in. The "
                "absence is the answer distributed_c10d.py's try/except is written to read")
        if attr.lstrip("_")[:1].isupper():
            obj = _ShimMeta(attr, (), {"__module__": name, "__init__": _permissive_init})
        else:
            obj = _MissingC10d(attr)
        setattr(module, attr, obj)
        return obj

    module.__getattr__ = __getattr__


def _install_distributed_c10d(module, record):
    """Replaces the generic _distributed_c10d submodule and installs _c10d_init on `module`."""
    record = record or {}
    full = module.__name__ + "._distributed_c10d"
    m = types.ModuleType(full)
    m.__path__ = []

    state = {"rank": -1, "group": None, "inflight": False}
    registry = {}
    debug = [DebugLevel.OFF]

    contents = {
        "ReduceOp": ReduceOp,
        "Store": Store, "HashStore": HashStore, "FileStore": FileStore, "TCPStore": TCPStore,
        "PrefixStore": PrefixStore,
        "Work": Work, "FakeWork": FakeWork,
        "DebugLevel": DebugLevel, "ErrorType": ErrorType, "BuiltinCommHookType": BuiltinCommHookType,
        "Backend": Backend, "FakeProcessGroup": FakeProcessGroup, "ProcessGroup": ProcessGroup,
        "_DEFAULT_FIRST_BUCKET_BYTES": 1024 * 1024,
        "_DEFAULT_NO_TIMEOUT": datetime.timedelta(milliseconds=-1),
        "_DEFAULT_PG_TIMEOUT": _c10d_minutes(30),
        "_DEFAULT_PG_NCCL_TIMEOUT": _c10d_minutes(10),
    }
    local_group = globals().get("ProcessGroupLocal")
    if local_group is not None:
        contents["ProcessGroupLocal"] = local_group
    for t in _C10D_OPTION_TYPES:
        contents[t.__name__] = t

    def get_debug_level():
        return debug[0]

    def set_debug_level(level):
        debug[0] = level

    def set_debug_level_from_env():
        return None

    for f in (get_debug_level, set_debug_level, set_debug_level_from_env):
        contents[f.__name__] = f
    for key, value in contents.items():
        setattr(m, key, value)
    for value in list(contents.values()) + [_RedOpType, _BackendType, _BackendOptions]:
        if isinstance(value, type):
            value.__module__ = full
    _RedOpType.__qualname__ = "ReduceOp.RedOpType"
    _BackendOptions.__qualname__ = "Backend.Options"
    _BackendType.__qualname__ = "ProcessGroup.BackendType"

    def _register_process_group(name, group):
        registry[name] = group

    def _resolve_process_group(name):
        try:
            return registry[name]
        except KeyError:
            raise ValueError(f"{_C10D}._resolve_process_group: no group named {name!r} has been registered") from None

    def _unregister_process_group(name):
        registry.pop(name, None)

    def _unregister_all_process_groups():
        registry.clear()

    def _set_global_rank(rank):
        state["rank"] = rank

    def _get_global_rank():
        return state["rank"]

    def _set_process_group(group):
        state["group"] = group

    def _current_process_group():
        if state["group"] is None:
            raise RuntimeError(f"{_C10D}._current_process_group: none is current; call init_process_group first")
        return state["group"]

    def _set_allow_inflight_collective_as_graph_input(value):
        state["inflight"] = bool(value)

    def _allow_inflight_collective_as_graph_input():
        return state["inflight"]

    def _get_work_registry_size():
        return 0

    for f in (_register_process_group, _resolve_process_group, _unregister_process_group,
              _unregister_all_process_groups, _set_global_rank, _get_global_rank, _set_process_group,
              _current_process_group, _set_allow_inflight_collective_as_graph_input,
              _allow_inflight_collective_as_graph_input, _get_work_registry_size):
        setattr(m, f.__name__, f)
    m._shim_global_state = state
    m._shim_registered_process_groups = registry
    m._shim_absent_backends = sorted(_C10D_ABSENT_BACKENDS)

    declared = {n: r for n, r in (record.get("types") or {}).items()
                if n not in _C10D_ABSENT_BACKENDS and not hasattr(m, n)}
    built = {}
    for name, rec in _order_types(declared):
        t = _build_type(name, rec, full, built)
        built[name] = t
        setattr(m, name, t)
    for name in list(record.get("functions") or ()) + list(record.get("values") or ()):
        if name not in _C10D_ABSENT_BACKENDS and not hasattr(m, name):
            setattr(m, name, _MissingC10d(name))

    _c10d_module_catchall(m)
    for error in (_DistError, _DistStoreError, _DistNetworkError, _DistBackendError, _DistQueueEmptyError):
        public = error.__name__.lstrip("_")
        error.__name__ = error.__qualname__ = public
        error.__module__ = "torch.distributed"
        setattr(module, "_" + public, error)
    sys.modules[full] = m
    setattr(module, "_distributed_c10d", m)
    _install_object_collective_refusals()
    parent_name = module.__name__

    def _c10d_init():
        if sys.modules.get("torch._C") is module and parent_name == "torch._C":
            from torch._opaque_base import OpaqueBaseMeta

            if type(ProcessGroup) is not OpaqueBaseMeta:
                ProcessGroup.__class__ = OpaqueBaseMeta
        return True

    _c10d_init.__qualname__ = "torch._C._c10d_init"
    module._c10d_init = _c10d_init
