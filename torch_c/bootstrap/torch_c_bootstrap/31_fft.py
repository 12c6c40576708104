"""The members of torch._C._fft served here (fft, ifft, rfft, irfft, fft2,
fftn), built on the three transform operators (complex-to-complex,
real-to-complex, complex-to-real)."""

_FFT_NORMALIZATION = {None: 0, "backward": 0, "ortho": 1, "forward": 2}
_FFT_INVERSE_NORMALIZATION = {None: 2, "backward": 2, "ortho": 1, "forward": 0}


def _fft_norm_code(norm, forward):
    table = _FFT_NORMALIZATION if forward else _FFT_INVERSE_NORMALIZATION
    if norm not in table:
        raise RuntimeError('Invalid normalization mode: "{}"'.format(norm))
    return table[norm]


def _fft_resize(dispatch, x, axis, wanted):
    """Crops or zero-pads axis `axis` of x to `wanted` entries."""
    _fft_points(wanted)
    current = x.shape[axis]
    if wanted < current:
        return dispatch("aten.slice.Tensor", x, axis, 0, wanted)
    if wanted > current:
        pad = [0] * (2 * (x.dim() - axis))
        pad[-1] = wanted - current
        return dispatch("aten.constant_pad_nd.default", x, pad)
    return x


def _fft_points(n):
    if n < 1:
        raise RuntimeError("Invalid number of data points ({}) specified".format(n))
    return n


def _fft_axis(x, dim):
    rank = x.dim()
    if rank == 0:
        raise IndexError("Dimension specified as {} but tensor has no dimensions".format(dim))
    if not -rank <= dim < rank:
        raise IndexError("Dimension out of range (expected to be in range of [{}, {}], but got {})".format(
            -rank, rank - 1, dim))
    return dim + rank if dim < 0 else dim


def _fft_check_precision(module, x):
    """CPU transforms are in single or double precision only."""
    for name, text in (("float16", "Half"), ("bfloat16", "BFloat16"), ("complex32", "ComplexHalf")):
        if x.dtype is getattr(module, name, None):
            raise RuntimeError("Unsupported dtype " + text)


def _fft_shape_and_axes(x, s, dim):
    """The axes an n-dimensional transform runs over and the length each is cropped or padded to: every axis by
    default, the last len(s) with only `s`; an `s` entry of -1 keeps that axis's size."""
    rank = x.dim()
    if isinstance(dim, int):
        dim = [dim]
    if isinstance(s, int):
        s = [s]
    axes = None
    if dim is not None:
        axes = [_fft_axis(x, d) for d in dim]
        if len(set(axes)) != len(axes):
            raise RuntimeError("FFT dims must be unique")
    if s is not None:
        s = list(s)
        if axes is None:
            if len(s) > rank:
                raise RuntimeError("Got shape with {} values but input tensor only has {} dimensions.".format(
                    len(s), rank))
            axes = list(range(rank - len(s), rank))
        elif len(axes) != len(s):
            raise RuntimeError("When given, dim and shape arguments must have the same length")
        shape = [x.shape[a] if n == -1 else n for a, n in zip(axes, s)]
    else:
        if axes is None:
            axes = list(range(rank))
        shape = [x.shape[a] for a in axes]
    return axes, [_fft_points(n) for n in shape]


def _fft_as_complex(module, dispatch, x):
    _fft_check_precision(module, x)
    if x.dtype.is_complex:
        return x
    double = x.dtype == module.float64
    return dispatch("aten._to_copy.default", x, dtype=module.complex128 if double else module.complex64)


def _fft_as_real(module, dispatch, x, name):
    _fft_check_precision(module, x)
    if x.is_complex():
        raise RuntimeError("{} expects a real input tensor, but got {}".format(
            name, {module.complex32: "ComplexHalf", module.complex64: "ComplexFloat",
                   module.complex128: "ComplexDouble"}[x.dtype]))
    if not x.is_floating_point():
        x = dispatch("aten._to_copy.default", x, dtype=module.get_default_dtype())
    return x


def _make_fft_fftn(module, dispatch):
    def fft_fftn(input, s=None, dim=None, norm=None):
        axes, shape = _fft_shape_and_axes(input, s, dim)
        code = _fft_norm_code(norm, True)
        c = _fft_as_complex(module, dispatch, input)
        for axis, wanted in zip(axes, shape):
            c = _fft_resize(dispatch, c, axis, wanted)
        if not axes:
            return c if c is not input else dispatch("aten.clone.default", c)
        return dispatch("aten._fft_c2c.default", c, axes, code, True)
    return _named(fft_fftn, "fft_fftn")


def _install_fft_members(module, dispatch, fft):
    fft_fftn = _make_fft_fftn(module, dispatch)

    def real_transform(input, n, axis, code, name):
        # A real signal takes the real transform, both halves, as upstream's.
        x = _fft_as_real(module, dispatch, input, name)
        x = _fft_resize(dispatch, x, axis, x.shape[axis] if n is None else n)
        return dispatch("aten._fft_r2c.default", x, [axis], code, False)

    def fft_fft(input, n=None, dim=-1, norm=None):
        axis = _fft_axis(input, dim)
        code = _fft_norm_code(norm, True)
        if not input.is_complex():
            return real_transform(input, n, axis, code, "fft")
        c = _fft_as_complex(module, dispatch, input)
        c = _fft_resize(dispatch, c, axis, c.shape[axis] if n is None else n)
        return dispatch("aten._fft_c2c.default", c, [axis], code, True)

    def fft_ifft(input, n=None, dim=-1, norm=None):
        axis = _fft_axis(input, dim)
        code = _fft_norm_code(norm, False)
        if not input.is_complex():
            # The inverse of a real signal is the conjugate of its forward transform.
            y = real_transform(input, n, axis, code, "ifft")
            return dispatch("aten.complex.default", dispatch("aten.real.default", y),
                            dispatch("aten.neg.default", dispatch("aten.imag.default", y)))
        c = _fft_as_complex(module, dispatch, input)
        c = _fft_resize(dispatch, c, axis, c.shape[axis] if n is None else n)
        return dispatch("aten._fft_c2c.default", c, [axis], code, False)

    def fft_rfft(input, n=None, dim=-1, norm=None):
        axis = _fft_axis(input, dim)
        code = _fft_norm_code(norm, True)
        x = _fft_as_real(module, dispatch, input, "rfft")
        x = _fft_resize(dispatch, x, axis, x.shape[axis] if n is None else n)
        return dispatch("aten._fft_r2c.default", x, [axis], code, True)

    def fft_irfft(input, n=None, dim=-1, norm=None):
        axis = _fft_axis(input, dim)
        code = _fft_norm_code(norm, False)
        c = _fft_as_complex(module, dispatch, input)
        last = _fft_points(2 * (c.shape[axis] - 1) if n is None else n)
        c = _fft_resize(dispatch, c, axis, last // 2 + 1)
        return dispatch("aten._fft_c2r.default", c, [axis], code, last)

    def fft_fft2(input, s=None, dim=(-2, -1), norm=None):
        return fft_fftn(input, s, dim, norm)

    for f in (fft_fft, fft_ifft, fft_rfft, fft_irfft, fft_fftn, fft_fft2):
        # Upstream writes a transform into a tensor given as out=.
        shown = "torch.fft." + f.__name__[len("fft_"):]
        setattr(fft, f.__name__, _named(_refusing_out(f, shown), f.__name__, "torch._C._fft"))
