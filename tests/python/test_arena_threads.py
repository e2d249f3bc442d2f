"""Kernels and the per-thread code arena seen from Python threads: code runs
only on the thread that compiled it, each thread's arena mappings go away
with the thread, and nothing leaks file descriptors."""
import gc
import os
import threading
import time

import pytest

import tarquel_engine as te
from trace_wire import ADD, SUM_LOOP, binop, ret, trace

ADD_TRACE = trace(binop(0, ADD, 0, 1), ret(0))


def arena_mappings():
    with open("/proc/self/maps") as f:
        return sum("vorak_jit_arena" in line for line in f)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def mappings_after_threads_exit(expected):
    """The arena goes with its thread's thread-local storage, which the system
    thread releases just after Thread.join() has returned: wait (boundedly)
    for the count to settle before reading it."""
    for _ in range(1000):
        n = arena_mappings()
        if n == expected:
            return n
        time.sleep(0.01)
    return arena_mappings()


class Worker:
    """A thread that compiles kernels and then waits until released, so tests
    can act while it is alive and after it ended."""

    def __init__(self, make):
        self.ready, self.release = threading.Event(), threading.Event()
        self.kernels, self.maps_alive = None, None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(make,))
        self.thread.start()
        assert self.ready.wait(30)
        assert self.error is None, self.error

    def _run(self, make):
        try:
            self.kernels = make()
            self.maps_alive = arena_mappings()
        except BaseException as e:  # reported to the test
            self.error = e
        self.ready.set()
        self.release.wait(30)

    def end(self):
        self.release.set()
        self.thread.join(30)


def both_kinds():
    jk = te.Phase3JitKernel("add", 0)
    ck = te.phase3_compile(ADD_TRACE, 2)
    assert jk.execute_int(2, 3) == 5 and ck.execute_int([2, 3]) == 5
    return jk, ck


FOREIGN_CALLS = [
    ("execute_int", lambda jk, ck: jk.execute_int(1, 2)),
    ("benchmark_int", lambda jk, ck: jk.benchmark_int(1, 2, 5)),
    ("dump_code", lambda jk, ck: jk.dump_code()),
    ("verify_integrity", lambda jk, ck: jk.verify_integrity()),
    ("compiled execute_int", lambda jk, ck: ck.execute_int([1, 2])),
    ("compiled execute_float", lambda jk, ck: ck.execute_float([1.0, 2.0])),
    ("compiled benchmark", lambda jk, ck: ck.benchmark([1, 2], 5)),
    ("compiled dump_code", lambda jk, ck: ck.dump_code()),
    ("compiled verify_integrity", lambda jk, ck: ck.verify_integrity()),
    ("phase3_execute", lambda jk, ck: te.phase3_execute(ck, [1, 2])),
]


@pytest.mark.parametrize("ended", [False, True], ids=["owner alive", "owner ended"])
def test_kernels_of_another_thread_refuse_to_run(ended):
    w = Worker(both_kinds)
    try:
        if ended:
            w.end()
        jk, ck = w.kernels
        for name, call in FOREIGN_CALLS:
            with pytest.raises(RuntimeError):
                call(jk, ck)
        # Stored numbers still answer.
        assert jk.code_size() == ck.code_size() > 0
        assert ck.instr_count() == 2 and ck.param_count() == 2 and jk.op_name() == "add"
    finally:
        w.end()
    del jk, ck, w
    gc.collect()


def test_kernel_of_the_main_thread_refuses_on_a_worker():
    k = te.phase3_compile(ADD_TRACE, 2)
    assert k.execute_int([4, 5]) == 9
    seen = []

    def worker():
        try:
            k.execute_int([1, 1])
        except RuntimeError as e:
            seen.append(str(e))

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    assert len(seen) == 1
    assert k.execute_int([4, 5]) == 9  # still fine at home


def test_kernels_dropped_on_another_thread_after_their_thread_ended():
    w = Worker(lambda: [te.phase3_compile(ADD_TRACE, 2) for _ in range(20)])
    w.end()
    kernels = w.kernels
    w.kernels = None
    dropped = threading.Thread(target=lambda: kernels.clear())
    dropped.start()
    dropped.join()
    gc.collect()


def test_arena_mappings_live_and_die_with_their_thread():
    before_maps, before_fds = arena_mappings(), open_fds()
    workers = [Worker(lambda: [te.phase3_compile(SUM_LOOP, 1) for _ in range(5)]) for _ in range(3)]
    try:
        # Each living worker holds mappings of its own.
        assert workers[-1].maps_alive > before_maps
        assert arena_mappings() >= before_maps + 3
    finally:
        for w in workers:
            w.end()
    # Gone with the threads, even while their kernels are still referenced.
    assert mappings_after_threads_exit(before_maps) == before_maps
    assert all(w.kernels for w in workers)
    del workers
    gc.collect()
    assert mappings_after_threads_exit(before_maps) == before_maps
    assert open_fds() == before_fds


def test_many_threads_compile_and_run_at_once():
    before_maps, before_fds = arena_mappings(), open_fds()
    results, errors = {}, []
    barrier = threading.Barrier(8)

    def work(i):
        try:
            barrier.wait(30)
            for j in range(50):
                k = te.phase3_compile(SUM_LOOP, 1) if j % 2 else te.Phase3JitKernel("mul", 0)
                got = k.execute_int([i + j]) if j % 2 else k.execute_int(i, j)
                want = (i + j) * (i + j - 1) // 2 if j % 2 else i * j
                if got != want:
                    errors.append((i, j, got, want))
            results[i] = te.jit_bench_loop(100, 10)
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    assert all("correct=true" in r for r in results.values()) and len(results) == 8
    gc.collect()
    assert mappings_after_threads_exit(before_maps) == before_maps
    assert open_fds() == before_fds
