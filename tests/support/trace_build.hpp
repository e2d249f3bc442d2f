// Compact builders for writing traces by hand in tests, their wire bytes, and a
// readable listing for failure messages.
//
//   using namespace tqtest::ins;
//   std::vector<types::Instr> code = {li64(0, 5), bin(Op::Add, 2, 0, 1), ret(2)};
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "types/types.hpp"

namespace tqtest {

namespace ins {
using types::Instr;
using types::Slot;
using Op = types::BinOpKind;
using Un = types::UnOpKind;

inline Instr li64(Slot d, int64_t v) { return Instr::LoadI64{d, v}; }
inline Instr li32(Slot d, int32_t v) { return Instr::LoadI32{d, v}; }
inline Instr lf64(Slot d, double v) { return Instr::LoadF64{d, v}; }
inline Instr lf32(Slot d, float v) { return Instr::LoadF32{d, v}; }
inline Instr lbool(Slot d, bool v) { return Instr::LoadBool{d, v}; }
inline Instr lzero(Slot d) { return Instr::LoadZero{d}; }
inline Instr bin(Op op, Slot d, Slot a, Slot b) { return Instr::BinOp{d, static_cast<uint8_t>(op), a, b}; }
inline Instr bin(uint8_t code, Slot d, Slot a, Slot b) { return Instr::BinOp{d, code, a, b}; }
inline Instr un(Un op, Slot d, Slot s) { return Instr::UnOp{d, static_cast<uint8_t>(op), s}; }
inline Instr mov(Slot d, Slot s) { return Instr::Move{d, s}; }
inline Instr load(Slot d, Slot addr) { return Instr::Load{d, addr}; }
inline Instr store(Slot addr, Slot value) { return Instr::Store{addr, value}; }
inline Instr op12(Slot d, Slot s, uint8_t kind = 0) { return Instr::Op12{d, kind, s}; }
inline Instr jmp(int32_t off) { return Instr::Jump{off}; }
inline Instr jf(Slot c, int32_t off) { return Instr::JumpIfFalse{c, off}; }
inline Instr jt(Slot c, int32_t off) { return Instr::JumpIfTrue{c, off}; }
inline Instr ret(Slot s) { return Instr::Return{s}; }
inline Instr retv() { return Instr::ReturnVoid{}; }
inline Instr nop() { return Instr::Nop{}; }
}  // namespace ins

// One line per instruction: "  3: BinOp s2 = s0 Add s1", jumps with their target.
std::string format_trace(const std::vector<types::Instr> &code);

[[noreturn]] void trace_bytes_failed(const std::vector<types::Instr> &code);

// The wire bytes of a trace (types::serialize_stream); aborts the test binary
// with the listing when an instruction cannot be written.
inline std::vector<uint8_t> trace_bytes(const std::vector<types::Instr> &code) {
    auto bytes = types::serialize_stream(code);
    if (!bytes) trace_bytes_failed(code);
    return *bytes;
}

}  // namespace tqtest
