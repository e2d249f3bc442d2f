// The matrix-multiply kernel classes of tarquel_engine: MatmulKernel,
// AVX2MatmulKernel, AVX512MatmulKernel and FusedMatMulBiasReLUKernel, added
// in that order. Constructors build the kernel for the host's features
// (x86_emitter/matmul.hpp) and raise its refusal; execute_raw converts the
// addresses and sizes, refuses what raw_address refuses for the buffers the
// call reads or writes, and runs the kernel.
#include <string>
#include <tuple>

#include "binding/binding.hpp"
#include "frame_common/matmul_args.hpp"
#include "frame_common/raw_address.hpp"
#include "lib/engine_frame.hpp"
#include "phase3_jit/codegen/cpu_features.hpp"
#include "x86_emitter/matmul.hpp"

namespace engine_frame {

namespace {

using binding::Args;
using matmul_args::check_buffers;
using matmul_args::check_product;
using matmul_args::Extents;
using matmul_args::product_call;
using matmul_args::product_extents;
using matmul_args::ProductCall;
using matmul_args::refuse;
using x86_emitter::MatmulRefusal;

const phase3_jit::RuntimeFeatures &host() { return phase3_jit::RUNTIME_FEATURES.get(); }

// ---- Refusals ------------------------------------------------------------------

// The exception of a refusal; `no_mapping` is the class's own text for a
// kernel without an entry.
[[noreturn]] void raise(MatmulRefusal r, const char *no_mapping) {
    switch (r) {
    case MatmulRefusal::ZeroSize:
    case MatmulRefusal::SizeLimits: throw binding::value_error(x86_emitter::matmul_refusal_text(r));
    case MatmulRefusal::NoAvx512:
    case MatmulRefusal::NoAvx2Fma: throw binding::runtime_error(x86_emitter::matmul_refusal_text(r));
    case MatmulRefusal::NoMapping: break;
    }
    throw binding::runtime_error(no_mapping);
}

template <class K>
K built_or_raise(types::Result<K, MatmulRefusal> r, const char *no_mapping) {
    if (!r) raise(r.error(), no_mapping);
    return std::move(*r);
}

// ---- MatmulKernel ----------------------------------------------------------------------

// The Python object: the engine's kernels and the level text taken at
// construction.
struct MatmulKernelObject {
    x86_emitter::MatmulKernel kernel;
    std::string isa;
};

constexpr binding::Signature matmul_new_sig{"__new__", {}, 0, "MatmulKernel"};
MatmulKernelObject make_matmul(Args &) {
    auto k = built_or_raise(x86_emitter::MatmulKernel::build(host()), "Failed to compile matmul kernel");
    std::string isa = x86_emitter::isa_level_name(k.isa());
    return {std::move(k), std::move(isa)};
}

constexpr binding::Signature matmul_execute_sig{
    "execute_raw", {"a_ptr", "b_ptr", "c_ptr", "m", "n", "k"}, 6, "MatmulKernel"};
int64_t matmul_execute(MatmulKernelObject &self, Args &args) {
    const ProductCall call = product_call(args);
    check_product(call, product_extents(call.m, call.n, call.k));
    return self.kernel.execute_raw(call.a, call.b, call.c, call.m, call.n, call.k);
}

std::string matmul_isa_level(MatmulKernelObject &self) { return self.isa; }

PyMethodDef matmul_methods[] = {
    binding::method<MatmulKernelObject, matmul_execute_sig, matmul_execute>(
        "execute_raw($self, a_ptr, b_ptr, c_ptr, m, n, k)\n--\n\n"),
    binding::method_noargs<MatmulKernelObject, matmul_isa_level>("isa_level", "isa_level($self)\n--\n\n"),
    {},
};

binding::Class<MatmulKernelObject> matmul_cls{
    "tarquel_engine.MatmulKernel",
    "MatmulKernel()\n--\n\nJIT-compiled matmul kernel (auto-selects best ISA)",
    matmul_methods,
    binding::constructor<MatmulKernelObject, matmul_new_sig, make_matmul>,
};

// ---- AVX2MatmulKernel ------------------------------------------------------------------------

constexpr binding::Signature avx2_new_sig{"__new__", {}, 0, "AVX2MatmulKernel"};
x86_emitter::AVX2MatmulKernel make_avx2(Args &) {
    return built_or_raise(x86_emitter::AVX2MatmulKernel::build(host()), "Failed to compile AVX2 matmul kernel");
}

constexpr binding::Signature avx2_execute_sig{
    "execute_raw", {"a_ptr", "b_ptr", "c_ptr", "m", "n", "k"}, 6, "AVX2MatmulKernel"};
int64_t avx2_execute(x86_emitter::AVX2MatmulKernel &self, Args &args) {
    const ProductCall call = product_call(args);
    check_product(call, product_extents(call.m, call.n, call.k));
    return self.execute_raw(call.a, call.b, call.c, call.m, call.n, call.k);
}

PyMethodDef avx2_methods[] = {
    binding::method<x86_emitter::AVX2MatmulKernel, avx2_execute_sig, avx2_execute>(
        "execute_raw($self, a_ptr, b_ptr, c_ptr, m, n, k)\n--\n\n"),
    {},
};

binding::Class<x86_emitter::AVX2MatmulKernel> avx2_cls{
    "tarquel_engine.AVX2MatmulKernel",
    "AVX2MatmulKernel()\n--\n\nJIT-compiled AVX2-vectorized matmul kernel",
    avx2_methods,
    binding::constructor<x86_emitter::AVX2MatmulKernel, avx2_new_sig, make_avx2>,
};

// ---- AVX512MatmulKernel --------------------------------------------------------------------------

// The extents of the sizes built into the kernel (all positive).
Extents built_extents(uint64_t m, uint64_t n, uint64_t k) {
    return {raw_address::Extent::matrix("m", m, "k", k, sizeof(float)),
            raw_address::Extent::matrix("k", k, "n", n, sizeof(float)),
            raw_address::Extent::matrix("m", m, "n", n, sizeof(float))};
}

// Sizes first (zero, then the immediates' limits, then byte sizes that
// overflow), then the host, then the mapping.
constexpr binding::Signature avx512_new_sig{"__new__", {"m", "n", "k"}, 3, "AVX512MatmulKernel"};
x86_emitter::AVX512MatmulKernel make_avx512(Args &args) {
    const auto m = args.get<uint64_t>(0);
    const auto n = args.get<uint64_t>(1);
    const auto k = args.get<uint64_t>(2);
    if (auto r = x86_emitter::avx512_matmul_size_refusal(m, n, k)) raise(*r, "");
    const Extents e = built_extents(m, n, k);
    for (const raw_address::Extent *x : {&e.a, &e.b, &e.c}) refuse(x->size_refusal());
    return built_or_raise(x86_emitter::AVX512MatmulKernel::build(m, n, k, host()),
                          "Failed to compile AVX-512 matmul kernel");
}

constexpr binding::Signature avx512_execute_sig{
    "execute_raw", {"a_ptr", "b_ptr", "c_ptr", "_m", "_n", "_k"}, 6, "AVX512MatmulKernel"};
int64_t avx512_execute(x86_emitter::AVX512MatmulKernel &self, Args &args) {
    // The sizes are converted (and their errors raised), then not used.
    const ProductCall call = product_call(args);
    check_product(call, built_extents(self.m(), self.n(), self.k()));
    return self.execute_raw(call.a, call.b, call.c);
}

std::tuple<uint64_t, uint64_t, uint64_t> avx512_dims(x86_emitter::AVX512MatmulKernel &self) {
    return {self.m(), self.n(), self.k()};
}

PyMethodDef avx512_methods[] = {
    binding::method<x86_emitter::AVX512MatmulKernel, avx512_execute_sig, avx512_execute>(
        "execute_raw($self, a_ptr, b_ptr, c_ptr, _m, _n, _k)\n--\n\n"),
    binding::method_noargs<x86_emitter::AVX512MatmulKernel, avx512_dims>("dims", "dims($self)\n--\n\n"),
    {},
};

binding::Class<x86_emitter::AVX512MatmulKernel> avx512_cls{
    "tarquel_engine.AVX512MatmulKernel",
    "AVX512MatmulKernel(m, n, k)\n--\n\n"
    "JIT-compiled AVX-512 multi-stream interleaved matmul kernel.\n"
    "\n"
    "Compiles a kernel optimized for the exact M\u00d7N\u00d7K dimensions using:\n"
    "- 4 independent ZMM accumulator streams (hides FMA latency)\n"
    "- Software-pipelined load-compute interleaving\n"
    "- C accumulated in registers (no load/store per k iteration)\n"
    "- 64-byte cache-line alignment on inner loop headers\n"
    "- Multi-byte NOP padding (zero \u03bc-ops)\n"
    "- Safe CMP/ADD/IMUL (bug-free for M,N,K >= 128)",
    avx512_methods,
    binding::constructor<x86_emitter::AVX512MatmulKernel, avx512_new_sig, make_avx512>,
};

// ---- FusedMatMulBiasReLUKernel --------------------------------------------------------------------

constexpr binding::Signature fused_new_sig{"__new__", {}, 0, "FusedMatMulBiasReLUKernel"};
x86_emitter::FusedMatMulBiasReLUKernel make_fused(Args &) {
    return built_or_raise(x86_emitter::FusedMatMulBiasReLUKernel::build(host()),
                          "Failed to compile fused matmul kernel");
}

// The bias (n floats) is read, like C written, when m and n are positive.
constexpr binding::Signature fused_execute_sig{
    "execute_raw", {"a_ptr", "b_ptr", "c_ptr", "bias_ptr", "m", "n", "k"}, 7, "FusedMatMulBiasReLUKernel"};
int64_t fused_execute(x86_emitter::FusedMatMulBiasReLUKernel &self, Args &args) {
    const auto a = args.get<uint64_t>(0);
    const auto b = args.get<uint64_t>(1);
    const auto c = args.get<uint64_t>(2);
    const auto bias = args.get<uint64_t>(3);
    const auto m = args.get<int64_t>(4);
    const auto n = args.get<int64_t>(5);
    const auto k = args.get<int64_t>(6);
    const Extents e = product_extents(m, n, k);
    const raw_address::Extent bias_extent("n", m > 0 && n > 0 ? static_cast<uint64_t>(n) : 0, sizeof(float));
    check_buffers({{"a_ptr", a, e.a}, {"b_ptr", b, e.b}, {"c_ptr", c, e.c}, {"bias_ptr", bias, bias_extent}});
    return self.execute_raw(a, b, c, bias, m, n, k);
}

PyMethodDef fused_methods[] = {
    binding::method<x86_emitter::FusedMatMulBiasReLUKernel, fused_execute_sig, fused_execute>(
        "execute_raw($self, a_ptr, b_ptr, c_ptr, bias_ptr, m, n, k)\n--\n\n"),
    {},
};

binding::Class<x86_emitter::FusedMatMulBiasReLUKernel> fused_cls{
    "tarquel_engine.FusedMatMulBiasReLUKernel",
    "FusedMatMulBiasReLUKernel()\n--\n\nJIT-compiled fused MatMul + Bias + ReLU kernel",
    fused_methods,
    binding::constructor<x86_emitter::FusedMatMulBiasReLUKernel, fused_new_sig, make_fused>,
};

}  // namespace

void add_matmul_kernels(binding::ModuleBuilder &m) {
    m.add_class(matmul_cls);
    m.add_class(avx2_cls);
    m.add_class(avx512_cls);
    m.add_class(fused_cls);
}

}  // namespace engine_frame
