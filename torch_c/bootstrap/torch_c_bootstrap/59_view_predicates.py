# ---------------------------------------------------------------------------
# Questions export and fake-tensor code ask of every traced tensor: is it a
# view (and what is its base), is it an inference / conjugated / negated /
# MKLDNN tensor, is it wrapped by a functorch transform; plus the traceback
# capture pair of the profiler. A view made by a view operator holds its
# base; tensors here carry no conjugate or negative bit and no functorch
# layer.
# ---------------------------------------------------------------------------

_BASE_REFUSAL = (
    "not implemented in torch._C shim: TensorBase._base. This tensor is a view (made by a view operator, "
    "or a vulkan view materialised as a copy), and the shim's PyTensorBase carries no base "
    "tensor to return. Returning None here would tell the caller it is not a view, one line after _is_view() told "
    "it that it is.")

_BIT_REFUSAL = (
    "torch._C._set_{0}(tensor, True): this shim has no {0} bit -- TensorBase.is_{0} answers False as a fact, not "
    "as a stub (docs/graph/EXPORT.md §2.3), because ondrel carries no such flag and PyTensorBase has nowhere to put "
    "one. Accepting this would make the setter invisible to its own getter, so it is refused "
    "(korvane/export/upstream.py, docs/graph/EXPORT5.md §5)")


def _install_tensor_predicates(module, put=_put):
    tb = module.TensorBase

    def _is_definitely_a_view(t):
        try:
            if t.device.type == "vulkan":
                # A vulkan view other than the identity is a dense copy: the
                # device remembers which buffers were materialised from a view.
                return module._vulkan_storage(t)["view_copy"]
            # Made by a view operator over its operand's storage.
            return t._shim_made_by_view
        except Exception:
            return False

    def _is_view(self):
        return _is_definitely_a_view(self)

    def _base(self):
        base = self._shim_view_base
        if base is not None:
            return base
        # Not made by a view operator here; memory it shares with more than
        # itself still marks a view whose base is not known.
        try:
            shares = shares_beyond_itself(self)
        except Exception:
            shares = False
        if shares:
            raise NotImplementedError(_BASE_REFUSAL)
        return None

    def shares_beyond_itself(t):
        if t.device.type == "vulkan":
            return module._vulkan_storage(t)["view_copy"]
        if t.storage_offset() != 0:
            return True
        if t.device.type == "mps":
            return t.numel() != module._shim_mps_storage_elements(t)
        return t.numel() * t.element_size() != t.untyped_storage().nbytes()

    def is_inference(self):
        return False

    def is_conj(self):
        return False

    def is_mkldnn(self):
        return False

    for fn in (_is_view, is_inference, is_conj):
        fn.__qualname__ = "TensorBase." + fn.__name__
        put(tb, fn.__name__, fn)
    put(tb, "_base", property(_base))
    put(tb, "is_mkldnn", property(is_mkldnn))

    def setter(bit):
        def set_bit(tensor, value):
            if value:
                raise NotImplementedError(_BIT_REFUSAL.format(bit))

        return _c_function(set_bit, "_set_" + bit)

    put(module, "_set_conj", setter("conj"))
    put(module, "_set_neg", setter("neg"))


def _install_functorch(module, put=_put):
    functorch = getattr(module, "_functorch", None)
    if functorch is None:
        return

    def answer_false(name):
        def predicate(t):
            return False

        predicate.__name__ = name
        predicate.__qualname__ = "torch._C._functorch." + name
        return predicate

    for name in ("is_legacy_batchedtensor", "is_gradtrackingtensor"):
        put(functorch, name, answer_false(name))
    for name in ("is_batchedtensor", "is_functorch_wrapped_tensor"):
        put(functorch, name, answer_false(name), only_if_stub=True)


class _GatheredFrames:
    __slots__ = ("frames",)

    def __init__(self, frames):
        self.frames = frames

    def __repr__(self):
        return f"<CapturedTraceback {len(self.frames)} frames>"


def _install_profiler(module, put=_put):
    profiler = getattr(module, "_profiler", None)
    if profiler is None:
        return

    def gather_traceback(python=True, script=False, cpp=False):
        if not python:
            return _GatheredFrames([])
        frames = []
        f = sys._getframe(1)
        while f is not None:
            frames.append({"filename": f.f_code.co_filename, "line": f.f_lineno, "name": f.f_code.co_name})
            f = f.f_back
        return _GatheredFrames(frames)

    def symbolize_tracebacks(to_symbolize):
        return [list(t.frames) if isinstance(t, _GatheredFrames) else [] for t in to_symbolize]

    for fn in (gather_traceback, symbolize_tracebacks):
        fn.__qualname__ = "torch._C._profiler." + fn.__name__
        put(profiler, fn.__name__, fn)
