"""The generated PTX kernels compute what they promise: each runs in the test
interpreter over the launch configuration it reports, on small inputs, and is
compared with numpy. The interpreter also fails any run with a race, an
out-of-bounds access or a read of memory nobody wrote."""
import numpy as np
import pytest

import _tarquel_core as core
import tarquel_engine as te
from ptx_interp import KernelFault, Memory, NotInterpreted, launch

RNG_SEED = 20240611


def rng(*salt):
    return np.random.default_rng([RNG_SEED, *salt])


def config(kernel):
    return kernel.grid_dims(), kernel.block_dims()


# ---------------------------------------------------------------- matmul

MATMUL_CASES = [
    # (m, n, k, tiles or None for the defaults)
    (1, 1, 1, None),
    (1, 1, 1, (5, 7, 3)),
    (33, 17, 9, None),
    (33, 17, 9, (5, 7, 3)),
    (33, 17, 9, (16, 1, 4)),
    (64, 64, 64, None),
    (64, 64, 64, (24, 40, 5)),
    (3, 5, 0, None),  # no products: C becomes zeros
]


@pytest.mark.parametrize("m, n, k, tiles", MATMUL_CASES)
def test_matmul(m, n, k, tiles):
    shape = {"M": m, "N": n, "K": k}
    if tiles:
        shape.update(tile_m=tiles[0], tile_n=tiles[1], tile_k=tiles[2])
    kern = te.cuda_compile_kernel("matmul", shape)
    r = rng(m, n, k, *(tiles or ()))
    a = r.standard_normal((m, k)).astype(np.float32)
    b = r.standard_normal((k, n)).astype(np.float32)
    mem = Memory()
    pa, pb = mem.add(a), mem.add(b)
    pc = mem.add(np.full(m * n, np.nan, np.float32))  # every element must be written
    grid, block = config(kern)
    launch(kern.ptx_source(), grid, block, [pa, pb, pc, m, n, k], mem)
    want = a.astype(np.float64) @ b.astype(np.float64)
    np.testing.assert_allclose(mem.array(pc).reshape(m, n), want, rtol=1e-5, atol=1e-5)


# ---------------------------------------------------------------- elementwise and fma

SIZES = [0, 1, 255, 256, 257, 1000]
ELEMENTWISE = {"add": np.add, "sub": np.subtract, "mul": np.multiply, "div": np.divide,
               "min": np.minimum, "max": np.maximum}


@pytest.mark.parametrize("op", sorted(ELEMENTWISE))
@pytest.mark.parametrize("n", SIZES)
def test_elementwise(op, n):
    kern = te.cuda_compile_kernel("elementwise", {"op": op, "n": n})
    r = rng(n, len(op))
    a = r.standard_normal(n).astype(np.float32)
    b = r.standard_normal(n).astype(np.float32)
    mem = Memory()
    pd, pa, pb = mem.add(np.full(n, np.nan, np.float32)), mem.add(a), mem.add(b)
    launch(kern.ptx_source(), *config(kern), [pd, pa, pb, n], mem)
    # IEEE single operations, rounded to nearest: bit-exact with numpy.
    np.testing.assert_array_equal(mem.array(pd), ELEMENTWISE[op](a, b))


@pytest.mark.parametrize("n", SIZES)
def test_fma(n):
    kern = te.cuda_compile_kernel("fma", {"n": n})
    r = rng(n, 99)
    a, b, c = (r.standard_normal(n).astype(np.float32) for _ in range(3))
    if n:
        # (1 + 2^-12)^2 - 1 = 2^-11 + 2^-24 needs the single rounding: rounding
        # the product first gives 2^-11.
        a[0] = b[0] = np.float32(1 + 2.0**-12)
        c[0] = np.float32(-1)
    mem = Memory()
    pd, pa, pb, pc = (mem.add(x) for x in (np.full(n, np.nan, np.float32), a, b, c))
    launch(kern.ptx_source(), *config(kern), [pd, pa, pb, pc, n], mem)
    want = (a.astype(np.float64) * b + c).astype(np.float32)
    np.testing.assert_array_equal(mem.array(pd), want)
    if n:
        assert mem.array(pd)[0] == np.float32(2.0**-11 + 2.0**-24)


# ---------------------------------------------------------------- reduction

IDENTITY = {"add": 0.0, "min": np.inf, "max": -np.inf}


@pytest.mark.parametrize("op", sorted(IDENTITY))
@pytest.mark.parametrize("n, grid", [(0, None), (1, None), (255, None), (256, None), (257, None),
                                     (1000, None), (1000, (1, 1, 1)), (10, (7, 1, 1))])
def test_reduction(op, n, grid):
    kern = te.cuda_compile_kernel("reduction", {"op": op, "n": n})
    src = rng(n, len(op)).standard_normal(n).astype(np.float32)
    mem = Memory()
    pd, ps = mem.add(np.full(1, np.nan, np.float32)), mem.add(src)
    reported, block = config(kern)
    # The reported grid, or another one: block 0 does the work either way.
    launch(kern.ptx_source(), grid or reported, block, [pd, ps, n], mem)
    got = mem.array(pd)[0]
    if n == 0:
        assert got == IDENTITY[op]
    elif op == "add":
        assert got == pytest.approx(src.astype(np.float64).sum(), rel=1e-5, abs=1e-5)
    else:
        assert got == (src.min() if op == "min" else src.max())


# ---------------------------------------------------------------- stencil


@pytest.mark.parametrize("rows, cols", [(3, 3), (17, 33), (33, 17)])
def test_stencil(rows, cols):
    text = core.cuda_compile_ptx("stencil", {"rows": rows, "cols": cols})
    src = rng(rows, cols).standard_normal((rows, cols)).astype(np.float32)
    mem = Memory()
    ps, pd = mem.add(src), mem.add(np.full((rows - 2) * (cols - 2), np.nan, np.float32))
    grid = ((cols + 13) >> 4, (rows + 13) >> 4, 1)
    launch(text, grid, (16, 16, 1), [ps, pd, rows, cols], mem)
    s = src
    total = s[1:-1, 1:-1] + s[:-2, 1:-1] + s[2:, 1:-1] + s[1:-1, :-2] + s[1:-1, 2:]
    np.testing.assert_array_equal(mem.array(pd).reshape(rows - 2, cols - 2), total * np.float32(0.2))


# ---------------------------------------------------------------- the interpreter's own checks
#
# Small kernels in the generator's instruction forms that break one rule each:
# the checks the tests above rely on must fire.

HEAD = """.version 8.0
.target sm_80
.address_size 64
.entry k(
    .param .u64 dst_ptr,
    .param .u64 dim_n
)
{
    .shared .align 128 .b8 smem[1024];
    .reg .u32 %r;
    .reg .u64 %rd_dst, %rd_i, %rd_a;
    .reg .f32 %f;
    .reg .pred %p;
    ld.param.u64 %rd_dst, [dst_ptr];
    mov.u32 %r, %tid.x;
    cvt.u64.u32 %rd_i, %r;
    mov.f32 %f, 0f3F800000;
"""


@pytest.mark.parametrize("body, fault", [
    # Every thread stores dst[0].
    ("st.global.f32 [%rd_dst], %f;", "two threads store"),
    # Thread i reads smem[i + 1] in the phase in which thread i + 1 stores it.
    ("mov.u64 %rd_a, smem;\nmad.lo.u64 %rd_a, %rd_i, 4, %rd_a;\nst.shared.f32 [%rd_a], %f;\n"
     "add.u64 %rd_a, %rd_a, 4;\nld.shared.f32 %f, [%rd_a];", "shared"),
    # Thread 0 alone reaches the barrier.
    ("setp.ne.u64 %p, %rd_i, 0;\n@%p bra $out;\nbar.sync 0;\n$out:", "barrier"),
    # Past the end of dst.
    ("mad.lo.u64 %rd_a, %rd_i, 4, %rd_dst;\nadd.u64 %rd_a, %rd_a, 4;\nst.global.f32 [%rd_a], %f;", "outside"),
    # A register nobody wrote.
    ("add.f32 %f, %f, %f;\nmov.u64 %rd_dst, %rd_a;", "before it is written"),
])
def test_interpreter_faults(body, fault):
    mem = Memory()
    dst = mem.add(np.zeros(2, np.float32))
    with pytest.raises(KernelFault, match=fault):
        launch(HEAD + body + "\nret;\n}\n", (1, 1, 1), (2, 1, 1), [dst, 2], mem)


@pytest.mark.parametrize("line", [
    "mov.u64 %rd_i, %tid.x;",         # a special register is 32-bit
    "fma.rn.f32 %f, %f, %f, %f;",     # not an instruction the generator emits
    "ld.global.f32 %f, [%rd_dst+4];",  # an address form the generator does not emit
    "@%p { ret; }",                    # a guarded block
])
def test_interpreter_refuses_other_forms(line):
    with pytest.raises(NotInterpreted):
        launch(HEAD + line + "\nret;\n}\n", (1, 1, 1), (1, 1, 1), [0, 0], Memory())
