// An assembled kernel of the kernel generator and its finalisation.
//
// Every builder writes an instruction list on a KernelAssembler
// (kernel_assembler.hpp) and hands it to `CompiledKernel::finalize`, the one
// back end of all of them:
//   1. assemble: the bytes as Xbyak laid them out for instruction pointer 0;
//      an unresolved label or any Xbyak error is a violated invariant;
//   2. dump: the bytes go to the file "/tmp/tarquel_kernel.bin" (one write per
//      build; every error of this step is ignored, see compiled_kernel.cpp);
//   3. map: the bytes are copied into a mapping of the kernel's own, which is
//      read-execute (never writable and executable at once) from before the
//      first call until it is released. A failed mapping leaves `exec` null.
//
// Rules a holder relies on:
//  - A kernel is built once, never modified, and has exactly one holder: it
//    moves, never copies. Dropping it unmaps its mapping.
//  - It is not bound to a thread: any thread may call `exec` while the
//    kernel lives. Holders test `exec` for null before every call.
//  - The entry is a plain System V function; its parameters and result are
//    fixed by the builder that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace x86_emitter {

class KernelAssembler;
enum class ElementwiseOp : uint8_t;       // elementwise.hpp
enum class ElementwiseUnaryOp : uint8_t;  // elementwise.hpp
enum class ReduceOp : uint8_t;            // reduce.hpp

class CompiledKernel {
public:
    CompiledKernel(CompiledKernel &&o) noexcept;
    CompiledKernel &operator=(CompiledKernel &&o) noexcept;
    CompiledKernel(const CompiledKernel &) = delete;
    CompiledKernel &operator=(const CompiledKernel &) = delete;
    ~CompiledKernel();

    // Takes the assembler over (its storage is released here). `m`, `n`, `k`
    // are recorded, never interpreted: the matrix sizes a builder
    // specialised its code for, else 0.
    static CompiledKernel finalize(std::unique_ptr<KernelAssembler> assembler, uint64_t m, uint64_t n, uint64_t k);

    // The machine code as assembled (kept for the kernel's whole life).
    std::span<const uint8_t> code() const { return code_; }
    // First byte of the kernel's own mapping, its entry point; null when no
    // mapping could be made.
    const uint8_t *exec() const { return exec_; }
    uint64_t m() const { return m_; }
    uint64_t n() const { return n_; }
    uint64_t k() const { return k_; }

    // `exec` as a function pointer of the builder's type, e.g.
    // `kernel.entry<int64_t(float *, const float *, const float *, int64_t)>()`.
    template <class Fn>
    Fn *entry() const {
        return reinterpret_cast<Fn *>(const_cast<uint8_t *>(exec_));
    }

    // ---- Builders (each in the file of its kernel family) ----

    // Elementwise kernels, elementwise.cpp: f32 (SSE; AVX2 vector loop) and
    // f64 (SSE2; AVX2 or AVX-512 vector loop), and the f32 one-operand kernels
    // of the ElementwiseKernel class.
    static CompiledKernel compile_elementwise(ElementwiseOp op);
    static CompiledKernel compile_elementwise_avx2(ElementwiseOp op);
    static CompiledKernel compile_elementwise_f64(ElementwiseOp op);
    static CompiledKernel compile_elementwise_avx2_f64(ElementwiseOp op);
    static CompiledKernel compile_elementwise_avx512_f64(ElementwiseOp op);
    static CompiledKernel compile_elementwise_unary(ElementwiseUnaryOp op);
    static CompiledKernel compile_elementwise_unary_avx2(ElementwiseUnaryOp op);

    // Matrix-multiply kernels (matmul.hpp): scalar and AVX2 + FMA with sizes
    // read at run time (matmul.cpp); AVX-512F built for one (m, n, k), which
    // it records (matmul_avx512.cpp; m, k < 2^32 and n < 2^29);
    // AVX2 + FMA matmul + bias + ReLU (matmul_fused.cpp).
    static CompiledKernel compile_matmul();
    static CompiledKernel compile_matmul_avx2();
    static CompiledKernel compile_matmul_avx512(uint64_t m, uint64_t n, uint64_t k);
    static CompiledKernel compile_fused_matmul_bias_relu();
    // Reduction kernels, reduce.cpp: AVX2, whatever the host.
    static CompiledKernel compile_reduce_avx2_f32(ReduceOp op);
    static CompiledKernel compile_reduce_avx2_f64(ReduceOp op);

private:
    CompiledKernel() = default;
    void release();

    std::vector<uint8_t> code_;
    const uint8_t *exec_ = nullptr;
    uint64_t m_ = 0, n_ = 0, k_ = 0;
};

// A cache entry: empty, or one kernel. Dropping a filled slot drops its kernel.
using KernelSlot = std::optional<CompiledKernel>;

// The dump file every build writes.
inline constexpr char kKernelDumpPath[] = "/tmp/tarquel_kernel.bin";

// Test switch: tests write their dumps to a path of their own (CTest runs
// cases as parallel processes, and every build writes the default path).
// Production code never calls it.
namespace kernel_testing {
// Process-wide, for the builds that follow; nullopt restores the default.
void set_dump_path(std::optional<std::string> path);
}  // namespace kernel_testing

}  // namespace x86_emitter
