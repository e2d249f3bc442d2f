"""The six benchmark functions started with a count no run would finish, each
in a child process that gets SIGINT while the benchmark runs: what the tests
of interruption and bench/interrupt_latency_bench.py share.

run_child(name, ...) starts the child, waits until it is about to call the
benchmark, sends SIGINT `signals` times (`delay` seconds apart) and waits for
the child with a time limit, so a benchmark that cannot be stopped fails the
caller instead of hanging it. The child prints one line per outcome:
  "interrupted <monotonic seconds>"  KeyboardInterrupt left the benchmark
  "raised <type> <text>"             another exception left it
  "returned <value>"                 the benchmark came back
and then whatever `after` prints. CLOCK_MONOTONIC is shared by the processes,
so the parent's time of the SIGINT and the child's time of the exception give
the latency."""
import os
import signal
import subprocess
import sys
import textwrap
import time

HUGE = 2**62

# name -> (setup, call): `call` is the benchmark expression with `iters` free.
BENCHMARKS = {
    "Phase3CompiledKernel.benchmark": ("k = te.phase3_compile(ADD2, 2)", "k.benchmark([2, 3], iters)"),
    "Phase3JitKernel.benchmark_int": ("k = te.Phase3JitKernel('add', 0)", "k.benchmark_int(2, 3, iters)"),
    "TracingJitKernel.benchmark": ("k = te.TracingJitKernel(ADD2)", "k.benchmark([2, 3], iters)"),
    "jit_bench_int": ("", "te.jit_bench_int('add', 2, 3, iters)"),
    "jit_bench_loop": ("", "te.jit_bench_loop(100, iters)"),
    "phase3_bench_int": ("kid = core.phase3_compile(ADD2, 2)['kernel_id']",
                         "core.phase3_bench_int(kid, [2, 3], iters)"),
}

CHILD = """\
import signal, sys, time
import tarquel_engine as te, _tarquel_core as core
from trace_builder import binop, ret, trace
ADD2 = trace(binop(2, "add", 0, 1), ret(2))
{setup}
{handler}
iters = {iters}
print("ready", flush=True)
try:
    value = {call}
    print("returned", value, flush=True)
except KeyboardInterrupt:
    print("interrupted", repr(time.monotonic()), flush=True)
except Exception as e:
    print("raised", type(e).__name__, e, flush=True)
{after}
"""


def child_env():
    return {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}


def run_child(name, handler="", after="", iters=HUGE, signals=1, delay=0.3, timeout=30):
    """Runs benchmark `name` in a child and interrupts it. Returns (lines of
    the child's output, the monotonic times of the SIGINTs sent). Raises
    subprocess.TimeoutExpired (after killing the child) when it does not end
    within `timeout` seconds of the last SIGINT."""
    setup, call = BENCHMARKS[name]
    code = CHILD.format(setup=setup, handler=textwrap.dedent(handler), iters=iters, call=call,
                        after=textwrap.dedent(after))
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=child_env())
    try:
        first = proc.stdout.readline()
        assert first == "ready\n", first + proc.stderr.read()
        sent = []
        for _ in range(signals):
            time.sleep(delay)
            sent.append(time.monotonic())
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=timeout)
    except BaseException:
        proc.kill()
        proc.communicate()
        raise
    assert proc.returncode == 0, f"child ended with {proc.returncode}\n{out}\n{err[-2000:]}"
    return out.splitlines(), sent
