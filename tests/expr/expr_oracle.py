#!/usr/bin/env python3
"""Random expressions of the expression language with the values its rules
give, computed here from the expression tree: 32-bit longs that wrap, doubles
for "/", "^" and anything with a double, a remainder with the sign of the
dividend, 0 for a zero divisor, comparisons of doubles within the tolerance,
and/or/not on longs, int() moved 1e-7 away from zero and clamped, abs, min,
max.

Usage: expr_oracle.py SEED COUNT
Prints one case a line: the expression, a tab, "L" or "D", a tab, the value.
"""
import math
import random
import sys

TOLERANCE = 9e-7 * 0.9999


def wrap(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def clamp(v):
    if math.isnan(v):
        return 0
    t = math.trunc(v) if math.isfinite(v) else (1 << 40 if v > 0 else -(1 << 40))
    return max(-(1 << 31), min((1 << 31) - 1, t))


def cmp(a, b):
    ka, va = a
    kb, vb = b
    if ka == "L" and kb == "L":
        return (va > vb) - (va < vb)
    d = float(va) - float(vb)
    if abs(d) < TOLERANCE:
        return 0
    return 1 if d > 0 else -1


def number(rng, depth):
    """(text, (kind, value)) of a numeric expression."""
    r = rng.random()
    if depth <= 0 or r < 0.25:
        if rng.random() < 0.6:
            v = rng.choice([0, 1, 2, 3, 7, 10, 99, 65536, 2147483647, 123456789])
            return str(v), ("L", v)
        v = rng.randint(-5000, 5000) / 100.0
        text = "%.2f" % abs(v)
        if v < 0:
            return "(-" + text + ")", ("D", -float(text))
        return text, ("D", float(text))
    op = rng.choice(["+", "-", "*", "/", "\\", "^", "neg", "int", "abs", "min", "max", "cond", "paren"])
    if op == "neg":
        t, (k, v) = number(rng, depth - 1)
        return "-(" + t + ")", (k, wrap(-v) if k == "L" else -v)
    if op == "paren":
        t, v = number(rng, depth - 1)
        return "(" + t + ")", v
    if op in ("int", "abs"):
        t, (k, v) = number(rng, depth - 1)
        if op == "int":
            return "int(" + t + ")", ("L", v if k == "L" else clamp(v - 1e-7 if v < 0 else v + 1e-7))
        return "abs(" + t + ")", (k, wrap(abs(v)) if k == "L" else abs(v))
    if op in ("min", "max"):
        ta, a = number(rng, depth - 1)
        tb, b = number(rng, depth - 1)
        c = cmp(a, b)
        pick = a if (c >= 0 if op == "max" else c <= 0) else b
        return "%s(%s, %s)" % (op, ta, tb), pick
    if op == "cond":
        tc, c = condition(rng, depth - 1)
        ta, a = number(rng, depth - 1)
        tb, b = number(rng, depth - 1)
        return "((%s) ? %s : %s)" % (tc, ta, tb), a if c else b
    ta, (ka, va) = number(rng, depth - 1)
    tb, (kb, vb) = number(rng, depth - 1)
    text = "(%s %s %s)" % (ta, op, tb)
    if op in "+-*":
        if ka == "L" and kb == "L":
            v = va + vb if op == "+" else va - vb if op == "-" else va * vb
            return text, ("L", wrap(v))
        x, y = float(va), float(vb)
        return text, ("D", x + y if op == "+" else x - y if op == "-" else x * y)
    if op == "/":
        return text, ("D", 0.0 if float(vb) == 0.0 else float(va) / float(vb))
    if op == "\\":
        if ka == "L" and kb == "L":
            if vb == 0:
                return text, ("L", 0)
            r = abs(va) % abs(vb)
            return text, ("L", wrap(-r if va < 0 else r))
        return text, ("D", 0.0 if float(vb) == 0.0 else math.fmod(float(va), float(vb)))
    # "^": kept to small bases and exponents, whose powers are exact enough.
    base, exponent = rng.randint(0, 9), rng.randint(0, 6)
    return "(%d ^ %d)" % (base, exponent), ("D", float(base) ** exponent)


def condition(rng, depth):
    """(text, truth) of a condition."""
    r = rng.random()
    if depth <= 0 or r < 0.5:
        ta, a = number(rng, depth - 1)
        tb, b = number(rng, depth - 1)
        if rng.random() < 0.3:
            # Within the tolerance (or just beyond it) of the other side.
            offset = rng.choice(["0.0000001", "0.0000005", "0.000002"])
            tb, b = "(%s + %s)" % (ta, offset), ("D", float(a[1]) + float(offset))
        op = rng.choice(["=", "<>", "<", "<=", ">", ">="])
        c = cmp(a, b)
        truth = {"=": c == 0, "<>": c != 0, "<": c < 0, "<=": c <= 0, ">": c > 0, ">=": c >= 0}[op]
        return "%s %s %s" % (ta, op, tb), truth
    if r < 0.65:
        t, c = condition(rng, depth - 1)
        return "not (" + t + ")", not c
    ta, a = condition(rng, depth - 1)
    tb, b = condition(rng, depth - 1)
    op = rng.choice(["and", "or"])
    return "(%s) %s (%s)" % (ta, op, tb), (a and b) if op == "and" else (a or b)


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    for _ in range(count):
        if rng.random() < 0.2:
            text, truth = condition(rng, 2)
            kind, value = "L", int(truth)
        else:
            text, (kind, value) = number(rng, 3)
        print("%s\t%s\t%r" % (text, kind, value))


if __name__ == "__main__":
    main()
