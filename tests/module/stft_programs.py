"""A seeded generator of short-time Fourier transforms and window functions
as a user reaches them: torch.stft and torch.istft over 1-d and batched
real and complex signals in float32, float64 and the dtypes they refuse,
with every n_fft, hop_length and win_length relation (shorter, equal,
longer, zero, negative), windows of the right size, of another size and
dtype or none, center with each pad_mode, normalized, onesided and
return_complex; round trips stft -> istft with and without length=; and the
window functions (torch.*_window with periodic= and dtype=,
torch.signal.windows with sym=). A floating signal may take a gradient: the
program binds `wrt`. The runner is elementwise_programs.RUNNER."""
from elementwise_programs import RUNNER
from program_draws import Draws, draw_programs

REAL = ["float32", "float64", "float32", "float64", "float32", "float64", "float16", "int64"]
COMPLEX = ["complex64", "complex128"]
N_FFTS = [1, 2, 3, 4, 5, 8, 8, 16, 16, 31, 32, 64, 200]
LENGTHS = [0, 1, 3, 8, 9, 16, 17, 31, 40, 64, 64, 100, 100]
PAD_MODES = ["constant", "reflect", "replicate", "circular", "zeros"]
WINDOWS = ["hann_window", "hann_window", "kaiser_window", "kaiser_window", "hamming_window", "blackman_window",
           "bartlett_window"]
SIGNAL_WINDOWS = {
    "hann": "", "hamming": "", "blackman": "", "bartlett": "", "cosine": "", "nuttall": "",
    "kaiser": ", beta={b}", "gaussian": ", std={s}", "exponential": ", tau={s}",
    "general_hamming": ", alpha={a}", "general_cosine": ", a=[0.46, 0.23, 0.31]",
}
WINDOW_DTYPES = [None, "float32", "float64", "float16", "bfloat16", "int64", "complex64"]


def _dtype_kw(dt):
    return "" if dt is None else f", dtype=torch.{dt}"


def _window_text(g, size, dtype):
    """A window of `size` in `dtype`: one of the window functions, ones, or a drawn tensor."""
    name = g.pick("hann_window", "hann_window", "kaiser_window", "ones", "leaf", "hamming_window")
    if name == "ones":
        return f"torch.ones({size}, dtype=torch.{dtype})"
    if name == "leaf":
        return f"leaf(({size},), '{dtype}', 'normal', {g.next_seed()})"
    return f"torch.{name}({size}, dtype=torch.{dtype})"


def _optional(g, kw, *draws):
    """Appends to `kw` each keyword of `draws` ((chance, name, draw of its
    value) triples) drawn by its chance."""
    for chance, name, value in draws:
        if g.chance(chance):
            kw.append(f"{name}={value()}")


def _signal(g, rank, dtype, grad):
    length = g.pick(*LENGTHS)
    shape = (length,) if rank == 1 else (g.pick(1, 2, 3), length)
    layout = g.pick("c", "c", "c", "s", "t") if rank == 2 else g.pick("c", "c", "s")
    text = f"leaf({shape!r}, '{dtype}', 'normal', {g.next_seed()}, '{layout}')"
    return text + (".requires_grad_()" if grad else ""), length


def _stft_args(g, length, dtype):
    """The keywords of one stft call (n_fft first) and its n_fft, hop, win_length, window text;
    one call in five draws its sizes past their bounds."""
    edge = g.chance(0.2)
    n_fft = g.pick(*N_FFTS) if edge else g.pick(*[n for n in N_FFTS if n <= max(length // 2, 1)] or [1])
    hop = g.pick(None, 1, 2, 3, max(n_fft // 4, 1), n_fft, 0, -1, n_fft + 1) if edge else \
        g.pick(None, None, 1, 2, max(n_fft // 4, 1), max(n_fft // 2, 1))
    win = g.pick(None, n_fft, 3, n_fft + 1, 0) if edge else g.pick(None, None, n_fft, max(n_fft // 2, 1))
    wdt = "float64" if dtype in ("float64", "complex128") else "float32"
    if g.chance(0.1):
        wdt = g.pick("float32", "float64", "complex64", "float16")
    wsize = win if win is not None else n_fft
    window = g.pick("None", _window_text(g, wsize, wdt), _window_text(g, wsize, wdt),
                    _window_text(g, g.pick(wsize + 1, max(wsize - 1, 0)), wdt) if edge
                    else _window_text(g, wsize, wdt))
    kw = [str(n_fft)]
    if hop is not None:
        kw.append(f"hop_length={hop}")
    if win is not None:
        kw.append(f"win_length={win}")
    if window != "None" or g.chance(0.3):
        kw.append(f"window={window}")
    return kw, n_fft, hop, win, window


def gen_stft(g):
    dtype = g.pick(*REAL, *COMPLEX)
    rank = g.pick(1, 2)
    grad = dtype in ("float32", "float64", "complex128") and g.chance(0.3)
    x, length = _signal(g, rank, dtype, grad)
    kw, *_ = _stft_args(g, length, dtype)
    _optional(g, kw, (0.8, "center", lambda: g.chance(0.6)),
              (0.6, "pad_mode", lambda: repr(g.pick(*PAD_MODES[:4], *PAD_MODES))),
              (0.4, "normalized", lambda: g.chance(0.5)), (0.4, "onesided", lambda: g.pick(True, False, None)),
              (0.95, "return_complex", lambda: g.pick(True, True, True, True, False, None)))
    lines = [f"x = {x}"] + (["wrt = [x]"] if grad else [])
    form = g.pick("fn", "fn", "method")
    call = f"torch.stft(x, {', '.join(kw)})" if form == "fn" else f"x.stft({', '.join(kw)})"
    return "\n".join(lines + [f"out = {call}"])


def gen_istft(g):
    """istft of a drawn spectrum (or of a real one in the old layout)."""
    dtype = g.pick("complex64", "complex128") if g.chance(0.9) else g.pick("float32", "float64")
    n_fft = g.pick(*[n for n in N_FFTS if n <= 64])
    onesided = g.pick(None, True, False)
    bins = g.pick(n_fft // 2 + 1, n_fft // 2 + 1, n_fft, n_fft + 1) if onesided is not False else g.pick(n_fft, n_fft,
                                                                                                      n_fft // 2 + 1)
    frames = g.pick(1, 2, 3, 5, 9, 9, 12, 0)
    shape = (bins, frames) if g.chance(0.6) else (g.pick(1, 2), bins, frames)
    if dtype.startswith("float"):
        shape = shape + (2,)
    grad = dtype in ("float64", "complex128", "complex64") and g.chance(0.3)
    x = f"leaf({shape!r}, '{dtype}', 'normal', {g.next_seed()})" + (".requires_grad_()" if grad else "")
    kw, *_ = _stft_args(g, frames * n_fft, "float64" if dtype in ("float64", "complex128") else "float32")
    kw[0] = str(n_fft) if g.chance(0.9) else str(g.pick(*N_FFTS))
    _optional(g, kw, (0.7, "center", lambda: g.chance(0.7)), (0.4, "normalized", lambda: g.chance(0.5)))
    kw += [] if onesided is None else [f"onesided={onesided}"]
    _optional(g, kw, (0.4, "length", lambda: g.pick(0, 1, 5, 8, 16, 33, 100)),
              (0.3, "return_complex", lambda: g.chance(0.5)))
    lines = [f"x = {x}"] + (["wrt = [x]"] if grad else [])
    return "\n".join(lines + [f"out = torch.istft(x, {', '.join(kw)})"])


def gen_round_trip(g):
    """stft then istft with the same settings (and length= the signal's)."""
    dtype = g.pick("float32", "float64", "complex64", "complex128", "float64")
    rank = g.pick(1, 2)
    grad = dtype in ("float64", "complex128") and g.chance(0.4)
    x, length = _signal(g, rank, dtype, grad)
    n_fft = g.pick(*[n for n in N_FFTS if n <= max(length // 2, 2)])
    hop = g.pick(None, max(n_fft // 4, 1), max(n_fft // 2, 1), 1)
    win = g.pick(None, n_fft, n_fft, max(n_fft // 2 + 1, 1))
    wsize = win if win is not None else n_fft
    wdt = "float64" if dtype in ("float64", "complex128") else "float32"
    window = g.pick(f"torch.hann_window({wsize}, dtype=torch.{wdt})", f"torch.ones({wsize}, dtype=torch.{wdt})",
                    f"torch.hamming_window({wsize}, periodic=False, dtype=torch.{wdt})", "None")
    kw = [str(n_fft)] + ([f"hop_length={hop}"] if hop else []) + ([f"win_length={win}"] if win else [])
    kw += [f"window=w", f"normalized={g.chance(0.3)}"]
    center = g.chance(0.8)
    kw.append(f"center={center}")
    onesided = dtype.startswith("float") and g.chance(0.8)
    fwd = kw + ([f"pad_mode='{g.pick(*PAD_MODES[:4])}'"] if center and g.chance(0.4) else []) + [
        f"onesided={onesided}", "return_complex=True"]
    inv = kw + [f"onesided={onesided}"] + ([f"length={length}"] if g.chance(0.6) else []) + (
        ["return_complex=True"] if not onesided else [])
    lines = [f"x = {x}", f"w = {window}"] + (["wrt = [x]"] if grad else [])
    return "\n".join(lines + [f"out = torch.istft(torch.stft(x, {', '.join(fwd)}), {', '.join(inv)})"])


def gen_window(g):
    name = g.pick(*WINDOWS)
    n = g.pick(0, 1, 2, 3, 5, 8, 16, 17, 64, -1)
    args = [str(n)]
    if g.chance(0.6):
        args.append(f"periodic={g.chance(0.5)}")
    if name == "hamming_window" and g.chance(0.5):
        args += [f"alpha={g.pick(0.54, 0.5, 1.0)}"] + ([f"beta={g.pick(0.46, 0.2)}"] if g.chance(0.5) else [])
    if name == "kaiser_window" and g.chance(0.6):
        args.append(f"beta={g.pick(12.0, 0.0, 5.0, 30.0)}")
    dt = g.pick(*WINDOW_DTYPES)
    extra = _dtype_kw(dt) + (", requires_grad=True" if g.chance(0.1) else "")
    return f"out = torch.{name}({', '.join(args)}{extra})"


def gen_signal_window(g):
    name = g.pick(*SIGNAL_WINDOWS)
    m = g.pick(0, 1, 2, 3, 5, 8, 16, -1)
    rest = SIGNAL_WINDOWS[name].format(b=g.pick(12.0, 0.0, 5.0, -1.0), s=g.pick(1.0, 0.5, 3.0, 0.0, -1.0),
                                       a=g.pick(0.54, 0.5, 1.5))
    sym = f", sym={g.chance(0.5)}" if g.chance(0.6) else ""
    return f"out = torch.signal.windows.{name}({m}{rest}{sym}{_dtype_kw(g.pick(*WINDOW_DTYPES[:5]))})"


GENERATORS = [(gen_stft, 12), (gen_istft, 4), (gen_round_trip, 3), (gen_window, 3), (gen_signal_window, 2)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Draws)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
