# ---------------------------------------------------------------------------
# Autograd surface, first share: the per-thread key/value store that
# autograd's Python side uses, the grad-mode flags behind torch.no_grad(),
# and _ImperativeEngine.run_backward, which turns upstream's backward call
# into one reverse sweep over the eager tape (_eager_backward).
# ---------------------------------------------------------------------------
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


def _install_grad_mode(module, varfns):
    state = {"grad": True, "multithreading": True, "layout_enforcement": False, "inference": False}

    def is_grad_enabled():
        return state["grad"]

    def _set_grad_enabled(mode):
        mode = bool(mode)
        state["grad"] = mode
        module._shim_set_grad_enabled_flag(mode)

    def is_inference_mode_enabled():
        return state["inference"]

    def _set_inference_mode_enabled(mode):
        state["inference"] = bool(mode)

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
    setattr(varfns, "is_inference_mode_enabled", is_inference_mode_enabled)
    module._shim_grad_state = state


_UNUSED_GRAD_MESSAGE = ("One of the differentiated Tensors appears to not have been used in the graph. "
                        "Set allow_unused=True if this is the desired behavior.")


def _no_grad_call(module, fn, *args):
    previous = module.is_grad_enabled()
    module._set_grad_enabled(False)
    try:
        return fn(*args)
    finally:
        module._set_grad_enabled(previous)


def _dense_copy_of(grad):
    dense = grad.contiguous()
    if dense.device.type == "vulkan":
        return dense.clone()
    if dense.data_ptr() == grad.data_ptr():
        return dense.clone()
    return dense


def _accumulate_into_grad(module, leaf, grad):
    current = leaf.grad
    if current is None:
        leaf.grad = _no_grad_call(module, _dense_copy_of, grad)
    else:
        _no_grad_call(module, current.add_, grad)


def _install_engine(module):
    engine = getattr(module, "_ImperativeEngine", None)
    if engine is None:
        return

    def run_backward(self, tensors, grad_tensors=(), keep_graph=False, create_graph=False, inputs=(),
                     allow_unreachable=False, accumulate_grad=False):
        if create_graph:
            raise NotImplementedError(
                "not implemented in torch._C shim: create_graph=True -- the eager backward runs under a "
                "NoGradGuard, so the ops it performs are not themselves recorded and a second backward through "
                "them would find an empty graph rather than fail. Double backward, torch.autograd.grad(..., "
                "create_graph=True) and any gradient-penalty term need it; first-order training does not. "
                "docs/training/BACKWARD9.md §6")
        tensors = tuple(tensors)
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
        answer = module._eager_backward(root, seed, None, bool(keep_graph))
        grads = {}
        for leaf, g in zip(answer["tensors"], answer["grads"]):
            if g is not None:
                grads[id(leaf)] = g
        inputs = tuple(inputs) if inputs else ()
        if accumulate_grad:
            if inputs:
                targets = inputs
            else:
                targets = [leaf for leaf in answer["tensors"] if id(leaf) in grads]
            for target in targets:
                g = grads.get(id(target))
                if g is None:
                    if allow_unreachable:
                        continue
                    raise RuntimeError(_UNUSED_GRAD_MESSAGE)
                _accumulate_into_grad(module, target, g)
            return ()
        out = []
        for x in inputs:
            g = grads.get(id(x))
            if g is None and not allow_unreachable:
                raise RuntimeError(_UNUSED_GRAD_MESSAGE)
            out.append(g)
        return tuple(out)

    run_backward.__qualname__ = "_ImperativeEngine.run_backward"
    engine.run_backward = run_backward
