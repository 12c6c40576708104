# ---------------------------------------------------------------------------
# Custom autograd.Function calls on the eager tape. apply runs the forward
# with grad mode off and, when grad mode is on and a tensor input requires
# grad, records one node for the call (_custom_function_record) whose
# outputs are produced by it; the reverse sweep hands that node's output
# gradients to the backward object's _shim_run_backward, which runs the
# user's backward (or vjp) with upstream's checks. Also the backward
# object's members: saved_tensors, needs_input_grad and its hooks.
# ---------------------------------------------------------------------------
import collections
import re

_CUSTOM_LABEL = "autograd.Function:"
_SAVED_FREED = ("Trying to backward through the graph a second time (or directly access saved tensors after they "
                "have already been freed). Saved intermediate values of the graph are freed when you call "
                ".backward() or autograd.grad(). Specify retain_graph=True if you need to backward through the graph "
                "a second time or if you need to access saved tensors after calling backward.")


def _is_differentiable_dtype(t):
    return t.is_floating_point() or t.is_complex()


def _run_forward(module, cls, ctx, args, kwargs):
    fn_mod = sys.modules.get("torch.autograd.function")
    setup = getattr(cls, "setup_context", None)
    predicate = getattr(fn_mod, "_is_setup_context_defined", None) if fn_mod is not None else None
    if setup is not None and predicate is not None and predicate(setup):
        output = cls.forward(*args, **kwargs)
        cls.setup_context(ctx, args, output)
        return output
    return cls.forward(ctx, *args, **kwargs)


def _apply_custom_function(module, cls, ctx, args, kwargs):
    forward_ad = sys.modules.get("torch.autograd.forward_ad")
    if forward_ad is not None and getattr(forward_ad, "_current_level", -1) >= 0:
        raise NotImplementedError(
            "torch._C tape: forward-mode AD through a custom autograd.Function ({}.jvp) -- the tape records reverse "
            "mode only".format(cls.__name__))
    tensorbase = module.TensorBase
    is_tensor = tuple(isinstance(a, tensorbase) for a in args)
    needs = tuple(t and a.requires_grad for t, a in zip(is_tensor, args))
    ctx._shim_needs_input_grad = needs
    ctx._shim_is_tensor_input = is_tensor
    recording = module.is_grad_enabled() and any(needs)
    output = _no_grad_call(module, _run_forward, module, cls, ctx, args, kwargs)
    if not recording:
        return output
    return _record_custom_call(module, ctx, args, needs, output)


def _record_custom_call(module, ctx, args, needs, output):
    tensorbase = module.TensorBase
    single = not isinstance(output, tuple)
    outs = (output,) if single else output
    dirty = {id(t) for t in (getattr(ctx, "dirty_tensors", None) or ())}
    non_diff = {id(t) for t in (getattr(ctx, "non_differentiable", None) or ())}
    input_at = {id(a): i for i, a in enumerate(args) if isinstance(a, tensorbase)}
    dirty_at, results, graph, meta = [], [], [], []
    for o in outs:
        if not isinstance(o, tensorbase):
            results.append(o)
            graph.append(None)
            meta.append(None)
            continue
        if id(o) in dirty:
            if o.requires_grad and o._shim_from_op is None:
                raise RuntimeError("a leaf Variable that requires grad has been used in an in-place operation.")
            if id(o) in input_at:
                dirty_at.append(input_at[id(o)])
            out = o
        elif id(o) in input_at:
            # An input returned as it is becomes a new tensor over the same
            # data, produced by the call.
            out = _no_grad_call(module, o.detach if id(o) in non_diff else o.view_as, *(() if id(o) in non_diff else (o,)))
        else:
            out = o
        if id(o) in non_diff or not _is_differentiable_dtype(out):
            if out.requires_grad:
                out = _no_grad_call(module, out.detach)
            graph.append(None)
        else:
            graph.append(out)
        meta.append((tuple(out.shape), out.dtype, out.device))
        results.append(out)
    missing = dirty - {id(o) for o in outs}
    if missing:
        raise RuntimeError("Some elements marked as dirty during the forward method were not returned as output. "
                           "The inputs that are modified inplace must all be outputs of the Function.")
    ctx._shim_output_meta = tuple(meta)
    ctx._shim_input_meta = tuple((tuple(a.shape), a.dtype) if need else None for a, need in zip(args, needs))
    to_save = getattr(ctx, "to_save", None) or ()
    ctx._shim_saved = tuple((t, module._storage_version(t) if isinstance(t, tensorbase) else None) for t in to_save)
    module._custom_function_record(ctx, tuple(a if need else None for a, need in zip(args, needs)), graph,
                                   tuple(dirty_at), type(ctx).__name__)
    return results[0] if single else tuple(results)


def _modified_message(module, t, saved, now):
    kind = t.type()
    where = ","
    grad_fn = t.grad_fn
    if grad_fn is not None:
        # The producing node by its operator's name: AddBackward0 -> Add.
        where = ", which is output 0 of {},".format(re.sub(r"Backward\d*$", "", type(grad_fn).__name__))
    return ("one of the variables needed for gradient computation has been modified by an inplace operation: "
            "[{} [{}]]{} is at version {}; expected version {} instead. Hint: enable anomaly detection to find the "
            "operation that failed to compute its gradient, with torch.autograd.set_detect_anomaly(True, check_nan=False).".format(
                kind, ", ".join(str(d) for d in t.shape), where, now, saved))


def _saved_tensors(module, ctx):
    saved = getattr(ctx, "_shim_saved", None)
    if saved is None:
        return tuple(getattr(ctx, "to_save", None) or ())
    if saved == "freed":
        raise RuntimeError(_SAVED_FREED)
    for t, version in saved:
        if version is not None:
            now = module._storage_version(t)
            if now is not None and now != version:
                raise RuntimeError(_modified_message(module, t, version, now))
    return tuple(t for t, _ in saved)


def _gradients_checked(module, ctx, result):
    name = type(ctx).__name__
    is_tensor = getattr(ctx, "_shim_is_tensor_input", ())
    needs = ctx._shim_needs_input_grad
    grads = result if isinstance(result, tuple) else (result,)
    expected = len(needs)
    if len(grads) > expected and all(g is None for g in grads[expected:]):
        grads = grads[:expected]
    if len(grads) != expected:
        raise RuntimeError("function {} returned an incorrect number of gradients (expected {}, got {})".format(
            name, expected, len(grads)))
    out = []
    for i, g in enumerate(grads):
        if g is not None and not is_tensor[i]:
            raise RuntimeError("function {} returned a gradient different than None at position {}, but the "
                               "corresponding forward input was not a Variable".format(name, i + 1))
        out.append(g)
    return out


def _gradients_fitted(module, ctx, grads):
    name = type(ctx).__name__
    out = []
    for i, g in enumerate(grads):
        x = ctx._shim_input_meta[i]
        if g is None or x is None:
            out.append(None)
            continue
        shape, dtype = x
        if tuple(g.shape) != shape:
            if not _expandable_to(shape, tuple(g.shape)):
                raise RuntimeError("Function {} returned an invalid gradient at index {} - got {} but expected shape "
                                   "compatible with {}".format(name, i, list(g.shape), list(shape)))
            g = _sum_to(g, shape)
        if g.dtype != dtype:
            g = g.to(dtype)
        out.append(g)
    return tuple(out)


def _sum_to(g, shape):
    # The gradient of a tensor of `shape` broadcast to g's shape.
    lead = g.dim() - len(shape)
    if lead:
        g = g.sum(dim=tuple(range(lead)))
    dims = tuple(i for i, n in enumerate(shape) if n == 1 and g.shape[i] != 1)
    return g.sum(dim=dims, keepdim=True) if dims else g


def _expandable_to(shape, desired):
    if len(shape) > len(desired):
        return False
    for a, b in zip(reversed(shape), reversed(desired)):
        if a != b and a != 1:
            return False
    return True


def _run_custom_backward(module, ctx, grads):
    grads = tuple(grads)
    for hook in list(getattr(ctx, "_shim_prehooks", {}).values()):
        answer = hook(grads)
        if answer is not None:
            grads = tuple(answer)
    meta = getattr(ctx, "_shim_output_meta", ())
    if getattr(ctx, "materialize_grads", True):
        grads = tuple(g if g is not None or m is None else
                      module._aten_dispatch("aten.zeros.default", list(m[0]), dtype=m[1], device=m[2])
                      for g, m in zip(grads, meta))
    result = ctx.apply(*grads)
    grad_inputs = _gradients_checked(module, ctx, result)
    for hook in list(getattr(ctx, "_shim_hooks", {}).values()):
        answer = hook(tuple(grad_inputs), grads)
        if answer is not None:
            grad_inputs = list(answer)
    return _gradients_fitted(module, ctx, grad_inputs)


def _add_hook(ctx, attr, fn):
    hooks = ctx.__dict__.get(attr)
    if hooks is None:
        hooks = collections.OrderedDict()
        setattr(ctx, attr, hooks)
    handle = sys.modules["torch.utils.hooks"].RemovableHandle(hooks)
    hooks[handle.id] = fn
    return handle


def _install_custom_function(module, base):
    def _shim_run_backward(self, grads):
        # Grad mode is off for the whole of it, as in upstream's backward
        # without create_graph: checks and hooks record nothing either.
        return _no_grad_call(module, _run_custom_backward, module, self, grads)

    def name(self):
        return type(self).__name__

    def saved_tensors(self):
        return _saved_tensors(module, self)

    def register_hook(self, fn):
        return _add_hook(self, "_shim_hooks", fn)

    def register_prehook(self, fn):
        return _add_hook(self, "_shim_prehooks", fn)

    base._shim_run_backward = _shim_run_backward
    base.saved_tensors = property(saved_tensors)
    base.register_hook = register_hook
    base.register_prehook = register_prehook
    if "name" not in base.__dict__:
        # The node's name, which module backward hooks look for.
        base.name = name
