"""The worker pool as programs call it: parallel_matmul and stencil_compute
with pauses between calls, in fresh processes, against numpy (OpenBLAS) and
the engine's own one-thread road.

    scripts/bench.sh pool_bench [--rows R,...] [--sizes N,...] [--quiet-wait S]

Rows (all by default; --rows picks some: pause, first, alternate, stencil,
idle, busy):
  pause      parallel_matmul n^3 (n = 256, 512, 1024, 2048) on all threads
             with pauses of 0, 1, 10 and 100 ms between calls: the median
             call, against np.matmul on all threads and against the engine
             with RAYON_NUM_THREADS=1, each under the same pause. Targets
             (pauses 0 to 10 ms): engine <= numpy / 0.9 and <= 1.1x one
             thread; the 100 ms column is reported, not a target.
  first      the first 10 calls of a fresh process back to back (median)
             against calls 50 to 100 of the same process; target 1.5x.
             Once right after numpy's import and once SETTLE (0.2 s) after
             it: OpenBLAS's threads busy-wait on all cores but one for about
             0.1 s after they start, and the engine's workers get no core
             until they stop.
  alternate  np.matmul and parallel_matmul called in turn in one process,
             each against its own back-to-back time alone in that process;
             targets 2x (engine) and 1.25x (numpy).
  stencil    _tarquel_core.stencil_compute on 1024^2 with 10 ms pauses
             against back to back; target 2x.
  idle       the CPU time of the whole process (every thread) over one
             second that starts one second after its last parallel call, in
             percent of one core; target below 5 %.
  busy       as many busy processes as cores running: parallel_matmul on
             all threads against RAYON_NUM_THREADS=1 under the same load,
             back to back; target at most 1.0x.

Every figure is a median over calls in a process of its own (python
-c ... --child), so that each starts with a fresh pool and a fresh
OpenBLAS. Pauses are time.sleep between calls; the pause and stencil rows
start SETTLE after their set-up (out of OpenBLAS's busy-wait after numpy's
import), a few calls run first, then the timed ones. Before it starts the
bench waits until the one-minute load average is below 1.5, at most --quiet-wait seconds (default 300), and says
whether it got there; each row prints the load average when it ran.

OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE change the kernel OpenBLAS picks:
the children run without them (the bench removes them from their
environment; nothing else needs doing).
"""
import argparse
import atexit
import json
import os
import resource
import statistics
import subprocess
import sys
import time

from bench_env import engine_origin, load_average, wait_for_quiet  # also finds the engine

SIZES = [256, 512, 1024, 2048]
PAUSES_MS = [0, 1, 10, 100]
QUIET_LOAD = 1.5
ROWS = ["pause", "first", "alternate", "stencil", "idle", "busy"]
# OpenBLAS's threads busy-wait, without yielding, for about 0.1 s after they
# start (numpy's import) and after each of its calls: on all cores but one.
# The engine's workers get no core meanwhile, and its calls run at about its
# one-thread speed. The pause rows start their timed calls this long after
# the set-up (numpy and the engine alike); the first-call row shows both.
SETTLE = 0.2


# ---- children -------------------------------------------------------------------------


def operands(n):
    import numpy as np
    rng = np.random.default_rng(n)
    a = rng.uniform(-1, 1, (n, n)).astype(np.float32)
    b = rng.uniform(-1, 1, (n, n)).astype(np.float32)
    return a, b, np.empty((n, n), dtype=np.float32)


def matmul_call(side, n):
    """A call of one side on n^3 operands: 'engine' (parallel_matmul) or
    'numpy' (np.matmul into a preallocated result)."""
    import numpy as np
    a, b, c = operands(n)
    if side == "numpy":
        return lambda: np.matmul(a, b, out=c)
    import tarquel_engine as te
    pa, pb, pc = a.ctypes.data, b.ctypes.data, c.ctypes.data
    # The result is checked at exit, not here: a @ b now would leave
    # OpenBLAS's threads spinning on the cores (for about 0.1 s after each of
    # its calls, as after numpy's import) through the calls timed next, and
    # this row measures the engine alone.
    atexit.register(check_product, a, b, c, n)
    # The arrays ride along: the call holds only their addresses.
    return lambda keep=(a, b, c): te.parallel_matmul(pa, pb, pc, n, n, n)


def check_product(a, b, c, n):
    import numpy as np
    if not np.allclose(c, a @ b, rtol=1e-4, atol=1e-3):
        print(f"MISMATCH parallel_matmul {n}", file=sys.stderr)
        os._exit(1)


def timed(fn, calls, pause):
    times = []
    for _ in range(calls):
        if pause:
            time.sleep(pause)
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return times


def child_pause(side, n, pause_ms):
    fn = matmul_call(side, n)
    pause = pause_ms / 1000
    time.sleep(SETTLE)
    warm = timed(fn, 3, pause)
    one = statistics.median(warm)
    calls = int(min(60, max(15, 1.5 / (one + pause))))
    return statistics.median(timed(fn, calls, pause))


def child_first(n, settle):
    import numpy as np
    import tarquel_engine as te
    a, b, c = operands(n)
    time.sleep(settle)
    pa, pb, pc = a.ctypes.data, b.ctypes.data, c.ctypes.data
    times = timed(lambda: te.parallel_matmul(pa, pb, pc, n, n, n), 100, 0)
    if not np.allclose(c, a @ b, rtol=1e-4, atol=1e-3):
        raise SystemExit(f"MISMATCH parallel_matmul {n}")
    return [statistics.median(times[:10]), statistics.median(times[50:])]


def child_alternate(n):
    engine, numpy = matmul_call("engine", n), matmul_call("numpy", n)
    engine_alone = statistics.median(timed(engine, 100, 0)[20:])
    numpy_alone = statistics.median(timed(numpy, 100, 0)[20:])
    e, p = [], []
    for _ in range(100):
        t0 = time.perf_counter()
        numpy()
        t1 = time.perf_counter()
        engine()
        t2 = time.perf_counter()
        p.append(t1 - t0)
        e.append(t2 - t1)
    return [engine_alone, statistics.median(e[20:]), numpy_alone, statistics.median(p[20:])]


def child_stencil(side, pause_ms):
    import numpy as np
    import _tarquel_core as core
    g = np.random.default_rng(0).standard_normal((side, side)).astype(np.float32)
    d = np.empty((side - 2, side - 2), np.float32)
    src, dst = g.ctypes.data, d.ctypes.data
    fn = lambda keep=(g, d): core.stencil_compute(src, dst, side, side)  # noqa: E731
    time.sleep(SETTLE)
    timed(fn, 5, pause_ms / 1000)
    return statistics.median(timed(fn, 60, pause_ms / 1000))


def child_idle():
    fn = matmul_call("engine", 256)
    timed(fn, 50, 0)
    import numpy as np
    import _tarquel_core as core
    g = np.ones((1024, 1024), np.float32)
    d = np.empty((1022, 1022), np.float32)
    for _ in range(20):
        core.stencil_compute(g.ctypes.data, d.ctypes.data, 1024, 1024)
    time.sleep(1.0)
    cpu0, t0 = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
    time.sleep(1.0)
    cpu1, t1 = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
    used = (cpu1.ru_utime - cpu0.ru_utime) + (cpu1.ru_stime - cpu0.ru_stime)
    return used / (t1 - t0)


def child(kind, args):
    if kind == "pause":
        return child_pause(args[0], int(args[1]), float(args[2]))
    if kind == "first":
        return child_first(int(args[0]), float(args[1]))
    if kind == "alternate":
        return child_alternate(int(args[0]))
    if kind == "stencil":
        return child_stencil(int(args[0]), float(args[1]))
    if kind == "idle":
        return child_idle()
    if kind == "origin":
        return engine_origin()
    raise SystemExit(f"unknown child {kind}")


# ---- parent ---------------------------------------------------------------------------


def child_env(threads=None):
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    for var in ("RAYON_NUM_THREADS", "RAYON_RS_NUM_CPUS", "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
        env.pop(var, None)
    if threads is not None:
        env["RAYON_NUM_THREADS"] = str(threads)
    return env


def run_child(kind, *args, threads=None):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", kind, *map(str, args)],
                         env=child_env(threads), check=True, capture_output=True, text=True, timeout=600)
    return json.loads(out.stdout.strip().splitlines()[-1])


def verdict(ok):
    return "ok" if ok else "MISSED"


def row_pause(sizes):
    print("\n== all threads, median call (ms) under a pause between calls; engine / numpy and engine / one "
          "thread (targets <= 1.11 and <= 1.10 for pauses up to 10 ms)")
    print(f"{'n':>6}{'pause':>7}{'engine':>9}{'numpy':>9}{'1 thread':>10}{'/numpy':>8}{'/1 thr':>8}{'load':>7}")
    for n in sizes:
        for pause in PAUSES_MS:
            load = load_average()
            eng = run_child("pause", "engine", n, pause)
            ref = run_child("pause", "numpy", n, pause)
            one = run_child("pause", "engine", n, pause, threads=1)
            target = "" if pause >= 100 else \
                f"  {verdict(eng <= ref / 0.9)}/{verdict(eng <= 1.1 * one)}"
            print(f"{n:>6}{pause:>5}ms{eng * 1e3:>9.3f}{ref * 1e3:>9.3f}{one * 1e3:>10.3f}{eng / ref:>8.2f}"
                  f"{eng / one:>8.2f}{load:>7.2f}{target}", flush=True)


def row_first():
    print("\n== first 10 calls of a fresh process, back to back, against calls 50 to 100 (target <= 1.5); "
          f"right after numpy's import, and {SETTLE:g} s after it")
    for n in (256, 512):
        for settle in (0, SETTLE):
            load = load_average()
            first, steady = run_child("first", n, settle)
            print(f"{n:>6}^3  after {settle:3g} s  first 10 {first * 1e3:7.3f} ms  calls 50-100 "
                  f"{steady * 1e3:7.3f} ms  ratio {first / steady:5.2f}  load {load:5.2f}  "
                  f"{verdict(first <= 1.5 * steady)}", flush=True)


def row_alternate():
    print("\n== np.matmul and parallel_matmul in turn, against each alone (targets engine <= 2, numpy <= 1.25)")
    for n in (256, 512, 1024):
        load = load_average()
        e_alone, e_alt, p_alone, p_alt = run_child("alternate", n)
        print(f"{n:>6}^3  engine {e_alt * 1e3:7.3f} / {e_alone * 1e3:7.3f} ms = {e_alt / e_alone:5.2f} "
              f"{verdict(e_alt <= 2 * e_alone)}   numpy {p_alt * 1e3:7.3f} / {p_alone * 1e3:7.3f} ms = "
              f"{p_alt / p_alone:5.2f} {verdict(p_alt <= 1.25 * p_alone)}   load {load:5.2f}", flush=True)


def row_stencil():
    print("\n== stencil_compute 1024^2 with 10 ms pauses against back to back (target <= 2)")
    load = load_average()
    back = run_child("stencil", 1024, 0)
    paused = run_child("stencil", 1024, 10)
    print(f"  10 ms pauses {paused * 1e3:7.3f} ms  back to back {back * 1e3:7.3f} ms  ratio {paused / back:5.2f}  "
          f"load {load:5.2f}  {verdict(paused <= 2 * back)}", flush=True)


def row_idle():
    print("\n== CPU of an idle process over the second starting 1 s after its last parallel call "
          "(target < 5 % of one core)")
    load = load_average()
    share = run_child("idle")
    print(f"  {share * 100:6.2f} % of one core  load {load:5.2f}  {verdict(share < 0.05)}", flush=True)


def row_busy(sizes):
    cores = os.cpu_count() or 1
    print(f"\n== busy machine: {cores} busy processes; all threads against one thread, back to back (target <= 1.0)")
    hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(cores)]
    try:
        time.sleep(1.0)
        for n in [s for s in sizes if s <= 1024]:
            load = load_average()
            eng = run_child("pause", "engine", n, 0)
            one = run_child("pause", "engine", n, 0, threads=1)
            # numpy only where it stays short: OpenBLAS's spinning threads
            # collapse under such load.
            ref = f"   (numpy {run_child('pause', 'numpy', n, 0) * 1e3:8.3f} ms)" if n <= 256 else ""
            print(f"{n:>6}^3  all threads {eng * 1e3:8.3f} ms  one thread {one * 1e3:8.3f} ms  ratio "
                  f"{eng / one:5.2f} {verdict(eng <= one)}{ref}  load {load:5.2f}", flush=True)
    finally:
        for h in hogs:
            h.kill()
        for h in hogs:
            h.wait()


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        print(json.dumps(child(sys.argv[2], sys.argv[3:])))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", default=",".join(ROWS), help="comma-separated: " + ", ".join(ROWS))
    parser.add_argument("--sizes", default=",".join(map(str, SIZES)), help="n of the n^3 products")
    parser.add_argument("--quiet-wait", type=int, default=300, help="seconds to wait for a quiet machine")
    args = parser.parse_args()
    rows = args.rows.split(",")
    sizes = [int(s) for s in args.sizes.split(",")]
    unknown = set(rows) - set(ROWS)
    if unknown:
        parser.error(f"unknown rows {sorted(unknown)}")
    t0 = time.monotonic()
    print(run_child("origin"), f"; {os.cpu_count()} CPUs", flush=True)
    wait_for_quiet(args.quiet_wait, QUIET_LOAD)
    for r in ROWS:
        if r not in rows:
            continue
        if r == "pause":
            row_pause(sizes)
        elif r == "busy":
            row_busy(sizes)
        else:
            globals()[f"row_{r}"]()
    print(f"\nload average at the end {load_average():.2f}; {time.monotonic() - t0:.0f} s", flush=True)


if __name__ == "__main__":
    main()
