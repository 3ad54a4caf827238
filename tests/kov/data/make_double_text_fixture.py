#!/usr/bin/env python3
"""Writes double_text.inc and double_near_half.inc for
tests/kov/string_buffer_test.cpp.

Run once from this folder; the output is committed. The expected texts and
decimals come from exact rational arithmetic (fractions.Fraction) and
Python's own '%.17g', independent of the library's floating-point scaling.

double_text.inc holds chosen and random values. double_near_half.inc holds
values whose scaled mantissa x * 10^k lies a tiny distance below, at or above
a rounding tie n + 1/2, where a floating computation of the product lands on
the wrong side. They are found, not sampled: with x = m * 2^e the scaled
value is m * A / B for fixed integers A and B of one binary exponent, so a
near tie is an m whose residue m * A mod B lies within a chosen distance of
B / 2, and the smallest such m in a range comes from a Euclid-like recursion
(first_in_range).
"""
import math
import random
import struct
from fractions import Fraction

MAX_POSITIONAL_DIGITS = 20
LEAD_DIGITS = 14
# The near ties are searched within 2^-bits of the tie (for a full 53-bit
# mantissa; subnormals, with fewer mantissas to choose from, search wider):
# from where a long double product may already err to far below its
# resolution.
TIE_DISTANCE_BITS = (10, 16, 24, 36, 48)


def bits_of(x):
    return struct.unpack('<Q', struct.pack('<d', x))[0]


def lead_exponent(x):
    biased = (bits_of(x) >> 52) & 0x7FF
    if biased:
        return biased - 1023
    fraction = bits_of(x) & ((1 << 52) - 1)
    return fraction.bit_length() - 1 - 1074


def positional(m, e):
    if m == 0:
        return '0'
    sign = '-' if m < 0 else ''
    digits = str(abs(m))
    if e >= 0:
        return sign + digits + '0' * e
    if len(digits) > -e:
        return sign + digits[:len(digits) + e] + '.' + digits[len(digits) + e:]
    return sign + '0.' + '0' * (-e - len(digits)) + digits


def normalized(m, e):
    while m % 10 == 0:
        m //= 10
        e += 1
    return m, e


def decimal_of(x):
    """Mantissa and exponent of the library's decimal of a finite x."""
    if x == 0:
        return 0, 0
    if (bits_of(x) >> 52) & 0x7FF and -2.0 ** 63 <= x < 2.0 ** 63 and x == int(x):
        return int(x), 0
    hi = (lead_exponent(x) * 19728) >> 16
    magnitude = abs(Fraction(x) * Fraction(10) ** (LEAD_DIGITS - hi))
    m = math.floor(magnitude + Fraction(1, 2))  # half away from zero
    if m == 0:
        return 0, 0
    m, e = -m if x < 0 else m, hi - LEAD_DIGITS
    return normalized(m, e) if e != 0 else (m, e)


def expected(x):
    """Text of x."""
    biased = (bits_of(x) >> 52) & 0x7FF
    if biased == 0:
        return '%.17g' % x
    digits = (((biased - 1023) * 19728) >> 16) + 1
    if abs(digits) > MAX_POSITIONAL_DIGITS:
        return '%.17g' % x
    return positional(*decimal_of(x))


def samples():
    rng = random.Random(20240611)
    values = [1.5, 0.1, 0.2, 0.3, 1 / 3, 2 / 3, 123.456, 3.141592653589793, 2.718281828459045, 1e-5, 1e-20,
              1.7976931348623157e308, 2.2250738585072014e-308, 5e-324, 4.9406564584124654e-320, 9.2233720368547758e18,
              1.8446744073709552e19, 1.4757395258967641e20, 9.999999999999999e20, 1e20, 1e-21, 1e21, 1e-19]
    for _ in range(160):  # around the positional range and just beyond it
        values.append(rng.uniform(1, 10) * 10.0 ** rng.randint(-24, 24))
    for _ in range(40):  # anywhere in the double range
        values.append(struct.unpack('<d', struct.pack('<Q', rng.getrandbits(63)))[0])
    for _ in range(20):  # subnormal
        values.append(struct.unpack('<d', struct.pack('<Q', rng.getrandbits(52)))[0])
    values += [-v for v in values[:40]]
    return [v for v in values if math.isfinite(v) and v != 0]


def first_in_range(a, n, low, high):
    """Smallest x >= 0 with low <= a * x mod n <= high (0 <= low <= high < n), or None."""
    if low == 0:
        return 0
    a %= n
    if a == 0:
        return None
    if 2 * a > n:  # the mirror image keeps the recursion as short as Euclid's
        return first_in_range(n - a, n, n - high, n - low)
    x = -(-low // a)
    if a * x <= high:
        return x
    # No multiple of a in [low, high]: a * x - n * y lands there for the
    # smallest y with (-n * y) mod a in [low mod a, high mod a].
    y = first_in_range(a - n % a, a, low % a, high % a)
    return None if y is None else -(-(low + n * y) // a)


def first_residue(a, n, offset, low, high):
    """Smallest x >= 0 with (offset + a * x) mod n in [low, high], or None."""
    low, high = (low - offset) % n, (high - offset) % n
    if low <= high:
        return first_in_range(a, n, low, high)
    found = [x for x in (first_in_range(a, n, low, n - 1), first_in_range(a, n, 0, high)) if x is not None]
    return min(found, default=None)


def near_ties(lead):
    """Doubles with the leading bit 2^lead whose scaled mantissa lies near a tie."""
    top = 52 if lead >= -1022 else lead + 1074  # bits below the leading one
    e = lead - top
    if e >= 0 and lead < 63:
        return []  # integers: not scaled
    hi = (lead * 19728) >> 16
    factor = Fraction(2) ** e * Fraction(10) ** (LEAD_DIGITS - hi)
    a, n = factor.numerator, factor.denominator
    if n == 1:
        return []
    first = 1 << top
    offset = first * a % n
    windows = [((n + 1) // 2, (n + 1) // 2)] if n % 2 == 0 else []  # the tie itself
    for bits in TIE_DISTANCE_BITS:
        reach = (n >> (top + bits - 52)) if top + bits >= 52 else n << (52 - top - bits)
        reach = max(1, min(reach, n // 4))
        windows.append(((n + 1) // 2 - reach, (n - 1) // 2))  # just below
        windows.append((n // 2 + 1, n // 2 + reach))  # just above
    values = []
    for low, high in windows:
        x = first_residue(a, n, offset, low, high)
        if x is not None and x < first:
            values.append(float(Fraction(first + x) * Fraction(2) ** e))
    return values


def near_half_samples():
    rng = random.Random(20250101)
    leads = list(range(-75, 72))  # the positional texts
    leads += list(range(-1074, -75, 7)) + list(range(72, 1024, 7)) + [-1023, -1022, 1023]  # decimals only
    values = [0.4107020349857885, 3.241605600029805e-12]
    for lead in leads:
        values += [v if rng.random() < 0.5 else -v for v in near_ties(lead)]
    return sorted(set(values), key=lambda v: (abs(v), v))


def write_inc(name, rows, header):
    with open(name, 'w') as out:
        out.write(header)
        out.write('\n'.join(rows) + '\n};\n')


def main():
    rows = ['    {0x%016XULL, "%s"},  // %r' % (bits_of(x), expected(x), x) for x in samples()]
    write_inc('double_text.inc', rows,
              '// Generated by make_double_text_fixture.py (exact rationals, Python %.17g).\n'
              'struct DoubleText {\n  uint64_t bits;\n  const char* text;\n};\n'
              'constexpr DoubleText DOUBLE_TEXTS[] = {\n')
    rows = []
    for x in near_half_samples():
        m, e = decimal_of(x)
        rows.append('    {0x%016XULL, %dLL, %d, "%s"},' % (bits_of(x), m, e, expected(x)))
    write_inc('double_near_half.inc', rows,
              '// Generated by make_double_text_fixture.py: doubles whose scaled mantissa\n'
              '// x * 10^k lies a tiny distance below, at or above a rounding tie n + 1/2.\n'
              '// With x = m * 2^e the scaled value is m * A / B for integers A, B fixed by\n'
              '// the binary exponent; the script takes the smallest m of that exponent whose\n'
              '// m * A mod B lies within the distance of B / 2 (a Euclid-like recursion),\n'
              '// then the decimal (half away from zero) and the text from exact rationals.\n'
              'struct NearHalf {\n  uint64_t bits;\n  int64_t mantissa;\n  int exponent;\n  const char* text;\n};\n'
              'constexpr NearHalf NEAR_HALF[] = {\n')


if __name__ == '__main__':
    main()
