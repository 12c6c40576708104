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


def _pending_tensor_methods(module, tensorbase, dispatch, methods):
    # The table-driven members only; the hand-written ones come with the tensor sections.
    for name, entry in methods.items():
        setattr(tensorbase, name, _tensor_method(name, dispatch, entry))


# --- registration: an installer defined by an earlier section is kept ---------

_PENDING_BODIES = {
    "_install_tensor_methods": _pending_tensor_methods,
}

for _name in ("_install_tensor_methods", "_install_device", "_install_repr_surface",
              "_install_serialization", "_install_generator_streams", "_install_default_generator",
              "_install_mps_backend"):
    _pending_installer(_name, _PENDING_BODIES.get(_name))
del _name
