"""The GPU faces of both modules: CudaGpuKernel and tarquel_engine's six GPU
functions, _tarquel_core's six, their texts, dictionaries, refusals and the
launch configurations they report. (Whether the PTX assembles and computes the
right thing is tested in test_ptx_gate.py and test_ptx_kernels.py.)"""
import inspect
import re

import pytest

import _tarquel_core as core
import tarquel_engine as te

FEATURE_DISABLED = "CUDA feature not enabled. Rebuild with --features cuda"
COMPILERS = [te.cuda_compile_kernel, core.cuda_compile_ptx]


def text_of(compile_fn, *args, **kwargs):
    r = compile_fn(*args, **kwargs)
    return r if isinstance(r, str) else r.ptx_source()


# ---------------------------------------------------------------- docstrings and signatures

ENGINE_DOCS = {
    "cuda_available": ("()", "Check if CUDA is available on this system."),
    "cuda_info": ("()", "Get CUDA backend info string."),
    "cuda_device_info": ("()", "Get GPU device information as a dictionary.\n"
                               "Returns None if no CUDA GPU is available."),
    "cuda_matmul_raw": ("(a_ptr, b_ptr, c_ptr, m, n, k)",
                        "Execute a matmul on GPU: C = A \u00d7 B\n\n"
                        "Takes raw pointers to f32 arrays (same interface as parallel_matmul).\n"
                        "A is M\u00d7K, B is K\u00d7N, C is M\u00d7N (all row-major).\n\n"
                        "Returns 0 on success, -1 on CUDA error."),
    "cuda_elementwise_raw": ("(a_ptr, b_ptr, dst_ptr, n, op)",
                             "Execute an elementwise operation on GPU.\n\n"
                             "Takes raw pointers to f32 arrays.\n"
                             'op: "add", "sub", "mul", "div", "min", "max"\n\n'
                             "Returns 0 on success, -1 on CUDA error."),
    "cuda_compile_kernel": ("(pattern_type, shape_info, sm_arch='sm_80')",
                            "Compile a CUDA kernel for a given pattern type.\n"
                            "Returns a CudaGpuKernel object containing the PTX source.\n\n"
                            'pattern_type: "matmul", "elementwise", "fma", "reduction"\n'
                            "shape_info: dict with kernel-specific parameters\n"
                            'sm_arch: target architecture (default "sm_80")'),
}
CORE_DOCS = {
    "cuda_available": ("()", "Check if CUDA is available on this system."),
    "cuda_device_info": ("()", "Get GPU device information as a dictionary."),
    "cuda_compile_ptx": ("(pattern_type, shape_info, sm_arch='sm_80')",
                         "Compile a CUDA kernel for a given pattern type. Returns the PTX source as a string.\n\n"
                         'pattern_type: "matmul", "elementwise", "fma", "reduction"\n'
                         "shape_info: dict with kernel-specific parameters\n"
                         'sm_arch: target architecture (default "sm_80")'),
    "cuda_matmul": ("(a_ptr, b_ptr, c_ptr, m, n, k)",
                    "Execute a matmul on GPU: C = A \u00d7 B (raw pointer interface).\n"
                    "Returns 0 on success, -1 on CUDA error."),
    "cuda_stencil": ("(src_ptr, dst_ptr, rows, cols)",
                     "Execute a 5-point stencil on GPU (raw pointer interface).\n"
                     "Returns 0 on success, -1 on CUDA error.\n\n"
                     "src_ptr: pointer to source float32 array (rows x cols)\n"
                     "dst_ptr: pointer to destination float32 array ((rows-2) x (cols-2))\n"
                     "rows: number of rows in source array\n"
                     "cols: number of columns in source array"),
    "cuda_info": ("()", "Get CUDA backend info string."),
}
METHOD_DOCS = {
    "ptx_source": "Get the PTX source code for this kernel.",
    "kernel_name": "Get the kernel name within the PTX module.",
    "ptx_size": "Get the PTX source size in bytes.",
    "estimated_gflops": "Get the estimated GFLOPs for this operation.",
    "grid_dims": "Get the grid dimensions (x, y, z).",
    "block_dims": "Get the block dimensions (x, y, z).",
    "shared_mem_bytes": "Get the shared memory per block in bytes.",
}


@pytest.mark.parametrize("module, docs", [(te, ENGINE_DOCS), (core, CORE_DOCS)], ids=["engine", "core"])
def test_function_docstrings_and_signatures(module, docs):
    for name, (sig, doc) in docs.items():
        f = getattr(module, name)
        assert str(inspect.signature(f)) == sig, name
        assert f.__doc__ == doc, name
        assert f.__module__ == module.__name__


def test_registration_places():
    gpu = ["cuda_available", "cuda_device_info", "cuda_compile_kernel", "cuda_matmul_raw",
           "cuda_elementwise_raw", "cuda_info"]
    assert te.__all__[-7:] == ["CudaGpuKernel"] + gpu
    core_gpu = ["cuda_available", "cuda_device_info", "cuda_compile_ptx", "cuda_matmul", "cuda_stencil", "cuda_info"]
    i = core.__all__.index("cuda_available")
    assert core.__all__[i:i + 6] == core_gpu


def test_kernel_class():
    cls = te.CudaGpuKernel
    assert cls.__doc__ == (
        "A compiled CUDA GPU kernel.\n\n"
        "Created by `cuda_compile_kernel()`, stores the PTX source and launch config.\n"
        "Execute on GPU using the high-level `cuda_matmul_raw()` / `cuda_elementwise_raw()`\n"
        "functions, or use the PTX source directly with a CUDA runtime.")
    assert cls.__module__ == "tarquel_engine" and cls.__name__ == "CudaGpuKernel"
    for args in [(), ("x",), ({"n": 1},)]:
        with pytest.raises(TypeError, match="^No constructor defined for CudaGpuKernel$"):
            cls(*args)
    k = te.cuda_compile_kernel("fma", {"n": 1})
    assert type(k) is cls
    for name, doc in METHOD_DOCS.items():
        m = getattr(cls, name)
        assert m.__doc__ == doc and str(inspect.signature(m)) == "(self, /)"
        with pytest.raises(TypeError):
            getattr(k, name)(1)


def test_cuda_available_is_false_in_both_modules():
    assert te.cuda_available() is False and core.cuda_available() is False
    assert te.cuda_available.__doc__ == core.cuda_available.__doc__


# ---------------------------------------------------------------- info texts and device dicts

ENGINE_INFO = (
    "Tarquel CUDA Backend v1.0.0\n"
    "CUDA Feature: disabled (rebuild with --features cuda)\n"
    "GPU: not available\n"
    "\n"
    "Supported Kernels:\n"
    "  MatMul (tiled, shared memory, K-loop)\n"
    "  Elementwise (add, sub, mul, div, min, max)\n"
    "  FMA (fused multiply-add: dst = a*b + c)\n"
    "  Reduction (add, min, max)\n"
    "  Conv2D (im2col GEMM lowering)\n"
    "  Custom IR (from Tarquel instruction trace)\n")
CORE_INFO = (
    "Tarquel CUDA Backend v1.0.0\n"
    "CUDA Feature: not enabled (rebuild with --features cuda)\n"
    "GPU: not available (PTX generation still works)\n"
    "\n"
    "Supported Kernels:\n"
    "  MatMul (tiled, shared memory, K-loop)\n"
    "  Elementwise (add, sub, mul, div, min, max)\n"
    "  FMA (fused multiply-add)\n"
    "  Reduction (add, min, max)\n"
    "  Conv2D (im2col GEMM)\n"
    "  5-Point Stencil (2D, register rotation)\n")


def test_info_texts():
    assert te.cuda_info() == ENGINE_INFO and len(ENGINE_INFO) == 353
    assert core.cuda_info() == CORE_INFO and len(CORE_INFO) == 358


def test_device_info_dicts():
    for module, keys in [(te, ["error", "available"]), (core, ["available", "error"])]:
        a, b = module.cuda_device_info(), module.cuda_device_info()
        assert a == b and a is not b
        assert list(a) == keys
        assert a["error"] == FEATURE_DISABLED and a["available"] is False


# ---------------------------------------------------------------- execution stubs

# Addresses nothing may read or write: a touch would crash the interpreter.
BOGUS = [0, 8, 0xDEADBEEF, 2**64 - 1]


@pytest.mark.parametrize("m, n, k, want", [
    (4, 0, 4, 0), (0, 7, 7, 0), (0, 0, 0, 0), (1, 1, 1, -1), (-1, -1, -1, -1),
    (3, 5, 0, -1),  # C has elements, and nothing makes them zero: not a success
])
def test_matmul_stubs(m, n, k, want):
    for f in (te.cuda_matmul_raw, core.cuda_matmul):
        for p in BOGUS:
            assert f(p, p, p, m, n, k) == want


@pytest.mark.parametrize("n, op, want", [(0, "pow", 0), (0, "add", 0), (5, "pow", -2), (-1, "max", -1),
                                         (5, "Add", -2), *[(3, op, -1) for op in
                                                            ("add", "sub", "mul", "div", "min", "max")]])
def test_elementwise_stub(n, op, want):
    for p in BOGUS:
        assert te.cuda_elementwise_raw(p, p, p, n, op) == want


@pytest.mark.parametrize("rows, cols, want", [(3, 3, -1), (2, 1000, 0), (-5, 10, 0), (1000, 2, 0), (3, -3, 0)])
def test_stencil_stub(rows, cols, want):
    for p in BOGUS:
        assert core.cuda_stencil(p, p, rows, cols) == want


@pytest.mark.parametrize("call, error", [
    (lambda: te.cuda_matmul_raw(-1, 0, 0, 1, 1, 1), OverflowError),
    (lambda: core.cuda_matmul(0, 0, 0, 2**63, 1, 1), OverflowError),
    (lambda: te.cuda_elementwise_raw(0, 0, 0, 1, 3), TypeError),
    (lambda: te.cuda_elementwise_raw(0, 0, 0, 1.0, "add"), TypeError),
    (lambda: core.cuda_stencil("0", 0, 3, 3), TypeError),
    (lambda: core.cuda_stencil(0, 0, 3), TypeError),
])
def test_stub_argument_errors(call, error):
    with pytest.raises(error):
        call()


# ---------------------------------------------------------------- compiling: launch configuration


def test_matmul_defaults():
    k = te.cuda_compile_kernel("matmul", {"M": 64, "N": 64, "K": 64})
    assert k.kernel_name() == "tarquel_matmul"
    assert (k.grid_dims(), k.block_dims(), k.shared_mem_bytes()) == ((2, 2, 1), (32, 1, 1), 8192)
    assert "\n.target sm_80\n" in k.ptx_source()
    assert core.cuda_compile_ptx("matmul", {"M": 64, "N": 64, "K": 64}) == k.ptx_source()
    explicit = te.cuda_compile_kernel("matmul", {"M": 64, "N": 64, "K": 64, "tile_m": 32, "tile_n": 32, "tile_k": 8})
    assert explicit.ptx_source() == k.ptx_source()


def test_matmul_tiles():
    k = te.cuda_compile_kernel("matmul", {"M": 128, "N": 256, "K": 64, "tile_m": 32, "tile_n": 32, "tile_k": 8})
    assert (k.grid_dims(), k.block_dims(), k.shared_mem_bytes()) == ((8, 4, 1), (32, 1, 1), 8192)
    assert k.estimated_gflops() == 2 * 128 * 256 * 64 / 1e9
    text = k.ptx_source()
    assert ".shared .align 128 .b8 smem_A[1024];" in text and ".shared .align 128 .b8 smem_B[1024];" in text
    odd = te.cuda_compile_kernel("matmul", {"M": 33, "N": 17, "K": 9, "tile_m": 5, "tile_n": 7, "tile_k": 3})
    assert (odd.grid_dims(), odd.shared_mem_bytes()) == ((3, 7, 1), 5 * 7 * 8)
    assert "smem_A[60];" in odd.ptx_source() and "smem_B[84];" in odd.ptx_source()


@pytest.mark.parametrize("bad", [8.0, -1, "8", None, 2**64])
def test_optional_tiles_that_are_not_sizes_take_their_defaults(bad):
    default = te.cuda_compile_kernel("matmul", {"M": 9, "N": 9, "K": 9})
    for key in ("tile_m", "tile_n", "tile_k"):
        k = te.cuda_compile_kernel("matmul", {"M": 9, "N": 9, "K": 9, key: bad})
        assert k.ptx_source() == default.ptx_source() and k.grid_dims() == default.grid_dims()
        assert core.cuda_compile_ptx("matmul", {"M": 9, "N": 9, "K": 9, key: bad}) == default.ptx_source()


def test_one_dimensional_patterns():
    k = te.cuda_compile_kernel("elementwise", {"op": "div", "n": 1000})
    assert "\n    div.rn.f32 %f_result, %f_a, %f_b;\n" in k.ptx_source()
    assert (k.kernel_name(), k.grid_dims(), k.block_dims()) == ("tarquel_elementwise", (4, 1, 1), (256, 1, 1))
    assert (k.shared_mem_bytes(), k.estimated_gflops()) == (0, 0.0)
    k = te.cuda_compile_kernel("fma", {"n": 0})
    assert (k.kernel_name(), k.grid_dims(), k.block_dims(), k.shared_mem_bytes()) == \
        ("tarquel_fma", (0, 1, 1), (256, 1, 1), 0)
    k = te.cuda_compile_kernel("reduction", {"op": "max", "n": 0})
    assert (k.kernel_name(), k.grid_dims(), k.shared_mem_bytes()) == ("tarquel_reduction", (1, 1, 1), 1024)
    assert "mov.f32 %f_val, 0fFF800000;" in k.ptx_source()
    assert "mov.f32 %f_val, 0f7F800000;" in te.cuda_compile_kernel("reduction", {"op": "min", "n": 9}).ptx_source()
    assert "mov.f32 %f_val, 0.0;" in te.cuda_compile_kernel("reduction", {"op": "add", "n": 9}).ptx_source()
    assert te.cuda_compile_kernel("reduction", {"op": "add", "n": 257}).grid_dims() == (2, 1, 1)


def test_stencil_only_in_the_core_module():
    text = core.cuda_compile_ptx("stencil", {"rows": 1024, "cols": 1024})
    assert ".entry tarquel_stencil5(" in text and "mov.f32 %f_weight, 0f3E4CCCCD;" in text
    with pytest.raises(ValueError, match=r"^Unknown pattern type: stencil\. Supported: matmul, elementwise, fma, "
                                         r"reduction$"):
        te.cuda_compile_kernel("stencil", {"rows": 1024, "cols": 1024})


@pytest.mark.parametrize("sm_arch, version", [
    ("sm_75", "7.5"), ("sm_80", "8.0"), ("sm_86", "8.0"), ("sm_89", "8.0"), ("sm_90", "8.5"), ("sm_90a", "8.0"),
    ("sm_100", "8.6"), ("sm_70", "7.0"), ("", "7.0"), ("SM_80", "7.0"), ("sm_80 ", "7.0"),
])
def test_header(sm_arch, version):
    for compile_fn in COMPILERS:
        text = text_of(compile_fn, "fma", {"n": 3}, sm_arch)
        assert text.startswith("// PTX kernel: tarquel_fma\n// Generated by Tarquel CUDA Backend\n"
                               f".version {version}\n.target {sm_arch}\n.address_size 64\n\n.entry tarquel_fma(\n")
        assert text.endswith("}\n")


def test_texts_are_ascii_and_sized_in_bytes():
    for pattern, shape in [("matmul", {"M": 3, "N": 4, "K": 5}), ("elementwise", {"op": "min", "n": 4}),
                           ("fma", {"n": 4}), ("reduction", {"op": "add", "n": 4})]:
        k = te.cuda_compile_kernel(pattern, shape, "sm_90a")
        text = k.ptx_source()
        assert text.isascii() and k.ptx_size() == len(text.encode())
        assert core.cuda_compile_ptx(pattern, shape, "sm_90a") == text
    k = te.cuda_compile_kernel("fma", {"n": 1}, "sm_\u00e9")  # the target is copied as given
    assert k.ptx_size() == len(k.ptx_source().encode()) == len(k.ptx_source()) + 1


@pytest.mark.parametrize("pattern, shapes", [
    ("elementwise", [{"op": "sub", "n": n} for n in (0, 1, 10**6)]),
    ("reduction", [{"op": "min", "n": n} for n in (0, 1, 10**6)]),
    ("matmul", [{"M": m, "N": m, "K": m} for m in (0, 1, 1000)]),
])
def test_sizes_change_only_the_launch(pattern, shapes):
    texts = {te.cuda_compile_kernel(pattern, s).ptx_source() for s in shapes}
    assert len(texts) == 1


# ---------------------------------------------------------------- compiling: errors


@pytest.mark.parametrize("compile_fn", COMPILERS)
def test_unknown_pattern_and_op(compile_fn):
    listed = "matmul, elementwise, fma, reduction" + (", stencil" if compile_fn is core.cuda_compile_ptx else "")
    for shape in ({}, {"n": 3}):
        with pytest.raises(ValueError, match=f"^Unknown pattern type: conv2d. Supported: {listed}$"):
            compile_fn("conv2d", shape)
    with pytest.raises(ValueError, match="^Unsupported elementwise op: pow$"):
        compile_fn("elementwise", {"op": "pow", "n": 10})
    with pytest.raises(ValueError, match="^Unsupported reduction op: sub$"):
        compile_fn("reduction", {"op": "sub", "n": 10})
    with pytest.raises(ValueError, match="^Unknown pattern type: Matmul"):
        compile_fn("Matmul", {"M": 1, "N": 1, "K": 1})


@pytest.mark.parametrize("compile_fn", COMPILERS)
@pytest.mark.parametrize("pattern, shape, error, text", [
    ("fma", {}, KeyError, "'n'"),
    ("matmul", {"M": 1, "K": 1}, KeyError, "'N'"),
    ("elementwise", {"n": 3}, KeyError, "'op'"),
    # "op" is read before "n" but examined after it.
    ("elementwise", {"op": "pow"}, KeyError, "'n'"),
    ("reduction", {"op": "pow"}, KeyError, "'n'"),
    ("elementwise", {"op": 3, "n": 3}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ("fma", {"n": -1}, OverflowError, None),
    ("fma", {"n": 2**64}, OverflowError, None),
    ("fma", {"n": 3.0}, TypeError, None),
    ("matmul", {"M": 1, "N": "1", "K": 1}, TypeError, None),
])
def test_shape_info_errors(compile_fn, pattern, shape, error, text):
    with pytest.raises(error) as e:
        compile_fn(pattern, shape)
    if text:
        assert str(e.value) == text


def test_stencil_keys():
    with pytest.raises(KeyError, match="'cols'"):
        core.cuda_compile_ptx("stencil", {"rows": 3})
    with pytest.raises(OverflowError):
        core.cuda_compile_ptx("stencil", {"rows": -3, "cols": 3})


@pytest.mark.parametrize("compile_fn", COMPILERS)
def test_argument_errors(compile_fn):
    with pytest.raises(TypeError, match="argument 'shape_info'"):
        compile_fn("fma", [("n", 3)])
    with pytest.raises(TypeError, match="argument 'pattern_type'"):
        compile_fn(b"fma", {"n": 3})
    with pytest.raises(TypeError, match="argument 'sm_arch'"):
        compile_fn("fma", {"n": 3}, 80)
    with pytest.raises(TypeError):
        compile_fn("fma")


class Shape(dict):
    pass


class Collides:
    """A key that hashes like `name` and fails every comparison."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        raise RuntimeError(f"cannot compare with {other!r}")


def test_dict_subclass_and_lookup_errors():
    k = te.cuda_compile_kernel("fma", Shape(n=300))
    assert k.grid_dims() == (2, 1, 1)
    assert core.cuda_compile_ptx("fma", Shape(n=300)) == k.ptx_source()
    for compile_fn in COMPILERS:
        with pytest.raises(RuntimeError, match="cannot compare"):
            compile_fn("fma", {Collides("n"): 3})
    # An optional key whose lookup fails: the core module takes the default,
    # the engine passes the error on.
    shape = {"M": 4, "N": 4, "K": 4, Collides("tile_k"): 1}
    assert core.cuda_compile_ptx("matmul", shape) == core.cuda_compile_ptx("matmul", {"M": 4, "N": 4, "K": 4})
    with pytest.raises(RuntimeError, match="cannot compare"):
        te.cuda_compile_kernel("matmul", shape)


def refusal(compile_fn, pattern, shape):
    with pytest.raises(ValueError) as e:
        compile_fn(pattern, shape)
    assert str(e.value).startswith("Invalid parameter: ")
    return str(e.value)


@pytest.mark.parametrize("compile_fn", COMPILERS)
def test_refused_tiles(compile_fn):
    mm = {"M": 64, "N": 64, "K": 64}
    assert "tile_m" in refusal(compile_fn, "matmul", {**mm, "tile_m": 0})
    assert "tile_n" in refusal(compile_fn, "matmul", {**mm, "tile_n": 2**32})  # 0 in its low 32 bits
    assert "tile_k" in refusal(compile_fn, "matmul", {**mm, "tile_k": 0})
    # The two tiles, each on a 128-byte boundary, fit in 48 KiB or are refused.
    compile_fn("matmul", {**mm, "tile_m": 6112, "tile_n": 32, "tile_k": 2})
    compile_fn("matmul", {**mm, "tile_m": 1, "tile_n": 1, "tile_k": 6144})
    compile_fn("matmul", {**mm, "tile_m": 128, "tile_n": 64, "tile_k": 32})
    for tiles in [(6113, 32, 2), (6112, 33, 2), (1, 1, 6145), (2**32 + 1, 1, 1), (2**63 + 1, 2**63 + 1, 2**63)]:
        msg = refusal(compile_fn, "matmul", {**mm, "tile_m": tiles[0], "tile_n": tiles[1], "tile_k": tiles[2]})
        assert "49152 bytes" in msg
    # No work, no refusal of the grid (the tiles are still checked).
    compile_fn("matmul", {"M": 0, "N": 2**40, "K": 5})


@pytest.mark.parametrize("compile_fn", COMPILERS)
@pytest.mark.parametrize("pattern, shape, ok", [
    # The largest grids the launch can state, and one more element.
    ("elementwise", {"op": "add", "n": 2**32 - 256}, True),
    ("elementwise", {"op": "add", "n": 2**32 - 255}, False),  # (n + 255) wraps in 32 bits
    ("elementwise", {"op": "add", "n": 2**32}, False),        # the grid would be 0
    ("fma", {"n": 2**32}, False),
    ("fma", {"n": 2**64 - 1}, False),
    ("reduction", {"op": "max", "n": 2**32}, False),
    ("reduction", {"op": "max", "n": 2**32 - 256}, True),
    ("matmul", {"M": 65535 * 32, "N": 32, "K": 1}, True),
    ("matmul", {"M": 65535 * 32 + 1, "N": 32, "K": 1}, False),
    ("matmul", {"M": 1, "N": 2**31 - 1, "K": 1, "tile_n": 1}, True),
    ("matmul", {"M": 1, "N": 2**31, "K": 1, "tile_n": 1}, False),      # beyond the x limit
    ("matmul", {"M": 1, "N": 2**32 + 1, "K": 1}, False),
    ("matmul", {"M": 1, "N": 2**32 - 31, "K": 1}, False),
    ("matmul", {"M": 2, "N": 3, "K": 2**64 - 1}, True),
])
def test_grids_that_cannot_be_launched_are_refused(compile_fn, pattern, shape, ok):
    if ok:
        compile_fn(pattern, shape)
    else:
        assert "grid" in refusal(compile_fn, pattern, shape)


@pytest.mark.parametrize("rows, cols, ok", [
    (65535 * 16 + 2, 3, True), (65535 * 16 + 3, 3, False), (3, 2**31 * 16 - 14, True),
    (3, 2**31 * 16 - 13, False), (2, 2**64 - 1, True), (2**64 - 1, 3, False), (3, 2**64 - 13, False),
])
def test_stencil_grids(rows, cols, ok):
    if ok:
        core.cuda_compile_ptx("stencil", {"rows": rows, "cols": cols})
    else:
        assert "grid" in refusal(core.cuda_compile_ptx, "stencil", {"rows": rows, "cols": cols})


def test_estimates():
    assert te.cuda_compile_kernel("matmul", {"M": 3, "N": 5, "K": 7}).estimated_gflops() == 3 * 2.0 * 5 * 7 / 1e9
    assert te.cuda_compile_kernel("matmul", {"M": 0, "N": 5, "K": 7}).estimated_gflops() == 0.0
    for pattern, shape in [("elementwise", {"op": "mul", "n": 10**6}), ("fma", {"n": 10**6}),
                           ("reduction", {"op": "add", "n": 10**6})]:
        assert te.cuda_compile_kernel(pattern, shape).estimated_gflops() == 0.0


def test_returned_objects_are_new():
    k = te.cuda_compile_kernel("fma", {"n": 1})
    assert k.ptx_source() == k.ptx_source() and k.ptx_source() is not k.ptx_source()
    assert isinstance(k.grid_dims(), tuple) and k.grid_dims() is not k.grid_dims()
    assert re.search(r"\.entry tarquel_fma\(\n    \.param \.u64 dst_ptr,\n    \.param \.u64 a_ptr,\n"
                     r"    \.param \.u64 b_ptr,\n    \.param \.u64 c_ptr,\n    \.param \.u64 dim_n\n\)",
                     k.ptx_source())
