// parallel_matmul and jit_parallel_matmul of tarquel_engine: the shared body
// of matmul_args.hpp around the engine's products
// (x86_emitter/parallel_matmul.hpp), with this module's docstrings.
#include "frame_common/matmul_args.hpp"
#include "lib/engine_frame.hpp"
#include "x86_emitter/parallel_matmul.hpp"

namespace engine_frame {

namespace {

template <matmul_args::ParallelProduct product>
int64_t run(binding::Args &args) {
    return matmul_args::run_parallel_product(args, product);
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
