#!/usr/bin/env python3
"""Writes sum_precise.tsv: Math.sumPrecise cases with the exact rational sum rounded once.

Each row is the inputs as hex doubles separated by spaces, a tab, and the expected result as a
hex double (or inf/-inf/nan/-0). Run: python3 GenSumPrecise.py > sum_precise.tsv
"""
import math
import random
from fractions import Fraction

def expected(values):
    if any(math.isnan(v) for v in values):
        return float('nan')
    pinf = any(v == math.inf for v in values)
    ninf = any(v == -math.inf for v in values)
    if pinf and ninf:
        return float('nan')
    if pinf:
        return math.inf
    if ninf:
        return -math.inf
    if all(v == 0 and math.copysign(1, v) < 0 for v in values):
        return -0.0
    exact = sum((Fraction(v) for v in values), Fraction(0))
    try:
        return float(exact)  # correctly rounded
    except OverflowError:
        return math.inf if exact > 0 else -math.inf

def fmt(v):
    if math.isnan(v):
        return 'nan'
    if math.isinf(v):
        return 'inf' if v > 0 else '-inf'
    if v == 0 and math.copysign(1, v) < 0:
        return '-0'
    return v.hex()

M = 1.7976931348623157e308
cases = [
    [], [-0.0], [-0.0, -0.0], [-0.0, 0.0], [0.1, 0.2, 0.3], [1e308, 1e308, -1e308],
    [M, M], [-M, -M], [M, M, -M], [math.inf, -math.inf], [math.inf, 1.0], [-math.inf, -0.0],
    [float('nan'), 1.0], [1.0, -1.0], [5e-324, 5e-324], [5e-324, -5e-324, -0.0],
    [1.0, 2**-53], [1.0, 2**-53, 2**-105], [2**53, 1.0], [2**53, 1.0, 2**-60],
    [1e16, 1.0, -1e16], [3.0, -1e-300, 1e-300], [M, 2**970], [M, 2**969],
    [M, 2**969, 5e-324], [-2**-1022, 2**-1074],
]
rng = random.Random(105)
for _ in range(40):
    n = rng.randint(2, 12)
    row = [rng.choice([1, -1]) * rng.random() * 10 ** rng.randint(-20, 20) for _ in range(n)]
    cases.append(row)
for _ in range(10):
    n = rng.randint(2, 6)
    cases.append([rng.choice([1, -1]) * rng.uniform(0.5, 1) * 2.0 ** rng.randint(1000, 1023)
                  for _ in range(n)])
for c in cases:
    c = [float(v) for v in c]
    print(' '.join(fmt(v) for v in c) + '\t' + fmt(expected(c)))
