"""The code arena under small-kernel churn: one thread compiles, runs and drops
a two-instruction kernel (s1 := s0 + s0; Return s1) over and over, through
tarquel_engine.phase3_compile. Eviction starts once the dropped code fills the
arena (about 2.1 million kernels); from then on every placement reuses evicted
space.

    scripts/bench.sh arena_churn_bench [compiles] [block]

Printed per block (default 4,000,000 compiles in blocks of 250,000): seconds
for the block, microseconds per compile, and the process's resident size.
Reference: the first block, measured in the same run. Targets: the last block
within 1.5x of the first; resident size flat (within 10 %) once the arena has
reached its working size (from the block where eviction has started on).
"""
import os
import sys
import time

from bench_env import engine_origin  # noqa: E402

import tarquel_engine as te  # noqa: E402
from trace_wire import ADD, binop, ret  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE / (1 << 20)


def main():
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 4_000_000
    block = int(sys.argv[2]) if len(sys.argv) > 2 else 250_000
    code = binop(1, ADD, 0, 0) + ret(1)
    args = [21]
    print(f"{engine_origin()}; {total} compiles in blocks of {block}")
    print(f"{'compiles':>10}{'seconds':>10}{'us each':>9}{'RSS MiB':>9}{'x first':>9}")
    times, rss = [], []
    done = 0
    while done < total:
        t0 = time.perf_counter()
        for _ in range(block):
            k = te.phase3_compile(code, 1)
            if k.execute_int(args) != 42:
                raise SystemExit("wrong result")
            del k
        dt = time.perf_counter() - t0
        done += block
        times.append(dt)
        rss.append(rss_mib())
        print(f"{done:>10}{dt:>10.2f}{dt / block * 1e6:>9.2f}{rss[-1]:>9.1f}{dt / times[0]:>9.2f}")
    ratio = times[-1] / times[0]
    print(f"last block / first block: {ratio:.2f} (target at most 1.5) -> {'met' if ratio <= 1.5 else 'NOT met'}")
    # Working size: eviction starts near 2.1M compiles; RSS from there on.
    steady = rss[min(len(rss) - 1, (2_400_000 + block - 1) // block):]
    if len(steady) >= 2:
        spread = (max(steady) - min(steady)) / min(steady)
        print(f"RSS spread after the arena reached its working size: {spread * 100:.1f} % "
              f"(target within 10 %) -> {'met' if spread <= 0.10 else 'NOT met'}")


if __name__ == "__main__":
    main()
