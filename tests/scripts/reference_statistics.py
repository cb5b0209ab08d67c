#!/usr/bin/env python3
"""Reference statistics for the tests, computed with SciPy, independently of src/stats/statistics.cpp.

Reads a JSON document on standard input:
    {"series": [[x, ...], ...], "pairs": [[[a, ...], [b, ...]], ...]}
and writes on standard output, for each series, its count, mean, sample standard deviation, min,
max and the 95% confidence interval of the mean (Student's t); for each pair (A, B), Welch's t,
its degrees of freedom and two-sided p-value, and the ratio of the means B/A with its 95%
interval. The interval is found by root finding: the ratios r at which Welch's statistic of
B - r A reaches the critical t, searched on each side of the ratio itself, so it shares no
algebra with the closed form in the C++ code. A figure that does not exist is null.
"""
import json
import math
import sys

import numpy as np
from scipy import optimize, stats

LEVEL = 0.95


def number(value):
    value = float(value)
    return value if math.isfinite(value) else None


def describe(values):
    x = np.asarray(values, dtype=float)
    out = {"count": len(x), "mean": number(x.mean()), "min": number(x.min()),
           "max": number(x.max()), "standard_deviation": None, "ci_low": None, "ci_high": None}
    if len(x) >= 2:
        low, high = stats.t.interval(LEVEL, len(x) - 1, loc=x.mean(), scale=stats.sem(x))
        out.update(standard_deviation=number(x.std(ddof=1)), ci_low=number(low),
                   ci_high=number(high))
    return out


def compare(a_values, b_values):
    a = np.asarray(a_values, dtype=float)
    b = np.asarray(b_values, dtype=float)
    welch = stats.ttest_ind(b, a, equal_var=False)
    va = a.var(ddof=1) / len(a)
    vb = b.var(ddof=1) / len(b)
    df = (va + vb) ** 2 / (va ** 2 / (len(a) - 1) + vb ** 2 / (len(b) - 1))
    ratio = b.mean() / a.mean()
    critical = stats.t.ppf(1 - (1 - LEVEL) / 2, df)

    def excess(r):
        return abs(b.mean() - r * a.mean()) / math.sqrt(vb + r * r * va) - critical

    low = high = None
    # Bounded only if far enough out the statistic exceeds the critical value on both sides.
    span = 1.0
    while span < 1e6 and not (excess(ratio - span) > 0 and excess(ratio + span) > 0):
        span *= 2
    if span < 1e6:
        low = optimize.brentq(excess, ratio - span, ratio, xtol=1e-15, rtol=1e-15)
        high = optimize.brentq(excess, ratio, ratio + span, xtol=1e-15, rtol=1e-15)
    return {"t": number(welch.statistic), "degrees_of_freedom": number(df),
            "p_value": number(welch.pvalue), "ratio": number(ratio),
            "ci_low": None if low is None else number(low),
            "ci_high": None if high is None else number(high)}


def main():
    request = json.load(sys.stdin)
    json.dump({"series": [describe(s) for s in request.get("series", [])],
               "pairs": [compare(a, b) for a, b in request.get("pairs", [])]}, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
