# ---------------------------------------------------------------------------
# What torch's own tensor formatter asks of torch._C: the `layout` property,
# the functorch dynamic-layer-stack predicates, `_is_functional_tensor`, and
# a narrow vmap -- a broadcast batching level for closures over scalar
# indices (the attention-mask builders nest four of them). A batched value is
# a plain rank-8 tensor whose dimension L-1 carries level L's batch and whose
# other dimensions are 1, so pointwise code lines the levels up by
# broadcasting. Every answer is checked against the closure run on plain
# scalars before it is handed back.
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
        failure = sys.exception()
        if failure is not None and not isinstance(failure, NotImplementedError):
            try:
                _vmap_failure_check(module, tensorbase, state, state.vmap_stack[-1], failure)
            except BaseException:
                pop_level()
                raise
        return pop_level()

    def pop_level():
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
            if not state.unwrapped:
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
        if not (inner and state.nest_checked):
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


def _vmap_failure_check(module, tensorbase, state, interp, failure):
    """The level's closure failed (`failure`) on the batched representation:
    where it runs on plain scalars at every sample point, or a plain run is
    itself refused by name (a nested level's representation, an operator
    this build does not serve), the failure is this build's and is refused
    by name; where a plain run fails with an exception of its own, or the
    closure never ran on batched values, the failure stands."""
    frame = interp.frame
    if (frame is None or not interp.wrapped or "batched_inputs" not in frame.f_locals
            or not _raised_in_closure(failure, frame)):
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
