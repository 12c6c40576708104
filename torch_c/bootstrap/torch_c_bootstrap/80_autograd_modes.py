# ---------------------------------------------------------------------------
# Autograd surface, first share: the per-thread key/value store that
# autograd's Python side uses, the grad-mode flags behind torch.no_grad(),
# and _ImperativeEngine.run_backward, which turns upstream's backward call
# into one reverse sweep over the eager tape (_eager_backward).
# ---------------------------------------------------------------------------
import sys
import threading


def _install_thread_local_store(module):
    local = threading.local()

    def slots():
        d = getattr(local, "slots", None)
        if d is None:
            d = local.slots = {}
        return d

    def _stash_obj_in_tls(key, value):
        slots()[key] = value

    def _get_obj_in_tls(key):
        d = slots()
        if key not in d:
            raise RuntimeError("_get_obj_in_tls(): no object stored under key {!r}".format(key))
        return d[key]

    def _is_key_in_tls(key):
        return key in slots()

    def _remove_obj_from_tls(key):
        slots().pop(key, None)

    for fn in (_stash_obj_in_tls, _get_obj_in_tls, _is_key_in_tls, _remove_obj_from_tls):
        fn.__qualname__ = "torch._C." + fn.__name__
        setattr(module, fn.__name__, fn)


class _ThreadModes:
    """The grad-mode flags, one set per thread as upstream's (a new thread starts with grad mode on)."""

    _DEFAULTS = {"grad": True, "multithreading": True, "layout_enforcement": False, "inference": False}

    def __init__(self):
        self._local = threading.local()

    def _flags(self):
        try:
            return self._local.flags
        except AttributeError:
            d = self._local.flags = dict(self._DEFAULTS)
            return d

    def __getitem__(self, key):
        return self._flags()[key]

    def __setitem__(self, key, value):
        self._flags()[key] = value


def _install_grad_mode(module, varfns):
    state = _ThreadModes()

    def records(flags):
        # One rule for what the door records: grad mode on and inference
        # mode off. Inference mode forbids recording whatever grad mode says.
        module._shim_set_grad_enabled_flag(flags["grad"] and not flags["inference"])

    def is_grad_enabled():
        return state._flags()["grad"]

    def set_grad_flag(mode):
        flags = state._flags()
        flags["grad"] = bool(mode)
        records(flags)

    # The public setter (torch.no_grad and set_grad_enabled call it) is handed to an active torch-function mode
    # first, as upstream's is; the module's own code sets the flag directly (_shim_set_grad_enabled).
    def _set_grad_enabled(mode):
        if _MODE_STACK and _is_torch_function_mode_enabled():
            return _handle_torch_function(module._set_grad_enabled, (mode,), {})
        set_grad_flag(mode)

    def is_inference_mode_enabled():
        return state["inference"]

    def _set_inference_mode_enabled(mode):
        flags = state._flags()
        flags["inference"] = bool(mode)
        records(flags)
        # The tensors made while it is on are inference tensors.
        module._shim_set_inference_flag(bool(mode))

    def _is_multithreading_enabled():
        return state["multithreading"]

    def _set_multithreading_enabled(mode):
        state["multithreading"] = bool(mode)

    def _is_grad_layout_enforcement_enabled():
        return state["layout_enforcement"]

    def _set_grad_layout_enforcement_enabled(mode):
        state["layout_enforcement"] = bool(mode)

    for fn in (is_grad_enabled, _set_grad_enabled, is_inference_mode_enabled, _set_inference_mode_enabled,
               _is_multithreading_enabled, _set_multithreading_enabled, _is_grad_layout_enforcement_enabled,
               _set_grad_layout_enforcement_enabled):
        fn.__qualname__ = "torch._C." + fn.__name__
        setattr(module, fn.__name__, fn)
    setattr(varfns, "is_grad_enabled", is_grad_enabled)
    module._shim_set_grad_enabled = set_grad_flag
    setattr(varfns, "is_inference_mode_enabled", is_inference_mode_enabled)
    module._shim_grad_state = state


_UNUSED_GRAD_MESSAGE = ("The differentiated Tensor at index {} appears to not have been used in the graph. "
                        "Set allow_unused=True if this is the desired behavior.")


def _plain_seed(seed):
    """A backward seed whose type overrides __torch_function__ as the plain tensor it holds: the sweep's own
    arithmetic consults no override, and the gradients it leaves are plain tensors, as upstream's are."""
    if not _overrides(seed):
        return seed
    with DisableTorchFunctionSubclass():
        return seed.as_subclass(_exact_tensor_types()[0])


def _no_grad_call(module, fn, *args):
    previous = module.is_grad_enabled()
    module._shim_set_grad_enabled(False)
    try:
        return fn(*args)
    finally:
        module._shim_set_grad_enabled(previous)


def _dense_copy_of(grad):
    if grad.dtype.is_complex:
        # A pair of planes has no one data pointer to compare: a contiguous
        # pair is cloned, any other is copied by contiguous().
        return grad.clone() if grad.is_contiguous() else grad.contiguous()
    dense = grad.contiguous()
    if dense.device.type == "vulkan":
        return dense.clone()
    if dense.data_ptr() == grad.data_ptr():
        return dense.clone()
    return dense


def _dense_order(t):
    # The dimensions of `t` outermost first when its elements lie dense and
    # without overlap in some order of its dimensions; None otherwise.
    sizes, strides = tuple(t.shape), t.stride()
    # Largest stride first; a descending sort keeps equal strides in dimension order.
    order = sorted(range(len(sizes)), key=strides.__getitem__, reverse=True)
    step = 1
    for d in reversed(order):
        if sizes[d] != 1:
            if strides[d] != step:
                return None
            step *= sizes[d]
    return order


def _in_leaf_layout(grad, order):
    # A gradient lies as its leaf does: the leaf's strides where the leaf is
    # dense (`order` its dimension order), row-major where it is not.
    if order is None:
        return grad.is_contiguous()
    shape = tuple(grad.shape)
    want = [1] * len(order)
    step = 1
    for d in reversed(order):
        want[d] = step
        step *= shape[d]
    return all(n == 1 or s == w for n, s, w in zip(shape, grad.stride(), want))


def _copy_in_shape_of(module, grad, leaf):
    out = module._aten_dispatch("aten.empty_like.default", leaf, dtype=grad.dtype, device=grad.device)
    out.copy_(grad)
    return out


def _copy_in_leaf_layout(module, grad, leaf, order):
    if leaf.numel() == 0:
        # No element to copy: the gradient takes the leaf's strides, whatever they are.
        return module._aten_dispatch("aten.empty_like.default", leaf, dtype=grad.dtype, device=grad.device)
    if order is None or order == sorted(order) or grad.shape != leaf.shape or grad.device.type == "vulkan":
        return _dense_copy_of(grad)
    out = module._aten_dispatch("aten.empty_like.default", leaf, dtype=grad.dtype, device=grad.device)
    out.copy_(grad)
    return out


# Accumulations into one leaf from several threads' backward passes run one
# at a time: each reads .grad, then stores or adds into it, and the engine
# work between releases the interpreter lock. The lock is picked by the
# leaf's identity from a fixed set, so unrelated leaves rarely wait on each
# other and no lock is ever made or kept per tensor.
_LEAF_LOCKS = tuple(threading.Lock() for _ in range(64))


def _leaf_lock(leaf):
    return _LEAF_LOCKS[(id(leaf) >> 4) % len(_LEAF_LOCKS)]


def _accumulate_into_grad(module, leaf, holder):
    # `holder` is a one-element list and the only reference this code keeps
    # to the gradient: _eager_take_grad takes it out and says whether nothing
    # else can reach it, in which case it becomes .grad without a copy when
    # it already lies as the leaf does (which it answers itself for a plain
    # dense CPU leaf, and leaves to the leaf's members otherwise).
    with _leaf_lock(leaf):
        grad, fresh, as_is = module._eager_take_grad(holder, leaf)
        current = leaf.grad
        if current is None:
            # A result that retains its gradient keeps it row-major, whatever
            # its own layout, as upstream's retained gradient is a contiguous copy.
            retained = leaf._shim_from_op is not None
            order = None if as_is or retained else _dense_order(leaf)
            if grad.shape != leaf.shape and getattr(type(leaf), "grad", None) is module.TensorBase.__dict__["grad"]:
                # The shape the leaf had when the graph read it, which `.data =`
                # changed since: a dense gradient is stored in its own shape
                # (the setter's size check passed by), any other copied into
                # the leaf's shape, as upstream's accumulation does.
                if grad.is_contiguous():
                    grad = grad if fresh else _no_grad_call(module, _dense_copy_of, grad)
                else:
                    grad = _no_grad_call(module, _copy_in_shape_of, module, grad, leaf)
                leaf._shim_grad = grad
                return
            if as_is is None:
                as_is = fresh and (grad.stride() == leaf.stride() if leaf.numel() == 0 and not retained
                                   else _in_leaf_layout(grad, order))
            if as_is:
                leaf.grad = grad
            elif retained:
                leaf.grad = _no_grad_call(module, _dense_copy_of, grad)
            else:
                leaf.grad = _no_grad_call(module, _copy_in_leaf_layout, module, grad, leaf, order)
        else:
            _no_grad_call(module, current.add_, grad)


def _hook_name(hook):
    return getattr(hook, "__name__", None) or type(hook).__name__


def _type_text(t):
    # A tensor's type as upstream's hook errors name it: torch.FloatTensor
    # on the CPU, MetaFloatType on the meta device.
    if t.device.type == "meta":
        return "Meta{}Type".format(_SCALAR_TYPE_NAMES.get(str(t.dtype)[6:], str(t.dtype)[6:]))
    return t.type()


def _checked_hook_answer(tensorbase, hook, grad, answer):
    """A hook's tensor answer in place of the gradient `grad` it was given:
    refused unless it is a tensor of grad's size, dtype and device."""
    if not isinstance(answer, tensorbase):
        raise TypeError("expected Variable, but hook returned '{}'".format(type(answer).__name__))
    if answer.shape != grad.shape:
        raise RuntimeError("hook '{}' has changed the size of value".format(_hook_name(hook)))
    if answer.dtype != grad.dtype or answer.device != grad.device:
        raise RuntimeError("hook '{}' has changed the type of value (was {} got {})".format(
            _hook_name(hook), _type_text(grad), _type_text(answer)))
    return answer


def _run_leaf_hooks(tensorbase, leaf, grad):
    # Hooks registered with Tensor.register_hook on a leaf see its gradient
    # before it is stored or returned; a hook's non-None answer replaces it.
    hooks = getattr(leaf, "_backward_hooks", None)
    for hook in list(hooks.values()) if hooks else ():
        answer = hook(grad)
        if answer is not None:
            grad = _checked_hook_answer(tensorbase, hook, grad, answer)
    return grad


def _run_post_accumulate_hooks(tensorbase, leaf):
    # Each sees the leaf with its .grad stored, and should answer None. As
    # upstream's, a tensor answer of the leaf's size and type is handed to
    # the hooks after it in the leaf's place, and refused once all have run.
    hooks = getattr(leaf, "_post_accumulate_grad_hooks", None)
    given, answered = leaf, False
    for hook in list(hooks.values()) if hooks else ():
        answer = hook(given)
        if answer is not None:
            given, answered = _checked_hook_answer(tensorbase, hook, given, answer), True
    if answered:
        raise RuntimeError("Tensor post accumulate grad hooks should return None.")


def _in_sweep_order(targets, leaves, first_reads):
    """The (position, (id, tensor)) items of `targets` (a dict by id) in the
    order a backward finishes them, as upstream's engine does: the leaf whose
    first reader in the graph came last first, leaves first read by the same
    call in the order it took them, and the tensors no call of the graph
    read (computed ones) last, in their own order. `first_reads` holds
    the first reader of each of `leaves` that the tape read."""
    if len(targets) < 2 or not first_reads:
        return list(enumerate(targets.items()))
    first = {}
    for leaf, node in zip(leaves, first_reads):
        first.setdefault(id(leaf), node)
    items = list(enumerate(targets.items()))
    return sorted(items, key=lambda item: (-first.get(item[1][0], -1), item[0]))


def _hooked_leaf_grad(module, leaf, grad):
    # A leaf's gradient after its hooks, which run with grad mode off; a leaf
    # without hooks leaves grad mode untouched.
    if not getattr(leaf, "_backward_hooks", None):
        return grad
    return _no_grad_call(module, _run_leaf_hooks, module.TensorBase, leaf, grad)


def _install_engine(module):
    _GRAD_FN_NAME_OF[0] = getattr(module, "_shim_grad_fn_name", None)
    _CUSTOM_CTX_OF[0] = getattr(module, "_custom_function_ctx", None)
    _RENEW_VIEW[0] = getattr(module, "_eager_renew_view", None)
    engine = getattr(module, "_ImperativeEngine", None)
    if engine is None:
        return
    # Per thread: whether each backward running on it may run reentrant checkpoints.
    local = threading.local()

    def checkpoint_valid():
        stack = getattr(local, "stack", None)
        if stack is None:
            stack = local.stack = []
        return stack

    def refuse_unrecorded(root, inputs, accumulate_grad):
        """Upstream's refusal of a root, or of an input, that does not require grad."""
        if not getattr(root, "requires_grad", False):
            raise RuntimeError("element 0 of tensors does not require grad and does not have a grad_fn")
        for x in inputs:
            if isinstance(x, module.TensorBase) and not x.requires_grad:
                raise RuntimeError("can't retain_grad on Tensor that has requires_grad=False" if accumulate_grad
                                   else "One of the differentiated Tensors does not require grad")

    to_grads = getattr(module, "_eager_backward_to_grads", None)

    def accumulate(leaf, holder):
        _accumulate_into_grad(module, leaf, holder)

    def run_backward(self, tensors, grad_tensors=(), keep_graph=False, create_graph=False, inputs=(),
                     allow_unreachable=False, accumulate_grad=False):
        if grad_tensors and any(_overrides(g) for g in grad_tensors):
            grad_tensors = tuple(_plain_seed(g) for g in grad_tensors)
        if accumulate_grad and not create_graph and not inputs and to_grads is not None:
            # The common loss.backward(): one native call, which answers None
            # for any other case, and hands back the sweep's answer when
            # hooks are to run.
            answer = to_grads(tensors, grad_tensors, keep_graph, _LEAF_LOCKS, accumulate)
            if answer is True:
                return ()
            if answer is not None:
                return _finish_backward(answer, (), allow_unreachable, accumulate_grad)
        tensors = tuple(tensors)
        if create_graph:
            # What upstream refuses before it differentiates is refused as it does.
            if len(tensors) == 1 and isinstance(tensors[0], module.TensorBase):
                refuse_unrecorded(tensors[0], tuple(inputs or ()), accumulate_grad)
            raise NotImplementedError(
                "not implemented in torch._C shim: create_graph=True -- the eager backward runs under a "
                "NoGradGuard, so the ops it performs are not themselves recorded and a second backward through "
                "them would find an empty graph rather than fail. Double backward, torch.autograd.grad(..., "
                "create_graph=True) and any gradient-penalty term need it; first-order training does not. Nor does "
                "the torch._C tape differentiate a custom autograd.Function's backward again. "
                "docs/training/BACKWARD9.md §6")
        if len(tensors) != 1:
            raise NotImplementedError(
                f"not implemented in torch._C shim: _ImperativeEngine.run_backward over {len(tensors)} root "
                "tensors -- the eager tape has one output, and differentiating several roots at once means "
                "seeding each and summing into one traversal. Call backward() once per root, or sum them into a "
                "scalar first. docs/training/BACKWARD9.md §6")
        root = tensors[0]
        if not isinstance(root, module.TensorBase):
            raise NotImplementedError(
                "not implemented in torch._C shim: backward from a GradientEdge -- the eager tape is addressed "
                "by tensor identity and has no name for an edge. docs/training/BACKWARD9.md §6")
        grad_tensors = tuple(grad_tensors) if grad_tensors is not None else ()
        seed = grad_tensors[0] if grad_tensors else None
        inputs = tuple(inputs) if inputs else ()
        if getattr(root, "requires_grad", False):
            # After the root's own check: each input must require grad.
            refuse_unrecorded(root, inputs, accumulate_grad)
        # A backward asked for given inputs leaves reentrant checkpoints
        # inside it invalid, as upstream's graph task does.
        checkpoint_valid().append(not inputs)
        try:
            return _run_backward(root, seed, inputs, keep_graph, allow_unreachable, accumulate_grad)
        finally:
            checkpoint_valid().pop()

    def _run_backward(root, seed, inputs, keep_graph, allow_unreachable, accumulate_grad):
        if root._shim_from_op is None and root.requires_grad and seed is not None:
            # A leaf that requires grad is its own gradient's whole graph: the
            # seed, in the leaf's dtype, reaches it and nothing else. The tape
            # is not consulted, so other graphs on it stay.
            if seed.dtype != root.dtype:
                seed = _no_grad_call(module, seed.to, root.dtype)
            answer = {"tensors": [root], "grads": [seed]}
        elif inputs:
            # The sweep walks only the steps that lead to the inputs (a
            # computed tensor among them has its gradient reported too), so
            # the hooks of nodes and leaves off those paths do not run.
            answer = module._eager_backward(root, seed, list(inputs), bool(keep_graph), True)
        else:
            answer = module._eager_backward(root, seed, None, bool(keep_graph))
        return _finish_backward(answer, inputs, allow_unreachable, accumulate_grad)

    def _finish_backward(answer, inputs, allow_unreachable, accumulate_grad):
        # The leaves' gradients after their hooks, stored or returned. Each
        # leaf stored into runs its hooks, is accumulated into and runs its
        # post-accumulate hooks before the next leaf's hooks run.
        found = {}
        leaves, grads = answer["tensors"], answer["grads"]
        first_reads = answer.get("first_reads", ())
        del answer
        for i, leaf in enumerate(leaves):
            if grads[i] is not None:
                found[id(leaf)] = grads[i]
            grads[i] = None
        del grads

        def hooked(leaf):
            return _hooked_leaf_grad(module, leaf, found.pop(id(leaf)))

        if accumulate_grad:
            # A tensor named twice, or read again after an in-place write (a
            # second constant of the tape), is accumulated into once.
            targets = {id(t): t for t in (inputs or (leaf for leaf in leaves if id(leaf) in found))}
            for at, (key, target) in _in_sweep_order(targets, leaves, first_reads):
                if found.get(key) is None:
                    if allow_unreachable:
                        continue
                    raise RuntimeError(_UNUSED_GRAD_MESSAGE.format(at))
                _accumulate_into_grad(module, target, [hooked(target)])
                if getattr(target, "_post_accumulate_grad_hooks", None):
                    _no_grad_call(module, _run_post_accumulate_hooks, module.TensorBase, target)
            # A result that retains its gradient gets it from a backward
            # asked for other inputs too.
            for leaf in leaves:
                if id(leaf) in found and id(leaf) not in targets and leaf._shim_from_op is not None \
                        and leaf.retains_grad:
                    _accumulate_into_grad(module, leaf, [hooked(leaf)])
            return ()
        reached = {id(leaf): leaf for leaf in leaves if id(leaf) in found}
        grads = {key: hooked(leaf) for _, (key, leaf) in _in_sweep_order(reached, leaves, first_reads)}
        for leaf in leaves:
            # A result that retains its gradient gets it from autograd.grad too.
            if id(leaf) in grads and leaf._shim_from_op is not None and leaf.retains_grad:
                _accumulate_into_grad(module, leaf, [grads[id(leaf)]])
        out = []
        for at, x in enumerate(inputs):
            g = grads.get(id(x))
            if g is None and not allow_unreachable:
                raise RuntimeError(_UNUSED_GRAD_MESSAGE.format(at))
            out.append(g)
        return tuple(out)

    def is_checkpoint_valid(self):
        return all(checkpoint_valid())

    run_backward.__qualname__ = "_ImperativeEngine.run_backward"
    is_checkpoint_valid.__qualname__ = "_ImperativeEngine.is_checkpoint_valid"
    engine.run_backward = run_backward
    engine.is_checkpoint_valid = is_checkpoint_valid


# ---------------------------------------------------------------------------
# The tensor class's autograd members: grad_fn (a hollow node named after the
# producing operator), grad, is_leaf, retains_grad, data, requires_grad_ and
# retain_grad.
# ---------------------------------------------------------------------------

# The module's answer to "what is the grad_fn class of this operator key's
# results called" (each operator row knows its name), and the classes made so far.
_GRAD_FN_NAME_OF = [None]
# The backward object of the custom function call that produced a tensor.
_CUSTOM_CTX_OF = [None]
_GRAD_FN_CLASSES = {}
_NODE_REGISTERED = []
# Asking a view about its node after a write into its storage gives it a new
# one, from which its retained gradient is read from then on.
_RENEW_VIEW = [None]


def _asked_for_node(self):
    if self._shim_made_by_view and _RENEW_VIEW[0] is not None:
        _RENEW_VIEW[0](self)


class _GradFnNode:
    __slots__ = ("_shim_op",)

    def __init__(self, op):
        self._shim_op = op

    def __repr__(self):
        return "<{} object at {}>".format(type(self).__name__, hex(id(self)))

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        raise NotImplementedError(self._shim_refusal(name))

    def __call__(self, *args, **kwargs):
        # Applying a node to gradients by hand is refused by name, as every
        # other member of a node this system does not keep.
        raise NotImplementedError(self._shim_refusal("__call__"))

    def _shim_refusal(self, name):
        return ("not implemented in torch._C shim: grad_fn.{} -- {} records that {} produced this tensor and nothing "
                "else. There is no graph behind it: no next_functions, no saved operands, no apply. Tensor.backward() "
                "does not read this and works anyway: it walks the eager tape, which records the same ops from the "
                "other side (docs/training/BACKWARD9.md). See docs/training/BACKWARD4.md §1.3, "
                "docs/training/BACKWARD2.md §2.".format(name, type(self).__name__, self._shim_op))


def _is_leaf(self):
    if self._shim_from_op is None:
        return True
    _asked_for_node(self)
    return False


def _grad_fn(self):
    if self._shim_from_op is None:
        return None
    _asked_for_node(self)
    op = self._shim_from_op
    custom = op.startswith(_CUSTOM_LABEL)
    if custom:
        ctx = _CUSTOM_CTX_OF[0](self)
        if ctx is not None:
            return ctx
    if not _NODE_REGISTERED:
        # Every grad_fn is an autograd graph Node to isinstance checks, as
        # upstream's are (once the torch package has defined Node).
        graph = sys.modules.get("torch.autograd.graph")
        if graph is not None and hasattr(graph, "Node"):
            graph.Node.register(_GradFnNode)
            _NODE_REGISTERED.append(True)
    cls = _GRAD_FN_CLASSES.get(op)
    if cls is None:
        name = op[len(_CUSTOM_LABEL):] if custom else _GRAD_FN_NAME_OF[0](op)
        cls = _GRAD_FN_CLASSES[op] = type(name, (_GradFnNode,), {"__slots__": ()})
    return cls(op)


# The C++ element type names upstream's .grad assignment reports a
# gradient's dtype by; the tensor's own side is named by its scalar type.
_GRAD_TYPE_NAMES = {
    "float16": "c10::Half", "bfloat16": "c10::BFloat16", "float32": "float", "float64": "double",
    "complex64": "c10::complex<float>", "complex128": "c10::complex<double>", "int8": "signed char",
    "uint8": "unsigned char", "int16": "short int", "int32": "int", "int64": "long int", "bool": "bool",
    "uint16": "short unsigned int", "uint32": "unsigned int", "uint64": "long unsigned int",
}
_SCALAR_TYPE_NAMES = {
    "float16": "Half", "bfloat16": "BFloat16", "float32": "Float", "float64": "Double", "complex64": "ComplexFloat",
    "complex128": "ComplexDouble", "int8": "Char", "uint8": "Byte", "int16": "Short", "int32": "Int",
    "int64": "Long", "bool": "Bool", "uint16": "UInt16", "uint32": "UInt32", "uint64": "UInt64",
}


def _dtype_word(dtype):
    return str(dtype).rpartition(".")[2]


def _check_assigned_grad(tensorbase, tensor, grad):
    # A gradient set by hand must be usable as the tensor's gradient: the
    # optimizers and the accumulation that follow read it as one.
    if not isinstance(grad, tensorbase):
        raise TypeError("assigned grad expected to be a Tensor or None but got grad of type {}".format(
            type(grad).__name__))
    if grad is tensor:
        raise RuntimeError("can't assign Variable as its own grad")
    if grad.dtype != tensor.grad_dtype:
        word, own = _dtype_word(grad.dtype), _dtype_word(tensor.grad_dtype)
        raise RuntimeError(
            "attempting to assign a gradient with dtype '{}' to a tensor with grad_dtype '{}'. The gradient must "
            "match the tensor's grad_dtype (defaults to the tensor's dtype). You can set the tensor's grad_dtype "
            "attribute with a specific dtype, or None to allow any dtype. Set grad_dtype with caution. Diverging "
            "the dtypes of a tensor and its gradient may break downstream systems that assume they match.".format(
                _GRAD_TYPE_NAMES.get(word, word), _SCALAR_TYPE_NAMES.get(own, own)))
    if grad.device.type != tensor.device.type:
        raise RuntimeError(
            "attempting to assign a gradient with device type '{}' to a tensor with device type '{}'. Please "
            "ensure that the gradient and the tensor are on the same device".format(
                grad.device.type, tensor.device.type))
    if grad.shape != tensor.shape:
        raise RuntimeError(
            "attempting to assign a gradient of size '{}' to a tensor of size '{}'. Please ensure that the "
            "gradient and the tensor are the same size".format(list(grad.shape), list(tensor.shape)))


def _install_autograd_shape(tensorbase):
    _install_make_subclass(tensorbase, lambda owner, name, value, only_if_stub=False: setattr(owner, name, value))

    def requires_grad_(self, mode=True):
        if self._shim_from_op is not None:
            # A computed tensor already requires grad: asking for that again changes nothing.
            if mode:
                return self
            raise RuntimeError(
                "you can only change requires_grad flags of leaf variables. If you want to use a computed variable "
                "in a subgraph that doesn't require differentiation use var_no_grad = var.detach().")
        _refuse_non_floating_requires_grad(self, mode, "only Tensors of floating point dtype can require gradients")
        self.requires_grad = bool(mode)
        return self

    def get_grad(self):
        return self._shim_grad

    def set_grad(self, value):
        if value is not None:
            _check_assigned_grad(tensorbase, self, value)
        self._shim_grad = value

    def del_grad(self):
        self._shim_grad = None

    def get_data(self):
        # A new tensor object over the same storage, outside the graph: it does
        # not require a gradient and writes through it are not recorded. A
        # subclass with its own __torch_dispatch__ sees the detach, as upstream
        # hands its shallow copy of such a tensor to the subclass.
        torch = sys.modules.get("torch")
        tensor_cls = getattr(torch, "Tensor", tensorbase)
        cls = type(self)
        if cls is not tensor_cls and (getattr(cls, "__torch_dispatch__", None)
                                      is not getattr(tensor_cls, "__torch_dispatch__", None)):
            return self.detach()
        out = tensorbase.__new__(tensor_cls, self)
        if out.requires_grad:
            out.requires_grad = False
        if out._backward_hooks is not None:
            out._backward_hooks = None
        # Writes through it are not counted against the tensor's graph.
        out._shim_set_own_version()
        return out

    def set_data(self, value):
        if not isinstance(value, tensorbase):
            raise TypeError("torch._C shim: Tensor.data can only be set to a TensorBase, got {}".format(
                type(value).__name__))
        # The tensor keeps its kind of device and, while it asks for a
        # gradient, a dtype a gradient can have.
        if not _shallow_copy_compatible(self, value):
            raise RuntimeError("Attempted to call `variable.set_data(tensor)`, but `variable` and `tensor` have "
                               "incompatible tensor type.")
        if self.requires_grad and not (value.is_floating_point() or value.is_complex()):
            raise RuntimeError("data set to a tensor that requires gradients must be floating point or complex dtype")
        self._shim_set_data(value)

    def retain_grad(self):
        if not self.requires_grad:
            raise RuntimeError("can't retain_grad on Tensor that has requires_grad=False")
        if self._shim_from_op is not None and not self._shim_retains_grad:
            _asked_for_node(self)
            self._shim_set_retains_grad(True)

    requires_grad_.__qualname__ = "TensorBase.requires_grad_"
    retain_grad.__qualname__ = "TensorBase.retain_grad"
    tensorbase.requires_grad_ = requires_grad_
    tensorbase.retain_grad = retain_grad
    tensorbase.grad_fn = property(_grad_fn)
    tensorbase.grad = property(get_grad, set_grad, del_grad)
    tensorbase.is_leaf = property(_is_leaf)
    tensorbase.retains_grad = property(lambda self: bool(self._shim_retains_grad))
    tensorbase.data = property(get_data, set_data)
    # Tensor.register_post_accumulate_grad_hook keeps its hooks here; the
    # engine runs them after a gradient is accumulated into .grad.
    tensorbase._post_accumulate_grad_hooks = None
