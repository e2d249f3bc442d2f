"""Both modules come from one library, loaded once per process whichever is
imported first: one file of it mapped, one copy of its process-wide state
(here the CPU-feature mask, set through one module's file and seen by the
other). Each case runs in a fresh interpreter, where nothing is imported or
detected yet."""
import os
import subprocess
import sys
import textwrap

import pytest
import tarquel_engine
import _tarquel_core


def test_both_modules_import_from_one_library():
    assert tarquel_engine.__name__ == "tarquel_engine"
    assert _tarquel_core.__name__ == "_tarquel_core"


def run_child(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout


ONE_LIBRARY = """
import ctypes, filecmp, os
import {first} as first
import {second} as second
import tarquel_engine as te, _tarquel_core as core

def hook(module):
    return ctypes.cast(ctypes.CDLL(module.__file__).tarquel_testing_mask_cpu_features, ctypes.c_void_p).value

# The same function through both modules' files: one copy in the process.
address = hook(te)
assert hook(core) == address

# Every file of either module's name that is mapped, and the one holding the engine.
mapped, library = set(), None
with open("/proc/self/maps") as f:
    for line in f:
        fields = line.split(maxsplit=5)
        if len(fields) < 6 or not os.path.basename(fields[5].strip()).startswith(("tarquel_engine.", "_tarquel_core.")):
            continue
        path = fields[5].strip()
        mapped.add(path)
        lo, hi = (int(x, 16) for x in fields[0].split("-"))
        if lo <= address < hi:
            library = path
assert library is not None, mapped
copies = sorted(p for p in mapped if filecmp.cmp(p, library, shallow=False))
print(len(copies), os.path.basename(library))
"""


@pytest.mark.parametrize("first, second", [("tarquel_engine", "_tarquel_core"), ("_tarquel_core", "tarquel_engine")])
def test_one_file_of_the_library_is_mapped_whichever_module_comes_first(first, second):
    out = run_child(ONE_LIBRARY.format(first=first, second=second))
    assert out.split() == ["1", os.path.basename(tarquel_engine.__file__)]


SHARED_MASK = """
import ctypes
import {first} as first
import {second} as second
import tarquel_engine as te, _tarquel_core as core
# Without AVX nothing of AVX2, FMA or AVX-512F is left either.
assert ctypes.CDLL({through}.__file__).tarquel_testing_mask_cpu_features(b"avx") == 1
print(te.detect_isa(), core.detect_isa(), te.vec_width(), core.vec_width(), te.has_avx2(), core.has_avx2())
"""


@pytest.mark.parametrize("first, second", [("tarquel_engine", "_tarquel_core"), ("_tarquel_core", "tarquel_engine")])
@pytest.mark.parametrize("through", ["te", "core"])
def test_a_feature_mask_set_through_one_module_is_seen_by_the_other(first, second, through):
    out = run_child(SHARED_MASK.format(first=first, second=second, through=through))
    assert out.split() == ["SSE", "SSE", "1", "1", "False", "False"]
