// SIMD, stencil and parallel-matmul functions of _tarquel_core: raw-address
// functions over buffers the caller owns.
//
// Each converts its arguments in order, refuses what raw_address.hpp refuses
// for the buffers the call would touch (a ValueError), calls one engine
// function and converts its result:
//  - simd_elementwise_* and simd_reduce_*: the cached kernels
//    (x86_emitter/cached_kernels.hpp); a kernel without an entry, a
//    reduction on a host without AVX2 and a NaN reduction result raise the
//    function's execution-failed RuntimeError; a poisoned cache raises the
//    registry's poison text; max and min of nothing raise ValueError;
//  - simd_fused_elementwise_*: the conversion body both modules share
//    (frame_common/fused_chain_call.hpp);
//  - stencil_compute*: x86_emitter/stencil.hpp, when the grid has an
//    interior point;
//  - parallel_matmul, jit_parallel_matmul: the body both modules share
//    (frame_common/matmul_args.hpp); jit_parallel_matmul first makes sure the BLAS
//    probe has run, when m, n and k are all positive, and uses nothing of it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binding/binding.hpp"
#include "frame_common/fused_chain_call.hpp"
#include "frame_common/matmul_args.hpp"
#include "frame_common/raw_address.hpp"
#include "lib/core_functions.hpp"
#include "phase3_jit/runtime/blas.hpp"
#include "x86_emitter/cached_kernels.hpp"
#include "x86_emitter/parallel_matmul.hpp"
#include "x86_emitter/stencil.hpp"

namespace tarquel_core {

namespace {

using x86_emitter::CachedRunFailure;
using x86_emitter::ElementwiseOp;
using x86_emitter::ReduceOp;

// ---- Operation names -----------------------------------------------------------

constexpr std::array<std::string_view, 6> kElementwiseNames{"add", "sub", "mul", "div", "min", "max"};
constexpr std::array<std::string_view, 3> kReduceNames{"sum", "max", "min"};

template <class Op, size_t N>
Op op_code(const std::array<std::string_view, N> &names, const std::string &name, const char *refusal) {
    for (size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<Op>(i);
    throw binding::value_error(std::string(refusal).replace(std::string(refusal).find("{}"), 2, name));
}

// ---- Cached kernels ----------------------------------------------------------------

double cached_result(const types::Result<double, CachedRunFailure> &r, const std::string &name, uint64_t n,
                     const char *failed_text) {
    if (r) return *r;
    switch (r.error()) {
    case CachedRunFailure::Poisoned: throw binding::runtime_error(x86_emitter::kPoisonedCacheText);
    case CachedRunFailure::TooLarge:
        throw binding::value_error("n " + std::to_string(n) + " is too large: the array byte size overflows");
    case CachedRunFailure::Empty: throw binding::value_error(name + " of an empty array");
    case CachedRunFailure::NoEntry:
    case CachedRunFailure::NoAvx2: break;
    }
    throw binding::runtime_error(failed_text);
}

void refuse(const std::optional<std::string> &why) {
    if (why) throw binding::value_error(*why);
}

template <auto run, class T>
double elementwise(binding::Args &args, const char *failed_text) {
    const auto name = args.get<std::string>(0);
    const auto dst = args.get<uint64_t>(1), a = args.get<uint64_t>(2), b = args.get<uint64_t>(3);
    const auto n = args.get<uint64_t>(4);
    const auto op = op_code<ElementwiseOp>(kElementwiseNames, name,
                                           "Unsupported elementwise op: {}. Supported: add, sub, mul, div, min, max");
    if (!raw_address::passes(n, sizeof(T), {dst, a, b})) {
        const raw_address::Extent extent("n", n, sizeof(T));
        refuse(extent.size_refusal());
        for (const auto &[buffer, addr] : {std::pair{"dst_ptr", dst}, std::pair{"a_ptr", a}, std::pair{"b_ptr", b}})
            refuse(extent.buffer_refusal(buffer, addr));
    }
    return cached_result(run(op, dst, a, b, n), name, n, failed_text);
}

template <auto run, class T>
double reduce(binding::Args &args, const char *failed_text) {
    const auto name = args.get<std::string>(0);
    const auto data = args.get<uint64_t>(1);
    const auto n = args.get<uint64_t>(2);
    const auto op = op_code<ReduceOp>(kReduceNames, name, "Unsupported reduction op: {}. Supported: sum, max, min");
    if (!raw_address::passes(n, sizeof(T), {data})) {
        const raw_address::Extent extent("n", n, sizeof(T));
        refuse(extent.size_refusal());
        refuse(extent.buffer_refusal("data_ptr", data));
    }
    const double value = cached_result(run(op, data, n), name, n, failed_text);
    // A NaN result (NaN data included) counts as a failed run.
    if (value != value) throw binding::runtime_error(failed_text);
    return value;
}

double elementwise_f32(binding::Args &a) {
    return elementwise<x86_emitter::run_cached_elementwise_f32, float>(a, "SIMD elementwise f32 kernel execution failed");
}
double elementwise_f64(binding::Args &a) {
    return elementwise<x86_emitter::run_cached_elementwise_f64, double>(a, "SIMD elementwise kernel execution failed");
}
double reduce_f32(binding::Args &a) {
    return reduce<x86_emitter::run_cached_reduce_f32, float>(a, "SIMD reduction f32 kernel execution failed");
}
double reduce_f64(binding::Args &a) {
    return reduce<x86_emitter::run_cached_reduce_f64, double>(a, "SIMD reduction f64 kernel execution failed");
}

// ---- Stencil ---------------------------------------------------------------------------

template <auto stencil>
int64_t stencil_call(binding::Args &args) {
    const auto src = args.get<uint64_t>(0), dst = args.get<uint64_t>(1);
    const auto rows = args.get<int64_t>(2), cols = args.get<int64_t>(3);
    if (rows <= 2 || cols <= 2) return 0;
    const auto r = static_cast<uint64_t>(rows), c = static_cast<uint64_t>(cols);
    matmul_args::check_buffers({{"src_ptr", src, raw_address::Extent::matrix("rows", r, "cols", c, sizeof(float))},
                                {"dst_ptr", dst,
                                 raw_address::Extent::matrix("(rows - 2)", r - 2, "(cols - 2)", c - 2, sizeof(float))}});
    stencil(reinterpret_cast<const float *>(src), reinterpret_cast<float *>(dst), r, c);
    return 0;
}

// ---- Matrix products -------------------------------------------------------------------

void probe_blas() { (void)phase3_jit::blas_ffi::BLAS(); }

int64_t parallel_matmul_call(binding::Args &a) {
    return matmul_args::run_parallel_product(a, x86_emitter::parallel_matmul);
}
int64_t jit_parallel_matmul_call(binding::Args &a) {
    return matmul_args::run_parallel_product(a, x86_emitter::jit_parallel_matmul, probe_blas);
}

constexpr binding::Signature elementwise_f32_sig{"simd_elementwise_f32", {"op", "dst_ptr", "a_ptr", "b_ptr", "n"}};
constexpr binding::Signature elementwise_f64_sig{"simd_elementwise_f64", {"op", "dst_ptr", "a_ptr", "b_ptr", "n"}};
constexpr binding::Signature reduce_f32_sig{"simd_reduce_f32", {"op", "data_ptr", "n"}};
constexpr binding::Signature reduce_f64_sig{"simd_reduce_f64", {"op", "data_ptr", "n"}};
constexpr binding::Signature stencil_sig{"stencil_compute", {"src_ptr", "dst_ptr", "rows", "cols"}};
constexpr binding::Signature stencil_unrolled_sig{"stencil_compute_unrolled", {"src_ptr", "dst_ptr", "rows", "cols"}};
constexpr binding::Signature parallel_sig{"parallel_matmul", {"a_ptr", "b_ptr", "c_ptr", "m", "n", "k"}};
constexpr binding::Signature jit_parallel_sig{"jit_parallel_matmul", {"a_ptr", "b_ptr", "c_ptr", "m", "n", "k"}};

}  // namespace

namespace records {

PyMethodDef simd_elementwise_f64 = binding::function<elementwise_f64_sig, elementwise_f64>(
    "simd_elementwise_f64(op, dst_ptr, a_ptr, b_ptr, n)\n--\n\n"
    "Execute a SIMD-accelerated elementwise operation on f64 arrays.\n"
    "op: \"add\"=0, \"sub\"=1, \"mul\"=2, \"div\"=3, \"min\"=4, \"max\"=5\n"
    "dst_ptr, a_ptr, b_ptr: raw pointers to contiguous f64 arrays\n"
    "n: number of elements\n"
    "Returns elapsed time in seconds.");

PyMethodDef simd_elementwise_f32 = binding::function<elementwise_f32_sig, elementwise_f32>(
    "simd_elementwise_f32(op, dst_ptr, a_ptr, b_ptr, n)\n--\n\n"
    "Execute a SIMD-accelerated elementwise operation on f32 arrays.\n"
    "op: \"add\"=0, \"sub\"=1, \"mul\"=2, \"div\"=3, \"min\"=4, \"max\"=5\n"
    "dst_ptr, a_ptr, b_ptr: raw pointers to contiguous f32 arrays\n"
    "n: number of elements\n"
    "Returns elapsed time in seconds.");

PyMethodDef simd_reduce_f32 = binding::function<reduce_f32_sig, reduce_f32>(
    "simd_reduce_f32(op, data_ptr, n)\n--\n\n"
    "Execute a SIMD-accelerated reduction on an f32 array.\n"
    "op: \"sum\"=0, \"max\"=1, \"min\"=2\n"
    "data_ptr: raw pointer to contiguous f32 array\n"
    "n: number of elements\n"
    "Returns the reduced scalar value (as f64).");

PyMethodDef simd_reduce_f64 = binding::function<reduce_f64_sig, reduce_f64>(
    "simd_reduce_f64(op, data_ptr, n)\n--\n\n"
    "Execute a SIMD-accelerated reduction on an f64 array.\n"
    "op: \"sum\"=0, \"max\"=1, \"min\"=2\n"
    "data_ptr: raw pointer to contiguous f64 array\n"
    "n: number of elements\n"
    "Returns the reduced scalar value.");

PyMethodDef simd_fused_elementwise_f32 = binding::function<fused_chain_call::f32_sig, fused_chain_call::run_f32>(
    "simd_fused_elementwise_f32(ops, input_ptrs, constants, n, reduce_op, dst_ptr)\n--\n\n"
    "Execute a fused chain of elementwise operations in a single pass for f32 arrays.\n"
    "\n"
    "This is the key performance optimization: instead of writing intermediate\n"
    "results to memory and reading them back, all ops are computed per-element\n"
    "in SIMD registers. For a chain like x*2.0+1.0 -> sum:\n"
    "  Old: 3 passes x 800MB = 2.4GB traffic + 2 temp arrays\n"
    "  New: 1 pass x 800MB = 800MB traffic, 0 temp arrays\n"
    "\n"
    "ops: list of (op, lhs_src, lhs_idx, rhs_src, rhs_idx) tuples\n"
    "  op: 0=add, 1=sub, 2=mul, 3=div, 4=min, 5=max\n"
    "  lhs_src/rhs_src: 0=input_array, 1=constant, 2=previous_op_result\n"
    "input_ptrs: raw pointers to input f32 arrays\n"
    "constants: f32 constant values\n"
    "n: element count\n"
    "reduce_op: 0=sum, 1=max, 2=min, 255=no reduce (write to dst)\n"
    "dst_ptr: output array pointer (used when reduce_op == 255)");

PyMethodDef simd_fused_elementwise_f64 = binding::function<fused_chain_call::f64_sig, fused_chain_call::run_f64>(
    "simd_fused_elementwise_f64(ops, input_ptrs, constants, n, reduce_op, dst_ptr)\n--\n\n"
    "Execute a fused chain of elementwise operations in a single pass for f64 arrays.\n"
    "Same as simd_fused_elementwise_f32 but for double-precision data.");

PyMethodDef stencil_compute = binding::function<stencil_sig, stencil_call<x86_emitter::stencil_compute>>(
    "stencil_compute(src_ptr, dst_ptr, rows, cols)\n--\n\n"
    "Execute a fused 5-point stencil on a single contiguous 2D buffer.\n"
    "\n"
    "Instead of passing 5 separate sliced array views (which causes 5 independent\n"
    "memory streams totaling 2GB+ bandwidth), this function takes ONE contiguous\n"
    "buffer and computes the stencil with register rotation:\n"
    "\n"
    "  out[i][j] = 0.2 * (src[i][j] + src[i-1][j] + src[i+1][j] + src[i][j-1] + src[i][j+1])\n"
    "\n"
    "Register rotation: the center value (src[i][j]) loaded for position j is reused\n"
    "as the west value (src[i][j-1]) for position j+1, eliminating one memory read\n"
    "per element. Combined with row-pointer caching, this reduces memory reads from\n"
    "5 per element to effectively 3 per element.\n"
    "\n"
    "Parameters:\n"
    "  src_ptr: pointer to source float32 array (rows x cols)\n"
    "  dst_ptr: pointer to destination float32 array (rows-2 x cols-2)\n"
    "  rows: number of rows in source array\n"
    "  cols: number of columns in source array\n"
    "\n"
    "Uses rayon for parallel row processing.");

PyMethodDef stencil_compute_unrolled =
    binding::function<stencil_unrolled_sig, stencil_call<x86_emitter::stencil_compute_unrolled>>(
        "stencil_compute_unrolled(src_ptr, dst_ptr, rows, cols)\n--\n\n"
        "Execute a fused 5-point stencil with multiple accumulators for better ILP.\n"
        "\n"
        "Same as stencil_compute but unrolls the inner loop by 4 to expose\n"
        "independent accumulation chains, allowing the CPU to overlap loads and FMA.");

PyMethodDef parallel_matmul = binding::function<parallel_sig, parallel_matmul_call>(
    "parallel_matmul(a_ptr, b_ptr, c_ptr, m, n, k)\n--\n\n"
    "Parallel matmul using rayon \u2014 splits M dimension across all CPU cores.\n"
    "Each core computes its rows of C independently (no write conflicts).");

PyMethodDef jit_parallel_matmul = binding::function<jit_parallel_sig, jit_parallel_matmul_call>(
    "jit_parallel_matmul(a_ptr, b_ptr, c_ptr, m, n, k)\n--\n\n"
    "JIT-compiled parallel matmul \u2014 uses BLAS when available, AVX-512 multi-stream kernel as fallback.");

}  // namespace records

}  // namespace tarquel_core
