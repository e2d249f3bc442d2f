"""The generated PTX assembles: ptxas from the CUDA toolkit (found on PATH)
accepts every pattern, operation and tile shape for every supported target."""
import shutil
import subprocess

import pytest

import _tarquel_core as core

PTXAS = shutil.which("ptxas")
pytestmark = pytest.mark.skipif(PTXAS is None, reason="ptxas (CUDA toolkit) is not on PATH")

TARGETS = ["sm_75", "sm_80", "sm_86", "sm_89", "sm_90", "sm_90a", "sm_100"]

CASES = [
    ("matmul", {"M": 1, "N": 1, "K": 1}),
    ("matmul", {"M": 33, "N": 17, "K": 9, "tile_m": 5, "tile_n": 7, "tile_k": 3}),
    ("matmul", {"M": 4096, "N": 4096, "K": 4096, "tile_m": 128, "tile_n": 64, "tile_k": 32}),
    ("matmul", {"M": 64, "N": 64, "K": 64, "tile_m": 1, "tile_n": 1, "tile_k": 6144}),  # 48 KiB of tiles
    ("matmul", {"M": 0, "N": 0, "K": 0, "tile_m": 6112, "tile_n": 32, "tile_k": 2}),  # 48 KiB, two arrays
    *[("elementwise", {"op": op, "n": n}) for op, n in
      [("add", 0), ("sub", 1), ("mul", 1000), ("div", 257), ("min", 2**20), ("max", 256)]],
    ("fma", {"n": 0}),
    ("fma", {"n": 1000}),
    *[("reduction", {"op": op, "n": n}) for op, n in [("add", 0), ("min", 1000), ("max", 10**6)]],
    ("stencil", {"rows": 3, "cols": 3}),
    ("stencil", {"rows": 1024, "cols": 1024}),
]


@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("pattern, shape", CASES, ids=lambda v: v if isinstance(v, str) else
                         "-".join(f"{k}{x}" for k, x in v.items()))
def test_ptxas_accepts(tmp_path, target, pattern, shape):
    text = core.cuda_compile_ptx(pattern, shape, target)
    src = tmp_path / "kernel.ptx"
    src.write_text(text)
    run = subprocess.run([PTXAS, "--gpu-name", target, "-o", "/dev/null", str(src)],
                         capture_output=True, text=True, timeout=120)
    out = run.stdout + run.stderr
    errors = [line for line in out.splitlines() if "error" in line.lower()]
    assert run.returncode == 0 and not errors, f"ptxas {target} rejected {pattern}:\n{out}"
