// The assembler every kernel builder writes its instruction list on: Xbyak's
// code generator over a plain buffer of ours. Private to x86_emitter's
// builders; the rest of the engine sees only CompiledKernel.
//
// Rules a builder follows:
//  - Write through `assemble` (below): it makes the assembler, runs the body,
//    turns any Xbyak error into the one violated invariant ("Xbyak assembly
//    failed: " and Xbyak's text) and hands the assembler to
//    CompiledKernel::finalize, which takes it over.
//  - The buffer is ordinary memory that never executes: finalize copies the
//    bytes into the kernel's own mapping. So the code must not depend on
//    where it is assembled: jumps and rip-relative operands are relative and
//    fine; the absolute address of a label (mov reg, label; putL) is not.
//  - Forward jumps are near by default: Xbyak's short default would throw
//    "label is too far" once a block passes 127 bytes.
//  - Never Xbyak's own allocation, AutoGrow or ready(): they change page
//    protection, which only the code arena's mapping layer does.
#pragma once

#include <xbyak/xbyak.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "types/panic.hpp"
#include "x86_emitter/compiled_kernel.hpp"

namespace x86_emitter {

namespace detail {
// The buffer lives in a base class so that it exists before Xbyak's code
// generator, which receives its address, is constructed.
struct AssemblyBuffer {
    explicit AssemblyBuffer(size_t capacity) : bytes(new uint8_t[capacity]) {}
    std::unique_ptr<uint8_t[]> bytes;
};
}  // namespace detail

class KernelAssembler : private detail::AssemblyBuffer, public Xbyak::CodeGenerator {
public:
    // Room for the largest kernel a builder writes; more is an Xbyak error
    // ("code is too big"), so a violated invariant.
    static constexpr size_t kDefaultCapacity = 64 * 1024;

    explicit KernelAssembler(size_t capacity = kDefaultCapacity)
        : AssemblyBuffer(capacity), Xbyak::CodeGenerator(capacity, bytes.get()) {
        setDefaultJmpNEAR(true);
    }
};

// The violated invariant of a failed assembly.
[[noreturn]] inline void assembly_failed(const char *xbyak_text) {
    TQ_PANIC("Xbyak assembly failed: %s", xbyak_text);
}

// Builds a kernel: `body(KernelAssembler &)` writes the instruction list, then
// finalize assembles, dumps and maps it with the given matrix sizes.
template <class Body>
CompiledKernel assemble(Body &&body, uint64_t m = 0, uint64_t n = 0, uint64_t k = 0) {
    auto a = std::make_unique<KernelAssembler>();
    try {
        std::forward<Body>(body)(*a);
    } catch (const Xbyak::Error &e) {
        assembly_failed(e.what());
    }
    return CompiledKernel::finalize(std::move(a), m, n, k);
}

}  // namespace x86_emitter
