// The slot meanings of instr_meaning.hpp, one function per kind.
#include "instr_meaning.hpp"

#include <utility>
#include <variant>

namespace tqtest {

namespace {

using types::Instr;
using types::Slot;
using C = SlotMeaning::Control;

SlotMeaning assign(Slot dst, std::vector<Slot> uses = {}) {
    SlotMeaning m;
    m.assigns = dst;
    m.uses = std::move(uses);
    return m;
}

SlotMeaning use(std::vector<Slot> uses) {
    SlotMeaning m;
    m.uses = std::move(uses);
    return m;
}

SlotMeaning jump(C control, int32_t offset, std::vector<Slot> uses = {}) {
    SlotMeaning m = use(std::move(uses));
    m.control = control;
    m.offset = offset;
    return m;
}

SlotMeaning none() {
    SlotMeaning m;
    m.meaningful = false;
    return m;
}

template <typename... F> struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F> Overloaded(F...) -> Overloaded<F...>;

SlotMeaning meaning(const Instr &ins) {
    return std::visit(
        Overloaded{
            // dst := value
            [](const Instr::LoadI64 &x) { return assign(x.dst); },
            [](const Instr::LoadI32 &x) { return assign(x.dst); },
            [](const Instr::LoadF64 &x) { return assign(x.dst); },
            [](const Instr::LoadF32 &x) { return assign(x.dst); },
            [](const Instr::LoadBool &x) { return assign(x.dst); },
            [](const Instr::LoadZero &x) { return assign(x.dst); },
            // dst := lhs op rhs; dst := op(src)
            [](const Instr::BinOp &x) { return assign(x.dst, {x.lhs, x.rhs}); },
            [](const Instr::UnOp &x) { return assign(x.dst, {x.src}); },
            // Op12 copies its source into its destination on every road.
            [](const Instr::Op12 &x) { return assign(x.dst, {x.src}); },
            // Slot-to-slot copies: dst := src; slot addr := slot value; dst := slot addr.
            [](const Instr::Move &x) { return assign(x.dst, {x.src}); },
            [](const Instr::Store &x) { return assign(x.addr, {x.value}); },
            [](const Instr::Load &x) { return assign(x.dst, {x.addr}); },
            // Jumps continue at own index + 1 + offset.
            [](const Instr::Jump &x) { return jump(C::Jump, x.offset); },
            [](const Instr::JumpIfFalse &x) { return jump(C::Branch, x.offset, {x.cond}); },
            [](const Instr::JumpIfTrue &x) { return jump(C::Branch, x.offset, {x.cond}); },
            // The result is slot src; ReturnVoid gives 0.
            [](const Instr::Return &x) {
                SlotMeaning m = use({x.src});
                m.control = C::End;
                return m;
            },
            [](const Instr::ReturnVoid &) {
                SlotMeaning m;
                m.control = C::End;
                return m;
            },
            [](const Instr::Nop &) { return SlotMeaning{}; },
            // Tensor instructions read their dst, lhs, rhs and src slots as
            // buffer addresses: dst is read, not written.
            [](const Instr::TensorBinOp &x) {
                SlotMeaning m = use({x.dst, x.lhs, x.rhs});
                m.buffers = true;
                return m;
            },
            [](const Instr::TensorReduce &x) {
                SlotMeaning m = use({x.dst, x.src});
                m.buffers = true;
                return m;
            },
            [](const Instr::TensorMatMul &x) {
                SlotMeaning m = use({x.dst, x.lhs, x.rhs});
                m.buffers = true;
                return m;
            },
            // Refused or not modelled: no meaning, only the slots they name.
            [](const Instr::Op72 &x) { SlotMeaning m = none(); m.names = {x.dst}; return m; },
            [](const Instr::Op73 &x) { SlotMeaning m = none(); m.names = {x.dst}; return m; },
            [](const Instr::Op74 &x) { SlotMeaning m = none(); m.names = {x.dst}; return m; },
            [](const Instr::Call &x) { SlotMeaning m = none(); m.names = {x.dst}; return m; },
            [](const Instr::Op90 &x) { SlotMeaning m = none(); m.names = {x.a, x.b, x.c}; return m; },
            [](const Instr::Op80 &x) {
                SlotMeaning m = none();
                m.names = {static_cast<Slot>(x.a & 0xFFFF)};
                return m;
            },
            [](const Instr::MatMul &x) { SlotMeaning m = none(); m.names = {x.dst, x.lhs, x.rhs}; return m; },
            [](const Instr::TileOp &) { return none(); },
            [](const Instr::Op33 &) { return none(); },
            [](const Instr::Op50 &) { return none(); },
            [](const Instr::Op60 &) { return none(); },
            [](const Instr::Op61 &) { return none(); },
            [](const Instr::Op82 &) { return none(); },
        },
        ins.v);
}

}  // namespace

SlotMeaning slot_meaning(const Instr &ins) {
    SlotMeaning m = meaning(ins);
    if (m.meaningful) {
        if (m.assigns) m.names.push_back(*m.assigns);
        m.names.insert(m.names.end(), m.uses.begin(), m.uses.end());
    }
    return m;
}

std::optional<int64_t> jump_target_of(const Instr &ins, size_t i) {
    const SlotMeaning m = meaning(ins);
    if (!m.offset) return std::nullopt;
    return static_cast<int64_t>(i) + 1 + *m.offset;
}

}  // namespace tqtest
