"""How compile time and memory grow with the trace: two shapes at about 10 KB,
100 KB and 1 MB of wire bytes, each compiled by tarquel_engine.phase3_compile in
a fresh child process (so its peak resident size is that compile's alone).

    scripts/bench.sh compile_scaling_bench [kilobytes...]

Shapes (both start with a float constant, which sends them down the full path):
  branches  N copies of "if not s0 skip the next; s1 := s1 + s2", then Return s1
            (15 bytes a copy): one forward branch per copy over three live slots.
  loops     N small counted loops "s3 := 3; do s1 := s1 + s2; s3 := s3 - s4
            while s3" (34 bytes a loop), then Return s1.

A trace whose code exceeds the emitter's 128 KiB buffer is refused ("refused"):
that refusal is timed as a compile. Printed per size: milliseconds, peak
resident MiB above the interpreter's own, and the growth from the previous size
(time and memory ratios; the target is at most 2.5x per doubling, that is about
21x per tenfold). Target: 1 MB compiles or is refused in under 1 s and 256 MiB.
The reference is the same child process importing the module and building the
trace without compiling it: its peak is subtracted.
"""
import json
import math
import subprocess
import sys

from bench_env import BUILD_PY, ROOT, engine_origin  # noqa: E402

CHILD = r"""
import json, resource, sys, time
sys.path[:0] = [{build!r}, {tests!r}, {examples!r}]
import tarquel_engine as te
from trace_wire import ADD, SUB, binop, jump_if_false, jump_if_true, load_f64, load_i64, ret
shape, kb, compile_it = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
if shape == "branches":
    n = kb * 1024 // 15
    body = (jump_if_false(0, 1) + binop(1, ADD, 1, 2)) * n
    code = load_f64(9, 1.0) + body + ret(1)
else:
    n = kb * 1024 // 34
    body = (load_i64(3, 3) + binop(1, ADD, 1, 2) + binop(3, SUB, 3, 4) + jump_if_true(3, -3)) * n
    code = load_f64(9, 1.0) + load_i64(4, 1) + body + ret(1)
t0 = time.perf_counter()
outcome = "built"
if compile_it:
    try:
        te.phase3_compile(code, 3).execute_int([1, 2, 3])
        outcome = "compiled"
    except RuntimeError:
        outcome = "refused"
dt = time.perf_counter() - t0
print(json.dumps({{"bytes": len(code), "seconds": dt, "outcome": outcome,
                   "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}}))
"""


def run(shape, kb, compile_it):
    src = CHILD.format(build=BUILD_PY, tests=str(ROOT / "tests/python"), examples=str(ROOT / "examples"))
    out = subprocess.run([sys.executable, "-c", src, shape, str(kb), "1" if compile_it else "0"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [10, 100, 1000]
    print(engine_origin())
    print(f"{'shape':>9}{'KB':>7}{'outcome':>10}{'ms':>10}{'MiB':>8}{'x time':>8}{'x MiB':>7}")
    for shape in ("branches", "loops"):
        prev = None
        for kb in sizes:
            base = run(shape, kb, False)
            r = run(shape, kb, True)
            ms = r["seconds"] * 1000
            mib = max(r["peak_kib"] - base["peak_kib"], 0) / 1024
            growth = f"{ms / max(prev[0], 1e-3):>8.1f}{mib / max(prev[1], 0.1):>7.1f}" if prev else ""
            print(f"{shape:>9}{r['bytes'] // 1024:>7}{r['outcome']:>10}{ms:>10.1f}{mib:>8.1f}{growth}")
            prev = (ms, mib)
            if kb >= 1000:
                ok = r["seconds"] < 1 and mib < 256
                print(f"{'':>9}target for 1 MB (under 1 s and 256 MiB): {'met' if ok else 'NOT met'}")


if __name__ == "__main__":
    main()
