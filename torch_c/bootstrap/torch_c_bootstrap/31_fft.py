"""The one- and two-dimensional members of torch._C._fft, built on the three
transform operators (complex-to-complex, real-to-complex, complex-to-real)."""

_FFT_INVERSE_NORMALIZATION = {None: 2, "backward": 2, "ortho": 1, "forward": 0}


def _fft_norm_code(norm, forward):
    table = _FFT_NORMALIZATION if forward else _FFT_INVERSE_NORMALIZATION
    if norm not in table:
        raise RuntimeError('Invalid normalization mode: "{}"'.format(norm))
    return table[norm]


def _fft_resize(dispatch, x, axis, wanted):
    """Crops or zero-pads axis `axis` of x to `wanted` entries."""
    if wanted < 1:
        raise RuntimeError("Invalid number of data points ({}) specified".format(wanted))
    current = x.shape[axis]
    if wanted < current:
        return dispatch("aten.slice.Tensor", x, axis, 0, wanted)
    if wanted > current:
        pad = [0] * (2 * (x.dim() - axis))
        pad[-1] = wanted - current
        return dispatch("aten.constant_pad_nd.default", x, pad)
    return x


def _fft_axis(x, dim):
    rank = x.dim()
    if rank == 0:
        raise IndexError("Dimension specified as {} but tensor has no dimensions".format(dim))
    if not -rank <= dim < rank:
        raise IndexError("Dimension out of range (expected to be in range of [{}, {}], but got {})".format(
            -rank, rank - 1, dim))
    return dim + rank if dim < 0 else dim


def _fft_as_complex(module, dispatch, x):
    if x.is_complex():
        return x
    double = x.dtype == module.float64
    return dispatch("aten._to_copy.default", x, dtype=module.complex128 if double else module.complex64)


def _fft_as_real(module, dispatch, x, name):
    if x.is_complex():
        raise RuntimeError("{} expects a real input tensor, but got {}".format(
            name, {module.complex32: "ComplexHalf", module.complex64: "ComplexFloat",
                   module.complex128: "ComplexDouble"}[x.dtype]))
    if not x.is_floating_point():
        x = dispatch("aten._to_copy.default", x, dtype=module.get_default_dtype())
    return x


def _install_fft_members(module, dispatch, fft):
    def fft_fft(input, n=None, dim=-1, norm=None, *, out=None):
        axis = _fft_axis(input, dim)
        code = _fft_norm_code(norm, True)
        c = _fft_as_complex(module, dispatch, input)
        if n is not None:
            c = _fft_resize(dispatch, c, axis, n)
        return dispatch("aten._fft_c2c.default", c, [axis], code, True)

    def fft_ifft(input, n=None, dim=-1, norm=None, *, out=None):
        axis = _fft_axis(input, dim)
        code = _fft_norm_code(norm, False)
        c = _fft_as_complex(module, dispatch, input)
        if n is not None:
            c = _fft_resize(dispatch, c, axis, n)
        return dispatch("aten._fft_c2c.default", c, [axis], code, False)

    def fft_rfft(input, n=None, dim=-1, norm=None, *, out=None):
        axis = _fft_axis(input, dim)
        code = _fft_norm_code(norm, True)
        x = _fft_as_real(module, dispatch, input, "rfft")
        if n is not None:
            x = _fft_resize(dispatch, x, axis, n)
        return dispatch("aten._fft_r2c.default", x, [axis], code, True)

    def fft_irfft(input, n=None, dim=-1, norm=None, *, out=None):
        axis = _fft_axis(input, dim)
        code = _fft_norm_code(norm, False)
        c = _fft_as_complex(module, dispatch, input)
        last = 2 * (c.shape[axis] - 1) if n is None else n
        if last < 1:
            raise RuntimeError("Invalid number of data points ({}) specified".format(last))
        c = _fft_resize(dispatch, c, axis, last // 2 + 1)
        return dispatch("aten._fft_c2r.default", c, [axis], code, last)

    def fft_fft2(input, s=None, dim=(-2, -1), norm=None, *, out=None):
        return fft.fft_fftn(input, s, dim, norm)

    for f in (fft_fft, fft_ifft, fft_rfft, fft_irfft, fft_fft2):
        setattr(fft, f.__name__, _named(f, f.__name__, "torch._C._fft"))
