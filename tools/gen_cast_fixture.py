#!/usr/bin/env python3
"""Generates tests/engine/fixtures/cast_cases.inc: expected results of the
element-type conversions for every ordered pair of the eleven computable types,
on edge inputs (NaN, infinities, saturation, ties, subnormals).

The reference here is written independently of the engine's bit tricks: values
are exact rationals, rounded to each format's grid with ties to even."""
import math
import struct
from fractions import Fraction as Fr

TYPES = ["U8", "U32", "I16", "I8", "I32", "I64", "BF16", "F16", "F32", "F64", "F8E4M3"]
INTS = {"U8": (8, False), "U32": (32, False), "I16": (16, True), "I8": (8, True), "I32": (32, True), "I64": (64, True)}
# name: (precision incl. implicit bit, minimum normal exponent, largest finite, exponent bits, mantissa bits)
FLOATS = {
    "BF16": (8, -126, None, 8, 7),
    "F16": (11, -14, Fr(65504), 5, 10),
    "F32": (24, -126, None, 8, 23),
    "F64": (53, -1022, None, 11, 52),
    "F8E4M3": (4, -6, Fr(448), 4, 3),
}


def width(t):
    return INTS[t][0] if t in INTS else 1 + FLOATS[t][3] + FLOATS[t][4]


def largest(t):
    p, emin, mx, eb, mb = FLOATS[t]
    if mx is not None:
        return mx
    emax = (1 << (eb - 1)) - 1
    return (2 - Fr(1, 2 ** (p - 1))) * Fr(2) ** emax


def round_grid(v, t):
    """Round |v| (a Fraction >= 0) to format t's grid, ties to even, unbounded above."""
    p, emin = FLOATS[t][0], FLOATS[t][1]
    if v == 0:
        return Fr(0)
    e = math.floor(math.log2(v))
    while Fr(2) ** e > v:
        e -= 1
    while Fr(2) ** (e + 1) <= v:
        e += 1
    q = Fr(2) ** (max(e, emin) - (p - 1))
    n = v / q
    fl = math.floor(n)
    rem = n - fl
    if rem > Fr(1, 2) or (rem == Fr(1, 2) and fl % 2 == 1):
        fl += 1
    return fl * q


def encode(t, neg, v):
    """Bits of the exact (representable, finite) magnitude v with sign neg."""
    p, emin, mx, eb, mb = FLOATS[t]
    bias = (1 << (eb - 1)) - 1
    sign = (1 << (eb + mb)) if neg else 0
    if v == 0:
        return sign
    e = math.floor(math.log2(v))
    while Fr(2) ** e > v:
        e -= 1
    while Fr(2) ** (e + 1) <= v:
        e += 1
    if e < emin:
        m = v / Fr(2) ** (emin - mb)
        assert m.denominator == 1
        return sign | int(m)
    m = (v / Fr(2) ** e - 1) * (1 << mb)
    assert m.denominator == 1, (t, v)
    return sign | ((e + bias) << mb) | int(m)


def inf_bits(t, neg):
    p, emin, mx, eb, mb = FLOATS[t]
    if t == "F8E4M3":
        return (0x80 if neg else 0) | 0x7E
    return ((1 << (eb + mb)) if neg else 0) | (((1 << eb) - 1) << mb)


def decode(t, b):
    """('num', neg, Fraction) | ('inf', neg) | ('nan', neg, mantissa, mantissa bits)."""
    if t in INTS:
        w, signed = INTS[t]
        if signed and b >= 1 << (w - 1):
            b -= 1 << w
        return ("int", b)
    p, emin, mx, eb, mb = FLOATS[t]
    neg = bool(b >> (eb + mb))
    e = (b >> mb) & ((1 << eb) - 1)
    m = b & ((1 << mb) - 1)
    bias = (1 << (eb - 1)) - 1
    if t == "F8E4M3":
        if (b & 0x7F) == 0x7F:
            return ("nan", False, 0x7FE000 | 0x400000, 23)  # one positive quiet NaN (0x7FFFE000)
    elif e == (1 << eb) - 1:
        return ("nan", neg, m, mb) if m else ("inf", neg)
    if e == 0:
        return ("num", neg, m * Fr(2) ** (emin - mb))
    return ("num", neg, (1 + Fr(m, 1 << mb)) * Fr(2) ** (e - bias))


def round_to(t, neg, v):
    r = round_grid(v, t)
    if r > largest(t):
        return inf_bits(t, neg)
    return encode(t, neg, r)


def to_float(t, neg, v):
    bits = round_to(t, neg, v)
    return bits


def convert(s, d, b):
    if s == d:
        return b  # a bit-for-bit copy, NaN payloads included
    x = decode(s, b)
    if d in INTS:
        w, signed = INTS[d]
        lo, hi = (-(1 << (w - 1)), (1 << (w - 1)) - 1) if signed else (0, (1 << w) - 1)
        if x[0] == "int":
            return x[1] % (1 << w)
        if x[0] == "nan":
            return 0
        if x[0] == "inf":
            return (lo if x[1] else hi) % (1 << w)
        n = math.floor(x[2])  # truncation of the magnitude
        n = -n if x[1] else n
        return min(max(n, lo), hi) % (1 << w)
    # floating target
    if x[0] == "int":
        n = x[1]
        neg, v = n < 0, Fr(abs(n))
        if d == "F64":
            return round_to("F64", neg, v)
        f = round_grid(v, "F32")  # the single intermediate
        if f > largest("F32"):
            raise AssertionError
        return round_to(d, neg, f)
    p, emin, mx, eb, mb = FLOATS[d]
    if x[0] == "nan":
        neg, m, w = x[1], x[2], x[3]
        if d == "F8E4M3":
            return (0x80 if neg else 0) | 0x7F
        quiet = 1 << (mb - 1)
        mm = (m << (mb - w)) if mb >= w else (m >> (w - mb))
        return ((1 << (eb + mb)) if neg else 0) | (((1 << eb) - 1) << mb) | quiet | mm
    if x[0] == "inf":
        return inf_bits(d, x[1])
    neg, v = x[1], x[2]
    if s == "F64" and d in ("BF16", "F16"):  # two roundings: through a single
        f = round_grid(v, "F32")
        if f > largest("F32"):
            return inf_bits(d, neg)
        return round_to(d, neg, f)
    return round_to(d, neg, v)


def fbits(t, v):
    """Bit pattern of a Python float value exactly representable in F32/F64."""
    if t == "F64":
        return struct.unpack("<Q", struct.pack("<d", v))[0]
    return struct.unpack("<I", struct.pack("<f", v))[0]


P = 2.0
INPUTS = {
    "U8": [0, 1, 16, 17, 127, 128, 200, 255],
    "I8": [0, 1, -1, 17, 127, -128, -56, -5],
    "I16": [0, -1, 127, 128, 255, 256, 257, 259, 384, 1000, -1000, 2049, 2051, 32767, -32768],
    "U32": [0, 255, 256, 65519, 65520, 16777217, 16842753, 2147483647, 2147483648, 3000000000, 4294967295],
    "I32": [0, -1, 128, 300, -200, 40000, 65519, 65520, -65520, 16777217, 16842753, 2147483647, -2147483648],
    "I64": [0, -1, -129, 65520, 16842753, 2147483648, 4294967296, 1000000000000, 1152921573326323713,
            9007199254740993, 9223372036854775807, -9223372036854775808],
    "BF16": [0x0000, 0x8000, 0x3F80, 0xBF80, 0x7F80, 0xFF80, 0x7FC0, 0x7F81, 0xFFC1, 0x0001, 0x8001, 0x477F,
             0x4780, 0x4300, 0xC300, 0x437F, 0x4380, 0x43E0, 0x43E8, 0x4F00, 0xCF00, 0x4F80, 0x5F00, 0xDF00,
             0x7F7F, 0x403A, 0xC03A, 0x3F66, 0x3380],
    "F16": [0x0000, 0x8000, 0x3C00, 0xBC00, 0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7E00, 0x7D01, 0xFE01, 0x0001,
            0x03FF, 0x0400, 0x5BF8, 0x5C00, 0x5F00, 0x5F40, 0x5F41, 0x3C01, 0x41CD, 0xC1CD, 0x3B33, 0xBB33,
            0x5800, 0x4004, 0x1400, 0x1401],
    "F8E4M3": [0x00, 0x80, 0x01, 0x81, 0x08, 0x38, 0xB8, 0x7E, 0xFE, 0x7F, 0xFF, 0x77, 0x78, 0x4D, 0xCD, 0x0F, 0x2B],
}
f_common = [0.0, -0.0, 1.0, -1.0, math.inf, -math.inf, 2.9, -2.9, 0.9, -0.9, -5.0, 127.9, 128.0, 300.0, -129.0,
            -1e10, 255.9, 256.0, 40000.0, -40000.0, 2147483648.0, -2147483648.0, 4294967296.0, 4294967040.0,
            2.0 ** 63, -(2.0 ** 63), 65504.0, 65519.99, 65520.0, -65520.0, 2.0 ** -25, 2.0 ** -25 * (1 + 2.0 ** -23),
            1.5 * 2.0 ** -24, 2.5 * 2.0 ** -24, 2.0 ** -24, -1e-30, 448.0, 449.0, 464.0, 465.0, 1e9, 2.0 ** -10,
            -(2.0 ** -11), 1.5 * 2.0 ** -9, 2.5 * 2.0 ** -9, 248.0, 240.0, 1.0 + 2.0 ** -8, 1.0 + 3 * 2.0 ** -8,
            16777216.0, 1e-8, 3 * 2.0 ** -25]
INPUTS["F32"] = [fbits("F32", v) for v in f_common] + [
    0x7FC00000, 0x7F800001, 0xFF800001, 0xFFC02000, 0x7F7FFFFF, 0x7F7F7FFF, 0x00000001, 0x80000001, 0x00008000,
    0x00008001, 0x3F808000, 0x3F818000, 0x00800000]
INPUTS["F64"] = [fbits("F64", v) for v in f_common] + [fbits("F64", v) for v in [
    16777217.0, 3000000000.5, 1 + 2.0 ** -11 + 2.0 ** -30, 1e300, -1e300, 1 + 2.0 ** -8 + 2.0 ** -30,
    2.0 ** 128 - 2.0 ** 119 - 2.0 ** 90, 2.0 ** 128 - 2.0 ** 103, 2.0 ** 128 - 2.0 ** 104, 2.0 ** -6 * (1 - 2.0 ** -5),
    2.0 ** -150, 2.0 ** -149, 1.5 * 2.0 ** -149]] + [
    0x7FF8000000000000, 0x7FF0000000000001, 0xFFF8000000000123, 0x7FF4000000000000, 0x0000000000000001,
    0x3F50000000000001, 0x7FEFFFFFFFFFFFFF]

lines = ["// Generated by tools/gen_cast_fixture.py; do not edit.",
         "// {source type, target type, source bits, expected bits}"]
for s in TYPES:
    for d in TYPES:
        for b in INPUTS[s]:
            sb = b % (1 << width(s)) if s in INTS else b
            r = convert(s, d, sb)
            lines.append(f"{{{TYPES.index(s)}, {TYPES.index(d)}, 0x{sb:X}ull, 0x{r:X}ull}},")
open("tests/engine/fixtures/cast_cases.inc", "w").write("\n".join(lines) + "\n")
print(len(lines) - 2, "cases")
