// parallel_matmul and jit_parallel_matmul of tarquel_engine: convert
// (a_ptr, b_ptr, c_ptr, m, n, k) in order, refuse what raw_address refuses
// for the buffers the call touches, and, when m and n are positive and k is
// not negative, run the engine's product (x86_emitter/parallel_matmul.hpp)
// over slices of m·k, k·n and m·n floats; with k = 0 that makes C all zeros
// (the product of an m × 0 and a 0 × n matrix: old contents never stay).
// Other sizes touch nothing. The result is always 0.
// The interpreter lock stays held: the pool's workers touch only the buffers.
#include "lib/engine_frame.hpp"
#include "lib/matmul_args.hpp"
#include "x86_emitter/parallel_matmul.hpp"

namespace engine_frame {

namespace {

using Product = void (*)(std::span<const float>, std::span<const float>, std::span<float>, uint64_t, uint64_t,
                         uint64_t);

template <Product product>
int64_t run(binding::Args &args) {
    const matmul_args::ProductCall call = matmul_args::product_call(args);
    matmul_args::check_product(call, matmul_args::product_extents(call.m, call.n, call.k));
    if (call.m <= 0 || call.n <= 0 || call.k < 0) return 0;
    const auto m = static_cast<uint64_t>(call.m), n = static_cast<uint64_t>(call.n), k = static_cast<uint64_t>(call.k);
    product({reinterpret_cast<const float *>(call.a), m * k}, {reinterpret_cast<const float *>(call.b), k * n},
            {reinterpret_cast<float *>(call.c), m * n}, m, n, k);
    return 0;
}

constexpr binding::Signature parallel_sig{"parallel_matmul", {"a_ptr", "b_ptr", "c_ptr", "m", "n", "k"}};
constexpr binding::Signature jit_parallel_sig{"jit_parallel_matmul", {"a_ptr", "b_ptr", "c_ptr", "m", "n", "k"}};

}  // namespace

PyMethodDef parallel_matmul_def = binding::function<parallel_sig, run<x86_emitter::parallel_matmul>>(
    "parallel_matmul(a_ptr, b_ptr, c_ptr, m, n, k)\n--\n\n"
    "Parallel matmul using rayon \u2014 splits M dimension across all CPU cores.\n"
    "Each core computes its rows of C independently (no write conflicts).\n"
    "\n"
    "Arguments: a_ptr, b_ptr: *const f32, c_ptr: *mut f32, m, n, k: i64");

PyMethodDef jit_parallel_matmul_def = binding::function<jit_parallel_sig, run<x86_emitter::jit_parallel_matmul>>(
    "jit_parallel_matmul(a_ptr, b_ptr, c_ptr, m, n, k)\n--\n\n"
    "JIT-compiled parallel matmul \u2014 uses AVX-512 multi-stream kernel when available,\n"
    "falls back to rayon parallel scalar when not.\n"
    "\n"
    "Arguments: a_ptr, b_ptr: *const f32, c_ptr: *mut f32, m, n, k: i64");

}  // namespace engine_frame
