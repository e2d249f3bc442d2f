"""How fast Ctrl-C stops each benchmark function, and what looking for it
costs the figure.

    scripts/bench.sh interrupt_latency_bench [rounds]

For each of the six benchmark functions: a child process starts it with
2^62 iterations, gets SIGINT 0.3 s later, and reports when KeyboardInterrupt
reached Python; the figure is the time from SIGINT to the exception (median
and worst of the rounds, ms), against a target of 50 ms. A child that has
not ended 5 s after its SIGINT is killed and counts as "never".

Then the figure each benchmark reports for 2*10^7 runs of a two-operand add
(ns per call, best of 5; about 0.3 s, so the loop stops about a hundred times
to look for signals), against the same benchmark with 10^5 runs (a few ms: it
never stops). A ratio near 1.00 says the looking does not move the figure.
"""
import statistics
import subprocess
import sys

from bench_env import engine_origin  # noqa: E402

import _tarquel_core as core  # noqa: E402
import tarquel_engine as te  # noqa: E402
from interrupted_bench import BENCHMARKS, run_child  # noqa: E402
from trace_builder import binop, ret, trace  # noqa: E402

TARGET_MS = 50.0
ADD2 = trace(binop(2, "add", 0, 1), ret(2))


def latency_ms(name):
    try:
        lines, sent = run_child(name, timeout=5)
    except subprocess.TimeoutExpired:
        return None
    word, *rest = lines[0].split()
    if word != "interrupted":
        raise RuntimeError(f"{name}: {lines}")
    return (float(rest[0]) - sent[0]) * 1e3


def figure_ns(name, iters):
    """The benchmark's own ns per call (best of 5)."""
    setup, call = BENCHMARKS[name]
    scope = {"te": te, "core": core, "ADD2": ADD2, "iters": iters}
    if setup:
        exec(setup, scope)
    best = float("inf")
    for _ in range(5):
        r = eval(call, scope)
        ns = float(r.rsplit("time=", 1)[1].split("ns")[0]) if isinstance(r, str) else r * 1e9
        best = min(best, ns)
    return best


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    print(engine_origin())
    print(f"SIGINT to KeyboardInterrupt, {rounds} rounds (target {TARGET_MS:.0f} ms)")
    print(f"  {'benchmark':34} {'median ms':>10} {'worst ms':>10}")
    for name in BENCHMARKS:
        got = [latency_ms(name) for _ in range(rounds)]
        if any(g is None for g in got):
            print(f"  {name:34} {'never':>10} {'never':>10}")
        else:
            print(f"  {name:34} {statistics.median(got):10.2f} {max(got):10.2f}")
    print("ns per call as each benchmark reports it: 2*10^7 runs against 10^5 runs")
    print(f"  {'benchmark':34} {'2e7 runs':>10} {'1e5 runs':>10} {'ratio':>7}")
    for name in BENCHMARKS:
        long_ns, short_ns = figure_ns(name, 20_000_000), figure_ns(name, 100_000)
        print(f"  {name:34} {long_ns:10.2f} {short_ns:10.2f} {long_ns / short_ns:7.2f}")


if __name__ == "__main__":
    main()
