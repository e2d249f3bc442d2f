"""Benchmarks stop on Ctrl-C: each benchmark function of both modules, started
with 2^62 iterations in a child process, ends with KeyboardInterrupt soon
after SIGINT; a handler that does not raise lets it go on, and may call the
registry functions without deadlock or poisoning. The children have a time
limit, so a benchmark that cannot be stopped fails instead of hanging."""
import pytest

from interrupted_bench import BENCHMARKS, run_child

LIMIT_S = 5.0  # from SIGINT to the exception: the loop looks every 2 ms, so this is generous


@pytest.mark.parametrize("name", list(BENCHMARKS))
def test_sigint_ends_the_benchmark_with_keyboard_interrupt(name):
    lines, sent = run_child(name)
    word, *rest = lines[0].split(maxsplit=1)
    assert word == "interrupted", lines
    assert 0 <= float(rest[0]) - sent[0] < LIMIT_S


# Handlers that return: the first SIGINT runs `act` and the benchmark goes on;
# a second SIGINT, where there is one, raises KeyboardInterrupt.
HANDLER = """\
seen = []
def on_sigint(signum, frame):
    seen.append(signum)
    if len(seen) > 1:
        raise KeyboardInterrupt
    {act}
signal.signal(signal.SIGINT, on_sigint)
"""
AFTER = """\
print("handled", len(seen))
fresh = core.phase3_compile(ADD2, 2)["kernel_id"]
print("registry", core.phase3_execute_int(fresh, [2, 3]), core.phase3_bench_int(fresh, [2, 3], 10) > 0)
"""


@pytest.mark.parametrize("act, signals, outcome", [
    # Compiling meanwhile: the benchmark's kernel is untouched and it goes on.
    ("core.phase3_compile(ADD2, 2)", 2, "interrupted"),
    # Clearing: the id no longer names the kernel the benchmark started with.
    ("core.clear_kernels()", 1, "raised ValueError Invalid kernel_id: 0"),
    # Clearing and compiling again: the id names another kernel now.
    ("core.clear_kernels(); core.phase3_compile(ADD2, 2)", 1, "raised ValueError Invalid kernel_id: 0"),
], ids=["compile", "clear", "clear-and-compile"])
def test_a_handler_may_use_the_registry_during_phase3_bench_int(act, signals, outcome):
    lines, _ = run_child("phase3_bench_int", handler=HANDLER.format(act=act), after=AFTER, signals=signals)
    assert lines[0].startswith(outcome), lines
    # the registry was neither held by the benchmark in the handler nor poisoned
    assert lines[1:] == [f"handled {signals}", "registry 5 True"], lines


def test_an_interrupted_tracing_benchmark_counts_the_calls_it_made():
    # The first handler reads the hotness while the loop waits; the calls made
    # after it add to it, and the counter goes on by one per call.
    handler = HANDLER.format(act="print('paused', k.trace_hotness(), flush=True)")
    after = """\
    h = k.trace_hotness()
    k.execute_int([2, 3])
    print("hotness", h, k.trace_hotness() - h)
    """
    lines, _ = run_child("TracingJitKernel.benchmark", handler=handler, after=after, signals=2)
    assert [line.split()[0] for line in lines] == ["paused", "interrupted", "hotness"], lines
    in_pause, (at_end, step) = int(lines[0].split()[1]), lines[2].split()[1:]
    # 100 warm-up calls, then timed ones for 0.6 s: far below the 2^62 asked
    assert 100 < in_pause < int(at_end) < 10**10
    assert step == "1"
