# ---------------------------------------------------------------------------
# Installers whose subsystems this build does not carry yet. Each does the
# least the install sequence needs of it (most do nothing, so the names they
# own stay manifest placeholders that raise NotImplementedError naming
# themselves). A section that
# implements one of them defines it before this one and is kept; every other
# name here carries a _pending prefix so that it shadows nothing.
# ---------------------------------------------------------------------------


def _pending_installer(name, body=None):
    if name in globals():
        return

    def installer(module, *args):
        if body is not None:
            body(module, *args)
        return None

    installer.__name__ = installer.__qualname__ = name
    globals()[name] = installer


def _pending_nn(module, dispatch):
    if not hasattr(module, "_shim_nn_implemented"):
        module._shim_nn_implemented = []
    _pending_nn_activations(module, dispatch)


def _pending_nn_activations(module, dispatch):
    # The activation functions of torch._C._nn, each one operator, until the
    # whole _nn section is built.
    def silu(input):
        return dispatch("aten.silu.default", input)

    def gelu(input, *, approximate="none"):
        return dispatch("aten.gelu.default", input, approximate=approximate)

    def hardtanh(input, min_val=-1.0, max_val=1.0):
        return dispatch("aten.hardtanh.default", input, min_val, max_val)

    def softplus(input, beta=1, threshold=20):
        return dispatch("aten.softplus.default", input, beta, threshold)

    def leaky_relu(input, negative_slope=0.01):
        return dispatch("aten.leaky_relu.default", input, negative_slope)

    def glu(input, dim=-1):
        return dispatch("aten.glu.default", input, dim)

    nn = getattr(module, "_nn", None)
    if nn is None:
        return
    functions = (silu, gelu, hardtanh, softplus, leaky_relu, glu)
    for f in functions:
        f.__qualname__ = f.__name__
        f.__module__ = "torch._C._nn"
        setattr(nn, f.__name__, f)
    module._shim_nn_implemented = sorted(set(module._shim_nn_implemented) | {f.__name__ for f in functions})


def _pending_tensor_methods(module, tensorbase, dispatch, methods):
    # The table-driven members only; the hand-written ones come with the tensor sections.
    for name, entry in methods.items():
        setattr(tensorbase, name, _tensor_method(name, dispatch, entry))


# --- registration: an installer defined by an earlier section is kept ---------

_PENDING_BODIES = {
    "_install_nn": _pending_nn,
    "_install_tensor_methods": _pending_tensor_methods,
}

for _name in ("_install_tensor_methods", "_install_composites", "_install_device", "_install_repr_surface",
              "_install_serialization", "_install_generator_streams", "_install_default_generator",
              "_install_mps_backend", "_install_nn"):
    _pending_installer(_name, _PENDING_BODIES.get(_name))
del _name
