# ---------------------------------------------------------------------------
# What torch's own tensor formatter asks of torch._C: the `layout` property,
# the functorch dynamic-layer-stack predicates, `_is_functional_tensor`, and
# a narrow vmap -- a broadcast batching level for closures over scalar
# indices (the attention-mask builders nest four of them). A batched value is
# a plain rank-8 tensor whose dimension L-1 carries level L's batch and whose
# other dimensions are 1, so pointwise code lines the levels up by
# broadcasting. A batched run traced as element-wise throughout hands its
# answer back as it stands, the closure run once; any other answer is checked
# against the closure run on plain scalars before it is handed back.
# ---------------------------------------------------------------------------
import operator
import random as _random
import sys

_LAYOUT_NAMES = ("strided", "sparse_coo", "sparse_csr", "sparse_csc", "sparse_bsr", "sparse_bsc", "_mkldnn", "jagged")
_VMAP_MAX_RANK = 8
_VMAP_SUFFIX = (
    ". This build's `vmap` is a broadcast batching level for scalar index closures only (docs/kernels/VMAP.md); "
    "a general vmap needs a batching rule per operator, which does not exist here. Refusing rather than "
    "returning a plausible wrong answer.")


_VMAP_REFUSED = "not implemented in torch._C shim: "


# The start of a check's refusal of a write into a captured tensor: the plain
# run could not be made, which tells nothing of the batched one.
_VMAP_WRITE_REFUSED = _VMAP_REFUSED + "vmap's closure writes into a tensor it was not handed"


def _vmap_refusal(text):
    return NotImplementedError(_VMAP_REFUSED + text + _VMAP_SUFFIX)


class _VmapBroadcastInterpreter:
    def __init__(self, level, batch_size, randomness, func, frame):
        self._level = level
        self.batch_size = batch_size
        self.randomness = randomness
        self.func = func
        self.frame = frame
        self.wrapped = {}
        self.keep = []
        self.removed = 0
        # The outermost level's trace of the batched run (_vmap_trace).
        self.trace = None

    def key(self):
        return "Vmap"

    def level(self):
        return self._level

    def __repr__(self):
        return "<vmap interpreter level=%d batch_size=%d>" % (self._level, self.batch_size)


class _VmapState:
    def __init__(self):
        self.layer_stack = []
        self.vmap_stack = []
        self.unwrapped = []
        self.debt = 0
        # Whether the innermost level of the live nest checked it whole.
        self.nest_checked = False


def _driving_frame():
    frame = sys._getframe(1)
    for _ in range(8):
        if frame is None:
            return None
        code = frame.f_code
        if code.co_name == "_flat_vmap" and code.co_filename.replace("\\", "/").endswith("_functorch/vmap.py"):
            return frame
        frame = frame.f_back
    return None


def _vmap_functions(module, tensorbase, state):
    def only_broadcast_levels():
        return all(isinstance(entry, _VmapBroadcastInterpreter) for entry in state.layer_stack)

    def get_dynamic_layer_stack_depth():
        return len(state.layer_stack)

    def pop_dynamic_layer_stack_and_undo_to_depth(depth):
        # Called after a compiled call to drop the layers it left; the eager calls here leave none.
        if not isinstance(depth, int) or depth < 0:
            raise TypeError("pop_dynamic_layer_stack_and_undo_to_depth(): incompatible function arguments. The "
                            "following argument types are supported:\n    1. (arg0: typing.SupportsInt | "
                            "typing.SupportsIndex) -> None\n\nInvoked with: {!r}".format(depth))
        if depth < len(state.layer_stack):
            raise NotImplementedError(
                "not implemented in torch._C shim: torch._C._functorch.pop_dynamic_layer_stack_and_undo_to_depth "
                "below a live transform level -- the vmap levels here are undone only by the transform that made "
                "them")
        return None

    def peek_interpreter_stack():
        return state.layer_stack[-1] if state.layer_stack else None

    def maybe_get_level(tensor):
        if not state.layer_stack or only_broadcast_levels():
            return -1
        raise NotImplementedError(
            "not implemented in torch._C shim: torch._C._functorch.maybe_get_level with a non-empty dynamic layer "
            "stack -- something pushed an interpreter and this shim has no wrapper tensors to report a level for")

    def maybe_current_level():
        return len(state.layer_stack) if state.layer_stack else None

    def is_functorch_wrapped_tensor(tensor):
        return maybe_get_level(tensor) != -1

    def is_batchedtensor(tensor):
        # Inside a live level the batched values are exactly the rank-8
        # tensors; any other tensor there may be a batched value an op
        # collapsed (a.sum()) or one made afresh, and the two look alike.
        if not state.vmap_stack or not isinstance(tensor, tensorbase):
            return False
        if tensor.dim() == _VMAP_MAX_RANK:
            return True
        raise _vmap_refusal("torch._C._functorch.is_batchedtensor of a %d-D tensor inside a vmap level -- this "
                            "representation cannot tell a batched value whose dimensions an op removed from an "
                            "unbatched one" % tensor.dim())

    def unwrap_if_dead(tensor):
        if state.layer_stack and not only_broadcast_levels():
            raise NotImplementedError(
                "not implemented in torch._C shim: torch._C._functorch.unwrap_if_dead with a non-empty dynamic "
                "layer stack -- something pushed an interpreter and this shim has no wrapper tensors to unwrap")
        return tensor

    def _vmap_increment_nesting(batch_size, randomness):
        frame = _driving_frame()
        try:
            if randomness != "error":
                raise _vmap_refusal(
                    "torch._C._functorch._vmap_increment_nesting with randomness=%r -- only 'error' is handled, "
                    "because a randomness mode is a statement about how random ops behave under the transform and "
                    "there are no batching rules here to make that statement true" % (randomness,))
            if frame is None:
                raise _vmap_refusal(
                    "torch._C._functorch._vmap_increment_nesting called from outside "
                    "torch/_functorch/vmap.py:_flat_vmap -- the batched representation here is checked against the "
                    "closure it batches, and that closure is only reachable from that frame")
            try:
                size = operator.index(batch_size)
            except Exception:
                raise _vmap_refusal("torch._C._functorch._vmap_increment_nesting with a non-integer batch_size %r"
                                    % (batch_size,)) from None
            if size < 1:
                raise _vmap_refusal("torch._C._functorch._vmap_increment_nesting with batch_size=%d" % size)
            depth = len(state.vmap_stack)
            if depth >= _VMAP_MAX_RANK:
                raise _vmap_refusal("vmap nested %d deep -- this representation gives each level one of %d tensor "
                                    "dimensions" % (depth + 1, _VMAP_MAX_RANK))
            if not state.vmap_stack:
                state.unwrapped.clear()
            if state.unwrapped:
                raise _vmap_refusal("vmap pushed a level after an output was unwrapped at the level below it -- "
                                    "this representation cannot hold a batched value and a partially unwrapped one "
                                    "at once")
            if "func" not in frame.f_locals:
                raise _vmap_refusal("torch/_functorch/vmap.py:_flat_vmap does not bind `func` in this torch build, "
                                    "so the self-check cannot be run")
        except NotImplementedError:
            if frame is not None:
                state.debt += 1
            raise
        interp = _VmapBroadcastInterpreter(depth + 1, size, randomness, frame.f_locals["func"], frame)
        state.vmap_stack.append(interp)
        state.layer_stack.append(interp)
        return interp.level()

    def _vmap_decrement_nesting():
        if state.debt:
            state.debt -= 1
            return -1
        if not state.vmap_stack:
            raise RuntimeError(
                "torch._C._functorch._vmap_decrement_nesting with no vmap level on the dynamic layer stack")
        # A trace the closure's failure left open ends before anything re-runs it.
        _end_trace(state.vmap_stack[-1])
        failure = sys.exception()
        if failure is not None and not isinstance(failure, NotImplementedError):
            try:
                _vmap_failure_check(module, tensorbase, state, state.vmap_stack[-1], failure)
            except BaseException:
                pop_level()
                raise
        return pop_level()

    def pop_level():
        _end_trace(state.vmap_stack[-1])
        interp = state.vmap_stack.pop()
        state.layer_stack.remove(interp)
        interp.frame = interp.func = None
        interp.wrapped = {}
        interp.keep = []
        if not state.vmap_stack:
            state.unwrapped.clear()
            state.nest_checked = False
        return interp.level()

    def current_level_check(level, text):
        depth = len(state.vmap_stack)
        if depth < 1 or level != depth:
            raise _vmap_refusal(text % (level, depth))
        return state.vmap_stack[-1]

    def _add_batch_dim(tensor, in_dim, level):
        interp = current_level_check(
            level, "torch._C._functorch._add_batch_dim at level %r with %d vmap levels on the stack -- a batched "
                   "tensor can only be made inside the transform that batches it")
        if not isinstance(tensor, tensorbase):
            raise _vmap_refusal("torch._C._functorch._add_batch_dim on a %s" % type(tensor).__name__)
        if operator.index(in_dim) != 0 or tensor.dim() != 1:
            raise _vmap_refusal(
                "torch._C._functorch._add_batch_dim of a %d-D tensor at in_dim=%r -- this representation only "
                "holds a batched *scalar* (a 1-D input mapped at dim 0), because it gives level L tensor dimension "
                "L-1 and leaves nothing for a logical shape to sit in" % (tensor.dim(), in_dim))
        if tensor.shape[0] != interp.batch_size:
            raise _vmap_refusal("torch._C._functorch._add_batch_dim of a size-%d dimension at a level whose batch "
                                "size is %d" % (tensor.shape[0], interp.batch_size))
        shape = [1] * (level - 1) + [interp.batch_size] + [1] * (_VMAP_MAX_RANK - level)
        batched = tensor.reshape(shape)
        # The check re-runs the closure on the values the caller passed, so
        # they are kept as they are before the closure can write into them.
        before = tensor.detach().clone()
        interp.wrapped[id(batched)] = (batched, before)
        interp.keep.append(batched)
        if level == 1 and interp.trace is None:
            interp.trace = _vmap_trace(tensorbase)()
            interp.trace.__enter__()
        return batched

    def unwrappable(tensor, level):
        """The closure's output as a rank-8 tensor, its shape and the levels'
        batch sizes; refused where its shape does not fit the levels."""
        rank = tensor.dim()
        if rank > _VMAP_MAX_RANK:
            raise _vmap_refusal("vmap's closure returned a rank-%d result; this representation budgets %d "
                                "dimensions" % (rank, _VMAP_MAX_RANK))
        if rank < _VMAP_MAX_RANK:
            tensor = tensor.reshape([1] * (_VMAP_MAX_RANK - rank) + list(tensor.shape))
        shape = list(tensor.shape)
        sizes = [entry.batch_size for entry in state.vmap_stack]
        for i, size in enumerate(sizes):
            if shape[i] not in (1, size):
                raise _vmap_refusal(
                    "vmap's closure returned shape %r; dimension %d belongs to the level with batch size %d and "
                    "must be that or 1. An op inside the closure changed the shape, which needs a real batching "
                    "rule" % (tuple(shape), i, size))
        rest = shape[level:]
        done = list(state.unwrapped)
        if rest[:len(done)] != done or any(s != 1 for s in rest[len(done):]):
            raise _vmap_refusal("vmap's closure returned shape %r, whose dimensions after the level slots are %r "
                                "rather than the already-unwrapped %r" % (tuple(shape), tuple(rest), tuple(done)))
        return tensor, shape, sizes

    def _remove_batch_dim(tensor, level, batch_size, out_dim):
        interp = current_level_check(
            level, "torch._C._functorch._remove_batch_dim at level %r with %d vmap levels on the stack")
        if out_dim != 0:
            raise _vmap_refusal("torch._C._functorch._remove_batch_dim with out_dim=%r -- only out_dims=0 is "
                                "handled, which is where this representation already puts the mapped dimension"
                                % (out_dim,))
        if batch_size != interp.batch_size:
            raise _vmap_refusal("torch._C._functorch._remove_batch_dim with batch_size=%r at a level whose batch "
                                "size is %d" % (batch_size, interp.batch_size))
        if interp.removed:
            raise _vmap_refusal("vmap's closure returned more than one output; this representation unwraps one")
        if not isinstance(tensor, tensorbase):
            raise _vmap_refusal("torch._C._functorch._remove_batch_dim on a %s" % type(tensor).__name__)
        # Whether the outermost level's trace is clean and the output is a
        # batched argument or made from one; the unwrapping's own operators
        # are not the closure's.
        trace = state.vmap_stack[0].trace
        made = trace is not None and trace.clean and (trace.made_here(tensor) or any(
            found[0] is tensor for entry in state.vmap_stack for found in entry.wrapped.values()))
        if level == 1:
            _end_trace(interp)
        elif trace is not None:
            trace.paused += 1
        try:
            return unwrap(tensor, level, interp, trace, made)
        finally:
            if level > 1 and trace is not None:
                trace.paused -= 1

    def unwrap(tensor, level, interp, trace, made):
        tensor, shape, sizes = unwrappable(tensor, level)
        target = list(shape)
        target[level - 1] = interp.batch_size
        expanded = tensor.expand(target)
        if level > 1:
            # Checked with the outermost level: an inner level's closure may
            # read an outer level's value still batched, so a plain re-run of
            # it would read across that batch just as the batched run did.
            # Where every outer level only passes its arguments on, the
            # innermost level checks the nest whole instead.
            if made:
                trace.made.append(expanded)
            elif not state.unwrapped:
                state.nest_checked = _vmap_nest_check(module, tensorbase, state, interp, expanded, sizes)
            interp.removed += 1
            state.unwrapped.insert(0, interp.batch_size)
            return expanded
        inner = list(state.unwrapped)
        # A batched answer is a view where its layout allows, as upstream's
        # is: the batched argument an in-place closure returns is the
        # caller's tensor. One this level expanded is copied: it may be a
        # value folded across the batch, which upstream holds per element.
        if shape[level - 1] == 1:
            expanded = expanded.contiguous()
        answer = expanded.reshape([interp.batch_size] + inner)
        # A batched run whose every operator on a batched value works element
        # by element (broadcasting lines the levels up) is the answer as it
        # stands: the closure has run once, as upstream runs it.
        if not made and not (inner and state.nest_checked):
            _vmap_self_check(module, tensorbase, state, interp, answer, inner)
        state.nest_checked = False
        interp.removed += 1
        state.unwrapped.insert(0, interp.batch_size)
        return answer

    return (get_dynamic_layer_stack_depth, pop_dynamic_layer_stack_and_undo_to_depth, peek_interpreter_stack, maybe_get_level, maybe_current_level,
            is_functorch_wrapped_tensor, is_batchedtensor, unwrap_if_dead, _vmap_increment_nesting, _vmap_decrement_nesting,
            _add_batch_dim, _remove_batch_dim)


def _vmap_sample_points(sizes, count=8):
    total = 1
    for s in sizes:
        total *= s
    points = [tuple(0 for _ in sizes), tuple(s - 1 for s in sizes)]
    rng = _random.Random(0)
    while len(points) < count and len(set(points)) < total:
        point = tuple(rng.randrange(s) for s in sizes)
        if point not in points:
            points.append(point)
    return points


def _vmap_write_guard(tensorbase, reached=None):
    """A torch-dispatch mode for the check's re-runs of the closure: a write
    into anything but the scalars made for that re-run and the tensors the
    re-run made itself is refused before it happens, since the closure's own
    run has already made it once. An operand of the representation's rank
    (a batched value the closure holds otherwise than as an argument) is
    noted in `reached`."""
    from torch.utils._python_dispatch import TorchDispatchMode
    from torch.utils._pytree import tree_leaves

    def storage_of(t):
        return t.untyped_storage().data_ptr()

    def tensors_in(value):
        return [t for t in tree_leaves(value) if isinstance(t, tensorbase)]

    class _VmapWriteGuard(TorchDispatchMode):
        def __init__(self, own):
            super().__init__()
            self.own = {storage_of(t) for t in own}

        def __torch_dispatch__(self, func, types, args=(), kwargs=None):
            kwargs = kwargs or {}
            schema = func._schema
            for k, arg in enumerate(schema.arguments):
                info = arg.alias_info
                if info is None or not info.is_write:
                    continue
                value = kwargs.get(arg.name) if arg.kwarg_only or k >= len(args) else args[k]
                for t in tensors_in(value):
                    if t.numel() and storage_of(t) not in self.own:
                        raise _vmap_refusal(
                            "vmap's closure writes into a tensor it was not handed as a batched argument (%s); the "
                            "self-check re-runs the closure, so that write would land more than once" % func)
            operands = tensors_in((args, kwargs))
            if reached is not None and any(t.dim() == _VMAP_MAX_RANK for t in operands):
                reached.append(func)
            out = func(*args, **kwargs)
            read = {storage_of(t) for t in operands}
            self.own.update(storage_of(t) for t in tensors_in(out) if storage_of(t) not in read)
            return out

    return _VmapWriteGuard


# Operators that work element by element on broadcast operands (in place
# too): on the batched representation each element of the batch is computed
# alone, as the closure computes it on a plain scalar.
_VMAP_ELEMENTWISE = frozenset((
    "add", "sub", "rsub", "mul", "div", "true_divide", "floor_divide", "remainder", "fmod", "pow", "neg", "abs",
    "sign", "eq", "ne", "lt", "le", "gt", "ge", "logical_and", "logical_or", "logical_xor", "logical_not",
    "bitwise_and", "bitwise_or", "bitwise_xor", "bitwise_not", "bitwise_left_shift", "bitwise_right_shift",
    "__and__", "__or__", "__xor__", "__lshift__", "__rshift__", "where", "minimum", "maximum", "clamp", "clamp_min",
    "clamp_max", "_to_copy", "clone", "detach", "alias", "exp", "log", "sqrt", "rsqrt", "sin", "cos", "tanh",
    "sigmoid", "floor", "ceil", "round", "trunc", "reciprocal", "square"))


def _vmap_trace(tensorbase):
    """A torch-dispatch mode over the outermost level's batched run: it notes
    whether any operator that reads a value of the representation's rank is
    one other than an element-wise one (or a lookup of a plain tensor at
    batched positions), which only a re-run of the closure can check."""
    from torch.utils._python_dispatch import TorchDispatchMode
    from torch.utils._pytree import tree_leaves

    class _VmapTrace(TorchDispatchMode):
        def __init__(self):
            super().__init__()
            self.clean = True
            self.live = False
            self.paused = 0
            # The values the element-wise operators made from batched ones
            # (held, so that their identities stay theirs).
            self.made = []
            self.reads = _vmap_read_watch(tensorbase, self)()

        def __enter__(self):
            self.live = True
            self.reads.__enter__()
            return super().__enter__()

        def __exit__(self, *exc):
            out = super().__exit__(*exc)
            self.reads.__exit__(*exc)
            return out

        def made_here(self, tensor):
            return any(t is tensor for t in self.made)

        def __torch_dispatch__(self, func, types, args=(), kwargs=None):
            kwargs = kwargs or {}
            if self.clean and not self.paused:
                operands = [t for t in tree_leaves((args, kwargs)) if isinstance(t, tensorbase)]
                schema = func._schema
                if any("Generator" in str(a.type) for a in schema.arguments) or schema.name == "aten::native_dropout":
                    # Random: only a re-run tells what the closure draws per element.
                    self.clean = False
                elif any(t.dim() == _VMAP_MAX_RANK for t in operands):
                    name = schema.name.partition("::")[2]
                    base = name[:-1] if name.endswith("_") and not name.endswith("__") else name
                    # Every other operand a scalar (a captured tensor of more
                    # elements gives each element a shape of its own) of a
                    # batched operand's dtype (a batched element is a scalar
                    # too, so a wider one would widen the result), or a
                    # plain tensor looked up at batched positions along every
                    # one of its dimensions.
                    batched = {t.dtype for t in operands if t.dim() == _VMAP_MAX_RANK}
                    elementwise = base in _VMAP_ELEMENTWISE and all(
                        t.dim() == _VMAP_MAX_RANK or (t.dim() == 0 and t.dtype in batched) for t in operands)
                    lookup = (name == "index" and isinstance(args[0], tensorbase)
                              and 0 < args[0].dim() < _VMAP_MAX_RANK and len(args[1]) == args[0].dim()
                              and all(isinstance(t, tensorbase) and t.dim() == _VMAP_MAX_RANK for t in args[1]))
                    if not (elementwise or lookup):
                        self.clean = False
                    else:
                        out = func(*args, **kwargs)
                        self.made.extend(t for t in tree_leaves(out) if isinstance(t, tensorbase))
                        return out
            return func(*args, **kwargs)

    return _VmapTrace


# Tensor members that read a value's elements into Python (not through an
# operator the dispatch trace sees).
_VMAP_DATA_READS = frozenset(("tolist", "item", "numpy", "__array__", "__float__", "__int__", "__bool__",
                              "__index__", "__complex__", "data_ptr", "untyped_storage", "storage", "__repr__",
                              "__str__", "__format__", "__reduce_ex__", "__iter__", "__len__", "__getitem__"))


def _vmap_read_watch(tensorbase, trace):
    """A torch-function mode beside the dispatch trace: a batched value read
    into Python (its elements, or indexed by Python) makes the run one only
    a re-run can check."""
    from torch.overrides import TorchFunctionMode

    class _VmapReadWatch(TorchFunctionMode):
        def __torch_function__(self, func, types, args=(), kwargs=None):
            kwargs = kwargs or {}
            name = getattr(func, "__name__", "")
            if (name == "tolist" and not trace.paused and args and isinstance(args[0], tensorbase)
                    and args[0].dim() == _VMAP_MAX_RANK):
                # A batched value has no storage of its own to read, as upstream's has none.
                refusal = RuntimeError("Cannot access data pointer of Tensor that doesn't have storage")
                refusal._vmap_no_storage = True
                raise refusal
            if (trace.clean and not trace.paused and name in _VMAP_DATA_READS and args
                    and isinstance(args[0], tensorbase)
                    and args[0].dim() == _VMAP_MAX_RANK):
                trace.clean = False
            return func(*args, **kwargs)

    return _VmapReadWatch


def _end_trace(interp):
    trace = interp.trace
    if trace is not None and trace.live:
        trace.live = False
        trace.__exit__(None, None, None)


def _vmap_failure_check(module, tensorbase, state, interp, failure):
    """The level's closure failed (`failure`) on the batched representation:
    where it runs on plain scalars at every sample point, or a plain run is
    itself refused by name (a nested level's representation, an operator
    this build does not serve), the failure is this build's and is refused
    by name; where a plain run fails with an exception of its own, or the
    closure never ran on batched values, the failure stands."""
    frame = interp.frame
    if (frame is None or not interp.wrapped or "batched_inputs" not in frame.f_locals
            or not _raised_in_closure(failure, frame) or getattr(failure, "_vmap_no_storage", False)):
        return
    try:
        _vmap_plain_runs(module, tensorbase, state, interp, lambda point, got: None, raw=True)
    except NotImplementedError as refused:
        if str(refused).startswith(_VMAP_WRITE_REFUSED) or not str(refused).startswith(_VMAP_REFUSED):
            return
    except Exception:
        return
    raise _vmap_refusal("vmap's closure raised %s on the batched representation but not when run on plain scalars "
                        "(%s) -- the broadcast batching level holds a batched scalar as a rank-%d tensor, which this "
                        "operator reads otherwise" % (type(failure).__name__, failure, _VMAP_MAX_RANK)) from failure


def _raised_in_closure(failure, frame):
    """Whether `failure` came out of a Python function _flat_vmap's `frame`
    called outside torch/_functorch/vmap.py (the closure), not out of
    vmap.py's own steps (an output it refuses to unwrap)."""
    tb = failure.__traceback__
    while tb is not None and tb.tb_frame is not frame:
        tb = tb.tb_next
    callee = tb.tb_next if tb is not None else None
    if callee is None:
        return False
    return not callee.tb_frame.f_code.co_filename.replace("\\", "/").endswith("_functorch/vmap.py")


def _vmap_self_check(module, tensorbase, state, interp, answer, inner, reached=None):
    """Compares the outermost level's `answer` (its batch, then the inner
    levels' batches `inner`) with the closure re-run on plain scalars, where
    every inner level is a level of its own, checked the same way."""
    def compare(point, got):
        if not isinstance(got, tensorbase):
            if inner or not isinstance(got, (bool, int, float)):
                raise _vmap_refusal("vmap's closure returned a %s for scalar inputs; this representation "
                                    "unwraps a single batched tensor" % type(got).__name__)
            got = module._VariableFunctions.tensor(got)
        if list(got.shape) != inner:
            raise _vmap_refusal("vmap's closure returned a result of shape %r for scalar inputs; this "
                                "representation only holds a batched scalar" % (tuple(got.shape),))
        batched = answer[point]
        if batched.dtype != got.dtype:
            raise _vmap_refusal("vmap's batched answer has dtype %s but the closure returns %s on the same "
                                "point" % (batched.dtype, got.dtype))
        apart = (batched != got) & ((batched == batched) | (got == got))
        if apart.any().item():
            at = point + tuple(int(i) for i in apart.nonzero()[0].tolist())
            left, right = answer[at].item(), got[at[len(point):]].item()
            raise _vmap_refusal("vmap's batched answer disagrees with the closure at index %r: broadcasting "
                                "gave %r, the closure gives %r. The closure reads across a batched dimension, "
                                "which needs a real batching rule" % (at, left, right))

    # A nested closure's re-runs each run its inner levels with their own checks.
    _vmap_plain_runs(module, tensorbase, state, interp, compare, count=2 if inner else 8, reached=reached)


def _passes_through(func):
    """Whether `func` is torch.vmap's own wrapper, which hands its arguments
    to the level it makes unchanged."""
    code = getattr(func, "__code__", None)
    return code is not None and code.co_filename.replace("\\", "/").endswith("_functorch/apis.py")


def _vmap_nest_check(module, tensorbase, state, interp, expanded, sizes):
    """Whether the innermost level of a nest checks it whole: every outer
    level passes its arguments on unchanged, and the innermost closure,
    re-run with every level's arguments plain, reaches no batched value and
    agrees with the answer at each sample point. Anything else leaves the
    check to the outermost level."""
    if not all(_passes_through(entry.func) for entry in state.vmap_stack[:-1]):
        return False
    answer = expanded.expand(sizes + [1] * (_VMAP_MAX_RANK - len(sizes))).contiguous().reshape(sizes)
    reached = []
    try:
        _vmap_self_check(module, tensorbase, state, interp, answer, [], reached)
    except NotImplementedError:
        return False
    return not reached


def _vmap_plain_runs(module, tensorbase, state, interp, visit, count=8, raw=False, reached=None):
    """Runs the level's closure on plain scalars at `count` sample points
    (the batched arguments' values there, no level live, writes into
    anything else refused) and hands `visit(point, result)` each result. A
    closure's exception is refused by name, or with `raw` passed on as it is;
    `reached` as for _vmap_write_guard."""
    from torch.utils._pytree import tree_flatten, tree_unflatten

    frame = interp.frame
    if frame is None or "batched_inputs" not in frame.f_locals:
        raise _vmap_refusal("the vmap self-check could not find `batched_inputs` in the _flat_vmap frame, so the "
                            "batched answer cannot be compared against the closure it claims to batch")
    inputs = frame.f_locals["batched_inputs"]
    kwargs = frame.f_locals.get("kwargs") or {}
    leaves, spec = tree_flatten(inputs)
    traced = {}
    for i, leaf in enumerate(leaves):
        for level_index, entry in enumerate(state.vmap_stack):
            found = entry.wrapped.get(id(leaf))
            if found is not None and found[0] is leaf:
                traced[i] = (level_index, found[1])
                break
    if not traced:
        raise _vmap_refusal("vmap's closure was called with no batched argument, so its answer cannot be checked "
                            "against the definition")
    sizes = [entry.batch_size for entry in state.vmap_stack]
    func = interp.func
    guard = _vmap_write_guard(tensorbase, reached)
    saved = (list(state.vmap_stack), list(state.layer_stack), list(state.unwrapped))
    state.vmap_stack.clear()
    state.layer_stack.clear()
    state.unwrapped.clear()
    try:
        for point in _vmap_sample_points(sizes, count):
            plain = list(leaves)
            for i, (level_index, source) in traced.items():
                plain[i] = source[point[level_index]].clone()
            try:
                with guard([plain[i] for i in traced]):
                    got = func(*tree_unflatten(plain, spec), **kwargs)
            except NotImplementedError:
                raise
            except Exception as exc:
                if raw:
                    raise
                raise _vmap_refusal("vmap's closure raised %s when re-run on plain scalars, so the batched answer "
                                    "cannot be checked against the definition of vmap: %s"
                                    % (type(exc).__name__, exc)) from None
            visit(point, got)
    finally:
        state.vmap_stack[:], state.layer_stack[:], state.unwrapped[:] = saved


def _install_repr_surface(module, varfns, tensorbase):
    layouts = {}
    for name in _LAYOUT_NAMES:
        value = getattr(module, name, None)
        if value is not None and not isinstance(value, _Unimplemented):
            layouts[name] = value

    def layout(self):
        name = self._layout_name()
        if name not in layouts:
            raise NotImplementedError(
                "torch._C shim: TensorBase._layout_name() said {!r}, which is not a torch.layout this build "
                "publishes. A representation was added in tensor without a layout to name it.".format(name))
        return layouts[name]

    tensorbase.layout = property(layout)

    functorch = getattr(module, "_functorch", None)
    if functorch is not None:
        for fn in _vmap_functions(module, tensorbase, _VmapState()):
            fn.__qualname__ = fn.__name__
            fn.__module__ = "torch._C._functorch"
            setattr(functorch, fn.__name__, fn)

    def _is_functional_tensor(t):
        if not isinstance(t, tensorbase):
            raise TypeError("_is_functional_tensor(): argument 'tensor' (position 1) must be Tensor, not {}".format(
                type(t).__name__))
        return False

    _is_functional_tensor.__module__ = "torch._C"
    module._is_functional_tensor = _is_functional_tensor
    if varfns is not None:
        setattr(varfns, "_is_functional_tensor", _is_functional_tensor)
