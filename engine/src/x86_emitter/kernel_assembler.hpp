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
//  - The prologue and every return are the assembler's `prologue` and
//    `epilogue` over the kernel's KernelFrame (below); a builder never writes
//    its own pushes, pops, upper-state clear or ret. (They are named so
//    because Xbyak's `enter` and `leave` are the x86 instructions.)
#pragma once

#include <xbyak/xbyak.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

// What a kernel's prologue sets up and its return undoes (a System V
// frame on rbp):
//   prologue: push rbp; mov rbp, rsp; [and rsp, -16]; push the saved registers
//             in the order rbx, r12, r13, r14, r15; [sub rsp, scratch]
//   epilogue: [vzeroupper | vzeroall]; [add rsp, scratch]; [xor rax, rax];
//             pop the saved registers in the reverse order; pop rbp; ret
// `and rsp, -16` is undone by nothing: a kernel that asks for it relies on
// the ABI-aligned stack at entry, where it changes nothing.
struct KernelFrame {
    // Callee-saved registers besides rbp that the kernel writes.
    enum Saved : uint8_t { kRbx = 1, kR12 = 2, kR13 = 4, kR14 = 8, kR15 = 16 };
    static constexpr uint8_t kAllSaved = kRbx | kR12 | kR13 | kR14 | kR15;
    // The upper state of the vector registers at the return: left as it is
    // (no 256- or 512-bit instruction ran), vzeroupper, or vzeroall.
    enum class Upper : uint8_t { Keep, Vzeroupper, Vzeroall };

    uint8_t saved = 0;         // Saved bits
    bool align_stack = false;  // and rsp, -16 after mov rbp, rsp
    uint32_t scratch = 0;      // bytes reserved below the saved registers
    Upper upper = Upper::Keep;
    bool returns_zero = false;  // rax = 0 (int64 result); else the result is the builder's
};

class KernelAssembler : private detail::AssemblyBuffer, public Xbyak::CodeGenerator {
public:
    // Room for the largest kernel a builder writes; more is an Xbyak error
    // ("code is too big"), so a violated invariant.
    static constexpr size_t kDefaultCapacity = 64 * 1024;

    explicit KernelAssembler(size_t capacity = kDefaultCapacity)
        : AssemblyBuffer(capacity), Xbyak::CodeGenerator(capacity, bytes.get()) {
        setDefaultJmpNEAR(true);
    }

    // The prologue of `frame`; once per kernel, before any other instruction.
    void prologue(const KernelFrame &frame) {
        TQ_CHECK(!frame_ && getSize() == 0, "a kernel's prologue comes once, first");
        frame_ = frame;
        push(rbp);
        mov(rbp, rsp);
        if (frame.align_stack) and_(rsp, -16);
        for (const SaveSlot &s : kSaveOrder)
            if (frame.saved & s.bit) push(Xbyak::Reg64(s.index));
        if (frame.scratch) sub(rsp, frame.scratch);
    }

    // A return through the frame `prologue` set up; a kernel may have several.
    void epilogue() {
        TQ_CHECK(frame_.has_value(), "a kernel returns before its prologue");
        const KernelFrame &f = *frame_;
        if (f.upper == KernelFrame::Upper::Vzeroupper) vzeroupper();
        if (f.upper == KernelFrame::Upper::Vzeroall) vzeroall();
        if (f.scratch) add(rsp, f.scratch);
        if (f.returns_zero) xor_(rax, rax);
        for (size_t i = kSaveOrder.size(); i-- > 0;)
            if (f.saved & kSaveOrder[i].bit) pop(Xbyak::Reg64(kSaveOrder[i].index));
        pop(rbp);
        ret();
    }

private:
    struct SaveSlot {
        uint8_t bit;
        int index;  // Xbyak's register number
    };
    static constexpr std::array<SaveSlot, 5> kSaveOrder{{{KernelFrame::kRbx, Xbyak::Operand::RBX},
                                                        {KernelFrame::kR12, Xbyak::Operand::R12},
                                                        {KernelFrame::kR13, Xbyak::Operand::R13},
                                                        {KernelFrame::kR14, Xbyak::Operand::R14},
                                                        {KernelFrame::kR15, Xbyak::Operand::R15}}};
    std::optional<KernelFrame> frame_;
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
