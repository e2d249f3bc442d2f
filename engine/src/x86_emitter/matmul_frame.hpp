// The register saves the matrix-multiply kernels share (private to their
// builders): each pushes rbp and sets rbp = rsp, then pushes rbx and r12 to
// r15, and returns by popping them in reverse.
#pragma once

#include "x86_emitter/kernel_assembler.hpp"

namespace x86_emitter::matmul_frame {

inline void push_saved(KernelAssembler &a) {
    a.push(a.rbx);
    a.push(a.r12);
    a.push(a.r13);
    a.push(a.r14);
    a.push(a.r15);
}

// pop r15 ... pop rbx; pop rbp; ret.
inline void pop_saved_and_return(KernelAssembler &a) {
    a.pop(a.r15);
    a.pop(a.r14);
    a.pop(a.r13);
    a.pop(a.r12);
    a.pop(a.rbx);
    a.pop(a.rbp);
    a.ret();
}

}  // namespace x86_emitter::matmul_frame
