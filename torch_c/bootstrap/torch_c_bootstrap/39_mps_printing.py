# ---------------------------------------------------------------------------
# Printing device (mps, vulkan) and complex tensors. torch's formatter finds
# the width and notation of the values with masked_select, abs and friends and
# reads them one by one with item(); on mps masked_select is a host read-back
# refusal, and the vulkan device serves none of those operators. Printing
# consumes values on the host, like tolist(), so the formatter's value pass is
# handed the tensor read back once, while the prefix and suffixes
# (device='mps:0', dtype, grad_fn) still come from the tensor itself -- the
# move torch's formatter makes for its own copy-to-print devices.
# ---------------------------------------------------------------------------
_TENSOR_STR_MODULE = "torch._tensor_str"
# Devices whose tensors are read back to the host once to be printed.
_READ_BACK_TO_PRINT = ("mps", "vulkan")


class _ComplexRows:
    """A complex tensor as torch's formatter walks it. Its rows are taken by
    slicing and reshaping both planes (the complex tensors' own operators);
    everything else is the tensor's."""

    __slots__ = ("tensor",)

    def __init__(self, tensor):
        self.tensor = tensor

    def __getattr__(self, name):
        return getattr(self.tensor, name)

    def __len__(self):
        return self.tensor.size(0)

    def __getitem__(self, index):
        t = self.tensor
        if isinstance(index, int):
            n = t.size(0)
            i = index + n if index < 0 else index
            return _ComplexRows(t[i:i + 1].view(tuple(t.shape[1:])))
        return _ComplexRows(t[index])


def _patch_tensor_str(mod):
    original = getattr(mod, "_tensor_str", None)
    if original is None or getattr(original, "_shim_reads_back_mps", False):
        return

    def _tensor_str(self, indent):
        if self.device.type in _READ_BACK_TO_PRINT:
            self = self.cpu()
        if self.dtype.is_complex and self.numel() > 0:
            # A complex tensor is a pair of real planes here and never carries
            # a conjugate bit, so there is nothing to resolve: each plane is
            # measured by torch's formatter as it is.
            summarize = self.numel() > mod.PRINT_OPTS.threshold
            real, imag = self.real, self.imag
            if summarize:
                real, imag = mod.get_summarized_data(real), mod.get_summarized_data(imag)
            return mod._tensor_str_with_formatter(_ComplexRows(self), indent, summarize, mod._Formatter(real),
                                                  mod._Formatter(imag))
        return original(self, indent)

    _tensor_str._shim_reads_back_mps = True
    _tensor_str.__wrapped__ = original
    mod._tensor_str = _tensor_str


def _install_mps_printing():
    _patch_after_import(_TENSOR_STR_MODULE, _patch_tensor_str)
