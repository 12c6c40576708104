# ---------------------------------------------------------------------------
# Audio fallback: when no torchaudio is installed beside torch, register a
# minimal `torchaudio` / `torchaudio.functional` whose one function is
# `resample` (windowed-sinc interpolation on this module's own operators).
# ---------------------------------------------------------------------------
import importlib.util
import math
import sys

_KAISER_BETA = 14.769656459379492


def _make_resample(module):
    noted = []

    def resample(waveform, orig_freq, new_freq, lowpass_filter_width=6, rolloff=0.99,
                 resampling_method="sinc_interp_hann", beta=None):
        # Said once, at the first use rather than at `import torch` (which
        # warns of nothing upstream, so `python -W error` imports it there).
        if not noted:
            noted.append(True)
            import warnings

            warnings.warn("torchaudio is not installed; installing Orvik shim for torchaudio.functional.resample",
                          RuntimeWarning, stacklevel=2)
        if orig_freq == new_freq:
            return waveform
        vf = module._VariableFunctions
        g = math.gcd(int(orig_freq), int(new_freq))
        orig = int(orig_freq) // g
        new = int(new_freq) // g
        base = min(orig, new) * rolloff
        width = math.ceil(lowpass_filter_width * orig / base)
        wdtype = waveform.dtype
        floating = wdtype.is_floating_point
        idx_dtype = wdtype if floating else module.float64
        idx = vf.arange(-width, width + orig, dtype=idx_dtype)[None, None] / orig
        t = vf.arange(0, -new, -1, dtype=wdtype)[:, None, None] / new + idx
        t = t * base
        t = t.clamp(-lowpass_filter_width, lowpass_filter_width)
        if resampling_method == "sinc_interp_hann":
            window = vf.cos(t * math.pi / lowpass_filter_width / 2) ** 2
        else:
            b = vf.tensor(float(_KAISER_BETA if beta is None else beta), dtype=wdtype)
            window = vf.i0(b * vf.sqrt(1 - (t / lowpass_filter_width) ** 2)) / vf.i0(b)
        t = t * math.pi
        scale = base / orig
        one = vf.tensor(1.0, dtype=wdtype)
        kernels = vf.where(t == 0, one, vf.sin(t) / t)
        kernels *= window * scale
        if not floating:
            kernels = kernels.to(module.float32)
        shape = waveform.size()
        waveform = waveform.view(-1, shape[-1])
        num_signals, length = waveform.shape
        waveform = module._nn.pad(waveform, (width, width + orig))
        out = vf.conv1d(waveform[:, None], kernels, None, orig, 0, 1, 1)
        out = out.transpose(1, 2).reshape(num_signals, -1)
        target = vf.ceil(vf.tensor(new * length / orig, dtype=module.float64)).to(module.int64)
        out = out[..., :target]
        return out.view(shape[:-1] + out.shape[-1:])

    return resample


def _install_torchaudio(module):
    if "torchaudio" in sys.modules:
        return
    try:
        found = importlib.util.find_spec("torchaudio") is not None
    except Exception:
        found = False
    if found:
        return
    class TorchaudioFunctional:
        resample = staticmethod(_make_resample(module))

    class Torchaudio:
        pass

    functional = TorchaudioFunctional()
    package = Torchaudio()
    package.functional = functional
    package.__spec__ = importlib.util.spec_from_loader("torchaudio", None)
    package.__path__ = []
    sys.modules["torchaudio"] = package
    sys.modules["torchaudio.functional"] = functional
