# ---------------------------------------------------------------------------
# Tensor._make_subclass: re-types a tensor's data as a subclass instance
# without running the subclass's own constructor. A fuller autograd-shaped
# installer that provides it as well is kept; this one only fills the
# placeholder. Tensor.as_subclass: an alias of the tensor (in the graph, a
# view of it) of the given subclass, what torch.Tensor's __torch_function__
# converts its results with; no override or mode is consulted for it.
# ---------------------------------------------------------------------------
import inspect


def _install_make_subclass(tensorbase, put=_put):
    def _make_subclass(cls, data, require_grad=False, dispatch_strides=False, dispatch_device=False,
                       device_for_backend_keys=None):
        # Its reads and its write are its own: no torch-function mode or override is handed them.
        old = _shim_torch_function_state(2)
        try:
            # The constructor's wording, not the requires_grad setter's.
            if require_grad and not (data.dtype.is_floating_point or data.dtype.is_complex):
                raise RuntimeError(_FACTORY_REQUIRES_GRAD_REFUSAL)
            obj = tensorbase.__new__(cls, data)
            obj.requires_grad = bool(require_grad)
        finally:
            _shim_torch_function_state(old)
        return obj

    _make_subclass.__qualname__ = "TensorBase._make_subclass"
    _make_subclass.__signature__ = inspect.Signature([
        inspect.Parameter("args", inspect.Parameter.VAR_POSITIONAL),
        inspect.Parameter("kwargs", inspect.Parameter.VAR_KEYWORD)])
    put(tensorbase, "_make_subclass", staticmethod(_make_subclass), only_if_stub=True)

    def as_subclass(self, cls):
        if not isinstance(cls, type):
            raise TypeError("cls must be a type (got {})".format(type(cls).__name__))
        if not issubclass(cls, tensorbase):
            raise TypeError("Creating a Tensor subclass from a class that does not inherit from Tensor is not "
                            "possible. Make sure your class inherits from Tensor.")
        # Neither the receiver's __torch_function__ nor a torch-function mode
        # is handed the call: stripping a subclass inside its own override
        # (as_subclass(torch.Tensor)) must not come back to it.
        old = _shim_torch_function_state(2)
        try:
            alias = _current_door()("aten.alias.default", self)
        finally:
            _shim_torch_function_state(old)
        try:
            # The alias itself, re-typed: it keeps its place in the graph.
            alias.__class__ = cls
            return alias
        except TypeError:
            # A class whose instances are laid out otherwise (__slots__) gets a new object over the alias.
            return tensorbase.__new__(cls, alias)

    as_subclass.__qualname__ = "TensorBase.as_subclass"
    as_subclass._catches_torch_function = True
    put(tensorbase, "as_subclass", as_subclass, only_if_stub=True)
