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

_DIRTY_VIEW_OF_SEVERAL = (
    "If your Function modifies inplace an input that is a view of another Tensor, your Function cannot return more "
    "than one Tensor. This is not supported by the current autograd engine. You should either make sure the input is "
    "not a view (using .clone() for example) or make your Function only return one Tensor (potentially splitting it "
    "into two Functions: one doing the inplace that returns a single Tensor and a second one that does the other "
    "operations). You can ask on the forum https://discuss.pytorch.org/ if you need help to do this change.")

_SAVED_RETURNED_INPUT = (
    "An input that has been returned as-is as output is being saved for backward. This is not supported if you "
    "override setup_context. You should return and save a view of the input instead, e.g. with x.view_as(x) or setup "
    "ctx inside the forward function itself.")


def _is_differentiable_dtype(t):
    return t.is_floating_point() or t.is_complex()


def _run_forward(module, cls, ctx, args, kwargs):
    fn_mod = sys.modules.get("torch.autograd.function")
    setup = getattr(cls, "setup_context", None)
    predicate = getattr(fn_mod, "_is_setup_context_defined", None) if fn_mod is not None else None
    if setup is not None and predicate is not None and predicate(setup):
        output = cls.forward(*args, **kwargs)
        ctx._shim_set_up_apart = True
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
    versions = ()
    if recording:
        # The call reads its inputs now, before its forward: a view whose
        # storage was written since it was made is made again first.
        for a, need in zip(args, needs):
            if need:
                module._eager_renew_view(a)
        versions = tuple(module._storage_version(a) if need else None for a, need in zip(args, needs))
    output = _no_grad_call(module, _run_forward, module, cls, ctx, args, kwargs)
    _check_outputs(module, ctx, args, output, recording)
    if not recording:
        return _unrecorded_outputs(module, ctx, args, output)
    # The inputs the forward wrote in place: the call read them before.
    written = tuple(i for i, (a, v) in enumerate(zip(args, versions))
                    if v is not None and module._storage_version(a) != v)
    return _record_custom_call(module, ctx, args, needs, output, written)


def _check_outputs(module, ctx, args, output, recording):
    """Upstream's refusals of a call's outputs, whether or not a graph records
    it: an input marked dirty and not returned; in the setup_context style,
    an input returned as it is, made a view of, and saved."""
    outs = output if isinstance(output, tuple) else (output,)
    dirty = {id(t) for t in (getattr(ctx, "dirty_tensors", None) or ())}
    returned = {id(o) for o in outs}
    if dirty - returned:
        raise RuntimeError("Some elements marked as dirty during the forward method were not returned as output. "
                           "The inputs that are modified inplace must all be outputs of the Function.")
    if getattr(ctx, "_shim_set_up_apart", False):
        non_diff = {id(t) for t in (getattr(ctx, "non_differentiable", None) or ())}

        def made_a_view(a):
            # An input returned as it is comes back as a view of it, but for
            # a detached alias where it requires grad and no graph takes it.
            in_graph = recording and id(a) not in non_diff and _is_differentiable_dtype(a)
            return id(a) in returned and id(a) not in dirty and (in_graph or not a.requires_grad)

        as_is = {id(a) for a in args if isinstance(a, module.TensorBase) and made_a_view(a)}
        if any(id(t) in as_is for t in (getattr(ctx, "to_save", None) or ())):
            raise RuntimeError(_SAVED_RETURNED_INPUT)


def _unrecorded_outputs(module, ctx, args, output):
    """The outputs of a call no graph records: an input returned as it is
    comes back as a new tensor over its data, an alias cut from the graph
    where it requires grad (the call's other outputs were made with grad
    mode off and are returned as they are)."""
    tensorbase = module.TensorBase
    inputs = {id(a) for a in args if isinstance(a, tensorbase)}
    dirty = {id(t) for t in (getattr(ctx, "dirty_tensors", None) or ())}

    def unrecorded(o):
        if not isinstance(o, tensorbase) or id(o) not in inputs:
            return o
        if o.requires_grad:
            return _no_grad_call(module, o.detach)
        return o if id(o) in dirty else _no_grad_call(module, o.view_as, o)

    if isinstance(output, tuple):
        return tuple(unrecorded(o) for o in output)
    return unrecorded(output)


def _record_custom_call(module, ctx, args, needs, output, written):
    tensorbase = module.TensorBase
    single = not isinstance(output, tuple)
    outs = (output,) if single else output
    dirty = {id(t) for t in (getattr(ctx, "dirty_tensors", None) or ())}
    non_diff = {id(t) for t in (getattr(ctx, "non_differentiable", None) or ())}
    input_at = {id(a): i for i, a in enumerate(args) if isinstance(a, tensorbase)}
    dirty_at, dense_at, results, graph, meta = [], [], [], [], []
    for o in outs:
        if not isinstance(o, tensorbase):
            results.append(o)
            graph.append(None)
            meta.append(None)
            continue
        if id(o) in dirty:
            if o.requires_grad and o._shim_from_op is None:
                raise RuntimeError("a leaf Variable that requires grad has been used in an in-place operation.")
            if o._base is not None and len(outs) > 1:
                raise RuntimeError(_DIRTY_VIEW_OF_SEVERAL)
            if id(o) in input_at:
                dirty_at.append(input_at[id(o)])
            if o._base is not None:
                # The storage's gradient reaches the call through the view,
                # handed over as a contiguous copy.
                dense_at.append(len(results))
            out = o
        elif id(o) in input_at:
            # An input returned as it is becomes a new tensor over the same
            # data, produced by the call.
            out = _no_grad_call(module, o.detach if id(o) in non_diff else o.view_as, *(() if id(o) in non_diff else (o,)))
        else:
            out = o
        if id(o) in non_diff or not _is_differentiable_dtype(out):
            # A view the forward made keeps its flag (and no graph).
            if out.requires_grad and (id(o) in input_at or out._base is None):
                out = _no_grad_call(module, out.detach)
            graph.append(None)
        else:
            graph.append(out)
        meta.append((tuple(out.shape), out.dtype, out.device))
        results.append(out)
    ctx._shim_output_meta = tuple(meta)
    ctx._shim_dense_at = tuple(dense_at)
    ctx._shim_input_meta = tuple((tuple(a.shape), a.dtype, a.device) if need else None for a, need in zip(args, needs))
    to_save = getattr(ctx, "to_save", None) or ()
    ctx._shim_saved = tuple((t, module._storage_version(t) if isinstance(t, tensorbase) else None) for t in to_save)
    module._custom_function_record(ctx, tuple(a if need else None for a, need in zip(args, needs)), graph,
                                   tuple(dirty_at), type(ctx).__name__, written)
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
        shape, dtype, device = x
        if tuple(g.shape) != shape:
            if not _expandable_to(shape, tuple(g.shape)):
                raise RuntimeError("Function {} returned an invalid gradient at index {} - got {} but expected shape "
                                   "compatible with {}".format(name, i, list(g.shape), list(shape)))
            g = _sum_to(g, shape)
        if g.dtype != dtype:
            g = g.to(dtype)
        if g.device != device and g.dim() == 0:
            # A single number is moved to the input's device.
            g = g.to(device)
        if g.device != device:
            raise RuntimeError("Function {} returned an invalid gradient at index {} - expected device {} but got "
                               "{}".format(name, i, device, g.device))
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


def _checked_hook_answers(module, hook, grads, answer):
    """A node hook's answer in place of the gradients `grads` (a tuple) it
    was given: a tuple as long, each entry None or a tensor of its gradient's
    size, dtype and device (a None gradient stays None)."""
    if not isinstance(answer, tuple):
        raise TypeError("expected tuple, but hook returned '{}'".format(type(answer).__name__))
    if len(answer) != len(grads):
        raise RuntimeError("hook '{}' has returned an incorrect number of values (got {}, but expected {})".format(
            _hook_name(hook), len(answer), len(grads)))
    for g, a in zip(grads, answer):
        if a is not None:
            if g is None:
                raise RuntimeError("can't replace a None gradient with a non-None value")
            _checked_hook_answer(module.TensorBase, hook, g, a)
    return answer


def _run_custom_backward(module, ctx, grads):
    grads = tuple(grads)
    for hook in list(getattr(ctx, "_shim_prehooks", {}).values()):
        answer = hook(grads)
        if answer is not None:
            grads = _checked_hook_answers(module, hook, grads, answer)
    meta = getattr(ctx, "_shim_output_meta", ())
    grads = tuple(_no_grad_call(module, lambda g=g: g.clone(memory_format=module.contiguous_format))
                  if k in getattr(ctx, "_shim_dense_at", ()) and g is not None else g for k, g in enumerate(grads))
    # The user's backward sees absent gradients as zeros unless told not to;
    # the hooks after it see them as they arrived.
    materialized = grads
    if getattr(ctx, "materialize_grads", True):
        materialized = tuple(g if g is not None or m is None else
                             module._aten_dispatch("aten.zeros.default", list(m[0]), dtype=m[1], device=m[2])
                             for g, m in zip(grads, meta))
    result = ctx.apply(*materialized)
    grad_inputs = _gradients_checked(module, ctx, result)
    fitted = _gradients_fitted(module, ctx, grad_inputs)
    hooks = list(getattr(ctx, "_shim_hooks", {}).values())
    if not hooks:
        return fitted
    # The hooks see one gradient per tensor input: fitted to the input where
    # it takes one, as it was returned where it does not.
    tensor_at = [i for i, t in enumerate(ctx._shim_is_tensor_input) if t]
    seen = tuple(fitted[i] if ctx._shim_input_meta[i] is not None else grad_inputs[i] for i in tensor_at)
    for hook in hooks:
        answer = hook(seen, grads)
        if answer is not None:
            seen = _checked_hook_answers(module, hook, seen, answer)
    replaced = [None] * len(grad_inputs)
    for i, g in zip(tensor_at, seen):
        replaced[i] = g
    return _gradients_fitted(module, ctx, replaced)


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

    def _shim_free_saved(self):
        # After a backward that keeps no graph: reading them again refuses.
        if getattr(self, "_shim_saved", None) is not None:
            self._shim_saved = "freed"

    def register_hook(self, fn):
        return _add_hook(self, "_shim_hooks", fn)

    def register_prehook(self, fn):
        return _add_hook(self, "_shim_prehooks", fn)

    base._shim_run_backward = _shim_run_backward
    base.saved_tensors = property(saved_tensors)
    base._shim_free_saved = _shim_free_saved
    base.register_hook = register_hook
    base.register_prehook = register_prehook
    if "name" not in base.__dict__:
        # The node's name, which module backward hooks look for.
        base.name = name
