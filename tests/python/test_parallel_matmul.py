"""parallel_matmul and jit_parallel_matmul: texts and signatures, products
against numpy on integer-valued data (C first NaN), the road each call takes
(test hook), buffers at guard pages, argument and raw-address errors, the
worker pool's size from the environment, Python threads, and fork."""
import ctypes
import inspect
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _tarquel_core as core
import tarquel_engine as te

AVX512 = te.has_avx512()
BLOCKED_HOST = te.has_avx2()  # every AVX2 host this suite meets has FMA too
FUNCTIONS = [te.parallel_matmul, te.jit_parallel_matmul]
NAMES = ["a_ptr", "b_ptr", "c_ptr", "m", "n", "k"]
AVX512_ROAD, BLOCKED, ROWS, BLOCKED512 = 0, 1, 2, 3
# The blocked road of this host: in 512-bit registers where it has AVX-512F.
HOST_BLOCKED = BLOCKED512 if AVX512 else BLOCKED

SIZES = [(1, 1, 1), (7, 5, 3), (7, 8, 4), (3, 63, 5), (3, 64, 5), (2, 100, 3), (9, 130, 2), (130, 17, 300),
         (129, 129, 129), (1, 4096, 1), (4096, 1, 1)]

DOCS = {
    te.parallel_matmul: (
        "Parallel matmul using rayon \u2014 splits M dimension across all CPU cores.\n"
        "Each core computes its rows of C independently (no write conflicts).\n"
        "\n"
        "Arguments: a_ptr, b_ptr: *const f32, c_ptr: *mut f32, m, n, k: i64"),
    te.jit_parallel_matmul: (
        "JIT-compiled parallel matmul \u2014 uses AVX-512 multi-stream kernel when available,\n"
        "falls back to rayon parallel scalar when not.\n"
        "\n"
        "Arguments: a_ptr, b_ptr: *const f32, c_ptr: *mut f32, m, n, k: i64"),
}


def lib():
    return ctypes.PyDLL(te.__file__)


def last_road():
    return lib().tarquel_testing_last_matmul_road()


def problem(m, n, k, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.integers(-4, 5, (m, k)).astype(np.float32)
    b = rng.integers(-4, 5, (k, n)).astype(np.float32)
    c = np.full((m, n), np.nan, dtype=np.float32)
    return a, b, c


def ptrs(*arrays):
    return [x.ctypes.data for x in arrays]


def run_in_child(code, env=None, mask=None):
    """Runs `code` in a fresh interpreter (after the CPU-feature mask, when
    given) with `env` added to the environment; returns its stdout. The
    child must exit 0 within the timeout."""
    prelude = "import ctypes, os, sys\nimport numpy as np\nimport tarquel_engine as te\n"
    prelude += "lib = ctypes.PyDLL(te.__file__)\n"
    if mask is not None:
        prelude += f"assert lib.tarquel_testing_mask_cpu_features({mask!r}) == 1\n"
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("RAYON_")}
    full_env.update(env or {}, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                       env=full_env, timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout


# ------------------------------------------------------------ texts


def test_docstrings_and_text_signatures():
    for fn, doc in DOCS.items():
        assert fn.__doc__ == doc
        assert fn.__text_signature__ == "(a_ptr, b_ptr, c_ptr, m, n, k)"
        assert str(inspect.signature(fn)) == "(a_ptr, b_ptr, c_ptr, m, n, k)"
    names = list(te.__all__)
    assert names[names.index("jit_info") + 1:names.index("jit_info") + 3] == ["parallel_matmul",
                                                                            "jit_parallel_matmul"]


# ------------------------------------------------------------ products and roads


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_products_against_numpy(fn):
    for m, n, k in SIZES:
        a, b, c = problem(m, n, k, seed=m + n + k)
        assert fn(*ptrs(a, b, c), m, n, k) == 0
        assert np.array_equal(c, a @ b), (fn.__name__, m, n, k)


def test_road_of_each_call():
    if not BLOCKED_HOST:
        pytest.skip("this host lacks AVX2")
    for fn, m, n, k, want in [
        (te.parallel_matmul, 3, 64, 5, HOST_BLOCKED),
        (te.jit_parallel_matmul, 3, 64, 5, AVX512_ROAD if AVX512 else BLOCKED),
        (te.jit_parallel_matmul, 3, 63, 5, HOST_BLOCKED),
        (te.jit_parallel_matmul, 3, 64, 0, HOST_BLOCKED),  # the kernel refuses k = 0
    ]:
        a, b, c = problem(m, n, k)
        fn(*ptrs(a, b, c), m, n, k)
        assert last_road() == want, (fn.__name__, m, n, k)
        assert np.array_equal(c, a @ b)


@pytest.mark.skipif(not AVX512, reason="this host lacks AVX-512F")
def test_jit_road_falls_back_when_the_kernel_gets_no_mapping():
    hook = lib().tarquel_testing_fail_standalone_mappings
    a, b, c = problem(5, 70, 9)
    assert hook(2) == 0
    try:
        assert te.jit_parallel_matmul(*ptrs(a, b, c), 5, 70, 9) == 0
    finally:
        hook(0)
    assert last_road() == BLOCKED512
    assert np.array_equal(c, a @ b)


def test_host_without_fma_takes_the_row_road():
    out = run_in_child("""
        for fn in (te.parallel_matmul, te.jit_parallel_matmul):
            for m, n, k in [(130, 17, 300), (3, 63, 5), (1, 1, 1), (2, 9, 0)]:
                rng = np.random.default_rng(m)
                a = rng.integers(-4, 5, (m, k)).astype(np.float32)
                b = rng.integers(-4, 5, (k, n)).astype(np.float32)
                c = np.full((m, n), np.nan, dtype=np.float32)
                assert fn(a.ctypes.data, b.ctypes.data, c.ctypes.data, m, n, k) == 0
                assert np.array_equal(c, a @ b), (m, n, k)
                assert lib.tarquel_testing_last_matmul_road() == 2, (fn.__name__, m, n, k)
        print("ok")
        """, mask=b"fma")
    assert out.strip() == "ok"


def test_empty_depth_gives_zeros_and_non_positive_sizes_touch_nothing():
    for fn in FUNCTIONS:
        for m, n in [(3, 70), (130, 5)]:
            c = np.full((m, n), np.nan, dtype=np.float32)
            assert fn(0, 0, c.ctypes.data, m, n, 0) == 0  # A and B are not read
            assert np.array_equal(c, np.zeros((m, n), dtype=np.float32))
            assert not np.signbit(c).any()
        c = np.full(16, 7.0, dtype=np.float32)
        p = c.ctypes.data
        for m, n, k in [(0, 4, 4), (4, 0, 4), (-3, 4, 4), (4, -3, 4), (4, 4, -1), (-4, -4, 4), (0, 0, 0)]:
            assert fn(p, p, p, m, n, k) == 0
            assert np.all(c == 7.0), (fn.__name__, m, n, k)
        assert fn(0, 0, 0, -5, 2 ** 62, 2 ** 62) == 0  # nothing touched, so nothing refused


@pytest.mark.parametrize("fn", FUNCTIONS + [core.parallel_matmul, core.jit_parallel_matmul],
                         ids=lambda f: f"{f.__module__}.{f.__name__}")
def test_a_negative_size_computes_nothing_and_checks_nothing(fn):
    # Null buffers and huge other sizes included; k = 0 with m, n > 0 still
    # zeroes C, so C is checked then.
    for m, n, k in [(3, 3, -2), (-1, 3, 3), (3, -1, 3), (2 ** 62, 2 ** 62, -1), (-2 ** 63, 0, 0)]:
        assert fn(0, 0, 0, m, n, k) == 0, (m, n, k)
    with pytest.raises(ValueError, match="^c_ptr is a null address$"):
        fn(0, 0, 0, 3, 3, 0)


GUARDED = """
from guard_pages import guarded

for fn in (te.parallel_matmul, te.jit_parallel_matmul):
    for m, n, kk in [(1, 1, 1), (7, 5, 3), (7, 8, 4), (3, 63, 5), (3, 64, 5), (2, 100, 3), (9, 130, 2)]:
        rng = np.random.default_rng(m)
        a = rng.integers(-4, 5, (m, kk)).astype(np.float32)
        b = rng.integers(-4, 5, (kk, n)).astype(np.float32)
        (pa, va), (pb, vb), (pc, vc) = guarded(m * kk), guarded(kk * n), guarded(m * n)
        va[:] = a.ravel()
        vb[:] = b.ravel()
        vc[:] = np.nan
        assert fn(pa, pb, pc, m, n, kk) == 0
        assert np.array_equal(vc.reshape(m, n), a @ b), (fn.__name__, m, n, kk)
print("ok")
"""


def test_buffers_at_guard_pages():
    # A read or write past any buffer would end the child.
    assert run_in_child(GUARDED).strip() == "ok"


# ------------------------------------------------------------ arguments


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_keyword_calls(fn):
    a, b, c = problem(4, 20, 3)
    pa, pb, pc = ptrs(a, b, c)
    assert fn(k=3, n=20, m=4, c_ptr=pc, b_ptr=pb, a_ptr=pa) == 0
    assert np.array_equal(c, a @ b)
    c[:] = np.nan
    assert fn(pa, pb, pc, 4, k=3, n=20) == 0
    assert np.array_equal(c, a @ b)
    with pytest.raises(TypeError):
        fn(pa, pb, pc, 4, 20)
    with pytest.raises(TypeError):
        fn(pa, pb, pc, 4, 20, 3, m=4)
    with pytest.raises(TypeError):
        fn(pa, pb, pc, 4, 20, 3, 1)


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_conversion_errors_name_the_argument(fn):
    buf = np.zeros(16, dtype=np.float32)
    good = [buf.ctypes.data] * 3 + [2, 2, 2]
    for i, name in enumerate(NAMES):
        for bad in ["1", 1.5, None]:
            args = list(good)
            args[i] = bad
            with pytest.raises(TypeError) as e:
                fn(*args)
            assert str(e.value).startswith(f"argument '{name}': ")
        for bad in ([-1, 2 ** 64] if i < 3 else [2 ** 63, -2 ** 63 - 1]):
            args = list(good)
            args[i] = bad
            with pytest.raises(OverflowError):
                fn(*args)
    # In argument order: the first failing conversion is raised.
    with pytest.raises(TypeError, match="argument 'a_ptr'"):
        fn("x", 0, 0, "y", 1, 1)


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_raw_address_refusals(fn):
    buf = np.zeros(64, dtype=np.float32)
    p = buf.ctypes.data
    top = 2 ** 64
    cases = [
        ((0, p, p, 2, 2, 2), "a_ptr is a null address"),
        ((p, 0, p, 2, 2, 2), "b_ptr is a null address"),
        ((p, p, 0, 2, 2, 2), "c_ptr is a null address"),
        ((p, p, p, 2 ** 62, 1, 1), "m * k = 4611686018427387904 * 1 is too large: the array byte size overflows"),
        ((p, p, p, 2 ** 31, 2 ** 31, 1), "m * n = 2147483648 * 2147483648 is too large: the array byte size overflows"),
        ((p, p, p, 1, 2 ** 40, 2 ** 40),
         "k * n = 1099511627776 * 1099511627776 is too large: the array byte size overflows"),
        ((top - 8, p, p, 2, 2, 2), "a_ptr + m * k * 4 overflows the address space"),
        ((p, top - 8, p, 2, 2, 2), "b_ptr + k * n * 4 overflows the address space"),
        ((p, p, top - 16, 2, 2, 2), "c_ptr + m * n * 4 overflows the address space"),
    ]
    for args, text in cases:
        with pytest.raises(ValueError) as e:
            fn(*args)
        assert str(e.value) == text
    assert np.all(buf == 0)


# ------------------------------------------------------------ pool


def test_pool_size_from_the_environment():
    code = "print(lib.tarquel_testing_worker_pool_size())"
    usable = str(te.num_cores())
    for env, want in [({}, usable), ({"RAYON_NUM_THREADS": "3"}, "3"), ({"RAYON_NUM_THREADS": "0"}, usable),
                      ({"RAYON_NUM_THREADS": "x", "RAYON_RS_NUM_CPUS": "2"}, "2"),
                      ({"RAYON_NUM_THREADS": "5", "RAYON_RS_NUM_CPUS": "2"}, "5")]:
        assert run_in_child(code, env).strip() == want, env
    # num_cores keeps reporting the CPUs, never the pool.
    assert run_in_child("print(te.num_cores())", {"RAYON_NUM_THREADS": "3"}).strip() == usable


SAME_RESULTS = """
rng = np.random.default_rng(5)
out = []
for fn in (te.parallel_matmul, te.jit_parallel_matmul):
    for m, n, k in [(300, 200, 150), (257, 64, 130)]:
        a = rng.uniform(-1, 1, (m, k)).astype(np.float32)
        b = rng.uniform(-1, 1, (k, n)).astype(np.float32)
        c = np.full((m, n), np.nan, dtype=np.float32)
        fn(a.ctypes.data, b.ctypes.data, c.ctypes.data, m, n, k)
        out.append(c.tobytes().hex())
print(lib.tarquel_testing_worker_pool_size(), hash(tuple(out)))
"""


def test_one_thread_gives_the_same_results():
    one = run_in_child(SAME_RESULTS, {"RAYON_NUM_THREADS": "1", "PYTHONHASHSEED": "0"}).split()
    many = run_in_child(SAME_RESULTS, {"RAYON_NUM_THREADS": "4", "PYTHONHASHSEED": "0"}).split()
    assert (one[0], many[0]) == ("1", "4")
    assert one[1] == many[1]


# Random float data over shapes that cross every block and tile edge of the
# 6 x 16 road and the 512-bit one, and take each kind of plan of the latter
# on one thread and on eight: unpacked; one tile; tiles along m sharing
# packed B (129 x 257, 600 x 64); along n, each packing its own (36 x 1500);
# along both (300 x 1000); shared B in two passes (96 x 4096 x 1100). C's
# bytes and the roads taken.
BITS = """
rng = np.random.default_rng(23)
out, roads = [], set()
for m, n, k in [(1, 1, 1), (5, 17, 3), (7, 33, 129), (128, 128, 128), (129, 257, 300), (300, 1000, 513),
                (1, 4096, 130), (4096, 1, 130), (600, 64, 600), (36, 1500, 500), (96, 4096, 1100)]:
    a = rng.standard_normal((m, k)).astype(np.float32)
    b = rng.standard_normal((k, n)).astype(np.float32)
    for fn in (te.parallel_matmul, te.jit_parallel_matmul):
        c = np.full((m, n), np.nan, dtype=np.float32)
        fn(a.ctypes.data, b.ctypes.data, c.ctypes.data, m, n, k)
        if n < 64 or fn is te.parallel_matmul:  # the blocked roads only
            out.append(c.tobytes())
            roads.add(lib.tarquel_testing_last_matmul_road())
import hashlib
print(sorted(roads), hashlib.sha256(b"".join(out)).hexdigest())
"""


@pytest.mark.skipif(not AVX512, reason="this host lacks AVX-512F")
def test_512_bit_road_gives_the_6x16_roads_bits():
    # The feature mask hides AVX-512F: the 6 x 16 road runs, as on an AVX2 host.
    narrow = run_in_child(BITS, {"RAYON_NUM_THREADS": "4"}, mask=b"avx512f").split(maxsplit=1)
    assert narrow[0] == f"[{BLOCKED}]"
    for threads in ("1", "8"):
        wide = run_in_child(BITS, {"RAYON_NUM_THREADS": threads}).split(maxsplit=1)
        assert wide[0] == f"[{BLOCKED512}]", threads
        assert wide[1] == narrow[1], threads


def test_python_threads_at_once():
    problems = [problem(150 + 7 * i, 40 + 9 * i, 130, seed=i) for i in range(6)]
    errors = []
    barrier = threading.Barrier(len(problems))

    def work(a, b, c):
        try:
            barrier.wait()
            for fn in FUNCTIONS * 3:
                c[:] = np.nan
                assert fn(*ptrs(a, b, c), a.shape[0], b.shape[1], a.shape[1]) == 0
                assert np.array_equal(c, a @ b)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=p) for p in problems]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


FORK = """
import time

def product_ok(fn, m, n, k):
    rng = np.random.default_rng(m)
    a = rng.integers(-4, 5, (m, k)).astype(np.float32)
    b = rng.integers(-4, 5, (k, n)).astype(np.float32)
    c = np.full((m, n), np.nan, dtype=np.float32)
    fn(a.ctypes.data, b.ctypes.data, c.ctypes.data, m, n, k)
    return np.array_equal(c, a @ b)

assert product_ok(te.parallel_matmul, 600, 100, 70)  # the pool is up, with its workers
assert lib.tarquel_testing_worker_pool_size() == 4
for how in ("os._exit", "sys.exit"):
    pid = os.fork()
    if pid == 0:
        ok = all(product_ok(fn, 600, 100, 70) for fn in (te.parallel_matmul, te.jit_parallel_matmul))
        ok = ok and lib.tarquel_testing_worker_pool_size() == 1
        if how == "os._exit":
            os._exit(0 if ok else 3)
        sys.exit(0 if ok else 3)  # a normal exit, through the interpreter's finalisation
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            raise SystemExit("the child hung")
        time.sleep(0.01)
    assert os.waitstatus_to_exitcode(status) == 0, (how, status)
assert product_ok(te.parallel_matmul, 600, 100, 70)  # the parent's pool still works
print("ok")
"""


# The process ends at once whatever its workers do: spinning after a loop,
# asleep after it, or running bodies (a loop on a thread without the
# interpreter lock) when the main thread exits.
EXIT = """
import threading, time
busy = ctypes.CDLL(te.__file__).tarquel_testing_parallel_busy
busy.restype = ctypes.c_uint64
busy.argtypes = [ctypes.c_uint64, ctypes.c_uint64]
assert busy(64, 10) == 64
if STATE == "asleep":
    time.sleep(0.2)
elif STATE == "busy":
    threading.Thread(target=busy, args=(1 << 20, 1000), daemon=True).start()
    time.sleep(0.2)
print("ok", flush=True)
if HOW == "os._exit":
    os._exit(0)
elif HOW == "sys.exit":
    sys.exit(0)
"""


@pytest.mark.parametrize("state", ["spinning", "asleep", "busy"])
@pytest.mark.parametrize("how", ["os._exit", "sys.exit", "end"])
def test_process_exits_whatever_the_workers_do(state, how):
    assert run_in_child(f"STATE = {state!r}\nHOW = {how!r}\n" + EXIT, {"RAYON_NUM_THREADS": "4"}) == "ok\n"


def test_child_forked_after_the_pool_was_used():
    assert run_in_child(FORK, {"RAYON_NUM_THREADS": "4"}).strip() == "ok"
