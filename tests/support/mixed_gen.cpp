#include "mixed_gen.hpp"

#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <sstream>

#include "trace_build.hpp"
#include "trace_gen.hpp"

namespace tqtest {

namespace {

using types::Instr;
using types::Slot;

constexpr double kF64s[] = {0.5, -1.25, 2.0, 0.0, -0.0, 3.0, 1e10, -7.5, 0.1, 100.0};
constexpr float kF32s[] = {0.5f, -1.25f, 2.0f, 0.0f, -0.0f, 3.0f, 1e10f, -7.5f, 0.1f};
constexpr int64_t kInts[] = {0, 1, -1, 2, 3, 7, -8, int64_t{1} << 40, std::numeric_limits<int64_t>::min(),
                             std::numeric_limits<int64_t>::max(), 1056964608};
constexpr uint8_t kFloatCapable[] = {0, 1, 2, 3, 18, 19};                          // Add Sub Mul Div Min Max
constexpr uint8_t kIntegerOnly[] = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 20};
constexpr uint8_t kComparisons[] = {10, 11, 12, 13, 14, 15};

class Gen {
public:
    // The seed is hashed first: SplitMix streams of neighbouring states are
    // shifted copies of each other.
    Gen(uint64_t seed, const MixedTraceOptions &o) : rng_(SplitMix(seed ^ 0x4D495845445EEDull).next()), o_(o) {
        data_ = static_cast<Slot>(3 + rng_.below(3));
        params_ = static_cast<uint16_t>(rng_.below(3));
        next_extra_ = data_;
    }

    MixedTrace build(uint64_t seed) {
        const size_t budget = 3 + rng_.below(o_.max_len - 2);  // 3 .. max_len statements
        while (statements_ < budget) {
            const unsigned r = static_cast<unsigned>(rng_.below(100));
            if (o_.loops && loops_ < 2 && r < 15) loop();
            else if (o_.branches && r < 25) branch();
            else statement();
        }
        const unsigned end = static_cast<unsigned>(rng_.below(100));
        if (end < 85) code_.push_back(Instr::Return{any()});
        else if (end < 93) code_.push_back(Instr::ReturnVoid{});
        MixedTrace t;
        t.code = std::move(code_);
        t.param_count = params_;
        t.args = random_args(seed ^ 0x6D1E6D1E6D1Eull, params_);
        return t;
    }

private:
    Slot any() { return static_cast<Slot>(rng_.below(data_)); }
    Slot extra() { return next_extra_++; }
    template <typename T, size_t N> T pick(const T (&a)[N]) { return a[rng_.below(N)]; }

    // One statement on the data slots; an operand is sometimes `also` (a loop counter).
    void statement(std::optional<Slot> also = std::nullopt) {
        ++statements_;
        const Slot d = any();
        auto src = [&] { return also && rng_.chance(20) ? *also : rng_.chance(30) ? d : any(); };
        const unsigned r = static_cast<unsigned>(rng_.below(100));
        if (r < 12) code_.push_back(Instr::LoadF64{d, pick(kF64s)});
        else if (r < 22) code_.push_back(Instr::LoadF32{d, pick(kF32s)});
        else if (r < 29) code_.push_back(Instr::LoadI64{d, pick(kInts)});
        else if (r < 32) {
            switch (rng_.below(3)) {
            case 0: code_.push_back(Instr::LoadI32{d, static_cast<int32_t>(rng_.below(9)) - 4}); break;
            case 1: code_.push_back(Instr::LoadBool{d, rng_.chance(50)}); break;
            default: code_.push_back(Instr::LoadZero{d}); break;
            }
        } else if (r < 47) code_.push_back(Instr::UnOp{d, static_cast<uint8_t>(4 + rng_.below(7)), src()});
        else if (r < 51) code_.push_back(Instr::UnOp{d, pick(std::initializer_list<uint8_t>{0, 3, 11}), src()});
        else if (r < 54) code_.push_back(Instr::UnOp{d, static_cast<uint8_t>(1 + rng_.below(2)), src()});
        else if (r < 72) code_.push_back(Instr::BinOp{d, pick(kFloatCapable), src(), src()});
        else if (r < 82) code_.push_back(Instr::BinOp{d, pick(kIntegerOnly), src(), src()});
        else {
            const Slot s = src();
            switch (rng_.below(4)) {
            case 0: code_.push_back(Instr::Move{d, s}); break;
            case 1: code_.push_back(Instr::Load{d, s}); break;
            case 2: code_.push_back(Instr::Store{d, s}); break;
            default: code_.push_back(Instr::Op12{d, static_cast<uint8_t>(rng_.below(4)), s}); break;
            }
        }
    }

    template <typename T> T pick(std::initializer_list<T> l) { return *(l.begin() + rng_.below(l.size())); }

    size_t here() const { return code_.size(); }
    int32_t offset_to(size_t from, size_t to) const {
        return static_cast<int32_t>(static_cast<int64_t>(to) - static_cast<int64_t>(from) - 1);
    }

    // c := trips; one := 1; head: JumpIfFalse c -> exit; body; c := c - one; Jump head
    // or the form the loop optimiser recognises:
    // iv := 0; n := trips; head: t := iv Lt n; JumpIfFalse t -> exit; body; s := 1; iv := iv + s; Jump head
    void loop() {
        ++loops_;
        if (rng_.chance(50)) {
            const Slot iv = extra(), n = extra(), t = extra(), step = extra();
            code_.push_back(Instr::LoadI64{iv, 0});
            code_.push_back(Instr::LoadI64{n, static_cast<int64_t>(rng_.below(4))});
            const size_t head = here();
            code_.push_back(Instr::BinOp{t, 12, iv, n});
            code_.push_back(Instr::JumpIfFalse{t, 0});
            const size_t body = 1 + rng_.below(3);
            for (size_t k = 0; k < body; ++k) statement(iv);
            code_.push_back(Instr::LoadI64{step, 1});
            code_.push_back(Instr::BinOp{iv, 0, iv, step});
            code_.push_back(Instr::Jump{offset_to(here(), head)});
            code_[head + 1] = Instr::JumpIfFalse{t, offset_to(head + 1, here())};
            return;
        }
        const Slot c = extra(), one = extra();
        code_.push_back(Instr::LoadI64{c, static_cast<int64_t>(rng_.below(4))});
        code_.push_back(Instr::LoadI64{one, 1});
        const size_t head = here();
        code_.push_back(Instr::JumpIfFalse{c, 0});
        const size_t body = 1 + rng_.below(3);
        for (size_t k = 0; k < body; ++k) {
            if (o_.branches && rng_.chance(10)) branch();
            else statement(c);
        }
        code_.push_back(Instr::BinOp{c, 1, c, one});
        code_.push_back(Instr::Jump{offset_to(here(), head)});
        code_[head] = Instr::JumpIfFalse{c, offset_to(head, here())};
    }

    // A forward jump over one or two statements: on a comparison (its slot
    // is written by comparisons only, so it stays integer), or unconditional
    // (the skipped code is unreachable), or an early Return on a comparison.
    void branch() {
        const unsigned r = static_cast<unsigned>(rng_.below(100));
        if (r < 25) {
            const size_t at = here();
            code_.push_back(Instr::Jump{0});
            const size_t n = 1 + rng_.below(2);
            for (size_t k = 0; k < n; ++k) statement();
            code_[at] = Instr::Jump{offset_to(at, here())};
            return;
        }
        if (!cond_) cond_ = extra();
        code_.push_back(Instr::BinOp{*cond_, pick(kComparisons), any(), any()});
        const bool if_true = rng_.chance(50);
        const size_t at = here();
        code_.push_back(Instr::JumpIfFalse{*cond_, 0});
        if (r < 40) {
            code_[at] = Instr::JumpIfFalse{*cond_, 1};
            code_.push_back(Instr::Return{any()});
            ++statements_;
            return;
        }
        const size_t n = 1 + rng_.below(2);
        for (size_t k = 0; k < n; ++k) statement();
        const int32_t off = offset_to(at, here());
        if (if_true) code_[at] = Instr::JumpIfTrue{*cond_, off};
        else code_[at] = Instr::JumpIfFalse{*cond_, off};
    }

    SplitMix rng_;
    MixedTraceOptions o_;
    Slot data_ = 3;
    uint16_t params_ = 0;
    Slot next_extra_ = 3;
    std::optional<Slot> cond_;
    std::vector<Instr> code_;
    size_t statements_ = 0;
    size_t loops_ = 0;
};

const char *const kBinNames[] = {"add", "sub", "mul", "div", "rem", "bitand", "bitor", "bitxor", "shl", "shr",
                                 "eq", "ne", "lt", "le", "gt", "ge", "and", "or", "min", "max"};
const char *const kUnNames[] = {"neg", "not", "bitnot", "abs", "exp", "log", "sqrt",
                                "sin", "cos", "tanh", "sigmoid", "relu"};

std::string py_float(double v) {
    if (std::isnan(v)) return "float('nan')";
    if (std::isinf(v)) return v > 0 ? "float('inf')" : "float('-inf')";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    std::string s = buf;
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

std::string code_name(uint8_t op, const char *const *names, size_t n) {
    return op < n ? '"' + std::string(names[op]) + '"' : std::to_string(op);
}

}  // namespace

MixedTrace random_mixed_trace(uint64_t seed, const MixedTraceOptions &opts) {
    MixedTraceOptions o = opts;
    if (o.max_len < 3) o.max_len = 3;
    return Gen(seed, o).build(seed);
}

std::string builder_form(const std::vector<Instr> &code, size_t param_count) {
    std::ostringstream o;
    o << "trace(";
    for (size_t i = 0; i < code.size(); ++i) {
        const Instr &ins = code[i];
        if (i) o << ", ";
        if (auto *x = ins.as<Instr::LoadI64>()) o << "load_i64(" << x->dst << ", " << x->value << ')';
        else if (auto *x = ins.as<Instr::LoadI32>()) o << "load_i32(" << x->dst << ", " << x->value << ')';
        else if (auto *x = ins.as<Instr::LoadF64>()) o << "load_f64(" << x->dst << ", " << py_float(x->value) << ')';
        else if (auto *x = ins.as<Instr::LoadF32>()) o << "load_f32(" << x->dst << ", " << py_float(x->value) << ')';
        else if (auto *x = ins.as<Instr::LoadBool>()) o << "load_bool(" << x->dst << ", " << (x->value ? "True" : "False") << ')';
        else if (auto *x = ins.as<Instr::LoadZero>()) o << "load_zero(" << x->dst << ')';
        else if (auto *x = ins.as<Instr::BinOp>())
            o << "binop(" << x->dst << ", " << code_name(x->op, kBinNames, std::size(kBinNames)) << ", " << x->lhs
              << ", " << x->rhs << ')';
        else if (auto *x = ins.as<Instr::UnOp>())
            o << "unop(" << x->dst << ", " << code_name(x->op, kUnNames, std::size(kUnNames)) << ", " << x->src << ')';
        else if (auto *x = ins.as<Instr::Move>()) o << "move(" << x->dst << ", " << x->src << ')';
        else if (auto *x = ins.as<Instr::Load>()) o << "load(" << x->dst << ", " << x->addr << ')';
        else if (auto *x = ins.as<Instr::Store>()) o << "store(" << x->addr << ", " << x->value << ')';
        else if (auto *x = ins.as<Instr::Jump>()) o << "jump(" << x->offset << ')';
        else if (auto *x = ins.as<Instr::JumpIfFalse>()) o << "jump_if_false(" << x->cond << ", " << x->offset << ')';
        else if (auto *x = ins.as<Instr::JumpIfTrue>()) o << "jump_if_true(" << x->cond << ", " << x->offset << ')';
        else if (auto *x = ins.as<Instr::Return>()) o << "ret(" << x->src << ')';
        else if (ins.is<Instr::ReturnVoid>()) o << "ret_void()";
        else if (ins.is<Instr::Nop>()) o << "nop()";
        else if (auto bytes = types::serialize_instr(ins)) {
            static const char kHex[] = "0123456789abcdef";
            o << "bytes.fromhex('";
            for (uint8_t b : *bytes) o << kHex[b >> 4] << kHex[b & 15];
            o << "')";
        } else o << "<" << types::instr_kind_name(ins.kind()) << '>';
    }
    o << ")  # param_count " << param_count;
    return o.str();
}

}  // namespace tqtest
