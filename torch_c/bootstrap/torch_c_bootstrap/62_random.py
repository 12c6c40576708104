# ---------------------------------------------------------------------------
# Random streams on the Python side: torch.Generator objects over the
# module's stream registry, torch.default_generator over the process stream,
# and the random composites (randn, rand, randn_like, rand_like, normal),
# each an empty tensor followed by an in-place fill.
# ---------------------------------------------------------------------------

import copyreg

_GENERATOR_DEVICE_REFUSAL = ("torch._C shim: torch.Generator(device={}) -- only cpu generators exist here; there is "
                             "no per-device stream for an accelerator")
_RANDOM_OUT_REFUSAL = ("not implemented in torch._C shim: torch.{}(out=...) -- upstream resizes the out tensor to "
                       "the requested shape, which needs a kernel this shim does not have (no aten::empty.out, no "
                       "generic resize_); construct into a fresh tensor instead")
_NORMAL_OUT_REFUSAL = ("not implemented in torch._C shim: torch.normal(out=...) -- upstream resizes the out tensor "
                       "to the requested shape, which needs a kernel this shim does not have (no "
                       "aten::normal.*_out, no generic resize_); construct into a fresh tensor instead")
_NORMAL_SIZE_WITH_TENSOR = "torch.normal(): size= is only valid when both mean and std are plain numbers, not Tensors"
_NORMAL_OPTIONS_WITHOUT_SIZE = (
    "not implemented in torch._C shim: torch.normal(dtype=/layout=/device=/pin_memory=...) without size= -- "
    "upstream's own arg parser only accepts these together with size= (the float_float overload); with a Tensor "
    "mean or std the result's dtype/device/layout come from that tensor instead")
_SIZE_TWICE = "{}() received an invalid combination of arguments - the size is given both as numbers and as size="
_SIZE_NOT_SEQUENCE = "{}(): argument 'size' must be tuple of ints, not {}"
_NORMAL_MISSING_SIZE = "torch.normal(): missing required argument 'size' (mean and std are both plain numbers)"


def _state_tensor(module, data):
    return module._tensor_new_from_data(list(data), module.uint8, module.device("cpu"))


def _state_bytes(module, state):
    if (not isinstance(state, module.TensorBase) or state.dtype != module.uint8
            or state.device.type != "cpu"):
        raise TypeError("RNG state must be a torch.ByteTensor")
    if not state.is_contiguous():
        raise RuntimeError("RNG state must be contiguous")
    values = state.tolist()
    while values and isinstance(values[0], list):
        values = [x for row in values for x in row]
    return bytes(values if isinstance(values, list) else [values])


def _install_generator_streams(module):
    gen_type = module.Generator

    def __init__(self, device="cpu"):
        kind = device.type if hasattr(device, "type") else str(device).split(":", 1)[0]
        if kind != "cpu":
            raise NotImplementedError(_GENERATOR_DEVICE_REFUSAL.format(repr(str(device))))
        self._shim_gen_id = module._shim_gen_new()

    def __del__(self):
        gid = getattr(self, "_shim_gen_id", None)
        if gid is not None:
            self._shim_gen_id = None
            module._shim_gen_free(gid)

    def manual_seed(self, seed):
        module._shim_gen_manual_seed(self._shim_gen_id, seed)
        return self

    def seed(self):
        return module._shim_gen_reseed(self._shim_gen_id)

    def initial_seed(self):
        return module._shim_gen_initial_seed(self._shim_gen_id)

    def get_state(self):
        return _state_tensor(module, module._shim_gen_get_state(self._shim_gen_id))

    def set_state(self, new_state):
        module._shim_gen_set_state(self._shim_gen_id, _state_bytes(module, new_state))
        return self

    # A copy (copy, deepcopy, pickle) is a new stream in the same state.
    def __reduce__(self):
        return (type(self), (self.device,), (self.initial_seed(), None, self.get_state()))

    def __setstate__(self, state):
        seed, _offset, new_state = state
        self.manual_seed(seed)
        if isinstance(new_state, bytes):
            module._shim_gen_set_state(self._shim_gen_id, new_state)
        else:
            self.set_state(new_state)

    # copy and pickle take the state as bytes: this build pickles no tensor
    # (the legacy storage container is refused), and bytes copy and pickle
    # alike.
    def reduce_for_copy(gen):
        return (gen_type, (gen.device,), (gen.initial_seed(), None, _state_bytes(module, gen.get_state())))

    copyreg.pickle(gen_type, reduce_for_copy)

    for fn in (__init__, __del__, manual_seed, seed, initial_seed, get_state, set_state, __reduce__, __setstate__):
        fn.__qualname__ = "Generator." + fn.__name__
        setattr(gen_type, fn.__name__, fn)


def _install_default_generator(module):
    gen = module.Generator()
    module._shim_gen_free(gen._shim_gen_id)
    gen._shim_gen_id = None
    gen._shim_is_default_generator = True

    def manual_seed(seed):
        module._shim_manual_seed(seed)
        return gen

    def seed():
        return module._shim_reseed()

    def initial_seed():
        return module._shim_initial_seed()

    def get_state():
        return _state_tensor(module, module._shim_gen_get_state(None))

    def set_state(new_state):
        module._shim_gen_set_state(None, _state_bytes(module, new_state))
        return gen

    gen.manual_seed = manual_seed
    gen.seed = seed
    gen.initial_seed = initial_seed
    gen.get_state = get_state
    gen.set_state = set_state
    module.default_generator = gen


def _factory_size(args):
    if len(args) == 1 and isinstance(args[0], (list, tuple)):
        return list(args[0])
    return list(args)


def _empty_keywords(requires_grad, dtype, layout, device, pin_memory):
    kw = {"requires_grad": requires_grad}
    for name, value in (("dtype", dtype), ("layout", layout), ("device", device)):
        if value is not None:
            kw[name] = value
    if pin_memory:
        kw["pin_memory"] = pin_memory
    return kw


def _like_keywords(requires_grad, dtype, layout, device, memory_format, pin_memory=False):
    kw = _empty_keywords(requires_grad, dtype, layout, device, pin_memory)
    if memory_format is not None:
        kw["memory_format"] = memory_format
    return kw


def _fill(tensor, method, generator, a=0.0, b=1.0):
    if generator is not None:
        return getattr(tensor, method)(a, b, generator=generator)
    return getattr(tensor, method)(a, b)


def _requiring_grad(t, requires_grad):
    if requires_grad:
        t.requires_grad_(True)
    return t


def _broadcast_shape_of(a, b):
    """The shape two shapes broadcast to, refused as upstream refuses it: at
    the last dimension that does not match."""
    a, b = list(a), list(b)
    n = max(len(a), len(b))
    a = [1] * (n - len(a)) + a
    b = [1] * (n - len(b)) + b
    out = [0] * n
    for i in reversed(range(n)):
        x, y = a[i], b[i]
        if x != y and x != 1 and y != 1:
            raise RuntimeError("The size of tensor a ({}) must match the size of tensor b ({}) at non-singleton "
                               "dimension {}".format(x, y, i))
        out[i] = y if x == 1 else x
    return out


def _check_normal_std(std, std_t):
    if std_t:
        if not bool(std.detach().ge(0.0).all()):
            raise RuntimeError("normal expects all elements of std >= 0.0")
    elif not float(std) >= 0.0:
        raise RuntimeError("normal expects std >= 0.0, but found std {:g}".format(float(std)))


def _normal_tensor_forms(module, varfns, mean, std, mean_t, std_t, generator):
    # The draw takes the mean's dtype (the std's when the mean is a number)
    # and is combined with the operands in place, in that dtype: a tensor
    # mean with a number std draws N(0, std) and adds the mean; otherwise a
    # standard draw is scaled by std and shifted by the mean.
    like = mean if mean_t else std
    shape = _broadcast_shape_of(mean.shape, std.shape) if mean_t and std_t else list(like.shape)
    out = varfns.empty(shape, dtype=like.dtype, device=like.device)
    if mean_t and not std_t:
        _fill(out, "normal_", generator, 0.0, float(std))
        out.add_(mean.detach())
    else:
        _fill(out, "normal_", generator)
        out.mul_(std.detach()).add_(mean.detach() if mean_t else mean)
    if mean_t and std_t:
        return _record_zero_gradient(module, "NormalBackward3", out, (mean, std))
    return _record_zero_gradient(module, "NormalBackward1" if mean_t else "NormalBackward2", out, (like,))


# The nodes of normal's tensor forms, by upstream's names: the draw does not
# depend on its mean or std as a function, so the gradient of each operand
# is zeros of its own shape and dtype.
_ZERO_GRADIENT_NODES = {}


def _zero_gradient_node(module, name, inputs):
    cls = _ZERO_GRADIENT_NODES.get(name)
    if cls is None:
        def _shim_run_backward(self, grads):
            return tuple(None if x is None else
                         module._aten_dispatch("aten.zeros.default", list(x[0]), dtype=x[1], device=x[2])
                         for x in self._shim_inputs)

        cls = _ZERO_GRADIENT_NODES[name] = type(name, (_GradFnNode,), {
            "__slots__": ("_shim_inputs",), "_shim_run_backward": _shim_run_backward})
    node = cls(_CUSTOM_LABEL + name)
    node._shim_inputs = tuple(None if t is None else (tuple(t.shape), t.dtype, t.device) for t in inputs)
    return node


def _record_zero_gradient(module, name, out, operands):
    # One node on the eager tape, through the custom-function record: its
    # result's grad_fn is the node, and a backward reaches each operand that
    # requires grad with zeros.
    wanted = tuple(t if t.requires_grad else None for t in operands)
    if not module._shim_grad_enabled_flag() or all(t is None for t in wanted):
        return out
    module._custom_function_record(_zero_gradient_node(module, name, wanted), wanted, [out], (), name)
    return out


def _install_random_composites(module, varfns):
    def make_fill(name, method):
        def fill(*dims, size=None, generator=None, out=None, dtype=None, layout=None, device=None,
                 requires_grad=False, pin_memory=False):
            # The size comes as numbers, as one sequence, or as the size= keyword alone.
            if size is not None:
                if dims:
                    raise TypeError(_SIZE_TWICE.format(name))
                if not isinstance(size, (list, tuple)):
                    raise TypeError(_SIZE_NOT_SEQUENCE.format(name, type(size).__name__))
                dims = (size,)
            requires_grad = _requires_grad_flag(name, requires_grad)
            if out is not None:
                raise NotImplementedError(_RANDOM_OUT_REFUSAL.format(name))
            # The draw is written before the result requires grad: a leaf that
            # requires grad refuses in-place writes.
            t = varfns.empty(_factory_size(dims), **_empty_keywords(False, dtype, layout, device, pin_memory))
            return _requiring_grad(_fill(t, method, generator), requires_grad)
        fill.__name__ = fill.__qualname__ = name
        return fill

    def make_like(name, method):
        def like(input, *, generator=None, dtype=None, layout=None, device=None, pin_memory=False,
                 requires_grad=False, memory_format=None):
            requires_grad = _requires_grad_flag(name, requires_grad)
            t = varfns.empty_like(input, **_like_keywords(False, dtype, layout, device, memory_format, pin_memory))
            return _requiring_grad(_fill(t, method, generator), requires_grad)
        like.__name__ = like.__qualname__ = name
        return like

    def normal(mean=0.0, std=1.0, size=None, *, generator=None, out=None, dtype=None, layout=None, device=None,
               pin_memory=None):
        if out is not None:
            raise NotImplementedError(_NORMAL_OUT_REFUSAL)
        dispatch = module._aten_dispatch
        mean_t = isinstance(mean, module.TensorBase)
        std_t = isinstance(std, module.TensorBase)
        if size is not None:
            if mean_t or std_t:
                raise TypeError(_NORMAL_SIZE_WITH_TENSOR)
            t = varfns.empty(list(size), **_empty_keywords(False, dtype, layout, device, pin_memory))
            return _fill(t, "normal_", generator, float(mean), float(std))
        if dtype is not None or layout is not None or device is not None or pin_memory is not None:
            raise NotImplementedError(_NORMAL_OPTIONS_WITHOUT_SIZE)
        if not mean_t and not std_t:
            raise TypeError(_NORMAL_MISSING_SIZE)
        _check_normal_std(std, std_t)
        return _normal_tensor_forms(module, varfns, mean, std, mean_t, std_t, generator)

    fns = [make_fill("randn", "normal_"), make_fill("rand", "uniform_"), make_like("randn_like", "normal_"),
           make_like("rand_like", "uniform_"), normal]
    for fn in fns:
        fn.__module__ = "torch._C"
        setattr(varfns, fn.__name__, fn)
